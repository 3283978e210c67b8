/*
 * Builds the options from built-in defaults, then the arguments, then the environment. For the
 * port the command line wins over the environment; the watch flag can be set by either, and the
 * address and token come from the environment alone.
 */
#include "main_options.h"

#include "bridge_core/utf8.h"
#include "net/listener.h"

namespace linkwell {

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
  // A first "--port" with a missing or unparsable value ends up here too; if the variable does not
  // parse either, the default stands.
  if (!port) {
    if (const char* env = getenv("HALTECH_BRIDGE_PORT")) port = parse_port(env);
  }
  o.port = port.value_or(kDefaultPort);
  if (const char* bind = getenv("HALTECH_BRIDGE_BIND"); bind != nullptr && bridge_core::is_valid_utf8(bind)) {
    o.address = bind;
  }
  if (const char* token = getenv("HALTECH_BRIDGE_TOKEN");
      token != nullptr && *token != '\0' && bridge_core::is_valid_utf8(token)) {
    o.token = token;
  }
  if (getenv("HALTECH_BRIDGE_WATCH_STDIN") != nullptr) o.watch_stdin = true;
  return o;
}

}  // namespace linkwell
