#pragma once
// What linkwell takes from its command line and environment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linkwell {

inline constexpr uint16_t kDefaultPort = 47213;
inline constexpr const char* kDefaultBindAddress = "127.0.0.1";

struct Options {
  bool version = false;       // "-V" or "--version"
  bool watch_stdin = false;   // "--watch-stdin" or HALTECH_BRIDGE_WATCH_STDIN
  uint16_t port = kDefaultPort;
  std::string address = kDefaultBindAddress;
  std::optional<std::string> token;  // none when unset, not UTF-8, or empty
};

// Every argument is examined, in any position; `getenv` reads the environment.
Options read_options(const std::vector<std::string>& args, const char* (*getenv)(const char*));

}  // namespace linkwell
