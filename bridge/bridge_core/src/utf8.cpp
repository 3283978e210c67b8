#include "bridge_core/utf8.h"

namespace bridge_core {

Utf8Sequence next_utf8_sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes.front());
  if (lead < 0x80) return {1, true, false};
  // The continuation bytes a lead needs, and the range its first one must
  // fall in: that range is what rules out overlong forms, surrogates and
  // code points past U+10FFFF.
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, false};
  }
  std::size_t k = 1;
  while (k <= need && k < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
    ++k;
  }
  return {k, k > need, need + 1 > bytes.size()};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Utf8Sequence seq = next_utf8_sequence(bytes);
    if (!seq.valid) return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence seq = next_utf8_sequence(bytes);
    if (seq.valid) {
      out.append(bytes.substr(0, seq.length));
    } else {
      out.append(kReplacement);
    }
    bytes.remove_prefix(seq.length);
  }
  return out;
}

}  // namespace bridge_core
