// The keep-alive process, the service bring-up and the stop of everything.
// The sync run is in BackgroundUpdaterSync.cpp.
#include "Updates/BackgroundUpdaterManager.h"

#include "Foundation/ChildProcess.h"
#include "Foundation/LogStore.h"
#include "Foundation/ProcessRunner.h"

#include <QFileInfo>
#include <QPointer>

namespace {

using namespace std::chrono_literals;

// After the service start: 8 queries, each followed by its wait.
constexpr int kServicePollAttempts = 8;
// Attempts 0 to 3 wait 2 s each and attempts 4 to 7 wait 4 s each, so a service that never runs is
// given up after 4 × 2 + 4 × 4 = 24 s of waiting, plus the time the queries take.
constexpr int kShortPollAttempts = 4;
constexpr double kShortPollSeconds = 2;
constexpr double kLongPollSeconds = 4;
constexpr double kKeepAliveStartSettleSeconds = 2;

constexpr Clock::Duration kKeepAliveExitWait = 1500ms;
constexpr Clock::Duration kKeepAliveExitPollInterval = 50ms;
constexpr Clock::Duration kKeepAliveTerminateWait = 800ms;
constexpr Clock::Duration kKeepAliveTerminatePollInterval = 40ms;

} // namespace

BackgroundUpdaterManager::BackgroundUpdaterManager(EngineConfig config, std::shared_ptr<LogStore> logStore,
                                                   Options options)
    : m_config(config), m_logStore(logStore), m_wine(config, logStore), m_options(std::move(options))
{
}

BackgroundUpdaterManager::~BackgroundUpdaterManager() = default;

void BackgroundUpdaterManager::setLastCheckedDate(std::optional<QDateTime> date)
{
    m_lastCheckedDate = std::move(date);
    if (!m_lastCheckedDate) {
        // No check on record (a reset cleared it): no result of an earlier
        // one stands either, so none is reported or gone back to later.
        m_lastResultState = HaltechDataState::idle(std::nullopt);
        // A check under way keeps its busy state; only the result it could go back to is
        // forgotten.
        if (!m_currentDataState.isBusy())
            m_currentDataState = m_lastResultState;
        return;
    }
    if (m_currentDataState.is<HaltechDataState::Idle>())
        setDataState(HaltechDataState::idle(m_lastCheckedDate));
}

bool BackgroundUpdaterManager::isKeepAliveActive() const
{
    // A held process may have ended before its exit was handled, so holding the pointer is not
    // enough.
    return m_keepAliveProcess && m_keepAliveProcess->isRunning();
}

bool BackgroundUpdaterManager::isSyncActive() const
{
    // Run IDs come from ++m_lastRunID and start at 1, which leaves 0 free to mean no run.
    return m_activeSyncRunID != 0;
}

std::optional<qint32> BackgroundUpdaterManager::keepAlivePID() const
{
    if (!m_keepAliveProcess)
        return std::nullopt;
    return m_keepAliveProcess->pid();
}

std::optional<qint32> BackgroundUpdaterManager::activeCLIPID() const
{
    if (!m_activeCLIProcess)
        return std::nullopt;
    return m_activeCLIProcess->pid();
}

// Apart from the reset in setLastCheckedDate(), every change of the data state passes through
// here, so that m_lastResultState keeps in step with it.
void BackgroundUpdaterManager::setDataState(HaltechDataState state)
{
    m_currentDataState = std::move(state);
    if (!m_currentDataState.isBusy() && !m_currentDataState.isPaused())
        m_lastResultState = m_currentDataState;
}

void BackgroundUpdaterManager::report(const BackgroundUpdaterEventHandler &onEvent,
                                      std::optional<QDateTime> completedCheckDate,
                                      bool didDownloadSupportUpdates) const
{
    if (!onEvent)
        return;
    // The event is a snapshot of the fields at this moment, so callers set the service and data
    // state before they report.
    onEvent(BackgroundUpdaterEvent{isKeepAliveActive(), m_currentServiceState, m_currentDataState,
                                   std::move(completedCheckDate), didDownloadSupportUpdates});
}

// Nothing cancels these pauses: the background work notices a stop through
// its own flags.
QCoro::Task<void> BackgroundUpdaterManager::sleepSeconds(double seconds)
{
    const auto duration = std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
    try {
        auto sleeping = m_options.clock->sleep(duration, CancellationToken::none());
        co_await std::move(sleeping);
    } catch (const CancelledError &) {
    }
}

QCoro::Task<bool> BackgroundUpdaterManager::ensureKeepAliveAndService(BackgroundUpdaterEventHandler onEvent)
{
    // stopAll() leaves this flag set when it ends; a bring-up is what clears it, so a keep-alive
    // exit handled between the two reports nothing.
    m_isStopping = false;

    if (!QFileInfo(m_wine.wineProgram()).isExecutable() || !QFileInfo::exists(m_config.keepAliveExecutable()))
        co_return false;
    auto readingRegistry = m_wine.offlineRegistrySnapshotAsync();
    const auto registry = co_await std::move(readingRegistry);
    if (!registry.updaterInstalled)
        co_return false;

    // A keep-alive that still runs is reused, so repeated calls start no second one. A failed
    // start is only logged: the states stay as they were and nothing is reported.
    if (!isKeepAliveActive()) {
        try {
            startKeepAliveProcess(onEvent);
        } catch (const OrvaneError &error) {
            m_logStore->log(QStringLiteral("Failed to start cvn-keepalive.exe: ") + error.userMessage(), kLogFile);
            co_return false;
        }
        m_logStore->log(QStringLiteral("Started cvn-keepalive.exe pid=")
                            + QString::number(m_keepAliveProcess ? m_keepAliveProcess->pid() : -1),
                        kLogFile);
        co_await sleepSeconds(kKeepAliveStartSettleSeconds);
    }

    // A service that already runs needs no start command, and the data state is left alone, so no
    // passing "starting" state is shown.
    auto firstQuery = m_wine.queryUpdaterServiceState(kLogFile);
    if (co_await std::move(firstQuery) == UpdaterServiceState::running) {
        m_currentServiceState = UpdaterServiceState::running;
        report(onEvent);
        co_return true;
    }

    // What the data state goes back to should a stop cut the bring-up
    // short: a service start is never a state to stay in.
    const HaltechDataState beforeStart = m_currentDataState;
    m_currentServiceState = UpdaterServiceState::starting;
    setDataState(HaltechDataState::startingService());
    report(onEvent);
    m_logStore->log(QStringLiteral("Starting NexusUpdaterAWS via background keep-alive..."), kLogFile);
    auto starting = m_wine.startUpdaterService(kLogFile);
    // The exit code is only logged. Whether the service came up is decided by the queries below,
    // not by this command.
    if (const auto result = co_await std::move(starting))
        m_logStore->log(QStringLiteral("Background net start NexusUpdaterAWS exit=") + QString::number(result->exitCode),
                        kLogFile);

    // The loop has no condition of its own and ends only by a co_return: on a stop, on a running
    // service, or after the wait of attempt 7, when 7 + 1 reaches the limit of 8.
    for (int attempt = 0;; ++attempt) {
        // The flag is read at the head of a pass because stopAll() can run during the waits. The
        // earlier state comes back only if the start state still stands; an abort may have put its
        // own reason there meanwhile.
        if (m_isStopping) {
            if (m_currentDataState.is<HaltechDataState::StartingService>())
                setDataState(beforeStart);
            co_return false;
        }
        auto query = m_wine.queryUpdaterServiceState(kLogFile);
        m_currentServiceState = co_await std::move(query);
        if (m_currentServiceState == UpdaterServiceState::running) {
            if (m_currentDataState.is<HaltechDataState::StartingService>())
                setDataState(HaltechDataState::idle(m_lastCheckedDate));
            report(onEvent);
            co_return true;
        }
        report(onEvent);
        co_await sleepSeconds(attempt < kShortPollAttempts ? kShortPollSeconds : kLongPollSeconds);
        if (attempt + 1 >= kServicePollAttempts) {
            m_currentServiceState = UpdaterServiceState::failed;
            setDataState(HaltechDataState::error(kServiceDidNotStart, m_lastCheckedDate));
            report(onEvent);
            co_return false;
        }
    }
}

// Throws when the process can't be started, and does so before any member changes, so whatever was
// held until then stays held.
void BackgroundUpdaterManager::startKeepAliveProcess(BackgroundUpdaterEventHandler onEvent)
{
    // The standard input's write end stays here: the keep-alive runs for as
    // long as the host holds it.
    auto stdinPipe = std::make_shared<ChildPipe>();
    auto outputPipe = std::make_shared<ChildPipe>();
    ChildProcess::Launch launch = m_wine.keepAliveLaunch();
    launch.standardInput = stdinPipe;
    launch.standardOutput = outputPipe;
    const QPointer<BackgroundUpdaterManager> manager(this);
    // The exit may arrive after the manager is gone, which the QPointer shows as null. The
    // identity is passed on so the handler can tell this process from a later one; -1 stands for
    // an end without a status.
    const auto onExit = [manager, onEvent](const ChildProcess &ended) {
        if (manager)
            manager->handleKeepAliveExit(ended.identity(), ended.terminationStatus().value_or(-1), onEvent);
    };
    int startError = 0;
    const std::shared_ptr<ChildProcess> process = ChildProcess::start(launch, onExit, startError);
    if (!process)
        throw ProcessRunnerError::launchFailed(launch.executable, qt_error_string(startError));

    // A new keep-alive replaces whatever was held; an older one that is
    // still ending keeps its own exit handling, which leaves these alone.
    if (m_keepAliveOutputPipe)
        m_keepAliveOutputPipe->stopReading();
    m_keepAliveProcess = process;
    m_keepAliveStdinPipe = stdinPipe;
    m_keepAliveOutputPipe = outputPipe;
    const std::shared_ptr<LogStore> logStore = m_logStore;
    // The reader holds the log store itself, not the manager, so output can be logged without
    // reaching back into this object.
    outputPipe->startReading(
        [logStore](QByteArrayView chunk) { logStore->appendRaw(QString::fromUtf8(chunk), kLogFile); });
}

void BackgroundUpdaterManager::handleKeepAliveExit(quint64 identity, int code,
                                                   const BackgroundUpdaterEventHandler &onEvent)
{
    // Only the held keep-alive owns the pipes and the state; the exit of one
    // that was already replaced or stopped is only logged.
    const bool isHeld = m_keepAliveProcess && m_keepAliveProcess->identity() == identity;
    // Say keep-alive A was replaced by B and A's exit arrives now: the identities differ, so B's
    // pipes and process stay untouched.
    if (isHeld) {
        if (m_keepAliveOutputPipe)
            m_keepAliveOutputPipe->stopReading();
        m_keepAliveOutputPipe.reset();
        if (m_keepAliveStdinPipe)
            m_keepAliveStdinPipe->closeWrite();
        m_keepAliveStdinPipe.reset();
        m_keepAliveProcess.reset();
    }
    m_logStore->log(QStringLiteral("cvn-keepalive.exe exited with code ") + QString::number(code), kLogFile);
    // During a stop, stopAll() sets the service state itself from the registry, so only an exit
    // outside a stop changes the state and is reported here.
    if (isHeld && !m_isStopping) {
        m_currentServiceState = UpdaterServiceState::stopped;
        report(onEvent);
    }
}

QCoro::Task<void> BackgroundUpdaterManager::stopKeepAliveProcess()
{
    // Closing the write end is the request to end: the keep-alive runs only while its standard
    // input is held open.
    if (m_keepAliveStdinPipe)
        m_keepAliveStdinPipe->closeWrite();
    m_keepAliveStdinPipe.reset();

    // The local copy keeps the process object alive across the waits, during which the exit
    // handler may reset the member.
    const std::shared_ptr<ChildProcess> process = m_keepAliveProcess;
    if (process && process->isRunning()) {
        auto ending = ChildProcess::waitForExit(process, m_options.clock, kKeepAliveExitWait, kKeepAliveExitPollInterval);
        // Termination is used only when closing the input didn't end the process within 1.5 s;
        // with the 0.8 s allowed after that, the two waits come to about 2.3 s.
        if (!co_await std::move(ending)) {
            auto terminating = ChildProcess::terminateWithin(process, m_options.clock, kKeepAliveTerminateWait,
                                                             kKeepAliveTerminatePollInterval);
            co_await std::move(terminating);
        }
    }
    // The process object stays until its exit is handled (and logged).
    if (m_keepAliveProcess == process) {
        // Reached only if the member didn't change during the waits. Had a bring-up stored a new
        // keep-alive meanwhile, its output pipe must not be stopped here. With nothing held from
        // the start, both pointers are null and the resets do nothing.
        if (m_keepAliveOutputPipe)
            m_keepAliveOutputPipe->stopReading();
        m_keepAliveOutputPipe.reset();
        m_keepAliveProcess.reset();
    }
}

QCoro::Task<void> BackgroundUpdaterManager::stopAll(bool killWineserver)
{
    // Set before the first wait, so that a bring-up between polls gives up and the coming
    // keep-alive exit isn't reported.
    m_isStopping = true;
    // The sync tool goes first, while the keep-alive still holds the workspace up. Without a
    // reason, the abort leaves the data state as it is.
    auto aborting = abortActiveSync(std::nullopt, {});
    co_await std::move(aborting);
    auto stopping = stopKeepAliveProcess();
    co_await std::move(stopping);
    auto readingRegistry = m_wine.offlineRegistrySnapshotAsync();
    const auto registry = co_await std::move(readingRegistry);
    m_currentServiceState = registry.updaterInstalled ? UpdaterServiceState::stopped : UpdaterServiceState::notInstalled;
    // The wineserver comes last, after the tool and the keep-alive have had their chance to end by
    // themselves.
    if (killWineserver) {
        auto killing = m_wine.killWineserver(kLogFile);
        co_await std::move(killing);
    }
}

void BackgroundUpdaterManager::takeSleepAssertion()
{
    // Repeated requests during one download share a single assertion, so one release is enough to
    // end it.
    if (!m_downloadSleepAssertion)
        m_downloadSleepAssertion = std::make_unique<SleepAssertion>(kDownloadSleepReason, m_options.sleepInhibitor);
}

void BackgroundUpdaterManager::releaseSleepAssertion()
{
    // An event, the end of a run and an abort can each release, in varying order; whichever comes
    // after the first finds nothing held.
    if (!m_downloadSleepAssertion)
        return;
    m_downloadSleepAssertion->release();
    m_downloadSleepAssertion.reset();
}
