/*
 * Decides where the engine's parts, the app's data and the maker's downloads are found, and holds
 * the answer as one set of fields. defaultConfig() builds it from settings, package layout and
 * environment; a setting that fails its check is logged and replaced by a fallback. fieldsUnder()
 * builds such a set below a single root with loopback addresses. The other methods derive folders
 * from the fields at each call, or use them to look for files and create folders.
 */
#include "Foundation/EngineConfig.h"

#include "Foundation/FileOperations.h"
#include "Foundation/AppLocations.h"
#include "Foundation/AppSettings.h"
#include "Foundation/FileOperations.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>


namespace {

// Debian's Wine: /usr/bin/wine and /usr/bin/wineserver.
const QString kSystemWineRoot = QStringLiteral("/usr");
// Names that never resolve, so nothing reaches the maker until the host and
// the domains are set: the endpoint's host and the maker's web domain, then
// the content-delivery and the file-store domains its installer is served
// from.
const QString kPlaceholderDownloadHost = QStringLiteral("software.haltech.invalid");
const QStringList kPlaceholderAllowedDomains = {
    QStringLiteral("haltech.invalid"),
    QStringLiteral("haltech-cdn.invalid"),
    QStringLiteral("haltech-files.invalid"),
};
const QString kDownloadPath = QStringLiteral("/wp-admin/admin-ajax.php");
const QString kDownloadQuery = QStringLiteral("action=ht_latest_software");

// Path and query are fixed; a setting can change only the authority, that is the host and an
// optional port. Strict parsing keeps Qt from repairing a malformed authority, so that the
// caller's isValid() check can refuse it.
QUrl downloadURL(const QString &authority)
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setAuthority(authority, QUrl::StrictMode);
    url.setPath(kDownloadPath);
    url.setQuery(kDownloadQuery);
    return url;
}

void warnIgnored(const QString &key, const QString &value, const char *expected)
{
    qWarning("Orvane settings: ignoring %s=\"%s\": not %s", qPrintable(key), qPrintable(value), expected);
}

// The setting holds a host, optionally with a port; anything else (a path, a
// user name, a scheme) is not a host and leaves the placeholder in place.
QUrl downloadURLFromSetting(const std::optional<QString> &setting)
{
    if (!setting)
        return downloadURL(kPlaceholderDownloadHost);
    // The characters refused here would start a path, query, fragment or user name; a scheme falls
    // with its slashes. What passes can still be wrong, such as a port of 99999, and is caught by
    // the URL's own check.
    if (!setting->isEmpty() && !setting->contains(QRegularExpression(QStringLiteral("[/?#@\\s]")))) {
        const QUrl url = downloadURL(*setting);
        if (url.isValid() && !url.host().isEmpty())
            return url;
    }
    warnIgnored(AppSettingsKeys::kHaltechDownloadHost, *setting, "a host");
    return downloadURL(kPlaceholderDownloadHost);
}

// A dotted IPv4 address; anything else keeps the ECU's own address.
QString ecuWiFiAddressFromSetting(const std::optional<QString> &setting)
{
    const QString &fallback = EngineConfig::kDefaultECUWiFiAddress;
    if (!setting)
        return fallback;
    static const QRegularExpression dotted(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const QRegularExpressionMatch match = dotted.match(*setting);
    bool valid = match.hasMatch();
    // The pattern lets through parts up to 999, so each is checked against 255: a last part of 300
    // matches but is refused.
    for (int part = 1; valid && part <= 4; ++part)
        valid = match.captured(part).toInt() <= 255;
    if (valid)
        return *setting;
    warnIgnored(AppSettingsKeys::kECUWiFiAddress, *setting, "a dotted IPv4 address");
    return fallback;
}

// Takes only an absolute path, cleaned so that "/opt/wine/" becomes "/opt/wine"; an empty or
// relative one is logged and gives the system's root. Whether Wine is there is not checked here
// but in missingEngineComponents().
QString wineRootFromSetting(const std::optional<QString> &setting)
{
    if (!setting)
        return kSystemWineRoot;
    if (QDir::isAbsolutePath(*setting))
        return QDir::cleanPath(*setting);
    warnIgnored(AppSettingsKeys::kWineRoot, *setting, "an absolute folder");
    return kSystemWineRoot;
}

// Domains are compared in lower case; an empty list, or one whose entries
// are all blank, leaves the placeholders.
QStringList allowedDomainsFromSetting(const std::optional<QStringList> &setting)
{
    QStringList domains;
    for (const QString &domain : setting.value_or(QStringList())) {
        const QString normalized = domain.trimmed().toLower();
        if (!normalized.isEmpty())
            domains.append(normalized);
    }
    if (domains.isEmpty()) {
        // An unset list falls back silently; only one that was set and held nothing usable is
        // logged.
        if (setting)
            warnIgnored(AppSettingsKeys::kDownloadAllowedDomains, setting->join(QStringLiteral(", ")),
                        "a list of domains");
        return kPlaceholderAllowedDomains;
    }
    return domains;
}

// A winetricks found on the PATH of the given environment wins over the bundled script. The
// bundled path is returned unchecked; missingEngineComponents() reports it when the file is
// absent.
QString winetricksFor(const QString &engine, const QProcessEnvironment &environment)
{
    const QStringList searchPath = environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    const QString installed = QStandardPaths::findExecutable(QStringLiteral("winetricks"), searchPath);
    if (!installed.isEmpty())
        return installed;
    return joinPath(engine, QStringLiteral("tools/winetricks"));
}

// The part both builders share: what follows from the engine folder, the Wine root and the
// helper's path. Data folders, download address, allowed domains and the ECU's address are left
// for the caller to fill in.
EngineConfig::Fields engineFields(const QString &engine, const QString &wineRoot, const QString &linkwell)
{
    EngineConfig::Fields fields;
    fields.wineRoot = wineRoot;
    fields.linkwellBinary = linkwell;
    fields.ftd2xxShim = joinPath(engine, QStringLiteral("shims/FTD2XX.dll"));
    fields.cvnLocalAuthArm64x = joinPath(engine, QStringLiteral("cvnlocalauth/arm64x/cvnlocalauth.dll"));
    fields.cvnLocalAuthI686 = joinPath(engine, QStringLiteral("cvnlocalauth/i686/cvnlocalauth.dll"));
    fields.cvnFileDialogArm64x = joinPath(engine, QStringLiteral("cvnfiledialog/arm64x/cvnfiledialog.dll"));
    fields.cvnFileDialogI686 = joinPath(engine, QStringLiteral("cvnfiledialog/i686/cvnfiledialog.dll"));
    fields.wifiShimDLL = joinPath(engine, QStringLiteral("shims/cvn-iphlpapi.dll"));
    fields.netDiagExecutable = joinPath(engine, QStringLiteral("tools/cvn-netdiag.exe"));
    fields.winetricksScript = joinPath(engine, QStringLiteral("tools/winetricks"));
    fields.keepAliveExecutable = joinPath(engine, QStringLiteral("tools/cvn-keepalive.exe"));
    fields.updaterCLIExecutable = joinPath(engine, QStringLiteral("tools/cvn-updater-cli.exe"));
    fields.fontsDirectory = joinPath(engine, QStringLiteral("fonts"));
    fields.gnutlsPriorityFile = joinPath(engine, QStringLiteral("gnutls-priority.conf"));
    fields.engineSource = EngineSource::bundled;
    return fields;
}

// Folders usually carry the execute bit too, so isFile() is needed to keep one from passing as a
// program.
bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

QString engineSourceName(EngineSource source)
{
    switch (source) {
    case EngineSource::bundled:
        return QStringLiteral("bundled");
    }
    return QStringLiteral("bundled");
}

EngineConfig::EngineConfig(Fields fields) : m_fields(std::move(fields)) {}

// Settings are read once, here; a later change reaches only a configuration built afterwards. The
// helpers take optionals so that an unset value, which is normal, stays apart from a bad one,
// which is logged.
EngineConfig EngineConfig::defaultConfig(const QString &homeDirectory, const AppSettings &settings,
                                         const PackageLayout &package, const QProcessEnvironment &environment)
{
    Fields fields = engineFields(package.engineDirectory,
                                 wineRootFromSetting(settings.stringValue(AppSettingsKeys::kWineRoot)),
                                 package.linkwellBinary);
    // Replaces the bundled path that engineFields() has put in, so it must come after that call.
    fields.winetricksScript = winetricksFor(package.engineDirectory, environment);
    // No setting gives the bridge a fixed port: linkwell always binds one the
    // system chooses.
    fields.configuredBridgePort = std::nullopt;
    fields.appSupportDirectory = AppLocations::appSupportDirectory(homeDirectory, environment);
    fields.logsDirectory = AppLocations::logsDirectory(homeDirectory, environment);
    fields.haltechDownloadURL =
        downloadURLFromSetting(settings.stringValue(AppSettingsKeys::kHaltechDownloadHost));
    fields.downloadAllowedDomains =
        allowedDomainsFromSetting(settings.stringListValue(AppSettingsKeys::kDownloadAllowedDomains));
    fields.ecuWiFiAddress = ecuWiFiAddressFromSetting(settings.stringValue(AppSettingsKeys::kECUWiFiAddress));
    return EngineConfig(std::move(fields));
}

// Needs no settings or environment. Host and domain differ from the placeholders, so a
// configuration made from these fields counts as having a download address, and winetricks stays
// the one under the root.
EngineConfig::Fields EngineConfig::fieldsUnder(const QString &root)
{
    Fields fields = engineFields(joinPath(root, QStringLiteral("engine")), joinPath(root, QStringLiteral("wine")),
                                 joinPath(root, QStringLiteral("linkwell")));
    fields.appSupportDirectory = joinPath(root, QStringLiteral("appsupport"));
    fields.logsDirectory = joinPath(root, QStringLiteral("logs"));
    fields.haltechDownloadURL = downloadURL(QStringLiteral("127.0.0.1"));
    fields.downloadAllowedDomains = {QStringLiteral("127.0.0.1")};
    fields.ecuWiFiAddress = QStringLiteral("127.0.0.1");
    return fields;
}

// Both settings are needed: a real host with the placeholder domains still gives false. The host
// is compared without its port, and the domains as a whole list.
bool EngineConfig::isDownloadAddressConfigured() const
{
    return m_fields.haltechDownloadURL.host() != kPlaceholderDownloadHost
           && m_fields.downloadAllowedDomains != kPlaceholderAllowedDomains;
}

QString EngineConfig::prefixDirectory() const
{
    return joinPath(m_fields.appSupportDirectory, QStringLiteral("prefix"));
}

QString EngineConfig::downloadsDirectory() const
{
    return joinPath(m_fields.appSupportDirectory, QStringLiteral("downloads"));
}

QString EngineConfig::extractedDirectory() const
{
    return joinPath(downloadsDirectory(), QStringLiteral("extracted"));
}

QString EngineConfig::installMetadataFile() const
{
    return joinPath(m_fields.appSupportDirectory, QStringLiteral("install-metadata.json"));
}

QString EngineConfig::nspDirectory() const
{
    return joinPath(prefixDirectory(), QStringLiteral("drive_c/Program Files (x86)/Haltech/Haltech NSP"));
}

QString EngineConfig::nexusProgramDataDirectory() const
{
    return joinPath(prefixDirectory(), QStringLiteral("drive_c/ProgramData/Haltech/Nexus"));
}

// The order matters: datalogViewerWindowsPath() takes the first two entries as the 32-bit folders,
// so a new candidate must not be put before them.
QStringList EngineConfig::dlvDirectoryCandidates() const
{
    const QString driveC = joinPath(prefixDirectory(), QStringLiteral("drive_c"));
    return {
        joinPath(driveC, QStringLiteral("Program Files (x86)/Haltech/Haltech Datalog Viewer")),
        joinPath(driveC, QStringLiteral("Program Files (x86)/Haltech/Datalog Viewer")),
        joinPath(driveC, QStringLiteral("Program Files/Haltech/Haltech Datalog Viewer")),
    };
}

std::optional<QString> EngineConfig::datalogViewerWindowsPath() const
{
    // Only the two 32-bit folders count: the viewer is started from there.
    const QStringList candidates = dlvDirectoryCandidates().mid(0, 2);
    // The file is looked up by its Linux path but returned by its Windows one, whose fixed
    // beginning fits both folders. If only the second folder holds it, the result ends in "Datalog
    // Viewer\DataLogViewer.exe"; if both do, the first wins.
    for (const QString &folder : candidates) {
        if (QFileInfo::exists(joinPath(folder, QStringLiteral("DataLogViewer.exe"))))
            return QStringLiteral("C:\\Program Files (x86)\\Haltech\\") + QFileInfo(folder).fileName()
                   + QStringLiteral("\\DataLogViewer.exe");
    }
    return std::nullopt;
}

// Empty when everything checked here is present. Wine, wineserver and the USB helper must be
// executable files, while for the other parts being there is enough. Engine files not listed here
// are not reported when absent.
QStringList EngineConfig::missingEngineComponents() const
{
    QStringList missing;
    // The labels end in an open bracket that is closed here, giving entries such as "Wine binary
    // (/usr/bin/wine)".
    const auto require = [&missing](bool present, const QString &label, const QString &shown) {
        if (!present)
            missing.append(label + shown + QLatin1Char(')'));
    };
    const QString wine = joinPath(m_fields.wineRoot, QStringLiteral("bin/wine"));
    const QString wineserver = joinPath(m_fields.wineRoot, QStringLiteral("bin/wineserver"));
    require(isExecutableFile(wine), QStringLiteral("Wine binary ("), wine);
    require(isExecutableFile(wineserver), QStringLiteral("Wineserver ("), wineserver);
    require(isExecutableFile(m_fields.linkwellBinary), QStringLiteral("USB helper ("), m_fields.linkwellBinary);
    require(QFileInfo::exists(m_fields.ftd2xxShim), QStringLiteral("FTD2XX shim ("), m_fields.ftd2xxShim);
    require(QFileInfo::exists(m_fields.cvnLocalAuthArm64x), QStringLiteral("Local auth ARM64X DLL ("),
            m_fields.cvnLocalAuthArm64x);
    require(QFileInfo::exists(m_fields.cvnLocalAuthI686), QStringLiteral("Local auth i686 DLL ("),
            m_fields.cvnLocalAuthI686);
    require(QFileInfo::exists(m_fields.winetricksScript), QStringLiteral("winetricks ("), m_fields.winetricksScript);
    // The regular face is the one the fonts step installs first; the entry
    // names the folder.
    require(QFileInfo::exists(joinPath(m_fields.fontsDirectory, QStringLiteral("cvnsansui.ttf"))),
            QStringLiteral("Bundled fonts ("), m_fields.fontsDirectory);
    require(QFileInfo::exists(m_fields.gnutlsPriorityFile), QStringLiteral("GnuTLS priority config ("),
            m_fields.gnutlsPriorityFile);
    return missing;
}

// The configured Wine comes first, so its programs win over others of the same name. The host's
// own PATH is not added, so tools elsewhere, such as in a home folder, are not found through this
// value.
QString EngineConfig::winePathEnv() const
{
    return joinPath(m_fields.wineRoot, QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin:/usr/sbin:/sbin");
}

// Parents come before the folders inside them. The Wine prefix is not in the list and is not made
// here.
void EngineConfig::ensureDirectoriesExist() const
{
    for (const QString &folder : {m_fields.appSupportDirectory, downloadsDirectory(), extractedDirectory(),
                                  m_fields.logsDirectory})
        createDirectories(folder);
}
