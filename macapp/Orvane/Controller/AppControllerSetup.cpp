// Setup driving: the nine-step run with its progress, cancel and pause card,
// the update of an existing workspace, and what follows each of them.

#include "Controller/AppController.h"

#include "Controller/CompletionNotifier.h"
#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Foundation/DesktopTexts.h"
#include "Setup/InstallerDownloader.h"
#include "Setup/SetupProgressEstimator.h"
#include "Updates/FirmwareLibrarySnapshot.h"

#include <QDateTime>
#include <QDir>

namespace {

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Rethrowing is how the type behind the pointer is found out. The pointer must not be null, which
// the caller ensures by handling success first.
bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

void AppController::startSetupNow()
{
    // runSetupFlow raises the first flag before it waits for anything, so a second request already
    // stops here.
    if (m_isSettingUp || m_isCancellingSetup)
        return;
    auto flow = runSetupFlow(false);
    Q_UNUSED(flow);
}

void AppController::requestCancelSetup()
{
    if (!m_isSettingUp || m_isCancellingSetup)
        return;
    // Stopping during the .NET installation needs the user's consent, so only the question is
    // raised; the other steps are cancelled at once.
    if (isCurrentlyInstallingDotNet()) {
        setShowCancelDotNetConfirmation(true);
        return;
    }
    cancelSetup();
}

// Only asks the run to stop. The flags stay up until runSetupTask has seen the cancellation and
// cleaned up.
void AppController::cancelSetup()
{
    // Comes before the test, so the question also disappears when setup has ended while it was
    // open.
    setShowCancelDotNetConfirmation(false);
    if (!m_isSettingUp || m_isCancellingSetup)
        return;
    setIsCancellingSetup(true);
    if (m_setupTask)
        m_setupTask->cancel();
}

void AppController::retryLocalAuthRepair()
{
    // The repair changes the workspace that a session uses, so it must not run beside one, nor
    // beside another repair.
    if (m_isRepairingLocalAuth || isAnyNSPSessionActive())
        return;
    auto repair = runPrefixRepair(false);
    Q_UNUSED(repair);
}

void AppController::updateSetupProgress()
{
    m_completionNotifier->updateDockProgress(
        SetupProgressEstimator::overallProgress(m_setupSteps, m_engines.clock->wallNow()).fraction);
}

// Puts the controller into the setup state, then runs the steps. Everything up to the wait happens
// within the call, so callers find the flags set when it returns.
QCoro::Task<void> AppController::runSetupFlow(bool autoOpenAfterward)
{
    setIsSettingUp(true);
    setIsCancellingSetup(false);
    setSetupError(std::nullopt);
    setSetupErrorInfo(std::nullopt);
    setScreen(Screen::setup);
    m_completionNotifier->requestPermissionIfNeeded();
    updateSetupProgress();

    const CancellationToken token;
    // The member and the run hold copies of one token, which is how cancelSetup reaches the run.
    m_setupTask = token;
    auto task = runSetupTask(this, m_engines.setup, token, autoOpenAfterward);
    co_await std::move(task);
}

// The shared end of a cancelled and a failed run. It returns the size of the partial download
// found on disk, which both callers use for their message.
std::optional<qint64> AppController::endUnfinishedSetup()
{
    const std::optional<qint64> saved = InstallerDownloader::savedPartialDownloadBytes(
        QDir(m_config.appSupportDirectory()).filePath(QStringLiteral("downloads")));
    setSavedPartialDownloadBytes(saved);
    setIsSettingUp(false);
    setIsCancellingSetup(false);
    m_setupTask.reset();
    // An empty value takes the progress bar away. The setup flag is already down, so a late step
    // report cannot bring it back.
    m_completionNotifier->updateDockProgress(std::nullopt);
    return saved;
}

// Runs all steps and handles the three ways they can end: success refreshes the state and goes on
// to NSP or to background work, a cancellation shows the pause card, and any other error shows a
// failure card.
QCoro::Task<void> AppController::runSetupTask(AppController *self, std::shared_ptr<WorkspaceSetup> setup,
                                              CancellationToken token, bool autoOpenAfterward)
{
    const QPointer<AppController> weak(self);
    // Reports may come from any thread; each becomes one step of the main
    // thread's work, dropped once the controller is gone. A report that lands
    // after the run has ended draws no bar, which nothing would remove.
    const WorkspaceSetup::StepUpdate onStepUpdate = [weak](SetupStepID id, SetupStepStatus status) {
        onMainThread(weak, [id, status = std::move(status)](AppController &controller) {
            controller.updateSetupStep(id, status);
            if (controller.m_isSettingUp)
                controller.updateSetupProgress();
        });
    };

    // C++ allows no co_await inside a catch block, so the exception is kept here and the branches
    // below can wait as they need.
    std::exception_ptr failure;
    try {
        auto run = setup->runAll(onStepUpdate, token);
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    // The run holds the controller while it lasts; one destroyed meanwhile
    // (only ever at the end of a test or of the program) is left alone.
    if (!weak)
        co_return;

    if (!failure) {
        // Lowered before the refresh, so a step report arriving during that wait no longer draws
        // progress.
        self->setIsSettingUp(false);
        self->setIsCancellingSetup(false);
        self->m_setupTask.reset();
        self->setSetupError(std::nullopt);
        self->setSetupErrorInfo(std::nullopt);
        self->m_completionNotifier->notifySetupCompleted();
        // The ready screen, canLaunchNSP and the background work rely on what this refresh finds,
        // so it has to finish first.
        auto refresh = self->refreshStateAsync();
        co_await std::move(refresh);
        if (!weak)
            co_return;
        self->setScreen(Screen::ready);
        // Opening NSP takes the place of the background work, which would otherwise compete with
        // it.
        if (autoOpenAfterward && self->canLaunchNSP()) {
            self->openNSP();
            co_return;
        }
        self->startBackgroundWorkAfterSetup(autoOpenAfterward);
        co_return;
    }

    if (isCancellation(failure)) {
        self->m_logStore->log(QStringLiteral("Setup cancelled; stopping Wine background processes..."),
                              QStringLiteral("setup.log"));
        // Both setup flags are still up during this wait, so no new run can start while the Wine
        // processes are being stopped.
        auto kill = setup->killWineserver(QStringLiteral("setup.log"));
        co_await std::move(kill);
        if (!weak)
            co_return;
        const std::optional<qint64> saved = self->endUnfinishedSetup();
        // With a saved download the text tells of the bytes kept; without such a suffix it falls
        // back to the resume hint.
        const QString message = QStringLiteral("Setup was stopped.")
                                + AppErrorMapper::savedBytesSuffix(saved).value_or(
                                    QStringLiteral(" You can resume from the last completed step."));
        self->setSetupErrorInfo(AppErrorInfo{QStringLiteral("Setup paused"), message, std::nullopt,
                                             QStringLiteral("Resume Setup")});
        self->setSetupError(message);
        co_return;
    }

    // Called first, because the card needs the saved byte count it returns.
    const std::optional<qint64> saved = self->endUnfinishedSetup();
    const AppErrorInfo info = AppErrorMapper::fromSetupError(failure, saved, self->errorSites());
    self->setSetupErrorInfo(info);
    self->setSetupError(info.message);
    self->announceForVoiceOver(info.title + QStringLiteral(". ") + info.message);
}

// Picks one follow-up job: the data check when firmware files are missing or the library is
// already built, and the prewarm otherwise.
void AppController::startBackgroundWorkAfterSetup(bool autoOpenAfterward)
{
    if (m_screen != Screen::ready || !m_engineReady)
        return;
    if (autoOpenAfterward)
        logLine(QStringLiteral("--auto-open after setup skipped: ") + launchBlockedReason());
    const FirmwareLibrarySnapshot library = FirmwareLibrarySnapshot::scan(m_config);
    // Both library files must exist and hold data. With sizes 4096 and none, the second counts as
    // 0 and the library as not built; 12 firmware files then lead to the prewarm, 0 to the data
    // check.
    const bool libraryBuilt = library.fwLibSize.value_or(0) != 0 && library.hdefLibNexSize.value_or(0) != 0;
    // Without firmware files there is nothing to index yet; the data check
    // brings them.
    if (library.nexCount < 1 || libraryBuilt)
        startBackgroundUpdaterIfEnabled(true);
    else
        startFirmwarePrewarm(true);
}

// Updates an existing workspace, then opens NSP if asked to and possible, or else starts the
// background updater. It uses members after its waits, so the guarded pointer is tested before it
// goes on.
QCoro::Task<void> AppController::runPrefixRepair(bool autoOpenAfterward)
{
    setIsRepairingLocalAuth(true);
    setLocalAuthRepairError(std::nullopt);
    setLocalAuthRepairErrorInfo(std::nullopt);
    logLine(QStringLiteral("Existing workspace needs update (localAuth=") + boolText(m_localAuthReady)
            + QStringLiteral(", fontsAndDisplay=") + boolText(m_fontsAndDisplayReady)
            + QStringLiteral(", dialogPolicy=") + boolText(m_dialogPolicyReady)
            + QStringLiteral("); starting automatic update..."));

    const QPointer<AppController> self(this);
    const std::shared_ptr<WorkspaceSetup> setup = m_engines.setup;
    std::exception_ptr failure;
    bool altered = false;
    try {
        auto repair = setup->repairPrefixIfNeeded();
        altered = co_await std::move(repair);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Lowered before the outcome is looked at, so neither ending can leave the repair marked as
    // running.
    setIsRepairingLocalAuth(false);

    if (failure) {
        const AppErrorInfo info = AppErrorMapper::fromRepairError(failure);
        setLocalAuthRepairErrorInfo(info);
        setLocalAuthRepairError(info.message);
        logLine(QStringLiteral("Prefix repair FAILED: ") + userDescription(failure));
        // A failed repair may still have changed something, so the ready flags are read again here
        // too.
        auto refresh = refreshStateAsync();
        co_await std::move(refresh);
        co_return;
    }

    auto refresh = refreshStateAsync();
    co_await std::move(refresh);
    if (!self)
        co_return;
    if (altered)
        showNotice(DesktopTexts::kDisplayRepairDone, BannerNoticeKind::info);
    // Judged after the refresh. When NSP cannot be opened, the request falls through to the
    // background updater.
    if (autoOpenAfterward && canLaunchNSP())
        openNSP();
    else if (m_screen == Screen::ready && m_engineReady)
        startBackgroundUpdaterIfEnabled(true);
}
