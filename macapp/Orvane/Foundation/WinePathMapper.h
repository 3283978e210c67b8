#pragma once
// Paths between the host and the programs inside the workspace. NSP's file
// dialogs speak Windows paths; the host's panels speak host paths. Every
// check reads the file system at call time; nothing is cached.
//
// Path comparisons are case-sensitive: unlike the case-insensitive volumes
// this mapping was first written for, Linux file systems tell "Maps" and
// "maps" apart, so folding case would map a path into the wrong folder.

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class WinePathMapper {
public:
    WinePathMapper(QString prefixDirectory, QString wineUserName);

    const QString &prefixDirectory() const { return m_prefixDirectory; }
    const QString &wineUserName() const { return m_wineUserName; }

    // The user folders tried first, in this order, so that a file in the
    // user's Documents shows up where NSP's users expect it.
    static const QStringList &preferredUserFolders();

    // A host path as NSP sees it; drive Z: (the host's root) catches the rest.
    QString windowsPath(const QString &posixPath) const;
    // A Windows path of the workspace as a host path; none when the path names
    // no drive that the workspace has.
    std::optional<QString> posixPath(const QString &windowsPath) const;
    // The nearest existing folder for a dialog's starting folder.
    std::optional<QUrl> existingDirectoryURL(const std::optional<QString> &windowsPath) const;

    // Absolute, standardised, with the symbolic links of its existing part
    // resolved; a missing tail is kept as written.
    static QString canonicalPOSIXPath(const QString &path);
    // The path relative to root ("" when they are the same folder), or none
    // when the path is not inside root.
    static std::optional<QString> relativePath(const QString &path, const QString &root);

private:
    static std::optional<QString> resolveSymlinkOrDirectory(const QString &path);
    QString driveCDirectory() const;
    QString dosdevicesDirectory() const;

    QString m_prefixDirectory;
    QString m_wineUserName;
};
