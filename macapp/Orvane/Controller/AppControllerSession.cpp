// Opening NSP, the session's device and state events, the ECU connection
// state, the wait for NSP's window and the ready screen's small Wi-Fi and
// datalog viewer actions.

#include "Controller/AppController.h"

#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Foundation/AppSettings.h"
#include "Foundation/NSPWindowDetector.h"
#include "Session/SessionLauncherError.h"

#include <QTimer>

// ---- opening NSP ----

void AppController::openNSP()
{
    // The start flag goes up right after this test, so a second call in the same turn of the event
    // loop returns here and cannot queue another launch.
    if (m_isNSPRunning || m_isStartingNSP || m_isClosingNSP || m_orphanNSPDetected)
        return;
    setIsStartingNSP(true);
    setNspLaunchTimedOut(false);
    setLaunchError(std::nullopt);
    setLaunchErrorInfo(std::nullopt);
    setDidHandleSessionExit(false);
    setIsAdoptedOrphanSession(false);
    // The tracker is emptied before the recompute, so a device remembered from the last session
    // cannot show up as this one's.
    setEcuTracker(ECUDeviceTracker());
    recomputeECUState();
    // The number ties later work to this launch. If it goes from 4 to 5, a task still holding 4
    // sees the mismatch and leaves the state alone.
    setLaunchRequestID(m_launchRequestID + 1);
    // The task begins on a later turn of the event loop, so a close asked
    // for right after this call still finds the launch not begun.
    const QPointer<AppController> self(this);
    // Copied by value, so the queued task keeps its own number even when the member has moved on
    // by the time it runs.
    const quint64 requestID = m_launchRequestID;
    QTimer::singleShot(0, this, [self, requestID] {
        // A QCoro task starts at once and runs on after its handle is dropped, so nothing has to
        // keep the result.
        auto open = runOpenTask(self, requestID);
        Q_UNUSED(open);
    });
}

// Clears the way for NSP, then launches it: the firmware prewarm is cancelled, a running data sync
// is aborted, the request is checked once more, and only then is the session asked to start. The
// controller may be destroyed during a wait, so it comes in as a guarded pointer that is tested
// again after each wait before it is used.
QCoro::Task<void> AppController::runOpenTask(QPointer<AppController> self, quint64 requestID)
{
    if (!self)
        co_return;
    // These copies keep the engines and the log alive in the coroutine, whatever happens to the
    // controller during the waits.
    const std::shared_ptr<SessionLaunching> session = self->m_engines.session;
    const std::shared_ptr<BackgroundUpdating> updater = self->m_engines.updater;
    const std::shared_ptr<FirmwarePrewarming> prewarm = self->m_engines.prewarm;
    const std::shared_ptr<LogStore> logStore = self->m_logStore;

    if (self->m_firmwarePrewarmState.is<FirmwarePrewarmState::Running>()) {
        co_await prewarm->cancel();
        if (!self)
            co_return;
        self->setFirmwarePrewarmState(FirmwarePrewarmState());
    }
    // Read after the wait for the prewarm, so a change of the setting made in the meantime still
    // counts.
    const bool keepReady = self->m_keepHaltechUpdatesReady;
    session->setKeepPrefixAliveOnNSPExit(keepReady);
    if (updater->isSyncActive()) {
        // The aborted run reports the deferred state through the usual event path.
        const std::optional<HaltechDataState> reason =
            HaltechDataState(HaltechDataState::DeferredForNSP{self->m_lastHaltechDataCheck});
        const BackgroundUpdaterEventHandler onEvent = self->makeBackgroundEventHandler();
        auto abort = updater->abortActiveSync(reason, onEvent);
        co_await std::move(abort);
        if (!self)
            co_return;
    } else if (keepReady) {
        // With no sync to abort nothing would report the deferral, so the state is set here, and
        // only when the user keeps updates ready.
        self->setHaltechDataState(HaltechDataState::DeferredForNSP{self->m_lastHaltechDataCheck});
    }

    // The waits above let a close or a newer open slip in. A lowered start flag or another request
    // number means this launch is no longer wanted, and it must end before the session is touched.
    if (self->m_launchRequestID != requestID || !self->m_isStartingNSP) {
        logStore->log(QStringLiteral("Open cancelled before Haltech NSP started."), kAppLog);
        co_return;
    }

    // Both callbacks may come from any thread; each report is handled whole
    // on the main thread, and dropped once the controller is gone.
    const SessionLaunching::DeviceEventHandler onDeviceEvent = [self](const BridgeDeviceEvent &event) {
        onMainThread(self, [event](AppController &controller) { controller.handleBridgeDeviceEvent(event); });
    };
    const SessionStateHandler onStateChange = [self](const SessionStateEvent &event) {
        onMainThread(self, [event](AppController &controller) { controller.handleSessionStateEvent(event); });
    };
    std::exception_ptr failure;
    try {
        auto launch = session->launch(requestID, onDeviceEvent, onStateChange);
        co_await std::move(launch);
    } catch (const SessionLauncherError &error) {
        // A cancelled launch is no failure: it is logged through the shared log, which works even
        // without the controller, and no error card appears.
        if (error.kind() == SessionLauncherError::Kind::launchCancelled) {
            logStore->log(QStringLiteral("Open cancelled while Haltech NSP was starting."), kAppLog);
            co_return;
        }
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self)
        self->handleLaunchFailure(requestID, failure);
}

// Takes back what the launch has raised, then turns the exception into a card. The flags go down
// first, so whoever reacts to the card already sees NSP as closed.
void AppController::handleLaunchFailure(quint64 requestID, const std::exception_ptr &error)
{
    // A newer request owns the state now.
    if (m_launchRequestID != requestID)
        return;
    cancelWindowWait();
    setIsStartingNSP(false);
    setNspLaunchTimedOut(false);
    setIsNSPRunning(false);
    setIsUSBHelperRunning(false);
    setActiveBridgePort(std::nullopt);
    setEcuTracker(ECUDeviceTracker());
    setEcuState(ECUConnectionState{ECUConnectionState::NSPClosed{}});
    // The card and the plain message come from the same info, so the two cannot disagree.
    const AppErrorInfo info = AppErrorMapper::fromLaunchError(error, errorSites());
    setLaunchErrorInfo(info);
    setLaunchError(info.message);
    announceForVoiceOver(info.title + QStringLiteral(". ") + info.message);
}

AppErrorSites AppController::errorSites() const
{
    return AppErrorSites{m_config.haltechDownloadURL().host(), QStringLiteral("the Orvane web site")};
}

// ---- the session's events ----

void AppController::handleBridgeDeviceEvent(const BridgeDeviceEvent &event)
{
    // Reports reach the main thread with a delay, so one may arrive after the session has ended;
    // it must not fill the emptied tracker again.
    if (!m_isNSPRunning && !m_isStartingNSP)
        return;
    // The tracker changes in place, which leaves no old value to compare with, so its signal is
    // raised by hand instead of through setEcuTracker.
    m_ecuTracker.apply(event);
    notifyChangedInPlace(&AppController::ecuTrackerChanged);
    recomputeECUState();
}

// Compares the session's new state with the one held so far and acts on the changes: the loss of
// the USB helper, the start of NSP and its exit. An event that changes neither flag still updates
// the port, the updater state and the error card.
void AppController::handleSessionStateEvent(const SessionStateEvent &event)
{
    // The old values must be read before the setters overwrite them, or no change could be seen.
    const bool wasRunning = m_isNSPRunning;
    const bool helperWasRunning = m_isUSBHelperRunning;
    setIsNSPRunning(event.isNSPRunning);
    setIsUSBHelperRunning(event.isUSBHelperRunning);

    bool helperLost = false;
    if (wasRunning) {
        // The helper counts as lost only while NSP runs on. When both stop in the same event it is
        // an ordinary exit.
        helperLost = event.isNSPRunning && helperWasRunning && !event.isUSBHelperRunning;
    } else if (event.isNSPRunning) {
        // A new run starts without the old loss, yet a helper that was up before NSP and is gone
        // in this same event is still counted.
        setUsbHelperLost(false);
        helperLost = helperWasRunning && !event.isUSBHelperRunning;
    }
    if (helperLost) {
        // Set before the recompute, which reads it and then shows the USB error unless an ECU
        // answers over Wi-Fi.
        setUsbHelperLost(true);
        setEcuTracker(ECUDeviceTracker());
        recomputeECUState();
    }
    setActiveBridgePort(event.activeBridgePort);
    // An unknown state says nothing new, so the last known one stays.
    if (event.updaterState != UpdaterServiceState::unknown)
        setUpdaterState(event.updaterState);
    // Done before the exit branch below, which looks at the card that may just have been set.
    if (const std::optional<AppErrorInfo> card = AppErrorMapper::fromSessionEvent(event)) {
        setLaunchErrorInfo(*card);
        setLaunchError(card->message);
    }

    if (wasRunning && !event.isNSPRunning) {
        setIsStartingNSP(false);
        setNspLaunchTimedOut(false);
        setIsClosingNSP(false);
        setCloseTimedOut(false);
        cancelWindowWait();
        // The loss flag and the tracker are cleared before the recompute, which then gives a Wi-Fi
        // connection if an ECU answers there, and otherwise NSPClosed.
        setUsbHelperLost(false);
        setEcuTracker(ECUDeviceTracker());
        recomputeECUState();
        // The card of an interruption seen while NSP ran gains its action now.
        if (m_launchErrorInfo && !m_launchErrorInfo->primaryActionTitle
            && m_launchErrorInfo->title == kSessionInterruptedTitle) {
            setLaunchErrorInfo(AppErrorMapper::withRetry(*m_launchErrorInfo));
        }
        finalizeNSPExitIfNeeded();
    } else if (!wasRunning && event.isNSPRunning) {
        // The start flag stays up here: NSP runs but shows no window yet, and the wait lowers the
        // flag once one is found.
        beginWaitingForNSPWindow(kWindowWaitSeconds);
    }
}

// Derives the ECU state from the tracker, the Wi-Fi status and the session flags; the first
// matching case wins, so their order is the priority. Example: the USB helper is lost while an ECU
// answers over Wi-Fi. The first case is skipped, the emptied tracker has nothing to say, and the
// state becomes Connected over Wi-Fi.
void AppController::recomputeECUState()
{
    const ECUConnectionState tracked = m_ecuTracker.currentState();
    // Any other tracked state is too weak to decide, so the cases below get their turn.
    const bool trackerKnows = std::holds_alternative<ECUConnectionState::Connected>(tracked.value)
                              || std::holds_alternative<ECUConnectionState::Busy>(tracked.value)
                              || std::holds_alternative<ECUConnectionState::Error>(tracked.value);
    // Points into m_wifiStatus and is null for every other status, so that member must not be
    // assigned while the pointer is in use.
    const auto *answering = std::get_if<WiFiECUStatus::ECUAnswering>(&m_wifiStatus.value);
    ECUConnectionState next;
    if (m_usbHelperLost && m_isNSPRunning && !answering) {
        next.value = ECUConnectionState::Error{kUSBConnectionLost};
    } else if ((m_isNSPRunning || m_isStartingNSP) && trackerKnows) {
        next = tracked;
    } else if (answering) {
        next.value = ECUConnectionState::Connected{answering->ecuModel.value_or(QStringLiteral("Haltech Nexus")),
                                                   std::nullopt, ECUTransport::wifi, m_isNSPRunning};
    } else if (m_isAdoptedOrphanSession && m_isNSPRunning) {
        // This case has to come before the next one, which is also true for an adopted session and
        // would claim that no ECU is connected.
        next.value = ECUConnectionState::StatusUnavailable{};
    } else if (m_isNSPRunning || m_isStartingNSP) {
        next.value = ECUConnectionState::NotConnected{};
    } else {
        next.value = ECUConnectionState::NSPClosed{};
    }
    setEcuState(next);
}

// ---- the window wait ----

void AppController::cancelWindowWait()
{
    // The running wait holds its own copy of the token, so the token must be cancelled and not
    // merely dropped. Without a wait this does nothing.
    if (m_windowWaitTask) {
        m_windowWaitTask->cancel();
        m_windowWaitTask.reset();
    }
}

std::optional<qint32> AppController::findNSPWindow(std::optional<qint32> nspPID) const
{
    return m_engines.windowDetector->findNSPWindowPID(nspPID);
}

void AppController::beginWaitingForNSPWindow(double timeoutSeconds)
{
    // Ends an earlier wait first, so two loops never poll side by side, and the new deadline
    // counts from now.
    cancelWindowWait();
    setNspLaunchTimedOut(false);
    m_windowWaitTask = CancellationToken();
    auto wait = runWindowWait(QPointer<AppController>(this), timeoutSeconds, *m_windowWaitTask);
    Q_UNUSED(wait);
}

// Polls for NSP's window until it appears, the token is cancelled, or the launch ends. Passing the
// deadline only raises the timed-out flag.
QCoro::Task<void> AppController::runWindowWait(QPointer<AppController> self, double timeoutSeconds,
                                               CancellationToken token)
{
    if (!self)
        co_return;
    const std::shared_ptr<Clock> clock = self->m_engines.clock;
    // The seconds become whole milliseconds: 1.5 gives a deadline 1500 ms from now.
    const QDateTime deadline = clock->wallNow().addMSecs(qint64(timeoutSeconds * 1000));
    // Tested again after each sleep, because a close, a failed launch or an exit may have lowered
    // the flags meanwhile.
    while (self && !token.isCancelled() && self->m_isStartingNSP && self->m_isNSPRunning) {
        // Asked anew on each pass, as the process may not be known on the first one.
        const std::optional<qint32> pid = self->m_engines.session->currentNSPProcessID();
        if (const std::optional<qint32> owner = self->findNSPWindow(pid)) {
            self->setIsStartingNSP(false);
            self->setNspLaunchTimedOut(false);
            self->m_engines.windowDetector->activateNSP(*owner);
            co_return;
        }
        // The wait goes on past the deadline: the window may still come.
        if (clock->wallNow() >= deadline && !self->m_nspLaunchTimedOut)
            self->setNspLaunchTimedOut(true);
        try {
            co_await clock->sleep(std::chrono::milliseconds(kWindowPollMs), token);
        } catch (const CancelledError &) {
            co_return;
        }
    }
}

// Starts a fresh wait with a full deadline and lowers the timed-out flag, but only while the
// launch is still waiting for its window.
void AppController::keepWaitingForNSPWindow()
{
    if (m_isStartingNSP && m_isNSPRunning)
        beginWaitingForNSPWindow(kWindowWaitSeconds);
}

// ---- Wi-Fi, the datalog viewer and the updater service ----

namespace {

QCoro::Task<void> runForcedWiFiCheck(QPointer<AppController> self, std::shared_ptr<WiFiMonitoring> wifi,
                                     std::function<void(AppController &)> done)
{
    co_await wifi->refreshNow(true, true);
    if (self)
        done(*self);
}

// Takes no controller, so it can finish after the controller is gone. A failed start is only
// written to the log.
QCoro::Task<void> runDatalogViewer(std::shared_ptr<SessionLaunching> session, std::shared_ptr<LogStore> logStore,
                                   QString windowsPath)
{
    std::exception_ptr failure;
    try {
        auto launch = session->launchDatalogViewer(windowsPath);
        co_await std::move(launch);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logStore->log(QStringLiteral("Datalog Viewer failed to start: ") + userDescription(failure),
                      AppController::kAppLog);
}

} // namespace

void AppController::checkECUWiFiNow()
{
    if (m_isCheckingWiFi)
        return;
    // Stays up until the check is done, which keeps a second forced check from starting beside it.
    setIsCheckingWiFi(true);
    auto check = runForcedWiFiCheck(QPointer<AppController>(this), m_engines.wifi,
                                    [](AppController &controller) { controller.setIsCheckingWiFi(false); });
    Q_UNUSED(check);
}

void AppController::setWiFiAlwaysExposeAdapter(bool alwaysExpose)
{
    if (alwaysExpose == m_wifiAlwaysExposeAdapter)
        return;
    // Saved first: if that fails, the property and the Wi-Fi engine both keep the old value.
    if (!saveSetting(AppSettingsKeys::kWifiAlwaysExposeAdapter, alwaysExpose))
        return;
    setWifiAlwaysExposeAdapterValue(alwaysExpose);
    m_engines.wifi->setAlwaysExposeAdapter(alwaysExpose);
    m_engines.wifi->syncStateFile();
}

void AppController::openDatalogViewer()
{
    const std::optional<QString> path = m_config.datalogViewerWindowsPath();
    // The path is optional, so it must be tested before it is dereferenced below.
    if (!canOpenDatalogViewer() || !path)
        return;
    auto start = runDatalogViewer(m_engines.session, m_logStore, *path);
    Q_UNUSED(start);
}

void AppController::retryUpdaterService()
{
    m_engines.session->retryUpdaterService();
}
