/*
 * Replaces line breaks in text and writes lines to standard error under one process-wide lock, so
 * lines from different threads do not mix.
 */
#include "bridge_core/diag.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace bridge_core {

std::string sanitize_single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

void write_stderr_line(std::string_view line) {
  static std::mutex stderr_lock;
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard<std::mutex> lock(stderr_lock);
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(STDERR_FILENO, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a write of nothing, drops the rest of the line without a report.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace bridge_core
