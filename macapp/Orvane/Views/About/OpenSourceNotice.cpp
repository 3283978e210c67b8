/*
 * Holds the fixed table of notices and loads the licence file each one names. A caller finds a
 * notice by id through withId(), then asks it for its text with the folder that licencesFolderIn()
 * builds. A file that cannot be loaded becomes a sentence for the reader, so licenceText() always
 * has a string to return. The AboutRules functions compose the window's other lines.
 */
#include "Views/About/OpenSourceNotice.h"

#include "Foundation/FileOperations.h"
#include "Foundation/DesktopTexts.h"

#include <QDir>

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Each entry gives id, name, licence label, role and filename in that order; all five
// are strings, so the compiler would not notice two of them swapped.
const QList<OpenSourceNotice> &OpenSourceNotice::all()
{
    // The files are made at build time from Debian's copyright files and
    // common licences (macapp/Resources/licences).
    static const QList<OpenSourceNotice> notices{
        {QStringLiteral("notices"), QStringLiteral("Third-Party Notices & Source Offer"), QStringLiteral("LGPL / MIT"),
         QStringLiteral("Where each component's source is published, and relinking the LGPL libraries"),
         QStringLiteral("THIRD-PARTY-NOTICES.txt")},
        {QStringLiteral("wine"), QStringLiteral("Wine"), QStringLiteral("LGPL-2.1"),
         QStringLiteral("Windows compatibility runtime (Debian's wine, source at sources.debian.org)"),
         QStringLiteral("Wine-LGPL-2.1.txt")},
        {QStringLiteral("winetricks"), QStringLiteral("winetricks"), QStringLiteral("LGPL-2.1"),
         QStringLiteral("Installs the .NET Framework into the workspace (an unchanged copy of Debian's script)"),
         QStringLiteral("winetricks-LGPL-2.1.txt")},
        {QStringLiteral("qt"), QStringLiteral("Qt"), QStringLiteral("LGPL-3.0"),
         QStringLiteral("Application framework (dynamically linked system libraries)"), QStringLiteral("Qt-LGPL-3.0.txt")},
        {QStringLiteral("qcoro"), QStringLiteral("QCoro"), QStringLiteral("MIT"),
         QStringLiteral("C++ coroutines for Qt"), QStringLiteral("QCoro-MIT.txt")},
        {QStringLiteral("openssl"), QStringLiteral("OpenSSL"), QStringLiteral("Apache-2.0"),
         QStringLiteral("Signature checks, digests and secure connections"), QStringLiteral("OpenSSL-Apache-2.0.txt")},
        {QStringLiteral("libzip"), QStringLiteral("libzip"), QStringLiteral("BSD-3-Clause"),
         QStringLiteral("Zip archives: support files, map backups and updates"), QStringLiteral("libzip-BSD-3-Clause.txt")},
        {QStringLiteral("libftdi"), QStringLiteral("libftdi"), QStringLiteral("LGPL-2.0"),
         QStringLiteral("FTDI USB library of the USB bridge (dynamically linked, relinkable)"),
         QStringLiteral("libftdi-LGPL-2.0.txt")},
        {QStringLiteral("libusb"), QStringLiteral("libusb"), QStringLiteral("LGPL-2.1"),
         QStringLiteral("Userspace USB transport (dynamically linked, relinkable)"), QStringLiteral("libusb-LGPL-2.1.txt")},
        {QStringLiteral("nlohmann-json"), QStringLiteral("JSON for Modern C++"), QStringLiteral("MIT"),
         QStringLiteral("The USB bridge's JSON frames"), QStringLiteral("nlohmann-json-MIT.txt")},
        {QStringLiteral("zlib"), QStringLiteral("zlib"), QStringLiteral("Zlib"),
         QStringLiteral("CRC-32 of the ECU's Wi-Fi protocol"), QStringLiteral("zlib-Zlib.txt")},
        {QStringLiteral("libnl"), QStringLiteral("libnl"), QStringLiteral("LGPL-2.1"),
         QStringLiteral("Wi-Fi network name through nl80211 (dynamically linked, relinkable)"),
         QStringLiteral("libnl-LGPL-2.1.txt")},
        {QStringLiteral("libsystemd"), QStringLiteral("libsystemd"), QStringLiteral("LGPL-2.1"),
         QStringLiteral("The USB bridge's sleep inhibitor (dynamically linked, relinkable)"),
         QStringLiteral("libsystemd-LGPL-2.1.txt")},
        {QStringLiteral("libxcb"), QStringLiteral("libxcb"), QStringLiteral("MIT"),
         QStringLiteral("Finding and raising NSP's window through X11"), QStringLiteral("libxcb-MIT.txt")},
        {QStringLiteral("mingw-w64"), QStringLiteral("MinGW-w64 runtime"), QStringLiteral("ZPL-2.1 / MIT and others"),
         QStringLiteral("Start-up code of the Windows-side components"), QStringLiteral("MinGW-w64-runtime.txt")},
        {QStringLiteral("cvnsansui"), QStringLiteral("CVN Sans UI"), QStringLiteral("OFL-1.1"),
         QStringLiteral("Interface font (modified Inter, renamed)"), QStringLiteral("CVN-Sans-UI-OFL-1.1.txt")},
        {QStringLiteral("inter"), QStringLiteral("Inter"), QStringLiteral("OFL-1.1"),
         QStringLiteral("Upstream interface font (Debian's fonts-inter)"), QStringLiteral("Inter-OFL-1.1.txt")},
        {QStringLiteral("adwaita"), QStringLiteral("Adwaita Icons"), QStringLiteral("LGPL-3.0 / CC-BY-SA-3.0"),
         QStringLiteral("Interface symbols (GNOME's Adwaita icon theme)"), QStringLiteral("Adwaita-LGPL-3.0.txt")},
    };
    return notices;
}

// Only joins the path, so "/opt/engine" gives "/opt/engine/licences"; whether the folder exists is
// not checked here.
QString OpenSourceNotice::licencesFolderIn(const QString &engineDirectory)
{
    return QDir(engineDirectory).filePath(QStringLiteral("licences"));
}

// Compares exactly, so "Wine" does not find the entry "wine". The first match wins, which means a
// new entry needs an id of its own or it can never be found. The caller gets a copy.
std::optional<OpenSourceNotice> OpenSourceNotice::withId(const QString &id)
{
    for (const OpenSourceNotice &notice : all())
        if (notice.id == id)
            return notice;
    return std::nullopt;
}

std::optional<QString> OpenSourceNotice::loadLicenceText(const QString &licencesFolder) const
{
    // QDir takes an empty path as the current directory, so without this check an empty folder
    // would look for the licence wherever the program was started. An empty filename would name
    // the folder itself.
    if (licencesFolder.isEmpty() || filename.isEmpty())
        return std::nullopt;
    // The file is read again on each call and nothing is cached, so a file put in place later is
    // found the next time.
    return readUtf8File(QDir(licencesFolder).filePath(filename));
}

QString OpenSourceNotice::licenceText(const QString &licencesFolder) const
{
    // The fallback is used only when loading gives no value; a loaded but empty text is returned
    // as it is. The sentence is composed on each call, even when the licence was loaded, because
    // value_or() takes a ready argument.
    return loadLicenceText(licencesFolder).value_or(AboutRules::missingLicenceText(filename));
}

namespace AboutRules {

QString versionLine(const std::optional<QString> &version, const std::optional<QString> &build)
{
    return QStringLiteral("Version ") + version.value_or(kDefaultVersion) + QStringLiteral(" (")
           + build.value_or(kDefaultBuild) + QLatin1Char(')');
}

QString sourceOfferLine()
{
    return QStringLiteral("LGPL source offer & relinking instructions: ") + kSourceOfferAddress;
}

// AboutModel also calls this with a notice id when no notice matches, so the argument is not
// necessarily a filename.
QString missingLicenceText(const QString &filename)
{
    return DesktopTexts::licenceFileMissing(filename);
}

} // namespace AboutRules
