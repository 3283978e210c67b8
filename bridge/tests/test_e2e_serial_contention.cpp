// The real linkwell binary with a pty-backed Elite under contention: a Close
// while another connection's request is in flight, reopening at once, a long
// Write whose bytes come straight back, and leaving on SIGTERM or SIGINT.

#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "backend/backend.h"
#include "linkwell_fixture.h"
#include "test_tty_support.h"
#include "tty/tty_port.h"

namespace {

using namespace linkwell_test;
using namespace bridge_core;
using Clock = std::chrono::steady_clock;
using linkwell::testing::DeviceTree;
using linkwell::testing::Echo;
using linkwell::testing::UsbIds;

constexpr std::uint32_t kLargestWrite = 65'536;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

template <typename Reply>
Reply call(Client& client, const Request& request) {
  auto reply = bridge_client::expect<Reply>(client.call(request));
  EXPECT_TRUE(reply.ok()) << case_name(request);
  return reply.ok() ? *reply : Reply{};
}

std::uint32_t close_status(Client& client, std::uint32_t h) {
  auto status = client.close_handle(h);
  return status.ok() ? status.value() : 99;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class SerialContention : public ::testing::Test {
 protected:
  void SetUp() override {
    if (linkwell::backend_name() == "stub") GTEST_SKIP() << "the stub backend lists no devices";
    master = tree.add_usb_tty("ttyUSB0", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"});
    bridge = start();
  }

  RunningBridge start() {
    LaunchOptions options = session_launch();
    options.env["HALTECH_BRIDGE_DEVICE_ROOT"] = tree.root();
    // No system bus: the idle inhibitor is simply not taken.
    options.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/system_bus_socket";
    RunningBridge started = start_bridge(options);
    // The scanner's first look may come after a client's open on a loaded
    // machine; the tests count the lines that follow, so it is waited for.
    EXPECT_TRUE(started.process->wait_stderr_line("\"event\":\"attached\"", 10s));
    return started;
  }

  std::uint32_t open_elite(Client& client) {
    auto opened = client.open(open_by::Serial{"FT1234"});
    EXPECT_TRUE(opened.ok());
    EXPECT_EQ(opened.ok() ? opened->status : 99u, FT_OK);
    return opened.ok() ? opened->h : 0;
  }

  DeviceTree tree;
  int master = -1;
  RunningBridge bridge;
};

// What the other connection has in flight when the device is closed.
struct InFlight {
  const char* name;
  std::function<std::uint32_t(Client&, std::uint32_t h)> run;  // the status it ends with
  // Below what the request, begun 200 ms before the Close, has left of its
  // own time: a Close that waited for it would take longer.
  std::chrono::milliseconds prompt;
};

TEST_F(SerialContention, ACloseReturnsPromptlyWhileAnotherConnectionHasARequestInFlight) {
  const std::vector<InFlight> cases = {
      {"a Read waiting for bytes",
       [](Client& c, std::uint32_t h) { return call<resp::Data>(c, req::Read{h, 10, 1000}).status; }, 700ms},
      {"a Write stuck on a line nobody drains",
       [](Client& c, std::uint32_t h) {
         EXPECT_EQ(call<resp::Status>(c, req::SetTimeouts{h, 0, 15'000}).status, FT_OK);
         return call<resp::Wrote>(c, req::Write{h, pattern(kLargestWrite)}).status;
       },
       3s},
      {"Purges one after another",
       [](Client& c, std::uint32_t h) {
         for (const auto end = Clock::now() + 5s; Clock::now() < end;) {
           const std::uint32_t status = call<resp::Status>(c, req::Purge{h, 3}).status;
           if (status != FT_OK) return status;
         }
         return FT_OTHER_ERROR;
       },
       3s},
  };
  Client closer = authenticated(bridge.port);
  Client other = authenticated(bridge.port);
  for (const InFlight& in_flight : cases) {
    SCOPED_TRACE(in_flight.name);
    const std::uint32_t h = open_elite(closer);
    auto outcome = std::async(std::launch::async, [&] { return in_flight.run(other, h); });
    std::this_thread::sleep_for(200ms);  // well into the request

    const auto closing = Clock::now();
    EXPECT_EQ(close_status(closer, h), FT_OK);
    EXPECT_LT(since(closing), in_flight.prompt);
    ASSERT_EQ(outcome.wait_for(4s), std::future_status::ready) << "the request outlived the Close";
    const std::uint32_t status = outcome.get();
    EXPECT_TRUE(status == FT_INVALID_HANDLE || status == FT_OK) << status;

    // The port is free again at once, for either connection.
    const auto reopening = Clock::now();
    const std::uint32_t again = open_elite(other);
    EXPECT_LT(since(reopening), 3s);
    EXPECT_EQ(close_status(other, again), FT_OK);
    tcflush(master, TCIOFLUSH);  // what the stuck Write left in the pty
  }
}

TEST_F(SerialContention, AnEcuIsReopenedAtOnceAfterACloseAndAfterTheLastClientLeaves) {
  constexpr int kCycles = 150;
  Client client = authenticated(bridge.port);
  for (int i = 0; i < kCycles; ++i) {
    const std::uint32_t h = open_elite(client);
    ASSERT_EQ(close_status(client, h), FT_OK) << "cycle " << i;
  }
  client.close();

  // The last client's leaving closes what it left open; the next one, on its
  // way in meanwhile, must still get the device. Two ways an Open can meet
  // it still held, both rarer the less loaded the machine is: the bridge took
  // the new client in before it saw the old one go, so the old one was not
  // the last and the device stays open (it is listed as open); or the old
  // one's closing outlasted the Open's wait for it (under a sanitizer), and
  // then a later Open gets the device.
  int came_in_first = 0;
  int still_closing = 0;
  for (int i = 0; i < kCycles; ++i) {
    Client next = authenticated(bridge.port);
    auto opened = next.open(open_by::Serial{"FT1234"});
    ASSERT_TRUE(opened.ok());
    if (opened->status == FT_DEVICE_NOT_OPENED) {
      auto listed = next.list_devices();
      ASSERT_TRUE(listed.ok() && listed->size() == 1);
      if (listed->front().flags & 1) {
        ++came_in_first;
        continue;
      }
      ++still_closing;
      const auto deadline = Clock::now() + 5s;
      while (opened.ok() && opened->status == FT_DEVICE_NOT_OPENED && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        opened = next.open(open_by::Serial{"FT1234"});
      }
      ASSERT_TRUE(opened.ok());
    }
    EXPECT_EQ(opened->status, FT_OK) << "cycle " << i;
  }
  // Closing by the loop itself made nearly half of all immediate reopens fail.
  EXPECT_LT(still_closing, kCycles / 4) << "too many Opens met a device that was still being closed";
  // How often the new client comes in first follows the machine's load; a
  // device left open after its last client went would meet every Open.
  EXPECT_LT(came_in_first, kCycles * 3 / 4) << "the device stayed open after its last client left";
  EXPECT_TRUE(bridge.process->running());
}

TEST_F(SerialContention, AnEchoedWriteOfTheLargestSizeGoesThroughWithoutStalling) {
  Echo echo(master);
  Client client = authenticated(bridge.port);
  const std::uint32_t h = open_elite(client);
  ASSERT_EQ(call<resp::Status>(client, req::SetTimeouts{h, 0, 5000}).status, FT_OK);

  // Two Writes of the largest size: more than the pty and the reader's queue
  // window could hold if the reader stopped draining during a Write.
  const std::vector<std::uint8_t> out = pattern(2 * kLargestWrite);
  for (std::size_t at = 0; at < out.size(); at += kLargestWrite) {
    const auto start = Clock::now();
    auto wrote = client.write(h, std::vector<std::uint8_t>(out.begin() + at, out.begin() + at + kLargestWrite));
    ASSERT_TRUE(wrote.ok());
    EXPECT_EQ(*wrote, (resp::Wrote{FT_OK, kLargestWrite}));
    EXPECT_LT(since(start), 4s) << "a stalled Write runs to its 5 s time-out";
  }

  std::vector<std::uint8_t> back;
  const auto end = Clock::now() + 5s;
  while (back.size() < out.size() && Clock::now() < end) {
    auto data = call<resp::Data>(client, req::Read{h, kLargestWrite, 200});
    ASSERT_EQ(data.status, FT_OK);
    back.insert(back.end(), data.data.begin(), data.data.end());
  }
  ASSERT_EQ(back.size(), out.size());
  EXPECT_TRUE(back == out) << "the echo came back changed";
}

TEST_F(SerialContention, StopSignalsCloseTheEcuAndLeaveWithZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Client client = authenticated(bridge.port);
    open_elite(client);
    ASSERT_TRUE(bridge.process->wait_stderr_line("\"event\":\"opened\"", 10s));
    const std::size_t lines_before = bridge.process->stderr_lines().size();
    ASSERT_EQ(::kill(bridge.process->pid(), signal), 0);
    EXPECT_EQ(bridge.process->wait_exit(10s), 0);
    const std::vector<std::string> lines = bridge.process->stderr_lines();
    ASSERT_EQ(lines.size(), lines_before + 1)
        << "only the \"closed\" event after the signal; the last line: " << (lines.empty() ? "" : lines.back());
    EXPECT_NE(lines.back().find("\"event\":\"closed\""), std::string::npos) << lines.back();
    // The pty is no longer held exclusively: another opener gets it.
    EXPECT_NE(linkwell::TtyPort::open_node(tree.node("ttyUSB0")), nullptr);

    client.close();
    bridge = start();  // a fresh one for the next signal
  }
}

}  // namespace
