// Dispatch queues: posting, the per-pass cap, wake-ups and timers on a fake
// clock. The gtest thread plays the RPC thread (queue 1); other threads post.
#include "fs/rpc/globaldispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/common/clock.h"

namespace quor {
namespace fs {
namespace {

using Q = GlobalDispatch;

std::vector<intptr_t> g_ran;  // args of the callbacks run, in order
std::atomic<int> g_pokes{0};

void Record(void *arg, int) { g_ran.push_back(reinterpret_cast<intptr_t>(arg)); }
void CountPoke() { g_pokes++; }

void *Arg(intptr_t i) { return reinterpret_cast<void *>(i); }

std::vector<intptr_t> Range(intptr_t from, intptr_t to) {
  std::vector<intptr_t> v;
  for (intptr_t i = from; i < to; i++) v.push_back(i);
  return v;
}

// Runs `fn` on a fresh, unbound thread (queue id 0) and waits for it.
template <typename F>
void OnOtherThread(F fn) {
  std::thread t(fn);
  t.join();
}

class RpcQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test's wall clock starts an hour past the last one's, so timer
    // state left in the process-wide queue never sees the clock go back.
    static uint64_t nextStartWallMs = 1;
    clock_ = new FakeClock();
    clock_->StepWallMs(int64_t(nextStartWallMs));
    nextStartWallMs += 3600 * 1000;
    Clock::Install(clock_);
    GlobalDispatch::SetRpcWake(CountPoke);
    GlobalDispatch::SetMyCpuQid(Q::CpuQ_Rpc);
    while (g_Dispatch.Dispatch(false)) {
    }
    g_ran.clear();
    g_pokes = 0;
  }
  void TearDown() override {
    GlobalDispatch::SetMyCpuQid(static_cast<Q::CpuQid>(0));
    GlobalDispatch::SetRpcWake(nullptr);
    Clock::Install(nullptr);
    delete clock_;
  }
  FakeClock *clock_ = nullptr;
};

// Callback 5 of the split test: another thread posts while the pass runs, so
// its entry is already waiting when the pass puts its leftovers back.
GlobalDispatchWA g_duringPassWA;
void PostDuringPass(void *arg, int err) {
  Record(arg, err);
  OnOtherThread([] { g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, Record, Arg(40), 0, 0, &g_duringPassWA); });
}

TEST_F(RpcQueueTest, PassRunsAtMost31AndLeftoversKeepTheirPlace) {
  std::vector<GlobalDispatchWA> was(46);
  OnOtherThread([&] {
    for (int i = 0; i < 40; i++)
      g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, i == 5 ? PostDuringPass : Record, Arg(i), 0, 0, &was[i]);
  });
  EXPECT_EQ(g_pokes, 1) << "only the first post finds the idle queue's list empty";

  EXPECT_TRUE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(g_ran, Range(0, 31));

  // Posted later by the same (unbound) source: must run after the 9 leftovers
  // (and after 40, posted during the pass); the queue is known busy, so no
  // wake-up.
  OnOtherThread([&] {
    for (int i = 41; i < 46; i++) g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, Record, Arg(i), 0, 0, &was[i]);
  });
  EXPECT_EQ(g_pokes, 1);

  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(g_ran, Range(0, 46));

  // Idle again: the next post wakes the RPC thread.
  OnOtherThread([&] { g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, Record, Arg(99), 0, 0, &was[0]); });
  EXPECT_EQ(g_pokes, 2);
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
}

TEST_F(RpcQueueTest, WakesOnlyAnIdleQueueWithAnEmptyList) {
  std::vector<GlobalDispatchWA> was(100);
  OnOtherThread([&] {
    for (int i = 0; i < 100; i++) g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, Record, Arg(i), 0, 0, &was[i]);
  });
  EXPECT_EQ(g_pokes, 1);
  while (g_Dispatch.Dispatch(false)) {
  }
  EXPECT_EQ(g_ran, Range(0, 100));

  // Marked busy (as right after epoll_wait): posters append without a poke.
  g_Dispatch.MarkInDispatch();
  OnOtherThread([&] { g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, Record, Arg(100), 0, 0, &was[0]); });
  EXPECT_EQ(g_pokes, 1);
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(g_ran.back(), 100);

  // Without a wake function (no RPC server yet) the entry just waits.
  GlobalDispatch::SetRpcWake(nullptr);
  OnOtherThread([&] { g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, Record, Arg(101), 0, 0, &was[1]); });
  EXPECT_EQ(g_pokes, 1);
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(g_ran.back(), 101);
}

TEST_F(RpcQueueTest, SourcesAreTakenInQueueIdOrderThenTimersThenOwnPosts) {
  GlobalDispatchWA own, fromFs, fromZero, timed;
  g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, Record, Arg(1), 0, 0, &own);  // own thread: local list
  g_Dispatch.AddTimed(0, Record, Arg(2), 0, 0, &timed);
  OnOtherThread([&] {
    GlobalDispatch::SetMyCpuQid(Q::CpuQ_FS);
    unsigned saved = 0;
    g_Dispatch.SaveCpuQidAndExecuteAt(Q::CpuQ_Rpc, &saved, Record, Arg(3), 0, 0, &fromFs);
    EXPECT_EQ(saved, unsigned(Q::CpuQ_FS));
  });
  OnOtherThread([&] { g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, Record, Arg(4), 0, 0, &fromZero); });
  clock_->AdvanceMs(1);
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(g_ran, (std::vector<intptr_t>{4, 3, 2, 1}));
}

TEST_F(RpcQueueTest, CallbackReceivesArgErrAndDispatchId) {
  struct Seen {
    void *arg;
    int err;
    uint64_t id;
  };
  static std::vector<Seen> seen;
  seen.clear();
  auto cb = [](void *arg, int err) { seen.push_back({arg, err, GlobalDispatch::GetMyDispatchId()}); };
  struct Case {
    intptr_t arg;
    int err;
    uint64_t id;
  } cases[] = {{7, 0, 0}, {8, 110, 0x1234567890abcdefull}, {9, -2, 1}};
  GlobalDispatchWA was[3];
  OnOtherThread([&] {
    for (int i = 0; i < 3; i++)
      g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, cb, Arg(cases[i].arg), cases[i].err, cases[i].id, &was[i]);
  });
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i].arg, Arg(cases[i].arg));
    EXPECT_EQ(seen[i].err, cases[i].err);
    EXPECT_EQ(seen[i].id, cases[i].id);
  }
  // The tag stays current after the pass until the next callback.
  EXPECT_EQ(GlobalDispatch::GetMyDispatchId(), 1u);
}

TEST_F(RpcQueueTest, PostingFillsTheRecordAndBatchesRunInOrder) {
  GlobalDispatchWA wa;
  wa.dbgInfo = {0, 1, 0, nullptr, nullptr};
  wa.childDbgInfo = {1, 1, 5, "x", nullptr};
  wa.next = &wa;
  g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, Record, Arg(5), 3, 9, &wa);
  EXPECT_EQ(wa.cb, &Record);
  EXPECT_EQ(wa.arg, Arg(5));
  EXPECT_EQ(wa.err, 3);
  EXPECT_EQ(wa.dispatchId, 9u);
  EXPECT_EQ(wa.next, nullptr);
  EXPECT_EQ(wa.dbgInfo.stackValid, 1u);
  EXPECT_EQ(wa.dbgInfo.lockInfoValid, 0u);
  EXPECT_NE(wa.dbgInfo.fileName, nullptr);
  EXPECT_EQ(wa.childDbgInfo.stackValid, 0u);
  EXPECT_FALSE(g_Dispatch.Dispatch(false));

  // SaveCpuQidAndExecuteAt leaves the debug records alone.
  wa.dbgInfo = {0, 1, 42, nullptr, nullptr};
  wa.childDbgInfo = {1, 0, 0, nullptr, nullptr};
  unsigned saved = 77;
  g_Dispatch.SaveCpuQidAndExecuteAt(Q::CpuQ_Rpc, &saved, Record, Arg(6), 0, 0, &wa);
  EXPECT_EQ(saved, unsigned(Q::CpuQ_Rpc));
  EXPECT_EQ(wa.dbgInfo.lockInfoValid, 1u);
  EXPECT_EQ(wa.dbgInfo.lineno, 42);
  EXPECT_EQ(wa.childDbgInfo.stackValid, 1u);
  EXPECT_FALSE(g_Dispatch.Dispatch(false));

  GlobalDispatchWA batch[3];
  for (int i = 0; i < 3; i++) {
    batch[i].cb = Record;
    batch[i].arg = Arg(10 + i);
    batch[i].err = 0;
    batch[i].dispatchId = 0;
    batch[i].next = i < 2 ? &batch[i + 1] : &wa;  // the tail's link must be cut
  }
  OnOtherThread([&] { g_Dispatch.ExecuteBatch(Q::CpuQ_Rpc, &batch[0], &batch[2]); });
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(g_ran, (std::vector<intptr_t>{5, 6, 10, 11, 12}));
}

// A callback that re-posts its own record to its own queue.
struct Repost {
  GlobalDispatchWA wa;
  int left;
};
void RepostCb(void *arg, int) {
  Repost *r = static_cast<Repost *>(arg);
  g_ran.push_back(r->left);
  if (--r->left > 0) g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, RepostCb, r, 0, 0, &r->wa);
}

TEST_F(RpcQueueTest, RepostToOwnQueueRunsNextPassWithoutWakeUp) {
  Repost r{{}, 3};
  OnOtherThread([&] { g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, RepostCb, &r, 0, 0, &r.wa); });
  EXPECT_EQ(g_pokes, 1);
  EXPECT_TRUE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(g_ran, (std::vector<intptr_t>{3}));
  EXPECT_TRUE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(g_ran, (std::vector<intptr_t>{3, 2}));
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(g_ran, (std::vector<intptr_t>{3, 2, 1}));
  EXPECT_EQ(g_pokes, 1);
}

// Steps of a timer scenario: move the fake clock, run one pass, expect the
// callbacks that ran in that pass.
struct TimerStep {
  int64_t advanceMs;
  std::vector<intptr_t> expectRan;
};
struct TimerCase {
  const char *name;
  std::vector<std::pair<uint64_t, intptr_t>> adds;  // (delay ms, label), in order
  std::vector<TimerStep> steps;
};

TEST_F(RpcQueueTest, TimersFireStrictlyAfterTheirDueTimeInAddOrder) {
  const TimerCase cases[] = {
      {"equal due times keep add order; due-now waits a pass",
       {{10, 1}, {10, 2}, {5, 3}},
       {{5, {}}, {1, {3}}, {4, {}}, {1, {1, 2}}}},
      {"zero delay runs on the next millisecond", {{0, 1}}, {{0, {}}, {1, {1}}}},
      {"later entry added first", {{20, 1}, {3, 2}, {20, 3}, {3, 4}},
       {{4, {2, 4}}, {17, {1, 3}}}},
  };
  for (const TimerCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GlobalDispatchWA> was(c.adds.size());
    for (size_t i = 0; i < c.adds.size(); i++)
      g_Dispatch.AddTimed(c.adds[i].first, Record, Arg(c.adds[i].second), 0, 0, &was[i]);
    for (const TimerStep &s : c.steps) {
      clock_->AdvanceMs(uint64_t(s.advanceMs));
      g_ran.clear();
      while (g_Dispatch.Dispatch(false)) {
      }
      EXPECT_EQ(g_ran, s.expectRan) << "after +" << s.advanceMs << " ms";
    }
    timeval tv;
    EXPECT_FALSE(g_Dispatch.TimeTillFirstEvent(&tv, nullptr)) << "timers left behind";
  }
}

TEST_F(RpcQueueTest, TimeTillFirstEvent) {
  struct Case {
    uint64_t delayMs;
    uint64_t advanceMs;
    time_t sec;
    suseconds_t usec;
  } cases[] = {
      {2500, 0, 2, 500000}, {5, 0, 0, 5000}, {1000, 0, 1, 0},
      {5, 5, 0, 1000},  // due now: at least 1 ms
      {5, 9, 0, 1000},  // overdue
  };
  timeval tv{77, 77};
  EXPECT_FALSE(g_Dispatch.TimeTillFirstEvent(&tv, nullptr));
  EXPECT_EQ(tv.tv_sec, 77);
  for (const Case &c : cases) {
    GlobalDispatchWA wa;
    g_Dispatch.AddTimed(c.delayMs, Record, nullptr, 0, 0, &wa);
    clock_->AdvanceMs(c.advanceMs);
    timeval now{0, 0};
    ASSERT_TRUE(g_Dispatch.TimeTillFirstEvent(&tv, &now));
    EXPECT_EQ(tv.tv_sec, c.sec) << c.delayMs << "/" << c.advanceMs;
    EXPECT_EQ(tv.tv_usec, c.usec) << c.delayMs << "/" << c.advanceMs;
    uint64_t wallUs = clock_->WallUs();
    EXPECT_EQ(uint64_t(now.tv_sec), wallUs / 1000000);
    EXPECT_EQ(uint64_t(now.tv_usec), wallUs % 1000000);
    clock_->AdvanceMs(c.delayMs + 1);
    while (g_Dispatch.Dispatch(false)) {
    }
  }
  EXPECT_FALSE(g_Dispatch.TimeTillFirstEvent(&tv, nullptr));
}

TEST_F(RpcQueueTest, WallClockGoingBackMoreThan5sRestartsTimers) {
  struct Case {
    int64_t backMs;
    uint64_t quietMs;  // advance after the step that must not fire yet
  } cases[] = {
      {6000, 1000},  // re-added: due 1000 ms after the pass that noticed
      {5001, 1000},
      {5000, 6000},  // not more than 5 s: due time kept, fires late
      {4000, 5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.backMs);
    GlobalDispatchWA wa;
    g_Dispatch.AddTimed(1000, Record, Arg(1), 0, 0, &wa);
    EXPECT_FALSE(g_Dispatch.Dispatch(false));  // notes the time
    clock_->StepWallMs(-c.backMs);
    EXPECT_FALSE(g_Dispatch.Dispatch(false));  // notices the step
    clock_->AdvanceMs(c.quietMs);
    EXPECT_FALSE(g_Dispatch.Dispatch(false));
    EXPECT_TRUE(g_ran.empty());
    clock_->AdvanceMs(1);
    EXPECT_FALSE(g_Dispatch.Dispatch(false));
    EXPECT_EQ(g_ran, (std::vector<intptr_t>{1}));
    g_ran.clear();
    EXPECT_EQ(wa.dispatchAfter, 1000u);
  }
}

template <int N>
void HistCb(void *, int) {}

TEST_F(RpcQueueTest, HistoryKeepsTheLastEightOldestFirst) {
  CallbackFunc *cbs[10] = {HistCb<0>, HistCb<1>, HistCb<2>, HistCb<3>, HistCb<4>,
                           HistCb<5>, HistCb<6>, HistCb<7>, HistCb<8>, HistCb<9>};
  GlobalDispatchWA was[10];
  for (int i = 0; i < 10; i++) g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, cbs[i], nullptr, 0, 0, &was[i]);
  EXPECT_FALSE(g_Dispatch.Dispatch(false));

  CallbackFunc *got[10] = {};
  ASSERT_EQ(g_Dispatch.GetDispatchHistory(Q::CpuQ_Rpc, got, 3), 3);
  EXPECT_EQ(got[0], cbs[2]);
  EXPECT_EQ(got[1], cbs[3]);
  EXPECT_EQ(got[2], cbs[4]);
  ASSERT_EQ(g_Dispatch.GetDispatchHistory(Q::CpuQ_Rpc, got, 10), 8);
  for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], cbs[i + 2]) << i;
  // A queue that never ran anything has no history; a bad id has none either.
  EXPECT_EQ(g_Dispatch.GetDispatchHistory(Q::CpuQ_DBFlush5, got, 10), 0);
  EXPECT_EQ(g_Dispatch.GetDispatchHistory(Q::CpuQ_Max, got, 10), 0);
}

TEST_F(RpcQueueTest, UnboundThreadReadsQueueZero) {
  unsigned seen = 99;
  OnOtherThread([&] { seen = GlobalDispatch::GetMyCpuQid(); });
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GlobalDispatch::GetMyCpuQid(), unsigned(Q::CpuQ_Rpc));
}

TEST_F(RpcQueueTest, CurrentTimeMillisReadsTheInstalledClock) {
  timeval tv;
  uint64_t wallUs = clock_->WallUs() + 123456;  // a non-whole millisecond
  clock_->AdvanceUs(123456);
  EXPECT_EQ(GlobalDispatch::CurrentTimeMillis(&tv), wallUs / 1000);
  EXPECT_EQ(uint64_t(tv.tv_sec), wallUs / 1000000);
  EXPECT_EQ(uint64_t(tv.tv_usec), wallUs % 1000000);
  EXPECT_EQ(GlobalDispatch::CurrentTimeMillis(nullptr), wallUs / 1000);
}

TEST_F(RpcQueueTest, OtherQueuesRunOnlyOnTheirOwnThread) {
  GlobalDispatchWA wa;
  g_Dispatch.ExecuteAt(Q::CpuQ_DBMain, Record, Arg(5), 0, 0, &wa);
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_TRUE(g_ran.empty()) << "queue 5 is not the RPC thread's";
  EXPECT_EQ(g_pokes, 0);

  bool more = true;
  OnOtherThread([&] {
    GlobalDispatch::SetMyCpuQid(Q::CpuQ_DBMain);
    more = g_Dispatch.Dispatch(false);
  });
  EXPECT_FALSE(more);
  EXPECT_EQ(g_ran, (std::vector<intptr_t>{5}));
}

// On queues other than 1, a capped pass keeps its leftovers at the head of the
// next pass, ahead of what that pass collects (here: a post to itself).
void PostSelfThenRecord(void *, int) {
  g_ran.push_back(0);
  static GlobalDispatchWA self;
  g_Dispatch.ExecuteAt(Q::CpuQ_Compress1, Record, Arg(1000), 0, 0, &self);
}

TEST_F(RpcQueueTest, OtherQueueRunsAllPassesAndKeepsLeftoversFirst) {
  std::vector<GlobalDispatchWA> was(40);
  g_Dispatch.ExecuteAt(Q::CpuQ_Compress1, PostSelfThenRecord, nullptr, 0, 0, &was[0]);
  for (int i = 1; i < 40; i++) g_Dispatch.ExecuteAt(Q::CpuQ_Compress1, Record, Arg(i), 0, 0, &was[i]);
  bool more = true;
  OnOtherThread([&] {
    GlobalDispatch::SetMyCpuQid(Q::CpuQ_Compress1);
    more = g_Dispatch.Dispatch(false);
  });
  EXPECT_FALSE(more);
  std::vector<intptr_t> want = Range(0, 40);
  want.push_back(1000);
  EXPECT_EQ(g_ran, want);
}

// A served queue other than 1 sleeps on its condition variable: a post wakes
// it, and a timer wakes it once the fake clock passes the deadline.
std::mutex g_foreverMtx;
std::condition_variable g_foreverCond;
int g_foreverStage = 0;
GlobalDispatchWA g_foreverTimerWA;

void ForeverTimerFired(void *, int) {
  std::lock_guard<std::mutex> l(g_foreverMtx);
  g_foreverStage = 2;
  g_foreverCond.notify_all();
}
void ForeverAddTimer(void *, int) {
  g_Dispatch.AddTimed(100, ForeverTimerFired, nullptr, 0, 0, &g_foreverTimerWA);
  std::lock_guard<std::mutex> l(g_foreverMtx);
  g_foreverStage = 1;
  g_foreverCond.notify_all();
}

TEST(OtherQueueForever, WokenByPostsAndByTimersOnTheFakeClock) {
  static FakeClock clock;  // outlives the serving thread's last timed wait
  Clock::Install(&clock);
  g_foreverStage = 0;
  // One serving thread for the process (a queue has exactly one).
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      GlobalDispatch::SetMyCpuQid(Q::CpuQ_Compress2);
      g_Dispatch.Dispatch(true);  // never returns
    }).detach();
  });

  static GlobalDispatchWA wa;
  g_Dispatch.ExecuteAt(Q::CpuQ_Compress2, ForeverAddTimer, nullptr, 0, 0, &wa);
  std::unique_lock<std::mutex> l(g_foreverMtx);
  g_foreverCond.wait(l, [] { return g_foreverStage >= 1; });
  l.unlock();
  // The deadline is due time + 999 us; the pass then needs now > due.
  clock.AdvanceMs(102);
  l.lock();
  g_foreverCond.wait(l, [] { return g_foreverStage >= 2; });
  l.unlock();
  EXPECT_EQ(g_foreverStage, 2);
  Clock::Install(nullptr);
}

}  // namespace
}  // namespace fs
}  // namespace quor

namespace quor {
namespace fs {
namespace {

// Many posters against an RPC-like loop that sleeps until poked: every entry
// must run. A lost wake-up shows as a hang (the test's time-out), never as a
// timing-dependent pass.
std::mutex g_loopMtx;
std::condition_variable g_loopCond;
bool g_loopPoked = false;
std::atomic<int> g_loopRan{0};

void LoopWake() {
  std::lock_guard<std::mutex> l(g_loopMtx);
  g_loopPoked = true;
  g_loopCond.notify_one();
}
void LoopCount(void *, int) { g_loopRan++; }

TEST(RpcQueueStress, NoPostIsLeftWithoutAWakeUp) {
  constexpr int kPosters = 4;
  constexpr int kEach = 20000;
  std::vector<std::vector<GlobalDispatchWA>> was(kPosters, std::vector<GlobalDispatchWA>(kEach));
  g_loopRan = 0;
  g_loopPoked = false;
  GlobalDispatch::SetRpcWake(LoopWake);
  std::thread loop([] {
    GlobalDispatch::SetMyCpuQid(Q::CpuQ_Rpc);
    for (;;) {
      bool more = g_Dispatch.Dispatch(false);
      if (g_loopRan == kPosters * kEach) break;
      if (more) continue;
      std::unique_lock<std::mutex> l(g_loopMtx);
      g_loopCond.wait(l, [] { return g_loopPoked; });
      g_loopPoked = false;
      l.unlock();
      g_Dispatch.MarkInDispatch();  // as after epoll_wait
    }
  });
  const Q::CpuQid sources[kPosters] = {static_cast<Q::CpuQid>(0), static_cast<Q::CpuQid>(0),
                                       Q::CpuQ_FS, Q::CpuQ_DBFlush6};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; p++) {
    posters.emplace_back([&, p] {
      GlobalDispatch::SetMyCpuQid(sources[p]);
      for (int i = 0; i < kEach; i++)
        g_Dispatch.ExecuteAt(Q::CpuQ_Rpc, LoopCount, nullptr, 0, 0, &was[p][i]);
    });
  }
  for (std::thread &t : posters) t.join();
  loop.join();
  EXPECT_EQ(g_loopRan, kPosters * kEach);
  GlobalDispatch::SetRpcWake(nullptr);
}

}  // namespace
}  // namespace fs
}  // namespace quor
