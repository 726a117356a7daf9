// The slow-operation trace: an operation timed on the process clock is
// traced at ERROR when it took at least slowOpsTraceThreshold milliseconds
// (0: off, and the clock is not read).
#pragma once

#include <cstdint>

#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/common/clock.h"

namespace quor {
namespace fs {

// The start of a timed operation, in milliseconds; any thread.
inline uint64_t SlowOpStart() {
  return slowOpsTraceThreshold > 0 ? Clock::Get().MonotonicUs() / 1000 : 0;
}

// Whether the operation started at `startMs` reached the threshold; its
// time in *tookMs when it did.
inline bool SlowOpTook(uint64_t startMs, long long *tookMs) {
  if (slowOpsTraceThreshold <= 0) return false;
  *tookMs = static_cast<long long>(Clock::Get().MonotonicUs() / 1000 - startMs);
  return *tookMs >= static_cast<long long>(slowOpsTraceThreshold);
}

}  // namespace fs
}  // namespace quor
