#pragma once
// A connection's Read that may be left waiting (read_wait.h): the sink that
// answers it on the socket from the thread that ends the wait, and the
// connection's own part, which answers it at its deadline.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "bridge_core/io.h"
#include "bridge_core/protocol.h"
#include "read_wait.h"

namespace linkwell {

struct BridgeService;

// One per connection, made at its first Read that waits, and used by one
// waiting Read at a time (a connection answers its requests in turn).
class SocketReadSink final : public ReadSink {
 public:
  // Nothing when no wake descriptor can be made; the connection then waits
  // for its Reads itself.
  static std::shared_ptr<SocketReadSink> make(int fd);
  ~SocketReadSink() override;
  SocketReadSink(const SocketReadSink&) = delete;
  SocketReadSink& operator=(const SocketReadSink&) = delete;

  // Before each Read is started: its answer is yet to come.
  void arm();
  // Sends the answer without waiting for room on the socket; what does not
  // fit is left to the connection's thread, which it wakes for that.
  void deliver(bridge_core::resp::Data reply) override;
  // The connection's thread, until the Read is answered: it sleeps on the
  // socket (the client's next request comes once the answer has reached it),
  // its wake descriptor and the deadline, at which it ends the Read itself.
  // `request_buffered` says the client's next request is already here. False
  // when the answer could not be sent.
  bool await(PendingRead& pending, bridge_core::SocketStream& stream, bool request_buffered);

 private:
  enum class State { Waiting, Sent, Unsent, Failed };
  SocketReadSink(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  const int fd_;
  const int wake_fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Sent;
  std::string unsent_;  // the part of the answer the socket had no room for
};

// Answers one Read on the connection: at once, or once its wait is over.
// False when the answer could not be sent. `sink` is the connection's, made
// here when it has none.
bool answer_read(const bridge_core::req::Read& read, bridge_core::SocketStream& stream,
                 const bridge_core::BufferedReader& requests, BridgeService& bridge,
                 std::shared_ptr<SocketReadSink>& sink);

}  // namespace linkwell
