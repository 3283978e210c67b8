/*
 * Runs SetupEngine's offline inspection and prefix repair against a real Wine prefix. The suite
 * prepares one workspace, records a snapshot before the first repair and keeps that repair's
 * result for the first test. The other tests follow one cycle: damage something, see the
 * inspection report it, repair, and expect the complete() snapshot again. They share the
 * workspace, so a test that leaves damage behind would upset those after it.
 */
#include "Setup/SetupEngine.h"

#include "support/CoreInstallation.h"
#include "support/RunTask.h"
#include "support/TempDir.h"
#include "support/TestEnginePackage.h"
#include "support/WineWorkspace.h"


#include <gtest/gtest.h>

namespace {

using Component = TestEnginePackage::Component;

// One real workspace for the suite: the core installation is laid down by
// hand (NSP, the viewer, the USB shim, the .NET release and the updater
// service, as their installers would leave them), and the first repair then
// puts in everything the package provides. Each test damages one thing and
// lets the repair find and mend it.
class RepairOnWine : public ::testing::Test {
protected:
    // An exception is kept as text here and reported by SetUp, so each test fails with the cause
    // instead of running on a half-built workspace.
    static void SetUpTestSuite()
    {
        try {
            workspace = std::make_unique<WineWorkspace>();
            package = std::make_unique<TestEnginePackage>(workspace->root());
            CoreInstallation::lay(*workspace, package->config());

            // Has to be taken before the repair, which changes the state that the first test
            // compares against.
            before = engine().inspectOfflineState();
            firstRepair = testsupport::runTask(engine().repairPrefixIfNeeded());
        } catch (const std::exception &error) {
            setUpError = error.what();
        }
    }
    static void TearDownTestSuite()
    {
        package.reset();
        // Goes last because the package was created under the workspace's root.
        workspace.reset();
    }
    void SetUp() override
    {
        if (!setUpError.empty())
            FAIL() << setUpError;
    }

    // Throws on a non-zero exit code, so a test stops when its damage could not be done instead of
    // checking an undamaged prefix.
    static void wine(const QStringList &arguments)
    {
        const ProcessResult result = workspace->runWine(arguments);
        if (result.exitCode != 0)
            throw std::runtime_error("wine " + arguments.join(' ').toStdString() + " failed: "
                                     + result.output.toStdString());
    }
    // Builds a new engine on each call from the package's current configuration, so an inspection
    // after a repair does not go through the engine that did the repair.
    static SetupEngine engine()
    {
        const EngineConfig config = package->config();
        return SetupEngine(config, workspace->logStore(), WineRunner(config, workspace->logStore()));
    }
    static bool repair() { return testsupport::runTask(engine().repairPrefixIfNeeded()); }
    static QString appLog()
    {
        return QString::fromUtf8(TempDir::readFile(package->config().logsDirectory() + QStringLiteral("/app.log")));
    }
    // Every flag but msisExtracted: no installer was ever extracted here; the
    // repair ran the sign-in package's self-check, which signed in.
    static SetupSnapshot complete()
    {
        // The values are positional and the second is msisExtracted; a change to the order of the
        // snapshot's fields must be matched here.
        SetupSnapshot snapshot{true, false, true, true, true, true, true, true, true, true, true, true, true};
        snapshot.localSignInCheck = LocalSignInCheck::works;
        return snapshot;
    }

    static inline std::unique_ptr<WineWorkspace> workspace;
    static inline std::unique_ptr<TestEnginePackage> package;
    static inline SetupSnapshot before;
    static inline bool firstRepair = false;
    static inline std::string setUpError;
};

TEST_F(RepairOnWine, PreparedWorkspaceIsBroughtUpToThePackageOnceAndThenLeftAlone)
{
    EXPECT_TRUE(before.nspInstalled && before.dotNet48Ready && before.updaterInstalled && before.dlvInstalled
                && before.shimInstalled);
    EXPECT_FALSE(before.localAuthInstalled || before.fontsAndDisplayReady || before.nativeFileDialogReady
                 || before.wifiShimReady);
    EXPECT_TRUE(before.needsPrefixRepair());
    EXPECT_TRUE(firstRepair);

    const SetupSnapshot after = engine().inspectOfflineState();
    EXPECT_EQ(after, complete());
    EXPECT_FALSE(after.needsPrefixRepair());
    // A second repair returns false: the result tells whether something was changed, not whether
    // the prefix is in order.
    EXPECT_FALSE(repair()) << "nothing left to change";
}

TEST_F(RepairOnWine, OutdatedUSBShimIsFoundAndReplaced)
{
    package->useVariant(Component::ftd2xxShim, 1);
    // The package now offers a different shim from the installed one. The file is still present
    // but no longer matches, which is why the two flags differ. The variant stays selected for
    // later tests, and the repair brings the installed file in line with it.
    SetupSnapshot snapshot = engine().inspectOfflineState();
    EXPECT_FALSE(snapshot.shimInstalled);
    EXPECT_TRUE(snapshot.shimFilePresent);
    EXPECT_TRUE(snapshot.needsPrefixRepair());

    EXPECT_TRUE(repair());
    const QString installed = package->config().nspDirectory() + QStringLiteral("/FTD2XX.dll");
    EXPECT_TRUE(appLog().contains(QStringLiteral("Restored FTD2XX.dll USB shim to ") + installed));
    EXPECT_TRUE(SetupEngine::filesMatchSHA256(installed, package->path(Component::ftd2xxShim)));
    snapshot = engine().inspectOfflineState();
    EXPECT_EQ(snapshot, complete());
}

TEST_F(RepairOnWine, RemovedDialogPolicyIsAppliedAgain)
{
    wine({QStringLiteral("reg"), QStringLiteral("delete"), QStringLiteral("HKCU\\Software\\Wine\\WineDbg"),
          QStringLiteral("/v"), QStringLiteral("ShowCrashDialog"), QStringLiteral("/f")});
    // Wine's server holds registry changes in memory and writes them to the prefix's files when it
    // exits. Without this stop, the offline inspection could still read the old value.
    workspace->stopWineserver();
    SetupSnapshot snapshot = engine().inspectOfflineState();
    EXPECT_FALSE(snapshot.dialogPolicyReady);
    EXPECT_TRUE(snapshot.needsPrefixRepair());

    EXPECT_TRUE(repair());
    snapshot = engine().inspectOfflineState();
    EXPECT_EQ(snapshot, complete());
    EXPECT_EQ(engine().wine.offlineRegistrySnapshot().dialogPolicyState.showCrashDialog, 0);
}

TEST_F(RepairOnWine, ReappearedMSV1_0PackageKeyIsRemovedAgain)
{
    // The key is added without any values; its mere presence is enough for the inspection to
    // report local sign-in as not installed.
    wine({QStringLiteral("reg"), QStringLiteral("add"),
          QStringLiteral("HKLM\\System\\CurrentControlSet\\Control\\Lsa\\MSV1_0"), QStringLiteral("/f")});
    workspace->stopWineserver();
    SetupSnapshot snapshot = engine().inspectOfflineState();
    // An assertion, because the remaining checks would prove nothing if the key had not reached
    // the registry files.
    ASSERT_TRUE(engine().wine.offlineRegistrySnapshot().lsaPackageState.hasMSV1_0);
    EXPECT_FALSE(snapshot.localAuthInstalled);
    EXPECT_TRUE(snapshot.needsPrefixRepair());

    EXPECT_TRUE(repair());
    // Stopped again so that the removal is on disk before the registry files are read.
    workspace->stopWineserver();
    snapshot = engine().inspectOfflineState();
    EXPECT_EQ(snapshot, complete());
    EXPECT_FALSE(engine().wine.offlineRegistrySnapshot().lsaPackageState.hasMSV1_0);
}

} // namespace
