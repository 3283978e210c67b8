#pragma once
// The listening socket and the parsing of port values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace linkwell {

// A decimal port from 0 to 65535, digits only, optionally after one leading "+".
std::optional<uint16_t> parse_port(std::string_view text);

struct BoundListener {
  int fd = -1;
  uint16_t port = 0;  // the port actually bound
};

// Resolves `address` and binds a TCP listener on the first address that binds.
// On failure, the system's error text.
std::variant<BoundListener, std::string> bind_listener(const std::string& address, uint16_t port);

}  // namespace linkwell
