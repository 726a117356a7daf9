// The client against the in-process test cluster: set-up through several
// cluster directories, failover, hard mount on status 3, one lookup per
// container, the reply policy's server drops, and caller-named servers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "tests/client/cluster/cluster_support.h"

namespace quor {
namespace fs {
namespace {

using testing::CldbAddresses;
using testing::Cldb;
using testing::ClusterOptions;
using testing::Connect;
using testing::FileServer;
using testing::GetattrThroughPolicy;
using testing::PortOf;
using testing::RecordingSleeper;
using testing::RootFid;
using testing::TestCluster;
using testing::Watchdog;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { DisableHardMount(false); }
  void TearDown() override { DisableHardMount(false); }
  // Starts a cluster of `cldbs` directories and `fileservers` file servers.
  std::unique_ptr<TestCluster> Start(int cldbs, int fileservers) {
    ClusterOptions o;
    o.cldbs = cldbs;
    o.fileservers = fileservers;
    std::unique_ptr<TestCluster> tc(new TestCluster(o));
    EXPECT_EQ(tc->Start(), 0);
    return tc;
  }
};

TEST_F(ClusterTest, GetClientResolvesTheRootVolumeThroughThreeCldbs) {
  Watchdog dog(120, "root volume through three CLDBs");
  RecordingSleeper sleeper;
  auto tc = Start(3, 1);
  tc->SetMasterCldb(2);  // the first two answer that they are not the master
  std::vector<uint64_t> ips = CldbAddresses(*tc);
  ASSERT_EQ(ips.size(), 3u);
  QuorClient *c = Connect(*tc);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c->rootVolumeName()), "quor.cluster.root");
  EXPECT_NE(c->rootCid(), 0u);
  EXPECT_EQ(c->numCldbIps(), 3);
  EXPECT_GE(tc->Calls(Cldb(2), CldbProgramId, cldb::ContainerRootLookupProc), 1u);
  // The root container is cached with the file server the cluster names.
  int slot = 0;
  RpcBinding *b = c->cidCache().GetBinding(c->rootCid(), false, &slot);
  EXPECT_EQ(PortOf(b), tc->Port(FileServer(0)));
  EXPECT_EQ(tc->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), 0u) << "served from the cache";
  EXPECT_TRUE(c->cidCache().hardMount()) << "a client of the Java side";
  QuorClient::PutClient(c);
}

TEST_F(ClusterTest, AStoppedMasterCldbFailsOverToTheNext) {
  Watchdog dog(120, "failover");
  RecordingSleeper sleeper;
  auto tc = Start(3, 1);
  tc->SetMasterCldb(0);
  QuorClient *c = Connect(*tc);
  ASSERT_NE(c, nullptr);
  uint32_t root = c->rootCid();
  tc->StopServer(Cldb(0));
  tc->SetMasterCldb(1);
  tc->ResetCounters();
  c->cidCache().RemoveEntryForCid(root);
  int slot = 0;
  RpcBinding *b = c->cidCache().GetBinding(root, false, &slot);
  EXPECT_EQ(PortOf(b), tc->Port(FileServer(0)));
  EXPECT_EQ(tc->Calls(Cldb(1), CldbProgramId, cldb::ContainerLookupProc), 1u);
  // The next request goes straight to the server that answered.
  tc->ResetCounters();
  c->cidCache().RemoveEntryForCid(root);
  EXPECT_NE(c->cidCache().GetBinding(root, false, &slot), nullptr);
  EXPECT_EQ(tc->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), 1u);
  EXPECT_EQ(tc->Calls(Cldb(1), CldbProgramId, cldb::ContainerLookupProc), 1u);
  QuorClient::PutClient(c);
}

// A directory that is becoming master answers 3. The root lookup of the
// set-up then turns hard mount on (unless it is disabled) and backs off by
// the regular schedule; with hard mount disabled it waits at the same server.
TEST_F(ClusterTest, Status3TurnsHardMountOnAndBacksOffByTheSchedule) {
  Watchdog dog(120, "status 3");
  struct Case {
    bool disabled;
    bool hardAfter;
    std::vector<uint32_t> sleeps;
  } cases[] = {{false, true, {1, 2}}, {true, false, {1, 1}}};
  for (const Case &row : cases) {
    auto tc = Start(1, 1);
    tc->PromoteCldb(0, 2);
    DisableHardMount(row.disabled);
    RecordingSleeper sleeper;
    QuorClient *c = Connect(*tc);
    ASSERT_NE(c, nullptr) << "disabled " << row.disabled;
    EXPECT_EQ(sleeper.Sleeps(), row.sleeps) << "disabled " << row.disabled;
    EXPECT_EQ(c->cidCache().hardMount(), row.hardAfter) << "disabled " << row.disabled;
    EXPECT_EQ(tc->Calls(Cldb(0), CldbProgramId, cldb::ContainerRootLookupProc), 3u);
    QuorClient::PutClient(c);
  }
}

// Threads that miss the same container at once wait for the one lookup.
TEST_F(ClusterTest, ConcurrentMissesOfOneContainerSendOneLookup) {
  Watchdog dog(120, "concurrent misses");
  auto tc = Start(1, 1);
  QuorClient *c = Connect(*tc);
  ASSERT_NE(c, nullptr);
  uint32_t root = c->rootCid();
  c->cidCache().RemoveEntryForCid(root);
  tc->ResetCounters();
  // Holding the reply back lets the other threads arrive while it is in flight.
  tc->faults().DelayReply(Cldb(0), CldbProgramId, cldb::ContainerLookupProc, 500);
  constexpr int kThreads = 8;
  std::atomic<int> bound{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      int slot = 0;
      if (PortOf(c->cidCache().GetBinding(root, false, &slot)) == tc->Port(FileServer(0))) ++bound;
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(bound.load(), kThreads);
  EXPECT_EQ(tc->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), 1u);
  QuorClient::PutClient(c);
}

// Threads that resolve the same volume at once send one root lookup.
TEST_F(ClusterTest, ConcurrentLookupsOfOneVolumeSendOneRequest) {
  Watchdog dog(120, "concurrent volume lookups");
  auto tc = Start(1, 1);
  QuorClient *c = Connect(*tc);
  ASSERT_NE(c, nullptr);
  tc->ResetCounters();
  tc->faults().DelayReply(Cldb(0), CldbProgramId, cldb::ContainerRootLookupProc, 500);
  constexpr int kThreads = 6;
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      uint32_t cid = 0;
      // A writable lookup: not the mirror lookup that the set-up cached.
      if (c->cidCache().GetCidForVolume("quor.cluster.root", VolLinkAttrTypeWritable, &cid, nullptr,
                                        false, false) == 0 &&
          cid == c->rootCid())
        ++same;
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(same.load(), kThreads);
  EXPECT_EQ(tc->TotalCalls(CldbProgramId, cldb::ContainerRootLookupProc), 1u);
  QuorClient::PutClient(c);
}

TEST_F(ClusterTest, ASoftMountReadOfAStoppedServerGivesUpAfterThreeTries) {
  Watchdog dog(120, "soft read");
  auto tc = Start(1, 1);
  DisableHardMount(true);
  QuorClient *c = Connect(*tc);
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->cidCache().hardMount());
  tc->StopServer(FileServer(0));
  RecordingSleeper sleeper;
  int sends = 0;
  EXPECT_EQ(GetattrThroughPolicy(c, RootFid(c->rootCid()), &sends), EAGAIN);
  EXPECT_EQ(sends, 3);
  EXPECT_EQ(sleeper.Sleeps(), (std::vector<uint32_t>{1, 1}));
  QuorClient::PutClient(c);
}

// Servers named by one caller answer that caller only; the shared cache
// keeps what the cluster directory says.
TEST_F(ClusterTest, ServersNamedByACallerDoNotReachOtherCallers) {
  Watchdog dog(120, "caller servers");
  auto tc = Start(1, 1);
  QuorClient *c = Connect(*tc);
  ASSERT_NE(c, nullptr);
  uint32_t root = c->rootCid();
  c->cidCache().RemoveEntryForCid(root);
  uint64_t bogus = uint64_t(0x0a0b0c0d) << 32 | 4711;
  CallerServers mine;
  ASSERT_EQ(c->AddIpsToCache(int(root), &bogus, 1, &mine), 1);
  int slot = 0;
  EXPECT_EQ(PortOf(c->cidCache().GetBinding(root, false, &slot, &mine)), 4711);
  tc->ResetCounters();
  EXPECT_EQ(PortOf(c->cidCache().GetBinding(root, false, &slot)), tc->Port(FileServer(0)));
  EXPECT_EQ(tc->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), 1u) << "the other caller asked";
  QuorClient::PutClient(c);
}

// The same set-up and a file-server request when the cluster listens on
// this machine's network address rather than on loopback.
TEST_F(ClusterTest, AClusterOnTheNonLoopbackAddressIsReachedThere) {
  std::string addr = testing::NonLoopbackAddress();
  if (addr.empty()) GTEST_SKIP() << "no non-loopback address";
  Watchdog dog(120, "non-loopback cluster");
  ClusterOptions o;
  o.bindAddress = addr;
  TestCluster tc(o);
  ASSERT_EQ(tc.Start(), 0);
  std::vector<uint64_t> ips = CldbAddresses(tc);
  ASSERT_EQ(ips.size(), 1u);
  in_addr want;
  ASSERT_EQ(inet_pton(AF_INET, addr.c_str(), &want), 1);
  EXPECT_EQ(uint32_t(ips[0] >> 32), ntohl(want.s_addr));
  QuorClient *c = Connect(tc);
  ASSERT_NE(c, nullptr);
  int slot = 0;
  RpcBinding *b = c->cidCache().GetBinding(c->rootCid(), false, &slot);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->LowestPeerIp(), ntohl(want.s_addr));
  EXPECT_TRUE(b->peerLocal()) << "a server on this host";
  int sends = 0;
  AttrMsg attr;
  EXPECT_EQ(GetattrThroughPolicy(c, RootFid(c->rootCid()), &sends, &attr), 0);
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(attr.type(), FTDirectory);
  QuorClient::PutClient(c);
}

TEST_F(ClusterTest, WithoutClusterDirectoryAddressesNoClientIsMade) {
  auto tc = Start(1, 1);
  CldbAddresses(*tc);  // the cluster's options
  QuorClient c(TestCluster::kClusterName);
  EXPECT_EQ(c.Init(nullptr, 0, 0, 0, 0, nullptr, nullptr, false), EAGAIN);
  EXPECT_EQ(QuorClient::GetClient(nullptr, TestCluster::kClusterName, nullptr, 0, 0, 0, 0, nullptr,
                                  nullptr, false, nullptr),
            nullptr);
}

}  // namespace
}  // namespace fs
}  // namespace quor
