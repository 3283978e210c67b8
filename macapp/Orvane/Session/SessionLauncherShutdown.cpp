// Ending the session on request: the graceful close and its wait, the force
// quit, stopAll, the bridge's termination and the sleep assertion's release,
// and the ending of a workspace whose wineserver has died. None of them
// fails: a Wine command's failure reaches app.log through the process runner
// and nothing else.
#include "Session/SessionLauncher.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/ChildProcess.h"
#include "Foundation/LogStore.h"
#include "Foundation/ProcessRunner.h"
#include "Foundation/SleepAssertion.h"
#include "Session/NativeFileDialogServer.h"
#include "Session/OrphanNSPDetector.h"
#include "Session/WineserverWatch.h"
#include "Session/WorkspaceProcesses.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <utility>

namespace {

using namespace std::chrono_literals;

constexpr double kTaskkillTimeoutSeconds = 8;
constexpr Clock::Duration kExitPollInterval = 200ms;
constexpr double kForcedTaskkillWaitSeconds = 3;
constexpr Clock::Duration kSignalGrace = 500ms;
constexpr Clock::Duration kBridgeTermWait = 800ms;
constexpr Clock::Duration kBridgeTermPollInterval = 40ms;

} // namespace

bool SessionLauncher::isOrphanAlive(std::optional<qint32> orphanPID)
{
    if (!orphanPID || *orphanPID < 1)
        return false;
    // The null signal only asks whether the id is in use; it delivers nothing.
    return ::kill(*orphanPID, 0) == 0 || errno == EPERM;
}

bool SessionLauncher::isNSPAlive(std::optional<qint32> orphanPID) const
{
    if (m_nspProcess)
        return m_nspProcess->isRunning();
    return isOrphanAlive(orphanPID);
}

QCoro::Task<void> SessionLauncher::pause(Clock::Duration duration)
{
    try {
        co_await m_clock->sleep(duration, CancellationToken::none());
    } catch (const CancelledError &) {
        // An interrupted wait counts as over.
    }
}

QCoro::Task<void> SessionLauncher::runTaskkill(QStringList arguments)
{
    try {
        QCoro::Task<ProcessResult> taskkill =
            ProcessRunner::run(m_wine.wineProgram(), arguments,
                               m_wine.baseEnvironment(WineOverridesMode::standard, WineRunner::kDebugQuiet),
                               m_config.wineRoot(), kTaskkillTimeoutSeconds, m_logStore, kAppLog);
        co_await std::move(taskkill);
    } catch (const std::exception &) {
        // Logged by the process runner; closing goes on either way.
    }
}

QCoro::Task<void> SessionLauncher::sendGracefulCloseRequest()
{
    if (runtimeHasStopped()) {
        m_logStore->log(QStringLiteral("Not asking NSP to close: the workspace's wineserver has ended."), kAppLog);
        co_return;
    }
    const QString target = m_nspProcess ? QString::number(m_nspProcess->pid()) : QStringLiteral("orphan");
    m_logStore->log(QStringLiteral("Asking NSP to close (WM_CLOSE) pid=") + target, kAppLog);
    // Without /f, Wine's taskkill sends NSP's windows the close message.
    const QStringList arguments = {QStringLiteral("taskkill"), QStringLiteral("/im"), QStringLiteral("NSP.exe")};
    QCoro::Task<void> close = runTaskkill(arguments);
    co_await std::move(close);
}

QCoro::Task<bool> SessionLauncher::waitForNSPExit(double seconds, std::optional<qint32> orphanPID)
{
    const QDateTime deadline = m_clock->wallNow().addMSecs(static_cast<qint64>(seconds * 1000));
    while (m_clock->wallNow() < deadline) {
        if (!isNSPAlive(orphanPID))
            co_return true;
        co_await pause(kExitPollInterval);
    }
    co_return !isNSPAlive(orphanPID);
}

QCoro::Task<bool> SessionLauncher::requestGracefulClose(double waitSeconds, std::optional<qint32> orphanPID)
{
    bool anythingToClose = false;
    if (m_nspProcess)
        anythingToClose = m_nspProcess->isRunning() && (!orphanPID || isOrphanAlive(orphanPID));
    else
        anythingToClose = isOrphanAlive(orphanPID);
    if (!anythingToClose)
        co_return true;

    QCoro::Task<void> request = sendGracefulCloseRequest();
    co_await std::move(request);
    QCoro::Task<bool> wait = waitForNSPExit(waitSeconds, orphanPID);
    const bool exited = co_await std::move(wait);
    if (exited)
        m_logStore->log(QStringLiteral("NSP closed."), kAppLog);
    else
        m_logStore->log(QStringLiteral("NSP still open after %1 s; leaving it running.")
                            .arg(static_cast<qint64>(waitSeconds)),
                        kAppLog);
    co_return exited;
}

QCoro::Task<void> SessionLauncher::forceQuitNSP(bool killWineserver, std::optional<qint32> orphanPID)
{
    ++m_teardownsInFlight;
    m_isStopping = true;
    cancelUpdaterMonitor();
    const std::shared_ptr<SessionLauncher> keepAlive = shared_from_this();
    m_logStore->log(QStringLiteral("Force quitting Haltech NSP by user confirmation."), kAppLog);

    // Wine's taskkill would only start a fresh wineserver for a dead one.
    if (dropRuntimeWatch()) {
        QCoro::Task<void> ending = endWorkspaceProcesses(m_nspProcess);
        co_await std::move(ending);
    } else {
        const QStringList arguments = {QStringLiteral("taskkill"), QStringLiteral("/f"), QStringLiteral("/im"),
                                       QStringLiteral("NSP.exe")};
        QCoro::Task<void> taskkill = runTaskkill(arguments);
        co_await std::move(taskkill);
    }
    QCoro::Task<bool> wait = waitForNSPExit(kForcedTaskkillWaitSeconds, orphanPID);
    const bool exited = co_await std::move(wait);
    if (!exited) {
        // Our own child is signalled through its pidfd, which cannot reach
        // another process; the orphan only after it is checked to be an NSP
        // of this runtime still, so a reused id is never signalled.
        if (const std::shared_ptr<ChildProcess> nsp = m_nspProcess; nsp && nsp->isRunning()) {
            nsp->sendSignal(SIGTERM);
            co_await pause(kSignalGrace);
            if (nsp->isRunning())
                nsp->sendSignal(SIGKILL);
        }
        if (isOrphanAlive(orphanPID)) {
            OrphanNSPDetector::signalRuntimeNSPProcess(*orphanPID, m_config.wineRoot(), m_config.prefixDirectory(),
                                                       SIGTERM);
            co_await pause(kSignalGrace);
            if (isOrphanAlive(orphanPID))
                OrphanNSPDetector::signalRuntimeNSPProcess(*orphanPID, m_config.wineRoot(),
                                                           m_config.prefixDirectory(), SIGKILL);
        }
    }
    QCoro::Task<void> tearDown = tearDownSession(killWineserver);
    co_await std::move(tearDown);
    dropNSPProcess();
    --m_teardownsInFlight;
}

QCoro::Task<void> SessionLauncher::stopAll(bool killWineserver)
{
    ++m_teardownsInFlight;
    m_isStopping = true;
    cancelUpdaterMonitor();
    const std::shared_ptr<SessionLauncher> keepAlive = shared_from_this();
    const bool runtimeStopped = dropRuntimeWatch();
    if (isNSPRunning()) {
        m_logStore->log(QStringLiteral("Stopping NSP pid=%1").arg(m_nspProcess->pid()), kAppLog);
        m_nspProcess->sendSignal(SIGTERM);
    }
    QCoro::Task<void> tearDown = tearDownSession(killWineserver);
    co_await std::move(tearDown);
    // Without a server nothing of the workspace ends by itself.
    if (runtimeStopped) {
        QCoro::Task<void> ending = endWorkspaceProcesses(m_nspProcess);
        co_await std::move(ending);
    }
    dropNSPProcess();
    m_bridgeProcess.reset();
    m_bridgePipe.reset();
    --m_teardownsInFlight;
}

QCoro::Task<void> SessionLauncher::tearDownSession(bool killWineserver)
{
    stopFileDialogServer();
    terminateBridge();
    releaseSessionSleepAssertion();
    if (killWineserver) {
        QCoro::Task<void> kill = m_wine.killWineserver(kAppLog);
        co_await std::move(kill);
    }
}

void SessionLauncher::dropNSPProcess()
{
    if (m_nspPipe)
        m_nspPipe->stopReading();
    m_nspPipe.reset();
    m_nspProcess.reset();
    // The server's end means nothing to a session that is over.
    m_runtimeWatch.reset();
}

QCoro::Task<void> SessionLauncher::endWorkspaceProcesses(std::shared_ptr<ChildProcess> nsp)
{
    // "-k" ends a server that holds the workspace, should one have come up
    // meanwhile; without one it starts none and returns at once.
    QCoro::Task<void> kill = m_wine.killWineserver(kAppLog);
    co_await std::move(kill);
    // Nothing is left to close them gracefully: a Wine process cannot end
    // in order without its server.
    std::optional<qint32> nspPID;
    if (nsp && nsp->isRunning()) {
        nspPID = nsp->pid();
        nsp->sendSignal(SIGKILL);
    }
    const QString wineRoot = m_config.wineRoot();
    const QString prefixDirectory = m_config.prefixDirectory();
    const auto list = [wineRoot, prefixDirectory] {
        return WorkspaceProcesses::workspaceProcessIDs(WorkspaceProcesses::ProcessTable(), wineRoot, prefixDirectory);
    };
    const std::vector<qint32> left = co_await runInBackground<std::vector<qint32>>(list);
    QStringList ended;
    for (const qint32 pid : left) {
        // NSP, our own child, may still be on its way out of the signal above.
        if (pid != nspPID && WorkspaceProcesses::signalWorkspaceProcess(pid, wineRoot, prefixDirectory, SIGKILL))
            ended << QString::number(pid);
    }
    m_logStore->log(QStringLiteral("Ended %1 more process(es) of the workspace (%2).")
                        .arg(ended.size())
                        .arg(ended.join(QStringLiteral(", "))),
                    kAppLog);
}

void SessionLauncher::terminateBridge()
{
    // The bridge watches its standard input and takes its end as the sign
    // that its parent is gone.
    if (m_bridgeStdinPipe)
        m_bridgeStdinPipe->closeWrite();
    m_bridgeStdinPipe.reset();
    if (m_bridgePipe)
        m_bridgePipe->stopReading();
    m_bridgePipe.reset();
    m_activeBridgePort.reset();
    // Let go of before it ends, so its exit report is a stale one.
    const std::shared_ptr<ChildProcess> bridge = std::exchange(m_bridgeProcess, nullptr);
    if (!bridge || !bridge->isRunning())
        return;
    bridge->terminateThenKill(m_clock, kBridgeTermWait);
    m_endingBridges.push_back(bridge);
}

QCoro::Task<void> SessionLauncher::terminateBridgeAndWait()
{
    const std::shared_ptr<ChildProcess> bridge = m_bridgeProcess;
    terminateBridge();
    QCoro::Task<bool> ending = ChildProcess::waitForExit(bridge, m_clock, kBridgeTermWait, kBridgeTermPollInterval);
    co_await std::move(ending);
}

bool SessionLauncher::isBridgeEnding()
{
    std::erase_if(m_endingBridges, [](const std::shared_ptr<ChildProcess> &bridge) { return !bridge->isRunning(); });
    return !m_endingBridges.empty();
}

void SessionLauncher::releaseSessionSleepAssertion()
{
    if (m_sessionSleepAssertion)
        m_sessionSleepAssertion->release();
    m_sessionSleepAssertion.reset();
}
