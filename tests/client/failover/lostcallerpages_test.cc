// Lost replies of local reads that name pool pages: a call into the caller's
// own pool pages that times out leaves those pages to the stalled call (the
// retry reads into staging pages of its own and copies), and a server that
// keeps losing replies while its connection stays up holds at most a bounded
// number of pool pages before its transfers go over the connection. The
// call timer runs on the program's fake clock, which the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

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

class LostCallerPagesTest : public testing::LostReplyFixture {
 protected:
  void TearDown() override {
    shmem.SetHeldLimit(0);
    LostReplyFixture::TearDown();
  }
  // Reads [0, n) into `iov` on another thread while the test times out the
  // first `lost` tries (whose replies the server drops). The read's result.
  int ReadLosing(Inode *in, uint32_t n, std::vector<iovec> &iov, int lost, uint64_t *localBytes) {
    tc_->ResetCounters();
    tc_->faults().DropReply(FileServer(0), FileServerProgramId, -1, lost);
    std::atomic<int> result{INT_MIN};
    std::thread reader([&] {
      bool eof = false;
      result.store(client_->ReadRPC(in, 0, n, n, int(iov.size()), iov.data(), &eof, nullptr, localBytes, nullptr,
                                    nullptr, 0, nullptr));
    });
    for (int k = 1; k <= lost; ++k) {
      if (!WaitFor([&] { return ReadCalls() == uint64_t(k) || result.load() != INT_MIN; })) break;
      // The call is due at most kTimeout + 1 ticks after it started.
      for (int i = 0; i <= kTimeout + 1 && ReadCalls() == uint64_t(k) && result.load() == INT_MIN; ++i)
        testsupport::TickCallTimer();
    }
    if (!WaitFor([&] { return result.load() != INT_MIN; })) {
      tc_->StopServer(FileServer(0));  // ends the call, so the thread can be joined
      reader.join();
      ADD_FAILURE() << "a lost reply holds the read";
      return INT_MIN;
    }
    reader.join();
    tc_->faults().Clear();
    return result.load();
  }
};

// Java's readRPC into pool pages: two tries lost in a row. The second names
// staging pages, never the caller's again, and the answer is copied in.
TEST_F(LostCallerPagesTest, ATimedOutReadIntoTheCallersPoolPagesNeverNamesThemAgain) {
  FidMsg f = NewFile("callerpages", kChunk, false);
  const std::string bytes = Pattern(3 * kPage, 5);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("callerpages");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(shmem.NumHeld(), 0);
  std::vector<iovec> pages;
  for (int k = 0; k < 3; ++k) pages.push_back(iovec{shmem.AllocPage(), kPage});
  for (const iovec &p : pages) ASSERT_NE(p.iov_base, nullptr);
  uint64_t local = 0;
  EXPECT_EQ(ReadLosing(in, uint32_t(bytes.size()), pages, 2, &local), int(bytes.size()));
  EXPECT_EQ(ReadCalls(), 3u);
  std::string got;
  for (const iovec &p : pages) got.append(static_cast<const char *>(p.iov_base), p.iov_len);
  EXPECT_TRUE(got == bytes);
  // Held: the caller's three pages (still the caller's) from the first try,
  // and the four staging pages (already freed) of the second.
  EXPECT_EQ(shmem.NumHeld(), 3 + 4);
  EXPECT_EQ(shmem.NumHeldFreed(), 4);
  for (iovec &p : pages) shmem.FreePage(static_cast<uint8_t *>(p.iov_base));
  tc_->StopServer(FileServer(0));
  EXPECT_TRUE(WaitFor([] { return shmem.NumHeld() == 0; }));
}

// A server that loses every local reply while its connection stays up: once
// the pages held for it reach the bound, the next try goes over the
// connection, and the pool keeps the rest.
TEST_F(LostCallerPagesTest, PagesHeldForAServerAreBoundedAndItsTransfersGoOverTheConnection) {
  FidMsg f = NewFile("bounded", kChunk, false);
  const std::string bytes = Pattern(3 * kPage, 6);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("bounded");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(shmem.NumHeld(), 0);
  shmem.SetHeldLimit(8);  // two lost tries of four staging pages each
  std::vector<uint8_t> buf(bytes.size());
  std::vector<iovec> iov = testing::PageVectors(buf.data(), 0, buf.size());
  uint64_t local = 0;
  EXPECT_EQ(ReadLosing(in, uint32_t(bytes.size()), iov, 2, &local), int(bytes.size()));
  EXPECT_TRUE(std::string(buf.begin(), buf.end()) == bytes);
  EXPECT_EQ(ReadCalls(), 3u);
  EXPECT_EQ(shmem.NumHeld(), 8);
  EXPECT_EQ(local, 0u) << "the third try went through shared memory";
  EXPECT_GT(tc_->DataBytesMoved().readRemote, 0u);
  // Writes to that server go over the connection too.
  tc_->ResetDataBytes();
  std::vector<uint8_t> w(bytes.begin(), bytes.end());
  std::vector<iovec> wv = testing::PageVectors(w.data(), 0, w.size());
  ASSERT_EQ(client_->WriteBuffered(in, 0, int(w.size()), int(wv.size()), wv.data(), false, false, 0, false),
            int(w.size()));
  ASSERT_EQ(in->FlushBuffers(client_, 0, true), 0);
  EXPECT_EQ(tc_->DataBytesMoved().writtenShm, 0u);
  EXPECT_GT(tc_->DataBytesMoved().writtenRemote, 0u);
  tc_->StopServer(FileServer(0));
  EXPECT_TRUE(WaitFor([] { return shmem.NumHeld() == 0; }));
}

}  // namespace
}  // namespace fs
}  // namespace quor
