// The workspace reset on a real folder tree: its request and confirmation
// gates, the stops, the deletion that never follows a link, the trimmed
// install record and the fresh setup state.

#include "ControllerFixture.h"

#include "Foundation/InstallMetadata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// A reset first moves the workspace aside under a "deleting" name and then removes it. The cases
// therefore wait for two things, the end of the reset and the disappearance of such entries,
// before they look at what is left.
class ControllerReset : public ControllerFixture {
protected:
    // A workspace whose drive and user-folder links point at sentinel folders
    // outside it, as Wine makes them.
    void makeLinkedWorkspace()
    {
        const QString prefix = config->prefixDirectory();
        writeFileAt(prefix + QStringLiteral("/drive_c/windows/system.reg"), "REGEDIT4");
        writeFileAt(root.filePath(QStringLiteral("outside/home/keep.txt")), "home");
        writeFileAt(root.filePath(QStringLiteral("outside/documents/map.nex")), "map");
        QDir().mkpath(prefix + QStringLiteral("/dosdevices"));
        QDir().mkpath(prefix + QStringLiteral("/drive_c/users/driver"));
        // Three kinds of link: an absolute one out of the workspace, a relative one back into it,
        // and one deep inside the user's folder. A failed ASSERT here only leaves this helper, not
        // the test that called it.
        ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("outside/home")), prefix + QStringLiteral("/dosdevices/z:")));
        ASSERT_TRUE(QFile::link(QStringLiteral("../drive_c"), prefix + QStringLiteral("/dosdevices/c:")));
        ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("outside/documents")),
                                prefix + QStringLiteral("/drive_c/users/driver/Documents")));
    }
    // Looks at the files by their real paths, not through the links, so the answer still holds
    // after the links are gone. Emptying either folder makes it false.
    bool sentinelsSurvive() const
    {
        return QFile::exists(root.filePath(QStringLiteral("outside/home/keep.txt")))
               && QFile::exists(root.filePath(QStringLiteral("outside/documents/map.nex")));
    }
    // The filters list more than plain files and folders: Hidden covers names that start with a
    // dot, and System covers links whose target no longer exists. A leftover of either kind would
    // otherwise go unnoticed and end the wait too early.
    QStringList deletingEntries() const
    {
        return QDir(config->appSupportDirectory())
            .entryList({AppController::kDeletingPrefix + QStringLiteral("*")},
                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
};

TEST_F(ControllerReset, TheResetRemovesTheWorkspaceButNothingItsLinksPointAt)
{
    makeLinkedWorkspace();
    // Every field has a value beforehand, so the checks at the end can tell what the reset keeps,
    // what it clears and what it sets to false.
    writeInstallMetadata(R"({"installerFilename":"setup.exe","nspMSIName":"nsp.msi","dlvInstalled":true,
        "lastUpdatedISO8601":"2026-01-02T03:04:05Z","lastHaltechDataCheckISO8601":"2026-01-02T03:04:05Z",
        "lastFirmwarePrewarmISO8601":"2026-01-02T03:04:05Z"})");
    provideEngineFiles();
    setSnapshot(completeSnapshot());
    make();
    int reopened = 0;
    controller->setReopenMainWindow([&] { ++reopened; });
    probe().setLastHaltechDataCheck(QDateTime::currentDateTimeUtc());

    controller->requestResetWindowsEnvironment();
    EXPECT_EQ(reopened, 1);
    EXPECT_TRUE(controller->showResetConfirmation());
    // Swapped between request and confirmation, so that a look at the setup after the deletion
    // finds nothing installed and the controller ends on the setup screen.
    setSnapshot(SetupSnapshot{});
    controller->confirmResetWindowsEnvironment();
    EXPECT_FALSE(controller->showResetConfirmation());
    ASSERT_TRUE(spinUntil([&] { return !controller->isResetting() && controller->activeBanner().has_value(); }));
    // The banner can appear while the folder that was moved aside is still being deleted. Without
    // this second wait, the check on the sentinels could pass before the deletion reached the
    // links.
    ASSERT_TRUE(spinUntil([&] { return deletingEntries().isEmpty(); }));

    EXPECT_FALSE(QFileInfo::exists(config->prefixDirectory()));
    EXPECT_TRUE(sentinelsSurvive());
    EXPECT_EQ(prewarm->cancels, 1);
    // One element in the list means one call, and the value is the argument it was given: false
    // for the updater, true for the session.
    EXPECT_EQ(updater->stopAllCalls, std::vector<bool>{false});
    EXPECT_EQ(session->stopAllCalls, std::vector<bool>{true});
    EXPECT_EQ(controller->screen(), Screen::setup);
    EXPECT_EQ(controller->activeBanner()->message,
              QStringLiteral("Haltech NSP workspace removed. Run setup to reinstall Haltech NSP."));
    EXPECT_FALSE(controller->lastHaltechDataCheck().has_value());
    // The updater forgets the results of the workspace's checks too.
    ASSERT_FALSE(updater->lastCheckedDates.empty());
    // Only the last date handed over counts; earlier entries may hold real dates. The ASSERT above
    // guards back(), which must not be called on an empty vector.
    EXPECT_EQ(updater->lastCheckedDates.back(), std::nullopt);
    EXPECT_TRUE(appLogContains(QStringLiteral("Reinstalling Haltech NSP workspace at ") + config->prefixDirectory()));

    // Read back from disk, so this covers the saved record and not just the controller's memory.
    // The file names and the update time survive, dlvInstalled becomes an explicit false, and the
    // dates of the data check and the firmware pre-warm are absent.
    const InstallMetadata record = InstallMetadata::load(config->installMetadataFile());
    EXPECT_EQ(record.installerFilename, QStringLiteral("setup.exe"));
    EXPECT_EQ(record.nspMSIName, QStringLiteral("nsp.msi"));
    EXPECT_EQ(record.lastUpdatedISO8601, QStringLiteral("2026-01-02T03:04:05Z"));
    EXPECT_EQ(record.dlvInstalled, false);
    EXPECT_FALSE(record.lastHaltechDataCheckISO8601.has_value());
    EXPECT_FALSE(record.lastFirmwarePrewarmISO8601.has_value());
}

TEST_F(ControllerReset, ALeftoverThatIsItselfALinkIsOnlyUnlinked)
{
    // The sentinels are written by hand instead of through makeLinkedWorkspace(), because that
    // would create the prefix as a real folder, and the link made below needs its path to be free.
    writeFileAt(root.filePath(QStringLiteral("outside/home/keep.txt")), "home");
    writeFileAt(root.filePath(QStringLiteral("outside/documents/map.nex")), "map");
    QDir().mkpath(config->appSupportDirectory());
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("outside/home")),
                            QDir(config->appSupportDirectory()).filePath(AppController::kDeletingPrefix + "LINK")));
    // The workspace path itself a link: moved aside and unlinked, its target kept.
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("outside/documents")), config->prefixDirectory()));

    // Called before a controller exists, so this removal is the cleanup's own work and not part of
    // the reset that follows.
    AppControllerProbe::removeStaleWorkspaces(config->appSupportDirectory());
    EXPECT_TRUE(deletingEntries().isEmpty());
    make();
    controller->requestResetWindowsEnvironment();
    controller->confirmResetWindowsEnvironment();
    ASSERT_TRUE(spinUntil([&] { return !controller->isResetting() && controller->activeBanner().has_value(); }));
    ASSERT_TRUE(spinUntil([&] { return deletingEntries().isEmpty(); }));
    // isSymLink() looks at the link itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(QFileInfo(config->prefixDirectory()).isSymLink());
    EXPECT_TRUE(sentinelsSurvive());
}

TEST_F(ControllerReset, NoWorkspaceAndNoRecordStillEndsAtAFreshSetup)
{
    QDir().mkpath(config->appSupportDirectory());
    make();
    controller->requestResetWindowsEnvironment();
    controller->confirmResetWindowsEnvironment();
    ASSERT_TRUE(spinUntil([&] { return !controller->isResetting() && controller->activeBanner().has_value(); }));
    EXPECT_EQ(controller->setupSteps(), AppControllerProbe::pendingSetupSteps());
    // A record is written even though there was none: empty except for dlvInstalled, which is
    // false and not unset.
    InstallMetadata expected;
    expected.dlvInstalled = false;
    EXPECT_EQ(InstallMetadata::load(config->installMetadataFile()), expected);
}

TEST_F(ControllerReset, ARequestDuringASessionAndAConfirmDuringABackupAreIgnored)
{
    make();
    runNSPSession();
    controller->requestResetWindowsEnvironment();
    EXPECT_FALSE(controller->showResetConfirmation());
    // The request was refused, so the sheet is opened by hand to reach the second gate: confirming
    // must check for a running session by itself.
    controller->setShowResetConfirmation(true);
    controller->confirmResetWindowsEnvironment();
    EXPECT_FALSE(controller->isResetting());

    // The session flag is lowered first, so that the backup is the only reason left to refuse. The
    // sheet then stays open, unlike after an accepted confirmation.
    probe().setIsNSPRunning(false);
    probe().setIsBackingUpMaps(true);
    controller->setShowResetConfirmation(true);
    controller->confirmResetWindowsEnvironment();
    EXPECT_TRUE(controller->showResetConfirmation());
    EXPECT_FALSE(controller->isResetting());
}

TEST_F(ControllerReset, ARunningSetupIsCancelledAndAwaitedBeforeAnythingStops)
{
    make();
    // The gate holds the fake setup in progress. The test never opens it, so the setup can end
    // only through the reset's cancellation.
    setup->gate = std::make_shared<FakeGate>();
    controller->startSetupNow();
    settle();
    ASSERT_TRUE(controller->isSettingUp());
    controller->requestResetWindowsEnvironment();
    controller->confirmResetWindowsEnvironment();
    ASSERT_TRUE(spinUntil([&] { return !controller->isResetting() && controller->activeBanner().has_value(); }));
    // The cancelled setup ends its wineserver exactly once, logging to the setup log, and the
    // session is still stopped once afterwards as in any other reset.
    EXPECT_EQ(setup->killedWineserverLogs, QStringList{QStringLiteral("setup.log")});
    EXPECT_FALSE(controller->isSettingUp());
    EXPECT_EQ(session->stopAllCalls, std::vector<bool>{true});
}

} // namespace
