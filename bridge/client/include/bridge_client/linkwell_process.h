// Runs the real linkwell binary as a child process, the way the host does:
// arguments, environment, standard input held open on a pipe, standard output
// and standard error read as lines in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bridge_client {

struct LaunchOptions {
  std::vector<std::string> args;
  // Variables to set; HALTECH_BRIDGE_* from the caller's environment are
  // dropped first. A none value leaves the variable unset.
  std::map<std::string, std::optional<std::string>> env;
  // Closes the read end of the standard-error pipe at once, so every
  // diagnostic line the bridge writes hits a broken pipe.
  bool break_stderr = false;
  // RLIMIT_NOFILE for the child, when set.
  std::optional<unsigned long> max_open_files;
};

class LinkwellProcess {
 public:
  using Clock = std::chrono::steady_clock;

  LinkwellProcess() = default;
  ~LinkwellProcess();  // kills and reaps the child if it still runs
  LinkwellProcess(const LinkwellProcess&) = delete;
  LinkwellProcess& operator=(const LinkwellProcess&) = delete;

  // Starts `binary`; false (with errno) when the process could not be started.
  bool start(const std::string& binary, const LaunchOptions& options);

  // The port of the ready line, once it appears on standard output. The
  // default leaves room for a start on a loaded machine.
  std::optional<uint16_t> wait_ready(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  // The exit code, or 128 + signal number; none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  void close_stdin();
  void kill_now();
  pid_t pid() const { return pid_; }

  std::string stdout_text();
  std::vector<std::string> stderr_lines();
  // Waits until a standard-error line containing `text` has been written.
  bool wait_stderr_line(const std::string& text, std::chrono::milliseconds timeout);
  size_t count_stderr_lines(const std::string& text);

 private:
  void pump(int fd, std::string& sink);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
  std::thread out_thread_, err_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  int pumps_running_ = 0;  // guarded by mutex_
};

}  // namespace bridge_client
