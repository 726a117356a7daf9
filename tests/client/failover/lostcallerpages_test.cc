// Lost and late replies of local reads that name pool pages: a local read
// never names the caller's own pool pages (a server that answers after the
// client gave up would write them), its staging pages are held while the
// server may still write them, and the pages held or named for one server
// stay within a bound, past which its transfers go over the connection. The
// call timer runs on the program's fake clock, which the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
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

// Java's readRPC into pool pages: two tries lost in a row. Each names
// staging pages, never the caller's, and the answer is copied in.
TEST_F(LostCallerPagesTest, AReadIntoTheCallersPoolPagesNeverNamesThem) {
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
  // Held: the four staging pages of each lost try, already freed; none of
  // the caller's, which it still has.
  EXPECT_EQ(shmem.NumHeld(), 4 + 4);
  EXPECT_EQ(shmem.NumHeldFreed(), 4 + 4);
  for (iovec &p : pages) shmem.FreePage(static_cast<uint8_t *>(p.iov_base));
  tc_->StopServer(FileServer(0));
  EXPECT_TRUE(WaitFor([] { return shmem.NumHeld() == 0; }));
}

// A busy local server that answers after the client gave up on it: the read
// returns the right bytes from a later try and the caller takes its pages
// back for something else. When the first server then writes what it was
// asked for, none of it lands in the caller's pages.
TEST_F(LostCallerPagesTest, ALateServerWritesNoCallersPageAfterTheReadReturned) {
  constexpr uint8_t kMark = 0x5a;
  FidMsg f = NewFile("late", kChunk, false);
  const std::string bytes = Pattern(3 * kPage, 7);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("late");
  ASSERT_NE(in, nullptr);
  std::vector<iovec> pages;
  for (int k = 0; k < 3; ++k) pages.push_back(iovec{shmem.AllocPage(), kPage});
  for (const iovec &p : pages) ASSERT_NE(p.iov_base, nullptr);

  tc_->ResetCounters();
  tc_->faults().GateLocalReads(FileServer(0), 1);
  std::atomic<int> result{INT_MIN};
  std::thread reader([&] {
    bool eof = false;
    uint64_t local = 0;
    result.store(client_->ReadRPC(in, 0, uint32_t(bytes.size()), bytes.size(), int(pages.size()), pages.data(), &eof,
                                  nullptr, &local, nullptr, nullptr, 0, nullptr));
  });
  if (!WaitFor([&] { return tc_->faults().NumAtLocalReadGate() == 1 || result.load() != INT_MIN; }) ||
      tc_->faults().NumAtLocalReadGate() != 1) {
    tc_->faults().OpenLocalReadGate();
    reader.join();
    FAIL() << "the read never reached the server as a local read";
  }
  // The client gives up on the held call; the next try is answered at once.
  for (int i = 0; i <= kTimeout + 1 && ReadCalls() < 2 && result.load() == INT_MIN; ++i)
    testsupport::TickCallTimer();
  if (!WaitFor([&] { return result.load() != INT_MIN; })) {
    tc_->faults().OpenLocalReadGate();
    reader.join();
    FAIL() << "a held local read holds its reader";
  }
  reader.join();
  EXPECT_EQ(result.load(), int(bytes.size()));
  std::string got;
  for (const iovec &p : pages) got.append(static_cast<const char *>(p.iov_base), p.iov_len);
  EXPECT_TRUE(got == bytes);

  // The pages are the caller's again.
  for (const iovec &p : pages) std::memset(p.iov_base, kMark, p.iov_len);
  const uint64_t before = tc_->DataBytesMoved().readShm;
  tc_->faults().OpenLocalReadGate();
  ASSERT_TRUE(WaitFor([&] { return tc_->DataBytesMoved().readShm >= before + bytes.size(); }))
      << "the held read never wrote its pages";
  int written = 0;
  for (const iovec &p : pages) {
    const uint8_t *b = static_cast<const uint8_t *>(p.iov_base);
    for (size_t k = 0; k < p.iov_len; ++k) {
      if (b[k] != kMark) {
        ++written;
        break;
      }
    }
  }
  EXPECT_EQ(written, 0) << "the late server wrote into pages the caller had back";
  for (iovec &p : pages) shmem.FreePage(static_cast<uint8_t *>(p.iov_base));
  tc_->StopServer(FileServer(0));
  EXPECT_TRUE(WaitFor([] { return shmem.NumHeld() == 0; }));
}

// Pages named by calls still in flight count against the bound as well:
// each such call may time out and leave its pages held. With room for two
// reads' pages, a third read at the same time goes over the connection, and
// once the two time out the pages held stay within the bound.
TEST_F(LostCallerPagesTest, PagesNamedByCallsInFlightCountAgainstTheBound) {
  constexpr int kReaders = 3;
  std::vector<std::string> bytes;
  std::vector<Inode *> inodes;
  for (int r = 0; r < kReaders; ++r) {
    const std::string name = "inflight" + std::to_string(r);
    FidMsg f = NewFile(name, kChunk, false);
    bytes.push_back(Pattern(3 * kPage, uint32_t(20 + r)));
    ASSERT_EQ(RawWrite(f, kChunk, 0, bytes.back()), 0);
    inodes.push_back(OpenFile(name));
    ASSERT_NE(inodes.back(), nullptr);
  }
  ASSERT_EQ(shmem.NumHeld(), 0);
  shmem.SetHeldLimit(8);  // the four staging pages of two reads
  tc_->ResetCounters();
  tc_->faults().GateLocalReads(FileServer(0), kReaders);
  std::vector<std::vector<uint8_t>> bufs(kReaders, std::vector<uint8_t>(3 * kPage));
  std::atomic<int> results[kReaders];
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    results[r].store(INT_MIN);
    readers.emplace_back([&, r] {
      std::vector<iovec> iov = testing::PageVectors(bufs[size_t(r)].data(), 0, bufs[size_t(r)].size());
      bool eof = false;
      uint64_t local = 0;
      results[r].store(client_->ReadRPC(inodes[size_t(r)], 0, uint32_t(3 * kPage), 3 * kPage, int(iov.size()),
                                        iov.data(), &eof, nullptr, &local, nullptr, nullptr, 0, nullptr));
      ++done;
    });
  }
  // Every read is either held in the server or answered.
  const bool settled = WaitFor([&] { return tc_->faults().NumAtLocalReadGate() + done.load() == kReaders; });
  const int atGate = tc_->faults().NumAtLocalReadGate();
  EXPECT_TRUE(settled);
  EXPECT_LE(atGate, 2) << "more reads named pool pages to the server than the bound allows";
  // The held calls time out; their retries go over the connection.
  for (int i = 0; i <= kTimeout + 1; ++i) testsupport::TickCallTimer();
  const bool finished = WaitFor([&] { return done.load() == kReaders; });
  tc_->faults().OpenLocalReadGate();
  for (std::thread &t : readers) t.join();
  ASSERT_TRUE(finished) << "a read stayed held";
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(results[r].load(), int(3 * kPage)) << r;
    EXPECT_TRUE(std::string(bufs[size_t(r)].begin(), bufs[size_t(r)].end()) == bytes[size_t(r)]) << r;
  }
  EXPECT_LE(shmem.NumHeld(), 8) << "pages held for one server past the bound";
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
