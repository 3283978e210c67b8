#include "Foundation/Clock.h"
#include "Foundation/Errors.h"

#include "support/RunTask.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;

namespace {

// Sleeps 3, 3 and 6 virtual seconds and notes the clock after each.
QCoro::Task<QList<qint64>> schedule(ManualClock &clock)
{
    QList<qint64> seen;
    for (const auto step : {3s, 3s, 6s}) {
        auto sleeping = clock.sleep(step, CancellationToken::none());
        co_await std::move(sleeping);
        seen.append(std::chrono::duration_cast<std::chrono::seconds>(clock.monotonicNow().time_since_epoch()).count());
    }
    co_return seen;
}

// Advances the clock a second at a time while somebody sleeps on it.
struct SecondsDriver {
    QTimer timer;
    explicit SecondsDriver(ManualClock &clock)
    {
        QObject::connect(&timer, &QTimer::timeout, &clock, [&clock] {
            if (clock.pendingSleepers() > 0)
                clock.advance(1s);
        });
        timer.start(1);
    }
};

} // namespace

TEST(ManualClockTest, SleepersWakeAtTheirDeadlinesInVirtualTime)
{
    ManualClock clock;
    const QDateTime wallStart = clock.wallNow();
    QObject::connect(&clock, &ManualClock::sleeperAdded, &clock,
                     [&clock] { QTimer::singleShot(0, &clock, [&clock] { clock.advanceToNextSleeper(); }); });
    const QList<qint64> seen = runTask(schedule(clock));
    EXPECT_EQ(seen, (QList<qint64>{3, 6, 12}));
    EXPECT_EQ(clock.totalSlept(), 12s);
    EXPECT_EQ(wallStart.secsTo(clock.wallNow()), 12);
    EXPECT_EQ(clock.pendingSleepers(), 0);
}

TEST(ManualClockTest, AnAdvanceThatPassesADeadlineLandsTheSleeperOnIt)
{
    ManualClock clock;
    SecondsDriver driver(clock);
    const QList<qint64> seen = runTask(schedule(clock));
    EXPECT_EQ(seen, (QList<qint64>{3, 6, 12}));
}

TEST(ManualClockTest, CancellingEndsASleepWithoutMovingTheClock)
{
    ManualClock clock;
    CancellationToken token;
    QTimer::singleShot(10ms, [token]() mutable { token.cancel(); });
    EXPECT_THROW(runTask(clock.sleep(1h, token)), CancelledError);
    EXPECT_EQ(clock.monotonicNow().time_since_epoch(), std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(clock.totalSlept(), 0s);
    EXPECT_EQ(clock.pendingSleepers(), 0);
}

// The system clock's suspend-counting sleep (a boot-time timer) ends after
// its time on the monotonic clock too, and cancelling ends it at once.
TEST(SystemClockTest, ASleepCountingSuspendEndsOnTimeOrWhenCancelled)
{
    const std::shared_ptr<Clock> clock = Clock::system();

    const auto start = std::chrono::steady_clock::now();
    runTask(clock->sleepCountingSuspend(60ms, CancellationToken::none()));
    const auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GE(slept, 60ms);
    EXPECT_LT(slept, 2s);

    CancellationToken token;
    QTimer::singleShot(20ms, [token]() mutable { token.cancel(); });
    const auto cancelStart = std::chrono::steady_clock::now();
    EXPECT_THROW(runTask(clock->sleepCountingSuspend(1h, token)), CancelledError);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelStart, 2s);

    // A zero wait still returns instead of leaving the timer disarmed.
    runTask(clock->sleepCountingSuspend(0ms, CancellationToken::none()));
}
