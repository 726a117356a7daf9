// A connection closed while the server still carries out a local read on
// it (the server stopped, or the connection closed at another call): the
// reader takes its closed connection for a server done with the pool pages
// it named and gives them back, so the server must not write them after
// that. The read waits in the server just before it writes the pages while
// the connection goes; then the test takes every free pool page, lets the
// read go on and checks that none of those pages was written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/failover/lostreply_support.h"

namespace quor {
namespace fs {
namespace {

using testing::FileServer;
using testing::kPage;
using testing::Pattern;
using testing::WaitFor;

constexpr uint64_t kChunk = 1 << 20;
constexpr uint8_t kMark = 0x5a;

// A bounded wait kept short: the code under test should make it last.
template <class F>
bool WaitBriefly(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

class ClosedMidReadTest : public testing::LostReplyFixture {
 protected:
  // Starts a read of a file of three pages that stops in the server just
  // before it writes the pages; false when it never got there.
  bool StartGatedRead() {
    bytes_ = Pattern(3 * kPage, 11);
    FidMsg f = NewFile("midread", kChunk, false);
    if (RawWrite(f, kChunk, 0, bytes_) != 0) return false;
    Inode *in = OpenFile("midread");
    if (!in) return false;
    tc_->faults().GateLocalReads(FileServer(0), 1);
    reader_ = std::thread([this, in] { result_.store(Read(in, 0, uint32_t(bytes_.size()), &got_)); });
    if (WaitFor([&] { return tc_->faults().NumAtLocalReadGate() == 1 || result_.load() != INT_MIN; }) &&
        tc_->faults().NumAtLocalReadGate() == 1)
      return true;
    tc_->faults().OpenLocalReadGate();
    reader_.join();
    return false;
  }
  // Once the read's connection went (or stays until the server is done),
  // takes every free pool page, lets the read go on, and returns how many
  // of those pages it wrote.
  int PagesWrittenAfterTheClose(std::thread *closer) {
    // A reader that saw its connection go gives its pages back and ends; one
    // whose connection stays until the server is done waits here.
    WaitBriefly([&] { return result_.load() != INT_MIN; });
    std::vector<uint8_t *> taken;
    while (uint8_t *p = shmem.AllocPage()) {
      std::memset(p, kMark, kPage);
      taken.push_back(p);
    }
    // The gated read's bytes are counted once it has written its pages.
    const uint64_t before = tc_->DataBytesMoved().readShm;
    tc_->faults().OpenLocalReadGate();
    EXPECT_TRUE(WaitFor([&] { return tc_->DataBytesMoved().readShm >= before + bytes_.size(); }))
        << "the gated read never wrote its pages";
    closer->join();
    reader_.join();
    int written = 0;
    for (uint8_t *p : taken) {
      for (uint32_t k = 0; k < kPage; ++k) {
        if (p[k] != kMark) {
          ++written;
          break;
        }
      }
    }
    for (uint8_t *p : taken) shmem.FreePage(p);
    return written;
  }

  std::string bytes_, got_;
  std::atomic<int> result_{INT_MIN};
  std::thread reader_;
};

TEST_F(ClosedMidReadTest, AServerStoppedMidReadWritesNoPoolPageAfterItsConnectionWent) {
  ASSERT_TRUE(StartGatedRead()) << "the read never reached the server as a local read";
  std::thread stopper([&] { tc_->StopServer(FileServer(0)); });
  EXPECT_EQ(PagesWrittenAfterTheClose(&stopper), 0) << "free pool pages written by a read whose connection had gone";
  tc_->faults().Clear();
}

// The connection is closed by the server at another call's arrival (a fault
// of that call), while the read still runs: the close waits for the read.
TEST_F(ClosedMidReadTest, AConnectionClosedAtAnotherCallMidReadWritesNoPoolPageAfterItWent) {
  ASSERT_TRUE(StartGatedRead()) << "the read never reached the server as a local read";
  const std::string other = Pattern(kPage, 12);
  FidMsg f = NewFile("other", kChunk, false);
  ASSERT_EQ(RawWrite(f, kChunk, 0, other), 0);
  Inode *in = OpenFile("other");
  ASSERT_NE(in, nullptr);
  tc_->faults().CloseConnection(FileServer(0), FileServerProgramId, -1, 1);
  std::string otherGot;
  int otherResult = INT_MIN;
  std::thread closer([&] { otherResult = Read(in, 0, uint32_t(other.size()), &otherGot); });
  EXPECT_EQ(PagesWrittenAfterTheClose(&closer), 0) << "free pool pages written by a read whose connection had gone";
  // Both reads end with the file's bytes (the soft mount tries again).
  EXPECT_EQ(otherResult, int(other.size()));
  EXPECT_EQ(otherGot, other);
  EXPECT_EQ(result_.load(), int(bytes_.size()));
  EXPECT_EQ(got_, bytes_);
  tc_->faults().Clear();
}

}  // namespace
}  // namespace fs
}  // namespace quor
