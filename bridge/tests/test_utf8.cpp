// The bridge's one UTF-8 rule, as the options, the serial-node scan, device
// strings and the request decoder all apply it.

#include <gtest/gtest.h>

#include <string>

#include "bridge_core/utf8.h"

namespace bridge_core {
namespace {

TEST(Utf8, OnlyWellFormedSequencesAreValid) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"ttyUSB0", true},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF, the last code point
      {"\xEF\xBF\xBD", true},            // U+FFFD itself
      {"\xC0\xAF", false},               // overlong slash
      {"\xC1\xBF", false},               // overlong two-byte form
      {"\xE0\x9F\xBF", false},           // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},       // overlong four-byte form
      {"\xED\xA0\x80", false},           // a surrogate
      {"\xF4\x90\x80\x80", false},       // past U+10FFFF
      {"\xF5\x80\x80\x80", false},       // a lead that no code point uses
      {"\x80", false},                   // a stray continuation byte
      {"\xE2\x82", false},               // cut short
      {"a\xC3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, ASequenceCutShortByTheEndIsToldApartFromABadOne) {
  EXPECT_TRUE(next_utf8_sequence("\xE2\x82").truncated);
  EXPECT_TRUE(next_utf8_sequence("\xF0\x9F\x98").truncated);
  EXPECT_FALSE(next_utf8_sequence("\xE2\x82x").truncated);  // bad, with room to be whole
  EXPECT_FALSE(next_utf8_sequence("\xFF").truncated);
  const Utf8Sequence bad = next_utf8_sequence("\xE2\x82x");
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.length, 2u);  // the lead and the one continuation byte that fits it
}

TEST(Utf8, LossyCopyReplacesEachBadSequenceOnce) {
  const std::string bad = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("Caf\xC3\xA9"), "Caf\xC3\xA9");
  EXPECT_EQ(utf8_lossy("\xE2\x82x\xC0\xAF"), bad + "x" + bad + bad);
  EXPECT_EQ(utf8_lossy("end\xF0\x9F\x98"), "end" + bad);
}

}  // namespace
}  // namespace bridge_core
