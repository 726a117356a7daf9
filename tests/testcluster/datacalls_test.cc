// A file server's data calls whose announced data is slow to come: the
// server takes memory for the data as it arrives, not as the header
// announces it, and what arrives is still all taken.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpcframe.h"
#include "tests/support/procstats.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/sanitizers.h"
#include "tests/testcluster/clustertest.h"

namespace quor {
namespace testcluster {
namespace {

using test::kLoopback;
using test::Watchdog;

constexpr uint32_t kFsProg = fs::FileServerProgramId;

TEST(TestClusterDataCalls, AnnouncedDataTakesMemoryOnlyAsItComes) {
  // A sanitizer's allocator keeps freed blocks and adds its shadow.
  if (testsupport::kSanitized) GTEST_SKIP() << "resident size is not the server's under a sanitizer";
  Watchdog dog(120);
  ClusterOptions o;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  const uint16_t port = c.Port({ServerRef::FileServer, 0});
  constexpr int kCalls = 64;
  constexpr size_t kAnnounced = size_t(1) << 20;
  const std::vector<uint8_t> data(kAnnounced, 0x33);
  const long before = testsupport::ResidentKiB();
  std::vector<int> fds;
  for (int i = 0; i < kCalls; ++i) {
    int fd = testsupport::ConnectTcp(kLoopback, port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // A write whose message does not matter (its data is read first): the
    // prefix, header and message of a frame whose length counts the data.
    std::string h =
        testsupport::RequestHeader(uint16_t(kFsProg), fs::FileWriteProc, 1, uint32_t(i + 1)).SerializeAsString();
    std::vector<uint8_t> front = testsupport::FrameFromParts(std::vector<uint8_t>(h.begin(), h.end()), {});
    fs::rpcframe::PutBe32(&front[0], uint32_t(7 + h.size() + kAnnounced));
    ASSERT_TRUE(testsupport::WriteFully(fd, front));
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (c.Calls({ServerRef::FileServer, 0}, kFsProg, fs::FileWriteProc) < uint64_t(kCalls)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the calls did not arrive";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  testsupport::SyncWithRpcThread();
  const long held = testsupport::ResidentKiB();
  printf("%d calls announcing %zu bytes each: resident %ld -> %ld KiB\n", kCalls, kAnnounced, before, held);
  // Taking what was announced would be 64 MiB.
  EXPECT_LT(held - before, long(kCalls) * long(kAnnounced / 1024) / 4);
  // The data that then comes is all taken: the call is answered.
  ASSERT_TRUE(testsupport::WriteFully(fds[0], data));
  testsupport::RawFrame reply;
  ASSERT_TRUE(testsupport::ReadPlainFrame(fds[0], &reply));
  EXPECT_EQ(reply.hdr.callid(), 1u);
  for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
