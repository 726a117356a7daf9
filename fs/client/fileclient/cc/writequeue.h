// The process-wide write queue through which every background send of
// buffered data goes (file write buffers and table put buffers), with its
// flusher threads, and the process-wide flush-wait and table lock tables.
#pragma once

#include <jni.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "fs/proto/common.pb.h"

namespace quor {
namespace fs {

// A unit of background flushing. The queue links it through nextbuf_ while
// it waits, then a flusher thread calls FlushWrite and, after it, Free; from
// Free on the queue no longer touches the buffer.
class WriteBuffer {
 public:
  WriteBuffer *nextbuf_ = nullptr;

  // Sends the buffer. `env` is the flushing thread's Java environment slot
  // (*env is null until a buffer attaches the thread to the Java VM; it is
  // kept across buffers). The result is the buffer's own business: it
  // records its errors where its owner reads them.
  virtual int FlushWrite(JNIEnv **env) = 0;
  // Hands the buffer back to its owner.
  virtual void Free() = 0;

 protected:
  ~WriteBuffer() = default;
};

// Lock order: an inode's flush-wait lock before qMtx_ (writers may hold it
// while calling Enq); qMtx_ is never held while a buffer is sent.
class WriteQueue {
 public:
  static constexpr int kQueueHighWater = 1000;
  static constexpr size_t kFlusherStack = 131072;

  WriteQueue() = default;
  WriteQueue(const WriteQueue &) = delete;
  WriteQueue &operator=(const WriteQueue &) = delete;

  // Starts `numThreads` flusher threads (at least one, so that queued
  // buffers are always sent) on 128 KiB stacks; they run for the life of
  // the process, so the queue must too. Also sets NumWBufToWaitBehind from
  // the page pool's size. Call once, before buffers are queued. Returns the
  // number of threads started (one that cannot be created is skipped).
  int Init(int numThreads);
  // Starts `numThreads` more flusher threads for a queue that runs already
  // (the queued buffers stay). Returns the number started.
  int AddThreads(int numThreads);
  // Appends `buf` (not owned; it must stay valid until its Free) and wakes
  // an idle flusher. Never blocks on a full queue: true tells the caller
  // that more than 1000 buffers wait and it should Wait() once it holds no
  // lock.
  bool Enq(WriteBuffer *buf);
  // Blocks while more than 1000 buffers are queued. Call with no lock held.
  void Wait();
  // A flusher thread's body; `arg` is the queue.
  static void *Flusher(void *arg);

  // Snapshots for statistics and tests (taken under qMtx_).
  int NumQueued();
  int QFullWaiters();
  int ThreadsAvailable();

 private:
  int threadAvail_ = 0;
  int numQueued_ = 0;
  int qfullWaiters_ = 0;
  int wakesPending_ = 0;  // signals sent to idle flushers that have not woken yet
  WriteBuffer *qHead_ = nullptr;
  WriteBuffer *qTail_ = nullptr;
  std::mutex qMtx_;
  std::condition_variable qCond_;
  std::condition_variable qfullCond_;
};

// The process's queue; it lives until the process ends.
extern WriteQueue &g_WriteQueue;

// One of the 97 flush-wait locks shared by file write buffers and table put
// buffers whose primary fids map to the same entry. Waiters recheck their
// own condition after waking: the condition is broadcast for every user.
struct FlushWaitLock {
  std::mutex m;
  std::condition_variable c;
};

constexpr int kNumFlushWaitLocks = 97;
constexpr int kNumTableLocks = 7;
// Both tables live until the process ends (neither is ever destroyed).
extern FlushWaitLock (&fwlTab)[kNumFlushWaitLocks];
extern std::mutex tableLocks[kNumTableLocks];

// (cid * 16 + uniq + cinum) in unsigned 32-bit arithmetic picks the entry.
inline uint32_t FidLockSum(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  return cid * 16u + uniq + cinum;
}
inline FlushWaitLock *GetFWLock(const FidMsg &primary) {
  return &fwlTab[FidLockSum(primary.cid(), primary.cinum(), primary.uniq()) % kNumFlushWaitLocks];
}
inline std::mutex *GetTBLock(const FidMsg &primary) {
  return &tableLocks[FidLockSum(primary.cid(), primary.cinum(), primary.uniq()) % kNumTableLocks];
}

// Process-wide limit of unfinished write buffers per file: 160 until
// WriteQueue::Init sets it from the page pool; it follows the pool when the
// pool is made later (FollowPoolSize). Read by writers without a lock.
extern std::atomic<int> NumWBufToWaitBehind;
// Sets NumWBufToWaitBehind from the page pool's size once the queue runs
// (before that, WriteQueue::Init does it). The page pool calls it when it is
// made, so a pool made after the first client started the queue (a client
// without start-up parameters, then one with them) still bounds each file's
// share of the pool. Any thread.
void FollowPoolSize();
// The limit for a page pool of `poolPages` pages: pages / 18, or 500 when
// that is 0 or above 500.
int WBufLimitForPool(int poolPages);

}  // namespace fs
}  // namespace quor
