// The block steps of a read: pieces, the fit of a reply's block records,
// checksums on the file's grid, and moving staged blocks into the caller's
// vectors (decompression checked, never past a vector).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/client/fileclient/cc/readblocks.h"
#include "fs/common/compressor.h"

namespace quor {
namespace fs {
namespace {

constexpr uint64_t MiB = 1 << 20;

TEST(ReadPiecesTest, CutAtTheFirst64KiBAndAtChunkEnds) {
  struct Case {
    uint64_t start, len, chunk;
    std::vector<ReadPiece> want;  // off, len, sendOff, numIov
  } cases[] = {
      {0, 200 * 1024, 256 * MiB, {{0, 65536, 0, 8}, {65536, 139264, 65536, 17}}},
      {256 * MiB - 4096, MiB, 256 * MiB, {{256 * MiB - 4096, 4096, 268431360, 1}, {256 * MiB, MiB - 4096, 0, 128}}},
      {100, 1000, 0, {{100, 1000, 100, 1}}},                          // no chunks: one piece
      {65000, 1000, 65536, {{65000, 536, 65000, 1}, {65536, 464, 0, 1}}},
      {8000, 400, 65536, {{8000, 400, 8000, 2}}},                      // two pages
      {3 * 65536 + 10, 65536, 65536, {{3 * 65536 + 10, 65526, 10, 8}, {4 * 65536, 10, 0, 1}}},
  };
  for (const Case &c : cases) {
    std::vector<ReadPiece> got;
    uint64_t off = c.start, rem = c.len;
    while (rem > 0) {
      ReadPiece p = NextReadPiece(off, rem, c.chunk);
      got.push_back(p);
      off += p.len;
      rem -= p.len;
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.start;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].off, c.want[i].off) << c.start << " piece " << i;
      EXPECT_EQ(got[i].len, c.want[i].len) << c.start << " piece " << i;
      EXPECT_EQ(got[i].sendOff, c.want[i].sendOff) << c.start << " piece " << i;
      EXPECT_EQ(got[i].numIov, c.want[i].numIov) << c.start << " piece " << i;
    }
  }
  EXPECT_EQ(ReadPages(5, 0), 0);
}

// A piece of three pages from in-page offset 100: vectors 8092, 8192, 1000.
class ReplyFitTest : public ::testing::Test {
 protected:
  ReplyFitTest() : pages_(3 * 8192) {
    iov_[0] = {pages_.data(), 8092};
    iov_[1] = {pages_.data() + 8192, 8192};
    iov_[2] = {pages_.data() + 16384, 1000};
  }
  static ReadFileResponse Reply(uint32_t count, std::vector<std::pair<uint32_t, bool>> blocks) {
    ReadFileResponse r;
    r.set_status(0);
    r.set_count(count);
    for (auto &b : blocks) {
      ReadResponseBlockInfo *bi = r.add_blockinfo();
      bi->set_length(b.first);
      bi->set_iscompressed(b.second);
    }
    return r;
  }
  std::vector<uint8_t> pages_;
  iovec iov_[3];
};

TEST_F(ReplyFitTest, RepliesThatDoNotFitAreRefused) {
  const uint32_t len = 8092 + 8192 + 1000;
  struct Case {
    const char *what;
    ReadFileResponse reply;
    int want;
  } cases[] = {
      {"all of it", Reply(len, {{8092, false}, {8192, false}, {1000, false}}), 0},
      {"short at the end of the file", Reply(9000, {{8092, false}, {908, false}}), 0},
      {"a whole page compressed", Reply(len, {{8092, false}, {300, true}, {1000, false}}), 0},
      {"nothing", Reply(0, {}), 0},
      {"count beyond what was asked", Reply(len + 1, {{8092, false}, {8192, false}, {1000, false}}), -5},
      {"more records than vectors",
       Reply(len, {{8092, false}, {8192, false}, {1000, false}, {10, false}}), -5},
      {"a block longer than its vector", Reply(len, {{8093, false}, {8192, false}, {999, false}}), -5},
      {"a block longer than a page", Reply(len, {{8092, false}, {8193, false}, {1000, false}}), -5},
      {"compressed for the partial first page", Reply(len, {{300, true}, {8192, false}, {1000, false}}), -5},
      {"compressed for the partial last page", Reply(len, {{8092, false}, {8192, false}, {200, true}}), -5},
      {"an empty compressed block", Reply(len, {{8092, false}, {0, true}, {1000, false}}), -5},
      {"count without records", Reply(100, {}), -5},
      {"count beyond the records", Reply(9000, {{8092, false}}), -5},
      {"nothing, with an empty record", Reply(0, {{0, false}}), 0},
      {"count beyond the bytes of tiny blocks", Reply(len, {{1, false}, {1, false}, {1, false}}), -5},
      {"count with empty blocks", Reply(len, {{0, false}, {0, false}, {0, false}}), -5},
      {"count beyond a short last block", Reply(len, {{8092, false}, {8192, false}, {10, false}}), -5},
      {"a short block before the last", Reply(8092 + 100 + 1000, {{8092, false}, {100, false}, {1000, false}}), -5},
      {"an empty block before the last", Reply(8092 + 1000, {{8092, false}, {0, false}, {1000, false}}), -5},
      {"blocks beyond the count", Reply(100, {{8092, false}, {8192, false}, {1000, false}}), -5},
      {"bytes in a reply of count 0", Reply(0, {{5, false}}), -5},
  };
  for (const Case &c : cases) EXPECT_EQ(CheckReadReplyBlocks(c.reply, len, 3, iov_), c.want) << c.what;
}

TEST_F(ReplyFitTest, ChecksumsLieOnTheFileGrid) {
  // Block 0 starts at in-page offset 100, a multiple of 4 plus 0, so use
  // offset 102 to see the grid: bytes 01 02 03 04 05 at grid position 2 are
  // the words 00 00 01 02 and 03 04 05 00.
  std::vector<uint8_t> page(8192, 0);
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  ReadFileResponse r = Reply(5, {{5, false}});
  r.mutable_blockinfo(0)->set_crc(0x02040403u);  // bytes 03 04 04 02, lowest first
  // Received over the connection: at the vector's base.
  std::memcpy(page.data(), bytes, 5);
  iovec v{page.data(), 8192};
  EXPECT_EQ(FirstBadReadBlock(r, &v, 1, 102, false), -1);
  // Placed by the server through shared memory: at the in-page offset.
  std::memset(page.data(), 0, 8192);
  std::memcpy(page.data() + 102, bytes, 5);
  EXPECT_EQ(FirstBadReadBlock(r, &v, 1, 102, true), -1);
  EXPECT_EQ(FirstBadReadBlock(r, &v, 1, 102, false), 0);
  // Later blocks are on grid position 0: 01 02 03 04 ^ 05 00 00 00.
  ReadFileResponse two = Reply(8192 - 102 + 5, {{8192 - 102, false}, {5, false}});
  std::vector<uint8_t> p2(8192, 0);
  std::memcpy(p2.data(), bytes, 5);
  two.mutable_blockinfo(0)->set_crc(0);
  two.mutable_blockinfo(1)->set_crc(0x04030204u);
  std::memset(page.data(), 0, 8192);
  iovec vs[2] = {{page.data(), 8192 - 102}, {p2.data(), 8192}};
  EXPECT_EQ(FirstBadReadBlock(two, vs, 2, 102, false), -1);
  p2[4] ^= 1;
  EXPECT_EQ(FirstBadReadBlock(two, vs, 2, 102, false), 1);
}

// Staged blocks into caller vectors with room to spare on both sides, so
// any write past a vector shows.
class MoveBlocksTest : public ::testing::Test {
 protected:
  static constexpr size_t kGuard = 64;
  MoveBlocksTest() : caller_(8192 + 2 * kGuard, 0xaa), staged_(8192, 0) {}
  iovec CallerVec(size_t len) { return iovec{caller_.data() + kGuard, len}; }
  bool GuardsIntact(size_t len) {
    for (size_t i = 0; i < kGuard; ++i)
      if (caller_[i] != 0xaa) return false;
    for (size_t i = kGuard + len; i < caller_.size(); ++i)
      if (caller_[i] != 0xaa) return false;
    return true;
  }
  // Compresses `page` with `type`; its compressed length.
  uint16_t CompressInto(uint32_t type, const std::vector<uint8_t> &page) {
    iovec out{staged_.data(), staged_.size()};
    uint16_t len = 0;
    uint32_t crc = 0;
    EXPECT_EQ(Compressor::Compress(type, page.data(), 8192, &out, 1, &len, &crc, nullptr), 0) << type;
    return len;
  }
  std::vector<uint8_t> caller_, staged_;
};

TEST_F(MoveBlocksTest, CompressedBlocksOfEachCodecInflateToAWholePage) {
  std::vector<uint8_t> page(8192);
  for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t((i / 7) % 13);
  for (uint32_t type : {1u, 2u, 3u}) {
    std::fill(caller_.begin(), caller_.end(), 0xaa);
    uint16_t clen = CompressInto(type, page);
    ReadFileResponse r;
    r.set_count(8192);
    ReadResponseBlockInfo *b = r.add_blockinfo();
    b->set_length(clen);
    b->set_iscompressed(true);
    b->set_compressortype(type);
    iovec st{staged_.data(), 8192};
    iovec cv = CallerVec(8192);
    ASSERT_EQ(MoveReadBlocks(r, &st, &cv, 1, 0, false), 0) << type;
    EXPECT_EQ(std::memcmp(caller_.data() + kGuard, page.data(), 8192), 0) << type;
    EXPECT_TRUE(GuardsIntact(8192)) << type;
  }
}

TEST_F(MoveBlocksTest, CorruptOrShortCompressedDataIsAnErrorNotData) {
  std::vector<uint8_t> page(8192);
  for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t((i / 5) % 11);
  struct Case {
    const char *what;
    uint32_t type;
    int cut;        // bytes dropped from the end of the compressed block
    bool garbage;   // the block replaced by noise
  } cases[] = {
      {"lzf cut short", 1, 40, false},  {"lz4 cut short", 2, 40, false}, {"zlib cut short", 3, 40, false},
      {"lzf noise", 1, 0, true},        {"lz4 noise", 2, 0, true},        {"zlib noise", 3, 0, true},
  };
  for (const Case &c : cases) {
    std::fill(caller_.begin(), caller_.end(), 0xaa);
    uint16_t clen = CompressInto(c.type, page);
    if (c.garbage)
      for (uint16_t i = 0; i < clen; ++i) staged_[i] = uint8_t(i * 37 + 11);
    ReadFileResponse r;
    r.set_count(8192);
    ReadResponseBlockInfo *b = r.add_blockinfo();
    b->set_length(uint32_t(clen - c.cut));
    b->set_iscompressed(true);
    b->set_compressortype(c.type);
    iovec st{staged_.data(), 8192};
    iovec cv = CallerVec(8192);
    EXPECT_EQ(MoveReadBlocks(r, &st, &cv, 1, 0, false), -5) << c.what;
    EXPECT_TRUE(GuardsIntact(8192)) << c.what;
  }
}

TEST_F(MoveBlocksTest, NeverWritesPastAShortCallerVector) {
  // A compressed block for a vector shorter than a page is refused before
  // anything is written.
  std::vector<uint8_t> page(8192, 3);
  uint16_t clen = CompressInto(1, page);
  ReadFileResponse r;
  r.set_count(1000);
  ReadResponseBlockInfo *b = r.add_blockinfo();
  b->set_length(clen);
  b->set_iscompressed(true);
  iovec st{staged_.data(), 8192};
  iovec cv = CallerVec(1000);
  EXPECT_EQ(MoveReadBlocks(r, &st, &cv, 1, 0, false), -5);
  EXPECT_TRUE(GuardsIntact(0));
  // An uncompressed block is copied up to the vector's length only.
  ReadFileResponse u;
  u.set_count(1000);
  u.add_blockinfo()->set_length(1000);
  std::memset(staged_.data(), 7, 8192);
  ASSERT_EQ(MoveReadBlocks(u, &st, &cv, 1, 0, false), 0);
  EXPECT_EQ(caller_[kGuard + 999], 7);
  EXPECT_TRUE(GuardsIntact(1000));
  // In place (through shared memory) block 0 starts at the in-page offset.
  std::fill(caller_.begin(), caller_.end(), 0xaa);
  for (size_t i = 0; i < 8192; ++i) staged_[i] = uint8_t(i);
  ReadFileResponse p;
  p.set_count(10);
  p.add_blockinfo()->set_length(10);
  iovec small = CallerVec(10);
  ASSERT_EQ(MoveReadBlocks(p, &st, &small, 1, 100, true), 0);
  EXPECT_EQ(caller_[kGuard], 100);
  EXPECT_EQ(caller_[kGuard + 9], 109);
  EXPECT_TRUE(GuardsIntact(10));
}

}  // namespace
}  // namespace fs
}  // namespace quor
