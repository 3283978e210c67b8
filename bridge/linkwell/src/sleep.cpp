#include "sleep.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>

#include "bridge_core/diag.h"

namespace linkwell {
namespace {

// The request runs under the device table's lock, so a logind that does not
// answer must not stall every other request for long.
constexpr std::uint64_t kInhibitCallTimeoutUsec = 1'000'000;

class LogindInhibitor final : public SleepAssertion {
 public:
  explicit LogindInhibitor(int fd) : fd_(fd) {}
  ~LogindInhibitor() override { ::close(fd_); }

 private:
  int fd_;
};

void report_failure(int rc) {
  bridge_core::write_stderr_line("linkwell: logind Inhibit failed (rc=" + std::to_string(rc) + ")");
}

}  // namespace

std::unique_ptr<SleepAssertion> SleepAssertion::acquire(std::string_view name) {
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_system(&bus);
  if (rc < 0) {
    report_failure(rc);
    return nullptr;
  }
  const std::string why(name);
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int fd = -1;
  rc = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "Inhibit");
  if (rc >= 0) rc = sd_bus_message_append(call, "ssss", "idle", "linkwell", why.c_str(), "block");
  if (rc >= 0) rc = sd_bus_call(bus, call, kInhibitCallTimeoutUsec, &error, &reply);
  int received = -1;
  if (rc >= 0) rc = sd_bus_message_read(reply, "h", &received);
  // The descriptor belongs to the reply message; keep a copy of our own.
  if (rc >= 0) {
    fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) rc = -errno;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  if (rc < 0) {
    report_failure(rc);
    return nullptr;
  }
  return std::make_unique<LogindInhibitor>(fd);
}

}  // namespace linkwell
