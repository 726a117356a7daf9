// Chunking and descriptor growth of the chunked writer.
#include "fs/server/db/fixediovwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include "tests/server/db/spill/spill_test_support.h"

namespace quor {
namespace fs {
namespace {

using spilltest::Flatten;

TEST(FixedIOVWriterTest, EmptyWriter) {
  FixedIOVWriter w(8192);
  EXPECT_EQ(0u, w.CurrentOffset());
  EXPECT_EQ(0, w.NVecsUsed());
  // A zero-length copy must not start a chunk or use a descriptor.
  w.CopyIn("", 0);
  EXPECT_EQ(0, w.NVecsUsed());
  w.ReleaseMem();
  EXPECT_EQ(0u, w.CurrentOffset());
}

TEST(FixedIOVWriterTest, AppendAcrossAChunkBoundary) {
  FixedIOVWriter w(8192);
  // 8190 bytes leave room for two in the first chunk, so "xy" fills it and "z" opens the second,
  // giving lengths 8192 and 1.
  std::string first(8190, 'a');
  w.CopyIn(first.data(), first.size());
  EXPECT_EQ(1, w.NVecsUsed());
  w.CopyIn("xyz", 3);
  EXPECT_EQ(8193u, w.CurrentOffset());
  ASSERT_EQ(2, w.NVecsUsed());
  EXPECT_EQ(8192u, w.vecs()[0].iov_len);
  EXPECT_EQ(1u, w.vecs()[1].iov_len);
  EXPECT_EQ(first + "xyz", Flatten(w));
}

TEST(FixedIOVWriterTest, DescriptorArrayGrowsAndIsReleased) {
  struct Case {
    int chunks;
    int capacity;
  };
  // Capacity doubles only when one more chunk is needed than fits: 32 chunks stay at 32, the 33rd
  // makes it 64.
  const Case cases[] = {{32, 32}, {33, 64}, {64, 64}, {65, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks);
    FixedIOVWriter w(16);
    std::string all;
    for (int i = 0; i < c.chunks; i++) {
      // Odd-sized pieces so that most of them straddle chunk boundaries.
      std::string piece(i % 2 ? 11 : 21, static_cast<char>('a' + i % 26));
      all += piece;
    }
    // Ending 3 bytes short of a full chunk fixes the chunk count: for 33 chunks, 525 bytes make 32
    // full ones and a last one of 13.
    all.resize(static_cast<size_t>(c.chunks) * 16 - 3);
    // Copies of 13 bytes into 16-byte chunks keep crossing boundaries: the second puts 3 bytes in
    // the first chunk and 10 in the next.
    for (size_t off = 0; off < all.size(); off += 13) {
      w.CopyIn(all.data() + off, std::min<size_t>(13, all.size() - off));
    }
    EXPECT_EQ(c.chunks, w.NVecsUsed());
    EXPECT_EQ(c.capacity, w.MaxNVecs());
    EXPECT_EQ(all.size(), w.CurrentOffset());
    EXPECT_EQ(all, Flatten(w));
    w.ReleaseMem();
    EXPECT_EQ(0, w.NVecsUsed());
    // Release also drops the grown descriptor array, returning capacity to the inline count.
    EXPECT_EQ(FixedIOVWriter::kNumInlineVecs, w.MaxNVecs());
    // Reusable after release.
    w.CopyIn("ok", 2);
    EXPECT_EQ("ok", Flatten(w));
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
