// The put path against the test cluster: loads from several threads over
// several tablets, re-batching of scripted busy / moved row statuses, the
// bounded retries, the stored background error, callback rows without a
// Java VM, the periodic flusher on a fake clock, and the buffer map when
// the tablets change under a filling buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/writequeue.h"
#include "fs/common/clock.h"
#include "tests/client/table/table_support.h"
#include "tests/client/tracecapture.h"

extern "C" jint Java_com_quor_fs_jni_QuorClient_closeFile(JNIEnv *, jclass, jlong clntPtr, jlong filePtr);

namespace quor {
namespace fs {
namespace {

using testing::TableClusterTest;
using testing::Watchdog;

class PutPathTest : public TableClusterTest {
 protected:
  void TearDown() override {
    TableClusterTest::TearDown();
    Clock::Install(nullptr);
  }
  // Admits one row of family 1, column "c", value `value`. PutRow's result.
  int Put(Inode *t, const std::string &key, const std::string &value, char type = kRowPut,
          CxxPut **out = nullptr) {
    CxxPut *row = new CxxPut(key, type);
    row->Add(1, "c", value, 1);
    if (out) *out = row;
    int r = TableOf(t)->PutRow(client_, row, RowSizeEstimate(row), nullptr, nullptr);
    if (r != 0) delete row;
    return r;
  }
  testcluster::Fid TabletFid(const FidMsg &table, int i) {
    testcluster::TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(ToFid(table), &rec));
    return rec.tablets[size_t(i)].fid;
  }
  // Row counts of the put requests sent, in order.
  std::vector<int> PutBatches() {
    std::vector<int> out;
    for (const auto &r : Sent(DBServerProgramId, PutProc)) {
      PutRequest req;
      EXPECT_TRUE(req.ParseFromString(r.bytes));
      out.push_back(req.compressedrows_size());
    }
    return out;
  }
  FakeClock clock_;
};

TEST_F(PutPathTest, RowsFromFourThreadsOverEightTabletsAllArriveByClose) {
  Watchdog dog(240, "load");
  Start();
  FidMsg fid;
  Inode *t = CreateAndOpen("t", {"k1", "k2", "k3", "k4", "k5", "k6", "k7"}, &fid);
  ASSERT_NE(t, nullptr);
  const int kThreads = 4, kPerThread = 25000;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++)
    threads.emplace_back([&, th] {
      for (int i = 0; i < kPerThread; i++) {
        std::string key = "k" + std::to_string((i + th) % 8) + "-" + std::to_string(th) + "-" + std::to_string(i);
        if (Put(t, key, "v" + std::to_string(i)) != 0) errors++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
  EXPECT_EQ(TableOf(t)->unflushedPutBytes_, 0u);
  EXPECT_EQ(TableOf(t)->flushedPutBytes_, 0u);
  EXPECT_EQ(TableOf(t)->pbufCount_, 0u);
  Close(t);
  EXPECT_TRUE(tc_->tables().PutFaults().empty());
  auto rows = tc_->tables().Rows(ToFid(fid));
  ASSERT_EQ(rows.size(), size_t(kThreads * kPerThread));
  const auto &one = rows["k3-0-3"][1];
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].value, "v3");
}

// With put replies held back, the bytes handed to the write queue pass the
// memory limit by no more than the buffers being filled can add: a thread
// that needs a new buffer waits for flushes to end.
TEST_F(PutPathTest, InFlightBytesStayUnderTheMemoryLimit) {
  Watchdog dog(240, "in-flight limit");
  Start();
  FidMsg fid;
  Inode *t = CreateAndOpen("t", {"k1", "k2", "k3", "k4", "k5", "k6", "k7"}, &fid);
  ASSERT_NE(t, nullptr);
  const uint64_t savedLimit = PUT_BUFFER_MEMORY_THRESHOLD;
  const int64_t savedTarget = TARGET_PUTBUFFER_SIZE;
  PUT_BUFFER_MEMORY_THRESHOLD = 1 << 20;
  TARGET_PUTBUFFER_SIZE = 64 << 10;
  tc_->faults().DelayReply(testing::FileServer(0), DBServerProgramId, PutProc, 10, -1);

  TableSide *side = TableOf(t);
  std::atomic<bool> done{false};
  uint64_t maxFlushed = 0, maxHeld = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      {
        std::lock_guard<std::mutex> g(side->flushWaitLock()->m);
        maxFlushed = std::max(maxFlushed, side->flushedPutBytes_);
        maxHeld = std::max(maxHeld, side->flushedPutBytes_ + side->unflushedPutBytes_);
      }
      std::this_thread::yield();
    }
  });
  const int kThreads = 4, kPerThread = 2000;
  const std::string value(1000, 'v');
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++)
    threads.emplace_back([&, th] {
      for (int i = 0; i < kPerThread; i++)
        if (Put(t, "k" + std::to_string(i % 8) + "-" + std::to_string(th) + "-" + std::to_string(i), value) != 0)
          errors++;
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
  done = true;
  sampler.join();
  tc_->faults().Clear();
  PUT_BUFFER_MEMORY_THRESHOLD = savedLimit;
  TARGET_PUTBUFFER_SIZE = savedTarget;

  EXPECT_EQ(errors.load(), 0);
  // Each of the 8 ranges can hold one buffer being filled (and one more
  // made by a racing thread and thrown away) of up to the target plus a row.
  const uint64_t rowBytes = 1100;
  const uint64_t slack = 2 * 8 * (uint64_t(64 << 10) + rowBytes);
  EXPECT_LE(maxFlushed, uint64_t(1 << 20) + slack);
  EXPECT_LE(maxHeld, uint64_t(1 << 20) + slack);
  // The load did press on the limit (8 MB went through a 1 MiB window).
  EXPECT_GT(maxFlushed, uint64_t(1 << 19));
  EXPECT_EQ(tc_->tables().Rows(ToFid(fid)).size(), size_t(kThreads * kPerThread));
}

TEST_F(PutPathTest, ScriptedBusyAndMovedRowsAreReBatched) {
  Watchdog dog(120, "re-batch");
  Clock::Install(&clock_);  // the busy back-off sleeps on it
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  testcluster::Fid t0 = TabletFid(fid, 0);
  struct Case {
    const char *name;
    std::vector<std::vector<int>> script;
    std::vector<int> batches;
  } cases[] = {
      {"busy in the middle", {{0, 11, 11, 0}}, {4, 2}},
      {"busy, moved, done, moved", {{11, 34, 0, 34}}, {4, 2, 1}},
      {"all busy twice", {{11, 11, 11, 11}, {11, 11, 11, 11}}, {4, 4, 4}},
      {"all moved", {{34, 34, 34, 34}}, {4, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tc_->tables().ClearRequests();
    tc_->tables().ScriptRowStatuses(t0, c.script);
    uint64_t before = tc_->tables().StoredRows();
    for (const char *k : {"d", "a", "c", "b"}) ASSERT_EQ(Put(t, k, c.name), 0);
    EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
    EXPECT_EQ(PutBatches(), c.batches);
    EXPECT_EQ(tc_->tables().StoredRows() - before, 4u);
  }
  EXPECT_TRUE(tc_->tables().PutFaults().empty());
}

TEST_F(PutPathTest, AServerThatAlwaysAnswersMovedOrBusyEndsTheFlushWithThatStatus) {
  Watchdog dog(120, "bounded retries");
  Clock::Install(&clock_);
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  testcluster::Fid t0 = TabletFid(fid, 0);
  for (int status : {34, 11}) {
    SCOPED_TRACE(status);
    tc_->tables().ScriptRowStatuses(t0, std::vector<std::vector<int>>(kMaxPutBatchRetries + 5, {status}));
    ASSERT_EQ(Put(t, "a", "v"), 0);
    EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), status);  // reported, once
    EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
    tc_->tables().ScriptRowStatuses(t0, {});
  }
}

TEST_F(PutPathTest, AStoredErrorIsReportedOnceAndARefusedRowCountsNothing) {
  Watchdog dog(120, "stored error");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  TableSide *side = TableOf(t);
  tc_->tables().ScriptPutStatus(TabletFid(fid, 0), EACCES, 1);
  ASSERT_EQ(Put(t, "a", "v"), 0);
  EXPECT_EQ(side->FlushPutBuffers(client_), EACCES);
  EXPECT_EQ(side->FlushPutBuffers(client_), 0);

  ASSERT_EQ(Put(t, "b", "v"), 0);
  uint64_t unflushed = side->unflushedPutBytes_;
  side->set_periodic_flush_failed(22);
  EXPECT_EQ(Put(t, "c", "v"), 5);
  EXPECT_EQ(side->unflushedPutBytes_, unflushed);  // the refused row is not counted
  EXPECT_EQ(Put(t, "c", "v"), 0);                 // the error went to the first
  EXPECT_EQ(side->FlushPutBuffers(client_), 0);
  auto rows = tc_->tables().Rows(ToFid(fid));
  EXPECT_EQ(rows.count("b") + rows.count("c"), 2u);
  EXPECT_EQ(side->unflushedPutBytes_, 0u);

  // A row lost at close: the close says so.
  tc_->tables().ScriptPutStatus(TabletFid(fid, 0), EACCES, 1);
  ASSERT_EQ(Put(t, "d", "v"), 0);
  EXPECT_EQ(Close(t), EACCES);
}

// A table opened from Java and closed with closeFile: its buffered rows go
// out and a lost one is the close's result, as for CloseTable.
TEST_F(PutPathTest, AJavaCloseOfATableSendsItsBufferedRows) {
  Watchdog dog(60, "java close");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  RegisterClientHandle(client_, nullptr);
  const jlong ch = jlong(reinterpret_cast<uintptr_t>(client_));
  for (int lost = 0; lost < 2; lost++) {
    SCOPED_TRACE(lost);
    int err = 0;
    Inode *t = client_->OpenTable("/tables/t", nullptr, &err);
    ASSERT_NE(t, nullptr);
    jlong th = AddInodeHandle(client_, t);
    if (lost) tc_->tables().ScriptPutStatus(TabletFid(fid, 0), EACCES, 1);
    std::string key = lost ? "lost" : "sent";
    ASSERT_EQ(Put(t, key, "v"), 0);
    EXPECT_EQ(Java_com_quor_fs_jni_QuorClient_closeFile(nullptr, nullptr, ch, th), lost ? EACCES : 0);
    EXPECT_EQ(tc_->tables().Rows(ToFid(fid)).count(key), lost ? 0u : 1u);
  }
  jstring auth = nullptr;
  EXPECT_EQ(UnregisterClientHandle(ch, &auth), client_);
}

TEST_F(PutPathTest, CallbackRowsHearTheResultWithoutAJavaVm) {
  Watchdog dog(120, "callbacks");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  std::atomic<int> calls{0}, status{-1}, chained{0};
  CxxPut *first = nullptr, *second = nullptr;
  ASSERT_EQ(Put(t, "b", "v", kRowPutCallback, &second), 0);
  ASSERT_EQ(Put(t, "m", "v"), 0);
  ASSERT_EQ(Put(t, "a", "v", kRowPutCallback, &first), 0);
  auto cb = [&](int st, CxxPut *head) {
    calls++;
    status = st;
    int n = 0;
    for (ApiCommonPut *p = head; p; p = static_cast<CxxPut *>(p)->next) n++;
    chained = n;
  };
  first->onCallBack = cb;
  second->onCallBack = cb;
  EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
  EXPECT_EQ(calls.load(), 1);  // on the first callback row in key order ("a")
  EXPECT_EQ(status.load(), 0);
  EXPECT_EQ(chained.load(), 2);
}

TEST_F(PutPathTest, ThePeriodicFlusherSendsALoneBufferWithinTwoPeriods) {
  Watchdog dog(120, "periodic flusher");
  Clock::Install(&clock_);
  testing::TraceCapture trace({Module::Client});
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(Put(t, "a", "v"), 0);
  EXPECT_EQ(tc_->tables().StoredRows(), 0u);
  const uint64_t periodUs = uint64_t(PUT_BUFFER_PERIODIC_FLUSH_INTERVAL) * 1000000;
  bool sent = false;
  for (int step = 0; step < 8 && !sent; step++) {  // two periods in quarter steps
    clock_.AdvanceUs(periodUs / 4);
    // A short look after each step; the last one waits long enough for a
    // loaded machine (the pass condition is the fake time, not this wait).
    int looks = step == 7 ? 2000 : 10;
    for (int i = 0; i < looks && !sent; i++) {
      sent = tc_->tables().StoredRows() == 1;
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(sent);
  std::string text = trace.Text();
  EXPECT_NE(text.find("PeriodicFlusher : start=0x"), std::string::npos);
  EXPECT_NE(text.find("PeriodicFlusher flushing PutBuffer 0x"), std::string::npos);
}

// The tablets change under a filling buffer: a new buffer's tablet starts
// at the same key. The old buffer goes out and the new one enters the map,
// so the close sends both rows.
TEST_F(PutPathTest, ANewBufferStartingAtAFillingBuffersKeyLosesNoRow) {
  Watchdog dog(120, "same start key");
  Start();
  FidMsg fid;
  Inode *t = CreateAndOpen("t", {"m"}, &fid);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(Put(t, "a", "v"), 0);  // a buffer for ["", "m")
  FidMsg first = ToMsg(TabletFid(fid, 0));
  ASSERT_EQ(client_->MergeTableRegion(&first), 0);  // now one tablet ["", "")
  ASSERT_EQ(Put(t, "x", "v"), 0);  // its tablet starts at "" too
  EXPECT_EQ(TableOf(t)->putbufMap_.Size(), 1);
  Close(t);
  auto rows = tc_->tables().Rows(ToFid(fid));
  EXPECT_EQ(rows.count("a"), 1u);
  EXPECT_EQ(rows.count("x"), 1u);
}

// A cached tablet that starts inside a filling buffer's range (the cache
// after a merge and a split elsewhere, or overlapping entries): the new
// buffer takes the key's later rows, so the older buffer must reach the
// server first, even when the new one is the one flushed.
TEST_F(PutPathTest, ANewBufferInsideAFillingBuffersRangeKeepsAKeysRowsInOrder) {
  Watchdog dog(120, "overlapping buffers");
  Start();
  FidMsg fid;
  Inode *t = CreateAndOpen("t", {"m"}, &fid);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(Put(t, "d", "old"), 0);  // a buffer for ["", "m")
  FidMsg first = ToMsg(TabletFid(fid, 0));
  ASSERT_EQ(client_->MergeTableRegion(&first), 0);  // one tablet ["", "")
  TableOf(t)->ClearTabletCache();
  TabletDesc desc;
  *desc.mutable_fid() = ToMsg(TabletFid(fid, 0));
  desc.set_startkey("c");
  TabletEntry *te = TableSide::AllocateTabletEntry();
  te->set_fields(desc);
  TableOf(t)->AddTabletEntry(te);  // ["c", "") of the merged tablet
  ASSERT_EQ(Put(t, "x", "v"), 0);    // a new buffer for ["c", "")
  ASSERT_EQ(Put(t, "d", "new"), 0);  // d lies in both; the new buffer takes it
  ASSERT_EQ(TableOf(t)->FlushRange(client_, StringRef("d")), 0);
  ASSERT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
  auto rows = tc_->tables().Rows(ToFid(fid));
  std::vector<std::string> stored;
  for (const auto &c : rows["d"][1]) stored.push_back(c.value);
  EXPECT_EQ(stored, (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(rows.count("x"), 1u);
}

// A reply that refuses a row and stores a later row of the same key: the
// refused row goes again, and so does every later row of its key behind
// it, so the newest value is still the one stored last. Rows of other keys
// are not sent twice.
TEST_F(PutPathTest, ARefusedRowIsNotStoredAfterALaterRowOfItsKey) {
  Watchdog dog(120, "refused then newer");
  Clock::Install(&clock_);
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  testcluster::Fid t0 = TabletFid(fid, 0);
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> puts;  // in put order
    std::vector<int> script;
    std::map<std::string, std::string> last;  // key -> value stored last
    std::vector<int> batches;
  } cases[] = {
      {"busy, then stored", {{"k", "old"}, {"k", "new"}}, {11, 0}, {{"k", "new"}}, {2, 2}},
      {"stored, busy, stored", {{"k", "1"}, {"k", "2"}, {"k", "3"}}, {0, 11, 0}, {{"k", "3"}}, {3, 2}},
      {"moved, then stored", {{"k", "old"}, {"k", "new"}}, {34, 0}, {{"k", "new"}}, {2, 2}},
      {"other keys go once", {{"a", "a1"}, {"b", "b1"}}, {11, 0}, {{"a", "a1"}, {"b", "b1"}}, {2, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tc_->tables().ClearRequests();
    tc_->tables().ScriptRowStatuses(t0, {c.script});
    for (const auto &p : c.puts) ASSERT_EQ(Put(t, p.first, p.second), 0);
    EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
    EXPECT_EQ(PutBatches(), c.batches);
    auto rows = tc_->tables().Rows(ToFid(fid));
    for (const auto &want : c.last) {
      const auto &cells = rows[want.first][1];
      ASSERT_FALSE(cells.empty()) << want.first;
      EXPECT_EQ(cells.back().value, want.second) << want.first;
    }
  }
}

TEST_F(PutPathTest, BlockingPutsWaitForTheirBuffersAndMutationsOfARowStayTogether) {
  Watchdog dog(120, "blocking puts");
  Start();
  FidMsg fid;
  Inode *t = CreateAndOpen("t", {"m"}, &fid);
  ASSERT_NE(t, nullptr);
  TableSide *side = TableOf(t);
  // Rows into both tablets; the second tablet refuses the put.
  tc_->tables().ScriptPutStatus(TabletFid(fid, 1), EACCES, 1);
  DbClntPutBufferWaiter waiter;
  std::vector<DbClntPutBuffer *> pbufs;
  for (const char *k : {"a", "x", "b"}) {
    CxxPut *row = new CxxPut(k);
    row->Add(1, "c", "v", 1);
    ASSERT_EQ(side->PutRow(client_, row, RowSizeEstimate(row), &waiter, &pbufs), 0);
  }
  EXPECT_EQ(pbufs.size(), 2u);  // one entry per buffer, not per row
  EXPECT_EQ(waiter.count, 2);
  EXPECT_EQ(side->FlushSpecificPutBuffers(client_, &pbufs, &waiter, true), EACCES);
  EXPECT_TRUE(pbufs.empty());
  EXPECT_EQ(waiter.count, 0);
  EXPECT_EQ(side->check_and_clear_periodic_flush(), EACCES);  // also stored for the table

  // Two mutations of one row go out in one request, in order.
  tc_->tables().ClearRequests();
  std::deque<ApiCommonPut *> muts;
  std::deque<int> sizes;
  int total = 0;
  for (const char *v : {"first", "second"}) {
    CxxPut *row = new CxxPut("k");
    row->Add(1, "c", v, 1);
    muts.push_back(row);
    sizes.push_back(int(RowSizeEstimate(row)));
    total += sizes.back();
  }
  std::vector<DbClntPutBuffer *> mine;
  ASSERT_EQ(side->PutRowMut(client_, StringRef("k"), muts, sizes, nullptr, &mine, total), 0);
  EXPECT_TRUE(muts.empty() && sizes.empty());
  EXPECT_EQ(side->FlushSpecificPutBuffers(client_, &mine, nullptr, false), 0);
  EXPECT_EQ(side->FlushPutBuffers(client_), 0);
  EXPECT_EQ(PutBatches(), std::vector<int>{2});
  auto rows = tc_->tables().Rows(ToFid(fid));
  ASSERT_EQ(rows["k"][1].size(), 2u);
  EXPECT_EQ(rows["k"][1][0].value, "first");
  EXPECT_EQ(rows["k"][1][1].value, "second");
}

// Moves its monotonic time on by a step at every read from the thread that
// armed it, so that every operation timed on that thread takes at least the
// step; other threads see plain fake time.
class SteppingClock : public FakeClock {
 public:
  uint64_t MonotonicUs() override {
    // Every thread reads the clock: the owner and step are atomics too, so a
    // later Arm never races a read that saw the earlier one.
    if (armed_.load() && std::this_thread::get_id() == owner_.load()) AdvanceUs(stepUs_.load());
    return FakeClock::MonotonicUs();
  }
  void Arm(uint64_t stepMs) {
    owner_.store(std::this_thread::get_id());
    stepUs_.store(stepMs * 1000);
    armed_.store(true);
  }
  void Disarm() { armed_.store(false); }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<std::thread::id> owner_{};
  std::atomic<uint64_t> stepUs_{0};
};

class PutPathTraceTest : public PutPathTest {
 protected:
  void TearDown() override {
    slowOpsTraceThreshold = savedThreshold_;
    PutPathTest::TearDown();
  }
  SteppingClock stepping_;
  const int32_t savedThreshold_ = slowOpsTraceThreshold;
};

// Every step of the admission path that reaches the slow-operation
// threshold says so; below the threshold, or without one, nothing does.
TEST_F(PutPathTraceTest, SlowStepsOfAPutAreTraced) {
  Watchdog dog(120, "slow put");
  Clock::Install(&stepping_);
  Start();
  ASSERT_EQ(Create("slow"), 0);
  Inode *t = Open("slow");
  ASSERT_NE(t, nullptr);
  const std::string name = TableName(t);
  const char *const steps[] = {"PutRow", "GetPutBuffer", "SearchPutBuffer", "CreatePutBuffer"};
  {
    testing::TraceCapture trace;
    slowOpsTraceThreshold = 1000;
    stepping_.Arm(10);
    ASSERT_EQ(Put(t, "a", "v"), 0);
    stepping_.Disarm();
    slowOpsTraceThreshold = 0;
    stepping_.Arm(10);
    ASSERT_EQ(Put(t, "b", "v"), 0);
    stepping_.Disarm();
    EXPECT_EQ(trace.Text().find(" took "), std::string::npos) << trace.Text();
  }
  EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);  // the next row needs a new buffer
  testing::TraceCapture trace;
  slowOpsTraceThreshold = 5;
  stepping_.Arm(10);
  ASSERT_EQ(Put(t, "c", "v"), 0);
  stepping_.Disarm();
  slowOpsTraceThreshold = 0;
  std::string text = trace.Text();
  for (const char *step : steps) {
    EXPECT_NE(text.find(std::string(step) + " for table " + name + " took "), std::string::npos) << step << text;
  }
  EXPECT_NE(text.find(" ERROR Client "), std::string::npos);
  EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
  EXPECT_EQ(tc_->tables().StoredRows(), 3u);
}

// A row the server refuses ends the flush with a trace naming the row's
// status; a refusal for access names the user whose rows they were.
TEST_F(PutPathTraceTest, RefusedRowsAreTracedWithTheirStatusAndTheUser) {
  Watchdog dog(120, "refused rows");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  testcluster::Fid t0 = TabletFid(fid, 0);
  const std::string name = TableName(t);
  char *user = GetUserName(int(geteuid()));
  const std::string userName = user;
  delete[] user;
  const std::string tablet = std::to_string(t0.cid) + "." + std::to_string(t0.cinum) + "." + std::to_string(t0.uniq);
  struct Case {
    int status;
    std::string text;
    int result;
  } cases[] = {
      {13,
       "Put Request failed for table " + name + ", error = Permission denied(13), action=WRITE, user=" + userName +
           ", family=",
       13},
      {22, "Invalid Put request for table " + name + ",  tablet " + tablet + ", Row = 1.", 22},
      {99, "Table " + name + ", tablet " + tablet + ", unknown status 99 received for row #1", 22},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    testing::TraceCapture trace;
    tc_->tables().ScriptRowStatuses(t0, {{0, c.status}});
    ASSERT_EQ(Put(t, "a", "v"), 0);
    ASSERT_EQ(Put(t, "b", "v"), 0);
    EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), c.result);
    std::string text = trace.Text();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(text.find("FlushPut: FATAL error for table " + name + ", tablet " + tablet + ", error = " +
                        std::to_string(c.result)),
              std::string::npos)
        << text;
  }
}

// The hand-overs and waits of the flush calls leave their entry and exit
// traces at DEBUG.
TEST_F(PutPathTraceTest, FlushCallsTraceTheirEntryAndExit) {
  Watchdog dog(120, "flush traces");
  Start();
  ASSERT_EQ(Create("t"), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  const std::string name = TableName(t);
  testing::TraceCapture trace({Module::Client, Module::ApiCommon});
  ASSERT_EQ(Put(t, "a", "v"), 0);
  StringRef key("a", 1);
  EXPECT_EQ(TableOf(t)->FlushRange(client_, key), 0);
  std::vector<ApiCommonPut *> rows;
  CxxPut *row = new CxxPut("b", kRowPut);
  row->Add(1, "c", "v", 1);
  rows.push_back(row);
  EXPECT_EQ(apiCommonPutOrDelete(rows, t, client_, true, true, false), 0);
  ASSERT_EQ(Put(t, "c", "v"), 0);
  EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
  std::string text = trace.Text();
  for (const std::string &line : std::vector<std::string>{
           " -- Enter FlushRange -- table " + name,
           " -- Exit FlushRange -- table " + name,
           " -- Enter FlushPutBuffer -- table " + name + " for 0x",
           " -- Exit FlushPutBuffer -- table " + name,
           "Removing from putbufMap for table " + name + ": startKey , endKey ",
           "Inserting to putbufMap for table " + name + ": startKey , endKey ",
           "SearchPutBuffer: Table: " + name + ", key: c not found",
           " -- Enter FlushSpecificPutBuffers -- table " + name + ", count = 1",
           " -- Exit FlushSpecificPutBuffers -- table " + name + ", err 0",
           " -- Enter FlushPutBuffers -- table " + name + ", numPutBuffers = 1",
           " -- Exit FlushPutBuffers -- table " + name,
           "--- Enter MarkPutBufferClean -- table " + name + ", pbuf = 0x",
           "--- Exit MarkPutBufferClean -- table " + name + ", pbuf = 0x",
           std::string(" PutOrDeleteRPC numCells = 1, iter=0, typ=0"),
           " -- Done PutOrDeleteRPC -- table " + name + ", error=0, suc=1",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(tc_->tables().StoredRows(), 3u);
}

}  // namespace
}  // namespace fs
}  // namespace quor
