// The running session: the exits of the bridge and of NSP, the updater
// service's watch while NSP runs, the watch over the workspace's wineserver,
// and the datalog viewer's start.
#include "Session/SessionLauncher.h"

#include "Foundation/ChildProcess.h"
#include "Foundation/LogStore.h"
#include "Foundation/SleepAssertion.h"
#include "Session/NativeFileDialogServer.h"
#include "Session/WineserverWatch.h"

#include <array>

namespace {

using namespace std::chrono_literals;

// Time between NSP's exit and the wineserver kill in handleNSPExit. The session is checked again
// after it, so a launch begun within that half second keeps its server.
constexpr Clock::Duration kWineserverKillDelay = 500ms;
// The sleeps after the eight polls that follow the start command: 36 s.
constexpr std::array<Clock::Duration, 8> kUpdaterPollSleeps{3s, 3s, 3s, 3s, 6s, 6s, 6s, 6s};

QString bridgeExitMessage(qint32 exitCode)
{
    return QStringLiteral("The USB connection helper stopped unexpectedly (code %1). Close Haltech NSP and launch "
                          "again, or open Show Logs for details.")
        .arg(exitCode);
}

QString nspExitMessage(qint32 exitCode)
{
    return QStringLiteral("Haltech NSP closed unexpectedly (exit code %1). You can open NSP again, or create a "
                          "support file to see what happened.")
        .arg(exitCode);
}

} // namespace

// Turns a child's exit into a call of the given member function. The generation is fixed when the
// callback is made, which lets the handler tell this session from a later one. A missing
// termination status is passed on as 0.
std::function<void(const ChildProcess &)>
SessionLauncher::exitReporter(ExitHandler handler, quint64 generation, SessionStateHandler onStateChange)
{
    // Held weakly, so a process that keeps this callback does not keep the launcher alive.
    return [weakLauncher = weak_from_this(), handler, generation, onStateChange](const ChildProcess &process) {
        // Runs on by itself; it holds the launcher only while it works.
        QCoro::Task<void> report = reportExit(weakLauncher, handler, process.identity(), process.pid(), generation,
                                              process.terminationStatus().value_or(0), onStateChange);
    };
}

// Everything is taken by value because the coroutine goes on after the callback that started it
// has returned.
QCoro::Task<void> SessionLauncher::reportExit(std::weak_ptr<SessionLauncher> weakLauncher, ExitHandler handler,
                                              quint64 processID, qint32 pid, quint64 generation, qint32 exitCode,
                                              SessionStateHandler onStateChange)
{
    // This pointer lives in the coroutine's frame until the handler is done, so the launcher
    // cannot be destroyed while the handler is suspended.
    const std::shared_ptr<SessionLauncher> launcher = weakLauncher.lock();
    if (!launcher)
        co_return;
    QCoro::Task<void> work =
        ((*launcher).*handler)(processID, pid, generation, exitCode, std::move(onStateChange));
    co_await std::move(work);
}

// Decides whether an exit still concerns the session, and logs the reason when it does not. The
// process object's identity is compared, not its pid, since the system can give a pid out again;
// the pid is only for the log.
bool SessionLauncher::isCurrentExitReport(const char *name, const std::shared_ptr<ChildProcess> &held,
                                          quint64 processID, qint32 pid, quint64 generation, qint32 exitCode)
{
    if (generation == m_launchGeneration && held && held->identity() == processID)
        return true;
    // Tested first so the log names the right reason: a report of generation 3 while 4 is current
    // belongs to an earlier session, whatever process is held now.
    if (generation != m_launchGeneration) {
        m_logStore->log(QStringLiteral("Ignoring %1 exit of an earlier session (gen=%2, current=%3, pid=%4, code=%5)")
                            .arg(QLatin1String(name))
                            .arg(generation)
                            .arg(m_launchGeneration)
                            .arg(pid)
                            .arg(exitCode),
                        kAppLog);
        return false;
    }
    // This session's process, which a stop, a force quit or the end of the
    // runtime had ended and let go before its exit was reported.
    m_logStore->log(QStringLiteral("Ignoring %1 exit of a process the session let go (gen=%2, pid=%3, code=%4)")
                        .arg(QLatin1String(name))
                        .arg(generation)
                        .arg(pid)
                        .arg(exitCode),
                    kAppLog);
    return false;
}

// Clears the bridge's state and leaves NSP running. There is no wait in here, so no other work of
// the launcher can come between the check and the event.
QCoro::Task<void> SessionLauncher::handleBridgeExit(quint64 processID, qint32 pid, quint64 generation,
                                                    qint32 exitCode, SessionStateHandler onStateChange)
{
    if (!isCurrentExitReport("linkwell", m_bridgeProcess, processID, pid, generation, exitCode))
        co_return;
    // The log writes at once, so nothing can have run since the check.
    m_logStore->log(QStringLiteral("linkwell exited with code %1").arg(exitCode), kAppLog);
    if (m_bridgePipe)
        m_bridgePipe->stopReading();
    m_bridgePipe.reset();
    if (m_bridgeStdinPipe)
        m_bridgeStdinPipe->closeWrite();
    m_bridgeStdinPipe.reset();
    m_bridgeProcess.reset();
    m_activeBridgePort.reset();
    // During a stop, or with NSP gone, the bridge's end is expected and is only logged. The event
    // says that NSP runs without a bridge or port; the updater is unknown because nobody asked it.
    if (!m_isStopping && isNSPRunning())
        onStateChange(SessionStateEvent{true, false, std::nullopt, UpdaterServiceState::unknown,
                                        bridgeExitMessage(exitCode)});
}

// Ends the session after NSP's exit. What the launcher holds is let go before the first wait; the
// server's kill and the updater's state follow, and the event goes out last, if no new session has
// begun by then.
QCoro::Task<void> SessionLauncher::handleNSPExit(quint64 processID, qint32 pid, quint64 generation, qint32 exitCode,
                                                 SessionStateHandler onStateChange)
{
    if (!isCurrentExitReport("NSP", m_nspProcess, processID, pid, generation, exitCode))
        co_return;
    m_logStore->log(QStringLiteral("NSP exited with code %1").arg(exitCode), kAppLog);
    // NSP's exit may be reported before the end of the server it died with.
    if (runtimeHasStopped()) {
        // The pid is read here because the handler lets the watch go. The user then gets the
        // message about the wineserver instead of one with NSP's exit code.
        QCoro::Task<void> stopped = handleRuntimeStopped(generation, m_runtimeWatch->pid().value_or(0), onStateChange);
        co_await std::move(stopped);
        co_return;
    }

    cancelUpdaterMonitor();
    // Has to come before the waits: sessionStillOver takes a held process as the sign of a new
    // session.
    dropNSPProcess();
    stopFileDialogServer();
    terminateBridge();
    releaseSessionSleepAssertion();
    // Later launches and stops may run during every wait below.
    const auto sessionStillOver = [&] {
        // The launching flag covers a launch that holds no NSP process yet.
        return generation == m_launchGeneration && !m_nspProcess && !m_isLaunching;
    };

    // A stop makes its own choice about the wineserver through killWineserver, and a prefix that
    // is kept alive needs its server to go on.
    if (!m_isStopping && !m_keepPrefixAliveOnNSPExit) {
        co_await pause(kWineserverKillDelay);
        if (sessionStillOver()) {
            QCoro::Task<void> kill = m_wine.killWineserver(kAppLog);
            co_await std::move(kill);
        }
    }

    // Exit code 0, or any code during a stop, gives no message. Code 3 outside a stop gives
    // "closed unexpectedly (exit code 3)".
    const std::optional<QString> message =
        !m_isStopping && exitCode != 0 ? std::optional<QString>(nspExitMessage(exitCode)) : std::nullopt;
    UpdaterServiceState updaterState = UpdaterServiceState::notInstalled;
    // A prefix kept alive can be asked for the service's real state. Otherwise the registry is
    // read offline, without a Wine command that could start a server again. It only tells whether
    // the updater is installed, so an installed one is reported as stopped.
    if (m_keepPrefixAliveOnNSPExit) {
        QCoro::Task<UpdaterServiceState> query = m_wine.queryUpdaterServiceState(kAppLog);
        updaterState = co_await std::move(query);
    } else {
        QCoro::Task<WineRunner::OfflineRegistrySnapshot> read = m_wine.offlineRegistrySnapshotAsync();
        const WineRunner::OfflineRegistrySnapshot snapshot = co_await std::move(read);
        updaterState = snapshot.updaterInstalled ? UpdaterServiceState::stopped : UpdaterServiceState::notInstalled;
    }

    // Checked once more because the kill and the updater's lookup were waits too; an old "not
    // running" event would overwrite the new session's state.
    if (!sessionStillOver()) {
        m_logStore->log(QStringLiteral("Dropping stale NSP-exit state (a new session started)."), kAppLog);
        co_return;
    }
    onStateChange(SessionStateEvent{false, false, std::nullopt, updaterState, message});
}

// Replaces a monitor that is still under way, so two of them do not both send states for one
// session.
void SessionLauncher::startUpdaterMonitor(int initialDelaySeconds, SessionStateHandler onStateChange)
{
    cancelUpdaterMonitor();
    // The task itself is not stored. The token kept in m_updaterTask is the launcher's only means
    // of ending it.
    const CancellationToken cancellation;
    m_updaterTask = cancellation;
    // Runs on by itself until it ends or is cancelled.
    QCoro::Task<void> monitor = runUpdaterMonitor(weak_from_this(), m_wine, m_logStore, m_clock, initialDelaySeconds,
                                                  std::move(onStateChange), cancellation);
}

// Waits out the delay, asks for the service's state, starts it if it is not running, then polls
// until it runs or the polls are used up. It works on its own copies of the runner, log and clock,
// so it needs the launcher only for checks and events.
QCoro::Task<void> SessionLauncher::runUpdaterMonitor(std::weak_ptr<SessionLauncher> weakLauncher, WineRunner wine,
                                                     std::shared_ptr<LogStore> logStore, std::shared_ptr<Clock> clock,
                                                     int initialDelaySeconds, SessionStateHandler onStateChange,
                                                     CancellationToken cancellation)
{
    // The launcher is looked at, never held, across the waits. A service
    // command once the workspace's wineserver has ended would only start a
    // fresh one.
    const auto nspRuns = [&weakLauncher] {
        // A launcher that is gone counts as NSP not running, which ends the monitor.
        const std::shared_ptr<SessionLauncher> launcher = weakLauncher.lock();
        return launcher && launcher->isNSPRunning() && !launcher->runtimeHasStopped();
    };
    // The bridge and port are read at the moment of sending, so an event carries their current
    // values and not those from the monitor's start.
    const auto send = [&weakLauncher, &onStateChange](UpdaterServiceState state) {
        const std::shared_ptr<SessionLauncher> launcher = weakLauncher.lock();
        if (launcher)
            onStateChange(launcher->liveEvent(state));
    };
    try {
        if (initialDelaySeconds > 0)
            co_await clock->sleep(std::chrono::seconds(initialDelaySeconds), cancellation);
        // NSP or its server may have ended during the delay.
        if (!nspRuns())
            co_return;
        QCoro::Task<UpdaterServiceState> firstQuery = wine.queryUpdaterServiceState(kNSPLog, cancellation);
        const UpdaterServiceState first = co_await std::move(firstQuery);
        // The wait may have outlasted the session. Without this check, a cancelled monitor could
        // send a state or start the service for a session that is over.
        cancellation.throwIfCancelled();
        if (first == UpdaterServiceState::running) {
            logStore->log(QStringLiteral("NexusUpdaterAWS already RUNNING (kept warm by background keep-alive)."),
                          kNSPLog);
            send(UpdaterServiceState::running);
            co_return;
        }

        logStore->log(QStringLiteral("Starting NexusUpdaterAWS service..."), kNSPLog);
        QCoro::Task<std::optional<ProcessResult>> start = wine.startUpdaterService(kNSPLog, cancellation);
        const std::optional<ProcessResult> started = co_await std::move(start);
        cancellation.throwIfCancelled();
        // The exit code is only logged. With a failed start or no result at all the polls still
        // follow, and they decide what is reported.
        if (started)
            logStore->log(QStringLiteral("net start NexusUpdaterAWS exit=%1").arg(started->exitCode), kNSPLog);

        // Leaving out the time the queries take, the polls fall at 0, 3, 6, 9, 12, 18, 24 and 30
        // seconds after the start command. The last sleep has no poll after it, so failure is
        // reported at 36 seconds.
        for (const Clock::Duration sleepAfterPoll : kUpdaterPollSleeps) {
            cancellation.throwIfCancelled();
            if (!nspRuns())
                co_return;
            QCoro::Task<UpdaterServiceState> poll = wine.queryUpdaterServiceState(kNSPLog, cancellation);
            const UpdaterServiceState state = co_await std::move(poll);
            // A query cut short by the cancellation says nothing about the service.
            cancellation.throwIfCancelled();
            // Sent after each poll, even if the state has not changed.
            send(state);
            if (state == UpdaterServiceState::running)
                co_return;
            co_await clock->sleep(sleepAfterPoll, cancellation);
        }
        // If NSP ended during the last sleep, the monitor finishes without a failure event.
        if (nspRuns()) {
            logStore->log(QStringLiteral("NexusUpdaterAWS did not reach RUNNING after polling."), kNSPLog);
            send(UpdaterServiceState::failed);
        }
    } catch (const CancelledError &) {
        // Replaced, or the session ended: nothing more to report.
    }
}

// Begins the watch for one session. The generation travels with the callback, so an end reported
// late can be matched against the current session.
void SessionLauncher::startRuntimeWatch(quint64 generation, SessionStateHandler onStateChange)
{
    WineserverWatch::EndHandler onEnd = [weakLauncher = weak_from_this(), generation, onStateChange](qint32 pid) {
        // Runs on by itself; it holds the launcher only while it works.
        QCoro::Task<void> report = reportRuntimeStopped(weakLauncher, generation, pid, onStateChange);
    };
    // Looking for the server is no schedule of the session: it keeps to real
    // time, whatever clock tests give the launcher for the schedules.
    m_runtimeWatch = std::make_shared<WineserverWatch>(m_config.wineRoot(), m_config.prefixDirectory(),
                                                       Clock::system(), m_logStore, kAppLog, std::move(onEnd));
}

// Does for the server's end what reportExit does for a child's: the launcher is locked for the
// whole handling, and a launcher already gone means there is nothing to do.
QCoro::Task<void> SessionLauncher::reportRuntimeStopped(std::weak_ptr<SessionLauncher> weakLauncher,
                                                        quint64 generation, qint32 serverPID,
                                                        SessionStateHandler onStateChange)
{
    const std::shared_ptr<SessionLauncher> launcher = weakLauncher.lock();
    if (!launcher)
        co_return;
    QCoro::Task<void> work = launcher->handleRuntimeStopped(generation, serverPID, std::move(onStateChange));
    co_await std::move(work);
}

// False also when there is no watch, so it does not prove that a server is running. It turns false
// again once the end has been handled.
bool SessionLauncher::runtimeHasStopped() const
{
    return m_runtimeWatch && m_runtimeWatch->hasEnded();
}

// The answer is taken before the reset, as it is lost with the watch. Stops call this first, so an
// end reported later finds no watch and is ignored.
bool SessionLauncher::dropRuntimeWatch()
{
    const bool stopped = runtimeHasStopped();
    m_runtimeWatch.reset();
    return stopped;
}

// Ends the session after its wineserver has died. Both the watch's callback and handleNSPExit can
// lead here for the same end; the first to arrive takes the watch away, and the second only writes
// a log line.
QCoro::Task<void> SessionLauncher::handleRuntimeStopped(quint64 generation, qint32 serverPID,
                                                        SessionStateHandler onStateChange)
{
    // One watch per session, let go once its end is handled or the session is over.
    if (generation != m_launchGeneration || !m_runtimeWatch) {
        const QString whose = generation != m_launchGeneration ? QStringLiteral("of an earlier session")
                                                               : QStringLiteral("after the session let its watch go");
        m_logStore->log(QStringLiteral("Ignoring end of wineserver pid=%1 %2 (gen=%3, current=%4)")
                            .arg(serverPID)
                            .arg(whose)
                            .arg(generation)
                            .arg(m_launchGeneration),
                        kAppLog);
        co_return;
    }
    // Must come before the first wait, or a second report could pass the check above.
    m_runtimeWatch.reset();
    // A stop under way reports the session's end itself.
    const bool report = !m_isStopping;
    const QString detail = QStringLiteral("The workspace's wineserver (pid %1) ended while Haltech NSP was running.")
                               .arg(serverPID);
    m_logStore->log(detail + QStringLiteral(" Ending what is left of the workspace."), kAppLog);

    // Stays raised across the waits below and is lowered before any of the returns that follow
    // them.
    ++m_teardownsInFlight;
    cancelUpdaterMonitor();
    // dropNSPProcess lets go of the launcher's reference, but endWorkspaceProcesses still needs
    // the object to kill NSP if it is running.
    const std::shared_ptr<ChildProcess> nsp = m_nspProcess;
    // NSP's own exit report is stale from here on.
    dropNSPProcess();
    stopFileDialogServer();
    terminateBridge();
    releaseSessionSleepAssertion();
    QCoro::Task<void> ending = endWorkspaceProcesses(nsp);
    co_await std::move(ending);
    // The service cannot be asked: that would start a fresh wineserver.
    QCoro::Task<WineRunner::OfflineRegistrySnapshot> read = m_wine.offlineRegistrySnapshotAsync();
    const WineRunner::OfflineRegistrySnapshot snapshot = co_await std::move(read);
    --m_teardownsInFlight;

    if (!report)
        co_return;
    // The reverse of sessionStillOver in handleNSPExit: a new generation, a held process or a
    // launch under way each mean that this event is out of date.
    if (generation != m_launchGeneration || m_nspProcess || m_isLaunching) {
        m_logStore->log(QStringLiteral("Dropping stale NSP-exit state (a new session started)."), kAppLog);
        co_return;
    }
    // No service can run without the server, so an installed updater is reported as stopped.
    const UpdaterServiceState updaterState =
        snapshot.updaterInstalled ? UpdaterServiceState::stopped : UpdaterServiceState::notInstalled;
    SessionStateEvent event{false, false, std::nullopt, updaterState, detail};
    // Sets this event apart from an ordinary NSP exit, which also says that neither NSP nor the
    // bridge is running.
    event.runtimeStopped = true;
    onStateChange(event);
}

// Starts the monitor afresh on request. It does nothing unless NSP runs and a state handler is
// known.
void SessionLauncher::retryUpdaterService()
{
    if (!isNSPRunning() || !m_lastStateHandler)
        return;
    // Sent before the monitor starts, so the receiver sees "starting" ahead of the first query's
    // result. The delay of 0 skips the monitor's opening wait.
    m_lastStateHandler(liveEvent(UpdaterServiceState::starting));
    startUpdaterMonitor(0, m_lastStateHandler);
}

// Sends no state event and leaves a running monitor alone. The check comes first because a service
// command would bring up a new wineserver in place of the dead one.
QCoro::Task<void> SessionLauncher::restartUpdaterService()
{
    if (runtimeHasStopped()) {
        m_logStore->log(QStringLiteral("Not restarting NexusUpdaterAWS: the workspace's wineserver has ended."),
                        kNSPLog);
        co_return;
    }
    m_logStore->log(QStringLiteral("Restarting NexusUpdaterAWS to end a stuck NSP update check."), kNSPLog);
    QCoro::Task<void> restart = m_wine.restartUpdaterService(kNSPLog);
    co_await std::move(restart);
}

// Runs the viewer through Wine with its Windows path as the only argument. The pid returned is
// that of the process started here. A failed start throws, unlike the service commands above,
// whose failures are not raised here.
QCoro::Task<qint32> SessionLauncher::launchDatalogViewer(QString windowsPath)
{
    ChildProcess::Launch launch;
    launch.executable = m_wine.wineProgram();
    launch.arguments = {windowsPath};
    launch.environment = m_wine.baseEnvironment(WineOverridesMode::standard, WineRunner::kDebugQuiet);
    launch.workingDirectory = m_config.wineRoot();
    // Filled in by a failed start and turned into the text of the error thrown below.
    int startError = 0;
    // Not watched: the object only reaps the viewer once it ends.
    const std::shared_ptr<ChildProcess> viewer = ChildProcess::start(launch, {}, startError);
    if (!viewer)
        throw ProcessRunnerError::launchFailed(launch.executable,
                                               QString::fromLocal8Bit(std::strerror(startError)));
    m_logStore->log(QStringLiteral("Started Datalog Viewer pid=%1").arg(viewer->pid()), kAppLog);
    co_return viewer->pid();
}

// Only asks the monitor to end: it stops at its next check or in a sleep that takes the token.
// Without a monitor this does nothing.
void SessionLauncher::cancelUpdaterMonitor()
{
    if (m_updaterTask)
        m_updaterTask->cancel();
    m_updaterTask.reset();
}

// States that NSP is running without checking it, so callers must know that it is. The monitor
// relies on NSP's exit cancelling it, and tests for that after its queries and before it sends.
SessionStateEvent SessionLauncher::liveEvent(UpdaterServiceState updaterState) const
{
    return SessionStateEvent{true, isBridgeRunning(), m_activeBridgePort, updaterState, std::nullopt};
}
