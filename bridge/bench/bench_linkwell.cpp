// How much the bridge adds: a small Write and the Read of its echo, and bulk
// transfers each way, through the real linkwell and a pty-backed Elite, next
// to the same exchange done directly on a pty.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bridge_client/client.h"
#include "bridge_core/codec.h"
#include "bridge_client/linkwell_process.h"
#include "test_tty_support.h"
#include "tty/tty_port.h"

namespace {

using namespace bridge_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using linkwell::testing::DeviceTree;
using linkwell::testing::Echo;
using linkwell::testing::UsbIds;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr int kRoundTrips = 2000;
constexpr std::size_t kSmallBytes = 16;
// What the bridge may add to the median round trip of a small write and its echo.
constexpr double kAddedMedianGoalUs = 200;
constexpr std::size_t kBulkBytes = 32u << 20;
constexpr std::size_t kBulkPieceBytes = 65536;
// The feeder keeps at most this much ahead of the reader, below the bridge's
// 256 KiB receive queue, so nothing is dropped on the way.
constexpr std::size_t kFeedWindowBytes = 192 * 1024;

struct Latency {
  double median_us = 0;
  double p99_us = 0;
};

Latency summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return Latency{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads and counts until `total` bytes have come.
void drain(int fd, std::size_t total, std::atomic<std::size_t>& got) {
  std::vector<std::uint8_t> buf(65536);
  while (got < total) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
}

// Writes `total` bytes, staying at most a window ahead of `consumed`.
void feed(int fd, std::size_t total, const std::atomic<std::size_t>& consumed) {
  std::vector<std::uint8_t> piece(kBulkPieceBytes, 0x5A);
  std::size_t sent = 0;
  while (sent < total) {
    while (sent > consumed.load() + kFeedWindowBytes) std::this_thread::yield();
    const std::size_t n = std::min(piece.size(), total - sent);
    if (!linkwell::testing::write_all(fd, piece.data(), n)) return;
    sent += n;
  }
}

struct Figures {
  Latency rtt;
  Latency write_part;  // the Write request alone, through the bridge
  double to_device_mbs = 0;
  double from_device_mbs = 0;
};

Figures bench_direct(int master, int slave) {
  Figures f;
  {
    Echo echo(master);
    std::vector<std::uint8_t> out(kSmallBytes, 0x42), in(kSmallBytes);
    std::vector<double> samples;
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = Clock::now();
      linkwell::testing::write_all(slave, out.data(), out.size());
      std::size_t got = 0;
      while (got < kSmallBytes) {
        pollfd p{slave, POLLIN, 0};
        ::poll(&p, 1, 1000);
        ssize_t n = ::read(slave, in.data() + got, kSmallBytes - got);
        if (n > 0) got += static_cast<std::size_t>(n);
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    f.rtt = summarise(samples);
  }
  {
    std::atomic<std::size_t> got{0};
    const auto start = Clock::now();
    std::thread reader([&] { drain(master, kBulkBytes, got); });
    std::atomic<std::size_t> unlimited{kBulkBytes};
    feed(slave, kBulkBytes, unlimited);
    reader.join();
    f.to_device_mbs = static_cast<double>(got) / 1e6 / seconds_since(start);
  }
  {
    std::atomic<std::size_t> got{0};
    const auto start = Clock::now();
    std::thread writer([&] { feed(master, kBulkBytes, got); });
    drain(slave, kBulkBytes, got);
    writer.join();
    f.from_device_mbs = static_cast<double>(got) / 1e6 / seconds_since(start);
  }
  return f;
}

Figures bench_bridge(bridge_client::Client& client, std::uint32_t h, int master) {
  Figures f;
  {
    Echo echo(master);
    const std::vector<std::uint8_t> out(kSmallBytes, 0x42);
    std::vector<double> samples, write_us;
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = Clock::now();
      client.write(h, out);
      write_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      std::size_t got = 0;
      while (got < kSmallBytes) {
        auto data = client.read(h, static_cast<std::uint32_t>(kSmallBytes - got), 1000);
        if (!data.ok() || data->status != FT_OK) break;
        got += data->data.size();
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    f.rtt = summarise(samples);
    f.write_part = summarise(write_us);
  }
  {
    std::atomic<std::size_t> got{0};
    const auto start = Clock::now();
    std::thread reader([&] { drain(master, kBulkBytes, got); });
    const std::vector<std::uint8_t> piece(kBulkPieceBytes, 0x5A);
    for (std::size_t sent = 0; sent < kBulkBytes;) {
      auto wrote = client.write(h, piece);
      if (!wrote.ok() || wrote->status != FT_OK) break;
      sent += wrote->n;
    }
    reader.join();
    f.to_device_mbs = static_cast<double>(got) / 1e6 / seconds_since(start);
  }
  {
    std::atomic<std::size_t> got{0};
    const auto start = Clock::now();
    std::thread writer([&] { feed(master, kBulkBytes, got); });
    while (got < kBulkBytes) {
      auto data = client.read(h, kBulkPieceBytes, 100);
      if (!data.ok() || data->status != FT_OK) break;
      got += data->data.size();
    }
    writer.join();
    f.from_device_mbs = static_cast<double>(got) / 1e6 / seconds_since(start);
  }
  return f;
}

// The protocol's own cost for one 64 KiB piece, in milliseconds: what bulk
// throughput through any bridge is bounded by.
struct CodecCost {
  double encode_write = 0, decode_write = 0, encode_data = 0, decode_data = 0;
};

CodecCost measure_codec() {
  constexpr int kRuns = 10;
  const std::vector<std::uint8_t> piece(kBulkPieceBytes, 0x5A);
  auto time_ms = [](auto&& fn) {
    const auto start = Clock::now();
    for (int i = 0; i < kRuns; ++i) fn();
    return seconds_since(start) * 1000 / kRuns;
  };
  CodecCost c;
  std::string request, reply;
  c.encode_write = time_ms([&] { request = encode_request(req::Write{1, piece}); });
  c.decode_write = time_ms([&] { (void)decode_request(request); });
  c.encode_data = time_ms([&] { reply = encode_response(resp::Data{FT_OK, piece}); });
  c.decode_data = time_ms([&] { (void)decode_response(reply); });
  return c;
}

}  // namespace

int main() {
  DeviceTree tree;
  const int bridged_master = tree.add_usb_tty("ttyUSB0", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"});
  // Not an ECU id, so the bridge leaves it alone: the direct line.
  const int direct_master = tree.add_usb_tty("ttyUSB1", UsbIds{0x0403, 0x6001, "DIRECT", "FT232R"});
  auto direct = linkwell::TtyPort::open_node(tree.node("ttyUSB1"));
  if (!direct) {
    std::fprintf(stderr, "bench_linkwell: cannot open the direct pty\n");
    return 1;
  }

  bridge_client::LinkwellProcess process;
  bridge_client::LaunchOptions options;
  options.env = {{"HALTECH_BRIDGE_TOKEN", kToken},
                 {"HALTECH_BRIDGE_PORT", "0"},
                 {"HALTECH_BRIDGE_DEVICE_ROOT", tree.root()},
                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket"}};
  if (!process.start(LINKWELL_BINARY, options)) return 1;
  auto port = process.wait_ready();
  if (!port) return 1;
  auto client = bridge_client::Client::connect(*port);
  if (!client.ok() || !client->hello(kToken).ok()) return 1;
  auto opened = client->open(open_by::Serial{"FT1234"});
  if (!opened.ok() || opened->status != FT_OK) {
    std::fprintf(stderr, "bench_linkwell: could not open the pty-backed Elite\n");
    return 1;
  }
  client->call(req::SetBaudRate{opened->h, 250000});

  const Figures d = bench_direct(direct_master, direct->fd());
  const Figures b = bench_bridge(*client, opened->h, bridged_master);

  std::printf("round trip of %zu bytes, %d samples\n", kSmallBytes, kRoundTrips);
  std::printf("  direct pty:  median %8.1f us  p99 %8.1f us\n", d.rtt.median_us, d.rtt.p99_us);
  std::printf("  linkwell:    median %8.1f us  p99 %8.1f us\n", b.rtt.median_us, b.rtt.p99_us);
  std::printf("  (its Write:  median %8.1f us  p99 %8.1f us)\n", b.write_part.median_us, b.write_part.p99_us);
  std::printf("  added:       median %8.1f us  p99 %8.1f us  (median ratio %.1fx)\n", b.rtt.median_us - d.rtt.median_us,
              b.rtt.p99_us - d.rtt.p99_us, b.rtt.median_us / d.rtt.median_us);
  std::printf("  added median %.3f ms beside the direct pty's %.3f ms (goal: at most %.3f ms added)\n",
              (b.rtt.median_us - d.rtt.median_us) / 1000, d.rtt.median_us / 1000, kAddedMedianGoalUs / 1000);
  std::printf("bulk, %zu MiB each way\n", kBulkBytes >> 20);
  std::printf("  to device:   direct %8.1f MB/s  linkwell %8.1f MB/s  (ratio %.2f)\n", d.to_device_mbs,
              b.to_device_mbs, b.to_device_mbs / d.to_device_mbs);
  std::printf("  from device: direct %8.1f MB/s  linkwell %8.1f MB/s  (ratio %.2f)\n", d.from_device_mbs,
              b.from_device_mbs, b.from_device_mbs / d.from_device_mbs);
  const CodecCost c = measure_codec();
  std::printf("protocol codec per 64 KiB piece (bounds the bulk figures)\n");
  std::printf("  Write: client encodes %.2f ms, bridge decodes %.2f ms  -> at most %.1f MB/s to the device\n",
              c.encode_write, c.decode_write, kBulkPieceBytes / 1e3 / (c.encode_write + c.decode_write));
  std::printf("  Data:  bridge encodes %.2f ms, client decodes %.2f ms  -> at most %.1f MB/s from the device\n",
              c.encode_data, c.decode_data, kBulkPieceBytes / 1e3 / (c.encode_data + c.decode_data));
  client->close_handle(opened->h);
  return 0;
}
