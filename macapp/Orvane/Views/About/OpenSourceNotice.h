#pragma once
// The open-source components whose licences the program carries, in the
// order the About window lists them, and the reading of their licence files
// from the engine folder's "licences" folder.

#include <QList>
#include <QString>

#include <optional>

struct OpenSourceNotice {
    QString id;
    QString name;
    QString licenceLabel;
    QString role;
    QString filename;

    bool operator==(const OpenSourceNotice &) const = default;

    // Every notice, in the order shown.
    static const QList<OpenSourceNotice> &all();
    // The notice with `id`, or none.
    static std::optional<OpenSourceNotice> withId(const QString &id);
    // The "licences" folder of the engine folder, where the files ship.
    static QString licencesFolderIn(const QString &engineDirectory);

    // The file `filename` in `licencesFolder`, read as UTF-8; none when it
    // is missing, unreadable or not valid UTF-8.
    std::optional<QString> loadLicenceText(const QString &licencesFolder) const;
    // The text the reader shows and "Copy Licence" copies: the licence, or
    // the sentence that says its file is missing.
    QString licenceText(const QString &licencesFolder) const;
};

namespace AboutRules {

inline const QString kDefaultVersion = QStringLiteral("0.1.0");
inline const QString kDefaultBuild = QStringLiteral("1");
inline const QString kCopyrightLine = QStringLiteral("© 2026 CVN");
// Where the corresponding source of the LGPL libraries is published: they
// are Debian's own packages, used unchanged.
inline const QString kSourceOfferAddress = QStringLiteral("https://sources.debian.org/");
inline const QString kDisclaimer = QStringLiteral(
    "Orvane is an independent project of CVN and is not affiliated with or endorsed by Haltech. "
    "Haltech and NSP are trademarks of Haltech Engine Management Systems.");

// "Version <version> (<build>)", with the defaults for absent values.
QString versionLine(const std::optional<QString> &version, const std::optional<QString> &build);
// "LGPL source offer & relinking instructions: <address>".
QString sourceOfferLine();
// The reader's text when a licence file cannot be read.
QString missingLicenceText(const QString &filename);

} // namespace AboutRules
