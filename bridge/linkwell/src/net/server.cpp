/*
 * Accepts connections and gives each a detached thread, which runs the hello and then the request
 * loop. Two counters in the shared ServerState cap the work: a connection takes a `preauth` slot
 * in the accept loop, gives it back once the hello has been answered, and takes a `live` slot only
 * if it was accepted. A path that leaves without giving back its slot would shrink the cap for
 * good. The last live connection to end closes the devices.
 */
#include "net/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "bridge_core/diag.h"
#include "bridge_core/frame.h"
#include "net/read_answer.h"

namespace linkwell {
namespace {

using namespace std::chrono;
using bridge_core::IoError;
using bridge_core::IoResult;

// Pause after a failed accept (for instance out of descriptors), so a persistent
// failure does not turn the accept loop into a busy spin.
constexpr milliseconds kAcceptErrorBackoff{100};

// One throttle per message, shared by all threads, so a burst of one kind does not silence the
// other.
LogThrottle REJECT_LOG;
LogThrottle PREAUTH_DROP_LOG;

void set_timeout(int fd, int option, microseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Holds one live slot; the last one out closes every open device.
class LiveConnGuard {
 public:
  explicit LiveConnGuard(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  ~LiveConnGuard() {
    // fetch_sub returns the count before the subtraction, so 1 means no other live connection is
    // left.
    if (state_->live.fetch_sub(1) == 1 && state_->bridge.close_all) state_->bridge.close_all();
  }
  LiveConnGuard(const LiveConnGuard&) = delete;
  LiveConnGuard& operator=(const LiveConnGuard&) = delete;

 private:
  std::shared_ptr<ServerState> state_;
};

// `reader` holds what came after the hello; requests follow from the socket.
void serve_requests(bridge_core::SocketStream& stream, bridge_core::BufferedReader& reader, ServerState& state) {
  // The hello's reader would fail each read once its 3 s were over, so later bytes must come from
  // the plain stream.
  reader.set_source(stream);
  // Kept outside the loop so that one sink, made when a Read first needs it, serves the later
  // Reads as well.
  std::shared_ptr<SocketReadSink> read_sink;
  for (;;) {
    IoResult<bridge_core::Request> request = bridge_core::read_frame_limited(reader, bridge_core::MAX_FRAME_BYTES);
    if (!request) return;  // end of stream, oversized or undecodable frame: no reply
    if (const auto* read = std::get_if<bridge_core::req::Read>(&request.value())) {
      if (!answer_read(*read, stream, reader, state.bridge, read_sink)) return;
      continue;
    }
    const bridge_core::Response reply = state.bridge.dispatch(request.value());
    if (!bridge_core::write_frame(stream, reply)) return;
  }
}

}  // namespace

bool try_acquire_slot(std::atomic<uint32_t>& counter, uint32_t cap) {
  uint32_t current = counter.load();
  // A failed exchange reloads `current`, so the cap is checked again: with the counter at 31 and a
  // cap of 32, two racing threads get one slot between them.
  do {
    if (current >= cap) return false;
  } while (!counter.compare_exchange_weak(current, current + 1));
  return true;
}

bool hello_accepted(const bridge_core::Request& request, const std::string& expected_token) {
  const auto* hello = std::get_if<bridge_core::req::Hello>(&request);
  if (hello == nullptr || hello->proto != bridge_core::PROTO_VERSION) return false;
  if (hello->token.size() != expected_token.size()) return false;
  unsigned char diff = 0;
  // There is no early exit: a differing byte leaves bits in `diff` that later matches cannot
  // clear; 'a' ^ 'b', for example, leaves 3.
  for (size_t i = 0; i < expected_token.size(); ++i) {
    diff |= static_cast<unsigned char>(hello->token[i] ^ expected_token[i]);
  }
  return diff == 0;
}

IoResult<size_t> DeadlineReader::read(uint8_t* buf, size_t len) {
  // Worked out anew on each call, so a client that sends its hello byte by byte does not gain
  // time: a read begun 2 s in gets a 1 s time-out.
  const auto left = duration_cast<microseconds>(deadline_ - steady_clock::now());
  if (left <= microseconds::zero()) return IoError::timed_out("hello deadline");
  set_timeout(fd_, SO_RCVTIMEO, left);  // a zero timeval would mean no time-out; left is positive
  for (;;) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) {
      if (steady_clock::now() >= deadline_) return IoError::timed_out("hello deadline");
      continue;
    }
    return IoError::from_errno(errno);
  }
}

void handle_conn(int fd, std::shared_ptr<ServerState> state) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // One buffer for the connection's life: a request sent right behind the
  // hello may arrive in the hello's receive.
  DeadlineReader hello_reader(fd, steady_clock::now() + kHelloDeadline);
  bridge_core::BufferedReader reader(hello_reader);
  IoResult<bridge_core::Request> hello = bridge_core::read_frame_limited(reader, bridge_core::MAX_HELLO_BYTES);
  const bool accepted = hello && hello_accepted(hello.value(), state->token);

  set_timeout(fd, SO_SNDTIMEO, kHelloReplyWriteTimeout);
  bridge_core::SocketStream stream(fd);
  const bool reply_written =
      bridge_core::write_frame(stream, bridge_core::resp::Hello{accepted ? bridge_core::FT_OK
                                                                         : bridge_core::FT_DEVICE_NOT_FOUND})
          .ok();
  // Socket options outlast the hello; left in place, the receive time-out would end a client that
  // merely pauses between requests. Zero means no time-out.
  set_timeout(fd, SO_RCVTIMEO, microseconds::zero());
  set_timeout(fd, SO_SNDTIMEO, microseconds::zero());

  if (!accepted) {
    if (auto suppressed = REJECT_LOG.allow()) {
      bridge_core::write_stderr_line(
          "linkwell: rejected a connection (bad hello, version, size, timeout or token; " +
          std::to_string(*suppressed) + " more since last report)");
    }
  }
  // Given back only after the reply, so a client slow to take it still counts against the pre-auth
  // cap.
  state->preauth.fetch_sub(1);

  if (accepted && reply_written) {
    if (!try_acquire_slot(state->live, MAX_CONNS)) {
      bridge_core::write_stderr_line("linkwell: dropping authenticated connection (MAX_CONNS=" +
                                     std::to_string(MAX_CONNS) + " reached)");
    } else {
      // Its block ends before the socket is closed, so the last connection closes the devices
      // first.
      LiveConnGuard guard(state);
      serve_requests(stream, reader, *state);
    }
  }
  ::close(fd);
}

void serve(int listen_fd, std::shared_ptr<ServerState> state) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kAcceptErrorBackoff);
      continue;
    }
    // Taken before the thread exists, so the cap also bounds the threads busy with a hello.
    if (!try_acquire_slot(state->preauth, MAX_PREAUTH)) {
      if (auto suppressed = PREAUTH_DROP_LOG.allow()) {
        bridge_core::write_stderr_line("linkwell: dropping pre-auth connection (MAX_PREAUTH=" +
                                       std::to_string(MAX_PREAUTH) + " reached; " +
                                       std::to_string(*suppressed) + " more since last report)");
      }
      ::close(fd);
      continue;
    }
    try {
      std::thread(handle_conn, fd, state).detach();
    } catch (const std::system_error&) {
      // handle_conn never ran, so closing the socket and giving back the slot fall to this thread.
      bridge_core::write_stderr_line("linkwell: failed to spawn connection thread");
      ::close(fd);
      state->preauth.fetch_sub(1);
    }
  }
}

}  // namespace linkwell
