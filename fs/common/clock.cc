#include "fs/common/clock.h"

#include <atomic>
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

RealClock g_realClock;
std::atomic<Clock *> g_clock{&g_realClock};

}  // namespace

Clock &Clock::Get() { return *g_clock.load(std::memory_order_acquire); }

void Clock::Install(Clock *clock) {
  g_clock.store(clock ? clock : &g_realClock, std::memory_order_release);
}

uint64_t FakeClock::MonotonicUs() {
  return __atomic_load_n(&nowUs_, __ATOMIC_ACQUIRE);
}

uint64_t FakeClock::WallUs() { return MonotonicUs() + wallOffsetUs_; }

void FakeClock::AdvanceUs(uint64_t us) {
  __atomic_add_fetch(&nowUs_, us, __ATOMIC_ACQ_REL);
}

}  // namespace fs
}  // namespace quor
