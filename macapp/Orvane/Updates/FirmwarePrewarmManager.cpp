/*
 * Drives one background NSP process from launch to close through a chain of coroutines.
 * runPrewarm() admits a single run, registers a Run object and awaits executePrewarm(), which
 * launches the process and then loops: sleep, scan the library, check that the process lives, ask
 * the tracker. A cancelled, settled or stalled run goes through closeNSPGracefully() before its
 * final state is reported. cancel() signals the run and waits for Run::finished. The process
 * handles, the sleep hold and the active-run pointer are members shared by these coroutines, so
 * they may have changed after a co_await.
 */
#include "Updates/FirmwarePrewarmManager.h"

#include "Foundation/ChildProcess.h"
#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Foundation/ProcessRunner.h"
#include "Updates/FirmwareLibrarySnapshot.h"
#include "Updates/FirmwarePrewarmTracker.h"

#include <QFileInfo>

#include <QCoro/QCoroSignal>

namespace {

using namespace std::chrono_literals;

const QString kAppLogFile = QStringLiteral("app.log");

// The limits handed to the close steps add up to 8 + 6 + 8 + 3 + 1 = 26 seconds before the
// wineserver reset is tried.
constexpr double kCloseCommandTimeoutSeconds = 8;
constexpr Clock::Duration kGracefulWait = 6s;
constexpr Clock::Duration kGracefulPollInterval = 150ms;
constexpr Clock::Duration kForcedWait = 3s;
constexpr Clock::Duration kForcedPollInterval = 100ms;
constexpr Clock::Duration kTerminateWait = 1s;
constexpr Clock::Duration kTerminatePollInterval = 50ms;

// For log lines only: a missing file and an empty one both print as 0.
QString sizeText(const std::optional<quint64> &size)
{
    return QString::number(size.value_or(0));
}

QString number(qint64 value)
{
    return QString::number(value);
}

} // namespace

// The handle of the active run: cancel() cancels its token and waits for
// finished().
class FirmwarePrewarmManager::Run : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    CancellationToken token;
    // Waiters test this before awaiting finished(), because a signal that was emitted earlier
    // would not come again.
    bool done = false;

    void finish()
    {
        // Set before the signal, so that whoever it resumes already sees the run as done.
        done = true;
        Q_EMIT finished();
    }

Q_SIGNALS:
    void finished();
};

// config and logStore are copied into their members, not moved, because the initialiser of m_wine
// still reads both parameters after them.
FirmwarePrewarmManager::FirmwarePrewarmManager(EngineConfig config, std::shared_ptr<LogStore> logStore,
                                               Options options)
    : m_config(config), m_logStore(logStore), m_wine(config, logStore), m_options(std::move(options))
{
}

FirmwarePrewarmManager::~FirmwarePrewarmManager() = default;

bool FirmwarePrewarmManager::isRunning() const
{
    return !m_activeTask.isNull();
}

// This is the pid of the Wine process launched here, not of NSP inside Wine. It is empty before
// the launch and again once cleanupProcessHandles() has run.
std::optional<qint32> FirmwarePrewarmManager::nspWrapperPID() const
{
    if (!m_nspProcess)
        return std::nullopt;
    return m_nspProcess->pid();
}

QCoro::Task<FirmwarePrewarmState> FirmwarePrewarmManager::runPrewarm(bool isFirstRun, double minRunDuration,
                                                                     double settleDuration, double stallTimeout,
                                                                     double maxTotalDuration, double pollInterval,
                                                                     StateHandler onStateChange)
{
    // A second caller's onStateChange is not called at all, and no run of its own follows the
    // wait.
    if (m_activeTask) {
        const QPointer<Run> earlier = m_activeTask;
        if (!earlier->done)
            co_await qCoro(earlier.data(), &Run::finished);
        co_return FirmwarePrewarmState(FirmwarePrewarmState::Idle{});
    }
    // cancel() leaves this flag set. Without the reset, the new run would take its cancel path on
    // the first pass of the loop.
    m_isCancelling = false;

    // Checked before a Run exists, so a missing installation is reported without isRunning() ever
    // turning true.
    if (!QFileInfo(m_wine.wineProgram()).isExecutable()
        || !QFileInfo::exists(m_config.nspDirectory() + QStringLiteral("/NSP.exe"))) {
        const FirmwarePrewarmState failed = FirmwarePrewarmState::Failed{kNotInstalled};
        onStateChange(failed);
        co_return failed;
    }

    const QPointer<Run> run(new Run(this));
    // Registered before executePrewarm() is called, so a state handler invoked from it already
    // finds isRunning() true and cancel() can reach the token.
    m_activeTask = run;
    auto executing = executePrewarm(isFirstRun, minRunDuration, settleDuration, stallTimeout, maxTotalDuration,
                                    pollInterval, onStateChange, run->token);
    const FirmwarePrewarmState result = co_await std::move(executing);
    // Cleared only if it still points to this run, and before finish(), so that a waiter resumed
    // by the signal no longer finds this run active.
    if (m_activeTask == run)
        m_activeTask.clear();
    if (run) {
        run->finish();
        // Deletion is left to the event loop, so the object does not vanish beneath code that
        // finished() has just resumed.
        run->deleteLater();
    }
    co_return result;
}

QCoro::Task<void> FirmwarePrewarmManager::cancel()
{
    // Set besides the token: the loop tests both, and either one is enough to end the run.
    m_isCancelling = true;
    if (m_activeTask) {
        const QPointer<Run> run = m_activeTask;
        // The run's poll sleep takes a token as well, and its CancelledError sends the loop to the
        // cancel path without a further scan.
        run->token.cancel();
        if (!run->done)
            co_await qCoro(run.data(), &Run::finished);
    } else {
        // With no run registered, this closes an NSP process that is still held, or just drops the
        // handles.
        auto closing = closeNSPGracefully();
        co_await std::move(closing);
    }
    releaseSleepAssertion();
    m_activeTask.clear();
}

QCoro::Task<FirmwarePrewarmState> FirmwarePrewarmManager::executePrewarm(
    bool isFirstRun, double minRunDuration, double settleDuration, double stallTimeout, double maxTotalDuration,
    double pollInterval, StateHandler onStateChange, CancellationToken cancellation)
{
    // Whatever way the run ends, the sleep hold goes with it.
    struct ReleaseOnExit {
        // A bare pointer, so the manager has to outlive the coroutine frame that holds this guard.
        FirmwarePrewarmManager *manager;
        ~ReleaseOnExit() { manager->releaseSleepAssertion(); }
    } releaseOnExit{this};
    const std::shared_ptr<Clock> clock = m_options.clock;

    // Read before NSP is launched, so the tracker's baseline holds nothing that this NSP process
    // wrote.
    FirmwareLibrarySnapshot snapshot = FirmwareLibrarySnapshot::scan(m_config);
    // Monotonic time keeps the elapsed seconds and the tracker's limits independent of changes to
    // the system clock.
    const Clock::TimePoint startedAt = clock->monotonicNow();
    m_logStore->log(QStringLiteral("=== Starting firmware pre-warm (firstRun=") + (isFirstRun ? "true" : "false")
                        + QStringLiteral(", nex=") + number(snapshot.nexCount) + QStringLiteral(", hdef=")
                        + number(snapshot.hdefCount) + QStringLiteral(", fwLib=") + sizeText(snapshot.fwLibSize)
                        + QStringLiteral(", hdefLibNex=") + sizeText(snapshot.hdefLibNexSize)
                        + QStringLiteral(") ==="),
                    kLogFile);
    if (!m_sleepAssertion)
        m_sleepAssertion = std::make_unique<SleepAssertion>(kSleepReason, m_options.sleepInhibitor);
    onStateChange(FirmwarePrewarmState::Running{isFirstRun, snapshot.hdefCount, snapshot.nexCount,
                                                snapshot.hasIndexFiles(), 0});

    auto outputPipe = std::make_shared<ChildPipe>();
    ChildProcess::Launch launch;
    launch.executable = m_wine.wineProgram();
    // "/wait" keeps the launched Wine process alive until NSP exits. The loop and the close steps
    // rely on this when they take that process as the sign that NSP is running.
    launch.arguments = {QStringLiteral("start"), QStringLiteral("/min"), QStringLiteral("/wait"), EngineConfig::kNSPWindowsPath};
    launch.environment = m_wine.baseEnvironment(WineOverridesMode::standard, WineRunner::kDebugErrors);
    launch.workingDirectory = m_config.wineRoot();
    launch.standardOutput = outputPipe;
    int startError = 0;
    const std::shared_ptr<ChildProcess> process = ChildProcess::start(launch, {}, startError);
    if (!process) {
        const ProcessRunnerError error = ProcessRunnerError::launchFailed(launch.executable, qt_error_string(startError));
        m_logStore->log(QStringLiteral("Could not launch NSP for firmware pre-warm: ") + error.userMessage(), kLogFile);
        // The sleep hold is already taken at this point; the guard above releases it on this
        // return.
        const FirmwarePrewarmState failed = FirmwarePrewarmState::Failed{
            QStringLiteral("Haltech NSP couldn't start in the background. It will build the firmware library the "
                           "first time you open New Map.")};
        onStateChange(failed);
        co_return failed;
    }
    const std::shared_ptr<LogStore> logStore = m_logStore;
    // Captures the log store by shared pointer and not the manager, so the reader does not depend
    // on the manager's lifetime.
    outputPipe->startReading(
        [logStore](QByteArrayView chunk) { logStore->appendRaw(QString::fromUtf8(chunk), kLogFile); });
    // Kept in members so that closeNSPGracefully(), also when called from cancel(), can reach the
    // process and its pipe.
    m_nspProcess = process;
    m_nspOutputPipe = outputPipe;
    m_logStore->log(QStringLiteral("Launched minimised NSP for pre-warm pid=") + number(process->pid()), kLogFile);

    FirmwarePrewarmTracker tracker(startedAt, snapshot, minRunDuration, settleDuration, stallTimeout,
                                   maxTotalDuration);
    qint64 lastLoggedCount = snapshot.hdefCount;
    // Seconds become whole milliseconds: 2.5 gives 2500, and any smaller fraction is dropped.
    const auto pause = std::chrono::milliseconds(static_cast<qint64>(pollInterval * 1000));
    const auto isCancelled = [&] { return cancellation.isCancelled() || m_isCancelling; };
    const auto cancelPath = [this] {
        m_logStore->log(QStringLiteral("Firmware pre-warm cancelled."), kLogFile);
    };

    for (;;) {
        bool cancelled = isCancelled();
        if (!cancelled) {
            // C++ does not allow co_await inside a catch handler, so the handler only sets a flag
            // and the closing happens after it.
            try {
                auto sleeping = clock->sleep(pause, cancellation);
                co_await std::move(sleeping);
            } catch (const CancelledError &) {
                cancelled = true;
            }
        }
        // Tested again because a cancel can arrive during a sleep that still ends normally. Idle
        // is reported only after NSP has been dealt with.
        if (cancelled || isCancelled()) {
            cancelPath();
            auto closing = closeNSPGracefully();
            co_await std::move(closing);
            const FirmwarePrewarmState idle = FirmwarePrewarmState::Idle{};
            onStateChange(idle);
            co_return idle;
        }

        const Clock::TimePoint now = clock->monotonicNow();
        const qint64 elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - startedAt).count();
        // This one reading serves the log, the exit check, the tracker and the reported state, so
        // their numbers agree within a pass.
        snapshot = FirmwareLibrarySnapshot::scan(m_config);
        // Logs only when the definition count changes; otherwise every poll would add a line.
        if (snapshot.hdefCount != lastLoggedCount) {
            m_logStore->log(QStringLiteral("Pre-warm progress t=") + number(elapsed) + QStringLiteral("s: hdefs=")
                                + number(snapshot.hdefCount) + QStringLiteral(" fwLib=") + sizeText(snapshot.fwLibSize)
                                + QStringLiteral(" hdefLibNex=") + sizeText(snapshot.hdefLibNexSize)
                                + QStringLiteral(" hdefHashes=") + sizeText(snapshot.hdefHashesSize),
                            kLogFile);
            lastLoggedCount = snapshot.hdefCount;
        }

        // Comes before the tracker, which therefore judges only while NSP runs. The code is -1
        // when the handle is gone or no exit status is known.
        if (!m_nspProcess || !m_nspProcess->isRunning()) {
            const int status = m_nspProcess ? m_nspProcess->terminationStatus().value_or(-1) : -1;
            m_logStore->log(QStringLiteral("Pre-warm NSP exited early (code=") + number(status) + QStringLiteral(") at t=")
                                + number(elapsed) + QLatin1Char('s'),
                            kLogFile);
            cleanupProcessHandles();
            FirmwarePrewarmState outcome = FirmwarePrewarmState::Failed{
                QStringLiteral("NSP exited before firmware indexing finished (code ") + number(status)
                + QStringLiteral(").")};
            // An early exit counts as success if both main index files have content, even though
            // the library was never seen to settle.
            if (snapshot.hasIndexFiles())
                outcome = FirmwarePrewarmState::Completed{snapshot.hdefCount, elapsed};
            onStateChange(outcome);
            co_return outcome;
        }

        const FirmwarePrewarmDecision decision = tracker.evaluate(snapshot, now);
        if (std::holds_alternative<FirmwarePrewarmDecision::Settled>(decision.value)) {
            m_logStore->log(QStringLiteral("Firmware library settled at t=") + number(elapsed) + QStringLiteral("s (hdefs=")
                                + number(snapshot.hdefCount) + QStringLiteral(", fwLib=") + sizeText(snapshot.fwLibSize)
                                + QStringLiteral(", hdefLibNex=") + sizeText(snapshot.hdefLibNexSize)
                                + QStringLiteral("); closing NSP gracefully."),
                            kLogFile);
            // The library is not scanned again after closing, and the reported time leaves the
            // closing out: settled at 300 seconds with 10 more to close still reports 300.
            auto closing = closeNSPGracefully();
            co_await std::move(closing);
            const FirmwarePrewarmState completed = FirmwarePrewarmState::Completed{snapshot.hdefCount, elapsed};
            onStateChange(completed);
            co_return completed;
        }
        if (const auto *giveUp = std::get_if<FirmwarePrewarmDecision::GiveUp>(&decision.value)) {
            m_logStore->log(QStringLiteral("STALL DETECTED at t=") + number(elapsed) + QStringLiteral("s: ")
                                + giveUp->reason + QStringLiteral(" (hdefs=") + number(snapshot.hdefCount)
                                + QStringLiteral("/nex=") + number(snapshot.nexCount) + QStringLiteral(", fwLib=")
                                + sizeText(snapshot.fwLibSize) + QStringLiteral(", hdefLibNex=")
                                + sizeText(snapshot.hdefLibNexSize) + QStringLiteral("). Closing pre-warm NSP."),
                            kLogFile);
            // The stall also goes to the general log, in a shorter form than the line in the
            // pre-warm log.
            m_logStore->log(QStringLiteral("Firmware pre-warm stalled: ") + giveUp->reason + QStringLiteral(" (hdefs=")
                                + number(snapshot.hdefCount) + QLatin1Char(')'),
                            kAppLogFile);
            const QString reason = giveUp->reason;
            auto closing = closeNSPGracefully();
            co_await std::move(closing);
            const FirmwarePrewarmState stalled = FirmwarePrewarmState::Stalled{snapshot.hdefCount, snapshot.nexCount,
                                                                                reason};
            onStateChange(stalled);
            co_return stalled;
        }
        // Reached only when the tracker says to keep waiting.
        onStateChange(FirmwarePrewarmState::Running{isFirstRun, snapshot.hdefCount, snapshot.nexCount,
                                                    snapshot.hasIndexFiles(), elapsed});
    }
}

// The close commands are not tied to the run's cancellation: a cancelled
// run must still get NSP closed politely, not have every command cut short
// and go straight to the wineserver reset.
QCoro::Task<void> FirmwarePrewarmManager::runTaskkill(QStringList arguments)
{
    // A failed or timed-out command is not decisive: the caller judges by whether the process
    // exits afterwards, and goes on to the next step if it does not. Exceptions of other types
    // still propagate.
    try {
        auto running = ProcessRunner::run(m_wine.wineProgram(), arguments,
                                          m_wine.baseEnvironment(WineOverridesMode::standard, WineRunner::kDebugQuiet),
                                          m_config.wineRoot(), kCloseCommandTimeoutSeconds, m_logStore, kLogFile);
        co_await std::move(running);
    } catch (const OrvaneError &) {
    }
}

QCoro::Task<void> FirmwarePrewarmManager::closeNSPGracefully()
{
    // The local shared pointer keeps the process object alive across the waits below, even if the
    // member is reset in the meantime.
    const std::shared_ptr<ChildProcess> process = m_nspProcess;
    const std::shared_ptr<Clock> clock = m_options.clock;
    if (!process || !process->isRunning()) {
        cleanupProcessHandles();
        co_return;
    }

    // Without "/f" this is a request that NSP can answer by shutting down in order. "/im" selects
    // by program name, not by the pid held here.
    auto asking = runTaskkill({QStringLiteral("taskkill"), QStringLiteral("/im"), QStringLiteral("NSP.exe")});
    co_await std::move(asking);
    auto waitingGraceful = ChildProcess::waitForExit(process, clock, kGracefulWait, kGracefulPollInterval);
    // Each stronger step runs only if the wait before it ran out, so an NSP that closes on request
    // is never forced.
    if (!co_await std::move(waitingGraceful)) {
        m_logStore->log(QStringLiteral("NSP did not exit after WM_CLOSE; sending taskkill /f /im NSP.exe."), kLogFile);
        auto forcing = runTaskkill(
            {QStringLiteral("taskkill"), QStringLiteral("/f"), QStringLiteral("/im"), QStringLiteral("NSP.exe")});
        co_await std::move(forcing);
        auto waitingForced = ChildProcess::waitForExit(process, clock, kForcedWait, kForcedPollInterval);
        if (!co_await std::move(waitingForced)) {
            m_logStore->log(
                QStringLiteral("Pre-warm NSP still alive after taskkill /f; terminating wrapper and resetting wineserver."),
                kLogFile);
            // The wrapper is our own child, held by its pidfd: the signals
            // reach exactly it.
            auto terminating =
                ChildProcess::terminateWithin(process, clock, kTerminateWait, kTerminatePollInterval);
            co_await std::move(terminating);
            // The wrapper only waits for NSP, so ending it does not by itself end NSP; that is why
            // the wineserver reset follows.
            auto resetting = m_wine.killWineserver(kLogFile);
            co_await std::move(resetting);
        }
    }
    cleanupProcessHandles();
}

// Can be called repeatedly, since both members are null after the first call. Reading stops before
// the pipe is let go.
void FirmwarePrewarmManager::cleanupProcessHandles()
{
    if (m_nspOutputPipe)
        m_nspOutputPipe->stopReading();
    // The process object lets itself go once the wrapper has been reaped.
    m_nspOutputPipe.reset();
    m_nspProcess.reset();
}

// Both cancel() and the guard in executePrewarm() may call this for the same run; the second call
// finds null. The next run then creates a new hold.
void FirmwarePrewarmManager::releaseSleepAssertion()
{
    if (m_sleepAssertion)
        m_sleepAssertion->release();
    m_sleepAssertion.reset();
}

#include "FirmwarePrewarmManager.moc"
