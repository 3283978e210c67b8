/*
 * Holds one TCP connection to a bridge server and exchanges framed messages over it. The typed
 * helpers wrap their arguments in a request and hand it to call, which writes one frame and then
 * reads one response, and expect narrows that response to the wanted type. The raw send and
 * receive methods share the same stream and reader, so a caller that mixes them with the helpers
 * must itself keep requests and responses paired.
 */
#include "bridge_client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace bridge_client {

namespace br = bridge_core;

IoResult<Client> Client::connect(uint16_t port, const std::string& host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes dotted numbers only: "localhost" is refused here, with no name lookup.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return IoError::invalid_data("not a numeric IPv4 address: " + host);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return IoError::from_errno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return IoError::from_errno(err);
  }
  // Without this, a small request could wait for the acknowledgement of earlier data before it is
  // sent.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Client(fd);
}

// The -1 leaves the source's destructor nothing to close, so the descriptor has one owner.
Client::Client(Client&& other) noexcept : fd_(other.fd_), conn_(std::move(other.conn_)) { other.fd_ = -1; }

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    conn_ = std::move(other.conn_);
    other.fd_ = -1;
  }
  return *this;
}

Client::~Client() { close(); }

// May be called repeatedly: -1 marks no open descriptor, so a number the system has since reused
// is not closed again.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A status the server sends is returned as the value, whatever its number; an error means no
// usable Hello reply arrived.
IoResult<uint32_t> Client::hello(const std::string& token, uint32_t proto) {
  IoResult<br::resp::Hello> reply = expect<br::resp::Hello>(call(br::req::Hello{proto, token}));
  if (!reply) return reply.error();
  return reply->status;
}

IoResult<Response> Client::call(const Request& request) {
  if (IoResult<void> sent = send(request); !sent) return sent.error();
  return receive();
}

IoResult<void> Client::send(const Request& request) { return br::write_request_frame(conn_->stream, request); }

IoResult<Response> Client::receive() { return br::read_response_frame(conn_->reader); }

IoResult<void> Client::send_frame_body(std::string_view body) { return br::write_frame_body(conn_->stream, body); }

IoResult<void> Client::send_bytes(std::string_view bytes) {
  return conn_->stream.write_all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

IoResult<std::string> Client::receive_frame_body(uint32_t cap) { return br::read_frame_body(conn_->reader, cap); }

bool Client::wait_for_close(std::chrono::milliseconds timeout) {
  // Bytes already in the reader are invisible to poll, and mean unread data rather than a close.
  if (conn_ && conn_->reader.buffered() > 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void Client::set_receive_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us; a total of 0 means no timeout to the socket.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

IoResult<std::vector<br::DeviceInfo>> Client::list_devices() {
  IoResult<br::resp::Devices> reply = expect<br::resp::Devices>(call(br::req::ListDevices{}));
  if (!reply) return reply.error();
  return std::move(reply->devices);
}

IoResult<br::resp::Opened> Client::open(const br::OpenBy& by) {
  return expect<br::resp::Opened>(call(br::req::Open{by}));
}

IoResult<uint32_t> Client::close_handle(uint32_t h) {
  IoResult<br::resp::Status> reply = expect<br::resp::Status>(call(br::req::Close{h}));
  if (!reply) return reply.error();
  return reply->status;
}

IoResult<br::resp::Data> Client::read(uint32_t h, uint32_t len, uint32_t wait_ms) {
  return expect<br::resp::Data>(call(br::req::Read{h, len, wait_ms}));
}

IoResult<br::resp::Wrote> Client::write(uint32_t h, std::vector<uint8_t> data) {
  return expect<br::resp::Wrote>(call(br::req::Write{h, std::move(data)}));
}

}  // namespace bridge_client
