/*
 * Runs a child program with pipes on its standard streams and lets the caller wait for its output
 * or its exit. After start, one pump thread per captured stream appends to out_ or err_ under
 * mutex_ and signals changed_, which the waiting methods sleep on. wait_exit reaps the child and
 * records exit_code_; the kill paths check that first, because a reaped pid may already belong to
 * another process.
 */
#include "bridge_client/linkwell_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace bridge_client {

LinkwellProcess::~LinkwellProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  // The joins come after the kill: a pump ends only at end of file, which a living child could put
  // off indefinitely.
  close_stdin();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

// True means only that the fork worked. If the exec fails, the child exits with 127, which
// wait_exit then reports.
bool LinkwellProcess::start(const std::string& binary, const LaunchOptions& options) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Names in options.env are dropped here and added back below only if they carry a value, so a
    // name without one is unset in the child.
    if (name.rfind("HALTECH_BRIDGE_", 0) == 0 || options.env.count(name)) continue;
    env_strings.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<std::string> arg_strings{binary};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv, envp;
  // These pointers lead into arg_strings, which must not grow from here on. Both arrays are built
  // before the fork because the child may not allocate.
  for (std::string& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // The dup2 copies in the child lose O_CLOEXEC, so of these pipes only descriptors 0 to 2 survive
  // the exec. Otherwise the child would hold the write end of its own stdin and never see it
  // close.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  rlimit limit{};
  if (options.max_open_files) limit = {*options.max_open_files, *options.max_open_files};

  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (options.max_open_files) ::setrlimit(RLIMIT_NOFILE, &limit);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  // Set before the threads start, since each pump decrements it when it ends.
  pumps_running_ = options.break_stderr ? 1 : 2;
  out_thread_ = std::thread([this, fd = out[0]] { pump(fd, out_); });
  // With no reader left, the child's writes to stderr raise SIGPIPE or fail with EPIPE.
  if (options.break_stderr) {
    ::close(err[0]);
  } else {
    err_thread_ = std::thread([this, fd = err[0]] { pump(fd, err_); });
  }
  return true;
}

void LinkwellProcess::pump(int fd, std::string& sink) {
  char buf[4096];
  for (;;) {
    // Reads without the lock, so a quiet child does not block callers that want the text so far.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    sink.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  --pumps_running_;
  changed_.notify_all();
}

std::optional<uint16_t> LinkwellProcess::wait_ready(std::chrono::milliseconds timeout) {
  static const std::string kPrefix = "HALTECH_BRIDGE_LISTENING_PORT=";
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<uint16_t> port;
  changed_.wait_for(lock, timeout, [&] {
    const size_t at = out_.find(kPrefix);
    if (at == std::string::npos) return false;
    const size_t end = out_.find('\n', at);
    // A read may split the line: without the wait for its newline, "51" of "51234" would pass for
    // the port.
    if (end == std::string::npos) return false;
    port = static_cast<uint16_t>(std::stoul(out_.substr(at + kPrefix.size(), end - at - kPrefix.size())));
    return true;
  });
  return port;
}

std::optional<int> LinkwellProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored code.
  if (exit_code_) return exit_code_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal follows the shell's convention: SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The child's last lines may still sit in the pipes: give the pumps a
      // moment to reach end of file, so what it wrote is there to read.
      std::unique_lock<std::mutex> lock(mutex_);
      // Bounded, because a descendant of the child may still hold the pipes open.
      changed_.wait_for(lock, std::chrono::seconds(2), [&] { return pumps_running_ == 0; });
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so a timeout of 0 still looks once, as running needs.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool LinkwellProcess::running() { return !wait_exit(std::chrono::milliseconds(0)); }

void LinkwellProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void LinkwellProcess::kill_now() {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, SIGKILL);
  wait_exit(std::chrono::seconds(5));
}

std::string LinkwellProcess::stdout_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::vector<std::string> LinkwellProcess::stderr_lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  std::istringstream in(err_);
  // A last line still lacking its newline is included.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool LinkwellProcess::wait_stderr_line(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The text is searched before sleeping, so a line printed earlier counts at once.
  return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

size_t LinkwellProcess::count_stderr_lines(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : stderr_lines()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace bridge_client
