// How much the bridge adds, and what it costs while nothing happens.
//
// Round trip: an 8-byte write and the read of its echo from a pty-backed
// Elite, done directly on the pty, through ser2net (chardelay off) on the
// same pty, and through the real linkwell (a Write request, then Read
// requests for the echo). The three take turns in rounds, so a change in the
// machine's load falls on all of them alike.
//
// Idle: linkwell's CPU time with the device open and no traffic, from its
// threads' run times in /proc, over 30 s.
//
// Then bulk transfers each way through linkwell beside the direct pty, and
// the protocol codec's own share of them.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client/client.h"
#include "bridge_client/linkwell_process.h"
#include "bridge_core/codec.h"
#include "test_tty_support.h"
#include "tty/tty_port.h"

extern char** environ;

namespace {

using namespace bridge_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using linkwell::testing::DeviceTree;
using linkwell::testing::Echo;
using linkwell::testing::UsbIds;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr std::size_t kSmallBytes = 8;
// Rounds long enough for the scheduler to settle each pair of threads, as a
// session's steady traffic lets it: rounds of 100 timed even the direct line
// at up to three times its settled figure.
constexpr int kRounds = 5;
constexpr int kSamplesPerRound = 400;
constexpr int kWarmUpSamples = 20;
// What the bridge may add to the direct pty's median round trip; and no more
// than ser2net adds on the same pty.
constexpr double kAddedMedianGoalUs = 100;
constexpr auto kIdleSpan = 30s;
constexpr auto kModemPollSpan = 10s;
constexpr double kIdleCpuGoalPercent = 0.1;
constexpr auto kSer2netStartDeadline = 10s;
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
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return Latency{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Reads until `n` bytes have come; false on a second without any. A raw tty
// reads 0 bytes when it has none, so only poll tells what has come.
bool read_n(int fd, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r > 0) got += static_cast<std::size_t>(r);
    if (r == 0 && (p.revents & POLLHUP)) return false;
    if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  return true;
}

// `exchange` timed `count` times after a few untimed ones; false when one failed.
template <typename Exchange>
bool time_round_trips(int count, std::vector<double>& samples, Exchange&& exchange) {
  for (int i = 0; i < kWarmUpSamples; ++i)
    if (!exchange()) return false;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!exchange()) return false;
    samples.push_back(us_since(start));
  }
  return true;
}

const std::vector<std::uint8_t> kSmallOut(kSmallBytes, 0x42);

bool direct_round_trips(const std::string& node, std::vector<double>& samples) {
  auto port = linkwell::TtyPort::open_node(node);
  if (!port) return false;
  const int fd = port->fd();
  std::uint8_t in[kSmallBytes];
  return time_round_trips(kSamplesPerRound, samples, [&] {
    return linkwell::testing::write_all(fd, kSmallOut.data(), kSmallBytes) && read_n(fd, in, kSmallBytes);
  });
}

// The round trips through linkwell, and as many requests that need nothing
// of the device: a Write and a Read are two such exchanges on the socket,
// which is what the bridge's round trip cannot go below.
bool linkwell_round_trips(bridge_client::Client& client, std::vector<double>& samples,
                          std::vector<double>& request_samples) {
  auto opened = client.open(open_by::Serial{"FT1234"});
  if (!opened.ok() || opened->status != FT_OK) return false;
  const std::uint32_t h = opened->h;
  client.call(req::SetBaudRate{h, 250000});
  const bool requests_ok = time_round_trips(kSamplesPerRound, request_samples, [&] {
    auto info = client.call(req::GetDeviceInfo{h});
    return info.ok() && std::holds_alternative<resp::Info>(*info);
  });
  const bool ok = requests_ok && time_round_trips(kSamplesPerRound, samples, [&] {
    auto wrote = client.write(h, kSmallOut);
    if (!wrote.ok() || wrote->status != FT_OK) return false;
    std::size_t got = 0;
    while (got < kSmallBytes) {
      auto data = client.read(h, static_cast<std::uint32_t>(kSmallBytes - got), 1000);
      if (!data.ok() || data->status != FT_OK || data->data.empty()) return false;
      got += data->data.size();
    }
    return true;
  });
  client.close_handle(h);
  return ok;
}

std::string real_path(const std::string& path) {
  std::error_code ec;
  const auto p = std::filesystem::canonical(path, ec);
  return ec ? path : p.string();
}

// ser2net serving one pty on a loopback port, as a child of ours, with its
// configuration and output in a folder of its own.
class Ser2net {
 public:
  ~Ser2net() { stop(); }

  static std::optional<std::string> find_binary() {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
      const std::string path = std::string(dir) + "/ser2net";
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
  }

  bool start(const std::string& binary, const std::string& node) {
    char dir[] = "/tmp/bench-ser2net-XXXXXX";
    if (!::mkdtemp(dir)) return false;
    dir_ = dir;
    node_ = real_path(node);
    port_ = free_port();
    if (port_ == 0) return false;
    const std::string config = dir_ + "/ser2net.yaml";
    std::ofstream(config) << "%YAML 1.1\n---\n"
                          << "connection: &bench\n"
                          << "  accepter: tcp,127.0.0.1," << port_ << "\n"
                          << "  connector: serialdev," << node_ << ",250000n81,local\n"
                          << "  options:\n"
                          << "    chardelay: false\n"
                          << "    mdns: false\n";
    const std::string log = dir_ + "/output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // -n: stay in the foreground; -u: no UUCP lock files.
    std::vector<std::string> args = {binary, "-n", "-u", "-c", config};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // Ready once it accepts and opens the pty for a connection; that one
    // ends again once it has, and the pty is let go.
    const auto end = Clock::now() + kSer2netStartDeadline;
    while (Clock::now() < end) {
      if (int fd = connect(end); fd >= 0) {
        ::close(fd);
        return wait_until_released(end);
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A connection, once ser2net has opened the pty for it.
  int connect(Clock::time_point deadline) {
    const int fd = connect_once();
    if (fd < 0) return -1;
    while (Clock::now() < deadline) {
      if (holds_node()) return fd;
      std::this_thread::sleep_for(1ms);
    }
    ::close(fd);
    return -1;
  }

  // Waits until ser2net has let the pty go after its connection ended.
  bool wait_until_released(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      if (!holds_node()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::string output() {
    std::ifstream in(dir_ + "/output.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

 private:
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
  }

  int connect_once() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  bool holds_node() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(entry.path(), link_ec).string() == node_) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::string dir_;
  std::string node_;
  std::uint16_t port_ = 0;
};

bool ser2net_round_trips(Ser2net& ser2net, std::vector<double>& samples) {
  const auto deadline = Clock::now() + kSer2netStartDeadline;
  const int fd = ser2net.connect(deadline);
  if (fd < 0) return false;
  std::uint8_t in[kSmallBytes];
  const bool ok = time_round_trips(kSamplesPerRound, samples, [&] {
    return ::send(fd, kSmallOut.data(), kSmallBytes, MSG_NOSIGNAL) == static_cast<ssize_t>(kSmallBytes) &&
           read_n(fd, in, kSmallBytes);
  });
  ::close(fd);
  return ser2net.wait_until_released(Clock::now() + kSer2netStartDeadline) && ok;
}

// A process's CPU time so far: the run times of its threads (nanoseconds,
// from schedstat) and its user and system time in clock ticks, with the
// number of times its threads went to sleep or were put aside.
struct CpuSample {
  double run_ns = 0;
  double ticks = 0;
  long long switches = 0;
};

CpuSample cpu_of(pid_t pid) {
  CpuSample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::ifstream sched(task.path() / "schedstat");
    double run = 0;
    if (sched >> run) s.run_ns += run;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        s.switches += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() > 12) s.ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return s;
}

struct IdleFigures {
  double cpu_percent = 0;        // from the threads' run times
  double tick_cpu_percent = 0;   // from utime and stime
  double wakes_per_second = 0;
};

IdleFigures measure_idle(pid_t pid, std::chrono::seconds span) {
  const CpuSample before = cpu_of(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const double elapsed = seconds_since(start);
  const CpuSample after = cpu_of(pid);
  const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  IdleFigures f;
  f.cpu_percent = (after.run_ns - before.run_ns) / 1e9 / elapsed * 100;
  f.tick_cpu_percent = (after.ticks - before.ticks) / ticks_per_second / elapsed * 100;
  f.wakes_per_second = static_cast<double>(after.switches - before.switches) / elapsed;
  return f;
}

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

struct Bulk {
  double to_device_mbs = 0;
  double from_device_mbs = 0;
};

Bulk bench_direct_bulk(int master, int slave) {
  Bulk f;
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

Bulk bench_bridge_bulk(bridge_client::Client& client, std::uint32_t h, int master) {
  Bulk f;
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

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main() {
  DeviceTree tree;
  const int master = tree.add_usb_tty("ttyUSB0", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"});
  // Not an ECU id, so the bridge leaves it alone: the direct line of the bulk figures.
  const int direct_master = tree.add_usb_tty("ttyUSB1", UsbIds{0x0403, 0x6001, "DIRECT", "FT232R"});
  const std::string node = tree.node("ttyUSB0");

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

  const std::optional<std::string> ser2net_binary = Ser2net::find_binary();
  Ser2net ser2net;
  const bool with_ser2net = ser2net_binary && ser2net.start(*ser2net_binary, node);
  if (!with_ser2net) {
    std::fprintf(stderr, "bench_linkwell: ser2net %s; its comparison is left out\n",
                 ser2net_binary ? "did not start" : "is not installed");
    if (ser2net_binary) std::fprintf(stderr, "%s", ser2net.output().c_str());
  }

  std::vector<double> direct_us, ser2net_us, linkwell_us, request_us;
  {
    Echo echo(master);
    for (int round = 0; round < kRounds; ++round) {
      if (!direct_round_trips(node, direct_us)) {
        std::fprintf(stderr, "bench_linkwell: the direct round trips failed\n");
        return 1;
      }
      if (with_ser2net && !ser2net_round_trips(ser2net, ser2net_us)) {
        std::fprintf(stderr, "bench_linkwell: the round trips through ser2net failed\n%s", ser2net.output().c_str());
        return 1;
      }
      if (!linkwell_round_trips(*client, linkwell_us, request_us)) {
        std::fprintf(stderr, "bench_linkwell: the round trips through linkwell failed\n");
        return 1;
      }
    }
  }
  ser2net.stop();

  const Latency d = summarise(direct_us);
  const Latency s = summarise(ser2net_us);
  const Latency l = summarise(linkwell_us);
  const double linkwell_added = l.median_us - d.median_us;
  const double ser2net_added = s.median_us - d.median_us;
  std::printf("round trip of %zu bytes on one pty, %d rounds of %d samples each\n", kSmallBytes, kRounds,
              kSamplesPerRound);
  std::printf("  direct pty:  median %8.1f us  p99 %8.1f us\n", d.median_us, d.p99_us);
  if (with_ser2net)
    std::printf("  ser2net:     median %8.1f us  p99 %8.1f us  added median %6.1f us\n", s.median_us, s.p99_us,
                ser2net_added);
  std::printf("  linkwell:    median %8.1f us  p99 %8.1f us  added median %6.1f us\n", l.median_us, l.p99_us,
              linkwell_added);
  const Latency r = summarise(request_us);
  std::printf("  (one linkwell request with nothing to do, GetDeviceInfo: median %.1f us; a round trip is two)\n",
              r.median_us);
  const bool under_goal = linkwell_added <= kAddedMedianGoalUs;
  std::printf("  goal: linkwell adds at most %.3f ms: %s\n", kAddedMedianGoalUs / 1000, verdict(under_goal));
  const bool beside_ser2net = with_ser2net && linkwell_added <= ser2net_added;
  if (with_ser2net)
    std::printf("  goal: linkwell adds no more than ser2net: %s\n", verdict(beside_ser2net));

  // Idle with the device open: only the 2-second device scan should run.
  auto opened = client->open(open_by::Serial{"FT1234"});
  if (!opened.ok() || opened->status != FT_OK) {
    std::fprintf(stderr, "bench_linkwell: could not open the pty-backed Elite\n");
    return 1;
  }
  const std::uint32_t h = opened->h;
  client->call(req::SetBaudRate{h, 250000});
  const IdleFigures idle = measure_idle(process.pid(), kIdleSpan);
  const bool idle_met = idle.cpu_percent <= kIdleCpuGoalPercent;
  std::printf("idle with the device open, %lld s\n", static_cast<long long>(kIdleSpan.count()));
  std::printf("  linkwell:    %.3f %% of a core (%.3f %% by clock ticks), %.1f wake-ups/s\n", idle.cpu_percent,
              idle.tick_cpu_percent, idle.wakes_per_second);
  std::printf("  goal: at most %.1f %% of a core: %s\n", kIdleCpuGoalPercent, verdict(idle_met));
  // A WaitEvent makes the reader poll the modem lines every 40 ms from then on.
  client->call(req::WaitEvent{h, 0, 0, 0});
  const IdleFigures polling = measure_idle(process.pid(), kModemPollSpan);
  std::printf("  after a WaitEvent (modem lines polled every 40 ms), %lld s: %.3f %% of a core, %.1f wake-ups/s\n",
              static_cast<long long>(kModemPollSpan.count()), polling.cpu_percent, polling.wakes_per_second);

  auto direct = linkwell::TtyPort::open_node(tree.node("ttyUSB1"));
  if (!direct) {
    std::fprintf(stderr, "bench_linkwell: cannot open the direct pty\n");
    return 1;
  }
  const Bulk db = bench_direct_bulk(direct_master, direct->fd());
  const Bulk lb = bench_bridge_bulk(*client, h, master);
  std::printf("bulk, %zu MiB each way\n", kBulkBytes >> 20);
  std::printf("  to device:   direct %8.1f MB/s  linkwell %8.1f MB/s  (ratio %.2f)\n", db.to_device_mbs,
              lb.to_device_mbs, lb.to_device_mbs / db.to_device_mbs);
  std::printf("  from device: direct %8.1f MB/s  linkwell %8.1f MB/s  (ratio %.2f)\n", db.from_device_mbs,
              lb.from_device_mbs, lb.from_device_mbs / db.from_device_mbs);
  const CodecCost c = measure_codec();
  std::printf("protocol codec per 64 KiB piece (bounds the bulk figures)\n");
  std::printf("  Write: client encodes %.2f ms, bridge decodes %.2f ms  -> at most %.1f MB/s to the device\n",
              c.encode_write, c.decode_write, kBulkPieceBytes / 1e3 / (c.encode_write + c.decode_write));
  std::printf("  Data:  bridge encodes %.2f ms, client decodes %.2f ms  -> at most %.1f MB/s from the device\n",
              c.encode_data, c.decode_data, kBulkPieceBytes / 1e3 / (c.encode_data + c.decode_data));
  client->close_handle(h);
  const bool all_met = under_goal && beside_ser2net && idle_met;
  std::printf("all goals %s\n", all_met ? "met" : "not met");
  return 0;
}
