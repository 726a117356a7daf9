// The table client's put buffer: the rows admitted for one tablet key range
// of a table, held until the buffer is sent as one put request, with the
// process-wide pool that buffers return to. Also the encoding of a buffer's
// rows into pages and the per-row checksum of put requests.
//
// Lock order: the table's flush-wait lock, then a buffer's lock_, then
// availMtx_ (the pool and every client's buffer list).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/tabletentry.h"
#include "fs/client/fileclient/cc/writequeue.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/proto/protowrap.h"

class ApiCommonPut;

namespace quor {
namespace fs {

class Inode;
class QuorClient;
struct DbClntPutBufferWaiterList;

// Rows bigger than this are refused at admission.
constexpr size_t kMaxPutRowSize = 2147483647;
// More pages than this never go into one buffer.
constexpr uint64_t kMaxPutBufferPages = 0xfffff;
constexpr int kPutBufferPageSize = 8192;

// Ownership: buffers come from AllocatePutBuffer and are never given back
// to the heap; the last Free returns a buffer to the pool. A buffer owns
// the rows it admitted (deleted at Reset) and its pages. Threading: the
// rows, pages and flags are guarded by lock_ while the buffer fills; while
// in flight only the flushing thread touches them.
class TableSide;
struct DbClntPutBufferWaiter;

class DbClntPutBuffer : public WriteBuffer {
 public:
  DbClntPutBuffer(const DbClntPutBuffer &) = delete;
  DbClntPutBuffer &operator=(const DbClntPutBuffer &) = delete;

  // A reset buffer from the pool, or a new one. Never null.
  static DbClntPutBuffer *AllocatePutBuffer();
  // Buffers in the pool (a snapshot, for statistics and tests).
  static int PoolSize();

  // Empties the buffer: pages back, rows deleted, tablet reset, links
  // cleared. flushError_ and pbRef_ are kept.
  void Reset();
  // Drops one reference (under lock_); the last returns the buffer to the
  // pool. REQUIRES: pbRef_ > 0.
  void Free() override;
  // Returns the buffer to the pool when no reference is left; else nothing.
  void InternalFree();

  // Appends an admitted row (taken over) whose key is `key`. REQUIRES:
  // lock_ held. Nothing for a null row or a size of 0.
  void AddRow(ApiCommonPut *row, size_t rowSize, const StringRef &key);
  // The same with the key the row gives.
  void AddRow(ApiCommonPut *row, size_t rowSize);
  // Whether this buffer and `o` may hold rows of one key (the same key, or
  // two keys of one hash). REQUIRES: the table's flush-wait lock held and
  // both buffers handed over.
  bool MayShareKeyWith(DbClntPutBuffer *o);
  // Whether a row of `needed` bytes must go into another buffer.
  // REQUIRES: lock_ held.
  bool shouldFlush(size_t needed) const;

  // nsiov_ = the pages bytesUsed_ needs; the page size doubles while that
  // would pass kMaxPutBufferPages.
  void SizePages();
  // Makes nsiov_ pages of pbufPageSize_ bytes (bytesAlloced_ their bytes).
  // false when memory ran out (no page is kept then).
  bool AllocIovs();
  // Gives the pages from index `from` on back; nsiov_ becomes `from`.
  void FreeIovs(int from);
  // Copies bytes at the write position, page after page. Bytes that would
  // pass the pages are not written: the buffer is marked overrun and the
  // flush that encodes it fails.
  void AddBytes(const char *bytes, size_t len);
  // For a writer that places bytes straight into the pages through
  // compressIov_ (a codec; the put path itself does not): moves the write
  // position forward by the `length` bytes it placed, then points
  // compressIov_ (nciov_ entries, none when the pages are full) at the rest
  // of the current page and the pages after it. With 0 it only sets
  // compressIov_. false, and the buffer marked overrun (nothing moved), when
  // `length` passes the pages. REQUIRES: the pages made (AllocIovs).
  bool AdjustCompressedIov(size_t length);
  // The encoder's output callback (arg = the buffer).
  static void CopyFinalBytes(void *arg, const char *bytes, size_t len);

  // Sorts the rows by key (stable) and encodes them into fresh pages, one
  // CompressedRow per row in `req` with its key length, payload length and
  // checksum. 0, the error of a row that could not be encoded, ENOMEM, or
  // EOVERFLOW when the rows need more bytes than their sizes announced (the
  // pages are given back on failure). `env` is handed to every row.
  int PreparePutRequest(PutRequest *req, void *env);

  // The write queue's entry (a flusher thread): attaches the thread to the
  // Java VM only when there is one, then FlushPut.
  int FlushWrite(JNIEnv **env) override;
  // Sends the buffer on the calling thread; the result is also kept in
  // flushError_. Ends the buffer (MarkPutBufferClean) in every case.
  int FlushPut(QuorClient *client, bool periodicFlush, void *env);
  // client_ = client; hands the buffer to the write queue; *mustWait when
  // the queue is over its limit. REQUIRES: the buffer's lock held.
  int EnqueueFlush(QuorClient *client, bool *mustWait, bool periodicFlush);
  // Append to / unlink from the client's list of filling buffers (takes
  // availMtx_).
  static void AddToGlobalList(QuorClient *client, DbClntPutBuffer *b);
  static void RemoveFromGlobalList(QuorClient *client, DbClntPutBuffer *b);
  // The body of a client's periodic flusher thread (arg = the client).
  static void *PeriodicFlusher(void *client);

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // ---- state (guarded as stated above: lock_ while filling, the flushing thread while in flight) ----
  int isFree_ = 0;
  CredentialsMsg creds_;
  Inode *inode_ = nullptr;
  TableSide *table_ = nullptr;  // the side of inode_ that admitted the rows
  std::vector<ApiCommonPut *> quorPutVec_;
  RowColEncoder rowEncoder_;
  iovec *sendIov_ = nullptr;
  iovec *compressIov_ = nullptr;
  int nciov_ = 0;
  int nsiov_ = 0;
  bool flushed_ = false;
  bool hasLargeRow_ = false;
  bool valid_ = false;
  bool hasAsyncRequest_ = false;
  bool overrun_ = false;  // AddBytes refused bytes past the pages
  // In flight but not yet queued: it waits for an earlier buffer that may
  // hold one of its keys to end (guarded by the table's flush-wait lock).
  bool deferred_ = false;
  // Hashes of the admitted rows' keys: appended under lock_ while the
  // buffer fills; once it is handed over only the table's flush-wait lock
  // guards them (they are sorted there on first use), until Reset.
  std::vector<uint64_t> keyHashes_;
  bool keyHashesSorted_ = false;
  uint32_t flushError_ = 0;
  int currentIov_ = 0;
  size_t currentOffset_ = 0;
  // Grows under lock_; the table side reads it without that lock to pick
  // the largest buffer to flush.
  std::atomic<size_t> bytesUsed_{0};
  size_t bytesCopied_ = 0;
  size_t bytesAlloced_ = 0;
  int pbufPageSize_ = kPutBufferPageSize;
  int totalRows_ = 0;
  size_t maxRowSize_ = 0;
  QuorClient *client_ = nullptr;
  TabletEntry tablet_;
  long ctime_ = 0;
  DbClntPutBuffer *next_ = nullptr;
  DbClntPutBuffer *prev_ = nullptr;
  DbClntPutBufferWaiterList *waiters_ = nullptr;
  std::mutex lock_;
  int pbRef_ = 0;
  // The row headers of the last flush, kept with the pooled buffer so that
  // the next flush refills them instead of allocating one per row (only
  // the flushing thread touches them).
  google::protobuf::RepeatedPtrField<CompressedRow> rowCache_;

  static std::mutex availMtx_;
  static DbClntPutBuffer *avail_;  // guarded by availMtx_

 private:
  DbClntPutBuffer() = default;
  ~DbClntPutBuffer() {}  // never called: buffers stay pooled
  void FreeWaiters();
  const char *Name() const;
};

// A waiter node of a buffer (newest first); freed at the flush's end or at
// Reset.
struct DbClntPutBufferWaiter;
struct DbClntPutBufferWaiterList {
  DbClntPutBufferWaiter *waiter = nullptr;
  DbClntPutBufferWaiterList *next = nullptr;
};

// Row headers a pooled buffer keeps between flushes at most.
constexpr int kMaxCachedPutRows = 4096;

// Tries of one batch answered busy (11) or outside the tablet (34) before
// the flush fails with that status: a server that keeps answering them
// cannot pin a flusher thread or hang a table's close.
constexpr int kMaxPutBatchRetries = 30;

// The row checksum: XOR of the bytes from (startIov, startOff) to (endIov,
// endOff, exclusive) taken as little-endian 32-bit words from the first
// byte, the last partial word padded with zeros; page boundaries do not
// matter. Returns 0 for a range that does not lie within the iovecs.
uint32_t ComputeCRC(int startIov, size_t startOff, int endIov, size_t endOff, const iovec *iovs, int niov);

}  // namespace fs
}  // namespace quor
