#include "fs/client/fileclient/cc/writequeue.h"

#include <pthread.h>
#include <sched.h>

#include <type_traits>

#include "fs/client/fileclient/cc/shmem.h"

namespace quor {
namespace fs {

// Never destroyed: its flusher threads wait on it until the process ends,
// and destroying a condition variable that threads wait on blocks exit.
WriteQueue &g_WriteQueue = *new WriteQueue;
// Never destroyed either: a flusher takes and signals one as each buffer
// ends, however late that is.
FlushWaitLock (&fwlTab)[kNumFlushWaitLocks] = *new FlushWaitLock[1][kNumFlushWaitLocks];
// Plain mutexes have nothing to destroy, so exit leaves them usable.
static_assert(std::is_trivially_destructible<std::mutex>::value, "tableLocks would need to be never-destroyed");
std::mutex tableLocks[kNumTableLocks];
std::atomic<int> NumWBufToWaitBehind{160};

namespace {
std::atomic<bool> queueStarted{false};
}  // namespace

int WBufLimitForPool(int poolPages) {
  int limit = poolPages / 18;
  return (limit <= 0 || limit > 500) ? 500 : limit;
}

int WriteQueue::Init(int numThreads) {
  {
    std::lock_guard<std::mutex> g(qMtx_);
    qHead_ = qTail_ = nullptr;
    numQueued_ = 0;
    threadAvail_ = 0;
  }
  // Without a flusher nothing queued would ever be sent and writers would
  // wait for ever.
  if (numThreads < 1) numThreads = 1;
  int started = AddThreads(numThreads);
  queueStarted.store(true);
  NumWBufToWaitBehind.store(WBufLimitForPool(shmem.TotalPages()));
  return started;
}

void FollowPoolSize() {
  if (queueStarted.load()) NumWBufToWaitBehind.store(WBufLimitForPool(shmem.TotalPages()));
}

int WriteQueue::AddThreads(int numThreads) {
  int started = 0;
  for (int i = 0; i < numThreads; ++i) {
    pthread_t tid;
    pthread_attr_t attr;
    bool haveAttr = pthread_attr_init(&attr) == 0;
    if (haveAttr && pthread_attr_setstacksize(&attr, kFlusherStack) != 0) {
      pthread_attr_destroy(&attr);
      haveAttr = false;
    }
    int rc = pthread_create(&tid, haveAttr ? &attr : nullptr, Flusher, this);
    if (haveAttr) pthread_attr_destroy(&attr);
    if (rc != 0) continue;
    pthread_detach(tid);
    ++started;
  }
  return started;
}

bool WriteQueue::Enq(WriteBuffer *buf) {
  bool full, wake = false;
  {
    std::lock_guard<std::mutex> g(qMtx_);
    buf->nextbuf_ = nullptr;
    if (qHead_ == nullptr) {
      qHead_ = buf;
    } else {
      qTail_->nextbuf_ = buf;
    }
    qTail_ = buf;
    ++numQueued_;
    full = numQueued_ > kQueueHighWater;
    // An idle flusher that a wake-up already on its way will not reach.
    if (threadAvail_ > wakesPending_) {
      ++wakesPending_;
      wake = true;
    }
  }
  if (wake) {
    // Signalled after the unlock: the woken flusher finds the mutex free
    // instead of sleeping on it once more.
    qCond_.notify_one();
    sched_yield();  // let the woken flusher start at once
  }
  return full;
}

void WriteQueue::Wait() {
  std::unique_lock<std::mutex> g(qMtx_);
  ++qfullWaiters_;
  qfullCond_.wait(g, [this] { return numQueued_ <= kQueueHighWater; });
  --qfullWaiters_;
}

void *WriteQueue::Flusher(void *arg) {
  auto *q = static_cast<WriteQueue *>(arg);
  JNIEnv *env = nullptr;
  for (;;) {
    WriteBuffer *buf;
    {
      std::unique_lock<std::mutex> g(q->qMtx_);
      ++q->threadAvail_;
      while (q->qHead_ == nullptr) {
        q->qCond_.wait(g);
        // This wake-up may be the one an Enq counted (or a spurious one,
        // which only makes the next Enq wake a flusher sooner).
        if (q->wakesPending_ > 0) --q->wakesPending_;
      }
      --q->threadAvail_;
      buf = q->qHead_;
      q->qHead_ = buf->nextbuf_;
      --q->numQueued_;
      if (q->numQueued_ <= kQueueHighWater && q->qfullWaiters_ != 0) q->qfullCond_.notify_all();
    }
    buf->FlushWrite(&env);
    buf->Free();
  }
  return nullptr;
}

int WriteQueue::NumQueued() {
  std::lock_guard<std::mutex> g(qMtx_);
  return numQueued_;
}

int WriteQueue::QFullWaiters() {
  std::lock_guard<std::mutex> g(qMtx_);
  return qfullWaiters_;
}

int WriteQueue::ThreadsAvailable() {
  std::lock_guard<std::mutex> g(qMtx_);
  return threadAvail_;
}

}  // namespace fs
}  // namespace quor
