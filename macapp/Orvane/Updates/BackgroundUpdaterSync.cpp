// The updater tool's sync run: starting it with its three pipes, turning
// its event lines into data states, and stopping it with "abort".
#include "Updates/BackgroundUpdaterManager.h"

#include "Foundation/ChildProcess.h"
#include "Foundation/LogStore.h"
#include "Updates/UpdaterCLIEvent.h"
#include "Updates/UpdaterCLIOutput.h"
#include "Updates/UpdaterEventEffects.h"

#include <QFileInfo>
#include <QPointer>

#include <QCoro/QCoroSignal>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

using namespace std::chrono_literals;

constexpr Clock::Duration kAbortWait = 2s;
constexpr Clock::Duration kAbortPollInterval = 100ms;
// A tool that ignores SIGTERM too is killed this long after it, so a run
// always ends.
constexpr Clock::Duration kAbortKillGrace = 1s;

// Writes to a pipe whose reader may be gone without the process-wide
// SIGPIPE: the signal is held back on this thread and a pending one taken.
void writeIgnoringBrokenPipe(int fd, const QByteArray &bytes)
{
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    ssize_t written;
    do {
        written = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE) {
        const timespec noWait{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace

bool BackgroundUpdaterManager::hasUpdaterTool() const
{
    return QFileInfo::exists(m_config.updaterCLIExecutable());
}

QCoro::Task<void> BackgroundUpdaterManager::runBackgroundSync(BackgroundUpdaterEventHandler onEvent)
{
    if (isSyncActive())
        co_return;
    if (!hasUpdaterTool()) {
        m_logStore->log(QStringLiteral("Missing updater CLI at ") + m_config.updaterCLIExecutable(), kLogFile);
        setDataState(HaltechDataState::error(QStringLiteral("Updater helper missing."), m_lastCheckedDate));
        report(onEvent);
        co_return;
    }
    auto bringingUp = ensureKeepAliveAndService(onEvent);
    if (!co_await std::move(bringingUp) || m_isStopping)
        co_return;
    // A second call during the bring-up found no run yet; only one goes on.
    if (isSyncActive())
        co_return;

    const quint64 runID = ++m_lastRunID;
    m_activeSyncRunID = runID;
    auto running = executeCLISync(onEvent);
    co_await std::move(running);
    // An abort may already have cleared the mark and a newer run set it.
    if (m_activeSyncRunID == runID)
        m_activeSyncRunID = 0;
}

QCoro::Task<void> BackgroundUpdaterManager::executeCLISync(BackgroundUpdaterEventHandler onEvent)
{
    setDataState(HaltechDataState::checking(0.0));
    report(onEvent);

    const quint64 runID = m_activeSyncRunID;
    auto stdinPipe = std::make_shared<ChildPipe>();
    auto stdoutPipe = std::make_shared<ChildPipe>();
    auto stderrPipe = std::make_shared<ChildPipe>();
    m_activeCLIRunID = runID;
    m_activeCLIStdinPipe = stdinPipe;
    m_activeCLIStdoutPipe = stdoutPipe;
    m_activeCLIStderrPipe = stderrPipe;

    const std::shared_ptr<LogStore> logStore = m_logStore;
    // The lines are handled here, on the manager's thread, in the order the
    // tool wrote them.
    const QPointer<UpdaterCLIOutput> run(new UpdaterCLIOutput(
        stdoutPipe, stderrPipe,
        [this, onEvent](const QStringList &lines) {
            for (const QString &line : lines)
                handleCLIOutputLine(line, onEvent);
        },
        [logStore](const QString &text) { logStore->appendRaw(text, kLogFile); },
        [logStore] {
            logStore->log(QStringLiteral("Dropped a line of cvn-updater-cli.exe output longer than %1 bytes")
                              .arg(LineAccumulator::kMaxLineBytes),
                          kLogFile);
        },
        this));
    m_logStore->log(QStringLiteral("RUN cvn-updater-cli.exe sync --watch-stdin"), kLogFile);

    ChildProcess::Launch launch;
    launch.executable = m_wine.wineProgram();
    launch.arguments = {WineRunner::windowsPath(m_config.updaterCLIExecutable()), QStringLiteral("sync"),
                        QStringLiteral("--watch-stdin")};
    launch.environment = m_wine.baseEnvironment(WineOverridesMode::standard, WineRunner::kDebugQuiet);
    launch.workingDirectory = m_config.wineRoot();
    launch.standardInput = stdinPipe;
    launch.standardOutput = stdoutPipe;
    launch.standardError = stderrPipe;
    const auto onExit = [this, run, onEvent](const ChildProcess &ended) {
        if (!run)
            return;
        // The run resumes only after its last lines have been handled.
        for (const QString &line : run->finishAtExit())
            handleCLIOutputLine(line, onEvent);
        Q_EMIT run->finished(ended.terminationStatus().value_or(-1));
    };

    int status = -1;
    int startError = 0;
    const std::shared_ptr<ChildProcess> process = ChildProcess::start(launch, onExit, startError);
    if (process) {
        if (m_activeCLIRunID == runID)
            m_activeCLIProcess = process;
        status = co_await qCoro(run.data(), &UpdaterCLIOutput::finished);
    } else {
        run->stopReading();
    }

    releaseSleepAssertion();
    stdinPipe->closeWrite();
    // Cleared only when they are still this run's: an abort lets a newer run
    // start before this one has ended.
    if (m_activeCLIRunID == runID) {
        m_activeCLIProcess.reset();
        m_activeCLIStdinPipe.reset();
        m_activeCLIStdoutPipe.reset();
        m_activeCLIStderrPipe.reset();
        m_activeCLIRunID = 0;
    }
    if (run)
        run->deleteLater();
    m_logStore->log(QStringLiteral("EXIT cvn-updater-cli.exe -> ") + QString::number(status), kLogFile);

    // A tool that ended without its final event leaves no check under way,
    // whatever its status: the run is over. An abort decides the state
    // itself once the tool has gone.
    const bool aborted = m_abortedRunID == runID;
    if (m_currentDataState.isBusy() && !m_isStopping && !aborted) {
        setDataState(HaltechDataState::error(
            QStringLiteral("Updater helper exited with code ") + QString::number(status) + QLatin1Char('.'),
            m_lastCheckedDate));
        report(onEvent);
    }
}

void BackgroundUpdaterManager::handleCLIOutputLine(const QString &line, const BackgroundUpdaterEventHandler &onEvent)
{
    m_logStore->log(QStringLiteral("[cli] ") + line, kLogFile);
    const std::optional<UpdaterCLIEvent> event = UpdaterCLIEvent::parse(line);
    if (!event)
        return;
    UpdaterSyncState state{m_currentDataState, m_currentServiceState, m_lastCheckedDate};
    const UpdaterEventEffect effect = applyUpdaterEvent(*event, state, m_options.clock->wallNow());
    switch (effect.sleepHold) {
    case UpdaterEventEffect::SleepHold::take:
        takeSleepAssertion();
        break;
    case UpdaterEventEffect::SleepHold::release:
        releaseSleepAssertion();
        break;
    case UpdaterEventEffect::SleepHold::keep:
        break;
    }
    m_currentServiceState = state.serviceState;
    m_lastCheckedDate = state.lastCheckedDate;
    if (state.dataState != m_currentDataState)
        setDataState(std::move(state.dataState));
    if (effect.report)
        report(onEvent, effect.completedCheckDate, effect.didDownloadSupportUpdates);
}

QCoro::Task<void> BackgroundUpdaterManager::abortActiveSync(std::optional<HaltechDataState> reason,
                                                            BackgroundUpdaterEventHandler onEvent)
{
    if (m_activeSyncRunID != 0)
        m_abortedRunID = m_activeSyncRunID;
    if (m_activeCLIStdinPipe) {
        if (m_activeCLIStdinPipe->writeFd() >= 0)
            writeIgnoringBrokenPipe(m_activeCLIStdinPipe->writeFd(), QByteArrayLiteral("abort\n"));
        m_activeCLIStdinPipe->closeWrite();
        m_activeCLIStdinPipe.reset();
    }

    const std::shared_ptr<ChildProcess> process = m_activeCLIProcess;
    if (process && process->isRunning()) {
        auto waiting = ChildProcess::waitForExit(process, m_options.clock, kAbortWait, kAbortPollInterval);
        if (!co_await std::move(waiting))
            process->terminateThenKill(m_options.clock, kAbortKillGrace);
    }

    releaseSleepAssertion();
    m_activeSyncRunID = 0;
    if (reason) {
        setDataState(*reason);
        report(onEvent);
    }
}
