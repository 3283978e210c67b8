/*
 * Fills the empty slots of ControllerEngines with the real engines and leaves slots that are
 * already set alone. The adapter classes in the unnamed namespace implement the controller's
 * interfaces by forwarding calls to the concrete object they hold. The order of the steps matters:
 * the clock comes first because later engines copy it, and the application folder comes before the
 * move action that captures it.
 */
#include "Controller/ControllerEngines.h"

#include "Controller/AppLocationChecker.h"
#include "Foundation/LogStore.h"
#include "Foundation/AppLocations.h"
#include "Foundation/AppSettings.h"
#include "Session/OrphanNSPDetector.h"
#include "Session/SessionLauncher.h"
#include "Setup/SetupEngine.h"
#include "Updates/BackgroundUpdaterManager.h"
#include "Updates/FirmwarePrewarmManager.h"
#include "WiFi/WiFiNetworkMonitor.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {

// The methods that return a task are not coroutines themselves: they hand back the launcher's own
// task, so awaiting it, its result and its exceptions behave as if the launcher had been called
// directly. The other adapters here do the same.
class SystemSessionLauncher final : public SessionLaunching {
public:
    explicit SystemSessionLauncher(std::shared_ptr<SessionLauncher> launcher) : m_launcher(std::move(launcher)) {}

    QCoro::Task<void> launch(quint64 requestID, DeviceEventHandler onDeviceEvent,
                             SessionStateHandler onStateChange) override
    {
        return m_launcher->launch(requestID, std::move(onDeviceEvent), std::move(onStateChange));
    }
    void setKeepPrefixAliveOnNSPExit(bool keepAlive) override { m_launcher->setKeepPrefixAliveOnNSPExit(keepAlive); }
    std::optional<qint32> currentNSPProcessID() override { return m_launcher->currentNSPProcessID(); }
    void cancelPendingLaunch(quint64 throughRequestID) override { m_launcher->cancelPendingLaunch(throughRequestID); }
    QCoro::Task<bool> requestGracefulClose(double waitSeconds, std::optional<qint32> orphanPID) override
    {
        return m_launcher->requestGracefulClose(waitSeconds, orphanPID);
    }
    QCoro::Task<bool> waitForNSPExit(double seconds, std::optional<qint32> orphanPID) override
    {
        return m_launcher->waitForNSPExit(seconds, orphanPID);
    }
    QCoro::Task<void> stopAll(bool killWineserver) override { return m_launcher->stopAll(killWineserver); }
    QCoro::Task<void> forceQuitNSP(bool killWineserver, std::optional<qint32> orphanPID) override
    {
        return m_launcher->forceQuitNSP(killWineserver, orphanPID);
    }
    QCoro::Task<void> restartUpdaterService() override { return m_launcher->restartUpdaterService(); }
    void retryUpdaterService() override { m_launcher->retryUpdaterService(); }
    QCoro::Task<qint32> launchDatalogViewer(QString windowsPath) override
    {
        return m_launcher->launchDatalogViewer(std::move(windowsPath));
    }

private:
    std::shared_ptr<SessionLauncher> m_launcher;
};

// Owns its manager alone, so destroying the adapter destroys the manager too. Handlers and the
// abort reason are moved on and are not touched again here.
class SystemBackgroundUpdater final : public BackgroundUpdating {
public:
    explicit SystemBackgroundUpdater(std::unique_ptr<BackgroundUpdaterManager> manager)
        : m_manager(std::move(manager))
    {
    }

    void setLastCheckedDate(std::optional<QDateTime> date) override { m_manager->setLastCheckedDate(std::move(date)); }
    bool isKeepAliveActive() const override { return m_manager->isKeepAliveActive(); }
    bool isSyncActive() const override { return m_manager->isSyncActive(); }
    bool hasUpdaterTool() const override { return m_manager->hasUpdaterTool(); }
    HaltechDataState lastResultState() const override { return m_manager->lastResultState(); }
    QCoro::Task<bool> ensureKeepAliveAndService(BackgroundUpdaterEventHandler onEvent) override
    {
        return m_manager->ensureKeepAliveAndService(std::move(onEvent));
    }
    QCoro::Task<void> runBackgroundSync(BackgroundUpdaterEventHandler onEvent) override
    {
        return m_manager->runBackgroundSync(std::move(onEvent));
    }
    QCoro::Task<void> abortActiveSync(std::optional<HaltechDataState> reason,
                                      BackgroundUpdaterEventHandler onEvent) override
    {
        return m_manager->abortActiveSync(std::move(reason), std::move(onEvent));
    }
    QCoro::Task<void> stopAll(bool killWineserver) override { return m_manager->stopAll(killWineserver); }

private:
    std::unique_ptr<BackgroundUpdaterManager> m_manager;
};

class SystemFirmwarePrewarm final : public FirmwarePrewarming {
public:
    explicit SystemFirmwarePrewarm(std::unique_ptr<FirmwarePrewarmManager> manager) : m_manager(std::move(manager)) {}

    bool isRunning() const override { return m_manager->isRunning(); }
    QCoro::Task<FirmwarePrewarmState> runPrewarm(bool isFirstRun, double minRunDuration, double settleDuration,
                                                 double stallTimeout, double maxTotalDuration, double pollInterval,
                                                 StateHandler onStateChange) override
    {
        // Five of these arguments are doubles passed by position. Swapping two of them would still
        // compile, so their order has to be kept in step with both the interface and the manager.
        return m_manager->runPrewarm(isFirstRun, minRunDuration, settleDuration, stallTimeout, maxTotalDuration,
                                     pollInterval, std::move(onStateChange));
    }
    QCoro::Task<void> cancel() override { return m_manager->cancel(); }

private:
    std::unique_ptr<FirmwarePrewarmManager> m_manager;
};

class SystemWiFiMonitor final : public WiFiMonitoring {
public:
    explicit SystemWiFiMonitor(std::unique_ptr<WiFiNetworkMonitor> monitor) : m_monitor(std::move(monitor)) {}

    void start() override { m_monitor->start(); }
    void stop() override { m_monitor->stop(); }
    QCoro::Task<void> refreshNow(bool allowProbe, bool forceProbe) override
    {
        // Both arguments are of type bool, so an accidental swap would not be caught by the
        // compiler.
        return m_monitor->refreshNow(allowProbe, forceProbe);
    }
    void setAlwaysExposeAdapter(bool alwaysExpose) override { m_monitor->setAlwaysExposeAdapter(alwaysExpose); }
    void syncStateFile() override { m_monitor->syncStateFile(); }
    QStringList diagnosticsLines() const override { return m_monitor->diagnosticsLines(); }
    void setIsNSPActivelyConnectedProvider(std::function<bool()> provider) override
    {
        m_monitor->setIsNSPActivelyConnectedProvider(std::move(provider));
    }
    void setOnStatusChange(std::function<void(const WiFiECUStatus &)> handler) override
    {
        m_monitor->setOnStatusChange(std::move(handler));
    }

private:
    std::unique_ptr<WiFiNetworkMonitor> m_monitor;
};

// Holds the engine by value rather than through a pointer. Whatever is set on the engine before it
// is moved in comes along; later changes to the caller's variable do not reach this copy.
class SystemWorkspaceSetup final : public WorkspaceSetup {
public:
    explicit SystemWorkspaceSetup(SetupEngine engine) : m_engine(std::move(engine)) {}

    QCoro::Task<void> runAll(StepUpdate onStepUpdate, CancellationToken cancel) override
    {
        return m_engine.runAll(std::move(onStepUpdate), std::move(cancel));
    }
    QCoro::Task<bool> repairPrefixIfNeeded() override { return m_engine.repairPrefixIfNeeded(); }
    QCoro::Task<void> killWineserver(QString logFile) override
    {
        // Reaches past the setup engine to its Wine runner, where this operation lives.
        return m_engine.wine.killWineserver(std::move(logFile));
    }

private:
    SetupEngine m_engine;
};

} // namespace

// Changes `engines` in place, testing the slots one by one. A caller that presets `session`, for
// example, gets it back unchanged and no SessionLauncher is built. Helpers such as the sleep
// inhibitor, the window detector and the desktop scale are passed on but not filled in here, so
// they must be set before the call to reach the engines built by it.
void completeWithSystemEngines(ControllerEngines &engines, const EngineConfig &config,
                               const std::shared_ptr<LogStore> &logStore,
                               const std::shared_ptr<const AppSettings> &settings)
{
    // Must stay ahead of the engines below: the session, updater, prewarm and Wi-Fi options take
    // the clock from this slot and would otherwise receive an empty one.
    if (!engines.clock)
        engines.clock = Clock::system();
    if (!engines.session) {
        // Of the engines built here, the session is the one that is given the application
        // settings.
        SessionLauncher::Options options;
        options.clock = engines.clock;
        options.sleepInhibitor = engines.sleepInhibitor;
        options.settings = settings;
        options.windowDetector = engines.windowDetector;
        options.fileDialogPanel = engines.fileDialogPanel;
        options.wifiInspector = engines.wifiInspector;
        engines.session =
            std::make_shared<SystemSessionLauncher>(std::make_shared<SessionLauncher>(config, logStore, options));
    }
    if (!engines.updater) {
        BackgroundWorkOptions options;
        options.clock = engines.clock;
        options.sleepInhibitor = engines.sleepInhibitor;
        engines.updater = std::make_shared<SystemBackgroundUpdater>(
            std::make_unique<BackgroundUpdaterManager>(config, logStore, options));
    }
    if (!engines.prewarm) {
        // A separate options object with the same clock and sleep inhibitor as the updater's, so
        // this block works whether or not the updater was preset.
        BackgroundWorkOptions options;
        options.clock = engines.clock;
        options.sleepInhibitor = engines.sleepInhibitor;
        engines.prewarm = std::make_shared<SystemFirmwarePrewarm>(
            std::make_unique<FirmwarePrewarmManager>(config, logStore, options));
    }
    if (!engines.wifi) {
        WiFiNetworkMonitor::Options options;
        options.clock = engines.clock;
        // The address comes from the configuration, while the inspector is the same one the
        // session receives.
        options.ecuAddress = config.ecuWiFiAddress();
        options.inspector = engines.wifiInspector;
        engines.wifi =
            std::make_shared<SystemWiFiMonitor>(std::make_unique<WiFiNetworkMonitor>(config, logStore, options));
    }
    if (!engines.setup) {
        SetupEngine setup(config, logStore, WineRunner(config, logStore));
        // These two fields are set before the move below, because the adapter offers no way to
        // reach them afterwards.
        setup.desktopScale = engines.desktopScale;
        setup.sleepInhibitor = engines.sleepInhibitor;
        engines.setup = std::make_shared<SystemWorkspaceSetup>(std::move(setup));
    }
    // applicationDirPath() is the folder of the executable, and path() drops its last component:
    // "/opt/orvane/bin" becomes "/opt/orvane", the install prefix. QCoreApplication must already
    // exist for this.
    if (!engines.applicationFolder)
        engines.applicationFolder = QFileInfo(QCoreApplication::applicationDirPath()).path();
    if (!engines.moveToApplications) {
        // Captures a copy of the folder, so the action neither refers back to `engines` nor
        // follows later changes to the slot. Reading the optional relies on the step above having
        // filled it. The action merely starts the move: the copying waits for this process to end,
        // so the program still has to be quit, within about 60 s (600 checks, 0.1 s apart). A
        // FileSystemError from the start passes on to whoever calls the action.
        engines.moveToApplications = [folder = *engines.applicationFolder] {
            AppLocationChecker::moveToApplicationsAndRelaunch(
                folder, AppLocationChecker::applicationsDirectory(AppLocations::homeDirectory()),
                QCoreApplication::applicationFilePath());
        };
    }
    // quit() asks the running event loop to end and returns, so code after the call still runs.
    if (!engines.terminateApplication)
        engines.terminateApplication = [] { QCoreApplication::quit(); };
    if (!engines.inspectWorkspace) {
        // A separate engine, copied into the function, so inspecting works even when the caller
        // preset the `setup` slot. It is built without the desktop scale and sleep inhibitor given
        // to the one above.
        const SetupEngine setup(config, logStore, WineRunner(config, logStore));
        engines.inspectWorkspace = [setup] { return setup.inspectOfflineState(); };
    }
    if (!engines.findOrphanNSPPIDs) {
        // Captures nothing: both paths come with the call, so the result depends on what the
        // caller passes and not on the configuration given here.
        engines.findOrphanNSPPIDs = [](QString wineRoot, QString prefixDirectory) {
            return OrphanNSPDetector::findRunningOrphanNSPPIDs(std::move(wineRoot), std::move(prefixDirectory), {});
        };
    }
}
