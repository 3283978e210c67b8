// The background work on the ECU maker's data: the keep-alive and the
// updater service, data checks on demand and every six hours, the hold-backs
// for NSP and for battery power, the updater's reports, and the firmware
// library pre-warm. Every engine call starts from a coroutine on the main
// thread; only the schedule loop keeps a handle. An installation without the
// maker's updater tool runs no checks: the gates below close first, and the
// keep-alive, which is there for the checks, is not started either.

#include "Controller/AppController.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/InstallMetadata.h"
#include "Foundation/AppSettings.h"
#include "Updates/DataCheckSchedule.h"

#include <algorithm>

namespace {

constexpr double kPrewarmMinRunSeconds = 25;
constexpr double kPrewarmSettleSeconds = 20;
constexpr double kPrewarmStallTimeoutSeconds = 180;
constexpr double kPrewarmMaxRunSeconds = 1200;
constexpr double kPrewarmPollSeconds = 2;

const QString kPrewarmSkipped =
    QStringLiteral("Skipped firmware library preparation. NSP will build it when you open New Map.");

// The record is advisory: the published date stands even when the save fails.
void recordInstallTime(const QString &path, std::optional<QString> InstallMetadata::*field, const QDateTime &time)
{
    try {
        InstallMetadata::update(path, [field, time](InstallMetadata &record) {
            record.*field = InstallMetadata::formatTime(time);
        });
    } catch (const std::exception &) {
    }
}

} // namespace

// ---- settings ----

void AppController::setKeepHaltechUpdatesReady(bool keepReady)
{
    if (keepReady == m_keepHaltechUpdatesReady)
        return;
    if (!saveSetting(AppSettingsKeys::kKeepHaltechUpdatesReady, keepReady))
        return;
    setKeepHaltechUpdatesReadyValue(keepReady);
    m_engines.session->setKeepPrefixAliveOnNSPExit(keepReady);
    if (keepReady) {
        if (m_screen == Screen::ready && m_engineReady && !isAnyNSPSessionActive())
            startBackgroundUpdaterIfEnabled(true);
        return;
    }
    if (m_updateScheduleTask) {
        m_updateScheduleTask->cancel();
        m_updateScheduleTask.reset();
    }
    // A running NSP needs the wineserver, so it stays up.
    const bool killWineserver = !isAnyNSPSessionActive();
    auto stopping = runKeepReadyOff(QPointer<AppController>(this), killWineserver);
    Q_UNUSED(stopping);
}

QCoro::Task<void> AppController::runKeepReadyOff(QPointer<AppController> self, bool killWineserver)
{
    const std::shared_ptr<BackgroundUpdating> updater = self->m_engines.updater;
    const std::function<SetupSnapshot()> inspectWorkspace = self->m_engines.inspectWorkspace;
    auto stopping = updater->stopAll(killWineserver);
    co_await std::move(stopping);
    auto inspecting = runInBackground<SetupSnapshot>([inspectWorkspace] { return inspectWorkspace(); });
    const SetupSnapshot snapshot = co_await std::move(inspecting);
    if (!self)
        co_return;
    self->setIsKeepAliveRunning(false);
    // While NSP runs, its session reports the service.
    if (!self->isAnyNSPSessionActive())
        self->setUpdaterState(snapshot.updaterInstalled ? UpdaterServiceState::stopped
                                                        : UpdaterServiceState::notInstalled);
    const HaltechDataState &state = self->m_haltechDataState;
    if (state.is<HaltechDataState::PausedOnBattery>() || state.isBusy())
        self->setHaltechDataState(HaltechDataState::idle(self->m_lastHaltechDataCheck));
}

void AppController::setUpdatesOnlyOnPower(bool onlyOnPower)
{
    if (onlyOnPower == m_updatesOnlyOnPower)
        return;
    if (!saveSetting(AppSettingsKeys::kUpdatesOnlyOnPower, onlyOnPower))
        return;
    setUpdatesOnlyOnPowerValue(onlyOnPower);
    evaluatePowerPolicyChange();
}

// ---- the updater and data checks ----

void AppController::startBackgroundUpdaterIfEnabled(bool triggerImmediateCheck)
{
    if (!m_hasUpdaterTool || !m_keepHaltechUpdatesReady || m_screen != Screen::ready || !m_engineReady
        || m_isRepairingLocalAuth || m_firmwarePrewarmState.is<FirmwarePrewarmState::Running>() || m_isResetting
        || m_isSettingUp || isAnyNSPSessionActive())
        return;
    // The loop is rescheduled before the keep-alive's start gets going.
    reschedulePeriodicChecks();
    auto starting = runKeepAliveStart(QPointer<AppController>(this), triggerImmediateCheck);
    Q_UNUSED(starting);
}

QCoro::Task<void> AppController::runKeepAliveStart(QPointer<AppController> self, bool triggerImmediateCheck)
{
    const std::shared_ptr<BackgroundUpdating> updater = self->m_engines.updater;
    const BackgroundUpdaterEventHandler onEvent = self->makeBackgroundEventHandler();
    // Its outcome reaches the controller as events.
    auto ensuring = updater->ensureKeepAliveAndService(onEvent);
    co_await std::move(ensuring);
    if (self && triggerImmediateCheck)
        self->triggerScheduledCheckIfAllowed();
}

void AppController::checkHaltechDataNow()
{
    startDataCheck();
}

void AppController::startDataCheck()
{
    auto checking = runDataCheck(QPointer<AppController>(this));
    Q_UNUSED(checking);
}

QCoro::Task<void> AppController::runDataCheck(QPointer<AppController> self)
{
    const std::shared_ptr<BackgroundUpdating> updater = self->m_engines.updater;
    const BackgroundUpdaterEventHandler onEvent = self->makeBackgroundEventHandler();
    auto syncing = updater->runBackgroundSync(onEvent);
    co_await std::move(syncing);
}

void AppController::triggerScheduledCheckIfAllowed()
{
    if (!m_hasUpdaterTool || m_screen != Screen::ready || !m_engineReady || m_isRepairingLocalAuth
        || m_firmwarePrewarmState.is<FirmwarePrewarmState::Running>() || m_isResetting || m_isSettingUp
        || !m_keepHaltechUpdatesReady)
        return;
    if (isAnyNSPSessionActive()) {
        setHaltechDataState(HaltechDataState::DeferredForNSP{m_lastHaltechDataCheck});
        return;
    }
    if (m_currentPowerSource == PowerSource::battery && m_updatesOnlyOnPower) {
        setHaltechDataState(HaltechDataState::PausedOnBattery{m_lastHaltechDataCheck});
        return;
    }
    if (!DataCheckSchedule::isDue(m_lastHaltechDataCheck, m_engines.clock->wallNow()))
        return;
    // The updater returns at once while a sync already runs.
    startDataCheck();
}

void AppController::reschedulePeriodicChecks()
{
    if (m_updateScheduleTask) {
        m_updateScheduleTask->cancel();
        m_updateScheduleTask.reset();
    }
    if (!m_hasUpdaterTool || !m_keepHaltechUpdatesReady || m_screen != Screen::ready || !m_engineReady)
        return;
    m_updateScheduleTask = CancellationToken();
    auto loop = runScheduleLoop(QPointer<AppController>(this), m_engines.clock, *m_updateScheduleTask);
    Q_UNUSED(loop);
}

QCoro::Task<void> AppController::runScheduleLoop(QPointer<AppController> self, std::shared_ptr<Clock> clock,
                                                 CancellationToken token)
{
    for (;;) {
        if (token.isCancelled() || !self)
            co_return;
        // Each pass measures from the last check as it stands then.
        const std::chrono::seconds wait =
            DataCheckSchedule::sleepBeforeNextPass(self->m_lastHaltechDataCheck, clock->wallNow());
        try {
            // Measured against the wall clock: a suspend counts as time waited.
            auto sleeping = clock->sleepCountingSuspend(wait, token);
            co_await std::move(sleeping);
        } catch (const CancelledError &) {
            co_return;
        }
        if (token.isCancelled() || !self)
            co_return;
        self->triggerScheduledCheckIfAllowed();
    }
}

// ---- the power rule ----

void AppController::evaluatePowerPolicyChange()
{
    if (!m_hasUpdaterTool || !m_keepHaltechUpdatesReady || isAnyNSPSessionActive())
        return;
    if (m_currentPowerSource == PowerSource::battery && m_updatesOnlyOnPower) {
        auto pausing = runPowerPause(QPointer<AppController>(this), m_lastHaltechDataCheck);
        Q_UNUSED(pausing);
        return;
    }
    // What the last check found, not a result made up from its time.
    if (m_haltechDataState.is<HaltechDataState::PausedOnBattery>())
        setHaltechDataState(m_engines.updater->lastResultState());
    triggerScheduledCheckIfAllowed();
}

QCoro::Task<void> AppController::runPowerPause(QPointer<AppController> self, std::optional<QDateTime> lastChecked)
{
    const std::shared_ptr<BackgroundUpdating> updater = self->m_engines.updater;
    const HaltechDataState paused = HaltechDataState::PausedOnBattery{std::move(lastChecked)};
    if (!updater->isSyncActive()) {
        self->setHaltechDataState(paused);
        co_return;
    }
    // The aborted run reports the paused state through the usual event path.
    const std::optional<HaltechDataState> reason = paused;
    const BackgroundUpdaterEventHandler onEvent = self->makeBackgroundEventHandler();
    auto aborting = updater->abortActiveSync(reason, onEvent);
    co_await std::move(aborting);
}

// ---- the updater's events ----

BackgroundUpdaterEventHandler AppController::makeBackgroundEventHandler()
{
    const QPointer<AppController> self(this);
    return [self](const BackgroundUpdaterEvent &event) {
        onMainThread(self, [event](AppController &controller) { controller.applyBackgroundEvent(event); });
    };
}

void AppController::applyBackgroundEvent(const BackgroundUpdaterEvent &event)
{
    setIsKeepAliveRunning(event.isKeepAliveRunning);
    // An unknown reading never hides the state last known.
    if (event.updaterServiceState != UpdaterServiceState::unknown && event.updaterServiceState != m_updaterState)
        setUpdaterState(event.updaterServiceState);
    setHaltechDataState(shownDataState(event.dataState));
    if (event.completedCheckDate) {
        setLastHaltechDataCheck(*event.completedCheckDate);
        recordInstallTime(m_config.installMetadataFile(), &InstallMetadata::lastHaltechDataCheckISO8601,
                          *event.completedCheckDate);
    }
    // New support data makes NSP rebuild its firmware library; do it now.
    if (event.didDownloadSupportUpdates && !isAnyNSPSessionActive()
        && !m_firmwarePrewarmState.is<FirmwarePrewarmState::Running>())
        startFirmwarePrewarm(!m_lastFirmwarePrewarm.has_value());
}

HaltechDataState AppController::shownDataState(const HaltechDataState &reported) const
{
    // The manager reports a hold it was left in (by an abort) until its next
    // check, and an abort's report may land after the hold was lifted: a hold
    // that no longer holds is not shown again.
    const bool deferralLifted = reported.is<HaltechDataState::DeferredForNSP>() && !isAnyNSPSessionActive();
    const bool pauseLifted = reported.is<HaltechDataState::PausedOnBattery>()
                             && !(m_currentPowerSource == PowerSource::battery && m_updatesOnlyOnPower);
    return deferralLifted || pauseLifted ? m_engines.updater->lastResultState() : reported;
}

// ---- the firmware pre-warm ----

void AppController::startFirmwarePrewarm(bool isFirstRun)
{
    if (m_screen != Screen::ready || !m_engineReady || isAnyNSPSessionActive()
        || m_firmwarePrewarmState.is<FirmwarePrewarmState::Running>() || m_isRepairingLocalAuth || m_isResetting
        || m_isSettingUp)
        return;
    auto run = std::make_shared<PrewarmRun>();
    m_prewarmRuns.push_back(run);
    auto prewarming = runFirmwarePrewarm(QPointer<AppController>(this), isFirstRun, std::move(run));
    Q_UNUSED(prewarming);
}

QCoro::Task<void> AppController::runFirmwarePrewarm(QPointer<AppController> self, bool isFirstRun,
                                                    std::shared_ptr<PrewarmRun> run)
{
    const std::shared_ptr<FirmwarePrewarming> prewarm = self->m_engines.prewarm;
    // A report still on its way when the run's end or a cancel lands would
    // show a finished run as running again.
    const FirmwarePrewarming::StateHandler onStateChange = [self, run](const FirmwarePrewarmState &state) {
        onMainThread(self, [run, state](AppController &controller) {
            if (!run->ended && !run->cancelled)
                controller.setFirmwarePrewarmState(state);
        });
    };
    auto running = prewarm->runPrewarm(isFirstRun, kPrewarmMinRunSeconds, kPrewarmSettleSeconds,
                                       kPrewarmStallTimeoutSeconds, kPrewarmMaxRunSeconds, kPrewarmPollSeconds,
                                       onStateChange);
    const FirmwarePrewarmState outcome = co_await std::move(running);
    run->ended = true;
    if (self)
        self->finishFirmwarePrewarm(*run, outcome);
}

void AppController::finishFirmwarePrewarm(PrewarmRun &run, const FirmwarePrewarmState &outcome)
{
    std::erase_if(m_prewarmRuns, [&run](const std::shared_ptr<PrewarmRun> &item) { return item.get() == &run; });
    const auto *completed = outcome.as<FirmwarePrewarmState::Completed>();
    if (!completed) {
        // A cancelled run ends idle, whichever of its end and the cancel lands first.
        setFirmwarePrewarmState(run.cancelled ? FirmwarePrewarmState() : outcome);
        return;
    }
    // A run that completed while a cancel was on its way still built the library.
    run.completed = true;
    setFirmwarePrewarmState(outcome);
    const QDateTime now = m_engines.clock->wallNow();
    setLastFirmwarePrewarm(now);
    recordInstallTime(m_config.installMetadataFile(), &InstallMetadata::lastFirmwarePrewarmISO8601, now);
    setFirmwarePrewarmState(FirmwarePrewarmState());
    showNotice(QStringLiteral("Firmware library ready (") + QString::number(completed->hdefCount)
                   + QStringLiteral(" definitions in ") + FirmwarePrewarmState::formatElapsed(completed->elapsedSeconds)
                   + QStringLiteral(")."),
               BannerNoticeKind::info);
    if (m_keepHaltechUpdatesReady && m_screen == Screen::ready && m_engineReady && !isAnyNSPSessionActive())
        startBackgroundUpdaterIfEnabled(true);
}

void AppController::cancelFirmwarePrewarm()
{
    for (const std::shared_ptr<PrewarmRun> &run : m_prewarmRuns)
        run->cancelled = true;
    auto cancelling = runPrewarmCancel(QPointer<AppController>(this), m_prewarmRuns);
    Q_UNUSED(cancelling);
}

QCoro::Task<void> AppController::runPrewarmCancel(QPointer<AppController> self,
                                                  std::vector<std::shared_ptr<PrewarmRun>> cancelled)
{
    const std::shared_ptr<FirmwarePrewarming> prewarm = self->m_engines.prewarm;
    auto cancelling = prewarm->cancel();
    co_await std::move(cancelling);
    if (!self)
        co_return;
    self->setFirmwarePrewarmState(FirmwarePrewarmState());
    // When the run completed first, its "ready" banner is the true one.
    const bool completed = std::any_of(cancelled.begin(), cancelled.end(),
                                       [](const std::shared_ptr<PrewarmRun> &run) { return run->completed; });
    if (!completed)
        self->showNotice(kPrewarmSkipped, BannerNoticeKind::info);
}
