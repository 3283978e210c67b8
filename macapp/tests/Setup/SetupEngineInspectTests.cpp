/*
 * Checks what the setup engine reads from and does to a workspace on disk without any network.
 * OfflineWorkspace builds a small Wine prefix and an engine package in temporary folders; the
 * tests damage or fill them and then ask an engine for its snapshot, the NSP version, a cleanup or
 * a restored USB shim. Inspection results are compared as whole snapshots, so a flag that changes
 * without cause fails as surely as one that does not change. Log texts are checked where an action
 * reports its work.
 */
#include "Setup/SetupEngine.h"
#include "Setup/LocalSignInCheck.h"

#include "Foundation/InstallMetadata.h"
#include "Foundation/LogStore.h"
#include "support/FakeDesktopScale.h"
#include "support/RunTask.h"
#include "support/TempDir.h"
#include "support/OfflineWorkspace.h"
#include "support/TestEnginePackage.h"
#include "WiFi/WiFiShimInstaller.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>

namespace {

using Component = TestEnginePackage::Component;

// A short name for the support library's file helper.
const auto write = &TempDir::writeFileAt;

// Inherits the workspace, so a test can call engine(), makeComplete() and the path helpers
// directly. OfflineWorkspace is also usable by itself, which the damage table needs to build
// several in one test.
class OfflineWorkspaceTest : public ::testing::Test, public OfflineWorkspace {};

// What the inspection finds in a complete workspace: every flag, the
// configured hives' display set up at LogPixels 96 and a passed sign-in check.
SetupSnapshot completeSnapshot()
{
    // The flags are set by position. One added to SetupSnapshot without a value here keeps its
    // default and makes the comparisons with a complete workspace fail.
    SetupSnapshot snapshot{true, true, true, true, true, true, true, true, true, true, true, true, true};
    snapshot.setupLogPixels = 96;
    snapshot.localSignInCheck = LocalSignInCheck::works;
    return snapshot;
}

// Lines as they stand in the hive's text, with 0x60 = 96. The quote before LogPixels in the second
// one keeps an edit of it from matching inside "SetupLogPixels".
const QByteArray kRecordedLogPixels96 = QByteArrayLiteral("\"SetupLogPixels\"=dword:00000060\n");
const QByteArray kDesktopLogPixels96 = QByteArrayLiteral("\"LogPixels\"=dword:00000060\n");

// An empty folder is not a damaged one: with no prefix present there is nothing to repair,
// although no flag is set.
TEST_F(OfflineWorkspaceTest, FreshFolderHasNoFlagSetAndNeedsNoRepair)
{
    const SetupSnapshot snapshot = engine().inspectOfflineState();
    EXPECT_EQ(snapshot, SetupSnapshot{});
    EXPECT_FALSE(snapshot.needsPrefixRepair());
    EXPECT_EQ(engine().detectNSPVersion(), std::nullopt);
}

TEST_F(OfflineWorkspaceTest, CompleteWorkspaceHasEveryFlagSet)
{
    makeComplete();
    const SetupSnapshot snapshot = engine().inspectOfflineState();
    EXPECT_EQ(snapshot, completeSnapshot());
    EXPECT_FALSE(snapshot.needsPrefixRepair());
    // The asynchronous form must give the same answer as the direct call on an unchanged disk.
    EXPECT_EQ(testsupport::runTask(engine().inspectOfflineStateAsync()), snapshot);
}

TEST_F(OfflineWorkspaceTest, TheDesktopsScaleNowPlaysNoPartInTheInspection)
{
    // Set up at 200 %, inspected on desktops at 100 %, 125 %, 200 % and
    // without a display: ready every time, and the desktop is never asked.
    makeComplete();
    // Both values move to 0xc0 = 192 together. Changing only the desktop's one would count as a
    // display altered since setup and clear fontsAndDisplayReady.
    editUserHive(kRecordedLogPixels96, "\"SetupLogPixels\"=dword:000000c0\n");
    editUserHive(kDesktopLogPixels96, "\"LogPixels\"=dword:000000c0\n");
    SetupSnapshot expected = completeSnapshot();
    expected.setupLogPixels = 192;
    // The empty optional is the case without a display.
    for (const std::optional<double> scale : {std::optional<double>(1.0), std::optional<double>(1.25),
                                              std::optional<double>(2.0), std::optional<double>()}) {
        SCOPED_TRACE(scale.value_or(0));
        const auto desktop = std::make_shared<FakeDesktopScale>(scale);
        SetupEngine inspecting = engine();
        inspecting.desktopScale = desktop;
        const SetupSnapshot snapshot = inspecting.inspectOfflineState();
        EXPECT_EQ(snapshot, expected);
        EXPECT_FALSE(snapshot.needsPrefixRepair());
        // Equal snapshots alone would not show this, since the engine could read the scale and
        // then ignore it.
        EXPECT_EQ(desktop->reads(), 0);
    }
}

// One row of the damage table. expectedChange edits the snapshot of a complete workspace, so each
// flag it does not name is expected to stay as it was. needsRepair is stated separately because a
// cleared flag does not always call for a repair.
struct Damage {
    const char *story;
    std::function<void(OfflineWorkspace &)> apply;
    std::function<void(SetupSnapshot &)> expectedChange;
    bool needsRepair;
};

// Repair is asked for when something in an existing prefix is outdated or altered. A missing
// NSP.exe, missing installers or a missing prefix clear their flags without it.
TEST(OfflineWorkspaceDamage, EachFlagFollowsItsPartOfTheDisk)
{
    using S = SetupSnapshot;
    // Wine's registry files double each backslash in a key name, and C++ doubles them again, hence
    // four in the source. The block ends with an empty line because it is inserted before another
    // key.
    const QByteArray lsaMSV10 = QByteArrayLiteral("[System\\\\CurrentControlSet\\\\Control\\\\Lsa\\\\MSV1_0] 1797861004\n"
                                                  "#time=1dd91522ea9a81c\n\n");
    // Only the heading up to the bracket, without the time stamp after it, so an edit can replace
    // the name and leave the rest of the key alone.
    const QByteArray lsaLocalAuth = QByteArrayLiteral("[System\\\\CurrentControlSet\\\\Control\\\\Lsa\\\\cvnlocalauth]");
    const QList<Damage> damages = {
        {"an outdated USB shim in NSP's folder",
         [](OfflineWorkspace &t) { t.package.useVariant(Component::ftd2xxShim, 1); },
         [](S &s) { s.shimInstalled = false; }, true},
        {"a deleted USB shim, fonts outdated too",
         [](OfflineWorkspace &t) {
             // With the shim file itself gone no repair is asked for, even though the fonts are
             // outdated as well. The row with the empty fonts folder clears the same fonts flag
             // but has the shim in place, and there a repair is due.
             QFile::remove(t.nsp(QStringLiteral("FTD2XX.dll")));
             write(t.prefix(QStringLiteral("drive_c/windows/Fonts/cvnsansui.ttf")), "older font");
         },
         [](S &s) { s.shimInstalled = s.shimFilePresent = s.fontsAndDisplayReady = false; }, false},
        {"the MSV1_0 package key reappeared",
         [&](OfflineWorkspace &t) { t.editSystemHive(lsaLocalAuth, lsaMSV10 + lsaLocalAuth); },
         [](S &s) { s.localAuthInstalled = false; }, true},
        {"the sign-in package's key is gone",
         [&](OfflineWorkspace &t) { t.editSystemHive(lsaLocalAuth, "[System\\\\CurrentControlSet\\\\Control\\\\Lsa\\\\other]"); },
         [](S &s) { s.localAuthInstalled = false; }, true},
        {"no record of the sign-in package's self-check",
         [](OfflineWorkspace &t) { QFile::remove(LocalSignInCheckRecord::path(t.prefix())); },
         [](S &s) { s.localSignInCheck = LocalSignInCheck::notChecked; }, true},
        {"a self-check that failed",
         [](OfflineWorkspace &t) { LocalSignInCheckRecord::write(t.prefix(), false, QStringLiteral("refused")); },
         [](S &s) { s.localSignInCheck = LocalSignInCheck::fails; }, false},
        {"a self-check recorded for other DLLs",
         [](OfflineWorkspace &t) {
             // The record holds the SHA-256 of the DLL that was checked. Putting another digest of
             // the same length in its place leaves the record readable but tied to a different
             // file, so its result no longer counts and the check is due again.
             const QString record = LocalSignInCheckRecord::path(t.prefix());
             const QString digest = *SetupEngine::sha256Hex(t.prefix(QStringLiteral("drive_c/windows/system32/cvnlocalauth.dll")));
             write(record, TempDir::readFile(record).replace(digest.toLatin1(), QByteArray(64, '0')));
         },
         [](S &s) { s.localSignInCheck = LocalSignInCheck::notChecked; }, true},
        {"a newer i686 sign-in DLL in the package",
         [](OfflineWorkspace &t) { t.package.useVariant(Component::localAuthI686, 1); },
         [](S &s) { s.localAuthInstalled = false; }, true},
        {".NET release 528039 is not 4.8",
         [](OfflineWorkspace &t) { t.editSystemHive("\"Release\"=dword:00080ea8", "\"Release\"=dword:00080ea7"); },
         [](S &s) { s.dotNet48Ready = false; }, false},
        {"the display set up by an earlier version: LogPixels 191 and no record of its scale",
         [](OfflineWorkspace &t) {
             // Removes the recorded scale altogether and sets LogPixels to 0xbf = 191. Without the
             // record there is nothing to compare the desktop's value with, so setupLogPixels is
             // empty and the display counts as not set up.
             t.editUserHive(kRecordedLogPixels96, "");
             t.editUserHive(kDesktopLogPixels96, "\"LogPixels\"=dword:000000bf\n");
         },
         [](S &s) { s.fontsAndDisplayReady = false, s.setupLogPixels.reset(); }, true},
        {"the desktop's LogPixels changed since setup",
         [](OfflineWorkspace &t) { t.editUserHive(kDesktopLogPixels96, "\"LogPixels\"=dword:00000078\n"); },
         [](S &s) { s.fontsAndDisplayReady = false; }, true},
        {"the package's fonts folder is empty",
         [](OfflineWorkspace &t) { QDir(t.package.config().fontsDirectory()).removeRecursively(); },
         [](S &s) { s.fontsAndDisplayReady = false; }, true},
        {"a newer file-dialog DLL in the package",
         [](OfflineWorkspace &t) { t.package.useVariant(Component::fileDialogArm64x, 2); },
         [](S &s) { s.nativeFileDialogReady = false; }, true},
        {"the Wi-Fi forwarder is missing from NSP's folder",
         [](OfflineWorkspace &t) { QFile::remove(t.nsp(QStringLiteral("iphlpwine.dll"))); },
         [](S &s) { s.wifiShimReady = false; }, true},
        {"the installers were cleaned up",
         [](OfflineWorkspace &t) { QDir(t.package.config().extractedDirectory()).removeRecursively(); },
         [](S &s) { s.msisExtracted = false; }, false},
        {"NSP.exe is gone",
         [](OfflineWorkspace &t) { QFile::remove(t.nsp(QStringLiteral("NSP.exe"))); },
         [](S &s) { s.nspInstalled = false; }, false},
        {"the workspace's system folder is gone",
         [](OfflineWorkspace &t) { QDir(t.prefix(QStringLiteral("drive_c/windows/system32"))).removeRecursively(); },
         [](S &s) { s.prefixExists = s.localAuthInstalled = s.nativeFileDialogReady = false; }, false},
        {"the viewer under another folder name still counts",
         [](OfflineWorkspace &t) {
             QDir(t.prefix(QStringLiteral("drive_c/Program Files (x86)/Haltech/Haltech Datalog Viewer"))).removeRecursively();
             // The viewer is recognised below the Haltech folder under a different folder name,
             // and the extension's case does not matter.
             write(t.prefix(QStringLiteral("drive_c/Program Files (x86)/Haltech/DLV 2/viewer.EXE")), "MZ");
         },
         [](S &) {}, false},
        {"the viewer known only from the install record",
         [](OfflineWorkspace &t) {
             QDir(t.prefix(QStringLiteral("drive_c/Program Files (x86)/Haltech/Haltech Datalog Viewer"))).removeRecursively();
             // The viewer's folder is gone, so the saved record is the only source left that can
             // keep dlvInstalled set. The last row removes the same folder without writing a
             // record and loses the flag.
             InstallMetadata record;
             record.dlvInstalled = true;
             record.save(t.package.config().installMetadataFile());
         },
         [](S &) {}, false},
        {"no viewer anywhere",
         [](OfflineWorkspace &t) {
             QDir(t.prefix(QStringLiteral("drive_c/Program Files (x86)/Haltech/Haltech Datalog Viewer"))).removeRecursively();
         },
         [](S &s) { s.dlvInstalled = false; }, false},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.story);
        // Each damage on a workspace of its own.
        OfflineWorkspace fixture;
        fixture.makeComplete();
        damage.apply(fixture);
        // Starts from the complete snapshot for each row, so changes from one row cannot carry
        // over to the next.
        SetupSnapshot expected = completeSnapshot();
        damage.expectedChange(expected);
        // The check's record is read only for an installed package.
        if (!expected.localAuthInstalled)
            expected.localSignInCheck = LocalSignInCheck::notChecked;
        const SetupSnapshot snapshot = fixture.engine().inspectOfflineState();
        EXPECT_EQ(snapshot, expected);
        EXPECT_EQ(snapshot.needsPrefixRepair(), damage.needsRepair);
    }
}

// An empty program or metadata means that the file is not written at all, which differs from a
// file with unusable content. An empty version means that none may be found.
struct VersionCase {
    const char *story;
    std::optional<QByteArray> program;
    std::optional<QByteArray> metadata;
    std::optional<QString> version;
};

TEST_F(OfflineWorkspaceTest, NSPVersionFromProgramThenRecordThenPackageName)
{
    // Encodes through InstallMetadata itself, so the cases follow its real format. An empty
    // optional leaves a field unset, while QString() sets it to an empty text; the two are
    // separate cases in the table.
    const auto record = [](std::optional<QString> installerVersion, std::optional<QString> nspMSIName) {
        InstallMetadata metadata;
        metadata.installerVersion = std::move(installerVersion);
        metadata.nspMSIName = std::move(nspMSIName);
        return metadata.encode();
    };
    // A program that exists but names no version, which makes the search go on to the install
    // record.
    const QByteArray unversioned = QByteArrayLiteral("MZ without a version record");
    const QList<VersionCase> cases = {
        {"nothing installed", std::nullopt, std::nullopt, std::nullopt},
        {"the program's version record wins", versionedProgram(), record("9.9.9", "NSPSetup_1.2.3.msi"),
         QStringLiteral("5.4.3.21")},
        {"the installer version of the record", unversioned, record("6.0.1", "NSPSetup_1.2.3.msi"),
         QStringLiteral("6.0.1")},
        {"an empty installer version gives way to the package name", unversioned,
         record(QString(), "NSPSetup_5.4.3.21.msi"), QStringLiteral("5.4.3.21")},
        {"no version in the package name", unversioned, record(std::nullopt, "NSPSetup.msi"), std::nullopt},
        {"an undecodable record", unversioned, QByteArrayLiteral("{not json"), std::nullopt},
        {"a record without either field", std::nullopt, QByteArrayLiteral("{}"), std::nullopt},
    };
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.story);
        // All cases share one workspace. Without removing both files first, a case that leaves one
        // out would read the file of the case before it.
        QFile::remove(nsp(QStringLiteral("NSP.exe")));
        QFile::remove(package.config().installMetadataFile());
        if (c.program)
            write(nsp(QStringLiteral("NSP.exe")), *c.program);
        if (c.metadata)
            write(package.config().installMetadataFile(), *c.metadata);
        EXPECT_EQ(engine().detectNSPVersion(), c.version);
    }
}

// Covers the resume file, the partial download, the installer with its extension in capitals and
// the three packages. Together they hold 5,401,000 bytes, which the log gives as about 5 MB,
// counted in millions of bytes.
TEST_F(OfflineWorkspaceTest, CleanupRemovesInstallersAndPartialDownloadsAndSumsTheirSizes)
{
    const QString downloads = package.config().downloadsDirectory();
    const QString extracted = package.config().extractedDirectory();
    const QList<std::pair<QString, qint64>> removed = {
        {downloads + "/haltech-installer.resume", 1'000},
        {downloads + "/NexusInstallPackageWeb.exe.part", 200'000},
        {downloads + "/NexusInstallPackageWeb.EXE", 3'000'000},
        {extracted + "/NSPSetup_5.4.3.21.msi", 1'500'000},
        {extracted + "/NexusUpdaterSetup_2.1.0.msi", 400'000},
        {extracted + "/DLVSetup_1.9.7.msi", 300'000},
    };
    qint64 total = 0;
    for (const auto &[path, size] : removed) {
        write(path, QByteArray(size, 'x'));
        total += size;
    }
    write(downloads + "/notes.txt", "stays");

    // The result is the exact number of bytes, so a file that was deleted but not counted, or
    // counted but not deleted, fails here or in the loop below.
    EXPECT_EQ(testsupport::runTask(engine().cleanupInstallers()), total);
    for (const auto &entry : removed)
        EXPECT_FALSE(QFileInfo::exists(entry.first)) << entry.first.toStdString();
    // The cleanup picks files by name and must spare others in the folder. The extracted folder
    // itself stays too, only emptied.
    EXPECT_TRUE(QFileInfo::exists(downloads + "/notes.txt"));
    EXPECT_TRUE(QFileInfo(extracted).isDir());
    EXPECT_TRUE(setupLog().contains("Cleaned up temporary setup installers (freed ~5 MB)."));

    // Nothing left: nothing freed and nothing logged.
    const QString before = setupLog();
    EXPECT_EQ(testsupport::runTask(engine().cleanupInstallers()), 0);
    EXPECT_EQ(setupLog(), before);
}

TEST_F(OfflineWorkspaceTest, CleanupLogsTheFreedMegabytesRoundedAsPrintfDoes)
{
    // 2.5 MB exactly: "%.0f" gives 2 (ties to even), not 3.
    write(package.config().downloadsDirectory() + "/NexusInstallPackageWeb.exe", QByteArray(2'500'000, 'x'));

    // 2,500,000 / 1,000,000 = 2.5 has an exact binary form, so this is a true tie. Rounding halves
    // upwards would print 3 and break the expected log line.
    EXPECT_EQ(testsupport::runTask(engine().cleanupInstallers()), 2'500'000);
    EXPECT_TRUE(setupLog().contains("Cleaned up temporary setup installers (freed ~2 MB)."));
}

// Neither the downloads nor the extracted folder has been created here. That must count as nothing
// to do, without an error and without a line in the log.
TEST_F(OfflineWorkspaceTest, CleanupOfMissingFoldersFreesNothing)
{
    EXPECT_EQ(testsupport::runTask(engine().cleanupInstallers()), 0);
    EXPECT_EQ(setupLog(), QString());
}

// Runs through the states in order on one workspace: no NSP, shim current, shim outdated, no shim
// in the package. Each step builds on the disk as the previous one left it.
TEST_F(OfflineWorkspaceTest, USBShimIsRestoredOnlyWhenItDiffers)
{
    // The result tells whether a file was copied, not whether the shim is in order: false covers
    // "already current" as well as "cannot be done".
    const auto ensure = [this] { return testsupport::runTask(engine().ensureUSBShimUpToDate(QStringLiteral("app.log"))); };
    EXPECT_FALSE(ensure()) << "NSP not installed";
    // Without NSP the shim must not be written on its own, as a lone DLL would look like part of
    // an installation.
    EXPECT_FALSE(QFileInfo::exists(nsp(QStringLiteral("FTD2XX.dll"))));

    makeComplete();
    EXPECT_FALSE(ensure()) << "already current";
    EXPECT_EQ(appLog().count("Restored FTD2XX.dll"), 0);

    package.useVariant(Component::ftd2xxShim, 1);
    EXPECT_TRUE(ensure());
    // The comparison is by content against the package's present variant, so a restored copy of
    // the earlier shim would fail.
    EXPECT_TRUE(SetupEngine::filesMatchSHA256(nsp(QStringLiteral("FTD2XX.dll")), package.path(Component::ftd2xxShim)));
    EXPECT_TRUE(appLog().contains(QStringLiteral("Restored FTD2XX.dll USB shim to ") + nsp(QStringLiteral("FTD2XX.dll"))));

    // With the source gone the installed shim cannot be checked or replaced. The call must then
    // return false and leave the copy in NSP's folder where it is, since removing it would take
    // away a shim that cannot be restored.
    QFile::remove(package.path(Component::ftd2xxShim));
    EXPECT_FALSE(ensure()) << "nothing to copy";
    EXPECT_TRUE(QFileInfo::exists(nsp(QStringLiteral("FTD2XX.dll"))));
}

} // namespace
