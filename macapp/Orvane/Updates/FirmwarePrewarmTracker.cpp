/*
 * Decides from successive library readings whether a pre-warm should keep waiting, has settled or
 * should give up. It reads neither disk nor clock: the caller supplies both, with times that move
 * forward. Between calls it remembers the last changed reading, when that came and whether any
 * change was seen.
 */
#include "Updates/FirmwarePrewarmTracker.h"

namespace {

double secondsBetween(Clock::TimePoint from, Clock::TimePoint to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Rounds down: 300 gives "5", 90 gives "1".
QString wholeMinutes(double seconds)
{
    return QString::number(static_cast<qint64>(seconds / 60));
}

} // namespace

// Starting lastChangeAt at startedAt lets the stall time run from the beginning even if nothing
// ever changes.
FirmwarePrewarmTracker::FirmwarePrewarmTracker(TimePoint startedAt, FirmwareLibrarySnapshot baseline,
                                               double minRunDuration, double settleDuration, double stallTimeout,
                                               double maxTotalDuration)
    : startedAt(startedAt),
      baseline(baseline),
      minRunDuration(minRunDuration),
      settleDuration(settleDuration),
      stallTimeout(stallTimeout),
      maxTotalDuration(maxTotalDuration),
      lastSnapshot(baseline),
      lastChangeAt(startedAt)
{
}

FirmwarePrewarmDecision FirmwarePrewarmTracker::evaluate(const FirmwareLibrarySnapshot &snapshot, TimePoint now)
{
    const double elapsed = secondsBetween(startedAt, now);
    if (snapshot.hasProgressCompared(lastSnapshot)) {
        lastSnapshot = snapshot;
        lastChangeAt = now;
        observedAnyWrite = true;
        // Past the total limit a change is still recorded but no longer buys time.
        if (elapsed < maxTotalDuration)
            return {FirmwarePrewarmDecision::KeepWaiting{}};
    }
    const double quiet = secondsBetween(lastChangeAt, now);
    const bool indexed = snapshot.hasIndexFiles();

    if (elapsed >= maxTotalDuration) {
        // The quiet period is waived here, but an index that never changed during the run does not
        // count.
        if (indexed && observedAnyWrite)
            return {FirmwarePrewarmDecision::Settled{}};
        return {FirmwarePrewarmDecision::GiveUp{QStringLiteral("Timed out after ") + wholeMinutes(maxTotalDuration)
                                                + QStringLiteral(" minutes while building firmware library.")}};
    }
    // With a minimum of 60, a settle time of 30 and the last change at 50, second 70 still waits
    // and second 80 settles.
    if (elapsed >= minRunDuration && indexed && quiet >= settleDuration)
        return {FirmwarePrewarmDecision::Settled{}};
    // A library whose index files exist never stalls: it settles or times out.
    if (indexed)
        return {FirmwarePrewarmDecision::KeepWaiting{}};
    if (quiet >= stallTimeout)
        return {FirmwarePrewarmDecision::GiveUp{QStringLiteral("No firmware library progress for ")
                                                + wholeMinutes(stallTimeout) + QStringLiteral(" minutes.")}};
    return {FirmwarePrewarmDecision::KeepWaiting{}};
}
