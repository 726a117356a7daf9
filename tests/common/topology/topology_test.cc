#include "fs/common/topology.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "fs/proto/cldb.pb.h"

namespace quor {
namespace fs {
namespace {

int Dist(const char *from, const char *to) {
  return Topology::GetDistance(from, from ? static_cast<int>(strlen(from)) : 0, to,
                               to ? static_cast<int>(strlen(to)) : 0);
}

TEST(Topology, DistanceTable) {
  const struct {
    const char *client;
    const char *server;
    int want;
  } cases[] = {
      {"/d/r1/h1", "/d/r1/h1", 0},
      {"/d/r1", "/d/r1/h1", 0},  // the client's path is an ancestor
      {"/d/r1/h1", "/d/r1/h2", 1},
      {"/d/r1/h1", "/d/r1", 1},
      {"/d/r1/h1", "/d/r2/h3", 2},
      {"/d/r1/h1", "/x/y", 3},
      {"/d/rack1", "/d/rack", 1},  // a shared prefix inside a level is no level
      {"/d/rack", "/d/rack1", 1},
      {"/d/r1", "/d/r10/h1", 1},
      {"/d/r1/h1", "/d/r1/", 1},
      {nullptr, "/d/r1", 1000},
      {"/d/r1", nullptr, 1000},
      {"", "/d", 1000},
      {"d/r1", "/d/r1", 1000},  // not starting with a slash
      {"/d/r1", "d/r1", 1000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Dist(c.client, c.server), c.want)
        << (c.client ? c.client : "null") << " -> " << (c.server ? c.server : "null");
  }
  // Lengths bound the paths: no terminator is needed and bytes past the
  // length are ignored.
  const char buf[] = "/d/r1/h1XXXX";
  EXPECT_EQ(Topology::GetDistance(buf, 8, "/d/r1/h2", 8), 1);
  EXPECT_EQ(Topology::GetDistance(buf, 5, "/d/r1/h2", 8), 0);
  EXPECT_EQ(Topology::GetDistance(buf, 0, "/d", 2), 1000);
  EXPECT_EQ(Topology::GetDistance(buf, -3, "/d", 2), 1000);
}

class TopologySort : public ::testing::Test {
 protected:
  void SetUp() override { Clock::Install(&clock_); }
  void TearDown() override { Clock::Install(nullptr); }
  FakeClock clock_;
};

TEST_F(TopologySort, SortsAndShufflesOnlyTheNearestTies) {
  // Distances 1, 0, 3, 0: the two zeros come first (in either order), then
  // 1 and 3 in place.
  std::set<std::vector<int>> seen;
  for (int second = 0; second < 40; ++second) {
    int distance[] = {1, 0, 3, 0};
    int position[] = {0, 1, 2, 3};
    Topology::SortAndShuffle(4, distance, position);
    EXPECT_EQ(std::vector<int>(distance, distance + 4), (std::vector<int>{0, 0, 1, 3}));
    std::vector<int> pos(position, position + 4);
    EXPECT_EQ(std::set<int>(pos.begin(), pos.begin() + 2), (std::set<int>{1, 3}));
    EXPECT_EQ(pos[2], 0);
    EXPECT_EQ(pos[3], 2);
    seen.insert(pos);
    clock_.AdvanceUs(1000000);
  }
  EXPECT_EQ(seen.size(), 2u);  // both orders of the tie occur over time

  // The same second and the same ties give the same exchanges.
  int d1[] = {2, 2, 2, 5}, p1[] = {0, 1, 2, 3};
  int d2[] = {2, 2, 2, 5}, p2[] = {0, 1, 2, 3};
  Topology::SortAndShuffle(4, d1, p1);
  Topology::SortAndShuffle(4, d2, p2);
  EXPECT_EQ(std::vector<int>(p1, p1 + 4), std::vector<int>(p2, p2 + 4));
}

TEST_F(TopologySort, NoRandomDrawWithoutTiesOrKnownDistances) {
  const struct {
    std::vector<int> distance;
    std::vector<int> wantPosition;
  } cases[] = {
      {{5}, {0}},                              // one entry
      {{3, 1, 2}, {1, 2, 0}},                  // a single nearest entry
      {{1000, 1000, 1000}, {0, 1, 2}},         // nothing known: reply order
      {{1000, 2, 1000}, {1, 0, 2}},            // unknown sorts after known
  };
  for (const auto &c : cases) {
    srand48(4242);
    long expectNext = lrand48();
    srand48(4242);
    std::vector<int> d = c.distance;
    std::vector<int> p(d.size());
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int>(i);
    Topology::SortAndShuffle(static_cast<int>(d.size()), d.data(), p.data());
    EXPECT_EQ(p, c.wantPosition);
    EXPECT_EQ(lrand48(), expectNext) << "the generator was touched";
  }
}

Server MakeServer(uint64_t id, const char *topology) {
  Server s;
  s.set_serverid(id);
  if (topology != nullptr) s.set_topology(topology);
  return s;
}

TEST_F(TopologySort, ActiveServersNearestFirstNoneDropped) {
  cldb::ContainerInfo ci;
  *ci.add_aservers() = MakeServer(1, nullptr);       // unknown: last
  *ci.add_aservers() = MakeServer(2, "/d/r2/h9");    // 2
  *ci.add_aservers() = MakeServer(3, "/d/r1/h2");    // 1
  *ci.add_aservers() = MakeServer(4, "/d/r1/h1");    // 0
  const std::string me = "/d/r1/h1";
  Topology::SortActiveServers(&ci, me.data(), static_cast<int>(me.size()));
  ASSERT_EQ(ci.aservers_size(), 4);
  std::vector<uint64_t> ids;
  for (const Server &s : ci.aservers()) ids.push_back(s.serverid());
  EXPECT_EQ(ids, (std::vector<uint64_t>{4, 3, 2, 1}));

  // Unknown client path: reply order kept.
  cldb::ContainerInfo same;
  for (uint64_t id : {7u, 8u, 9u}) *same.add_aservers() = MakeServer(id, "/d/r1/h1");
  Topology::SortActiveServers(&same, nullptr, 0);
  EXPECT_EQ(same.aservers(0).serverid(), 7u);
  EXPECT_EQ(same.aservers(2).serverid(), 9u);
}

void AddMirror(cldb::ContainerRootLookupResponse *r, int cid, const char *topology,
               bool hasTime, uint64_t ms) {
  r->add_mirrorcontainers()->set_containerid(cid);
  cldb::VolumeProperties *vp = r->add_mirrorvolprops();
  vp->set_volumeid(cid);  // pairs the properties with their container
  if (topology != nullptr) vp->mutable_topology()->set_topologyrestricted(topology);
  if (hasTime) vp->mutable_mirrorinfo()->set_datasrcsnapcreatetimemillis(ms);
}

TEST_F(TopologySort, MirrorsDropStaleAndKeepPairs) {
  const std::string me = "/d/r1/h1";
  const uint64_t fresh = 100000000;
  cldb::ContainerRootLookupResponse r;
  AddMirror(&r, 10, "/x", true, fresh - 3600000);      // just within tolerance, distance 3
  AddMirror(&r, 11, "/d/r1", true, fresh - 3600001);   // too old: dropped
  AddMirror(&r, 12, nullptr, false, 0);                // no time: 0, dropped
  AddMirror(&r, 13, "/d/r1/h1", true, fresh);          // freshest, distance 0
  AddMirror(&r, 14, nullptr, true, fresh);             // unknown topology
  Topology::SortMirrorContainers(&r, me.data(), static_cast<int>(me.size()));
  ASSERT_EQ(r.mirrorcontainers_size(), 3);
  ASSERT_EQ(r.mirrorvolprops_size(), 3);
  std::vector<int> cids;
  for (int i = 0; i < 3; ++i) {
    cids.push_back(r.mirrorcontainers(i).containerid());
    EXPECT_EQ(r.mirrorvolprops(i).volumeid(), r.mirrorcontainers(i).containerid());
  }
  EXPECT_EQ(cids, (std::vector<int>{13, 10, 14}));

  // Mirrors without times are all kept when none is newer than the tolerance.
  cldb::ContainerRootLookupResponse old;
  AddMirror(&old, 1, "/d/r9", false, 0);
  AddMirror(&old, 2, "/d/r1/h1", true, 3600000);
  Topology::SortMirrorContainers(&old, me.data(), static_cast<int>(me.size()));
  ASSERT_EQ(old.mirrorcontainers_size(), 2);
  EXPECT_EQ(old.mirrorcontainers(0).containerid(), 2);

  // Mismatched lists, or a single mirror, stay untouched.
  cldb::ContainerRootLookupResponse odd;
  AddMirror(&odd, 1, nullptr, true, 0);
  AddMirror(&odd, 2, "/d/r1/h1", true, fresh);
  odd.add_mirrorcontainers()->set_containerid(3);
  Topology::SortMirrorContainers(&odd, me.data(), static_cast<int>(me.size()));
  EXPECT_EQ(odd.mirrorcontainers_size(), 3);
  EXPECT_EQ(odd.mirrorvolprops_size(), 2);
  EXPECT_EQ(odd.mirrorcontainers(0).containerid(), 1);
  cldb::ContainerRootLookupResponse one;
  AddMirror(&one, 5, nullptr, true, 0);
  Topology::SortMirrorContainers(&one, me.data(), static_cast<int>(me.size()));
  EXPECT_EQ(one.mirrorcontainers_size(), 1);
}

}  // namespace
}  // namespace fs
}  // namespace quor
