// The request decoder, case by case: every accepted shape decodes to its
// request, every refused one fails with the reason a client would need.
#include <gtest/gtest.h>

#include <string>

#include "bridge_core/codec.h"

using namespace bridge_core;

namespace {

// Feeds literal JSON text to the codec's decoders and checks either the decoded value or the start
// of the error message. Most of the work is in tables: rows that must decode, and rows that must
// be refused as InvalidData with a given reason. The rows of the first table also go back through
// encode_request, which ties the decoder to the encoder's exact text. Smaller tests cover the
// position given in an error, the nesting limit, the inner value of Open decoded alone, and
// replies encoded and read back. The tests share no state, so a row can be added without regard to
// the others.
struct Accepted {
  std::string body;
  Request expected;
};

TEST(DecodeRequest, EveryCaseDecodesFromItsObjectForm) {
  // Apart from the null spelling of ListDevices, a body here must be written exactly as the
  // encoder would write it, with no spaces and the same field order, since the loop compares the
  // text as well. Several numbers sit at the top of their range: 4294967295 for a u32, 65535 for a
  // u16 and 255 for a u8. The refused table holds the values one above them.
  const Accepted cases[] = {
      {R"({"Hello":{"proto":2,"token":"0123abcd"}})", req::Hello{2, "0123abcd"}},
      {R"("ListDevices")", req::ListDevices{}},
      {R"({"ListDevices":null})", req::ListDevices{}},
      {R"({"Open":{"Index":0}})", req::Open{open_by::Index{0}}},
      {R"({"Open":{"Serial":"FT1234A"}})", req::Open{open_by::Serial{"FT1234A"}}},
      {R"({"Open":{"Description":"Haltech Nexus A"}})", req::Open{open_by::Description{"Haltech Nexus A"}}},
      {R"({"Open":{"Location":4353}})", req::Open{open_by::Location{4353}}},
      {R"({"Close":4294967295})", req::Close{4294967295u}},
      {R"({"Read":{"h":1,"len":100,"wait_ms":50}})", req::Read{1, 100, 50}},
      {R"({"Write":{"h":1,"data":[0,1,255]}})", req::Write{1, {0, 1, 255}}},
      {R"({"Write":{"h":1,"data":[]}})", req::Write{1, {}}},
      {R"({"GetQueueStatus":1})", req::GetQueueStatus{1}},
      {R"({"GetStatus":1})", req::GetStatus{1}},
      {R"({"GetModemStatus":1})", req::GetModemStatus{1}},
      {R"({"WaitEvent":{"h":1,"rx_seq":7,"modem":96,"timeout_ms":1000}})", req::WaitEvent{1, 7, 96, 1000}},
      {R"({"SetBaudRate":{"h":1,"baud":921600}})", req::SetBaudRate{1, 921600}},
      {R"({"SetDataCharacteristics":{"h":1,"bits":8,"stop":0,"parity":0}})", req::SetDataCharacteristics{1, 8, 0, 0}},
      {R"({"SetFlowControl":{"h":1,"flow":65535,"xon":17,"xoff":19}})", req::SetFlowControl{1, 65535, 17, 19}},
      {R"({"SetTimeouts":{"h":1,"read_ms":10,"write_ms":20}})", req::SetTimeouts{1, 10, 20}},
      {R"({"SetLatency":{"h":1,"ms":255}})", req::SetLatency{1, 255}},
      {R"({"GetLatency":1})", req::GetLatency{1}},
      {R"({"SetBitMode":{"h":1,"mask":255,"mode":0}})", req::SetBitMode{1, 255, 0}},
      {R"({"GetBitMode":1})", req::GetBitMode{1}},
      {R"({"SetUsbParams":{"h":1,"in_sz":4096,"out_sz":4096}})", req::SetUsbParams{1, 4096, 4096}},
      {R"({"SetChars":{"h":1,"event_ch":1,"event_en":0,"error_ch":2,"error_en":1}})", req::SetChars{1, 1, 0, 2, 1}},
      {R"({"SetDtr":{"h":1,"on":true}})", req::SetDtr{1, true}},
      {R"({"SetRts":{"h":1,"on":false}})", req::SetRts{1, false}},
      {R"({"SetBreak":{"h":1,"on":true}})", req::SetBreak{1, true}},
      {R"({"Purge":{"h":1,"mask":3}})", req::Purge{1, 3}},
      {R"({"Reset":1})", req::Reset{1}},
      {R"({"StopInTask":1})", req::StopInTask{1}},
      {R"({"RestartInTask":1})", req::RestartInTask{1}},
      {R"({"GetDeviceInfo":1})", req::GetDeviceInfo{1}},
      {R"({"ReadEe":{"h":1,"offset":0}})", req::ReadEe{1, 0}},
  };
  for (const Accepted& c : cases) {
    IoResult<Request> r = decode_request(c.body);
    // An ASSERT, since value() below needs a successful result; the first body that fails
    // therefore ends the test and later rows are not tried.
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.expected) << c.body;
    // The client's encoder writes the same compact text back.
    if (c.body != R"({"ListDevices":null})") {
      // ListDevices decodes from two spellings but encodes to one, the bare string, so the null
      // row would fail this comparison and is left out of it.
      EXPECT_EQ(encode_request(c.expected), c.body);
    }
  }
}

TEST(DecodeRequest, LenientShapesThatTheProtocolAccepts) {
  const Accepted cases[] = {
      // fields in any order, with JSON whitespace anywhere around tokens
      {" \t\r\n{ \"Read\" :\n{ \"wait_ms\" : 3 , \"len\":2,\"h\":1 } }\n ", req::Read{1, 2, 3}},
      // the array form, fields in declaration order
      {R"({"Read":[1,2,3]})", req::Read{1, 2, 3}},
      {R"({"Write":[1,[9]]})", req::Write{1, {9}}},
      // extra keys of any value are skipped
      {R"({"Read":{"h":1,"x":{"deep":[1,{"a":null}]},"len":2,"wait_ms":3,"y":"z"}})", req::Read{1, 2, 3}},
      // extra keys may repeat; only fields are checked for duplicates
      {R"({"Close":1})", req::Close{1}},
      {R"({"SetDtr":{"h":1,"on":false,"x":1,"x":2}})", req::SetDtr{1, false}},
      // escapes in names and strings
      {R"({"\u0048ello":{"proto":2,"token":"a\"\\\/\n\u00e9\ud83d\ude00"}})",
       req::Hello{2, "a\"\\/\n\xC3\xA9\xF0\x9F\x98\x80"}},
      {"{\"Open\":{\"Serial\":\"\xC3\xA9\"}}", req::Open{open_by::Serial{"\xC3\xA9"}}},
  };
  for (const Accepted& c : cases) {
    IoResult<Request> r = decode_request(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.expected) << c.body;
  }
}

// The message is given only as far as it matters to the row, so a long list of expected names or
// the position at the end can be left out.
struct Refused {
  std::string body;
  std::string message_start;
};

TEST(DecodeRequest, RefusedShapesFailWithTheirReason) {
  // A row should hold one fault where possible, since only the first one found is reported. The
  // array form shows why the wording matters: two elements for Read give an invalid length, while
  // four give trailing characters, because the three fields are already filled when the fourth
  // turns up. The control character row is pieced together from several literals, as a raw string
  // would keep \x01 as four plain characters.
  const Refused cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"({"ListDevices":0})", "invalid type: integer `0`, expected unit"},
      {R"({"ListDevices":{}})", "invalid type: map, expected unit"},
      {R"("Close")", "invalid type: unit variant, expected newtype variant"},
      {R"("Read")", "invalid type: unit variant, expected struct variant"},
      {R"({"Close":[1]})", "invalid type: sequence, expected u32"},
      {R"({"Close":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"Read":[1,2]})", "invalid length 2, expected struct variant Request::Read with 3 elements"},
      {R"({"Read":[1,2,3,4]})", "trailing characters"},
      {R"({"Read":{"h":1,"len":2}})", "missing field `wait_ms`"},
      {R"({"Read":{"h":1,"len":2,"h":1,"wait_ms":3}})", "duplicate field `h`"},
      {R"({"SetLatency":{"h":1,"ms":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"SetLatency":{"h":1,"ms":-1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"SetFlowControl":{"h":1,"flow":65536,"xon":0,"xoff":0}})", "invalid value: integer `65536`, expected u16"},
      {R"({"Close":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"Close":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"Close":1e2})", "invalid type: floating point `1e2`, expected u32"},
      {R"({"Close":01})", "invalid number"},
      {R"({"SetDtr":{"h":1,"on":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"Write":{"h":1,"data":"abc"}})", "invalid type: string \"abc\", expected a sequence"},
      {R"({"Write":{"h":1,"data":[256]}})", "invalid value: integer `256`, expected u8"},
      {R"({"Write":{"h":1,"data":[1,]}})", "trailing comma"},
      {R"({"Hello":{"proto":2,"token":5}})", "invalid type: integer `5`, expected a string"},
      {R"("hello")", "unknown variant `hello`, expected one of `Hello`, `ListDevices`, `Open`, `Close`,"},
      {R"({"hello":{"proto":2,"token":"t"}})", "unknown variant `hello`"},
      {R"({"Open":{"serial":"x"}})",
       "unknown variant `serial`, expected one of `Index`, `Serial`, `Description`, `Location`"},
      {R"({"Open":"Serial"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"Close":1,"Reset":1})", "expected value"},
      {R"({})", "expected value"},
      {R"({1:2})", "key must be a string"},
      {R"({"Close" 1})", "expected `:`"},
      {R"({"Close":1)", "EOF while parsing an object"},
      {R"({"Close":1} x)", "trailing characters"},
      {R"({"Close":1}{})", "trailing characters"},
      {R"([1])", "expected value"},
      {R"(5)", "expected value"},
      {R"({"Hello":{"proto":2,"token":"a)" "\x01" R"("}})", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"Hello\":{\"proto\":2,\"token\":\"\xFF\"}}", "invalid unicode code point"},
      {R"({"Hello":{"proto":2,"token":"\ud800"}})", "unexpected end of hex escape"},
      {R"({"Hello":{"proto":2,"token":"\q"}})", "invalid escape"},
      {R"({"Read":{"h":1,"len":2,"wait_ms":3,"x":tru}})", "expected ident"},
  };
  for (const Refused& c : cases) {
    IoResult<Request> r = decode_request(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    // The kind is the same for every row, so the message alone tells one reason from another.
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // test: a reason found further into the message gives npos and fails.
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << c.body << " -> " << r.error().message;
    // Only the presence of a position is checked here; the next test pins its numbers.
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
}

TEST(DecodeRequest, ErrorsNameTheLineAndColumn) {
  // Counting from 1 after the newline, the inner object closes at column 17 and the outer one at
  // column 18. The missing field is thus reported just past the object that lacks it.
  IoResult<Request> r = decode_request("{\"Read\":\n  {\"h\":1,\"len\":2}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "missing field `wait_ms` at line 2 column 18");
}

// Builds a valid Read whose extra key x holds arrays around `inner`, so the depth is reached while
// skipping a value that no field wants. `levels` counts the two objects too: 127 gives 125 arrays
// and 128 gives 126. A value below 2 adds no arrays and still yields two levels.
std::string nested(int levels, const std::string& inner) {
  // The request object is level 1 and its field object level 2.
  std::string open, close;
  for (int i = 0; i < levels - 2; ++i) {
    open += "[";
    close += "]";
  }
  return R"({"Read":{"h":1,"len":2,"wait_ms":3,"x":)" + open + inner + close + "}}";
}

TEST(DecodeRequest, ContainersNestUpTo127LevelsAndTheNextLevelFails) {
  IoResult<Request> deepest = decode_request(nested(127, "1"));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message;
  // The nested value leaves no trace in the request, as x is not a field of Read.
  EXPECT_EQ(deepest.value(), Request(req::Read{1, 2, 3}));

  IoResult<Request> too_deep = decode_request(nested(128, "1"));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message.rfind("recursion limit exceeded", 0), 0u) << too_deep.error().message;

  // A hostile body of a million brackets is refused without exhausting the stack.
  IoResult<Request> hostile = decode_request(R"({"Read":{"x":)" + std::string(1'000'000, '['));
  // This body also lacks its fields and never closes, so the reason checked below shows that the
  // depth limit is met before the end of the text.
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().message.rfind("recursion limit exceeded", 0), 0u);
}

TEST(DecodeOpenBy, ABareOpenByNameIsRefusedSinceEveryCaseHasContent) {
  // decode_open_by takes the value found inside Open, without the request object around it.
  EXPECT_FALSE(decode_open_by(R"("Index")").ok());
  IoResult<OpenBy> by = decode_open_by(R"({"Location":7})");
  ASSERT_TRUE(by.ok());
  EXPECT_EQ(by.value(), OpenBy(open_by::Location{7}));
}

TEST(DecodeResponse, TheClientReadsEveryReplyTheBridgeWrites) {
  // The serial with a quote and the description with a newline make the encoder escape and the
  // decoder undo it.
  const Response replies[] = {
      resp::Hello{2},
      resp::Devices{{DeviceInfo{1, 6, 0x16D00EC7, 5, "S\"A", "D\n"}}},
      resp::Opened{0, 7},
      resp::Status{6},
      resp::Data{0, {1, 2, 3}},
      resp::Wrote{0, 3},
      resp::Queue{0, 9},
      resp::DeviceStatus{0, 1, 0, 2},
      resp::Value{0, 0xFFFF},
      resp::Event{0, 1, 2, 3},
      resp::Info{0, DeviceInfo{0, 8, 1, 2, "x", "y"}},
  };
  for (const Response& r : replies) {
    // A round trip shows that the two directions agree with each other; it does not fix the text
    // between them.
    IoResult<Response> back = decode_response(encode_response(r));
    ASSERT_TRUE(back.ok()) << encode_response(r) << ": " << back.error().message;
    EXPECT_EQ(back.value(), r) << encode_response(r);
  }
}

}  // namespace
