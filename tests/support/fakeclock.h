// One fake clock for a whole test program whose RPC layer runs on it, and
// the tick that moves the call timer. Time-outs then come from ticks the
// test makes, never from waiting.
#pragma once

#include "fs/common/clock.h"

namespace quor {
namespace testsupport {

// The program's fake clock, installed on first use. Call it before anything
// starts the RPC layer. Never freed: the RPC threads read it for the rest of
// the process. Safe to call from any thread.
fs::FakeClock &ProcessFakeClock();

// One tick of the one-second call timer: moves `clock` past it, then lets
// the RPC loop make two passes, so every call due at this tick has ended
// when it returns. The RPC layer must run on `clock`.
void TickCallTimer(fs::FakeClock &clock = ProcessFakeClock());

// Installs the program's fake clock, then starts this process's RPC layer
// (a no-op when it runs already); a failed start fails the calling test.
void StartRpcLayerOnFakeClock();

}  // namespace testsupport
}  // namespace quor
