// The test cluster's model on its own: what the directory does with a failure
// report, and the checks that keep its records consistent.
#include "testcluster/model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace quor {
namespace testcluster {
namespace {

// Four file servers and one container on servers 0, 1, 2 with master 0.
struct Fixture {
  // Drives the cluster's model directly, without starting a cluster. Failure cases mark servers
  // down, report them, and compare the answer with the container record read back afterwards.
  // Namespace cases use the tree held by the same model, starting at the root inode of the
  // fixture's container. The nodes and entries a test holds are its own copies, so they are
  // fetched again after a change before link counts or settings are checked.
  Model m;
  uint32_t cid = 0;
  Fixture() {
    // Servers are known by the order they are added: index i listens on port 1000 + i, so port
    // 1002 finds server 2.
    for (int i = 0; i < 4; ++i) m.AddFileServer(0x7f000001, uint16_t(1000 + i), "localhost", "/r");
    // The null pointer stands where the volume's id would be returned; only the id of its root
    // container is kept.
    m.CreateVolume("v", {0, 1, 2}, 0, nullptr, &cid);
  }
};

TEST(TestClusterModel, FailureReportTakesOnlyADownServerOffAndElectsAnUpReplica) {
  struct Case {
    const char *name;
    std::vector<int> down;
    // An index into the servers, or -1 for an address the directory does not know.
    int reported;
    std::vector<int> replicas;
    int master;
  };
  // Only the reported server leaves the list. With 0 and 1 down and 0 reported, 1 stays listed
  // although it is down, and the master goes past it to 2. With all three down the list is still
  // {1, 2}, but no one can be master, so it is -1.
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
    // A fresh model for each case, since a report changes the container for good.
    Fixture f;
    for (int d : k.down) ASSERT_EQ(f.m.SetFileServerUp(d, false), 0);
    ContainerEntry after;
    ASSERT_EQ(f.m.ReportFileServerFailure(f.cid, k.reported, &after), 0);
    EXPECT_EQ(after.replicas, k.replicas);
    EXPECT_EQ(after.master, k.master);
    // The entry handed back is only the answer to the report; the record a later lookup finds must
    // say the same.
    ContainerEntry stored;
    ASSERT_TRUE(f.m.GetContainer(f.cid, &stored));
    EXPECT_EQ(stored.replicas, after.replicas);
    EXPECT_EQ(stored.master, after.master);
  }
  Fixture f;
  // Server 0 is real, so the error comes from the container id alone.
  EXPECT_EQ(f.m.ReportFileServerFailure(f.cid + 100, 0, nullptr), ENOENT);
}

// A server taken out while it was down lists its containers again when it
// comes back; one that was never taken out is not added anywhere.
TEST(TestClusterModel, AServerBackUpIsListedAgainWhereFailureReportsTookItOut) {
  Fixture f;
  // All three are marked down before the first report, so no report finds a replica that could
  // take over.
  for (int d : {0, 1, 2}) ASSERT_EQ(f.m.SetFileServerUp(d, false), 0);
  for (int d : {0, 1, 2}) ASSERT_EQ(f.m.ReportFileServerFailure(f.cid, d, nullptr), 0);
  ContainerEntry c;
  ASSERT_TRUE(f.m.GetContainer(f.cid, &c));
  EXPECT_TRUE(c.replicas.empty());
  EXPECT_EQ(c.master, -1);
  ASSERT_EQ(f.m.SetFileServerUp(1, true), 0);
  // Server 3 was never a replica. Marking it up must leave the container alone, which the list
  // holding only 1 shows.
  ASSERT_EQ(f.m.SetFileServerUp(3, true), 0);
  ASSERT_TRUE(f.m.GetContainer(f.cid, &c));
  EXPECT_EQ(c.replicas, std::vector<int>({1}));
  EXPECT_EQ(c.master, 1);
  ASSERT_EQ(f.m.SetFileServerUp(0, true), 0);
  ASSERT_TRUE(f.m.GetContainer(f.cid, &c));
  // Server 0 comes back at the end of the list, not in its old first place, and does not take the
  // master's part back from 1.
  EXPECT_EQ(c.replicas, std::vector<int>({1, 0}));
  EXPECT_EQ(c.master, 1);
}

TEST(TestClusterModel, RecordsStayConsistent) {
  Fixture f;
  ContainerEntry c;
  c.cid = f.cid;
  EXPECT_EQ(f.m.AddContainer(c), EEXIST);
  // Id 0 is refused with the same error as an id already taken.
  c.cid = 0;
  EXPECT_EQ(f.m.AddContainer(c), EEXIST);
  c.cid = f.cid + 10;
  // The fixture has servers 0 to 3, so 9 names none of them.
  c.replicas = {9};
  EXPECT_EQ(f.m.AddContainer(c), EINVAL);
  c.replicas = {3};
  c.master = 3;
  EXPECT_EQ(f.m.AddContainer(c), 0);
  // New ids never collide with ones a test chose.
  EXPECT_GT(f.m.NewCid(), c.cid);
  // Both calls must fail without a valid target: 7 is no server, and the container of the next
  // call does not exist.
  EXPECT_EQ(f.m.SetMaster(f.cid, 7), EINVAL);
  EXPECT_EQ(f.m.SetReplicas(f.cid + 999, {0}, 0), ENOENT);
  EXPECT_EQ(f.m.CreateVolume("v", {0}, 0, nullptr, nullptr), EEXIST);
  uint32_t id2 = 0, cid2 = 0;
  // A volume may have no replicas and no master (-1); it still gets an id and a root container.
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
  // The address matches but the port does not, and both are needed to find a server.
  EXPECT_EQ(f.m.FindFileServer(0x7f000001, 999), -1);
  EXPECT_EQ(f.m.RemoveSnapshot(5), ENOENT);
}

// The namespace on its own: changes keep names, parents, link counts and
// paths in step, and refuse what would lose an entry.
// Wire security set on a directory holds for what is made below it later,
// as a volume's setting would; elsewhere new entries stay without it.
TEST(TestClusterModel, WireSecurityOfADirectoryPassesToNewEntriesBelowIt) {
  Fixture f;
  Namespace &ns = f.m.names();
  Node root;
  ASSERT_TRUE(ns.Get(f.cid, kRootCinum, kRootUniq, &root));
  NewNode dir;
  dir.type = NodeType::Directory;
  Node secure, plain, after;
  ASSERT_EQ(ns.Create(root, "secure", dir, &secure), 0);
  ASSERT_EQ(ns.Create(root, "plain", dir, &plain), 0);
  AttrChange on;
  on.setWireSecurity = true;
  on.wireSecurityEnabled = true;
  // The new setting is in `after`; `secure` remains the copy from before the change, so the
  // entries below are made with `after` as parent.
  ASSERT_EQ(ns.SetAttr(secure, on, &after), 0);
  ASSERT_TRUE(after.wireSecurityEnabled);
  Node sub, file, table, other;
  ASSERT_EQ(ns.Create(after, "sub", dir, &sub), 0);
  // Two levels below the directory that was changed: the setting reaches it through `sub`, which
  // took it over when it was made.
  ASSERT_EQ(ns.Create(sub, "file", NewNode(), &file), 0);
  NewNode kv;
  kv.type = NodeType::Kvstore;
  ASSERT_EQ(ns.Create(after, "table", kv, &table), 0);
  ASSERT_EQ(ns.Create(plain, "file", NewNode(), &other), 0);
  EXPECT_TRUE(sub.wireSecurityEnabled);
  EXPECT_TRUE(file.wireSecurityEnabled);
  EXPECT_TRUE(table.wireSecurityEnabled);
  EXPECT_FALSE(other.wireSecurityEnabled);
}

TEST(TestClusterModel, NamespaceChangesKeepTheTreeConsistent) {
  Fixture f;
  Namespace &ns = f.m.names();
  Node root;
  ASSERT_TRUE(ns.Get(f.cid, kRootCinum, kRootUniq, &root));
  // Uses EXPECT_EQ because ASSERT_EQ returns without a value, which a lambda returning a Node
  // cannot do.
  auto make = [&](const Node &parent, const std::string &name, NodeType type) {
    NewNode n;
    n.type = type;
    Node out;
    EXPECT_EQ(ns.Create(parent, name, n, &out), 0) << name;
    return out;
  };
  Node d1 = make(root, "d1", NodeType::Directory);
  Node d2 = make(root, "d2", NodeType::Directory);
  Node sub = make(d1, "sub", NodeType::Directory);
  Node leaf = make(sub, "leaf", NodeType::Regular);
  Node x = make(d2, "x", NodeType::Regular);
  Node oldY = make(d2, "y", NodeType::Regular);
  make(d2, "full", NodeType::Directory);
  Node inFull;
  ASSERT_EQ(ns.Lookup(d2, "full", &inFull), 0);
  // Gives "full" an entry, without which the rename onto it below would have no reason to fail
  // with ENOTEMPTY.
  make(inFull, "keep", NodeType::Regular);
  // Fetched again because the copy was taken before d1 and d2 were made.
  ASSERT_TRUE(ns.Get(root.cid, root.cinum, root.uniq, &root));
  EXPECT_EQ(root.nlink, 4u);  // ".", "..", d1, d2

  struct Case {
    const char *name;
    // A function rather than a result, so that the change happens when its case runs and not while
    // the table is being built.
    std::function<int()> change;
    int result;
  };
  // Order matters: the cases share one tree. The third needs "moved", which the first one makes,
  // and the last finds "sub" gone because of that same rename.
  const Case cases[] = {
      {"a directory moves with what is below it", [&] { return ns.Rename(d1, "sub", d2, "moved"); }, 0},
      {"a file replaces a file", [&] { return ns.Rename(d2, "x", d2, "y"); }, 0},
      {"a directory never replaces a directory that is not empty",
       [&] { return ns.Rename(d2, "moved", d2, "full"); }, ENOTEMPTY},
      {"a name with a slash", [&] { return ns.Create(d2, "a/b", NewNode(), nullptr); }, EINVAL},
      {"an entry below a file", [&] { return ns.Create(x, "z", NewNode(), nullptr); }, ENOTDIR},
      {"removing the parent of a directory is refused while it holds one", [&] { return ns.Remove(root, "d2", true); },
       ENOTEMPTY},
      {"the moved directory is gone from its old place", [&] { return ns.Remove(d1, "sub", true); }, ENOENT},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.change(), k.result);
  }
  std::string path;
  // The leaf itself was not touched. Its path changes because it is put together from the parents
  // above it, one of which moved and took a new name.
  ASSERT_EQ(ns.PathOf(leaf, &path), 0);
  EXPECT_EQ(path, "/d2/moved/leaf");
  Node y;
  ASSERT_EQ(ns.Lookup(d2, "y", &y), 0);
  // The inode of x now goes by the name y; the rename replaced the entry and did not copy the
  // file.
  EXPECT_EQ(y.cinum, x.cinum);
  EXPECT_EQ(ns.Lookup(d2, "x", nullptr), ENOENT);
  EXPECT_FALSE(ns.Get(oldY.cid, oldY.cinum, oldY.uniq, nullptr));  // the replaced file is gone
  ASSERT_TRUE(ns.Get(d1.cid, d1.cinum, d1.uniq, &d1));
  ASSERT_TRUE(ns.Get(d2.cid, d2.cinum, d2.uniq, &d2));
  // d1 has lost its only subdirectory and is back to two links. Files do not count, so y adds
  // nothing to d2.
  EXPECT_EQ(d1.nlink, 2u);
  EXPECT_EQ(d2.nlink, 4u);  // ".", "..", full, moved
  Node moved;
  ASSERT_EQ(ns.Lookup(d2, "moved", &moved), 0);
  Node up;
  ASSERT_EQ(ns.Lookup(moved, "..", &up), 0);
  EXPECT_EQ(up.cinum, d2.cinum);
  // A mount point goes only by unmounting, and only what is mounted unmounts.
  uint32_t id2 = 0, cid2 = 0;
  ASSERT_EQ(f.m.CreateVolume("w", {1}, 1, &id2, &cid2), 0);
  ASSERT_EQ(f.m.MountVolume("w", Fid{root.cid, root.cinum, root.uniq}, "w", 0755, 0, 0, nullptr), 0);
  // Another directory and another name, yet refused: a volume is mounted in one place at a time.
  EXPECT_EQ(f.m.MountVolume("w", Fid{d1.cid, d1.cinum, d1.uniq}, "again", 0755, 0, 0, nullptr), EBUSY);
  EXPECT_EQ(ns.Remove(root, "w", true), EBUSY);
  EXPECT_EQ(ns.Rename(root, "w", d1, "w"), EBUSY);
  // "moved" is an ordinary directory, so there is nothing to unmount.
  EXPECT_EQ(f.m.UnmountVolume(Fid{d2.cid, d2.cinum, d2.uniq}, "moved"), EINVAL);
  EXPECT_EQ(f.m.UnmountVolume(Fid{root.cid, root.cinum, root.uniq}, "w"), 0);
  VolumeEntry w;
  // Unmounting has two sides, the mark on the volume and the entry in the tree, and both are
  // checked.
  ASSERT_TRUE(f.m.GetVolume("w", &w));
  EXPECT_FALSE(w.mounted);
  EXPECT_EQ(ns.Lookup(root, "w", nullptr), ENOENT);
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
