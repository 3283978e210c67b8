// Starting linkwell: the version line, the token rule, the port rules, the
// bind failure, and the ready line followed by the banner.
#include <string>

#include "linkwell_fixture.h"

using namespace linkwell_test;

namespace {

// The newline belongs to the expected text because the test compares the whole of standard output
// with it.
std::string version_line() { return "haltech-linkwell 0.1.0 (backend: " + kBackend + ")\n"; }

TEST(Startup, VersionIsPrintedWithoutTokenOrBinding) {
  // The option is tried alone, after a flag, and after an option that takes a value. Port 1 is one
  // an ordinary user normally may not bind, so exit 0 there also shows that no bind was tried.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-V"}, {"--watch-stdin", "--version"}, {"--port", "1", "-V"}}) {
    LinkwellProcess p;
    LaunchOptions o;
    o.args = args;
    ASSERT_TRUE(p.start(kBinary, o));
    EXPECT_EQ(p.wait_exit(10s), 0);
    EXPECT_EQ(p.stdout_text(), version_line());
    // Neither the token refusal nor the listening banner may appear.
    EXPECT_TRUE(p.stderr_lines().empty());
  }
}

TEST(Startup, AMissingEmptyOrUndecodableTokenExitsOneWithNothingOnStandardOutput) {
  // An empty optional leaves the variable out of the environment, which differs from setting it to
  // an empty string. The byte 0xFF cannot occur in valid UTF-8.
  for (const std::optional<std::string>& token :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"ab\xFF"}}) {
    LaunchOptions o = session_launch();
    o.env["HALTECH_BRIDGE_TOKEN"] = token;
    LinkwellProcess p;
    ASSERT_TRUE(p.start(kBinary, o));
    EXPECT_EQ(p.wait_exit(10s), 1);
    EXPECT_EQ(p.stdout_text(), "");
    // Comparing the whole list means one line and no more, the same for all three tokens.
    EXPECT_EQ(p.stderr_lines(), std::vector<std::string>{
        "haltech linkwell: refusing to start: HALTECH_BRIDGE_TOKEN is required in Release builds"});
  }
}

TEST(Startup, ReadyLineOnStandardOutputThenTheBannerWithoutTheToken) {
  RunningBridge b = start_bridge();
  ASSERT_NE(b.port, 0);
  EXPECT_EQ(b.process->stdout_text(), "HALTECH_BRIDGE_LISTENING_PORT=" + std::to_string(b.port) + "\n");
  const std::string banner = "haltech linkwell: listening on 127.0.0.1:" + std::to_string(b.port) +
                             " | backend: " + kBackend + " | token: required";
  // The two streams are separate pipes, so the ready line may be seen before the banner is.
  // Waiting for the banner's last words makes front() below valid to read.
  ASSERT_TRUE(b.process->wait_stderr_line("token: required", 10s));
  EXPECT_EQ(b.process->stderr_lines().front(), banner);
  for (const std::string& line : b.process->stderr_lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  authenticated(b.port);
}

TEST(Startup, ABusyPortExitsTwoWithTheSystemsReason) {
  // This bridge must stay in scope to the end, since it is what holds the port.
  RunningBridge first = start_bridge();
  LaunchOptions o = session_launch();
  o.env["HALTECH_BRIDGE_PORT"] = std::to_string(first.port);
  LinkwellProcess second;
  ASSERT_TRUE(second.start(kBinary, o));
  EXPECT_EQ(second.wait_exit(10s), 2);
  EXPECT_EQ(second.stdout_text(), "");
  // The end of the line is the system's text for EADDRINUSE.
  EXPECT_EQ(second.stderr_lines(),
            std::vector<std::string>{"haltech linkwell: could not bind 127.0.0.1:" + std::to_string(first.port) +
                                     ": Address already in use"});
}

TEST(Startup, TheFirstValidPortOptionWinsAndAnInvalidOneFallsBackToTheEnvironment) {
  // The busy port works as a marker: a bridge that chose it fails to bind and exits 2, while one
  // that chose port 0 is given a free port by the system. Each case thus shows which setting won.
  RunningBridge busy = start_bridge();
  const std::string busy_port = std::to_string(busy.port);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_port;
    bool expect_bound;  // false: the busy port was chosen, so the bind fails
  } cases[] = {
      {{"--port", "0"}, busy_port, true},                   // option beats environment
      {{"--port", "+0"}, busy_port, true},                  // one leading plus is allowed
      {{"--port", "0", "--port", busy_port}, {}, true},     // only the first option counts
      {{"--port", "70000"}, busy_port, false},              // out of range: environment
      {{"--port", "1x"}, busy_port, false},
      {{"--port", "-0"}, busy_port, false},
      {{"--port", busy_port, "--port", "0"}, {}, false},
      {{"--port"}, busy_port, false},                       // missing value: environment
      {{}, "+" + busy_port, false},
  };
  for (const Case& c : cases) {
    LaunchOptions o = session_launch(c.args);
    o.env["HALTECH_BRIDGE_PORT"] = c.env_port;
    LinkwellProcess p;
    ASSERT_TRUE(p.start(kBinary, o));
    if (c.expect_bound) {
      auto port = p.wait_ready(10s);
      ASSERT_TRUE(port.has_value()) << c.args.size();
      EXPECT_NE(*port, 0);
      EXPECT_NE(*port, busy.port);
    } else {
      EXPECT_EQ(p.wait_exit(10s), 2);
      // The colon after the number keeps a longer port that merely starts with the same digits
      // from matching.
      EXPECT_TRUE(p.wait_stderr_line("could not bind 127.0.0.1:" + busy_port + ":", 10s));
    }
  }
}

TEST(Startup, WithoutAnyPortSettingTheBridgeUsesPort47213) {
  // An option without its value counts as no setting, so together with the unset variable nothing
  // names a port.
  LaunchOptions o = session_launch({"--port"});
  o.env["HALTECH_BRIDGE_PORT"] = std::nullopt;
  LinkwellProcess p;
  ASSERT_TRUE(p.start(kBinary, o));
  // Either it got the port, or something else holds it and the bind names it.
  auto port = p.wait_ready(10s);
  // Both outcomes name 47213, so the test holds even where that port is taken.
  if (port) {
    EXPECT_EQ(*port, 47213);
  } else {
    EXPECT_EQ(p.wait_exit(10s), 2);
    EXPECT_TRUE(p.wait_stderr_line("could not bind 127.0.0.1:47213:", 10s));
  }
}

TEST(Startup, AnUnsetBindAddressMeansLoopback) {
  LaunchOptions o = session_launch();
  o.env["HALTECH_BRIDGE_BIND"] = std::nullopt;
  RunningBridge b = start_bridge(o);
  // The closing " |" makes the match cover the whole port number.
  ASSERT_TRUE(b.process->wait_stderr_line("listening on 127.0.0.1:" + std::to_string(b.port) + " |", 10s));
}

}  // namespace
