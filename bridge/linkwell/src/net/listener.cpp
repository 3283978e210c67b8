/*
 * Turns port text into a number, and an address with a port into a listening TCP socket. The
 * resolver may offer several addresses; they are tried in its order, and the first that can be
 * both bound and listened on is returned, its descriptor now the caller's to close.
 */
#include "net/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace linkwell {
namespace {

constexpr int kListenBacklog = 128;

// With port 0 the kernel picks a free port, which is learned by asking the socket; `fallback`
// covers a failed query or another address family.
uint16_t local_port(int fd, uint16_t fallback) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fallback;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return fallback;
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit so that `value` cannot wrap: it is at most 65535 before the next
    // step, which gives 655359 at most. "65536" fails on its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::variant<BoundListener, std::string> bind_listener(const std::string& address, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::string(::gai_strerror(rc));
  }
  std::string last_error = "could not resolve to any addresses";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // Lets a restarted bridge take its port while old connections linger in TIME_WAIT;
    // a port with a live listener still refuses the bind.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, kListenBacklog) == 0) {
      ::freeaddrinfo(found);
      return BoundListener{fd, local_port(fd, port)};
    }
    // Saved before close() can change errno; when no address works, the last one's reason is
    // returned.
    last_error = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return last_error;
}

}  // namespace linkwell
