// The throttle's arithmetic, in virtual time: whole seconds count.
#include <gtest/gtest.h>

#include "net/log_throttle.h"

namespace {

using linkwell::LogThrottle;
using namespace std::chrono_literals;

TEST(LogThrottleRule, OneLinePerTenWholeSecondsWithTheSuppressedCount) {
  LogThrottle throttle;
  const auto t0 = LogThrottle::Clock::time_point{} + 1000s;
  EXPECT_EQ(throttle.allow(t0), 0u);
  EXPECT_EQ(throttle.allow(t0 + 1s), std::nullopt);
  EXPECT_EQ(throttle.allow(t0 + 9999ms), std::nullopt);  // 9 whole seconds: still suppressed
  EXPECT_EQ(throttle.allow(t0 + 10s), 2u);
  EXPECT_EQ(throttle.allow(t0 + 10s), std::nullopt);
  EXPECT_EQ(throttle.allow(t0 + 60s), 1u);
  EXPECT_EQ(throttle.allow(t0 + 70s), 0u);
}

}  // namespace
