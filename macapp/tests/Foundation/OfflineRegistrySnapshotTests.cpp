// The offline registry snapshot: the readers over hand-written hives, the two
// real Wine 8 prefixes with their golden results, malformed files and the cache.
#include "Foundation/OfflineRegistrySnapshot.h"
#include "support/TempDir.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtConcurrent>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

namespace {

// The first line is what makes a text count as a hive. Hives double the separator in key names, so
// an ordinary literal needs four backslashes where the raw strings below need two.
const QByteArray kHeader = QByteArrayLiteral("WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n#arch=win64\n\n");

// A hive text: the Wine header, then the given body.
QByteArray hive(const QByteArray &body)
{
    // The header ends with a line break, so the body starts on a line of its own.
    return kHeader + body;
}

QJsonValue optionalJson(const std::optional<qint64> &v)
{
    // Written as a plain JSON number, the form the golden files are compared in; a double is exact
    // for whole numbers up to 2^53, far above any dword.
    return v ? QJsonValue(double(*v)) : QJsonValue(QJsonValue::Null);
}

QJsonValue optionalJson(const std::optional<QString> &v)
{
    // Null stands for an absent value and "" for one that is present but empty.
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QJsonObject toJson(const OfflineRegistrySnapshot &s)
{
    // The member names and nesting have to match expected.json, since the whole text is compared.
    // A field added to the snapshot is checked against the golden files only once it is listed
    // here as well.
    return QJsonObject{
        {"dotNet48Release", optionalJson(s.dotNet48Release)},
        {"updaterInstalled", s.updaterInstalled},
        {"lsaPackageState",
         QJsonObject{{"hasLocalAuth", s.lsaPackageState.hasLocalAuth}, {"hasMSV1_0", s.lsaPackageState.hasMSV1_0}}},
        {"dotNetGcEnvState",
         QJsonObject{{"dotnetGcConcurrent", optionalJson(s.dotNetGcEnvState.dotnetGcConcurrent)},
                     {"complusGcConcurrent", optionalJson(s.dotNetGcEnvState.complusGcConcurrent)},
                     {"dotnetUseWindowsThreadPool", optionalJson(s.dotNetGcEnvState.dotnetUseWindowsThreadPool)}}},
        {"displayFontState",
         QJsonObject{{"hasSegoeUISubstitute", s.displayFontState.hasSegoeUISubstitute},
                     {"hasMSSansSerifSubstitute", s.displayFontState.hasMSSansSerifSubstitute},
                     {"logPixels", optionalJson(s.displayFontState.logPixels)},
                     {"setupLogPixels", optionalJson(s.displayFontState.setupLogPixels)},
                     {"fontSmoothingType", optionalJson(s.displayFontState.fontSmoothingType)}}},
        {"dialogPolicyState",
         QJsonObject{{"showCrashDialog", optionalJson(s.dialogPolicyState.showCrashDialog)},
                     {"aeDebugAuto", optionalJson(s.dialogPolicyState.aeDebugAuto)},
                     {"aeDebugDebugger", optionalJson(s.dialogPolicyState.aeDebugDebugger)},
                     {"mshtmlDisabled", s.dialogPolicyState.mshtmlDisabled},
                     {"winemenubuilderDisabled", s.dialogPolicyState.winemenubuilderDisabled},
                     {"winebusSDLDisabled", s.dialogPolicyState.winebusSDLDisabled}}},
        {"nativeFileDialogState",
         QJsonObject{{"open64Registered", s.nativeFileDialogState.open64Registered},
                     {"save64Registered", s.nativeFileDialogState.save64Registered},
                     {"open32Registered", s.nativeFileDialogState.open32Registered},
                     {"save32Registered", s.nativeFileDialogState.save32Registered}}},
    };
}

QString dataDir(const QString &name)
{
    return QStringLiteral(REGISTRY_SNAPSHOT_DATA) + QLatin1Char('/') + name;
}

// Unpacks one fixture prefix's hives into <temp>/<name>/ and returns that folder.
QString unpackFixturePrefix(const TempDir &temp, const QString &name)
{
    const QString prefix = temp.makeDir(name);
    QProcess xz;
    // Sends the unpacked text straight into the file; this has to be set before the process
    // starts.
    xz.setStandardOutputFile(prefix + QStringLiteral("/system.reg"));
    xz.start(QStringLiteral("xz"), {QStringLiteral("-dc"), dataDir(name) + QStringLiteral("/system.reg.xz")});
    // Also false when xz cannot be started, so a machine without it fails here. The checks are not
    // fatal because the function returns a value.
    EXPECT_TRUE(xz.waitForFinished(30000));
    EXPECT_EQ(xz.exitCode(), 0);
    // QFile::copy does not overwrite, so one fixture can be unpacked only once into the same
    // TempDir.
    EXPECT_TRUE(QFile::copy(dataDir(name) + QStringLiteral("/user.reg"), prefix + QStringLiteral("/user.reg")));
    return prefix;
}

// Sets a file's modification time to an exact value, nanoseconds included.
void setModificationTime(const QString &path, const timespec &mtime)
{
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    // A fatal failure leaves only this helper, and the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

timespec modificationTime(const QString &path)
{
    struct stat info {};
    // EXPECT, since the function returns a value; after a failure the zeroed time is returned.
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    return info.st_mtim;
}

// Rewrites the file in place (same inode) with contents of the same size and
// puts the old modification time back, so its stamp does not change.
void rewriteKeepingStamp(const QString &path, const QByteArray &contents)
{
    const timespec before = modificationTime(path);
    QFile file(path);
    // ReadWrite keeps the old contents. WriteOnly alone would cut the file to nothing, and the
    // size check below would then fail.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.size(), contents.size());
    ASSERT_EQ(file.write(contents), contents.size());
    // Has to come before the time is put back: closing flushes the buffered bytes, and that write
    // would set a new modification time.
    file.close();
    setModificationTime(path, before);
}

class RegistrySnapshotCacheTest : public ::testing::Test {
protected:
    // The cache is shared by the whole process, so entries left by another test would change the
    // sizes and hits checked here.
    void SetUp() override { WineRegistryCache::shared().clear(); }
};

} // namespace

TEST(RegistrySnapshotFixtures, RealPrefixesGiveTheirGoldenSnapshots)
{
    TempDir temp;
    for (const QString &name : {QStringLiteral("fresh"), QStringLiteral("configured")}) {
        SCOPED_TRACE(name.toStdString());
        const QString prefix = unpackFixturePrefix(temp, name);
        QFile golden(dataDir(name) + QStringLiteral("/expected.json"));
        ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
        const QJsonObject expected = QJsonDocument::fromJson(golden.readAll()).object();

        // Not read(), because a plain TEST does not clear the shared cache first.
        const OfflineRegistrySnapshot snapshot = OfflineRegistrySnapshot::readUncached(prefix);
        // Both sides pass through QJsonDocument, so white space and member order of the golden
        // file do not matter.
        EXPECT_EQ(QJsonDocument(toJson(snapshot)).toJson().toStdString(),
                  QJsonDocument(expected).toJson().toStdString());
    }
}

TEST(RegistrySnapshotFixtures, CrlfLineEndsReadTheSame)
{
    TempDir temp;
    const QString prefix = unpackFixturePrefix(temp, "configured");
    QByteArray system = TempDir::readFile(prefix + "/system.reg");
    QByteArray user = TempDir::readFile(prefix + "/user.reg");
    // Taken from the same texts before the change, so nothing but the line ends differs between
    // the two sides.
    const OfflineRegistrySnapshot expected = OfflineRegistrySnapshot::fromHiveTexts(system, user);
    // The added carriage return ends up behind closing quotes, brackets and digits. A reader that
    // kept it as part of the line would lose or alter values.
    system.replace("\n", "\r\n");
    user.replace("\n", "\r\n");
    EXPECT_EQ(OfflineRegistrySnapshot::fromHiveTexts(system, user), expected);
}

TEST(RegistrySnapshotFixtures, ConfiguredPrefixPassesEveryReadinessRule)
{
    TempDir temp;
    const OfflineRegistrySnapshot configured = OfflineRegistrySnapshot::readUncached(unpackFixturePrefix(temp, "configured"));
    EXPECT_TRUE(configured.dotNetGcEnvState.isConfigured());
    EXPECT_TRUE(configured.dialogPolicyState.isConfigured());
    EXPECT_TRUE(configured.lsaPackageState.isReady());
    EXPECT_TRUE(configured.displayFontState.isReady());
    EXPECT_TRUE(configured.nativeFileDialogState.isReady());

    // The same workspace as an earlier version left it is ready in every
    // part but the display, which has no record of its scale.
    const TempDir earlierTemp;
    // Needs its own TempDir, since the first one already holds a folder of this name with both
    // hives in it.
    const QString earlier = unpackFixturePrefix(earlierTemp, "configured");
    // The file has to go first, as QFile::copy would refuse to replace it.
    ASSERT_TRUE(QFile::remove(earlier + QStringLiteral("/user.reg")));
    ASSERT_TRUE(QFile::copy(dataDir("configured") + QStringLiteral("/user-earlier.reg"), earlier + QStringLiteral("/user.reg")));
    // Starts from the full configured snapshot and changes two display fields, so the comparison
    // also shows that the earlier user hive gives the same answer everywhere else.
    OfflineRegistrySnapshot expected = configured;
    expected.displayFontState.logPixels = 191;
    expected.displayFontState.setupLogPixels.reset();
    const OfflineRegistrySnapshot earlierSnapshot = OfflineRegistrySnapshot::readUncached(earlier);
    EXPECT_EQ(earlierSnapshot, expected);
    EXPECT_FALSE(earlierSnapshot.displayFontState.isReady());

    const OfflineRegistrySnapshot fresh = OfflineRegistrySnapshot::readUncached(unpackFixturePrefix(temp, "fresh"));
    EXPECT_FALSE(fresh.dotNetGcEnvState.isConfigured());
    EXPECT_FALSE(fresh.dialogPolicyState.isConfigured());
    EXPECT_FALSE(fresh.lsaPackageState.isReady());
    EXPECT_FALSE(fresh.displayFontState.isReady());
    EXPECT_FALSE(fresh.nativeFileDialogState.isReady());
}

TEST(RegistrySnapshotReadiness, DisplayIsReadyAtTheLogPixelsItWasSetUpWithOnly)
{
    // Both substitutes present, logPixels equal to the recorded 192 and smoothing type 1. Every
    // row below starts from this state and spoils it.
    const DisplayFontState ready{true, true, 192, 192, 1};
    EXPECT_TRUE(ready.isReady());
    // The second row leaves logPixels at 192, which shows that a missing record alone is enough to
    // be not ready. The third keeps the record of 192 and moves the value to 96.
    const struct {
        const char *story;
        std::function<void(DisplayFontState &)> change;
    } notReady[] = {
        {"set up by an earlier version: 191 and no record", [](auto &s) { s.logPixels = 191, s.setupLogPixels.reset(); }},
        {"no record, whatever the value", [](auto &s) { s.setupLogPixels.reset(); }},
        {"the value changed since setup", [](auto &s) { s.logPixels = 96; }},
        {"no value at all", [](auto &s) { s.logPixels.reset(); }},
        {"colour smoothing", [](auto &s) { s.fontSmoothingType = 2; }},
        {"no Segoe UI substitute", [](auto &s) { s.hasSegoeUISubstitute = false; }},
        {"no Microsoft Sans Serif substitute", [](auto &s) { s.hasMSSansSerifSubstitute = false; }},
    };
    for (const auto &c : notReady) {
        // A fresh copy for each row, so that changes do not add up.
        DisplayFontState state = ready;
        c.change(state);
        EXPECT_FALSE(state.isReady()) << c.story;
    }
}

// One hand-written hive per edge case of a reader: the machine hive, the user
// hive, and what the snapshot must say.
struct HiveCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores only.
    const char *name;
    // Without the Wine header, which the test puts in front of both bodies.
    QByteArray systemBody;
    QByteArray userBody;
    // Runs once on the finished snapshot. It checks only the fields its case is about; the others
    // are left untested.
    std::function<void(const OfflineRegistrySnapshot &)> check;
};

class RegistrySnapshotReaders : public ::testing::TestWithParam<HiveCase> {};

TEST_P(RegistrySnapshotReaders, ReadsTheHive)
{
    const HiveCase &c = GetParam();
    // An empty body still gets the header, so it stands for a usable hive without keys and not for
    // an unusable one.
    c.check(OfflineRegistrySnapshot::fromHiveTexts(hive(c.systemBody), hive(c.userBody)));
}

// Cases differ in which of several lines counts. For Release it is the first that parses: an empty
// dword is passed over, 00080ea8 gives 528040 and the later 00080ff0 is not used. For the
// environment values, overrides, file dialog classes and Enable SDL the last line decides, even
// when it cannot be parsed, as with dword:zz.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrySnapshotReaders,
    ::testing::Values(
        HiveCase{"ReleaseFirstParsableLineWins",
                 R"([Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full] 1797861005
#time=1dd91522f34cd48
"Release"=dword:
"Release"=dword:00080ea8
"Release"=dword:00080ff0
)",
                 "", [](const OfflineRegistrySnapshot &s) { EXPECT_EQ(s.dotNet48Release, 528040); }},
        HiveCase{"ReleaseOfWow6432NodeKeyCounts",
                 R"([Software\\Wow6432Node\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full] 1797861005
"Release"=dword:00080ea8
)",
                 "", [](const OfflineRegistrySnapshot &s) { EXPECT_EQ(s.dotNet48Release, 528040); }},
        HiveCase{"ReleaseOfClientKeyOrOtherValueTypeIgnored",
                 R"([Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client] 1797861005
"Release"=dword:00080ea8
[Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full\\1033] 1797861005
"Release"=dword:00080ea8
[Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full] 1797861005
"Release"="528040"
"Release"=hex(4):a8,0e,08,00
)",
                 "", [](const OfflineRegistrySnapshot &s) { EXPECT_EQ(s.dotNet48Release, std::nullopt); }},
        HiveCase{"UpdaterServiceMatchedAnywhereIgnoringCase",
                 R"([System\\ControlSet001\\services\\nexusupdateraws\\Parameters] 1797861005
)",
                 "", [](const OfflineRegistrySnapshot &s) { EXPECT_TRUE(s.updaterInstalled); }},
        HiveCase{"UpdaterNeedsTheDoubledSeparator",
                 R"("Note"="Services\NexusUpdaterAWS"
[Software\\NexusUpdaterAWS] 1797861005
)",
                 "", [](const OfflineRegistrySnapshot &s) { EXPECT_FALSE(s.updaterInstalled); }},
        HiveCase{"LsaKeysOfEitherControlSet",
                 R"([System\\ControlSet001\\Control\\Lsa\\CVNLocalAuth] 1797861004
[System\\CurrentControlSet\\Control\\Lsa\\msv1_0] 1797860858
)",
                 "",
                 [](const OfflineRegistrySnapshot &s) {
                     // One key comes from each control set, and both are spelled in unusual letter
                     // case. The parentheses are needed because the macro would otherwise split
                     // the braces at the comma.
                     EXPECT_EQ(s.lsaPackageState, (LsaPackageState{true, true}));
                 }},
        HiveCase{"LsaHeaderWithoutClosingBracketCountsForNeither",
                 R"([System\\CurrentControlSet\\Control\\Lsa\\cvnlocalauth
[System\\CurrentControlSet\\Control\\Lsa\\MSV1_0 1797860858
[System\\CurrentControlSet\\Control\\Lsa\\MSV1_0\\Sub] 1797860858
)",
                 "",
                 [](const OfflineRegistrySnapshot &s) {
                     // The first header stops without a bracket and the second has only its time
                     // stamp. The third is complete but names a subkey, which does not stand for
                     // its parent.
                     EXPECT_EQ(s.lsaPackageState, (LsaPackageState{false, false}));
                 }},
        HiveCase{"EnvironmentOfAnyControlSetLastLineWins",
                 R"([System\\ControlSet001\\Control\\Session Manager\\Environment] 1797861004
"DOTNET_gcConcurrent"="1"
"dotnet_gcconcurrent"="0"
"COMPlus_gcConcurrent"=str(2):"0"
"DOTNET_ThreadPool_UseWindowsThreadPool"="1"
[System\\CurrentControlSet\\Control\\Session Manager\\Environment\\Other] 1797861004
"COMPlus_gcConcurrent"="0"
)",
                 "",
                 [](const OfflineRegistrySnapshot &s) {
                     // Value names ignore case, so the second line is the same value and its "0"
                     // replaces the "1".
                     EXPECT_EQ(s.dotNetGcEnvState.dotnetGcConcurrent, QStringLiteral("0"));
                     // The str(2) line is not a plain quoted string, and the plain "0" belongs to
                     // a subkey of Environment, so neither gives a value.
                     EXPECT_EQ(s.dotNetGcEnvState.complusGcConcurrent, std::nullopt);
                     EXPECT_EQ(s.dotNetGcEnvState.dotnetUseWindowsThreadPool, QStringLiteral("1"));
                     EXPECT_FALSE(s.dotNetGcEnvState.isConfigured());
                 }},
        HiveCase{"SubstitutesIgnoreCaseButNotOtherFaces",
                 R"([Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes] 1797861004
"Segoe UI Light"="CVN Sans UI Light"
"segoe ui"="cvn sans ui"
"Microsoft Sans Serif"="CVN Sans UI Light"
)",
                 "",
                 [](const OfflineRegistrySnapshot &s) {
                     // Matched although both name and face are in lower case. The "Segoe UI Light"
                     // line before it is a different name and plays no part.
                     EXPECT_TRUE(s.displayFontState.hasSegoeUISubstitute);
                     // "CVN Sans UI Light" begins with the expected face but is another one, so
                     // the whole value has to match.
                     EXPECT_FALSE(s.displayFontState.hasMSSansSerifSubstitute);
                 }},
        HiveCase{"SubstitutesOfWow6432NodeViewIgnored",
                 R"([Software\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes] 1797861004
"Segoe UI"="CVN Sans UI"
"Microsoft Sans Serif"="CVN Sans UI"
)",
                 "",
                 [](const OfflineRegistrySnapshot &s) {
                     // The reader for Release accepts the Wow6432Node view; this one does not.
                     EXPECT_FALSE(s.displayFontState.hasSegoeUISubstitute);
                     EXPECT_FALSE(s.displayFontState.hasMSSansSerifSubstitute);
                 }},
        HiveCase{"DesktopDwordsAndTheSetupRecord", "",
                 R"([Software\\Orvane] 1797861004
"SetupLogPixels"=dword:000000C0
[Software\\Orvane\\Other] 1797861004
"SetupLogPixels"=dword:00000078
[Control Panel\\Desktop] 1797860859
#time=1dd9151d819e11a
"FontSmoothing"="2"
"FontSmoothingType"=dword:00000001
"LogPixels"=dword:000000c0
[Software\\Wine\\Fonts] 1797860859
"LogPixels"=dword:00000060
)",
                 [](const OfflineRegistrySnapshot &s) {
                     // Hex digits may be upper case: C0 is 12 * 16 = 192. The later 78 stands
                     // under a subkey and must not replace it.
                     EXPECT_EQ(s.displayFontState.setupLogPixels, 192);
                     // The 60 under Wine's Fonts key comes later and has the same value name, so
                     // only the section keeps it from overwriting this one.
                     EXPECT_EQ(s.displayFontState.logPixels, 192);
                     // "FontSmoothing" is the start of this name, yet its line must not be taken
                     // for it.
                     EXPECT_EQ(s.displayFontState.fontSmoothingType, 1);
                 }},
        HiveCase{"RecordInTheMachineHiveDoesNotCount",
                 R"([Software\\Orvane] 1797861004
"SetupLogPixels"=dword:00000060
)",
                 R"([Control Panel\\Desktop] 1797860859
"LogPixels"=dword:00000060
)",
                 [](const OfflineRegistrySnapshot &s) {
                     // The setup record is read from the user hive alone; the same key in the
                     // machine hive is ignored.
                     EXPECT_EQ(s.displayFontState.setupLogPixels, std::nullopt);
                     // Hex 60 is 96.
                     EXPECT_EQ(s.displayFontState.logPixels, 96);
                 }},
        HiveCase{"LogPixelsWithoutDigitsLeftAbsent", "",
                 R"([Control Panel\\Desktop] 1797860859
"LogPixels"=dword:
"FontSmoothingType"=dword:0000000g
)",
                 [](const OfflineRegistrySnapshot &s) {
                     EXPECT_EQ(s.displayFontState.logPixels, std::nullopt);
                     // One bad digit spoils the whole number; the seven zeros before the g are not
                     // taken as 0.
                     EXPECT_EQ(s.displayFontState.fontSmoothingType, std::nullopt);
                 }},
        HiveCase{"ShowCrashDialogOnlyUnderWineDbg", "",
                 R"([Software\\Wine\\WineDbgExtra] 1797861004
"ShowCrashDialog"=dword:00000001
[Software\\Wine\\WineDbg] 1797861004
"ShowCrashDialog"=dword:00000000
[Software\\Wine\\Other] 1797861004
"ShowCrashDialog"=dword:00000001
)",
                 [](const OfflineRegistrySnapshot &s) { EXPECT_EQ(s.dialogPolicyState.showCrashDialog, 0); }},
        HiveCase{"OverridesEmptyDisablesNonEmptyClears", "",
                 R"([Software\\Wine\\DllOverrides] 1797861004
"mshtml"=""
"winemenubuilder.exe"=""
"winemenubuilder.exe"="native"
"mshtml.dll"="native"
)",
                 [](const OfflineRegistrySnapshot &s) {
                     // The later "mshtml.dll" line is a different value name, so it does not clear
                     // the empty "mshtml" override.
                     EXPECT_TRUE(s.dialogPolicyState.mshtmlDisabled);
                     // The empty line disables it first, then the line with "native" clears that
                     // again.
                     EXPECT_FALSE(s.dialogPolicyState.winemenubuilderDisabled);
                 }},
        HiveCase{"AeDebugValuesVerbatim",
                 R"([Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug] 1797861004
"Auto"="1"
"Debugger"="\"C:\\windows\\winedbg.exe\" --auto"
[Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\\AutoExclusionList] 1797861004
"Debugger"=""
)",
                 "",
                 [](const OfflineRegistrySnapshot &s) {
                     EXPECT_EQ(s.dialogPolicyState.aeDebugAuto, QStringLiteral("1"));
                     EXPECT_EQ(s.dialogPolicyState.aeDebugDebugger,
                               QStringLiteral(R"(\"C:\\windows\\winedbg.exe\" --auto)"));
                 }},
        HiveCase{"WinebusSdlLastLineDecides",
                 R"([System\\ControlSet001\\Services\\winebus] 1797861004
"Enable SDL"=dword:00000000
[System\\CurrentControlSet\\Services\\winebus] 1797861004
"Enable SDL"=dword:zz
[System\\CurrentControlSet\\Services\\winebus\\Parameters] 1797861004
"Enable SDL"=dword:00000000
)",
                 "", [](const OfflineRegistrySnapshot &s) { EXPECT_FALSE(s.dialogPolicyState.winebusSDLDisabled); }},
        HiveCase{"FileDialogClassesByView",
                 R"([Software\\Classes\\CLSID\\{DC1C5A9C-E88A-4DDE-A5A1-60F82A20AEF7}\\InprocServer32] 1797861004
@="C:\\windows\\system32\\CVNFileDialog.dll"
[Software\\Classes\\CLSID\\{C0B4E2F3-BA21-4773-8DBA-335EC946EB8B}\\InprocServer32] 1797861004
@="C:\\windows\\system32\\cvnfiledialog.dll"
@="comdlg32.dll"
[Software\\Classes\\Wow6432Node\\CLSID\\{DC1C5A9C-E88A-4DDE-A5A1-60F82A20AEF7}\\InprocServer32] 1797861004
@=str(2):"%SystemRoot%\\system32\\cvnfiledialog.dll"
[Software\\Classes\\Wow6432Node\\CLSID\\{C0B4E2F3-BA21-4773-8DBA-335EC946EB8B}] 1797861004
@="C:\\windows\\system32\\cvnfiledialog.dll"
)",
                 "",
                 [](const OfflineRegistrySnapshot &s) {
                     // Only the first block counts, its DLL name matched without regard to case.
                     // In the second a later default value names another DLL, the third uses
                     // str(2) in place of a plain string, and the fourth is the class key itself
                     // and not its InprocServer32.
                     EXPECT_EQ(s.nativeFileDialogState, (NativeFileDialogState{true, false, false, false}));
                 }},
        HiveCase{"ContinuationAndOtherValueTypesMatchNoNeedle",
                 R"([Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug] 1797861004
"Blob"=hex:22,41,75,74,6f,22,3d,22,31,22,00,00,00,00,00,00,00,00,00,00,00,00,\
  00,00
"Multi"=str(7):"Auto\0Debugger\0"
"Auto"=hex(1):31,00
"Debugger"=str(2):""
)",
                 "",
                 [](const OfflineRegistrySnapshot &s) {
                     // The only Auto line has the type hex(1), and a value of another type counts
                     // as absent.
                     EXPECT_EQ(s.dialogPolicyState.aeDebugAuto, std::nullopt);
                     // Absent, although the str(2) data is an empty string; a plain "" would have
                     // been read as present and empty.
                     EXPECT_EQ(s.dialogPolicyState.aeDebugDebugger, std::nullopt);
                 }},
        HiveCase{"IndentedHeaderStillAHeaderBracketInValueIsNot",
                 R"([Software\\Unwatched] 1
"Note"="x"
"Path"="[System\\CurrentControlSet\\Control\\Lsa\\cvnlocalauth]"
  [System\\CurrentControlSet\\Control\\Lsa\\MSV1_0] 1
	[Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug] 1
  "Auto"="1"
)",
                 "",
                 [](const OfflineRegistrySnapshot &s) {
                     // The bracketed text for cvnlocalauth stands inside a quoted value, so its
                     // line does not begin with a bracket and opens no section. The header
                     // indented by spaces does.
                     EXPECT_EQ(s.lsaPackageState, (LsaPackageState{false, true}));
                     // Header and value are both indented here, one by a tab and the other by
                     // spaces.
                     EXPECT_EQ(s.dialogPolicyState.aeDebugAuto, QStringLiteral("1"));
                 }},
        HiveCase{"CarriageReturnsAndUnicodeSeparatorsSplitLines",
                 "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\AeDebug] 1\r\n  \"Auto\"=\"1\"\t\r\n"
                 "\"Debugger\"=\"\"\xe2\x80\xa8[Software\\\\Other] 1\xc2\x85\"Auto\"=\"0\"\n",
                 "",
                 [](const OfflineRegistrySnapshot &s) {
                     // The bytes e2 80 a8 and c2 85 are U+2028 and U+0085, and both end a line. So
                     // "Auto"="0" falls under the Other key and cannot replace the "1", whose own
                     // line ends in a tab and a carriage return.
                     EXPECT_EQ(s.dialogPolicyState.aeDebugAuto, QStringLiteral("1"));
                     // Present but empty, which is not the same as absent. The separator right
                     // behind the closing quote must not become part of the value.
                     EXPECT_EQ(s.dialogPolicyState.aeDebugDebugger, QStringLiteral(""));
                 }}),
    [](const ::testing::TestParamInfo<HiveCase> &info) { return std::string(info.param.name); });

TEST(RegistrySnapshotLineReaders, StringValueNeedsTheWholePatternAndAClosingQuote)
{
    using S = OfflineRegistrySnapshot;
    EXPECT_EQ(S::parseRegStringValue(R"("Auto"="1")", "Auto"), QByteArrayView("1"));
    // The name ignores case, and an empty value is still a value.
    EXPECT_EQ(S::parseRegStringValue(R"("auto"="")", "Auto"), QByteArrayView(""));
    // The quote that opens the value cannot serve as its closing quote as well.
    EXPECT_EQ(S::parseRegStringValue(R"("Auto"=")", "Auto"), std::nullopt);
    EXPECT_EQ(S::parseRegStringValue(R"("Auto"="1)", "Auto"), std::nullopt);
    EXPECT_EQ(S::parseRegStringValue(R"("Auto"=dword:00000001)", "Auto"), std::nullopt);
    // The name has to end where the searched one ends; a longer name with the same start does not
    // match.
    EXPECT_EQ(S::parseRegStringValue(R"("Segoe UI Light"="x")", "Segoe UI"), std::nullopt);
    // An escaped quote does not end the value, and the escapes are returned as they stand.
    EXPECT_EQ(S::parseRegStringValue(R"("A"="a\"b\\c")", "A"), QByteArrayView(R"(a\"b\\c)"));
}

TEST(RegistrySnapshotLineReaders, DwordNumberIsTheLastPieceInHex)
{
    using S = OfflineRegistrySnapshot;
    // Hex bf is 11 * 16 + 15 = 191.
    EXPECT_EQ(S::parseRegDWORDNumber(R"("LogPixels"=dword:000000bf)"), 191);
    // Empty pieces after the last colon are skipped, so the number is still found. With nothing
    // behind "dword:", as in the last check, the piece left over is the name and type, which is no
    // number.
    EXPECT_EQ(S::parseRegDWORDNumber(R"("LogPixels"=dword:000000BF::)"), 191);
    // A sign is accepted in front of the digits: minus hex 10 is -16.
    EXPECT_EQ(S::parseRegDWORDNumber(R"("X"=dword:-10)"), -16);
    EXPECT_EQ(S::parseRegDWORDNumber(R"("X"=dword:+7fffffffffffffff)"), std::numeric_limits<qint64>::max());
    // This magnitude, 2^63, fits only with the minus sign; the next check shows that without it
    // there is no value.
    EXPECT_EQ(S::parseRegDWORDNumber(R"("X"=dword:-8000000000000000)"), std::numeric_limits<qint64>::min());
    EXPECT_EQ(S::parseRegDWORDNumber(R"("X"=dword:8000000000000000)"), std::nullopt);
    // Seventeen digits need more than 64 bits. The result has to be absent and not the number
    // wrapped round.
    EXPECT_EQ(S::parseRegDWORDNumber(R"("X"=dword:1ffffffffffffffff)"), std::nullopt);
    // The digits are hex already, so a 0x prefix is not part of the form.
    EXPECT_EQ(S::parseRegDWORDNumber(R"("X"=dword:0x10)"), std::nullopt);
    EXPECT_EQ(S::parseRegDWORDNumber(R"("X"=dword:-)"), std::nullopt);
    EXPECT_EQ(S::parseRegDWORDNumber(R"("X"=dword:)"), std::nullopt);
}

TEST(RegistrySnapshotMalformed, UnusableHivesReadAsEmpty)
{
    TempDir temp;
    const QByteArray configuredSystem = [&] {
        return TempDir::readFile(unpackFixturePrefix(temp, "configured") + "/system.reg");
    }();
    // Makes sure the fixture was really unpacked: an empty text would pass every check in the loop
    // below for the wrong reason.
    ASSERT_GT(configuredSystem.size(), 1000000);

    QByteArray invalidUtf8 = configuredSystem;
    // The byte ff occurs nowhere in valid UTF-8. A single one in the middle makes the whole hive
    // unusable, not just its own line.
    invalidUtf8[invalidUtf8.size() / 2] = char(0xff);
    // Drops everything up to and including the first line break, which takes away the version line
    // and nothing else.
    const QByteArray noHeader = configuredSystem.mid(configuredSystem.indexOf('\n') + 1);
    const QByteArray otherVersion = QByteArray("WINE REGISTRY Version 1") + noHeader;

    for (const auto &[label, text] : {std::pair{"invalid UTF-8", invalidUtf8}, std::pair{"missing header", noHeader},
                                       std::pair{"other version", otherVersion}, std::pair{"empty", QByteArray()}}) {
        SCOPED_TRACE(label);
        // The text is given as both hives, so neither the machine nor the user side may report
        // anything from it.
        EXPECT_EQ(OfflineRegistrySnapshot::fromHiveTexts(text, text), OfflineRegistrySnapshot{});
    }

    // The same text, intact, gives the configured snapshot.
    EXPECT_TRUE(OfflineRegistrySnapshot::fromHiveTexts(configuredSystem, {}).updaterInstalled);
}

TEST(RegistrySnapshotMalformed, TruncatedHiveKeepsWhatWasComplete)
{
    // Ends in the middle of a value, with neither a closing quote nor a line break.
    const QByteArray text = hive(R"([Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug] 1797861004
"Auto"="1"
"Debugger"="winedbg --au)");
    const OfflineRegistrySnapshot s = OfflineRegistrySnapshot::fromHiveTexts(text, {});
    EXPECT_EQ(s.dialogPolicyState.aeDebugAuto, QStringLiteral("1"));
    // A value without its closing quote is left absent; the part that was there is not returned.
    EXPECT_EQ(s.dialogPolicyState.aeDebugDebugger, std::nullopt);

    // Cut inside the key's name, before the bracket that would complete the header.
    const QByteArray cutHeader = hive(R"([System\\CurrentControlSet\\Control\\Lsa\\cvnloca)");
    EXPECT_FALSE(OfflineRegistrySnapshot::fromHiveTexts(cutHeader, {}).lsaPackageState.hasLocalAuth);
}

TEST(RegistrySnapshotMalformed, TenMegabyteValueIsReadAndFollowingKeysStillCount)
{
    // 10 * 1024 * 1024 is 10485760 bytes, all on one line of the hive.
    const QByteArray big(10 * 1024 * 1024, 'x');
    const QByteArray text = hive(R"([Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug] 1797861004
"Debugger"=")" + big + R"("
"Blob"=hex:)" + QByteArray(10 * 1024 * 1024, ',') + R"(
[System\\CurrentControlSet\\Control\\Lsa\\cvnlocalauth] 1797861004
)");
    const OfflineRegistrySnapshot s = OfflineRegistrySnapshot::fromHiveTexts(text, {});
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(s.dialogPolicyState.aeDebugDebugger);
    // The value is plain ASCII, so its length in characters equals the length in bytes; a shorter
    // one would mean it was cut.
    EXPECT_EQ(s.dialogPolicyState.aeDebugDebugger->size(), big.size());
    // This key comes after both long lines, so reading has to have gone on to the end.
    EXPECT_TRUE(s.lsaPackageState.hasLocalAuth);
}

TEST_F(RegistrySnapshotCacheTest, PrefixWithoutHivesGivesDefaultsAndIsCached)
{
    TempDir temp;
    const QString prefix = temp.makeDir("prefix");
    const OfflineRegistrySnapshot first = OfflineRegistrySnapshot::read(prefix);
    EXPECT_EQ(first, OfflineRegistrySnapshot{});
    // The empty answer is stored as well, so a prefix without hives is not looked through again
    // each time.
    EXPECT_EQ(WineRegistryCache::shared().size(), 1);

    // Built by hand in the way read() has to build it, from the prefix and the stamps of both
    // hives; otherwise the lookup below would miss.
    const WineRegistryCacheKey key{prefix, FileStatStamp::of(prefix + "/system.reg"),
                                   FileStatStamp::of(prefix + "/user.reg")};
    EXPECT_FALSE(key.systemStamp.exists);
    // A missing file's stamp equals a default one, so the key stays the same until a hive appears.
    EXPECT_EQ(key.systemStamp, FileStatStamp{});
    EXPECT_TRUE(WineRegistryCache::shared().get(key).has_value());
    EXPECT_EQ(OfflineRegistrySnapshot::read(prefix), first);
    // Still one entry: the second read found the first and did not store another.
    EXPECT_EQ(WineRegistryCache::shared().size(), 1);
}

TEST_F(RegistrySnapshotCacheTest, UnchangedStampsAreServedFromTheCacheAndATouchRereadsBoth)
{
    TempDir temp;
    const QString prefix = temp.makeDir("prefix");
    const QByteArray withUpdater = hive(R"([System\\CurrentControlSet\\Services\\NexusUpdaterAWS] 1797861005
)");
    QByteArray withoutUpdater = withUpdater;
    // Both names have 15 characters, so the file keeps its size, which rewriteKeepingStamp insists
    // on.
    withoutUpdater.replace("NexusUpdaterAWS", "NexusUpdaterXYZ");
    temp.writeFile("prefix/system.reg", withUpdater);
    temp.writeFile("prefix/user.reg", hive(R"([Software\\Wine\\WineDbg] 1797861004
"ShowCrashDialog"=dword:00000000
)"));

    const OfflineRegistrySnapshot first = OfflineRegistrySnapshot::read(prefix);
    ASSERT_TRUE(first.updaterInstalled);

    // Same inode, size and modification time: the cached answer stands even
    // though the bytes changed.
    rewriteKeepingStamp(prefix + "/system.reg", withoutUpdater);
    // True is the old answer and no longer what the file says, which proves that it came from the
    // cache. It also means the stamp leaves out the inode's change time, since the rewrite does
    // alter that.
    EXPECT_TRUE(OfflineRegistrySnapshot::read(prefix).updaterInstalled);

    // A new modification time of user.reg alone makes a new key, and both files
    // are read again.
    timespec later = modificationTime(prefix + "/user.reg");
    // The remainder keeps the value in the range utimensat accepts: 999999999 becomes 0, which
    // still differs from before. The file system has to store nanoseconds for the change to be
    // seen.
    later.tv_nsec = (later.tv_nsec + 1) % 1000000000;
    setModificationTime(prefix + "/user.reg", later);
    const OfflineRegistrySnapshot second = OfflineRegistrySnapshot::read(prefix);
    // The stamp of system.reg is still the old one, yet its earlier rewrite shows now: one changed
    // stamp makes the whole key new.
    EXPECT_FALSE(second.updaterInstalled);
    EXPECT_EQ(second.dialogPolicyState.showCrashDialog, 0);
}

TEST_F(RegistrySnapshotCacheTest, ReplacedFileWithSameSizeAndTimeIsANewIdentity)
{
    TempDir temp;
    const QString prefix = temp.makeDir("prefix");
    const QByteArray withLsa = hive(R"([System\\CurrentControlSet\\Control\\Lsa\\cvnlocalauth] 1
)");
    QByteArray withoutLsa = withLsa;
    // Same length again, so the size cannot be what tells the two files apart.
    withoutLsa.replace("cvnlocalauth", "cvnlocalxxxx");
    const QString systemPath = temp.writeFile("prefix/system.reg", withLsa);
    ASSERT_TRUE(OfflineRegistrySnapshot::read(prefix).lsaPackageState.hasLocalAuth);

    // Written beside and renamed over, as Wine saves a hive: a new inode.
    const timespec mtime = modificationTime(systemPath);
    // Written while the old file still exists, so the two cannot share an inode. Deleting first
    // could let the file system hand out the same number again.
    const QString replacement = temp.writeFile("prefix/system.reg.new", withoutLsa);
    // Set before the rename, which keeps a file's modification time, so the new file arrives with
    // the old time.
    setModificationTime(replacement, mtime);
    ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(systemPath).constData()), 0);
    EXPECT_FALSE(OfflineRegistrySnapshot::read(prefix).lsaPackageState.hasLocalAuth);
}

TEST_F(RegistrySnapshotCacheTest, NinthDistinctKeyEmptiesTheCacheWholesale)
{
    WineRegistryCache &cache = WineRegistryCache::shared();
    OfflineRegistrySnapshot snapshot;
    // Fills the cache exactly to its limit, with the keys /p0 to /p7. The stamps are default ones,
    // so only the path tells the keys apart.
    for (int i = 0; i < WineRegistryCache::kMaxEntries; ++i) {
        cache.set(snapshot, WineRegistryCacheKey{QStringLiteral("/p%1").arg(i), {}, {}});
    }
    EXPECT_EQ(cache.size(), 8);

    // Marks the ninth entry, so that the last check can tell it from the eight before.
    snapshot.updaterInstalled = true;
    cache.set(snapshot, WineRegistryCacheKey{QStringLiteral("/p8"), {}, {}});
    // One and not eight: the store drops all older entries at once and then adds the new one, with
    // no attempt to keep recent ones.
    EXPECT_EQ(cache.size(), 1);
    EXPECT_FALSE(cache.get(WineRegistryCacheKey{QStringLiteral("/p1"), {}, {}}).has_value());
    EXPECT_TRUE(cache.get(WineRegistryCacheKey{QStringLiteral("/p8"), {}, {}})->updaterInstalled);
}

TEST_F(RegistrySnapshotCacheTest, PrefixPathsCompareCaseSensitively)
{
    WineRegistryCache &cache = WineRegistryCache::shared();
    OfflineRegistrySnapshot snapshot;
    snapshot.updaterInstalled = true;
    cache.set(snapshot, WineRegistryCacheKey{QStringLiteral("/data/Prefix"), {}, {}});
    // The two paths differ in one letter's case, and on a case-sensitive file system they are two
    // folders.
    EXPECT_FALSE(cache.get(WineRegistryCacheKey{QStringLiteral("/data/prefix"), {}, {}}).has_value());
}

// The prefix is taken by value so that the coroutine owns a copy while it is suspended; a
// reference might outlive what it refers to.
QCoro::Task<OfflineRegistrySnapshot> readOffTheEventLoop(QString prefix)
{
    co_return co_await QtConcurrent::run(&OfflineRegistrySnapshot::read, prefix);
}

TEST_F(RegistrySnapshotCacheTest, ConcurrentReadersAgreeWithOneAnother)
{
    TempDir temp;
    const QString prefix = unpackFixturePrefix(temp, "configured");
    // Read before the threads start and without the cache, as an answer independent of what they
    // share.
    const OfflineRegistrySnapshot expected = OfflineRegistrySnapshot::readUncached(prefix);

    std::vector<std::thread> threads;
    // Sized in advance, so the vector never moves while threads write to it. Each thread has its
    // own element and needs no lock.
    std::vector<OfflineRegistrySnapshot> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = OfflineRegistrySnapshot::read(prefix); });
    // The results may be read only after every thread has been joined.
    for (auto &t : threads)
        t.join();
    for (const auto &r : results)
        EXPECT_EQ(r, expected);

    // waitFor runs an event loop until the coroutine has finished, so the result of the worker
    // thread can be delivered to this one.
    EXPECT_EQ(QCoro::waitFor(readOffTheEventLoop(prefix)), expected);
}

TEST_F(RegistrySnapshotCacheTest, AReadingUnderWayIsJoinedUntilItEnds)
{
    WineRegistryCache &cache = WineRegistryCache::shared();
    const WineRegistryCacheKey key{QStringLiteral("/prefix"), {}, {}};
    std::promise<OfflineRegistrySnapshot> first;
    // An empty return tells the caller that nobody is reading this key and that it has to do so
    // itself. Its future is now what later callers get.
    EXPECT_FALSE(cache.beginReading(key, first.get_future().share()).has_value());

    // A second caller waits for the first's snapshot; one of another key reads.
    std::promise<OfflineRegistrySnapshot> second;
    // The future passed here is not used, because the key already has one; the caller gets that of
    // the first.
    const auto joined = cache.beginReading(key, second.get_future().share());
    ASSERT_TRUE(joined.has_value());
    const WineRegistryCacheKey otherKey{QStringLiteral("/other"), {}, {}};
    std::promise<OfflineRegistrySnapshot> other;
    EXPECT_FALSE(cache.beginReading(otherKey, other.get_future().share()).has_value());
    cache.endReading(otherKey);

    OfflineRegistrySnapshot found;
    found.updaterInstalled = true;
    // Ended before the value is set. A caller that has joined holds the shared future, so it still
    // receives the snapshot afterwards.
    cache.endReading(key);
    // Has to come before get() below, which would otherwise wait for ever, since both run on this
    // one thread.
    first.set_value(found);
    EXPECT_EQ(joined->get(), found);

    // Once ended, the next caller that misses reads for itself.
    std::promise<OfflineRegistrySnapshot> later;
    // Nothing was stored with set(), so ending a reading only removes the future and leaves no
    // answer behind.
    EXPECT_FALSE(cache.beginReading(key, later.get_future().share()).has_value());
    // Takes the future out again before its promise is destroyed; whoever joined later would get a
    // broken promise in place of a snapshot.
    cache.endReading(key);
}

TEST(RegistrySnapshotLineReaders, UpdaterSearchAgreesWithAPlainCaseInsensitiveSearch)
{
    // Texts made of the needle's own letters, with the needle (in varying
    // case) planted at every offset or cut short, against the obvious search;
    // long enough that the needle falls on every place of the scan's blocks
    // and into the text's last bytes, which are read one by one.
    const QByteArray needle = R"(Services\\NexusUpdaterAWS)";
    // Filler made of these letters gives many partial matches, which is where a search that skips
    // ahead could go wrong.
    const QByteArray alphabet = R"(SsErvIcE\\nNexXuUpdDaAtTwW )";
    // A fixed start, so every run tries the same 2000 texts and a failure can be repeated.
    quint32 seed = 12345;
    // A small generator that relies on unsigned numbers wrapping round. The low bits of such a
    // sequence are the least random, so it returns fifteen higher ones, 0 to 32767.
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int round = 0; round < 2000; ++round) {
        // Lengths from 0 to 299, the empty text included.
        QByteArray text(int(next() % 300), ' ');
        for (char &c : text)
            c = alphabet[int(next() % alphabet.size())];
        // Of three rounds one stays filler, one gets the whole needle and one gets it short of its
        // last one to three characters.
        if (round % 3 != 0) {
            QByteArray planted = needle;
            if (round % 3 == 2)
                planted.chop(1 + int(next() % 3));
            for (char &c : planted) {
                if (next() % 2)
                    c = QChar::fromLatin1(c).toUpper().toLatin1();
            }
            // The + 1 allows the position behind the last character and keeps the remainder
            // defined when the text is empty.
            text.insert(int(next() % (text.size() + 1)), planted);
        }
        SCOPED_TRACE(text.toStdString());
        // The expected answer is computed and not taken from the round's kind, because filler
        // after a shortened needle can happen to complete it.
        ASSERT_EQ(OfflineRegistrySnapshot::parseSystemRegUpdaterInstalled(text),
                  text.toLower().contains(needle.toLower()));
    }
}
