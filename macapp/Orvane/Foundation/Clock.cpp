/*
 * Implements waiting on the machine's clocks and on a clock that is moved by hand. A sleep is a
 * coroutine suspended until its waker's signal, which both the passing of time and a cancellation
 * emit, so it asks the token afterwards which of them it was; ordinary system sleeps go to
 * cancellableSleep instead. The manual clock keeps its sleepers in a list, advance() wakes them by
 * deadline, and each resumed sleep takes itself off the list.
 */
#include "Foundation/Clock.h"

#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

namespace {

class SleeperWaker : public QObject {
    Q_OBJECT
public:
    void fire() { Q_EMIT fired(); }
Q_SIGNALS:
    void fired();
};

// A timer file descriptor on CLOCK_BOOTTIME, which keeps counting while the
// machine is suspended (Qt's timers run on CLOCK_MONOTONIC, which does not).
class BootTimeTimer {
public:
    BootTimeTimer() : m_fd(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {}
    ~BootTimeTimer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    BootTimeTimer(const BootTimeTimer &) = delete;
    BootTimeTimer &operator=(const BootTimeTimer &) = delete;

    int fd() const { return m_fd; }
    // Arms a single, relative expiry: 1500 ms becomes 1 s and 500,000,000 ns, and a negative
    // duration becomes 1 ns. False when the descriptor was never made or the system refused, which
    // sends the caller to its fallback.
    bool arm(std::chrono::milliseconds duration) const
    {
        // A zero it_value would disarm the timer: the shortest wait is 1 ns.
        const auto ns = std::max<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count(), 1);
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        return m_fd >= 0 && ::timerfd_settime(m_fd, 0, &when, nullptr) == 0;
    }

private:
    int m_fd;
};

class SystemClock final : public Clock {
public:
    TimePoint monotonicNow() const override { return std::chrono::steady_clock::now(); }
    QDateTime wallNow() const override { return QDateTime::currentDateTimeUtc(); }
    QCoro::Task<void> sleep(Duration duration, CancellationToken token) override
    {
        auto waiting = cancellableSleep(duration, std::move(token));
        co_await std::move(waiting);
    }
    QCoro::Task<void> sleepCountingSuspend(Duration duration, CancellationToken token) override
    {
        token.throwIfCancelled();
        BootTimeTimer timer;
        if (!timer.arm(duration)) {
            // Without a boot-time timer the wait is an ordinary one.
            auto waiting = cancellableSleep(duration, std::move(token));
            co_await std::move(waiting);
            co_return;
        }
        SleeperWaker waker;
        QSocketNotifier notifier(timer.fd(), QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &waker, &SleeperWaker::fire);
        QPointer<SleeperWaker> guard(&waker);
        // The queued call emits from the event loop instead of inside the code that cancels. The
        // guard covers a waker that is already gone when the cancellation comes.
        auto registration = token.onCancel([guard] {
            if (guard)
                QMetaObject::invokeMethod(guard.data(), &SleeperWaker::fire, Qt::QueuedConnection);
        });
        co_await qCoro(&waker, &SleeperWaker::fired);
        registration.reset();
        // The expiry is never read from the descriptor, so it stays readable and would activate
        // the notifier again.
        notifier.setEnabled(false);
        token.throwIfCancelled();
    }
};

} // namespace

QCoro::Task<void> Clock::sleepCountingSuspend(Duration duration, CancellationToken token)
{
    auto waiting = sleep(duration, std::move(token));
    co_await std::move(waiting);
}

std::shared_ptr<Clock> Clock::system()
{
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

// One waiting sleep. The deadline counts from the clock's start, `order` settles equal deadlines
// in favour of the earlier sleep, and `woken` is set only by advance(), which tells a sleep that
// reached its deadline from one that was merely cancelled.
struct ManualClock::Sleeper {
    Duration deadline;
    Duration length;
    quint64 order = 0;
    bool woken = false;
    SleeperWaker waker;
};

ManualClock::ManualClock(QDateTime wallStart) : m_wallStart(std::move(wallStart)) {}

Clock::TimePoint ManualClock::monotonicNow() const
{
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(m_elapsed));
}

QDateTime ManualClock::wallNow() const
{
    return m_wallStart.addMSecs(m_elapsed.count());
}

QCoro::Task<void> ManualClock::sleep(Duration duration, CancellationToken token)
{
    token.throwIfCancelled();
    static quint64 nextOrder = 0;
    auto sleeper = std::make_shared<Sleeper>();
    // Zero and negative lengths are due at once but still suspend until the clock is next
    // advanced, even by 0.
    sleeper->deadline = m_elapsed + std::max(duration, Duration{0});
    sleeper->length = std::max(duration, Duration{0});
    sleeper->order = nextOrder++;
    m_sleepers.push_back(sleeper);
    QPointer<SleeperWaker> guard(&sleeper->waker);
    auto registration = token.onCancel([guard] {
        if (guard)
            QMetaObject::invokeMethod(guard.data(), &SleeperWaker::fire, Qt::QueuedConnection);
    });
    Q_EMIT sleeperAdded();
    co_await qCoro(&sleeper->waker, &SleeperWaker::fired);
    registration.reset();
    std::erase(m_sleepers, sleeper);
    if (sleeper->woken)
        m_totalSlept += sleeper->length;
    token.throwIfCancelled();
}

// With one sleeper that asks for 100 ms again and again, advance(250) from 0 wakes it at 100 and
// at 200 and then stops at 250. The list is searched afresh each round, because a woken sleep
// leaves it and may add another.
void ManualClock::advance(Duration duration)
{
    const Duration target = m_elapsed + std::max(duration, Duration{0});
    for (;;) {
        // Step from deadline to deadline so that a sleeper woken on the way
        // sees the time it asked for and may start a new sleep before the
        // clock moves past it.
        std::shared_ptr<Sleeper> next;
        for (const auto &sleeper : m_sleepers) {
            if (!sleeper->woken && sleeper->deadline <= target &&
                (!next || sleeper->deadline < next->deadline ||
                 (sleeper->deadline == next->deadline && sleeper->order < next->order)))
                next = sleeper;
        }
        if (!next)
            break;
        m_elapsed = std::max(m_elapsed, next->deadline);
        // Marked before firing, so the resumed sleep counts its length and no later round picks it
        // again.
        next->woken = true;
        next->waker.fire();
    }
    m_elapsed = target;
}

bool ManualClock::advanceToNextSleeper()
{
    std::shared_ptr<Sleeper> next;
    for (const auto &sleeper : m_sleepers) {
        // Ties need no order here: advance() wakes the sleepers that share this deadline in turn.
        if (!sleeper->woken && (!next || sleeper->deadline < next->deadline))
            next = sleeper;
    }
    if (!next)
        return false;
    advance(std::max(next->deadline - m_elapsed, Duration{0}));
    return true;
}

// A cancelled sleep still counts until its queued wake-up has run and taken it off the list.
int ManualClock::pendingSleepers() const
{
    return static_cast<int>(std::count_if(m_sleepers.begin(), m_sleepers.end(),
                                          [](const auto &sleeper) { return !sleeper->woken; }));
}

#include "Clock.moc"
