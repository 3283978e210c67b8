// Robustness of the process: broken pipes never kill it, and running out of
// descriptors does not make the accept loop spin.
#include <fstream>
#include <sstream>

#include <sys/socket.h>

#include "linkwell_fixture.h"

using namespace linkwell_test;
namespace br = bridge_core;

namespace {

TEST(BrokenPipes, AClosedStandardErrorDoesNotStopTheBridge) {
  LaunchOptions o = session_launch();
  o.break_stderr = true;  // the banner and every later line hit a broken pipe
  RunningBridge b = start_bridge(o);
  for (int i = 0; i < 3; ++i) {
    Client c = connect_to(b.port);
    EXPECT_EQ(c.hello("wrong").value(), br::FT_DEVICE_NOT_FOUND);  // writes a rejection line
  }
  Client c = authenticated(b.port);
  EXPECT_TRUE(c.list_devices().ok());
  EXPECT_TRUE(b.process->running());
}

TEST(BrokenPipes, AClientThatResetsItsConnectionBeforeTheRepliesDoesNotStopTheBridge) {
  RunningBridge b = start_bridge();
  for (int round = 0; round < 3; ++round) {
    Client c = authenticated(b.port);
    std::string burst;
    const std::string request = br::encode_request(br::req::GetDeviceInfo{77});
    for (int i = 0; i < 2000; ++i) {
      const auto n = static_cast<uint32_t>(request.size());
      burst += std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + request;
    }
    ASSERT_TRUE(c.send_bytes(burst).ok());
    linger hard{1, 0};  // close with a reset while replies are still being written
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.close();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(b.process->running());
  Client c = authenticated(b.port);
  EXPECT_TRUE(c.list_devices().ok());
}

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

TEST(AcceptLoop, RunningOutOfDescriptorsBacksOffInsteadOfSpinning) {
  LaunchOptions o = session_launch();
  o.max_open_files = 16;
  RunningBridge b = start_bridge(o);
  std::vector<Client> waiting;
  for (int i = 0; i < 24; ++i) waiting.push_back(connect_to(b.port));  // more than the bridge can accept
  std::this_thread::sleep_for(300ms);

  const long before = cpu_ticks(b.process->pid());
  std::this_thread::sleep_for(1500ms);
  const long used = cpu_ticks(b.process->pid()) - before;
  EXPECT_LT(used, 30) << "CPU ticks in 1.5 s while accept fails";

  // Once the hello deadline frees descriptors, the queued connections are served.
  for (Client& c : waiting) c.close();
  served(b.port);
}

}  // namespace
