// The back-off sleeps that the client's retry policies share (file-server
// reply handling and every cluster-directory request loop), and the seam
// through which they sleep, so tests record the schedule instead of waiting.
#pragma once

#include <cstdint>

namespace quor {
namespace fs {

// Where every back-off of the client sleeps. The default sleeps through the
// process clock (fs/common/clock.h). Threading: SleepSeconds is called from
// any request thread at once; an installed sleeper must allow that.
class ClientSleeper {
 public:
  virtual ~ClientSleeper() = default;
  virtual void SleepSeconds(uint32_t seconds) = 0;

  // The installed sleeper (the default unless a test installed another).
  static ClientSleeper &Get();
  // Installs `sleeper` (not owned; nullptr restores the default). Install
  // before the threads that sleep start and keep it alive until they stop.
  static void Install(ClientSleeper *sleeper);
};

// Sleeps `seconds` through the installed sleeper (0 included, so a recorded
// schedule shows every back-off step).
void ClientSleepSeconds(uint32_t seconds);

// Seconds of the regular back-off: min(numTries, 90) in hard-mount mode
// (0 for 0 tries or fewer), 1 in soft mode.
uint32_t CldbBackoffSeconds(int numTries, bool isHardMount);
// Seconds of the decreasing back-off: 15, 5, then 3 for the 3rd try on in
// hard-mount mode (numTries below 1 counts as 1), 1 in soft mode.
uint32_t CldbBackoffDecreasingSeconds(int numTries, bool isHardMount);

// The sleeps themselves, each with its DEBUG trace.
void CldbBackoff(int numTries, bool isHardMount);
void CldbBackoffDecreasing(int numTries, bool isHardMount);
// 1 second while the failover has not come back round to the last good
// server, else the regular back-off.
void CldbFastBackoff(bool allCldbsChecked, int numTries, bool isHardMount);

// The soft bound: how long a soft-mounted client keeps at one thing before
// it gives up, the overall RPC time-out (three tries of a call's time-out
// and the two seconds between them), from the call time-out in force now.
uint32_t SoftBoundSeconds();

// One soft bound from its start on the process's monotonic clock (the clock
// the back-off sleeps move in tests). A plain value: copy it freely; any
// thread.
class SoftDeadline {
 public:
  SoftDeadline();  // starts now
  explicit SoftDeadline(uint64_t startUs);
  uint64_t startUs() const { return startUs_; }
  bool Passed() const;

 private:
  uint64_t startUs_;
  uint64_t endUs_;
};

}  // namespace fs
}  // namespace quor
