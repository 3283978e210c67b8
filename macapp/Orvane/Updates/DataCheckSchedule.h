#pragma once
// When the next scheduled check of the ECU maker's data is due: six hours
// after the last completed one. A last-check time in the future (a clock set
// back, a record from another machine) counts as due, so a wrong stamp can
// never hold checks back for longer than one interval.

#include <QDateTime>

#include <chrono>
#include <optional>

namespace DataCheckSchedule {

inline constexpr std::chrono::seconds kCheckInterval{21'600};
inline constexpr std::chrono::seconds kMinimumLoopSleep{60};

// Whether a scheduled check should run now.
bool isDue(const std::optional<QDateTime> &lastCheck, const QDateTime &now);
// How long the check loop sleeps before its next pass: the rest of the
// interval, at least a minute.
std::chrono::seconds sleepBeforeNextPass(const std::optional<QDateTime> &lastCheck, const QDateTime &now);

} // namespace DataCheckSchedule
