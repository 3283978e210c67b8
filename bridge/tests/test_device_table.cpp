// The device table against a fake driver and port: reads, writes, the
// receive queue, events and the open/close bookkeeping.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>

#include "bridge.h"
#include "test_device_support.h"

namespace linkwell {
namespace {

using namespace bridge_core;
using namespace std::chrono_literals;
using testing::FakeDriver;
using testing::FakeDriverState;
using testing::eventually;
using testing::StderrCapture;
using Clock = std::chrono::steady_clock;

// Drives a Bridge through dispatch() and checks its replies, the calls that reach a fake port and
// the lines written to standard error. The fixture keeps a share of the driver state, so a test
// can feed bytes, hold a call or make it fail while the bridge runs. Fed bytes wait in the port
// until the device's reader thread moves them to the receive queue, where Read and GetQueueStatus
// see them. Since that happens on another thread, tests wait for a condition or a held call before
// they assert. A device must be opened first, as the other requests name it by the handle Open
// returns.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The bytes must not repeat every 256, or a block taken from the wrong offset could pass for the
// right one. i * 7 alone would repeat so; i / 251 shifts each round. For example, i = 1 gives 7, i
// = 251 gives 1757 + 1 = 1758, stored as 222, and i = 256 gives 1793, stored as 1 where i = 0 gave
// 0.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// `taken` counts the assertions ever granted and `held` those alive now, so a test can tell one
// assertion shared by two devices from two. With `refuse` set the acquirer returns null and
// neither count moves. The fields are atomic because tests dispatch from several threads.
struct SleepLedger {
  std::atomic<int> taken{0};
  std::atomic<int> held{0};
  std::atomic<bool> refuse{false};
};

// Ties `held` to the object's lifetime. It keeps a plain reference, so the ledger has to outlive
// each assertion; the acquirer's own share of the ledger and the fixture's member both see to
// that.
class CountedSleep final : public SleepAssertion {
 public:
  explicit CountedSleep(SleepLedger& ledger) : ledger_(ledger) { ++ledger_.held; }
  ~CountedSleep() override { --ledger_.held; }

 private:
  SleepLedger& ledger_;
};

// Each test gets a fresh bridge over two listed devices, FT1234 at index 0 and location 16, and
// FT5678 at index 1 and location 32. Tests rely on this order when they open by index.
class DeviceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    driver->set_devices({testing::elite_info("FT1234", 16), testing::elite_info("FT5678", 32)});
    // The acquirer captures this copy rather than the fixture, so it holds its own share of the
    // ledger.
    auto ledger = sleep;
    bridge = std::make_unique<Bridge>(std::make_unique<FakeDriver>(driver),
                                      [ledger](std::string_view name) -> std::unique_ptr<SleepAssertion> {
                                        EXPECT_EQ(name, "Orvane ECU session active");
                                        if (ledger->refuse) return nullptr;
                                        ++ledger->taken;
                                        return std::make_unique<CountedSleep>(*ledger);
                                      });
  }
  // The bridge goes first, while the driver state, the ledger and the capture it reports to are
  // still there.
  void TearDown() override { bridge.reset(); }

  // Dispatches a request and unpacks the one reply kind the test expects. Another kind is recorded
  // as a failure and a default Reply returned, so the test goes on instead of ending in the
  // exception std::get would throw.
  template <typename Reply>
  Reply call(const Request& request) {
    Response response = bridge->dispatch(request);
    EXPECT_TRUE(std::holds_alternative<Reply>(response)) << "reply " << case_name(response);
    return std::holds_alternative<Reply>(response) ? std::get<Reply>(response) : Reply{};
  }

  // Expects success, so a test of a refused Open has to use call() and look at the whole reply.
  std::uint32_t open(OpenBy by = open_by::Index{0}) {
    auto opened = call<resp::Opened>(req::Open{by});
    EXPECT_EQ(opened.status, FT_OK);
    return opened.h;
  }

  // Asking does not take bytes out of the queue, so this can be polled until a count is reached.
  std::uint32_t queued(std::uint32_t h) { return call<resp::Queue>(req::GetQueueStatus{h}).rx; }

  // Declared before the other members, so it is made first and destroyed last: standard error is
  // already captured when SetUp builds the bridge.
  StderrCapture capture;
  std::shared_ptr<FakeDriverState> driver = std::make_shared<FakeDriverState>();
  std::shared_ptr<SleepLedger> sleep = std::make_shared<SleepLedger>();
  std::unique_ptr<Bridge> bridge;
};

TEST_F(DeviceTable, ReadTakesQueuedBytesWithinItsLengthAndWaitLimits) {
  const auto h = open();
  driver->port("FT1234")->feed("0123456789");
  // feed() only puts bytes in the port. Waiting until all ten are queued keeps the checks below
  // from depending on how fast the reader runs.
  ASSERT_TRUE(eventually([&] { return queued(h) == 10; }));

  // A Read that waited would take its whole wait; one that answers at once
  // is only ever held up by the machine's load.
  auto start = Clock::now();
  auto first = call<resp::Data>(req::Read{h, 4, 1000});
  EXPECT_EQ(first.status, FT_OK);
  EXPECT_EQ(std::string(first.data.begin(), first.data.end()), "0123");
  EXPECT_LT(ms_since(start), 1000) << "queued bytes are taken at once";

  start = Clock::now();
  auto none = call<resp::Data>(req::Read{h, 0, 1000});
  EXPECT_EQ(none.status, FT_OK);
  EXPECT_TRUE(none.data.empty());
  EXPECT_LT(ms_since(start), 1000) << "a Read of 0 bytes answers at once";

  // Fewer bytes than wanted: the wait runs out (at most 1000 ms, whatever
  // was asked) and hands over what there is.
  start = Clock::now();
  // Six bytes are left of the ten, so a Read of 100 cannot be filled and has to run out its wait.
  // The bounds leave slack on both sides: 900 lies just under the cap of 1000 ms, and 4000 well
  // under the 5000 asked for.
  auto rest = call<resp::Data>(req::Read{h, 100, 5000});
  const auto waited = ms_since(start);
  EXPECT_EQ(std::string(rest.data.begin(), rest.data.end()), "456789");
  EXPECT_GE(waited, 900);
  EXPECT_LT(waited, 4000) << "the 5000 ms asked for are capped";

  const auto big = pattern(70'000);
  driver->port("FT1234")->feed(big);
  ASSERT_TRUE(eventually([&] { return queued(h) == 70'000; }));
  // Of 70,000 queued bytes and 100,000 wanted, one Read hands over 65,536 and leaves 4,464 behind.
  // The wait of 0 shows that the size is a cap and not a matter of time.
  auto capped = call<resp::Data>(req::Read{h, 100'000, 0});
  ASSERT_EQ(capped.data.size(), 65'536u);
  EXPECT_TRUE(std::equal(capped.data.begin(), capped.data.end(), big.begin()));
}

TEST_F(DeviceTable, ReadWakesAsSoonAsTheWantedBytesArrive) {
  const auto h = open();
  auto start = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return call<resp::Data>(req::Read{h, 5, 1000}); });
  // Gives the Read time to start waiting. Should the bytes come first after all, the checks still
  // hold, but the wake-up is not exercised.
  std::this_thread::sleep_for(50ms);
  driver->port("FT1234")->feed("hello");
  auto got = pending.get();
  EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "hello");
  EXPECT_LT(ms_since(start), 1000) << "woken by the bytes, not by its time-out";
}

TEST_F(DeviceTable, WriteOfMoreThan64KiBIsRefusedWithoutTouchingThePort) {
  const auto h = open();
  auto port = driver->port("FT1234");
  // Counted after the open, so calls made while opening do not matter; only the difference does.
  const int calls_before = port->calls();

  // One byte over the limit is refused whole, with n = 0, and not cut down to 65,536. The bytes
  // 0x55 would show up in `written` below if a part had been sent.
  auto refused = call<resp::Wrote>(req::Write{h, std::vector<std::uint8_t>(65'537, 0x55)});
  EXPECT_EQ(refused.status, FT_INVALID_PARAMETER);
  EXPECT_EQ(refused.n, 0u);
  EXPECT_EQ(port->calls(), calls_before);

  auto accepted = call<resp::Wrote>(req::Write{h, pattern(65'536)});
  EXPECT_EQ(accepted.status, FT_OK);
  EXPECT_EQ(accepted.n, 65'536u);
  std::lock_guard lock(port->mutex);
  EXPECT_EQ(port->written, pattern(65'536));
}

TEST_F(DeviceTable, FullQueueKeepsTheOldestBytesAndLogsTheDropOnce) {
  const auto h = open();
  const auto flood = pattern(300'000);
  driver->port("FT1234")->feed(flood);
  // An empty port means the reader goes on taking bytes when the queue is full and discards the
  // excess. Of 300,000 bytes 262,144 fit, so 37,856 are dropped.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(driver->port("FT1234")->mutex);
    return driver->port("FT1234")->incoming.empty();
  }));
  // A second batch for a queue that is already full: it must leave the queued bytes alone and add
  // no second log line.
  driver->port("FT1234")->feed(pattern(10'000));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(driver->port("FT1234")->mutex);
    return driver->port("FT1234")->incoming.empty();
  }));
  EXPECT_EQ(queued(h), 262'144u);

  std::vector<std::uint8_t> drained;
  // Four Reads of 65,536 empty the queue. The ASSERT inside also ends the loop should the queue
  // hold less, as empty replies would otherwise keep it going for ever.
  while (drained.size() < 262'144) {
    auto got = call<resp::Data>(req::Read{h, 65'536, 0});
    ASSERT_FALSE(got.data.empty());
    drained.insert(drained.end(), got.data.begin(), got.data.end());
  }
  EXPECT_TRUE(std::equal(drained.begin(), drained.end(), flood.begin()));

  int drop_lines = 0;
  for (const auto& line : capture.lines())
    if (line == "bridge: RX buffer full, dropping data (NSP not reading)") ++drop_lines;
  EXPECT_EQ(drop_lines, 1);
}

TEST_F(DeviceTable, PurgeEmptiesOnlyTheSidesItNames) {
  const auto h = open();
  auto port = driver->port("FT1234");
  port->feed("stale bytes");
  ASSERT_TRUE(eventually([&] { return queued(h) == 11; }));

  // In the mask, 1 names the receive side and 2 the transmit side. Mask 2 thus reaches the port as
  // (false, true) and mask 1 as (true, false), which the recorded purges confirm below.
  EXPECT_EQ(call<resp::Status>(req::Purge{h, 2}).status, FT_OK);
  EXPECT_EQ(queued(h), 11u) << "a transmit purge keeps what was received";

  EXPECT_EQ(call<resp::Status>(req::Purge{h, 1}).status, FT_OK);
  EXPECT_EQ(queued(h), 0u);
  std::lock_guard lock(port->mutex);
  ASSERT_EQ(port->purges.size(), 2u);
  EXPECT_EQ(port->purges[0], std::make_pair(false, true));
  EXPECT_EQ(port->purges[1], std::make_pair(true, false));
}

TEST_F(DeviceTable, BytesReadBeforeAReceivePurgeNeverReachTheQueue) {
  const auto h = open();
  auto port = driver->port("FT1234");
  {
    std::lock_guard lock(port->mutex);
    // The next read stops inside read_chunk before it takes any bytes. The fake waits on its
    // condition variable there, which frees the state's mutex, so the test can still feed the
    // port.
    port->hold_reads = true;
  }
  ASSERT_TRUE(port->wait_for_held_reader());
  port->feed("stale");  // the read in progress will hand these over

  // Runs on its own thread because the held read has the port lock. A purge made from here could
  // wait for that read while the release that ends it is still to come.
  auto purge = std::async(std::launch::async, [&] { return call<resp::Status>(req::Purge{h, 1}); });
  std::this_thread::sleep_for(20ms);
  port->release_reads();
  EXPECT_EQ(purge.get().status, FT_OK);

  // Leaves time for bytes of the old read to turn up late, since a count taken at once could miss
  // them.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queued(h), 0u);
  port->feed("fresh");
  auto got = call<resp::Data>(req::Read{h, 5, 1000});
  EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "fresh");
}

TEST_F(DeviceTable, FiftyReadFailuresInARowMeanTheDeviceIsGone) {
  const auto h = open();
  auto port = driver->port("FT1234");
  port->feed("abc");
  // The bytes have to be queued before the failures start, as a failing fake port returns its
  // error without handing anything over.
  ASSERT_TRUE(eventually([&] { return queued(h) == 3; }));
  {
    std::lock_guard lock(port->mutex);
    port->failing = true;
  }
  // A single failed read does not change the status, so this polls until the run of failures is
  // long enough.
  ASSERT_TRUE(eventually([&] { return call<resp::Queue>(req::GetQueueStatus{h}).status == FT_IO_ERROR; }));
  {
    std::lock_guard lock(port->mutex);
    // Only a lower bound, since read_calls also counts the reads that succeeded earlier and any
    // made after the fiftieth failure.
    EXPECT_GE(port->read_calls, 50);
  }

  // What was received before the loss is still delivered, with FT_OK and only three of the ten
  // bytes wanted. The error comes with the next Read, once the queue is empty.
  auto queued_bytes = call<resp::Data>(req::Read{h, 10, 1000});
  EXPECT_EQ(queued_bytes.status, FT_OK);
  EXPECT_EQ(std::string(queued_bytes.data.begin(), queued_bytes.data.end()), "abc");
  auto start = Clock::now();
  auto after = call<resp::Data>(req::Read{h, 10, 1000});
  EXPECT_EQ(after.status, FT_IO_ERROR);
  EXPECT_TRUE(after.data.empty());
  EXPECT_LT(ms_since(start), 1000) << "a gone device does not make readers wait";
  EXPECT_EQ(call<resp::DeviceStatus>(req::GetStatus{h}).status, FT_IO_ERROR);
  EXPECT_EQ(bridge->open_count(), 1u) << "the handle stays open until it is closed";

  const auto lines = capture.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "bridge: USB read keeps failing; treating device as unplugged"), 1);
}

TEST_F(DeviceTable, GetStatusReportsEventsOnceAndCountsQueuedBytes) {
  const auto h = open();
  driver->port("FT1234")->feed("xyz");
  ASSERT_TRUE(eventually([&] { return queued(h) == 3; }));
  // Reporting the events clears them, while the byte count stays: the second call still says 3 but
  // has no event left.
  auto first = call<resp::DeviceStatus>(req::GetStatus{h});
  EXPECT_EQ(first, (resp::DeviceStatus{FT_OK, 3, 0, kEventRxData}));
  auto second = call<resp::DeviceStatus>(req::GetStatus{h});
  EXPECT_EQ(second, (resp::DeviceStatus{FT_OK, 3, 0, 0}));
}

TEST_F(DeviceTable, WaitEventReturnsOnNewDataOrAModemChange) {
  const auto h = open();
  auto port = driver->port("FT1234");

  auto start = Clock::now();
  // The caller passes the sequence number and modem lines it last saw, and the call waits only
  // while both still match. Here 77 differs from the actual 0, so the reply comes at once and
  // carries the current number to wait on next.
  auto at_once = call<resp::Event>(req::WaitEvent{h, 77, 0, 1000});
  EXPECT_LT(ms_since(start), 1000) << "a stale rx_seq answers at once";
  EXPECT_EQ(at_once, (resp::Event{FT_OK, 0, 0, 0}));

  start = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return call<resp::Event>(req::WaitEvent{h, 0, 0, 1000}); });
  std::this_thread::sleep_for(50ms);
  port->feed("d");
  auto data = pending.get();
  EXPECT_EQ(data.status, FT_OK);
  // The arrival moved the sequence from 0 to 1, and the next waits pass 1 for that reason; with 0
  // they would return at once.
  EXPECT_EQ(data.rx_seq, 1u);
  EXPECT_EQ(data.rx, 1u);
  EXPECT_LT(ms_since(start), 1000) << "woken by the bytes, not by its time-out";

  // WaitEvent turned on the reader's modem poll; a change of lines wakes it.
  {
    std::lock_guard lock(port->mutex);
    port->modem = 0x30;
  }
  auto modem = call<resp::Event>(req::WaitEvent{h, 1, 0, 1000});
  EXPECT_EQ(modem.modem, 0x30u);
  // Events add up until a GetStatus collects them, so the byte received earlier is reported
  // together with the modem change.
  EXPECT_EQ(call<resp::DeviceStatus>(req::GetStatus{h}).events, kEventRxData | kEventModemChanged);

  start = Clock::now();
  // Sequence and lines both match the current state, so nothing ends this wait but the cap.
  auto quiet = call<resp::Event>(req::WaitEvent{h, 1, 0x30, 5000});
  EXPECT_EQ(quiet.status, FT_OK);
  EXPECT_GE(ms_since(start), 900);
  EXPECT_LT(ms_since(start), 4000) << "the 5000 ms asked for are capped";
}

TEST_F(DeviceTable, ADeviceOpenOrBeingOpenedIsFlaggedAndCannotBeOpenedTwice) {
  {
    std::lock_guard lock(driver->mutex);
    driver->hold_opens = true;
  }
  auto first = std::async(std::launch::async, [&] { return call<resp::Opened>(req::Open{open_by::Serial{"FT1234"}}); });
  // The first Open must be inside the driver before the second is tried, or the two could change
  // places.
  ASSERT_TRUE(driver->wait_for_waiting_open());

  // The refusal has to come from the bridge's own record of opens in progress: an Open passed on
  // to the driver would stop at the same hold and never answer.
  EXPECT_EQ(call<resp::Opened>(req::Open{open_by::Index{0}}), (resp::Opened{FT_DEVICE_NOT_OPENED, 0}));
  auto listed = call<resp::Devices>(req::ListDevices{}).devices;
  ASSERT_EQ(listed.size(), 2u);
  // The fake lists its devices with flags 2, and the bridge adds 1 for a device that is open or
  // being opened, giving 3. After the Close below it is 2 again.
  EXPECT_EQ(listed[0].flags, 3u);
  EXPECT_EQ(listed[1].flags, 2u);

  driver->release_opens();
  auto opened = first.get();
  EXPECT_EQ(opened.status, FT_OK);
  EXPECT_EQ(call<resp::Opened>(req::Open{open_by::Location{16}}), (resp::Opened{FT_DEVICE_NOT_OPENED, 0}));
  EXPECT_EQ(call<resp::Devices>(req::ListDevices{}).devices[0].flags, 3u);

  EXPECT_EQ(call<resp::Status>(req::Close{opened.h}).status, FT_OK);
  EXPECT_EQ(call<resp::Devices>(req::ListDevices{}).devices[0].flags, 2u);
}

TEST_F(DeviceTable, OpenFindsItsEntryByEachKindOfName) {
  driver->set_devices({testing::elite_info("FT1234", 16, "Haltech Elite 750"),
                       testing::elite_info("ABCDEFGHIJKLMNOPA", 32, "Haltech Elite 2500"),
                       testing::elite_info("QRSTUVWXYZ", 48, "Haltech Elite 1500")});
  // The 15-character serial stands for a 17-character one: its first 14 characters,
  // ABCDEFGHIJKLMN, followed by its last, A. FT12345 must not find FT1234, so a listed serial that
  // merely begins the name is no match. Index 3 is one past the end of the three entries.
  struct Case {
    OpenBy by;
    std::uint32_t status;
    std::string serial;
  } cases[] = {
      {open_by::Index{2}, FT_OK, "QRSTUVWXYZ"},
      {open_by::Index{3}, FT_DEVICE_NOT_FOUND, ""},
      {open_by::Serial{"ABCDEFGHIJKLMNA"}, FT_OK, "ABCDEFGHIJKLMNOPA"},
      {open_by::Serial{"FT12345"}, FT_DEVICE_NOT_FOUND, ""},
      {open_by::Description{"Haltech Elite 750"}, FT_OK, "FT1234"},
      {open_by::Location{99}, FT_DEVICE_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    auto opened = call<resp::Opened>(req::Open{c.by});
    EXPECT_EQ(opened.status, c.status) << case_name(c.by);
    if (opened.status != FT_OK) {
      EXPECT_EQ(opened.h, 0u);
      continue;
    }
    // Open returns only a handle, so the device behind it is asked for to see which entry was
    // chosen.
    EXPECT_EQ(call<resp::Info>(req::GetDeviceInfo{opened.h}).info.serial, c.serial);
    call<resp::Status>(req::Close{opened.h});
  }
}

TEST_F(DeviceTable, AFailedOpenPassesTheBackendStatusAndCanBeRetried) {
  driver->open_failure = FT_DEVICE_NOT_OPENED;
  EXPECT_EQ(call<resp::Opened>(req::Open{open_by::Index{0}}), (resp::Opened{FT_DEVICE_NOT_OPENED, 0}));
  EXPECT_FALSE(bridge->holds_sleep_assertion());
  driver->open_failure = FT_OK;
  // The failed attempt must have taken back its mark of an open in progress, or this retry would
  // be refused as a device already in use.
  EXPECT_EQ(call<resp::Opened>(req::Open{open_by::Index{0}}).status, FT_OK);
}

TEST_F(DeviceTable, HandlesStartAtOneWrapToOneAndSkipHandlesStillOpen) {
  EXPECT_EQ(open(open_by::Index{0}), 1u);
  // Moves the counter to its last value. The next handle is 0xFFFFFFFF, after which the counter
  // passes over 0, the handle a failed Open returns, and comes to 1. That still belongs to the
  // first device, so the following Open gets 2.
  bridge->set_next_handle(0xFFFFFFFF);
  EXPECT_EQ(open(open_by::Index{1}), 0xFFFFFFFFu);
  call<resp::Status>(req::Close{0xFFFFFFFF});
  // Handle 1 is still open when the counter comes round to it again.
  driver->set_devices({testing::elite_info("FT1234", 16), testing::elite_info("FT5678", 32),
                       testing::elite_info("FT9999", 48)});
  EXPECT_EQ(open(open_by::Index{1}), 2u);
  EXPECT_EQ(open(open_by::Index{2}), 3u);
  EXPECT_EQ(call<resp::Info>(req::GetDeviceInfo{1}).info.serial, "FT1234");
}

TEST_F(DeviceTable, EachOpenDeviceIsReadByAThreadNamedForItsHandle) {
  // Linux lists each thread of the process under /proc/self/task, with its name in the file comm.
  // The directory comes in no fixed order, hence the sort before comparing.
  auto reader_threads = [] {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name.rfind("rx-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto a = open(open_by::Index{0});
  const auto b = open(open_by::Index{1});
  EXPECT_TRUE(eventually([&] { return reader_threads() == std::vector<std::string>{"rx-1", "rx-2"}; }));
  call<resp::Status>(req::Close{a});
  // The reader holds a share of its device, so a port already released
  // means the Close joined it.
  EXPECT_TRUE(driver->port("FT1234")->port_dropped()) << "closing joins the reader";
  EXPECT_FALSE(driver->port("FT5678")->port_dropped());
  // A joined thread may stay listed for a moment while the kernel reaps it.
  EXPECT_TRUE(eventually([&] { return reader_threads() == std::vector<std::string>{"rx-" + std::to_string(b)}; }))
      << "the closed device's reader is gone";
}

TEST_F(DeviceTable, TheSleepAssertionIsHeldWhileAnyDeviceIsOpen) {
  // An assertion that cannot be had does not stop the device from opening; open() itself checks
  // for FT_OK.
  sleep->refuse = true;
  const auto a = open(open_by::Index{0});
  EXPECT_FALSE(bridge->holds_sleep_assertion());
  call<resp::Status>(req::Close{a});

  sleep->refuse = false;
  const auto b = open(open_by::Index{0});
  const auto c = open(open_by::Index{1});
  EXPECT_TRUE(bridge->holds_sleep_assertion());
  // The second device shares the assertion taken for the first. Closing one of them keeps it held,
  // and closing the last lets it go.
  EXPECT_EQ(sleep->taken.load(), 1);
  call<resp::Status>(req::Close{b});
  EXPECT_EQ(sleep->held.load(), 1);
  call<resp::Status>(req::Close{c});
  EXPECT_EQ(sleep->held.load(), 0);
  EXPECT_FALSE(bridge->holds_sleep_assertion());
}

TEST_F(DeviceTable, CloseAllClosesEveryDeviceAndSaysSo) {
  const auto a = open(open_by::Index{0});
  const auto b = open(open_by::Index{1});
  bridge->close_all();

  EXPECT_EQ(bridge->open_count(), 0u);
  EXPECT_EQ(sleep->held.load(), 0);
  EXPECT_TRUE(driver->port("FT1234")->dropped);
  EXPECT_TRUE(driver->port("FT5678")->dropped);
  EXPECT_EQ(call<resp::Data>(req::Read{a, 1, 0}), (resp::Data{FT_INVALID_HANDLE, {}}));
  EXPECT_EQ(call<resp::Status>(req::Close{b}).status, FT_INVALID_HANDLE);

  std::vector<std::string> closed;
  for (const auto& line : capture.event_lines())
    if (line.find("\"event\":\"closed\"") != std::string::npos) closed.push_back(line);
  ASSERT_EQ(closed.size(), 2u);
  // The order in which the devices are closed is not part of the check; sorted, the line with
  // FT1234 comes first, as the text before the serial is the same.
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed[0],
            "HALTECH_BRIDGE_EVENT "
            "{\"event\":\"closed\",\"kind\":\"elite\",\"model\":\"Haltech Elite 2500\",\"serial\":\"FT1234\","
            "\"detail\":\"\"}");
}

// A Write that waits long for the device (as on USB) holds the port lock and
// its share of the device; the Close must not wait for it, but the port stays
// open until it ends.
TEST_F(DeviceTable, AnOpenAfterACloseWaitsForTheRequestStillHoldingThePort) {
  const auto h = open();
  auto port = driver->port("FT1234");
  {
    std::lock_guard lock(port->mutex);
    port->hold_writes = true;
  }
  // Dispatched from another thread because it stays inside the port until release_writes().
  auto write = std::async(std::launch::async, [&] { return call<resp::Wrote>(req::Write{h, {1, 2, 3}}); });
  ASSERT_TRUE(port->wait_for_held_writer());

  // The Write stays held until the test lets it go, so a Close that waited
  // for it would never return.
  auto closing = std::async(std::launch::async, [&] { return call<resp::Status>(req::Close{h}); });
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready)
      << "the reader waits for the port behind the Write, yet sees the close";
  EXPECT_EQ(closing.get().status, FT_OK);
  // The Close has answered, but the Write still owns a share of the device, so the port object
  // lives on.
  EXPECT_FALSE(port->port_dropped());

  auto reopen = std::async(std::launch::async, [&] { return call<resp::Opened>(req::Open{open_by::Index{0}}); });
  // A second port on the same device must not exist beside the old one, so the Open waits for the
  // old one to go instead of failing.
  EXPECT_EQ(reopen.wait_for(100ms), std::future_status::timeout) << "the old port is still open";
  port->release_writes();
  EXPECT_EQ(write.get(), (resp::Wrote{FT_OK, 3}));
  EXPECT_EQ(reopen.get().status, FT_OK);
  // Both ports of this serial use one state, and a new port does not clear `dropped`, so the flag
  // tells that the old one was destroyed even though the device is open again.
  EXPECT_TRUE(port->port_dropped());
}

TEST_F(DeviceTable, CloseAllDropsEachPortInItsTurnAndWaitsForTheOnesStillHeld) {
  const auto held = open(open_by::Index{0});
  open(open_by::Index{1});
  auto held_port = driver->port("FT1234");
  auto free_port = driver->port("FT5678");
  {
    std::lock_guard lock(held_port->mutex);
    held_port->hold_writes = true;
  }
  auto write = std::async(std::launch::async, [&] { return call<resp::Wrote>(req::Write{held, {9}}); });
  ASSERT_TRUE(held_port->wait_for_held_writer());

  auto closing = std::async(std::launch::async, [&] { bridge->close_all(); });
  // The free port has to close although the other is stuck behind its Write, so one busy device
  // does not hold up the rest.
  EXPECT_TRUE(eventually([&] { return free_port->port_dropped(); }));
  // Reopened while close_all is still running on the other thread. A refused Open would give
  // handle 0.
  EXPECT_NE(open(open_by::Index{1}), 0u) << "a device whose port is closed opens again at once";
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "close_all returns once the ports are closed";
  held_port->release_writes();
  write.get();
  EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(held_port->port_dropped());
}

TEST_F(DeviceTable, AReaderWaitingOnAClosedDeviceWakesWithInvalidHandle) {
  const auto h = open();
  // No bytes are fed, so only the Close or the time-out can end this Read.
  auto pending = std::async(std::launch::async, [&] { return call<resp::Data>(req::Read{h, 10, 1000}); });
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  call<resp::Status>(req::Close{h});
  EXPECT_EQ(pending.get().status, FT_INVALID_HANDLE);
  // Begun 50 ms or more before the Close, a Read left to its time-out would
  // end 950 ms after it at the latest.
  EXPECT_LT(ms_since(start), 900) << "woken by the close, not by its time-out";
}

TEST_F(DeviceTable, APhysicalDeviceIsAttachedOnceAndDetachedOnce) {
  // The two interfaces are listed as NX42A and NX42B but count as one device, reported with the
  // serial NX42 and a model name without the interface letter.
  auto devices = testing::nexus_pair("NX42");
  devices.push_back(testing::elite_info("FT1234", 32));
  driver->set_devices(devices);
  bridge->list_devices();
  bridge->list_devices();
  // The remaining device moves from location 32 to 16 in the same step. That must produce no
  // event, which the count of three confirms: a device is known by its serial here, not by its
  // place.
  driver->set_devices({testing::elite_info("FT1234", 16)});
  bridge->list_devices();

  auto events = capture.event_lines();
  ASSERT_EQ(events.size(), 3u);
  // Both attachments come from the same scan, so only these two are sorted; the detachment has to
  // stay last.
  std::sort(events.begin(), events.begin() + 2);
  EXPECT_EQ(events[0],
            "HALTECH_BRIDGE_EVENT {\"event\":\"attached\",\"kind\":\"elite\",\"model\":\"Haltech Elite "
            "2500\",\"serial\":\"FT1234\",\"detail\":\"\"}");
  EXPECT_EQ(events[1],
            "HALTECH_BRIDGE_EVENT {\"event\":\"attached\",\"kind\":\"nexus\",\"model\":\"Haltech "
            "Nexus\",\"serial\":\"NX42\",\"detail\":\"\"}");
  EXPECT_EQ(events[2],
            "HALTECH_BRIDGE_EVENT {\"event\":\"detached\",\"kind\":\"nexus\",\"model\":\"Haltech "
            "Nexus\",\"serial\":\"NX42\",\"detail\":\"\"}");
}

TEST_F(DeviceTable, OpenAndCloseAreReportedWithTheListedEntry) {
  const auto h = open(open_by::Index{1});
  call<resp::Status>(req::Close{h});
  auto events = capture.event_lines();
  // The test never asks for a list itself, yet the attachments are reported before the open, so
  // the events of interest are at positions 2 and 3.
  ASSERT_EQ(events.size(), 4u);  // two attached, then opened and closed
  EXPECT_EQ(events[2],
            "HALTECH_BRIDGE_EVENT {\"event\":\"opened\",\"kind\":\"elite\",\"model\":\"Haltech Elite "
            "2500\",\"serial\":\"FT5678\",\"detail\":\"\"}");
  EXPECT_EQ(events[3],
            "HALTECH_BRIDGE_EVENT {\"event\":\"closed\",\"kind\":\"elite\",\"model\":\"Haltech Elite "
            "2500\",\"serial\":\"FT5678\",\"detail\":\"\"}");
}

TEST_F(DeviceTable, RequestsOnAHandleThatIsNotOpenChangeNothing) {
  const auto h = open();
  const int calls_before = driver->port("FT1234")->calls();
  // The only handle given out is h, so this one belongs to no device.
  const std::uint32_t other = h + 41;
  const Request requests[] = {
      req::Read{other, 10, 10},     req::Write{other, {1, 2}},   req::GetQueueStatus{other},
      req::GetStatus{other},        req::GetModemStatus{other},  req::WaitEvent{other, 0, 0, 10},
      req::SetBaudRate{other, 9600}, req::Purge{other, 3},        req::StopInTask{other},
      req::GetDeviceInfo{other},    req::ReadEe{other, 1},       req::Close{other},
  };
  // The whole reply is compared, so each request has to be answered with its own reply kind
  // carrying the error and not with a plain status.
  for (const auto& r : requests) EXPECT_EQ(bridge->dispatch(r), invalid_handle_reply(r)) << case_name(r);
  EXPECT_EQ(driver->port("FT1234")->calls(), calls_before);
  // Hello names no handle; dispatch answers it with FT_OTHER_ERROR whatever token it carries here.
  EXPECT_EQ(bridge->dispatch(req::Hello{2, "token"}), Response{resp::Hello{FT_OTHER_ERROR}});
}

TEST_F(DeviceTable, PortRequestsPassTheirFieldsAndResults) {
  const auto h = open();
  auto port = driver->port("FT1234");
  EXPECT_EQ(call<resp::Status>(req::SetBaudRate{h, 250'000}).status, FT_OK);
  EXPECT_EQ(port->baud, 250'000u);
  EXPECT_EQ(call<resp::Status>(req::SetBaudRate{h, 0}).status, FT_INVALID_BAUD_RATE);
  EXPECT_EQ(call<resp::Value>(req::GetLatency{h}), (resp::Value{FT_OK, 16}));
  // The fake answers 0x1000 plus the offset, so 0x1003 shows that the 3 reached the port and the
  // result came back unchanged.
  EXPECT_EQ(call<resp::Value>(req::ReadEe{h, 3}), (resp::Value{FT_OK, 0x1003}));
  EXPECT_EQ(call<resp::Info>(req::GetDeviceInfo{h}), (resp::Info{FT_OK, testing::elite_info("FT1234", 16)}));

  const int calls_before = port->calls();
  // Each row has one field out of range: 9 data bits, stop value 1, parity 5, then 6 data bits.
  // The unchanged call count shows they are refused before the port is asked, and the valid 7, 2,
  // 4 afterwards adds exactly one call.
  for (auto [bits, stop, parity] : {std::tuple{9, 0, 0}, {8, 1, 0}, {8, 0, 5}, {6, 0, 0}}) {
    auto reply = call<resp::Status>(req::SetDataCharacteristics{h, static_cast<std::uint8_t>(bits),
                                                                static_cast<std::uint8_t>(stop),
                                                                static_cast<std::uint8_t>(parity)});
    EXPECT_EQ(reply.status, FT_INVALID_PARAMETER) << bits << "/" << stop << "/" << parity;
  }
  EXPECT_EQ(port->calls(), calls_before);
  EXPECT_EQ(call<resp::Status>(req::SetDataCharacteristics{h, 7, 2, 4}).status, FT_OK);
  EXPECT_EQ(port->calls(), calls_before + 1);
}

TEST_F(DeviceTable, StopInTaskHoldsReceivingUntilRestartInTask) {
  const auto h = open();
  EXPECT_EQ(call<resp::Status>(req::StopInTask{h}).status, FT_OK);
  // Once StopInTask has answered, the reader takes nothing more.
  driver->port("FT1234")->feed("later");
  // Far longer than a running reader needs to fetch five bytes, so an empty queue means it is
  // paused.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queued(h), 0u);
  EXPECT_EQ(call<resp::Status>(req::RestartInTask{h}).status, FT_OK);
  // The bytes stayed in the port during the pause and arrive afterwards, so stopping loses
  // nothing.
  EXPECT_TRUE(eventually([&] { return queued(h) == 5; }));
}

TEST(SleepAssertionWithoutSystemBus, IsNotTakenAndOpensStillSucceed) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  StderrCapture capture;
  // The bus address set above leads to no socket, so the real acquire has to fail. It returns null
  // and logs the first of the two lines counted below.
  EXPECT_EQ(SleepAssertion::acquire(kSessionAssertionName), nullptr);

  auto driver = std::make_shared<FakeDriverState>();
  driver->set_devices({testing::elite_info("FT1234")});
  // Built without an acquirer, unlike the fixture's bridge, so opening a device tries the system's
  // own sleep assertion and logs the second failure.
  Bridge bridge(std::make_unique<FakeDriver>(driver));
  auto opened = std::get<resp::Opened>(bridge.dispatch(req::Open{open_by::Index{0}}));
  EXPECT_EQ(opened.status, FT_OK);
  EXPECT_FALSE(bridge.holds_sleep_assertion());
  bridge.close_all();

  int failures = 0;
  for (const auto& line : capture.lines())
    if (line.rfind("linkwell: logind Inhibit failed (rc=-", 0) == 0 && line.back() == ')') ++failures;
  // One line from the direct acquire and one from the Open: the bridge tries once for the device
  // and does not repeat it when asked whether it holds an assertion or when closing.
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace linkwell
