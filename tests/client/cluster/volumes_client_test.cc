// Volume operations of the client against the in-process test cluster:
// mounting and unmounting to success (and the volume name leaving the
// volume-name cache), volume links with their attributes, and a snapshot
// left half made by an earlier try of the same call.
#include <gtest/gtest.h>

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
using testing::Cldb;
using testing::FidOf;
using testing::FileServer;
using testing::LoseReplyAfter;
using testing::RecordingSleeper;
using testing::TestCluster;
using testing::VolumeRoot;
using testing::Watchdog;

constexpr uint32_t kFsProg = FileServerProgramId;
constexpr const char *kThirdVolume = "quor.test.vol3";

class VolumeOpsTest : public testing::ClusterClientTest {
 protected:
  void SetUp() override {
    StartClusterAndClient(4);
    if (HasFatalFailure()) return;
    root_ = VolumeRoot(*tc_, testcluster::kRootVolumeName);
  }
  uint64_t RootLookups() { return tc_->TotalCalls(CldbProgramId, cldb::ContainerRootLookupProc); }
  // The volume's root container through the client's volume-name cache.
  int VolumeCid(const char *name, uint32_t *cid) {
    return client_->cidCache().GetCidForVolume(name, VolLinkAttrTypeWritable, cid, nullptr, false, false);
  }

  Watchdog dog_{180, "volume operations"};
  RecordingSleeper sleeper_;
  Node root_;
};

// A mount puts the volume under the entry with the mode asked and the
// caller's identity; after an unmount the entry is gone and the next lookup
// of the volume's name goes to the cluster directory again.
TEST_F(VolumeOpsTest, MountAndUnmountSucceedAndTheUnmountDropsTheVolumeName) {
  uint32_t volId = 0, rootCid = 0;
  ASSERT_EQ(tc_->model().CreateVolume(kThirdVolume, {0, 1}, 0, &volId, &rootCid), 0);
  Node volRoot = VolumeRoot(*tc_, kThirdVolume);
  NewNode f;
  f.type = NodeType::Regular;
  ASSERT_EQ(tc_->model().names().Create(volRoot, "inside", f, nullptr), 0);

  ASSERT_EQ(client_->MountVolume(FidOf(root_), "m3", "/m3", kThirdVolume, nullptr, 0750), 0);
  testcluster::VolumeEntry v;
  ASSERT_TRUE(tc_->model().GetVolume(kThirdVolume, &v));
  EXPECT_TRUE(v.mounted);
  EXPECT_EQ(v.parentFid.cid, root_.cid);
  EXPECT_EQ(v.parentFid.cinum, root_.cinum);
  Node m;
  ASSERT_EQ(tc_->model().names().Lookup(root_, "m3", &m), 0);
  EXPECT_EQ(m.mode & 07777, 0750u);
  EXPECT_EQ(m.uid, client_->clientUid) << "the mount directory belongs to the caller";
  EXPECT_EQ(m.gid, client_->clientGid);
  FidMsg inside;
  ASSERT_EQ(client_->LookupFid("/m3/inside", nullptr, nullptr, &inside, true, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(inside.cid(), rootCid) << "the walk crosses into the mounted volume";

  uint32_t cid = 0;
  ASSERT_EQ(VolumeCid(kThirdVolume, &cid), 0);
  EXPECT_EQ(cid, rootCid);
  uint64_t before = RootLookups();
  ASSERT_EQ(VolumeCid(kThirdVolume, &cid), 0);
  EXPECT_EQ(RootLookups(), before) << "a cached name costs no request";

  ASSERT_EQ(client_->UnmountVolume(FidOf(root_), "m3", kThirdVolume, nullptr), 0);
  ASSERT_TRUE(tc_->model().GetVolume(kThirdVolume, &v));
  EXPECT_FALSE(v.mounted);
  EXPECT_EQ(tc_->model().names().Lookup(root_, "m3", &m), ENOENT);
  before = RootLookups();
  ASSERT_EQ(VolumeCid(kThirdVolume, &cid), 0);
  EXPECT_EQ(RootLookups(), before + 1) << "the unmount dropped the name from the cache";
  EXPECT_EQ(cid, rootCid);

  // A failed unmount leaves the cached name alone.
  tc_->faults().AnswerStatus(FileServer(0), kFsProg, VolUnmountProc, EACCES, -1);
  tc_->faults().AnswerStatus(FileServer(1), kFsProg, VolUnmountProc, EACCES, -1);
  tc_->faults().AnswerStatus(FileServer(2), kFsProg, VolUnmountProc, EACCES, -1);
  EXPECT_EQ(client_->UnmountVolume(FidOf(root_), "m3", kThirdVolume, nullptr), EACCES);
  before = RootLookups();
  ASSERT_EQ(VolumeCid(kThirdVolume, &cid), 0);
  EXPECT_EQ(RootLookups(), before);
}

// A volume link is made with mode 0666, the client's identity and the kind
// of volume asked for, and removed again.
TEST_F(VolumeOpsTest, VolumeLinksCarryTheirKindAndOwner) {
  struct Case {
    const char *name;
    bool writeable, hidden;
    int type;
  } cases[] = {
      {"rw", true, false, VolLinkAttrTypeWritable},
      {"mirror", false, true, VolLinkAttrTypeMirror},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(client_->createVolLink(TestCluster::kSecondVolume, FidOf(root_), c.name, c.writeable, c.hidden), 0)
        << c.name;
    Node n;
    ASSERT_EQ(tc_->model().names().Lookup(root_, c.name, &n), 0) << c.name;
    EXPECT_EQ(n.type, NodeType::VolLink) << c.name;
    EXPECT_EQ(n.volName, TestCluster::kSecondVolume) << c.name;
    EXPECT_EQ(n.volLinkType, c.type) << c.name;
    EXPECT_EQ(n.hidden, c.hidden) << c.name;
    EXPECT_EQ(n.mode & 07777, 0666u) << c.name;
    EXPECT_EQ(n.uid, client_->clientUid) << c.name;
    EXPECT_EQ(n.gid, client_->clientGid) << c.name;
    ASSERT_EQ(client_->deleteVolLink(FidOf(root_), c.name), 0) << c.name;
    EXPECT_EQ(tc_->model().names().Lookup(root_, c.name, &n), ENOENT) << c.name;
  }
  EXPECT_EQ(client_->deleteVolLink(FidOf(root_), "rw"), ENOENT);
}

// A snapshot that an earlier try of this very call left half made (same
// verifier, still in progress) is removed through the cluster directory
// with the caller's credentials and made again; a removal that answers 2
// (already gone) is followed by a new try as well, and a removal that
// fails leaves the call failing with 17.
TEST_F(VolumeOpsTest, AHalfMadeSnapshotIsRemovedAndMadeAgain) {
  testcluster::VolumeEntry v2;
  ASSERT_TRUE(tc_->model().GetVolume(TestCluster::kSecondVolume, &v2));
  struct Case {
    const char *snap;
    int removalAnswer;  // a status answered instead of the first removal, 0 none
    int removalCount;   // how many removals answer it (-1 every one)
    int result;
    size_t removals;
    bool remade;
  } cases[] = {
      {"half1", 0, 0, 0, 1, true},
      {"half2", ENOENT, 1, 0, 2, true},  // 2 is retried like 0; the next try meets it once more
      {"half3", EACCES, -1, EEXIST, 1, false},
  };
  for (const Case &c : cases) {
    tc_->ClearCldbRequests();
    tc_->faults().Clear();
    tc_->ResetCounters();
    if (c.removalAnswer)
      tc_->faults().AnswerStatus(Cldb(0), CldbProgramId, cldb::SnapshotRemoveProc, c.removalAnswer, c.removalCount);
    CredentialsMsg creds;
    client_->AddCredentials(&creds, nullptr, nullptr);
    creds.set_uid(4242);  // not the thread's identity: the removal must carry these
    testcluster::SnapshotEntry half;
    int rc = 0;
    testing::TraceCapture trace({Module::Client});
    {
      // The first try makes the snapshot, which the server then reports as
      // not finished; its reply is lost.
      LoseReplyAfter lose(*tc_, {1, 2, 3}, SnapVolumeV2Proc, [&] {
        ASSERT_TRUE(tc_->model().FindSnapshot(v2.id, c.snap, &half));
        half.inProgress = true;
        ASSERT_EQ(tc_->model().RemoveSnapshot(half.id), 0);
        ASSERT_EQ(tc_->model().AddSnapshot(half), 0);
        // Later removals by the cluster answer again; a fault rule set
        // above still stands (the loss cleared the rules).
        if (c.removalAnswer)
          tc_->faults().AnswerStatus(Cldb(0), CldbProgramId, cldb::SnapshotRemoveProc, c.removalAnswer,
                                     c.removalCount);
      });
      rc = client_->createSnapshot(TestCluster::kSecondVolume, int(v2.id), int(v2.rootCid), c.snap, false, creds);
    }
    EXPECT_EQ(rc, c.result) << c.snap;
    EXPECT_TRUE(trace.Has(std::string("createSnapshot volume ") + TestCluster::kSecondVolume + " snapshot " + c.snap +
                          " : failed with EEXIST, and verifier matches, but snapshot create is incomplete. Deleting "
                          "snapshot and retrying"))
        << c.snap;
    EXPECT_EQ(tc_->TotalCalls(CldbProgramId, cldb::SnapshotRemoveProc), c.removals) << c.snap;
    // The removals the directory itself answered (not those a fault did).
    std::vector<std::string> removals = tc_->CldbRequests(cldb::SnapshotRemoveProc);
    EXPECT_EQ(removals.size(), c.removalAnswer == 0 ? 1u : c.removalCount == 1 ? 1u : 0u) << c.snap;
    for (const std::string &bytes : removals) {
      cldb::SnapshotRemoveRequest r;
      ASSERT_TRUE(r.ParseFromString(bytes));
      EXPECT_EQ(uint32_t(r.snapshotid()), half.id) << c.snap;
      EXPECT_EQ(r.creds().uid(), 4242u) << c.snap << ": the caller's credentials";
      EXPECT_FALSE(r.has_removenow()) << c.snap;
      EXPECT_EQ(r.snapshotids_size(), 0) << c.snap;
    }
    testcluster::SnapshotEntry now;
    ASSERT_TRUE(tc_->model().FindSnapshot(v2.id, c.snap, &now)) << c.snap;
    if (c.remade) {
      EXPECT_NE(now.id, half.id) << c.snap << ": made again";
      EXPECT_FALSE(now.inProgress) << c.snap;
      EXPECT_EQ(now.verifier, half.verifier) << c.snap << ": every try of one call sends one verifier";
      EXPECT_FALSE(tc_->model().HasSnapshot(half.id)) << c.snap;
    } else {
      EXPECT_EQ(now.id, half.id) << c.snap << ": the half-made snapshot stays";
      EXPECT_TRUE(now.inProgress) << c.snap;
    }
  }
  tc_->faults().Clear();
}

}  // namespace
}  // namespace fs
}  // namespace quor
