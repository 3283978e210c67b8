/*
 * Runs the offline inspection and the repair against a real Wine workspace and compares what they
 * find. Suite setup takes one snapshot before the first repair and keeps that repair's result; the
 * tests then make a change, inspect, repair and inspect again, with complete() as the state to
 * return to. Each engine is built from the package's current configuration, so what one engine did
 * reaches the next through the workspace on disk. Tests that edit the registry through wine stop
 * the wineserver before they inspect, because the inspection reads the registry offline.
 */
#include "Setup/SetupEngine.h"

#include "support/FakeDesktopScale.h"
#include "support/CoreInstallation.h"
#include "support/RunTask.h"
#include "support/TempDir.h"
#include "support/TestEnginePackage.h"
#include "support/WineSuite.h"


#include <gtest/gtest.h>

namespace {

using Component = TestEnginePackage::Component;

// One real workspace for the suite: the core installation is laid down by
// hand (NSP, the viewer, the USB shim, the .NET release and the updater
// service, as their installers would leave them), and the first repair, on
// a desktop at 200 %, then puts in everything the package provides. Each
// test damages one thing and lets the repair find and mend it, on a desktop
// at 100 % unless it says otherwise.
class RepairOnWine : public testsupport::WineSuite {
protected:
    static void SetUpTestSuite()
    {
        // The order matters: the package must exist before its configuration is read, and the
        // snapshot has to fall between the hand-laid installation and the repair, or it would no
        // longer show what the repair had to add.
        prepareSuite([] {
            package = std::make_unique<TestEnginePackage>(workspace->root());
            CoreInstallation::lay(*workspace, package->config());

            before = engine().inspectOfflineState();
            // At 200 % the display comes out at 192 dots per inch, twice the standard 96, which is
            // the number the later expectations rest on.
            firstRepair = testsupport::runTask(engine(2.0).repairPrefixIfNeeded());
        });
    }
    static void TearDownTestSuite()
    {
        package.reset();
        // The package was built over the workspace's root, so it is released before the base class
        // tears down.
        WineSuite::TearDownTestSuite();
    }

    // A failed command throws, so a test cannot go on to inspect a workspace it never managed to
    // change.
    static void wine(const QStringList &arguments)
    {
        const ProcessResult result = workspace->runWine(arguments);
        if (result.exitCode != 0)
            throw std::runtime_error("wine " + arguments.join(' ').toStdString() + " failed: "
                                     + result.output.toStdString());
    }
    // Takes the configuration anew on each call and replaces the desktop scale with a fake, so the
    // result does not depend on the screen of the machine running the tests.
    static SetupEngine engine(std::optional<double> desktopScale = 1.0)
    {
        const EngineConfig config = package->config();
        SetupEngine setup(config, workspace->logStore(), WineRunner(config, workspace->logStore()));
        setup.desktopScale = std::make_shared<FakeDesktopScale>(desktopScale);
        return setup;
    }
    // Tells whether the repair changed something: true after damage, false when the workspace
    // already matched the package.
    static bool repair() { return testsupport::runTask(engine().repairPrefixIfNeeded()); }
    static QString appLog()
    {
        return QString::fromUtf8(TempDir::readFile(package->config().logsDirectory() + QStringLiteral("/app.log")));
    }
    // Every flag but msisExtracted: no installer was ever extracted here;
    // the display as the first repair set it up, and the repair ran the
    // sign-in package's self-check, which signed in.
    static SetupSnapshot complete()
    {
        // The flags are positional: the one false, in second place, is msisExtracted. A field
        // inserted into SetupSnapshot shifts the values after it, so this list must follow the
        // struct's order.
        SetupSnapshot snapshot{true, false, true, true, true, true, true, true, true, true, true, true, true};
        snapshot.setupLogPixels = 192;
        snapshot.localSignInCheck = LocalSignInCheck::works;
        return snapshot;
    }

    static inline std::unique_ptr<TestEnginePackage> package;
    // Holds the state between the hand-laid installation and the first repair, which cannot be
    // recreated once the repair has run.
    static inline SetupSnapshot before;
    static inline bool firstRepair = false;
};

TEST_F(RepairOnWine, PreparedWorkspaceIsBroughtUpToThePackageOnceAndThenLeftAlone)
{
    EXPECT_TRUE(before.nspInstalled && before.dotNet48Ready && before.updaterInstalled && before.dlvInstalled
                && before.shimInstalled);
    // These are the parts the hand-laid installation leaves out, so they show that the first
    // repair had real work to do.
    EXPECT_FALSE(before.localAuthInstalled || before.fontsAndDisplayReady || before.nativeFileDialogReady
                 || before.wifiShimReady);
    EXPECT_TRUE(before.needsPrefixRepair());
    EXPECT_TRUE(firstRepair);

    const SetupSnapshot after = engine().inspectOfflineState();
    EXPECT_EQ(after, complete());
    EXPECT_FALSE(after.needsPrefixRepair());
    // A second repair that reported a change would mean the inspection and the repair disagree
    // about what counts as ready.
    EXPECT_FALSE(repair()) << "nothing left to change";
}

TEST_F(RepairOnWine, AWorkspaceSetUpAt200PercentIsNotRepairedOnA100PercentDesktop)
{
    EXPECT_EQ(engine().wine.offlineRegistrySnapshot().displayFontState.logPixels, 192);
    // The log already holds lines from the first repair, so its length is marked here and only the
    // text after it is searched.
    const qsizetype logBefore = appLog().size();
    const auto desktop = std::make_shared<FakeDesktopScale>(1.0);
    SetupEngine onAnotherMonitor = engine();
    // The test keeps its own pointer to this fake so that it can count the reads afterwards.
    onAnotherMonitor.desktopScale = desktop;

    EXPECT_FALSE(onAnotherMonitor.inspectOfflineState().needsPrefixRepair());
    EXPECT_FALSE(testsupport::runTask(onAnotherMonitor.repairPrefixIfNeeded()));
    EXPECT_EQ(engine().wine.offlineRegistrySnapshot().displayFontState.logPixels, 192);
    // With a scale on record the desktop is not even asked, so moving to another monitor cannot
    // set off a repair.
    EXPECT_EQ(desktop->reads(), 0);
    const QString logged = appLog().mid(logBefore);
    EXPECT_TRUE(logged.contains(QStringLiteral("Fonts and display settings already installed and verified (LogPixels=192).")))
        << logged.toStdString();
    EXPECT_FALSE(logged.contains(QStringLiteral("regedit"))) << "nothing was written";
}

TEST_F(RepairOnWine, AnEarlierVersionsDisplayIsRepairedOnceAtTheDesktopsScale)
{
    // What an earlier version left: LogPixels 191 and no record of a scale.
    wine({QStringLiteral("reg"), QStringLiteral("delete"), QStringLiteral("HKCU\\Software\\Orvane"),
          QStringLiteral("/v"), QStringLiteral("SetupLogPixels"), QStringLiteral("/f")});
    wine({QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKCU\\Control Panel\\Desktop"),
          QStringLiteral("/v"), QStringLiteral("LogPixels"), QStringLiteral("/t"), QStringLiteral("REG_DWORD"),
          QStringLiteral("/d"), QStringLiteral("191"), QStringLiteral("/f")});
    // A running wineserver keeps registry changes in memory; stopping it writes them to the files
    // that the offline inspection reads.
    workspace->stopWineserver();
    SetupSnapshot snapshot = engine().inspectOfflineState();
    EXPECT_FALSE(snapshot.fontsAndDisplayReady);
    // A missing record must read as no value, not as zero.
    EXPECT_EQ(snapshot.setupLogPixels, std::nullopt);
    EXPECT_TRUE(snapshot.needsPrefixRepair());

    EXPECT_TRUE(testsupport::runTask(engine(1.25).repairPrefixIfNeeded()));
    const DisplayFontState display = engine().wine.offlineRegistrySnapshot().displayFontState;
    // 96 times 1.25 gives 120, both as the live setting and as the recorded one.
    EXPECT_EQ(display.logPixels, 120);
    EXPECT_EQ(display.setupLogPixels, 120);
    SetupSnapshot expected = complete();
    expected.setupLogPixels = 120;
    EXPECT_EQ(engine().inspectOfflineState(), expected);
    // A desktop at 200 % would ask for 192, but the recorded 120 stands and nothing is written.
    EXPECT_FALSE(testsupport::runTask(engine(2.0).repairPrefixIfNeeded())) << "once recorded, the scale stays";
}

TEST_F(RepairOnWine, OutdatedUSBShimIsFoundAndReplaced)
{
    package->useVariant(Component::ftd2xxShim, 1);
    SetupSnapshot snapshot = engine().inspectOfflineState();
    EXPECT_FALSE(snapshot.shimInstalled);
    // The file being present while the shim counts as not installed is what tells an outdated copy
    // from a missing one.
    EXPECT_TRUE(snapshot.shimFilePresent);
    EXPECT_TRUE(snapshot.needsPrefixRepair());

    EXPECT_TRUE(repair());
    const QString installed = package->config().nspDirectory() + QStringLiteral("/FTD2XX.dll");
    EXPECT_TRUE(appLog().contains(QStringLiteral("Restored FTD2XX.dll USB shim to ") + installed));
    // Compared by content, since a log line alone would not prove which copy is now in place.
    EXPECT_TRUE(SetupEngine::filesMatchSHA256(installed, package->path(Component::ftd2xxShim)));
    snapshot = engine().inspectOfflineState();
    EXPECT_EQ(snapshot, complete());
}

TEST_F(RepairOnWine, RemovedDialogPolicyIsAppliedAgain)
{
    wine({QStringLiteral("reg"), QStringLiteral("delete"), QStringLiteral("HKCU\\Software\\Wine\\WineDbg"),
          QStringLiteral("/v"), QStringLiteral("ShowCrashDialog"), QStringLiteral("/f")});
    workspace->stopWineserver();
    SetupSnapshot snapshot = engine().inspectOfflineState();
    EXPECT_FALSE(snapshot.dialogPolicyReady);
    EXPECT_TRUE(snapshot.needsPrefixRepair());

    EXPECT_TRUE(repair());
    snapshot = engine().inspectOfflineState();
    EXPECT_EQ(snapshot, complete());
    // The value must be back as 0, not merely present.
    EXPECT_EQ(engine().wine.offlineRegistrySnapshot().dialogPolicyState.showCrashDialog, 0);
}

TEST_F(RepairOnWine, ReappearedMSV1_0PackageKeyIsRemovedAgain)
{
    // No value is given, so this makes a bare key; its presence alone is enough to make the
    // sign-in setup count as not installed.
    wine({QStringLiteral("reg"), QStringLiteral("add"),
          QStringLiteral("HKLM\\System\\CurrentControlSet\\Control\\Lsa\\MSV1_0"), QStringLiteral("/f")});
    workspace->stopWineserver();
    SetupSnapshot snapshot = engine().inspectOfflineState();
    // Stops the test if the key did not reach the registry files, because the expectations below
    // would then prove nothing.
    ASSERT_TRUE(engine().wine.offlineRegistrySnapshot().lsaPackageState.hasMSV1_0);
    EXPECT_FALSE(snapshot.localAuthInstalled);
    EXPECT_TRUE(snapshot.needsPrefixRepair());

    EXPECT_TRUE(repair());
    // The repair has removed the key through Wine, so the registry files must be written out again
    // before they are read.
    workspace->stopWineserver();
    snapshot = engine().inspectOfflineState();
    EXPECT_EQ(snapshot, complete());
    EXPECT_FALSE(engine().wine.offlineRegistrySnapshot().lsaPackageState.hasMSV1_0);
}

} // namespace
