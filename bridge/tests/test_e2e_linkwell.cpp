// The real linkwell binary with an Elite that exists only as a pty behind a
// device tree of our own: a client on loopback lists, opens, talks to and
// closes it, and the bridge reports the device coming and going.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "backend/backend.h"
#include "bridge_client/client.h"
#include "bridge_client/linkwell_process.h"
#include "test_tty_support.h"
#include "tty/tty_speed.h"

namespace linkwell {
namespace {

using namespace bridge_core;
using namespace std::chrono_literals;
using bridge_client::Client;
using bridge_client::expect;
using bridge_client::LinkwellProcess;
using testing::DeviceTree;
using testing::UsbIds;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

std::string event(const std::string& name) {
  return "HALTECH_BRIDGE_EVENT {\"event\":\"" + name +
         "\",\"kind\":\"elite\",\"model\":\"Haltech Elite 2500\",\"serial\":\"FT1234\",\"detail\":\"\"}";
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

class LinkwellWithPtyElite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (backend_name() == "stub") GTEST_SKIP() << "the stub backend lists no devices";
    master = tree.add_usb_tty("ttyUSB0", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"});
    start_bridge(tree.root());
  }

  void start_bridge(const std::string& device_root) {
    bridge_client::LaunchOptions options;
    options.env = {{"HALTECH_BRIDGE_TOKEN", kToken},
                   {"HALTECH_BRIDGE_PORT", "0"},
                   {"HALTECH_BRIDGE_BIND", "127.0.0.1"},
                   {"HALTECH_BRIDGE_DEVICE_ROOT", device_root},
                   // No system bus: the idle inhibitor is simply not taken.
                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket"}};
    ASSERT_TRUE(process.start(LINKWELL_BINARY, options));
    auto ready = process.wait_ready();
    ASSERT_TRUE(ready);
    port = *ready;
  }

  Client connect() {
    auto client = Client::connect(port);
    EXPECT_TRUE(client.ok());
    auto hello = client->hello(kToken);
    EXPECT_TRUE(hello.ok());
    EXPECT_EQ(*hello, FT_OK);
    return std::move(client.value());
  }

  template <typename Reply>
  Reply call(Client& client, const Request& request) {
    auto reply = expect<Reply>(client.call(request));
    EXPECT_TRUE(reply.ok()) << case_name(request) << ": " << (reply.ok() ? "" : reply.error().message);
    return reply.ok() ? *reply : Reply{};
  }

  std::vector<std::uint8_t> read_bytes(Client& client, std::uint32_t h, std::size_t n) {
    std::vector<std::uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      auto data = call<resp::Data>(client, req::Read{h, static_cast<std::uint32_t>(n - got.size()), 200});
      if (data.status != FT_OK) break;
      got.insert(got.end(), data.data.begin(), data.data.end());
    }
    return got;
  }

  // The speed on the line itself, read through a second descriptor of the
  // pty's slave; none when the tty refuses a second opener.
  std::optional<std::uint32_t> line_speed() {
    int fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::uint32_t speed = tty_current_speed(fd);
    ::close(fd);
    return speed;
  }

  DeviceTree tree;
  int master = -1;
  LinkwellProcess process;
  std::uint16_t port = 0;
};

TEST_F(LinkwellWithPtyElite, AClientTalksToTheEcuAtBothRatesAndTheDeviceComesAndGoes) {
  ASSERT_TRUE(process.wait_stderr_line(event("attached"), 10s));
  Client client = connect();

  auto listed = client.list_devices();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], (DeviceInfo{2, 8, 0x04036014, 16, "FT1234", "Haltech Elite 2500"}));

  auto opened = client.open(open_by::Serial{"FT1234"});
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->status, FT_OK);
  const std::uint32_t h = opened->h;
  EXPECT_TRUE(process.wait_stderr_line(event("opened"), 10s));
  EXPECT_EQ(client.list_devices()->at(0).flags, 3u);

  for (std::uint32_t baud : {115200u, 250000u}) {
    SCOPED_TRACE(baud);
    EXPECT_EQ(call<resp::Status>(client, req::SetBaudRate{h, baud}).status, FT_OK);
    if (auto speed = line_speed()) {
      EXPECT_EQ(*speed, baud);
    }

    const auto out = pattern(3000, baud & 0xFF);
    auto wrote = client.write(h, out);
    ASSERT_TRUE(wrote.ok());
    EXPECT_EQ(*wrote, (resp::Wrote{FT_OK, 3000}));
    EXPECT_EQ(testing::read_exact(master, out.size()), out);

    const auto in = pattern(5000, (baud >> 8) & 0xFF);
    ASSERT_TRUE(testing::write_all(master, in.data(), in.size()));
    EXPECT_EQ(read_bytes(client, h, in.size()), in);
  }

  EXPECT_EQ(call<resp::Status>(client, req::SetDataCharacteristics{h, 8, 2, 0}).status, FT_OK);
  EXPECT_EQ(call<resp::Status>(client, req::SetDataCharacteristics{h, 9, 0, 0}).status, FT_INVALID_PARAMETER);
  EXPECT_EQ(call<resp::Status>(client, req::SetFlowControl{h, 0x0100, 0, 0}).status, FT_OK);
  EXPECT_EQ(call<resp::Status>(client, req::SetFlowControl{h, 0x0000, 0, 0}).status, FT_OK);
  EXPECT_EQ(call<resp::Status>(client, req::SetTimeouts{h, 100, 500}).status, FT_OK);
  EXPECT_EQ(call<resp::Status>(client, req::SetLatency{h, 2}).status, FT_OK);
  EXPECT_EQ(call<resp::Value>(client, req::GetLatency{h}), (resp::Value{FT_OK, 2}));
  EXPECT_EQ(call<resp::Value>(client, req::ReadEe{h, 0}).status, FT_NOT_SUPPORTED);
  EXPECT_EQ(call<resp::Status>(client, req::Purge{h, 3}).status, FT_OK);

  auto closed = client.close_handle(h);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(*closed, FT_OK);
  EXPECT_TRUE(process.wait_stderr_line(event("closed"), 10s));
  EXPECT_EQ(call<resp::Data>(client, req::Read{h, 1, 0}).status, FT_INVALID_HANDLE);

  tree.unplug("ttyUSB0");
  EXPECT_TRUE(process.wait_stderr_line(event("detached"), 10s));
  EXPECT_TRUE(client.list_devices()->empty());

  std::vector<std::string> events;
  for (const auto& line : process.stderr_lines())
    if (line.rfind("HALTECH_BRIDGE_EVENT ", 0) == 0) events.push_back(line);
  EXPECT_EQ(events, (std::vector<std::string>{event("attached"), event("opened"), event("closed"), event("detached")}));
  EXPECT_TRUE(process.running());
}

TEST_F(LinkwellWithPtyElite, UnpluggingAnOpenEcuEndsItsReadsWithAnIoError) {
  Client client = connect();
  auto opened = client.open(open_by::Index{0});
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->status, FT_OK);
  ASSERT_TRUE(testing::write_all(master, "last", 4));
  EXPECT_EQ(read_bytes(client, opened->h, 4), (std::vector<std::uint8_t>{'l', 'a', 's', 't'}));

  tree.unplug("ttyUSB0");
  EXPECT_TRUE(process.wait_stderr_line("bridge: USB read keeps failing; treating device as unplugged", 3s));
  EXPECT_EQ(call<resp::Data>(client, req::Read{opened->h, 1, 100}).status, FT_IO_ERROR);
  EXPECT_TRUE(process.wait_stderr_line(event("detached"), 10s));

  // The last client leaving closes what it left open.
  client.close();
  EXPECT_TRUE(process.wait_stderr_line(event("closed"), 10s));
}

// How often a thread of `pid` named `name` has been switched out: each wake-up
// counts at least once. None when there is no such thread.
std::optional<long long> switches_of_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string task_name;
    if (!std::getline(comm, task_name) || task_name != name) continue;
    long long switches = 0;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) switches += std::stoll(line.substr(line.find(':') + 1));
    return switches;
  }
  return std::nullopt;
}

TEST_F(LinkwellWithPtyElite, AnOpenEcuWithNoTrafficLeavesItsReaderAsleepUntilBytesCome) {
  Client client = connect();
  auto opened = client.open(open_by::Serial{"FT1234"});
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->status, FT_OK);
  // The reader names itself once it runs.
  const std::string reader = "rx-" + std::to_string(opened->h);
  const auto named_by = std::chrono::steady_clock::now() + 10s;
  while (!switches_of_thread(process.pid(), reader) && std::chrono::steady_clock::now() < named_by)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(switches_of_thread(process.pid(), reader)) << "no thread " << reader;

  // A Read that finds nothing waits its whole second, and the reader sleeps
  // through it: a reader that looked for input on a timer would wake hundreds
  // of times.
  const auto before = *switches_of_thread(process.pid(), reader);
  const auto start = std::chrono::steady_clock::now();
  auto none = call<resp::Data>(client, req::Read{opened->h, 1, 1000});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms);
  EXPECT_EQ(none.status, FT_OK);
  EXPECT_TRUE(none.data.empty());
  EXPECT_LE(*switches_of_thread(process.pid(), reader) - before, 3);

  ASSERT_TRUE(testing::write_all(master, "wake", 4));
  EXPECT_EQ(read_bytes(client, opened->h, 4), (std::vector<std::uint8_t>{'w', 'a', 'k', 'e'}));
  const auto close_start = std::chrono::steady_clock::now();
  EXPECT_EQ(*client.close_handle(opened->h), FT_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - close_start, 1s) << "the close woke the reader";
}

TEST(LinkwellWithoutEcu, ListsNothingAndStaysUp) {
  DeviceTree empty;
  LinkwellProcess process;
  bridge_client::LaunchOptions options;
  options.env = {{"HALTECH_BRIDGE_TOKEN", kToken},
                 {"HALTECH_BRIDGE_PORT", "0"},
                 {"HALTECH_BRIDGE_DEVICE_ROOT", empty.root()},
                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket"}};
  ASSERT_TRUE(process.start(LINKWELL_BINARY, options));
  auto port = process.wait_ready();
  ASSERT_TRUE(port);
  auto client = Client::connect(*port);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(*client->hello(kToken), FT_OK);
  EXPECT_TRUE(client->list_devices()->empty());
  EXPECT_EQ(*client->open(open_by::Index{0}), (resp::Opened{FT_DEVICE_NOT_FOUND, 0}));
  std::this_thread::sleep_for(2500ms);  // past a scan or two
  EXPECT_TRUE(process.running());
  EXPECT_EQ(process.count_stderr_lines("HALTECH_BRIDGE_EVENT "), 0u);
}

}  // namespace
}  // namespace linkwell
