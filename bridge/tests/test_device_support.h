#pragma once
// Fakes for the device table: a driver whose device list the test sets and a
// port whose incoming bytes, failures and modem lines the test controls, and
// a capture of standard error, where the event lines go.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"

namespace linkwell::testing {

// Whether `pred` comes true within `timeout`, looked at every millisecond.
// The default leaves room for a loaded machine, which may keep a reader
// thread off the processor for a long while.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Far beyond what a wake-up should take, so a loaded machine does not fail
// it, and far below the 1000 ms waits of Read and WaitEvent, so one that
// waited for its deadline is caught.
inline constexpr std::chrono::milliseconds kPrompt{500};

struct FakePortState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::uint8_t> incoming;
  bool failing = false;
  std::uint32_t modem = 0;
  std::vector<std::uint8_t> written;
  std::vector<std::pair<bool, bool>> purges;
  int port_calls = 0;  // every operation but read_chunk and modem_status
  int read_calls = 0;
  bool dropped = false;
  std::uint32_t baud = 0;
  // While set, read_chunk stops inside the call (holding the port lock, as
  // a real backend waiting for input does) until cleared.
  bool hold_reads = false;
  bool reader_held = false;
  // The same for write, as a USB write waiting for the device holds the lock.
  bool hold_writes = false;
  bool writer_held = false;
  // When set, the port waits for input as a serial port does: wait_for_input
  // sleeps until bytes come, a failure, a wake or its limit. Otherwise it
  // answers at once and read_chunk waits, as a USB port does.
  bool waits_for_input = false;
  bool woken = false;
  int input_waits = 0;  // wait_for_input calls of a port that waits
  int wakes = 0;

  void release_reads() { release(hold_reads); }
  bool wait_for_held_reader() { return wait_until(reader_held); }
  void release_writes() { release(hold_writes); }
  bool wait_for_held_writer() { return wait_until(writer_held); }

  // Stops the calling port operation while `hold` is set, marking `held`.
  void stop_while(std::unique_lock<std::mutex>& lock, const bool& hold, bool& held) {
    if (!hold) return;
    held = true;
    arrived.notify_all();
    arrived.wait(lock, [&] { return !hold; });
    held = false;
  }
  void release(bool& hold) {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    arrived.notify_all();
  }
  bool wait_until(const bool& flag) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return flag; });
  }
  bool port_dropped() {
    std::lock_guard lock(mutex);
    return dropped;
  }

  void feed(const std::vector<std::uint8_t>& bytes) {
    {
      std::lock_guard lock(mutex);
      incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    }
    arrived.notify_all();
  }
  void feed(const std::string& text) { feed(std::vector<std::uint8_t>(text.begin(), text.end())); }
  int calls() {
    std::lock_guard lock(mutex);
    return port_calls;
  }
  int waits() {
    std::lock_guard lock(mutex);
    return input_waits;
  }
  void set_modem(std::uint32_t value) {
    std::lock_guard lock(mutex);
    modem = value;
  }
};

class FakePort final : public Port {
 public:
  explicit FakePort(std::shared_ptr<FakePortState> state) : s_(std::move(state)) {}
  ~FakePort() override {
    std::lock_guard lock(s_->mutex);
    s_->dropped = true;
  }

  Outcome<std::size_t> read_chunk(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(s_->mutex);
    ++s_->read_calls;
    s_->stop_while(lock, s_->hold_reads, s_->reader_held);
    if (s_->failing) return Outcome<std::size_t>::failed(FT_IO_ERROR);
    // Like a real backend, wait a little for something to arrive.
    s_->arrived.wait_for(lock, std::chrono::milliseconds(2), [&] { return !s_->incoming.empty(); });
    std::size_t n = 0;
    while (n < buf.size() && !s_->incoming.empty()) {
      buf[n++] = s_->incoming.front();
      s_->incoming.pop_front();
    }
    return Outcome<std::size_t>::of(n);
  }
  bool wait_for_input(std::optional<std::chrono::milliseconds> limit) override {
    std::unique_lock lock(s_->mutex);
    if (!s_->waits_for_input) return true;
    ++s_->input_waits;
    s_->arrived.notify_all();
    auto ready = [&] { return !s_->incoming.empty() || s_->failing || s_->woken; };
    if (limit) {
      s_->arrived.wait_for(lock, *limit, ready);
    } else {
      s_->arrived.wait(lock, ready);
    }
    s_->woken = false;
    return !s_->incoming.empty() || s_->failing;
  }
  void wake() override {
    {
      std::lock_guard lock(s_->mutex);
      s_->woken = true;
      ++s_->wakes;
    }
    s_->arrived.notify_all();
  }
  Outcome<std::size_t> write(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(s_->mutex);
    ++s_->port_calls;
    s_->stop_while(lock, s_->hold_writes, s_->writer_held);
    s_->written.insert(s_->written.end(), data.begin(), data.end());
    return Outcome<std::size_t>::of(data.size());
  }
  Status set_baud_rate(std::uint32_t baud) override {
    std::lock_guard lock(s_->mutex);
    ++s_->port_calls;
    s_->baud = baud;
    return baud == 0 ? FT_INVALID_BAUD_RATE : FT_OK;
  }
  Status set_data_characteristics(std::uint8_t, std::uint8_t, std::uint8_t) override { return count(); }
  Status set_flow_control(std::uint16_t, std::uint8_t, std::uint8_t) override { return count(); }
  Status set_dtr(bool) override { return count(); }
  Status set_rts(bool) override { return count(); }
  Status set_break(bool) override { return count(); }
  Status set_chars(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override { return count(); }
  Status set_latency(std::uint8_t) override { return count(); }
  Outcome<std::uint8_t> latency() override {
    count();
    return Outcome<std::uint8_t>::of(16);
  }
  Status set_bit_mode(std::uint8_t, std::uint8_t) override { return count(); }
  Outcome<std::uint8_t> bit_mode() override {
    count();
    return Outcome<std::uint8_t>::of(0);
  }
  Status set_usb_parameters(std::uint32_t, std::uint32_t) override { return count(); }
  Status set_timeouts(std::uint32_t, std::uint32_t) override { return count(); }
  Status purge(bool rx, bool tx) override {
    std::lock_guard lock(s_->mutex);
    ++s_->port_calls;
    s_->purges.emplace_back(rx, tx);
    if (rx) s_->incoming.clear();
    return FT_OK;
  }
  Outcome<std::uint32_t> modem_status() override {
    std::lock_guard lock(s_->mutex);
    return Outcome<std::uint32_t>::of(s_->modem);
  }
  Status reset() override { return count(); }
  Outcome<std::uint16_t> read_ee(std::uint32_t offset) override {
    count();
    return Outcome<std::uint16_t>::of(static_cast<std::uint16_t>(0x1000 + offset));
  }

 private:
  Status count() {
    std::lock_guard lock(s_->mutex);
    ++s_->port_calls;
    return FT_OK;
  }
  std::shared_ptr<FakePortState> s_;
};

inline bridge_core::DeviceInfo elite_info(const std::string& serial, std::uint32_t loc = 16,
                                          const std::string& description = "Haltech Elite 2500") {
  return bridge_core::DeviceInfo{2, 8, 0x04036014, loc, serial, description};
}

// Both interfaces of a dual-interface Nexus, as the backend lists them.
inline std::vector<bridge_core::DeviceInfo> nexus_pair(const std::string& serial, std::uint32_t position = 1) {
  return {bridge_core::DeviceInfo{2, 6, 0x16D00EC7, position * 16 + 1, serial + "A", "Haltech Nexus A"},
          bridge_core::DeviceInfo{2, 6, 0x16D00EC7, position * 16 + 2, serial + "B", "Haltech Nexus B"}};
}

struct FakeDriverState {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<bridge_core::DeviceInfo> devices;
  // One port state per serial, made on first open.
  std::map<std::string, std::shared_ptr<FakePortState>> ports;
  Status open_failure = FT_OK;
  bool hold_opens = false;  // opens wait until released
  bool scan_fails = false;  // list() reports a scan that could not be made
  int opens_waiting = 0;

  std::shared_ptr<FakePortState> port(const std::string& serial) {
    std::lock_guard lock(mutex);
    auto& p = ports[serial];
    if (!p) p = std::make_shared<FakePortState>();
    return p;
  }
  void set_devices(std::vector<bridge_core::DeviceInfo> list) {
    std::lock_guard lock(mutex);
    devices = std::move(list);
  }
  void release_opens() {
    {
      std::lock_guard lock(mutex);
      hold_opens = false;
    }
    cv.notify_all();
  }
  bool wait_for_waiting_open() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return opens_waiting > 0; });
  }
};

class FakeDriver final : public Driver {
 public:
  explicit FakeDriver(std::shared_ptr<FakeDriverState> state) : s_(std::move(state)) {}

  std::optional<std::vector<bridge_core::DeviceInfo>> list() override {
    std::lock_guard lock(s_->mutex);
    if (s_->scan_fails) return std::nullopt;
    return s_->devices;
  }
  OpenResult open(std::size_t, const bridge_core::DeviceInfo& info) override {
    {
      std::unique_lock lock(s_->mutex);
      ++s_->opens_waiting;
      s_->cv.notify_all();
      s_->cv.wait(lock, [&] { return !s_->hold_opens; });
      --s_->opens_waiting;
      if (s_->open_failure != FT_OK) return OpenResult::failed(s_->open_failure);
    }
    return OpenResult{std::make_unique<FakePort>(s_->port(info.serial)), FT_OK};
  }

 private:
  std::shared_ptr<FakeDriverState> s_;
};

// Everything written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/linkwell-stderr-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() { restore(); }

  std::string text() {
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> event_lines() {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.rfind("HALTECH_BRIDGE_EVENT ", 0) == 0) out.push_back(line);
    return out;
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace linkwell::testing
