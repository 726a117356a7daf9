// Lost replies of shared-memory data calls: the server is told to keep the
// call, but the client times it out all the same, and holds the pages the
// server was named until no connection to that server is left. The call
// timer runs on a fake clock that the test moves, so no time-out is waited
// for; the whole program runs on that clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/common/clock.h"
#include "fs/rpc/globaldispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/client/data/datatest.h"
#include "tests/support/fakeclock.h"

namespace quor {
namespace fs {
namespace {

using testing::DataTest;
using testing::FileServer;
using testing::kPage;
using testing::Pattern;

constexpr uint64_t kChunk = 1 << 20;

FakeClock &TheClock() { return testsupport::ProcessFakeClock(); }

void Tick() { testsupport::TickCallTimer(); }

// Bounded waits for what other threads do (never a pass condition alone).
template <class F>
bool WaitFor(F done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

class LostReplyTest : public DataTest {
 protected:
  void SetUp() override {
    TheClock();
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

TEST_F(LostReplyTest, ALocalReadWhoseReplyIsLostTimesOutAndItsPagesWaitForTheConnection) {
  FidMsg f = NewFile("lost", kChunk, false);
  const std::string bytes = Pattern(3 * kPage, 7);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("lost");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(shmem.NumHeld(), 0);
  tc_->ResetCounters();
  tc_->faults().DropReply(FileServer(0), FileServerProgramId, -1, 1);

  std::atomic<int> result{INT_MIN};
  std::string got;
  uint64_t localBytes = 0;
  std::thread reader([&] { result.store(Read(in, 0, 3 * kPage, &got, nullptr, &localBytes)); });
  ASSERT_TRUE(WaitFor([&] { return ReadCalls() == 1; }));
  // The call is due at most kTimeout + 1 ticks after it started.
  for (int i = 0; i <= kTimeout + 1 && ReadCalls() == 1 && result.load() == INT_MIN; ++i) Tick();
  if (!WaitFor([&] { return result.load() != INT_MIN; })) {
    tc_->StopServer(FileServer(0));  // ends the call, so the thread can be joined
    reader.join();
    FAIL() << "a lost reply holds the read";
  }
  reader.join();
  // The read went on and got its bytes from a second try.
  EXPECT_EQ(result.load(), int(bytes.size()));
  EXPECT_TRUE(got == bytes);
  EXPECT_EQ(ReadCalls(), 2u);
  EXPECT_GT(localBytes, 0u) << "the read went through shared memory";
  // The first try's pages are freed but not reused while the server may
  // still fill them...
  EXPECT_GT(shmem.NumHeld(), 0);
  EXPECT_EQ(shmem.NumHeldFreed(), shmem.NumHeld());
  // ...until no connection to it is left.
  tc_->StopServer(FileServer(0));
  EXPECT_TRUE(WaitFor([] { return shmem.NumHeld() == 0; }));
}

}  // namespace
}  // namespace fs
}  // namespace quor
