// Rejected hellos are logged at most once per 10 s, with the count of the
// rejections that were not logged meanwhile.
#include "linkwell_fixture.h"

using namespace linkwell_test;

namespace {

const std::string kRejected = "linkwell: rejected a connection (bad hello, version, size, timeout or token; ";

void reject_once(uint16_t port) {
  Client c = connect_to(port);
  ASSERT_EQ(c.hello("wrong").value(), bridge_core::FT_DEVICE_NOT_FOUND);
  EXPECT_TRUE(c.wait_for_close(10s));
}

TEST(LogThrottle, ElevenRejectionsInOneSecondWriteOneLineAndTheNextReportsTheRest) {
  RunningBridge b = start_bridge();
  const auto first = std::chrono::steady_clock::now();
  reject_once(b.port);
  // The bridge writes its line before it closes the connection, so the
  // 10 s began by now.
  const auto first_line_by = std::chrono::steady_clock::now();
  for (int i = 1; i < 11; ++i) reject_once(b.port);
  // Well inside the 10 s window even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - first, 5s);
  ASSERT_TRUE(b.process->wait_stderr_line(kRejected + "0 more since last report)", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(b.process->count_stderr_lines(kRejected), 1u);

  std::this_thread::sleep_until(first_line_by + 11s);
  reject_once(b.port);
  EXPECT_TRUE(b.process->wait_stderr_line(kRejected + "10 more since last report)", 10s));
  EXPECT_EQ(b.process->count_stderr_lines(kRejected), 2u);
}

}  // namespace
