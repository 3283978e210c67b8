#pragma once
// Decides, from the library snapshots of one pre-warm run, whether to keep
// waiting, to call the firmware library settled, or to give up.

#include "Foundation/Clock.h"
#include "Updates/FirmwareLibrarySnapshot.h"

#include <QString>

#include <variant>

struct FirmwarePrewarmDecision {
    struct KeepWaiting {
        bool operator==(const KeepWaiting &) const = default;
    };
    struct Settled {
        bool operator==(const Settled &) const = default;
    };
    struct GiveUp {
        QString reason;
        bool operator==(const GiveUp &) const = default;
    };
    std::variant<KeepWaiting, Settled, GiveUp> value;

    bool operator==(const FirmwarePrewarmDecision &) const = default;
};

struct FirmwarePrewarmTracker {
    using TimePoint = Clock::TimePoint;

    FirmwarePrewarmTracker(TimePoint startedAt, FirmwareLibrarySnapshot baseline, double minRunDuration,
                           double settleDuration, double stallTimeout, double maxTotalDuration);

    TimePoint startedAt;
    FirmwareLibrarySnapshot baseline;
    double minRunDuration;   // seconds before a settle may be declared
    double settleDuration;   // quiet seconds that count as settled
    double stallTimeout;     // quiet seconds that count as stalled without index files
    double maxTotalDuration; // seconds of the longest run
    FirmwareLibrarySnapshot lastSnapshot;
    TimePoint lastChangeAt;
    bool observedAnyWrite = false;

    // Called once per poll with a fresh snapshot. A change keeps the run
    // waiting, except once the maximum run time has passed: a library that
    // never stops changing must not hold NSP open for ever.
    FirmwarePrewarmDecision evaluate(const FirmwareLibrarySnapshot &snapshot, TimePoint now);
};
