// Byte arrays are written and read straight from their text; every result must
// be the one the general paths (a document tree, the value-by-value decoder)
// give: the same bytes out, and for every body in, the same value or the same
// error. Random bodies around the shapes the decoder table checks: widths,
// leading zeros, fractions, duplicates, other key orders, nesting, cuts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bridge_core/codec.h"
#include "bridge_core/codec_detail.h"
#include "bridge_core/frame.h"

using namespace bridge_core;

namespace {

// Builds JSON bodies from small pieces, each drawing on the one engine. The fixed seed makes a
// build repeat the same bodies on every run, but an added or removed draw changes all that follow
// it.
class RandomBodies {
 public:
  explicit RandomBodies(uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap at zero; callers with a
  // possibly empty range pass size + 1.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool one_in(size_t n) { return below(n) == 0; }

  std::vector<uint8_t> bytes(size_t max_len) {
    std::vector<uint8_t> out(below(max_len + 1));
    for (uint8_t& b : out) b = static_cast<uint8_t>(below(256));
    return out;
  }

  // Zero and the 32-bit maximum get a quarter of the draws each, as a uniform draw would hardly
  // ever hit them.
  uint32_t number() {
    switch (below(4)) {
      case 0: return 0;
      case 1: return 0xFFFFFFFFu;
      case 2: return static_cast<uint32_t>(below(300));
      default: return static_cast<uint32_t>(rng_());
    }
  }

  std::string blank() {
    static const char* const kBlanks[] = {" ", "\t", "\n", "\r", "  \n "};
    // Five times in six there is no blank, so most bodies stay close to compact JSON.
    return one_in(6) ? kBlanks[below(5)] : "";
  }

  // One array element: mostly plain bytes, sometimes what a byte may not be.
  std::string element() {
    // Some entries are valid bytes, such as "255" and "0". The empty one leaves a gap between
    // commas, as in [1,,2].
    static const char* const kOdd[] = {"256", "-1", "-0", "00", "007", "1.0", "1e2", "1E2", "0.5", "2555",
                                       "99999999999999999999", "[1]", "[]", "{}", "\"7\"", "true", "null", "",
                                       "255", "0", "10", "100", "1", "25e", "1.", "-"};
    if (one_in(12)) return blank() + kOdd[below(sizeof kOdd / sizeof *kOdd)] + blank();
    return blank() + std::to_string(below(256)) + blank();
  }

  std::string array(size_t max_len) {
    const size_t n = below(max_len + 1);
    std::string out = "[" + blank();
    for (size_t i = 0; i < n; ++i) {
      // One separator in forty is wrong: a doubled comma, or a space where the comma should be.
      if (i > 0) out += one_in(40) ? (one_in(2) ? ",," : " ") : ",";
      out += element();
    }
    if (one_in(30)) out += ",";
    return out + blank() + "]";
  }

  // Two levels give [[1]].
  std::string nested(size_t levels) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
  }

  // Fields of a struct case whose one byte-array field is `data`.
  std::string fields(const std::string& first, size_t max_len) {
    std::vector<std::string> parts = {"\"" + first + "\":" + blank() + std::to_string(number()),
                                      "\"data\":" + blank() + array(max_len)};
    if (one_in(8)) parts.push_back("\"data\":" + array(4));                      // duplicate field
    if (one_in(8)) parts.push_back("\"" + first + "\":1");                         // duplicate field
    // 122 to 129 brackets, and the two objects that body puts around them bring the depth to 124
    // to 131.
    if (one_in(8)) parts.push_back("\"x\":" + nested(122 + below(8)));             // near the depth limit
    if (one_in(8)) parts.push_back("\"x\":" + array(3));                           // extra key
    // May remove a required field or just a duplicate. There are at least two parts here, so below
    // never gets zero.
    if (one_in(10)) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(below(parts.size())));
    // Moves duplicates and extra keys too, so a repeated field can come before, between or after
    // the others.
    if (one_in(3)) std::shuffle(parts.begin(), parts.end(), rng_);
    std::string out = "{" + blank();
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," + blank() : "") + parts[i];
    return out + blank() + "}";
  }

  std::string body(const std::string& name, const std::string& first, size_t max_len) {
    // One struct in eight is written as a plain array of its values in field order, as in
    // {"Write":[1,[9]]}.
    std::string content = one_in(8) ? "[" + std::to_string(number()) + "," + array(max_len) + "]"
                                    : fields(first, max_len);
    std::string out = blank() + "{" + blank() + "\"" + name + "\":" + blank() + content + blank() + "}" + blank();
    if (one_in(20)) out += one_in(2) ? "x" : "{}";
    // The new length runs from 0, an empty body, to the full size, which cuts nothing.
    if (one_in(10)) out.resize(below(out.size() + 1));                   // cut anywhere
    // Comes after the cut, which may have left nothing, hence the check for empty. The eleven
    // characters are mostly JSON punctuation and number parts, so a change tends to hit the
    // grammar.
    if (one_in(10) && !out.empty()) out[below(out.size())] = "0,]}[ \"-.e9"[below(11)];  // one byte changed
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Builds the expected frame by hand, apart from the writers under test: the body's length in four
// bytes, lowest first, then the body. A body of 300 bytes starts with 2C 01 00 00.
std::string frame_of(const std::string& body) {
  std::string out;
  const auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + body;
}

template <class T>
void expect_same(const IoResult<T>& direct, const IoResult<T>& general, const std::string& body) {
  // The message shows the error of whichever side failed. A failed ASSERT leaves only this
  // function, so long loops must look at HasFatalFailure themselves.
  ASSERT_EQ(direct.ok(), general.ok()) << body << "\n"
                                       << (direct.ok() ? general.error().message : direct.error().message);
  if (direct.ok()) {
    EXPECT_EQ(direct.value(), general.value()) << body;
  } else {
    // Failing on both sides is not enough: the error texts must match as well.
    EXPECT_EQ(direct.error().message, general.error().message) << body;
  }
}

TEST(CodecPaths, DataAndWriteEncodeToTheTreesExactBytes) {
  RandomBodies random(1);
  // The fixed payloads cover the empty array and the values where the digit count changes: 9 to 10
  // and 99 to 100.
  std::vector<std::vector<uint8_t>> payloads = {{}, {0}, {255}, {9, 10, 99, 100, 199, 200, 255}};
  // Every twentieth payload, ten in all, may reach 70,000 bytes; the others stop at 300.
  for (int i = 0; i < 200; ++i) payloads.push_back(random.bytes(i % 20 == 0 ? 70'000 : 300));
  for (const std::vector<uint8_t>& data : payloads) {
    const resp::Data reply{random.number(), data};
    const req::Write request{random.number(), data};
    const std::string reply_text = detail::general_encode_response(reply);
    ASSERT_EQ(encode_response(reply), reply_text);
    ASSERT_EQ(encode_request(request), detail::general_encode_request(request));

    // The frame writers are checked apart from the encoders, for the length prefix as well as the
    // body.
    MemoryWriter w;
    ASSERT_TRUE(write_frame(w, reply).ok());
    EXPECT_EQ(w.bytes, frame_of(reply_text));
    MemoryWriter r;
    ASSERT_TRUE(write_request_frame(r, request).ok());
    EXPECT_EQ(r.bytes, frame_of(detail::general_encode_request(request)));
  }
}

TEST(CodecPaths, EveryOtherReplyAndRequestStillEncodesAsBefore) {
  // The newline here, the quote in the requests below and the byte 0xFF, which is never valid
  // UTF-8, bring string escaping into the comparison.
  const Response replies[] = {resp::Hello{0}, resp::Devices{{DeviceInfo{1, 6, 2, 3, "s\n", "d\xFF"}}},
                              resp::Opened{0, 1}, resp::Status{4}, resp::Wrote{0, 9}, resp::Info{}};
  for (const Response& r : replies) EXPECT_EQ(encode_response(r), detail::general_encode_response(r));
  const Request requests[] = {req::Hello{2, "t\""}, req::ListDevices{}, req::Open{open_by::Serial{"x"}},
                              req::Read{1, 2, 3}, req::Close{7}};
  for (const Request& r : requests) EXPECT_EQ(encode_request(r), detail::general_encode_request(r));
}

TEST(CodecPaths, WriteRequestsDecodeAsTheGeneralDecoderDecodesThem) {
  RandomBodies random(2);
  for (int i = 0; i < 20'000; ++i) {
    const std::string body = random.body("Write", "h", i % 500 == 0 ? 5000 : 12);
    expect_same(decode_request(body), detail::general_decode_request(body), body);
    // Stops at the first body that one side accepts and the other refuses; differing values or
    // error texts are only recorded and the loop goes on.
    if (HasFatalFailure()) return;
  }
}

TEST(CodecPaths, DataRepliesDecodeAsTheTreeDecodesThem) {
  RandomBodies random(3);
  for (int i = 0; i < 20'000; ++i) {
    // Half of them exactly as the bridge writes them, then perhaps cut or changed.
    std::string body;
    if (random.one_in(2)) {
      body = encode_response(resp::Data{random.number(), random.bytes(i % 500 == 0 ? 5000 : 12)});
      // Cut, change and insertion are drawn independently, so one body may get all three. None is
      // drawn for 3/4 × 3/4 × 7/8 of these bodies, about 49 in 100.
      if (random.one_in(4)) body.resize(random.below(body.size() + 1));
      if (random.one_in(4) && !body.empty()) body[random.below(body.size())] = "0,]}[ \"-.e9"[random.below(11)];
      if (random.one_in(8)) body.insert(random.below(body.size() + 1), random.one_in(2) ? " " : "0");
    } else {
      body = random.body("Data", "status", 12);
    }
    expect_same(decode_response(body), detail::general_decode_response(body), body);
    if (HasFatalFailure()) return;
  }
}

TEST(CodecPaths, EdgeBodiesOfTheDecoderTableAgree) {
  // Only agreement is checked: the table does not say which bodies should be accepted.
  const std::string requests[] = {
      R"({"Write":{"h":1,"data":[0,1,255]}})",  R"({"Write":{"h":1,"data":[]}})",
      R"({"Write":{"h":1,"data":[256]}})",      R"({"Write":{"h":1,"data":[-1]}})",
      R"({"Write":{"h":1,"data":[01]}})",       R"({"Write":{"h":1,"data":[1.0]}})",
      R"({"Write":{"h":1,"data":[1e2]}})",      R"({"Write":{"h":1,"data":[1,]}})",
      R"({"Write":{"h":1,"data":"abc"}})",      R"({"Write":[1,[9]]})",
      R"({"Write":{"data":[1],"h":1,"data":[2]}})", R"({"Write":{"h":1,"data":[1)",
      R"({"Write":{"h":1,"data":[1 , 2 ]}})",   R"({"Write":{"h":1,"data":[[1]]}})",
  };
  for (const std::string& body : requests) {
    expect_same(decode_request(body), detail::general_decode_request(body), body);
  }
  // Status 4294967295 is the largest 32-bit value and 4294967296 the first beyond it, so the pair
  // sits on both sides of the limit.
  const std::string replies[] = {
      R"({"Data":{"status":0,"data":[]}})",       R"({"Data":{"status":0,"data":[0,1,255]}})",
      R"({"Data":{"status":0,"data":[256]}})",    R"({"Data":{"status":4294967296,"data":[]}})",
      R"({"Data":{"status":4294967295,"data":[]}})", R"({"Data":{"status":01,"data":[]}})",
      R"({"Data":{"status":0,"data":[01]}})",     R"({"Data":{"status":0,"data":[1.0]}})",
      R"({"Data":{"status":-0,"data":[]}})",      R"({"Data":{"data":[1],"status":0}})",
      R"({"Data":{"status":0,"data":[1],"data":[2]}})", R"({"Data":{"status":0,"data":[1]}} )",
      R"({"Data":{"status":0,"data":[1]}}x)",     R"({"Data":{"status":0,"data":[1,]}})",
  };
  for (const std::string& body : replies) {
    expect_same(decode_response(body), detail::general_decode_response(body), body);
  }
}

}  // namespace
