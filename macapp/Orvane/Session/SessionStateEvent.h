#pragma once
// What the session launcher tells its state handler: whether NSP and the USB
// bridge run, the bridge's port, the updater service's state, a message for
// the user and whether NSP's Windows runtime stopped under it.

#include "Foundation/UpdaterServiceState.h"

#include <QString>

#include <functional>
#include <optional>

struct SessionStateEvent {
    bool isNSPRunning = false;
    bool isUSBHelperRunning = false;
    std::optional<int> activeBridgePort;
    // unknown means the sender has no news; a receiver keeps what it had.
    UpdaterServiceState updaterState = UpdaterServiceState::unknown;
    std::optional<QString> errorMessage;
    // The workspace's wineserver ended under NSP, and the launcher ended
    // what was left of the workspace; `errorMessage` then holds the detail
    // for the log and the card's details, and the user's words are the
    // controller's.
    bool runtimeStopped = false;

    bool operator==(const SessionStateEvent &) const = default;
};

// Called from any thread with each state event of a session.
using SessionStateHandler = std::function<void(const SessionStateEvent &event)>;
