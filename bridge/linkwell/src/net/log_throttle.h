#pragma once
// At most one line per 10 s for a kind of message, reporting how many of its
// kind were suppressed meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace linkwell {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};

  // The suppressed count to report when the caller may write its line now;
  // none when the line is suppressed (and counted).
  std::optional<uint64_t> allow(Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  std::atomic<uint64_t> suppressed_{0};
};

}  // namespace linkwell
