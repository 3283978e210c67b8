#include "net/log_throttle.h"

namespace linkwell {

std::optional<uint64_t> LogThrottle::allow(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Whole seconds: 9.99 s after the last line is still within the interval.
  if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_) < kInterval) {
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  last_ = now;
  return suppressed_.exchange(0, std::memory_order_relaxed);
}

}  // namespace linkwell
