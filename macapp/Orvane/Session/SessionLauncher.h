#pragma once
// The one NSP session of the host: the USB bridge linkwell, the file-dialog
// server, the Wi-Fi shim's state file and NSP under Wine. The launch starts
// them (SessionLauncher.cpp), supervision reacts to their exits, watches
// the updater service and the workspace's wineserver
// (SessionLauncherSupervision.cpp), and the shutdown
// operations close, force-quit or stop them (SessionLauncherShutdown.cpp).
//
// Every coroutine runs on the main thread's event loop, so two operations
// interleave only where one of them awaits: a stopAll may run while a launch
// sleeps, an exit report while a stop waits. That is why the launch takes a
// generation, checks a cancellation watermark at fixed points, and why exit
// reports are matched by generation and process object, again after every
// wait. The launcher must be owned by a std::shared_ptr: exit reports and the
// updater monitor hold it weakly, and a launcher that is gone gets no more
// work. Destroying it ends no process; the controller stops the session
// first.

#include "Foundation/Clock.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/WineRunner.h"
#include "Foundation/FileDialogPresenter.h"
#include "Session/BridgeDeviceEvent.h"
#include "Session/SessionStateEvent.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppSettings;
class ChildPipe;
class ChildProcess;
class LogStore;
class NativeFileDialogServer;
class NSPWindowDetector;
class SessionLauncherError;
class SleepAssertion;
class SleepInhibitor;
class StartupLogCapture;
class WiFiInterfaceInspecting;
class WineserverWatch;

class SessionLauncher : public std::enable_shared_from_this<SessionLauncher> {
public:
    // Called with each device event of the bridge, from any thread.
    using DeviceEventHandler = std::function<void(const BridgeDeviceEvent &event)>;

    // What the platform gives the launcher (the program's entry hands in the
    // system's); each empty one is left out: no idle-sleep hold, no setting
    // read, no window brought back, no panel shown.
    struct Options {
        // Every wait and deadline of the launcher; tests run the updater
        // monitor's 40 s schedule in virtual time.
        std::shared_ptr<Clock> clock;
        // Holds off idle sleep while NSP runs.
        std::shared_ptr<SleepInhibitor> sleepInhibitor;
        // Read at each launch for "Orvane.wifiAlwaysExposeAdapter".
        std::shared_ptr<const AppSettings> settings;
        // Brings NSP back to the front when one of its file dialogs closes.
        std::shared_ptr<NSPWindowDetector> windowDetector;
        // The panel of NSP's file dialogs; every dialog is cancelled without one.
        FileDialogPresenter fileDialogPanel;
        // The Wi-Fi interfaces the launch names to the shim; the inspector's
        // fallback name alone when empty.
        std::shared_ptr<WiFiInterfaceInspecting> wifiInspector;
    };

    static inline const QString kAppLog = QStringLiteral("app.log");
    static inline const QString kBridgeLog = QStringLiteral("linkwell.log");
    static inline const QString kNSPLog = QStringLiteral("nsp.log");
    static inline const QString kLoopbackAddress = QStringLiteral("127.0.0.1");
    static inline const QString &kNSPWindowsPath = EngineConfig::kNSPWindowsPath;
    static inline const QString kNSPDLLOverrides = QStringLiteral("iphlpapi=n,b;mshtml=d;winemenubuilder.exe=d");
    static inline const QString kSleepReason = QStringLiteral("Haltech NSP is running");

    SessionLauncher(EngineConfig config, std::shared_ptr<LogStore> logStore, Options options = {});
    ~SessionLauncher();
    SessionLauncher(const SessionLauncher &) = delete;
    SessionLauncher &operator=(const SessionLauncher &) = delete;

    // When set, NSP's exit leaves the workspace's wineserver running and its
    // event carries the updater service's live state.
    void setKeepPrefixAliveOnNSPExit(bool keepAlive);
    bool keepPrefixAliveOnNSPExit() const { return m_keepPrefixAliveOnNSPExit; }
    // The NSP process's id while it runs.
    std::optional<qint32> currentNSPProcessID();
    bool isLaunchInProgressOrRunning();
    // Raises the cancellation watermark; it never goes down. A launch whose
    // request id is not 0 and not above it gives up at its next check.
    void cancelPendingLaunch(quint64 throughRequestID);

    // Starts the bridge, the file-dialog server and NSP, and returns once
    // NSP runs and its event has been sent. Throws SessionLauncherError, the
    // folders' error of EngineConfig::ensureDirectoriesExist, or
    // CancelledError when `cancellation` ends one of its waits (a bridge
    // already started is ended then).
    QCoro::Task<void> launch(quint64 requestID, DeviceEventHandler onDeviceEvent, SessionStateHandler onStateChange,
                             CancellationToken cancellation = CancellationToken::none());

    // Starts the datalog viewer under Wine and returns its process id; it is
    // not watched beyond being reaped. Throws ProcessRunnerError::launchFailed
    // when the wine program cannot be started.
    QCoro::Task<qint32> launchDatalogViewer(QString windowsPath);
    // Reports "starting" and runs the updater monitor again at once, while NSP
    // runs and a launch has installed a state handler.
    void retryUpdaterService();
    // Restarts the updater service to end a stuck update check in NSP.
    QCoro::Task<void> restartUpdaterService();

    // Asks every NSP window to close (Wine's taskkill without /f). Never
    // fails; does nothing once the workspace's wineserver has ended, since
    // the command would only start a fresh one.
    QCoro::Task<void> sendGracefulCloseRequest();
    // Polls every 0.2 s until NSP (or, without an NSP process, the orphan) is
    // gone or `seconds` have passed; true when it is gone.
    QCoro::Task<bool> waitForNSPExit(double seconds, std::optional<qint32> orphanPID);
    // The close request and the wait; true at once when there is nothing to
    // close. Never escalates.
    QCoro::Task<bool> requestGracefulClose(double waitSeconds, std::optional<qint32> orphanPID);
    // taskkill /f, then signals, then the session's tear-down. Once the
    // workspace's wineserver has ended, its processes are ended by signal
    // instead of the taskkill.
    QCoro::Task<void> forceQuitNSP(bool killWineserver, std::optional<qint32> orphanPID);
    // Asks NSP to terminate without waiting and tears the session down;
    // what a wineserver that has ended left of the workspace goes too.
    QCoro::Task<void> stopAll(bool killWineserver);

    // 32 lower-case hex digits from the secure generator.
    static QString generateBridgeToken();
    // The bridge's backend in lower case, from its start-up output.
    static std::optional<QString> parseBackendKind(const QString &startupLog);

private:
    friend class SessionLauncherProbe; // the tests' view of the fields

    // The launch's steps after admission; `launch` wraps it to clear
    // isLaunching on every way out.
    QCoro::Task<void> runLaunch(quint64 requestID, quint64 generation, DeviceEventHandler onDeviceEvent,
                                SessionStateHandler onStateChange, CancellationToken cancellation);
    // The bridge started with its pipes and log pump.
    void startBridge(quint64 generation, const QString &token, const std::shared_ptr<StartupLogCapture> &capture,
                     const DeviceEventHandler &onDeviceEvent, const SessionStateHandler &onStateChange);
    // The port NSP will use, once the bridge says it is ready.
    QCoro::Task<int> awaitBridgeReadiness(quint64 requestID, QString token, std::shared_ptr<StartupLogCapture> capture,
                                          CancellationToken cancellation);
    // The file-dialog server, the Wi-Fi state file and NSP's extra environment.
    WineRunner::Environment prepareNSPEnvironment(int bridgePort, const QString &bridgeToken);
    // Throws launchCancelled once the watermark has reached `requestID`;
    // with `cleanUp`, what the launch started has ended first.
    QCoro::Task<void> throwIfLaunchCancelled(quint64 requestID, bool cleanUp);
    // Ends what the launch started (the file-dialog server and the bridge),
    // then throws `error`.
    QCoro::Task<void> failStartedLaunch(SessionLauncherError error);
    void stopFileDialogServer();

    void startUpdaterMonitor(int initialDelaySeconds, SessionStateHandler onStateChange);
    static QCoro::Task<void> runUpdaterMonitor(std::weak_ptr<SessionLauncher> weakLauncher, WineRunner wine,
                                               std::shared_ptr<LogStore> logStore, std::shared_ptr<Clock> clock,
                                               int initialDelaySeconds, SessionStateHandler onStateChange,
                                               CancellationToken cancellation);
    QCoro::Task<void> handleBridgeExit(quint64 processID, qint32 pid, quint64 generation, qint32 exitCode,
                                       SessionStateHandler onStateChange);
    QCoro::Task<void> handleNSPExit(quint64 processID, qint32 pid, quint64 generation, qint32 exitCode,
                                    SessionStateHandler onStateChange);
    // Watches the workspace's wineserver from NSP's start to the session's end.
    void startRuntimeWatch(quint64 generation, SessionStateHandler onStateChange);
    static QCoro::Task<void> reportRuntimeStopped(std::weak_ptr<SessionLauncher> weakLauncher, quint64 generation,
                                                  qint32 serverPID, SessionStateHandler onStateChange);
    // The wineserver under NSP ended: the session ends, with every process
    // left of the workspace, and is reported as interrupted unless a stop is
    // under way.
    QCoro::Task<void> handleRuntimeStopped(quint64 generation, qint32 serverPID, SessionStateHandler onStateChange);
    // Whether the watched wineserver has ended, looked at now.
    bool runtimeHasStopped() const;
    // Whether it had, and the watch let go: a stop's own ending comes first.
    bool dropRuntimeWatch();
    // "wineserver -k", which starts no server, then a kill of `nsp` and of
    // every other process of the workspace that is left.
    QCoro::Task<void> endWorkspaceProcesses(std::shared_ptr<ChildProcess> nsp);
    using ExitHandler = QCoro::Task<void> (SessionLauncher::*)(quint64 processID, qint32 pid, quint64 generation,
                                                               qint32 exitCode, SessionStateHandler onStateChange);
    // A child's exit handler: it starts `handler` on the launcher, held
    // weakly, with this launch's generation.
    std::function<void(const ChildProcess &)> exitReporter(ExitHandler handler, quint64 generation,
                                                           SessionStateHandler onStateChange);
    static QCoro::Task<void> reportExit(std::weak_ptr<SessionLauncher> weakLauncher, ExitHandler handler,
                                        quint64 processID, qint32 pid, quint64 generation, qint32 exitCode,
                                        SessionStateHandler onStateChange);
    // Whether an exit report names `held` in the current generation; logs
    // the report as stale when not.
    bool isCurrentExitReport(const char *name, const std::shared_ptr<ChildProcess> &held, quint64 processID,
                             qint32 pid, quint64 generation, qint32 exitCode);

    QCoro::Task<void> runTaskkill(QStringList arguments);
    QCoro::Task<void> tearDownSession(bool killWineserver);
    // A wait that a cancellation only cuts short.
    QCoro::Task<void> pause(Clock::Duration duration);
    void releaseSessionSleepAssertion();
    // Lets the bridge go and ends it without waiting: SIGTERM now, SIGKILL
    // once 0.8 s have passed on the clock without its end. A launch waits
    // for the bridges still ending before it starts its own.
    void terminateBridge();
    // terminateBridge(), then the wait for the bridge's end, at most those
    // 0.8 s: a launch that fails leaves no bridge of its own behind.
    QCoro::Task<void> terminateBridgeAndWait();
    // Whether a bridge that was let go of still runs.
    bool isBridgeEnding();
    void cancelUpdaterMonitor();
    void dropNSPProcess();

    void attachPlainLogPump(const std::shared_ptr<ChildPipe> &pipe, const QString &logFile);
    void attachBridgeLogPump(const std::shared_ptr<ChildPipe> &pipe, const QString &logFile,
                             std::shared_ptr<StartupLogCapture> capture, DeviceEventHandler onDeviceEvent);

    bool isNSPRunning() const;
    bool isBridgeRunning() const;
    // Alive: an id of at least 1 that a null signal reaches, or that it
    // cannot reach only for want of permission.
    static bool isOrphanAlive(std::optional<qint32> orphanPID);
    bool isNSPAlive(std::optional<qint32> orphanPID) const;
    SessionStateEvent liveEvent(UpdaterServiceState updaterState) const;

    EngineConfig m_config;
    std::shared_ptr<LogStore> m_logStore;
    WineRunner m_wine;
    std::shared_ptr<ChildProcess> m_bridgeProcess;
    std::shared_ptr<ChildProcess> m_nspProcess;
    // The updater monitor's cancellation; set while one runs.
    std::optional<CancellationToken> m_updaterTask;
    std::shared_ptr<ChildPipe> m_bridgePipe;
    std::shared_ptr<ChildPipe> m_bridgeStdinPipe;
    std::shared_ptr<ChildPipe> m_nspPipe;
    // Bridges let go of while they may still run.
    std::vector<std::shared_ptr<ChildProcess>> m_endingBridges;
    std::optional<int> m_activeBridgePort;
    std::unique_ptr<NativeFileDialogServer> m_fileDialogServer;
    std::unique_ptr<SleepAssertion> m_sessionSleepAssertion;
    // The workspace's wineserver while NSP of this session runs.
    std::shared_ptr<WineserverWatch> m_runtimeWatch;
    bool m_isLaunching = false;
    quint64 m_launchGeneration = 0;
    quint64 m_cancelledThroughRequestID = 0;
    bool m_isStopping = false;
    int m_teardownsInFlight = 0;
    bool m_keepPrefixAliveOnNSPExit = false;
    SessionStateHandler m_lastStateHandler;

    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<SleepInhibitor> m_sleepInhibitor;
    std::shared_ptr<const AppSettings> m_settings;
    std::shared_ptr<NSPWindowDetector> m_windowDetector;
    std::shared_ptr<WiFiInterfaceInspecting> m_wifiInspector;
    FileDialogPresenter m_fileDialogPanel;
};
