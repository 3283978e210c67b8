// Strict decoding of request bodies. A DOM parser would hide what the protocol
// must reject (duplicate fields, widths, nesting past the limit) and where, so
// this is a small pull decoder over the body that reads each case by its shape.
#include <array>
#include <cstdlib>
#include <string>

#include "bridge_core/codec.h"
#include "bridge_core/codec_detail.h"
#include "bridge_core/utf8.h"

namespace bridge_core {
namespace {

// Arrays and objects nest at most 127 deep; the outermost one counts as the first.
constexpr int kMaxNestingLevels = 128;

// Thrown from any depth of the decoder and turned into an IoError by positioned. pos is a byte
// offset into the body; at_eof marks input that ended too early, which shifts the reported column
// by one.
struct DecodeError {
  std::string message;
  size_t pos;
  bool at_eof;
};

// What may follow a case name: nothing or null for Unit, one bare value for Newtype, a field list
// for Struct. decode_enum checks it before it calls the case's decode function.
enum class Form { Unit, Newtype, Struct };

// A single forward pass over the body. Each reader starts at or before its value, skips leading
// blanks and leaves pos_ just past what it consumed, so readers chain without handing tokens
// around. The first error throws and the decoder is then abandoned, which is why depth and
// position need no cleanup on failure.
class Decoder {
 public:
  // `direct_bytes` lets byte-array elements in their plain form skip the general
  // number reader; anything else in an array still goes through it.
  Decoder(std::string_view s, bool direct_bytes) : s_(s), direct_bytes_(direct_bytes) {}

  // The error is placed at the current pos_, so callers move pos_, or leave it alone, on purpose
  // before failing. Adding a bump before a call changes the reported column.
  [[noreturn]] void fail(std::string message) const { throw DecodeError{std::move(message), pos_, false}; }
  [[noreturn]] void fail_eof(std::string message) const {
    throw DecodeError{std::move(message), s_.size(), true};
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool eof() const { return pos_ >= s_.size(); }
  // Has no bounds check: callers must have ruled out eof() first, usually through next_token.
  char peek() const { return s_[pos_]; }
  void bump() { ++pos_; }

  // Skips whitespace and returns the next character; EOF is `eof_message`.
  char next_token(const char* eof_message) {
    skip_ws();
    if (eof()) fail_eof(eof_message);
    return peek();
  }

  // Called before the opening bracket is consumed, so the error points at that bracket. The
  // counter starts at 128 and fails on reaching 0: the 127th open level leaves 1, the 128th is
  // refused. This also bounds the recursion in ignore_value.
  void enter() {
    if (--remaining_depth_ == 0) fail("recursion limit exceeded");
  }
  void leave() { ++remaining_depth_; }

  // Blanks may follow the outermost value; anything else makes the whole body invalid.
  void end() {
    skip_ws();
    if (!eof()) fail("trailing characters");
  }

  // Values by type.
  void read_value(uint32_t& out) { out = static_cast<uint32_t>(read_unsigned(0xFFFFFFFFu, "u32")); }
  // The member's C++ type selects the overload, so the declared width is the accepted range: 65535
  // fits here and 65536 is an invalid value, not a truncated one.
  void read_value(uint16_t& out) { out = static_cast<uint16_t>(read_unsigned(0xFFFFu, "u16")); }
  void read_value(uint8_t& out) { out = static_cast<uint8_t>(read_unsigned(0xFFu, "u8")); }
  void read_value(bool& out) {
    char c = next_token("EOF while parsing a value");
    if (c == 't') { expect_ident("true"); out = true; return; }
    if (c == 'f') { expect_ident("false"); out = false; return; }
    invalid_type("a boolean");
  }
  void read_value(std::string& out) {
    if (next_token("EOF while parsing a value") != '"') invalid_type("a string");
    out = parse_string();
  }
  // Bytes travel as an array of numbers, such as [0,17,255]. An empty array is accepted and gives
  // an empty vector.
  void read_value(std::vector<uint8_t>& out) {
    if (next_token("EOF while parsing a value") != '[') invalid_type("a sequence");
    enter();
    bump();
    out.clear();
    bool first = true;
    for (;;) {
      char c = next_token("EOF while parsing a list");
      if (c == ']') {
        bump();
        break;
      }
      if (!first) {
        if (c != ',') fail("expected `,` or `]`");
        bump();
        // The look past the comma catches [1,] here, with the error on the bracket. Without it the
        // loop would come round to the closing bracket and accept the list.
        if (next_token("EOF while parsing a list") == ']') fail("trailing comma");
      }
      uint8_t b;
      // The fast path declines without moving pos_, so read_value starts from the same character
      // and reports the same error at the same place as it would alone. b is set by whichever of
      // the two succeeds.
      if (!(direct_bytes_ && read_plain_byte(b))) read_value(b);
      out.push_back(b);
      first = false;
    }
    leave();
  }
  void read_unit() {
    if (next_token("EOF while parsing a value") == 'n') {
      expect_ident("null");
      return;
    }
    invalid_type("unit");
  }

  std::string parse_string();  // at the opening quote
  void ignore_value();

  // "invalid type: <what is there>, expected <expected>"; consumes scalars to describe them.
  [[noreturn]] void invalid_type(std::string_view expected) {
    // The value found is parsed just to name it in the message, so a malformed one, such as an
    // unclosed string, reports its own syntax error first. Otherwise pos_ goes back to the start
    // and the type error points at the value.
    const size_t start = pos_;
    std::string what;
    switch (next_token("EOF while parsing a value")) {
      case 'n': expect_ident("null"); what = "null"; break;
      case 't': expect_ident("true"); what = "boolean `true`"; break;
      case 'f': expect_ident("false"); what = "boolean `false`"; break;
      case '"': what = "string \"" + parse_string() + "\""; break;
      case '[': what = "sequence"; break;
      case '{': what = "map"; break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          what = describe(parse_number());
          break;
        }
        fail("expected value");
    }
    pos_ = start;
    fail("invalid type: " + what + ", expected " + std::string(expected));
  }

 private:
  // At a non-blank character: a byte written as the general reader would accept
  // it and read it to the same value ("0", or up to three digits without a
  // leading zero, at most 255, not followed by a digit, fraction or exponent).
  // Anything else leaves the position alone for the general reader.
  bool read_plain_byte(uint8_t& out) {
    // Works on a local index and stores it in pos_ only on success. "255" is taken here. "256"
    // exceeds the range, "1234" still has a digit after three, and "07" has one after the zero, so
    // all three go to the general reader, which words the error.
    size_t p = pos_;
    auto digit_at = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    if (!digit_at(p)) return false;
    unsigned value = static_cast<unsigned>(s_[p++] - '0');
    if (value != 0) {
      for (int i = 0; i < 2 && digit_at(p); ++i) value = value * 10 + static_cast<unsigned>(s_[p++] - '0');
    }
    if (digit_at(p) || value > 255) return false;
    if (p < s_.size() && (s_[p] == '.' || s_[p] == 'e' || s_[p] == 'E')) return false;
    out = static_cast<uint8_t>(value);
    pos_ = p;
    return true;
  }

  // A parsed number before any width check. u holds the magnitude without the sign and is
  // meaningful only when kind is not Float; text keeps the spelling from the body for messages.
  struct Number {
    enum Kind { Unsigned, Negative, Float } kind;
    uint64_t u = 0;
    std::string text;
  };

  static std::string describe(const Number& n) {
    return n.kind == Number::Float ? "floating point `" + n.text + "`" : "integer `" + n.text + "`";
  }

  // Any fraction or exponent is refused, even when the value is whole: 1.0 and 1e2 are floating
  // point here. A wrong type is reported at the start of the number, a value out of range just
  // after it, so 256 for a u8 has its error behind the 6.
  uint64_t read_unsigned(uint64_t max, std::string_view expected) {
    char c = next_token("EOF while parsing a value");
    if (c != '-' && !(c >= '0' && c <= '9')) invalid_type(expected);
    const size_t start = pos_;
    Number n = parse_number();
    if (n.kind == Number::Float) {
      pos_ = start;
      fail("invalid type: floating point `" + n.text + "`, expected " + std::string(expected));
    }
    if (n.kind == Number::Negative || n.u > max) {
      fail("invalid value: integer `" + n.text + "`, expected " + std::string(expected));
    }
    return n.u;
  }

  // Expects pos_ at a minus sign or a digit, or fails with "invalid number". It follows the JSON
  // grammar: no leading zeros, and at least one digit after a point or an exponent.
  Number parse_number() {
    const size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      bump();
    }
    auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
    if (eof()) fail_eof("EOF while parsing a value");
    if (!digit()) fail("invalid number");
    uint64_t value = 0;
    bool overflow = false;
    if (peek() == '0') {
      bump();
      if (digit()) fail("invalid number");
    } else {
      while (digit()) {
        const uint64_t d = static_cast<uint64_t>(peek() - '0');
        // Tests before multiplying whether value * 10 + d would pass UINT64_MAX. For
        // 18446744073709551615 the last step still fits; with a final 6 it does not. The loop goes
        // on after an overflow so that the whole number is consumed and quoted, and the wrapped
        // value is ignored because the number becomes a Float.
        if (value > (UINT64_MAX - d) / 10) overflow = true;
        value = value * 10 + d;
        bump();
      }
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      bump();
      if (eof()) fail_eof("EOF while parsing a value");
      if (!digit()) fail("invalid number");
      while (digit()) bump();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      bump();
      if (!eof() && (peek() == '+' || peek() == '-')) bump();
      if (eof()) fail_eof("EOF while parsing a value");
      if (!digit()) fail("invalid number");
      while (digit()) bump();
    }
    Number n{Number::Unsigned, value, std::string(s_.substr(start, pos_ - start))};
    // Like most JSON readers, integers that do not fit 64 bits, and minus zero, are floats.
    if (is_float || overflow || (negative && (value == 0 || value > uint64_t(INT64_MAX) + 1))) {
      n.kind = Number::Float;
    } else if (negative) {
      n.kind = Number::Negative;
    }
    return n;
  }

  // Matches the word and looks no further. In "nullx" the x is left for the caller, whose next
  // expected token then fails on it.
  void expect_ident(std::string_view word) {
    for (char w : word) {
      if (eof()) fail_eof("EOF while parsing a value");
      if (peek() != w) fail("expected ident");
      bump();
    }
  }

  // Expects a code point up to 0x10FFFF that is not a surrogate, which parse_string ensures.
  // Example: 0x20AC takes the three-byte branch and becomes E2 82 AC.
  void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four digits in either case, so "20ac" gives 0x20AC. A bad character is not
  // consumed and the error points at it.
  uint32_t read_hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) fail_eof("EOF while parsing a string");
      const char c = peek();
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else fail("invalid escape");
      v = v * 16 + d;
      bump();
    }
    return v;
  }

  // Validates one UTF-8 sequence starting at pos_ and copies it. A sequence
  // that would run past the body is an early end, as a missing quote is.
  void copy_utf8(std::string& out) {
    // Called with pos_ on a byte of 0x80 or more, so the remaining view is not empty. The sequence
    // is checked as a whole before anything is copied, which keeps ill-formed text out of every
    // decoded string.
    const Utf8Sequence seq = next_utf8_sequence(s_.substr(pos_));
    if (seq.valid) {
      out.append(s_.substr(pos_, seq.length));
      pos_ += seq.length;
      return;
    }
    if (seq.truncated) fail_eof("EOF while parsing a string");
    fail("invalid unicode code point");
  }

  // A view, not a copy: the body must outlive the decoder. Decoded strings and byte vectors own
  // their contents and do not depend on it.
  std::string_view s_;
  bool direct_bytes_;
  size_t pos_ = 0;
  int remaining_depth_ = kMaxNestingLevels;
};

std::string Decoder::parse_string() {
  bump();  // opening quote
  std::string out;
  for (;;) {
    if (eof()) fail_eof("EOF while parsing a string");
    // The cast matters where char is signed: bytes from 0x80 up would be negative and fall under
    // the control character test below.
    const auto c = static_cast<uint8_t>(peek());
    if (c == '"') {
      bump();
      return out;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      copy_utf8(out);
      continue;
    }
    bump();
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (eof()) fail_eof("EOF while parsing a string");
    const char e = peek();
    bump();
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Both characters of the next escape must exist before s_[pos_ + 1] is read. With fewer
          // than two left, the body counts as ended early.
          if (pos_ + 2 > s_.size()) fail_eof("EOF while parsing a string");
          if (peek() != '\\' || s_[pos_ + 1] != 'u') fail("unexpected end of hex escape");
          pos_ += 2;
          const uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        // The escape letter was already consumed; stepping back puts the error on it.
        --pos_;
        fail("invalid escape");
    }
  }
}

// Skipped values still have to be well-formed JSON and count towards the nesting limit. Numbers of
// any size or form pass, and repeated keys inside a skipped object are not noticed.
void Decoder::ignore_value() {
  switch (next_token("EOF while parsing a value")) {
    case 'n': expect_ident("null"); return;
    case 't': expect_ident("true"); return;
    case 'f': expect_ident("false"); return;
    case '"': parse_string(); return;
    case '[': {
      enter();
      bump();
      bool first = true;
      for (;;) {
        char c = next_token("EOF while parsing a list");
        if (c == ']') { bump(); break; }
        if (!first) {
          if (c != ',') fail("expected `,` or `]`");
          bump();
          if (next_token("EOF while parsing a list") == ']') fail("trailing comma");
        }
        ignore_value();
        first = false;
      }
      leave();
      return;
    }
    case '{': {
      enter();
      bump();
      bool first = true;
      for (;;) {
        char c = next_token("EOF while parsing an object");
        if (c == '}') { bump(); break; }
        if (!first) {
          if (c != ',') fail("expected `,` or `}`");
          bump();
          c = next_token("EOF while parsing an object");
          if (c == '}') fail("trailing comma");
        }
        if (c != '"') fail("key must be a string");
        parse_string();
        if (next_token("EOF while parsing an object") != ':') fail("expected `:`");
        bump();
        ignore_value();
        first = false;
      }
      leave();
      return;
    }
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
        parse_number();
        return;
      }
      fail("expected value");
  }
}

// Struct cases: a table of fields, each read straight into its member.
template <class T>
struct Field {
  // The key in the object form. The field's place in its table is also its place in the array
  // form.
  std::string_view name;
  void (*read)(Decoder&, T&);
};

// Takes a member pointer apart into its class and value type, so that one template yields a plain
// read function for each field. The value type picks the read_value overload.
template <auto M>
struct MemberOf;
template <class C, class V, V C::*M>
struct MemberOf<M> {
  using Class = C;
  static void read(Decoder& d, C& obj) { d.read_value(obj.*M); }
};

template <auto M>
constexpr Field<typename MemberOf<M>::Class> F(std::string_view name) {
  return {name, &MemberOf<M>::read};
}

// Accepts a case's content in two forms: an object with keys in any order, or an array with the
// values in table order. For Read, [7,64,100] means h 7, len 64 and wait_ms 100, so reordering a
// field table changes what such arrays mean. Either way every field must be present.
template <class T, size_t N>
T decode_struct(Decoder& d, std::string_view expecting, const std::array<Field<T>, N>& fields) {
  T out{};
  const char c = d.next_token("EOF while parsing a value");
  if (c == '[') {
    d.enter();
    d.bump();
    for (size_t i = 0; i < N; ++i) {
      char t = d.next_token("EOF while parsing a list");
      if (i > 0 && t != ']') {
        if (t != ',') d.fail("expected `,` or `]`");
        d.bump();
        t = d.next_token("EOF while parsing a list");
        if (t == ']') d.fail("trailing comma");
      }
      if (t == ']') {
        // i is the number of elements read so far: [7,64] for Read fails with "invalid length 2"
        // and "with 3 elements".
        d.fail("invalid length " + std::to_string(i) + ", expected " + std::string(expecting) +
               " with " + std::to_string(N) + " elements");
      }
      fields[i].read(d, out);
    }
    const char t = d.next_token("EOF while parsing a list");
    // All N elements are read, so a comma here is an error either way; the look ahead only decides
    // between a trailing comma and a surplus element.
    if (t == ',') {
      d.bump();
      if (d.next_token("EOF while parsing a list") == ']') d.fail("trailing comma");
      d.fail("trailing characters");
    }
    if (t != ']') d.fail("expected `,` or `]`");
    d.bump();
    d.leave();
    return out;
  }
  if (c != '{') d.invalid_type(expecting);
  d.enter();
  d.bump();
  std::array<bool, N> seen{};
  if (d.next_token("EOF while parsing an object") == '}') {
    d.bump();
  } else {
    for (;;) {
      if (d.next_token("EOF while parsing an object") != '"') d.fail("key must be a string");
      const std::string key = d.parse_string();
      if (d.next_token("EOF while parsing an object") != ':') d.fail("expected `:`");
      d.bump();
      // N stands for "no such field", as valid indexes end at N - 1.
      size_t idx = N;
      for (size_t i = 0; i < N; ++i) {
        if (fields[i].name == key) idx = i;
      }
      if (idx == N) {
        d.ignore_value();  // keys that name no field are skipped with their value
      } else {
        // Checked before the second value is read, so a repeat is refused whatever its value. Only
        // known fields are tracked; a repeated unknown key is skipped each time.
        if (seen[idx]) d.fail("duplicate field `" + key + "`");
        seen[idx] = true;
        fields[idx].read(d, out);
      }
      const char t = d.next_token("EOF while parsing an object");
      if (t == '}') {
        d.bump();
        break;
      }
      if (t != ',') d.fail("expected `,` or `}`");
      d.bump();
      if (d.next_token("EOF while parsing an object") == '}') d.fail("trailing comma");
    }
  }
  // Without this an absent field would silently keep its default of 0 or empty. The first gap in
  // table order is reported: {"h":1} for Read names len, not wait_ms.
  for (size_t i = 0; i < N; ++i) {
    if (!seen[i]) d.fail("missing field `" + std::string(fields[i].name) + "`");
  }
  d.leave();
  return out;
}

// One row of a case table. decode starts where the content begins; for a Unit case it must consume
// nothing, since decode_enum has already dealt with a null.
template <class E>
struct Case {
  std::string_view name;
  Form form;
  E (*decode)(Decoder&);
};

template <class E, size_t N>
[[noreturn]] void unknown_variant(Decoder& d, const std::string& name, const std::array<Case<E>, N>& cases) {
  std::string expected = "one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i) expected += ", ";
    expected += "`" + std::string(cases[i].name) + "`";
  }
  d.fail("unknown variant `" + name + "`, expected " + expected);
}

// Matches names exactly, including case. The returned reference points into the table, which is
// static here, so it stays valid after the name string is gone.
template <class E, size_t N>
const Case<E>& find_case(Decoder& d, const std::string& name, const std::array<Case<E>, N>& cases) {
  for (const Case<E>& c : cases) {
    if (c.name == name) return c;
  }
  unknown_variant(d, name, cases);
}

// An externally tagged enumeration: a bare name for a unit case, or an object
// with exactly one key, the case name, holding the content.
template <class E, size_t N>
E decode_enum(Decoder& d, const std::array<Case<E>, N>& cases) {
  const char c = d.next_token("EOF while parsing a value");
  if (c == '"') {
    const Case<E>& found = find_case(d, d.parse_string(), cases);
    // The name is looked up first, so a bare unknown name is reported as unknown. Beyond these two
    // checks only Unit cases remain, whose decode needs no content.
    if (found.form == Form::Newtype) d.fail("invalid type: unit variant, expected newtype variant");
    if (found.form == Form::Struct) d.fail("invalid type: unit variant, expected struct variant");
    return found.decode(d);
  }
  if (c != '{') d.fail("expected value");
  d.enter();
  d.bump();
  const char k = d.next_token("EOF while parsing a value");
  if (k == '}') d.fail("expected value");
  if (k != '"') d.fail("key must be a string");
  const Case<E>& found = find_case(d, d.parse_string(), cases);
  if (d.next_token("EOF while parsing an object") != ':') d.fail("expected `:`");
  d.bump();
  // The object form of a unit case takes null and nothing else, as in {"ListDevices":null}.
  if (found.form == Form::Unit) d.read_unit();
  E value = found.decode(d);
  // After the content only the closing brace may follow: a second key is refused.
  if (d.next_token("EOF while parsing an object") != '}') d.fail("expected value");
  d.bump();
  d.leave();
  return value;
}

// Reads one u32 of any meaning; the Index and Location cases below use it too.
uint32_t read_handle(Decoder& d) {
  uint32_t h;
  d.read_value(h);
  return h;
}

// Builds T from a single number, so T has to be an aggregate whose first member is the handle. The
// lambda captures nothing, which lets it convert to the plain function pointer in Case.
template <class T>
Case<Request> handle_case(std::string_view name) {
  return {name, Form::Newtype, [](Decoder& d) -> Request { return T{read_handle(d)}; }};
}

const std::array<Case<OpenBy>, 4> kOpenByCases = {{
    {"Index", Form::Newtype, [](Decoder& d) -> OpenBy { return open_by::Index{read_handle(d)}; }},
    {"Serial", Form::Newtype,
     [](Decoder& d) -> OpenBy { open_by::Serial s; d.read_value(s.value); return s; }},
    {"Description", Form::Newtype,
     [](Decoder& d) -> OpenBy { open_by::Description s; d.read_value(s.value); return s; }},
    {"Location", Form::Newtype, [](Decoder& d) -> OpenBy { return open_by::Location{read_handle(d)}; }},
}};

// Name serves as both the wire name and the struct in req, so renaming a struct changes the
// protocol. The field list is variadic because its commas would otherwise split the argument, and
// deducing the array type requires every field to belong to the same struct.
#define STRUCT_CASE(Name, ...)                                                             \
  Case<Request> {                                                                          \
    #Name, Form::Struct, [](Decoder& d) -> Request {                                       \
      static constexpr std::array kFields = {__VA_ARGS__};                                 \
      return decode_struct<req::Name>(d, "struct variant Request::" #Name, kFields);      \
    }                                                                                      \
  }

using namespace req;

// Rows are found by name; their order shows only in the "unknown variant" message. The size is
// fixed by hand: too many rows fail to compile, but a missing one would leave an entry with an
// empty name and a null decode function.
const std::array<Case<Request>, 29> kRequestCases = {{
    STRUCT_CASE(Hello, F<&Hello::proto>("proto"), F<&Hello::token>("token")),
    {"ListDevices", Form::Unit, [](Decoder&) -> Request { return ListDevices{}; }},
    {"Open", Form::Newtype, [](Decoder& d) -> Request { return Open{decode_enum(d, kOpenByCases)}; }},
    handle_case<Close>("Close"),
    STRUCT_CASE(Read, F<&Read::h>("h"), F<&Read::len>("len"), F<&Read::wait_ms>("wait_ms")),
    STRUCT_CASE(Write, F<&Write::h>("h"), F<&Write::data>("data")),
    handle_case<GetQueueStatus>("GetQueueStatus"),
    handle_case<GetStatus>("GetStatus"),
    handle_case<GetModemStatus>("GetModemStatus"),
    STRUCT_CASE(WaitEvent, F<&WaitEvent::h>("h"), F<&WaitEvent::rx_seq>("rx_seq"),
                F<&WaitEvent::modem>("modem"), F<&WaitEvent::timeout_ms>("timeout_ms")),
    STRUCT_CASE(SetBaudRate, F<&SetBaudRate::h>("h"), F<&SetBaudRate::baud>("baud")),
    STRUCT_CASE(SetDataCharacteristics, F<&SetDataCharacteristics::h>("h"),
                F<&SetDataCharacteristics::bits>("bits"), F<&SetDataCharacteristics::stop>("stop"),
                F<&SetDataCharacteristics::parity>("parity")),
    STRUCT_CASE(SetFlowControl, F<&SetFlowControl::h>("h"), F<&SetFlowControl::flow>("flow"),
                F<&SetFlowControl::xon>("xon"), F<&SetFlowControl::xoff>("xoff")),
    STRUCT_CASE(SetTimeouts, F<&SetTimeouts::h>("h"), F<&SetTimeouts::read_ms>("read_ms"),
                F<&SetTimeouts::write_ms>("write_ms")),
    STRUCT_CASE(SetLatency, F<&SetLatency::h>("h"), F<&SetLatency::ms>("ms")),
    handle_case<GetLatency>("GetLatency"),
    STRUCT_CASE(SetBitMode, F<&SetBitMode::h>("h"), F<&SetBitMode::mask>("mask"),
                F<&SetBitMode::mode>("mode")),
    handle_case<GetBitMode>("GetBitMode"),
    STRUCT_CASE(SetUsbParams, F<&SetUsbParams::h>("h"), F<&SetUsbParams::in_sz>("in_sz"),
                F<&SetUsbParams::out_sz>("out_sz")),
    STRUCT_CASE(SetChars, F<&SetChars::h>("h"), F<&SetChars::event_ch>("event_ch"),
                F<&SetChars::event_en>("event_en"), F<&SetChars::error_ch>("error_ch"),
                F<&SetChars::error_en>("error_en")),
    STRUCT_CASE(SetDtr, F<&SetDtr::h>("h"), F<&SetDtr::on>("on")),
    STRUCT_CASE(SetRts, F<&SetRts::h>("h"), F<&SetRts::on>("on")),
    STRUCT_CASE(SetBreak, F<&SetBreak::h>("h"), F<&SetBreak::on>("on")),
    STRUCT_CASE(Purge, F<&Purge::h>("h"), F<&Purge::mask>("mask")),
    handle_case<Reset>("Reset"),
    handle_case<StopInTask>("StopInTask"),
    handle_case<RestartInTask>("RestartInTask"),
    handle_case<GetDeviceInfo>("GetDeviceInfo"),
    STRUCT_CASE(ReadEe, F<&ReadEe::h>("h"), F<&ReadEe::offset>("offset")),
}};

#undef STRUCT_CASE

IoError positioned(std::string_view body, const DecodeError& e) {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < e.pos && i < body.size(); ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // An early end has its offset one past the last byte, so leaving out the + 1 names that last
  // byte. If the body ends in a newline, this gives column 0 of the next line.
  const size_t column = e.at_eof ? e.pos - line_start : e.pos - line_start + 1;
  return IoError::invalid_data(e.message + " at line " + std::to_string(line) + " column " +
                               std::to_string(column));
}

// The boundary for DecodeError: nothing thrown by the decoder's own failures passes it, and
// callers get an IoResult. The value is returned only after end() has seen the rest of the body.
template <class E, size_t N>
IoResult<E> decode_whole(std::string_view body, const std::array<Case<E>, N>& cases, bool direct_bytes = true) {
  Decoder d(body, direct_bytes);
  try {
    E value = decode_enum(d, cases);
    d.end();
    return value;
  } catch (const DecodeError& e) {
    return positioned(body, e);
  }
}

}  // namespace

IoResult<Request> decode_request(std::string_view body) { return decode_whole(body, kRequestCases); }
IoResult<OpenBy> decode_open_by(std::string_view body) { return decode_whole(body, kOpenByCases); }

// Same tables and rules with the byte shortcut switched off, so each array element goes through
// read_value. Results and error positions must match decode_request, which holds as long as
// read_plain_byte accepts nothing the general reader would treat differently.
IoResult<Request> detail::general_decode_request(std::string_view body) {
  return decode_whole(body, kRequestCases, false);
}

}  // namespace bridge_core
