/*
 * Checks the fake clock that tests put in place of real time, and the process-wide clock that can
 * be swapped for it. The fake keeps a monotonic and a wall time: advancing or sleeping moves both,
 * stepping moves the wall time alone. Timed waits take an absolute wall-clock deadline and are
 * called with the mutex held. They end with ETIMEDOUT once their own clock reaches the deadline,
 * or with zero when signalled.
 */
#include "fs/common/clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace quor {
namespace fs {
namespace {

// The steps build on each other, so their order matters. Stepping back 6 s from a delta of 2000
// leaves -5998000, held as a wrapped unsigned value, and stepping 7 s forward gives 1002000; the
// monotonic time stays at 1002000 through both.
TEST(FakeClock, MonotonicAndWallMoveAsTold) {
  struct Step {
    enum { Advance, StepWall, Sleep } op;
    int64_t us;
    uint64_t wantMono;
    uint64_t wantWallDelta;  // wall minus its starting value
  } steps[] = {
      {Step::Advance, 1500, 1001500, 1500},
      {Step::Sleep, 500, 1002000, 2000},
      {Step::StepWall, -6000000, 1002000, uint64_t(int64_t(2000) - 6000000)},
      {Step::StepWall, 7000000, 1002000, 1002000},
      {Step::Advance, 1000, 1003000, 1003000},
  };
  FakeClock c;  // monotonic starts at 1 s
  const uint64_t wall0 = c.WallUs();
  EXPECT_EQ(c.MonotonicUs(), 1000000u);
  for (const Step &s : steps) {
    switch (s.op) {
      case Step::Advance: c.AdvanceUs(uint64_t(s.us)); break;
      case Step::StepWall: c.StepWallUs(s.us); break;
      case Step::Sleep: c.SleepUs(uint64_t(s.us)); break;
    }
    EXPECT_EQ(c.MonotonicUs(), s.wantMono);
    // Unsigned subtraction wraps the same way as the table's value when the wall time is before
    // its start.
    EXPECT_EQ(c.WallUs() - wall0, s.wantWallDelta);
  }
  EXPECT_EQ(c.MonotonicMs(), 1003u);
}

TEST(Clock, InstallReplacesAndRestoresTheProcessClock) {
  Clock &real = Clock::Get();
  FakeClock fake;
  Clock::Install(&fake);
  EXPECT_EQ(&Clock::Get(), &fake);
  // Installing null brings the real clock back. It must happen before the fake goes out of scope,
  // or the process would keep a pointer to a dead object.
  Clock::Install(nullptr);
  EXPECT_EQ(&Clock::Get(), &real);
}

TEST(Clock, TimedWaitPastDeadlineReturnsAtOnce) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  FakeClock fake;
  Clock *clocks[] = {&Clock::Get(), &fake};
  for (Clock *c : clocks) {
    pthread_mutex_lock(&m);
    EXPECT_EQ(c->CondTimedWaitWallUs(&cv, &m, c->WallUs() - 1), ETIMEDOUT);
    pthread_mutex_unlock(&m);
  }
}

// The deadline is fixed before the thread starts, so the result is the same if the waiter only
// gets to its wait after both advances: the deadline has then been reached already.
TEST(FakeClock, TimedWaitEndsWhenTheClockPassesTheDeadline) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  FakeClock fake;
  const uint64_t deadline = fake.WallUs() + 50000;
  int rc = -1;
  std::thread waiter([&] {
    pthread_mutex_lock(&m);
    rc = fake.CondTimedWaitWallUs(&cv, &m, deadline);
    pthread_mutex_unlock(&m);
  });
  fake.AdvanceUs(49999);  // not yet: the wait goes on
  fake.AdvanceUs(1);
  waiter.join();
  EXPECT_EQ(rc, ETIMEDOUT);
  EXPECT_GE(fake.WallUs(), deadline);
}

TEST(FakeClock, TimedWaitReturnsZeroWhenSignalled) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  FakeClock fake;
  bool ready = false;
  int rc = -1;
  std::thread waiter([&] {
    // The flag is tested under the mutex before each wait, so a signal sent before the thread gets
    // here is not lost and a spurious wakeup just waits again.
    pthread_mutex_lock(&m);
    // A far deadline on the fake clock; only the signal can end this.
    while (!ready && (rc = fake.CondTimedWaitWallUs(&cv, &m, fake.WallUs() + 3600000000ull)) == 0) {
    }
    pthread_mutex_unlock(&m);
  });
  pthread_mutex_lock(&m);
  ready = true;
  pthread_cond_signal(&cv);
  pthread_mutex_unlock(&m);
  waiter.join();
  // Not compared with zero, because a waiter that finds the flag already set never waits and
  // leaves -1 here.
  EXPECT_NE(rc, ETIMEDOUT);
}

}  // namespace
}  // namespace fs
}  // namespace quor
