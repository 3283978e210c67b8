#pragma once
// Time as the engines see it: a monotonic clock for waits and schedules, the
// wall clock for deadlines a person would read, and sleeps that end early on
// cancellation. The engines take a Clock so that tests can run long schedules
// (the updater service's polls, a pre-warm's settle time) in virtual time.

#include "Foundation/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>

#include <chrono>
#include <memory>
#include <vector>

class Clock {
public:
    using Duration = std::chrono::milliseconds;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual TimePoint monotonicNow() const = 0;
    virtual QDateTime wallNow() const = 0;
    // Returns once `duration` has passed on this clock; CancelledError when
    // `token` is cancelled first (or already is).
    virtual QCoro::Task<void> sleep(Duration duration, CancellationToken token) = 0;
    // As sleep(), but time spent suspended counts too, for schedules measured
    // against the wall clock (a check due six hours after the last one is due
    // at once after a night in suspend). A clock without suspend sleeps as
    // sleep() does.
    virtual QCoro::Task<void> sleepCountingSuspend(Duration duration, CancellationToken token);

    // The machine's clocks; sleeps run on the calling thread's event loop.
    static std::shared_ptr<Clock> system();
};

// A clock that moves only when told to. Sleepers wake in deadline order as
// advance() passes their deadlines; the wall clock moves with it. Lives on
// one thread with its sleepers.
class ManualClock final : public QObject, public Clock {
    Q_OBJECT
public:
    explicit ManualClock(QDateTime wallStart = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));

    TimePoint monotonicNow() const override;
    QDateTime wallNow() const override;
    QCoro::Task<void> sleep(Duration duration, CancellationToken token) override;

    // Moves time forward by `duration`, waking every sleeper whose deadline
    // it reaches, earliest first; each woken sleeper runs up to its next
    // suspension before the next one wakes.
    void advance(Duration duration);
    // Moves time to the earliest sleeper's deadline and wakes it (and any
    // other sleeper due then). False when nobody sleeps.
    bool advanceToNextSleeper();

    // How many sleeps are waiting, and the total time slept so far by
    // sleeps that ended normally.
    int pendingSleepers() const;
    Duration totalSlept() const { return m_totalSlept; }

Q_SIGNALS:
    // A sleep began; tests wait for it before advancing.
    void sleeperAdded();

private:
    struct Sleeper;
    void wakeDueSleepers();

    Duration m_elapsed{0};
    Duration m_totalSlept{0};
    QDateTime m_wallStart;
    std::vector<std::shared_ptr<Sleeper>> m_sleepers;
};
