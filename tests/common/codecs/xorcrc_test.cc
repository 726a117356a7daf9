#include "fs/common/xorcrc.h"

#include <gtest/gtest.h>

#include <vector>

namespace quor {
namespace fs {
namespace {

struct CrcCase {
  std::vector<uint8_t> bytes;
  int grid;  // grid position of the first byte
  uint32_t want;
};

TEST(XorCrc32, GoldenAtEachGridOffset) {
  const std::vector<uint8_t> five = {0x01, 0x02, 0x03, 0x04, 0x05};
  const CrcCase cases[] = {
      // words 01 02 03 04 | 05 00 00 00 -> bytes 04 02 03 04, lowest first
      {five, 0, 0x04030204u},
      // words 00 01 02 03 | 04 05 00 00 -> 04 04 02 03
      {five, 1, 0x03020404u},
      // words 00 00 01 02 | 03 04 05 00 -> 03 04 04 02
      {five, 2, 0x02040403u},
      // words 00 00 00 01 | 02 03 04 05 -> 02 03 04 04
      {five, 3, 0x04040302u},
      // grid 4 is grid 0 again
      {five, 4, 0x04030204u},
      // a b c at grid 1 fill one word from its second byte
      {{0xaa, 0xbb, 0xcc}, 1, 0xccbbaa00u},
      // one byte at grid 3 lands in the top byte
      {{0x7f}, 3, 0x7f000000u},
      // equal words cancel: 11 22 33 44 twice
      {{0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44}, 0, 0u},
      // 12 bytes over three words: 01..04 ^ 10 20 30 40 ^ ff 00 00 00
      {{1, 2, 3, 4, 0x10, 0x20, 0x30, 0x40, 0xff, 0, 0, 0}, 0, 0x443322eeu},
      {{}, 0, 0u},
  };
  for (const CrcCase &c : cases) {
    // Place the bytes at a buffer offset equal to the grid position so that
    // `off` is both the address offset and the grid position.
    std::vector<uint8_t> buf(c.grid + c.bytes.size() + 1, 0xee);
    std::copy(c.bytes.begin(), c.bytes.end(), buf.begin() + c.grid);
    EXPECT_EQ(XorCrc32::ComputeUnalign(buf.data(), c.grid, static_cast<int>(c.bytes.size())),
              c.want)
        << "grid " << c.grid << " len " << c.bytes.size();
  }
}

TEST(XorCrc32, PiecesCombineAtTheirGridPositions) {
  // The checksum of a stream equals the XOR of the checksums of its pieces,
  // each taken at its own position: this is how blocks and their parts are
  // verified. Checked for every split of a 37-byte string.
  std::vector<uint8_t> s(37);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 29 + 7);
  uint32_t whole = XorCrc32::ComputeUnalign(s.data(), 0, 37);
  uint32_t bytewise = 0;
  for (uint32_t i = 0; i < 37; ++i) bytewise ^= XorCrc32::ByteAt(s[i], i);
  EXPECT_EQ(whole, bytewise);
  for (int cut = 0; cut <= 37; ++cut) {
    uint32_t a = XorCrc32::ComputeUnalign(s.data(), 0, cut);
    uint32_t b = XorCrc32::ComputeUnalign(s.data(), cut, 37 - cut);
    EXPECT_EQ(a ^ b, whole) << "cut " << cut;
  }
}

// The word-wise routine against a byte-at-a-time reference, over lengths
// around its 8- and 32-byte steps and every start address and grid
// position: every block and row checksum goes through it.
TEST(XorCrc32, WordWiseEqualsByteWiseOverLengthsAndAlignments) {
  std::vector<uint8_t> s(8192 + 64);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>((i * 131 + 17) ^ (i >> 7));
  const size_t lens[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 31, 32, 33, 63, 64, 65, 100, 1000, 4095, 8191, 8192};
  for (size_t len : lens) {
    for (size_t addr = 0; addr < 8; ++addr) {
      for (uint64_t pos = 0; pos < 5; ++pos) {
        uint32_t want = 0;
        for (size_t i = 0; i < len; ++i) want ^= XorCrc32::ByteAt(s[addr + i], static_cast<uint32_t>(pos + i));
        ASSERT_EQ(XorCrc32::ComputeAt(s.data() + addr, len, pos), want)
            << "len " << len << " address offset " << addr << " grid " << pos;
      }
    }
  }
  // The hand-worked goldens hold for the new entry point too.
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(XorCrc32::ComputeAt(five, 5, 0), 0x04030204u);
  EXPECT_EQ(XorCrc32::ComputeAt(five, 5, 3), 0x04040302u);
  EXPECT_EQ(XorCrc32::ComputeAt(five, 5, 7), 0x04040302u);
}

}  // namespace
}  // namespace fs
}  // namespace quor
