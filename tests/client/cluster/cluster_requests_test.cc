// Requests of the client against the in-process test cluster: the reply
// policy's server drops and failure reports, refilling an entry an update
// cannot use, volume mount points, cluster information and snapshots.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/client/cluster/cluster_support.h"
#include "tests/client/tracecapture.h"

namespace quor {
namespace fs {
namespace {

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

class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { DisableHardMount(false); }
  void TearDown() override {
    if (client_) QuorClient::PutClient(client_);
    DisableHardMount(false);
  }
  void StartAndConnect(int fileservers, bool softMount = false) {
    ClusterOptions o;
    o.fileservers = fileservers;
    tc_.reset(new TestCluster(o));
    ASSERT_EQ(tc_->Start(), 0);
    DisableHardMount(softMount);
    client_ = Connect(*tc_);
    ASSERT_NE(client_, nullptr);
  }
  CidCache &cache() { return client_->cidCache(); }
  uint16_t FsPort(int i) { return tc_->Port(FileServer(i)); }
  // The file server a binding leads to, or -1.
  int FsIndex(RpcBinding *b) {
    for (int i = 0; i < tc_->options().fileservers; ++i)
      if (PortOf(b) == FsPort(i)) return i;
    return -1;
  }
  // Whether the cached entry of `cid` lists file server `fs`.
  bool Lists(uint32_t cid, int fs) {
    std::vector<uint64_t> servers;
    cache().GetIpPortsForCid(cid, &servers);
    for (uint64_t s : servers)
      if (uint16_t(s & 0xffff) == FsPort(fs)) return true;
    return false;
  }
  std::unique_ptr<TestCluster> tc_;
  QuorClient *client_ = nullptr;
};

// Status 19 says the container is not on that server: the server leaves
// that container's entry only, and the next try goes to the next server.
TEST_F(RequestsTest, AServerThatAnswers19IsDroppedForThatContainerOnly) {
  Watchdog dog(120, "status 19");
  StartAndConnect(3);
  uint32_t root = client_->rootCid(), other = 0;
  ASSERT_EQ(tc_->model().CreateVolume("vol.other", {0, 1, 2}, 0, nullptr, &other), 0);
  int slot = 0;
  // Equally near servers are read in a shuffled order: fault the one the
  // root container's reads go to first.
  int first = FsIndex(cache().GetBinding(root, false, &slot));
  ASSERT_GE(first, 0);
  ASSERT_NE(cache().GetBinding(other, false, &slot), nullptr);
  ASSERT_EQ(cache().NumFileServers(root), 3);
  tc_->faults().AnswerStatus(FileServer(first), FileServerProgramId, GetattrProc, ENODEV);
  RecordingSleeper sleeper;
  int sends = 0;
  EXPECT_EQ(GetattrThroughPolicy(client_, RootFid(root), &sends), 0);
  EXPECT_EQ(sends, 2);
  EXPECT_TRUE(sleeper.Sleeps().empty()) << "no sleep after the first try";
  EXPECT_EQ(cache().NumFileServers(root), 2);
  EXPECT_FALSE(Lists(root, first)) << "dropped for the root container";
  EXPECT_EQ(cache().NumFileServers(other), 3) << "the other container keeps the server";
  EXPECT_TRUE(Lists(other, first));
}

// A read may fill a container's entry from a reply that names no master;
// an update of that container asks the cluster directory again instead of
// failing with no server for ever.
TEST_F(RequestsTest, AnEntryFilledWithoutAMasterIsRefilledForAnUpdate) {
  Watchdog dog(120, "refill for update");
  StartAndConnect(2);
  uint32_t cid = 0;
  ASSERT_EQ(tc_->model().CreateVolume("vol.nomaster", {0, 1}, -1, nullptr, &cid), 0);
  int slot = 0;
  ASSERT_NE(cache().GetBinding(cid, false, &slot), nullptr);
  tc_->model().SetMaster(cid, 1);
  tc_->ResetCounters();
  EXPECT_EQ(PortOf(cache().GetBinding(cid, true, &slot)), FsPort(1));
  EXPECT_EQ(tc_->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), 1u);
  // Filled with the master, the entry serves reads and updates from the cache.
  tc_->ResetCounters();
  EXPECT_EQ(PortOf(cache().GetBinding(cid, true, &slot)), FsPort(1));
  EXPECT_NE(cache().GetBinding(cid, false, &slot), nullptr);
  EXPECT_EQ(tc_->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), 0u);
}

// An update whose master cannot be reached reports the failure; the cluster
// directory's answer names the new master, which the next try uses.
TEST_F(RequestsTest, AFailedMasterIsReportedAndTheNextTryGoesToTheNewMaster) {
  Watchdog dog(120, "failure report");
  struct Case {
    bool soft;
    std::vector<uint32_t> sleeps;
  } cases[] = {{false, {15}}, {true, {1}}};
  for (const Case &row : cases) {
    StartAndConnect(2, row.soft);
    uint32_t root = client_->rootCid();
    int slot = 0;
    ASSERT_EQ(PortOf(cache().GetBinding(root, true, &slot)), FsPort(0));
    tc_->StopServer(FileServer(0));
    tc_->ResetCounters();
    RecordingSleeper sleeper;
    FidMsg fid = RootFid(root);
    int tries = 0, rc = 0, sends = 0;
    do {
      RpcBinding *b = cache().GetBinding(root, true, &slot);
      ASSERT_NE(b, nullptr);
      GetattrRequest req;
      *req.mutable_node() = fid;
      client_->AddCredentials(req.mutable_creds(), nullptr, nullptr);
      GetattrResponse resp;
      int err = RpcThr::SendRequest(b, FileServerProgramId, GetattrProc, &req, 0, nullptr, &resp, 0,
                                    nullptr, nullptr, nullptr);
      ++sends;
      rc = client_->HandleRpcReply(err, err == 0 ? resp.status() : 0, FileServerProgramId, GetattrProc,
                                   b, slot, &fid, true, &tries);
    } while (rc != 0 && tries < client_->TryLimit() && sends < 10);
    EXPECT_EQ(rc, 0) << "soft " << row.soft;
    EXPECT_EQ(sends, 2) << "soft " << row.soft;
    EXPECT_EQ(sleeper.Sleeps(), row.sleeps) << "soft " << row.soft;
    EXPECT_EQ(tc_->TotalCalls(CldbProgramId, cldb::ContainerOnFileServerFailProc), 1u);
    EXPECT_EQ(tc_->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), 0u) << "the report's answer was cached";
    EXPECT_EQ(PortOf(cache().GetBinding(root, true, &slot)), FsPort(1));
    QuorClient::PutClient(client_);
    client_ = nullptr;
  }
}

TEST_F(RequestsTest, AFailureReportAnsweredWithTryAgainLeavesTheEntryAsItWas) {
  Watchdog dog(120, "report try again");
  StartAndConnect(2);
  uint32_t root = client_->rootCid();
  int slot = 0;
  RpcBinding *master = cache().GetBinding(root, true, &slot);
  ASSERT_EQ(PortOf(master), FsPort(0));
  tc_->faults().AnswerStatus(Cldb(0), CldbProgramId, cldb::ContainerOnFileServerFailProc, EAGAIN);
  EXPECT_EQ(cache().ReportNodeFailure(root, master, slot), EAGAIN);
  EXPECT_EQ(cache().NumFileServers(root), 2);
  EXPECT_EQ(PortOf(cache().GetBinding(root, true, &slot)), FsPort(0));
  // Taken: the entry holds what the cluster directory answered.
  EXPECT_EQ(cache().ReportNodeFailure(root, master, slot), 0);
  EXPECT_EQ(cache().NumFileServers(root), 2) << "the server is up, so it stays listed";
}

// The answer to a failure report is traced with the new master it names,
// or as one that cannot be parsed when that master has no address.
TEST_F(RequestsTest, AFailureReportTracesTheNewMasterOrThatItCannotBeParsed) {
  Watchdog dog(120, "report traces");
  StartAndConnect(2);
  const uint32_t root = client_->rootCid();
  const struct Case {
    bool masterWithoutAddress;
    const char *want, *notWanted;
  } cases[] = {
      {false, ", allocated new master: 127.0.0.1:", "cannot parse new master"},
      {true, ", cannot parse new master 0.0.0.0:0", "allocated new master"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    int slot = 0;
    RpcBinding *master = cache().GetBinding(root, true, &slot);
    ASSERT_NE(master, nullptr);
    if (c.masterWithoutAddress)
      tc_->faults().RewriteReplyAs<cldb::ContainerOnFileServerFailResponse>(
          Cldb(0), CldbProgramId, cldb::ContainerOnFileServerFailProc,
          [](cldb::ContainerOnFileServerFailResponse *r, std::string *) {
            r->mutable_container()->mutable_mserver()->clear_ips();
          });
    testing::TraceCapture trace({Module::Cidcache});
    EXPECT_EQ(cache().ReportNodeFailure(root, master, slot), 0);
    const std::string text = trace.Text();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(text.find(c.notWanted), std::string::npos) << text;
    tc_->faults().Clear();
  }
}

TEST_F(RequestsTest, RawContainerLookupsAskForSeveralContainersAndLeaveTheCacheAlone) {
  Watchdog dog(120, "raw lookup");
  StartAndConnect(2);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(tc_->model().CreateVolume("vol.a", {1}, 1, nullptr, &a), 0);
  ASSERT_EQ(tc_->model().CreateVolume("vol.b", {0, 1}, 0, nullptr, &b), 0);
  uint32_t cids[] = {b, a};
  cldb::ContainerLookupResponse resp;
  ASSERT_EQ(client_->getContainerInfo(cids, 2, &resp), 0);
  ASSERT_EQ(resp.containers_size(), 2);
  EXPECT_EQ(uint32_t(resp.containers(0).containerid()), b);
  EXPECT_EQ(uint32_t(resp.containers(1).containerid()), a);
  EXPECT_EQ(tc_->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), 1u);
  EXPECT_EQ(cache().NumFileServers(a), 0);
  EXPECT_EQ(cache().NumFileServers(b), 0);
}

// "Try again" from the cluster directory (3, 119) is asked again after a
// back-off of min(tries, 90) seconds while hard-mounted; in soft mode the
// status is the result after one second. A 3 turns hard mounting on unless
// the process switch forbids it.
TEST_F(RequestsTest, RawContainerLookupsRetryTryAgainStatusesWhileHardMounted) {
  Watchdog dog(120, "raw lookup try-again");
  StartAndConnect(1);
  ASSERT_TRUE(cache().hardMount());
  uint32_t a = 0;
  ASSERT_EQ(tc_->model().CreateVolume("vol.a", {0}, 0, nullptr, &a), 0);
  uint32_t cids[] = {a};
  for (int status : {3, 119}) {
    SCOPED_TRACE(status);
    tc_->ResetCounters();
    tc_->faults().AnswerStatus(Cldb(0), CldbProgramId, cldb::ContainerLookupProc, status, 2);
    RecordingSleeper sleeper;
    cldb::ContainerLookupResponse resp;
    ASSERT_EQ(client_->getContainerInfo(cids, 1, &resp), 0);
    EXPECT_EQ(tc_->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), 3u);
    EXPECT_EQ(sleeper.Sleeps(), (std::vector<uint32_t>{1, 2}));
    ASSERT_EQ(resp.containers_size(), 1);
    EXPECT_EQ(uint32_t(resp.containers(0).containerid()), a);
  }
}

TEST_F(RequestsTest, RawContainerLookupsEndWithTryAgainStatusesInSoftMode) {
  Watchdog dog(120, "raw lookup soft");
  StartAndConnect(1, true);
  ASSERT_FALSE(cache().hardMount());
  uint32_t cids[] = {client_->rootCid()};
  for (int status : {119, 3}) {
    SCOPED_TRACE(status);
    tc_->ResetCounters();
    tc_->faults().AnswerStatus(Cldb(0), CldbProgramId, cldb::ContainerLookupProc, status, 1);
    RecordingSleeper sleeper;
    cldb::ContainerLookupResponse resp;
    EXPECT_EQ(client_->getContainerInfo(cids, 1, &resp), status);
    EXPECT_EQ(tc_->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), 1u);
    EXPECT_EQ(sleeper.Sleeps(), (std::vector<uint32_t>{1}));
    EXPECT_FALSE(cache().hardMount()) << "hard mounts are disabled for the process";
  }
  // With the switch clear, a 3 turns hard mounting on and the lookup goes on.
  DisableHardMount(false);
  tc_->faults().AnswerStatus(Cldb(0), CldbProgramId, cldb::ContainerLookupProc, 3, 1);
  RecordingSleeper sleeper;
  cldb::ContainerLookupResponse resp;
  EXPECT_EQ(client_->getContainerInfo(cids, 1, &resp), 0);
  EXPECT_TRUE(cache().hardMount());
  EXPECT_EQ(sleeper.Sleeps(), (std::vector<uint32_t>{1}));
}

// The root fid: a client with the no-cache switch looks the root volume up
// every time; any other client keeps the root container and looks again
// only once the container-cache expiry has passed.
TEST_F(RequestsTest, TheRootFidIsResolvedEveryTimeWithoutCacheAndAfterExpiryWithIt) {
  Watchdog dog(120, "root fid");
  FakeClock clock;
  Clock::Install(&clock);
  SetExpireCidCacheInSecs(43200);
  StartAndConnect(1);
  std::vector<uint64_t> ips = testing::CldbAddresses(*tc_);
  QuorClient *noCache = QuorClient::GetClient(nullptr, TestCluster::kClusterName, ips.data(), int(ips.size()), 0,
                                              0, 0, nullptr, nullptr, true, nullptr);
  ASSERT_NE(noCache, nullptr);
  const uint32_t root = client_->rootCid();
  auto lookups = [&] { return tc_->TotalCalls(CldbProgramId, cldb::ContainerRootLookupProc); };
  tc_->ResetCounters();
  for (int i = 1; i <= 3; i++) {
    FidMsg f;
    noCache->GetRootFid(&f);
    EXPECT_EQ(f.cid(), root);
    EXPECT_EQ(f.cinum(), 16u);
    EXPECT_EQ(f.uniq(), 2u);
    EXPECT_EQ(lookups(), uint64_t(i)) << "one lookup per call";
  }
  tc_->ResetCounters();
  FidMsg f;
  client_->GetRootFid(&f);
  client_->GetRootFid(&f);
  EXPECT_EQ(lookups(), 0u);
  EXPECT_EQ(f.cid(), root);
  clock.StepWallMs(int64_t(43201) * 1000);
  client_->GetRootFid(&f);
  EXPECT_EQ(lookups(), 1u) << "expired: resolved again";
  EXPECT_EQ(f.cid(), root);
  client_->GetRootFid(&f);
  EXPECT_EQ(lookups(), 1u) << "the new time is kept";
  QuorClient::PutClient(noCache);
  QuorClient::PutClient(client_);
  client_ = nullptr;
  Clock::Install(nullptr);
}

// Threads that find the root container expired at once each refresh it
// without racing on what the client remembers (run under the thread
// sanitizer to see a race), and all get the root.
TEST_F(RequestsTest, TheRootFidIsRefreshedFromManyThreadsAtOnce) {
  Watchdog dog(120, "root fid threads");
  FakeClock clock;
  Clock::Install(&clock);
  SetExpireCidCacheInSecs(43200);
  StartAndConnect(1);
  const uint32_t root = client_->rootCid();
  clock.StepWallMs(int64_t(43201) * 1000);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        FidMsg f;
        client_->GetRootFid(&f);
        if (f.cid() == root) ++right;
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(right.load(), 80);
  EXPECT_EQ(client_->rootCid(), root);
  QuorClient::PutClient(client_);
  client_ = nullptr;
  Clock::Install(nullptr);
}

TEST_F(RequestsTest, MountPointsOfMountedVolumesAndMinus2ForOthers) {
  Watchdog dog(120, "mount points");
  StartAndConnect(1);
  testcluster::VolumeEntry root;
  ASSERT_TRUE(tc_->model().GetVolume("quor.cluster.root", &root));
  uint32_t vid = 0;
  ASSERT_EQ(tc_->model().CreateVolume("vol.unmounted", {0}, 0, &vid, nullptr), 0);
  testcluster::VolumeEntry v;
  ASSERT_TRUE(tc_->model().GetVolumeById(vid, &v));
  v.mounted = false;
  ASSERT_EQ(tc_->model().UpdateVolume(v), 0);
  FidMsg at;
  bool isRoot = false;
  ASSERT_EQ(cache().GetVolumeMountPoint(root.id, &at, &isRoot), 0);
  EXPECT_TRUE(isRoot);
  EXPECT_EQ(at.cid(), root.mountDirFid.cid);
  EXPECT_EQ(at.cinum(), root.mountDirFid.cinum);
  FidMsg untouched;
  untouched.set_cid(77);
  isRoot = true;
  EXPECT_EQ(cache().GetVolumeMountPoint(vid, &untouched, &isRoot), -2);
  EXPECT_EQ(untouched.cid(), 77u);
  EXPECT_EQ(cache().GetVolumeMountPoint(987654, &untouched, &isRoot), ENOENT);
}

TEST_F(RequestsTest, ClusterInformationGivesCapacityInBytesAndTheZooKeeperString) {
  Watchdog dog(120, "cluster info");
  StartAndConnect(1);
  testcluster::ClusterFacts facts = tc_->model().MeasuredFacts();
  uint64_t capacity = 1, used = 2;
  cache().getDiskStatus(&capacity, &used);
  EXPECT_EQ(capacity, facts.capacityMB << 20);
  EXPECT_EQ(used, facts.usedMB << 20);
  char *zk = client_->CopyZkConnectString();
  ASSERT_NE(zk, nullptr) << "the set-up's root lookup asked for it";
  EXPECT_STREQ(zk, facts.zkConnectString.c_str());
  free(zk);
  EXPECT_EQ(cache().myTopology(), facts.clientTopology);
  // A request that ends with a failure leaves the caller's values alone.
  tc_->faults().AnswerStatus(Cldb(0), CldbProgramId, cldb::ClusterInfoProc, EPERM);
  capacity = uint64_t(-1);
  cache().getDiskStatus(&capacity, nullptr);
  EXPECT_EQ(capacity, uint64_t(-1));
}

TEST_F(RequestsTest, SnapshotsAreRemovedWithTheCallersCredentials) {
  Watchdog dog(120, "snapshots");
  StartAndConnect(1);
  testcluster::SnapshotEntry s;
  s.id = 71;
  s.name = "snap";
  s.volumeId = 1;
  ASSERT_EQ(tc_->model().AddSnapshot(s), 0);
  CredentialsMsg creds;
  creds.set_uid(4321);
  EXPECT_EQ(cache().DeleteSnapshot(71, creds), 0);
  EXPECT_FALSE(tc_->model().HasSnapshot(71));
  EXPECT_EQ(cache().DeleteSnapshot(71, creds), ENOENT);
}

}  // namespace
}  // namespace fs
}  // namespace quor
