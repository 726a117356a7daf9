// The test cluster's accept loop under a flood: thousands of connections
// held open on the directory's port (and more coming and going) neither make
// each accept dearer nor keep a new client of the directory or of a file
// server waiting.
#include "tests/testcluster/clustertest.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testcluster/filedata.h"
#include "testcluster/testcluster.h"
#include "tests/support/childprocess.h"
#include "tests/support/rawpeer.h"

namespace quor {
namespace testcluster {
namespace {

using test::Watchdog;

constexpr uint32_t kFloodSource = 0x7f000002;  // 127.0.0.2: not the address the new client comes from

// Whether this kernel answers socket lookups by netlink (without it the
// server reads the TCP table, whose cost grows with every socket).
bool KernelHasSockDiag() {
  int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return false;
  close(s);
  return true;
}

// `quorfs ARGS...` as a new client process of the cluster in `home`; its
// exit status, its output in *out.
int Quorfs(const std::string &home, const std::vector<std::string> &args, std::string *out) {
  std::vector<std::string> argv = {"/usr/bin/env", "QUOR_HOME=" + home, "QUOR_CLIENT_SHMEM=2560",
                                   testsupport::ToolPath("quorfs")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunTool(argv, out);
}

TEST(TestClusterFlood, HeldConnectionsOnTheDirectoryPortDelayNoNewClient) {
  Watchdog dog(280);
  // Both ends of every held connection are this process's descriptors.
  rlimit lim = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  const int held = int(std::min<rlim_t>(4000, (lim.rlim_cur > 1024 ? lim.rlim_cur - 1024 : 0) / 2));
  if (held < 1000) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur << " too low for a flood";

  TestCluster c(ClusterOptions{});
  ASSERT_EQ(c.Start(), 0);
  const std::string local = c.Home() + "/local.bin";
  std::string content;
  for (int i = 0; i < 40000; ++i) content += char(i % 3 ? 'a' + i % 23 : (i * 7919) & 0xff);
  FILE *f = fopen(local.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  fclose(f);
  std::string out;
  ASSERT_EQ(Quorfs(c.Home(), {"put", local, "/f"}, &out), 0) << out;

  const uint16_t cldbPort = c.Port({ServerRef::Cldb, 0});
  const AcceptCounts before = c.Accepts();
  std::vector<int> socks;
  for (int i = 0; i < held; ++i) {
    int s = testsupport::ConnectTcp(test::kLoopback, cldbPort, kFloodSource);
    ASSERT_GE(s, 0) << "connection " << i;
    socks.push_back(s);
  }
  // Every one taken in by the servers before the new client comes.
  while (c.Accepts().accepted < before.accepted + uint64_t(held)) std::this_thread::yield();
  const AcceptCounts flooded = c.Accepts();
  EXPECT_LE(flooded.socketChecks - before.socketChecks, flooded.accepted - before.accepted)
      << "accepting looked at the sockets already held";

  // More connections come and go on the directory's port meanwhile.
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  std::thread churn([&] {
    while (!stop.load()) {
      int s = testsupport::ConnectTcp(test::kLoopback, cldbPort, kFloodSource);
      if (s < 0) continue;
      linger reset = {1, 0};  // closed with a reset: no port kept in TIME_WAIT
      setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(s);
      churned++;
    }
  });
  const uint64_t tableReads = FileDataService::PeerTableReads();
  out.clear();
  EXPECT_EQ(Quorfs(c.Home(), {"ls", "/"}, &out), 0) << out;
  EXPECT_EQ(out, "f\nvol2\n");
  // A read through shared memory: the server tells who the new peer is.
  const std::string back = c.Home() + "/back.bin";
  out.clear();
  EXPECT_EQ(Quorfs(c.Home(), {"get", "/f", back}, &out), 0) << out;
  stop = true;
  churn.join();
  std::string got;
  if (FILE *b = fopen(back.c_str(), "r")) {
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, b)) > 0) got.append(buf, n);
    fclose(b);
  }
  EXPECT_EQ(got, content);
  EXPECT_GT(c.DataBytesMoved().readShm, 0u);
  if (KernelHasSockDiag()) {
    EXPECT_EQ(FileDataService::PeerTableReads(), tableReads) << "telling the peer's user read the TCP table";
  }
  const AcceptCounts after = c.Accepts();
  EXPECT_LE(after.socketChecks - before.socketChecks, after.accepted - before.accepted);
  EXPECT_GT(churned.load(), 0);
  for (int s : socks) close(s);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
