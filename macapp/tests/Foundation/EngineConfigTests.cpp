/*
 * Checks how EngineConfig works out its paths, addresses and domains, and how it compares them
 * with what is on disk. The tests that touch files root every path in a temporary folder through
 * fieldsUnder(), often fill it with completePackage(), and then remove or spoil one piece. The
 * tests of defaultConfig() pass in the home, settings, package layout and environment, so the
 * host's own setup stays out of the result. A setting of the wrong kind or form is expected to
 * leave the default in place, and one test also reads the warnings this gives.
 */
#include "Foundation/EngineConfig.h"
#include "Foundation/AppLocations.h"
#include "Foundation/AppSettings.h"
#include "Foundation/Errors.h"
#include "Platform/LinuxAppSettings.h"
#include "support/InMemoryAppSettings.h"
#include "support/TempDir.h"

#include "WarningLog.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// A package under `dir` with every component the check looks for.
EngineConfig completePackage(const TempDir &dir)
{
    // The config is made before the files exist, which works because missingEngineComponents()
    // looks at the disk when it is called. Tests rely on this when they change files afterwards.
    const EngineConfig config(EngineConfig::fieldsUnder(dir.path()));
    // Both Wine programs and the helper are written as executables; the remaining files are plain
    // ones.
    dir.writeExecutable(QStringLiteral("wine/bin/wine"));
    dir.writeExecutable(QStringLiteral("wine/bin/wineserver"));
    dir.writeExecutable(QStringLiteral("linkwell"));
    dir.writeFile(QStringLiteral("engine/shims/FTD2XX.dll"));
    dir.writeFile(QStringLiteral("engine/cvnlocalauth/arm64x/cvnlocalauth.dll"));
    dir.writeFile(QStringLiteral("engine/cvnlocalauth/i686/cvnlocalauth.dll"));
    dir.writeFile(QStringLiteral("engine/tools/winetricks"));
    dir.writeFile(QStringLiteral("engine/fonts/cvnsansui.ttf"));
    dir.writeFile(QStringLiteral("engine/gnutls-priority.conf"));
    return config;
}

// Starts from an empty environment, so PATH and the XDG variables of the machine running the tests
// cannot leak into the result.
QProcessEnvironment environmentWith(std::initializer_list<std::pair<QString, QString>> values)
{
    QProcessEnvironment environment;
    for (const auto &[name, value] : values)
        environment.insert(name, value);
    return environment;
}

// These paths need not exist, as the tests using them compare text and do not look for the files.
const PackageLayout kPackage{QStringLiteral("/opt/orvane/engine"), QStringLiteral("/opt/orvane/linkwell")};

} // namespace

TEST(EngineConfigTest, CompletePackageHasNothingMissing)
{
    // This is the baseline for the tests below: as a complete package reports nothing, an entry
    // they see comes from the piece they took away.
    TempDir dir;
    EXPECT_EQ(completePackage(dir).missingEngineComponents(), QStringList());
}

TEST(EngineConfigTest, EachMissingComponentGivesItsEntryInOrder)
{
    struct Case {
        QString removed;
        QString label;
        QString shown = {}; // the path the entry names, when not the removed one
    };
    // The order of this table is part of the test, because the last check compares it entry by
    // entry with the list for an empty folder. A new component has to be added at the matching
    // place.
    const Case cases[] = {
        {QStringLiteral("wine/bin/wine"), QStringLiteral("Wine binary (")},
        {QStringLiteral("wine/bin/wineserver"), QStringLiteral("Wineserver (")},
        {QStringLiteral("linkwell"), QStringLiteral("USB helper (")},
        {QStringLiteral("engine/shims/FTD2XX.dll"), QStringLiteral("FTD2XX shim (")},
        {QStringLiteral("engine/cvnlocalauth/arm64x/cvnlocalauth.dll"), QStringLiteral("Local auth ARM64X DLL (")},
        {QStringLiteral("engine/cvnlocalauth/i686/cvnlocalauth.dll"), QStringLiteral("Local auth i686 DLL (")},
        {QStringLiteral("engine/tools/winetricks"), QStringLiteral("winetricks (")},
        {QStringLiteral("engine/fonts/cvnsansui.ttf"), QStringLiteral("Bundled fonts ("), QStringLiteral("engine/fonts")},
        {QStringLiteral("engine/gnutls-priority.conf"), QStringLiteral("GnuTLS priority config (")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.removed.toStdString());
        TempDir dir;
        // Each case gets a fresh package, so exactly one component is missing at a time.
        const EngineConfig config = completePackage(dir);
        ASSERT_TRUE(QFile::remove(dir.filePath(c.removed)));
        // The fonts entry names the folder, although it is the font file that was removed; the
        // others name the missing file itself.
        const QString shown = dir.filePath(c.shown.isEmpty() ? c.removed : c.shown);
        // The whole entry is compared, label, path and closing bracket, and a second entry would
        // fail the test too.
        EXPECT_EQ(config.missingEngineComponents(), QStringList{c.label + shown + QLatin1Char(')')});
    }

    TempDir empty;
    const QStringList all = EngineConfig(EngineConfig::fieldsUnder(empty.path())).missingEngineComponents();
    // Fatal on purpose, since the loop below uses the same index for both lists and must not run
    // past the nine cases.
    ASSERT_EQ(all.size(), std::size(cases));
    for (qsizetype i = 0; i < all.size(); ++i)
        EXPECT_TRUE(all[i].startsWith(cases[i].label)) << all[i].toStdString();
}

TEST(EngineConfigTest, WineThatIsNotExecutableCountsAsMissing)
{
    TempDir dir;
    const EngineConfig config = completePackage(dir);
    // Leaves the file in place and takes away the right to execute it, so a check for existence
    // alone would pass.
    QFile::setPermissions(dir.filePath(QStringLiteral("wine/bin/wine")), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(config.missingEngineComponents(),
              QStringList{QStringLiteral("Wine binary (") + dir.filePath(QStringLiteral("wine/bin/wine")) + ")"});
}

TEST(EngineConfigTest, FontsFolderWithoutTheRegularFaceIsMissing)
{
    TempDir dir;
    const EngineConfig config = completePackage(dir);
    QFile::remove(dir.filePath(QStringLiteral("engine/fonts/cvnsansui.ttf")));
    // Two other fonts are put into the folder, to show that neither its existence nor some font in
    // it is enough without cvnsansui.ttf.
    dir.writeFile(QStringLiteral("engine/fonts/selawk.ttf"));
    dir.writeFile(QStringLiteral("engine/fonts/cvnsansuib.ttf"));
    EXPECT_EQ(config.missingEngineComponents(),
              QStringList{QStringLiteral("Bundled fonts (") + config.fontsDirectory() + ")"});
}

TEST(EngineConfigTest, DefaultConfigFollowsThePackageTheHomeAndTheSettings)
{
    TempDir home;
    InMemoryAppSettings settings;
    settings.setValue(AppSettingsKeys::kBridgePort, 5000);
    const EngineConfig config =
        EngineConfig::defaultConfig(home.path(), settings, kPackage, environmentWith({{"PATH", "/nonexistent"}}));

    EXPECT_EQ(config.wineRoot(), QStringLiteral("/usr"));
    EXPECT_EQ(config.linkwellBinary(), kPackage.linkwellBinary);
    EXPECT_EQ(config.ftd2xxShim(), QStringLiteral("/opt/orvane/engine/shims/FTD2XX.dll"));
    EXPECT_EQ(config.cvnFileDialogI686(), QStringLiteral("/opt/orvane/engine/cvnfiledialog/i686/cvnfiledialog.dll"));
    EXPECT_EQ(config.wifiShimDLL(), QStringLiteral("/opt/orvane/engine/shims/cvn-iphlpapi.dll"));
    EXPECT_EQ(config.updaterCLIExecutable(), QStringLiteral("/opt/orvane/engine/tools/cvn-updater-cli.exe"));
    EXPECT_EQ(config.winetricksScript(), QStringLiteral("/opt/orvane/engine/tools/winetricks"));
    EXPECT_EQ(config.fontsDirectory(), QStringLiteral("/opt/orvane/engine/fonts"));
    // Without XDG variables the data and state folders fall back to .local/share and .local/state
    // under the given home, not the home of the user running the tests.
    EXPECT_EQ(config.appSupportDirectory(), home.filePath(QStringLiteral(".local/share/Orvane")));
    EXPECT_EQ(config.logsDirectory(), home.filePath(QStringLiteral(".local/state/Orvane/logs")));
    // The port of 5000 stored above does not come through here: the config reports no configured
    // port.
    EXPECT_EQ(config.configuredBridgePort(), std::nullopt);
    EXPECT_EQ(engineSourceName(config.engineSource()), QStringLiteral("bundled"));
    EXPECT_EQ(config.haltechDownloadURL().scheme(), QStringLiteral("https"));
    EXPECT_TRUE(config.haltechDownloadURL().host().endsWith(QStringLiteral(".invalid")));
    EXPECT_EQ(config.haltechDownloadURL().path(), QStringLiteral("/wp-admin/admin-ajax.php"));
    EXPECT_EQ(config.haltechDownloadURL().query(), QStringLiteral("action=ht_latest_software"));
    // Placeholder domains that never resolve, the endpoint inside the first.
    ASSERT_EQ(config.downloadAllowedDomains().size(), 3);
    for (const QString &domain : config.downloadAllowedDomains())
        EXPECT_TRUE(domain.endsWith(QStringLiteral(".invalid"))) << domain.toStdString();
    // The added dot demands a real subdomain: a host that merely ends in the same letters, without
    // a dot before them, would not match.
    EXPECT_TRUE(config.haltechDownloadURL().host().endsWith(QLatin1Char('.') + config.downloadAllowedDomains()[0]));
    // Program folders lie inside the Wine prefix, which in turn lies under the data folder, so
    // they move with the home.
    EXPECT_EQ(config.nspDirectory(),
              home.filePath(QStringLiteral(".local/share/Orvane/prefix/drive_c/Program Files (x86)/Haltech/Haltech NSP")));
    EXPECT_EQ(config.nexusProgramDataDirectory(),
              home.filePath(QStringLiteral(".local/share/Orvane/prefix/drive_c/ProgramData/Haltech/Nexus")));
    // Nothing on disk changed the result.
    EXPECT_EQ(config, EngineConfig::defaultConfig(home.path(), settings, kPackage,
                                                  environmentWith({{"PATH", "/nonexistent"}})));
}

TEST(EngineConfigTest, DefaultConfigTakesOverridesFromSettingsAndEnvironment)
{
    TempDir home;
    // A winetricks found on PATH takes precedence over the package's own script. The first PATH
    // entry does not exist, so the search has to go on to the second.
    const QString winetricks = home.writeExecutable(QStringLiteral("bin/winetricks"));
    InMemoryAppSettings settings;
    // The trailing slash has to be dropped, so that paths built from the root do not contain a
    // double one.
    settings.setValue(AppSettingsKeys::kWineRoot, QStringLiteral("/opt/wine-staging/"));
    // The port belongs to the setting and must survive into the URL, while scheme, path and query
    // stay those of the default.
    settings.setValue(AppSettingsKeys::kHaltechDownloadHost, QStringLiteral("127.0.0.1:8443"));
    settings.setValue(AppSettingsKeys::kECUWiFiAddress, QStringLiteral("127.0.0.1"));
    const QProcessEnvironment environment = environmentWith({
        {"PATH", "/nonexistent:" + home.filePath(QStringLiteral("bin"))},
        {"XDG_DATA_HOME", home.filePath(QStringLiteral("data"))},
        {"XDG_STATE_HOME", QStringLiteral("relative/is/ignored")},
    });
    const EngineConfig config = EngineConfig::defaultConfig(home.path(), settings, kPackage, environment);

    EXPECT_EQ(config.wineRoot(), QStringLiteral("/opt/wine-staging"));
    EXPECT_EQ(config.winetricksScript(), winetricks);
    EXPECT_EQ(config.appSupportDirectory(), home.filePath(QStringLiteral("data/Orvane")));
    // XDG_STATE_HOME holds a relative path and is ignored, so the logs stay under the home; the
    // absolute XDG_DATA_HOME above is followed.
    EXPECT_EQ(config.logsDirectory(), home.filePath(QStringLiteral(".local/state/Orvane/logs")));
    EXPECT_EQ(config.haltechDownloadURL().toString(),
              QStringLiteral("https://127.0.0.1:8443/wp-admin/admin-ajax.php?action=ht_latest_software"));
    EXPECT_EQ(config.ecuWiFiAddress(), QStringLiteral("127.0.0.1"));
}

TEST(EngineConfigTest, TheECUWiFiAddressIsADottedIPv4AddressOrTheECUsOwn)
{
    const struct {
        // Empty means the setting is never stored, which is a different case from storing an empty
        // string; both give the default address.
        std::optional<const char *> setting;
        const char *expected;
    } cases[] = {
        {std::nullopt, "192.168.5.2"},   {"127.0.0.1", "127.0.0.1"},       {"10.0.0.256", "192.168.5.2"},
        {"localhost", "192.168.5.2"},    {" 127.0.0.1", "192.168.5.2"},    {"127.0.0", "192.168.5.2"},
        {"", "192.168.5.2"},
    };
    // Only four numbers in range and nothing else are accepted: 256 is above 255, "127.0.0" has
    // three parts, a leading space is not trimmed, and a name such as localhost is not looked up.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)"));
        InMemoryAppSettings settings;
        if (c.setting)
            settings.setValue(AppSettingsKeys::kECUWiFiAddress, QString::fromLatin1(*c.setting));
        const EngineConfig config = EngineConfig::defaultConfig(QStringLiteral("/home/x"), settings, kPackage, {});
        EXPECT_EQ(config.ecuWiFiAddress(), QString::fromLatin1(c.expected));
    }
}

TEST(EngineConfigTest, SettingsThatAreNotAHostOrAnAbsoluteFolderAreIgnored)
{
    // Each value carries something besides a host, such as a path, a user or a scheme, or holds no
    // host at all. It is rejected whole; the host part is not cut out of it.
    for (const char *host : {"evil.example/path", "user@host.example", "https://host.example", " ", ""}) {
        SCOPED_TRACE(host);
        InMemoryAppSettings settings;
        settings.setValue(AppSettingsKeys::kHaltechDownloadHost, QString::fromLatin1(host));
        // A relative folder would depend on the working directory, so the default root is used
        // instead.
        settings.setValue(AppSettingsKeys::kWineRoot, QStringLiteral("wine"));
        const EngineConfig config = EngineConfig::defaultConfig(QStringLiteral("/home/x"), settings, kPackage, {});
        EXPECT_TRUE(config.haltechDownloadURL().host().endsWith(QStringLiteral(".invalid")));
        EXPECT_EQ(config.wineRoot(), QStringLiteral("/usr"));
    }
}

TEST(EngineConfigTest, ASettingsFileIsReadByKindAndWrongKindsKeepTheDefaults)
{
    struct Case {
        const char *name;
        QByteArray file;
        QString wineRoot;
        // Left empty where the default host is expected, which the loop checks by its ending.
        QString host;
        QStringList domains;
        // The keys expected in the warnings, in the order in which they are logged.
        QStringList warnedKeys;
    };
    // Asked from a config with no settings, so the expected defaults need not be repeated here.
    const QStringList placeholders =
        EngineConfig::defaultConfig(QStringLiteral("/home/x"), InMemoryAppSettings(), kPackage, {})
            .downloadAllowedDomains();
    // In the INI syntax of QSettings an unquoted comma makes a list and @ByteArray() makes bytes,
    // so "/opt/a, /opt/b" is not a string and is refused as a folder. A single domain arrives as a
    // plain string and still counts as a list of one. Accepted hosts and domains are put in lower
    // case, and spaces around a domain are trimmed.
    const Case cases[] = {
        {"well formed",
         "[General]\nOrvane.wineRoot=/opt/wine\nOrvane.haltechDownloadHost=Downloads.Maker.Example:8443\n"
         "Orvane.downloadAllowedDomains=\" Maker.Example\", cdn.example\n",
         QStringLiteral("/opt/wine"), QStringLiteral("downloads.maker.example"),
         {QStringLiteral("maker.example"), QStringLiteral("cdn.example")}, {}},
        {"one domain", "[General]\nOrvane.downloadAllowedDomains=maker.example\n", QStringLiteral("/usr"),
         QString(), {QStringLiteral("maker.example")}, {}},
        {"wrong kinds",
         "[General]\nOrvane.wineRoot=/opt/a, /opt/b\nOrvane.haltechDownloadHost=@ByteArray(maker.example)\n"
         "Orvane.downloadAllowedDomains=@ByteArray(maker.example)\n",
         QStringLiteral("/usr"), QString(), placeholders,
         {AppSettingsKeys::kWineRoot, AppSettingsKeys::kHaltechDownloadHost,
          AppSettingsKeys::kDownloadAllowedDomains}},
        {"not a folder, a host or a domain",
         "[General]\nOrvane.wineRoot=wine\nOrvane.haltechDownloadHost=maker.example/path\n"
         "Orvane.downloadAllowedDomains=\" \"\n",
         QStringLiteral("/usr"), QString(), placeholders,
         {AppSettingsKeys::kWineRoot, AppSettingsKeys::kHaltechDownloadHost,
          AppSettingsKeys::kDownloadAllowedDomains}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const LinuxAppSettings settings(dir.writeFile(QStringLiteral("Orvane.conf"), c.file));
        // Set up before defaultConfig() is called, so that the warnings given while it reads the
        // settings are caught.
        const WarningLog warnings;
        const EngineConfig config = EngineConfig::defaultConfig(dir.path(), settings, kPackage, {});

        EXPECT_EQ(config.wineRoot(), c.wineRoot);
        if (c.host.isEmpty())
            EXPECT_TRUE(config.haltechDownloadURL().host().endsWith(QStringLiteral(".invalid")));
        else
            EXPECT_EQ(config.haltechDownloadURL().host(), c.host);
        EXPECT_EQ(config.downloadAllowedDomains(), c.domains);
        const QStringList lines = warnings.lines();
        // The count must match exactly, so well-formed settings may not warn at all and a refused
        // one warns once. Being fatal, it also keeps the index below within both lists.
        ASSERT_EQ(lines.size(), c.warnedKeys.size()) << lines.join(QLatin1Char('\n')).toStdString();
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].contains(c.warnedKeys[i])) << lines[i].toStdString();
    }
}

TEST(EngineConfigTest, DatalogViewerPathNamesTheFirstFolderThatHoldsTheProgram)
{
    struct Case {
        // Folders that get a DataLogViewer.exe. An empty list stands for a prefix without the
        // program.
        QStringList installedIn;
        std::optional<QString> expected;
    };
    const QString x86 = QStringLiteral("appsupport/prefix/drive_c/Program Files (x86)/Haltech/");
    // With both x86 folders filled, "Haltech Datalog Viewer" wins over "Datalog Viewer". A copy
    // under plain Program Files gives no path here, although dlvDirectoryCandidates() lists that
    // folder third, so the two methods do not cover the same folders.
    const Case cases[] = {
        {{}, std::nullopt},
        {{x86 + "Haltech Datalog Viewer", x86 + "Datalog Viewer"},
         QStringLiteral("C:\\Program Files (x86)\\Haltech\\Haltech Datalog Viewer\\DataLogViewer.exe")},
        {{x86 + "Datalog Viewer"}, QStringLiteral("C:\\Program Files (x86)\\Haltech\\Datalog Viewer\\DataLogViewer.exe")},
        {{QStringLiteral("appsupport/prefix/drive_c/Program Files/Haltech/Haltech Datalog Viewer")}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.installedIn.join(", ").toStdString());
        TempDir dir;
        for (const QString &folder : c.installedIn)
            dir.writeFile(folder + QStringLiteral("/DataLogViewer.exe"));
        // Another program's folder stands beside the viewer's in each case, so the parent folder
        // exists even when the viewer does not and must not be taken for it.
        dir.makeDir(x86 + QStringLiteral("Haltech NSP"));
        // The result is the path as Windows programs see it: drive_c in the prefix becomes C: and
        // the slashes become backslashes.
        EXPECT_EQ(EngineConfig(EngineConfig::fieldsUnder(dir.path())).datalogViewerWindowsPath(), c.expected);
    }
}

TEST(EngineConfigTest, DatalogViewerCandidatesListThreeFoldersInOrder)
{
    // Nothing exists under /r; the candidates are built from the path alone, whether or not the
    // folders are there.
    const EngineConfig config(EngineConfig::fieldsUnder(QStringLiteral("/r")));
    EXPECT_EQ(config.dlvDirectoryCandidates(),
              (QStringList{"/r/appsupport/prefix/drive_c/Program Files (x86)/Haltech/Haltech Datalog Viewer",
                           "/r/appsupport/prefix/drive_c/Program Files (x86)/Haltech/Datalog Viewer",
                           "/r/appsupport/prefix/drive_c/Program Files/Haltech/Haltech Datalog Viewer"}));
}

TEST(EngineConfigTest, WinePathBeginsWithTheRuntimeAndEndsWithSbin)
{
    EngineConfig::Fields fields = EngineConfig::fieldsUnder(QStringLiteral("/r"));
    // Replaces the root given by fieldsUnder(), to show that the path follows the field. The
    // runtime's bin folder comes first so that its programs are found before others of the same
    // name in /usr/bin.
    fields.wineRoot = QStringLiteral("/opt/wine");
    EXPECT_EQ(EngineConfig(fields).winePathEnv(), QStringLiteral("/opt/wine/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
}

TEST(EngineConfigTest, EnsureDirectoriesExistCreatesTheFoldersAndIsIdempotent)
{
    TempDir dir;
    const EngineConfig config(EngineConfig::fieldsUnder(dir.path()));
    config.ensureDirectoriesExist();
    for (const QString &folder : {config.appSupportDirectory(), config.downloadsDirectory(),
                                  config.extractedDirectory(), config.logsDirectory()})
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();

    // A file deep inside the created folders must outlast the second call, which shows that
    // existing folders are kept and not made anew.
    const QString kept = dir.writeFile(QStringLiteral("appsupport/downloads/extracted/NSP.msi"), "msi");
    config.ensureDirectoriesExist();
    EXPECT_EQ(TempDir::readFile(kept), QByteArray("msi"));
}

TEST(EngineConfigTest, EnsureDirectoriesExistStopsAtTheFirstFolderItCannotMake)
{
    TempDir dir;
    const EngineConfig config(EngineConfig::fieldsUnder(dir.path()));
    // A plain file stands where the downloads folder belongs, so creating that folder has to fail.
    dir.writeFile(QStringLiteral("appsupport/downloads"), "a file where a folder belongs");
    try {
        config.ensureDirectoriesExist();
        FAIL() << "expected a file-system error";
    } catch (const OrvaneError &error) {
        // The error must be of the file-system kind and its message must name the folder that
        // could not be made, so the user can tell where the trouble lies.
        EXPECT_EQ(error.domain(), FileSystemError::kDomain);
        EXPECT_TRUE(error.userMessage().contains(config.downloadsDirectory())) << error.what();
    }
    EXPECT_TRUE(QFileInfo(config.appSupportDirectory()).isDir());
    // The logs folder comes after downloads in the order of creation, so its absence shows that
    // the call stopped at the first failure.
    EXPECT_FALSE(QFileInfo::exists(config.logsDirectory()));
}
