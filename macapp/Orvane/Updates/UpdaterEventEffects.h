#pragma once
// What one event of the updater tool does to the background updater: the
// table of the sync run, as a plain function of the event and the state it
// changes, so the manager only logs, applies and reports.

#include "Foundation/UpdaterServiceState.h"
#include "Updates/HaltechDataState.h"
#include "Updates/UpdaterCLIEvent.h"

#include <QDateTime>

#include <optional>

// The part of the manager's state that events change.
struct UpdaterSyncState {
    HaltechDataState dataState;
    UpdaterServiceState serviceState = UpdaterServiceState::stopped;
    std::optional<QDateTime> lastCheckedDate;
};

struct UpdaterEventEffect {
    enum class SleepHold { keep, take, release };
    SleepHold sleepHold = SleepHold::keep;
    bool report = false;
    // For the report: set only by a completed check.
    std::optional<QDateTime> completedCheckDate;
    bool didDownloadSupportUpdates = false;

    bool operator==(const UpdaterEventEffect &) const = default;
};

// Applies `event` to `state`; `now` is the wall-clock time of the event.
UpdaterEventEffect applyUpdaterEvent(const UpdaterCLIEvent &event, UpdaterSyncState &state, const QDateTime &now);
