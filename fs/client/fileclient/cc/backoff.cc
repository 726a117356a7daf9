/*
 * Computes how long a retry loop waits and does the waiting through one replaceable sleeper. The
 * pure functions turn a try count and the mount mode into seconds; the matching void functions
 * trace that figure and pass it to ClientSleepSeconds, which asks for the installed sleeper at
 * each call. The soft bound is separate from these sleeps: it turns the call time-out into a fixed
 * end time that a loop can test.
 */
#include "fs/client/fileclient/cc/backoff.h"

#include <atomic>

#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "fs/rpc/rpcbinding.h"

namespace quor {
namespace fs {

namespace {

class ClockSleeper : public ClientSleeper {
 public:
  void SleepSeconds(uint32_t seconds) override {
    // The product is widened to 64 bits first: 5000 seconds are 5,000,000,000 microseconds, more
    // than 32 bits hold.
    if (seconds > 0) Clock::Get().SleepUs(uint64_t(seconds) * 1000000);
  }
};

std::atomic<ClientSleeper *> installedSleeper{nullptr};

constexpr uint32_t kMaxBackoffSeconds = 90;
constexpr uint32_t kDecreasingTable[10] = {15, 5, 3, 3, 3, 3, 3, 3, 3, 3};

void TraceSleep(int numTries, bool isHardMount, uint32_t seconds) {
  GTRACE_DEBUG(FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC, Module::Cidcache,
               "CldbBackoff: numTries: %ld, isHardMount: %ld, Sleeping for %ld seconds", numTries,
               int(isHardMount), seconds);
}

}  // namespace

ClientSleeper &ClientSleeper::Get() {
  // Pairs with the release store in Install, so a thread that sees the pointer also sees the
  // sleeper fully built.
  ClientSleeper *s = installedSleeper.load(std::memory_order_acquire);
  if (s) return *s;
  // Never destroyed: library threads back off until the process ends.
  static ClientSleeper &defaultSleeper = *new ClockSleeper;
  return defaultSleeper;
}

void ClientSleeper::Install(ClientSleeper *sleeper) {
  installedSleeper.store(sleeper, std::memory_order_release);
}

void ClientSleepSeconds(uint32_t seconds) { ClientSleeper::Get().SleepSeconds(seconds); }

uint32_t CldbBackoffSeconds(int numTries, bool isHardMount) {
  if (!isHardMount) return 1;
  if (numTries <= 0) return 0;
  return uint32_t(numTries) < kMaxBackoffSeconds ? uint32_t(numTries) : kMaxBackoffSeconds;
}

uint32_t CldbBackoffDecreasingSeconds(int numTries, bool isHardMount) {
  if (!isHardMount) return 1;
  // Clamps to the table's ten entries: try 0 counts as 1 and gives 15, try 25 counts as 10 and
  // gives 3.
  int i = numTries < 1 ? 1 : (numTries > 10 ? 10 : numTries);
  return kDecreasingTable[i - 1];
}

void CldbBackoff(int numTries, bool isHardMount) {
  uint32_t s = CldbBackoffSeconds(numTries, isHardMount);
  TraceSleep(numTries, isHardMount, s);
  ClientSleepSeconds(s);
}

void CldbBackoffDecreasing(int numTries, bool isHardMount) {
  uint32_t s = CldbBackoffDecreasingSeconds(numTries, isHardMount);
  TraceSleep(numTries, isHardMount, s);
  ClientSleepSeconds(s);
}

// While servers remain unchecked the wait is 1 second whatever the try count or mount mode; at try
// 7 on a hard mount it becomes 7 seconds once all were checked.
void CldbFastBackoff(bool allCldbsChecked, int numTries, bool isHardMount) {
  if (!allCldbsChecked) {
    GTRACE_DEBUG(FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC, Module::Cidcache,
                 "CldbFastBackoff: numTries: %ld, isHardMount: %ld, Sleeping for %ld seconds",
                 numTries, int(isHardMount), 1);
    ClientSleepSeconds(1);
    return;
  }
  GTRACE_DEBUG(FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC, Module::Cidcache,
               "CldbFastBackoff: doing regular backoff");
  CldbBackoff(numTries, isHardMount);
}

uint32_t SoftBoundSeconds() {
  int perCall = RpcBinding::timeoutSeconds_.load();
  if (perCall < 0) perCall = 0;
  // A call time-out of 30 seconds gives 92; a negative one counts as 0 and gives 2.
  return uint32_t(perCall) * 3 + 2;
}

SoftDeadline::SoftDeadline() : SoftDeadline(Clock::Get().MonotonicUs()) {}

// The end is fixed here, so a later change of the call time-out does not move a deadline already
// running.
SoftDeadline::SoftDeadline(uint64_t startUs)
    : startUs_(startUs), endUs_(startUs + uint64_t(SoftBoundSeconds()) * 1000000) {}

bool SoftDeadline::Passed() const { return Clock::Get().MonotonicUs() >= endUs_; }

}  // namespace fs
}  // namespace quor
