// The runner itself: environment, command plumbing, the updater service and
// the wineserver. Installers and registry writes are in WineRunnerRegistry.cpp.
#include "Foundation/WineRunner.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/ChildProcess.h"
#include "Foundation/ChildProcessSpawn.h"
#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Foundation/WineserverHold.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <cmath>
#include <utility>

namespace {

// Limits in seconds, one for each command. A restart that needs all three of its commands may use
// up 30 + 15 + 20 = 65 seconds of them.
constexpr double kServiceQueryTimeoutSeconds = 12;
constexpr double kServiceStartTimeoutSeconds = 20;
constexpr double kServiceStopTimeoutSeconds = 30;
constexpr double kTaskKillTimeoutSeconds = 15;
constexpr double kWineserverKillTimeoutSeconds = 15;

// In Wine's syntax "=d" disables a library. Without mscoree and mshtml, Wine does not offer to
// install Mono and Gecko while it creates the workspace; without winemenubuilder.exe it writes no
// menu entries on the host. The standard value leaves mscoree on, because .NET programs load
// through it.
const QString kOverridesDisableMscoree = QStringLiteral("mscoree=d;mshtml=d;winemenubuilder.exe=d");
const QString kOverridesStandard = QStringLiteral("mshtml=d;winemenubuilder.exe=d");

} // namespace

WineRunner::WineRunner(EngineConfig config, std::shared_ptr<LogStore> logStore)
    : m_config(std::move(config))
    , m_logStore(std::move(logStore))
{
}

QString WineRunner::wineProgram() const
{
    return QDir(m_config.wineRoot()).filePath(QStringLiteral("bin/wine"));
}

QString WineRunner::wineserverProgram() const
{
    return QDir(m_config.wineRoot()).filePath(QStringLiteral("bin/wineserver"));
}

QString WineRunner::wine64Program() const
{
    const QDir root(m_config.wineRoot());
    for (const QString &candidate : {QStringLiteral("lib/wine/wine64"), QStringLiteral("bin/wine64")}) {
        const QFileInfo info(root.filePath(candidate));
        // A folder of that name or a file without execute permission is passed over, so the next
        // candidate or the plain loader is used.
        if (info.isFile() && info.isExecutable())
            return info.filePath();
    }
    return wineProgram();
}

QString WineRunner::prefixDirectory() const
{
    return QDir(m_config.appSupportDirectory()).filePath(QStringLiteral("prefix"));
}

WineRunner::Environment WineRunner::baseEnvironment(WineOverridesMode overrides, const QString &debug,
                                                    const Environment &extra) const
{
    // The host's variables go in first so that the inserts below replace them; an inherited
    // WINEPREFIX cannot send a command to another workspace.
    Environment environment = ChildProcessSpawn::hostEnvironment();

    environment.insert(QStringLiteral("WINEPREFIX"), prefixDirectory());
    environment.insert(QStringLiteral("WINE"), wineProgram());
    environment.insert(QStringLiteral("WINESERVER"), wineserverProgram());
    environment.insert(QStringLiteral("WINEDEBUG"), debug);
    environment.insert(QStringLiteral("PATH"), m_config.winePathEnv());
    const QString &priorityFile = m_config.gnutlsPriorityFile();
    // The check keeps GnuTLS from being pointed at a file that does not exist.
    if (!priorityFile.isEmpty() && QFileInfo(priorityFile).isFile())
        environment.insert(QStringLiteral("GNUTLS_SYSTEM_PRIORITY_FILE"), priorityFile);
    // The same setting under two prefixes: newer .NET runtimes read DOTNET_, while the .NET
    // Framework reads COMPlus_. The value 0 turns concurrent garbage collection off.
    environment.insert(QStringLiteral("DOTNET_gcConcurrent"), QStringLiteral("0"));
    environment.insert(QStringLiteral("COMPlus_gcConcurrent"), QStringLiteral("0"));
    environment.insert(QStringLiteral("DOTNET_ThreadPool_UseWindowsThreadPool"), QStringLiteral("1"));
    switch (overrides) {
    case WineOverridesMode::disableMscoree:
        environment.insert(QStringLiteral("WINEDLLOVERRIDES"), kOverridesDisableMscoree);
        break;
    case WineOverridesMode::standard:
        environment.insert(QStringLiteral("WINEDLLOVERRIDES"), kOverridesStandard);
        break;
    case WineOverridesMode::unset:
        // Leaving the variable out would not be enough, since the host's environment may already
        // carry one.
        environment.remove(QStringLiteral("WINEDLLOVERRIDES"));
        break;
    }
    // Last, so a caller can replace any entry above, WINEPREFIX and the overrides included.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

// Static, with every parameter taken by value: the values live in the coroutine's frame, so they
// stay valid across the wait even when the caller's own copies are gone. A command that fails on
// its exit code still comes back as a result; callers must look at exitCode themselves.
QCoro::Task<ProcessResult> WineRunner::runCommand(WineRunner runner, QString program, QStringList arguments,
                                                  WineOverridesMode overrides, QString debug,
                                                  std::optional<double> timeoutSeconds, QString logFile,
                                                  OutputLineCallback onOutputLine, CancellationToken cancellation)
{
    // A cancelled sequence starts no further command, also when the cancel
    // came between two of them.
    cancellation.throwIfCancelled();
    // Named locals rather than temporaries inside the co_await expression,
    // which GCC 12 does not always destroy exactly once.
    Environment environment = runner.baseEnvironment(overrides, debug);
    std::optional<QString> workingDirectory = runner.config().wineRoot();
    std::shared_ptr<LogStore> logStore = runner.logStore();
    ProcessResult result = co_await ProcessRunner::run(
        std::move(program), std::move(arguments), std::move(environment), std::move(workingDirectory), timeoutSeconds,
        std::move(logStore), std::move(logFile), std::move(onOutputLine), std::move(cancellation));
    co_return result;
}

// Only builds the error; the caller throws it. The output's tail goes along because the cause of a
// failure usually stands in its last lines.
ProcessRunnerError WineRunner::nonZeroExit(const QString &label, const ProcessResult &result)
{
    return ProcessRunnerError::nonZeroExit(label, result.exitCode, ProcessRunner::lastLines(result.output, 8));
}

// The first word found decides, in this order; without any, a clean exit
// means the output was not understood and a failing one that the service
// does not exist (Wine's sc prints nothing for a missing service).
UpdaterServiceState WineRunner::parseSCQueryState(qint32 exitCode, const QString &output)
{
    const QString upper = output.toUpper();
    // The state words stand before "1060", so those digits elsewhere in an output that names a
    // state do not make the service look missing. A service that is stopping counts as stopped
    // already.
    static const std::array<std::pair<const char *, UpdaterServiceState>, 6> kWords{{
        {"RUNNING", UpdaterServiceState::running},
        {"START_PENDING", UpdaterServiceState::starting},
        {"STOPPED", UpdaterServiceState::stopped},
        {"STOP_PENDING", UpdaterServiceState::stopped},
        {"1060", UpdaterServiceState::notInstalled},
        {"DOES NOT EXIST", UpdaterServiceState::notInstalled},
    }};
    for (const auto &[word, state] : kWords) {
        if (upper.contains(QLatin1String(word)))
            return state;
    }
    return exitCode == 0 ? UpdaterServiceState::unknown : UpdaterServiceState::notInstalled;
}

QCoro::Task<UpdaterServiceState> WineRunner::queryUpdaterServiceState(QString logFile,
                                                                      CancellationToken cancellation) const
{
    // A copy, so the task outlives the object it was called on.
    const WineRunner runner = *this;
    try {
        const QStringList arguments = {QStringLiteral("sc"), QStringLiteral("query"), kUpdaterServiceName};
        const ProcessResult result =
            co_await runCommand(runner, runner.wineProgram(), arguments, WineOverridesMode::standard, kDebugQuiet,
                                kServiceQueryTimeoutSeconds, logFile, {}, cancellation);
        co_return parseSCQueryState(result.exitCode, result.output);
    } catch (const OrvaneError &) {
        // This also takes in a cancel, so a caller that has to tell a cancel from a failed query
        // must check its token afterwards.
        co_return UpdaterServiceState::unknown;
    }
}

QCoro::Task<std::optional<ProcessResult>> WineRunner::startUpdaterService(QString logFile,
                                                                          CancellationToken cancellation) const
{
    const WineRunner runner = *this;
    try {
        const QStringList arguments = {QStringLiteral("net"), QStringLiteral("start"), kUpdaterServiceName};
        // A non-zero exit code is not an error here; the caller gets the result and judges it.
        // Only a command that gave no result ends in the handler below.
        co_return co_await runCommand(runner, runner.wineProgram(), arguments, WineOverridesMode::standard,
                                      kDebugErrors, kServiceStartTimeoutSeconds, logFile, {}, cancellation);
    } catch (const OrvaneError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> WineRunner::restartUpdaterService(QString logFile, CancellationToken cancellation) const
{
    const WineRunner runner = *this;
    bool stopped = false;
    try {
        const QStringList arguments = {QStringLiteral("net"), QStringLiteral("stop"), kUpdaterServiceName};
        const ProcessResult result =
            co_await runCommand(runner, runner.wineProgram(), arguments, WineOverridesMode::standard, kDebugErrors,
                                kServiceStopTimeoutSeconds, logFile, {}, cancellation);
        // A stop that ran but failed counts like one that could not run: both lead to the forced
        // kill.
        stopped = result.exitCode == 0;
    } catch (const CancelledError &) {
        throw;
    } catch (const OrvaneError &) {
        stopped = false;
    }
    // The old process has to be gone before the start, or the service manager could still find the
    // service running.
    if (!stopped) {
        try {
            const QStringList arguments = {QStringLiteral("taskkill"), QStringLiteral("/F"), QStringLiteral("/IM"),
                                           kUpdaterProcessName};
            // The exit code is ignored, since taskkill also fails when there was no such process,
            // and the start can go ahead then too.
            co_await runCommand(runner, runner.wineProgram(), arguments, WineOverridesMode::standard, kDebugQuiet,
                                kTaskKillTimeoutSeconds, logFile, {}, cancellation);
        } catch (const CancelledError &) {
            throw;
        } catch (const OrvaneError &) {
            // The process runner has logged it; the start below is what matters.
        }
    }
    // The result is dropped, so a failed start does not reach the caller;
    // queryUpdaterServiceState() tells whether the service came up. The task has a name for the
    // same reason as the locals in runCommand().
    auto start = runner.startUpdaterService(logFile, cancellation);
    co_await std::move(start);
    // The start answers "nothing" when cancelled; the restart says so.
    cancellation.throwIfCancelled();
}

QCoro::Task<void> WineRunner::killWineserver(QString logFile, CancellationToken cancellation) const
{
    const WineRunner runner = *this;
    try {
        const QStringList arguments = {QStringLiteral("-k")};
        // With a token that is already cancelled, runCommand() throws before it starts anything:
        // no process is ended and the handler below hides it. Teardown after a cancel therefore
        // needs a token of its own.
        co_await runCommand(runner, runner.wineserverProgram(), arguments, WineOverridesMode::standard, kDebugQuiet,
                            kWineserverKillTimeoutSeconds, logFile, {}, cancellation);
    } catch (const OrvaneError &) {
        // Callers use this freely while tearing down; the runner logged it.
    }
}

QCoro::Task<void> WineRunner::waitForWineserver(double timeoutSeconds, QString logFile,
                                                CancellationToken cancellation) const
{
    const WineRunner runner = *this;
    // C++ does not allow co_await inside a catch handler, so the time-out is noted here and the
    // kill runs after the handler has ended.
    bool timedOut = false;
    try {
        // "-w" makes wineserver wait until the workspace's running server has ended; it does not
        // ask the server to end. The exit code is not looked at.
        const QStringList arguments = {QStringLiteral("-w")};
        co_await runCommand(runner, runner.wineserverProgram(), arguments, WineOverridesMode::standard, kDebugQuiet,
                            timeoutSeconds, logFile, {}, cancellation);
    } catch (const ProcessRunnerError &error) {
        // Only a time-out means the server is still busy. A launch failure says nothing about the
        // server, so it goes to the caller instead of causing a kill.
        if (error.kind() != ProcessRunnerError::Kind::timedOut)
            throw;
        timedOut = true;
    }
    if (!timedOut)
        co_return;
    if (runner.logStore()) {
        runner.logStore()->log(QStringLiteral("wineserver -w timed out after %1s; forcing wineserver -k")
                                   .arg(static_cast<qint64>(std::llround(timeoutSeconds))),
                               logFile);
    }
    // killWineserver() swallows its own errors, so after a time-out this method returns normally
    // even when the kill did not work. Returning is thus no proof that the server has ended.
    co_await runner.killWineserver(logFile, cancellation);
}

ChildProcess::Launch WineRunner::keepAliveLaunch() const
{
    ChildProcess::Launch launch;
    launch.executable = wineProgram();
    // The program lies on the host outside the workspace's drive C:, so Wine is given its name on
    // drive Z:. Standard input stays unset here; holdWineserver() puts its pipe in.
    launch.arguments = {windowsPath(m_config.keepAliveExecutable()), QStringLiteral("--watch-stdin")};
    launch.environment = baseEnvironment(WineOverridesMode::standard, kDebugQuiet);
    launch.workingDirectory = m_config.wineRoot();
    return launch;
}

std::unique_ptr<WineserverHold> WineRunner::holdWineserver(QString logFile) const
{
    // Checked ahead of the start so that an incomplete installation gives nothing without a log
    // line; a start that fails is logged below.
    if (!QFileInfo(wineProgram()).isExecutable() || !QFileInfo::exists(m_config.keepAliveExecutable()))
        return nullptr;
    // Shared, because both the launch and the hold refer to it: the child reads from one end,
    // while the other must stay open in the host for as long as the hold lasts.
    auto input = std::make_shared<ChildPipe>();
    ChildProcess::Launch launch = keepAliveLaunch();
    launch.standardInput = input;
    int startError = 0;
    // A failed start gives a null pointer and a system error number in startError, not an
    // exception; launchFailed() is used below just for its wording.
    const std::shared_ptr<ChildProcess> process = ChildProcess::start(launch, nullptr, startError);
    if (!process) {
        if (m_logStore)
            m_logStore->log(QStringLiteral("Could not hold the wineserver (cvn-keepalive.exe did not start: ")
                                + ProcessRunnerError::launchFailed(launch.executable, qt_error_string(startError))
                                      .userMessage()
                                + QStringLiteral(")"),
                            logFile);
        return nullptr;
    }
    if (m_logStore)
        m_logStore->log(QStringLiteral("Holding the wineserver: started cvn-keepalive.exe pid=")
                            + QString::number(process->pid()),
                        logFile);
    // The process and its pipe go into one object so that they share a lifetime. The caller has to
    // keep it while the server is needed.
    return std::make_unique<WineserverHold>(process, std::move(input), m_logStore, std::move(logFile));
}

WineRunner::OfflineRegistrySnapshot WineRunner::offlineRegistrySnapshot() const
{
    // Reads what is on disk now. Changes that a running wineserver still holds in memory are
    // missing until it writes its files, so writers stop the server and wait before they rely on
    // this. The call blocks while it reads.
    return OfflineRegistrySnapshot::read(prefixDirectory());
}

QCoro::Task<WineRunner::OfflineRegistrySnapshot> WineRunner::offlineRegistrySnapshotAsync() const
{
    // A named task: GCC 12 destroys a temporary of the co_await expression
    // twice.
    auto work = [prefix = prefixDirectory()] { return OfflineRegistrySnapshot::read(prefix); };
    auto reading = runInBackground<OfflineRegistrySnapshot>(std::move(work));
    co_return co_await std::move(reading);
}

// Works on the text and does not resolve links, so the file need not exist, and a relative path is
// taken from the current directory. Unlike WinePathMapper::windowsPath(), it answers with drive Z:
// for every path, even one inside the workspace: /opt/a/../b.msi gives Z:\opt\b.msi.
QString WineRunner::windowsPath(const QString &hostPath)
{
    QString path = QDir::cleanPath(QFileInfo(hostPath).absoluteFilePath());
    return QStringLiteral("Z:") + path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

