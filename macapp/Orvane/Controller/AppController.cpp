/*
 * Builds the engines, reads the workspace's state off the main thread and turns it into the
 * observable properties that decide which screen shows and what may be launched. The constructor
 * gives a first synchronous state and starts one refresh; onAppear() then starts the monitors, the
 * ticker and the start-up coroutine, which picks one course from the snapshot and the arguments.
 * Coroutines hold the controller through a QPointer and test it again after each wait, since it
 * can be destroyed while they are suspended. Timers are ended through cancellation tokens, and
 * shutdown cancels its list of them before tearing the engines down.
 */
#include "Controller/AppController.h"

#include "Controller/AppLocationChecker.h"
#include "Controller/CompletionNotifier.h"
#include "Foundation/BackgroundWork.h"
#include "Foundation/InstallMetadata.h"
#include "Foundation/LogStore.h"
#include "Foundation/NestedEventLoop.h"
#include "Foundation/WineserverOwnership.h"
#include "Foundation/AppSettings.h"
#include "Setup/InstallerDownloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

namespace {

const QString kAutoSetupFlag = QStringLiteral("--auto-setup");
const QString kAutoOpenFlag = QStringLiteral("--auto-open");
const QString kCheckUpdatesNowFlag = QStringLiteral("--check-updates-now");
const QString kPrewarmNowFlag = QStringLiteral("--prewarm-now");

// The workspace, .NET, NSP, the updater and the datalog viewer are in place
// and a USB shim is there; the rest is the repair's business.
bool isCoreInstallationComplete(const SetupSnapshot &snapshot)
{
    // Looser than the step list on purpose of the shim: a shim file that is present but not
    // installed passes here, while isStepDone still reports installUSBShim as not done. The ready
    // screen can therefore show with that step pending.
    return snapshot.prefixExists && snapshot.dotNet48Ready && snapshot.nspInstalled && snapshot.updaterInstalled
           && snapshot.dlvInstalled && (snapshot.shimInstalled || snapshot.shimFilePresent);
}

bool isStepDone(const SetupSnapshot &snapshot, SetupStepID id)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a step is added. The false below serves values outside the enumeration.
    switch (id) {
    case SetupStepID::initializePrefix: return snapshot.prefixExists;
    case SetupStepID::downloadAndExtract: return snapshot.msisExtracted;
    case SetupStepID::installDotNet48: return snapshot.dotNet48Ready;
    case SetupStepID::installNSP: return snapshot.nspInstalled;
    case SetupStepID::installUpdater: return snapshot.updaterInstalled;
    case SetupStepID::enableLocalSignIn: return snapshot.localAuthInstalled;
    case SetupStepID::installDLV: return snapshot.dlvInstalled;
    case SetupStepID::installUSBShim: return snapshot.shimInstalled;
    case SetupStepID::configureFontsAndDisplay: return snapshot.fontsAndDisplayReady;
    }
    return false;
}

// What one refresh finds on disk, off the main thread.
struct WorkspaceInspection {
    SetupSnapshot snapshot;
    bool hasCachedInstaller = false;
    std::optional<qint64> savedPartialBytes;
    std::optional<QString> nspVersion;
};

// The engines are taken by value, so the coroutine's frame shares their ownership and they outlive
// a wait that gives up early. The steps run one after another: the pre-warm is cancelled first,
// then the updater stops, then the session.
QCoro::Task<void> runTeardown(std::shared_ptr<FirmwarePrewarming> prewarm, std::shared_ptr<BackgroundUpdating> updater,
                              std::shared_ptr<SessionLaunching> session)
{
    try {
        co_await prewarm->cancel();
        co_await updater->stopAll(false);
        co_await session->stopAll(true);
    } catch (...) {
        // The application is terminating; what is left stays undone.
    }
}

} // namespace

QString screenName(Screen screen)
{
    return screen == Screen::ready ? QStringLiteral("ready") : QStringLiteral("setup");
}

AppController::AppController(EngineConfig config, std::shared_ptr<AppSettings> defaults,
                             std::shared_ptr<PowerSourceProviding> powerSourceProvider, ControllerEngines engines,
                             QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_defaults(std::move(defaults)), m_engines(std::move(engines))
{
    // Assigned directly, without a signal: nothing can be connected to the object yet.
    m_setupSteps = pendingSetupSteps();
    // The order of these lines matters. The setup engine takes the log store, and
    // completeWithSystemEngines fills the empty members of m_engines that the power monitor, the
    // notifier and the lines below use. The `engines` parameter has been moved from, so only
    // m_engines may be read here.
    m_logStore = std::make_shared<LogStore>(m_config.logsDirectory(), LogStore::kDefaultMaxLogBytes);
    m_setupEngine = std::make_unique<SetupEngine>(m_config, m_logStore, WineRunner(m_config, m_logStore));
    completeWithSystemEngines(m_engines, m_config, m_logStore, m_defaults);
    m_powerMonitor = std::make_unique<PowerSourceMonitor>(powerSourceProvider, m_engines.powerNotifier);
    m_completionNotifier =
        std::make_unique<CompletionNotifier>(m_engines.desktop, QStringLiteral(ORVANE_BUNDLE_IDENTIFIER));

    // Only the first key is tested for presence; the other two read false when absent.
    m_keepHaltechUpdatesReady = m_defaults->boolValue(AppSettingsKeys::kKeepHaltechUpdatesReady, true);
    m_updatesOnlyOnPower = m_defaults->boolValue(AppSettingsKeys::kUpdatesOnlyOnPower, false);
    m_wifiAlwaysExposeAdapter = m_defaults->boolValue(AppSettingsKeys::kWifiAlwaysExposeAdapter, false);
    m_hasUpdaterTool = m_engines.updater->hasUpdaterTool();
    m_engines.wifi->setAlwaysExposeAdapter(m_wifiAlwaysExposeAdapter);
    m_engines.wifi->syncStateFile();
    m_currentPowerSource = powerSourceProvider->currentPowerSource();

    // The engines are shared and may outlive the controller, so their callbacks hold this guarded
    // pointer, which reads null once the controller is destroyed.
    const QPointer<AppController> self(this);
    // Answers true only when NSP is running and the published ECU state is Connected; a destroyed
    // controller answers false.
    m_engines.wifi->setIsNSPActivelyConnectedProvider([self] {
        return self && self->m_isNSPRunning
               && std::holds_alternative<ECUConnectionState::Connected>(self->m_ecuState.value);
    });
    m_engines.wifi->setOnStatusChange([self](const WiFiECUStatus &status) {
        if (!self)
            return;
        // The new status is stored first, so that the connection state is recomputed with it in
        // place.
        self->setWifiStatus(status);
        self->recomputeECUState();
    });

    loadInstallMetadata();
    // Synchronous, so engineReady and the missing components are already right when the
    // constructor returns; the slower workspace inspection follows through the event loop.
    refreshFastState();
    // The coroutine starts running at this call. Dropping the task object does not cancel it,
    // which is why the result can be ignored here and at the similar calls below.
    auto initialRefresh = refreshStateAsync();
    Q_UNUSED(initialRefresh);
}

AppController::~AppController() = default;

void AppController::loadInstallMetadata()
{
    // A time that is absent or does not parse leaves its member empty, which the rest of the
    // controller reads as "not done yet". A valid check time also gives the data state its first
    // value, upToDate with that date. The fields are written without signals.
    const InstallMetadata record =
        InstallMetadata::load(QDir(m_config.appSupportDirectory()).filePath(InstallMetadata::kFileName));
    if (record.lastHaltechDataCheckISO8601) {
        if (const auto date = InstallMetadata::parseTime(*record.lastHaltechDataCheckISO8601)) {
            m_lastHaltechDataCheck = *date;
            m_haltechDataState = HaltechDataState::upToDate(*date);
        }
    }
    if (record.lastFirmwarePrewarmISO8601) {
        if (const auto date = InstallMetadata::parseTime(*record.lastFirmwarePrewarmISO8601))
            m_lastFirmwarePrewarm = *date;
    }
}

// ---- published state ----

void AppController::notifyChangedInPlace(void (AppController::*changed)())
{
    Q_EMIT(this->*changed)();
    Q_EMIT derivedStateChanged();
}

void AppController::updateSetupStep(SetupStepID id, const SetupStepStatus &status)
{
    // An id that is not in the list changes nothing, yet the list's observers are still notified.
    for (SetupStepProgress &step : m_setupSteps) {
        if (step.id == id) {
            step.status = status;
            break;
        }
    }
    notifyChangedInPlace(&AppController::setupStepsChanged);
}

bool AppController::isAnyNSPSessionActive() const
{
    // Counts an orphan as a session too: the workspace is in use although this run did not start
    // NSP.
    return m_isNSPRunning || m_isStartingNSP || m_isClosingNSP || m_orphanNSPDetected;
}

bool AppController::canLaunchNSP() const
{
    // Each condition has its counterpart in launchBlockedReason(), in the same order. A new one
    // belongs in both, otherwise a refused launch is logged as "screen=ready". The screen itself
    // is not tested, so callers that care about it check it separately.
    return m_engineReady && !m_isResetting && !m_isRepairingLocalAuth && !m_isStartingNSP && !m_isClosingNSP
           && !m_isNSPRunning && !m_orphanNSPDetected;
}

QString AppController::launchBlockedReason() const
{
    // The first match wins. With NSP starting while an orphan is also detected, the answer is "NSP
    // already starting".
    if (!m_engineReady)
        return QStringLiteral("engine not ready");
    if (m_isResetting)
        return QStringLiteral("reinstall in progress");
    if (m_isRepairingLocalAuth)
        return QStringLiteral("sign-in repair in progress");
    if (m_isStartingNSP)
        return QStringLiteral("NSP already starting");
    if (m_isClosingNSP)
        return QStringLiteral("NSP closing");
    if (m_isNSPRunning)
        return QStringLiteral("NSP already running");
    if (m_orphanNSPDetected)
        return QStringLiteral("orphan NSP running");
    return QStringLiteral("screen=") + screenName(m_screen);
}

bool AppController::canOpenDatalogViewer() const
{
    // No session flag is tested, so the viewer can be opened while NSP runs.
    return m_engineReady && !m_isResetting && !m_isRepairingLocalAuth
           && m_config.datalogViewerWindowsPath().has_value();
}

bool AppController::canCheckHaltechDataNow() const
{
    // Stricter than the launch gate: besides a ready workspace it wants no NSP session of any
    // kind, no pre-warm running and no data check already under way.
    return m_hasUpdaterTool && m_screen == Screen::ready && m_engineReady && !m_isResetting && !m_isRepairingLocalAuth
           && !m_firmwarePrewarmState.is<FirmwarePrewarmState::Running>() && !isAnyNSPSessionActive()
           && !m_haltechDataState.isBusy();
}

bool AppController::isCurrentlyInstallingDotNet() const
{
    // Outside a setup run the step list only mirrors what was found on disk, so the answer is
    // false without looking at it.
    if (!m_isSettingUp)
        return false;
    for (const SetupStepProgress &step : m_setupSteps) {
        if (step.id == SetupStepID::installDotNet48)
            return step.status.isRunning();
    }
    return false;
}

// ---- banner, announcements, ticker ----

BannerNoticeKind AppController::inferNoticeKind(const QString &message)
{
    const QString lower = message.toLower();
    // Error words are tried before warning words, so "Could not close NSP, it is still open" is an
    // error although it also holds "still open". These are plain substring matches on the
    // lowercased text; a message that contains such a word by chance needs an explicit kind.
    for (const char *word : {"could not", "failed", "error"}) {
        if (lower.contains(QLatin1String(word)))
            return BannerNoticeKind::error;
    }
    for (const char *word : {"still open", "warning", "force quit"}) {
        if (lower.contains(QLatin1String(word)))
            return BannerNoticeKind::warning;
    }
    return BannerNoticeKind::info;
}

void AppController::showNotice(const QString &message)
{
    showNotice(message, std::optional<BannerNoticeKind>());
}

void AppController::showNotice(const QString &message, BannerNoticeKind kind)
{
    // The explicit optional selects the overload that does the work. Passing `kind` as it is would
    // match this same function again and recurse without end.
    showNotice(message, std::optional<BannerNoticeKind>(kind));
}

namespace {

QCoro::Task<void> runNoticeTimer(QPointer<AppController> self, std::shared_ptr<Clock> clock,
                                 CancellationToken token, std::function<void(AppController &)> clear)
{
    // Cancellation may end the sleep with an exception or arrive just after it ended normally.
    // Both cases meet at the token test below, so a cancelled timer does not touch the banner.
    try {
        co_await clock->sleep(std::chrono::milliseconds(AppController::kInfoBannerMs), token);
    } catch (const CancelledError &) {
    }
    if (token.isCancelled() || !self)
        co_return;
    clear(*self);
}

} // namespace

void AppController::showNotice(const QString &message, std::optional<BannerNoticeKind> kind)
{
    const BannerNoticeKind resolved = kind.value_or(inferNoticeKind(message));
    setActiveBanner(BannerNotice{message, resolved});
    announceForVoiceOver(message);
    // The pending timer belongs to the previous banner. Without this, an info notice at 0 s
    // followed by an error at 4 s would take the error away at 6 s.
    if (m_noticeTask) {
        m_noticeTask->cancel();
        m_noticeTask.reset();
    }
    // Warnings and errors get no timer and stay until they are dismissed or replaced by another
    // notice.
    if (resolved != BannerNoticeKind::info)
        return;
    m_noticeTask = CancellationToken();
    auto timer = runNoticeTimer(QPointer<AppController>(this), m_engines.clock, *m_noticeTask,
                                [](AppController &controller) { controller.setActiveBanner(std::nullopt); });
    Q_UNUSED(timer);
}

void AppController::dismissNotice()
{
    // Cancelled along with the banner, so that the old timer cannot clear a notice shown later.
    if (m_noticeTask) {
        m_noticeTask->cancel();
        m_noticeTask.reset();
    }
    setActiveBanner(std::nullopt);
}

void AppController::announceForVoiceOver(const QString &text)
{
    // The hook is optional; when it is empty, announcements are dropped silently.
    if (m_engines.announce)
        m_engines.announce(text);
}

namespace {

QCoro::Task<void> runRelativeTimeTicker(QPointer<AppController> self, std::shared_ptr<Clock> clock,
                                        CancellationToken token, std::function<void(AppController &)> tick)
{
    // Only the token ends this loop. It is tested before the sleep and again after it, because a
    // cancelled sleep must not produce one more tick.
    for (;;) {
        if (token.isCancelled())
            co_return;
        try {
            co_await clock->sleep(std::chrono::milliseconds(AppController::kRelativeTimeTickMs), token);
        } catch (const CancelledError &) {
        }
        if (token.isCancelled())
            co_return;
        if (self)
            tick(*self);
    }
}

} // namespace

void AppController::startRelativeTimeTicker()
{
    // A second call replaces the running ticker; two loops would advance the counter twice in each
    // period.
    if (m_relativeTimeRefreshTask)
        m_relativeTimeRefreshTask->cancel();
    m_relativeTimeRefreshTask = CancellationToken();
    auto ticker = runRelativeTimeTicker(QPointer<AppController>(this), m_engines.clock, *m_relativeTimeRefreshTask,
                                        [](AppController &controller) {
                                            // The number itself carries no time. Its change signal
                                            // is what makes observers work out their relative
                                            // times again, every 30 seconds.
                                            ++controller.m_relativeTimeTick;
                                            controller.notifyChangedInPlace(&AppController::relativeTimeTickChanged);
                                        });
    Q_UNUSED(ticker);
}

// ---- refresh ----

void AppController::refreshFastState()
{
    // The list must be set first, since readiness is derived from the stored member: the engine is
    // ready exactly when nothing is missing.
    setMissingEngineComponents(m_config.missingEngineComponents());
    setEngineReady(m_missingEngineComponents.isEmpty());
}

QCoro::Task<SetupSnapshot> AppController::refreshStateAsync()
{
    const QPointer<AppController> self(this);
    refreshFastState();
    // Taken on the main thread before the wait, so numbers follow the order in which refreshes
    // began. If refresh 1 is slow and refresh 2 publishes first, the published number is 2, and 1
    // > 2 fails when the first one ends, so its older result is not published.
    const quint64 generation = ++m_refreshGeneration;
    auto inspectWorkspace = m_engines.inspectWorkspace;
    // The worker gets copies of the engine, the inspection function and the path, so it does not
    // reach into the controller, which may be destroyed meanwhile.
    const SetupEngine setup = *m_setupEngine;
    const QString downloads = QDir(m_config.appSupportDirectory()).filePath(QStringLiteral("downloads"));
    auto inspect = [inspectWorkspace, setup, downloads] {
        WorkspaceInspection found;
        found.snapshot = inspectWorkspace();
        found.hasCachedInstaller = InstallerDownloader::findCachedInstaller(downloads).has_value();
        found.savedPartialBytes = InstallerDownloader::savedPartialDownloadBytes(downloads);
        found.nspVersion = setup.detectNSPVersion();
        return found;
    };
    const WorkspaceInspection found = co_await runInBackground<WorkspaceInspection>(std::move(inspect));
    // An inspection that began before one already published is older news.
    if (self && generation > m_publishedRefreshGeneration) {
        m_publishedRefreshGeneration = generation;
        applyOfflineSnapshot(found.snapshot, found.hasCachedInstaller, found.savedPartialBytes, found.nspVersion);
    }
    // The caller receives its own inspection even when a newer one kept it from being published,
    // so the snapshot and the properties can differ.
    co_return found.snapshot;
}

void AppController::applyOfflineSnapshot(const SetupSnapshot &snapshot, std::optional<bool> hasCachedInstallerOverride,
                                         std::optional<qint64> savedPartialBytes, std::optional<QString> nspVersion)
{
    const QString downloads = QDir(m_config.appSupportDirectory()).filePath(QStringLiteral("downloads"));
    const bool cached =
        hasCachedInstallerOverride.value_or(InstallerDownloader::findCachedInstaller(downloads).has_value());
    // Packages that are already extracted count as a cached installer, even when the downloaded
    // file is gone.
    setHasCachedInstaller(snapshot.msisExtracted || cached);
    // An empty argument means "not supplied" here, so the downloads folder is read again; the NSP
    // version below is treated the same way.
    setSavedPartialDownloadBytes(savedPartialBytes ? savedPartialBytes
                                                   : InstallerDownloader::savedPartialDownloadBytes(downloads));
    // Ready and failed are not opposites. Both are false when the package is not installed, or
    // when the self-check has given neither result.
    setLocalAuthReady(snapshot.localAuthInstalled && snapshot.localSignInCheck == LocalSignInCheck::works);
    setLocalAuthFailed(snapshot.localAuthInstalled && snapshot.localSignInCheck == LocalSignInCheck::fails);
    setFontsAndDisplayReady(snapshot.fontsAndDisplayReady);
    setSetupLogPixels(snapshot.setupLogPixels);
    setDialogPolicyReady(snapshot.dialogPolicyReady);
    // A running setup owns the step list.
    if (!m_isSettingUp)
        applySnapshotToSteps(snapshot);
    setNspVersion(nspVersion ? nspVersion : m_setupEngine->detectNSPVersion());
    // The live session or the keep-alive owns the updater state while they run.
    if (!m_isNSPRunning && !m_isKeepAliveRunning)
        setUpdaterState(snapshot.updaterInstalled ? UpdaterServiceState::stopped : UpdaterServiceState::notInstalled);
    // The session is tested first, so an incomplete inspection cannot pull the ready screen away
    // from a running NSP. A complete core still shows the setup screen while a setup run is
    // working on its remaining steps.
    if (isAnyNSPSessionActive())
        setScreen(Screen::ready);
    else if (isCoreInstallationComplete(snapshot))
        setScreen(m_isSettingUp ? Screen::setup : Screen::ready);
    else
        setScreen(Screen::setup);
}

void AppController::applySnapshotToSteps(const SetupSnapshot &snapshot)
{
    // The list is rebuilt from the disk's state alone: whatever status a step had before, a
    // failure included, becomes completed or pending.
    QList<SetupStepProgress> steps;
    for (SetupStepID id : SetupStepIDs::allCases) {
        steps.append(SetupStepProgress{id, isStepDone(snapshot, id) ? SetupStepStatus::completed(true, std::nullopt)
                                                                    : SetupStepStatus::pending()});
    }
    setSetupSteps(steps);
}

// ---- first appearance and start-up ----

void AppController::onAppear()
{
    // The window can appear more than once in a run; later appearances only refresh, so monitors
    // and start-up work are not started twice.
    if (m_hasHandledLaunch) {
        auto refresh = refreshStateAsync();
        Q_UNUSED(refresh);
        return;
    }
    setHasHandledLaunch(true);
    if (AppLocationChecker::needsMoveToApplications(*m_engines.applicationFolder))
        setShowMoveToApplicationsPrompt(true);
    // A supplied argument list, even an empty one, replaces the process's own.
    const QStringList arguments = m_engines.arguments.value_or(QCoreApplication::arguments());
    const QPointer<AppController> self(this);
    m_powerMonitor->start([self](PowerSource source) {
        if (self)
            self->handlePowerSourceChange(source);
    });
    m_engines.wifi->start();
    startRelativeTimeTicker();
    auto startup = runStartup(self, arguments);
    Q_UNUSED(startup);
}

QCoro::Task<void> AppController::runStartup(QPointer<AppController> self, QStringList arguments)
{
    // Start-up takes the first course that applies: follow an orphan, repair the workspace, set it
    // up, open NSP, and last the background work. The first four end the coroutine, so --auto-open
    // is passed on to the repair and the setup for them to honour afterwards.
    if (!self)
        co_return;
    const bool autoSetup = arguments.contains(kAutoSetupFlag);
    const bool autoOpen = arguments.contains(kAutoOpenFlag);
    const bool checkUpdatesNow = arguments.contains(kCheckUpdatesNowFlag);
    const bool prewarmNow = arguments.contains(kPrewarmNowFlag);

    auto refresh = self->refreshStateAsync();
    const SetupSnapshot snapshot = co_await std::move(refresh);
    if (!self)
        co_return;
    const EngineConfig &config = self->m_config;
    // The program's entry has logged the start, with the build's type, when
    // the process began.
    if (!self->m_hasUpdaterTool)
        self->logLine(QStringLiteral("Haltech data updates are not available: this installation has no updater tool (")
                      + config.updaterCLIExecutable() + QStringLiteral(")"));

    // Copied for the pool's thread, which then needs nothing from the controller. The removal is
    // not awaited, as it can take long and nothing below depends on it.
    const QString workspaceParent = config.appSupportDirectory();
    QThreadPool::globalInstance()->start([workspaceParent] { removeStaleWorkspaces(workspaceParent); });

    // Both values are handed over before any path below can start the updater or a session.
    self->m_engines.updater->setLastCheckedDate(self->m_lastHaltechDataCheck);
    self->m_engines.session->setKeepPrefixAliveOnNSPExit(self->m_keepHaltechUpdatesReady);

    // Asked before any repair or setup, because an NSP left from an earlier run may still be using
    // this workspace.
    auto findOrphans = self->m_engines.findOrphanNSPPIDs(config.wineRoot(), config.prefixDirectory());
    const std::vector<qint32> orphans = co_await std::move(findOrphans);
    if (!self)
        co_return;
    if (!orphans.empty()) {
        // Only the first process found is tracked, even if the search returns several.
        const qint32 pid = orphans.front();
        self->logLine(QStringLiteral("Detected already-running orphan NSP pid=") + QString::number(pid)
                      + QStringLiteral("; skipping startup repair."));
        self->setOrphanNSPPID(pid);
        self->setOrphanNSPDetected(true);
        self->startOrphanMonitor(pid);
        co_return;
    }
    // The gates are read again here rather than taken from the snapshot: other work on the main
    // thread may have changed them during the two waits.
    if (snapshot.needsPrefixRepair() && self->m_engineReady && !self->isAnyNSPSessionActive()) {
        auto repair = self->runPrefixRepair(autoOpen);
        co_await std::move(repair);
        co_return;
    }
    if (autoSetup && self->m_screen == Screen::setup) {
        auto setup = self->runSetupFlow(autoOpen);
        co_await std::move(setup);
        co_return;
    }
    if (autoOpen && self->m_screen == Screen::ready && self->canLaunchNSP()) {
        // The updater is started before NSP and without an immediate check, so that opening NSP
        // does not begin with a data check.
        if (self->m_keepHaltechUpdatesReady)
            self->startBackgroundUpdaterIfEnabled(false);
        self->openNSP();
        co_return;
    }
    if (self->m_screen == Screen::ready && self->m_engineReady) {
        // Reached with --auto-open only when the launch gate refused, since the branch above
        // returns otherwise. The log then names the blocking state, for example "reinstall in
        // progress".
        if (autoOpen)
            self->logLine(QStringLiteral("--auto-open skipped: ") + self->launchBlockedReason());
        // --prewarm-now takes precedence over --check-updates-now. The argument is true when no
        // earlier pre-warm time was recorded, which marks this as the first run.
        if (prewarmNow)
            self->startFirmwarePrewarm(!self->m_lastFirmwarePrewarm.has_value());
        else if (checkUpdatesNow) {
            if (self->canCheckHaltechDataNow())
                self->checkHaltechDataNow();
        } else {
            self->startBackgroundUpdaterIfEnabled(true);
        }
    }
}

QList<SetupStepProgress> AppController::pendingSetupSteps()
{
    QList<SetupStepProgress> steps;
    for (SetupStepID id : SetupStepIDs::allCases)
        steps.append(SetupStepProgress{id, SetupStepStatus::pending()});
    return steps;
}

void AppController::removeWorkspaceEntry(const QString &path)
{
    // A link is only unlinked: what it points at is not the workspace's.
    const QFileInfo info(path);
    // isDir() follows links, so a link to a folder answers true. Without the second test the
    // recursive removal would empty the folder it points at.
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

void AppController::removeStaleWorkspaces(const QString &folder)
{
    const QDir dir(folder);
    // The hidden filter is essential: the names looked for begin with a dot and would not be
    // listed without it. Excluding "." and ".." keeps the folder itself and its parent out of the
    // list.
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (!name.startsWith(kDeletingPrefix))
            continue;
        // A failed removal is left for the next start.
        removeWorkspaceEntry(dir.filePath(name));
    }
}

void AppController::handlePowerSourceChange(PowerSource source)
{
    // The source is published first, so the policy is evaluated with the new value already in
    // place.
    setCurrentPowerSource(source);
    evaluatePowerPolicyChange();
}

// ---- shutdown ----

bool AppController::wineserverBelongsToThisRun() const
{
    // A missing tag counts as not belonging to this run.
    const std::optional<QString> tag = WineserverOwnership::readOwnerTag(m_config.appSupportDirectory());
    return tag && *tag == WineserverOwnership::currentOwnerTag();
}

bool AppController::isBusyForShutdown() const
{
    return m_isNSPRunning || m_isStartingNSP || m_isUSBHelperRunning || m_isKeepAliveRunning
           || m_haltechDataState.isBusy() || m_firmwarePrewarmState.is<FirmwarePrewarmState::Running>();
}

void AppController::shutdownForTermination()
{
    // The sources of new events are stopped before the timers and the engines, so that they do not
    // start fresh work during the teardown.
    m_powerMonitor->stop();
    m_engines.wifi->stop();
    for (std::optional<CancellationToken> *task :
         {&m_updateScheduleTask, &m_relativeTimeRefreshTask, &m_windowWaitTask, &m_orphanMonitorTask}) {
        if (*task) {
            (*task)->cancel();
            task->reset();
        }
    }
    m_completionNotifier->updateDockProgress(std::nullopt);
    // Quitting is immediate when nothing is active and the wineserver is not this run's. An idle
    // controller whose wineserver carries this run's tag still goes through the teardown.
    if (!isBusyForShutdown() && !wineserverBelongsToThisRun())
        return;

    // The engines' coroutines run on this thread's event loop, so the wait
    // turns the loop instead of blocking it; the teardown holds the engines,
    // never the controller.
    auto teardown = runTeardown(m_engines.prewarm, m_engines.updater, m_engines.session);
    // Waits at most 4000 ms. Because the loop turns meanwhile, other events can be delivered to
    // the controller before this call returns.
    waitOnNestedEventLoop(std::move(teardown), std::chrono::milliseconds(kShutdownWaitMs));
}

// ---- helpers ----

void AppController::logLine(const QString &message, const QString &file) const
{
    m_logStore->log(message, file);
}

bool AppController::saveSetting(const QString &key, bool value)
{
    if (m_defaults->setValue(key, value))
        return true;
    // The key goes to the log, while the user sees the general message. The kind is given
    // explicitly, so it does not depend on the words in that text.
    logLine(QStringLiteral("Could not save the setting ") + key + QStringLiteral("; it keeps its stored value."));
    showNotice(AppSettings::kNotSavedMessage, BannerNoticeKind::warning);
    return false;
}

void AppController::onMainThread(QPointer<AppController> self, std::function<void(AppController &)> work)
{
    // The application object is the context, because the controller may be destroyed on the main
    // thread while another thread posts. The pointer is tested only when the call runs there.
    // Delivery is queued even from the main thread, so `work` runs after the caller has returned
    // to the event loop, not inside the call.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, work = std::move(work)] {
            if (self)
                work(*self);
        },
        Qt::QueuedConnection);
}
