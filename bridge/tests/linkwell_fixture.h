// Shared by the tests that run the real linkwell binary: the session-style
// launch (loopback, a system-chosen port, a token) and authenticated clients.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "bridge_client/client.h"
#include "bridge_client/linkwell_process.h"

namespace linkwell_test {

using namespace std::chrono_literals;
using bridge_client::Client;
using bridge_client::LaunchOptions;
using bridge_client::LinkwellProcess;

inline const std::string kToken = "0123456789abcdef0123456789abcdef";
inline const std::string kBinary = LINKWELL_BINARY;

#ifdef LINKWELL_STUB_BACKEND
inline const std::string kBackend = "stub";
#else
inline const std::string kBackend = "libftdi";
#endif

// What the session launcher passes: bind 127.0.0.1, port 0, the token.
inline LaunchOptions session_launch(std::vector<std::string> args = {"--watch-stdin"}) {
  LaunchOptions o;
  o.args = std::move(args);
  o.env["HALTECH_BRIDGE_BIND"] = "127.0.0.1";
  o.env["HALTECH_BRIDGE_PORT"] = "0";
  o.env["HALTECH_BRIDGE_TOKEN"] = kToken;
  return o;
}

struct RunningBridge {
  std::unique_ptr<LinkwellProcess> process = std::make_unique<LinkwellProcess>();
  uint16_t port = 0;
};

// Starts the bridge and waits for its ready line; fails the test otherwise.
inline RunningBridge start_bridge(const LaunchOptions& options = session_launch()) {
  RunningBridge b;
  EXPECT_TRUE(b.process->start(kBinary, options)) << "could not start " << kBinary;
  auto port = b.process->wait_ready(3s);
  EXPECT_TRUE(port.has_value()) << "no ready line";
  b.port = port.value_or(0);
  return b;
}

inline Client connect_to(uint16_t port) {
  auto c = Client::connect(port);
  EXPECT_TRUE(c.ok()) << c.error().message;
  if (!c.ok()) std::abort();
  return std::move(c.value());
}

// A connection whose hello was accepted.
inline Client authenticated(uint16_t port) {
  Client c = connect_to(port);
  auto status = c.hello(kToken);
  EXPECT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status.ok() ? status.value() : 99u, 0u);
  return c;
}

}  // namespace linkwell_test
