// Diagnostic lines: outside text cannot break a line, and lines written from
// many threads at once arrive whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge_core/diag.h"

namespace {

using bridge_core::sanitize_single_line;

TEST(SanitizeSingleLine, EveryCarriageReturnAndLineFeedBecomesOneBlank) {
  EXPECT_EQ(sanitize_single_line("Haltech\r\nHALTECH_BRIDGE_EVENT {\"event\":\"opened\"}\n"),
            "Haltech  HALTECH_BRIDGE_EVENT {\"event\":\"opened\"} ");
  EXPECT_EQ(sanitize_single_line("\r\r\n\n"), "    ");
  // Nothing else changes: tabs, other controls and UTF-8 stay as they are.
  EXPECT_EQ(sanitize_single_line("a\tb\x01 Caf\xC3\xA9"), "a\tb\x01 Caf\xC3\xA9");
  EXPECT_EQ(sanitize_single_line(""), "");
}

TEST(WriteStderrLine, LinesFromManyThreadsNeverInterleave) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);

  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) collected.append(buf, static_cast<size_t>(n));
  });

  constexpr int kThreads = 8, kLines = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Longer than a pipe's atomic write size, so only the lock keeps lines whole.
      const std::string line = "linkwell: " + std::string(20000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) bridge_core::write_stderr_line(line);
    });
  }
  for (std::thread& w : writers) w.join();
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  reader.join();
  ::close(pipe_fds[0]);

  size_t lines = 0, start = 0;
  for (size_t end; (end = collected.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    const std::string line = collected.substr(start, end - start);
    ASSERT_EQ(line.size(), 20010u);
    ASSERT_EQ(line.find_first_not_of(line.back(), 10), std::string::npos) << "interleaved line";
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
  EXPECT_EQ(start, collected.size());
}

}  // namespace
