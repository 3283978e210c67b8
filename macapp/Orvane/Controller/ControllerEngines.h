#pragma once
// The engines as the application controller uses them, each behind a small
// interface so that the controller's tests can put fakes in their place. The
// system's engines are adapted in ControllerEngines.cpp. A fake may call the
// session's and the updater's callbacks from any thread, as the contracts
// allow; the controller moves every report to the main thread itself.

#include "Foundation/Cancellation.h"
#include "Foundation/Clock.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/FileDialogPresenter.h"
#include "Session/BridgeDeviceEvent.h"
#include "Session/SessionStateEvent.h"
#include "Setup/SetupSnapshot.h"
#include "Setup/SetupStepModel.h"
#include "Updates/BackgroundUpdaterEvent.h"
#include "Updates/FirmwarePrewarmState.h"
#include "Updates/HaltechDataState.h"
#include "WiFi/WiFiECUStatus.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppSettings;
class DesktopNotifications;
class DesktopScale;
class FileRevealer;
class LogStore;
class NSPWindowDetector;
class PowerSupplyNotifier;
class SleepInhibitor;
class WiFiInterfaceInspecting;

// The NSP session (SessionLauncher).
class SessionLaunching {
public:
    using DeviceEventHandler = std::function<void(const BridgeDeviceEvent &)>;
    virtual ~SessionLaunching() = default;

    virtual QCoro::Task<void> launch(quint64 requestID, DeviceEventHandler onDeviceEvent,
                                     SessionStateHandler onStateChange) = 0;
    virtual void setKeepPrefixAliveOnNSPExit(bool keepAlive) = 0;
    virtual std::optional<qint32> currentNSPProcessID() = 0;
    virtual void cancelPendingLaunch(quint64 throughRequestID) = 0;
    virtual QCoro::Task<bool> requestGracefulClose(double waitSeconds, std::optional<qint32> orphanPID) = 0;
    virtual QCoro::Task<bool> waitForNSPExit(double seconds, std::optional<qint32> orphanPID) = 0;
    virtual QCoro::Task<void> stopAll(bool killWineserver) = 0;
    virtual QCoro::Task<void> forceQuitNSP(bool killWineserver, std::optional<qint32> orphanPID) = 0;
    virtual QCoro::Task<void> restartUpdaterService() = 0;
    virtual void retryUpdaterService() = 0;
    virtual QCoro::Task<qint32> launchDatalogViewer(QString windowsPath) = 0;
};

// The keep-alive, the updater service and the updater tool's sync runs
// (BackgroundUpdaterManager).
class BackgroundUpdating {
public:
    virtual ~BackgroundUpdating() = default;

    virtual void setLastCheckedDate(std::optional<QDateTime> date) = 0;
    virtual bool isKeepAliveActive() const = 0;
    // A sync run is under way (the manager's active sync task).
    virtual bool isSyncActive() const = 0;
    // The installation carries the maker's updater tool, without which no
    // data check can run.
    virtual bool hasUpdaterTool() const = 0;
    // The last data state a check produced, never a hold for NSP or for
    // battery power nor a check under way: what leaving a hold goes back to.
    virtual HaltechDataState lastResultState() const = 0;
    virtual QCoro::Task<bool> ensureKeepAliveAndService(BackgroundUpdaterEventHandler onEvent) = 0;
    virtual QCoro::Task<void> runBackgroundSync(BackgroundUpdaterEventHandler onEvent) = 0;
    virtual QCoro::Task<void> abortActiveSync(std::optional<HaltechDataState> reason,
                                              BackgroundUpdaterEventHandler onEvent) = 0;
    virtual QCoro::Task<void> stopAll(bool killWineserver) = 0;
};

// The firmware library pre-warm (FirmwarePrewarmManager).
class FirmwarePrewarming {
public:
    using StateHandler = std::function<void(const FirmwarePrewarmState &)>;
    virtual ~FirmwarePrewarming() = default;

    virtual bool isRunning() const = 0;
    // Durations in seconds.
    virtual QCoro::Task<FirmwarePrewarmState> runPrewarm(bool isFirstRun, double minRunDuration,
                                                         double settleDuration, double stallTimeout,
                                                         double maxTotalDuration, double pollInterval,
                                                         StateHandler onStateChange) = 0;
    virtual QCoro::Task<void> cancel() = 0;
};

// Building and updating the workspace (SetupEngine).
class WorkspaceSetup {
public:
    // Called for each step's report, possibly from another thread.
    using StepUpdate = std::function<void(SetupStepID, SetupStepStatus)>;
    virtual ~WorkspaceSetup() = default;

    // The nine steps; throws CancelledError once `cancel` is cancelled.
    virtual QCoro::Task<void> runAll(StepUpdate onStepUpdate, CancellationToken cancel) = 0;
    // Re-applies the later additions; true when it altered anything.
    virtual QCoro::Task<bool> repairPrefixIfNeeded() = 0;
    // Stops the workspace's wineserver, logging to `logFile`.
    virtual QCoro::Task<void> killWineserver(QString logFile) = 0;
};

// The Wi-Fi link to the ECU and the shim's state file (WiFiNetworkMonitor).
// Lives on the main thread, as its callbacks do.
class WiFiMonitoring {
public:
    virtual ~WiFiMonitoring() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual QCoro::Task<void> refreshNow(bool allowProbe, bool forceProbe) = 0;
    virtual void setAlwaysExposeAdapter(bool alwaysExpose) = 0;
    virtual void syncStateFile() = 0;
    virtual QStringList diagnosticsLines() const = 0;
    virtual void setIsNSPActivelyConnectedProvider(std::function<bool()> provider) = 0;
    virtual void setOnStatusChange(std::function<void(const WiFiECUStatus &)> handler) = 0;
};

// What the controller is built with besides its configuration, its settings
// and the power-source reader. Every empty engine is the system's, built on
// the controller's own log store with the desktop's facilities below, which
// the program's entry (App/main.cpp) builds and hands in; a facility left
// empty is left out.
struct ControllerEngines {
    std::shared_ptr<SessionLaunching> session;
    std::shared_ptr<BackgroundUpdating> updater;
    std::shared_ptr<FirmwarePrewarming> prewarm;
    std::shared_ptr<WiFiMonitoring> wifi;
    std::shared_ptr<WorkspaceSetup> setup;
    std::shared_ptr<NSPWindowDetector> windowDetector;
    std::shared_ptr<PowerSupplyNotifier> powerNotifier;
    // Holds off idle sleep while NSP runs and while the background work does.
    std::shared_ptr<SleepInhibitor> sleepInhibitor;
    // The host's Wi-Fi interfaces, for the Wi-Fi monitor and the launch.
    std::shared_ptr<WiFiInterfaceInspecting> wifiInspector;
    // The panel of NSP's file dialogs.
    FileDialogPresenter fileDialogPanel;
    // The desktop's display scale, for setup's last step.
    std::shared_ptr<const DesktopScale> desktopScale;
    // The clock of every controller timer (banner, ticker, window wait,
    // orphan monitor).
    std::shared_ptr<Clock> clock;
    // The offline inspection of the workspace, run on the thread pool; the
    // setup engine's when empty.
    std::function<SetupSnapshot()> inspectWorkspace;
    // The NSP processes of this Wine root and workspace left by an earlier run.
    std::function<QCoro::Task<std::vector<qint32>>(QString wineRoot, QString prefixDirectory)> findOrphanNSPPIDs;
    // Speaks a text through the platform's accessibility announcement.
    std::function<void(const QString &)> announce;
    // The command line the start-up flags are read from; the application's
    // when empty.
    std::optional<QStringList> arguments;
    // The launcher's progress bar, the attention hint and notifications.
    std::shared_ptr<DesktopNotifications> desktop;
    // Shows the support file, the logs, the workspace and the last maps
    // backup in the file manager.
    std::shared_ptr<FileRevealer> fileRevealer;
    // The program's own folder (its install prefix, which holds bin/), tested
    // at first appearance for a needed move; the running program's when empty.
    std::optional<QString> applicationFolder;
    // Starts moving that folder into ~/Applications, where the program starts
    // again once this process has ended; throws when the move cannot start.
    std::function<void()> moveToApplications;
    // Ends the application once the move has started.
    std::function<void()> terminateApplication;
};

// The system's engines for every member that is still empty.
void completeWithSystemEngines(ControllerEngines &engines, const EngineConfig &config,
                               const std::shared_ptr<LogStore> &logStore,
                               const std::shared_ptr<const AppSettings> &settings);
