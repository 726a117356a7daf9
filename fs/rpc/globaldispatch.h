// Dispatch queues: the process's executor of 18 CPU queues. Any thread posts a
// callback to any queue; exactly one thread, the one bound to a queue, runs its
// callbacks in order, and may also add callbacks that run after a delay.
// In this library only queue 1 (CpuQ_Rpc) is served, by the RPC thread.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>

namespace quor {
namespace fs {

// Every queued callback: receives the poster's argument and error code.
typedef void CallbackFunc(void *arg, int err);

// Debugging aid only: who queued a work area last. Nothing reads it.
struct WADebugInfo {
  unsigned stackValid : 1;
  unsigned lockInfoValid : 1;
  int lineno;
  const char *fileName;
  void **lockOwner;
};

// One queued callback. Owned by the caller (usually embedded in the caller's
// own work area); posting allocates nothing. It must not be posted again
// before its callback has started; the callback itself may re-post it.
struct GlobalDispatchWA {
  WADebugInfo dbgInfo;
  WADebugInfo childDbgInfo;
  GlobalDispatchWA *next;   // link in whichever list holds the record
  CallbackFunc *cb;
  void *arg;
  int err;
  uint64_t dispatchId;      // tag made current while the callback runs
  uint64_t dispatchTime;    // timed entry: due time, ms since the epoch
  uint64_t dispatchAfter;   // timed entry: the delay it was added with, ms
};

// Wakes the RPC thread out of its poll (RpcServer::Poke). Called on any thread.
typedef void RpcWakeFunc();

// The dispatcher of one queue. The process has 18 of them, one per queue slot,
// reached through GlobalDispatch; they exist for the life of the process.
// Threading: EventAdd runs on any thread; Dispatch, AddTimedEntry,
// TimeTillFirstEvent and ReAddWithCurTime only on the queue's own thread
// (the local list, the timed list, lastDispTime_ and the history are its own).
class DispatchThreaded {
 public:
  static constexpr int DispatchHistoryMax = 8;
  static constexpr int MaxPerPass = 31;
  static constexpr int NumQueues = 18;

  DispatchThreaded();
  ~DispatchThreaded();
  DispatchThreaded(const DispatchThreaded &) = delete;
  DispatchThreaded &operator=(const DispatchThreaded &) = delete;

  // Appends the linked records h..t (t->next is cleared) posted by a thread of
  // queue myQid to this queue (atQid), waking its thread when it may be idle.
  // Returns myQid. Never fails.
  int EventAdd(int myQid, int atQid, GlobalDispatchWA *h, GlobalDispatchWA *t);
  // Runs passes of this queue (myQid is its id). Queue 1: exactly one pass,
  // true when more work is known to be waiting. Other queues: passes until
  // idle, then returns false, or with `forever` waits for work and never returns.
  bool Dispatch(int myQid, bool forever);
  // Copies up to listSz of the last 8 callbacks run, oldest first; returns
  // how many were copied.
  int GetDispatchHistory(CallbackFunc **cbList, int listSz);

  // Inserts a filled record whose dispatchTime is set into the timed list,
  // after every entry due at the same time or earlier.
  void AddTimedEntry(GlobalDispatchWA *wa);
  // See GlobalDispatch::TimeTillFirstEvent.
  bool TimeTillFirstEvent(timeval *sleepTv, timeval *currentTime);
  // Re-adds a detached timed list, each entry due dispatchAfter ms from now.
  void ReAddWithCurTime(GlobalDispatchWA *thead);
  // Sets inDispatch_: posters need not wake the queue's thread.
  void MarkInDispatch() { inDispatch_.store(true); }
  // Own thread only: callbacks the thread posted to itself wait for a pass.
  bool HasLocalWork() const { return head_ != nullptr || leftHead_ != nullptr; }

 private:
  struct InboundList {
    GlobalDispatchWA *head_ = nullptr;
    GlobalDispatchWA *tail_ = nullptr;
    pthread_spinlock_t spinlk_;
  };

  void Wake(int atQid);
  bool OnePass(int myQid);
  void WaitForWork();

  pthread_mutex_t dispMtx_;
  pthread_cond_t dispCond_;
  std::atomic<bool> poked_{false};        // written under dispMtx_
  std::atomic<bool> inDispatch_{false};   // cleared under an inbound spin lock
  GlobalDispatchWA *head_ = nullptr;      // local list (own thread's posts)
  GlobalDispatchWA *tail_ = nullptr;
  GlobalDispatchWA *timedHead_ = nullptr; // sorted by dispatchTime ascending
  uint64_t lastDispTime_ = 0;
  CallbackFunc *dispatchHistory_[DispatchHistoryMax] = {};
  int dispatchHistoryIdx_ = 0;
  // Leftovers of a capped pass on a queue other than 1: they lead the next pass.
  GlobalDispatchWA *leftHead_ = nullptr;
  GlobalDispatchWA *leftTail_ = nullptr;
  unsigned timedWaitErrors_ = 0;
  InboundList cpuQ_[NumQueues];  // one per source queue id
};

// The process's executor (the one object g_Dispatch; it has no state of its
// own). Every member may be called on any thread unless it says otherwise.
// Locks: each inbound list has a spin lock and each queue a mutex, all
// leaves; callbacks and the RPC wake function run with no dispatch lock held.
// Nothing here fails; a queue id out of range is a programming error that
// stops the process.
class GlobalDispatch {
 public:
  enum CpuQid {
    CpuQ_Rpc = 1,
    CpuQ_IOMgr1 = 2,
    CpuQ_FS = 3,
    CpuQ_IOMgr = 4,
    CpuQ_DBMain = 5,
    CpuQ_DBHelper1 = 6,
    CpuQ_DBHelper2 = 7,
    CpuQ_DBHelper3 = 8,
    CpuQ_DBFlush1 = 9,
    CpuQ_DBFlush2 = 10,
    CpuQ_DBFlush3 = 11,
    CpuQ_DBFlush4 = 12,
    CpuQ_DBFlush5 = 13,
    CpuQ_DBFlush6 = 14,
    CpuQ_DBFlushMax = 14,
    CpuQ_Compress1 = 15,
    CpuQ_Compress2 = 16,
    CpuQ_Compress3 = 17,
    CpuQ_CompressMax = 17,
    CpuQ_Max = 18,
  };

  GlobalDispatch();

  // Fills `wa` and posts it to queue atQid. Returns the caller's queue id.
  // Never fails. `wa` stays the caller's; it must stay valid until the
  // callback has started.
  int ExecuteAt(CpuQid atQid, CallbackFunc *func, void *arg, int err, uint64_t dispId,
                GlobalDispatchWA *wa);
  // The same, to the caller's own queue.
  int Execute(CallbackFunc *func, void *arg, int err, uint64_t dispId, GlobalDispatchWA *wa);
  // Stores the caller's queue id in *saveCpuQidp, then posts like ExecuteAt
  // but leaves the debug records as they are. Returns the caller's queue id.
  int SaveCpuQidAndExecuteAt(unsigned atQid, unsigned *saveCpuQidp, CallbackFunc *func,
                             void *arg, int err, uint64_t dispId, GlobalDispatchWA *wa);
  // Posts the already filled, linked records h..t in one step.
  int ExecuteBatch(CpuQid atQid, GlobalDispatchWA *h, GlobalDispatchWA *t);
  // Runs `func` on the caller's own queue after afterMilliSecs ms. REQUIRES:
  // the caller is the thread serving its queue (here: the RPC thread).
  void AddTimed(uint64_t afterMilliSecs, CallbackFunc *func, void *arg, int err,
                uint64_t dispId, GlobalDispatchWA *wa);
  // Runs the caller's queue (see DispatchThreaded::Dispatch). REQUIRES: the
  // caller is the one thread serving its queue. Queue 1: one pass, true when
  // more work waits (poll again without sleeping).
  bool Dispatch(bool forever);
  // True when the caller's own queue holds callbacks the caller posted to
  // it (which wake nobody). REQUIRES: the thread serving the queue.
  bool HasLocalWork();
  // False when the caller's timed list is empty. Otherwise reads the clock
  // once (copied to *currentTime when not null) and sets *sleepTv to the time
  // until the first entry is due (at least 1 ms). Caller's queue thread only.
  bool TimeTillFirstEvent(timeval *sleepTv, timeval *currentTime);
  // Marks the caller's queue busy so posters do not wake it; the RPC thread
  // calls it right after epoll_wait returns. Caller's queue thread only.
  void MarkInDispatch();
  // Debugging aid: up to listSz of the last 8 callbacks run on queue qid,
  // oldest first; returns how many (0 for a bad id). Read without a lock, so
  // exact only when called on qid's own thread.
  int GetDispatchHistory(unsigned qid, CallbackFunc **cbList, int listSz);

  // Binds the calling thread to a queue.
  static void SetMyCpuQid(CpuQid myQid);
  // The calling thread's queue id; 0 for a thread that never bound itself.
  static unsigned GetMyCpuQid();
  // The dispatchId of the callback the calling thread runs (or ran last).
  static uint64_t GetMyDispatchId();
  // The dispatch clock: wall time in ms since the epoch (also copied to *tvp).
  static uint64_t CurrentTimeMillis(timeval *tvp);
  // Re-adds every entry of a detached timed list to the caller's queue, each
  // due dispatchAfter ms from now. Caller's queue thread only.
  static void AddThreadListWithCurTime(GlobalDispatchWA *thead);

  // The RPC server installs its wake-up (RpcServer::Poke on g_Server) here
  // when it is made; nullptr: none, and posts to queue 1 wait for its next
  // pass. The function must be callable from any thread at any time after.
  static void SetRpcWake(RpcWakeFunc *wake);

  // The dispatcher of queue slot qid (0..17). For tests and the RPC loop.
  static DispatchThreaded &Dispatcher(unsigned qid);
};

extern GlobalDispatch g_Dispatch;

}  // namespace fs
}  // namespace quor
