// A connection's first frame: only a version-2 hello with the bridge's token
// within 3 s opens the request phase; everything else gets Hello status 2 and
// the end of the stream.
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "linkwell_fixture.h"

using namespace linkwell_test;
namespace br = bridge_core;

namespace {

// Checks the hello phase against a running bridge over real connections, with a new bridge for
// each test. Refusals go through expect_refused, which wants the status reply first and the close
// after it, so a bare close does not pass. Tests of the request phase first complete a hello, then
// check reply order, size limits and malformed input. Most tests send encoded frames, while the
// timing and size tests send raw bytes to stop partway through a frame.
class HelloTest : public ::testing::Test {
 protected:
  void SetUp() override { bridge_ = start_bridge(); }
  RunningBridge bridge_;
};

// Expects the Hello status 2 reply and then the end of the stream.
void expect_refused(Client& c, const std::string& what) {
  // Longer than the 3 s deadline, so a silent client can still receive its refusal, yet limited,
  // so a bridge that says nothing fails the test instead of hanging it.
  c.set_receive_timeout(15s);
  auto reply = bridge_client::expect<br::resp::Hello>(c.receive());
  // A fatal assertion in a helper leaves only the helper. The calling test goes on, which the
  // trickle test needs in order to join its thread.
  ASSERT_TRUE(reply.ok()) << what << ": " << reply.error().message;
  EXPECT_EQ(reply->status, br::FT_DEVICE_NOT_FOUND) << what;
  EXPECT_TRUE(c.wait_for_close(10s)) << what;
}

// Gives the JSON without its length prefix, so tests can pad or cut it before it is framed.
std::string frame_body_of(const br::Request& r) { return br::encode_request(r); }

TEST_F(HelloTest, ASilentClientGetsStatusTwoAfterThreeSecondsAndIsClosed) {
  Client c = connect_to(bridge_.port);
  const auto start = std::chrono::steady_clock::now();
  expect_refused(c, "silent");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The clock starts once connect_to has returned, and the bridge may have started its own
  // slightly earlier, so the lower bound sits a little under 3 s.
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 5000ms);
}

TEST_F(HelloTest, AClientThatSendsHalfAHelloIsCutAtTheSameDeadline) {
  Client c = connect_to(bridge_.port);
  const auto start = std::chrono::steady_clock::now();
  // The header promises 64 bytes and five are sent. The thread adds at most 40 more, so the body
  // stops at 45 and the hello stays incomplete.
  ASSERT_TRUE(c.send_bytes(std::string("\x40\x00\x00\x00{\"Hel", 9)).ok());
  // A byte every 250 ms, never the whole frame, until the bridge ends the
  // connection: a deadline that each byte extended would never come.
  std::atomic<bool> refused{false};
  std::thread trickle([&] {
    for (int i = 0; i < 40 && !refused.load(); ++i) {
      std::this_thread::sleep_for(250ms);
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the whole test program.
      if (::send(c.fd(), " ", 1, MSG_NOSIGNAL) != 1) break;
    }
  });
  expect_refused(c, "trickle");
  // Set before the join so that the thread stops after its current sleep, not after the full 40
  // rounds, which take 10 s. The join must come before the test returns, because the thread uses c
  // and refused by reference.
  refused = true;
  trickle.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
}

TEST_F(HelloTest, WrongTokensVersionsAndFirstFramesAreRefused) {
  std::string last_byte_differs = kToken;
  // Swaps the last character for one that is certain to differ, whatever the token ends in.
  last_byte_differs.back() = last_byte_differs.back() == 'f' ? 'e' : 'f';
  std::string oversized = frame_body_of(br::req::Hello{2, kToken});
  // The token and version are right here, so the 4097th byte is the only reason for refusal.
  oversized.append(br::MAX_HELLO_BYTES + 1 - oversized.size(), ' ');
  const std::pair<std::string, std::string> bodies[] = {
      {"version 1", frame_body_of(br::req::Hello{1, kToken})},
      {"version 3", frame_body_of(br::req::Hello{3, kToken})},
      {"token differs in its last byte", frame_body_of(br::req::Hello{2, last_byte_differs})},
      {"token prefix", frame_body_of(br::req::Hello{2, kToken.substr(0, 31)})},
      {"token longer", frame_body_of(br::req::Hello{2, kToken + "0"})},
      {"empty token", frame_body_of(br::req::Hello{2, ""})},
      {"not a hello", frame_body_of(br::req::ListDevices{})},
      {"undecodable", "{\"Hello\":"},
      {"empty body", ""},
      {"4097 bytes", oversized},
  };
  for (const auto& [what, body] : bodies) {
    // Each body needs its own connection, since a refusal ends the one it was sent on.
    Client c = connect_to(bridge_.port);
    ASSERT_TRUE(c.send_frame_body(body).ok()) << what;
    expect_refused(c, what);
  }
}

TEST_F(HelloTest, AHelloOfExactly4096BytesIsAccepted) {
  std::string body = frame_body_of(br::req::Hello{2, kToken});
  // The spaces go in before the closing brace, so the hello is complete only at byte 4096 and a
  // reader that stopped early could not decode it.
  body.insert(body.size() - 1, br::MAX_HELLO_BYTES - body.size(), ' ');
  ASSERT_EQ(body.size(), br::MAX_HELLO_BYTES);
  Client c = connect_to(bridge_.port);
  ASSERT_TRUE(c.send_frame_body(body).ok());
  auto reply = bridge_client::expect<br::resp::Hello>(c.receive());
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->status, br::FT_OK);
  // A following request shows that the padded hello was consumed exactly and the stream is still
  // in step.
  EXPECT_TRUE(c.list_devices().ok());
}

TEST_F(HelloTest, AnAuthenticatedConnectionGetsOneReplyPerRequest) {
  Client c = authenticated(bridge_.port);
  EXPECT_TRUE(c.list_devices().ok());
  // Handles that are not open: their reply shape with status 1.
  EXPECT_EQ(c.call(br::req::Close{12345}).value(), br::Response(br::resp::Status{1}));
  EXPECT_EQ(c.call(br::req::Read{7, 10, 5000}).value(), br::Response(br::resp::Data{1, {}}));
  EXPECT_EQ(c.call(br::req::GetDeviceInfo{7}).value(), br::Response(br::resp::Info{1, {}}));
  // A second hello is answered with status 18 and the connection stays open.
  EXPECT_EQ(c.hello(kToken).value(), br::FT_OTHER_ERROR);
  EXPECT_TRUE(c.list_devices().ok());
}

TEST_F(HelloTest, RequestsSentInTheSameWriteAsTheHelloAreAnsweredInOrder) {
  std::string bytes;
  // The three frames are joined and sent at once, so later requests may reach the bridge in the
  // same read as the hello and must be kept for the request phase.
  for (const br::Request& r : {br::Request(br::req::Hello{2, kToken}), br::Request(br::req::ListDevices{}),
                               br::Request(br::req::Close{12345})}) {
    br::MemoryWriter w;
    ASSERT_TRUE(br::write_request_frame(w, r).ok());
    bytes += w.bytes;
  }
  Client c = connect_to(bridge_.port);
  c.set_receive_timeout(5s);
  ASSERT_TRUE(c.send_bytes(bytes).ok());
  // The three replies are of different kinds, Hello, Devices and Status, so a lost or reordered
  // one shows up as a mismatch.
  EXPECT_EQ(c.receive().value(), br::Response(br::resp::Hello{br::FT_OK}));
  auto devices = bridge_client::expect<br::resp::Devices>(c.receive());
  EXPECT_TRUE(devices.ok()) << (devices.ok() ? "" : devices.error().message);
  EXPECT_EQ(c.receive().value(), br::Response(br::resp::Status{br::FT_INVALID_HANDLE}));
}

TEST_F(HelloTest, AfterTheHelloFramesUpToFourMebibytesAreReadAndLargerOnesEndTheConnection) {
  std::string at_cap = "\"ListDevices\"";
  at_cap.append(br::MAX_FRAME_BYTES - at_cap.size(), ' ');
  Client c = authenticated(bridge_.port);
  ASSERT_TRUE(c.send_frame_body(at_cap).ok());
  EXPECT_TRUE(bridge_client::expect<br::resp::Devices>(c.receive()).ok());

  // Only the header of the oversized frame is sent: it is refused unread.
  ASSERT_TRUE(c.send_bytes(std::string("\x01\x00\x40\x00", 4)).ok());
  // The header sent above, 01 00 40 00, reads as 4,194,305, one over the cap. The close has to
  // come although no body follows.
  EXPECT_TRUE(c.wait_for_close(10s));
}

TEST_F(HelloTest, AMalformedRequestEndsTheConnectionWithoutAReply) {
  // A known request with a field of the wrong type, an unknown request name and an empty body.
  // Unlike a bad first frame, these get no status reply before the close.
  for (const std::string& body : {std::string("{\"Close\":\"x\"}"), std::string("\"Nope\""), std::string()}) {
    Client c = authenticated(bridge_.port);
    ASSERT_TRUE(c.send_frame_body(body).ok());
    EXPECT_TRUE(c.wait_for_close(10s)) << body;
  }
  // The bridge itself carries on.
  Client c = authenticated(bridge_.port);
  EXPECT_TRUE(c.list_devices().ok());
}

}  // namespace
