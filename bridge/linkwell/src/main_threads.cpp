#include "main_threads.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "bridge_core/diag.h"

namespace linkwell {
namespace {

using namespace std::chrono;

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Leaves without running static destructors under the threads still running.
[[noreturn]] void leave(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

[[noreturn]] void watchdog(std::shared_ptr<ServerState> state) {
  name_this_thread("parent-watchdog");
  char buf[64];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file or a read error: the parent is gone
  }
  bridge_core::write_stderr_line(
      "haltech linkwell: parent pipe closed; waiting for active connections to finish (watchdog " +
      std::to_string(kWatchdogIdle.count()) + "s)");
  bool idle = false;
  steady_clock::time_point idle_since{};
  for (;;) {
    std::this_thread::sleep_for(kWatchdogPoll);
    if (state->live.load() != 0) {
      idle = false;
      continue;
    }
    const auto now = steady_clock::now();
    if (!idle) {
      idle = true;
      idle_since = now;
    }
    if (duration_cast<seconds>(now - idle_since) >= kWatchdogIdle) break;
  }
  bridge_core::write_stderr_line("haltech linkwell: no live connections after parent exit; shutting down");
  if (state->bridge.close_all) state->bridge.close_all();
  leave(0);
}

}  // namespace

void spawn_hotplug_scanner(std::function<void()> list_devices) {
  try {
    std::thread([list_devices = std::move(list_devices)] {
      name_this_thread("usb-scanner");
      for (;;) {
        list_devices();
        std::this_thread::sleep_for(kScanInterval);
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

void spawn_stdin_watchdog(std::shared_ptr<ServerState> state) {
  try {
    std::thread(watchdog, std::move(state)).detach();
  } catch (const std::system_error&) {
  }
}

void block_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void spawn_stop_signal_waiter(std::function<void()> close_all) {
  try {
    std::thread([close_all = std::move(close_all)] {
      const sigset_t set = stop_signals();
      int signal = 0;
      ::sigwait(&set, &signal);  // fails only for a set it cannot wait on
      // Ports closed by us give up their exclusive use; the kernel's close at
      // exit would leave a pty locked for the next start.
      close_all();
      leave(0);
    }).detach();
  } catch (const std::system_error&) {
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace linkwell
