/*
 * Brings up one session in a fixed order and hands its parts over to supervision. The bridge
 * starts first, with a fresh token, and its output runs through a log pump into a
 * StartupLogCapture that the readiness wait polls for the port. That port and token, with the
 * file-dialog server's own address and token, then go into NSP's environment, so NSP can start
 * only after both. Waits let a stop or a cancellation run in between, so the launch checks the
 * request watermark again after them. Once the bridge runs, a launch that is cancelled or cannot
 * start NSP ends through failStartedLaunch(), which takes down what was started before the error
 * leaves.
 */
#include "Session/SessionLauncher.h"

#include "Foundation/ChildProcess.h"
#include "Foundation/ChildProcessSpawn.h"
#include "Foundation/LogStore.h"
#include "Foundation/SleepAssertion.h"
#include "Foundation/NSPWindowDetector.h"
#include "Foundation/WiFiInterfaceInspecting.h"
#include "Foundation/WinePathMapper.h"
#include "Foundation/WineserverOwnership.h"
#include "Foundation/AppSettings.h"
#include "Foundation/SleepInhibitor.h"
#include "Session/BridgeHelloProbe.h"
#include "Session/NativeFileDialogServer.h"
#include "Session/SessionLauncherError.h"
#include "Session/SessionLogPump.h"
#include "Session/SessionTokens.h"
#include "Session/StartupLogCapture.h"
#include "Session/WorkspaceProcesses.h"
#include "Setup/SetupEngine.h"
#include "WiFi/WiFiShimInstaller.h"
#include "WiFi/WiFiStateFileWriter.h"

#include <QDir>
#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

using namespace std::chrono_literals;

// Stops and force quits still under way: looked at every 50 ms, 300 times.
constexpr Clock::Duration kTeardownWaitInterval = 50ms;
// 300 waits of 50 ms give an older teardown 15 s; a launch still blocked after that fails with
// alreadyRunning.
constexpr int kTeardownWaitAttempts = 300;
// Bounds only the wait for the ready line. The backend polling that follows has its own limit and
// may run past this one.
constexpr qint64 kBridgeReadyDeadlineMs = 3000;
// At 30 ms a look, the 3000 ms deadline allows about 100 looks at the captured output.
constexpr Clock::Duration kReadyLinePollInterval = 30ms;
// After the ready line the backend's name gets 50 looks 20 ms apart.
constexpr Clock::Duration kBackendPollInterval = 20ms;
// 50 looks of 20 ms make the 1 s that the log message in awaitBridgeReadiness() states, so the two
// must change together.
constexpr int kBackendPollAttempts = 50;
constexpr int kUpdaterMonitorDelaySeconds = 4;

// Compared with the result of parseBackendKind(), which is in lower case, so this must stay in
// lower case too.
const QString kStubBackend = QStringLiteral("stub");

// A directory can carry the execute bit as well, so isFile() is needed beside isExecutable(). A
// path that does not exist gives false.
bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// Takes the number as an argument instead of reading errno, which a later call could have
// overwritten by the time the message is built.
QString errorText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

// The login name of the user who runs the host: the name the workspace's
// user folder is made under.
QString loginName()
{
    // getpwuid() returns null when the user has no account entry; the USER variable is then the
    // fallback, and the name is empty if that is unset too.
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

// While no backend has been reported the optional is empty and compares unequal, so "not known
// yet" gives false and is not taken for a refusal.
bool namesStubBackend(const StartupLogCapture &capture)
{
    return SessionLauncher::parseBackendKind(capture.text()) == kStubBackend;
}

// The weak pointer lets the dialog server ask for the id without keeping the launcher alive. A
// launcher that is gone gives the same answer as an NSP that is not running.
QCoro::Task<std::optional<qint32>> nspProcessIDOf(std::weak_ptr<SessionLauncher> weakLauncher)
{
    if (const std::shared_ptr<SessionLauncher> launcher = weakLauncher.lock())
        co_return launcher->currentNSPProcessID();
    co_return std::nullopt;
}

} // namespace

// m_wine is built from the members m_config and m_logStore, not from the parameters, which have
// been moved from by then. This relies on both being declared before m_wine in the class.
SessionLauncher::SessionLauncher(EngineConfig config, std::shared_ptr<LogStore> logStore, Options options)
    : m_config(std::move(config))
    , m_logStore(std::move(logStore))
    , m_wine(m_config, m_logStore)
    , m_clock(options.clock ? std::move(options.clock) : Clock::system())
    , m_sleepInhibitor(std::move(options.sleepInhibitor))
    , m_settings(std::move(options.settings))
    , m_windowDetector(std::move(options.windowDetector))
    , m_wifiInspector(std::move(options.wifiInspector))
    , m_fileDialogPanel(std::move(options.fileDialogPanel))
{
}

// Only bridges already let go of are signalled here; m_bridgeProcess and m_nspProcess get no
// signal from this body.
SessionLauncher::~SessionLauncher()
{
    // Bridges told to end are not left to outlive their grace with nobody
    // to wait for it.
    for (const std::shared_ptr<ChildProcess> &bridge : m_endingBridges)
        bridge->sendSignal(SIGKILL);
}

void SessionLauncher::setKeepPrefixAliveOnNSPExit(bool keepAlive)
{
    m_keepPrefixAliveOnNSPExit = keepAlive;
}

// The process object can still be held after NSP has exited, so a non-null pointer alone does not
// prove there is a live id to return.
std::optional<qint32> SessionLauncher::currentNSPProcessID()
{
    if (m_nspProcess && m_nspProcess->isRunning())
        return m_nspProcess->pid();
    return std::nullopt;
}

// The flag covers the time before an NSP process exists, when the launch is still waiting for
// teardowns or for the bridge.
bool SessionLauncher::isLaunchInProgressOrRunning()
{
    return m_isLaunching || isNSPRunning();
}

// Taking the maximum keeps a late call from reviving a cancelled launch: with the watermark at 7,
// a call with 5 leaves it at 7.
void SessionLauncher::cancelPendingLaunch(quint64 throughRequestID)
{
    m_cancelledThroughRequestID = std::max(m_cancelledThroughRequestID, throughRequestID);
}

// The leading :: selects the free function; without it the member would call itself without end.
QString SessionLauncher::generateBridgeToken()
{
    return ::generateBridgeToken();
}

// Static, so the helpers above can use it without a launcher. As with the token, the :: avoids
// endless recursion.
std::optional<QString> SessionLauncher::parseBackendKind(const QString &startupLog)
{
    return ::parseBackendKind(startupLog);
}

// Request id 0 opts out of cancellation by watermark. With the watermark at 5, requests 1 to 5
// throw and request 6 goes on. Pass `cleanUp` as true once a bridge has been started, and false
// before that, when there is nothing to end.
QCoro::Task<void> SessionLauncher::throwIfLaunchCancelled(quint64 requestID, bool cleanUp)
{
    if (requestID == 0 || m_cancelledThroughRequestID < requestID)
        co_return;
    if (cleanUp) {
        // failStartedLaunch() throws this error itself, so the throw below is reached only without
        // `cleanUp`.
        QCoro::Task<void> failing = failStartedLaunch(SessionLauncherError::launchCancelled());
        co_await std::move(failing);
    }
    throw SessionLauncherError::launchCancelled();
}

// Never returns normally, so code after an await of it does not run. The error is taken by value
// because it has to live in the coroutine's frame across the wait for the bridge.
QCoro::Task<void> SessionLauncher::failStartedLaunch(SessionLauncherError error)
{
    stopFileDialogServer();
    QCoro::Task<void> ending = terminateBridgeAndWait();
    co_await std::move(ending);
    throw error;
}

// Does nothing when no server is held, so failure paths can call it whether or not the dialog
// server was ever started.
void SessionLauncher::stopFileDialogServer()
{
    if (m_fileDialogServer) {
        m_fileDialogServer->stop();
        m_fileDialogServer.reset();
    }
}

QCoro::Task<void> SessionLauncher::launch(quint64 requestID, DeviceEventHandler onDeviceEvent,
                                          SessionStateHandler onStateChange, CancellationToken cancellation)
{
    // The steps use members after each wait, and the caller may drop its pointer meanwhile; this
    // reference keeps the object alive until the launch is over.
    const std::shared_ptr<SessionLauncher> keepAlive = shared_from_this();
    // Admission and the new generation come without a wait between them, so
    // of two launches that arrive together exactly one passes.
    if (m_isLaunching || m_nspProcess)
        throw SessionLauncherError::alreadyRunning();
    m_isLaunching = true;
    // The number identifies this launch in the exit handlers and in the runtime watch, so a late
    // report from an earlier session can be told apart.
    const quint64 generation = ++m_launchGeneration;
    try {
        QCoro::Task<void> steps =
            runLaunch(requestID, generation, std::move(onDeviceEvent), std::move(onStateChange), cancellation);
        co_await std::move(steps);
    } catch (...) {
        // The flag is cleared only while this launch is still the current generation; if the
        // number has moved on during the waits, the flag is left as it is.
        if (m_launchGeneration == generation)
            m_isLaunching = false;
        throw;
    }
    if (m_launchGeneration == generation)
        m_isLaunching = false;
}

// Up to startBridge() a failure can simply throw, since nothing of this session runs yet. After
// it, each way out has to end the bridge first.
QCoro::Task<void> SessionLauncher::runLaunch(quint64 requestID, quint64 generation, DeviceEventHandler onDeviceEvent,
                                             SessionStateHandler onStateChange, CancellationToken cancellation)
{
    co_await throwIfLaunchCancelled(requestID, false);
    // The condition is tested before the attempt count, so a teardown that finishes during the
    // last wait still lets the launch through.
    for (int attempt = 0; m_teardownsInFlight > 0 || isBridgeEnding(); ++attempt) {
        if (attempt == kTeardownWaitAttempts)
            throw SessionLauncherError::alreadyRunning();
        co_await m_clock->sleep(kTeardownWaitInterval, cancellation);
    }
    // Checked again because the loop may have waited for seconds, time enough for
    // cancelPendingLaunch() to run.
    co_await throwIfLaunchCancelled(requestID, false);

    const QString winePath = m_wine.wineProgram();
    const QString nspExecutable = QDir(m_config.nspDirectory()).filePath(QStringLiteral("NSP.exe"));
    if (!isExecutableFile(m_config.linkwellBinary()))
        throw SessionLauncherError::missingBinary(m_config.linkwellBinary());
    if (!isExecutableFile(winePath))
        throw SessionLauncherError::missingBinary(winePath);
    // NSP.exe is run by Wine and not by the system, so it only has to exist; an execute bit is not
    // required.
    if (!QFileInfo::exists(nspExecutable))
        throw SessionLauncherError::missingBinary(nspExecutable);

    // The shims are refreshed on every launch; a failed refresh leaves the
    // old files, which NSP can still use, so the launch goes on.
    try {
        const SetupEngine setup(m_config, m_logStore, WineRunner(m_config, m_logStore));
        QCoro::Task<bool> usbShim = setup.ensureUSBShimUpToDate(kAppLog);
        co_await std::move(usbShim);
    } catch (const std::exception &) {
        m_logStore->log(QStringLiteral("USB shim refresh failed: ") + logDescription(std::current_exception()),
                        kAppLog);
    }
    // Has a try block of its own, so a failed USB shim refresh does not skip this one.
    try {
        const WiFiShimInstaller wifiShim(m_config, m_logStore);
        QCoro::Task<bool> installed = wifiShim.ensureInstalled(kAppLog);
        co_await std::move(installed);
    } catch (const std::exception &) {
        m_logStore->log(QStringLiteral("Wi-Fi shim refresh failed: ") + logDescription(std::current_exception()),
                        kAppLog);
    }
    // Outside any try block: unlike the shims, a failure here ends the launch, before the bridge
    // is started.
    QCoro::Task<void> ownership = WineserverOwnership::ensureOwnedByCurrentApp(m_config, m_wine, m_logStore, false);
    co_await std::move(ownership);
    co_await throwIfLaunchCancelled(requestID, false);

    // Cleared only after older teardowns have been waited out. While it is set, an ended
    // wineserver counts as part of a stop and is not reported as an interruption.
    m_isStopping = false;
    m_lastStateHandler = onStateChange;
    m_config.ensureDirectoriesExist();
    const QString bridgeToken = generateBridgeToken();
    m_logStore->log(QStringLiteral("=== Launching Orvane session (gen=%1, requestedPort=%2, engine=%3) ===")
                        .arg(generation)
                        .arg(m_config.configuredBridgePort().value_or(0))
                        .arg(engineSourceName(m_config.engineSource())),
                    kAppLog);

    // Shared by the log pump, which fills it, and the readiness wait, which reads it.
    const auto capture = std::make_shared<StartupLogCapture>();
    startBridge(generation, bridgeToken, capture, onDeviceEvent, onStateChange);
    QCoro::Task<int> readiness = awaitBridgeReadiness(requestID, bridgeToken, capture, cancellation);
    const int bridgePort = co_await std::move(readiness);
    m_activeBridgePort = bridgePort;
    m_logStore->log(QStringLiteral("linkwell ready on 127.0.0.1:%1").arg(bridgePort), kAppLog);
    co_await throwIfLaunchCancelled(requestID, true);
    // Sent before NSP exists: the bridge is up, NSP is not, and the updater is stopped. The second
    // event follows once NSP has started.
    onStateChange(SessionStateEvent{false, true, bridgePort, UpdaterServiceState::stopped, std::nullopt});

    // Starts the dialog server as well as building the variables, so the failures below must go
    // through failStartedLaunch() to stop both it and the bridge.
    const WineRunner::Environment extra = prepareNSPEnvironment(bridgePort, bridgeToken);
    const QString nspFailurePrefix = QStringLiteral("Haltech NSP failed to start: ");
    const auto nspPipe = std::make_shared<ChildPipe>();
    if (!nspPipe->isValid()) {
        QCoro::Task<void> failing =
            failStartedLaunch(SessionLauncherError::launchFailed(nspFailurePrefix + errorText(nspPipe->creationError())));
        co_await std::move(failing);
    }
    // Reading is set up before the process starts, so NSP's first output already has a reader.
    attachPlainLogPump(nspPipe, kNSPLog);
    ChildProcess::Launch nspLaunch;
    nspLaunch.executable = winePath;
    nspLaunch.arguments = {kNSPWindowsPath};
    nspLaunch.environment = m_wine.baseEnvironment(WineOverridesMode::standard, WineRunner::kDebugErrors, extra);
    nspLaunch.workingDirectory = m_config.wineRoot();
    nspLaunch.standardOutput = nspPipe;
    // The last point at which a cancellation stops the launch. If it passes, no wait follows on
    // the successful path, so no other main-thread coroutine can come between the start of NSP and
    // the storing of its process.
    co_await throwIfLaunchCancelled(requestID, true);

    int startError = 0;
    // The reporter carries this launch's generation. When nothing could be started the result is
    // null and startError holds the reason.
    std::shared_ptr<ChildProcess> nsp = ChildProcess::start(
        nspLaunch, exitReporter(&SessionLauncher::handleNSPExit, generation, onStateChange), startError);
    if (!nsp) {
        QCoro::Task<void> failing =
            failStartedLaunch(SessionLauncherError::launchFailed(nspFailurePrefix + errorText(startError)));
        co_await std::move(failing);
    }
    m_nspProcess = nsp;
    m_nspPipe = nspPipe;
    // An assertion that is already held is kept, so a session never holds two.
    if (!m_sessionSleepAssertion)
        m_sessionSleepAssertion = std::make_unique<SleepAssertion>(kSleepReason, m_sleepInhibitor);
    m_logStore->log(QStringLiteral("Started NSP pid=%1 (%2)").arg(nsp->pid()).arg(winePath), kAppLog);

    // The bridge is asked again instead of being assumed alive, because it may have ended since
    // the first event.
    onStateChange(SessionStateEvent{true, isBridgeRunning(), bridgePort, UpdaterServiceState::starting, std::nullopt});
    startUpdaterMonitor(kUpdaterMonitorDelaySeconds, onStateChange);
    startRuntimeWatch(generation, onStateChange);
}

// Stores the bridge and its pipes in the fields only after a successful start. A throw from here
// therefore leaves no new bridge to end, and the caller needs no clean-up.
void SessionLauncher::startBridge(quint64 generation, const QString &token,
                                  const std::shared_ptr<StartupLogCapture> &capture,
                                  const DeviceEventHandler &onDeviceEvent, const SessionStateHandler &onStateChange)
{
    const QString failurePrefix = QStringLiteral("USB connection helper failed to start: ");
    const auto stdinPipe = std::make_shared<ChildPipe>();
    const auto outputPipe = std::make_shared<ChildPipe>();
    // Both pipes are checked before any reading or process is started, so a failure here has
    // nothing to undo.
    for (const ChildPipe *pipe : {stdinPipe.get(), outputPipe.get()}) {
        if (!pipe->isValid())
            throw SessionLauncherError::launchFailed(failurePrefix + errorText(pipe->creationError()));
    }

    ChildProcess::Launch launch;
    launch.executable = m_config.linkwellBinary();
    launch.arguments = {QStringLiteral("--watch-stdin")};
    launch.environment = ChildProcessSpawn::hostEnvironment();
    launch.environment.insert(QStringLiteral("HALTECH_BRIDGE_BIND"), kLoopbackAddress);
    // With no port configured this is 0, and the port in use is then known only from the bridge's
    // ready line.
    launch.environment.insert(QStringLiteral("HALTECH_BRIDGE_PORT"),
                              QString::number(m_config.configuredBridgePort().value_or(0)));
    launch.environment.insert(QStringLiteral("HALTECH_BRIDGE_TOKEN"), token);
    // The bridge watches its standard input: the write end, held here until
    // the session lets the bridge go, is its sign that the host still runs.
    launch.standardInput = stdinPipe;
    launch.standardOutput = outputPipe;
    // Attached before the start, so the ready line and the backend name reach the capture even if
    // they are printed at once.
    attachBridgeLogPump(outputPipe, kBridgeLog, capture, onDeviceEvent);

    int startError = 0;
    std::shared_ptr<ChildProcess> bridge = ChildProcess::start(
        launch, exitReporter(&SessionLauncher::handleBridgeExit, generation, onStateChange), startError);
    if (!bridge) {
        // Reading began before the failed start, so it has to be stopped by hand; no process
        // exists whose end would do it.
        stdinPipe->closeWrite();
        outputPipe->stopReading();
        throw SessionLauncherError::launchFailed(failurePrefix + errorText(startError));
    }
    // Nothing waits between the start and these assignments, so an exit report handled later finds
    // the process it has to be matched against.
    m_bridgeProcess = bridge;
    m_bridgePipe = outputPipe;
    m_bridgeStdinPipe = stdinPipe;
    m_logStore->log(QStringLiteral("Started linkwell pid=%1 (%2)").arg(bridge->pid()).arg(m_config.linkwellBinary()),
                    kAppLog);
}

// Polls the capture for a port and then for the backend's name, and falls back to the configured
// port if no ready line came. It must follow startBridge(), whose fields it copies at once.
QCoro::Task<int> SessionLauncher::awaitBridgeReadiness(quint64 requestID, QString token,
                                                       std::shared_ptr<StartupLogCapture> capture,
                                                       CancellationToken cancellation)
{
    // This launch's bridge, even should a stop drop the fields meanwhile.
    const std::shared_ptr<ChildProcess> bridge = m_bridgeProcess;
    const std::shared_ptr<ChildPipe> bridgeOutput = m_bridgePipe;
    // A bridge that has exited may have said why in output not read yet.
    const auto summaryOfExitedBridge = [&bridgeOutput, &capture] {
        bridgeOutput->readAvailableNow();
        return capture->summaryLine();
    };
    const auto stubBackendRefusal = [this] {
        m_logStore->log(QStringLiteral("Refusing to launch: linkwell reported stub backend."), kAppLog);
        return SessionLauncherError::stubBridgeBackend();
    };
    // Decides by the bridge's state at the moment of the call: still alive means the time ran out,
    // otherwise the error carries the exit status, or 0 when there is none, and the summary line.
    const auto startupFailure = [&bridge, &summaryOfExitedBridge] {
        if (bridge->isRunning())
            return SessionLauncherError::bridgeStartupTimedOut();
        const std::optional<qint32> status = bridge->terminationStatus();
        return SessionLauncherError::bridgeExitedImmediately(status.value_or(0), summaryOfExitedBridge());
    };

    std::optional<int> port;
    // A launch that fails or is given up while it waits leaves no bridge
    // behind: the error is thrown once the bridge has ended.
    std::exception_ptr failure;
    try {
        // Taken from the injected clock, like the sleeps below, so a test in virtual time moves
        // the deadline and the waits together.
        const QDateTime deadline = m_clock->wallNow().addMSecs(kBridgeReadyDeadlineMs);
        while (m_clock->wallNow() < deadline) {
            co_await throwIfLaunchCancelled(requestID, true);
            // Looked at before the port, so a stub is refused as soon as it names itself, even if
            // it never prints a ready line.
            if (namesStubBackend(*capture))
                throw stubBackendRefusal();
            port = capture->listeningPort();
            if (!port) {
                if (bridge->isRunning()) {
                    co_await m_clock->sleep(kReadyLinePollInterval, cancellation);
                    continue;
                }
                throw startupFailure();
            }
            // The port can be printed before the backend's name. This loop does not look at the
            // deadline: a port found after 2.9 s can still be followed by polling until about 3.9
            // s.
            std::optional<QString> kind = parseBackendKind(capture->text());
            for (int attempt = 0; !kind && attempt < kBackendPollAttempts; ++attempt) {
                co_await m_clock->sleep(kBackendPollInterval, cancellation);
                kind = parseBackendKind(capture->text());
            }
            co_await throwIfLaunchCancelled(requestID, true);
            // An unknown backend is only logged and the launch goes on; only one that names itself
            // as the stub is refused.
            if (!kind)
                m_logStore->log(QStringLiteral("linkwell did not report its backend within 1 s."), kAppLog);
            break;
        }

        // Needed again after the loop, because the name may have arrived in the last poll or just
        // as the deadline passed.
        if (namesStubBackend(*capture))
            throw stubBackendRefusal();
        // Without a ready line the bridge was still told which port to take;
        // NSP is only sent there once a bridge with this session's token
        // answers on it, and not to whatever else may listen there.
        if (!port && m_config.configuredBridgePort() && bridge->isRunning()) {
            const int configured = *m_config.configuredBridgePort();
            QCoro::Task<bool> probe = BridgeHelloProbe::acceptsToken(static_cast<quint16>(configured), token);
            if (co_await std::move(probe))
                port = configured;
            else
                m_logStore->log(QStringLiteral("linkwell gave no ready line, and no bridge with this session's token "
                                               "answered on the configured port %1.")
                                    .arg(configured),
                                kAppLog);
        }
        // Also catches a bridge that printed its port and then died, which would otherwise send
        // NSP to a port nobody serves.
        if (!port || !bridge->isRunning())
            throw startupFailure();
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the error is saved here and the
        // bridge is ended after the block.
        failure = std::current_exception();
    }
    if (failure) {
        QCoro::Task<void> ending = terminateBridgeAndWait();
        co_await std::move(ending);
        std::rethrow_exception(failure);
    }
    // The port is set here: each path that leaves it empty has thrown inside the try block and
    // been rethrown above.
    co_return *port;
}

// Runs before NSP starts, because a process gets its environment only at its start. The dialog
// server is built first but started last, and its three variables are added only if that works.
WineRunner::Environment SessionLauncher::prepareNSPEnvironment(int bridgePort, const QString &bridgeToken)
{
    stopFileDialogServer();
    const QString fileDialogToken = generateBridgeToken();
    WinePathMapper pathMapper(m_config.prefixDirectory(), loginName());
    // The launcher owns the server, and the server keeps these callbacks; a strong pointer in them
    // would form a cycle that never frees either.
    const std::weak_ptr<SessionLauncher> weakLauncher = weak_from_this();
    NativeFileDialogServer::Options dialogs;
    dialogs.panel = m_fileDialogPanel;
    // A function and not a number, since NSP has no process id yet; it is asked again whenever the
    // server needs the current one.
    dialogs.nspPIDProvider = [weakLauncher] { return nspProcessIDOf(weakLauncher); };
    // A panel takes the focus from NSP's window; this gives it back.
    if (m_windowDetector)
        dialogs.activateNSP = [detector = m_windowDetector](std::optional<qint32> pid) { detector->activateNSP(pid); };
    auto server = std::make_unique<NativeFileDialogServer>(fileDialogToken, std::move(pathMapper), m_logStore,
                                                           std::move(dialogs));

    // The same list goes into the state file and into CVN_WIFI_IFACES, so the shim sees the same
    // names in both; en0 and en1 become "en0,en1".
    const QStringList wifiInterfaces = m_wifiInspector ? m_wifiInspector->wifiBSDInterfaceNames()
                                                       : QStringList{WiFiInterfaceInspecting::kFallbackInterfaceName};
    // Without a settings object, or without a stored value, this is false and the mode is
    // automatic.
    const bool alwaysExposeAdapter =
        m_settings && m_settings->boolValue(AppSettingsKeys::kWifiAlwaysExposeAdapter, false);
    const WiFiStateFileWriter::Mode wifiMode =
        alwaysExposeAdapter ? WiFiStateFileWriter::Mode::always : WiFiStateFileWriter::Mode::automatic;
    // Written only into a workspace that exists; NSP starts without it
    // otherwise, and also when it cannot be written (the shim then reads the
    // file as it was, and the variables below).
    try {
        WiFiStateFileWriter::writeAtomically(
            m_config.prefixDirectory(),
            WiFiStateFileWriter::render(wifiInterfaces, m_config.ecuWiFiAddress(), wifiMode, false, false));
    } catch (const FileSystemError &error) {
        m_logStore->log(QStringLiteral("Wi-Fi state file not written: ") + error.logDescription(), kAppLog);
    }

    WineRunner::Environment extra;
    extra.insert(QStringLiteral("HALTECH_BRIDGE_HOST"), kLoopbackAddress);
    extra.insert(QStringLiteral("HALTECH_BRIDGE_PORT"), QString::number(bridgePort));
    extra.insert(QStringLiteral("HALTECH_BRIDGE_TOKEN"), bridgeToken);
    // For Wine, "n,b" tries a native iphlpapi before the built-in one, and "d" disables the module
    // named.
    extra.insert(QStringLiteral("WINEDLLOVERRIDES"), kNSPDLLOverrides);
    extra.insert(QStringLiteral("CVN_WIFI_IFACES"), wifiInterfaces.join(QLatin1Char(',')));
    extra.insert(QStringLiteral("CVN_WIFI_TARGET"), m_config.ecuWiFiAddress());
    extra.insert(QStringLiteral("CVN_WIFI_MODE"), WiFiStateFileWriter::modeText(wifiMode));

    try {
        const quint16 fileDialogPort = server->start();
        // Moved into the field only after start() has succeeded. If it throws, the local pointer
        // destroys the server on return and the field stays empty.
        m_fileDialogServer = std::move(server);
        extra.insert(QStringLiteral("CVN_FILEDIALOG_HOST"), kLoopbackAddress);
        extra.insert(QStringLiteral("CVN_FILEDIALOG_PORT"), QString::number(fileDialogPort));
        extra.insert(QStringLiteral("CVN_FILEDIALOG_TOKEN"), fileDialogToken);
        m_logStore->log(QStringLiteral("Native file dialog server ready on 127.0.0.1:%1").arg(fileDialogPort),
                        kAppLog);
    } catch (const std::exception &error) {
        // Does not end the launch: NSP starts without the three CVN_FILEDIALOG variables.
        m_logStore->log(QStringLiteral("Native file dialog server failed to start (%1); NSP will use Wine fallback "
                                       "dialogs.")
                            .arg(QString::fromLocal8Bit(error.what())),
                        kAppLog);
    }
    return extra;
}

void SessionLauncher::attachPlainLogPump(const std::shared_ptr<ChildPipe> &pipe, const QString &logFile)
{
    SessionLogPump pump = SessionLogPump::plain(m_logStore, logFile);
    // The callback holds its own copy of the pump, and `mutable` lets that copy change from one
    // chunk to the next.
    pipe->startReading([pump](QByteArrayView chunk) mutable { pump.consume(chunk); });
}

void SessionLauncher::attachBridgeLogPump(const std::shared_ptr<ChildPipe> &pipe, const QString &logFile,
                                          std::shared_ptr<StartupLogCapture> capture,
                                          DeviceEventHandler onDeviceEvent)
{
    // The capture is passed on as a shared pointer, so the text the pump adds is what
    // awaitBridgeReadiness() polls; device events go from the same output to the handler.
    SessionLogPump pump = SessionLogPump::bridge(m_logStore, logFile, std::move(capture), std::move(onDeviceEvent));
    pipe->startReading([pump](QByteArrayView chunk) mutable { pump.consume(chunk); });
}

// A process that was never started, has been dropped or has exited but is still held gives false
// in each case.
bool SessionLauncher::isNSPRunning() const
{
    return m_nspProcess && m_nspProcess->isRunning();
}

// False as soon as the bridge is let go of, even if that process is still ending; isBridgeEnding()
// covers those.
bool SessionLauncher::isBridgeRunning() const
{
    return m_bridgeProcess && m_bridgeProcess->isRunning();
}
