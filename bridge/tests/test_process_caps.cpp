// Connection caps: at most 32 connections may wait in their hello, at most
// 128 may be served; the next one is closed at once with a diagnostic line.
#include <vector>

#include "linkwell_fixture.h"

using namespace linkwell_test;
namespace br = bridge_core;

namespace {

TEST(ConnectionCaps, The33rdConnectionWaitingForItsHelloIsClosedAtOnce) {
  RunningBridge b = start_bridge();
  std::vector<Client> waiting;
  // One accept loop takes them in order, so the 33rd finds all 32 slots taken.
  for (int i = 0; i < 32; ++i) waiting.push_back(connect_to(b.port));

  Client extra = connect_to(b.port);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(extra.wait_for_close(10s)) << "closed without any reply";
  // Given a slot, it would have waited out the 3 s hello deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(b.process->wait_stderr_line(
      "linkwell: dropping pre-auth connection (MAX_PREAUTH=32 reached; 0 more since last report)", 10s));

  // One waiting connection finishes its hello: its slot is free again.
  ASSERT_EQ(waiting.front().hello(kToken).value(), br::FT_OK);
  served(b.port);
}

TEST(ConnectionCaps, The129thAuthenticatedConnectionIsClosedAfterItsHelloReply) {
  RunningBridge b = start_bridge();
  std::vector<Client> live;
  for (int i = 0; i < 128; ++i) live.push_back(authenticated(b.port));
  EXPECT_TRUE(live.back().list_devices().ok());

  Client extra = connect_to(b.port);
  EXPECT_EQ(extra.hello(kToken).value(), br::FT_OK);
  EXPECT_TRUE(extra.wait_for_close(10s));
  EXPECT_TRUE(b.process->wait_stderr_line(
      "linkwell: dropping authenticated connection (MAX_CONNS=128 reached)", 10s));

  // When one live connection ends, another may take its place.
  live.front().close();
  served(b.port);
}

}  // namespace
