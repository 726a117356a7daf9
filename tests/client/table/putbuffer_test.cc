// The put buffer object: when a row must go to another buffer, the pool,
// the row checksum, and the encoding of the buffered rows into pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"

namespace quor {
namespace fs {
namespace {

// Counts its deletions, so that Reset can be seen to delete the rows.
struct CountedPut : CxxPut {
  CountedPut(std::string key, int *deleted, char type = kRowPut) : CxxPut(std::move(key), type), deleted_(deleted) {}
  ~CountedPut() override { ++*deleted_; }
  int *deleted_;
};

// A buffer taken from the pool and handed back at the end of the test.
struct PooledBuffer {
  PooledBuffer() : b(DbClntPutBuffer::AllocatePutBuffer()) { b->pbRef_ = 1; }
  ~PooledBuffer() {
    b->Reset();
    b->Free();
  }
  DbClntPutBuffer *operator->() { return b; }
  DbClntPutBuffer *b;
};

TEST(PutBufferShouldFlush, TargetSizeLargeRowsAndPageLimit) {
  const size_t target = size_t(TARGET_PUTBUFFER_SIZE);
  int deleted = 0;
  struct Case {
    const char *name;
    std::vector<size_t> admitted;
    size_t needed;
    bool want;
  } cases[] = {
      {"empty buffer, small row", {}, 100, false},
      {"exactly the target", {target - 100}, 100, false},
      {"one byte over the target", {target - 100}, 101, true},
      {"a large row joins a full buffer without one", {target}, target + 1, false},
      {"a second large row does not", {target + 1}, target + 1, true},
      {"a small row after a large one", {target + 1}, 1, true},
      {"more pages than a buffer may hold", {}, size_t(kMaxPutBufferPages) * kPutBufferPageSize + 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PooledBuffer b;
    for (size_t s : c.admitted) b->AddRow(new CountedPut("k", &deleted), s);
    EXPECT_EQ(b->shouldFlush(c.needed), c.want);
  }
  EXPECT_EQ(deleted, 5);
}

TEST(PutBufferAdmission, RowsOfSizeZeroAreNotStoredAndCallbackRowsAreMarked) {
  int deleted = 0;
  PooledBuffer b;
  CountedPut *zero = new CountedPut("z", &deleted);
  b->AddRow(zero, 0);
  b->AddRow(nullptr, 10);
  EXPECT_EQ(b->totalRows_, 0);
  EXPECT_EQ(b->bytesUsed_, 0u);
  delete zero;  // not taken by the buffer
  b->AddRow(new CountedPut("a", &deleted), 30);
  EXPECT_FALSE(b->hasAsyncRequest_);
  b->AddRow(new CountedPut("b", &deleted, kRowPutCallback), 50);
  EXPECT_TRUE(b->hasAsyncRequest_);
  EXPECT_EQ(b->totalRows_, 2);
  EXPECT_EQ(b->bytesUsed_, 80u);
  EXPECT_EQ(b->maxRowSize_, 50u);
  b->Reset();
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(b->totalRows_, 0);
  EXPECT_FALSE(b->hasAsyncRequest_);
}

TEST(PutBufferPool, TheLastReferenceReturnsTheBufferOnceAndItComesBackReset) {
  DbClntPutBuffer *b = DbClntPutBuffer::AllocatePutBuffer();
  int before = DbClntPutBuffer::PoolSize();
  b->pbRef_ = 2;
  b->flushError_ = 5;
  b->bytesUsed_ = 7;
  b->Free();
  EXPECT_EQ(DbClntPutBuffer::PoolSize(), before);  // one reference left
  b->Free();
  EXPECT_EQ(DbClntPutBuffer::PoolSize(), before + 1);
  EXPECT_EQ(b->isFree_, 1);
  b->InternalFree();  // already pooled: no second entry
  EXPECT_EQ(DbClntPutBuffer::PoolSize(), before + 1);
  DbClntPutBuffer *again = DbClntPutBuffer::AllocatePutBuffer();
  EXPECT_EQ(again, b);
  EXPECT_EQ(again->isFree_, 0);
  EXPECT_EQ(again->flushError_, 0u);
  EXPECT_EQ(again->bytesUsed_, 0u);
  EXPECT_EQ(again->pbufPageSize_, kPutBufferPageSize);
  again->pbRef_ = 1;
  again->Free();
}

TEST(ComputeCRC, LittleEndianWordsPaddedAndIndependentOfPageBoundaries) {
  struct Case {
    std::string bytes;
    uint32_t want;
  } cases[] = {
      {"abc", 0x00636261u},
      {"abcd", 0x64636261u},
      {"abcde", 0x64636261u ^ 0x00000065u},
      {std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8), 0u},
      {"", 0u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string s = c.bytes;
    iovec one = {&s[0], s.size()};
    EXPECT_EQ(ComputeCRC(0, 0, 0, s.size(), &one, 1), c.want);
    // The same bytes split into three iovecs at every pair of cut points,
    // inside a longer buffer (start and end offsets not at 0).
    std::string padded = "xx" + s + "yy";
    for (size_t cut1 = 2; cut1 <= 2 + s.size(); cut1++)
      for (size_t cut2 = cut1; cut2 <= 2 + s.size(); cut2++) {
        iovec v[3] = {{&padded[0], cut1}, {&padded[cut1], cut2 - cut1}, {&padded[cut2], padded.size() - cut2}};
        ASSERT_EQ(ComputeCRC(0, 2, 2, 2 + s.size() - cut2, v, 3), c.want) << cut1 << "," << cut2;
      }
  }
  iovec one = {nullptr, 4};
  EXPECT_EQ(ComputeCRC(0, 0, 1, 0, &one, 1), 0u);  // end iovec beyond the array
  EXPECT_EQ(ComputeCRC(0, 0, 0, 5, &one, 1), 0u);  // end offset beyond the iovec
}

// The bytes of the pages from `from` for `len`, whatever the page boundaries.
std::string PageBytes(const DbClntPutBuffer &b, size_t from, size_t len) {
  std::string all;
  for (int i = 0; i < b.nsiov_; i++) all.append(static_cast<const char *>(b.sendIov_[i].iov_base), b.sendIov_[i].iov_len);
  return all.substr(from, len);
}

TEST(PreparePutRequest, RowsGoOutSortedStablyWithLengthsAndChecksumsAcrossPages) {
  PooledBuffer b;
  // Admitted k1, k0, k1: they go out as k0, k1 (first), k1 (second). The
  // 5000-byte values make the second and third rows cross page boundaries.
  std::vector<std::pair<std::string, std::string>> admitted = {
      {"k1", std::string(5000, 'a')}, {"k0", std::string(5000, 'b')}, {"k1", std::string(5000, 'c')}};
  for (auto &a : admitted) {
    CxxPut *row = new CxxPut(a.first);
    row->Add(1, "q", a.second, 9);
    b->AddRow(row, RowSizeEstimate(row));
  }
  PutRequest req;
  ASSERT_EQ(b->PreparePutRequest(&req, nullptr), 0);
  ASSERT_EQ(req.compressedrows_size(), 3);
  EXPECT_GT(b->nsiov_, 1);
  const char order[3] = {'b', 'a', 'c'};
  size_t off = 0;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const CompressedRow &cr = req.compressedrows(i);
    EXPECT_EQ(cr.compressedkeylength(), 2u);
    EXPECT_FALSE(cr.isdelete());
    ASSERT_EQ(cr.families_size(), 1);
    // key, map header, column "q", binary16 value at version 9.
    const size_t famLen = 1 + 2 + 1 + 9 + 2 + 5000;
    EXPECT_EQ(cr.families(0).length(), famLen);
    EXPECT_EQ(cr.payloadlength(), 2 + famLen);
    std::string row = PageBytes(*b.b, off, cr.payloadlength());
    EXPECT_EQ(row.substr(0, 2), i == 0 ? "k0" : "k1");
    EXPECT_EQ(row.substr(2, 4), std::string("\x84\x01\x00q", 4));
    EXPECT_EQ(row.back(), order[i]);
    iovec whole = {&row[0], row.size()};
    EXPECT_EQ(cr.crc(), ComputeCRC(0, 0, 0, row.size(), &whole, 1));
    off += cr.payloadlength();
  }
  EXPECT_EQ(off, b->bytesCopied_);
  EXPECT_EQ(PageBytes(*b.b, 0, SIZE_MAX).size(), b->bytesCopied_);  // last page trimmed to the data
  EXPECT_EQ(b->quorPutVec_[0]->getKey()->ToString(), "k0");
}

// A row whose stated size is below what it encodes to must fail the flush
// and write nothing past the pages.
TEST(PreparePutRequest, RowsLargerThanTheirStatedSizeFailTheFlush) {
  PooledBuffer b;
  CxxPut *row = new CxxPut("key");
  row->Add(1, "q", std::string(9000, 'v'));
  b->AddRow(row, 100);  // one page, far too small
  PutRequest req;
  EXPECT_EQ(b->PreparePutRequest(&req, nullptr), EOVERFLOW);
  EXPECT_EQ(b->nsiov_, 0);
  EXPECT_LE(b->bytesCopied_, b->bytesAlloced_);
}

TEST(PreparePutRequest, WholeRowDeletesAndEnvReachTheRows) {
  PooledBuffer b;
  CxxPut *del = new CxxPut("d", kRowDeleteRow, 42);
  CxxPut *put = new CxxPut("p");
  put->Add(2, "c", "v");
  b->AddRow(del, RowSizeEstimate(del));
  b->AddRow(put, RowSizeEstimate(put));
  PutRequest req;
  int env = 0;
  ASSERT_EQ(b->PreparePutRequest(&req, &env), 0);
  ASSERT_EQ(req.compressedrows_size(), 2);
  EXPECT_TRUE(req.compressedrows(0).isdelete());
  EXPECT_EQ(req.compressedrows(0).timestamp(), 42);
  EXPECT_EQ(req.compressedrows(0).payloadlength(), 1u);  // the key only
  EXPECT_EQ(req.compressedrows(0).crc(), uint32_t('d'));
  EXPECT_EQ(del->env, &env);
  EXPECT_EQ(put->env, &env);
}

// Bytes placed straight into the pages (as a codec does through
// compressIov_) join the buffer where the write position stood, across page
// ends, and what follows with AddBytes continues after them.
TEST(AdjustCompressedIov, MovesThePositionAndPointsAtTheRestOfThePages) {
  PooledBuffer b;
  b->bytesUsed_ = 3 * 8192 - 100;
  b->SizePages();
  ASSERT_EQ(b->nsiov_, 3);
  ASSERT_TRUE(b->AllocIovs());
  ASSERT_EQ(b->bytesAlloced_, 3u * 8192);
  std::string all;
  for (int i = 0; i < 3 * 8192; i++) all += char('a' + i % 23);
  b->AddBytes(all.data(), 100);

  ASSERT_TRUE(b->AdjustCompressedIov(0));
  ASSERT_EQ(b->nciov_, 3);
  EXPECT_EQ(b->compressIov_[0].iov_base, static_cast<char *>(b->sendIov_[0].iov_base) + 100);
  EXPECT_EQ(b->compressIov_[0].iov_len, 8092u);
  EXPECT_EQ(b->compressIov_[1].iov_base, b->sendIov_[1].iov_base);
  EXPECT_EQ(b->compressIov_[2].iov_len, 8192u);
  EXPECT_EQ(b->bytesCopied_, 100u);

  // 9000 bytes through the vector: the rest of page 0 and 908 of page 1.
  size_t placed = 0;
  for (int i = 0; i < b->nciov_ && placed < 9000; i++) {
    size_t n = std::min(b->compressIov_[i].iov_len, size_t(9000) - placed);
    memcpy(b->compressIov_[i].iov_base, all.data() + 100 + placed, n);
    placed += n;
  }
  ASSERT_TRUE(b->AdjustCompressedIov(9000));
  EXPECT_EQ(b->bytesCopied_, 9100u);
  EXPECT_EQ(b->currentIov_, 1);
  EXPECT_EQ(b->currentOffset_, 908u);
  ASSERT_EQ(b->nciov_, 2);
  EXPECT_EQ(b->compressIov_[0].iov_base, static_cast<char *>(b->sendIov_[1].iov_base) + 908);
  EXPECT_EQ(b->compressIov_[0].iov_len, 8192u - 908);
  EXPECT_EQ(b->compressIov_[1].iov_base, b->sendIov_[2].iov_base);

  b->AddBytes(all.data() + 9100, 50);
  EXPECT_EQ(PageBytes(*b.b, 0, 9150), all.substr(0, 9150));

  // Past the pages: refused, nothing moves, the buffer is marked overrun.
  EXPECT_FALSE(b->AdjustCompressedIov(3 * 8192));
  EXPECT_EQ(b->bytesCopied_, 9150u);
  EXPECT_TRUE(b->overrun_);
  b->overrun_ = false;

  // Filling the pages to the end leaves nothing to point at.
  ASSERT_TRUE(b->AdjustCompressedIov(3 * 8192 - 9150));
  EXPECT_EQ(b->nciov_, 0);
  EXPECT_EQ(b->currentIov_, 2);
  EXPECT_EQ(b->currentOffset_, 8192u);
  b->Reset();
  EXPECT_EQ(b->compressIov_, nullptr);
  EXPECT_EQ(b->nciov_, 0);
}

}  // namespace
}  // namespace fs
}  // namespace quor
