#include "net/read_answer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "bridge_core/frame.h"
#include "net/server.h"

namespace linkwell {
namespace {

using Clock = std::chrono::steady_clock;
using bridge_core::IoError;
using bridge_core::IoResult;

// How long the connection sleeps at a time for an answer another thread has
// taken over at the deadline; that thread only has a send left to make.
constexpr auto kTakenOverWait = std::chrono::milliseconds(100);

// Sends what the socket takes now and keeps the rest.
class SendWhatFits final : public bridge_core::ByteWriter {
 public:
  explicit SendWhatFits(int fd) : fd_(fd) {}
  IoResult<void> write_all(const uint8_t* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      const ssize_t n = ::send(fd_, buf + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return n < 0 ? IoError::from_errno(errno) : IoError{bridge_core::IoErrorKind::Os, "socket took nothing", 0};
    }
    rest.assign(reinterpret_cast<const char*>(buf) + done, len - done);
    return {};
  }
  std::string rest;

 private:
  int fd_;
};

timespec until(Clock::time_point deadline) {
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

std::shared_ptr<SocketReadSink> SocketReadSink::make(int fd) {
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return nullptr;
  return std::shared_ptr<SocketReadSink>(new SocketReadSink(fd, wake_fd));
}

SocketReadSink::~SocketReadSink() { ::close(wake_fd_); }

void SocketReadSink::arm() {
  std::lock_guard lock(mutex_);
  state_ = State::Waiting;
  unsent_.clear();
}

void SocketReadSink::deliver(bridge_core::resp::Data reply) {
  SendWhatFits out(fd_);
  const bool sent = bridge_core::write_frame(out, reply).ok();
  const State next = !sent ? State::Failed : out.rest.empty() ? State::Sent : State::Unsent;
  {
    std::lock_guard lock(mutex_);
    unsent_ = std::move(out.rest);
    state_ = next;
  }
  changed_.notify_all();
  // A whole answer wakes nobody: the client's next request wakes the connection.
  if (next != State::Sent) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

bool SocketReadSink::await(PendingRead& pending, bridge_core::SocketStream& stream, bool request_buffered) {
  bool watch_socket = !request_buffered;
  bool watch_input = pending.input_fd >= 0 && pending.take_arrived;
  bool expired = false;
  Clock::time_point deadline = pending.deadline;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!watch_socket) changed_.wait_until(lock, deadline, [&] { return state_ != State::Waiting; });
      switch (state_) {
        case State::Sent: return true;
        case State::Failed: return false;
        case State::Unsent: {
          const std::string rest = std::move(unsent_);
          state_ = State::Sent;
          lock.unlock();
          return stream.write_all(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()).ok();
        }
        case State::Waiting: break;
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!expired) {
        expired = true;
        if (std::optional<bridge_core::resp::Data> reply = pending.expire()) {
          return bridge_core::write_frame(stream, *reply).ok();
        }
        // Another thread took the Read over as its time ran out.
        watch_socket = false;
      }
      deadline = now + kTakenOverWait;
      continue;
    }
    if (!watch_socket) continue;
    pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {pending.input_fd, POLLIN, 0}};
    const timespec left = until(deadline);
    const int rc = ::ppoll(fds, watch_input ? 3 : 2, &left, nullptr);
    if (rc < 0 && errno != EINTR) watch_socket = false;
    if (rc <= 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    // Input another thread took first, a paused or failing port: the
    // device's reader sees to it from here on.
    if (watch_input && fds[2].revents != 0 && !pending.take_arrived()) watch_input = false;
    // The client's next request, or its end, came before the answer was
    // delivered: from here on the answer is waited for alone.
    if (fds[0].revents != 0) watch_socket = false;
  }
}

bool answer_read(const bridge_core::req::Read& read, bridge_core::SocketStream& stream,
                 const bridge_core::BufferedReader& requests, BridgeService& bridge,
                 std::shared_ptr<SocketReadSink>& sink) {
  if (!sink && bridge.start_read) sink = SocketReadSink::make(stream.fd());
  if (!sink) return bridge_core::write_frame(stream, bridge.dispatch(read)).ok();
  sink->arm();
  ReadStart start = bridge.start_read(read, sink);
  if (auto* reply = std::get_if<bridge_core::Response>(&start)) return bridge_core::write_frame(stream, *reply).ok();
  return sink->await(std::get<PendingRead>(start), stream, requests.buffered() > 0);
}

}  // namespace linkwell
