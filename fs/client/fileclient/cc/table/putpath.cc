// The put path of a table: admission of rows into put buffers per tablet
// range, the hand-over of buffers to the write queue, and the flushes that
// callers ask for (by buffer list, by key range, the whole table).
#include <cerrno>
#include <mutex>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/slowop.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/client/fileclient/cc/writequeue.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_PUTBUFFER_CC;

// Whole seconds, cut down rather than rounded: 1,999,999 microseconds gives 1.
long NowSeconds() { return long(Clock::Get().WallUs() / 1000000); }

}  // namespace

// Admits one row to the filling buffer that owns its key. GetPutBuffer does the search, any
// waiting and the byte counting, and returns the buffer locked; this method adds the row and
// unlocks. Returns 0, 7 for a row over the limit, or the error of the admission.
int TableSide::PutRow(QuorClient *client, ApiCommonPut *row, size_t rowSize, DbClntPutBufferWaiter *waiter,
                      std::vector<DbClntPutBuffer *> *pbufs) {
  const uint64_t startMs = SlowOpStart();
  StringRef *key = row->getKey();
  // The limit itself is already too large. The test comes before GetPutBuffer, so a refused row
  // has touched no buffer and no counter.
  if (rowSize >= kMaxPutRowSize) {
    GTRACE_ERROR(kFile, Module::Client, "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld",
                 name(), key->ToString().c_str(), (unsigned long)rowSize, (long long)kMaxPutRowSize);
    return 7;
  }
  int err = 0;
  DbClntPutBuffer *b = GetPutBuffer(client, *key, rowSize, waiter, pbufs, &err);
  if (!b) return err ? err : 5;
  // The row must go in before the unlock: its bytes are already counted, and a flush, which needs
  // this lock, would otherwise hand the buffer over without it.
  b->AddRow(row, rowSize, *key);
  b->Unlock();
  long long took;
  if (SlowOpTook(startMs, &took))
    GTRACE_ERROR(kFile, Module::Client, "PutRow for table %s took %lld ms", name(), took);
  return 0;
}

// Admits a batch of rows under one key as a unit of totalBytes. On success both lists are drained;
// on failure they stay as they were. A refusal with 5 is passed on, and other failures become 12.
int TableSide::PutRowMut(QuorClient *client, const StringRef &key, std::deque<ApiCommonPut *> &putList,
                         std::deque<int> &putSizeList, DbClntPutBufferWaiter *waiter,
                         std::vector<DbClntPutBuffer *> *pbufs, int totalBytes) {
  // The lists are popped in step below, so with unequal lengths the sizes would run out before the
  // rows or be left over.
  if (putSizeList.size() != putList.size()) return EINVAL;
  int err = 0;
  // A negative total counts as 0, since a plain cast to size_t would turn -1 into the largest
  // possible size.
  DbClntPutBuffer *b = GetPutBuffer(client, key, size_t(totalBytes < 0 ? 0 : totalBytes), waiter, pbufs, &err);
  if (!b) {
    if (err == 5) return 5;
    GTRACE_DEBUG(kFile, Module::Client, "-- Error PutRowMut -- table: %s, totalBytes=%lld err=%lld", name(),
                 (long long)totalBytes, (long long)12);
    return 12;
  }
  // The whole batch goes in under one hold of the buffer lock, so no flush can split it.
  while (!putList.empty()) {
    b->AddRow(putList.front(), size_t(putSizeList.front() < 0 ? 0 : putSizeList.front()), key);
    putList.pop_front();
    putSizeList.pop_front();
  }
  b->Unlock();
  return 0;
}

// Finds the filling buffer for key and returns it locked, or null if the caller has to make one.
// Needs the flush-wait lock and the exclusive map lock, because a buffer without room for the row
// is handed over on the way.
DbClntPutBuffer *TableSide::SearchPutBuffer(QuorClient *client, const StringRef &key, size_t rowSize,
                                            bool *mustWait) {
  const uint64_t startMs = SlowOpStart();
  DbClntPutBuffer **found = putbufMap_.Lookup(key);
  DbClntPutBuffer *b = found ? *found : nullptr;
  if (!b) {
    GTRACE_DEBUG(kFile, Module::Client, "SearchPutBuffer: Table: %s, key: %s not found", name(),
                 key.ToString().c_str());
  } else {
    GTRACE_DEBUG(kFile, Module::Client, "SearchPutBuffer: Table: %s, key: %s found", name(), key.ToString().c_str());
    b->Lock();
  }
  if (b && b->flushed_) {
    b->Unlock();
    // The hand-over takes the full buffer out of the map, which frees its range for the buffer
    // that GetPutBuffer makes next.
    b = nullptr;
  } else if (b && b->shouldFlush(rowSize)) {
    FlushPutBuffer(client, b, mustWait, false);
    b->Unlock();
    b = nullptr;
    GTRACE_DEBUG(kFile, Module::Client, "SearchPutBuffer: Table: %s, key: %s flushed", name(),
                 key.ToString().c_str());
  }
  long long took;
  if (SlowOpTook(startMs, &took))
    GTRACE_ERROR(kFile, Module::Client, "SearchPutBuffer for table %s took %lld ms", name(), took);
  return b;
}

// Hands over the largest filling buffer once the unflushed bytes pass the threshold, then picks
// the next largest. Needs the flush-wait lock and the exclusive map lock; no buffer lock may be
// held, as it takes one itself.
void TableSide::CheckMemoryLimits(QuorClient *client, bool *mustWait) {
  // Exactly at the threshold nothing is flushed. Without a current pick nothing is flushed either,
  // until CountAdmitted or the scan below names one.
  if (unflushedPutBytes_ <= PUT_BUFFER_MEMORY_THRESHOLD || !largestPutBuffer_) return;
  const uint64_t startMs = SlowOpStart();
  DbClntPutBuffer *big = largestPutBuffer_;
  big->Lock();
  GTRACE_DEBUG(kFile, Module::Client, "CheckMemoryLimits for table %s, Flushing PutBuffer %p size = %lld", name(), big,
               (long long)big->bytesUsed_);
  FlushPutBuffer(client, big, mustWait, false);
  big->Unlock();
  largestPutBuffer_ = nullptr;
  int n = putbufMap_.Size();
  GTRACE_DEBUG(kFile, Module::Client, "CheckMemoryLimits: table %s, putbufMap_.count %lld", name(), (long long)n);
  DbClntPutBuffer *largest = nullptr;
  // A full scan is needed because CountAdmitted remembers only one candidate, which has just gone.
  // The first of equals wins: of 10, 40 and 40 bytes, the second buffer is picked.
  for (RangeMap<DbClntPutBuffer *>::Iterator it(&putbufMap_); it.IsValid() && n > 0; it.Next(), n--) {
    DbClntPutBuffer *b = it.Value();
    if (!largest || b->bytesUsed_ > largest->bytesUsed_) largest = b;
  }
  largestPutBuffer_ = largest;
  long long took;
  if (SlowOpTook(startMs, &took))
    GTRACE_ERROR(kFile, Module::Client, "CheckMemoryLimits for table %s took %lld ms", name(), took);
}

// Prepares a buffer for the tablet that holds key. GetPutBuffer calls it with the table's locks
// released, so the credentials and the tablet lookup hold up no other caller. The result is
// unlocked and not yet in the map; on failure the buffer is given back and null returned.
DbClntPutBuffer *TableSide::CreatePutBuffer(QuorClient *client, const StringRef &key) {
  const uint64_t startMs = SlowOpStart();
  DbClntPutBuffer *b = DbClntPutBuffer::AllocatePutBuffer();
  b->inode_ = inode_;
  b->table_ = this;
  b->client_ = client;
  // The first reference; InsertPbufIntoVec adds one per caller list, so a new buffer in two lists
  // stands at 3.
  b->pbRef_ = 1;
  auto giveBack = [b]() {
    b->Reset();
    b->Free();
  };
  int rc = client->AddCredentials(&b->creds_, nullptr, nullptr);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Client, " CreatePutBuffer: table: %s, failed to add credentials, rc %lld", name(),
                 (long long)rc);
    giveBack();
    return nullptr;
  }
  // The entry brings the start and end key, which later serve as the buffer's range in the map.
  rc = GetTabletEntry(client, key, &b->tablet_, false);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Client, " CreatePutBuffer: table: %s, %llu.%llu.%llu failed to get tablet entry rc %lld",
                 name(), primaryFid_.cid(), primaryFid_.cinum(), primaryFid_.uniq(), (long long)rc);
    giveBack();
    return nullptr;
  }
  b->ctime_ = NowSeconds();
  long long took;
  if (SlowOpTook(startMs, &took))
    GTRACE_ERROR(kFile, Module::Client, "CreatePutBuffer for table %s took %lld ms", name(), took);
  return b;
}

// Counts a row that is about to be added, with b locked. As the row is not yet in bytesUsed_, its
// size is added for the comparison: with a largest buffer of 500 bytes, a buffer of 450 taking a
// row of 60 becomes the pick at 510. A tie keeps the old pick.
void TableSide::CountAdmitted(DbClntPutBuffer *b, size_t rowSize) {
  // Admissions under the shared map lock may race here; either buffer is a
  // fair pick, and CheckMemoryLimits looks again under the exclusive lock.
  DbClntPutBuffer *big = largestPutBuffer_.load(std::memory_order_relaxed);
  if (!big || big->bytesUsed_ < rowSize + b->bytesUsed_) largestPutBuffer_.store(b, std::memory_order_relaxed);
  unflushedPutBytes_.fetch_add(rowSize, std::memory_order_relaxed);
}

// Fast admission under the shared map lock, without the flush-wait lock, so that rows for
// different buffers can be admitted side by side. Returns the buffer locked. Null with *err still
// 0 sends the caller to the slow path; null with *err set refuses the row. Once the map lock goes,
// the buffer lock alone keeps a hand-over away until the row is in.
DbClntPutBuffer *TableSide::AdmitToFillingBuffer(const StringRef &key, size_t rowSize,
                                                 std::vector<DbClntPutBuffer *> *pbufs, int *err) {
  std::shared_lock<PutMapLock> ml(putMapMtx_);
  DbClntPutBuffer **found = putbufMap_.Lookup(key);
  if (!found) return nullptr;
  DbClntPutBuffer *b = *found;
  b->Lock();
  // In the map means filling; a buffer the row would overfill is handed
  // over by the slow path.
  if (b->flushed_ || !b->valid_ || b->shouldFlush(rowSize)) {
    b->Unlock();
    return nullptr;
  }
  // Same refusal as on the slow path. Reading the error clears it, so one failed background flush
  // refuses one operation, not all later ones.
  if (check_and_clear_periodic_flush() != 0) {
    b->Unlock();
    *err = 5;
    return nullptr;
  }
  CountAdmitted(b, rowSize);
  if (pbufs) InsertPbufIntoVec(pbufs, b, nullptr);
  return b;
}

// Returns a locked buffer with the row already counted, or null with *err set to 5. Tries the fast
// path first; otherwise it searches under both table locks and, if nothing fits, waits for memory
// and queue space, makes a buffer unlocked and puts it in the map. Call it with no table or buffer
// lock held.
DbClntPutBuffer *TableSide::GetPutBuffer(QuorClient *client, const StringRef &key, size_t rowSize,
                                         DbClntPutBufferWaiter *waiter, std::vector<DbClntPutBuffer *> *pbufs,
                                         int *err) {
  *err = 0;
  const uint64_t startMs = SlowOpStart();
  // A waiter's count is shared with ending flushes (flush-wait lock).
  if (!waiter) {
    DbClntPutBuffer *fast = AdmitToFillingBuffer(key, rowSize, pbufs, err);
    if (fast || *err != 0) return fast;
  }
  bool mustWait = false;
  // Lock order throughout is flush-wait lock, then map lock, then one buffer lock; taking them in
  // another order could deadlock with the flushes.
  std::unique_lock<std::mutex> fw(fwl_->m);
  std::unique_lock<PutMapLock> ml(putMapMtx_);
  DbClntPutBuffer *b = SearchPutBuffer(client, key, rowSize, &mustWait);
  while (!b) {
    CheckMemoryLimits(client, &mustWait);
    // The map lock is dropped before any waiting, so fast admissions to other buffers can go on.
    ml.unlock();
    // The count must be above zero as well: only an ending flush lowers flushedPutBytes_ and wakes
    // this wait, so with none in flight it would never end.
    if (flushedPutBytes_ > PUT_BUFFER_MEMORY_THRESHOLD && pbufCount_ > 0) {
      GTRACE_DEBUG(kFile, Module::Client, "START flushing table %s, bytes = %llu, limit = %llu, buffers = %lld", name(),
                   (unsigned long long)flushedPutBytes_, (unsigned long long)PUT_BUFFER_MEMORY_THRESHOLD,
                   (long long)pbufCount_);
      const uint64_t waitStartMs = SlowOpStart();
      // Changed under the flush-wait lock, so MarkPutBufferClean sees whether anyone needs a
      // wake-up.
      memFullWaiters_++;
      memFullCv_.wait(fw, [&] { return !(flushedPutBytes_ > PUT_BUFFER_MEMORY_THRESHOLD && pbufCount_ > 0); });
      memFullWaiters_--;
      GTRACE_DEBUG(kFile, Module::Client, "DONE flushing table %s, bytes = %llu, limit = %llu, buffers = %lld", name(),
                   (unsigned long long)flushedPutBytes_, (unsigned long long)PUT_BUFFER_MEMORY_THRESHOLD,
                   (long long)pbufCount_);
      long long took;
      if (SlowOpTook(waitStartMs, &took))
        GTRACE_ERROR(kFile, Module::Client,
                     "Waiting for flushedPutBytes to go below PUT_BUFFER_MEMORY_THRESHOLD for table %s took %lld ms",
                     name(), took);
    }
    // An ending flush needs this lock in MarkPutBufferClean; waiting for the queue while holding
    // it would keep flushes from finishing.
    fw.unlock();
    if (mustWait) {
      GTRACE_DEBUG(kFile, Module::Client, "Table %s, Waiting for background threads. Too many pending requests.",
                   name());
      const uint64_t waitStartMs = SlowOpStart();
      g_WriteQueue.Wait();
      mustWait = false;
      GTRACE_DEBUG(kFile, Module::Client, "Table %s, Done waiting for background threads.", name());
      long long took;
      if (SlowOpTook(waitStartMs, &took))
        GTRACE_ERROR(kFile, Module::Client, "Waiting for background threads for table %s took %lld ms", name(), took);
    }
    DbClntPutBuffer *fresh = CreatePutBuffer(client, key);
    if (!fresh) {
      GTRACE_ERROR(kFile, Module::Client, "Failed to create put buffer -- table: %s, key %s", name(),
                   key.ToString().c_str());
      *err = 5;
      return nullptr;
    }
    fw.lock();
    ml.lock();
    // The map may have changed while both locks were off, so the search is repeated before
    // inserting.
    b = SearchPutBuffer(client, key, rowSize, &mustWait);
    if (b) {
      // Another thread made a buffer for this range meanwhile. Buffer locks
      // never nest (pooled buffers change roles), so `fresh` goes back with
      // b unlocked; under the flush-wait lock the search finds b again.
      b->Unlock();
      GTRACE_DEBUG(kFile, Module::Client, "Removing old putbuf for table %s: row %s", name(), key.ToString().c_str());
      fresh->Reset();
      fresh->Free();
      b = SearchPutBuffer(client, key, rowSize, &mustWait);
      continue;
    }
    StringRef start = fresh->tablet_.startKey_;
    // The tablets changed (or cached entries overlap): filling buffers whose
    // ranges meet the new one no longer own all of their keys. Hand them
    // over first, so that rows of one key already admitted reach the server
    // before any the new buffer takes, and the map (which close and range
    // flushes walk) holds only the new buffer there.
    std::vector<DbClntPutBuffer *> overlapping;
    // Ranges include their start and exclude their end, and an empty end is unbounded. For a new
    // range d to m, an entry a to f is collected, a to d is not, and one starting at m ends the
    // walk.
    for (RangeMap<DbClntPutBuffer *>::Iterator it(&putbufMap_); it.IsValid(); it.Next()) {
      const StringRef os = it.StartKey(), oe = it.EndKey();
      if (!fresh->tablet_.endKey_.empty() && os.Compare(fresh->tablet_.endKey_) >= 0) break;
      if (oe.empty() || start.Compare(oe) < 0) overlapping.push_back(it.Value());
    }
    // Done in a second pass because each hand-over removes an entry from the map that the first
    // pass iterates.
    for (DbClntPutBuffer *old : overlapping) {
      old->Lock();
      FlushPutBuffer(client, old, &mustWait, false);
      old->Unlock();
    }
    // Locked before it can be found in the map, so the caller's row is the first to go in.
    fresh->Lock();
    if (putbufMap_.Insert(start, fresh->tablet_.endKey_, fresh) != 0) {
      // Still taken (cannot happen after the hand-overs above): refuse
      // cleanly rather than keep a buffer nobody can find.
      fresh->Unlock();
      fresh->Reset();
      fresh->Free();
      *err = 5;
      return nullptr;
    }
    GTRACE_DEBUG(kFile, Module::Client, "Inserting to putbufMap for table %s: startKey %s, endKey %s", name(),
                 start.ToString().c_str(), fresh->tablet_.endKey_.ToString().c_str());
    fresh->valid_ = true;
    DbClntPutBuffer::AddToGlobalList(client, fresh);
    b = fresh;
  }
  // A stored background error refuses the row before anything is counted.
  int stored = check_and_clear_periodic_flush();
  // Whatever the stored value, the caller gets 5. A buffer just made stays in the map, empty, for
  // the next row.
  if (stored != 0) {
    b->Unlock();
    *err = 5;
    return nullptr;
  }
  CountAdmitted(b, rowSize);
  if (pbufs) InsertPbufIntoVec(pbufs, b, waiter);
  long long took;
  if (SlowOpTook(startMs, &took))
    GTRACE_ERROR(kFile, Module::Client, "GetPutBuffer for table %s took %lld ms", name(), took);
  return b;
}

// Turns a filling buffer into one in flight: out of the map and the global list, onto the tail of
// the flush list, then queued or deferred. The caller holds the flush-wait lock, the exclusive map
// lock and b's lock. Returns 0 for a buffer not valid or already handed over, and for a deferred
// one; otherwise the result of queueing.
int TableSide::FlushPutBuffer(QuorClient *client, DbClntPutBuffer *b, bool *mustWait, bool periodicFlush) {
  GTRACE_DEBUG(kFile, Module::Client, " -- Enter FlushPutBuffer -- table %s for %p", name(), b);
  if (!b->valid_ || b->flushed_) return 0;
  StringRef start = b->tablet_.startKey_;
  DbClntPutBuffer **inMap = putbufMap_.Lookup(start);
  // The start key may by now lead to another buffer, whose entry must stay.
  if (inMap && *inMap == b) {
    GTRACE_DEBUG(kFile, Module::Client, "Removing from putbufMap for table %s: startKey %s, endKey %s", name(),
                 start.ToString().c_str(), b->tablet_.endKey_.ToString().c_str());
    putbufMap_.Remove(start, b->tablet_.endKey_);
  }
  // A stale pick would make CheckMemoryLimits choose a buffer that is no longer filling.
  if (largestPutBuffer_ == b) largestPutBuffer_ = nullptr;
  DbClntPutBuffer::RemoveFromGlobalList(b->client_ ? b->client_ : client, b);
  // Appending keeps the list in hand-over order, on which EarlierOverlapInFlight relies when it
  // walks back through prev_.
  b->next_ = nullptr;
  b->prev_ = pbFlushTail_;
  if (pbFlushTail_) pbFlushTail_->next_ = b;
  else pbFlushHead_ = b;
  pbFlushTail_ = b;
  // The bytes move from one total to the other: with 900 unflushed and 100 flushed, a buffer of
  // 300 leaves 600 and 400. MarkPutBufferClean later takes the same 300 off again.
  unflushedPutBytes_.fetch_sub(b->bytesUsed_, std::memory_order_relaxed);
  pbufCount_++;
  flushedPutBytes_ += b->bytesUsed_;
  b->flushed_ = true;
  int rc = 0;
  if (EarlierOverlapInFlight(b)) {
    // Queued when the earlier buffer ends (MarkPutBufferClean).
    b->client_ = client;
    b->deferred_ = true;
  } else {
    rc = b->EnqueueFlush(client, mustWait, periodicFlush);
  }
  GTRACE_DEBUG(kFile, Module::Client, " -- Exit FlushPutBuffer -- table %s", name());
  return rc;
}

namespace {
// Whether the ranges of two buffers meet; an empty end is no bound.
bool RangesMeet(const DbClntPutBuffer *a, const DbClntPutBuffer *b) {
  const StringRef &as = a->tablet_.startKey_, &ae = a->tablet_.endKey_;
  const StringRef &bs = b->tablet_.startKey_, &be = b->tablet_.endKey_;
  return (be.empty() || as.Compare(be) < 0) && (ae.empty() || bs.Compare(ae) < 0);
}
}  // namespace

// Tells whether a buffer handed over before b must finish first. b has to be linked in the flush
// list already. Deferred buffers are on that list too, so a third buffer also waits for a second
// that is itself held back.
bool TableSide::EarlierOverlapInFlight(DbClntPutBuffer *b) const {
  // Only rows of one key must reach the server in order: buffers of one
  // range whose keys are apart go side by side.
  for (DbClntPutBuffer *o = b->prev_; o; o = o->prev_)
    if (RangesMeet(o, b) && b->MayShareKeyWith(o)) return true;
  return false;
}

// Entry for callers that hold none of the three locks; takes them in the usual order.
int TableSide::FlushPutBufferWithLocks(QuorClient *client, DbClntPutBuffer *b, bool *mustWait, bool periodicFlush) {
  std::lock_guard<std::mutex> fw(fwl_->m);
  std::lock_guard<PutMapLock> ml(putMapMtx_);
  std::lock_guard<std::mutex> bl(b->lock_);
  // The buffer may have been handed over and reused meanwhile.
  if (b->table_ != this || b->client_ != client || !b->valid_ || b->flushed_) return 0;
  return FlushPutBuffer(client, b, mustWait, periodicFlush);
}

// Records that a caller's list uses b, at most once per list: ten rows in one buffer cost one
// reference and one waiter count. The caller holds b's lock, and with a waiter the flush-wait lock
// too.
void TableSide::InsertPbufIntoVec(std::vector<DbClntPutBuffer *> *pbufs, DbClntPutBuffer *b,
                                  DbClntPutBufferWaiter *waiter) {
  // Searched from the back, where the buffer of the latest rows is.
  for (auto it = pbufs->rbegin(); it != pbufs->rend(); ++it)
    if (*it == b) return;
  pbufs->push_back(b);
  b->pbRef_++;
  if (waiter) {
    waiter->count++;
    // The node belongs to the buffer until its flush ends, when MarkPutBufferClean lowers the
    // count and deletes it.
    b->waiters_ = new DbClntPutBufferWaiterList{waiter, b->waiters_};
  }
}

// Hands over the listed buffers that are still filling and gives up the list's references. When
// blocking, it waits for the waiter's count to reach zero, then gathers each flush error;
// otherwise it returns after the hand-over. The first nonzero error is returned and the list ends
// empty.
int TableSide::FlushSpecificPutBuffers(QuorClient *client, std::vector<DbClntPutBuffer *> *pbufs,
                                       DbClntPutBufferWaiter *waiter, bool shouldBlock) {
  GTRACE_DEBUG(kFile, Module::Client, " -- Enter FlushSpecificPutBuffers -- table %s, count = %lld", name(),
               (long long)pbufs->size());
  int result = 0;
  bool mustWait = false;
  std::unique_lock<std::mutex> fw(fwl_->m);
  {
    std::lock_guard<PutMapLock> ml(putMapMtx_);
    for (DbClntPutBuffer *b : *pbufs) {
      std::lock_guard<std::mutex> bl(b->lock_);
      // Nobody will come back for the buffer in this mode, so the reference goes now; a blocking
      // caller keeps it until the error has been read.
      if (!shouldBlock) b->pbRef_--;
      if (b->valid_ && !b->flushed_) {
        int r = FlushPutBuffer(client, b, &mustWait, false);
        if (result == 0) result = r;
      } else if (!b->valid_ && !shouldBlock) {
        b->InternalFree();
      }
    }
  }
  if (shouldBlock) {
    // The map lock is already released and the wait lets go of the flush-wait lock, so
    // MarkPutBufferClean can lower the count.
    if (waiter) waiter->cv.wait(fw, [&] { return waiter->count <= 0; });
    for (DbClntPutBuffer *b : *pbufs) {
      // Read before Free, after which this caller has no claim on the buffer.
      int e = int(b->flushError_);
      b->Free();
      if (result == 0) result = e;
    }
  }
  pbufs->clear();
  fw.unlock();
  GTRACE_DEBUG(kFile, Module::Client, " -- Exit FlushSpecificPutBuffers -- table %s, err %u", name(), unsigned(result));
  return result;
}

// Waits until each buffer registered with the waiter has ended its flush. It starts no flush, so
// buffers still filling must be handed over by someone else.
void TableSide::WaitBehind(DbClntPutBufferWaiter *waiter) {
  if (!waiter) return;
  std::unique_lock<std::mutex> fw(fwl_->m);
  waiter->cv.wait(fw, [&] { return waiter->count <= 0; });
}

// Hands over the filling buffer that owns key, then waits for the buffers in flight whose range
// holds key, including ones other callers handed over.
int TableSide::FlushRange(QuorClient *client, const StringRef &key) {
  GTRACE_DEBUG(kFile, Module::Client, " -- Enter FlushRange -- table %s", name());
  bool mustWait = false;
  std::unique_lock<std::mutex> fw(fwl_->m);
  {
    std::lock_guard<PutMapLock> ml(putMapMtx_);
    DbClntPutBuffer **found = putbufMap_.Lookup(key);
    // An empty buffer has nothing to send and stays in the map for coming rows.
    if (found && (*found)->bytesUsed_ > 0) {
      std::lock_guard<std::mutex> bl((*found)->lock_);
      FlushPutBuffer(client, *found, &mustWait, false);
    }
  }
  // May live on the stack: the wait below ends only after MarkPutBufferClean has removed each node
  // that points to it.
  DbClntPutBufferWaiter waiter;
  for (DbClntPutBuffer *b = pbFlushHead_; b; b = b->next_) {
    StringRef s = b->tablet_.startKey_, e = b->tablet_.endKey_;
    // The start key belongs to the range and the end key does not: for d to m, the keys d and f
    // match and m does not.
    if (s.Compare(key) <= 0 && (e.empty() || key.Compare(e) < 0)) {
      std::lock_guard<std::mutex> bl(b->lock_);
      waiter.count++;
      b->waiters_ = new DbClntPutBufferWaiterList{&waiter, b->waiters_};
    }
  }
  waiter.cv.wait(fw, [&] { return waiter.count <= 0; });
  fw.unlock();
  GTRACE_DEBUG(kFile, Module::Client, " -- Exit FlushRange -- table %s", name());
  return 0;
}

// Hands over the buffers filling at the time of the call, waits for those in flight, and returns
// the stored background error, if any, clearing it.
int TableSide::FlushPutBuffers(QuorClient *client) {
  bool mustWait = false;
  {
    std::unique_lock<std::mutex> fw(fwl_->m);
    {
      std::lock_guard<PutMapLock> ml(putMapMtx_);
      GTRACE_DEBUG(kFile, Module::Client, " -- Enter FlushPutBuffers -- table %s, numPutBuffers = %lld", name(),
                   (long long)putbufMap_.Size());
      // Each hand-over removes its entry: take the first entry each time.
      for (int n = putbufMap_.Size(); n > 0; n--) {
        RangeMap<DbClntPutBuffer *>::Iterator it(&putbufMap_);
        if (!it.IsValid()) break;
        DbClntPutBuffer *b = it.Value();
        std::lock_guard<std::mutex> bl(b->lock_);
        // A buffer that is still filling would stay first in the map and be taken again on each
        // turn, so the loop ends there.
        if (FlushPutBuffer(client, b, &mustWait, false) != 0 || (b->valid_ && !b->flushed_)) break;
      }
    }
    // Waits for what is in flight now, whoever handed it over, but not for
    // buffers that rows admitted later fill: under a steady load of other
    // writers the table may never be without a buffer in flight.
    DbClntPutBufferWaiter waiter;
    for (DbClntPutBuffer *b = pbFlushHead_; b; b = b->next_) {
      std::lock_guard<std::mutex> bl(b->lock_);
      waiter.count++;
      b->waiters_ = new DbClntPutBufferWaiterList{&waiter, b->waiters_};
    }
    waiter.cv.wait(fw, [&] { return waiter.count <= 0; });
  }
  GTRACE_DEBUG(kFile, Module::Client, " -- Exit FlushPutBuffers -- table %s", name());
  // Asked after the wait, so that errors stored while these flushes ran are picked up as well.
  return check_and_clear_periodic_flush();
}

void TableSide::set_periodic_flush_failed(int err) {
  std::lock_guard<std::mutex> g(*tableLock_);
  // There is one slot per table: a later error replaces one that nobody has read yet.
  periodicFlushError_.store(err);
}

// Hands the stored background error to exactly one caller and clears it.
int TableSide::check_and_clear_periodic_flush() {
  // This runs for each admission, so the usual case of no error is settled without the lock.
  if (periodicFlushError_.load() == 0) return 0;
  std::lock_guard<std::mutex> g(*tableLock_);
  // Two callers may both pass the first test; the exchange gives the error to one, and the other
  // gets 0.
  int e = periodicFlushError_.exchange(0);
  if (e != 0)
    GTRACE_ERROR(kFile, Module::Client, "A background flush/put failed for table %s, aborting operation", name());
  return e;
}

// Ends a flush: takes the buffer off the flush list and the totals, queues buffers it was holding
// back, wakes waiters and resets it. Call it without the flush-wait lock or any buffer lock held.
void TableSide::MarkPutBufferClean(DbClntPutBuffer *b) {
  GTRACE_DEBUG(kFile, Module::Client, "--- Enter MarkPutBufferClean -- table %s, pbuf = %p", name(), b);
  {
    std::lock_guard<std::mutex> fw(fwl_->m);
    // A buffer that was never handed over is in neither the list nor the totals, so only its
    // waiters and the reset remain.
    if (b->flushed_) {
      pbufCount_--;
      if (b->prev_) b->prev_->next_ = b->next_;
      else pbFlushHead_ = b->next_;
      if (b->next_) b->next_->prev_ = b->prev_;
      else pbFlushTail_ = b->prev_;
      // Must come before the reset; bytesUsed_ is still what the hand-over added, as a flushed
      // buffer takes no more rows.
      flushedPutBytes_ -= b->bytesUsed_;
      b->next_ = b->prev_ = nullptr;
      // Only buffers held back behind this one may go now, and only those
      // that nothing else still in flight holds back.
      for (DbClntPutBuffer *d = pbFlushHead_; d; d = d->next_) {
        // b is unlinked by now, so it no longer counts as an earlier buffer. If A, B and C share a
        // key, the end of A releases B, while C stays deferred behind B until B ends.
        if (!d->deferred_ || !RangesMeet(d, b) || !d->MayShareKeyWith(b) || EarlierOverlapInFlight(d)) continue;
        // b's own lock is taken only after this loop, so two buffer locks are never held together.
        std::lock_guard<std::mutex> dl(d->lock_);
        d->deferred_ = false;
        // The request to wait is dropped: waiting here would hold the flush-wait lock that other
        // flushes need to end.
        bool ignored = false;
        d->EnqueueFlush(d->client_, &ignored, true);
      }
    }
    // All are woken, as each tests the memory condition again for itself.
    if (memFullWaiters_ > 0) memFullCv_.notify_all();
    if (pbufWaiters_ > 0 && pbufCount_ == 0) fwl_->c.notify_all();
    std::lock_guard<std::mutex> bl(b->lock_);
    while (b->waiters_) {
      DbClntPutBufferWaiterList *n = b->waiters_;
      b->waiters_ = n->next;
      // Notified under the flush-wait lock, so a waiter on its caller's stack cannot vanish before
      // this loop is done with it.
      if (--n->waiter->count <= 0) n->waiter->cv.notify_all();
      delete n;
    }
    // The rows go with the reset, before a woken caller returns.
    b->Reset();
    // Traced before the locks go: a woken closer may release the table.
    GTRACE_DEBUG(kFile, Module::Client, "--- Exit MarkPutBufferClean -- table %s, pbuf = %p", name(), b);
  }
}

}  // namespace fs
}  // namespace quor
