#pragma once
// A Read that finds too few bytes queued need not keep its connection thread
// waiting for them: it is left with the device, and the thread that ends its
// wait (the reader that queued the bytes, a close, the reader finding the
// device gone) answers it on the connection's behalf. Only the deadline is
// the connection's own to see to. That way arriving bytes reach the client
// straight from the thread that read them, with no hand-off between threads.

#include <chrono>
#include <functional>
#include <optional>
#include <variant>

#include "bridge_core/protocol.h"

namespace linkwell {

// Where the answer to a waiting Read goes. `deliver` is called once, from
// whichever thread ends the wait, with no bridge lock held; it must not block
// for long.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  virtual void deliver(bridge_core::resp::Data reply) = 0;
};

// A Read left waiting. At `deadline` its connection calls `expire`: the
// reply, as the Read answers when its wait runs out, or nothing when another
// thread has already taken the Read over and its `deliver` is on the way.
// Where the port has an `input_fd` (-1 if not), the connection may sleep on
// it too and, when it polls readable, call `take_arrived`, which queues the
// input as the device's reader would (answering the Reads it satisfies) and
// says false when it took nothing; then the connection stops watching it.
// The thread that was woken for the request then also sees the answer come,
// rather than a second thread woken for it.
struct PendingRead {
  std::chrono::steady_clock::time_point deadline;
  std::function<std::optional<bridge_core::resp::Data>()> expire;
  int input_fd = -1;
  std::function<bool()> take_arrived;
};

// The reply at once, or the Read left waiting.
using ReadStart = std::variant<bridge_core::Response, PendingRead>;

}  // namespace linkwell
