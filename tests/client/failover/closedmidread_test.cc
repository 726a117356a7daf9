// A server stopped while it still carries out a local read: the reader takes
// its closed connection for a server done with the pool pages it named and
// gives them back, so the server must not write them after that. The read
// waits in the server just before it writes the pages while the server is
// stopped; then the test takes every free pool page, lets the read go on
// and checks that none of those pages was written.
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

class ClosedMidReadTest : public testing::LostReplyFixture {};

TEST_F(ClosedMidReadTest, AServerStoppedMidReadWritesNoPoolPageAfterItsConnectionWent) {
  const std::string bytes = Pattern(3 * kPage, 11);
  FidMsg f = NewFile("midread", kChunk, false);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("midread");
  ASSERT_NE(in, nullptr);

  tc_->faults().GateLocalReads(FileServer(0));
  std::atomic<int> result{INT_MIN};
  std::string got;
  std::thread reader([&] { result.store(Read(in, 0, uint32_t(bytes.size()), &got)); });
  if (!WaitFor([&] { return tc_->faults().NumAtLocalReadGate() == 1 || result.load() != INT_MIN; }) ||
      tc_->faults().NumAtLocalReadGate() != 1) {
    tc_->faults().OpenLocalReadGate();
    reader.join();
    FAIL() << "the read never reached the server as a local read";
  }
  std::thread stopper([&] { tc_->StopServer(FileServer(0)); });
  // A reader that saw its connection go gives its pages back and ends; one
  // whose connection stays until the server is done waits here.
  WaitBriefly([&] { return result.load() != INT_MIN; });

  std::vector<uint8_t *> taken;
  while (uint8_t *p = shmem.AllocPage()) {
    std::memset(p, kMark, kPage);
    taken.push_back(p);
  }
  tc_->faults().OpenLocalReadGate();
  stopper.join();
  reader.join();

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
  EXPECT_EQ(written, 0) << "free pool pages written by a read whose connection had gone";
  tc_->faults().Clear();
}

}  // namespace
}  // namespace fs
}  // namespace quor
