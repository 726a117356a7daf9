// The in-process test cluster over the real transport: a raw caller of this
// process sends cluster-directory and file-server requests to the servers'
// ports and checks the answers against the model, the fault rules, the call
// counters, the master roles and stopping and restarting servers.
#include "tests/testcluster/clustertest.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "testcluster/listenports.h"
#include "testcluster/testcluster.h"
#include "testcluster/wire.h"
#include "tests/support/rawpeer.h"

namespace quor {
namespace testcluster {
namespace {

namespace cldb = fs::cldb;
using test::BindTo;
using test::Call;
using test::kLoopback;
using test::Watchdog;

constexpr uint32_t kCldbProg = fs::CldbProgramId;
constexpr uint32_t kFsProg = fs::FileServerProgramId;

// The call timer moves only when a test moves this clock, so a dropped reply
// is seen as a time-out without waiting for one.
fs::FakeClock *TheClock() {
  static fs::FakeClock *clock = new fs::FakeClock();  // read by the RPC threads until exit
  return clock;
}
// googletest runs the SetUp of a global environment before the first test, so the fake clock is in
// place before any cluster here starts.
class FakeClockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { fs::Clock::Install(TheClock()); }
};
::testing::Environment *const kClockEnv = ::testing::AddGlobalTestEnvironment(new FakeClockEnvironment);

ServerRef Cldb(int i) { return {ServerRef::Cldb, i}; }
ServerRef Fs(int i) { return {ServerRef::FileServer, i}; }

// Asks the cluster for the port on each call, so callers name a server by its role and index and
// never keep a port of their own.
fs::RpcBinding *To(const TestCluster &c, ServerRef s) { return BindTo(kLoopback, c.Port(s)); }

// Reads the id from the model without a wire call, so it adds nothing to the call counters. The
// check is an EXPECT because a function that returns a value cannot use ASSERT.
uint32_t RootCid(TestCluster &c) {
  VolumeEntry v;
  EXPECT_TRUE(c.model().GetVolume(kRootVolumeName, &v));
  return v.rootCid;
}

// The port of the first address of a server record (fs::Server; the RPC
// layer's Server() hides the class name here).
template <typename ServerMsg>
uint16_t PortOf(const ServerMsg &s) { return s.ips_size() ? uint16_t(s.ips(0).port()) : 0; }

// Keeps two kinds of failure apart: *err gets the result of the transport, and the return value is
// the server's status, or -1 when no answer came. A caller that passes no err still sees a
// transport failure, since -1 equals none of the expected statuses.
int ClusterInfoStatus(TestCluster &c, ServerRef s, int *err = nullptr) {
  cldb::ClusterInfoRequest req;
  cldb::ClusterInfoResponse resp;
  int e = Call(To(c, s), kCldbProg, cldb::ClusterInfoProc, req, &resp);
  if (err) *err = e;
  return e == 0 ? resp.status() : -1;
}

// ---- the cluster directory answers from the model ------------------------------------------

TEST(TestClusterCldb, AnswersEachProcedureFromTheModel) {
  // Declared before the cluster and therefore destroyed after it, so its lifetime spans the
  // cluster's start and its teardown as well as the calls.
  Watchdog dog(60);
  ClusterOptions o;
  o.cldbs = 2;
  // The root container is expected on servers 0 to 2, so a fourth server gives the second volume a
  // place that the root container does not use.
  o.fileservers = 4;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  uint32_t root = RootCid(c);
  uint32_t volId = 0, dataCid = 0;
  // The replicas are on servers 3 and 1, in that order, with server 1 as master. Since the master
  // is not the first replica, an answer that mixes up list order and master role fails the checks
  // below.
  ASSERT_EQ(c.model().CreateVolume("projects", {3, 1}, 1, &volId, &dataCid), 0);
  ASSERT_EQ(c.model().AddSnapshot({77, "snap", volId}), 0);
  // These values are set after the start, so the answers below show that the servers read the
  // model at the time of a call and not a copy taken when they started.
  ClusterFacts facts;
  facts.capacityMB = 5000;
  facts.usedMB = 3;
  facts.zkConnectString = "zk.example:5181";
  facts.clientTopology = "/rack9/client";
  c.model().SetFacts(facts);

  // One row of the table. Messages are handled through MessageLite so that one loop can drive
  // procedures of different types. The check casts the response back without a test at run time,
  // so it must name the same type as the response factory of its row.
  struct Case {
    const char *name;
    uint32_t proc;
    std::function<std::unique_ptr<google::protobuf::MessageLite>()> request;
    std::function<std::unique_ptr<google::protobuf::MessageLite>()> response;
    std::function<void(const google::protobuf::MessageLite &)> check;
  };
  // Returns a factory and not a message. The ids are captured by value because the factory runs
  // long after this call's parameter is gone.
  auto lookup = [](std::vector<uint32_t> cids) {
    return [cids] {
      auto r = std::make_unique<cldb::ContainerLookupRequest>();
      for (uint32_t cid : cids) r->add_containerid(int32_t(cid));
      return std::unique_ptr<google::protobuf::MessageLite>(std::move(r));
    };
  };
  // With all set, the request asks for three extras: the directory addresses, the ZooKeeper string
  // and the client topology. Without it those fields stay unset, and the answer must leave the
  // extras out.
  auto rootLookup = [](const char *name, bool all) {
    return [name, all] {
      auto r = std::make_unique<cldb::ContainerRootLookupRequest>();
      r->set_rootpath(name);
      if (all) {
        r->set_wantcldbips(true);
        r->set_needzkinfo(true);
        r->set_wantclienttopo(true);
      }
      return std::unique_ptr<google::protobuf::MessageLite>(std::move(r));
    };
  };
  // The pointer only carries the message type into the lambda. Callers pass null and it is never
  // dereferenced.
  auto make = [](auto *proto) {
    using M = std::remove_pointer_t<decltype(proto)>;
    return [] { return std::unique_ptr<google::protobuf::MessageLite>(new M()); };
  };
  auto volProps = [](uint32_t id) {
    return [id] {
      auto r = std::make_unique<cldb::VolumePropertiesLookupRequest>();
      r->set_volumeid(int32_t(id));
      return std::unique_ptr<google::protobuf::MessageLite>(std::move(r));
    };
  };
  auto snapRemove = [](uint32_t id) {
    return [id] {
      auto r = std::make_unique<cldb::SnapshotRemoveRequest>();
      r->set_snapshotid(int32_t(id));
      return std::unique_ptr<google::protobuf::MessageLite>(std::move(r));
    };
  };
  using LookupResp = cldb::ContainerLookupResponse;
  using RootResp = cldb::ContainerRootLookupResponse;
  // Read once after the start and captured by reference in the checks, which all run inside this
  // test. The index in the list is the index of the file server.
  std::vector<uint16_t> fsPorts;
  for (int i = 0; i < 4; ++i) fsPorts.push_back(c.Port(Fs(i)));
  std::vector<uint16_t> cldbPorts = {c.Port(Cldb(0)), c.Port(Cldb(1))};

  // The rows share one cluster and run in this order. The order matters for the two snapshot rows:
  // the first removes snapshot 77 and the second must find it gone.
  std::vector<Case> cases = {
      {"lookup of the root container lists its replicas in order and its master", cldb::ContainerLookupProc,
       lookup({root}), make((LookupResp *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         auto &r = static_cast<const LookupResp &>(m);
         // An ASSERT in a check returns from that check only, which here protects the indexed
         // reads below; the loop then goes on to the next row.
         ASSERT_EQ(r.status(), 0);
         ASSERT_EQ(r.containers_size(), 1);
         const cldb::ContainerInfo &ci = r.containers(0);
         EXPECT_EQ(uint32_t(ci.containerid()), root);
         ASSERT_EQ(ci.aservers_size(), 3);
         for (int i = 0; i < 3; ++i) EXPECT_EQ(PortOf(ci.aservers(i)), fsPorts[size_t(i)]);
         EXPECT_EQ(uint32_t(ci.aservers(0).ips(0).host()), kLoopback);
         EXPECT_EQ(PortOf(ci.mserver()), fsPorts[0]);
       }},
      {"lookup of two containers answers both in the asked order", cldb::ContainerLookupProc, lookup({dataCid, root}),
       make((LookupResp *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         auto &r = static_cast<const LookupResp &>(m);
         ASSERT_EQ(r.status(), 0);
         ASSERT_EQ(r.containers_size(), 2);
         // The request names the container of the later volume first, so an answer sorted by
         // creation would fail here.
         EXPECT_EQ(uint32_t(r.containers(0).containerid()), dataCid);
         EXPECT_EQ(uint32_t(r.containers(1).containerid()), root);
         ASSERT_EQ(r.containers(0).aservers_size(), 2);
         // Server 3 is the first replica while server 1 is the master, as the volume was created
         // above.
         EXPECT_EQ(PortOf(r.containers(0).aservers(0)), fsPorts[3]);
         EXPECT_EQ(PortOf(r.containers(0).mserver()), fsPorts[1]);
       }},
      {"lookup of an unknown container is status 2", cldb::ContainerLookupProc, lookup({999999}),
       make((LookupResp *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         auto &r = static_cast<const LookupResp &>(m);
         // The miss is reported in the message status (ENOENT is 2), while the call itself
         // succeeds at the transport.
         EXPECT_EQ(r.status(), ENOENT);
         EXPECT_EQ(r.containers_size(), 0);
       }},
      {"root lookup of the root volume with everything asked for", cldb::ContainerRootLookupProc,
       rootLookup(kRootVolumeName, true), make((RootResp *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         auto &r = static_cast<const RootResp &>(m);
         ASSERT_EQ(r.status(), 0);
         EXPECT_EQ(uint32_t(r.container().containerid()), root);
         EXPECT_EQ(r.container().aservers_size(), 3);
         EXPECT_EQ(r.zkconnectstring(), "zk.example:5181");
         EXPECT_EQ(r.clienttopo(), "/rack9/client");
         // Both directory servers are listed, in index order, although only server 0 was asked.
         ASSERT_EQ(r.ipports_size(), 2);
         for (int i = 0; i < 2; ++i) {
           EXPECT_EQ(uint16_t(r.ipports(i).port()), cldbPorts[size_t(i)]);
           ASSERT_EQ(r.ipports(i).hosts_size(), 1);
           EXPECT_EQ(uint32_t(r.ipports(i).hosts(0)), kLoopback);
         }
       }},
      {"root lookup without the extras leaves them out", cldb::ContainerRootLookupProc, rootLookup("projects", false),
       make((RootResp *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         auto &r = static_cast<const RootResp &>(m);
         ASSERT_EQ(r.status(), 0);
         EXPECT_EQ(uint32_t(r.container().containerid()), dataCid);
         // Tests presence and not content, so an extra that was sent empty would fail too.
         EXPECT_FALSE(r.has_zkconnectstring());
         EXPECT_FALSE(r.has_clienttopo());
         EXPECT_EQ(r.ipports_size(), 0);
       }},
      {"root lookup of an unknown volume is status 2", cldb::ContainerRootLookupProc, rootLookup("nosuch", true),
       make((RootResp *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         EXPECT_EQ(static_cast<const RootResp &>(m).status(), ENOENT);
       }},
      {"volume properties of the root volume", cldb::VolumePropertiesLookupProc, volProps(1),
       make((cldb::VolumePropertiesLookupResponse *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         auto &r = static_cast<const cldb::VolumePropertiesLookupResponse &>(m);
         ASSERT_EQ(r.status(), 0);
         EXPECT_EQ(r.volproperties().volumename(), kRootVolumeName);
         EXPECT_TRUE(r.volproperties().mounted());
         // The root volume is mounted on its own root container, so both ids in this answer are
         // the same.
         EXPECT_EQ(r.volproperties().mountdirfid().cid(), root);
         EXPECT_EQ(uint32_t(r.volproperties().rootcontainerid()), root);
       }},
      {"volume properties of an unknown volume is status 2", cldb::VolumePropertiesLookupProc, volProps(4242),
       make((cldb::VolumePropertiesLookupResponse *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         EXPECT_EQ(static_cast<const cldb::VolumePropertiesLookupResponse &>(m).status(), ENOENT);
       }},
      {"removing a snapshot", cldb::SnapshotRemoveProc, snapRemove(77),
       make((cldb::SnapshotRemoveResponse *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         EXPECT_EQ(static_cast<const cldb::SnapshotRemoveResponse &>(m).status(), 0);
         // Looks into the model as well, so a server that answered 0 without removing anything
         // would be noticed.
         EXPECT_FALSE(c.model().HasSnapshot(77));
       }},
      {"removing it again is status 2", cldb::SnapshotRemoveProc, snapRemove(77),
       make((cldb::SnapshotRemoveResponse *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         EXPECT_EQ(static_cast<const cldb::SnapshotRemoveResponse &>(m).status(), ENOENT);
       }},
      {"cluster information", cldb::ClusterInfoProc, make((cldb::ClusterInfoRequest *)nullptr),
       make((cldb::ClusterInfoResponse *)nullptr),
       [&](const google::protobuf::MessageLite &m) {
         auto &r = static_cast<const cldb::ClusterInfoResponse &>(m);
         ASSERT_EQ(r.status(), 0);
         EXPECT_EQ(r.clustercapacitysizemb(), 5000u);
         EXPECT_EQ(r.clusteroccupiedsizemb(), 3u);
         // This number is not among the facts set above: it is the count of file servers that are
         // up, and none of the four was stopped.
         EXPECT_EQ(r.clusternumlivefileservers(), 4u);
         EXPECT_EQ(r.zkconnectstring(), "zk.example:5181");
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    auto req = k.request();
    auto resp = k.response();
    // The requests go to server 0, the master after a start. A transport failure ends the whole
    // test here, as there would be no answer to check.
    ASSERT_EQ(Call(To(c, Cldb(0)), kCldbProg, k.proc, *req, resp.get()), 0);
    k.check(*resp);
  }
}

TEST(TestClusterCldb, RefusesWhatItDoesNotServe) {
  Watchdog dog(60);
  TestCluster c(ClusterOptions{});
  ASSERT_EQ(c.Start(), 0);
  struct Case {
    const char *name;
    uint32_t program;
    uint32_t proc;
  };
  const Case cases[] = {
      {"the server key on a plain cluster", kCldbProg, cldb::GetServerKeyProc},
      {"a procedure the directory does not serve", kCldbProg, cldb::VolumeCreateProc},
      {"the file-server program on a directory port", kFsProg, fs::GetattrProc},
  };
  // One request type serves all three rows, because the refusal is expected from the program and
  // procedure numbers. It comes back as the transport's result, so the response stays unread.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    cldb::GetServerKeyRequest req;
    cldb::GetServerKeyResponse resp;
    EXPECT_EQ(Call(To(c, Cldb(0)), k.program, k.proc, req, &resp), ENOSYS);
    // Refused calls are counted too. Each pair of program and procedure occurs in one row only, so
    // the count is exactly 1.
    EXPECT_EQ(c.Calls(Cldb(0), k.program, k.proc), 1u);
  }
  // A request that does not parse is answered, with 22.
  cldb::ContainerRootLookupRequest noName;
  cldb::ContainerRootLookupResponse resp;
  // The path is left unset. Unlike the refusals above, this call succeeds at the transport and the
  // error, EINVAL (22), is in the status of the answer.
  ASSERT_EQ(Call(To(c, Cldb(0)), kCldbProg, cldb::ContainerRootLookupProc, noName, &resp), 0);
  EXPECT_EQ(resp.status(), EINVAL);
}

TEST(TestClusterCldb, FailureReportMovesTheMasterOnlyOffAServerThatIsDown) {
  Watchdog dog(60);
  ClusterOptions o;
  o.fileservers = 3;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  uint32_t root = RootCid(c);
  // Reports a server in the way the protocol names it, by host and port. The request always goes
  // to directory server 0, and the result is the transport's, with the status left in *resp.
  auto report = [&](int fsIndex, cldb::ContainerOnFileServerFailResponse *resp) {
    cldb::ContainerOnFileServerFailRequest req;
    req.set_containerid(int32_t(root));
    req.mutable_fileserver()->set_host(int32_t(kLoopback));
    req.mutable_fileserver()->set_port(int32_t(c.Port(Fs(fsIndex))));
    return Call(To(c, Cldb(0)), kCldbProg, cldb::ContainerOnFileServerFailProc, req, resp);
  };
  // The master still answers: nothing changes.
  cldb::ContainerOnFileServerFailResponse resp;
  // Server 0 is still up, so a report alone must not move the master or shorten the list of three.
  ASSERT_EQ(report(0, &resp), 0);
  ASSERT_EQ(resp.status(), 0);
  EXPECT_EQ(PortOf(resp.container().mserver()), c.Port(Fs(0)));
  EXPECT_EQ(resp.container().aservers_size(), 3);
  // Down: the next replica takes over and the failed one leaves the list.
  c.StopServer(Fs(0));
  // Cleared so that the checks below cannot be met by what the first report left behind.
  resp.Clear();
  ASSERT_EQ(report(0, &resp), 0);
  ASSERT_EQ(resp.status(), 0);
  EXPECT_EQ(PortOf(resp.container().mserver()), c.Port(Fs(1)));
  // Three replicas minus the failed one leaves servers 1 and 2, with the new master in front.
  ASSERT_EQ(resp.container().aservers_size(), 2);
  EXPECT_EQ(PortOf(resp.container().aservers(0)), c.Port(Fs(1)));
  ContainerEntry now;
  ASSERT_TRUE(c.model().GetContainer(root, &now));
  // The model holds the change itself, as a server index, so later lookups see the new master too
  // and not only this answer.
  EXPECT_EQ(now.master, 1);
  // An unknown container.
  cldb::ContainerOnFileServerFailRequest req;
  req.set_containerid(123456);
  req.mutable_fileserver()->set_host(int32_t(kLoopback));
  // No server of the cluster listens on port 1, yet the expected status is about the unknown
  // container.
  req.mutable_fileserver()->set_port(1);
  resp.Clear();
  ASSERT_EQ(Call(To(c, Cldb(0)), kCldbProg, cldb::ContainerOnFileServerFailProc, req, &resp), 0);
  EXPECT_EQ(resp.status(), ENOENT);
}

// ---- master roles -------------------------------------------------------------------------------

TEST(TestClusterCldb, OnlyTheMasterAnswersAndAPromotedOneAnswers3First) {
  Watchdog dog(60);
  ClusterOptions o;
  o.cldbs = 3;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  EXPECT_EQ(c.MasterCldb(), 0);
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(0)), 0);
  // The call reaches a server that runs and answers, so the transport gives 0 and the role shows
  // only in the status.
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(1)), 30);
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(2)), 30);
  // Non-masters answer 30 to the lookups too.
  cldb::ContainerLookupRequest lk;
  lk.add_containerid(int32_t(RootCid(c)));
  cldb::ContainerLookupResponse lr;
  ASSERT_EQ(Call(To(c, Cldb(2)), kCldbProg, cldb::ContainerLookupProc, lk, &lr), 0);
  EXPECT_EQ(lr.status(), 30);
  EXPECT_EQ(lr.containers_size(), 0);

  // This change takes effect at once: server 2 answers 0 on its first call, in contrast to the
  // promotion below.
  c.SetMasterCldb(2);
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(0)), 30);
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(2)), 0);

  // Server 1 becomes master but answers ESRCH (3) to its next two calls. The call to it below uses
  // up the first, the call to server 0 uses up none, the next to server 1 uses up the second, and
  // the one after that gets 0.
  c.PromoteCldb(1, 2);
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(2)), 30);
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(1)), ESRCH);
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(0)), 30);  // other servers' calls do not count down
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(1)), ESRCH);
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(1)), 0);
  lr.Clear();
  // The count belongs to the server and not to a procedure: once used up by cluster information
  // calls, the first lookup is answered as well.
  ASSERT_EQ(Call(To(c, Cldb(1)), kCldbProg, cldb::ContainerLookupProc, lk, &lr), 0);
  EXPECT_EQ(lr.status(), 0);
  EXPECT_EQ(lr.containers_size(), 1);
}

// ---- the file server ----------------------------------------------------------------------------

TEST(TestClusterFileServer, AttributesOfVolumeRootsAndRootFidsOfItsContainers) {
  Watchdog dog(60);
  ClusterOptions o;
  // With four servers, number 3 runs but does not hold the root container, which the ENODEV rows
  // need.
  o.fileservers = 4;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  uint32_t root = RootCid(c);
  // One row for either of two procedures. A GetRoot row uses only the container id of fid, so the
  // zeros in its other two fields are never sent.
  struct Case {
    const char *name;
    int fs;
    uint32_t proc;
    Fid fid;  // Getattr: the fid; GetRoot: fid.cid
    int status;
  };
  const Case cases[] = {
      {"attributes of the root directory on the master", 0, fs::GetattrProc, {root, kRootCinum, kRootUniq}, 0},
      {"attributes of the root directory on a replica", 2, fs::GetattrProc, {root, kRootCinum, kRootUniq}, 0},
      {"the fourth server does not hold the root container", 3, fs::GetattrProc, {root, kRootCinum, kRootUniq},
       ENODEV},
      {"an inode the container does not have", 1, fs::GetattrProc, {root, 4242, 7}, ENOENT},
      {"an unknown container", 0, fs::GetattrProc, {424242, kRootCinum, kRootUniq}, ENODEV},
      {"the root fid of the root container", 1, fs::GetRootProc, {root, 0, 0}, 0},
      {"the root fid of a container the server does not hold", 3, fs::GetRootProc, {root, 0, 0}, ENODEV},
  };
  // The status tells two misses apart: ENODEV when the asked server does not hold the container,
  // whether or not it exists elsewhere, and ENOENT when it holds the container but not the inode.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    if (k.proc == fs::GetattrProc) {
      fs::GetattrRequest req;
      req.mutable_node()->set_cid(k.fid.cid);
      req.mutable_node()->set_cinum(k.fid.cinum);
      req.mutable_node()->set_uniq(k.fid.uniq);
      fs::GetattrResponse resp;
      ASSERT_EQ(Call(To(c, Fs(k.fs)), kFsProg, k.proc, req, &resp), 0);
      EXPECT_EQ(resp.status(), k.status);
      if (k.status == 0) {
        EXPECT_EQ(resp.attr().type(), fs::FTDirectory);
        EXPECT_EQ(resp.attr().mode(), 0755u);
        // The expected owner is the user who runs the test, so the check does not depend on the
        // account.
        EXPECT_EQ(resp.attr().uid(), uint32_t(getuid()));
      }
    } else {
      fs::GetRootRequest req;
      req.set_cid(k.fid.cid);
      fs::GetRootResponse resp;
      ASSERT_EQ(Call(To(c, Fs(k.fs)), kFsProg, k.proc, req, &resp), 0);
      EXPECT_EQ(resp.status(), k.status);
      if (k.status == 0) {
        // The request carried only the container id, so the inode and uniq numbers in the answer
        // come from the server.
        EXPECT_EQ(resp.fid().cid(), root);
        EXPECT_EQ(resp.fid().cinum(), kRootCinum);
        EXPECT_EQ(resp.fid().uniq(), kRootUniq);
      }
    }
  }
  // The model decides: moving the container off a server is seen at once.
  ASSERT_EQ(c.model().SetReplicas(root, {3}, 3), 0);
  fs::GetRootRequest req;
  req.set_cid(root);
  fs::GetRootResponse resp;
  ASSERT_EQ(Call(To(c, Fs(0)), kFsProg, fs::GetRootProc, req, &resp), 0);
  EXPECT_EQ(resp.status(), ENODEV);
  resp.Clear();
  ASSERT_EQ(Call(To(c, Fs(3)), kFsProg, fs::GetRootProc, req, &resp), 0);
  EXPECT_EQ(resp.status(), 0);
}

// ---- faults ---------------------------------------------------------------------------------------

// Moves the fake clock one call-timer tick at a time until `f` is ready; each
// tick wakes the RPC thread so that it runs the timer at once.
template <typename T>
T WaitTicking(std::future<T> &f) {
  // Each round waits up to 2 ms of real time and then moves the clock by 1001 ms, so a time-out of
  // 3 s is passed after three ticks (3003 ms). After 600 rounds the loop gives up ticking and
  // get() blocks, which leaves the end of a hang to the watchdog.
  for (int i = 0; i < 600 && f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready; ++i) {
    TheClock()->AdvanceMs(1001);
    // Returns only after the RPC thread has run the empty job, so the loop was awake after the
    // clock moved. The second job is queued only when the first is done.
    RunOnRpcThread([] {});
    RunOnRpcThread([] {});
  }
  return f.get();
}

TEST(TestClusterFaults, EachFaultDoesWhatItSays) {
  Watchdog dog(120);
  ClusterOptions o;
  o.cldbs = 2;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  // Counted on the fake clock, so the dropped reply below costs a few ticks and not three real
  // seconds.
  fs::RpcBinding::timeoutSeconds_.store(3);
  // One row: arm sets the rules, then one call is made per entry of transport. Both lists need the
  // same length; a status beside a failed transport result is a filler that is not compared.
  struct Case {
    const char *name;
    std::function<void(Faults &)> arm;
    std::vector<int> transport;  // per call: the transport's result
    std::vector<int> status;     // per call: the status when the transport gave 0
    int tickCall = -1;           // the call that gets no answer: move the call timer for it
  };
  // The rules take the procedure as an int, with -1 for any procedure, hence the casts below.
  const uint32_t P = cldb::ClusterInfoProc;
  const std::vector<Case> cases = {
      {"reject with kind 2", [&](Faults &f) { f.Reject(Cldb(0), kCldbProg, int(P)); }, {ENOSYS, 0}, {0, 0}},
      {"answer a status for two calls", [&](Faults &f) { f.AnswerStatus(Cldb(0), kCldbProg, int(P), 17, 2); },
       {0, 0, 0}, {17, 17, 0}},
      {"any procedure", [&](Faults &f) { f.AnswerStatus(Cldb(0), kCldbProg, -1, 5); }, {0, 0}, {5, 0}},
      {"another procedure does not match", [&](Faults &f) { f.Reject(Cldb(0), kCldbProg, cldb::ContainerLookupProc); },
       {0}, {0}},
      {"another server does not match", [&](Faults &f) { f.Reject(Cldb(1), kCldbProg, int(P)); }, {0}, {0}},
      {"for ever", [&](Faults &f) { f.AnswerStatus(Cldb(0), kCldbProg, int(P), 11, -1); }, {0, 0, 0}, {11, 11, 11}},
      {"the first rule added decides",
       [&](Faults &f) {
         // Two rules match the same call. The first is good for one call and answers 1, the second
         // then answers 2, and the third call finds both used up and gets 0.
         f.AnswerStatus(Cldb(0), kCldbProg, int(P), 1);
         f.AnswerStatus(Cldb(0), kCldbProg, int(P), 2);
       },
       {0, 0, 0}, {1, 2, 0}},
      {"a delayed reply still comes", [&](Faults &f) { f.DelayReply(Cldb(0), kCldbProg, int(P), 20); }, {0}, {0}},
      {"a dropped reply times out", [&](Faults &f) { f.DropReply(Cldb(0), kCldbProg, int(P)); }, {ETIMEDOUT, 0},
       {0, 0}, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Some rows leave rules behind, namely those that match nothing and the one that lasts for
    // ever, and these must not reach the next row.
    c.faults().Clear();
    k.arm(c.faults());
    for (size_t i = 0; i < k.transport.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      // The call blocks its thread until an answer or a time-out comes. It runs on another thread
      // so that this one is free to move the clock meanwhile.
      auto f = std::async(std::launch::async, [&] {
        int err = 0;
        int st = ClusterInfoStatus(c, Cldb(0), &err);
        return std::make_pair(err, st);
      });
      // Only the dropped reply needs the clock moved. The other calls wait with the clock at rest,
      // so the call timer cannot end them by mistake.
      auto r = int(i) == k.tickCall ? WaitTicking(f) : f.get();
      EXPECT_EQ(r.first, k.transport[i]);
      // Without an answer the status is just the -1 of ClusterInfoStatus, which says nothing about
      // the rule.
      if (r.first == 0) {
        EXPECT_EQ(r.second, k.status[i]);
      }
    }
  }
  c.faults().Clear();
  // The last row used up its rule, so this checks that nothing of the table remains for a later
  // call.
  EXPECT_EQ(c.faults().NumRules(), 0);
}

TEST(TestClusterFaults, ClosingTheConnectionFailsTheCallAndTheNextOneConnectsAgain) {
  Watchdog dog(60);
  TestCluster c(ClusterOptions{});
  ASSERT_EQ(c.Start(), 0);
  // Makes sure that a connection is up, so that the rule below closes one that has already carried
  // a call.
  ASSERT_EQ(ClusterInfoStatus(c, Cldb(0)), 0);
  c.faults().CloseConnection(Cldb(0), kCldbProg, cldb::ClusterInfoProc);
  int err = 0;
  ClusterInfoStatus(c, Cldb(0), &err);
  EXPECT_NE(err, 0);
  // The clock is not moved here, so the error has to come from the closed connection itself. A
  // time-out would mean that the caller had not noticed the close.
  EXPECT_NE(err, ETIMEDOUT);
  EXPECT_EQ(ClusterInfoStatus(c, Cldb(0)), 0);
  // One call before the close, the one that was cut off and one after it. The cut-off request had
  // reached the server, and it was not sent a second time behind the test's back, which would make
  // four.
  EXPECT_EQ(c.Calls(Cldb(0), kCldbProg, cldb::ClusterInfoProc), 3u);
}

TEST(TestClusterFaults, HeldRepliesWaitForTheTest) {
  Watchdog dog(60);
  ClusterOptions o;
  o.fileservers = 2;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  uint32_t root = RootCid(c);
  // Holds the replies of two calls, one for each of the two threads below. A third call must pass
  // freely.
  c.faults().HoldReply(Cldb(0), kCldbProg, cldb::ContainerLookupProc, 2);
  auto lookup = [&] {
    cldb::ContainerLookupRequest req;
    req.add_containerid(int32_t(root));
    cldb::ContainerLookupResponse resp;
    int e = Call(To(c, Cldb(0)), kCldbProg, cldb::ContainerLookupProc, req, &resp);
    // A transport error comes back negative, so it cannot be taken for a number of containers.
    return e == 0 ? resp.containers_size() : -e;
  };
  // Each lookup blocks until its reply is released, so both need a thread other than the one that
  // releases them.
  auto first = std::async(std::launch::async, lookup);
  auto second = std::async(std::launch::async, lookup);
  // The counter shows that both requests have come in; the loop below then waits until both
  // replies are held. Without that second wait the release could come too early and find fewer
  // than two.
  ASSERT_TRUE(c.WaitForCalls(Cldb(0), kCldbProg, cldb::ContainerLookupProc, 2, 30000));
  // Both calls are in; neither has its answer.
  while (c.HeldReplies() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A wait of zero only asks for the state of the future and does not delay the test.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The answer reflects the model when the call came in.
  EXPECT_EQ(c.ReleaseHeldReplies(), 2);
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(lookup(), 1);  // the rule is used up
  EXPECT_EQ(c.HeldReplies(), 0);
}

// A rewritten reply goes out instead of the server's (message bytes and the
// data behind them, parsed or not), after the server carried the call out;
// recording keeps each reply as it went out, rewritten ones as rewritten.
TEST(TestClusterFaults, RewrittenRepliesGoOutAsGivenAndRecordingKeepsWhatWentOut) {
  Watchdog dog(60);
  ClusterOptions o;
  o.fileservers = 1;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  uint32_t root = RootCid(c);
  cldb::ContainerLookupRequest req;
  req.add_containerid(int32_t(root));
  auto lookup = [&](cldb::ContainerLookupResponse *resp) {
    return Call(To(c, Cldb(0)), kCldbProg, cldb::ContainerLookupProc, req, resp);
  };
  // The honest answer, taken before any rule is set and before recording starts. It is the measure
  // for the later answers and is not among the recorded ones.
  cldb::ContainerLookupResponse truth;
  ASSERT_EQ(lookup(&truth), 0);
  ASSERT_EQ(truth.containers_size(), 1);

  c.faults().StartRecording(8);
  // Status 2 and no containers, written out by hand: field 1 varint 2.
  c.faults().RewriteReply(Cldb(0), kCldbProg, cldb::ContainerLookupProc, std::string("\x08\x02", 2), "", 1);
  cldb::ContainerLookupResponse lie;
  // The transport gives 0 and the message parses, so the caller cannot tell this answer from one
  // the server made.
  EXPECT_EQ(lookup(&lie), 0);
  EXPECT_EQ(lie.status(), 2);
  EXPECT_EQ(lie.containers_size(), 0);
  // Bytes that are no message: the caller's parse fails.
  c.faults().RewriteReply(Cldb(0), kCldbProg, cldb::ContainerLookupProc, std::string("\xff", 1), "", 1);
  cldb::ContainerLookupResponse junk;
  // The byte 0xff announces a further varint byte that never comes, so no field can be read. The
  // reply itself arrived; the error arises when the caller parses it.
  EXPECT_EQ(lookup(&junk), EPROTO);
  cldb::ContainerLookupResponse again;
  ASSERT_EQ(lookup(&again), 0);  // the rules are used up
  // Equal bytes show that the rewritten replies changed only what was sent and left the model as
  // it was.
  EXPECT_EQ(again.SerializeAsString(), truth.SerializeAsString());
  std::vector<Faults::RecordedReply> rec = c.faults().StopRecording();
  // Recording spans three lookups: the rewritten status, the broken byte and the honest answer
  // after the rules were used up, in that order.
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0].msg, std::string("\x08\x02", 2));
  EXPECT_EQ(rec[1].msg, std::string("\xff", 1));
  EXPECT_EQ(rec[2].msg, truth.SerializeAsString());
  for (const auto &r : rec) {
    EXPECT_TRUE(r.server == Cldb(0));
    EXPECT_EQ(r.program, uint32_t(kCldbProg));
    EXPECT_EQ(r.procedure, uint32_t(cldb::ContainerLookupProc));
  }
  // The three recorded calls and the first one before them. Rewritten calls count like others.
  EXPECT_EQ(c.Calls(Cldb(0), kCldbProg, cldb::ContainerLookupProc), 4u);
  EXPECT_FALSE(c.faults().Recording());
  // A fifth lookup after the stop, so that the next check would catch a recorder that still runs.
  ASSERT_EQ(lookup(&again), 0);
  EXPECT_TRUE(c.faults().StopRecording().empty());  // nothing kept once stopped
}

// ---- counters -----------------------------------------------------------------------------------

TEST(TestClusterCounters, CountEveryRequestPerServerAndProcedure) {
  Watchdog dog(60);
  ClusterOptions o;
  o.cldbs = 2;
  o.fileservers = 2;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  // Good for one call, so of the two calls to server 1 below the first is rejected and the second
  // gets an answer.
  c.faults().Reject(Cldb(1), kCldbProg, cldb::ClusterInfoProc);
  for (int i = 0; i < 3; ++i) ClusterInfoStatus(c, Cldb(0));
  ClusterInfoStatus(c, Cldb(1));  // rejected, still counted
  ClusterInfoStatus(c, Cldb(1));  // answered 30, counted
  fs::GetRootRequest gr;
  // The container id comes from the model, which is why no lookup shows up in the counts below.
  gr.set_cid(RootCid(c));
  fs::GetRootResponse grr;
  ASSERT_EQ(Call(To(c, Fs(1)), kFsProg, fs::GetRootProc, gr, &grr), 0);

  EXPECT_EQ(c.Calls(Cldb(0), kCldbProg, cldb::ClusterInfoProc), 3u);
  EXPECT_EQ(c.Calls(Cldb(1), kCldbProg, cldb::ClusterInfoProc), 2u);
  EXPECT_EQ(c.Calls(Cldb(0), kCldbProg, cldb::ContainerLookupProc), 0u);
  EXPECT_EQ(c.Calls(Fs(1), kFsProg, fs::GetRootProc), 1u);
  EXPECT_EQ(c.Calls(Fs(0), kFsProg, fs::GetRootProc), 0u);
  // The sum over both directory servers: 3 calls to server 0 and 2 to server 1.
  EXPECT_EQ(c.TotalCalls(kCldbProg, cldb::ClusterInfoProc), 5u);
  std::vector<CallCounters::Line> lines = c.Counters();
  // One line for each server and procedure that was called: cluster information on cldb 0 and on
  // cldb 1, and the root fid on fs 1. What was never called has no line.
  ASSERT_EQ(lines.size(), 3u);
  // Directory servers come before file servers. The index is safe because the size was asserted
  // first.
  EXPECT_EQ(lines[0].server.Name(), "cldb 0");
  EXPECT_EQ(lines[2].server.Name(), "fs 1");
  c.ResetCounters();
  EXPECT_EQ(c.TotalCalls(kCldbProg, cldb::ClusterInfoProc), 0u);
  EXPECT_TRUE(c.Counters().empty());
}

// ---- stopping and restarting ------------------------------------------------------------------------

TEST(TestClusterServers, AStoppedServerClosesItsConnectionsAndComesBackOnItsPort) {
  Watchdog dog(60);
  ClusterOptions o;
  o.fileservers = 2;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  uint32_t root = RootCid(c);
  // Kept from before the stop, to compare with the port after the restart.
  uint16_t port = c.Port(Fs(0));
  fs::GetRootRequest req;
  req.set_cid(root);
  auto getRoot = [&](ServerRef s) {
    fs::GetRootResponse resp;
    int e = Call(To(c, s), kFsProg, fs::GetRootProc, req, &resp);
    // Transport errors are returned as negative numbers and server statuses as they are, so one
    // value tells which of the two failed.
    return e == 0 ? resp.status() : -e;
  };
  ASSERT_EQ(getRoot(Fs(0)), 0);  // a connection is up now
  c.StopServer(Fs(0));
  EXPECT_FALSE(c.Running(Fs(0)));
  FileServerEntry f;
  ASSERT_TRUE(c.model().GetFileServer(0, &f));
  EXPECT_FALSE(f.up);
  // Clears the count of the call that succeeded above, so that the zero checked below speaks only
  // of the time after the stop.
  c.ResetCounters();
  int r = getRoot(Fs(0));
  EXPECT_LT(r, 0);  // a transport error: the connection is gone and the port refuses
  // The clock does not move in this test, and a closed port refuses at once, so the failure must
  // not look like a time-out.
  EXPECT_NE(r, -ETIMEDOUT);
  EXPECT_EQ(c.Calls(Fs(0), kFsProg, fs::GetRootProc), 0u);
  EXPECT_EQ(getRoot(Fs(1)), 0);  // the other server goes on
  c.StopServer(Fs(0));           // twice is harmless

  // The new start must keep the old port, since clients know the server by it, and must mark the
  // server as up in the model again.
  ASSERT_EQ(c.RestartServer(Fs(0)), 0);
  EXPECT_TRUE(c.Running(Fs(0)));
  EXPECT_EQ(c.Port(Fs(0)), port);
  ASSERT_TRUE(c.model().GetFileServer(0, &f));
  EXPECT_TRUE(f.up);
  int again = getRoot(Fs(0));
  if (again != 0) again = getRoot(Fs(0));  // the binding may fail once more before it reconnects
  EXPECT_EQ(again, 0);
  EXPECT_EQ(c.RestartServer(Fs(0)), 0);  // a running server stays as it is
  // There are only two file servers, so index 7 names none; the answer is an error and not a new
  // server.
  EXPECT_EQ(c.RestartServer(Fs(7)), EINVAL);
}

// A stopped server keeps its port bound, so nothing can take it before the
// restart (a restart once failed with 98 when another process's socket had
// bound it): a bind of it by any other socket fails whatever options it
// sets, a connection is refused, and the restart listens on it again. On
// loopback and on the host's own address.
TEST(TestClusterServers, AStoppedServersPortCannotBeTakenBeforeItsRestart) {
  Watchdog dog(60);
  std::vector<uint32_t> addresses = {kLoopback};
  // A machine with no other address than loopback gives 0 here, and the test then runs on loopback
  // alone.
  if (uint32_t host = test::NonLoopbackAddress()) addresses.push_back(host);
  for (uint32_t ip : addresses) {
    const std::string ipText = testsupport::IpText(ip);
    SCOPED_TRACE(ipText);
    ClusterOptions o;
    o.bindAddress = ipText;
    TestCluster c(o);
    ASSERT_EQ(c.Start(), 0);
    const uint16_t port = c.Port(Fs(0));
    // A plain socket outside the RPC layer, so the test alone decides when the client's end is
    // closed.
    int held = testsupport::ConnectTcp(ip, port);  // a connection open across the stop, then closed
    ASSERT_GE(held, 0);
    // The first round stops a server that was started fresh, the next two one that was restarted,
    // so the port must be held again after each restart and not just once.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      c.StopServer(Fs(0));
      // Closed only after the server has stopped. In TCP the side that closes first is the one
      // that can stay in TIME_WAIT, so this order puts such a leftover on the server's port, and
      // the restart has to cope with it.
      if (held >= 0) close(held);
      held = -1;
      // The ways in which another socket might try to take the port. On Linux two sockets that
      // both set SO_REUSEADDR can share a port while neither listens, and two of the same user
      // that both set SO_REUSEPORT can share it too, so the rows with options ask more than the
      // plain ones. Address 0 overlaps every local address.
      struct Taker {
        const char *what;
        uint32_t ip;
        int option;  // 0: none
      } takers[] = {
          {"the same address", ip, 0},
          {"the same address with SO_REUSEADDR", ip, SO_REUSEADDR},
          {"the same address with SO_REUSEPORT", ip, SO_REUSEPORT},
          {"every address", 0, 0},
          {"every address with SO_REUSEADDR", 0, SO_REUSEADDR},
      };
      for (const Taker &t : takers) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        int one = 1;
        if (t.option) setsockopt(s, SOL_SOCKET, t.option, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(t.ip);
        int r = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        // Saved at once, because the calls that follow may change errno.
        int err = errno;
        if (r == 0) listen(s, 1);  // as a server that took the port would
        EXPECT_EQ(r, -1) << t.what;
        EXPECT_EQ(err, EADDRINUSE) << t.what;
        close(s);
      }
      // The port is bound but nobody listens on it, so a connection must fail even though the port
      // is not free.
      int refused = testsupport::ConnectTcp(ip, port);
      EXPECT_LT(refused, 0);
      if (refused >= 0) close(refused);
      ASSERT_EQ(c.RestartServer(Fs(0)), 0);
      EXPECT_EQ(c.Port(Fs(0)), port);
      // Opened after the restart and kept for the next round, where it again spans a stop. It also
      // proves that the server listens at the address itself, apart from any RPC.
      held = testsupport::ConnectTcp(ip, port);
      ASSERT_GE(held, 0);
      fs::GetRootRequest req;
      req.set_cid(RootCid(c));
      fs::GetRootResponse resp;
      int e = Call(BindTo(ip, port), kFsProg, fs::GetRootProc, req, &resp);
      if (e != 0) e = Call(BindTo(ip, port), kFsProg, fs::GetRootProc, req, &resp);  // once more after the stop
      EXPECT_EQ(e, 0);
      EXPECT_EQ(resp.status(), 0);
    }
    // The connection opened in the last round has no later round to close it.
    if (held >= 0) close(held);
  }
}

// The servers listen outside the range the kernel gives outgoing
// connections, so no client socket can hold a stopped server's port when it
// comes back (a restart then failed with 98 now and then on a busy machine).
TEST(TestClusterServers, ListenPortsLieOutsideTheEphemeralRange) {
  Watchdog dog(60);
  // The usual Linux defaults, which stay in use when the file cannot be opened.
  int lo = 32768, hi = 60999;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d %d", &lo, &hi) != 2) ADD_FAILURE() << "unreadable port range";
    fclose(f);
  }
  // Ports are taken from 10000 up. A range that starts at or below 10000 and reaches 65535 leaves
  // none on either side, so there is nothing to test on such a machine.
  if (lo <= 10000 && hi >= 65535) GTEST_SKIP() << "no port outside the ephemeral range";
  ClusterOptions o;
  o.cldbs = 3;
  o.fileservers = 4;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  // All seven servers are looked at, directory and file servers alike, since each one can be
  // stopped and restarted.
  std::vector<ServerRef> servers = {Cldb(0), Cldb(1), Cldb(2), Fs(0), Fs(1), Fs(2), Fs(3)};
  for (ServerRef s : servers) {
    uint16_t p = c.Port(s);
    // With the default range, 32767 and 61000 pass while 32768 and 60999 do not: both ends belong
    // to the kernel's range.
    EXPECT_TRUE(p >= 10000 && (p < lo || p > hi)) << s.Name() << " on " << p;
  }
  c.StopServer(Fs(2));
  ASSERT_EQ(c.RestartServer(Fs(2)), 0);
}

// Checks the arithmetic on given ranges, with no cluster and no look at the machine's own setting.
// For 32768 to 60999 the two results are 10000 to 32767 and 61000 to 65535. For 1024 to 65535 both
// come out empty, as 10000 to 1023 and 65536 to 65535.
TEST(TestClusterServers, ListenPortsAreChosenBelowAndAboveTheEphemeralRange) {
  const struct Case {
    int lo, hi;
    int low1, high1, low2, high2;  // empty when low > high
  } cases[] = {
      {32768, 60999, 10000, 32767, 61000, 65535},
      {1024, 65535, 10000, 1023, 65536, 65535},
      {10000, 40000, 10000, 9999, 40001, 65535},
      {5000, 9000, 10000, 4999, 10000, 65535},  // a range below 10000 leaves everything from 10000
  };
  for (const Case &k : cases) {
    int l1, h1, l2, h2;
    // The ends are checked exactly even for an empty result, so a caller can rely on low being
    // greater than high there.
    ListenPortRanges(k.lo, k.hi, &l1, &h1, &l2, &h2);
    EXPECT_EQ(l1, k.low1) << k.lo << "-" << k.hi;
    EXPECT_EQ(h1, k.high1) << k.lo << "-" << k.hi;
    EXPECT_EQ(l2, k.low2) << k.lo << "-" << k.hi;
    EXPECT_EQ(h2, k.high2) << k.lo << "-" << k.hi;
  }
}

// ---- set-up -------------------------------------------------------------------------------------------

TEST(TestClusterSetup, StartWritesTheHomeAndRefusesBadOptions) {
  Watchdog dog(60);
  struct Case {
    const char *name;
    int cldbs, fileservers;
    std::string bind;
    int result;
  };
  // Each row has a single bad option and is otherwise in order, so the error can only come from
  // that one. "localhost" is refused because the address must be given in numbers.
  const Case cases[] = {
      {"no directory server", 0, 1, "127.0.0.1", EINVAL},
      {"more directory servers than a cluster line holds", 13, 1, "127.0.0.1", EINVAL},
      {"negative file servers", 1, -1, "127.0.0.1", EINVAL},
      {"a bind address that is not one", 1, 1, "localhost", EINVAL},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ClusterOptions o;
    o.cldbs = k.cldbs;
    o.fileservers = k.fileservers;
    o.bindAddress = k.bind;
    // A new cluster for each row. It is also destroyed without ever having started, which must
    // work too.
    TestCluster c(o);
    EXPECT_EQ(c.Start(), k.result);
  }
  // Lives outside the block so that the path can still be looked at when the cluster is gone.
  std::string home;
  {
    ClusterOptions o;
    o.cldbs = 3;
    TestCluster c(o);
    ASSERT_EQ(c.Start(), 0);
    // The second start is refused and must leave the running cluster as it was, which the checks
    // below go on to use.
    EXPECT_EQ(c.Start(), EALREADY);
    home = c.Home();
    ASSERT_FALSE(home.empty());
    FILE *f = fopen(c.ClusterConfPath().c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    std::vector<std::string> hp = c.CldbHostPorts();
    ASSERT_EQ(hp.size(), 3u);
    // One line holds the cluster's name, then host and port of each directory server in index
    // order, separated by single spaces.
    EXPECT_EQ(std::string(line), "testcluster " + hp[0] + " " + hp[1] + " " + hp[2] + "\n");
    std::vector<uint64_t> packed = c.CldbAddresses();
    ASSERT_EQ(packed.size(), 3u);
    EXPECT_EQ(packed[1], uint64_t(kLoopback) << 32 | c.Port(Cldb(1)));
    EXPECT_EQ(access(c.CoreSitePath().c_str(), R_OK), 0);
    // With default security options there is a path for the user's ticket but no file at it.
    EXPECT_NE(access(c.UserTicketPath().c_str(), F_OK), 0);
    // The root volume is first and its container is on the file server.
    std::vector<VolumeEntry> vols = c.model().Volumes();
    ASSERT_FALSE(vols.empty());
    EXPECT_EQ(vols[0].name, kRootVolumeName);
  }
  EXPECT_NE(access(home.c_str(), F_OK), 0);  // a home it made itself goes with it
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
