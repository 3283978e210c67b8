/*
 * Turns the last completed check and the current time into the seconds left of the interval, the
 * one number that both the due test and the loop's sleep rest on.
 */
#include "Updates/DataCheckSchedule.h"

#include <algorithm>

namespace DataCheckSchedule {

namespace {

// Seconds left in the interval; 0 when due.
qint64 remainingSeconds(const std::optional<QDateTime> &lastCheck, const QDateTime &now)
{
    if (!lastCheck)
        return 0;
    const qint64 age = lastCheck->secsTo(now);
    // An age of 21,599 s leaves 1 s; 21,600 s leaves 0.
    if (age < 0 || age >= kCheckInterval.count())
        return 0;
    return kCheckInterval.count() - age;
}

} // namespace

bool isDue(const std::optional<QDateTime> &lastCheck, const QDateTime &now)
{
    return remainingSeconds(lastCheck, now) == 0;
}

std::chrono::seconds sleepBeforeNextPass(const std::optional<QDateTime> &lastCheck, const QDateTime &now)
{
    // A check that is due, or 1 s away, still gives a sleep of 60 s, so the loop can't spin.
    return std::max(std::chrono::seconds(remainingSeconds(lastCheck, now)), kMinimumLoopSleep);
}

} // namespace DataCheckSchedule
