// linkwell: the USB bridge host. The host application starts one per NSP
// session; the Windows-side USB shim connects to it over loopback TCP.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "backend/backend.h"
#include "bridge.h"
#include "bridge_core/diag.h"
#include "main_options.h"
#include "main_threads.h"
#include "net/listener.h"
#include "net/server.h"

namespace {

const char* read_env(const char* name) { return std::getenv(name); }

}  // namespace

int main(int argc, char** argv) {
  using namespace linkwell;
  // A peer or parent that went away must surface as a write error, never kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT close the devices before we leave; one thread takes them.
  block_stop_signals();

  const Options options = read_options(std::vector<std::string>(argv + 1, argv + argc), read_env);
  const std::string backend(backend_name());

  if (options.version) {
    std::printf("haltech-linkwell %s (backend: %s)\n", LINKWELL_VERSION, backend.c_str());
    std::fflush(stdout);
    return 0;
  }

  if (!options.token) {
    bridge_core::write_stderr_line(
        "haltech linkwell: refusing to start: HALTECH_BRIDGE_TOKEN is required in Release builds");
    return 1;
  }

  const std::string address = bridge_core::sanitize_single_line(options.address);
  auto bound = bind_listener(options.address, options.port);
  if (const auto* error = std::get_if<std::string>(&bound)) {
    bridge_core::write_stderr_line("haltech linkwell: could not bind " + address + ":" +
                                   std::to_string(options.port) + ": " +
                                   bridge_core::sanitize_single_line(*error));
    return 2;
  }
  const BoundListener listener = std::get<BoundListener>(bound);

  std::printf("HALTECH_BRIDGE_LISTENING_PORT=%u\n", static_cast<unsigned>(listener.port));
  std::fflush(stdout);
  // The token itself is never written anywhere.
  bridge_core::write_stderr_line("haltech linkwell: listening on " + address + ":" +
                                 std::to_string(listener.port) + " | backend: " + backend +
                                 " | token: required");

  auto bridge = std::make_shared<Bridge>(new_driver());
  auto state = std::make_shared<ServerState>();
  state->token = *options.token;
  state->bridge.dispatch = [bridge](const bridge_core::Request& r) { return bridge->dispatch(r); };
  state->bridge.close_all = [bridge] { bridge->close_all(); };
  state->bridge.start_read = [bridge](const bridge_core::req::Read& r, std::shared_ptr<ReadSink> sink) {
    return bridge->start_read(r, std::move(sink));
  };

  spawn_stop_signal_waiter([bridge] { bridge->close_all(); });
  spawn_hotplug_scanner([bridge] { bridge->list_devices(); });
  if (options.watch_stdin) spawn_stdin_watchdog(state);
  serve(listener.fd, state);
}
