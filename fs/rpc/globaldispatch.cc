#include "fs/rpc/globaldispatch.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "fs/common/clock.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {

pthread_key_t CpuQKey;
pthread_key_t DispatchIdKey;
pthread_once_t keysOnce = PTHREAD_ONCE_INIT;

void CreateKeys() {
  if (pthread_key_create(&CpuQKey, nullptr) != 0 ||
      pthread_key_create(&DispatchIdKey, nullptr) != 0) {
    std::fprintf(stderr, "dispatch: cannot create thread keys\n");
    std::abort();
  }
}

// Keys are made on first use too, so units whose static initialisers run
// before this one's can already ask for their thread's queue.
inline void EnsureKeys() { pthread_once(&keysOnce, CreateKeys); }

std::atomic<RpcWakeFunc *> rpcWake{nullptr};

// Queue ids come from code, never from a peer: a bad one is a programming
// error that would otherwise index past the dispatchers.
inline void CheckQid(unsigned qid, const char *what) {
  if (qid >= unsigned(DispatchThreaded::NumQueues)) {
    std::fprintf(stderr, "dispatch: %s queue id %u out of range\n", what, qid);
    std::abort();
  }
}

// The 18 dispatchers live in static storage and are never destroyed: the RPC
// thread may still post and run while the process exits.
alignas(DispatchThreaded) unsigned char
    dispatcherStorage[sizeof(DispatchThreaded) * DispatchThreaded::NumQueues];
DispatchThreaded *dispatchers = nullptr;
pthread_once_t dispatchersOnce = PTHREAD_ONCE_INIT;

void BuildDispatchers() {
  DispatchThreaded *d = reinterpret_cast<DispatchThreaded *>(dispatcherStorage);
  for (int i = 0; i < DispatchThreaded::NumQueues; i++) new (&d[i]) DispatchThreaded();
  dispatchers = d;
}

void FillWA(GlobalDispatchWA *wa, CallbackFunc *func, void *arg, int err, uint64_t dispId) {
  wa->cb = func;
  wa->arg = arg;
  wa->err = err;
  wa->dispatchId = dispId;
  wa->next = nullptr;
}

void StampDebug(GlobalDispatchWA *wa, int line) {
  wa->dbgInfo.fileName = __FILE__;
  wa->dbgInfo.lineno = line;
  wa->dbgInfo.stackValid = 1;
  wa->dbgInfo.lockInfoValid = 0;
  wa->childDbgInfo.stackValid = 0;
}

}  // namespace

GlobalDispatch g_Dispatch;

// ---- DispatchThreaded ---------------------------------------------------------

DispatchThreaded::DispatchThreaded() {
  pthread_mutex_init(&dispMtx_, nullptr);
  pthread_cond_init(&dispCond_, nullptr);
  for (InboundList &q : cpuQ_) pthread_spin_init(&q.spinlk_, PTHREAD_PROCESS_PRIVATE);
}

DispatchThreaded::~DispatchThreaded() {
  for (InboundList &q : cpuQ_) pthread_spin_destroy(&q.spinlk_);
  pthread_cond_destroy(&dispCond_);
  pthread_mutex_destroy(&dispMtx_);
}

int DispatchThreaded::EventAdd(int myQid, int atQid, GlobalDispatchWA *h, GlobalDispatchWA *t) {
  t->next = nullptr;
  if (myQid == atQid) {
    // The queue's own thread: its local list needs neither lock nor wake-up.
    if (tail_) {
      tail_->next = h;
    } else {
      head_ = h;
    }
    tail_ = t;
    return myQid;
  }
  InboundList &in = cpuQ_[myQid];
  pthread_spin_lock(&in.spinlk_);
  if (in.head_) {
    // Earlier entries not yet taken: the thread is awake or already woken.
    in.tail_->next = h;
    in.tail_ = t;
    pthread_spin_unlock(&in.spinlk_);
    return myQid;
  }
  in.head_ = h;
  in.tail_ = t;
  bool busy = inDispatch_.load();
  pthread_spin_unlock(&in.spinlk_);
  if (!busy) Wake(atQid);
  return myQid;
}

void DispatchThreaded::Wake(int atQid) {
  if (atQid == GlobalDispatch::CpuQ_Rpc) {
    // The RPC thread sleeps in epoll_wait; only its server can wake it.
    RpcWakeFunc *wake = rpcWake.load();
    if (wake) wake();
    return;
  }
  if (poked_.load()) return;
  pthread_mutex_lock(&dispMtx_);
  if (!poked_.load()) {
    poked_.store(true);
    pthread_cond_signal(&dispCond_);
  }
  pthread_mutex_unlock(&dispMtx_);
}

void DispatchThreaded::AddTimedEntry(GlobalDispatchWA *wa) {
  uint64_t due = wa->dispatchTime;
  if (!timedHead_ || due < timedHead_->dispatchTime) {
    wa->next = timedHead_;
    timedHead_ = wa;
    return;
  }
  // After the last entry due at or before `due`: equal times keep their order.
  GlobalDispatchWA *p = timedHead_;
  while (p->next && p->next->dispatchTime <= due) p = p->next;
  wa->next = p->next;
  p->next = wa;
}

void DispatchThreaded::ReAddWithCurTime(GlobalDispatchWA *thead) {
  while (thead) {
    GlobalDispatchWA *next = thead->next;
    thead->dispatchTime = GlobalDispatch::CurrentTimeMillis(nullptr) + thead->dispatchAfter;
    AddTimedEntry(thead);
    thead = next;
  }
}

bool DispatchThreaded::TimeTillFirstEvent(timeval *sleepTv, timeval *currentTime) {
  if (!timedHead_) return false;
  timeval now;
  uint64_t nowMs = GlobalDispatch::CurrentTimeMillis(&now);
  if (currentTime) *currentTime = now;
  int64_t ms = int64_t(timedHead_->dispatchTime) - int64_t(nowMs);
  if (ms > 0) {
    sleepTv->tv_sec = ms / 1000;
    sleepTv->tv_usec = (ms % 1000) * 1000;
  } else {
    sleepTv->tv_sec = 0;
    sleepTv->tv_usec = 1000;
  }
  return true;
}

int DispatchThreaded::GetDispatchHistory(CallbackFunc **cbList, int listSz) {
  int n = 0;
  for (int i = 0; i < DispatchHistoryMax && n < listSz; i++) {
    CallbackFunc *cb = dispatchHistory_[(dispatchHistoryIdx_ + i) % DispatchHistoryMax];
    if (cb) cbList[n++] = cb;
  }
  return n;
}

bool DispatchThreaded::OnePass(int myQid) {
  // The run list starts with what a capped pass left (queues other than 1).
  GlobalDispatchWA *runH = leftHead_;
  GlobalDispatchWA *runT = leftTail_;
  leftHead_ = leftTail_ = nullptr;
  auto append = [&runH, &runT](GlobalDispatchWA *h, GlobalDispatchWA *t) {
    if (runT) {
      runT->next = h;
    } else {
      runH = h;
    }
    runT = t;
    t->next = nullptr;
  };

  for (InboundList &in : cpuQ_) {
    pthread_spin_lock(&in.spinlk_);
    if (in.head_) {
      inDispatch_.store(true);
      append(in.head_, in.tail_);
      in.head_ = in.tail_ = nullptr;
    }
    pthread_spin_unlock(&in.spinlk_);
  }

  if (timedHead_) {
    uint64_t now = GlobalDispatch::CurrentTimeMillis(nullptr);
    if (lastDispTime_ > 5000 && lastDispTime_ - 5000 > now) {
      // The wall clock went back by more than 5 s: count every timer afresh.
      GlobalDispatchWA *detached = timedHead_;
      timedHead_ = nullptr;
      ReAddWithCurTime(detached);
    }
    lastDispTime_ = now;
    bool moved = false;
    // An entry due exactly now waits for a later pass.
    while (timedHead_ && timedHead_->dispatchTime < now) {
      GlobalDispatchWA *e = timedHead_;
      timedHead_ = e->next;
      append(e, e);
      moved = true;
    }
    if (moved) inDispatch_.store(true);
  }

  if (head_) {
    inDispatch_.store(true);
    append(head_, tail_);
    head_ = tail_ = nullptr;
  }

  GlobalDispatchWA *e = runH;
  for (int ran = 0; e && ran < MaxPerPass; ran++) {
    GlobalDispatchWA *next = e->next;  // the callback may re-post e at once
    pthread_setspecific(DispatchIdKey, reinterpret_cast<void *>(uintptr_t(e->dispatchId)));
    dispatchHistory_[dispatchHistoryIdx_] = e->cb;
    dispatchHistoryIdx_ = (dispatchHistoryIdx_ + 1) % DispatchHistoryMax;
    e->cb(e->arg, e->err);
    e = next;
  }

  if (e) {
    if (myQid == GlobalDispatch::CpuQ_Rpc) {
      // Back to the front of source 0's inbound list, so they run before
      // anything posted later and the RPC thread can look at its sockets.
      InboundList &in = cpuQ_[0];
      pthread_spin_lock(&in.spinlk_);
      runT->next = in.head_;
      if (!in.head_) in.tail_ = runT;
      in.head_ = e;
      pthread_spin_unlock(&in.spinlk_);
    } else {
      leftHead_ = e;
      leftTail_ = runT;
    }
    inDispatch_.store(true);
    return true;
  }

  if (head_) {
    inDispatch_.store(true);
    return true;
  }
  // inDispatch_ ends false only when every inbound list was seen empty under
  // its lock; a poster appending after that sees false and wakes us.
  for (InboundList &in : cpuQ_) {
    pthread_spin_lock(&in.spinlk_);
    bool pending = in.head_ != nullptr;
    inDispatch_.store(pending);
    pthread_spin_unlock(&in.spinlk_);
    if (pending) break;
  }
  return inDispatch_.load();
}

void DispatchThreaded::WaitForWork() {
  pthread_mutex_lock(&dispMtx_);
  if (timedHead_) {
    Clock &clock = Clock::Get();
    uint64_t nowUs = clock.WallUs();
    int64_t d = int64_t(timedHead_->dispatchTime) - int64_t(nowUs / 1000);
    if (d == 0) d = 1;
    // An overdue timer runs in the next pass; waiting for the clock to move
    // on first would never end on a clock that only a test moves.
    uint64_t deadlineUs = d < 0 ? 0 : nowUs + uint64_t(d) * 1000 + 999;
    while (d > 0 && !poked_.load()) {
      int rc = clock.CondTimedWaitWallUs(&dispCond_, &dispMtx_, deadlineUs);
      if (rc == 0 || rc == ETIMEDOUT) {
        timedWaitErrors_ = 0;  // counts failures in a row
        if (rc == ETIMEDOUT) break;
        continue;
      }
      if (timedWaitErrors_++ % 10001 == 0) {
        GTRACE_ERROR(FS_RPC_DISPATCH_CC, Module::RPC, "****dispThr: timedwait error: %d, absTime %ld, %ld", rc,
                     long(deadlineUs / 1000000), long(deadlineUs % 1000000) * 1000);
      }
    }
  } else {
    while (!poked_.load()) pthread_cond_wait(&dispCond_, &dispMtx_);
  }
  poked_.store(false);
  pthread_mutex_unlock(&dispMtx_);
}

bool DispatchThreaded::Dispatch(int myQid, bool forever) {
  for (;;) {
    bool more = OnePass(myQid);
    if (myQid == GlobalDispatch::CpuQ_Rpc) return more;
    if (more) continue;
    if (!forever) return false;
    WaitForWork();
  }
}

// ---- GlobalDispatch -----------------------------------------------------------

GlobalDispatch::GlobalDispatch() {
  EnsureKeys();
  Dispatcher(0);
}

DispatchThreaded &GlobalDispatch::Dispatcher(unsigned qid) {
  CheckQid(qid, "dispatcher");
  pthread_once(&dispatchersOnce, BuildDispatchers);
  return dispatchers[qid];
}

void GlobalDispatch::SetMyCpuQid(CpuQid myQid) {
  CheckQid(unsigned(myQid), "bound");
  EnsureKeys();
  pthread_setspecific(CpuQKey, reinterpret_cast<void *>(uintptr_t(myQid)));
}

unsigned GlobalDispatch::GetMyCpuQid() {
  EnsureKeys();
  return unsigned(reinterpret_cast<uintptr_t>(pthread_getspecific(CpuQKey)));
}

uint64_t GlobalDispatch::GetMyDispatchId() {
  EnsureKeys();
  return uint64_t(reinterpret_cast<uintptr_t>(pthread_getspecific(DispatchIdKey)));
}

uint64_t GlobalDispatch::CurrentTimeMillis(timeval *tvp) {
  uint64_t us = Clock::Get().WallUs();
  if (tvp) {
    tvp->tv_sec = time_t(us / 1000000);
    tvp->tv_usec = suseconds_t(us % 1000000);
  }
  return us / 1000000 * 1000 + us % 1000000 / 1000;
}

void GlobalDispatch::SetRpcWake(RpcWakeFunc *wake) { rpcWake.store(wake); }

int GlobalDispatch::ExecuteAt(CpuQid atQid, CallbackFunc *func, void *arg, int err,
                              uint64_t dispId, GlobalDispatchWA *wa) {
  FillWA(wa, func, arg, err, dispId);
  StampDebug(wa, __LINE__);
  unsigned myQid = GetMyCpuQid();
  CheckQid(unsigned(atQid), "target");
  return Dispatcher(atQid).EventAdd(int(myQid), int(atQid), wa, wa);
}

int GlobalDispatch::Execute(CallbackFunc *func, void *arg, int err, uint64_t dispId,
                            GlobalDispatchWA *wa) {
  FillWA(wa, func, arg, err, dispId);
  StampDebug(wa, __LINE__);
  unsigned myQid = GetMyCpuQid();
  return Dispatcher(myQid).EventAdd(int(myQid), int(myQid), wa, wa);
}

int GlobalDispatch::SaveCpuQidAndExecuteAt(unsigned atQid, unsigned *saveCpuQidp,
                                           CallbackFunc *func, void *arg, int err,
                                           uint64_t dispId, GlobalDispatchWA *wa) {
  unsigned myQid = GetMyCpuQid();
  *saveCpuQidp = myQid;
  FillWA(wa, func, arg, err, dispId);
  CheckQid(atQid, "target");
  return Dispatcher(atQid).EventAdd(int(myQid), int(atQid), wa, wa);
}

int GlobalDispatch::ExecuteBatch(CpuQid atQid, GlobalDispatchWA *h, GlobalDispatchWA *t) {
  unsigned myQid = GetMyCpuQid();
  CheckQid(unsigned(atQid), "target");
  return Dispatcher(atQid).EventAdd(int(myQid), int(atQid), h, t);
}

void GlobalDispatch::AddTimed(uint64_t afterMilliSecs, CallbackFunc *func, void *arg, int err,
                              uint64_t dispId, GlobalDispatchWA *wa) {
  FillWA(wa, func, arg, err, dispId);
  StampDebug(wa, __LINE__);
  wa->dispatchAfter = afterMilliSecs;
  wa->dispatchTime = CurrentTimeMillis(nullptr) + afterMilliSecs;
  Dispatcher(GetMyCpuQid()).AddTimedEntry(wa);
}

bool GlobalDispatch::Dispatch(bool forever) {
  unsigned myQid = GetMyCpuQid();
  return Dispatcher(myQid).Dispatch(int(myQid), forever);
}

bool GlobalDispatch::HasLocalWork() { return Dispatcher(GetMyCpuQid()).HasLocalWork(); }

bool GlobalDispatch::TimeTillFirstEvent(timeval *sleepTv, timeval *currentTime) {
  return Dispatcher(GetMyCpuQid()).TimeTillFirstEvent(sleepTv, currentTime);
}

void GlobalDispatch::MarkInDispatch() { Dispatcher(GetMyCpuQid()).MarkInDispatch(); }

int GlobalDispatch::GetDispatchHistory(unsigned qid, CallbackFunc **cbList, int listSz) {
  if (qid >= unsigned(DispatchThreaded::NumQueues)) return 0;
  return Dispatcher(qid).GetDispatchHistory(cbList, listSz);
}

void GlobalDispatch::AddThreadListWithCurTime(GlobalDispatchWA *thead) {
  Dispatcher(GetMyCpuQid()).ReAddWithCurTime(thead);
}

}  // namespace fs
}  // namespace quor
