#include "main_options.h"

#include "net/listener.h"

namespace linkwell {

bool is_valid_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t cp;
    if (b0 < 0x80) { ++i; continue; }
    if (b0 < 0xC2) return false;
    if (b0 < 0xE0) { len = 2; cp = b0 & 0x1F; }
    else if (b0 < 0xF0) { len = 3; cp = b0 & 0x0F; }
    else if (b0 < 0xF5) { len = 4; cp = b0 & 0x07; }
    else return false;
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Options read_options(const std::vector<std::string>& args, const char* (*getenv)(const char*)) {
  Options o;
  std::optional<uint16_t> port;
  bool port_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-V" || a == "--version") o.version = true;
    if (a == "--watch-stdin") o.watch_stdin = true;
    if (a == "--port" && !port_seen) {
      port_seen = true;  // only the first "--port" counts
      if (i + 1 < args.size()) port = parse_port(args[i + 1]);
    }
  }
  if (!port) {
    if (const char* env = getenv("HALTECH_BRIDGE_PORT")) port = parse_port(env);
  }
  o.port = port.value_or(kDefaultPort);
  if (const char* bind = getenv("HALTECH_BRIDGE_BIND"); bind != nullptr && is_valid_utf8(bind)) {
    o.address = bind;
  }
  if (const char* token = getenv("HALTECH_BRIDGE_TOKEN");
      token != nullptr && *token != '\0' && is_valid_utf8(token)) {
    o.token = token;
  }
  if (getenv("HALTECH_BRIDGE_WATCH_STDIN") != nullptr) o.watch_stdin = true;
  return o;
}

}  // namespace linkwell
