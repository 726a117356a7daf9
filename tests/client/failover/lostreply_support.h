// Set-up shared by the lost-reply tests: a data test on the program's fake
// clock, soft-mounted, with local I/O on, a shared-memory pool and a short
// call time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/client/data/datatest.h"
#include "tests/support/fakeclock.h"

namespace quor {
namespace fs {
namespace testing {

// Bounded waits for what other threads do (never a pass condition alone).
template <class F>
bool WaitFor(F done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

class LostReplyFixture : public DataTest {
 protected:
  void SetUp() override {
    testsupport::ProcessFakeClock();
    // Soft mount: a read that cannot get through gives up, so a test of the
    // old behaviour fails instead of hanging.
    DisableHardMount(true);
    DataTest::SetUp();
    if (shmem.TotalPages() == 0) {
      ASSERT_EQ(shmem.Init(2560, 0), 0);
    }
    configuredLocalIO.store(true);
    savedTimeout_ = RpcBinding::timeoutSeconds_.load();
    RpcBinding::timeoutSeconds_.store(kTimeout);
  }
  void TearDown() override {
    RpcBinding::timeoutSeconds_.store(savedTimeout_);
    DataTest::TearDown();
    DisableHardMount(false);
  }
  static constexpr int kTimeout = 5;
  int savedTimeout_ = 0;
};

}  // namespace testing
}  // namespace fs
}  // namespace quor
