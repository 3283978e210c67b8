// Ending an NSP session: the graceful close and what the user may choose
// after it timed out, the force quit, close and retry, NSP processes left by
// an earlier run (orphans), and the bookkeeping every ended session gets.

#include "Controller/AppController.h"

#include "Foundation/LogStore.h"
#include "Foundation/NSPWindowDetector.h"

#include <cerrno>
#include <csignal>

namespace {

const QString kStillOpenAnnouncement =
    QStringLiteral("Haltech NSP is still open. Save or close your map in NSP, or choose Force Quit NSP.");
const QString kAdoptedNotice = QStringLiteral(
    "Switched to the already-open Haltech NSP window. If your ECU doesn't connect, close and reopen NSP.");
const QString kForceQuitNotice = QStringLiteral("Haltech NSP was force quit.");

} // namespace

// ---- graceful close ----

QCoro::Task<bool> AppController::closeNSPGracefully(double waitSeconds, std::optional<qint32> targetOrphanPID)
{
    // The coroutine can outlive the controller, so self is tested after each co_await before any
    // member is touched.
    const QPointer<AppController> self(this);
    // An explicit PID wins. Otherwise the remembered orphan PID is used, so a plain stopSession()
    // also reaches an adopted NSP, whose PID stays in m_orphanNSPPID.
    const std::optional<qint32> target = targetOrphanPID ? targetOrphanPID : m_orphanNSPPID;
    if (!m_isNSPRunning && !m_isStartingNSP && !m_orphanNSPDetected && !target)
        co_return true;

    // Both values are read before the setters below overwrite them. If the abandoned launch has ID
    // 7, the current ID becomes 8 and cancelPendingLaunch() still receives 7.
    const bool wasStarting = m_isStartingNSP;
    const quint64 abandonedRequestID = m_launchRequestID;
    // Late callbacks of the launch being abandoned are stale from here on.
    setLaunchRequestID(m_launchRequestID + 1);
    cancelWindowWait();
    setIsStartingNSP(false);
    setNspLaunchTimedOut(false);
    // This flag stays set when the close times out. Together with m_closeTimedOut it is what lets
    // confirmForceQuitNSP() and stopHaltechUpdateAndClose() act.
    setIsClosingNSP(true);
    setCloseTimedOut(false);

    // The shared pointer keeps the session object alive across the suspensions, even if the
    // controller goes away meanwhile.
    const std::shared_ptr<SessionLaunching> session = m_engines.session;
    if (wasStarting)
        session->cancelPendingLaunch(abandonedRequestID);
    const std::optional<qint32> ownPID = session->currentNSPProcessID();
    m_engines.windowDetector->activateNSP(ownPID ? ownPID : target);

    auto request = session->requestGracefulClose(waitSeconds, target);
    const bool closed = co_await std::move(request);
    if (!self)
        co_return closed;
    if (!closed) {
        // Nothing is stopped or reset on a timeout. The session stays in its closing state until
        // the user waits on, stops the update or forces the quit.
        setCloseTimedOut(true);
        announceForVoiceOver(kStillOpenAnnouncement);
        co_return false;
    }
    // The argument says whether the wineserver is killed too. With m_keepHaltechUpdatesReady set
    // it is false.
    auto stop = session->stopAll(!m_keepHaltechUpdatesReady);
    co_await std::move(stop);
    if (!self)
        co_return true;
    auto reset = resetSession(SessionEndPath::gracefulClose);
    co_await std::move(reset);
    co_return true;
}

namespace {

// Taking the task by value keeps the inner coroutine's handle in this frame until it finishes. The
// bool can be dropped because closeNSPGracefully() has already published the outcome through the
// controller's state.
QCoro::Task<void> runDroppingResult(QCoro::Task<bool> task)
{
    co_await std::move(task);
}

} // namespace

void AppController::stopSession()
{
    // A close that timed out still counts as closing, so a repeated stop does not start a second
    // request beside the user's choices.
    if (m_isClosingNSP)
        return;
    auto close = runDroppingResult(closeNSPGracefully(kGracefulCloseSeconds, std::nullopt));
    Q_UNUSED(close);
}

void AppController::closeOrphanNSP()
{
    // An adopted orphan does not pass this test, because adoptOrphanNSP() clears the detected
    // flag. It is closed through stopSession() instead.
    if (!m_orphanNSPDetected || !m_orphanNSPPID || m_isClosingNSP)
        return;
    auto close = runDroppingResult(closeNSPGracefully(kGracefulCloseSeconds, m_orphanNSPPID));
    Q_UNUSED(close);
}

void AppController::keepWaitingForNSPClose()
{
    if (!m_isClosingNSP)
        return;
    setCloseTimedOut(false);
    // The PID is copied now, since runOrphanMonitor() may clear the member while the wait is
    // running.
    auto wait = runKeepWaitingForClose(QPointer<AppController>(this), m_orphanNSPPID);
    Q_UNUSED(wait);
}

// Waits for the exit once more without sending another close request, then follows the same order
// as a graceful close: stop the session, then reset the state.
QCoro::Task<void> AppController::runKeepWaitingForClose(QPointer<AppController> self, std::optional<qint32> orphanPID)
{
    if (!self)
        co_return;
    const std::shared_ptr<SessionLaunching> session = self->m_engines.session;
    const std::optional<qint32> ownPID = session->currentNSPProcessID();
    self->m_engines.windowDetector->activateNSP(ownPID ? ownPID : orphanPID);
    auto wait = session->waitForNSPExit(kGracefulCloseSeconds, orphanPID);
    const bool gone = co_await std::move(wait);
    if (!self)
        co_return;
    if (!gone) {
        // The closing state may have ended during the wait, for example when the orphan monitor
        // saw the process go. Setting the timeout then would bring back a choice for a close that
        // is over.
        if (self->m_isClosingNSP)
            self->setCloseTimedOut(true);
        co_return;
    }
    auto stop = session->stopAll(!self->m_keepHaltechUpdatesReady);
    co_await std::move(stop);
    if (!self)
        co_return;
    auto reset = self->resetSession(SessionEndPath::keepWaiting);
    co_await std::move(reset);
}

void AppController::stopHaltechUpdateAndClose()
{
    if (!m_isClosingNSP || !m_closeTimedOut)
        return;
    // Clearing the timeout makes a second call return at the guard above while the updater service
    // restarts.
    setCloseTimedOut(false);
    auto stop = runStopUpdateAndClose(QPointer<AppController>(this));
    Q_UNUSED(stop);
}

QCoro::Task<void> AppController::runStopUpdateAndClose(QPointer<AppController> self)
{
    if (!self)
        co_return;
    self->logLine(QStringLiteral("Close timed out; user chose Stop Haltech Update."));
    auto restart = self->m_engines.session->restartUpdaterService();
    co_await std::move(restart);
    if (!self)
        co_return;
    // Called directly because stopSession() would return at once: m_isClosingNSP is still set from
    // the close that timed out. The new attempt gets the full waiting time again.
    auto close = self->closeNSPGracefully(kGracefulCloseSeconds, std::nullopt);
    co_await std::move(close);
}

// ---- force quit and close and retry ----

void AppController::confirmForceQuitNSP()
{
    // The confirmation is dismissed before the check, so it also disappears when the close has
    // finished in the meantime.
    setShowForceQuitConfirmation(false);
    // Only a close that timed out offers the force quit.
    if (!m_isClosingNSP || !m_closeTimedOut)
        return;
    auto forceQuit = runForceQuit(QPointer<AppController>(this), m_orphanNSPPID);
    Q_UNUSED(forceQuit);
}

QCoro::Task<void> AppController::runForceQuit(QPointer<AppController> self, std::optional<qint32> orphanPID)
{
    if (!self)
        co_return;
    auto forceQuit = self->m_engines.session->forceQuitNSP(!self->m_keepHaltechUpdatesReady, orphanPID);
    co_await std::move(forceQuit);
    if (!self)
        co_return;
    auto reset = self->resetSession(SessionEndPath::forceQuit);
    co_await std::move(reset);
    // resetSession() suspends in its state refresh, so the controller has to be tested again
    // before the notice.
    if (self)
        self->showNotice(kForceQuitNotice, BannerNoticeKind::warning);
}

void AppController::closeAndRetryNSPStart()
{
    // Offered only while NSP runs but its window did not show in time.
    if (!m_isStartingNSP || !m_nspLaunchTimedOut)
        return;
    auto retry = runCloseAndRetry(QPointer<AppController>(this));
    Q_UNUSED(retry);
}

QCoro::Task<void> AppController::runCloseAndRetry(QPointer<AppController> self)
{
    if (!self)
        co_return;
    const std::shared_ptr<SessionLaunching> session = self->m_engines.session;
    const std::optional<qint32> pid = session->currentNSPProcessID();
    // The window may have appeared after the launch was reported as timed out. In that case the
    // launch counts as done, the window is activated and nothing is closed.
    if (const std::optional<qint32> owner = self->findNSPWindow(pid)) {
        self->cancelWindowWait();
        self->setIsStartingNSP(false);
        self->setNspLaunchTimedOut(false);
        self->m_engines.windowDetector->activateNSP(*owner);
        co_return;
    }
    self->cancelWindowWait();
    // Read before the first suspension, because the controller may be gone by the time the value
    // is needed.
    const bool killWineserver = !self->m_keepHaltechUpdatesReady;
    auto request = session->requestGracefulClose(kRetryCloseSeconds, std::nullopt);
    const bool closed = co_await std::move(request);
    // There is deliberately no test of self before this branch: stopping NSP needs only the
    // session and the copied choice, so it completes even without the controller. A refused close
    // goes straight to the force quit, without asking the user.
    if (closed) {
        auto stop = session->stopAll(killWineserver);
        co_await std::move(stop);
    } else {
        auto forceQuit = session->forceQuitNSP(killWineserver, std::nullopt);
        co_await std::move(forceQuit);
    }
    if (!self)
        co_return;
    // The reset has to precede openNSP(), as it clears the starting flags that a new launch sets.
    // This path skips the exit bookkeeping and the refresh.
    auto reset = self->resetSession(SessionEndPath::closeAndRetry);
    co_await std::move(reset);
    if (self)
        self->openNSP();
}

// ---- orphans ----

void AppController::adoptOrphanNSP()
{
    if (!m_orphanNSPDetected || !m_orphanNSPPID)
        return;
    // Not detected but running is the combination runOrphanMonitor() recognises as adopted. The
    // PID is kept so that the monitor and later closes can still reach the process.
    setOrphanNSPDetected(false);
    setIsNSPRunning(true);
    setIsAdoptedOrphanSession(true);
    // Re-arms finalizeNSPExitIfNeeded(), which would otherwise skip the end of this session if an
    // earlier one had already been handled.
    setDidHandleSessionExit(false);
    setEcuTracker(ECUDeviceTracker());
    recomputeECUState();
    m_engines.windowDetector->activateNSP(m_orphanNSPPID);
    showNotice(kAdoptedNotice, BannerNoticeKind::info);
}

void AppController::startOrphanMonitor(qint32 pid)
{
    // The old monitor is cancelled before its token is replaced. Left running, it could clear the
    // state of the new orphan when its own process ended.
    if (m_orphanMonitorTask)
        m_orphanMonitorTask->cancel();
    m_orphanMonitorTask = CancellationToken();
    auto monitor = runOrphanMonitor(QPointer<AppController>(this), pid, *m_orphanMonitorTask);
    Q_UNUSED(monitor);
}

bool AppController::isProcessAlive(qint32 pid)
{
    // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
    // may not be signalled. PIDs below 1 are excluded because kill() takes 0 and negative values
    // as process groups or broadcasts.
    return pid >= 1 && (::kill(pid, 0) == 0 || errno == EPERM);
}

QCoro::Task<void> AppController::runOrphanMonitor(QPointer<AppController> self, qint32 pid, CancellationToken token)
{
    if (!self)
        co_return;
    const std::shared_ptr<Clock> clock = self->m_engines.clock;
    for (;;) {
        if (token.isCancelled())
            co_return;
        // A cancelled sleep throws. The exception is swallowed because the token test right after
        // it ends the loop.
        try {
            co_await clock->sleep(std::chrono::milliseconds(kOrphanPollMs), token);
        } catch (const CancelledError &) {
        }
        if (token.isCancelled() || !self)
            co_return;
        if (isProcessAlive(pid))
            continue;

        self->m_orphanMonitorTask.reset();
        // Both facts are taken before the setters below change the flags they depend on. An orphan
        // neither adopted nor being closed needs only its two orphan fields cleared.
        const bool wasAdopted = self->m_isNSPRunning && !self->m_orphanNSPDetected;
        const bool closing = self->m_isClosingNSP;
        self->setOrphanNSPDetected(false);
        self->setOrphanNSPPID(std::nullopt);
        if (closing && !wasAdopted) {
            // The close under way finishes the rest.
            self->setIsClosingNSP(false);
            self->setCloseTimedOut(false);
        } else if (wasAdopted) {
            auto reset = self->resetSession(SessionEndPath::adoptedOrphanGone);
            co_await std::move(reset);
        }
        co_return;
    }
}

// ---- the end of a session ----

QCoro::Task<void> AppController::resetSession(SessionEndPath path)
{
    // The path decides what is cleared. For closeAndRetry only the starting and helper groups are,
    // and nothing is finalized. For gracefulClose the closing, helper and orphan groups are, while
    // closeNSPGracefully() has already cleared the starting flags.
    const bool clearsClosing = path != SessionEndPath::closeAndRetry;
    const bool clearsStarting = path == SessionEndPath::forceQuit || path == SessionEndPath::closeAndRetry;
    const bool clearsHelper = path != SessionEndPath::adoptedOrphanGone;
    const bool clearsOrphan = path != SessionEndPath::closeAndRetry;
    const bool finalizes = path != SessionEndPath::closeAndRetry;

    if (clearsClosing) {
        setIsClosingNSP(false);
        setCloseTimedOut(false);
    }
    if (clearsStarting) {
        setIsStartingNSP(false);
        setNspLaunchTimedOut(false);
    }
    setIsNSPRunning(false);
    if (clearsClosing)
        setIsAdoptedOrphanSession(false);
    if (clearsHelper) {
        setIsUSBHelperRunning(false);
        setActiveBridgePort(std::nullopt);
    }
    if (clearsOrphan) {
        setOrphanNSPDetected(false);
        setOrphanNSPPID(std::nullopt);
    }
    setEcuTracker(ECUDeviceTracker());
    setEcuState(ECUConnectionState{ECUConnectionState::NSPClosed{}});
    // An interruption's card speaks of the session that has just ended.
    if (m_launchErrorInfo && m_launchErrorInfo->title == kSessionInterruptedTitle) {
        setLaunchErrorInfo(std::nullopt);
        setLaunchError(std::nullopt);
    }
    if (!finalizes)
        co_return;
    // Runs before the refresh, so the exit is handled without waiting for it.
    finalizeNSPExitIfNeeded();
    auto refresh = refreshStateAsync();
    co_await std::move(refresh);
}

void AppController::finalizeNSPExitIfNeeded()
{
    // Several paths can report the same exit, and this flag lets only the first one through. It is
    // set before the callback, so a nested call returns here.
    if (m_didHandleSessionExit)
        return;
    setDidHandleSessionExit(true);
    // What the last check found, not a result made up from its time.
    if (m_haltechDataState.is<HaltechDataState::DeferredForNSP>())
        setHaltechDataState(m_engines.updater->lastResultState());
    if (m_onNSPDidExit)
        m_onNSPDidExit();
    if (m_keepHaltechUpdatesReady && m_screen == Screen::ready && m_engineReady)
        reschedulePeriodicChecks();
}
