/*
 * Shares one installed fake clock across the process and moves it past timer ticks on request.
 */
#include "tests/support/fakeclock.h"

#include <gtest/gtest.h>

#include "fs/rpc/rpcthr.h"
#include "tests/support/rpcthread.h"

namespace quor {
namespace testsupport {

fs::FakeClock &ProcessFakeClock() {
  // A local static is initialised once, even when several threads arrive together.
  static fs::FakeClock *clock = [] {
    fs::FakeClock *c = new fs::FakeClock();
    fs::Clock::Install(c);
    return c;
  }();
  return *clock;
}

void TickCallTimer(fs::FakeClock &clock) {
  clock.AdvanceMs(1001);
  SyncWithRpcThread();
  SyncWithRpcThread();
}

void StartRpcLayerOnFakeClock() {
  // Must come first, so that the RPC layer starts on the fake clock.
  ProcessFakeClock();
  ASSERT_GT(fs::RpcThr::Initialize(0, nullptr, 0), 0);
}

}  // namespace testsupport
}  // namespace quor
