// Shared by the tests that run the real linkwell binary: the session-style
// launch (loopback, a system-chosen port, a token) and authenticated clients.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
  auto port = b.process->wait_ready(10s);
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

// An authenticated connection that the bridge serves, once it has one to
// give: a slot of a connection that ended comes free only when the bridge's
// own thread has seen it go, and a refused one is closed at once, so this
// tries again until a request is answered.
inline Client served(uint16_t port, std::chrono::milliseconds within = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string last_error = "no attempt";
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = Client::connect(port);
    if (c.ok()) {
      c->set_receive_timeout(5s);
      auto status = c->hello(kToken);
      if (status.ok() && status.value() == 0u && c->list_devices().ok()) {
        c->set_receive_timeout(0s);
        return std::move(c.value());
      }
      last_error = status.ok() ? "hello status " + std::to_string(status.value()) : status.error().message;
    } else {
      last_error = c.error().message;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no connection was served: " << last_error;
  return connect_to(port);
}

}  // namespace linkwell_test
