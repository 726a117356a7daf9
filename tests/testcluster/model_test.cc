// The test cluster's model on its own: what the directory does with a failure
// report, and the checks that keep its records consistent.
#include "testcluster/model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace quor {
namespace testcluster {
namespace {

// Four file servers and one container on servers 0, 1, 2 with master 0.
struct Fixture {
  Model m;
  uint32_t cid = 0;
  Fixture() {
    for (int i = 0; i < 4; ++i) m.AddFileServer(0x7f000001, uint16_t(1000 + i), "localhost", "/r");
    m.CreateVolume("v", {0, 1, 2}, 0, nullptr, &cid);
  }
};

TEST(TestClusterModel, FailureReportTakesOnlyADownServerOffAndElectsAnUpReplica) {
  struct Case {
    const char *name;
    std::vector<int> down;
    int reported;
    std::vector<int> replicas;
    int master;
  };
  const Case cases[] = {
      {"the master is up: nothing changes", {}, 0, {0, 1, 2}, 0},
      {"the master is down: the next replica that is up takes over", {0}, 0, {1, 2}, 1},
      {"the next replica is down too: the one after it", {0, 1}, 0, {1, 2}, 2},
      {"a replica is down: the master stays", {2}, 2, {0, 1}, 0},
      {"a server that holds no replica: nothing changes", {3}, 3, {0, 1, 2}, 0},
      {"every replica down: no master", {0, 1, 2}, 0, {1, 2}, -1},
      {"an address that is no file server", {}, -1, {0, 1, 2}, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    for (int d : k.down) ASSERT_EQ(f.m.SetFileServerUp(d, false), 0);
    ContainerEntry after;
    ASSERT_EQ(f.m.ReportFileServerFailure(f.cid, k.reported, &after), 0);
    EXPECT_EQ(after.replicas, k.replicas);
    EXPECT_EQ(after.master, k.master);
    ContainerEntry stored;
    ASSERT_TRUE(f.m.GetContainer(f.cid, &stored));
    EXPECT_EQ(stored.replicas, after.replicas);
    EXPECT_EQ(stored.master, after.master);
  }
  Fixture f;
  EXPECT_EQ(f.m.ReportFileServerFailure(f.cid + 100, 0, nullptr), ENOENT);
}

TEST(TestClusterModel, RecordsStayConsistent) {
  Fixture f;
  ContainerEntry c;
  c.cid = f.cid;
  EXPECT_EQ(f.m.AddContainer(c), EEXIST);
  c.cid = 0;
  EXPECT_EQ(f.m.AddContainer(c), EEXIST);
  c.cid = f.cid + 10;
  c.replicas = {9};
  EXPECT_EQ(f.m.AddContainer(c), EINVAL);
  c.replicas = {3};
  c.master = 3;
  EXPECT_EQ(f.m.AddContainer(c), 0);
  // New ids never collide with ones a test chose.
  EXPECT_GT(f.m.NewCid(), c.cid);
  EXPECT_EQ(f.m.SetMaster(f.cid, 7), EINVAL);
  EXPECT_EQ(f.m.SetReplicas(f.cid + 999, {0}, 0), ENOENT);
  EXPECT_EQ(f.m.CreateVolume("v", {0}, 0, nullptr, nullptr), EEXIST);
  uint32_t id2 = 0, cid2 = 0;
  ASSERT_EQ(f.m.CreateVolume("w", {}, -1, &id2, &cid2), 0);
  VolumeEntry w;
  ASSERT_TRUE(f.m.GetVolumeById(id2, &w));
  EXPECT_EQ(w.name, "w");
  EXPECT_EQ(w.rootCid, cid2);
  w.name = "v";
  EXPECT_EQ(f.m.UpdateVolume(w), EEXIST);  // a second volume of the same name
  std::vector<VolumeEntry> vols = f.m.Volumes();
  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0].name, "v");
  EXPECT_EQ(f.m.FindFileServer(0x7f000001, 1002), 2);
  EXPECT_EQ(f.m.FindFileServer(0x7f000001, 999), -1);
  EXPECT_EQ(f.m.RemoveSnapshot(5), ENOENT);
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
