// Many threads on the put path of one table at once, against the test
// cluster: the order of the rows of one key, the memory wait at the limit,
// flushes that run while others put, and a failing tablet's error reaching
// the callers of its rows.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/clientsetup.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/client/fileclient/cc/writequeue.h"
#include "tests/client/table/table_support.h"

namespace quor {
namespace fs {
namespace {

using testing::TableClusterTest;
using testing::Watchdog;

// The 16 tablets' split keys "k01" .. "k15"; Key(t, rest) lies in tablet t.
std::vector<std::string> SixteenTablets() {
  std::vector<std::string> splits;
  for (int i = 1; i < 16; i++) splits.push_back(std::string("k") + char('0' + i / 10) + char('0' + i % 10));
  return splits;
}
std::string Key(int tablet, const std::string &rest) {
  return std::string("k") + char('0' + tablet / 10) + char('0' + tablet % 10) + "-" + rest;
}

// A row that says when the library deletes it.
class TrackedPut : public CxxPut {
 public:
  TrackedPut(const std::string &key, std::atomic<bool> *deleted) : CxxPut(key), deleted_(deleted) {}
  ~TrackedPut() override { deleted_->store(true); }

 private:
  std::atomic<bool> *deleted_;
};

// A reusable barrier for the phases of the writers.
class Phases {
 public:
  explicit Phases(int n) : n_(n) {}
  void Arrive() {
    std::unique_lock<std::mutex> g(m_);
    int gen = gen_;
    if (++in_ == n_) {
      in_ = 0;
      gen_++;
      c_.notify_all();
    } else {
      c_.wait(g, [&] { return gen_ != gen; });
    }
  }

 private:
  std::mutex m_;
  std::condition_variable c_;
  int n_, in_ = 0, gen_ = 0;
};

class PutConcurrencyTest : public TableClusterTest {
 protected:
  void SetUp() override {
    savedLimit_ = PUT_BUFFER_MEMORY_THRESHOLD;
    savedTarget_ = TARGET_PUTBUFFER_SIZE;
  }
  void TearDown() override {
    if (tc_) tc_->faults().Clear();
    TableClusterTest::TearDown();
    PUT_BUFFER_MEMORY_THRESHOLD = savedLimit_;
    TARGET_PUTBUFFER_SIZE = savedTarget_;
  }
  // Starts the cluster and the client, and opens a new table of 16 tablets.
  Inode *StartWithSixteenTablets(FidMsg *fid) {
    Start();
    std::vector<std::string> splits = SixteenTablets();
    EXPECT_EQ(Create("t", &splits, fid), 0);
    return Open("t");
  }
  int Put(Inode *t, const std::string &key, const std::string &value) {
    CxxPut *row = new CxxPut(key);
    row->Add(1, "c", value, 1);
    int r = TableOf(t)->PutRow(client_, row, RowSizeEstimate(row), nullptr, nullptr);
    if (r != 0) delete row;
    return r;
  }
  static const std::string &LastValue(const std::vector<testcluster::StoredCell> &cells) {
    static const std::string none = "<none>";
    return cells.empty() ? none : cells.back().value;
  }
  uint64_t savedLimit_ = 0;
  int64_t savedTarget_ = 0;
};

// Rows of one key put one after another (by one thread, or by many threads
// in phases) are stored in that order, however many buffers of the key's
// range are in flight at once.
TEST_F(PutConcurrencyTest, TheLastValuePutForAKeyIsTheLastStored) {
  Watchdog dog(240, "key order");
  FidMsg fid;
  Inode *t = StartWithSixteenTablets(&fid);
  ASSERT_NE(t, nullptr);
  // Small buffers and many flusher threads: every range has many buffers,
  // several in flight at once.
  StartWriteFlushers(8);
  TARGET_PUTBUFFER_SIZE = 1024;
  const int kThreads = 8, kOwnKeys = 32, kRounds = 120, kSharedKeys = 16, kPhases = 40;
  Phases phases(kThreads);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++)
    threads.emplace_back([&, th] {
      // Keys of this thread only, each rewritten round after round.
      for (int r = 0; r < kRounds; r++)
        for (int j = 0; j < kOwnKeys; j++)
          if (Put(t, Key(j % 16, "own-" + std::to_string(th) + "-" + std::to_string(j)), std::to_string(r)) != 0)
            errors++;
      // Keys every thread writes; a phase starts when all rows of the one
      // before were admitted.
      for (int p = 0; p < kPhases; p++) {
        phases.Arrive();
        for (int j = 0; j < kSharedKeys; j++)
          if (Put(t, Key(j, "shared-" + std::to_string(j)), std::to_string(p)) != 0) errors++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
  EXPECT_EQ(TableOf(t)->pbufCount_, 0u);
  EXPECT_TRUE(tc_->tables().PutFaults().empty());
  auto rows = tc_->tables().Rows(ToFid(fid));
  ASSERT_EQ(rows.size(), size_t(kThreads * kOwnKeys + kSharedKeys));
  int misordered = 0;
  for (int th = 0; th < kThreads; th++)
    for (int j = 0; j < kOwnKeys; j++) {
      const auto &cells = rows[Key(j % 16, "own-" + std::to_string(th) + "-" + std::to_string(j))][1];
      EXPECT_EQ(cells.size(), size_t(kRounds));
      for (size_t r = 0; r < cells.size(); r++) misordered += cells[r].value != std::to_string(r);
    }
  for (int j = 0; j < kSharedKeys; j++) {
    const auto &cells = rows[Key(j, "shared-" + std::to_string(j))][1];
    ASSERT_EQ(cells.size(), size_t(kThreads * kPhases));
    for (size_t i = 0; i < cells.size(); i++) misordered += cells[i].value != std::to_string(i / kThreads);
    EXPECT_EQ(LastValue(cells), std::to_string(kPhases - 1));
  }
  EXPECT_EQ(misordered, 0);
}

// Buffers of one tablet that have no key in common are sent side by side;
// one that repeats a key of a buffer still in flight waits for it, and the
// key's rows are stored in the order they were put.
TEST_F(PutConcurrencyTest, BuffersOfOneTabletGoTogetherUnlessTheyShareAKey) {
  Watchdog dog(240, "key sets");
  FidMsg fid;
  Inode *t = StartWithSixteenTablets(&fid);
  ASSERT_NE(t, nullptr);
  StartWriteFlushers(8);
  // One row fills a buffer: the next row of the tablet hands it over.
  TARGET_PUTBUFFER_SIZE = 1024;
  const std::string pad(900, 'p');
  tc_->faults().HoldReply(testing::FileServer(0), DBServerProgramId, PutProc, -1);
  for (const char *k : {"a", "b", "c"}) ASSERT_EQ(Put(t, Key(0, k), pad + "1"), 0);
  ASSERT_EQ(Put(t, Key(0, "a"), pad + "2"), 0);
  ASSERT_EQ(Put(t, Key(0, "d"), pad + "1"), 0);
  TableSide *side = TableOf(t);
  std::vector<bool> deferred;
  {
    std::lock_guard<std::mutex> g(side->flushWaitLock()->m);
    for (DbClntPutBuffer *b = side->pbFlushHead_; b; b = b->next_) deferred.push_back(b->deferred_);
  }
  // a, b and c in flight together; the second a behind the first.
  EXPECT_EQ(deferred, (std::vector<bool>{false, false, false, true}));
  auto putsSeen = [&] {
    int n = 0;
    for (const auto &r : tc_->tables().Requests()) n += r.program == DBServerProgramId && r.proc == PutProc;
    return n;
  };
  // The three are served (their replies held); the second a is not sent.
  while (tc_->tables().Rows(ToFid(fid)).size() < 3) std::this_thread::yield();
  EXPECT_EQ(putsSeen(), 3);
  EXPECT_EQ(tc_->tables().Rows(ToFid(fid))[Key(0, "a")][1].size(), 1u);
  tc_->faults().Clear();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(side->flushWaitLock()->m);
      if (side->pbufCount_ == 0) break;
    }
    tc_->ReleaseHeldReplies();
    std::this_thread::yield();
  }
  ASSERT_EQ(side->FlushPutBuffers(client_), 0);
  auto rows = tc_->tables().Rows(ToFid(fid));
  ASSERT_EQ(rows.size(), 4u);
  const auto &a = rows[Key(0, "a")][1];
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].value, pad + "1");
  EXPECT_EQ(a[1].value, pad + "2");
  EXPECT_EQ(putsSeen(), 5);
}

// With the put replies held, writers that need a new buffer wait once the
// table's handed-over bytes pass the limit, and go on when replies come.
TEST_F(PutConcurrencyTest, WritersWaitAtTheMemoryLimitUntilFlushesEnd) {
  Watchdog dog(240, "memory wait");
  FidMsg fid;
  Inode *t = StartWithSixteenTablets(&fid);
  ASSERT_NE(t, nullptr);
  PUT_BUFFER_MEMORY_THRESHOLD = 64 << 10;
  TARGET_PUTBUFFER_SIZE = 8 << 10;
  tc_->faults().HoldReply(testing::FileServer(0), DBServerProgramId, PutProc, -1);
  TableSide *side = TableOf(t);
  const int kThreads = 8, kPerThread = 600;
  const std::string value(200, 'v');
  std::atomic<int> errors{0}, finished{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++)
    threads.emplace_back([&, th] {
      for (int i = 0; i < kPerThread; i++)
        if (Put(t, Key(i % 16, std::to_string(th) + "-" + std::to_string(i)), value) != 0) errors++;
      finished++;
    });
  // Every writer ends up in the memory wait: nothing ends while replies
  // are held, and 8 x 600 rows of 200 B are far above the limit.
  for (;;) {
    uint32_t waiting;
    {
      std::lock_guard<std::mutex> g(side->flushWaitLock()->m);
      waiting = side->memFullWaiters_;
      // Handed over: at most the limit plus the buffers the writers had
      // filled when they found it passed (one per range, one row over).
      EXPECT_LE(side->flushedPutBytes_, uint64_t(64 << 10) + 16 * uint64_t((8 << 10) + 300));
    }
    if (waiting == uint32_t(kThreads)) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(finished.load(), 0);
  // Let the replies go until every writer is through.
  tc_->faults().Clear();
  while (finished.load() < kThreads) {
    tc_->ReleaseHeldReplies();
    std::this_thread::yield();
  }
  for (auto &th : threads) th.join();
  while (tc_->ReleaseHeldReplies() > 0) {
  }
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(side->FlushPutBuffers(client_), 0);
  EXPECT_EQ(side->unflushedPutBytes_, 0u);
  EXPECT_EQ(side->flushedPutBytes_, 0u);
  EXPECT_EQ(tc_->tables().Rows(ToFid(fid)).size(), size_t(kThreads * kPerThread));
}

// A flush of the whole table run while other threads put waits for every
// row admitted before it started, and returns though the puts go on.
TEST_F(PutConcurrencyTest, AFlushAmidPutsWaitsForEveryRowAdmittedBeforeIt) {
  Watchdog dog(240, "flush amid puts");
  FidMsg fid;
  Inode *t = StartWithSixteenTablets(&fid);
  ASSERT_NE(t, nullptr);
  // A low limit keeps the writers close behind the flushes.
  PUT_BUFFER_MEMORY_THRESHOLD = 256 << 10;
  TARGET_PUTBUFFER_SIZE = 4 << 10;
  const int kThreads = 6;
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::vector<std::atomic<int>> admitted(kThreads);
  for (auto &a : admitted) a.store(0);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++)
    threads.emplace_back([&, th] {
      for (int i = 0; !stop.load(); i++) {
        if (Put(t, Key(i % 16, std::to_string(th) + "-" + std::to_string(i)), "v") != 0) errors++;
        admitted[size_t(th)].store(i + 1);
      }
    });
  for (int round = 0; round < 5; round++) {
    std::vector<int> before(kThreads);
    for (int th = 0; th < kThreads; th++) before[size_t(th)] = admitted[size_t(th)].load();
    EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
    auto rows = tc_->tables().Rows(ToFid(fid));
    int missing = 0;
    for (int th = 0; th < kThreads; th++)
      for (int i = 0; i < before[size_t(th)]; i++)
        missing += rows.count(Key(i % 16, std::to_string(th) + "-" + std::to_string(i))) == 0;
    EXPECT_EQ(missing, 0) << "round " << round;
  }
  stop = true;
  for (auto &th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(Close(t), 0);
  size_t total = 0;
  for (auto &a : admitted) total += size_t(a.load());
  EXPECT_EQ(tc_->tables().Rows(ToFid(fid)).size(), total);
}

// One tablet refuses every put: the blocking callers of its rows get an
// error, never 0, and exactly the rows reported 0 are stored.
TEST_F(PutConcurrencyTest, AFailingTabletsErrorReachesTheCallersOfItsRows) {
  Watchdog dog(240, "failing tablet");
  FidMsg fid;
  Inode *t = StartWithSixteenTablets(&fid);
  ASSERT_NE(t, nullptr);
  TARGET_PUTBUFFER_SIZE = 2 << 10;
  testcluster::TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(ToFid(fid), &rec));
  ASSERT_EQ(rec.tablets.size(), 16u);
  const int kFailing = 5;
  tc_->tables().ScriptPutStatus(rec.tablets[kFailing].fid, 30, 1 << 30);
  const int kThreads = 8, kPerThread = 64;
  std::vector<int> results(kThreads * kPerThread, -1);
  std::vector<std::atomic<bool>> deleted(kThreads * kPerThread);
  std::vector<TrackedPut *> made(kThreads * kPerThread);
  for (auto &d : deleted) d.store(false);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++)
    threads.emplace_back([&, th] {
      std::vector<ApiCommonPut *> one(1);
      for (int i = 0; i < kPerThread; i++) {
        size_t n = size_t(th * kPerThread + i);
        TrackedPut *row = new TrackedPut(Key(int(n % 16), std::to_string(n)), &deleted[n]);
        row->Add(1, "c", "v", 1);
        made[n] = row;
        one[0] = row;
        results[n] = apiCommonPutOrDelete(one, t, client_, true, true, false);
      }
    });
  for (auto &th : threads) th.join();
  (void)TableOf(t)->FlushPutBuffers(client_);
  auto rows = tc_->tables().Rows(ToFid(fid));
  int failingOk = 0, storedMismatch = 0, otherCodes = 0;
  for (size_t n = 0; n < results.size(); n++) {
    int r = results[n];
    bool stored = rows.count(Key(int(n % 16), std::to_string(n))) > 0;
    if (n % 16 == kFailing && r == 0) failingOk++;
    if (stored != (r == 0)) storedMismatch++;
    if (r != 0 && r != 30 && r != 5) otherCodes++;
    // A row refused at admission stayed the caller's.
    if (!deleted[n].load()) delete made[n];
  }
  EXPECT_EQ(failingOk, 0);
  EXPECT_EQ(storedMismatch, 0);
  EXPECT_EQ(otherCodes, 0);
  int failingErrors = 0;
  for (size_t n = kFailing; n < results.size(); n += 16) failingErrors += results[n] == 30;
  EXPECT_GT(failingErrors, 0);
}

}  // namespace
}  // namespace fs
}  // namespace quor
