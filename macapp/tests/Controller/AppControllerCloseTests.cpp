// Closing NSP: the graceful close and the choices after a time-out, the
// force quit and close-and-retry with their guards, the session reset of
// each path, the exit bookkeeping, and orphans watched as real processes.

#include "ControllerFixture.h"

#include <QProcess>
#include <QSignalSpy>

namespace {

using ControllerClose = ControllerFixture;

// Lets a plain test body wait for a coroutine's answer by turning the event loop until the task
// has finished. If it never finishes, the expectation inside records a failure and the result
// stays false.
bool runToEnd(QCoro::Task<bool> task)
{
    bool result = false;
    bool done = false;
    // The lambda captures nothing and takes the task and both pointers as parameters, because
    // parameters are copied into the coroutine frame and outlive each suspension. The pointers
    // refer to locals of runToEnd, so they hold only while it is spinning.
    auto run = [](QCoro::Task<bool> t, bool *out, bool *finished) -> QCoro::Task<void> {
        *out = co_await std::move(t);
        *finished = true;
    };
    auto waiter = run(std::move(task), &result, &done);
    EXPECT_TRUE(ControllerFixture::spinUntil([&] { return done; }));
    return result;
}

TEST_F(ControllerClose, NothingToCloseReturnsTrueAndChangesNothing)
{
    make();
    // With no session there is nothing to ask, so the answer is true at once: the request ID stays
    // 0 and the launcher receives no close request.
    EXPECT_TRUE(runToEnd(controller->closeNSPGracefully(20, std::nullopt)));
    EXPECT_EQ(probe().launchRequestID(), 0u);
    EXPECT_TRUE(session->closeRequests.empty());
}

TEST_F(ControllerClose, AClosedSessionIsStoppedResetAndRefreshed)
{
    int exits = 0;
    make();
    controller->setOnNSPDidExit([&exits] { ++exits; });
    runNSPSession(4100);
    EXPECT_TRUE(runToEnd(controller->closeNSPGracefully(20, std::nullopt)));
    // The request carries the 20 passed in and no process ID, which means the session's own NSP
    // rather than a particular orphan.
    EXPECT_EQ(session->closeRequests, (std::vector<FakeSessionLauncher::CloseRequest>{{20, std::nullopt}}));
    // Updates are kept ready: the wineserver stays.
    EXPECT_EQ(session->stopAllCalls, std::vector<bool>{false});
    EXPECT_FALSE(controller->isNSPRunning());
    EXPECT_FALSE(controller->isClosingNSP());
    EXPECT_FALSE(controller->isUSBHelperRunning());
    EXPECT_EQ(controller->ecuState(), ECUConnectionState{ECUConnectionState::NSPClosed{}});
    EXPECT_EQ(exits, 1);
}

TEST_F(ControllerClose, ACloseWhileStartingCancelsThePendingLaunch)
{
    // The gate keeps the launch pending, so the close arrives while NSP is still starting.
    session->launchGate = std::make_shared<FakeGate>();
    // With this setting off, stopAll must receive true; the previous test leaves it alone and
    // expects false.
    settings->setValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false);
    make();
    controller->openNSP();
    settle();
    controller->beginWaitingForNSPWindow(90);
    // The task is held instead of run to its end. A QCoro task starts as soon as it is called, so
    // the next checks see what the close does before its first suspension: the launch is cancelled
    // and the window wait dropped without a turn of the event loop.
    auto close = controller->closeNSPGracefully(20, std::nullopt);
    // The first launch has request ID 1, so cancelling through 1 covers the launch held at the
    // gate.
    EXPECT_EQ(session->cancelledThrough, std::vector<quint64>{1});
    EXPECT_FALSE(controller->isStartingNSP());
    EXPECT_FALSE(probe().hasWindowWait());
    ASSERT_TRUE(spinUntil([&] { return close.isReady(); }));
    EXPECT_EQ(session->stopAllCalls, std::vector<bool>{true});
}

TEST_F(ControllerClose, ATimedOutCloseOffersItsThreeChoices)
{
    make();
    runNSPSession();
    // The fake now reports that NSP did not close in time, and keeps doing so for each later close
    // in this test.
    session->closeResult = false;
    EXPECT_FALSE(runToEnd(controller->closeNSPGracefully(20, std::nullopt)));
    EXPECT_TRUE(controller->isClosingNSP());
    EXPECT_TRUE(controller->closeTimedOut());
    EXPECT_EQ(announcements.back(),
              QStringLiteral("Haltech NSP is still open. Save or close your map in NSP, or choose Force Quit NSP."));

    // Once a close has timed out, another stop is ignored: the count stays at one request until
    // the user picks one of the choices.
    controller->stopSession();
    settle();
    EXPECT_EQ(session->closeRequests.size(), 1u);

    // This choice restarts the updater and then sends a second close. The fake still refuses it,
    // so the controller lands in the timed-out state again and the choices are open once more.
    controller->stopHaltechUpdateAndClose();
    settle();
    EXPECT_EQ(session->updaterRestarts, 1);
    EXPECT_TRUE(appLogContains(QStringLiteral("Close timed out; user chose Stop Haltech Update.")));
    EXPECT_EQ(session->closeRequests.size(), 2u);
    EXPECT_TRUE(controller->closeTimedOut());

    // Keep waiting uses the launcher's exit wait, not a new close. The gate holds that wait open
    // so the state in between can be checked, and the false result makes it time out in its turn.
    session->exitResult = false;
    session->exitWaitGate = std::make_shared<FakeGate>();
    controller->keepWaitingForNSPClose();
    EXPECT_FALSE(controller->closeTimedOut());
    // The time-out flag is down while the wait runs, so this choice does nothing and the updater
    // count stays at 1.
    controller->stopHaltechUpdateAndClose();
    session->exitWaitGate->open();
    settle();
    EXPECT_EQ(session->updaterRestarts, 1);
    EXPECT_TRUE(controller->closeTimedOut());
    EXPECT_EQ(session->exitWaits.size(), 1u);
    EXPECT_EQ(session->exitWaits[0].waitSeconds, 20);
}

TEST_F(ControllerClose, ForceQuitAndCloseAndRetryNeedTheirPrompts)
{
    make();
    runNSPSession();
    // Raising the confirmation is not enough. Neither the close nor the launch has timed out here,
    // so both actions must leave the running session alone, although the confirmation itself is
    // still taken down.
    controller->setShowForceQuitConfirmation(true);
    controller->confirmForceQuitNSP();
    controller->closeAndRetryNSPStart();
    settle();
    EXPECT_FALSE(controller->showForceQuitConfirmation());
    EXPECT_TRUE(session->forceQuitCalls.empty());
    EXPECT_TRUE(session->closeRequests.empty());
    EXPECT_TRUE(controller->isNSPRunning());
}

TEST_F(ControllerClose, ForceQuitAfterATimedOutCloseEndsTheSessionWithAWarning)
{
    settings->setValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false);
    make();
    runNSPSession();
    session->closeResult = false;
    runToEnd(controller->closeNSPGracefully(20, std::nullopt));
    controller->confirmForceQuitNSP();
    settle();
    // The recorded value follows the update setting: true here with it off, false in the
    // close-and-retry test, which does not change it.
    EXPECT_EQ(session->forceQuitCalls, std::vector<bool>{true});
    EXPECT_FALSE(controller->isClosingNSP());
    EXPECT_FALSE(controller->isNSPRunning());
    ASSERT_TRUE(controller->activeBanner().has_value());
    EXPECT_EQ(*controller->activeBanner(),
              (BannerNotice{QStringLiteral("Haltech NSP was force quit."), BannerNoticeKind::warning}));
}

TEST_F(ControllerClose, CloseAndRetryBringsALateWindowForwardOrOpensAgain)
{
    make();
    runNSPSession(4100);
    // Steps the clock through 91 seconds, 500 ms at a time, with no NSP window to be found, so the
    // launch times out. Close and retry acts only after that.
    advance(91'000, 500);
    ASSERT_TRUE(controller->nspLaunchTimedOut());
    // The window turns up after the time-out but before the retry, so the retry settles on the
    // running NSP and sends no close.
    windows->windows.push_back(nspWindow(4100));
    controller->closeAndRetryNSPStart();
    settle();
    EXPECT_FALSE(controller->isStartingNSP());
    EXPECT_TRUE(controller->isNSPRunning());
    EXPECT_TRUE(session->closeRequests.empty());

    // The second half needs a fresh start: the old controller goes first, then the fakes are
    // replaced, and make() builds a controller on the new ones.
    controller.reset();
    session = std::make_shared<FakeSessionLauncher>();
    windows = std::make_shared<FakeNSPWindowDetector>();
    make();
    runNSPSession(4100);
    advance(91'000, 500);
    // With no window and a refused close, the retry goes through all its steps: a close with the
    // shorter wait of 10, a force quit, then a new launch with request ID 2.
    session->closeResult = false;
    controller->closeAndRetryNSPStart();
    settle();
    EXPECT_EQ(session->closeRequests, (std::vector<FakeSessionLauncher::CloseRequest>{{10, std::nullopt}}));
    EXPECT_EQ(session->forceQuitCalls, std::vector<bool>{false});
    EXPECT_EQ(session->launches, (std::vector<quint64>{1, 2}));
    EXPECT_TRUE(controller->isStartingNSP());
}

// Which fields each way of ending a session writes. Every case starts from
// the same dirty state and reads which fields kept their value.
TEST_F(ControllerClose, EachEndingResetsItsOwnColumn)
{
    // True means the ending resets that field, and finalizes means the exit callback runs. For
    // example, close and retry has closing false, so the flag set by hand beforehand must still be
    // true afterwards, while helper true means the bridge port must be gone.
    struct Column {
        const char *name;
        bool closing, starting, adopted, helper, orphan, finalizes;
    };
    const std::vector<Column> columns = {
        {"graceful close", true, true, true, true, true, true},
        {"keep waiting", true, true, true, true, true, true},
        {"force quit", true, true, true, true, true, true},
        {"close and retry", false, true, false, true, false, false},
    };
    for (const Column &column : columns) {
        SCOPED_TRACE(column.name);
        controller.reset();
        session = std::make_shared<FakeSessionLauncher>();
        const std::string name = column.name;
        // Keep waiting and force quit are reachable only from a timed-out close, so the fake
        // refuses the close for those two.
        session->closeResult = name != "force quit" && name != "keep waiting";
        make();
        int exits = 0;
        controller->setOnNSPDidExit([&exits] { ++exits; });
        runNSPSession(4100);
        advance(91'000, 500);
        AppControllerProbe p = probe();
        // The adopted flag and the orphan's process ID are set by hand after the launch, so a
        // field that keeps its value can be told from one that was reset.
        p.setIsAdoptedOrphanSession(true);
        p.setOrphanNSPPID(99);
        if (name == "close and retry") {
            p.setIsClosingNSP(true);
            session->closeResult = true;
            controller->closeAndRetryNSPStart();
        } else if (name == "keep waiting") {
            runToEnd(controller->closeNSPGracefully(20, std::nullopt));
            controller->keepWaitingForNSPClose();
        } else if (name == "force quit") {
            runToEnd(controller->closeNSPGracefully(20, std::nullopt));
            // Set again after the timed-out close, so that the cleared starting flag checked below
            // is the work of the force quit itself.
            p.setIsStartingNSP(true);
            p.setNspLaunchTimedOut(true);
            controller->confirmForceQuitNSP();
        } else {
            runToEnd(controller->closeNSPGracefully(20, std::nullopt));
        }
        settle();
        EXPECT_EQ(controller->isClosingNSP(), !column.closing);
        EXPECT_EQ(controller->isAdoptedOrphanSession(), !column.adopted);
        EXPECT_EQ(controller->orphanNSPPID().has_value(), !column.orphan);
        EXPECT_EQ(controller->activeBridgePort().has_value(), !column.helper);
        EXPECT_EQ(exits, column.finalizes ? 1 : 0);
        // Close and retry has begun a new launch by now, so these two checks do not apply to it.
        if (name != "close and retry") {
            EXPECT_FALSE(controller->isStartingNSP());
            EXPECT_FALSE(controller->isNSPRunning());
        }
    }
}

// A lost bridge interrupts the session while NSP runs on; the user then
// closes NSP: the card of that interruption goes with the session.
TEST_F(ControllerClose, AnInterruptionsCardGoesWhenTheSessionIsReset)
{
    for (const std::string way : {"graceful close", "keep waiting", "force quit"}) {
        SCOPED_TRACE(way);
        controller.reset();
        session = std::make_shared<FakeSessionLauncher>();
        session->closeResult = way == "graceful close";
        make();
        runNSPSession(4100);
        SessionStateEvent lostBridge;
        // NSP is reported as running together with an error, which makes this an interruption and
        // not an exit.
        lostBridge.isNSPRunning = true;
        lostBridge.errorMessage = QStringLiteral("The USB connection helper stopped unexpectedly (code 9).");
        session->sendStateFromWorker(lostBridge);
        settle();
        ASSERT_TRUE(controller->launchErrorInfo().has_value());
        ASSERT_EQ(controller->launchErrorInfo()->title, AppController::kSessionInterruptedTitle);

        runToEnd(controller->closeNSPGracefully(20, std::nullopt));
        if (way == "keep waiting")
            controller->keepWaitingForNSPClose();
        else if (way == "force quit")
            controller->confirmForceQuitNSP();
        settle();
        EXPECT_FALSE(controller->isNSPRunning());
        EXPECT_EQ(controller->launchErrorInfo(), std::nullopt);
        EXPECT_EQ(controller->launchError(), std::nullopt);
    }
}

TEST_F(ControllerClose, TheExitBookkeepingRunsOncePerSession)
{
    int exits = 0;
    make();
    controller->setOnNSPDidExit([&exits] { ++exits; });
    probe().setHaltechDataState(HaltechDataState::DeferredForNSP{std::nullopt});
    probe().finalizeNSPExitIfNeeded();
    // The deferral is put back before the second call. It stays, and the callback count stays at
    // 1, which shows that the second call skips the whole bookkeeping.
    probe().setHaltechDataState(HaltechDataState::DeferredForNSP{std::nullopt});
    probe().finalizeNSPExitIfNeeded();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(controller->haltechDataState(), HaltechDataState(HaltechDataState::DeferredForNSP{std::nullopt}));

    // The deferral goes back to what the last check found.
    const QDateTime checked = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    updater->lastResult = HaltechDataState::UpdatesAvailable{false, true, checked};
    // Clearing the guard lets the bookkeeping run again for what counts as a new session.
    probe().setDidHandleSessionExit(false);
    probe().setLastHaltechDataCheck(checked);
    probe().finalizeNSPExitIfNeeded();
    EXPECT_EQ(controller->haltechDataState(), updater->lastResult);
}

// A real child process, so that the orphan monitor watches a process ID the system knows. The
// destructor ends it even when a failed assertion leaves the test early.
class OrphanProcess {
public:
    OrphanProcess()
    {
        process.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        // The process ID is zero until the child has started, so the constructor waits for it.
        process.waitForStarted();
    }
    ~OrphanProcess()
    {
        end();
    }
    qint32 pid() const { return qint32(process.processId()); }
    // Can be called more than once, since a stopped process is left alone. Waiting after the kill
    // collects the child; otherwise its process ID would linger as a zombie and could still look
    // alive. Read pid() before this, as it is zero afterwards.
    void end()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    QProcess process;
};

TEST_F(ControllerClose, AnAdoptedOrphanThatEndsResetsTheSession)
{
    OrphanProcess orphan;
    orphans = {orphan.pid()};
    int exits = 0;
    make();
    controller->setOnNSPDidExit([&exits] { ++exits; });
    // Nothing has been detected yet, so adopting has no effect; onAppear is what runs the
    // detection.
    controller->adoptOrphanNSP();
    EXPECT_FALSE(controller->isNSPRunning());
    controller->onAppear();
    settle();
    ASSERT_TRUE(controller->orphanNSPDetected());
    EXPECT_TRUE(appLogContains(QStringLiteral("Detected already-running orphan NSP pid=")
                               + QString::number(orphan.pid())));
    EXPECT_TRUE(controller->isAnyNSPSessionActive());

    controller->adoptOrphanNSP();
    EXPECT_TRUE(controller->isNSPRunning());
    EXPECT_TRUE(controller->isAdoptedOrphanSession());
    EXPECT_EQ(controller->ecuState(), ECUConnectionState{ECUConnectionState::StatusUnavailable{}});
    EXPECT_EQ(controller->activeBanner()->kind, BannerNoticeKind::info);

    // Three one-second steps with the child alive must not end the session, while a single step
    // after its death must.
    advance(3000, 1000);
    EXPECT_TRUE(controller->isNSPRunning());
    orphan.end();
    advance(1000, 1000);
    settle();
    EXPECT_FALSE(controller->isNSPRunning());
    EXPECT_FALSE(controller->isAdoptedOrphanSession());
    EXPECT_EQ(controller->orphanNSPPID(), std::nullopt);
    EXPECT_EQ(controller->ecuState(), ECUConnectionState{ECUConnectionState::NSPClosed{}});
    EXPECT_FALSE(probe().hasOrphanMonitor());
    EXPECT_EQ(exits, 1);
}

TEST_F(ControllerClose, AnOrphanThatEndsByItselfOnlyClearsItsFields)
{
    OrphanProcess orphan;
    int exits = 0;
    make();
    controller->setOnNSPDidExit([&exits] { ++exits; });
    AppControllerProbe p = probe();
    p.setOrphanNSPDetected(true);
    p.setOrphanNSPPID(orphan.pid());
    // Set by hand so the test can show that it survives. This orphan was never adopted, so its end
    // clears the detection fields and leaves the helper and the exit callback untouched.
    p.setIsUSBHelperRunning(true);
    p.startOrphanMonitor(orphan.pid());
    orphan.end();
    advance(1000, 1000);
    EXPECT_FALSE(controller->orphanNSPDetected());
    EXPECT_EQ(controller->orphanNSPPID(), std::nullopt);
    EXPECT_TRUE(controller->isUSBHelperRunning());
    EXPECT_EQ(exits, 0);
}

TEST_F(ControllerClose, ClosingAnOrphanTargetsItsProcess)
{
    make();
    AppControllerProbe p = probe();
    p.setOrphanNSPDetected(true);
    // No real process is needed, because the fake launcher only records the request. The ID must
    // arrive as its target, unlike the session closes above, which pass none.
    p.setOrphanNSPPID(31337);
    controller->closeOrphanNSP();
    settle();
    EXPECT_EQ(session->closeRequests, (std::vector<FakeSessionLauncher::CloseRequest>{{20, 31337}}));
    EXPECT_FALSE(controller->orphanNSPDetected());
}

} // namespace
