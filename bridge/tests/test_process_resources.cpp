// What clients can make the real linkwell hold: frames that declare a large
// body but never send it, and many short connections one after another. Its
// resident memory and open descriptors are read from /proc.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "linkwell_fixture.h"

namespace linkwell_test {
namespace {

using bridge_core::MAX_FRAME_BYTES;

// Under the sanitizers, quarantined frees and per-thread shadow memory make up
// most of the resident size, so only the plain build's sizes are held to bounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long vm_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  ADD_FAILURE() << "no VmRSS for " << pid;
  return 0;
}

int open_fds(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

std::string header(uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return h;
}

TEST(LinkwellMemory, ClientsThatOnlyDeclareLargeFramesHoldLittleMemoryAndTheFramesStillReadExactly) {
  RunningBridge b = start_bridge();
  const pid_t pid = b.process->pid();
  std::vector<Client> clients;
  clients.push_back(authenticated(b.port));
  ASSERT_TRUE(clients[0].list_devices().ok());
  const long before = vm_rss_kib(pid);

  // Well inside MAX_CONNS, each with a header for the largest body and a few bytes of it.
  constexpr int kClients = 120;
  const std::string body_start = "\"ListDevices\"";
  for (int i = 1; i < kClients; ++i) {
    clients.push_back(authenticated(b.port));
    ASSERT_TRUE(clients.back().send_bytes(header(MAX_FRAME_BYTES) + body_start).ok());
  }
  long peak = 0;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, vm_rss_kib(pid));
  }
  // Buffers at the declared length would be 119 x 4 MiB, about 476 MiB.
  if (!kSanitized) {
    EXPECT_LT(peak - before, 64 * 1024) << "resident KiB before " << before << ", with the frames " << peak;
  }

  // The rest of a body arrives: it is read to its last byte, and the
  // connection's next frame follows it exactly.
  Client& c = clients[1];
  ASSERT_TRUE(c.send_bytes(std::string(MAX_FRAME_BYTES - body_start.size(), ' ')).ok());
  auto reply = c.receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_TRUE(std::holds_alternative<bridge_core::resp::Devices>(reply.value()));
  EXPECT_TRUE(c.list_devices().ok());
  EXPECT_TRUE(b.process->running());
}

TEST(LinkwellSoak, TenThousandShortConnectionsLeaveNoDescriptorOrMemoryBehind) {
  RunningBridge b = start_bridge();
  const pid_t pid = b.process->pid();
  const int fds_idle = open_fds(pid);  // no connection yet
  auto cycle = [&] {
    Client c = connect_to(b.port);
    auto status = c.hello(kToken);
    ASSERT_TRUE(status.ok()) << status.error().message;
    ASSERT_EQ(status.value(), 0u);
    c.close();
  };
  // The thread stacks and allocator arenas of the first connections stay
  // for reuse; they are part of the baseline.
  for (int i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  // A connection's descriptor goes once the bridge's thread for it has seen
  // the client leave, which a loaded machine may put off for a while.
  // The bridge also holds a descriptor for a moment now and then (a look at
  // the USB devices, a log line), which any one reading can catch: a count
  // is the one a reading matched, and the baseline the fewest seen over a
  // second once the first connections are gone.
  auto settled_fds = [&](int want) {
    int seen = open_fds(pid);
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         seen != want && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      seen = open_fds(pid);
    }
    return seen;
  };
  int fds_before = settled_fds(fds_idle);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    fds_before = std::min(fds_before, open_fds(pid));
  }
  const long rss_before = vm_rss_kib(pid);

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10'000; ++i) ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  EXPECT_EQ(settled_fds(fds_before), fds_before);
  const long rss_after = vm_rss_kib(pid);
  if (!kSanitized) {
    EXPECT_LT(rss_after - rss_before, 8 * 1024) << "resident KiB before " << rss_before << ", after " << rss_after;
  }
  EXPECT_TRUE(b.process->running());
  std::cout << "10000 cycles in " << took.count() << " ms; resident KiB " << rss_before << " -> " << rss_after
            << "; descriptors " << fds_before << "\n";
}

}  // namespace
}  // namespace linkwell_test
