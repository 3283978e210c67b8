#pragma once
// The process's helper threads: "usb-scanner", which lists devices at once
// and then every 2 s so that plugging and unplugging become events;
// "parent-watchdog", which ends the process once the parent has closed our
// standard input and no client has been connected for 10 s; and the one that
// takes SIGTERM and SIGINT.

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

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts afterwards; call it before any other thread exists.
void block_stop_signals();
// A thread that waits for SIGTERM or SIGINT and then closes every device and
// leaves with 0, without a word. If it cannot start, the signals are
// unblocked again and end the process as they would have.
void spawn_stop_signal_waiter(std::function<void()> close_all);

}  // namespace linkwell
