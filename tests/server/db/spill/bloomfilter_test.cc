// MurmurHash64A and the bloom filter's bit positions. The expected hashes and
// positions were worked out with an independent transcription of the hash
// (64-bit multiply-xorshift rounds, m = 0xc6a4a7935bd1e995, r = 47).
#include "fs/server/db/bloomfilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor {
namespace fs {
namespace {

TEST(BloomFilterTest, MurmurHash64AValues) {
  struct Case {
    std::string key;
    uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"", 0x7babbdfa84557bc6ull},
      {"a", 0xa15d42ae3ba88a2full},                   // tail only
      {"abc", 0xacfd0de9be5ec5faull},
      {"12345678", 0x14be06b522943f5full},             // one block, no tail
      {"row-00042", 0xcdc14ed94e39a54aull},            // a block and a 1-byte tail
      {"0123456789abcdefX", 0x636b8f7945202ae0ull},    // two blocks and a tail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.hash, MurmurHash64A(c.key.data(), c.key.size(), kBloomSeed));
  }
}

TEST(BloomFilterTest, ProbePositions) {
  // "abc" with 7 bits per key (4 probes) in a 1000-byte filter sets bits
  // 122, 2645, 4784 and 7307: byte 15 bit 2, byte 330 bit 5, byte 598 bit 0,
  // byte 913 bit 3.
  std::vector<uint8_t> buf(1000, 0xee);
  BloomFilter f;
  f.Init(buf.data(), buf.size(), 7, true);
  EXPECT_EQ(4, f.NumProbes());
  f.Add("abc", 3);
  std::vector<uint8_t> want(1000, 0);
  want[15] = 1 << 2;
  want[330] = 1 << 5;
  want[598] = 1 << 0;
  want[913] = 1 << 3;
  EXPECT_EQ(want, buf);
  EXPECT_TRUE(f.MayContain("abc", 3));
  EXPECT_FALSE(f.MayContain("abd", 3));
}

TEST(BloomFilterTest, ProbeCount) {
  const std::pair<uint32_t, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {7, 4},
                                            {43, 29}, {44, 30}, {2666, 30}, {8000, 30}};
  for (const auto& c : cases) EXPECT_EQ(c.second, BloomFilter::ProbesFor(c.first)) << c.first;
}

}  // namespace
}  // namespace fs
}  // namespace quor
