// The client's namespace operations against the in-process test cluster,
// with its call counters and fault rules: what opens, walks, listings and
// creates cost, and how they behave across links, volumes and containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/clienterror.h"
#include "tests/client/cluster/cluster_support.h"
#include "tests/client/tracecapture.h"

namespace quor {
namespace fs {
namespace {

using testcluster::Node;
using testcluster::NewNode;
using testcluster::NodeType;
using testing::FidOf;
using testing::FileServer;
using testing::LoseReplyAfter;
using testing::RecordingSleeper;
using testing::TraceCapture;
using testing::TestCluster;
using testing::VolumeRoot;
using testing::Watchdog;

constexpr uint32_t kFsProg = FileServerProgramId;

// The entry goes straight into the cluster's model, not through the client, so it costs no request
// and the client's caches learn nothing of it. `text` is the target of a symlink or the volume
// name of a volume link; for other types it is ignored. A failed create is reported with EXPECT,
// because a function that returns a value cannot use ASSERT, and the test goes on with whatever
// `out` holds.
Node Make(TestCluster &c, const Node &parent, const std::string &name, NodeType type, const std::string &text = "") {
  NewNode n;
  n.type = type;
  n.mode = 0777;
  if (type == NodeType::Symlink) n.target = text;
  if (type == NodeType::VolLink) {
    n.volName = text;
    n.volLinkType = VolLinkAttrTypeWritable;
  }
  // Key-value stores made here take variable-length keys, the type VarKeyOf builds, so the scan
  // tests can use the two together.
  if (type == NodeType::Kvstore) n.keyType = VarKey;
  Node out;
  EXPECT_EQ(c.model().names().Create(parent, name, n, &out), 0) << name;
  return out;
}

// All three parts must agree: container, inode number and uniq. Comparing only the first two would
// accept an entry whose uniq differs.
bool Is(const FidMsg &f, const Node &n) { return f.cid() == n.cid && f.cinum() == n.cinum && f.uniq() == n.uniq; }

class NamespaceClusterTest : public testing::ClusterClientTest {
 protected:
  // A failed ASSERT inside StartClusterAndClient only returns from that function, so the check for
  // a fatal failure has to stand before tc_ is used to look up the root.
  void SetUp() override {
    StartClusterAndClient(4);
    if (HasFatalFailure()) return;
    root_ = VolumeRoot(*tc_, testcluster::kRootVolumeName);
  }
  // Sums one procedure over all servers since the last ResetCounters, so a test need not know
  // which server of a container the client chose to ask.
  uint64_t Calls(int proc) { return tc_->TotalCalls(kFsProg, uint32_t(proc)); }
  Watchdog dog_{180, "namespace against the cluster"};
  RecordingSleeper sleeper_;
  Node root_;
};

// Attributes, walks and link reads are counted around a second open of a file that is still open;
// the first open fills the caches and is left out of the count.
TEST_F(NamespaceClusterTest, ACachedOpenCostsNoRequest) {
  Node d = Make(*tc_, root_, "d", NodeType::Directory);
  Make(*tc_, d, "f", NodeType::Regular);
  int ret = 0;
  Inode *i = client_->Open("/d/f", &ret, true, nullptr, READ_ACCESS_CHECK);
  ASSERT_NE(i, nullptr) << ret;
  // Without this reset the walk made by the first open would be counted and the zero below could
  // not hold.
  tc_->ResetCounters();
  // While the file is open its path and attributes are at hand.
  Inode *j = client_->Open("/d/f", &ret, true, nullptr, READ_ACCESS_CHECK);
  // The second open hands back the very same Inode object, not a copy. Each successful Open still
  // needs its own Release, hence the two releases of one pointer.
  ASSERT_EQ(j, i) << ret;
  client_->inodeTab().Release(j);
  client_->inodeTab().Release(i);
  uint64_t total = 0;
  // Only these three procedures are summed; any other traffic of the client does not fail the
  // test.
  for (int proc : {GetattrProc, PathWalkPlusProc, ReadlinkProc}) total += Calls(proc);
  EXPECT_EQ(total, 0u);
}

// Only /top exists at first, so the path needs five parents and the leaf. The second run over the
// same path then shows what a repeat costs.
TEST_F(NamespaceClusterTest, MkdirsOfADeepPathMakesEachMissingDirectoryOnce) {
  Make(*tc_, root_, "top", NodeType::Directory);
  tc_->ResetCounters();
  FidMsg fid;
  ASSERT_EQ(client_->TraverseAndCreateDirs("/top/a/b/c/d/e", "leaf", nullptr, 0, 0755, &fid, false, 0, true, nullptr),
            0);
  // The two mkdir procedures are added up, so the test holds whichever of them the client picks
  // for a given directory.
  EXPECT_EQ(Calls(MkdirSUProc) + Calls(MkdirProc), 6u);  // a b c d e leaf
  FidMsg walked;
  ASSERT_EQ(client_->LookupFid("/top/a/b/c/d/e/leaf", nullptr, nullptr, &walked, true, nullptr, nullptr, nullptr), 0);
  // Comparing the serialized messages checks every field of the fid at once: the walk must reach
  // the same directory that the create reported.
  EXPECT_EQ(walked.SerializeAsString(), fid.SerializeAsString());
  // Again: nothing is missing, only the child is asked for (17, a directory).
  tc_->ResetCounters();
  FidMsg again;
  ASSERT_EQ(client_->TraverseAndCreateDirs("/top/a/b/c/d/e", "leaf", nullptr, 0, 0755, &again, false, 0, true, nullptr),
            0);
  EXPECT_EQ(again.SerializeAsString(), fid.SerializeAsString());
  EXPECT_EQ(Calls(MkdirSUProc) + Calls(MkdirProc), 1u);
}

// The first try makes the file but its reply is lost, so the client's second try meets a file that
// already exists. The client has to tell this from a file somebody else made: the first case is
// success, the second EEXIST.
TEST_F(NamespaceClusterTest, ACreateWhoseReplyIsDroppedIsDetectedAsDone) {
  Node d = Make(*tc_, root_, "cd", NodeType::Directory);
  FidMsg dfid;
  dfid.set_cid(d.cid);
  dfid.set_cinum(d.cinum);
  dfid.set_uniq(d.uniq);
  // Servers 0 to 2 are covered because any of them may be the one asked. The rule sits in a
  // unique_ptr so that it can be ended right after the create, before the checks and the second
  // create, which must get its reply.
  std::unique_ptr<LoseReplyAfter> lose(new LoseReplyAfter(*tc_, {0, 1, 2}, CreateProc));
  QuorClntFileAttr want;
  want.mode = 0644;
  int err = -1;
  QuorClntFileAttr got;
  Inode *i = client_->Create(dfid, "made", &want, "/cd/made", &err, &got, nullptr);
  lose.reset();
  ASSERT_NE(i, nullptr) << err;
  EXPECT_EQ(err, 0);
  // At least two requests prove that a resend took place; the exact number depends on how often
  // the client tried while the server was away.
  EXPECT_GE(Calls(CreateProc), 2u);
  client_->inodeTab().Release(i);
  // Without a lost reply, an existing file is 17.
  i = client_->Create(dfid, "made", &want, nullptr, &err, &got, nullptr);
  // Create hands back an inode along with EEXIST, so the caller holds a reference in this case too
  // and must release it.
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(err, EEXIST);
  client_->inodeTab().Release(i);
}

// Three kinds of target are followed: relative to the link's directory, absolute with this
// cluster's own prefix, and absolute into another cluster. The first two end at the same file; the
// third cannot be walked here, so the client returns an error of its own and hands the target path
// back for the caller to use.
TEST_F(NamespaceClusterTest, SymbolicLinksHereElsewhereAndRelative) {
  Node d = Make(*tc_, root_, "sd", NodeType::Directory);
  Node x = Make(*tc_, d, "x", NodeType::Regular);
  Make(*tc_, d, "rel", NodeType::Symlink, "x");
  Make(*tc_, d, "abs", NodeType::Symlink, std::string("/quor/") + TestCluster::kClusterName + "/sd/x");
  Make(*tc_, d, "away", NodeType::Symlink, "/quor/othercluster/data");
  struct Case {
    const char *path;
    int rc;
    const char *trail;
  } cases[] = {
      {"/sd/rel", 0, nullptr},
      {"/sd/abs", 0, nullptr},
      {"/sd/away", kErrCrossClusterSymlink, "/quor/othercluster/data"},
  };
  for (const Case &c : cases) {
    FidMsg f;
    char *trail = nullptr;
    // `trail` receives a string only for a link that leaves the cluster. It then belongs to the
    // caller, who releases it with free; for the other cases it may still be null, which free
    // accepts.
    EXPECT_EQ(client_->LookupFid(c.path, nullptr, &trail, &f, true, nullptr, nullptr, nullptr), c.rc) << c.path;
    if (c.rc == 0) {
      EXPECT_TRUE(Is(f, x)) << c.path;
    }
    if (c.trail) {
      ASSERT_NE(trail, nullptr);
      EXPECT_STREQ(trail, c.trail);
    }
    free(trail);
  }
}

// The limit is tested from both sides on one chain: a walk may pass 31 links, and the 32nd is
// refused.
TEST_F(NamespaceClusterTest, ThirtyTwoLinksGive40) {
  Node d = Make(*tc_, root_, "chain", NodeType::Directory);
  Make(*tc_, d, "end", NodeType::Regular);
  // Each link points to the next, so l0 leads to l1 and so on up to l31, which leads to the file.
  // Starting at l1 passes l1 to l31, which is 31 links; starting at l0 passes one more, 32, and
  // gives ELOOP.
  for (int k = 0; k < 32; ++k)
    Make(*tc_, d, "l" + std::to_string(k), NodeType::Symlink, k < 31 ? "/chain/l" + std::to_string(k + 1) : "/chain/end");
  FidMsg f;
  EXPECT_EQ(client_->LookupFid("/chain/l1", nullptr, nullptr, &f, true, nullptr, nullptr, nullptr), 0);  // 31 links
  EXPECT_EQ(client_->LookupFid("/chain/l0", nullptr, nullptr, &f, true, nullptr, nullptr, nullptr), ELOOP);
}

// The same leaf is reached by two routes, through the volume link made here and through the entry
// vol2 of the root volume. Both have to cross into the second volume and then go through its
// directory edge.
TEST_F(NamespaceClusterTest, AWalkAcrossAVolumeLinkAndAContainerEdge) {
  Node vol2 = VolumeRoot(*tc_, TestCluster::kSecondVolume);
  Node edge;
  // The directory edge is looked up, not made: the second volume has it from the start of the
  // cluster.
  ASSERT_EQ(tc_->model().names().Lookup(vol2, "edge", &edge), 0);
  Node leaf = Make(*tc_, edge, "leaf", NodeType::Regular);
  Make(*tc_, root_, "vl", NodeType::VolLink, TestCluster::kSecondVolume);
  for (const char *path : {"/vl/edge/leaf", "/vol2/edge/leaf"}) {
    FidMsg f;
    QuorClntFileAttr a;
    ASSERT_EQ(client_->LookupFid(path, nullptr, nullptr, &f, true, nullptr, &a, nullptr), 0) << path;
    EXPECT_TRUE(Is(f, leaf)) << path;
    EXPECT_EQ(a.fileType, FTRegular);
  }
  FidMsg f;
  QuorClntFileAttr a;
  // A walk that ends on the link itself gives the root of the linked volume, not the link, and its
  // attributes then carry the volume's own.
  ASSERT_EQ(client_->LookupFid("/vl", nullptr, nullptr, &f, true, nullptr, &a, nullptr), 0);
  EXPECT_TRUE(Is(f, vol2));
  // This must be an ASSERT, since the next line goes through the pointer.
  ASSERT_NE(a.volAttr, nullptr);
  EXPECT_EQ(a.volAttr->volName, TestCluster::kSecondVolume);
}

TEST_F(NamespaceClusterTest, AListingOf40000EntriesPagesByCookie) {
  Node big = Make(*tc_, root_, "big", NodeType::Directory);
  NewNode n;
  // The entries are put into the model directly; making 40000 of them through the client would
  // cost a request each.
  for (int k = 0; k < 40000; ++k) {
    Node out;
    ASSERT_EQ(tc_->model().names().Create(big, "e" + std::to_string(k), n, &out), 0);
  }
  FidMsg fid;
  fid.set_cid(big.cid);
  fid.set_cinum(big.cinum);
  fid.set_uniq(big.uniq);
  tc_->ResetCounters();
  std::vector<QuorClntFileAttr *> list;
  ASSERT_EQ(client_->ReaddirPlus(fid, "/big", &list, false, false, true), 0);
  EXPECT_EQ(list.size(), 40000u);
  // Two full pages hold 32768 entries and leave 7232 over, so three requests are the least that
  // can list them all.
  EXPECT_GE(Calls(ReaddirProc), 3u);  // at most 16384 entries a page
  // The listing hands its entries over to the caller, who deletes them one by one.
  for (QuorClntFileAttr *a : list) delete a;
}

// The model is asked for the result, so the check does not depend on what the client has cached.
TEST_F(NamespaceClusterTest, ARenameAcrossDirectories) {
  Node from = Make(*tc_, root_, "from", NodeType::Directory);
  Node to = Make(*tc_, root_, "to", NodeType::Directory);
  Node moved = Make(*tc_, from, "m", NodeType::Regular);
  ASSERT_EQ(client_->Rename(FidOf(from), FidOf(to), "m", "n"), 0);
  Node found;
  EXPECT_EQ(tc_->model().names().Lookup(from, "m", &found), ENOENT);
  ASSERT_EQ(tc_->model().names().Lookup(to, "n", &found), 0);
  // The inode number stays the same: the entry was moved, not copied and removed.
  EXPECT_EQ(found.cinum, moved.cinum);
  EXPECT_EQ(client_->Rename(FidOf(from), FidOf(to), "m", "n"), ENOENT);
}

// A rename keeps the inodes of both directories in step: the source from
// the attributes the reply carries, the destination, whose attributes the
// reply leaves out, dropped (even while it is open) so that they are asked
// for again.
TEST_F(NamespaceClusterTest, ARenameWithoutTheDestinationsAttributesDropsItsInode) {
  testcluster::ClusterFacts facts = tc_->model().Facts();
  // Facts returns a copy, so a change takes effect only once SetFacts has handed it back. The same
  // holds where the fact is switched on again further down.
  facts.renameSendsDstParentAttr = false;
  tc_->model().SetFacts(facts);
  Node from = Make(*tc_, root_, "from", NodeType::Directory);
  Node to = Make(*tc_, root_, "to", NodeType::Directory);
  Make(*tc_, from, "m", NodeType::Regular);
  // Both directories open, with attributes the server would not give.
  QuorClntFileAttr stale;
  stale.mode = 01;
  stale.fileSize = 12345;
  // Both inodes stay held until they are released, which is what makes them count as open while
  // the rename runs. The made-up mode and size show later whether the attributes were replaced.
  Inode *src = client_->inodeTab().CreateOrUpdate(FidOf(from), &stale, nullptr, true, true, false);
  Inode *dst = client_->inodeTab().CreateOrUpdate(FidOf(to), &stale, nullptr, true, true, false);
  ASSERT_EQ(client_->Rename(FidOf(from), FidOf(to), "m", "n"), 0);
  EXPECT_TRUE(src->valid());
  EXPECT_EQ(src->fattr_.mode & 07777, from.mode & 07777) << "from the reply's source attributes";
  // The odd size is gone, so the inode did not merely keep its old attributes and stay valid.
  EXPECT_NE(src->fattr_.fileSize, 12345u);
  EXPECT_FALSE(dst->valid()) << "forced out although open";
  // With the destination dropped, a read from the cache finds nothing. The GetAttr below therefore
  // has to ask the server, and exactly one request is expected.
  EXPECT_FALSE(client_->inodeTab().FillFattrFromInodeCache(FidOf(to), nullptr));
  tc_->ResetCounters();
  QuorClntFileAttr a;
  ASSERT_EQ(client_->GetAttr(FidOf(to), &a, nullptr), 0);
  EXPECT_EQ(Calls(GetattrProc), 1u);
  EXPECT_EQ(a.mode & 07777, to.mode & 07777);
  // A dropped inode is still held by whoever opened it, so it is released like any other.
  client_->inodeTab().Release(dst);
  client_->inodeTab().Release(src);

  // Within one directory the destination's attributes are the ones taken,
  // last; without them the directory is dropped.
  Inode *same = client_->inodeTab().CreateOrUpdate(FidOf(to), &stale, nullptr, true, true, false);
  ASSERT_EQ(client_->Rename(FidOf(to), FidOf(to), "n", "o"), 0);
  EXPECT_FALSE(same->valid());
  client_->inodeTab().Release(same);
  facts.renameSendsDstParentAttr = true;
  tc_->model().SetFacts(facts);
  // The earlier inode was dropped and released, so the stale attributes have to be planted anew
  // before the rename that is to replace them.
  same = client_->inodeTab().CreateOrUpdate(FidOf(to), &stale, nullptr, true, true, false);
  ASSERT_EQ(client_->Rename(FidOf(to), FidOf(to), "o", "p"), 0);
  EXPECT_TRUE(same->valid());
  EXPECT_EQ(same->fattr_.mode & 07777, to.mode & 07777);
  client_->inodeTab().Release(same);
}

// Times go out as seconds and units of 100 microseconds, and come back
// into the cached attributes as the same milliseconds.
TEST_F(NamespaceClusterTest, SetAttrSendsTimesAsSecondsAndHundredsOfMicroseconds) {
  Node f = Make(*tc_, root_, "times", NodeType::Regular);
  struct Case {
    uint64_t ms;
    uint32_t sec, husec;
  } cases[] = {{1234567, 1234, 5670}, {0, 0, 0}, {999, 0, 9990}, {1001, 1, 10}};
  // The whole seconds are split off and the remaining milliseconds are multiplied by ten: 1234567
  // ms gives 1234 s and 567 ms, sent as 5670. 999 ms stays below a second and gives 0 and 9990;
  // 1001 ms gives 1 and 10.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ms);
    QuorClntFileAttr a;
    a.mask = 4 | 8;  // mtime and atime
    a.mtime = c.ms;
    // One second more than mtime: atime must show the next second with the same fraction, so a
    // mix-up of the two times would be noticed.
    a.atime = c.ms + 1000;
    ASSERT_EQ(client_->SetAttr(FidOf(f), &a), 0);
    Node after;
    ASSERT_TRUE(tc_->model().names().Get(f.cid, f.cinum, f.uniq, &after));
    EXPECT_EQ(after.mtime.sec, c.sec);
    EXPECT_EQ(after.mtime.husec, c.husec);
    EXPECT_EQ(after.atime.sec, c.sec + 1);
    EXPECT_EQ(after.atime.husec, c.husec);
    // The cached values are compared in milliseconds, so both directions of the conversion are
    // checked: what the server stored and what the client keeps.
    QuorClntFileAttr cached;
    ASSERT_TRUE(client_->inodeTab().FillFattrFromInodeCache(FidOf(f), &cached));
    EXPECT_EQ(cached.mtime, c.ms);
    EXPECT_EQ(cached.atime, c.ms + 1000);
  }
}

// An update whose reply is lost (held, then the server stops) and that is
// sent again once the server is back reports the change its first try made.
TEST_F(NamespaceClusterTest, UpdatesSentAgainAfterALostReplyReportSuccess) {
  Node d = Make(*tc_, root_, "u", NodeType::Directory);
  Make(*tc_, d, "file", NodeType::Regular);
  Make(*tc_, d, "sub", NodeType::Directory);
  Make(*tc_, d, "old", NodeType::Regular);
  // The operations run in this order against one directory. A resend meets the effect of its own
  // first try: an unlink finds the name gone and a symlink finds it taken. The client must turn
  // those answers into success.
  struct Case {
    const char *what;
    int proc;
    std::function<int()> op;
  } cases[] = {
      {"unlink", UnlinkProc, [&] { return client_->Unlink(FidOf(d), "file"); }},
      {"rmdir", RmdirProc, [&] { return client_->Rmdir(FidOf(d), "sub"); }},
      {"rename", RenameProc, [&] { return client_->Rename(FidOf(d), FidOf(d), "old", "new"); }},
      {"symlink", SymlinkProc, [&] { return client_->createSymlink(FidOf(d), "/u/new", "ln"); }},
  };
  for (const Case &c : cases) {
    tc_->ResetCounters();
    {
      // The rule lives in a block of its own so that it has ended before the next case, which sets
      // one for another procedure.
      LoseReplyAfter lose(*tc_, {0, 1, 2}, c.proc);
      EXPECT_EQ(c.op(), 0) << c.what;
    }
    EXPECT_GE(Calls(c.proc), 2u) << c.what;
  }
  Node n;
  // The model confirms that each change was really made, so the zero results above were not just
  // errors passed over.
  EXPECT_EQ(tc_->model().names().Lookup(d, "file", &n), ENOENT);
  EXPECT_EQ(tc_->model().names().Lookup(d, "new", &n), 0);
  ASSERT_EQ(tc_->model().names().Lookup(d, "ln", &n), 0);
  EXPECT_EQ(n.target, "/u/new");
  // Without a lost reply the server's answer stands.
  EXPECT_EQ(client_->Unlink(FidOf(d), "file"), ENOENT);
  // The link from the loop still exists, and this time no try of this call can have made it, so
  // EEXIST is passed on.
  EXPECT_EQ(client_->createSymlink(FidOf(d), "/u/new", "ln"), EEXIST);
}

// The tree holds a directory with a file, a symlink and a mounted volume. The removal must fail at
// the mount and leave the volume's contents alone; how much of the tree itself is gone by then is
// not checked.
TEST_F(NamespaceClusterTest, RecursiveRemovalStopsAtAVolumeMountedBelow) {
  Node top = Make(*tc_, root_, "tree", NodeType::Directory);
  Node sub = Make(*tc_, top, "sub", NodeType::Directory);
  Make(*tc_, sub, "f", NodeType::Regular);
  // The target does not exist, so the removal has to take the link itself and not try to follow
  // it.
  Make(*tc_, top, "ln", NodeType::Symlink, "/nowhere");
  Node vol2 = VolumeRoot(*tc_, TestCluster::kSecondVolume);
  Node inVol = Make(*tc_, vol2, "precious", NodeType::Regular);
  Node mnt;
  ASSERT_EQ(tc_->model().names().Mount(top, "zmnt", vol2.cid, 0755, 0, 0, &mnt), 0);
  EXPECT_EQ(client_->Rmdirs(FidOf(root_), "tree"), EBUSY);
  Node n;
  EXPECT_EQ(tc_->model().names().Lookup(vol2, "precious", &n), 0);
  // The same inode number shows that the file was never removed and made again.
  EXPECT_EQ(n.cinum, inVol.cinum);
  ASSERT_EQ(tc_->model().names().Lookup(top, "zmnt", &n), 0);
  // Without the mount the tree goes entirely.
  ASSERT_EQ(tc_->model().names().Unmount(top, "zmnt", nullptr), 0);
  // This also proves that the first try left the tree in a state from which it can still be
  // removed.
  EXPECT_EQ(client_->Rmdirs(FidOf(root_), "tree"), 0);
  EXPECT_EQ(tc_->model().names().Lookup(root_, "tree", &n), ENOENT);
}

TEST_F(NamespaceClusterTest, RecursiveRemovalAfterAStaleListingDropsTheWholePath) {
  Node top = Make(*tc_, root_, "stale", NodeType::Directory);
  Make(*tc_, top, "f", NodeType::Regular);
  FidMsg f;
  ASSERT_EQ(client_->LookupFid("/stale", nullptr, nullptr, &f, true, nullptr, nullptr, nullptr), 0);
  FidMsg cached;
  // Asserted first, because the check at the end, that the path is no longer cached, means nothing
  // unless it was cached before.
  ASSERT_TRUE(client_->fidCache().GetFidFromCache("/stale", &cached));
  // Whichever server of the root container lists it answers ESTALE once.
  for (int s = 0; s < 3; ++s) tc_->faults().AnswerStatus(FileServer(s), kFsProg, ReaddirProc, ESTALE, 1);
  EXPECT_EQ(client_->Rmdirs(FidOf(root_), "stale", "/stale"), 0);
  // The listing answered with ESTALE and at least one that succeeded; a removal that gave up after
  // the first would not get this far with result 0.
  EXPECT_GE(Calls(ReaddirProc), 2u);
  EXPECT_FALSE(client_->fidCache().GetFidFromCache("/stale", &cached));
}

// A mode change is read back from the model, a bad mode is refused, and the root of a container is
// found from its number alone.
TEST_F(NamespaceClusterTest, SetAttrAndTheContainerRoot) {
  Node f = Make(*tc_, root_, "sa", NodeType::Regular);
  QuorClntFileAttr a;
  a.mask = 16 | 4;  // mode and mtime
  a.mode = 0600;
  a.mtime = 1234567;
  ASSERT_EQ(client_->SetAttr(FidOf(f), &a), 0);
  Node after;
  ASSERT_TRUE(tc_->model().names().Get(f.cid, f.cinum, f.uniq, &after));
  EXPECT_EQ(after.mode & 07777, 0600u);
  // Only the mode bit is set in the mask now, so the EINVAL can come from nothing but the mode of
  // -1.
  a.mode = -1;
  a.mask = 16;
  EXPECT_EQ(client_->SetAttr(FidOf(f), &a), EINVAL);
  FidMsg r;
  // Only the container is filled in; GetRootInfo has to supply the inode number and uniq, which
  // are then compared with the root volume's.
  r.set_cid(root_.cid);
  ASSERT_EQ(client_->GetRootInfo(&r), 0);
  EXPECT_TRUE(Is(r, root_));
}

// The type must be set along with the bytes, as the key message carries both.
KvStoreKey VarKeyOf(const std::string &s) {
  KvStoreKey k;
  k.set_type(VarKey);
  k.set_varkey(s);
  return k;
}

TEST_F(NamespaceClusterTest, KeyValueScansAcrossReplyPages) {
  testcluster::ClusterFacts facts = tc_->model().Facts();
  // A batch of 8 makes a store of 20 keys span several replies, so the scan has to carry on from
  // where the last reply ended.
  facts.kvScanBatch = 8;
  tc_->model().SetFacts(facts);
  Node store = Make(*tc_, root_, "kv", NodeType::Kvstore);
  for (int i = 0; i < 20; ++i) {
    char key[8];
    // The two digits keep the byte order of the keys equal to their number order; without the
    // zero, k10 would come before k2.
    snprintf(key, sizeof key, "k%02d", i);
    ASSERT_EQ(tc_->model().names().KvPut(store, key, "v" + std::to_string(i)), 0);
  }
  FidMsg fid = FidOf(store);
  // A maxKeys of 0 means no limit. All 20 keys take replies of 8, 8 and 4, so three requests; 10
  // keys need a second reply for the last two; from k05 to k19 there are 15 keys, which fit into
  // two.
  struct Case {
    int maxKeys;
    bool fromStart;
    size_t entries;
    uint64_t requests;
  } cases[] = {
      {0, false, 20, 3},
      {10, false, 10, 2},
      {0, true, 15, 2},  // from k05
  };
  for (const Case &c : cases) {
    tc_->ResetCounters();
    KvList list;
    KvStoreKey start = VarKeyOf("k05");
    ASSERT_EQ(client_->ScanKV(&fid, "kv", c.fromStart ? &start : nullptr, nullptr, c.maxKeys, &list), 0);
    EXPECT_EQ(size_t(list.entries_size()), c.entries) << c.maxKeys;
    EXPECT_EQ(Calls(KvstoreScanProc), c.requests) << c.maxKeys;
    ASSERT_GT(list.entries_size(), 0);
    // The start key itself belongs to the result.
    EXPECT_EQ(list.entries(0).key().varkey(), c.fromStart ? "k05" : "k00");
  }
  KvstoreLookupResponse lr;
  KvStoreKey k = VarKeyOf("k07");
  ASSERT_EQ(client_->LookupKV(&fid, &k, &lr), 0);
  EXPECT_EQ(lr.value(), "v7");
  KvstoreScanResponse one;
  KvStoreKey from = VarKeyOf("k00");
  int rc = client_->ScanKVBatch(&fid, &from, nullptr, &one);
  // A full batch may be answered with 0 or with ENOSPC, and both carry the entries; the next test
  // fixes which of the two the server uses.
  EXPECT_TRUE(rc == 0 || rc == ENOSPC) << rc;
  EXPECT_EQ(one.kvmsg_size(), 8);
}

// A server that filled its reply answers 28 with the entries: a batch is
// not asked again, and a scan over such replies keeps every batch.
TEST_F(NamespaceClusterTest, AFullKeyValueReplyIsAnAnswerNotAFailure) {
  testcluster::ClusterFacts facts = tc_->model().Facts();
  facts.kvScanBatch = 8;
  // From here on the server marks a full reply with ENOSPC instead of 0.
  facts.kvScanFullIsNoSpace = true;
  tc_->model().SetFacts(facts);
  Node store = Make(*tc_, root_, "kvfull", NodeType::Kvstore);
  for (int i = 0; i < 20; ++i) {
    char key[8];
    snprintf(key, sizeof key, "k%02d", i);
    ASSERT_EQ(tc_->model().names().KvPut(store, key, "v" + std::to_string(i)), 0);
  }
  FidMsg fid = FidOf(store);
  tc_->ResetCounters();
  KvstoreScanResponse one;
  KvStoreKey from = VarKeyOf("k00");
  EXPECT_EQ(client_->ScanKVBatch(&fid, &from, nullptr, &one), ENOSPC);
  EXPECT_EQ(Calls(KvstoreScanProc), 1u) << "28 is not retried";
  ASSERT_EQ(one.kvmsg_size(), 8);
  EXPECT_EQ(one.kvmsg(7).key().varkey(), "k07");
  EXPECT_TRUE(one.hasmore());
  // The cookie is the first key not yet sent: the batch ends at k07, so the next one starts at
  // k08.
  EXPECT_EQ(one.cookie().varkey(), "k08");
  // The last batch is not full: 0.
  KvStoreKey tail = VarKeyOf("k16");
  EXPECT_EQ(client_->ScanKVBatch(&fid, &tail, nullptr, &one), 0);
  // Four keys remain, k16 to k19. The same response object is used again, so the count also shows
  // that the eight earlier entries were replaced and not added to.
  EXPECT_EQ(one.kvmsg_size(), 4);

  tc_->ResetCounters();
  KvList list;
  ASSERT_EQ(client_->ScanKV(&fid, "kvfull", nullptr, nullptr, 0, &list), 0);
  EXPECT_EQ(list.entries_size(), 20);
  // Replies of 8, 8 and 4 entries: the first two say ENOSPC, and the scan must keep their entries,
  // go on, and still return 0 at the end.
  EXPECT_EQ(Calls(KvstoreScanProc), 3u);
}

TEST_F(NamespaceClusterTest, AKeyValueStoreBelongsToTheActingUser) {
  QuorClntFileAttr a;
  a.mode = 0640;
  a.keytype = VarKey;
  gid_t g = 4545;
  // The acting user is set for this thread only, and the new store must take its owner and group
  // from it.
  client_->SetThreadLocalUserInfo(4545, &g, 1);
  FidMsg rootFid = FidOf(root_);
  int rc = client_->CreateKvStore(&rootFid, "mine", &a);
  // The default user is put back before the result is asserted, so that a failure cannot leave the
  // thread acting as user 4545.
  client_->SetThreadLocalDefaultUserInfo();
  ASSERT_EQ(rc, 0);
  Node n;
  ASSERT_EQ(tc_->model().names().Lookup(root_, "mine", &n), 0);
  EXPECT_EQ(n.type, NodeType::Kvstore);
  EXPECT_EQ(n.uid, 4545u);
  EXPECT_EQ(n.gid, 4545u);
  // A key type the client does not know is refused with EINVAL.
  a.keytype = 99;
  FidMsg r = FidOf(root_);
  EXPECT_EQ(client_->CreateKvStore(&r, "bad", &a), EINVAL);
}

TEST_F(NamespaceClusterTest, ASnapshotRetriedAfterALostReplyIsRecognisedByItsVerifier) {
  testcluster::VolumeEntry v2;
  // The snapshot call needs the volume's number and root container besides its name, so they are
  // read from the model first.
  ASSERT_TRUE(tc_->model().GetVolume(TestCluster::kSecondVolume, &v2));
  CredentialsMsg creds;
  client_->AddCredentials(&creds, nullptr, nullptr);
  {
    tc_->ResetCounters();
    LoseReplyAfter lose(*tc_, {1, 2, 3}, SnapVolumeV2Proc);  // the second volume's servers
    EXPECT_EQ(client_->createSnapshot(TestCluster::kSecondVolume, int(v2.id), int(v2.rootCid), "snap1", false, creds),
              0);
  }
  EXPECT_GE(Calls(SnapVolumeV2Proc), 2u);
  // Another call's snapshot of that name (another verifier): 17.
  EXPECT_EQ(client_->createSnapshot(TestCluster::kSecondVolume, int(v2.id), int(v2.rootCid), "snap1", false, creds),
            EEXIST);
}

// Adding and removing a volume link are each tried with a lost reply, then the full path of a file
// inside a mounted volume is built, and last the size of a name container is asked for.
TEST_F(NamespaceClusterTest, VolumeLinksMountsAndPaths) {
  Node d = Make(*tc_, root_, "vd", NodeType::Directory);
  {
    LoseReplyAfter lose(*tc_, {0, 1, 2}, VolLinkAddProc);
    EXPECT_EQ(client_->createVolLink(TestCluster::kSecondVolume, FidOf(d), "link", true, false), 0);
  }
  Node n;
  ASSERT_EQ(tc_->model().names().Lookup(d, "link", &n), 0);
  EXPECT_EQ(n.type, NodeType::VolLink);
  // The link was made by an earlier call whose success was reported, so this one is a true
  // duplicate.
  EXPECT_EQ(client_->createVolLink(TestCluster::kSecondVolume, FidOf(d), "link", true, false), EEXIST);
  {
    LoseReplyAfter lose(*tc_, {0, 1, 2}, VolLinkRemoveProc);
    EXPECT_EQ(client_->deleteVolLink(FidOf(d), "link"), 0);
  }
  EXPECT_EQ(tc_->model().names().Lookup(d, "link", &n), ENOENT);

  // A file below the second volume's mount point has its full path.
  Node vol2 = VolumeRoot(*tc_, TestCluster::kSecondVolume);
  Node edge;
  ASSERT_EQ(tc_->model().names().Lookup(vol2, "edge", &edge), 0);
  Node leaf = Make(*tc_, edge, "leaf", NodeType::Regular);
  testcluster::VolumeEntry v2;
  ASSERT_TRUE(tc_->model().GetVolume(TestCluster::kSecondVolume, &v2));
  testing::TraceCapture trace({Module::Client});
  // The path is put together from the file upwards: first edge/leaf within its volume, then the
  // place where that volume is mounted. The string belongs to the caller, who frees it.
  char *path = client_->GetMountPath(FidOf(leaf), nullptr);
  ASSERT_NE(path, nullptr);
  // Each mount-point lookup is traced with the path built so far.
  EXPECT_TRUE(trace.Has("Calling GetVolumeMountPoint: mntPath=")) << trace.Text();
  EXPECT_TRUE(trace.Has("edge/leaf, volid=" + std::to_string(v2.id))) << trace.Text();
  EXPECT_NE(std::string(path).find("vol2"), std::string::npos) << path;
  EXPECT_NE(std::string(path).find("edge/leaf"), std::string::npos) << path;
  free(path);

  // Starting at 1 lets the check for a multiple of 8192 fail if the call returns 0 without filling
  // in the size.
  uint64_t size = 1;
  EXPECT_EQ(client_->GetNameContainerSize(FidOf(root_), &size), 0);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 8192, 0u);
}

TEST_F(NamespaceClusterTest, ANamedUserTheCallerMayNotActForIsRefused) {
  testing::ScopedEnv noImpersonation("QUOR_IMPERSONATION_ENABLED", nullptr);
  client_->CheckImpersonation("root");
  int uid = 0;
  // The test needs a user other than the one the client runs as, because acting for oneself is no
  // impersonation. Where there is no such user it is skipped.
  if (GetUid("nobody", &uid) != 0 || uint32_t(uid) == client_->clientUid) GTEST_SKIP() << "no other user";
  tc_->ResetCounters();
  EXPECT_EQ(client_->MountVolume(FidOf(root_), "m", "/m", TestCluster::kSecondVolume, "nobody", 0755), EPERM);
  EXPECT_EQ(client_->UnmountVolume(FidOf(root_), "vol2", TestCluster::kSecondVolume, "nobody"), EPERM);
  // This call returns a path and not an error number, so a refusal shows as null.
  EXPECT_EQ(client_->GetMountPath(FidOf(root_), "nobody"), nullptr);
  EXPECT_EQ(client_->createSnapshot("v", 1, 1, "s", false, "nobody"), EPERM);
  FidMsg f;
  EXPECT_EQ(client_->LookupFid("/vol2", nullptr, nullptr, &f, true, nullptr, nullptr, "nobody"), EPERM);
  // The refusal is decided in the client: no server has seen a request of any of these kinds.
  for (int proc : {VolMountProc, VolUnmountProc, GetPathForFidProc, SnapVolumeV2Proc, PathWalkPlusProc})
    EXPECT_EQ(Calls(proc), 0u) << proc;
}


// Owns the entries that ReaddirPlus hands over and deletes them at the end of the scope, also when
// an ASSERT leaves the test early. It must not be copied, as both copies would delete the same
// entries.
struct Listing {
  std::vector<QuorClntFileAttr *> v;
  ~Listing() {
    for (QuorClntFileAttr *a : v) delete a;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (QuorClntFileAttr *a : v) out.push_back(a->name);
    return out;
  }
};

// Names of up to 255 bytes (NAME_MAX) are made, listed whole and removed by
// every way the client makes an entry; a longer one is refused with
// ENAMETOOLONG before anything is sent, and nothing is made.
TEST_F(NamespaceClusterTest, NamesUpToNameMaxAreMadeListedAndRemovedLongerOnesRefused) {
  Node d = Make(*tc_, root_, "names", NodeType::Directory);
  Make(*tc_, d, "src", NodeType::Regular);
  FidMsg dir = FidOf(d);
  // Each operation returns the client's error number for a given name. The lambdas hold `dir` by
  // reference, which matters because the directory is removed and made again between tries and
  // they must then use the new fid.
  struct Op {
    const char *what;
    int proc;
    std::function<int(const std::string &)> make;
  } ops[] = {
      {"create", CreateProc,
       [&](const std::string &name) {
         QuorClntFileAttr a, got;
         a.mode = 0644;
         int err = -1;
         Inode *i = client_->Create(dir, name.c_str(), &a, nullptr, &err, &got, nullptr);
         if (i) client_->inodeTab().Release(i);
         return err;
       }},
      {"mkdir", MkdirProc,
       [&](const std::string &name) {
         FidMsg made;
         return client_->Mkdir(dir, name.c_str(), 0, 0755, &made, false, 0, nullptr, nullptr);
       }},
      {"rename", RenameProc,
       [&](const std::string &name) {
         // The file src is renamed back after a success, so that it is there for the next length;
         // a refused rename leaves it where it was.
         int rc = client_->Rename(dir, dir, "src", name.c_str());
         if (rc == 0) {
          EXPECT_EQ(client_->Rename(dir, dir, name.c_str(), "src"), 0) << "renamed back";
        }
         return rc;
       }},
      {"symlink", SymlinkProc, [&](const std::string &name) { return client_->createSymlink(dir, "/t", name.c_str()); }},
  };
  for (const Op &op : ops) {
    for (size_t len : {size_t(255), size_t(256), size_t(300)}) {
      // The different last letter shows a cut name: 256 bytes cut to 255 would lose the x and no
      // longer match. The first letter comes from the operation's own name.
      const std::string name = std::string(len - 1, op.what[0]) + "x";
      tc_->ResetCounters();
      int rc = op.make(name);
      Node found;
      if (len <= kMaxNameLen) {
        EXPECT_EQ(rc, 0) << op.what << " " << len;
        // The name no longer exists at this point, so the lookup and listing below would fail for
        // it.
        if (std::string(op.what) == "rename") continue;  // renamed back already
        EXPECT_EQ(tc_->model().names().Lookup(d, name, &found), 0) << op.what << " " << len;
        Listing l;
        ASSERT_EQ(client_->ReaddirPlus(dir, "/names", &l.v, false, false, false), 0) << op.what;
        std::vector<std::string> names = l.Names();
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << op.what << " listed whole";
        // Removing the parent makes the client list the 255-byte name and remove it by that name.
        // The directory is then made afresh, with a new fid and a new src file.
        EXPECT_EQ(client_->Rmdirs(FidOf(root_), "names", "/names"), 0) << op.what << " removed";
        d = Make(*tc_, root_, "names", NodeType::Directory);
        Make(*tc_, d, "src", NodeType::Regular);
        dir = FidOf(d);
      } else {
        EXPECT_EQ(rc, ENAMETOOLONG) << op.what << " " << len;
        EXPECT_EQ(Calls(op.proc), 0u) << op.what << " " << len;
        // The model is asked too, so an entry made under the full long name would be noticed even
        // if the call reported an error.
        EXPECT_EQ(tc_->model().names().Lookup(d, name, &found), ENOENT) << op.what << " " << len;
      }
    }
  }
}

// The other creates that name an entry (a key-value store, a volume link, a
// volume's mount directory) hold to the same limit: a name of 255 bytes is
// made and listed whole, a longer one is ENAMETOOLONG before anything is
// sent, and nothing is made that a listing would have to leave out.
TEST_F(NamespaceClusterTest, KvStoresVolumeLinksAndMountsHoldToTheNameLimit) {
  Node d = Make(*tc_, root_, "kinds", NodeType::Directory);
  const FidMsg dir = FidOf(d);
  // Counts up through the lambda's reference, so each mount attempt gets a volume name not used
  // before.
  int volumes = 0;
  struct Op {
    const char *what;
    int proc;
    std::function<int(const std::string &)> make;
  } ops[] = {
      {"kvstore", CreateKvstoreProc,
       [&](const std::string &name) {
         QuorClntFileAttr a;
         a.mode = 0644;
         a.keytype = VarKey;
         return client_->CreateKvStore(&dir, name.c_str(), &a);
       }},
      {"vollink", VolLinkAddProc,
       [&](const std::string &name) {
         return client_->createVolLink(TestCluster::kSecondVolume, dir, name.c_str(), true, false);
       }},
      {"mount", VolMountProc,
       [&](const std::string &name) {
         // A volume of its own for every try: each is mounted once.
         const std::string vol = "quor.names.vol" + std::to_string(++volumes);
         uint32_t volId = 0, rootCid = 0;
         EXPECT_EQ(tc_->model().CreateVolume(vol, {0}, 0, &volId, &rootCid), 0);
         return client_->MountVolume(dir, name.c_str(), ("/kinds/" + name).c_str(), vol.c_str(), nullptr, 0755);
       }},
  };
  for (const Op &op : ops) {
    for (size_t len : {size_t(255), size_t(256), size_t(300)}) {
      // The directory is not emptied between operations, but the names start with k, v and m, so
      // the three entries of 255 bytes do not collide.
      const std::string name = std::string(len - 1, op.what[0]) + "x";
      tc_->ResetCounters();
      Node found;
      if (len <= kMaxNameLen) {
        EXPECT_EQ(op.make(name), 0) << op.what << " " << len;
        EXPECT_EQ(tc_->model().names().Lookup(d, name, &found), 0) << op.what << " " << len;
        Listing l;
        ASSERT_EQ(client_->ReaddirPlus(dir, "/kinds", &l.v, false, false, false), 0) << op.what;
        std::vector<std::string> names = l.Names();
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << op.what << " listed whole";
      } else {
        EXPECT_EQ(op.make(name), ENAMETOOLONG) << op.what << " " << len;
        EXPECT_EQ(Calls(op.proc), 0u) << op.what << " " << len;
        EXPECT_EQ(tc_->model().names().Lookup(d, name, &found), ENOENT) << op.what << " " << len;
      }
    }
  }
}

// An entry the client cannot hand out (a 300-byte name another client
// made) is left out of the listing with an ERROR trace naming the
// directory; the directory's other entries still list.
TEST_F(NamespaceClusterTest, AnEntryThatCannotBeHandedOutIsLeftOutOfItsListing) {
  Node d = Make(*tc_, root_, "mixed", NodeType::Directory);
  Make(*tc_, d, "a", NodeType::Regular);
  // The model accepts a name longer than the client would ever send, which is the only way to get
  // such an entry into the directory here.
  Make(*tc_, d, std::string(300, 'L'), NodeType::Regular);
  Make(*tc_, d, "b", NodeType::Directory);
  TraceCapture trace;
  Listing l;
  ASSERT_EQ(client_->ReaddirPlus(FidOf(d), "/mixed", &l.v, false, false, false), 0);
  std::vector<std::string> names = l.Names();
  // The order of a listing is not what is tested, so both sides are compared sorted.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(trace.Has("Readdir of /mixed")) << trace.Text();
  EXPECT_TRUE(trace.Has("entry name of 300 bytes cannot be handed out")) << trace.Text();

  // A recursive removal takes long-named entries by their whole names, a
  // directory with what is in it too.
  Node longDir = Make(*tc_, d, std::string(280, 'D'), NodeType::Directory);
  Make(*tc_, longDir, "inner", NodeType::Regular);
  Make(*tc_, longDir, std::string(256, 'i'), NodeType::Regular);
  ASSERT_EQ(client_->Rmdirs(FidOf(root_), "mixed", "/mixed"), 0);
  Node gone;
  EXPECT_EQ(tc_->model().names().Lookup(root_, "mixed", &gone), ENOENT);
}

// A server whose listing pages keep moving forward without end: the
// listing stops once it holds more than the directory's size allows (its
// size of 2 entries and the room left for entries made meanwhile) with EIO,
// long before the server would stop lying.
TEST_F(NamespaceClusterTest, AListingThatNeverEndsStopsAtTheDirectorysSize) {
  Node d = Make(*tc_, root_, "endless", NodeType::Directory);
  Make(*tc_, d, "a", NodeType::Regular);
  Make(*tc_, d, "b", NodeType::Regular);
  FidMsg dirFid;
  ASSERT_EQ(client_->LookupFid("/endless", nullptr, nullptr, &dirFid, true, nullptr, nullptr, nullptr), 0);
  // With 1000 entries a page, the allowed 65538 are passed within the 66th page, far below the 300
  // false pages each server has ready.
  constexpr int kPage = 1000, kLies = 300;  // 300000 entries before the truth
  // One counter is shared by the rules of all four servers, so names and cookies keep rising even
  // if the client changes servers between pages.
  auto next = std::make_shared<uint64_t>(1);
  for (int fsIndex = 0; fsIndex < 4; ++fsIndex) {
    tc_->faults().RewriteReplyAs<ReaddirResponse>(
        FileServer(fsIndex), kFsProg, ReaddirProc,
        [next](ReaddirResponse *r, std::string *) {
          r->clear_ent();
          for (int k = 0; k < kPage; ++k, ++*next) {
            ReaddirEnt *e = r->add_ent();
            e->set_name("e" + std::to_string(*next));
            e->set_cookie(*next);
          }
          // The end of the directory is never announced, so only the client's own limit can stop
          // the listing.
          r->set_eod(false);
        },
        kLies);
  }
  tc_->ResetCounters();
  Listing l;
  EXPECT_EQ(client_->ReaddirPlus(dirFid, "/endless", &l.v, false, false, true), EIO);
  EXPECT_LE(l.v.size(), 2u + 65536u);
  // Fewer requests than one server's supply of false pages: the client stopped by itself and did
  // not run into the true answer.
  EXPECT_LT(Calls(ReaddirProc), uint64_t(kLies));
  tc_->faults().Clear();
}

// The trace texts of walks, links, creates and directories.
TEST_F(NamespaceClusterTest, WalksLinksCreatesAndDirectoriesTraceTheirResults) {
  Node d = Make(*tc_, root_, "tr", NodeType::Directory);
  Node f = Make(*tc_, d, "f", NodeType::Regular);
  Make(*tc_, d, "l", NodeType::Symlink, "/tr/f");
  // Starts after the entries are in place, so the captured text comes from the client calls below.
  TraceCapture trace({Module::Client});
  FidMsg fid;
  ASSERT_EQ(client_->LookupFid("/tr/l", nullptr, nullptr, &fid, true, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(Is(fid, f));
  ASSERT_EQ(client_->createSymlink(FidOf(d), "/tr/f", "l2"), 0);
  Node l2;
  ASSERT_EQ(tc_->model().names().Lookup(d, "l2", &l2), 0);
  QuorClntFileAttr a, got;
  a.mode = 0644;
  a.mask = 128;  // chunk size given: 0, a file without chunks
  a.chunkSize = 0;
  int err = -1;
  Inode *i = client_->Create(FidOf(d), "nochunks", &a, nullptr, &err, &got, nullptr);
  ASSERT_NE(i, nullptr) << err;
  client_->inodeTab().Release(i);
  FidMsg sub;
  ASSERT_EQ(client_->Mkdir(FidOf(d), "sub", 0, 0755, &sub, false, 0, nullptr, nullptr), 0);
  FidMsg made;
  // The last text expected below says that /tr came from the fid cache; it is enough that one of
  // these two calls finds it there.
  ASSERT_EQ(client_->TraverseAndCreateDirs("/tr", "sub2", nullptr, 0, 0755, &made, false, 0, true, nullptr), 0);
  ASSERT_EQ(client_->TraverseAndCreateDirs("/tr", "sub3", nullptr, 0, 0755, &made, false, 0, true, nullptr), 0);
  // Builds the form in which the traces print a fid, its three numbers joined by dots, for example
  // 5.16.2.
  auto fidText = [](uint32_t cid, uint32_t cinum, uint32_t uniq) {
    return std::to_string(cid) + "." + std::to_string(cinum) + "." + std::to_string(uniq);
  };
  // The walk of /tr/l is traced under the path that replaced the link, so both PathWalk texts name
  // /tr/f and not /tr/l.
  const std::string texts[] = {
      "PathWalk: WalkDone File /tr/f, resp fid " + fidText(f.cid, f.cinum, f.uniq),
      "PathWalk: WalkAbortedAtSymlink File /tr/f, Processed symlink, err 0",
      "createSymlink: resp fid " + std::to_string(l2.cid) + " cnum " + std::to_string(l2.cinum) + " fid " +
          fidText(l2.cid, l2.cinum, l2.uniq),
      "Create: File nochunks, No fidmap for the file",
      "Mkdir: Dir sub, resp fid " + fidText(sub.cid(), sub.cinum(), sub.uniq()),
      "TraverseAndCreateDirs: Path /tr fid:" + fidText(d.cid, d.cinum, d.uniq) + " found in fidcache",
  };
  // Every text is checked even if an earlier one is absent, and a failure prints the whole capture
  // to compare with.
  for (const std::string &t : texts) EXPECT_TRUE(trace.Has(t)) << t << "\n" << trace.Text();
}

}  // namespace
}  // namespace fs
}  // namespace quor
