#pragma once
// The accept loop and the per-connection handler: hello with token within
// 3 s, then one reply per request until either side stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge_core/io.h"
#include "bridge_core/protocol.h"
#include "net/log_throttle.h"
#include "read_wait.h"

namespace linkwell {

inline constexpr uint32_t MAX_PREAUTH = 32;
inline constexpr uint32_t MAX_CONNS = 128;
inline constexpr std::chrono::milliseconds kHelloDeadline{3000};
inline constexpr std::chrono::milliseconds kHelloReplyWriteTimeout{2000};

// What the connection code needs of the shared bridge. Dispatch runs on many
// connection threads at once; close_all when the last live connection ends.
struct BridgeService {
  std::function<bridge_core::Response(const bridge_core::Request&)> dispatch;
  std::function<void()> close_all;
  // A Read that may be left waiting and answered by whoever ends its wait;
  // when empty, Reads go through `dispatch` like every other request.
  std::function<ReadStart(const bridge_core::req::Read&, std::shared_ptr<ReadSink>)> start_read;
};

struct ServerState {
  BridgeService bridge;
  std::string token;
  std::atomic<uint32_t> preauth{0};  // accepted, hello not yet finished
  std::atomic<uint32_t> live{0};     // authenticated and being served
};

// Raises `counter` by one unless it already stands at `cap` or more.
bool try_acquire_slot(std::atomic<uint32_t>& counter, uint32_t cap);

// The hello is accepted for protocol version 2 and the expected token, compared
// over every byte so the time taken does not tell how much of it was right.
bool hello_accepted(const bridge_core::Request& hello, const std::string& expected_token);

// A byte source over a socket that fails with "hello deadline" once the
// absolute deadline has passed, and never waits beyond it.
class DeadlineReader : public bridge_core::ByteReader {
 public:
  DeadlineReader(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  bridge_core::IoResult<size_t> read(uint8_t* buf, size_t len) override;

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

// Accepts for ever on `listen_fd`.
[[noreturn]] void serve(int listen_fd, std::shared_ptr<ServerState> state);

// Serves one accepted connection that holds a pre-authentication slot; closes it.
void handle_conn(int fd, std::shared_ptr<ServerState> state);

}  // namespace linkwell
