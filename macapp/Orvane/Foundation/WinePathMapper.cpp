/*
 * Translates paths by finding which folder of the workspace a host path lies in, or which folder a
 * Windows drive letter leads to. The way to Windows makes the path canonical, then tries the user
 * folders, drive C:, the other entries of dosdevices and at last drive Z:. That order matters,
 * because the user folders also sit under drive C: and every host path fits drive Z:. The way back
 * picks the folder by drive letter and, except for drive Z:, resolves the result's links again.
 * Comparisons are on plain text, so both sides must have their links resolved first.
 */
#include "Foundation/WinePathMapper.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

QString withBackslashes(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

// Existence with symbolic links followed: a dangling link counts as missing.
bool existsFollowingLinks(const QString &path)
{
    return QFileInfo(path).exists();
}

// Works on the text alone, so the path need not exist. The parent of "/" is "/" itself, which
// existingDirectoryURL() uses to stop climbing.
QString parentOf(const QString &path)
{
    return QFileInfo(path).path();
}

// Only ASCII letters name drives; QChar::isLetter() would let letters of other alphabets through.
bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

} // namespace

WinePathMapper::WinePathMapper(QString prefixDirectory, QString wineUserName)
    : m_prefixDirectory(std::move(prefixDirectory))
    , m_wineUserName(std::move(wineUserName))
{
}

const QStringList &WinePathMapper::preferredUserFolders()
{
    // When two of these folders link to the same host folder, the earlier name wins, so the order
    // is part of the result.
    static const QStringList folders{QStringLiteral("Documents"), QStringLiteral("Desktop"),
                                     QStringLiteral("Downloads"), QStringLiteral("Music"),
                                     QStringLiteral("Pictures"), QStringLiteral("Videos")};
    return folders;
}

QString WinePathMapper::windowsPath(const QString &posixPath) const
{
    const QString trimmed = posixPath.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Z:\\");
    // The folders compared below have their links resolved, so the path must too, or a file
    // reached through a link would match none of them.
    const QString canonical = canonicalPOSIXPath(trimmed);

    // The user's folders may be links to folders elsewhere on the host; a file
    // there is named through the folder NSP knows, not through drive Z:.
    const QString usersRoot = driveCDirectory() + QStringLiteral("/users/") + m_wineUserName;
    for (const QString &name : preferredUserFolders()) {
        const std::optional<QString> folder = resolveSymlinkOrDirectory(usersRoot + QLatin1Char('/') + name);
        if (!folder)
            continue;
        if (const std::optional<QString> rel = relativePath(canonical, *folder)) {
            QString result = QStringLiteral("C:\\users\\") + m_wineUserName + QLatin1Char('\\') + name;
            if (!rel->isEmpty())
                result += QLatin1Char('\\') + withBackslashes(*rel);
            return result;
        }
    }

    // The root goes through canonicalPOSIXPath() so that a drive_c which is itself a link, or does
    // not exist yet, still compares. The folder itself gives "C:\".
    if (const std::optional<QString> rel = relativePath(canonical, canonicalPOSIXPath(driveCDirectory())))
        return QStringLiteral("C:\\") + withBackslashes(*rel);

    QStringList drives;
    // The entries are usually symbolic links; without QDir::System, dangling ones would not be
    // listed. The test below keeps names such as "d:" and drops longer ones such as "d::".
    const QStringList entries =
        QDir(dosdevicesDirectory()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.size() == 2 && entry.at(1) == QLatin1Char(':'))
            drives.append(entry);
    }
    // The first matching drive wins, not the one with the deepest folder, so sorting fixes the
    // answer when drives overlap.
    std::sort(drives.begin(), drives.end());
    for (const QString &drive : drives) {
        const QChar letter = drive.at(0).toLower();
        // Drive C: has been tried above, and drive Z: would match everything here, hiding the
        // drives after it.
        if (letter == QLatin1Char('c') || letter == QLatin1Char('z'))
            continue;
        const std::optional<QString> target = resolveSymlinkOrDirectory(dosdevicesDirectory() + QLatin1Char('/') + drive);
        if (!target)
            continue;
        // With "d:" linked to /mnt/maps, /mnt/maps/x/a.txt becomes D:\x\a.txt and /mnt/maps itself
        // becomes D:\.
        if (const std::optional<QString> rel = relativePath(canonical, *target)) {
            QString result = QString(letter.toUpper()) + QStringLiteral(":\\");
            if (!rel->isEmpty())
                result += withBackslashes(*rel);
            return result;
        }
    }

    // Drive Z: is the host's root; the path is given as the caller wrote it.
    QString absolute = trimmed;
    if (!absolute.startsWith(QLatin1Char('/')))
        absolute.prepend(QLatin1Char('/'));
    return QStringLiteral("Z:") + withBackslashes(absolute);
}

std::optional<QString> WinePathMapper::posixPath(const QString &windowsPath) const
{
    const QString trimmed = windowsPath.trimmed();
    // Relative paths and network paths such as \\server\share have no drive letter and give none.
    if (trimmed.size() < 2 || !isAsciiLetter(trimmed.at(0)) || trimmed.at(1) != QLatin1Char(':'))
        return std::nullopt;

    const QChar drive = trimmed.at(0).toLower();
    QString rest = trimmed.mid(2).replace(QLatin1Char('\\'), QLatin1Char('/'));
    // All leading separators go, so "C:\a", "C:/a" and "C:a" mean the same file at the drive's
    // root.
    qsizetype leading = 0;
    while (leading < rest.size() && rest.at(leading) == QLatin1Char('/'))
        ++leading;
    rest.remove(0, leading);

    // Returned as text, with no links resolved and no ".." removed: "Z:\home\a" gives /home/a and
    // "Z:" gives "/".
    if (drive == QLatin1Char('z'))
        return QLatin1Char('/') + rest;

    if (drive == QLatin1Char('c')) {
        QString path = driveCDirectory();
        if (!rest.isEmpty())
            path += QLatin1Char('/') + rest;
        return canonicalPOSIXPath(path);
    }

    // The letter was lowered above, so "D:\a" looks for the entry "d:".
    const std::optional<QString> target =
        resolveSymlinkOrDirectory(dosdevicesDirectory() + QLatin1Char('/') + drive + QLatin1Char(':'));
    if (!target)
        return std::nullopt;
    QString path = *target;
    if (!rest.isEmpty())
        path += QLatin1Char('/') + rest;
    return canonicalPOSIXPath(path);
}

std::optional<QUrl> WinePathMapper::existingDirectoryURL(const std::optional<QString> &windowsPath) const
{
    // A starting folder deeper than this below anything that exists is not
    // worth walking up from.
    constexpr int kMaxProbes = 8;

    if (!windowsPath || windowsPath->isEmpty())
        return std::nullopt;
    const std::optional<QString> mapped = posixPath(*windowsPath);
    if (!mapped)
        return std::nullopt;

    // Cleaning drops a trailing slash, which would otherwise cost one probe on the same folder.
    QString candidate = QDir::cleanPath(*mapped);
    // The first probe is the path itself, so at most seven folders above it are tried. For /a/b/c
    // with only /a present, the third probe succeeds.
    for (int probe = 0; probe < kMaxProbes; ++probe) {
        const QFileInfo info(candidate);
        if (info.exists()) {
            if (info.isDir())
                return QUrl::fromLocalFile(candidate);
            return QUrl::fromLocalFile(parentOf(candidate));
        }
        const QString parent = parentOf(candidate);
        if (parent == candidate)
            return std::nullopt;
        candidate = parent;
    }
    return std::nullopt;
}

QString WinePathMapper::canonicalPOSIXPath(const QString &path)
{
    const QString absolute = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    const QString standardised = QDir::cleanPath(absolute);
    if (const std::optional<QString> resolved = resolveSymlinkOrDirectory(standardised))
        return *resolved;

    // Resolve the part that exists and keep the missing tail as written, so a
    // file about to be saved maps through the same links as its folder.
    QStringList missing;
    QString current = standardised;
    // Climbs to the nearest existing folder, and prepending keeps the tail in order. With
    // /home/docs linked to /data/docs, the missing /home/docs/new/x.txt leaves "new" and "x.txt"
    // and gives /data/docs/new/x.txt.
    while (current != QLatin1String("/") && !existsFollowingLinks(current)) {
        missing.prepend(QFileInfo(current).fileName());
        current = parentOf(current);
    }
    QString result = resolveSymlinkOrDirectory(current).value_or(current);
    for (const QString &component : missing) {
        if (!result.endsWith(QLatin1Char('/')))
            result += QLatin1Char('/');
        result += component;
    }
    return result;
}

std::optional<QString> WinePathMapper::relativePath(const QString &path, const QString &root)
{
    auto withoutTrailingSlash = [](QString s) {
        if (s.size() > 1 && s.endsWith(QLatin1Char('/')))
            s.chop(1);
        return s;
    };
    const QString p = withoutTrailingSlash(path);
    const QString r = withoutTrailingSlash(root);
    if (p == r)
        return QString();
    // The added slash keeps /data/maps2 from counting as inside /data/maps. The root "/" already
    // ends in one.
    const QString rootPrefix = r == QLatin1String("/") ? r : r + QLatin1Char('/');
    if (p.size() > rootPrefix.size() && p.startsWith(rootPrefix))
        return p.mid(rootPrefix.size());
    return std::nullopt;
}

// Any existing path is accepted, plain files included, with every link along it resolved.
std::optional<QString> WinePathMapper::resolveSymlinkOrDirectory(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    const QString canonical = info.canonicalFilePath();
    // The canonical path is empty when the file vanishes after the check above; the path as given
    // then stands in.
    return canonical.isEmpty() ? path : canonical;
}

QString WinePathMapper::driveCDirectory() const
{
    return m_prefixDirectory + QStringLiteral("/drive_c");
}

QString WinePathMapper::dosdevicesDirectory() const
{
    return m_prefixDirectory + QStringLiteral("/dosdevices");
}
