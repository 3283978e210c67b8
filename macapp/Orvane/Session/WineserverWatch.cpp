/*
 * Finds a workspace's wineserver by repeated searches on the thread pool, then waits on its pidfd
 * for it to end. search runs until something is pinned and passes it to hold, whose notifier
 * starts confirmEnd; that either passes a replacement back to hold or reports the end. The
 * coroutines keep only a weak reference across their waits, so destroying the watch can free the
 * State, and they lock it again and test cancellation before going on. A pinned pidfd belongs to
 * the coroutine until hold stores it in the State, so an early return in between has to close it.
 */
#include "Session/WineserverWatch.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/ChildProcess.h"
#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Session/WorkspaceProcesses.h"

#include <QSocketNotifier>

#include <poll.h>
#include <sys/pidfd.h>
#include <unistd.h>

namespace {

// What a search needs, copied out of the state so that no search holds the
// state across its waits.
struct SearchPlan {
    QString wineRoot;
    QString prefixDirectory;
    std::shared_ptr<Clock> clock;
    Clock::Duration interval;
    CancellationToken cancellation;
};

} // namespace

// What the watch and its coroutines share. pid and pidfd are set together by hold and stay set
// after that server ends, so that confirmEnd can still read the id and hasEnded can still poll.
struct WineserverWatch::State {
    SearchPlan plan;
    std::shared_ptr<LogStore> logStore;
    QString logFile;
    EndHandler onEnd;

    std::optional<qint32> pid;
    int pidfd = -1;
    std::unique_ptr<QSocketNotifier, void (*)(QSocketNotifier *)> notifier{nullptr, &retireNotifier};
    bool reported = false;

    ~State()
    {
        // The notifier watches pidfd, so it has to go before the descriptor is closed.
        notifier.reset();
        closeIgnoringErrors(pidfd);
    }
};

namespace {

using PinnedServer = std::pair<qint32, int>; // the id and its pidfd

// The workspace's wineserver, other than `endedPID`, pinned by a pidfd and
// checked again once it is: the id then names that server for as long as
// the pidfd stays open. Runs on the thread pool.
std::optional<PinnedServer> pinWorkspaceServer(const QString &wineRoot, const QString &prefixDirectory,
                                               std::optional<qint32> endedPID)
{
    const WorkspaceProcesses::ProcessTable table;
    const std::optional<qint32> pid = WorkspaceProcesses::workspaceWineserverPID(table, wineRoot, prefixDirectory);
    // For confirmEnd, the id that just ended is no replacement, so finding it again counts as
    // finding nothing.
    if (!pid || pid == endedPID)
        return std::nullopt;
    int pidfd = static_cast<int>(::pidfd_open(*pid, 0));
    if (pidfd < 0)
        return std::nullopt;
    // isWorkspaceProcess alone would also accept a Wine loader that had taken over the id between
    // the lookup and pidfd_open, so the wineserver test is repeated as well.
    if (!WorkspaceProcesses::isWineserverOf(table.executable(*pid), wineRoot)
        || !WorkspaceProcesses::isWorkspaceProcess(table, *pid, wineRoot, prefixDirectory)) {
        closeIgnoringErrors(pidfd);
        return std::nullopt;
    }
    return std::make_pair(*pid, pidfd);
}

// Takes its strings by value because a coroutine's reference parameters could dangle once it
// suspends.
QCoro::Task<std::optional<PinnedServer>> pinInBackground(QString wineRoot, QString prefixDirectory,
                                                         std::optional<qint32> endedPID)
{
    const auto pin = [wineRoot, prefixDirectory, endedPID] {
        return pinWorkspaceServer(wineRoot, prefixDirectory, endedPID);
    };
    std::optional<PinnedServer> pinned = co_await runInBackground<std::optional<PinnedServer>>(pin);
    co_return pinned;
}

} // namespace

WineserverWatch::WineserverWatch(QString wineRoot, QString prefixDirectory, std::shared_ptr<Clock> clock,
                                 std::shared_ptr<LogStore> logStore, QString logFile, EndHandler onEnd,
                                 Clock::Duration searchInterval)
    : m_state(std::make_shared<State>())
{
    m_state->plan = SearchPlan{std::move(wineRoot), std::move(prefixDirectory), std::move(clock), searchInterval,
                               CancellationToken()};
    m_state->logStore = std::move(logStore);
    m_state->logFile = std::move(logFile);
    m_state->onEnd = std::move(onEnd);
    // Runs on by itself; it holds the state only between its waits.
    QCoro::Task<void> looking = search(m_state);
}

WineserverWatch::~WineserverWatch()
{
    // A sleeping search holds no State, so letting the State go would not end its wait; the token
    // passed to sleep is what reaches it.
    m_state->plan.cancellation.cancel();
}

std::optional<qint32> WineserverWatch::pid() const
{
    return m_state->pid;
}

bool WineserverWatch::hasEnded() const
{
    if (m_state->reported)
        return true;
    if (m_state->pidfd < 0)
        return false;
    // A pidfd turns readable once its process has ended.
    pollfd ready{m_state->pidfd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

void WineserverWatch::hold(const std::shared_ptr<State> &state, qint32 pid, int pidfd)
{
    // On a move to a replacement, the old notifier has to go before the old pidfd it watches is
    // closed.
    state->notifier.reset();
    closeIgnoringErrors(state->pidfd);
    state->pid = pid;
    state->pidfd = pidfd;
    state->notifier = {new QSocketNotifier(pidfd, QSocketNotifier::Read), &retireNotifier};
    // The State owns the notifier, so a strong reference in the closure below would make a cycle
    // and keep the State from being freed.
    const std::weak_ptr<State> weakState = state;
    QObject::connect(state->notifier.get(), &QSocketNotifier::activated, state->notifier.get(), [weakState] {
        // The pidfd of an ended process stays readable, so the notifier would fire again and start
        // another confirmEnd; it is retired at the first activation.
        if (const std::shared_ptr<State> held = weakState.lock())
            held->notifier.reset();
        QCoro::Task<void> confirming = confirmEnd(weakState);
    });
}

QCoro::Task<void> WineserverWatch::search(std::weak_ptr<State> weakState)
{
    for (;;) {
        std::shared_ptr<State> state = weakState.lock();
        if (!state || state->plan.cancellation.isCancelled())
            co_return;
        const SearchPlan plan = state->plan;
        state.reset();

        std::optional<PinnedServer> pinned =
            co_await pinInBackground(plan.wineRoot, plan.prefixDirectory, std::nullopt);
        state = weakState.lock();
        if (pinned && (!state || plan.cancellation.isCancelled())) {
            closeIgnoringErrors(pinned->second);
            co_return;
        }
        if (pinned) {
            if (state->logStore)
                state->logStore->log(QStringLiteral("Watching wineserver pid=%1 of the workspace.").arg(pinned->first),
                                     state->logFile);
            hold(state, pinned->first, pinned->second);
            co_return;
        }
        state.reset();
        try {
            co_await plan.clock->sleep(plan.interval, plan.cancellation);
        } catch (const CancelledError &) {
            co_return;
        }
    }
}

QCoro::Task<void> WineserverWatch::confirmEnd(std::weak_ptr<State> weakState)
{
    std::shared_ptr<State> state = weakState.lock();
    if (!state || state->plan.cancellation.isCancelled() || !state->pid)
        co_return;
    const qint32 ended = *state->pid;
    const SearchPlan plan = state->plan;
    state.reset();

    // A server that ends as NSP starts has NSP start the next one a moment
    // later; a server that died leaves none however long one looks.
    for (int attempt = 0; attempt < kEndConfirmations; ++attempt) {
        // The first look comes at once and only the later ones wait first, so with four attempts a
        // lasting end is reported after three intervals plus the time the searches take.
        if (attempt > 0) {
            try {
                co_await plan.clock->sleep(plan.interval, plan.cancellation);
            } catch (const CancelledError &) {
                co_return;
            }
        }
        std::optional<PinnedServer> replacement = co_await pinInBackground(plan.wineRoot, plan.prefixDirectory, ended);
        state = weakState.lock();
        if (!state || plan.cancellation.isCancelled()) {
            if (replacement)
                closeIgnoringErrors(replacement->second);
            co_return;
        }
        if (replacement) {
            if (state->logStore)
                state->logStore->log(QStringLiteral("wineserver pid=%1 of the workspace ended; pid=%2 serves it now.")
                                         .arg(ended)
                                         .arg(replacement->first),
                                     state->logFile);
            hold(state, replacement->first, replacement->second);
            co_return;
        }
        state.reset();
    }
    state = weakState.lock();
    if (!state || plan.cancellation.isCancelled())
        co_return;
    // Set before the handler runs, so a handler that asks hasEnded gets true without a poll.
    state->reported = true;
    // The handler may let the watch go; the state lives on in `state` until it returns.
    const EndHandler onEnd = state->onEnd;
    if (onEnd)
        onEnd(ended);
}
