#pragma once
// The process's two helper threads: "usb-scanner", which lists devices at once
// and then every 2 s so that plugging and unplugging become events, and
// "parent-watchdog", which ends the process once the parent has closed our
// standard input and no client has been connected for 10 s.

#include <chrono>
#include <functional>
#include <memory>

#include "net/server.h"

namespace linkwell {

inline constexpr std::chrono::seconds kScanInterval{2};
inline constexpr std::chrono::milliseconds kWatchdogPoll{250};
inline constexpr std::chrono::seconds kWatchdogIdle{10};

// Failures to start either thread are ignored.
void spawn_hotplug_scanner(std::function<void()> list_devices);
void spawn_stdin_watchdog(std::shared_ptr<ServerState> state);

}  // namespace linkwell
