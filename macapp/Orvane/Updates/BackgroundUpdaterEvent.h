#pragma once
// What the background updater reports to the controller at every change.

#include "Foundation/UpdaterServiceState.h"
#include "Updates/HaltechDataState.h"

#include <QDateTime>

#include <functional>
#include <optional>

struct BackgroundUpdaterEvent {
    bool isKeepAliveRunning = false;
    UpdaterServiceState updaterServiceState = UpdaterServiceState::stopped;
    HaltechDataState dataState;
    // Set only when a check has just completed.
    std::optional<QDateTime> completedCheckDate;
    // Set only by a completed sync that downloaded support files.
    bool didDownloadSupportUpdates = false;

    bool operator==(const BackgroundUpdaterEvent &) const = default;
};

// Called on the manager's thread; the receiver moves the event on itself.
using BackgroundUpdaterEventHandler = std::function<void(const BackgroundUpdaterEvent &)>;
