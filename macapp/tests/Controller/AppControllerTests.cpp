// Construction, refresh, the first appearance with its start-up precedence,
// the stale-workspace clean-up, the power-source change and shutdown.

#include "ControllerFixture.h"

#include "Foundation/WineserverOwnership.h"
#include "Setup/SetupEngine.h"

#include <QDir>
#include <QSignalSpy>
#include <QThreadPool>

#include <semaphore>

namespace {

using ControllerStartup = ControllerFixture;

TEST_F(ControllerStartup, AFirstRunStartsOnTheSetupScreenWithEveryStepPending)
{
    make();
    EXPECT_EQ(controller->screen(), Screen::setup);
    // The list runs from position 0 to 8. Other tests here read positions 0, 5 and 7 directly, so
    // inserting or moving a step shifts what they check.
    ASSERT_EQ(controller->setupSteps().size(), 9);
    for (const SetupStepProgress &step : controller->setupSteps())
        EXPECT_TRUE(step.status.isPending());
    EXPECT_EQ(controller->haltechDataState(), HaltechDataState::idle(std::nullopt));
    EXPECT_EQ(controller->updaterState(), UpdaterServiceState::notInstalled);
    EXPECT_TRUE(controller->keepHaltechUpdatesReady());
    EXPECT_FALSE(controller->updatesOnlyOnPower());
    EXPECT_FALSE(controller->wifiAlwaysExposeAdapter());
    EXPECT_FALSE(controller->engineReady());
    EXPECT_EQ(controller->ecuState(), ECUConnectionState{ECUConnectionState::NSPClosed{}});
}

// The stored settings, the install record and the power source have to be in place before make(),
// because the expectations read the controller straight after it, with no wait in between.
TEST_F(ControllerStartup, SettingsAndTheInstallRecordGiveTheFirstState)
{
    settings->setValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false);
    settings->setValue(AppSettingsKeys::kWifiAlwaysExposeAdapter, true);
    // The second date cannot be parsed. It must leave just its own value absent, without spoiling
    // the valid date beside it.
    writeInstallMetadata(R"({"lastHaltechDataCheckISO8601": "2026-03-01T10:00:00Z",
                             "lastFirmwarePrewarmISO8601": "not a date"})");
    power->setSource(PowerSource::battery);
    make();
    const QDateTime checked = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
    EXPECT_FALSE(controller->keepHaltechUpdatesReady());
    EXPECT_TRUE(controller->wifiAlwaysExposeAdapter());
    EXPECT_TRUE(wifi->alwaysExpose);
    EXPECT_EQ(wifi->stateFileSyncs, 1);
    EXPECT_EQ(controller->currentPowerSource(), PowerSource::battery);
    EXPECT_EQ(controller->lastHaltechDataCheck(), checked);
    EXPECT_EQ(controller->haltechDataState(), HaltechDataState::upToDate(checked));
    EXPECT_FALSE(controller->lastFirmwarePrewarm().has_value());

    controller->onAppear();
    settle();
    ASSERT_EQ(updater->lastCheckedDates.size(), 1u);
    EXPECT_EQ(updater->lastCheckedDates[0], checked);
    EXPECT_EQ(session->keepPrefixAlive, std::vector<bool>{false});
}

// The two shim fields serve different purposes: the file on disk is enough for the ready screen,
// while step 7 follows shimInstalled and stays pending.
TEST_F(ControllerStartup, ACompleteWorkspaceWithOnlyTheShimFileShowsReadyWithItsStepPending)
{
    SetupSnapshot snapshot = completeSnapshot();
    snapshot.shimInstalled = false;
    snapshot.shimFilePresent = true;
    setSnapshot(snapshot);
    make();
    EXPECT_EQ(controller->screen(), Screen::ready);
    EXPECT_EQ(controller->updaterState(), UpdaterServiceState::stopped);
    EXPECT_TRUE(controller->setupSteps()[7].status.isPending());
    EXPECT_TRUE(controller->setupSteps()[0].status.isCompleted());
}

TEST_F(ControllerStartup, TheInspectionPublishesTheScaleTheDisplayWasSetUpWith)
{
    SetupSnapshot snapshot = completeSnapshot();
    snapshot.setupLogPixels = 144;
    setSnapshot(snapshot);
    make();
    EXPECT_EQ(controller->setupLogPixels(), 144);

    // The workspace is gone (a reset): so is its record.
    QSignalSpy changed(controller.get(), &AppController::setupLogPixelsChanged);
    // The spy was created after make(), so it misses the first publication of 144 and counts just
    // the change from 144 to no value.
    setSnapshot(SetupSnapshot());
    auto refresh = controller->refreshStateAsync();
    ASSERT_TRUE(spinUntil([&] { return refresh.isReady(); }));
    EXPECT_EQ(controller->setupLogPixels(), std::nullopt);
    EXPECT_EQ(changed.count(), 1);
}

// Local sign-in reads ready only once the installed package's self-check
// signed in; a failed check is told apart from one not yet made. The setup
// step stays done either way: the package is installed.
TEST_F(ControllerStartup, LocalSignInIsReadyOnlyAfterAPassedSelfCheck)
{
    make();
    AppControllerProbe p = probe();
    // The cases run on one controller, so they also show that an earlier result is replaced: from
    // the first case to the second, ready goes from true to false and failed from false to true.
    const struct {
        bool installed;
        LocalSignInCheck check;
        bool ready, failed;
    } cases[] = {
        {true, LocalSignInCheck::works, true, false},
        {true, LocalSignInCheck::fails, false, true},
        {true, LocalSignInCheck::notChecked, false, false},
        {false, LocalSignInCheck::notChecked, false, false},
    };
    for (const auto &c : cases) {
        SetupSnapshot snapshot = completeSnapshot();
        snapshot.localAuthInstalled = c.installed;
        snapshot.localSignInCheck = c.check;
        p.applySnapshot(snapshot);
        EXPECT_EQ(controller->localAuthReady(), c.ready);
        EXPECT_EQ(controller->localAuthFailed(), c.failed);
        EXPECT_EQ(controller->setupSteps()[5].status.isCompleted(), c.installed);
    }
}

TEST_F(ControllerStartup, ARefreshLeavesARunningSetupAndALiveSessionAlone)
{
    make();
    AppControllerProbe p = probe();
    p.setIsSettingUp(true);
    const QList<SetupStepProgress> before = controller->setupSteps();
    p.applySnapshot(completeSnapshot());
    EXPECT_EQ(controller->screen(), Screen::setup);
    EXPECT_EQ(controller->setupSteps(), before);

    p.setIsSettingUp(false);
    p.setIsNSPRunning(true);
    p.setUsbHelperLost(false);
    controller->setFirmwarePrewarmState(FirmwarePrewarmState());
    // Without a live session an empty snapshot means the setup screen and an updater that is not
    // installed, as in the first test. With NSP running it must give ready and stopped instead.
    SetupSnapshot empty;
    p.applySnapshot(empty);
    EXPECT_EQ(controller->screen(), Screen::ready);
    EXPECT_EQ(controller->updaterState(), UpdaterServiceState::stopped);
}

TEST_F(ControllerStartup, ALaterInspectionWinsOverAnEarlierOneThatEndsLast)
{
    // The flags and the semaphore are shared pointers captured by value, so an inspection still
    // running on another thread keeps them alive if the test body leaves early on a failed ASSERT.
    auto releaseFirst = std::make_shared<std::binary_semaphore>(0);
    auto blockNext = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::atomic<bool>>(false);
    inspect = [releaseFirst, blockNext, held] {
        // exchange() reads and clears the flag in one step, so exactly one inspection blocks after
        // the flag is set. Any that run before or after that one return the empty snapshot.
        if (blockNext->exchange(false)) {
            *held = true;
            releaseFirst->acquire();
            return completeSnapshot();
        }
        return SetupSnapshot();
    };
    make();
    *blockNext = true;
    auto slow = controller->refreshStateAsync();
    // The second refresh must not start until the first is inside the inspection. Otherwise the
    // second could take the flag and block, and the wait for fast would run out before the
    // release.
    ASSERT_TRUE(spinUntil([&] { return held->load(); }));
    auto fast = controller->refreshStateAsync();
    ASSERT_TRUE(spinUntil([&] { return fast.isReady(); }));
    releaseFirst->release();
    ASSERT_TRUE(spinUntil([&] { return slow.isReady(); }));
    settle();
    // The held inspection ended last with a complete snapshot, which would show the ready screen
    // if applied. Staying on setup proves that its result was dropped.
    EXPECT_EQ(controller->screen(), Screen::setup);
}

TEST_F(ControllerStartup, ASecondAppearanceOnlyRefreshes)
{
    make();
    controller->onAppear();
    controller->onAppear();
    settle();
    EXPECT_EQ(wifi->starts, 1);
    EXPECT_EQ(updater->lastCheckedDates.size(), 1u);
    EXPECT_EQ(clock->pendingSleepers(), 1); // the one ticker
}

struct PrecedenceCase {
    const char *name;
    QStringList flags;
    bool complete;
    bool engineReady;
    bool orphan;
    bool needsRepair;
    // The one step that start-up takes, as "app.log" or the fakes show it;
    // empty: none.
    QString outcome;
    // Kept apart from outcome because opening NSP goes along with starting the updater: "open on
    // the ready screen" and "no flags" share one outcome and differ here.
    bool opensNSP;
};

TEST_F(ControllerStartup, StartUpTakesTheFirstStepThatApplies)
{
    // Some rows ask for more than the step they expect, which is what proves the order. For
    // example, --prewarm-now with --check-updates-now must pre-warm and not check, and a needed
    // repair must win over --auto-open.
    const std::vector<PrecedenceCase> cases = {
        {"orphan beats everything", {"--auto-open", "--auto-setup"}, true, true, true, false,
         "Detected already-running orphan NSP pid=777; skipping startup repair.", false},
        {"repair", {"--auto-open"}, true, true, false, true, "Existing workspace needs update", false},
        {"setup on the setup screen", {"--auto-setup", "--auto-open"}, false, true, false, false,
         "setup run", false},
        {"open on the ready screen", {"--auto-setup", "--auto-open"}, true, true, false, false,
         "start the updater", true},
        {"pre-warm beats check", {"--prewarm-now", "--check-updates-now"}, true, true, false, false,
         "pre-warm", false},
        {"check now", {"--check-updates-now"}, true, true, false, false, "check now", false},
        {"no flags", {}, true, true, false, false, "start the updater", false},
        {"engine not ready", {"--auto-open"}, true, false, false, true, "", false},
    };
    // Each row is checked against this whole list, so an extra step fails it too. No row expects
    // "--auto-open skipped", so that line must not be logged here.
    const QStringList steps = {"Detected already-running", "Existing workspace needs update", "setup run",
                               "start the updater", "pre-warm", "check now", "--auto-open skipped"};
    for (const PrecedenceCase &item : cases) {
        SCOPED_TRACE(item.name);
        controller.reset();
        // A fresh folder for each case keeps the log lines of an earlier case from counting as
        // steps of this one.
        TempDir caseRoot;
        config = std::make_unique<EngineConfig>(EngineConfig::fieldsUnder(caseRoot.path()));
        session = std::make_shared<FakeSessionLauncher>();
        updater = std::make_shared<FakeBackgroundUpdater>();
        prewarm = std::make_shared<FakeFirmwarePrewarm>();
        // The repair fails and the setup run waits, so that neither goes on
        // to later steps of its own.
        setup = std::make_shared<FakeWorkspaceSetup>();
        setup->gate = std::make_shared<FakeGate>();
        setup->repairFailure = std::make_exception_ptr(SetupError(1, QStringLiteral("stopped")));
        if (item.engineReady)
            provideEngineFiles(caseRoot);
        SetupSnapshot snapshot = item.complete ? completeSnapshot() : SetupSnapshot();
        if (item.needsRepair)
            snapshot.localAuthInstalled = false;
        ASSERT_EQ(snapshot.needsPrefixRepair(), item.needsRepair);
        setSnapshot(snapshot);
        orphans = item.orphan ? std::vector<qint32>{777} : std::vector<qint32>{};
        arguments = QStringList{QStringLiteral("Orvane")} + item.flags;
        make();
        controller->onAppear();
        settle();
        for (const QString &step : steps) {
            const bool expected = !item.outcome.isEmpty() && item.outcome.startsWith(step);
            bool happened = false;
            // Four steps are read from the fakes' counters and the others from the log. A sync run
            // counts as "check now" just when the keep-alive did not start, so the two updater
            // steps cannot both be true.
            if (step == QLatin1String("setup run"))
                happened = setup->runs > 0;
            else if (step == QLatin1String("start the updater"))
                happened = updater->keepAliveStarts > 0;
            else if (step == QLatin1String("pre-warm"))
                happened = !prewarm->calls.empty();
            else if (step == QLatin1String("check now"))
                happened = updater->syncRuns > 0 && updater->keepAliveStarts == 0;
            else
                happened = appLogContains(step);
            EXPECT_EQ(happened, expected) << step.toStdString();
        }
        EXPECT_EQ(!session->launches.empty(), item.opensNSP);
        EXPECT_EQ(controller->orphanNSPDetected(), item.orphan);
        // caseRoot is removed at the end of the iteration, so the controller that uses it has to
        // be gone first.
        controller.reset();
    }
}

TEST_F(ControllerStartup, ARefusedAutoOpenLeavesItsReason)
{
    provideEngineFiles();
    setSnapshot(completeSnapshot());
    orphans = {};
    arguments << QStringLiteral("--auto-open");
    make();
    // Set after make() and before onAppear(), where the decision falls. The engine files, the
    // complete workspace and the empty orphan list clear other obstacles, so the repair in
    // progress is what refuses the open.
    probe().setIsRepairingLocalAuth(true);
    controller->onAppear();
    settle();
    EXPECT_TRUE(appLogContains(QStringLiteral("--auto-open skipped: sign-in repair in progress")));
    EXPECT_TRUE(session->launches.empty());
}

TEST_F(ControllerStartup, TheCleanUpRemovesOnlyHalfDeletedWorkspaces)
{
    const QString support = config->appSupportDirectory();
    // The name counts at the top level alone: a folder with contents and a plain file are both
    // removed, while the same name inside downloads stays.
    writeFileAt(QDir(support).filePath(QStringLiteral(".prefix-deleting-1234/drive_c/file")), "x");
    writeFileAt(QDir(support).filePath(QStringLiteral(".prefix-deleting-file")), "x");
    writeFileAt(QDir(support).filePath(QStringLiteral("prefix/system.reg")), "x");
    writeFileAt(QDir(support).filePath(QStringLiteral("downloads/.prefix-deleting-inner")), "x");
    AppControllerProbe::removeStaleWorkspaces(support);
    // Hidden is needed because names that start with a dot are hidden on Unix, and a leftover
    // would otherwise go unnoticed.
    EXPECT_EQ(QDir(support).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"downloads", "prefix"}));
    EXPECT_TRUE(QFile::exists(QDir(support).filePath(QStringLiteral("downloads/.prefix-deleting-inner"))));
}

TEST_F(ControllerStartup, APowerNotificationStoresTheSourceAndAlwaysReappliesTheRule)
{
    settings->setValue(AppSettingsKeys::kUpdatesOnlyOnPower, true);
    provideEngineFiles();
    setSnapshot(completeSnapshot());
    make();
    controller->onAppear();
    settle();
    // With no check on record, the unchanged source still starts the due check.
    const int syncsBefore = updater->syncRuns;
    powerNotifier->notify();
    settle();
    EXPECT_EQ(updater->syncRuns, syncsBefore + 1);
    // The notification carries no value, so the new source must be set before it is sent. The
    // paused state has no date because no check is on record.
    power->setSource(PowerSource::battery);
    powerNotifier->notify();
    settle();
    EXPECT_EQ(controller->currentPowerSource(), PowerSource::battery);
    EXPECT_EQ(controller->haltechDataState(), HaltechDataState::PausedOnBattery{std::nullopt});
}

TEST_F(ControllerStartup, ShutdownWithNothingRunningReturnsAtOnce)
{
    make();
    controller->onAppear();
    settle();
    // This tag is not the one of the current run, so shutdown must leave that wineserver alone and
    // not call stopAll.
    WineserverOwnership::writeOwnerTag(QStringLiteral("app-1"), config->appSupportDirectory());
    QElapsedTimer timer;
    timer.start();
    controller->shutdownForTermination();
    EXPECT_LT(timer.elapsed(), 3000) << "a teardown would have turned the loop for up to 4 s";
    settle();
    EXPECT_TRUE(session->stopAllCalls.empty());
    EXPECT_EQ(wifi->stops, 1);
    EXPECT_EQ(clock->pendingSleepers(), 0);
    // No bar was shown, so the launcher icon is left alone.
    EXPECT_TRUE(desktop->progress.empty());
}

TEST_F(ControllerStartup, ShutdownTearsDownAWineserverOfThisRunWhileTheLoopTurns)
{
    make();
    // The owner tag alone is enough for a teardown: NSP is not running and onAppear() was not
    // called.
    WineserverOwnership::writeOwnerTag(WineserverOwnership::currentOwnerTag(), config->appSupportDirectory());
    // The fake's stop needs the event loop, as the real one's does.
    session->stopAllDelayMs = 200;
    // No settle() follows, so the stop must already have finished when this returns. Shutdown
    // therefore has to turn the event loop itself.
    controller->shutdownForTermination();
    EXPECT_EQ(prewarm->cancels, 1);
    EXPECT_EQ(updater->stopAllCalls, std::vector<bool>{false});
    EXPECT_EQ(session->stopAllCalls, std::vector<bool>{true});
    EXPECT_TRUE(session->stopAllFinished);
}

TEST_F(ControllerStartup, ShutdownGivesUpOnAHangingTeardownAfterFourSeconds)
{
    make();
    probe().setIsNSPRunning(true);
    session->stopAllGate = std::make_shared<FakeGate>();
    QElapsedTimer timer;
    timer.start();
    controller->shutdownForTermination();
    // The lower bound leaves 100 ms below the 4 s for timer rounding, and the upper one allows for
    // a slow machine.
    EXPECT_GE(timer.elapsed(), 3900);
    EXPECT_LT(timer.elapsed(), 8000) << "given up after its 4 s, not held by the teardown";
    EXPECT_FALSE(session->stopAllFinished);
    session->stopAllGate->open();
}

} // namespace
