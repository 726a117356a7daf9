// The table request loop on tablets whose container belongs to a snapshot
// or mirror volume (an update may fall back to any replica; a put never
// does), and its hard-mount mode, which retries a passing failure without
// end until the server answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tests/client/table/table_support.h"

namespace quor {
namespace fs {
namespace {

using testing::FileServer;
using testing::RecordingSleeper;
using testing::TableClusterTest;
using testing::Watchdog;

class SnapMirrorTableTest : public TableClusterTest {
 protected:
  // A table on two file servers with its tablet for "k".
  void MakeTable() {
    Start(2);
    FidMsg fid;
    ASSERT_EQ(Create("t", nullptr, &fid), 0);
    table_ = Open("t");
    ASSERT_NE(table_, nullptr);
    ASSERT_EQ(TableOf(table_)->GetTabletEntry(client_, StringRef("k"), &entry_, false), 0);
  }
  // The tablet's container as the directory will describe it from now on;
  // the client forgets what it knew of it and, when `readFirst`, learns it
  // again through a read (which caches it without a master, if it has none).
  void SetContainer(bool mirror, std::vector<int> replicas, int master, bool readFirst) {
    testcluster::ContainerEntry c;
    ASSERT_TRUE(tc_->model().GetContainer(entry_.fid_.cid(), &c));
    c.mirrorOf = mirror ? c.cid : 0;
    c.replicas = replicas;
    c.master = master;
    ASSERT_EQ(tc_->model().UpdateContainer(c), 0);
    client_->cidCache().RemoveEntryForCid(c.cid);
    if (!readFirst) return;
    int slot = 0;
    ASSERT_NE(client_->cidCache().GetBinding(c.cid, false, &slot), nullptr);
    EXPECT_EQ(client_->cidCache().IsSnapOrMirror(c.cid), mirror);
  }
  int Increment() {
    IncrementRequest req;
    IncrementResponse resp;
    return client_->DBIncrementRPC(table_, &entry_.fid_, &req, &resp);
  }
  int Put() {
    static char page[64] = {};
    iovec iov = {page, sizeof page};
    PutRequest req;
    PutResponse resp;
    req.add_compressedrows()->set_payloadlength(sizeof page);
    return client_->DBPutRPC(table_, &entry_.fid_, &req, &resp, 1, &iov);
  }
  uint64_t Increments(int fs) { return tc_->Calls(FileServer(fs), DBServerProgramId, IncrementProc); }

  Watchdog dog_{120, "snapshot and mirror tablets"};
  RecordingSleeper sleeper_;
  Inode *table_ = nullptr;
  TabletEntry entry_;
};

// No master in the cached entry (filled by a read): an update of a mirror's
// tablet goes to a replica, one of an ordinary container finds no server
// (-2); a put finds none either way. Without a cached entry the update's own
// lookup fails for want of a master, whatever the volume.
TEST_F(SnapMirrorTableTest, WithoutAMasterOnlyAMirrorsUpdateFallsBackToAReplica) {
  MakeTable();
  struct Case {
    bool mirror;
    bool readFirst;
    int increment;
    int put;
  } cases[] = {{true, true, 0, -2}, {false, true, -2, -2}, {true, false, -2, -2}};
  for (const Case &c : cases) {
    SetContainer(c.mirror, {1}, -1, c.readFirst);
    tc_->ResetCounters();
    EXPECT_EQ(Increment(), c.increment) << "mirror " << c.mirror;
    EXPECT_EQ(Increments(1), c.increment == 0 ? 1u : 0u) << "mirror " << c.mirror;
    EXPECT_EQ(Put(), c.put) << "mirror " << c.mirror;
    EXPECT_EQ(tc_->TotalCalls(DBServerProgramId, PutProc), 0u) << "mirror " << c.mirror;
  }
}

// A failed update at a mirror's master is tried again as a read: the
// server that said the container is not on it is dropped, and the other
// replica answers; an ordinary container's update is never sent to a
// replica (in soft mode the lost master ends it).
TEST_F(SnapMirrorTableTest, AFailureAtAMirrorsMasterRetriesAtAReplica) {
  MakeTable();
  struct Case {
    bool mirror;
    int result;
    uint64_t atMaster, atReplica;
  } cases[] = {{true, 0, 1, 1}, {false, EAGAIN, 1, 0}};
  for (const Case &c : cases) {
    SetContainer(c.mirror, {0, 1}, 0, false);
    tc_->ResetCounters();
    tc_->faults().AnswerStatus(FileServer(0), DBServerProgramId, IncrementProc, ENODEV, 1);
    EXPECT_EQ(Increment(), c.result) << "mirror " << c.mirror;
    EXPECT_EQ(Increments(0), c.atMaster) << "mirror " << c.mirror;
    EXPECT_EQ(Increments(1), c.atReplica) << "mirror " << c.mirror;
    tc_->faults().Clear();
  }
}

// Hard-mount mode: a server that answers "no master" far more often than
// the try limit is asked again each round, with the back-off going to the
// sleep seam, until it answers; each sleep stays below the try limit's
// seconds, since the count is held there.
TEST_F(SnapMirrorTableTest, HardMountRetriesWithoutEndUntilTheServerAnswers) {
  MakeTable();
  client_->cidCache().setHardMount();
  ASSERT_EQ(client_->TryLimit(), 10);
  constexpr int kRefusals = 25;
  tc_->ResetCounters();
  sleeper_.Clear();
  tc_->faults().AnswerStatus(FileServer(0), DBServerProgramId, IncrementProc, ESRCH, kRefusals);
  EXPECT_EQ(Increment(), 0);
  EXPECT_EQ(Increments(0), uint64_t(kRefusals + 1));
  std::vector<uint32_t> sleeps = sleeper_.Sleeps();
  EXPECT_EQ(sleeps.size(), size_t(kRefusals));
  ASSERT_FALSE(sleeps.empty());
  EXPECT_LT(*std::max_element(sleeps.begin(), sleeps.end()), 10u);
  EXPECT_EQ(sleeps.back(), 9u) << "the count stays just below the limit";
  tc_->faults().Clear();
}

}  // namespace
}  // namespace fs
}  // namespace quor
