// Failover of a soft-mount client (the C API's kind) across three cluster
// directories, and the errors a caller sees when no server can be reached
// or a server closes its connection: driven by the test cluster's master
// switch, server stops and fault rules.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/common/clock.h"
#include "tests/client/cluster/cluster_support.h"

namespace quor {
namespace fs {
namespace {

using testing::CldbAddresses;
using testing::Cldb;
using testing::ClusterOptions;
using testing::Connect;
using testing::FileServer;
using testing::RecordingSleeper;
using testing::RootFid;
using testing::TestCluster;
using testing::Watchdog;

// Every entry reaches every slot, each about equally often. The bound is
// far outside chance (the seed is fixed anyway): a shuffle that never puts
// some entry at some slot, or favours one, misses it by a mile.
TEST(CldbShuffle, EveryServerReachesEverySlotAboutEquallyOften) {
  for (int m : {2, 3, 4, 7}) {
    SCOPED_TRACE(m);
    const int runs = 21000 * m;
    std::minstd_rand rng(20240611);
    std::vector<std::vector<int>> at(size_t(m), std::vector<int>(size_t(m), 0));
    RpcBinding *tags[CidCache::CldbTabSz];
    for (int r = 0; r < runs; ++r) {
      for (int i = 0; i < m; ++i) tags[i] = reinterpret_cast<RpcBinding *>(uintptr_t(i + 1));
      ShuffleCldbSlots(tags, m, &rng);
      for (int slot = 0; slot < m; ++slot) ++at[size_t(reinterpret_cast<uintptr_t>(tags[slot]) - 1)][size_t(slot)];
    }
    const double expect = double(runs) / m;
    for (int e = 0; e < m; ++e)
      for (int slot = 0; slot < m; ++slot)
        EXPECT_NEAR(at[size_t(e)][size_t(slot)], expect, expect * 0.1) << "server " << e << " at slot " << slot;
  }
}

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override { DisableHardMount(false); }
  void TearDown() override {
    if (client_) QuorClient::PutClient(client_);
    DisableHardMount(false);
  }
  // A cluster of 3 directories (master `master`) and `fileservers` file
  // servers, and a soft-mount client of it.
  void StartSoft(int master, int fileservers = 1) {
    ClusterOptions o;
    o.cldbs = 3;
    o.fileservers = fileservers;
    tc_.reset(new TestCluster(o));
    ASSERT_EQ(tc_->Start(), 0);
    tc_->SetMasterCldb(master);
    DisableHardMount(true);
    client_ = Connect(*tc_);
    ASSERT_NE(client_, nullptr);
    ASSERT_FALSE(client_->cidCache().hardMount());
  }
  // A fresh lookup of the root container: its server's binding or null.
  RpcBinding *LookUpRoot() {
    client_->cidCache().RemoveEntryForCid(client_->rootCid());
    int slot = 0;
    return client_->cidCache().GetBinding(client_->rootCid(), false, &slot);
  }

  Watchdog dog_{120, "failover"};
  RecordingSleeper sleeper_;
  std::unique_ptr<TestCluster> tc_;
  QuorClient *client_ = nullptr;
};

// Whichever slot the refreshed list gives the master, a soft client's
// container lookup asks the other directories before it gives up, and
// without sleeping between them.
TEST_F(FailoverTest, ASoftLookupFindsTheMasterInAnySlot) {
  for (int master : {0, 1, 2}) {
    SCOPED_TRACE(master);
    StartSoft(master);
    for (int i = 0; i < 5; ++i) EXPECT_NE(LookUpRoot(), nullptr) << "lookup " << i;
    EXPECT_EQ(tc_->Calls(Cldb(master), CldbProgramId, cldb::ContainerLookupProc), 5u);
    EXPECT_TRUE(sleeper_.Sleeps().empty());
    QuorClient::PutClient(client_);
    client_ = nullptr;
  }
}

// After a round in which every directory failed, the next lookup is not
// stopped at the first non-master by what that round left behind.
TEST_F(FailoverTest, AFailedRoundDoesNotStopTheNextLookupEarly) {
  StartSoft(1);
  for (int i = 0; i < 3; ++i) tc_->StopServer(Cldb(i));
  EXPECT_EQ(LookUpRoot(), nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tc_->RestartServer(Cldb(i)), 0);
  tc_->SetMasterCldb(1);
  for (int i = 0; i < 3; ++i) EXPECT_NE(LookUpRoot(), nullptr) << "lookup " << i;
}

// The failure report of an update goes on to the master directory, so the
// update can reach the container's other servers.
TEST_F(FailoverTest, ASoftFailureReportReachesTheMasterDirectory) {
  for (int master : {0, 1, 2}) {
    SCOPED_TRACE(master);
    StartSoft(master, 3);
    int slot = 0;
    RpcBinding *b = client_->cidCache().GetBinding(client_->rootCid(), true, &slot);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(client_->cidCache().ReportNodeFailure(client_->rootCid(), b, slot), 0);
    EXPECT_EQ(tc_->Calls(Cldb(master), CldbProgramId, cldb::ContainerOnFileServerFailProc), 1u);
    QuorClient::PutClient(client_);
    client_ = nullptr;
  }
}

// Clients set up in the same second do not all ask the same directory
// first: the shuffle of the list is not seeded with the time. (With 60
// clients a directory never first has a chance of 3 * (2/3)^60.)
TEST_F(FailoverTest, ClientsSetUpInTheSameSecondGetTheirOwnOrderOfDirectories) {
  ClusterOptions o;
  o.cldbs = 3;
  tc_.reset(new TestCluster(o));
  ASSERT_EQ(tc_->Start(), 0);
  std::map<uint16_t, int> first;
  {
    FakeClock clock;  // the wall clock stands still
    Clock::Install(&clock);
    for (int i = 0; i < 60; ++i) {
      QuorClient *c = Connect(*tc_);
      EXPECT_NE(c, nullptr);
      if (!c) break;
      ++first[testing::PortOf(c->cidCache().CldbBinding(0))];
      QuorClient::PutClient(c);
    }
    Clock::Install(nullptr);
  }
  for (int i = 0; i < 3; ++i) EXPECT_GT(first[tc_->Port(Cldb(i))], 0) << "directory " << i << " never first";
}

// With no directory answering, a request whose container has no known
// server says the server cannot be reached: never ENOENT (a caller would
// take the file for missing and make it again) and never -1 or -2.
TEST_F(FailoverTest, NoServerForAContainerIsUnreachableNotMissing) {
  StartSoft(0);
  for (int i = 0; i < 3; ++i) tc_->StopServer(Cldb(i));
  client_->cidCache().RemoveEntryForCid(client_->rootCid());
  QuorClntFileAttr attr;
  EXPECT_EQ(client_->GetAttr(RootFid(client_->rootCid()), &attr, nullptr), kErrNoServer);
  client_->cidCache().RemoveEntryForCid(client_->rootCid());
  std::vector<uint8_t> buf(100);
  iovec iov{buf.data(), buf.size()};
  bool eof = false;
  uint64_t local = 0;
  FidMsg dir = RootFid(client_->rootCid());
  EXPECT_EQ(client_->ReadRPC(nullptr, 0, 100, 100, 1, &iov, &eof, nullptr, &local, &dir, "f", 0, nullptr),
            -kErrNoServer);
}

// Forgets every container the cluster has, so the next request looks it up.
void ForgetContainers(TestCluster &tc, QuorClient *c) {
  for (const testcluster::ContainerEntry &e : tc.model().Containers()) c->cidCache().RemoveEntryForCid(e.cid);
}

// The same through the C API: the caller's errno.
TEST_F(FailoverTest, TheCApiReportsAnUnreachableServerAsSuch) {
  ClusterOptions o;
  o.cldbs = 3;
  o.fileservers = 1;
  tc_.reset(new TestCluster(o));
  ASSERT_EQ(tc_->Start(), 0);
  testing::ScopedEnv env("QUOR_HOME", tc_->Home().c_str());
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr) << errno;
  QuorClient *c = reinterpret_cast<QuorClient *>(fs);
  const std::string data(20000, 'x');
  hdfsFile w = hdfsOpenFile(fs, "/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr) << errno;
  ASSERT_EQ(hdfsWrite(fs, w, data.data(), tSize(data.size())), tSize(data.size()));
  ASSERT_EQ(hdfsCloseFile(fs, w), 0);
  ASSERT_EQ(hdfsCreateDirectory(fs, "/d"), 0);
  hdfsFile r = hdfsOpenFile(fs, "/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr) << errno;

  for (int i = 0; i < 3; ++i) tc_->StopServer(Cldb(i));
  ForgetContainers(*tc_, c);
  char buf[100];
  errno = 0;
  EXPECT_EQ(hdfsRead(fs, r, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EHOSTUNREACH) << "read";
  ForgetContainers(*tc_, c);
  errno = 0;
  EXPECT_EQ(hdfsGetPathInfo(fs, "/d"), nullptr);
  EXPECT_EQ(errno, EHOSTUNREACH) << "stat";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tc_->RestartServer(Cldb(i)), 0);
  hdfsCloseFile(fs, r);
}

// A server that closes the connection instead of answering: the call fails
// with a reset, not with 1 (which callers read as EPERM).
TEST_F(FailoverTest, ACallCutOffByAClosedConnectionFailsWithReset) {
  StartSoft(0);
  int slot = 0;
  RpcBinding *b = client_->cidCache().GetBinding(client_->rootCid(), false, &slot);
  ASSERT_NE(b, nullptr);
  GetattrRequest req;
  *req.mutable_node() = RootFid(client_->rootCid());
  client_->AddCredentials(req.mutable_creds(), nullptr, nullptr);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    tc_->faults().CloseConnection(FileServer(0), FileServerProgramId, GetattrProc);
    GetattrResponse resp;
    EXPECT_EQ(RpcThr::SendRequest(b, FileServerProgramId, GetattrProc, &req, 0, nullptr, &resp, 0, nullptr, nullptr,
                                  nullptr),
              ECONNRESET);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
