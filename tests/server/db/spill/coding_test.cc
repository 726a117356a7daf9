// Varint and fixed-width codings against hand-worked bytes.
#include "fs/server/db/coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "tests/server/db/spill/spill_test_support.h"
#include "tests/support/bytes.h"

namespace quor {
namespace fs {
namespace {

using testsupport::Bytes;

using spilltest::Flatten;

// Runs each value through both encoders, EncodeVarint32 into a raw buffer and PutVarint32 into a
// writer, then decodes the expected bytes, so the two encoders cannot drift apart unnoticed.
TEST(CodingTest, Varint32Edges) {
  struct Case {
    uint32_t v;
    std::string bytes;
  };
  // The pairs sit on either side of each 7-bit boundary, where the length changes: 2^14 - 1 fits
  // two groups, while 2^14 has two zero groups below a 1 and so takes three bytes.
  const std::vector<Case> cases = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7f})},                                // 2^7 - 1: one group
      {128, Bytes({0x80, 0x01})},                          // 0 + continuation, then 1
      {300, Bytes({0xac, 0x02})},                          // 300 = 2*128 + 44
      {(1u << 14) - 1, Bytes({0xff, 0x7f})},
      {1u << 14, Bytes({0x80, 0x80, 0x01})},
      {(1u << 21) - 1, Bytes({0xff, 0xff, 0x7f})},
      {1u << 21, Bytes({0x80, 0x80, 0x80, 0x01})},
      {(1u << 28) - 1, Bytes({0xff, 0xff, 0xff, 0x7f})},
      {1u << 28, Bytes({0x80, 0x80, 0x80, 0x80, 0x01})},
      {0xffffffffu, Bytes({0xff, 0xff, 0xff, 0xff, 0x0f})},  // top group holds 4 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    char buf[kMaxVarint32Bytes];
    char* end = EncodeVarint32(buf, c.v);
    // EncodeVarint32 returns one past the last byte written, so the pointer difference is the
    // encoded length.
    EXPECT_EQ(c.bytes, std::string(buf, static_cast<size_t>(end - buf)));

    FixedIOVWriter w;
    PutVarint32(&w, c.v);
    EXPECT_EQ(c.bytes, Flatten(w));

    uint32_t back = 0;
    // The limit is the exact end of the encoding: decoding must succeed without needing a further
    // byte, and the returned pointer shows that every byte was consumed.
    const char* after = GetVarint32Ptr(c.bytes.data(), c.bytes.data() + c.bytes.size(), &back);
    ASSERT_EQ(c.bytes.data() + c.bytes.size(), after);
    EXPECT_EQ(c.v, back);
  }
}

TEST(CodingTest, Varint32MalformedIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The last case has a sixth byte available, yet it is refused because 0x8f in fifth place still
  // has its continuation bit set.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"continuation at the end", Bytes({0x80})},
      {"four continued bytes and nothing more", Bytes({0x80, 0x80, 0x80, 0x80})},
      {"fifth byte still continued", Bytes({0xff, 0xff, 0xff, 0xff, 0x8f, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 7 is a marker: a refused decode returns null and must leave the output as it was.
    uint32_t v = 7;
    EXPECT_EQ(nullptr, GetVarint32Ptr(c.bytes.data(), c.bytes.data() + c.bytes.size(), &v));
    EXPECT_EQ(7u, v);
  }
}

TEST(CodingTest, FixedWidthLittleEndian) {
  char b2[2];
  // Both bytes have their top bit set, so a decoder that sign-extended a char would give a wrong
  // value here.
  EncodeFixed16(b2, 0xa1b2);
  EXPECT_EQ(Bytes({0xb2, 0xa1}), std::string(b2, 2));
  EXPECT_EQ(0xa1b2, DecodeFixed16(b2));

  char b4[4];
  EncodeFixed32(b4, 0x4c495053);  // spill header magic: the bytes "SPIL"
  EXPECT_EQ("SPIL", std::string(b4, 4));
  EXPECT_EQ(0x4c495053u, DecodeFixed32(b4));

  char b8[8];
  EncodeFixed64(b8, 0x0102030405060708ull);
  EXPECT_EQ(Bytes({8, 7, 6, 5, 4, 3, 2, 1}), std::string(b8, 8));
  EXPECT_EQ(0x0102030405060708ull, DecodeFixed64(b8));

  // A 4-byte value right after a 2-byte one starts at offset 2, so the writer adds no alignment
  // padding.
  FixedIOVWriter w;
  PutFixed16(&w, 0x0102);
  PutFixed32(&w, 0xfffefdfc);
  EXPECT_EQ(Bytes({0x02, 0x01, 0xfc, 0xfd, 0xfe, 0xff}), Flatten(w));

  // The string overload appends, keeping the "x" already there.
  std::string s = "x";
  PutFixed32(&s, 0x80);
  EXPECT_EQ(Bytes({'x', 0x80, 0, 0, 0}), s);
}

}  // namespace
}  // namespace fs
}  // namespace quor
