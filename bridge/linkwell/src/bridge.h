#pragma once
// The device table every connection shares: open devices by handle, one
// reader thread per device that moves bytes into a bounded receive queue,
// attach and detach bookkeeping, the idle-sleep assertion, and the answer to
// every authenticated request.
//
// Locks: the table lock, then a device's reader-handle lock; a device's write
// lock, then its port lock; its port lock, then its receive lock. The table
// lock is never held across a driver call, a port call or a shut-down. A
// device's gate lock is taken alone, only to pass a change to its reader.
// Input is queued under the port lock (port, then receive), by the reader
// and by a waiting Read's connection alike, so it is queued in the order it
// was taken off the port.
//
// A reader sleeps until its device has input, or something else needs it: a
// close, a pause or its end, a request waiting for the port, the modem poll.
// It never looks for input on a timer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/backend.h"
#include "bridge_core/protocol.h"
#include "read_wait.h"
#include "sleep.h"

namespace linkwell {

inline constexpr std::size_t kRxQueueCapBytes = 262'144;
inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::uint32_t kMaxReadBytes = 65'536;
inline constexpr std::size_t kMaxWriteBytes = 65'536;
inline constexpr std::uint32_t kMaxWaitMs = 1000;
inline constexpr int kGoneAfterFailures = 50;
// The longest an Open waits for the port of a device just closed, and
// close_all for the ports it closed: past the waits of Read and WaitEvent,
// which end at once on a close, and a serial Write, which stops within
// kWriteCancelCheck. (A USB Write runs to its own time-out.)
inline constexpr std::chrono::milliseconds kReleaseWait{kMaxWaitMs};

inline constexpr std::uint32_t kEventRxData = 1;
inline constexpr std::uint32_t kEventModemChanged = 2;

// Which open a device belongs to; no two opens of one identity at a time.
struct DeviceIdentity {
  std::string serial;
  std::string description;
  std::uint32_t id = 0;
  std::uint32_t loc = 0;  // the loc_id when the serial is empty, else 0

  static DeviceIdentity of(const bridge_core::DeviceInfo& info);
  bool operator==(const DeviceIdentity&) const = default;
};

// One physical device: both interfaces of a dual-interface Nexus share it.
struct PhysicalKey {
  std::string serial;
  std::string model;
  std::uint32_t id = 0;

  static PhysicalKey of(const bridge_core::DeviceInfo& info);
  bool operator==(const PhysicalKey&) const = default;
};

struct DeviceIdentityHash {
  std::size_t operator()(const DeviceIdentity& k) const;
};
struct PhysicalKeyHash {
  std::size_t operator()(const PhysicalKey& k) const;
};

// A first-in first-out byte queue that appends and takes in blocks.
class ByteQueue {
 public:
  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  void append(const std::uint8_t* data, std::size_t n);
  std::vector<std::uint8_t> take(std::size_t n);
  void clear();

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

// A Read left waiting for `want` bytes, answered through its sink.
struct ReadWaiter {
  std::size_t want = 0;
  std::shared_ptr<ReadSink> sink;
};

struct Rx {
  ByteQueue queue;
  // In the order they came; the first is served first.
  std::vector<ReadWaiter> waiters;
  std::uint64_t dropped = 0;
  std::uint32_t rx_seq = 0;
  std::uint32_t modem = 0;
  std::uint32_t events = 0;
  bool closed = false;
  bool gone = false;
};

class Device {
 public:
  Device(DeviceIdentity identity, bridge_core::DeviceInfo info, std::unique_ptr<Port> port);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceIdentity& identity() const { return identity_; }
  const bridge_core::DeviceInfo& info() const { return info_; }

  // Runs `op` on the port under the port lock, announcing the wait first so
  // that the reader thread steps aside.
  template <typename Op>
  auto with_port(Op&& op) {
    const auto lock = take_port();
    return op(*port_);
  }

  void reader_loop();
  // Stops and joins the reader; waiters see the device closed, and a Write
  // in steps stops after its current piece.
  void shut_down();

  // Request handling, each as the device's request of the same name.
  bridge_core::resp::Data read(std::uint32_t len, std::uint32_t wait_ms);
  // The same Read, answered at once when it need not wait; otherwise left
  // waiting with `sink` (see read_wait.h). `self` is this device's share,
  // which the waiting Read holds as a request in progress does.
  ReadStart start_read(const std::shared_ptr<Device>& self, std::uint32_t len, std::uint32_t wait_ms,
                       std::shared_ptr<ReadSink> sink);
  bridge_core::resp::Wrote write(std::span<const std::uint8_t> data);
  bridge_core::resp::Queue queue_status();
  bridge_core::resp::DeviceStatus status();
  bridge_core::resp::Event wait_event(std::uint32_t rx_seq, std::uint32_t modem, std::uint32_t timeout_ms);
  Status purge(std::uint32_t mask);
  void set_paused(bool paused);

 private:
  friend class Bridge;

  // Bytes taken off the port, into the receive queue unless a purge came
  // since. Under the port lock, so that bytes two threads took in turn (the
  // reader and a waiting Read's connection) are queued in that order; what
  // it returns is announced once the port lock is let go.
  struct Queued;
  Queued queue_received(std::span<const std::uint8_t> bytes, std::uint32_t gen_before);
  // Answers the Reads the bytes satisfied, logs a first drop, tells rx_cv.
  void announce(Queued queued);
  // For a waiting Read's connection that saw input come on the port's input
  // descriptor: takes it as the reader would, the reader stepping aside.
  // False when nothing was taken (paused, stopping, a failure, or another
  // thread was first).
  bool take_arrived();
  // A Read's answer once its wait is over: at most `want` bytes off the
  // front of the queue. Under the receive lock.
  bridge_core::resp::Data take_reply_locked(std::size_t want);
  using Answers = std::vector<std::pair<std::shared_ptr<ReadSink>, bridge_core::resp::Data>>;
  struct Queued {
    Answers answers;
    bool first_drop = false;
    bool any = false;  // bytes were queued
  };
  // Under the receive lock: the waiting Reads the queue now satisfies, in
  // order, or every one once the device is closed or gone, with their answers
  // taken; they are delivered after the lock is let go.
  Answers claim_answered_locked();
  static void deliver(Answers answers);
  // The waiting Read of `sink` at its deadline; nothing when it was claimed.
  std::optional<bridge_core::resp::Data> expire_read(const ReadSink* sink);
  // The port lock for a request: the reader steps aside while it waits.
  std::unique_lock<std::timed_mutex> take_port();
  // The port lock for the reader; not held when the device is stopping.
  std::unique_lock<std::timed_mutex> reader_port_lock();
  // The reader waits here while paused or while a request waits for the
  // port; the end opens it too.
  void wait_at_gate();
  void open_gate();
  // Ends the reader's wait, wherever it waits, so it sees what changed.
  void wake_reader();
  // How long the reader may wait for input before the modem poll is due;
  // none while the modem is not polled.
  std::optional<std::chrono::milliseconds> modem_poll_wait(
      const std::optional<std::chrono::steady_clock::time_point>& last_poll) const;
  // The modem poll when it is due; false when the device is stopping.
  bool poll_modem_if_due(std::optional<std::chrono::steady_clock::time_point>& last_poll);

  DeviceIdentity identity_;
  bridge_core::DeviceInfo info_;

  // Timed, so that the reader waiting behind a long request still sees `stop_`.
  std::timed_mutex port_mutex_;
  std::unique_ptr<Port> port_;
  // One Write at a time on a port that writes in steps.
  std::mutex write_mutex_;

  std::mutex rx_mutex_;
  std::condition_variable rx_cv_;
  Rx rx_;

  // `stop_`, `paused_` and `port_waiters_` change without the gate lock;
  // whoever changes one passes through the lock before telling the reader,
  // so a reader that has just found the gate shut is already waiting.
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;

  std::atomic<std::uint32_t> port_waiters_{0};
  std::atomic<std::uint32_t> purge_gen_{0};
  std::mutex reader_mutex_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> modem_poll_{false};
};

class Bridge {
 public:
  explicit Bridge(std::unique_ptr<Driver> driver, SleepAcquirer acquire_sleep = SleepAssertion::acquire);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The current list with open flags; emits attached and detached events.
  std::vector<bridge_core::DeviceInfo> list_devices();
  // One reply per request; never fails as a whole.
  bridge_core::Response dispatch(const bridge_core::Request& request);
  // A Read as dispatch answers it, but left waiting with `sink` rather than
  // waited for when too few bytes are queued.
  ReadStart start_read(const bridge_core::req::Read& read, std::shared_ptr<ReadSink> sink);
  // Closes every open device and emits "closed" for each; returns once their
  // ports are closed, or after kReleaseWait when a request still holds one.
  void close_all();

  std::size_t open_count();
  bool holds_sleep_assertion();
  // Where the handle counter stands; lets tests reach the wrap-around.
  void set_next_handle(std::uint32_t next);

 private:
  bridge_core::resp::Opened open(const bridge_core::OpenBy& by);
  bridge_core::resp::Status close(std::uint32_t handle);
  std::shared_ptr<Device> find(std::uint32_t handle);
  bridge_core::Response dispatch_to(Device& device, const bridge_core::Request& request);
  // Under the table lock.
  bool in_table(const DeviceIdentity& identity) const;
  std::shared_ptr<Device> make_device(const DeviceIdentity& identity, const bridge_core::DeviceInfo& info,
                                      std::unique_ptr<Port> port);

  std::unique_ptr<Driver> driver_;
  SleepAcquirer acquire_sleep_;

  std::mutex table_mutex_;
  std::unique_ptr<SleepAssertion> sleep_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Device>> devices_;
  std::unordered_set<DeviceIdentity, DeviceIdentityHash> opening_;
  // Identities whose port is open, each with the number of the device that
  // holds it: every device in the table, and a closed one until its last
  // holder lets go. `released_` is told when one leaves.
  std::unordered_map<DeviceIdentity, std::uint64_t, DeviceIdentityHash> held_;
  std::uint64_t devices_made_ = 0;
  std::condition_variable released_;
  std::unordered_map<PhysicalKey, bridge_core::DeviceInfo, PhysicalKeyHash> known_;
  std::uint32_t next_handle_ = 1;
};

}  // namespace linkwell
