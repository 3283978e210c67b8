// Frames on the wire: the exact bytes of every reply, the caps on reading and
// writing, and the serial-shortening rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bridge_core/frame.h"

using namespace bridge_core;

// Records the largest single allocation while tracking is on, to show that a
// huge declared length never turns into a huge buffer.
namespace {
// Runs the frame code in memory. Replies go through write_frame into a MemoryWriter and are
// compared with hand-written JSON behind a length prefix, while requests are framed by frame_of
// and read back through readers that differ in how they hand out bytes. Several tests read frame
// after frame from one stream, because a boundary missed by one byte spoils the next header. The
// allocation tests share two atomics with the replaced operator new, so they reset the maximum,
// track just the read, and stop before asserting. The last two tests call fit_serial and
// invalid_handle_reply directly.
std::atomic<bool> g_tracking{false};
// Holds a maximum, not a sum, so a test must set it to zero before tracking or it sees the
// previous test's value.
std::atomic<size_t> g_largest_allocation{0};
}  // namespace

// Replaces the global allocator for the whole test program, so vectors and strings inside the
// library are measured too. It must not allocate through new itself, or it would recurse.
void* operator new(size_t size) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest_allocation.load();
    // A failed exchange reloads seen with the current maximum, so the loop ends either when this
    // size is stored or when another thread has stored one at least as large.
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would look like exhaustion here, while operator new must
  // return a non-null pointer even for size zero. Hence the minimum of one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// gcc sees the replaced operator new's pointers reach free() and calls it a
// mismatch; the pair above and below is malloc's on both sides.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced as well, since the compiler may call either one for memory
// that came from malloc above.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Puts the body's length in front as four bytes, lowest first: a 13-byte body gets 0D 00 00 00. It
// applies no cap, so tests can build frames that the reader must refuse.
std::string frame_of(std::string_view body) {
  std::string out;
  const auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(body);
  return out;
}

// Returns the header and body as sent. The checks are non-fatal, so a failed write still returns
// its bytes and the caller's comparison fails as well.
std::string written(const Response& r) {
  MemoryWriter w;
  EXPECT_TRUE(write_frame(w, r).ok());
  EXPECT_EQ(w.writes, 1u) << "header and body go out in one write";
  return w.bytes;
}

// The ids are written in hex here and appear in decimal in the JSON: 0x16D00EC7 is 382734023 and
// 0x1101 is 4353. The two constants must be changed together.
const DeviceInfo kNexusA{3, 6, 0x16D00EC7, 0x1101, "ABC123A", "Haltech Nexus A"};
const std::string kNexusAJson =
    R"({"flags":3,"dev_type":6,"id":382734023,"loc_id":4353,"serial":"ABC123A","description":"Haltech Nexus A"})";

struct ReplyBytes {
  Response reply;
  std::string body;
};

// The comparison is byte for byte, so field order and the absence of spaces count, not just
// equivalent JSON. The table includes empty lists, the largest 32-bit value and failure replies,
// which still carry their zeroed fields.
TEST(ReplyFrames, EveryReplyCaseHasItsExactCompactBytes) {
  const ReplyBytes cases[] = {
      {resp::Hello{0}, R"({"Hello":{"status":0}})"},
      {resp::Hello{18}, R"({"Hello":{"status":18}})"},
      {resp::Devices{}, R"({"Devices":[]})"},
      {resp::Devices{{kNexusA, DeviceInfo{0, 8, 0x04036014, 0, "FT1", "Elite"}}},
       R"({"Devices":[)" + kNexusAJson +
           R"(,{"flags":0,"dev_type":8,"id":67330068,"loc_id":0,"serial":"FT1","description":"Elite"}]})"},
      {resp::Opened{0, 1}, R"({"Opened":{"status":0,"h":1}})"},
      {resp::Opened{3, 0}, R"({"Opened":{"status":3,"h":0}})"},
      {resp::Status{1}, R"({"Status":1})"},
      {resp::Data{0, {}}, R"({"Data":{"status":0,"data":[]}})"},
      {resp::Data{0, {0, 1, 127, 255}}, R"({"Data":{"status":0,"data":[0,1,127,255]}})"},
      {resp::Wrote{0, 65536}, R"({"Wrote":{"status":0,"n":65536}})"},
      {resp::Queue{4, 10}, R"({"Queue":{"status":4,"rx":10}})"},
      {resp::DeviceStatus{0, 3, 0, 3}, R"({"DeviceStatus":{"status":0,"rx":3,"tx":0,"events":3}})"},
      {resp::Value{0, 4294967295u}, R"({"Value":{"status":0,"value":4294967295}})"},
      {resp::Event{0, 1, 2, 0x60}, R"({"Event":{"status":0,"rx":1,"rx_seq":2,"modem":96}})"},
      {resp::Info{0, kNexusA}, R"({"Info":{"status":0,"info":)" + kNexusAJson + "}}"},
      {resp::Info{1, DeviceInfo{}},
       R"({"Info":{"status":1,"info":{"flags":0,"dev_type":0,"id":0,"loc_id":0,"serial":"","description":""}}})"},
  };
  for (const ReplyBytes& c : cases) {
    EXPECT_EQ(written(c.reply), frame_of(c.body)) << c.body;
  }
}

TEST(ReplyFrames, StringsEscapeQuotesBackslashesAndControlsButKeepUtf8AndSlash) {
  DeviceInfo info;
  info.serial = "a\"b\\c/d";
  info.description = "Caf\xC3\xA9 \n\t\x01\x7F";
  EXPECT_EQ(encode_device_info(info),
            R"({"flags":0,"dev_type":0,"id":0,"loc_id":0,"serial":"a\"b\\c/d","description":"Café \n\t\u0001)"
            "\x7F\"}");
}

TEST(ReplyFrames, AReplyOverTheCapIsRefusedAndNothingIsSent) {
  MemoryWriter w;
  // Each 255 costs four bytes with its comma, so 1,100,000 of them need about 4.4 million bytes of
  // JSON, above the cap of 4,194,304, although the raw data is far below it.
  IoResult<void> r = write_frame(w, resp::Data{0, std::vector<uint8_t>(1'100'000, 255)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, "frame too large");
  // The size has to be checked before the header goes out; a header without its body would leave
  // the peer out of step with the stream.
  EXPECT_EQ(w.writes, 0u);
}

TEST(ReplyFrames, TheLargestReadReplyStaysFarBelowTheCap) {
  // 255 is the worst case at three digits: 65536 values and their commas take 262,143 bytes, and
  // the JSON around them adds 31.
  const std::string body = encode_response(resp::Data{0, std::vector<uint8_t>(65536, 255)});
  EXPECT_LT(body.size(), 300'000u);
}

// The reader works on the caller's bytes, which stay alive for the whole call even when the
// argument is a temporary. The cap is a parameter because a hello has a smaller one than later
// requests.
IoResult<Request> read_bytes(const std::string& bytes, uint32_t cap) {
  MemoryReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return read_frame_limited(reader, cap);
}

TEST(RequestFrames, ListDevicesInItsBareStringForm) {
  // The explicit length of 4 keeps the zero bytes, which would otherwise end the literal after 0D.
  // 0D is 13: eleven letters and two quotes.
  const std::string bytes = std::string("\x0D\x00\x00\x00", 4) + "\"ListDevices\"";
  IoResult<Request> r = read_bytes(bytes, MAX_FRAME_BYTES);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(std::holds_alternative<req::ListDevices>(r.value()));
  EXPECT_EQ(encode_request(req::ListDevices{}), "\"ListDevices\"");
}

TEST(RequestFrames, AHelloOfExactlyTheCapIsReadAndOneByteMoreIsNot) {
  std::string hello = R"({"Hello":{"proto":2,"token":"t"}})";
  // JSON allows whitespace after the value, so padding changes the frame's size without changing
  // its meaning.
  hello.append(MAX_HELLO_BYTES - hello.size(), ' ');
  IoResult<Request> at_cap = read_bytes(frame_of(hello), MAX_HELLO_BYTES);
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().message;
  EXPECT_EQ(std::get<req::Hello>(at_cap.value()), (req::Hello{2, "t"}));

  IoResult<Request> over = read_bytes(frame_of(hello + " "), MAX_HELLO_BYTES);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(over.error().message, "frame too large: 4097 bytes (cap 4096)");
}

TEST(RequestFrames, ABodyOfExactlyFourMebibytesIsReadAndOneMoreIsRefusedUnread) {
  std::string body = "\"ListDevices\"";
  body.append(MAX_FRAME_BYTES - body.size(), '\n');
  EXPECT_TRUE(read_bytes(frame_of(body), MAX_FRAME_BYTES).ok());
  IoResult<Request> over = read_bytes(frame_of(body + "\n"), MAX_FRAME_BYTES);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "frame too large: 4194305 bytes (cap 4194304)");
}

// A source that hands out its header and then fails the test if the body is read.
class HeaderOnlyReader : public ByteReader {
 public:
  explicit HeaderOnlyReader(std::string header) : header_(std::move(header)) {}
  // Returning zero after the failure reports the end of the stream, so a reader that wrongly asks
  // for the body stops instead of looping.
  IoResult<size_t> read(uint8_t* buf, size_t len) override {
    if (pos_ >= header_.size()) {
      ADD_FAILURE() << "the body of an oversized frame was read";
      return size_t{0};
    }
    // Copies no more than was asked for, so the header may be fetched in one read or several.
    size_t n = std::min(len, header_.size() - pos_);
    std::memcpy(buf, header_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string header_;
  size_t pos_ = 0;
};

TEST(RequestFrames, AHeaderOfFFFFFFFFFailsWithoutAllocatingOrReadingTheBody) {
  HeaderOnlyReader reader(std::string("\xFF\xFF\xFF\xFF", 4));
  // The reader and its string are built before this point, so only allocations made during the
  // read are counted.
  g_largest_allocation = 0;
  g_tracking = true;
  IoResult<Request> r = read_frame_limited(reader, MAX_FRAME_BYTES);
  // Tracking stops before the assertions, because building their messages may allocate too.
  g_tracking = false;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, "frame too large: 4294967295 bytes (cap 4194304)");
  // The bound leaves room for the error message but not for a buffer anywhere near the declared
  // length.
  EXPECT_LT(g_largest_allocation.load(), 4096u);
}

TEST(RequestFrames, ASmallBodyGetsABufferOfItsOwnSize) {
  const std::string bytes = frame_of("\"ListDevices\"");
  g_largest_allocation = 0;
  g_tracking = true;
  IoResult<Request> r = read_bytes(bytes, MAX_FRAME_BYTES);
  g_tracking = false;
  ASSERT_TRUE(r.ok());
  // The frame is 17 bytes long. A buffer sized by the cap, or even by the 4096-byte hello cap,
  // would break this bound.
  EXPECT_LT(g_largest_allocation.load(), 1024u);
}

TEST(RequestFrames, ABodyThatNeverArrivesHoldsNoBufferOfItsDeclaredLength) {
  // Keeps the four header bytes, which promise 4,194,304, and only 100 bytes of the body.
  std::string bytes = frame_of(std::string(MAX_FRAME_BYTES, ' ')).substr(0, 4 + 100);
  g_largest_allocation = 0;
  g_tracking = true;
  IoResult<Request> r = read_bytes(bytes, MAX_FRAME_BYTES);
  g_tracking = false;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
  // Allows up to 8192 bytes, so the buffer may start larger than the 100 bytes that came, but it
  // must grow with what arrives and not with what the header promises.
  EXPECT_LE(g_largest_allocation.load(), 2u * MAX_HELLO_BYTES);
}

// Hands out at most a few bytes per read, a different count each time.
class TricklingReader : public ByteReader {
 public:
  explicit TricklingReader(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult<size_t> read(uint8_t* buf, size_t len) override {
    // The step runs 8, 57, 400, 2801, 3226 and so on. The remainder is at most 8190 and one is
    // added, so the step stays between 1 and 8191 and a zero count comes only from an empty
    // request or the end of the bytes.
    step_ = step_ * 7 % 8191 + 1;
    const size_t n = std::min({len, bytes_.size() - pos_, step_});
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  size_t step_ = 1;
};

TEST(RequestFrames, BodiesArrivingInSmallPiecesAreReadExactlyFrameAfterFrame) {
  std::string large = R"({"Write":{"h":7,"data":[1,2,3]}})";
  large.append(MAX_FRAME_BYTES - large.size(), ' ');
  std::string medium = R"({"Close":9})";
  // 12289 bytes is one more than three times 4096, so reading in blocks of that size leaves a
  // single byte for the last one.
  medium.append(3 * MAX_HELLO_BYTES + 1 - medium.size(), '\n');
  TricklingReader reader(frame_of(large) + frame_of(medium) + frame_of("\"ListDevices\""));

  IoResult<Request> first = read_frame_limited(reader, MAX_FRAME_BYTES);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(std::get<req::Write>(first.value()), (req::Write{7, {1, 2, 3}}));
  IoResult<Request> second = read_frame_limited(reader, MAX_FRAME_BYTES);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(std::get<req::Close>(second.value()), (req::Close{9}));
  IoResult<Request> third = read_frame_limited(reader, MAX_FRAME_BYTES);
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_TRUE(std::holds_alternative<req::ListDevices>(third.value()));
  // Ending exactly between two frames is also reported as UnexpectedEof; there is no separate
  // result for a clean end.
  EXPECT_EQ(read_frame_limited(reader, MAX_FRAME_BYTES).error().kind, IoErrorKind::UnexpectedEof);
}

// Hands out its bytes in the pieces given, as a socket hands out what has
// arrived: at most the rest of the current piece per read. Counts the reads.
class PieceReader : public ByteReader {
 public:
  explicit PieceReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  IoResult<size_t> read(uint8_t* buf, size_t len) override {
    ++reads;
    // Records what was asked for, not what was given, so a test can see whether a large request
    // reached the source.
    largest_ask = std::max(largest_ask, len);
    // Moves past used-up pieces, and past empty ones too: returning zero for an empty piece would
    // look like the end of the stream.
    while (next_ < pieces_.size() && pos_ == pieces_[next_].size()) {
      ++next_;
      pos_ = 0;
    }
    if (next_ == pieces_.size()) return size_t{0};
    const size_t n = std::min(len, pieces_[next_].size() - pos_);
    std::memcpy(buf, pieces_[next_].data() + pos_, n);
    pos_ += n;
    return n;
  }
  int reads = 0;
  size_t largest_ask = 0;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  size_t pos_ = 0;
};

// Without the buffer, header and body would need separate reads. The last read of each count is
// the one that returns zero: two frames in one piece cost one read for the data and one for the
// end.
TEST(BufferedFrames, AFrameThatArrivedWholeCostsOneReadOfItsSource) {
  const std::string write = frame_of(R"({"Write":{"h":1,"data":[66,66,66,66,66,66,66,66]}})");
  const std::string read = frame_of(R"({"Read":{"h":1,"len":8,"wait_ms":1000}})");
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    int source_reads;  // for both frames and the end of the stream
  };
  const Case cases[] = {
      {"one piece per frame", {write, read}, 3},
      {"both frames in one piece", {write + read}, 2},
      {"a frame split inside its header", {write.substr(0, 2), write.substr(2) + read}, 3},
  };
  for (const Case& c : cases) {
    PieceReader source(c.pieces);
    BufferedReader reader(source);
    IoResult<Request> first = read_frame_limited(reader, MAX_FRAME_BYTES);
    ASSERT_TRUE(first.ok()) << c.what << ": " << first.error().message;
    EXPECT_EQ(std::get<req::Write>(first.value()).data, std::vector<uint8_t>(8, 66)) << c.what;
    IoResult<Request> second = read_frame_limited(reader, MAX_FRAME_BYTES);
    ASSERT_TRUE(second.ok()) << c.what << ": " << second.error().message;
    EXPECT_EQ(std::get<req::Read>(second.value()), (req::Read{1, 8, 1000})) << c.what;
    EXPECT_EQ(read_frame_limited(reader, MAX_FRAME_BYTES).error().kind, IoErrorKind::UnexpectedEof) << c.what;
    EXPECT_EQ(source.reads, c.source_reads) << c.what;
  }
}

TEST(BufferedFrames, LargeBodiesAndTricklesReadExactlyThroughTheBuffer) {
  std::string large = R"({"Write":{"h":7,"data":[1,2,3]}})";
  large.append(MAX_FRAME_BYTES - large.size(), ' ');
  const std::string bytes = frame_of(large) + frame_of(R"({"Close":9})");

  PieceReader whole({bytes});
  BufferedReader buffered(whole);
  IoResult<Request> first = read_frame_limited(buffered, MAX_FRAME_BYTES);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(std::get<req::Write>(first.value()), (req::Write{7, {1, 2, 3}}));
  // The whole stream is a single piece, so the size of the request is set by the buffered reader
  // alone.
  EXPECT_GT(whole.largest_ask, BufferedReader::kDefaultCapacity) << "a large body goes straight to the source";
  // Taking the large body directly must stop at its last byte, or the header of this small frame
  // would be lost.
  IoResult<Request> second = read_frame_limited(buffered, MAX_FRAME_BYTES);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(std::get<req::Close>(second.value()), (req::Close{9}));

  TricklingReader trickle(bytes);
  BufferedReader over_trickle(trickle);
  ASSERT_TRUE(read_frame_limited(over_trickle, MAX_FRAME_BYTES).ok());
  IoResult<Request> after = read_frame_limited(over_trickle, MAX_FRAME_BYTES);
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(std::get<req::Close>(after.value()), (req::Close{9}));
}

TEST(BufferedFrames, BytesBufferedFromOneSourceComeBeforeTheNextSources) {
  // The bridge reads the hello under its deadline and the requests without;
  // a request that came in the hello's read must not be lost in between.
  const std::string hello = frame_of(R"({"Hello":{"proto":2,"token":"t"}})");
  PieceReader first_source({hello + frame_of(R"({"Close":1})")});
  PieceReader second_source({frame_of(R"({"Close":2})")});
  BufferedReader reader(first_source);
  ASSERT_TRUE(read_frame_limited(reader, MAX_HELLO_BYTES).ok());
  // Switching sources must keep the bytes already buffered: the Close for handle 1 arrived in the
  // same piece as the hello.
  reader.set_source(second_source);
  IoResult<Request> carried = read_frame_limited(reader, MAX_FRAME_BYTES);
  ASSERT_TRUE(carried.ok()) << carried.error().message;
  EXPECT_EQ(std::get<req::Close>(carried.value()), (req::Close{1}));
  IoResult<Request> next = read_frame_limited(reader, MAX_FRAME_BYTES);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(std::get<req::Close>(next.value()), (req::Close{2}));
  // One read brought both frames, and the old source is not asked again after the switch.
  EXPECT_EQ(first_source.reads, 1);
}

TEST(RequestFrames, ShortStreamsAndEmptyBodiesAreErrorsNotCrashes) {
  IoResult<Request> cut_header = read_bytes(std::string("\x05\x00", 2), MAX_FRAME_BYTES);
  ASSERT_FALSE(cut_header.ok());
  EXPECT_EQ(cut_header.error().kind, IoErrorKind::UnexpectedEof);

  // The header promises 13 bytes but only five follow. The explicit length of 9 again keeps the
  // zero bytes.
  IoResult<Request> cut_body = read_bytes(std::string("\x0D\x00\x00\x00\"List", 9), MAX_FRAME_BYTES);
  ASSERT_FALSE(cut_body.ok());
  EXPECT_EQ(cut_body.error().kind, IoErrorKind::UnexpectedEof);

  // A length of zero is a complete frame, so the failure comes from decoding the empty body and is
  // InvalidData, not UnexpectedEof.
  IoResult<Request> empty = read_bytes(std::string(4, '\0'), MAX_FRAME_BYTES);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, IoErrorKind::InvalidData);
  // rfind with position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(empty.error().message.rfind("EOF while parsing a value", 0), 0u) << empty.error().message;
}

// A serial that fits is left alone. A longer one ending in A or B gives up its last place to that
// letter, so a maximum of 2 yields F and B. With a maximum of 1 there is no room for both, and the
// first byte wins.
TEST(FitSerial, ShortensByBytesAndKeepsTheInterfaceLetter) {
  struct Case {
    std::string serial;
    size_t max;
    std::string expected;
  } cases[] = {
      {"FT123456789012A", 15, "FT123456789012A"},      // 15 bytes: unchanged
      {"FT12345678901234A", 15, "FT123456789012A"},    // 17 bytes ending in A: 14 + A
      {"FT12345678901234B", 15, "FT123456789012B"},
      {"FT123456789012345", 15, "FT1234567890123"},    // ends in a digit: first 15
      {"FT12345678901234a", 15, "FT1234567890123"},    // lower-case a is not a letter of interface
      {"FT12345678901234B", 1, "F"},
      {"FT12345678901234B", 2, "FB"},
      {"FT12345678901234B", 0, ""},
      {"", 0, ""},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3"},          // bytes, not characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_serial(c.serial, c.max), c.expected) << c.serial << " max " << c.max;
  }
}

// The reply kind follows the request kind, so a caller waiting for Data or Queue can still decode
// the failure. Requests without a result of their own, such as Close and SetBaudRate, share the
// plain Status.
TEST(InvalidHandleReply, CarriesStatusOneAndZeroesInTheRequestsReplyShape) {
  EXPECT_EQ(invalid_handle_reply(req::Close{9}), Response(resp::Status{1}));
  EXPECT_EQ(invalid_handle_reply(req::SetBaudRate{9, 9600}), Response(resp::Status{1}));
  EXPECT_EQ(invalid_handle_reply(req::Read{9, 10, 10}), Response(resp::Data{1, {}}));
  EXPECT_EQ(invalid_handle_reply(req::Write{9, {1}}), Response(resp::Wrote{1, 0}));
  EXPECT_EQ(invalid_handle_reply(req::GetQueueStatus{9}), Response(resp::Queue{1, 0}));
  EXPECT_EQ(invalid_handle_reply(req::GetStatus{9}), Response(resp::DeviceStatus{1, 0, 0, 0}));
  EXPECT_EQ(invalid_handle_reply(req::ReadEe{9, 1}), Response(resp::Value{1, 0}));
  EXPECT_EQ(invalid_handle_reply(req::WaitEvent{9, 1, 1, 1}), Response(resp::Event{1, 0, 0, 0}));
  EXPECT_EQ(invalid_handle_reply(req::GetDeviceInfo{9}), Response(resp::Info{1, DeviceInfo{}}));
}

}  // namespace
