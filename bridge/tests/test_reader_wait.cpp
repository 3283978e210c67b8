// A device's reader sleeps until input comes, with no limit of its own: what
// else it must see (a close, the bridge's end, a pause, the modem poll) wakes
// it, and a Read that finds too little queued sleeps until the reader has
// queued enough or its wait is over. The port here waits for input as a
// serial port does.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "bridge.h"
#include "test_device_support.h"

namespace linkwell {
namespace {

using namespace bridge_core;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeDriver;
using testing::FakeDriverState;
using testing::FakePortState;
using testing::StderrCapture;
using Clock = std::chrono::steady_clock;

using testing::kPrompt;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class ReaderWait : public ::testing::Test {
 protected:
  void SetUp() override {
    driver->set_devices({testing::elite_info("FT1234", 16), testing::elite_info("FT5678", 32)});
    for (const char* serial : {"FT1234", "FT5678"}) driver->port(serial)->waits_for_input = true;
    bridge = std::make_unique<Bridge>(std::make_unique<FakeDriver>(driver),
                                      [](std::string_view) { return std::unique_ptr<SleepAssertion>(); });
  }

  template <typename Reply>
  Reply call(const Request& request) {
    Response response = bridge->dispatch(request);
    EXPECT_TRUE(std::holds_alternative<Reply>(response)) << "reply " << case_name(response);
    return std::holds_alternative<Reply>(response) ? std::get<Reply>(response) : Reply{};
  }

  // Opens a device and returns once its reader waits for input.
  std::uint32_t open_waiting(const std::string& serial = "FT1234") {
    auto opened = call<resp::Opened>(req::Open{open_by::Serial{serial}});
    EXPECT_EQ(opened.status, FT_OK);
    EXPECT_TRUE(eventually([&] { return port(serial)->waits() >= 1; })) << "the reader never waited";
    return opened.h;
  }

  std::shared_ptr<FakePortState> port(const std::string& serial = "FT1234") { return driver->port(serial); }

  StderrCapture capture;
  std::shared_ptr<FakeDriverState> driver = std::make_shared<FakeDriverState>();
  std::unique_ptr<Bridge> bridge;
};

TEST_F(ReaderWait, AQuietDeviceLeavesItsReaderInOneWaitAndAReadTimesOutWithNothing) {
  const auto h = open_waiting();
  const auto start = Clock::now();
  auto none = call<resp::Data>(req::Read{h, 4, 300});
  const auto waited = ms_since(start);
  EXPECT_EQ(none.status, FT_OK);
  EXPECT_TRUE(none.data.empty());
  EXPECT_GE(waited, 290) << "the Read waits out its time";
  EXPECT_LT(waited, 1000);
  EXPECT_EQ(port()->waits(), 1) << "the reader looked for input again without any coming";

  const auto capped = Clock::now();
  call<resp::Data>(req::Read{h, 4, 5000});
  EXPECT_GE(ms_since(capped), 990) << "a Read waits at most 1000 ms";
  EXPECT_LT(ms_since(capped), 4000) << "the 5000 ms asked for are capped";
  EXPECT_EQ(port()->waits(), 1);
}

TEST_F(ReaderWait, AReadWaitingForItsBytesReturnsOnceTheReaderHasQueuedThemAll) {
  const auto h = open_waiting();
  const auto start = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return call<resp::Data>(req::Read{h, 6, 1000}); });
  port()->feed("abc");
  ASSERT_TRUE(eventually([&] { return call<resp::Queue>(req::GetQueueStatus{h}).rx == 3; }));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "three of six bytes do not end the Read";
  port()->feed("def");
  ASSERT_EQ(pending.wait_for(kPrompt), std::future_status::ready);
  auto got = pending.get();
  EXPECT_EQ(got.status, FT_OK);
  EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "abcdef");
  EXPECT_LT(ms_since(start), 1000) << "the Read ended on the bytes, not on its time";

  // Fewer than wanted when the time is up: what there is.
  port()->feed("gh");
  const auto partial_start = Clock::now();
  auto partial = call<resp::Data>(req::Read{h, 6, 200});
  EXPECT_GE(ms_since(partial_start), 190);
  EXPECT_EQ(std::string(partial.data.begin(), partial.data.end()), "gh");
}

TEST_F(ReaderWait, CloseWakesAWaitingReaderAtOnce) {
  const auto h = open_waiting();
  const auto start = Clock::now();
  EXPECT_EQ(call<resp::Status>(req::Close{h}).status, FT_OK);
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_TRUE(port()->port_dropped());
}

TEST_F(ReaderWait, CloseAllAndTheBridgesEndWakeEveryWaitingReader) {
  open_waiting("FT1234");
  open_waiting("FT5678");
  auto start = Clock::now();
  bridge->close_all();
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_TRUE(port("FT1234")->port_dropped());
  EXPECT_TRUE(port("FT5678")->port_dropped());

  open_waiting("FT1234");
  start = Clock::now();
  bridge.reset();
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST_F(ReaderWait, APauseHoldsBytesInThePortUntilTheRestart) {
  const auto h = open_waiting();
  EXPECT_EQ(call<resp::Status>(req::StopInTask{h}).status, FT_OK);
  port()->feed("held");
  auto none = call<resp::Data>(req::Read{h, 4, 200});
  EXPECT_TRUE(none.data.empty()) << "a paused reader takes nothing";
  EXPECT_EQ(call<resp::Status>(req::RestartInTask{h}).status, FT_OK);
  const auto start = Clock::now();
  auto got = call<resp::Data>(req::Read{h, 4, 1000});
  EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "held");
  EXPECT_LT(Clock::now() - start, kPrompt);

  // A pause while the reader waits, then a restart, without any input between.
  EXPECT_EQ(call<resp::Status>(req::StopInTask{h}).status, FT_OK);
  EXPECT_EQ(call<resp::Status>(req::RestartInTask{h}).status, FT_OK);
  port()->feed("more");
  auto after = call<resp::Data>(req::Read{h, 4, 1000});
  EXPECT_EQ(std::string(after.data.begin(), after.data.end()), "more");
}

TEST_F(ReaderWait, TheFirstWaitEventStartsTheModemPollOfAWaitingReader) {
  const auto h = open_waiting();
  port()->set_modem(0x30);
  const auto start = Clock::now();
  auto event = call<resp::Event>(req::WaitEvent{h, 0, 0, 1000});
  EXPECT_EQ(event.status, FT_OK);
  EXPECT_EQ(event.modem, 0x30u) << "the reader never polled the modem";
  EXPECT_LT(Clock::now() - start, kPrompt);

  // From then on the reader wakes for the poll, about every 40 ms.
  const int waits_before = port()->waits();
  port()->set_modem(0x10);
  auto next = call<resp::Event>(req::WaitEvent{h, event.rx_seq, 0x30, 1000});
  EXPECT_EQ(next.modem, 0x10u);
  // The poll's answer may come before the reader is back in its next wait.
  EXPECT_TRUE(eventually([&] { return port()->waits() > waits_before; }));
}

}  // namespace
}  // namespace linkwell
