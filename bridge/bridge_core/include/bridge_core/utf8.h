// The one UTF-8 reading rule of the bridge: well-formed sequences as Unicode
// defines them, so overlong forms, surrogates and code points past U+10FFFF
// are never taken for characters, wherever bytes from outside are checked or
// decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bridge_core {

// The sequence at the front of a non-empty byte string.
struct Utf8Sequence {
  // The whole character when `valid`; otherwise the lead byte and the
  // continuation bytes that fit it, at least 1.
  std::size_t length = 0;
  bool valid = false;
  // The lead byte asks for more bytes than the string holds.
  bool truncated = false;
};

Utf8Sequence next_utf8_sequence(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// A copy in which each ill-formed sequence (the lead and the continuation
// bytes that fit it) is one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace bridge_core
