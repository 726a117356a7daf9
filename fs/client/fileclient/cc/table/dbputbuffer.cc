// The put buffer object: pool, reset, admission bookkeeping, pages, and the
// encoding of the buffered rows into pages with their checksums.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/common/gtrace.h"
#include "fs/common/xorcrc.h"

namespace quor {
namespace fs {

namespace {
// Gathers put rows in memory and turns them into paged, checksummed bytes for one request. AddRow
// takes rows over and sums their stated sizes, shouldFlush tells whether the next row belongs
// elsewhere, and PreparePutRequest later sorts the rows, makes pages from that sum and encodes
// each row behind its key. AddBytes, the encoder callback and the checksum range share one write
// position (currentIov_, currentOffset_, bytesCopied_), so rows are encoded strictly one after
// another. Buffers circulate through a pool: InternalFree pushes them and AllocatePutBuffer pops
// and resets them.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_PUTBUFFER_CC;
}  // namespace

std::mutex DbClntPutBuffer::availMtx_;
DbClntPutBuffer *DbClntPutBuffer::avail_ = nullptr;

// Pops under availMtx_ but resets after letting it go, so deleting leftover rows does not hold up
// other users of that mutex. Whatever a pooled buffer still holds is dropped here, not when it is
// pooled. flushError_ is cleared separately because Reset keeps it.
DbClntPutBuffer *DbClntPutBuffer::AllocatePutBuffer() {
  DbClntPutBuffer *b = nullptr;
  {
    std::lock_guard<std::mutex> g(availMtx_);
    if (avail_) {
      b = avail_;
      avail_ = b->next_;
      b->next_ = nullptr;
    }
  }
  if (b) {
    assert(b->isFree_);
    b->Reset();
    b->flushError_ = 0;
    b->isFree_ = 0;
    return b;
  }
  b = new DbClntPutBuffer();
  b->nsiov_ = 0;
  b->Reset();
  return b;
}

int DbClntPutBuffer::PoolSize() {
  std::lock_guard<std::mutex> g(availMtx_);
  int n = 0;
  for (DbClntPutBuffer *b = avail_; b; b = b->next_) n++;
  return n;
}

void DbClntPutBuffer::FreeWaiters() {
  while (waiters_) {
    DbClntPutBufferWaiterList *n = waiters_;
    waiters_ = n->next;
    delete n;
  }
}

void DbClntPutBuffer::Reset() {
  valid_ = false;
  nciov_ = 0;
  // Must run before sendIov_ is deleted: FreeIovs finds the pages through that array and nsiov_,
  // and sets nsiov_ to 0.
  FreeIovs(0);
  delete[] sendIov_;
  sendIov_ = nullptr;
  delete[] compressIov_;
  compressIov_ = nullptr;
  flushed_ = hasLargeRow_ = hasAsyncRequest_ = overrun_ = deferred_ = false;
  for (ApiCommonPut *row : quorPutVec_) delete row;
  quorPutVec_.clear();
  keyHashes_.clear();
  keyHashesSorted_ = false;
  inode_ = nullptr;
  table_ = nullptr;
  currentIov_ = 0;
  currentOffset_ = 0;
  bytesUsed_ = bytesCopied_ = bytesAlloced_ = 0;
  pbufPageSize_ = kPutBufferPageSize;
  totalRows_ = 0;
  maxRowSize_ = 0;
  tablet_.Reset();
  next_ = prev_ = nullptr;
  ctime_ = 0;
  FreeWaiters();
  client_ = nullptr;
}

void DbClntPutBuffer::Free() {
  std::lock_guard<std::mutex> g(lock_);
  assert(pbRef_ > 0);
  if (pbRef_ > 0) pbRef_--;
  InternalFree();
}

void DbClntPutBuffer::InternalFree() {
  if (pbRef_ > 0) {
    GTRACE_DEBUG(kFile, Module::Client, "InternalFree: putBuf %p refCount = %lld, returning without free", this,
                 (long long)pbRef_);
    return;
  }
  pbRef_ = 0;
  std::lock_guard<std::mutex> g(availMtx_);
  if (isFree_) return;  // already pooled: pushing twice would loop the list
  isFree_ = 1;
  // next_ links the pool as well as a client's list of filling buffers, so a buffer must be off
  // that list before it is pushed here.
  next_ = avail_;
  avail_ = this;
}

void DbClntPutBuffer::AddRow(ApiCommonPut *row, size_t rowSize, const StringRef &key) {
  if (rowSize == 0 || row == nullptr) return;
  quorPutVec_.push_back(row);
  // The hashes serve as a set for MayShareKeyWith. Their positions stop matching quorPutVec_ once
  // either side is sorted, so never pair the two by index.
  keyHashes_.push_back(std::hash<std::string_view>()(std::string_view(key.data(), key.size())));
  totalRows_++;
  if (rowSize > maxRowSize_) maxRowSize_ = rowSize;
  // This sum later decides how many pages are made, so rowSize has to cover the key and the
  // encoded data. Rows that state too little can make PreparePutRequest fail with EOVERFLOW.
  bytesUsed_ += rowSize;
  if (rowSize > size_t(TARGET_PUTBUFFER_SIZE)) hasLargeRow_ = true;
  if (row->getType() == kRowPutCallback) hasAsyncRequest_ = true;
}

void DbClntPutBuffer::AddRow(ApiCommonPut *row, size_t rowSize) {
  if (rowSize == 0 || row == nullptr) return;
  StringRef *key = row->getKey();
  AddRow(row, rowSize, key ? *key : StringRef());
}

bool DbClntPutBuffer::MayShareKeyWith(DbClntPutBuffer *o) {
  for (DbClntPutBuffer *b : {this, o}) {
    // The sort happens once and is remembered. AddRow does not clear the flag, so no row may be
    // appended after the first comparison.
    if (!b->keyHashesSorted_) {
      std::sort(b->keyHashes_.begin(), b->keyHashes_.end());
      b->keyHashesSorted_ = true;
    }
  }
  auto a = keyHashes_.begin(), ae = keyHashes_.end();
  auto b = o->keyHashes_.begin(), be = o->keyHashes_.end();
  // Walks both sorted lists in step, always advancing the smaller hash. With {3, 9, 20} and {5,
  // 9}, 3 is passed, then 5, and the two 9s meet: true. Lists without a common hash prove that no
  // key is shared.
  while (a != ae && b != be) {
    if (*a < *b) ++a;
    else if (*b < *a) ++b;
    else return true;
  }
  return false;
}

// The page limit is checked first. After that, a row above the target size is accepted unless the
// buffer already has one, even if smaller rows are in it. Other rows are turned away once the sum
// would pass the target; a sum equal to it still fits.
bool DbClntPutBuffer::shouldFlush(size_t needed) const {
  if (uint64_t(nsiov_) > kMaxPutBufferPages) return true;
  uint64_t total = uint64_t(bytesUsed_) + uint64_t(needed);
  uint64_t pages = (total + uint64_t(pbufPageSize_) - 1) / uint64_t(pbufPageSize_);
  if (pages > kMaxPutBufferPages) return true;
  if (needed > size_t(TARGET_PUTBUFFER_SIZE)) return hasLargeRow_;
  return bytesUsed_ + needed > size_t(TARGET_PUTBUFFER_SIZE);
}

const char *DbClntPutBuffer::Name() const { return inode_ ? TableName(inode_) : ""; }

// Rounds up: 20000 bytes with pages of 8192 give (20000 + 8191) / 8192 = 3 pages, and 0 bytes give
// none. The page size stays enlarged until Reset.
void DbClntPutBuffer::SizePages() {
  for (;;) {
    uint64_t pages = (uint64_t(bytesUsed_) + uint64_t(pbufPageSize_) - 1) / uint64_t(pbufPageSize_);
    if (pages <= kMaxPutBufferPages) {
      nsiov_ = int(pages);
      return;
    }
    pbufPageSize_ *= 2;
  }
}

bool DbClntPutBuffer::AllocIovs() {
  delete[] sendIov_;
  sendIov_ = nullptr;
  if (nsiov_ <= 0) return true;
  sendIov_ = new iovec[size_t(nsiov_)];
  for (int i = 0; i < nsiov_; i++) sendIov_[i] = {nullptr, 0};
  if (!AllocRegIov(sendIov_, nsiov_, pbufPageSize_)) {
    delete[] sendIov_;
    sendIov_ = nullptr;
    // With the count at 0, a later FreeIovs or Reset finds no pages to give back.
    nsiov_ = 0;
    bytesAlloced_ = 0;
    return false;
  }
  bytesAlloced_ = size_t(pbufPageSize_) * size_t(nsiov_);
  return true;
}

void DbClntPutBuffer::FreeIovs(int from) {
  if (sendIov_ && from < nsiov_) FreeRegIov(sendIov_ + from, nsiov_ - from);
  if (from < nsiov_) nsiov_ = from;
}

void DbClntPutBuffer::AddBytes(const char *bytes, size_t len) {
  // Comparing with the space left avoids an overflowing sum. The mark is sticky: once a piece is
  // refused, later ones are dropped too, even if they would fit, so the stream never continues
  // behind a gap.
  if (overrun_ || len > bytesAlloced_ - bytesCopied_) {
    overrun_ = true;
    return;
  }
  size_t done = 0;
  while (done < len) {
    iovec &page = sendIov_[currentIov_];
    size_t room = size_t(pbufPageSize_) - currentOffset_;
    size_t n = std::min(room, len - done);
    memcpy(static_cast<char *>(page.iov_base) + currentOffset_, bytes + done, n);
    done += n;
    currentOffset_ += n;
    // A full last page keeps the position at its end instead of moving past the array, so
    // currentIov_ stays a valid index for the checksum and the final trim.
    if (currentOffset_ == size_t(pbufPageSize_) && currentIov_ + 1 < nsiov_) {
      currentIov_++;
      currentOffset_ = 0;
    }
  }
  bytesCopied_ += len;
}

// Example with three pages of 8192 and the position at the start: a length of 10000 moves it to
// page 1, offset 1808, and compressIov_ gets two entries, of 6384 and 8192 bytes.
bool DbClntPutBuffer::AdjustCompressedIov(size_t length) {
  if (overrun_ || length > bytesAlloced_ - bytesCopied_) {
    overrun_ = true;
    return false;
  }
  const size_t pageSize = size_t(pbufPageSize_);
  size_t left = length;
  while (left > 0) {
    size_t n = std::min(pageSize - currentOffset_, left);
    currentOffset_ += n;
    left -= n;
    if (currentOffset_ == pageSize && currentIov_ + 1 < nsiov_) {
      currentIov_++;
      currentOffset_ = 0;
    }
  }
  bytesCopied_ += length;
  delete[] compressIov_;
  compressIov_ = nullptr;
  nciov_ = 0;
  if (nsiov_ <= 0) return true;
  compressIov_ = new iovec[size_t(nsiov_ - currentIov_)];
  for (int i = currentIov_; i < nsiov_; i++) {
    size_t from = i == currentIov_ ? currentOffset_ : 0;
    if (from == pageSize) continue;  // the last page is full
    compressIov_[nciov_++] = {static_cast<char *>(sendIov_[i].iov_base) + from, pageSize - from};
  }
  return true;
}

void DbClntPutBuffer::CopyFinalBytes(void *arg, const char *bytes, size_t len) {
  static_cast<DbClntPutBuffer *>(arg)->AddBytes(bytes, len);
}

namespace {
struct Pos {
  int iov;
  size_t off;
};
}  // namespace

int DbClntPutBuffer::PreparePutRequest(PutRequest *req, void *env) {
  GTRACE_DEBUG(kFile, Module::Client,
               " -- Enter PreparePutRequest -- table %s, nsiov_ = %lld, currentIov_ = %lld, pageSize = %lld, "
               "totalRows_ = %lld",
               Name(), (long long)nsiov_, (long long)currentIov_, (long long)pbufPageSize_, (long long)totalRows_);
  // Keys of several mutations of one row keep their arrival order.
  std::vector<StringRef> keys(quorPutVec_.size());
  std::vector<size_t> order(quorPutVec_.size());
  for (size_t i = 0; i < quorPutVec_.size(); i++) {
    order[i] = i;
    keys[i] = *quorPutVec_[i]->getKey();
  }
  // Sorts indexes rather than rows, so keys b, a, b give the order 1, 0, 2. FlushPut relies on the
  // result: rows of one key are neighbours, and row i of the request is quorPutVec_[i].
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<ApiCommonPut *> sorted(order.size());
  for (size_t i = 0; i < order.size(); i++) sorted[i] = quorPutVec_[order[i]];
  quorPutVec_.swap(sorted);

  SizePages();
  if (!AllocIovs()) return ENOMEM;
  // AllocIovs returns early for zero pages without setting this, and AddBytes needs a true limit.
  bytesAlloced_ = size_t(pbufPageSize_) * size_t(nsiov_);
  bytesCopied_ = 0;
  currentIov_ = 0;
  currentOffset_ = 0;
  overrun_ = false;
  rowEncoder_.Init(CopyFinalBytes, this);

  int i = 0;
  for (ApiCommonPut *row : quorPutVec_) {
    // The request may carry headers recycled from an earlier flush. They are refilled in place,
    // hence the Clear, and surplus ones are removed after the loop.
    CompressedRow *crow = i < req->compressedrows_size() ? req->mutable_compressedrows(i) : req->add_compressedrows();
    crow->Clear();
    row->setEnv(env);
    // Taken before the key is written, so both the payload length and the checksum include the key
    // bytes. FlushPut adds up these lengths to find where each row starts.
    Pos start{currentIov_, currentOffset_};
    size_t startCopied = bytesCopied_;
    StringRef *key = row->getKey();
    AddBytes(key->data(), key->size());
    crow->set_compressedkeylength(uint32_t(key->size()));
    rowEncoder_.Reset();
    int err = ParseRow(row, crow, nullptr, &rowEncoder_, bytesCopied_, &bytesCopied_);
    if (err == 0 && overrun_) {
      GTRACE_ERROR(kFile, Module::Client,
                   "PreparePutRequest: rows need more than their stated %lld bytes, row # %lld", (long long)bytesUsed_,
                   (long long)i);
      err = EOVERFLOW;
    }
    if (err != 0) {
      FreeIovs(0);
      return err;
    }
    crow->set_payloadlength(uint32_t(bytesCopied_ - startCopied));
    crow->set_crc(ComputeCRC(start.iov, start.off, currentIov_, currentOffset_, sendIov_, nsiov_));
    GTRACE_DEBUG(kFile, Module::Client, "PreparePutRequest: Table %s, nsiov_ = %lld, currentIov_ = %lld", Name(),
                 (long long)nsiov_, (long long)currentIov_);
    i++;
  }
  while (req->compressedrows_size() > i) req->mutable_compressedrows()->RemoveLast();
  if (nsiov_ > 0) {
    // Cuts the last page in use to its written bytes and returns the unused pages behind it. The
    // length may be 0 when the data ended exactly on a page boundary; MapIovs skips such a page.
    sendIov_[currentIov_].iov_len = currentOffset_;
    FreeIovs(currentIov_ + 1);
  }
  GTRACE_DEBUG(kFile, Module::Client, " -- Exit PreparePutRequest -- table %s, nsiov_ = %lld", Name(), (long long)nsiov_);
  return 0;
}

uint32_t ComputeCRC(int startIov, size_t startOff, int endIov, size_t endOff, const iovec *iovs, int niov) {
  if (!iovs || startIov < 0 || startIov > endIov || endIov >= niov) return 0;
  if (startOff > iovs[startIov].iov_len || endOff > iovs[endIov].iov_len) return 0;
  if (startIov == endIov && startOff > endOff) return 0;
  // Each piece lands at its position in the row's byte stream.
  uint32_t crc = 0;
  uint64_t pos = 0;
  for (int i = startIov; i <= endIov; i++) {
    const uint8_t *p = static_cast<const uint8_t *>(iovs[i].iov_base);
    size_t from = i == startIov ? startOff : 0;
    size_t to = i == endIov ? endOff : iovs[i].iov_len;
    if (to <= from) continue;
    // pos keeps the word alignment across pages. A row from offset 8190 of an 8192-byte page to
    // offset 5 of the next is summed as 2 bytes at position 0 and 5 bytes at position 2, as if it
    // were contiguous.
    crc ^= XorCrc32::ComputeAt(p + from, to - from, pos);
    pos += to - from;
  }
  return crc;
}

}  // namespace fs
}  // namespace quor
