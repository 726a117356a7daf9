// The size rules the JNISecurity natives check Java's arrays against before
// any buffer is made, and the UTF-8 decoding of the strings they hand back.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "baseutils/src/cc/jniutil.h"
#include "baseutils/src/cc/securitybridge.h"

namespace quor {
namespace fs {
namespace {

// The tests feed tables of rows to pure helpers and compare results, so they need no set-up and
// may run in any order. Sealing data that is not empty adds 32 bytes, and its Base64 text takes 4
// characters for each started group of 3 bytes. The second test runs that sum backwards from the
// text alone, and the third covers the decoding of UTF-8 into UTF-16 units.
constexpr int64_t kMaxPlain = 268435456;  // 256 MiB

TEST(SecurityBridgeSizes, SealedAndKeyFileSizes) {
  struct Case {
    int64_t plain;
    bool ok;
    // Plain size 10 gives 10 + 32 = 42 sealed bytes, which are 14 groups of three and so 56
    // characters. Empty data gives 0 for both, not 32.
    int sealed;
    int text;
  } cases[] = {
      {0, true, 0, 0},
      {1, true, 33, 44},  // 33 bytes -> 11 groups of Base64
      {2, true, 34, 48},
      {3, true, 35, 48},
      {10, true, 42, 56},
      {16, true, 48, 64},
      {kMaxPlain, true, int(kMaxPlain + 32), int(4 * ((kMaxPlain + 34) / 3))},
      {kMaxPlain + 1, false, 0, 0},
      {INT32_MAX, false, 0, 0},  // plain + 32 would wrap
      {-1, false, 0, 0},
  };
  for (const Case &c : cases) {
    // No row expects -7, so finding it afterwards proves that a refusal wrote nothing.
    int sealed = -7, text = -7;
    EXPECT_EQ(SealedSizeFor(c.plain, &sealed), c.ok) << c.plain;
    EXPECT_EQ(KeyFileTextSizeFor(c.plain, &text), c.ok) << c.plain;
    if (c.ok) {
      EXPECT_EQ(sealed, c.sealed) << c.plain;
      EXPECT_EQ(text, c.text) << c.plain;
    } else {
      EXPECT_EQ(sealed, -7) << "untouched on refusal";
      EXPECT_EQ(text, -7) << "untouched on refusal";
    }
  }
}

TEST(SecurityBridgeSizes, ExpectedDataLengthOfKeyFileText) {
  struct Case {
    std::string text;
    // Signed, because short text goes below zero: 40 characters decode to 30 bytes, and 30 - 32 is
    // -2.
    int64_t expected;
  } cases[] = {
      {std::string(44, 'A'), 1},          // 33 bytes, no padding
      {std::string(46, 'A') + "==", 2},   // 36 - 2
      {std::string(47, 'A') + "=", 3},    // 36 - 1
      {std::string(64, 'A'), 16},         // 48 bytes
      {std::string(43, 'A') + "=", 0},    // 33 - 1 = 32: IV and tag only
      {"AAA", -32},                       // under one group
      {std::string(40, 'A'), -2},         // 30 bytes: shorter than IV and tag
      {"", -32},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ExpectedKeyFileDataLength(reinterpret_cast<const uint8_t *>(c.text.data()), int(c.text.size())),
              c.expected)
        << c.text;
  }
}

TEST(DecodeUtf8, WellFormedAndMalformedText) {
  struct Case {
    const char *what;
    std::string in;
    // Malformed input yields one 0xFFFD per bad byte, not one per sequence. A code point above
    // 0xFFFF is split: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give 0xD83D and lower
    // ten 0xDE00.
    std::vector<uint16_t> out;
  } cases[] = {
      {"ascii", "root", {'r', 'o', 'o', 't'}},
      {"two bytes", "\xC3\xA9", {0x00E9}},
      {"three bytes", "\xE2\x82\xAC", {0x20AC}},
      {"four bytes make a surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"a stray byte", "a\xFF" "b", {'a', 0xFFFD, 'b'}},
      {"a lone continuation byte", "\x80", {0xFFFD}},
      {"a sequence cut at the end", "a\xE2\x82", {'a', 0xFFFD, 0xFFFD}},
      {"an overlong NUL", std::string("\xC0\x80", 2), {0xFFFD, 0xFFFD}},
      {"an encoded surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"empty", "", {}},
  };
  for (const Case &c : cases) {
    // Old contents show that decoding replaces the vector rather than appending, also for empty
    // input.
    std::vector<uint16_t> out = {1, 2, 3};
    DecodeUtf8(c.in.data(), c.in.size(), &out);
    EXPECT_EQ(out, c.out) << c.what;
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
