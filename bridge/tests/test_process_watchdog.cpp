// The parent-pipe watchdog: once standard input closes, the bridge exits 0
// after 10 s without live connections; a live client holds it open. The three
// scenarios run side by side to keep the test short.
#include "linkwell_fixture.h"

using namespace linkwell_test;

namespace {

using Clock = std::chrono::steady_clock;

TEST(ParentWatchdog, ClosingStandardInputEndsTheBridgeTenSecondsAfterTheLastClient) {
  // A: no client at all.
  RunningBridge idle = start_bridge(session_launch({"--watch-stdin"}));
  // B: watchdog asked for through the environment (an empty value counts); one client stays 3 s.
  LaunchOptions env_form = session_launch({});
  env_form.env["HALTECH_BRIDGE_WATCH_STDIN"] = "";
  RunningBridge busy = start_bridge(env_form);
  // C: no watchdog: standard input is not watched.
  RunningBridge unwatched = start_bridge(session_launch({}));

  Client client = authenticated(busy.port);
  const auto closed_at = Clock::now();
  idle.process->close_stdin();
  busy.process->close_stdin();
  unwatched.process->close_stdin();

  const std::string waiting =
      "haltech linkwell: parent pipe closed; waiting for active connections to finish (watchdog 10s)";
  EXPECT_TRUE(idle.process->wait_stderr_line(waiting, 10s));
  EXPECT_TRUE(busy.process->wait_stderr_line(waiting, 10s));

  std::this_thread::sleep_until(closed_at + 3s);
  EXPECT_TRUE(client.list_devices().ok());
  client.close();
  const auto client_gone_at = Clock::now();

  auto idle_exit = idle.process->wait_exit(20s);
  const auto idle_took = Clock::now() - closed_at;
  EXPECT_EQ(idle_exit, 0);
  EXPECT_GE(idle_took, 9500ms);
  EXPECT_LT(idle_took, 14000ms);
  EXPECT_TRUE(idle.process->wait_stderr_line(
      "haltech linkwell: no live connections after parent exit; shutting down", 10s));

  // B must outlive A: its clock started when its client left, 3 s later.
  EXPECT_TRUE(busy.process->running());
  auto busy_exit = busy.process->wait_exit(20s);
  const auto busy_took = Clock::now() - client_gone_at;
  EXPECT_EQ(busy_exit, 0);
  EXPECT_GE(busy_took, 9500ms);
  EXPECT_LT(busy_took, 14000ms);

  EXPECT_TRUE(unwatched.process->running());
  EXPECT_EQ(unwatched.process->count_stderr_lines("parent pipe closed"), 0u);
}

}  // namespace
