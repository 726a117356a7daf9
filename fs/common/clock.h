// The process's time seam: everything that reads the time, or sleeps, does it
// through Clock so tests can drive time-outs and timers without real waiting.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace quor {
namespace fs {

// Threading: the installed clock is read from any thread; install a test
// clock before starting threads that use it and keep it alive until they stop.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time in microseconds (arbitrary origin).
  virtual uint64_t MonotonicUs() = 0;
  // Wall-clock time in microseconds since the Unix epoch.
  virtual uint64_t WallUs() = 0;
  // Blocks the calling thread for about `us` microseconds of this clock's time.
  virtual void SleepUs(uint64_t us) = 0;

  // Waits on `cond` (REQUIRES: `mtx` held, as for pthread_cond_timedwait)
  // until signalled or until this clock's wall time reaches deadlineWallUs.
  // Returns 0 when woken (possibly spuriously), ETIMEDOUT when the deadline
  // has passed, or another pthread error.
  virtual int CondTimedWaitWallUs(pthread_cond_t *cond, pthread_mutex_t *mtx,
                                  uint64_t deadlineWallUs);

  uint64_t MonotonicMs() { return MonotonicUs() / 1000; }

  // The process-wide clock (the real one unless a test installed another).
  static Clock &Get();
  // Installs `clock` (not owned; nullptr restores the real clock).
  static void Install(Clock *clock);
};

// A clock that moves only when told to. SleepUs advances it instead of
// waiting; a timed wait ends when the clock is moved past its deadline (it
// looks every real millisecond), never because real time passed.
// Safe for concurrent use.
class FakeClock : public Clock {
 public:
  explicit FakeClock(uint64_t startUs = 1000000) : nowUs_(startUs), wallOffsetUs_(1700000000ull * 1000000) {}
  uint64_t MonotonicUs() override;
  uint64_t WallUs() override;
  void SleepUs(uint64_t us) override { AdvanceUs(us); }
  void AdvanceUs(uint64_t us);
  void AdvanceMs(uint64_t ms) { AdvanceUs(ms * 1000); }
  // Steps the wall clock alone (forwards or back), as an operator or time
  // daemon may; the monotonic clock is not affected.
  void StepWallUs(int64_t deltaUs);
  void StepWallMs(int64_t deltaMs) { StepWallUs(deltaMs * 1000); }
  int CondTimedWaitWallUs(pthread_cond_t *cond, pthread_mutex_t *mtx,
                          uint64_t deadlineWallUs) override;

 private:
  uint64_t nowUs_;
  uint64_t wallOffsetUs_;
};

}  // namespace fs
}  // namespace quor
