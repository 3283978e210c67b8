// A small blocking client of the bridge protocol over loopback TCP, for tests
// and benchmarks: connect, hello, then one reply per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_core/codec.h"
#include "bridge_core/frame.h"
#include "bridge_core/io.h"
#include "bridge_core/protocol.h"

namespace bridge_client {

using bridge_core::IoError;
using bridge_core::IoResult;
using bridge_core::Request;
using bridge_core::Response;

class Client {
 public:
  // Connects to host:port (host must be a numeric address).
  static IoResult<Client> connect(uint16_t port, const std::string& host = "127.0.0.1");

  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  ~Client();

  int fd() const { return fd_; }
  void close();

  // Sends a Hello and returns the reply's status.
  IoResult<uint32_t> hello(const std::string& token, uint32_t proto = bridge_core::PROTO_VERSION);

  IoResult<Response> call(const Request& request);
  IoResult<void> send(const Request& request);
  IoResult<Response> receive();

  // Raw access for malformed input: one frame with any body, or any bytes.
  IoResult<void> send_frame_body(std::string_view body);
  IoResult<void> send_bytes(std::string_view bytes);
  IoResult<std::string> receive_frame_body(uint32_t cap = bridge_core::MAX_FRAME_BYTES);

  // Waits until the bridge ends the stream; false on time-out or when data arrives.
  bool wait_for_close(std::chrono::milliseconds timeout);
  void set_receive_timeout(std::chrono::milliseconds timeout);

  // Typed requests.
  IoResult<std::vector<bridge_core::DeviceInfo>> list_devices();
  IoResult<bridge_core::resp::Opened> open(const bridge_core::OpenBy& by);
  IoResult<uint32_t> close_handle(uint32_t h);  // the Status reply
  IoResult<bridge_core::resp::Data> read(uint32_t h, uint32_t len, uint32_t wait_ms);
  IoResult<bridge_core::resp::Wrote> write(uint32_t h, std::vector<uint8_t> data);

 private:
  // Replies are read through a buffer, so a small one costs one receive call;
  // it lives apart from the client so that moving the client keeps it whole.
  struct Connection {
    explicit Connection(int fd) : stream(fd), reader(stream) {}
    bridge_core::SocketStream stream;
    bridge_core::BufferedReader reader;
  };

  explicit Client(int fd) : fd_(fd), conn_(std::make_unique<Connection>(fd)) {}
  int fd_ = -1;
  std::unique_ptr<Connection> conn_;
};

// The reply as the case the caller expects, or InvalidData naming what came.
template <class T>
IoResult<T> expect(IoResult<Response> reply) {
  if (!reply) return reply.error();
  if (auto* r = std::get_if<T>(&reply.value())) return std::move(*r);
  return IoError::invalid_data("unexpected reply " + std::string(bridge_core::case_name(reply.value())));
}

}  // namespace bridge_client
