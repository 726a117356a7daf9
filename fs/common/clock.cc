#include "fs/common/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace quor {
namespace fs {
namespace {

class RealClock : public Clock {
 public:
  uint64_t MonotonicUs() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
  }
  uint64_t WallUs() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
  }
  void SleepUs(uint64_t us) override {
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
};

// Null while the real clock is in use.
std::atomic<Clock *> g_clock{nullptr};

// Never destroyed: every thread of the library reads it until the process
// ends, past the exit handlers.
Clock &RealOne() {
  static Clock &real = *new RealClock;
  return real;
}

}  // namespace

int Clock::CondTimedWaitWallUs(pthread_cond_t *cond, pthread_mutex_t *mtx,
                               uint64_t deadlineWallUs) {
  // Condition variables measure CLOCK_REALTIME, the real wall clock.
  timespec ts{time_t(deadlineWallUs / 1000000), long(deadlineWallUs % 1000000) * 1000};
  return pthread_cond_timedwait(cond, mtx, &ts);
}

Clock &Clock::Get() {
  Clock *c = g_clock.load(std::memory_order_acquire);
  return c ? *c : RealOne();
}

void Clock::Install(Clock *clock) {
  g_clock.store(clock, std::memory_order_release);
}

uint64_t FakeClock::MonotonicUs() {
  return __atomic_load_n(&nowUs_, __ATOMIC_ACQUIRE);
}

uint64_t FakeClock::WallUs() {
  return MonotonicUs() + __atomic_load_n(&wallOffsetUs_, __ATOMIC_ACQUIRE);
}

void FakeClock::StepWallUs(int64_t deltaUs) {
  __atomic_add_fetch(&wallOffsetUs_, uint64_t(deltaUs), __ATOMIC_ACQ_REL);
}

int FakeClock::CondTimedWaitWallUs(pthread_cond_t *cond, pthread_mutex_t *mtx,
                                   uint64_t deadlineWallUs) {
  // Short real slices, so the wait notices the fake clock moving; only the
  // fake clock decides whether the deadline passed.
  while (WallUs() < deadlineWallUs) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += 1000000;
    if (ts.tv_nsec >= 1000000000) {
      ts.tv_sec++;
      ts.tv_nsec -= 1000000000;
    }
    int rc = pthread_cond_timedwait(cond, mtx, &ts);
    if (rc != ETIMEDOUT) return rc;
  }
  return ETIMEDOUT;
}

void FakeClock::AdvanceUs(uint64_t us) {
  __atomic_add_fetch(&nowUs_, us, __ATOMIC_ACQ_REL);
}

}  // namespace fs
}  // namespace quor
