/*
 * Runs the open devices behind the wire protocol: lists, opens and closes them by handle and
 * carries out requests on them. dispatch answers table-wide requests itself and passes the others
 * to one Device, whose reader thread moves bytes from the port into a queue that Reads, status
 * calls and event waits share. The table lock covers handles and identities, the port lock calls
 * to the device, the receive lock the queue and its waiters. Where the port and receive locks are
 * held together, the port lock is taken first. Replies to waiting Reads and device events go out
 * after these locks are released.
 */
#include "bridge.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "bridge_core/diag.h"
#include "events.h"

namespace linkwell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace bridge_core;

constexpr std::uint32_t kOpenedFlag = 1;
constexpr std::size_t kFitSerialBytes = 15;
constexpr std::size_t kLongSerialBytes = 16;
// After a read that failed or found nothing: the pace at which a failing
// port is tried again until it counts as gone.
constexpr auto kIdleSleep = std::chrono::milliseconds(1);
constexpr auto kReaderLockSlice = std::chrono::milliseconds(10);
constexpr auto kModemPollInterval = std::chrono::milliseconds(40);
constexpr auto kQueueStatusWait = std::chrono::milliseconds(2);

void hash_combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Handles run from 1 to 0xFFFFFFFF and wrap to 1; 0 is what a failed open answers.
std::uint32_t advance_handle(std::uint32_t h) { return h == 0xFFFFFFFFu ? 1 : h + 1; }

// A wait longer than kMaxWaitMs is cut down to it, whatever the client asked for.
Clock::time_point deadline_after(std::uint32_t ms) {
  return Clock::now() + std::chrono::milliseconds(std::min(ms, kMaxWaitMs));
}

// Joins lambdas into one visitor: std::visit picks the overload by the alternative's type, and a
// generic lambda gets only what no exact one takes.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

resp::Value value_reply(const Outcome<std::uint32_t>& outcome) {
  return outcome.ok() ? resp::Value{FT_OK, outcome.value} : resp::Value{outcome.status, 0};
}

template <typename T>
Outcome<std::uint32_t> widen(const Outcome<T>& o) {
  return Outcome<std::uint32_t>{o.status, static_cast<std::uint32_t>(o.value)};
}

// Gives the position rather than the entry, since the driver is handed both. The first match wins
// when several entries agree.
std::optional<std::size_t> find_entry(const std::vector<DeviceInfo>& list, const OpenBy& by) {
  auto first = [&](auto pred) -> std::optional<std::size_t> {
    auto it = std::find_if(list.begin(), list.end(), pred);
    if (it == list.end()) return std::nullopt;
    return static_cast<std::size_t>(it - list.begin());
  };
  return std::visit(
      Overloaded{
          [&](const open_by::Index& i) -> std::optional<std::size_t> {
            if (i.value < list.size()) return i.value;
            return std::nullopt;
          },
          [&](const open_by::Serial& s) -> std::optional<std::size_t> {
            // An exact serial anywhere in the list beats a shortened one. Only serials of 16 bytes
            // or more are tried in the shortened form.
            if (auto exact = first([&](const DeviceInfo& d) { return d.serial == s.value; })) return exact;
            return first([&](const DeviceInfo& d) {
              return d.serial.size() >= kLongSerialBytes && fit_serial(d.serial, kFitSerialBytes) == s.value;
            });
          },
          [&](const open_by::Description& d) {
            return first([&](const DeviceInfo& e) { return e.description == d.value; });
          },
          [&](const open_by::Location& l) { return first([&](const DeviceInfo& e) { return e.loc_id == l.value; }); },
      },
      by);
}

}  // namespace

// The location id joins the identity only for a device without a serial. Location ids follow scan
// positions and can shift when another device comes or goes, which would make an open device look
// like a different one.
DeviceIdentity DeviceIdentity::of(const DeviceInfo& info) {
  return DeviceIdentity{info.serial, info.description, info.id, info.serial.empty() ? info.loc_id : 0};
}

PhysicalKey PhysicalKey::of(const DeviceInfo& info) {
  return PhysicalKey{base_serial(info), base_model(info), info.id};
}

std::size_t DeviceIdentityHash::operator()(const DeviceIdentity& k) const {
  std::size_t seed = std::hash<std::string>{}(k.serial);
  hash_combine(seed, std::hash<std::string>{}(k.description));
  hash_combine(seed, k.id);
  hash_combine(seed, k.loc);
  return seed;
}

std::size_t PhysicalKeyHash::operator()(const PhysicalKey& k) const {
  std::size_t seed = std::hash<std::string>{}(k.serial);
  hash_combine(seed, std::hash<std::string>{}(k.model));
  hash_combine(seed, k.id);
  return seed;
}

// Taking bytes only moves head_ forward, and the erase is put off so that its cost is spread over
// many takes. With 1000 bytes stored and head_ at 600, 400 are still queued and the front is
// erased; with head_ at 300 it stays.
void ByteQueue::append(const std::uint8_t* data, std::size_t n) {
  // Reclaim the taken front once it outweighs what is still queued.
  if (head_ > 0 && head_ >= size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  bytes_.insert(bytes_.end(), data, data + n);
}

std::vector<std::uint8_t> ByteQueue::take(std::size_t n) {
  n = std::min(n, size());
  auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(head_);
  std::vector<std::uint8_t> out(from, from + static_cast<std::ptrdiff_t>(n));
  head_ += n;
  if (head_ == bytes_.size()) clear();
  return out;
}

void ByteQueue::clear() {
  bytes_.clear();
  head_ = 0;
}

Device::Device(DeviceIdentity identity, DeviceInfo info, std::unique_ptr<Port> port)
    : identity_(std::move(identity)), info_(std::move(info)), port_(std::move(port)) {}

Device::~Device() {
  // The reader holds its own share, so by now it has ended or was never joined
  // (a table dropped without close_all); never let a joinable thread die.
  std::lock_guard lock(reader_mutex_);
  if (reader_.joinable()) {
    // The reader holds a share of the device, so the last share can fall away on the reader thread
    // itself, and a thread cannot join itself.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      stop_.store(true);
      wake_reader();
      reader_.join();
    }
  }
}

// The reader thread's whole life: pass the gate, wait for input, read one chunk under the port
// lock, queue it, then poll the modem lines if that is due. It ends when stop_ is set or once
// kGoneAfterFailures reads in a row have failed.
void Device::reader_loop() {
  std::vector<std::uint8_t> buffer(kReadChunkBytes);
  int failures = 0;
  std::optional<Clock::time_point> last_modem_poll;
  const bool shared_input = port_->input_fd() >= 0;

  for (;;) {
    wait_at_gate();
    if (stop_.load()) return;

    // Input is waited for outside the port lock, so requests have the port
    // meanwhile; a serial port answers the moment bytes come, other ports
    // at once, and they wait in read_chunk.
    const bool input = port_->wait_for_input(modem_poll_wait(last_modem_poll));
    if (stop_.load()) return;
    if (!input) {
      if (!poll_modem_if_due(last_modem_poll)) return;
      continue;
    }
    if (paused_.load() || port_waiters_.load() != 0) continue;  // the gate first

    Outcome<std::size_t> got;
    Queued queued;
    {
      auto lock = reader_port_lock();
      if (!lock.owns_lock()) return;
      if (paused_.load()) continue;  // StopInTask came while this reader waited for the port
      const std::uint32_t gen_before = purge_gen_.load();
      // A waiting Read's connection may have taken the input this reader
      // woke for, so a port that says when input waits is read without a wait.
      got = shared_input ? port_->read_arrived(buffer) : port_->read_chunk(buffer);
      // Queued while the port lock is still held: take_arrived reads the same port, and this keeps
      // the queue in the order the bytes were read.
      if (got.ok() && got.value > 0) queued = queue_received(std::span(buffer.data(), got.value), gen_before);
    }
    announce(std::move(queued));
    if (!got.ok()) {
      // A read that succeeds, even with no bytes, starts the count again.
      if (++failures >= kGoneAfterFailures) {
        write_stderr_line("bridge: USB read keeps failing; treating device as unplugged");
        Answers answers;
        {
          std::lock_guard lock(rx_mutex_);
          // Bytes already queued stay readable. Waiting Reads are answered now with what there is,
          // as the reader that would bring more is about to end.
          rx_.gone = true;
          answers = claim_answered_locked();
        }
        rx_cv_.notify_all();
        deliver(std::move(answers));
        return;
      }
    } else {
      failures = 0;
    }

    if (!poll_modem_if_due(last_modem_poll)) return;

    // A port with an input descriptor that had nothing left goes straight back to wait_for_input,
    // which does the sleeping for it.
    if (!got.ok() || (got.value == 0 && !shared_input)) {
      std::this_thread::sleep_for(kIdleSleep);
    } else {
      std::this_thread::yield();
    }
  }
}

std::optional<std::chrono::milliseconds> Device::modem_poll_wait(
    const std::optional<Clock::time_point>& last_poll) const {
  if (!modem_poll_.load()) return std::nullopt;
  if (!last_poll) return std::chrono::milliseconds(0);
  // Rounded up: a wait that ended just short of the poll would only come back
  // to wait for nothing.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*last_poll + kModemPollInterval - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// False only when the device is stopping and the port lock was not obtained, which ends the
// reader. A modem read that fails still gives true: a lost device is recognised by failing reads
// alone.
bool Device::poll_modem_if_due(std::optional<Clock::time_point>& last_poll) {
  if (!modem_poll_.load()) return true;
  const auto now = Clock::now();
  if (last_poll && now - *last_poll < kModemPollInterval) return true;
  last_poll = now;
  Outcome<std::uint32_t> modem;
  {
    auto lock = reader_port_lock();
    if (!lock.owns_lock()) return false;
    modem = port_->modem_status();
  }
  if (!modem.ok()) return true;
  bool changed = false;
  {
    std::lock_guard lock(rx_mutex_);
    if (rx_.modem != modem.value) {
      rx_.modem = modem.value;
      rx_.events |= kEventModemChanged;
      changed = true;
    }
  }
  if (changed) rx_cv_.notify_all();
  return true;
}

void Device::wait_at_gate() {
  std::unique_lock lock(gate_mutex_);
  // Requests go first: the reader stays here while one waits for the port. Stop overrides a pause,
  // so that a paused device can still be closed.
  gate_cv_.wait(lock, [&] { return stop_.load() || (!paused_.load() && port_waiters_.load() == 0); });
}

// The empty locked block matters. The gate's conditions are atomics changed without gate_mutex_,
// so a change could fall between the reader's check and its sleep. Passing through the mutex
// ensures that the reader has either seen the change or is already asleep when the notify comes.
void Device::open_gate() {
  { std::lock_guard lock(gate_mutex_); }
  gate_cv_.notify_all();
}

// The reader may be asleep in either of two places, at the gate or in wait_for_input, so both are
// woken.
void Device::wake_reader() {
  open_gate();
  port_->wake();
}

// Announces itself before it locks, so that the reader stops at the gate instead of taking the
// mutex again and again; a timed_mutex promises no turn order. fetch_sub gives the count before,
// so 1 means nobody else waits and the gate opens. The reader then waits on the mutex until the
// caller is done.
std::unique_lock<std::timed_mutex> Device::take_port() {
  port_waiters_.fetch_add(1);
  std::unique_lock lock(port_mutex_);
  if (port_waiters_.fetch_sub(1) == 1) open_gate();
  return lock;
}

void Device::set_paused(bool paused) {
  paused_.store(paused);
  wake_reader();
  // StopInTask answers once the reader takes no more input: it looks at the
  // pause under the port lock, so once the lock has been ours no read begins,
  // and a read under way has ended.
  if (paused) take_port();
}

// Called with the port lock held. Hands back the replies and the drop notice instead of acting on
// them, so that the caller can let go of its locks first; announce does the rest.
Device::Queued Device::queue_received(std::span<const std::uint8_t> bytes, std::uint32_t gen_before) {
  Queued queued;
  bool& first_drop = queued.first_drop;
  Answers& answers = queued.answers;
  {
    std::lock_guard lock(rx_mutex_);
    if (purge_gen_.load() != gen_before) return queued;  // read before a receive purge
    // Cannot go below zero, as the queue grows only here and by no more than the room. With room
    // for 100 bytes and 150 arriving, the first 100 are kept and the last 50 dropped.
    const std::size_t room = kRxQueueCapBytes - rx_.queue.size();
    const std::size_t keep = std::min(bytes.size(), room);
    rx_.queue.append(bytes.data(), keep);
    if (keep < bytes.size()) {
      first_drop = rx_.dropped == 0;
      rx_.dropped += bytes.size() - keep;
    }
    // Goes up once per chunk, not per byte, and also when the whole chunk was dropped; wait_event
    // compares it with the client's number.
    ++rx_.rx_seq;
    rx_.events |= kEventRxData;
    answers = claim_answered_locked();
    queued.any = true;
  }
  return queued;
}

void Device::announce(Queued queued) {
  if (!queued.any) return;
  // The waiting Reads first: their clients are the ones waiting for these bytes.
  deliver(std::move(queued.answers));
  if (queued.first_drop) write_stderr_line("bridge: RX buffer full, dropping data (NSP not reading)");
  rx_cv_.notify_all();
}

// Lets the thread of a waiting Read's connection fetch input itself once the port's descriptor
// shows some, without waiting for the reader thread. False means that the device is stopping or
// paused, the read failed, or no bytes were left to take.
bool Device::take_arrived() {
  std::array<std::uint8_t, kReadChunkBytes> buffer;
  Queued queued;
  {
    const auto lock = take_port();
    if (stop_.load() || paused_.load()) return false;
    const std::uint32_t gen_before = purge_gen_.load();
    const Outcome<std::size_t> got = port_->read_arrived(buffer);
    if (!got.ok() || got.value == 0) return false;  // a failure is the reader's to count
    queued = queue_received(std::span(buffer.data(), got.value), gen_before);
  }
  announce(std::move(queued));
  return true;
}

// Call with rx_mutex_ held. An error shows only when the reply carries no byte: 3 bytes left on a
// device that is gone go out with FT_OK, and the next Read gets FT_IO_ERROR. Closed outranks gone.
resp::Data Device::take_reply_locked(std::size_t want) {
  resp::Data reply;
  reply.data = rx_.queue.take(want);
  if (reply.data.empty()) reply.status = rx_.closed ? FT_INVALID_HANDLE : rx_.gone ? FT_IO_ERROR : FT_OK;
  return reply;
}

// Takes the answerable waiters out of the list and fills their replies under rx_mutex_, so a
// waiter is answered once, from here or from expire_read. On a closed or gone device every waiter
// is answered.
Device::Answers Device::claim_answered_locked() {
  Answers answers;
  if (rx_.waiters.empty()) return answers;
  const bool ending = rx_.closed || rx_.gone;
  // Each waiter is looked at on its own, as each waits on its own: one that
  // wants more than is queued does not hold back a later one that wants less.
  std::vector<ReadWaiter> still_waiting;
  for (ReadWaiter& waiter : rx_.waiters) {
    // With 10 bytes queued and waiters for 20 and then 4, the second gets its 4 bytes and the
    // first goes on waiting with 6 in the queue.
    if (!ending && rx_.queue.size() < waiter.want) {
      still_waiting.push_back(std::move(waiter));
    } else {
      answers.emplace_back(std::move(waiter.sink), take_reply_locked(waiter.want));
    }
  }
  rx_.waiters = std::move(still_waiting);
  return answers;
}

void Device::deliver(Answers answers) {
  for (auto& [sink, reply] : answers) sink->deliver(std::move(reply));
}

// Answers at once when enough bytes are queued, the device is closed or gone, or the client will
// not wait. Otherwise it leaves a waiter and hands back what the connection needs to wait by. Both
// callbacks hold `self`, so the device stays alive as long as they do.
ReadStart Device::start_read(const std::shared_ptr<Device>& self, std::uint32_t len, std::uint32_t wait_ms,
                             std::shared_ptr<ReadSink> sink) {
  const std::size_t want = std::min(len, kMaxReadBytes);
  const auto deadline = deadline_after(wait_ms);
  std::lock_guard lock(rx_mutex_);
  if (rx_.queue.size() >= want || rx_.closed || rx_.gone || wait_ms == 0) return Response{take_reply_locked(want)};
  // Taken before the sink is moved away. The pointer serves only as a name to find the waiter by;
  // expire_read does not follow it.
  const ReadSink* key = sink.get();
  rx_.waiters.push_back(ReadWaiter{want, std::move(sink)});
  return PendingRead{deadline, [self, key] { return self->expire_read(key); }, port_->input_fd(),
                     [self] { return self->take_arrived(); }};
}

// No value means that the waiter was already claimed and its reply goes out through the sink.
// Otherwise the wait ends here with the bytes there are, perhaps none.
std::optional<resp::Data> Device::expire_read(const ReadSink* sink) {
  std::lock_guard lock(rx_mutex_);
  auto it = std::find_if(rx_.waiters.begin(), rx_.waiters.end(),
                         [&](const ReadWaiter& waiter) { return waiter.sink.get() == sink; });
  if (it == rx_.waiters.end()) return std::nullopt;
  const std::size_t want = it->want;
  rx_.waiters.erase(it);
  return take_reply_locked(want);
}

// Tries in short slices so that a stop is noticed while a request holds the port. The lock comes
// back unowned only after stop_ was set, and callers must check for that.
std::unique_lock<std::timed_mutex> Device::reader_port_lock() {
  std::unique_lock lock(port_mutex_, std::defer_lock);
  while (!lock.try_lock_for(kReaderLockSlice) && !stop_.load()) {
  }
  return lock;
}

// The order counts. stop_ is set before the reader is woken, so that it finds a reason to end, and
// waiting Reads are answered before the join, so that they need not wait for a read under way.
void Device::shut_down() {
  stop_.store(true);
  wake_reader();
  Answers answers;
  {
    std::lock_guard lock(rx_mutex_);
    rx_.closed = true;
    answers = claim_answered_locked();
  }
  rx_cv_.notify_all();
  deliver(std::move(answers));
  std::thread reader;
  {
    std::lock_guard lock(reader_mutex_);
    // Moved out under the mutex, so only one caller can join the thread, and the join itself runs
    // without the mutex.
    reader = std::move(reader_);
  }
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();
    } else {
      reader.join();
    }
  }
}

// The blocking counterpart of start_read: it waits on the calling thread. At the deadline it
// returns what is queued, so asking for 100 bytes with 30 there gives 30 and FT_OK.
resp::Data Device::read(std::uint32_t len, std::uint32_t wait_ms) {
  const std::size_t want = std::min(len, kMaxReadBytes);
  const auto deadline = deadline_after(wait_ms);
  std::unique_lock lock(rx_mutex_);
  rx_cv_.wait_until(lock, deadline, [&] { return rx_.queue.size() >= want || rx_.closed || rx_.gone; });
  return take_reply_locked(want);
}

// A stepwise write takes the port lock anew for each piece and holds write_mutex_ over the whole,
// so write_mutex_ comes before the port lock. A write cut short by the time limit is reported with
// FT_OK and the smaller count.
resp::Wrote Device::write(std::span<const std::uint8_t> data) {
  Outcome<std::size_t> wrote;
  if (!port_->writes_in_steps()) {
    wrote = with_port([&](Port& p) { return p.write(data); });
  } else {
    std::lock_guard writing(write_mutex_);  // two Writes never mix their pieces on the line
    const auto limit = with_port([](Port& p) { return p.write_time_limit(); });
    auto piece = [this](std::span<const std::uint8_t> rest) {
      return with_port([&](Port& p) { return p.write_piece(rest); });
    };
    wrote = write_in_steps(*port_, data, limit, piece, [this] { return stop_.load(); });
  }
  if (!wrote.ok()) return resp::Wrote{wrote.status, 0};
  // A write stopped before a single byte went out counts as made on a closed handle; if some bytes
  // were written, their count is reported instead.
  if (wrote.value == 0 && !data.empty() && stop_.load()) return resp::Wrote{FT_INVALID_HANDLE, 0};
  return resp::Wrote{FT_OK, static_cast<std::uint32_t>(wrote.value)};
}

// An empty queue gets a wait of up to 2 ms, so a client that asks in a loop does not spin. One
// notification ends the wait, whether or not bytes came.
resp::Queue Device::queue_status() {
  std::unique_lock lock(rx_mutex_);
  if (rx_.queue.empty() && !rx_.closed && !rx_.gone) rx_cv_.wait_for(lock, kQueueStatusWait);
  return resp::Queue{rx_.gone ? FT_IO_ERROR : FT_OK, static_cast<std::uint32_t>(rx_.queue.size())};
}

resp::DeviceStatus Device::status() {
  std::lock_guard lock(rx_mutex_);
  // Reading the events clears them, so a second call gets 0 unless something happened in between.
  const std::uint32_t events = std::exchange(rx_.events, 0);
  return resp::DeviceStatus{rx_.gone ? FT_IO_ERROR : FT_OK, static_cast<std::uint32_t>(rx_.queue.size()), 0, events};
}

// The client hands in a sequence number and modem bits, so a change since it last looked ends the
// wait at once instead of being missed. A time-out is no error: it answers FT_OK with the same
// numbers.
resp::Event Device::wait_event(std::uint32_t rx_seq, std::uint32_t modem, std::uint32_t timeout_ms) {
  // The reader may be waiting for input without a limit: it starts polling now.
  if (!modem_poll_.exchange(true)) port_->wake();
  const auto deadline = deadline_after(timeout_ms);
  std::unique_lock lock(rx_mutex_);
  rx_cv_.wait_until(lock, deadline, [&] {
    return rx_.rx_seq != rx_seq || rx_.modem != modem || rx_.closed || rx_.gone;
  });
  const Status status = rx_.closed ? FT_INVALID_HANDLE : rx_.gone ? FT_IO_ERROR : FT_OK;
  return resp::Event{status, static_cast<std::uint32_t>(rx_.queue.size()), rx_.rx_seq, rx_.modem};
}

// Mask 1 purges received bytes, 2 output, 3 both. The port lock is held throughout, so no read can
// slip bytes from before the purge into the queue after it is cleared.
Status Device::purge(std::uint32_t mask) {
  const bool rx = (mask & 1) != 0;
  const bool tx = (mask & 2) != 0;
  const auto port_lock = take_port();
  if (rx) purge_gen_.fetch_add(1);
  const Status result = port_->purge(rx, tx);
  if (rx) {
    std::lock_guard rx_lock(rx_mutex_);
    rx_.queue.clear();
  }
  return result;
}

Bridge::Bridge(std::unique_ptr<Driver> driver, SleepAcquirer acquire_sleep)
    : driver_(std::move(driver)), acquire_sleep_(std::move(acquire_sleep)) {}

// The devices are shut down outside table_mutex_, because their deleter locks it. The local map is
// destroyed at the end of this body, while held_ and released_ still exist for the deleter to use.
Bridge::~Bridge() {
  std::unordered_map<std::uint32_t, std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(table_mutex_);
    devices.swap(devices_);
    sleep_.reset();
  }
  for (auto& [handle, device] : devices) device->shut_down();
}

bool Bridge::in_table(const DeviceIdentity& identity) const {
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](const auto& entry) { return entry.second->identity() == identity; });
}

// Called with table_mutex_ held. held_ records that an identity's port is in use until the deleter
// has closed it, which can be after the handle left the table. The last share must not be dropped
// under table_mutex_, since the deleter takes it.
std::shared_ptr<Device> Bridge::make_device(const DeviceIdentity& identity, const DeviceInfo& info,
                                            std::unique_ptr<Port> port) {
  const std::uint64_t number = ++devices_made_;
  held_[identity] = number;
  // The bridge outlives its devices: every holder is one of its requests, its
  // table or a reader it joins.
  return std::shared_ptr<Device>(new Device(identity, info, std::move(port)), [this, number](Device* device) {
    const DeviceIdentity released = device->identity();
    delete device;  // closes the port
    {
      std::lock_guard lock(table_mutex_);
      // The number tells whether the entry is still this device's; one made later for the same
      // identity keeps its own.
      if (auto it = held_.find(released); it != held_.end() && it->second == number) held_.erase(it);
    }
    released_.notify_all();
  });
}

std::vector<DeviceInfo> Bridge::list_devices() {
  std::optional<std::vector<DeviceInfo>> scanned = driver_->list();
  // A scan that could not be made lists nothing but leaves the known devices
  // as they were: nothing was unplugged, so no event is written.
  if (!scanned) return {};
  std::vector<DeviceInfo> list = std::move(*scanned);

  std::unordered_map<PhysicalKey, DeviceInfo, PhysicalKeyHash> fresh;
  // Entries with the same key count as one device, the first standing for it, so attach and detach
  // events come once per key.
  for (const DeviceInfo& info : list) fresh.try_emplace(PhysicalKey::of(info), info);

  std::vector<DeviceInfo> attached;
  std::vector<DeviceInfo> detached;
  {
    std::lock_guard lock(table_mutex_);
    for (DeviceInfo& info : list) {
      const DeviceIdentity identity = DeviceIdentity::of(info);
      if (opening_.contains(identity) || in_table(identity)) info.flags |= kOpenedFlag;
    }
    for (const auto& [key, info] : fresh)
      if (!known_.contains(key)) attached.push_back(info);
    for (const auto& [key, info] : known_)
      if (!fresh.contains(key)) detached.push_back(info);
    // Replaced under the same lock as the comparison, so two listings at once do not both report
    // one change.
    known_ = std::move(fresh);
  }
  for (const DeviceInfo& info : attached) emit_for_info(kEventAttached, info);
  for (const DeviceInfo& info : detached) emit_for_info(kEventDetached, info);
  return list;
}

// Lists, reserves the identity, opens the port without the table lock, then enters the device
// under a handle. The listing is made anew each time, so an index counts in the current scan, and
// attach or detach events may come out first.
resp::Opened Bridge::open(const OpenBy& by) {
  const std::vector<DeviceInfo> list = list_devices();
  const std::optional<std::size_t> position = find_entry(list, by);
  if (!position) return resp::Opened{FT_DEVICE_NOT_FOUND, 0};
  // The listing marks open entries; the identity is formed without that bit.
  DeviceInfo entry = list[*position];
  const DeviceIdentity identity = DeviceIdentity::of(entry);
  {
    std::unique_lock lock(table_mutex_);
    // A device just closed keeps its port until the last request holding it
    // lets go; wait for that rather than have the backend find the port busy.
    released_.wait_for(lock, kReleaseWait, [&] { return !held_.contains(identity) || in_table(identity); });
    if (held_.contains(identity) || opening_.contains(identity)) return resp::Opened{FT_DEVICE_NOT_OPENED, 0};
    // Reserved while the driver works without the lock, so a second open of this device is refused
    // meanwhile.
    opening_.insert(identity);
  }

  OpenResult opened = driver_->open(*position, entry);

  std::unique_lock lock(table_mutex_);
  opening_.erase(identity);
  if (!opened.port) return resp::Opened{opened.status == FT_OK ? FT_OTHER_ERROR : opened.status, 0};

  // After the counter wraps, a long-lived device may still hold the next
  // number; skip past every handle that is still open.
  std::uint32_t handle = next_handle_;
  while (devices_.contains(handle)) handle = advance_handle(handle);
  // If next_handle_ is 7 while 7 and 8 are open, this device gets 9 and the next search starts at
  // 10.
  next_handle_ = advance_handle(handle);

  std::shared_ptr<Device> device = make_device(identity, entry, std::move(opened.port));
  bool started = false;
  {
    std::lock_guard reader_lock(device->reader_mutex_);
    try {
      // The thread has its own share of the device, so the device lives at least as long as
      // reader_loop runs.
      device->reader_ = std::thread([device, handle] {
        const std::string name = "rx-" + std::to_string(handle);
        // Linux allows 15 characters here; the longest name, rx-4294967295, has 13.
        pthread_setname_np(pthread_self(), name.c_str());
        device->reader_loop();
      });
      started = true;
    } catch (const std::system_error&) {
    }
  }
  if (!started) {
    lock.unlock();
    device.reset();  // closes the port, outside the table lock
    return resp::Opened{FT_INSUFFICIENT_RESOURCES, 0};
  }
  devices_.emplace(handle, device);
  // One assertion serves all devices: it is asked for when none is held and dropped once the table
  // is empty.
  if (!sleep_) sleep_ = acquire_sleep_(kSessionAssertionName);
  lock.unlock();

  emit_for_info(kEventOpened, entry);
  return resp::Opened{FT_OK, handle};
}

// Leaving the table comes first, so a second Close of the handle finds nothing and gets
// FT_INVALID_HANDLE. Reads that still wait on the device are ended by shut_down.
resp::Status Bridge::close(std::uint32_t handle) {
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(table_mutex_);
    auto it = devices_.find(handle);
    if (it != devices_.end()) {
      device = std::move(it->second);
      devices_.erase(it);
    }
    if (devices_.empty()) sleep_.reset();
  }
  if (!device) return resp::Status{FT_INVALID_HANDLE};
  const DeviceInfo info = device->info();
  device->shut_down();
  device.reset();  // the port closes here, unless a request on another connection still holds the device
  emit_for_info(kEventClosed, info);
  return resp::Status{FT_OK};
}

// Closes the devices in the table, then waits up to kReleaseWait for their ports to close, since a
// request may still hold a share after shut_down. When the time is up it returns anyway.
void Bridge::close_all() {
  std::vector<std::shared_ptr<Device>> devices;
  std::vector<std::pair<DeviceIdentity, std::uint64_t>> closed;  // as `held_` names them
  {
    std::lock_guard lock(table_mutex_);
    sleep_.reset();
    for (auto& entry : devices_) {
      // The lookup finds its entry: a device in the table still has a share, so its deleter has
      // not run.
      closed.emplace_back(entry.second->identity(), held_.at(entry.second->identity()));
      devices.push_back(std::move(entry.second));
    }
    devices_.clear();
  }
  for (std::shared_ptr<Device>& device : devices) {
    const DeviceInfo info = device->info();
    device->shut_down();
    device.reset();  // each port closes in its turn, not once every device is done
    emit_for_info(kEventClosed, info);
  }
  std::unique_lock lock(table_mutex_);
  // Waits by number as well as identity, so a device opened again meanwhile does not prolong the
  // wait.
  released_.wait_for(lock, kReleaseWait, [&] {
    return std::none_of(closed.begin(), closed.end(), [&](const auto& device) {
      auto it = held_.find(device.first);
      return it != held_.end() && it->second == device.second;
    });
  });
}

std::size_t Bridge::open_count() {
  std::lock_guard lock(table_mutex_);
  return devices_.size();
}

bool Bridge::holds_sleep_assertion() {
  std::lock_guard lock(table_mutex_);
  return sleep_ != nullptr;
}

void Bridge::set_next_handle(std::uint32_t next) {
  std::lock_guard lock(table_mutex_);
  next_handle_ = next == 0 ? 1 : next;
}

std::shared_ptr<Device> Bridge::find(std::uint32_t handle) {
  std::lock_guard lock(table_mutex_);
  auto it = devices_.find(handle);
  // The returned share keeps the device and its port alive after the lock is dropped, even if a
  // Close takes it out of the table.
  return it == devices_.end() ? nullptr : it->second;
}

// Requests about the table as a whole are answered here; the others need a handle that is open. A
// Hello that gets this far is answered with an error.
Response Bridge::dispatch(const Request& request) {
  if (std::holds_alternative<req::Hello>(request)) return resp::Hello{FT_OTHER_ERROR};
  if (std::holds_alternative<req::ListDevices>(request)) return resp::Devices{list_devices()};
  if (const auto* o = std::get_if<req::Open>(&request)) return open(o->by);
  if (const auto* c = std::get_if<req::Close>(&request)) return close(c->h);

  const std::optional<std::uint32_t> handle = request_handle(request);
  std::shared_ptr<Device> device = handle ? find(*handle) : nullptr;
  if (!device) return invalid_handle_reply(request);
  return dispatch_to(*device, request);
}

// The way for a Read that must not block the calling thread; dispatch makes the blocking one. An
// unknown handle is answered at once, without the sink.
ReadStart Bridge::start_read(const req::Read& read, std::shared_ptr<ReadSink> sink) {
  std::shared_ptr<Device> device = find(read.h);
  if (!device) return invalid_handle_reply(read);
  return device->start_read(device, read.len, read.wait_ms, std::move(sink));
}

Response Bridge::dispatch_to(Device& device, const Request& request) {
  auto port_status = [&](auto op) { return resp::Status{device.with_port(op)}; };
  return std::visit(
      Overloaded{
          [&](const req::Read& r) -> Response { return device.read(r.len, r.wait_ms); },
          [&](const req::Write& w) -> Response {
            // Refused before the port is touched; a payload of exactly kMaxWriteBytes is accepted.
            if (w.data.size() > kMaxWriteBytes) return resp::Wrote{FT_INVALID_PARAMETER, 0};
            return device.write(w.data);
          },
          [&](const req::GetQueueStatus&) -> Response { return device.queue_status(); },
          [&](const req::GetStatus&) -> Response { return device.status(); },
          [&](const req::GetModemStatus&) -> Response {
            return value_reply(device.with_port([](Port& p) { return p.modem_status(); }));
          },
          [&](const req::WaitEvent& e) -> Response { return device.wait_event(e.rx_seq, e.modem, e.timeout_ms); },
          [&](const req::SetBaudRate& r) -> Response {
            return port_status([&](Port& p) { return p.set_baud_rate(r.baud); });
          },
          [&](const req::SetDataCharacteristics& r) -> Response {
            // Checked here so that a port is handed only values its contract names.
            if ((r.bits != 7 && r.bits != 8) || (r.stop != 0 && r.stop != 2) || r.parity > 4)
              return resp::Status{FT_INVALID_PARAMETER};
            return port_status([&](Port& p) { return p.set_data_characteristics(r.bits, r.stop, r.parity); });
          },
          [&](const req::SetFlowControl& r) -> Response {
            return port_status([&](Port& p) { return p.set_flow_control(r.flow, r.xon, r.xoff); });
          },
          [&](const req::SetTimeouts& r) -> Response {
            return port_status([&](Port& p) { return p.set_timeouts(r.read_ms, r.write_ms); });
          },
          [&](const req::SetLatency& r) -> Response {
            return port_status([&](Port& p) { return p.set_latency(r.ms); });
          },
          [&](const req::GetLatency&) -> Response {
            return value_reply(widen(device.with_port([](Port& p) { return p.latency(); })));
          },
          [&](const req::SetBitMode& r) -> Response {
            return port_status([&](Port& p) { return p.set_bit_mode(r.mask, r.mode); });
          },
          [&](const req::GetBitMode&) -> Response {
            return value_reply(widen(device.with_port([](Port& p) { return p.bit_mode(); })));
          },
          [&](const req::SetUsbParams& r) -> Response {
            return port_status([&](Port& p) { return p.set_usb_parameters(r.in_sz, r.out_sz); });
          },
          [&](const req::SetChars& r) -> Response {
            return port_status(
                [&](Port& p) { return p.set_chars(r.event_ch, r.event_en, r.error_ch, r.error_en); });
          },
          [&](const req::SetDtr& r) -> Response { return port_status([&](Port& p) { return p.set_dtr(r.on); }); },
          [&](const req::SetRts& r) -> Response { return port_status([&](Port& p) { return p.set_rts(r.on); }); },
          [&](const req::SetBreak& r) -> Response {
            return port_status([&](Port& p) { return p.set_break(r.on); });
          },
          [&](const req::Purge& r) -> Response { return resp::Status{device.purge(r.mask)}; },
          [&](const req::Reset&) -> Response { return port_status([](Port& p) { return p.reset(); }); },
          [&](const req::StopInTask&) -> Response {
            // Returns once a read under way has ended. Bytes already queued can still be read
            // during the pause.
            device.set_paused(true);
            return resp::Status{FT_OK};
          },
          [&](const req::RestartInTask&) -> Response {
            device.set_paused(false);
            return resp::Status{FT_OK};
          },
          [&](const req::GetDeviceInfo&) -> Response { return resp::Info{FT_OK, device.info()}; },
          [&](const req::ReadEe& r) -> Response {
            return value_reply(widen(device.with_port([&](Port& p) { return p.read_ee(r.offset); })));
          },
          // Hello, ListDevices, Open and Close are answered before a device is looked up.
          [&](const auto&) -> Response { return invalid_handle_reply(request); },
      },
      request);
}

}  // namespace linkwell
