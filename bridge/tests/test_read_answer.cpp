// A Read that finds too few bytes queued is left waiting with its device and
// answered by whichever comes first: the reader queuing enough bytes, its
// deadline (which its connection sees to), a close, or the device found gone.
// A purge empties the queue but ends no Read. Every Read is answered exactly
// once and no byte is lost or answered twice, however these race; and on a
// socket the answer reaches the client whole, even when the socket has no
// room for it at first.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "bridge_core/frame.h"
#include "bridge_core/io.h"
#include "net/read_answer.h"
#include "net/server.h"
#include "test_device_support.h"
#include "test_tty_support.h"
#include "tty/tty_port.h"

namespace linkwell {
namespace {

using namespace bridge_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
// An answer that came only at a Read's deadline is told from one that came
// with its bytes.
using testing::kPrompt;

// Lets bytes be joined and compared with string literals.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Keeps what it is given, as a connection would send it.
class RecordingSink final : public ReadSink {
 public:
  // Runs on the thread of whatever ended the Read, so the list is guarded. Every reply is kept,
  // not just the latest, so that a second answer to one Read would show up in replies().
  void deliver(resp::Data reply) override {
    {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(reply));
    }
    cv_.notify_all();
  }
  // Returns the first reply without removing it, or nothing if none came in time. A reply that
  // arrived before the call is found at once, because the predicate is checked before sleeping.
  std::optional<resp::Data> wait_for_reply(std::chrono::milliseconds within = kPrompt) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, within, [&] { return !replies_.empty(); })) return std::nullopt;
    return replies_.front();
  }
  // Returns a copy taken under the lock, so the caller may look at it while other threads still
  // deliver.
  std::vector<resp::Data> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<resp::Data> replies_;
};

// Runs a real Bridge over a fake driver with one device. Tests feed bytes into the fake port, the
// device's reader moves them to the queue, and a Read ends through its sink or through expire().
// The members are public because one test's table of endings reaches them through a ReadAnswer
// reference, which protected access would not allow from a derived test class.
class ReadAnswer : public ::testing::Test {
 public:
  void SetUp() override {
    driver->set_devices({testing::elite_info("FT1234", 16)});
    port()->waits_for_input = true;
    // The driver's state is shared with the fixture, so a test can still feed or break the port
    // after the Bridge owns the driver. The second argument yields a null assertion, so no test
    // keeps the machine awake.
    bridge = std::make_unique<Bridge>(std::make_unique<testing::FakeDriver>(driver),
                                      [](std::string_view) { return std::unique_ptr<SleepAssertion>(); });
  }

  std::uint32_t open() {
    auto opened = std::get<resp::Opened>(bridge->dispatch(req::Open{open_by::Serial{"FT1234"}}));
    EXPECT_EQ(opened.status, FT_OK);
    return opened.h;
  }

  // Starts a Read that must be left waiting.
  PendingRead start_waiting(const std::shared_ptr<ReadSink>& sink, std::uint32_t h, std::uint32_t len,
                            std::uint32_t wait_ms = 1000) {
    // If the Read was answered at once, the failure is recorded and an empty PendingRead returned,
    // so that the caller gets no exception from std::get.
    ReadStart start = bridge->start_read(req::Read{h, len, wait_ms}, sink);
    EXPECT_TRUE(std::holds_alternative<PendingRead>(start)) << "the Read was answered at once";
    return std::holds_alternative<PendingRead>(start) ? std::get<PendingRead>(start) : PendingRead{};
  }

  // A wait of 0 takes what is queued now and never leaves a Read waiting, so this can be called
  // when the queue may be empty.
  std::string drain(std::uint32_t h) {
    auto rest = std::get<resp::Data>(bridge->dispatch(req::Read{h, 65536, 0}));
    return text(rest.data);
  }

  bool queued(std::uint32_t h, std::uint32_t n) {
    // Fed bytes reach the queue on another thread, so the count is polled. It must equal n
    // exactly: a queue that holds more does not pass.
    return eventually([&] { return std::get<resp::Queue>(bridge->dispatch(req::GetQueueStatus{h})).rx == n; });
  }

  std::shared_ptr<testing::FakePortState> port() { return driver->port("FT1234"); }
  // Counts the reads made on the fake port. A change in it tells a test that the reader has woken.
  int read_calls() {
    std::lock_guard lock(port()->mutex);
    return port()->read_calls;
  }

  // Members are destroyed in reverse order, so the bridge goes first, while the driver state and
  // the capture of standard error still exist.
  testing::StderrCapture capture;
  std::shared_ptr<testing::FakeDriverState> driver = std::make_shared<testing::FakeDriverState>();
  std::unique_ptr<Bridge> bridge;
};

TEST_F(ReadAnswer, AReadThatNeedNotWaitIsAnsweredAtOnce) {
  const auto h = open();
  auto sink = std::make_shared<RecordingSink>();
  port()->feed("abcd");
  ASSERT_TRUE(queued(h, 4));
  struct Case {
    req::Read read;
    Response reply;
  };
  // The cases run in this order on one queue. The first takes "abc" of "abcd", the second takes
  // nothing, and the third asks for 4 but gets the "d" that is left. The last uses a handle that
  // was not opened.
  const Case cases[] = {
      {req::Read{h, 3, 1000}, resp::Data{FT_OK, {'a', 'b', 'c'}}},  // enough queued
      {req::Read{h, 0, 1000}, resp::Data{FT_OK, {}}},               // nothing wanted
      {req::Read{h, 4, 0}, resp::Data{FT_OK, {'d'}}},               // no wait: what there is
      {req::Read{h + 1, 4, 1000}, resp::Data{FT_INVALID_HANDLE, {}}},
  };
  for (const Case& c : cases) {
    ReadStart start = bridge->start_read(c.read, sink);
    ASSERT_TRUE(std::holds_alternative<Response>(start)) << "len " << c.read.len << " wait " << c.read.wait_ms;
    EXPECT_EQ(std::get<Response>(start), c.reply) << "len " << c.read.len << " wait " << c.read.wait_ms;
  }
  // An immediate answer is the return value of start_read; giving it to the sink as well would
  // answer the Read twice.
  EXPECT_TRUE(sink->replies().empty());
}

TEST_F(ReadAnswer, EachWayAWaitingReadEndsAnswersItOnce) {
  // Exactly one of the two replies is set in each case: either an event answers through the sink,
  // or the Read still waits and expire() hands its answer to the caller.
  struct Case {
    const char* name;
    std::uint32_t len;
    const char* queued_before;  // already queued when the Read starts
    std::function<void(ReadAnswer&, std::uint32_t h)> end;
    std::optional<resp::Data> sink_reply;    // what the sink is told, if it is
    std::optional<resp::Data> expire_reply;  // what the deadline finds, if it still waits
  };
  // With "ab" queued and 4 wanted, "cdef" completes the Read with "abcd" and leaves "ef" behind. A
  // close gives out the bytes already queued with FT_OK, and reports FT_INVALID_HANDLE only when
  // there are none.
  const std::vector<Case> cases = {
      {"the bytes come", 4, "ab", [](ReadAnswer& t, auto) { t.port()->feed("cdef"); },
       resp::Data{FT_OK, {'a', 'b', 'c', 'd'}}, std::nullopt},
      {"its time runs out", 4, "ab", [](ReadAnswer&, auto) {}, std::nullopt,
       resp::Data{FT_OK, {'a', 'b'}}},
      {"a close, with bytes queued", 4, "ab",
       [](ReadAnswer& t, std::uint32_t h) { t.bridge->dispatch(req::Close{h}); },
       resp::Data{FT_OK, {'a', 'b'}}, std::nullopt},
      {"a close", 4, "", [](ReadAnswer& t, std::uint32_t h) { t.bridge->dispatch(req::Close{h}); },
       resp::Data{FT_INVALID_HANDLE, {}}, std::nullopt},
      {"close_all", 4, "", [](ReadAnswer& t, auto) { t.bridge->close_all(); },
       resp::Data{FT_INVALID_HANDLE, {}}, std::nullopt},
      {"the device gone", 4, "",
       [](ReadAnswer& t, auto) {
         {
           // The flag is set under the port's lock and the waiters are notified afterwards, so a
           // reader asleep on the port wakes and sees it.
           std::lock_guard lock(t.port()->mutex);
           t.port()->failing = true;
         }
         t.port()->arrived.notify_all();
       },
       resp::Data{FT_IO_ERROR, {}}, std::nullopt},
      // A purge ends no Read: the bytes before it are gone, those after it answer.
      {"a purge, then bytes", 4, "ab",
       [](ReadAnswer& t, std::uint32_t h) {
         EXPECT_EQ(std::get<resp::Status>(t.bridge->dispatch(req::Purge{h, 1})).status, FT_OK);
         // The queue is seen empty before new bytes are fed, so the "wxyz" answer cannot contain
         // any of the old "ab".
         EXPECT_TRUE(t.queued(h, 0));
         t.port()->feed("wxyz");
       },
       resp::Data{FT_OK, {'w', 'x', 'y', 'z'}}, std::nullopt},
      {"a purge, then its time", 4, "ab",
       [](ReadAnswer& t, std::uint32_t h) { t.bridge->dispatch(req::Purge{h, 1}); }, std::nullopt,
       resp::Data{FT_OK, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = open();
    if (*c.queued_before) {
      port()->feed(c.queued_before);
      ASSERT_TRUE(queued(h, static_cast<std::uint32_t>(std::string(c.queued_before).size())));
    }
    auto sink = std::make_shared<RecordingSink>();
    PendingRead pending = start_waiting(sink, h, c.len);
    // Carries out the case's ending while the Read waits. For the case whose time runs out this
    // does nothing, and the expire() below stands for the deadline.
    c.end(*this, h);
    if (c.sink_reply) {
      // The 5 s only bound a failure; a reply that has come is returned at once.
      EXPECT_EQ(sink->wait_for_reply(5s), c.sink_reply);
    } else {
      EXPECT_FALSE(sink->wait_for_reply(50ms)) << "answered before its time";
    }
    // Returns the answer if this call ended the Read, or nothing if the sink was already given it.
    EXPECT_EQ(pending.expire(), c.expire_reply);
    EXPECT_EQ(pending.expire(), std::nullopt) << "a Read is answered once";
    EXPECT_LE(sink->replies().size(), 1u);
    // Each case opens the device afresh, so leftovers such as the "ef" of the first case must not
    // count in the next one's queue. Where the case closed the handle itself, the result of this
    // second close is not looked at.
    bridge->dispatch(req::Close{h});
    std::lock_guard lock(port()->mutex);
    // Reset only after the close, so the next case starts with a working device.
    port()->failing = false;
  }
}

TEST_F(ReadAnswer, WaitingReadsAreEachAnsweredWhenTheQueueHoldsWhatTheyWant) {
  const auto h = open();
  auto large = std::make_shared<RecordingSink>();
  auto small = std::make_shared<RecordingSink>();
  // The larger Read is started first, so a strict first-come order would hold the smaller one
  // back. "abc" gives "ab" to the small Read and leaves "c"; "defghi" then completes six bytes,
  // "cdefgh", and leaves "i".
  PendingRead large_read = start_waiting(large, h, 6);
  PendingRead small_read = start_waiting(small, h, 2);
  port()->feed("abc");
  EXPECT_EQ(small->wait_for_reply(), (resp::Data{FT_OK, {'a', 'b'}})) << "the smaller Read is not held back";
  EXPECT_FALSE(large->wait_for_reply(50ms));
  port()->feed("defghi");
  EXPECT_EQ(large->wait_for_reply(), (resp::Data{FT_OK, {'c', 'd', 'e', 'f', 'g', 'h'}}));
  EXPECT_EQ(drain(h), "i");
}

// The ends of a waiting Read, started together many times: exactly one
// answers it, and every byte fed is answered or still queued, once.
TEST_F(ReadAnswer, RacingEndsAnswerEachReadOnceAndLoseNoByte) {
  enum class Other { Bytes, Close };
  constexpr int kRounds = 150;
  for (Other other : {Other::Bytes, Other::Close}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(other == Other::Bytes ? "bytes" : "close") + " round " + std::to_string(round));
      const auto h = open();
      auto sink = std::make_shared<RecordingSink>();
      PendingRead pending = start_waiting(sink, h, 4);
      // Taken once the Read is waiting and before any byte is fed, as the mark from which the
      // reader's next wake-up is recognised.
      const int reads_before = read_calls();
      // Both threads meet here, so neither end gets a head start from the time it takes to create
      // a thread.
      std::latch start(2);
      auto racer = std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        if (other == Other::Bytes) {
          port()->feed("abcd");
        } else {
          bridge->dispatch(req::Close{h});
        }
      });
      start.arrive_and_wait();
      // Every other round the deadline comes as the reader takes the bytes,
      // rather than before it has woken.
      if (other == Other::Bytes && round % 2 == 1) {
        // Bounded, so that a reader that never wakes fails the round instead of hanging the test.
        const auto give_up = Clock::now() + 5s;
        while (read_calls() == reads_before && Clock::now() < give_up) std::this_thread::yield();
      }
      // A value means the deadline won and the sink must stay empty. No value means another end
      // has claimed the Read, though its reply may not have reached the sink yet, hence the wait
      // below.
      std::optional<resp::Data> expired = pending.expire();
      racer.get();
      std::optional<resp::Data> delivered;
      if (!expired) delivered = sink->wait_for_reply(5s);
      // Two unequal booleans: exactly one of the answers exists.
      ASSERT_NE(expired.has_value(), delivered.has_value()) << "answered twice or never";
      const resp::Data answer = expired ? *expired : *delivered;
      if (other == Other::Bytes) {
        // The deadline won: the bytes stay queued for the next Read.
        if (expired) {
          // The reader may not have moved the bytes yet. Without this wait the drain below could
          // run too early and report them lost.
          EXPECT_TRUE(queued(h, 4));
        }
        // This holds whoever won: the Read has "abcd" and the queue nothing, or the Read has
        // nothing and the queue has "abcd".
        EXPECT_EQ(text(answer.data) + drain(h), "abcd");
        EXPECT_EQ(answer.status, FT_OK);
        bridge->dispatch(req::Close{h});
      } else {
        EXPECT_TRUE(answer.data.empty());
        // An expired Read is a success with the bytes there are, here none, while a Read ended by
        // the close learns that its handle is gone.
        EXPECT_EQ(answer.status, expired ? FT_OK : FT_INVALID_HANDLE);
      }
      // Checked last, when the racer has finished and any reply has been waited for.
      EXPECT_EQ(sink->replies().size(), expired ? 0u : 1u);
    }
  }
}

TEST_F(ReadAnswer, BytesRacingACloseAnswerTheReadOnce) {
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto h = open();
    auto sink = std::make_shared<RecordingSink>();
    PendingRead pending = start_waiting(sink, h, 4);
    std::latch start(2);
    auto feeder = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      port()->feed("abcd");
    });
    start.arrive_and_wait();
    bridge->dispatch(req::Close{h});
    feeder.get();
    // The deadline is not used in this race, so either the reader or the close has to deliver.
    const std::optional<resp::Data> answer = sink->wait_for_reply(5s);
    ASSERT_TRUE(answer.has_value());
    const bool bytes_first = answer->status == FT_OK;
    // Only two answers are allowed: all four bytes with FT_OK, or none with FT_INVALID_HANDLE. A
    // mixture, such as FT_OK with two bytes, fails.
    const resp::Data expected = bytes_first ? resp::Data{FT_OK, {'a', 'b', 'c', 'd'}} : resp::Data{FT_INVALID_HANDLE, {}};
    EXPECT_EQ(*answer, expected);
    EXPECT_EQ(pending.expire(), std::nullopt);
    EXPECT_EQ(sink->replies().size(), 1u);
    std::lock_guard lock(port()->mutex);
    // Left in place, these bytes could be read by the next round's device and complete its Read
    // before the race begins.
    port()->incoming.clear();  // what the closed device never read
  }
}

// The connection's side, over a socket pair: the test holds the client's
// end, and a thread stands in for the connection answering one Read.
class ReadAnswerOnSocket : public ReadAnswer {
 protected:
  // Adds the socket pair to the fake device and wraps the bridge in a service. The wrapper counts
  // a Read only after start_read has returned it as waiting, so once waiting() succeeds, an event
  // the test causes is sure to find that Read.
  void SetUp() override {
    ReadAnswer::SetUp();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    bridge_fd = fds[0];
    client_fd = fds[1];
    service.dispatch = [this](const Request& r) { return bridge->dispatch(r); };
    service.start_read = [this](const req::Read& r, std::shared_ptr<ReadSink> sink) {
      ReadStart start = bridge->start_read(r, std::move(sink));
      if (std::holds_alternative<PendingRead>(start)) {
        // Locked only after the bridge call, so the fixture's mutex is never held while the bridge
        // works.
        std::lock_guard lock(mutex);
        ++reads_left_waiting;
      }
      return start;
    };
  }
  void TearDown() override {
    ::close(bridge_fd);
    ::close(client_fd);
  }

  // Answers `read` on the bridge's end in a thread of its own.
  std::future<bool> answer(req::Read read) {
    // Each call uses the fixture's one sink without a lock, so the future of one Read must be
    // ready before the next is started. A future from std::async also joins its thread when
    // destroyed, so the thread does not outlive the test body.
    return std::async(std::launch::async, [this, read] {
      bridge_core::SocketStream stream(bridge_fd);
      bridge_core::BufferedReader requests(stream);
      return answer_read(read, stream, requests, service, sink);
    });
  }
  // The count is a total since the fixture was set up, not the number waiting now: a test's second
  // waiting Read is awaited with 2, even though the first has long been answered.
  bool waiting(int reads) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return reads_left_waiting == reads;
    });
  }
  IoResult<Response> receive(std::chrono::milliseconds within = 5s) {
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. With the timeout
    // set, a missing answer makes the read fail instead of blocking the test.
    timeval tv{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bridge_core::SocketStream stream(client_fd);
    return bridge_core::read_response_frame(stream);
  }
  // The request's kind does not matter. Nothing here answers it; it only makes the socket readable
  // for the waiting connection.
  void send_next_request(std::uint32_t h) {
    bridge_core::SocketStream stream(client_fd);
    ASSERT_TRUE(bridge_core::write_request_frame(stream, req::GetDeviceInfo{h}).ok());
  }

  int bridge_fd = -1;
  int client_fd = -1;
  BridgeService service;
  std::shared_ptr<SocketReadSink> sink;
  std::mutex mutex;
  // Written on the connection's thread and read by the test, under mutex.
  int reads_left_waiting = 0;
};

TEST_F(ReadAnswerOnSocket, TheBytesAnswerTheReadAtOnceAndTheNextRequestFreesTheConnection) {
  const auto h = open();
  const auto start = Clock::now();
  auto connection = answer(req::Read{h, 4, 1000});
  // Bytes fed before the Read waits could answer it directly, and the path from the reader to the
  // socket would go untested.
  ASSERT_TRUE(waiting(1));
  port()->feed("abcd");
  auto reply = receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value(), Response(resp::Data{FT_OK, {'a', 'b', 'c', 'd'}}));
  EXPECT_LT(Clock::now() - start, kPrompt) << "the answer waited for the deadline";
  EXPECT_EQ(connection.wait_for(0ms), std::future_status::timeout)
      << "the answer came from the reader while the connection still waits";
  // The reply went out from another thread, so the connection is freed by the client's next
  // request rather than by the reply itself.
  send_next_request(h);
  ASSERT_EQ(connection.wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(connection.get());
}

TEST_F(ReadAnswerOnSocket, TheConnectionAnswersAtTheDeadlineAndACloseAnswersAtOnce) {
  const auto h = open();
  port()->feed("ab");
  ASSERT_TRUE(queued(h, 2));
  const auto start = Clock::now();
  // Two of the four bytes are queued, so the Read waits its full 200 ms and then answers with
  // both. The check below allows 10 ms for timer rounding.
  auto timed_out = answer(req::Read{h, 4, 200});
  auto reply = receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value(), Response(resp::Data{FT_OK, {'a', 'b'}}));
  EXPECT_GE(Clock::now() - start, 190ms);
  // No further request is needed here, because the connection gave the answer itself.
  ASSERT_EQ(timed_out.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(timed_out.get());

  // The same connection's next Read, ended by a close on another connection.
  auto closed = answer(req::Read{h, 4, 1000});
  // The first Read counted as waiting too, so this one is the second. It took "ab", which leaves
  // the queue empty and makes the close answer with FT_INVALID_HANDLE instead of bytes.
  ASSERT_TRUE(waiting(2));
  const auto close_start = Clock::now();
  bridge->dispatch(req::Close{h});
  reply = receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value(), Response(resp::Data{FT_INVALID_HANDLE, {}}));
  EXPECT_LT(Clock::now() - close_start, kPrompt);
  send_next_request(h);
  ASSERT_EQ(closed.wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

TEST_F(ReadAnswerOnSocket, ARequestSentAheadWaitsForTheAnswerNotTheDeadline) {
  const auto h = open();
  auto connection = answer(req::Read{h, 4, 1000});
  ASSERT_TRUE(waiting(1));
  send_next_request(h);  // before the answer, as a client that sends ahead does
  // The early request may wake the connection, but it must not return while the Read has no
  // answer.
  EXPECT_EQ(connection.wait_for(50ms), std::future_status::timeout) << "the Read was left unanswered";
  const auto start = Clock::now();
  port()->feed("abcd");
  // No second request is sent: the one already on the socket is enough to free the connection once
  // the answer is out.
  ASSERT_EQ(connection.wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(connection.get());
  EXPECT_LT(Clock::now() - start, kPrompt);
  auto reply = receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value(), Response(resp::Data{FT_OK, {'a', 'b', 'c', 'd'}}));
}

TEST_F(ReadAnswerOnSocket, AnAnswerTheSocketHasNoRoomForReachesTheClientWhole) {
  // Shrinks the send buffer of the bridge's end so that a reply of kMaxReadBytes cannot be written
  // in one go while the client is not reading.
  int small = 4096;
  ASSERT_EQ(::setsockopt(bridge_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const auto h = open();
  auto connection = answer(req::Read{h, kMaxReadBytes, 1000});
  ASSERT_TRUE(waiting(1));
  std::vector<std::uint8_t> bytes(kMaxReadBytes);
  // Since 7 is odd, the pattern runs through all 256 values before it repeats, for example 37 * 7
  // = 259 gives 3. A piece lost or sent twice at the seam between the two senders therefore shows
  // up in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  port()->feed(bytes);
  // The client reads only once the reader has sent what fitted; the rest is
  // the connection's to send.
  ASSERT_TRUE(eventually([&] {
    // FIONREAD gives the bytes ready to read without taking any, so the reply stays whole for
    // receive().
    int pending = 0;
    return ::ioctl(client_fd, FIONREAD, &pending) == 0 && pending > 0;
  }));
  auto reply = receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value(), Response(resp::Data{FT_OK, bytes}));
  // The connection returns without a new request, having sent the last part of the answer itself.
  ASSERT_EQ(connection.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(connection.get());

  // The connection's next Read, ended by its time, is unharmed by the first.
  auto next = answer(req::Read{h, 4, 100});
  reply = receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value(), Response(resp::Data{FT_OK, {}}));
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next.get());
}

// On a serial port the connection of a waiting Read sleeps on the port's
// input too and takes what comes itself, beside the device's reader.
class TtyDriver final : public Driver {
 public:
  explicit TtyDriver(std::string node) : node_(std::move(node)) {}
  // Reports the same serial as the fake device, so the fixture's open() works unchanged, while the
  // port behind it is a real terminal.
  std::optional<std::vector<DeviceInfo>> list() override {
    return std::vector<DeviceInfo>{testing::elite_info("FT1234", 16)};
  }
  OpenResult open(std::size_t, const DeviceInfo&) override {
    // The index and the device info are ignored, as there is just one node. A null port becomes a
    // failed open with its status.
    auto port = TtyPort::open_node(node_);
    if (!port) return OpenResult::failed(FT_DEVICE_NOT_OPENED);
    return OpenResult{std::move(port), FT_OK};
  }

 private:
  std::string node_;
};

// Puts a pseudo-terminal behind the bridge: the test writes to the master side, and the bridge
// opens the other side as its serial port. The fake port of the base class is no longer connected,
// so input comes through write_master() and not feed().
class ReadAnswerOnTty : public ReadAnswerOnSocket {
 protected:
  void SetUp() override {
    // The base comes first, as it makes the sockets and the service. Its dispatch function looks
    // up the bridge member at each call, so it follows the replacement made below.
    ReadAnswerOnSocket::SetUp();
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname() returns a buffer that later calls may overwrite; the driver keeps its own string.
    // The other side can be opened only after grantpt() and unlockpt().
    bridge = std::make_unique<Bridge>(std::make_unique<TtyDriver>(::ptsname(master)),
                                      [](std::string_view) { return std::unique_ptr<SleepAssertion>(); });
    service.start_read = [this](const req::Read& r, std::shared_ptr<ReadSink> sink) {
      ReadStart start = bridge->start_read(r, std::move(sink));
      if (auto* pending = std::get_if<PendingRead>(&start)) {
        EXPECT_GE(pending->input_fd, 0) << "a serial port offers its input descriptor";
        // The original function is moved into the capture before the new one is assigned, so the
        // wrapper calls the original and not itself. It counts how often the connection goes to
        // the port for input.
        pending->take_arrived = [this, take = std::move(pending->take_arrived)] {
          // Called without the mutex, so the fixture's lock does not change how the connection and
          // the reader race for the bytes.
          const bool took = take();
          std::lock_guard lock(mutex);
          ++takes;
          if (took) ++took_by_connection;
          return took;
        };
        std::lock_guard lock(mutex);
        ++reads_left_waiting;
      }
      return start;
    };
  }
  void TearDown() override {
    // The bridge goes before the master is closed, so that its port is not hung up while still in
    // use. The sockets are closed last.
    bridge.reset();
    if (master >= 0) ::close(master);
    ReadAnswerOnSocket::TearDown();
  }

  // Answers `read`, then takes the client's next request off the socket, as
  // the connection's loop would before its next Read.
  std::future<bool> answer_then_take_next(req::Read read) {
    // One BufferedReader serves both steps, because it may already hold part of the next request
    // when answer_read returns, and a new reader would miss those bytes.
    return std::async(std::launch::async, [this, read] {
      bridge_core::SocketStream stream(bridge_fd);
      bridge_core::BufferedReader requests(stream);
      if (!answer_read(read, stream, requests, service, sink)) return false;
      return bridge_core::read_frame_limited(requests, bridge_core::MAX_FRAME_BYTES).ok();
    });
  }
  bool write_master(const std::vector<std::uint8_t>& bytes) {
    return testing::write_all(master, bytes.data(), bytes.size());
  }
  int take_calls() {
    std::lock_guard lock(mutex);
    return takes;
  }

  // Is -1 when there is nothing to close, either because setup failed or because a test has closed
  // the master itself.
  int master = -1;
  int takes = 0;
  int took_by_connection = 0;
};

TEST_F(ReadAnswerOnTty, BytesTakenByTheConnectionAndTheReaderAnswerInTheOrderTheyCame) {
  const auto h = open();
  std::vector<std::uint8_t> sent;
  std::vector<std::uint8_t> got;
  // A fixed seed gives the same sizes and splits in every run; only the thread timing varies.
  std::mt19937 random(24);
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each Read waits, and its bytes come in two pieces: the first may wake
    // the connection, the reader or both, which then race for the second.
    const std::uint32_t want = 2 + static_cast<std::uint32_t>(random() % 300);
    std::vector<std::uint8_t> bytes(want);
    // The values count on from round to round, modulo 256, since sent grows only after this loop.
    // A byte lost, doubled or swapped between rounds is therefore seen as well as one within a
    // round.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(sent.size() + (&b - bytes.data()));
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    auto connection = answer_then_take_next(req::Read{h, want, 1000});
    ASSERT_TRUE(waiting(round + 1));
    // Between 1 and want - 1, so neither piece is empty. This is why want starts at 2: there the
    // remainder is taken by 1 and each piece is one byte.
    const std::size_t first = 1 + random() % (want - 1);
    ASSERT_TRUE(testing::write_all(master, bytes.data(), first));
    ASSERT_TRUE(testing::write_all(master, bytes.data() + first, want - first));
    auto reply = receive();
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    ASSERT_TRUE(std::holds_alternative<resp::Data>(reply.value()));
    const auto& data = std::get<resp::Data>(reply.value());
    ASSERT_EQ(data.status, FT_OK);
    // A Read that reaches its deadline also answers FT_OK, with fewer bytes, so the status alone
    // would not show it.
    ASSERT_EQ(data.data.size(), want) << "the Read ran out of time";
    got.insert(got.end(), data.data.begin(), data.data.end());
    // Frees the connection if the reader gave the answer. The thread then takes this request off
    // the socket, so the next round's Read starts with nothing sent ahead.
    send_next_request(h);
    ASSERT_EQ(connection.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(connection.get());
  }
  EXPECT_TRUE(got == sent) << "bytes were lost, doubled or reordered between the two readers";
  // Nothing may be left over, which would mean that more came out of the port than was written.
  EXPECT_EQ(drain(h), "");
  // Guards the test itself: if the connection never tried the port, the rounds above raced
  // nothing.
  EXPECT_GT(take_calls(), 0) << "no connection watched the port";
}

TEST_F(ReadAnswerOnTty, APausedOrHungUpPortIsLeftToTheReaderWithoutSpinning) {
  const auto h = open();
  // Pauses input before the Read starts, so the four bytes written below must not answer it.
  ASSERT_EQ(std::get<resp::Status>(bridge->dispatch(req::StopInTask{h})).status, FT_OK);
  const auto start = Clock::now();
  auto paused = answer(req::Read{h, 4, 300});
  ASSERT_TRUE(waiting(1));
  ASSERT_TRUE(write_master({'a', 'b', 'c', 'd'}));
  auto reply = receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value(), Response(resp::Data{FT_OK, {}})) << "a paused port gave input";
  // The empty answer has to come from the deadline, with 10 ms allowed for timer rounding.
  EXPECT_GE(Clock::now() - start, 290ms);
  ASSERT_EQ(paused.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(paused.get());
  // The bytes stay readable on the descriptor throughout the pause. A connection that kept polling
  // it would call take_arrived over and over for 300 ms.
  EXPECT_LE(take_calls(), 1) << "the connection kept coming back to a paused port";

  // The ECU's end of the line goes away: the reader finds the device gone.
  ASSERT_EQ(std::get<resp::Status>(bridge->dispatch(req::RestartInTask{h})).status, FT_OK);
  // The bytes written during the pause were held back, not dropped, and come out after the
  // restart. Taking them also empties the queue for the next Read.
  EXPECT_TRUE(drain(h) == "abcd" || eventually([&] { return drain(h) == "abcd"; }));
  // The second half is measured from here, so takes from the paused half do not count.
  const int takes_before = take_calls();
  auto hung_up = answer(req::Read{h, 4, 1000});
  ASSERT_TRUE(waiting(2));
  ::close(master);
  // Keeps TearDown from closing the same descriptor number again.
  master = -1;
  reply = receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value(), Response(resp::Data{FT_IO_ERROR, {}}));
  send_next_request(h);
  ASSERT_EQ(hung_up.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(hung_up.get());
  // A hung-up terminal stays ready for polling, so without a limit the connection could loop on it
  // until the Read ends.
  EXPECT_LE(take_calls() - takes_before, 2) << "the connection kept coming back to a hung-up port";
}

}  // namespace
}  // namespace linkwell
