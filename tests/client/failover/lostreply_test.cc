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
#include "tests/client/failover/lostreply_support.h"
#include "tests/support/fakeclock.h"

namespace quor {
namespace fs {
namespace {

using testing::FileServer;
using testing::kPage;
using testing::Pattern;
using testing::WaitFor;

constexpr uint64_t kChunk = 1 << 20;

void Tick() { testsupport::TickCallTimer(); }

class LostReplyTest : public testing::LostReplyFixture {};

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
