// Increment, append and check-and-put against the test cluster: the retry
// rule for tablets that moved (scripted and real splits and moves), its
// bound, the final statuses, the append's reply check, what a check-and-put
// sends (golden bytes), executedPut, and values read back from the server.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/rowupdates.h"
#include "tests/client/table/table_support.h"

namespace quor {
namespace fs {
namespace {

using testing::TableClusterTest;
using testing::Watchdog;

// The counter bytes the test cluster stores: 8 bytes, big-endian.
std::string Counter(int64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; i--, v = int64_t(uint64_t(v) >> 8)) s[size_t(i)] = char(uint64_t(v) & 0xff);
  return s;
}

// A row whose size it reports as 0, so that its encoding cannot fit the
// buffer a check-and-put sizes by it.
class UnderstatedPut : public CxxPut {
 public:
  using CxxPut::CxxPut;
  int getRowSize() override { return 0; }
};

class RowUpdatesTest : public TableClusterTest {
 protected:
  void SetUpTable(const std::vector<std::string> *splits = nullptr) {
    Start();
    ASSERT_EQ(Create("t", splits, &fid_), 0);
    t_ = Open("t");
    ASSERT_NE(t_, nullptr);
  }
  testcluster::Fid TabletFid(int i) {
    testcluster::TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(ToFid(fid_), &rec));
    return rec.tablets[size_t(i)].fid;
  }
  // The newest stored value of (key, family 1, column), "" when none.
  std::string Stored(const std::string &key, const std::string &column) {
    auto rows = tc_->tables().Rows(ToFid(fid_));
    std::string v;
    int64_t best = INT64_MIN;
    for (const auto &c : rows[key][1])
      if (c.column == column && c.version >= best) {
        best = c.version;
        v = c.value;
      }
    return v;
  }
  int Increment(const std::string &key, int64_t amount, std::vector<int64_t> *out = nullptr) {
    CxxIncrement inc(key);
    inc.Add(1, "n", amount);
    int r = apiCommonIncrement(&inc, t_, client_, false);
    if (out) *out = inc.newValues;
    return r;
  }
  int Append(const std::string &key, const std::string &value, bool needResult = false) {
    CxxPut row(key);
    row.Add(1, "a", value);
    return apiCommonAppend(&row, t_, client_, false, needResult);
  }
  // Puts family 1 column "p" = `put` when column "c" holds `expect` (null:
  // absent). *status is the row's status afterwards.
  int CheckAndPut(const std::string &key, const char *expect, const std::string &put, int *status = nullptr) {
    CxxPut row(key);
    row.Add(1, "p", put, 7);
    StringRef k(key), col("c"), val(expect);
    int r = apiCommonCheckAndPutOrDeleteRPC(&row, t_, client_, false, &k, 1, &col, expect ? &val : nullptr, true);
    if (status) *status = row.status;
    return r;
  }
  // The three operations, each once on key "r".
  struct Op {
    const char *name;
    uint32_t proc;
    std::function<int(RowUpdatesTest *)> run;
  };
  static std::vector<Op> Ops() {
    return {
        {"increment", IncrementProc, [](RowUpdatesTest *s) { return s->Increment("r", 1); }},
        {"append", AppendProc, [](RowUpdatesTest *s) { return s->Append("r", "x"); }},
        {"check-and-put", CheckAndPutProc, [](RowUpdatesTest *s) { return s->CheckAndPut("r", nullptr, "v"); }},
    };
  }
  FidMsg fid_;
  Inode *t_ = nullptr;
};

TEST_F(RowUpdatesTest, MovedTwiceThenServedMakesThreeRequestsEachAfterAFreshLookup) {
  Watchdog dog(120, "moved twice");
  SetUpTable();
  for (const Op &op : Ops()) {
    SCOPED_TRACE(op.name);
    TableOf(t_)->ClearTabletCache();
    tc_->tables().ScriptRowOpStatus(TabletFid(0), op.proc, {34, 34});
    uint64_t lookups = Calls35(TabletLookupProc), requests = Calls35(op.proc);
    EXPECT_EQ(op.run(this), 0);
    EXPECT_EQ(Calls35(op.proc) - requests, 3u);
    EXPECT_EQ(Calls35(TabletLookupProc) - lookups, 3u);
  }
  EXPECT_EQ(Stored("r", "n"), Counter(1));
  EXPECT_EQ(Stored("r", "a"), "x");
  EXPECT_EQ(Stored("r", "p"), "v");
}

TEST_F(RowUpdatesTest, FinalStatusesEndTheCall) {
  Watchdog dog(120, "final statuses");
  SetUpTable();
  struct Case {
    int status;
    uint64_t requests;
  } cases[] = {
      {116, 1},  // the refreshed tablet has the same fid
      {95, 1},   // bulk-load table
      {EACCES, 1},
  };
  for (const Op &op : Ops())
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(op.name) + " " + std::to_string(c.status));
      tc_->tables().ScriptRowOpStatus(TabletFid(0), op.proc, {c.status});
      uint64_t requests = Calls35(op.proc);
      EXPECT_EQ(op.run(this), c.status);
      EXPECT_EQ(Calls35(op.proc) - requests, c.requests);
    }
  EXPECT_TRUE(tc_->tables().Rows(ToFid(fid_)).empty());
}

TEST_F(RowUpdatesTest, AServerThatAlwaysAnswersMovedEndsTheCallAfterTheBound) {
  Watchdog dog(120, "always moved");
  SetUpTable();
  for (const Op &op : Ops()) {
    SCOPED_TRACE(op.name);
    tc_->tables().ScriptRowOpStatus(TabletFid(0), op.proc, std::vector<int>(kMaxPutBatchRetries + 10, 34));
    uint64_t requests = Calls35(op.proc);
    EXPECT_EQ(op.run(this), 34);
    EXPECT_EQ(Calls35(op.proc) - requests, uint64_t(kMaxPutBatchRetries) + 1);
  }
}

TEST_F(RowUpdatesTest, ATabletSplitOrMovedInBetweenIsFollowed) {
  Watchdog dog(120, "split and move");
  SetUpTable();
  std::vector<int64_t> got;
  ASSERT_EQ(Increment("m", 1, &got), 0);  // caches the one tablet
  char split = '0';
  for (const Op &op : Ops()) {
    SCOPED_TRACE(std::string("split, ") + op.name);
    uint64_t requests = Calls35(op.proc);
    // Splits at "q0", "q1", "q2": "r" always moves to the new tablet, and
    // the cached one answers 34.
    ASSERT_EQ(tc_->tables().SplitTablet(ToFid(fid_), std::string("q") + split++), 0);
    EXPECT_EQ(op.run(this), 0);
    EXPECT_EQ(Calls35(op.proc) - requests, 2u);
  }
  testcluster::TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(ToFid(fid_), &rec));
  for (const Op &op : Ops()) {
    SCOPED_TRACE(std::string("move, ") + op.name);
    uint64_t requests = Calls35(op.proc);
    ASSERT_EQ(tc_->tables().MoveTablet(ToFid(fid_), int(rec.tablets.size()) - 1), 0);
    EXPECT_EQ(op.run(this), 0);  // the old fid answers 116, the new one serves
    EXPECT_EQ(Calls35(op.proc) - requests, 2u);
  }
  EXPECT_EQ(Stored("r", "n"), Counter(2));
  EXPECT_EQ(Stored("r", "a"), "xx");
  EXPECT_EQ(Stored("r", "p"), "v");  // the second check-and-put found no "c" either
  ASSERT_EQ(Increment("m", 1, &got), 0);
  EXPECT_EQ(got, std::vector<int64_t>{2});
}

TEST_F(RowUpdatesTest, IncrementsAddUpAndAreStored) {
  Watchdog dog(60, "increments");
  SetUpTable();
  struct Step {
    int64_t amount;
    int64_t want;
  } steps[] = {{5, 5}, {7, 12}, {-20, -8}, {0, -8}, {INT64_MAX, INT64_MAX - 8}};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.amount);
    std::vector<int64_t> got;
    ASSERT_EQ(Increment("c1", s.amount, &got), 0);
    EXPECT_EQ(got, std::vector<int64_t>{s.want});
    EXPECT_EQ(Stored("c1", "n"), Counter(s.want));
  }
  // Two counters of one row in one call.
  CxxIncrement inc("c2");
  inc.Add(1, "x", 3).Add(1, "y", -4);
  ASSERT_EQ(apiCommonIncrement(&inc, t_, client_, false), 0);
  EXPECT_EQ(inc.newValues, (std::vector<int64_t>{3, -4}));
  EXPECT_EQ(Stored("c2", "x"), Counter(3));
  EXPECT_EQ(Stored("c2", "y"), Counter(-4));
  EXPECT_NE(inc.timestamp, 0);
  // A cell that does not hold a counter is the cell's error.
  ASSERT_EQ(Append("c3", "abc"), 0);
  CxxIncrement bad("c3");
  bad.Add(1, "a", 1);
  EXPECT_EQ(apiCommonIncrement(&bad, t_, client_, false), EINVAL);
  EXPECT_EQ(Stored("c3", "a"), "abc");
}

// An increment, append or check-and-put whose reply is lost after the
// server carried it out is not sent again: a second try would apply it
// twice (a counter raised twice, a value appended twice, a check-and-put
// reported as not done). The call reports the try's error instead, and the
// row holds the update once.
TEST_F(RowUpdatesTest, AnUpdateWhoseReplyIsLostIsNotAppliedTwice) {
  Watchdog dog(120, "lost update replies");
  SetUpTable();
  const int savedTimeout = RpcBinding::timeoutSeconds_.load();
  RpcBinding::timeoutSeconds_.store(1);
  struct Case {
    const char *how;
    std::function<void(testcluster::Faults &, uint32_t)> arm;
  } cases[] = {
      {"reply dropped", [](testcluster::Faults &f, uint32_t proc) { f.LoseReplyAfterApply(testing::FileServer(0), 35, int(proc)); }},
      {"connection closed", [](testcluster::Faults &f, uint32_t proc) { f.CloseAfterApply(testing::FileServer(0), 35, int(proc)); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    std::string key = std::string("k-") + c.how;
    // A counter raised once by 5.
    c.arm(tc_->faults(), IncrementProc);
    uint64_t sent = Calls35(IncrementProc);
    CxxIncrement inc(key);
    inc.Add(1, "n", 5);
    EXPECT_NE(apiCommonIncrement(&inc, t_, client_, false), 0);
    EXPECT_EQ(Calls35(IncrementProc), sent + 1);
    EXPECT_EQ(Stored(key, "n"), Counter(5));
    // A value appended once.
    c.arm(tc_->faults(), AppendProc);
    EXPECT_NE(Append(key, "x"), 0);
    EXPECT_EQ(Stored(key, "a"), "x");
    // A check-and-put carried out once, and never reported as refused.
    c.arm(tc_->faults(), CheckAndPutProc);
    int status = -1;
    EXPECT_NE(CheckAndPut(key, nullptr, "v", &status), 0);
    EXPECT_EQ(Stored(key, "p"), "v");
    // With the faults gone the same calls go through.
    ASSERT_EQ(tc_->faults().NumRules(), 0);
    std::vector<int64_t> got;
    EXPECT_EQ(Increment(key, 1, &got), 0);
    EXPECT_EQ(got, std::vector<int64_t>{6});
  }
  RpcBinding::timeoutSeconds_.store(savedTimeout);
}

// Cells of two families added interleaved: each amount and each appended
// value meets its own column, and the new values come back in the order
// the cells were added.
TEST_F(RowUpdatesTest, InterleavedFamiliesPairEachValueWithItsColumn) {
  Watchdog dog(60, "interleaved families");
  SetUpTable();
  CxxIncrement inc("i");
  inc.Add(1, "x", 1).Add(2, "y", 20).Add(1, "z", 300);
  ASSERT_EQ(apiCommonIncrement(&inc, t_, client_, false), 0);
  EXPECT_EQ(inc.newValues, (std::vector<int64_t>{1, 20, 300}));
  auto rows = tc_->tables().Rows(ToFid(fid_));
  auto newest = [&](int family, const std::string &column) {
    std::string v;
    for (const auto &c : rows["i"][family])
      if (c.column == column) v = c.value;
    return v;
  };
  EXPECT_EQ(newest(1, "x"), Counter(1));
  EXPECT_EQ(newest(2, "y"), Counter(20));
  EXPECT_EQ(newest(1, "z"), Counter(300));

  CxxPut app("a");
  app.Add(1, "x", "p").Add(2, "y", "q").Add(1, "z", "r");
  ASSERT_EQ(apiCommonAppend(&app, t_, client_, false, true), 0);
  ASSERT_EQ(app.cells_.size(), 3u);
  EXPECT_EQ(app.cells_[0].value, "p");
  EXPECT_EQ(app.cells_[1].value, "q");
  EXPECT_EQ(app.cells_[2].value, "r");
  rows = tc_->tables().Rows(ToFid(fid_));
  std::string y;
  for (const auto &c : rows["a"][2])
    if (c.column == "y") y = c.value;
  EXPECT_EQ(y, "q");
}

TEST_F(RowUpdatesTest, BufferedPutsOfTheRowAreFlushedFirstWhenAsked) {
  Watchdog dog(60, "flush first");
  SetUpTable();
  CxxPut *row = new CxxPut("f");
  row->Add(1, "n", Counter(40), 1);
  ASSERT_EQ(TableOf(t_)->PutRow(client_, row, RowSizeEstimate(row), nullptr, nullptr), 0);
  CxxIncrement inc("f");
  inc.Add(1, "n", 2);
  ASSERT_EQ(apiCommonIncrement(&inc, t_, client_, true), 0);
  EXPECT_EQ(inc.newValues, std::vector<int64_t>{42});
}

TEST_F(RowUpdatesTest, AppendsAndTheirNewValues) {
  Watchdog dog(60, "append");
  SetUpTable();
  CxxPut first("a");
  first.Add(1, "x", "12").Add(1, "y", "ab");
  ASSERT_EQ(apiCommonAppend(&first, t_, client_, false, true), 0);
  EXPECT_EQ(first.cells_[0].value, "12");
  CxxPut second("a");
  second.Add(1, "x", "3").Add(1, "y", "c");
  ASSERT_EQ(apiCommonAppend(&second, t_, client_, false, true), 0);
  EXPECT_EQ(second.cells_[0].value, "123");
  EXPECT_EQ(second.cells_[1].value, "abc");
  EXPECT_NE(second.getTimeStamp(), kRowColDefaultVersion);
  // Without needResult the cells keep what was sent.
  CxxPut third("a");
  third.Add(1, "x", "4");
  ASSERT_EQ(apiCommonAppend(&third, t_, client_, false, false), 0);
  EXPECT_EQ(third.cells_[0].value, "4");
  EXPECT_EQ(Stored("a", "x"), "1234");

  // One new value fewer than the cells sent: -22, the cells untouched.
  tc_->tables().ShortenAppendReplies(1);
  CxxPut shortened("a");
  shortened.Add(1, "x", "5").Add(1, "y", "d");
  EXPECT_EQ(apiCommonAppend(&shortened, t_, client_, false, true), -22);
  EXPECT_EQ(shortened.cells_[0].value, "5");
  EXPECT_EQ(shortened.cells_[1].value, "d");
  EXPECT_EQ(shortened.getTimeStamp(), kRowColDefaultVersion);

  // Only rows of type 0 can be appended: refused before anything is sent.
  uint64_t requests = Calls35(AppendProc);
  CxxPut typed("a", kRowPutCallback);
  typed.Add(1, "x", "6");
  EXPECT_EQ(apiCommonAppend(&typed, t_, client_, false, true), EINVAL);
  EXPECT_EQ(Calls35(AppendProc), requests);
}

TEST_F(RowUpdatesTest, CheckAndPutRequestBytesWorkedOutByHand) {
  Watchdog dog(60, "golden");
  SetUpTable();
  tc_->tables().ClearRequests();
  CxxPut row("rk");
  row.Add(1, "q", "abc", 5);
  StringRef key("rk");
  ASSERT_EQ(apiCommonCheckAndPutOrDeleteRPC(&row, t_, client_, false, &key, 1, nullptr, nullptr, false), 0);
  auto sent = Sent(DBServerProgramId, CheckAndPutProc);
  ASSERT_EQ(sent.size(), 1u);
  CheckAndPutRequest req;
  ASSERT_TRUE(req.ParseFromString(sent[0].bytes));
  // Map header, name length 1, "q", last binary8 value at version 5, length 3, "abc".
  const std::string data("\x84\x01\x00q\x90\x05\x00\x00\x00\x00\x00\x00\x00\x03" "abc", 17);
  EXPECT_EQ(req.putdata(), data);
  ASSERT_EQ(req.putfamilies_size(), 1);
  EXPECT_EQ(req.putfamilies(0).id(), 1);
  EXPECT_EQ(req.putfamilies(0).length(), 17u);
  // "rk" + data as little-endian words: 0x01846b72 ^ 0x05907100 ^ 0 ^
  // 0x03000000 ^ 0x00636261.
  EXPECT_EQ(req.putcrc(), 0x07777813u);
  EXPECT_FALSE(req.putisdelete());
  EXPECT_TRUE(req.has_putisdelete());
  EXPECT_EQ(req.key(), "rk");
  EXPECT_FALSE(req.has_family());  // useCf false
  EXPECT_FALSE(req.has_qualifier());
  EXPECT_FALSE(req.has_value());
  EXPECT_EQ(row.status, 1);
  EXPECT_TRUE(tc_->tables().RowOpFaults().empty());
}

TEST_F(RowUpdatesTest, AWholeRowDeleteSendsNoCells) {
  Watchdog dog(60, "row delete");
  SetUpTable();
  ASSERT_EQ(CheckAndPut("rk", nullptr, "v"), 0);
  tc_->tables().ClearRequests();
  for (char type : {kRowDeleteRow, kRowDeleteRow2}) {
    SCOPED_TRACE(int(type));
    ASSERT_EQ(Append("rk", "c-value"), 0);
    CxxPut del("rk", type);
    StringRef key("rk"), col("a"), val("c-value");
    EXPECT_EQ(apiCommonCheckAndPutOrDeleteRPC(&del, t_, client_, false, &key, 1, &col, &val, true), 0);
    EXPECT_EQ(del.status, 1);
    EXPECT_EQ(tc_->tables().Rows(ToFid(fid_)).count("rk"), 0u);
  }
  auto sent = Sent(DBServerProgramId, CheckAndPutProc);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto &s : sent) {
    CheckAndPutRequest req;
    ASSERT_TRUE(req.ParseFromString(s.bytes));
    EXPECT_TRUE(req.putisdelete());
    EXPECT_FALSE(req.has_putdata());
    EXPECT_EQ(req.putfamilies_size(), 0);
    EXPECT_EQ(req.putcrc(), 0x00006b72u);  // "rk" padded to one word
    EXPECT_EQ(req.family(), 1);
    EXPECT_EQ(req.qualifier(), "a");
    EXPECT_EQ(req.value(), "c-value");
  }
  EXPECT_TRUE(tc_->tables().RowOpFaults().empty());
}

TEST_F(RowUpdatesTest, TheComparisonDecides) {
  Watchdog dog(60, "comparison");
  SetUpTable();
  int status = -1;
  // No expected value: the cell must be absent.
  ASSERT_EQ(CheckAndPut("k", nullptr, "first", &status), 0);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(Append("k", "x"), 0);  // column "a"
  CxxPut setC("k");
  setC.Add(1, "c", "expected");
  ASSERT_EQ(apiCommonAppend(&setC, t_, client_, false, false), 0);
  auto before = tc_->tables().Rows(ToFid(fid_));
  struct Case {
    const char *expect;
    bool executes;
  } cases[] = {{nullptr, false}, {"other", false}, {"expecte", false}, {"", false}, {"expected", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expect ? c.expect : "(absent)");
    status = 0;
    ASSERT_EQ(CheckAndPut("k", c.expect, "second", &status), 0);
    EXPECT_EQ(status, c.executes ? 1 : 0);
    if (!c.executes) {
      EXPECT_EQ(tc_->tables().Rows(ToFid(fid_)), before);
    }
  }
  EXPECT_EQ(Stored("k", "p"), "second");
  // A whole-row delete whose check fails leaves the row; one that holds
  // removes it.
  CxxPut del("k", kRowDeleteRow);
  StringRef key("k"), col("c"), wrong("no"), right("expected");
  ASSERT_EQ(apiCommonCheckAndPutOrDeleteRPC(&del, t_, client_, false, &key, 1, &col, &wrong, true), 0);
  EXPECT_EQ(del.status, 0);
  EXPECT_EQ(tc_->tables().Rows(ToFid(fid_)).count("k"), 1u);
  ASSERT_EQ(apiCommonCheckAndPutOrDeleteRPC(&del, t_, client_, false, &key, 1, &col, &right, true), 0);
  EXPECT_EQ(del.status, 1);
  EXPECT_EQ(tc_->tables().Rows(ToFid(fid_)).count("k"), 0u);
  EXPECT_TRUE(tc_->tables().RowOpFaults().empty());
}

TEST_F(RowUpdatesTest, ExecutedPutSetsTheStatusEvenWhenTheCallFails) {
  Watchdog dog(60, "executedPut");
  SetUpTable();
  tc_->tables().ScriptCheckAndPutStatusAfterServing(TabletFid(0), EACCES);
  int status = 0;
  EXPECT_EQ(CheckAndPut("e", nullptr, "v", &status), EACCES);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Stored("e", "p"), "v");
}

TEST_F(RowUpdatesTest, ARowThatCannotBeEncodedIsNotSent) {
  Watchdog dog(60, "encoding");
  SetUpTable();
  uint64_t requests = Calls35(CheckAndPutProc);
  UnderstatedPut row("k");
  row.Add(1, "q", std::string(100, 'v'), 1);
  StringRef key("k");
  EXPECT_EQ(apiCommonCheckAndPutOrDeleteRPC(&row, t_, client_, false, &key, 1, nullptr, nullptr, true), -22);
  EXPECT_EQ(Calls35(CheckAndPutProc), requests);
  EXPECT_EQ(row.status, 0);
}

TEST_F(RowUpdatesTest, AnOldSchemaVersionReloadsTheSchemaOnce) {
  Watchdog dog(60, "schema");
  SetUpTable();
  ASSERT_EQ(Increment("s", 1), 0);
  uint64_t loads = TableOf(t_)->schemaLoads();
  ASSERT_EQ(tc_->tables().BumpSchemaVersion(ToFid(fid_)), 0);
  ASSERT_EQ(Increment("s", 1), 0);
  EXPECT_EQ(TableOf(t_)->schemaLoads(), loads + 1);
  ASSERT_EQ(Increment("s", 1), 0);
  EXPECT_EQ(TableOf(t_)->schemaLoads(), loads + 1);
  testcluster::TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(ToFid(fid_), &rec));
  EXPECT_EQ(TableOf(t_)->schemaVersion(), rec.version);
}

// The same requests to a cluster on this machine's network address, over
// two tablets on two servers.
TEST_F(RowUpdatesTest, OnTheNonLoopbackAddress) {
  std::string addr = testing::NonLoopbackAddress();
  if (addr.empty()) GTEST_SKIP() << "no non-loopback address";
  Watchdog dog(120, "non-loopback");
  Start(2, addr);
  std::vector<std::string> splits = {"k"};
  ASSERT_EQ(Create("t", &splits, &fid_), 0);
  t_ = Open("t");
  ASSERT_NE(t_, nullptr);
  for (const char *key : {"a", "z"}) {
    SCOPED_TRACE(key);
    std::vector<int64_t> got;
    ASSERT_EQ(Increment(key, 3, &got), 0);
    EXPECT_EQ(got, std::vector<int64_t>{3});
    CxxPut row(key);
    row.Add(1, "a", "v");
    ASSERT_EQ(apiCommonAppend(&row, t_, client_, false, true), 0);
    int status = 0;
    ASSERT_EQ(CheckAndPut(key, nullptr, "p", &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Stored(key, "p"), "p");
  }
}

TEST_F(RowUpdatesTest, BadArguments) {
  Watchdog dog(60, "arguments");
  SetUpTable();
  CxxIncrement inc("k");
  CxxPut row("k");
  StringRef key("k");
  EXPECT_EQ(apiCommonIncrement(nullptr, t_, client_, false), EINVAL);
  EXPECT_EQ(apiCommonIncrement(&inc, nullptr, client_, false), EINVAL);
  EXPECT_EQ(apiCommonAppend(nullptr, t_, client_, false, false), EINVAL);
  EXPECT_EQ(apiCommonAppend(&row, nullptr, client_, false, false), EINVAL);
  EXPECT_EQ(apiCommonCheckAndPutOrDeleteRPC(&row, t_, client_, false, nullptr, 1, nullptr, nullptr, true), EINVAL);
  EXPECT_EQ(apiCommonCheckAndPutOrDeleteRPC(&row, nullptr, client_, false, &key, 1, nullptr, nullptr, true), EINVAL);
}

}  // namespace
}  // namespace fs
}  // namespace quor
