// Volume lookups against the in-process test cluster: which mirror a lookup
// picks, how a source cluster travels from a mirrored directory into the
// lookup and back onto the chosen container, and the cluster-directory list
// that the set-up's lookup replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/common/clock.h"
#include "tests/client/cluster/cluster_support.h"

namespace quor {
namespace fs {
namespace {

using testing::Cldb;
using testing::RecordingSleeper;
using testing::TestCluster;
using testing::Watchdog;

constexpr const char *kSource = "src.vol";

FidMsg RootFidOf(uint32_t cid) { return testing::RootFid(cid); }

std::vector<cldb::ContainerRootLookupRequest> RootLookupsSent(TestCluster &tc) {
  std::vector<cldb::ContainerRootLookupRequest> out;
  for (const std::string &b : tc.CldbRequests(cldb::ContainerRootLookupProc)) {
    cldb::ContainerRootLookupRequest r;
    EXPECT_TRUE(r.ParseFromString(b));
    out.push_back(r);
  }
  return out;
}

class MirrorLookupTest : public testing::ClusterClientTest {
 protected:
  void SetUp() override { StartClusterAndClient(4); }
  // A mirror volume of `of` (its root container a mirror container) whose
  // data lies at `topology` and holds the source snapshot of `snapMs`.
  uint32_t AddMirror(const std::string &name, uint32_t of, const std::string &topology, uint64_t snapMs) {
    uint32_t volId = 0, cid = 0;
    EXPECT_EQ(tc_->model().CreateVolume(name, {1, 2}, 1, &volId, &cid), 0);
    testcluster::ContainerEntry c;
    EXPECT_TRUE(tc_->model().GetContainer(cid, &c));
    c.mirrorOf = of;
    EXPECT_EQ(tc_->model().UpdateContainer(c), 0);
    testcluster::VolumeEntry v;
    EXPECT_TRUE(tc_->model().GetVolumeById(volId, &v));
    v.isMirror = true;
    v.topologyRestricted = topology;
    v.mirrorSnapTimeMs = snapMs;
    EXPECT_EQ(tc_->model().UpdateVolume(v), 0);
    return cid;
  }
  int Lookup(const char *name, VolLinkAttributeType type, uint32_t *cid, const FidMsg *pfid = nullptr) {
    return client_->cidCache().GetCidForVolume(name, type, cid, pfid, false, false);
  }
  uint64_t RootLookups() { return tc_->TotalCalls(CldbProgramId, cldb::ContainerRootLookupProc); }
  // The source cluster the container cache records for `cid` ("-" none).
  std::string SourceOf(uint32_t cid) {
    std::lock_guard<std::mutex> g(client_->cidCache().cidMtx());
    CidCache::CidCacheEntry *e = client_->cidCache().Lookup(cid);
    if (!e) return "(not cached)";
    return e->hasSrcCluster ? e->srcCluster : "-";
  }

  Watchdog dog_{180, "mirror lookups"};
  RecordingSleeper sleeper_;
};

// Asked for a mirror, the lookup drops the mirrors whose data is too old and
// takes the one nearest to the client's topology ("/default-rack/client"),
// whatever order the directory lists them in; a writable lookup takes the
// volume's own root container, and so does a default one with no mirrored
// parent (the same cache entry, so no request).
TEST_F(MirrorLookupTest, AMirrorLookupTakesTheNearestFreshMirror) {
  uint32_t srcVol = 0, srcCid = 0;
  ASSERT_EQ(tc_->model().CreateVolume(kSource, {0}, 0, &srcVol, &srcCid), 0);
  uint64_t now = Clock::Get().WallUs() / 1000;
  uint32_t far = AddMirror("src.mirror.far", srcCid, "/far/away", now);
  uint32_t stale = AddMirror("src.mirror.stale", srcCid, "/default-rack/client", now - 3600001);
  uint32_t near = AddMirror("src.mirror.near", srcCid, "/default-rack", now - 1000);
  testcluster::VolumeEntry v;
  ASSERT_TRUE(tc_->model().GetVolume(kSource, &v));
  v.mirrorCids = {far, stale, near};
  ASSERT_EQ(tc_->model().UpdateVolume(v), 0);

  tc_->ClearCldbRequests();
  uint32_t cid = 0;
  ASSERT_EQ(Lookup(kSource, VolLinkAttrTypeMirror, &cid), 0);
  EXPECT_EQ(cid, near);
  EXPECT_TRUE(client_->cidCache().IsSnapOrMirror(near));
  ASSERT_EQ(Lookup(kSource, VolLinkAttrTypeWritable, &cid), 0);
  EXPECT_EQ(cid, srcCid);
  EXPECT_FALSE(client_->cidCache().IsSnapOrMirror(srcCid));
  uint64_t before = RootLookups();
  ASSERT_EQ(Lookup(kSource, VolLinkAttrTypeDefault, &cid), 0);
  EXPECT_EQ(cid, srcCid);
  EXPECT_EQ(RootLookups(), before) << "default without a mirrored parent shares the writable entry";
  ASSERT_EQ(Lookup(kSource, VolLinkAttrTypeMirror, &cid), 0);
  EXPECT_EQ(cid, near) << "cached";

  auto sent = RootLookupsSent(*tc_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].wantmirror());
  EXPECT_FALSE(sent[0].has_srcclustername()) << "no source cluster is known for a lookup without a parent";
  EXPECT_FALSE(sent[1].wantmirror());
  for (const auto &r : sent) {
    EXPECT_EQ(r.rootpath(), kSource);
    EXPECT_FALSE(r.needzkinfo());
    EXPECT_FALSE(r.wantcldbips()) << "only the set-up's lookup asks for the directory list";
  }

  // An unknown link type fails with 2 and sends nothing.
  before = RootLookups();
  EXPECT_EQ(Lookup(kSource, VolLinkAttributeType(7), &cid), ENOENT);
  EXPECT_EQ(RootLookups(), before);
}

// A mirror volume of another cluster records that cluster on its container;
// a default link below a directory of that container asks for the mirror
// of that cluster, and the reply's source cluster goes onto the mirror it
// picks. Lookups with and without that source are different cache entries.
TEST_F(MirrorLookupTest, TheSourceClusterTravelsFromAMirroredDirectoryIntoTheLookup) {
  uint32_t srcVol = 0, srcCid = 0;
  ASSERT_EQ(tc_->model().CreateVolume(kSource, {0}, 0, &srcVol, &srcCid), 0);
  uint64_t now = Clock::Get().WallUs() / 1000;
  uint32_t mirror = AddMirror("src.mirror", srcCid, "/default-rack", now);
  testcluster::VolumeEntry v;
  ASSERT_TRUE(tc_->model().GetVolume(kSource, &v));
  v.mirrorCids = {mirror};
  ASSERT_EQ(tc_->model().UpdateVolume(v), 0);
  // The mirror of a volume of "othercluster", kept in this cluster.
  uint32_t remoteVol = 0, remoteCid = 0;
  ASSERT_EQ(tc_->model().CreateVolume("remote.mirror", {3}, 3, &remoteVol, &remoteCid), 0);
  ASSERT_TRUE(tc_->model().GetVolumeById(remoteVol, &v));
  v.isMirror = true;
  v.srcClusterName = "othercluster";
  ASSERT_EQ(tc_->model().UpdateVolume(v), 0);

  uint32_t cid = 0;
  ASSERT_EQ(Lookup("remote.mirror", VolLinkAttrTypeWritable, &cid), 0);
  ASSERT_EQ(cid, remoteCid);
  EXPECT_EQ(SourceOf(remoteCid), "othercluster");
  ASSERT_EQ(Lookup(kSource, VolLinkAttrTypeWritable, &cid), 0);
  EXPECT_EQ(SourceOf(srcCid), "-") << "a volume of this cluster has no source cluster";

  tc_->ClearCldbRequests();
  FidMsg parent = RootFidOf(remoteCid);
  ASSERT_EQ(Lookup(kSource, VolLinkAttrTypeDefault, &cid, &parent), 0);
  EXPECT_EQ(cid, mirror);
  EXPECT_EQ(SourceOf(mirror), "othercluster") << "the reply's source cluster is recorded on the chosen mirror";
  auto sent = RootLookupsSent(*tc_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].wantmirror());
  EXPECT_EQ(sent[0].srcclustername(), "othercluster");

  uint64_t before = RootLookups();
  ASSERT_EQ(Lookup(kSource, VolLinkAttrTypeDefault, &cid, &parent), 0);
  ASSERT_EQ(Lookup(kSource, VolLinkAttrTypeMirror, &cid, &parent), 0);
  EXPECT_EQ(RootLookups(), before) << "default and mirror lookups with the same source share one entry";
  // A mirror lookup with no source (the empty one) is an entry of its own,
  // and so is one below a directory of this cluster.
  FidMsg local = RootFidOf(srcCid);
  ASSERT_EQ(Lookup(kSource, VolLinkAttrTypeMirror, &cid), 0);
  ASSERT_EQ(Lookup(kSource, VolLinkAttrTypeMirror, &cid, &local), 0);
  EXPECT_EQ(RootLookups(), before + 1);
  sent = RootLookupsSent(*tc_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].has_srcclustername());
  EXPECT_TRUE(sent[1].wantmirror());
}

// The set-up's root lookup asks for the cluster-directory list and the
// reply replaces the client's: the first 7 listed servers fill the slots
// (in some order), the rest stay empty, the current and last good slot is
// 0, and the client then talks to the listed servers only.
TEST(ClusterDirectoryList, TheSetUpLookupReplacesTheListWithTheListedServers) {
  Watchdog dog(180, "directory list");
  RecordingSleeper sleeper;
  testcluster::ClusterOptions o;
  o.cldbs = 3;
  o.fileservers = 1;
  TestCluster tc(o);
  ASSERT_EQ(tc.Start(), 0);
  std::vector<std::pair<uint32_t, uint16_t>> real = tc.model().CldbAddresses();
  ASSERT_EQ(real.size(), 3u);
  std::vector<uint64_t> conf = testing::CldbAddresses(tc);
  ASSERT_EQ(conf.size(), 3u);

  struct Case {
    const char *what;
    std::vector<std::pair<uint32_t, uint16_t>> listed;
    size_t filled;
  };
  std::vector<std::pair<uint32_t, uint16_t>> nine = {real[1], real[2], real[0]};
  for (uint16_t p = 1; p <= 6; ++p) nine.push_back({0x7f000001, p});  // nobody listens there
  Case cases[] = {
      {"nine listed", nine, 7},
      {"two listed", {real[1], real[2]}, 2},
  };
  for (const Case &c : cases) {
    tc.model().SetCldbAddresses(c.listed);
    tc.SetMasterCldb(0);
    tc.ClearCldbRequests();
    // Only the first server is given; the reply names the others.
    QuorClient *client = QuorClient::GetClient(nullptr, TestCluster::kClusterName, conf.data(), 1, 0, 0, 0,
                                               nullptr, nullptr, false, nullptr);
    ASSERT_NE(client, nullptr) << c.what;
    auto sent = RootLookupsSent(tc);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_TRUE(sent[0].wantcldbips()) << c.what;
    EXPECT_TRUE(sent[0].needzkinfo()) << c.what;
    EXPECT_TRUE(sent[0].wantmirror()) << c.what;
    EXPECT_EQ(sent[0].rootpath(), testcluster::kRootVolumeName) << c.what;

    CidCache &cache = client->cidCache();
    std::multiset<std::pair<uint32_t, uint16_t>> inSlots, want;
    for (size_t i = 0; i < c.filled; ++i) want.insert(c.listed[i]);
    for (int slot = 0; slot < 7; ++slot) {
      RpcBinding *b = cache.CldbBinding(slot);
      if (size_t(slot) < c.filled) {
        ASSERT_NE(b, nullptr) << c.what << " slot " << slot;
        inSlots.insert({b->LowestPeerIp(), b->port()});
      } else {
        EXPECT_EQ(b, nullptr) << c.what << " slot " << slot;
      }
    }
    EXPECT_EQ(inSlots, want) << c.what << ": each of the first 7 listed, once";
    EXPECT_EQ(cache.CurrentCldb(), 0) << c.what;
    EXPECT_EQ(cache.lastGoodCLDB(), 0) << c.what;
    QuorClient::PutClient(client);
  }

  // With the two-server list in place, the first server (which the client
  // was given) goes away: the client finds the master among the listed two.
  tc.model().SetCldbAddresses({real[1], real[2]});
  tc.SetMasterCldb(0);
  QuorClient *client = QuorClient::GetClient(nullptr, TestCluster::kClusterName, conf.data(), 1, 0, 0, 0,
                                             nullptr, nullptr, false, nullptr);
  ASSERT_NE(client, nullptr);
  tc.StopServer(Cldb(0));
  tc.SetMasterCldb(2);
  tc.ResetCounters();
  uint32_t cid = 0;
  EXPECT_EQ(client->cidCache().GetCidForVolume(TestCluster::kSecondVolume, VolLinkAttrTypeWritable, &cid, nullptr,
                                               false, false),
            0);
  EXPECT_NE(cid, 0u);
  EXPECT_EQ(tc.Calls(Cldb(2), CldbProgramId, cldb::ContainerRootLookupProc), 1u);
  EXPECT_EQ(tc.Calls(Cldb(0), CldbProgramId, cldb::ContainerRootLookupProc), 0u);
  QuorClient::PutClient(client);
}

}  // namespace
}  // namespace fs
}  // namespace quor
