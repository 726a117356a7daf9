// How Java pages become runs of I/O vectors, how a file range is cut into
// block locations, and which pages Java may hand back.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "fs/client/fileclient/cc/inode.h"
#include "fs/client/fileclient/cc/jni/jni_runs.h"

namespace quor {
namespace fs {
namespace {

// Tables of hand-computed cases drive the run builders, the page range check and the block cutter,
// and the results are compared field by field. Read and write runs go through one comparison
// helper, so they differ just in their tables and the builder called. Cutting is checked twice:
// against exact blocks, then over a grid of ranges by properties that hold whatever the exact cuts
// are. The page registry keeps its entries outside the test that fills it, so that test takes back
// both pages it registers.
constexpr uint64_t KiB64 = 65536;
constexpr uint64_t M256 = 256ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// In a wanted run, first is an index into pages, not a page id, while offset is a byte position in
// the file. With pages 10 to 79, the second run has first 64 and offset 74 * 8192.
struct RunCase {
  const char *what;
  std::vector<PageDesc> pages;
  std::vector<PageRun> want;  // first, count, offset, length
};

// The size assertion guards the indexing of want. It returns from this helper alone, so the
// caller's loop still goes on to the next case.
void ExpectRuns(const RunCase &tc, const std::vector<PageRun> &got) {
  ASSERT_EQ(got.size(), tc.want.size()) << tc.what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, tc.want[i].first) << tc.what << " run " << i;
    EXPECT_EQ(got[i].count, tc.want[i].count) << tc.what << " run " << i;
    EXPECT_EQ(got[i].offset, tc.want[i].offset) << tc.what << " run " << i;
    EXPECT_EQ(got[i].length, tc.want[i].length) << tc.what << " run " << i;
  }
}

// Consecutive ids and full pages leave no reason to break a run except the limit on its length.
std::vector<PageDesc> FullPages(int64_t firstId, int n) {
  std::vector<PageDesc> v;
  for (int i = 0; i < n; ++i) v.push_back({firstId + i, 0, 8192});
  return v;
}

// A page joins the run when its id is the next one, it starts at 0 and the page before it reaches
// byte 8192. In the first case 100 + 8092 = 8192, so page 5 joins; the last page may be short,
// since nothing follows it. A read run holds at most 64 pages.
TEST(JniPageRuns, ReadRuns) {
  const RunCase cases[] = {
      {"pages 4, 5, 6, the first from 100: one run from 4 * 8192 + 100",
       {{4, 100, 8092}, {5, 0, 8192}, {6, 0, 500}},
       {{0, 3, 32868, 8092 + 8192 + 500}}},
      {"a gap between pages starts a new request", {{1, 0, 8192}, {3, 0, 8192}},
       {{0, 1, 8192, 8192}, {1, 1, 24576, 8192}}},
      {"a page that ends early does not join the next page", {{0, 0, 100}, {1, 0, 8192}},
       {{0, 1, 0, 100}, {1, 1, 8192, 8192}}},
      // Two vectors in one file page would break the read path's one vector
      // per file page: the continuation is a request of its own.
      {"the rest of the same file page", {{2, 0, 100}, {2, 100, 200}}, {{0, 1, 16384, 100}, {1, 1, 16484, 200}}},
      {"70 full pages: 64 and 6", FullPages(10, 70), {{0, 64, 81920, 64 * 8192}, {64, 6, 74 * 8192, 6 * 8192}}},
      {"nothing", {}, {}},
  };
  // For the empty case data() may be null, so the builder has to cope with a null pointer and a
  // count of 0.
  for (const RunCase &tc : cases) ExpectRuns(tc, BuildReadRuns(tc.pages.data(), tc.pages.size()));
}

// The joining rule is the same as for reads, but a run stops at 16 pages. A start of 10 in page 1
// leaves bytes 8192 to 8201 uncovered, so a new run begins at 8202.
TEST(JniPageRuns, WriteRuns) {
  const RunCase cases[] = {
      {"20 full pages: 16 and 4", FullPages(0, 20), {{0, 16, 0, 16 * 8192}, {16, 4, 16 * 8192, 4 * 8192}}},
      {"validStart not 0 after a full page", {{0, 0, 8192}, {1, 10, 100}}, {{0, 1, 0, 8192}, {1, 1, 8202, 100}}},
      {"a page that does not reach its end", {{0, 0, 8000}, {1, 0, 8192}}, {{0, 1, 0, 8000}, {1, 1, 8192, 8192}}},
      {"the next page must have the next id", {{5, 0, 8192}, {7, 0, 8192}},
       {{0, 1, 40960, 8192}, {1, 1, 57344, 8192}}},
      {"a first page from the middle, then full pages", {{3, 4096, 4096}, {4, 0, 8192}, {5, 0, 1}},
       {{0, 3, 3 * 8192 + 4096, 4096 + 8192 + 1}}},
  };
  for (const RunCase &tc : cases) ExpectRuns(tc, BuildWriteRuns(tc.pages.data(), tc.pages.size()));
}

// Ranges that end exactly at the limit pass: 100 + 100 fits a capacity of 200. Two INT32_MAX
// values add up to 4294967294, which would be -2 in 32 bits and slip under the limit. The id
// INT64_MAX / 8192 is 2^50 - 1, whose page would end at 2^63, one more than an int64_t can hold.
TEST(JniPageRuns, PageRangesFromJavaAreChecked) {
  struct {
    PageDesc p;
    int64_t capacity;
    bool ok;
  } cases[] = {
      {{0, 0, 8192}, 8192, true},
      {{7, 100, 100}, 200, true},
      {{7, 0, 0}, 8192, true},
      {{0, 1, 8192}, 8192, false},     // past the page
      {{0, 8000, 500}, 8192, false},   // past the page
      {{0, 0, 8192}, 4096, false},     // past the buffer
      {{0, 0, 1}, -1, false},          // no buffer
      {{-1, 0, 1}, 8192, false},       // negative page id
      {{0, -1, 1}, 8192, false},
      {{0, 0, -1}, 8192, false},
      {{0, INT32_MAX, INT32_MAX}, 8192, false},  // no wrap-around
      {{INT64_MAX / 8192, 0, 1}, 8192, false},   // file offset past 2^63
  };
  for (const auto &tc : cases)
    EXPECT_EQ(PageRangeValid(tc.p, tc.capacity), tc.ok)
        << tc.p.pageId << " " << tc.p.validStart << " " << tc.p.validLen << " cap " << tc.capacity;
}

TEST(JniPageRegistry, OnlyLivePagesAreKnownAndEachGoesBackOnce) {
  // Just the addresses matter here; the bytes are not read.
  static char a[8], b[8];
  PageOrigin o;
  EXPECT_FALSE(LookupPage(a, &o));
  RegisterPage(a, PageOrigin::kPoolRA);
  RegisterPage(b, PageOrigin::kHeap);
  ASSERT_TRUE(LookupPage(a, &o));
  EXPECT_EQ(o, PageOrigin::kPoolRA);
  EXPECT_FALSE(LookupPage(a + 1, &o)) << "an address inside a page is not a page";
  ASSERT_TRUE(UnregisterPage(a, &o));
  EXPECT_EQ(o, PageOrigin::kPoolRA);
  EXPECT_FALSE(UnregisterPage(a, &o)) << "a second release is refused";
  EXPECT_FALSE(LookupPage(a, &o));
  // Releasing a, and the refused second release, must leave the entry for b and its origin as they
  // were.
  ASSERT_TRUE(UnregisterPage(b, &o));
  EXPECT_EQ(o, PageOrigin::kHeap);
}

// The inputs stand in the order in which CutBlocks and CountBlocks take them. The lookupOffset is
// kept apart from offset because the two can differ: without primary-fid mode the first block of a
// 1 GiB file starts at 0 but is looked up at 65536.
struct BlockCase {
  const char *what;
  uint64_t fileSize, chunkSize;
  bool regular, primary;
  uint64_t start, len;
  std::vector<BlockCut> want;  // offset, length, lookupOffset
};

// A single uncut block keeps the requested length, even 1 GiB for a file of 10000 bytes, whereas a
// cut range stops at the last chunk. An empty range still gives one block, of length 0. For 300000
// bytes in 128 KiB chunks the last block is 300000 - 262144 = 37856.
TEST(JniBlockCuts, RangesAreCutAtThePrimaryAndChunkEdges) {
  const BlockCase cases[] = {
      {"a small file: one block of the whole range", 10000, M256, true, false, 0, GiB, {{0, GiB, 0}}},
      {"1 GiB of 256 MiB chunks, primary-fid mode", GiB, M256, true, true, 0, GiB,
       {{0, KiB64, 0}, {KiB64, M256 - KiB64, KiB64}, {M256, M256, M256}, {2 * M256, M256, 2 * M256},
        {3 * M256, M256, 3 * M256}}},
      {"the same without primary-fid mode: the first looked up at 65536", GiB, M256, true, false, 0, GiB,
       {{0, M256, KiB64}, {M256, M256, M256}, {2 * M256, M256, 2 * M256}, {3 * M256, M256, 3 * M256}}},
      {"128 KiB chunks, primary-fid mode: the rest of the first chunk, then chunks", 300000, 2 * KiB64, true, true,
       0, 300000, {{0, KiB64, 0}, {KiB64, KiB64, KiB64}, {2 * KiB64, 2 * KiB64, 2 * KiB64}, {4 * KiB64, 37856, 4 * KiB64}}},
      {"128 KiB chunks from inside the primary's 64 KiB", 300000, 2 * KiB64, true, true, 1000, 70000,
       {{1000, KiB64 - 1000, 1000}, {KiB64, 70000 - (KiB64 - 1000), KiB64}}},
      {"a range from inside a chunk across its edge", GiB, M256, true, false, 200ull << 20, 100ull << 20,
       {{200ull << 20, 56ull << 20, 200ull << 20}, {M256, 44ull << 20, M256}}},
      {"64 KiB chunks", 200000, KiB64, true, true, 0, 200000,
       {{0, KiB64, 0}, {KiB64, KiB64, KiB64}, {2 * KiB64, KiB64, 2 * KiB64}, {3 * KiB64, 3392, 3 * KiB64}}},
      {"a range past the end of the file ends with the last chunk", GiB, M256, true, true, 3 * M256, 2 * GiB,
       {{3 * M256, M256, 3 * M256}}},
      {"an empty range", GiB, M256, true, true, 5000, 0, {{5000, 0, 5000}}},
      {"a directory: one block", 1 << 20, M256, false, false, 0, 1 << 20, {{0, 1 << 20, 0}}},
      {"no chunk size: one block", GiB, 0, true, false, 100, GiB, {{100, GiB, 100}}},
      {"an empty file in primary-fid mode: one empty block", 0, M256, true, true, 0, 0, {{0, 0, 0}}},
  };
  for (const BlockCase &tc : cases) {
    std::vector<BlockCut> got = CutBlocks(tc.fileSize, tc.chunkSize, tc.regular, tc.primary, tc.start, tc.len);
    // Both functions get the same arguments, so changing the cutting rule in one but not the other
    // fails here.
    EXPECT_EQ(CountBlocks(tc.fileSize, tc.chunkSize, tc.regular, tc.primary, tc.start, tc.len), got.size())
        << tc.what;
    ASSERT_EQ(got.size(), tc.want.size()) << tc.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, tc.want[i].offset) << tc.what << " block " << i;
      EXPECT_EQ(got[i].length, tc.want[i].length) << tc.what << " block " << i;
      EXPECT_EQ(got[i].lookupOffset, tc.want[i].lookupOffset) << tc.what << " block " << i;
    }
  }
}

// Over many ranges: the blocks are contiguous from the start, none crosses
// a chunk edge (or, in primary-fid mode, offset 65536), and together they
// reach the end of the range or of the file.
TEST(JniBlockCuts, BlocksTileEveryRangeWithoutCrossingASeam) {
  // The extra 123 bytes leave a short last chunk for both chunk sizes, so the end of the file is
  // not on a chunk edge.
  const uint64_t fileSize = (1 << 20) + 123;
  for (uint64_t chunk : {2 * KiB64, 4 * KiB64}) {
    for (bool primary : {false, true}) {
      for (uint64_t start : std::vector<uint64_t>{0, 1, 65535, 65536, 100000, 131072, 500000, fileSize - 1}) {
        for (uint64_t len : std::vector<uint64_t>{1, 65536, 70000, 131072, 400000, 4 << 20}) {
          std::vector<BlockCut> cuts = CutBlocks(fileSize, chunk, true, primary, start, len);
          ASSERT_FALSE(cuts.empty());
          // Where the next block has to begin; comparing it with each offset catches gaps as well
          // as overlaps.
          uint64_t off = start;
          for (const BlockCut &b : cuts) {
            ASSERT_EQ(b.offset, off) << chunk << " " << primary << " " << start << " " << len;
            // This must come before last is computed: a length of 0 at offset 0 would wrap it to
            // the largest uint64_t.
            ASSERT_GT(b.length, 0u);
            // The last byte is inclusive, so a block of 131072 bytes from 0 ends at 131071, still
            // in chunk 0.
            uint64_t last = b.offset + b.length - 1;
            EXPECT_EQ(b.offset / chunk, last / chunk) << "crosses a chunk edge: " << b.offset << "+" << b.length;
            if (primary) {
              EXPECT_EQ(b.offset < KiB64, last < KiB64) << "crosses 65536: " << b.offset;
            }
            off += b.length;
          }
          // For start fileSize - 1 and length 65536 the goal is fileSize. The check is a lower
          // bound, so a last block may reach further.
          EXPECT_GE(off, std::min(start + len, fileSize)) << chunk << " " << primary << " " << start << " " << len;
        }
      }
    }
  }
}

// The inode's chunk count, which counts a range's chunks by its length,
// is one short for a range that starts inside a chunk and crosses its
// edge; the block count follows the cutting rule instead.
TEST(JniBlockCuts, BlockCountCoversARangeThatCrossesAChunkEdge) {
  Inode ino;
  ino.fattr_.fileSize = GiB;
  ino.fattr_.chunkSize = M256;
  // 100 MiB rounds up to one 256 MiB chunk, but starting at 200 MiB it is cut into 56 MiB and 44
  // MiB.
  EXPECT_EQ(ino.NumChunks(200ull << 20, 100ull << 20, false), 1u);
  EXPECT_EQ(CountBlocks(GiB, M256, true, false, 200ull << 20, 100ull << 20), 2u);
  // Where both count from a chunk edge they agree.
  EXPECT_EQ(ino.NumChunks(0, GiB, true), CountBlocks(GiB, M256, true, true, 0, GiB));
  // This gives 4, one per chunk; primary-fid mode gives 5, because the first chunk is split at
  // 65536.
  EXPECT_EQ(ino.NumChunks(0, GiB, false), CountBlocks(GiB, M256, true, false, 0, GiB));
}

}  // namespace
}  // namespace fs
}  // namespace quor
