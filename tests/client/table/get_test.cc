// Batched gets against the test cluster: runs of at most 100 rows per
// tablet, per-row statuses with re-requests after a fresh lookup, the
// bounded re-requests of a row the server never serves, the arena rule on
// success and failure, tablet refreshes, schema reloads, flushing buffered
// puts first, and cells read back as they were put.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/common/clock.h"
#include "fs/server/db/arena.h"
#include "tests/client/table/table_support.h"

namespace quor {
namespace fs {
namespace {

using testing::TableClusterTest;
using testing::Watchdog;

// The gets of one call, with the arena the call handed to the first one.
struct GetCall {
  std::vector<std::unique_ptr<CxxGet>> gets;
  ~GetCall() { FreeArena(); }
  void Add(const std::string &key) { gets.emplace_back(new CxxGet(key)); }
  std::vector<ApiCommonGet *> List() const {
    std::vector<ApiCommonGet *> out;
    for (const auto &g : gets) out.push_back(g.get());
    return out;
  }
  // The caller's side of a successful call: it frees the arena.
  void FreeArena() {
    if (!gets.empty() && gets[0]->allocator != 0) delete reinterpret_cast<Arena *>(gets[0]->allocator);
    if (!gets.empty()) gets[0]->allocator = 0;
  }
};

class GetTest : public TableClusterTest {
 protected:
  void TearDown() override {
    TableClusterTest::TearDown();
    Clock::Install(nullptr);
  }
  // Puts the rows (key, value of family 1 column "c" at version 1) and
  // waits for them to reach the server.
  void PutRows(Inode *t, const std::vector<std::string> &keys, const std::string &prefix = "v-") {
    std::vector<ApiCommonPut *> rows;
    for (const std::string &k : keys) {
      CxxPut *row = new CxxPut(k);
      row->Add(1, "c", prefix + k, 1);
      rows.push_back(row);
    }
    ASSERT_EQ(apiCommonPutOrDelete(rows, t, client_, true, true, false), 0);
  }
  testcluster::Fid TabletFid(const FidMsg &table, int i) {
    testcluster::TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(ToFid(table), &rec));
    return rec.tablets[size_t(i)].fid;
  }
  // The get requests sent since the last ClearRequests, in order.
  std::vector<GetRequest> Gets() { return SentAs<GetRequest>(DBServerProgramId, GetProc); }
  static std::vector<int> RowCounts(const std::vector<GetRequest> &reqs) {
    std::vector<int> out;
    for (const GetRequest &r : reqs) out.push_back(r.keys_size());
    return out;
  }
  static std::vector<std::string> Keys(const GetRequest &r) {
    std::vector<std::string> out;
    for (const auto &k : r.keys()) out.push_back(k.key());
    return out;
  }
  // Opens table `name` (created with `splits`) into *t and *fid.
  void MakeTable(const std::string &name, const std::vector<std::string> &splits, Inode **t, FidMsg *fid) {
    ASSERT_EQ(Create(name, splits.empty() ? nullptr : &splits, fid), 0);
    *t = Open(name);
    ASSERT_NE(*t, nullptr);
  }
  static std::string Key3(int i) {
    char b[16];
    snprintf(b, sizeof b, "r%03d", i);
    return b;
  }
  FakeClock clock_;
};

// 250 consecutive rows of one tablet go out as 100, 100 and 50, each row
// in its place; only the first get is handed the arena.
TEST_F(GetTest, RowsOfOneTabletGoOutInRunsOfAtMost100) {
  Watchdog dog(120, "runs of 100");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {}, &t, &fid);
  std::vector<std::string> keys;
  for (int i = 0; i < 250; i++) keys.push_back(Key3(i));
  PutRows(t, keys);
  GetCall call;
  for (const std::string &k : keys) call.Add(k);
  tc_->tables().ClearRequests();
  ASSERT_EQ(apiCommonGet(call.List(), false, t, client_), 0);
  std::vector<GetRequest> sent = Gets();
  EXPECT_EQ(RowCounts(sent), (std::vector<int>{100, 100, 50}));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].keys(0).key(), "r100");
  EXPECT_EQ(sent[2].keys(49).key(), "r249");
  EXPECT_NE(call.gets[0]->allocator, 0);
  for (size_t i = 0; i < keys.size(); i++) {
    SCOPED_TRACE(keys[i]);
    if (i > 0) {
      EXPECT_EQ(call.gets[i]->allocator, 0) << "setAllocator on the first get only";
    }
    ASSERT_TRUE(call.gets[i]->found);
    ASSERT_EQ(call.gets[i]->cells.size(), 1u);
    EXPECT_EQ(call.gets[i]->cells[0].value, "v-" + keys[i]);
  }
}

// Rows alternating between two tablets are gathered per tablet: one
// request each, its rows in the caller's order, every row in its place.
TEST_F(GetTest, RowsAlternatingBetweenTabletsAreGatheredPerTablet) {
  Watchdog dog(120, "alternating");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {"m"}, &t, &fid);
  std::vector<std::string> keys = {"a0", "n0", "a1", "n1", "a2", "n2"};
  PutRows(t, keys);
  GetCall call;
  for (const std::string &k : keys) call.Add(k);
  tc_->tables().ClearRequests();
  ASSERT_EQ(apiCommonGet(call.List(), false, t, client_), 0);
  std::vector<GetRequest> sent = Gets();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::vector<std::string>> got = {Keys(sent[0]), Keys(sent[1])};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"a0", "a1", "a2"}, {"n0", "n1", "n2"}}));
  for (size_t i = 0; i < keys.size(); i++) {
    ASSERT_TRUE(call.gets[i]->found) << keys[i];
    ASSERT_EQ(call.gets[i]->cells.size(), 1u);
    EXPECT_EQ(call.gets[i]->cells[0].value, "v-" + keys[i]);
  }
}

// Row 1 found, row 2 answered 34, row 3 answered 2: row 1 is handed out,
// row 2 is asked again after a fresh tablet lookup, row 3 stays empty.
TEST_F(GetTest, AMovedRowIsAskedAgainAfterAFreshLookup) {
  Watchdog dog(120, "moved row");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {}, &t, &fid);
  PutRows(t, {"a", "b", "c"});
  tc_->tables().ScriptGetRowStatuses(TabletFid(fid, 0), {{0, 34, 2}});
  GetCall call;
  for (const char *k : {"a", "b", "c"}) call.Add(k);
  tc_->tables().ClearRequests();
  uint64_t lookups = Calls35(TabletLookupProc);
  ASSERT_EQ(apiCommonGet(call.List(), false, t, client_), 0);
  std::vector<GetRequest> sent = Gets();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Keys(sent[0]), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Keys(sent[1]), std::vector<std::string>{"b"});
  EXPECT_EQ(Calls35(TabletLookupProc), lookups + 1) << "the fresh lookup of row 2";
  EXPECT_TRUE(call.gets[0]->found);
  EXPECT_TRUE(call.gets[1]->found);
  ASSERT_EQ(call.gets[1]->cells.size(), 1u);
  EXPECT_EQ(call.gets[1]->cells[0].value, "v-b");
  EXPECT_FALSE(call.gets[2]->found);
}

// What one reply's row statuses make of a call; on failure the arena is
// gone (the leak check of the ASan build sees one left behind).
TEST_F(GetTest, RowStatusesAndReplyShapes) {
  Watchdog dog(120, "row statuses");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {}, &t, &fid);
  PutRows(t, {"a", "b"});
  const testcluster::Fid t0 = TabletFid(fid, 0);
  struct Case {
    const char *name;
    std::vector<std::string> keys;
    std::vector<std::vector<int>> script;
    int want;
    std::vector<bool> found;
    std::vector<int> requests;  // rows per request
  } cases[] = {
      {"one row too big", {"a"}, {{27}}, -27, {false}, {1}},
      {"every row too big", {"a", "b"}, {{27, 27}}, -27, {false, false}, {2}},
      {"too big, then served alone", {"a", "b"}, {{0, 27}}, 0, {true, true}, {2, 1}},
      {"invalid row is ignored", {"a", "b"}, {{22, 0}}, 0, {false, true}, {2}},
      {"unknown status", {"a", "b"}, {{0, 5}}, -5, {true, false}, {2}},
      {"a row too few", {"a", "b"}, {{0}}, -22, {false, false}, {2}},
      {"a row too many", {"a"}, {{0, 0}}, -22, {false}, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tc_->tables().ClearGetScripts();
    tc_->tables().ScriptGetRowStatuses(t0, c.script);
    tc_->tables().ClearRequests();
    GetCall call;
    for (const std::string &k : c.keys) call.Add(k);
    uint64_t lookups = Calls35(TabletLookupProc);
    EXPECT_EQ(apiCommonGet(call.List(), false, t, client_), c.want);
    EXPECT_EQ(RowCounts(Gets()), c.requests);
    EXPECT_EQ(Calls35(TabletLookupProc), lookups) << "a row too big goes again to the same tablet, unlooked-up";
    for (size_t i = 0; i < c.found.size(); i++) EXPECT_EQ(call.gets[i]->found, c.found[i]) << "row " << i;
    EXPECT_NE(call.gets[0]->allocator, 0) << "the first get saw setAllocator";
    if (c.want != 0) call.gets[0]->allocator = 0;  // destroyed by the call
  }
}

TEST_F(GetTest, AnEmptyListMakesNoArenaAndSendsNothing) {
  Watchdog dog(60, "empty");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {}, &t, &fid);
  tc_->tables().ClearRequests();
  uint64_t lookups = Calls35(TabletLookupProc);
  EXPECT_EQ(apiCommonGet({}, true, t, client_), 0);
  EXPECT_TRUE(Gets().empty());
  EXPECT_EQ(Calls35(TabletLookupProc), lookups);
}

// The first tablet lookup fails: its error comes back, and the arena the
// first get already holds is destroyed (ASan reports it if not).
TEST_F(GetTest, AFailedFirstLookupReturnsItsErrorAndDestroysTheArena) {
  Watchdog dog(60, "failed lookup");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {}, &t, &fid);
  TableOf(t)->ClearTabletCache();
  tc_->faults().Reject(testing::FileServer(0), DBServerProgramId, TabletLookupProc);
  GetCall call;
  call.Add("a");
  call.Add("b");
  tc_->tables().ClearRequests();
  EXPECT_EQ(apiCommonGet(call.List(), false, t, client_), ENOSYS);
  EXPECT_NE(call.gets[0]->allocator, 0);
  call.gets[0]->allocator = 0;  // destroyed by the call
  EXPECT_TRUE(Gets().empty());
  EXPECT_FALSE(call.gets[0]->found);
}

// A server that answers 34 for a row on every request: the re-requests are
// bounded as the put path's retries are, and the call ends with 34.
TEST_F(GetTest, ARowAlwaysAnswered34EndsTheCallWithAnError) {
  Watchdog dog(120, "always 34");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {}, &t, &fid);
  PutRows(t, {"a", "b"});
  std::vector<std::vector<int>> always(200, std::vector<int>{34});
  tc_->tables().ScriptGetRowStatuses(TabletFid(fid, 0), always);
  GetCall call;
  call.Add("a");
  tc_->tables().ClearRequests();
  EXPECT_EQ(apiCommonGet(call.List(), false, t, client_), 34);
  call.gets[0]->allocator = 0;  // destroyed by the call
  EXPECT_EQ(Gets().size(), size_t(kMaxPutBatchRetries + 1));
  tc_->tables().ClearGetScripts();
  // The same for the second row of a request whose first row is served:
  // that one is handed out, the other is asked again until the bound.
  std::vector<std::vector<int>> second = {{0, 34}};
  second.insert(second.end(), 200, std::vector<int>{34});
  tc_->tables().ScriptGetRowStatuses(TabletFid(fid, 0), second);
  tc_->tables().ClearRequests();
  GetCall two;
  two.Add("a");
  two.Add("b");
  EXPECT_EQ(apiCommonGet(two.List(), false, t, client_), 34);
  two.gets[0]->allocator = 0;
  EXPECT_TRUE(two.gets[0]->found);
  EXPECT_FALSE(two.gets[1]->found);
  EXPECT_EQ(RowCounts(Gets()), [] {
    std::vector<int> want(size_t(kMaxPutBatchRetries + 1), 1);
    want[0] = 2;
    return want;
  }());
  tc_->tables().ClearGetScripts();
}

// A moved tablet (116) is refreshed and the request sent again; a refresh
// that names the same tablet ends the call with 116.
TEST_F(GetTest, StaleTabletsAreRefreshedOnceEach) {
  Watchdog dog(120, "stale");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {}, &t, &fid);
  PutRows(t, {"a"});
  GetCall warm;
  warm.Add("a");
  ASSERT_EQ(apiCommonGet(warm.List(), false, t, client_), 0);  // the tablet is cached
  ASSERT_EQ(tc_->tables().MoveTablet(ToFid(fid), 0), 0);
  tc_->tables().ClearRequests();
  GetCall moved;
  moved.Add("a");
  ASSERT_EQ(apiCommonGet(moved.List(), false, t, client_), 0);
  EXPECT_EQ(Gets().size(), 2u);
  EXPECT_TRUE(moved.gets[0]->found);

  tc_->tables().ScriptGetStatus(TabletFid(fid, 0), ESTALE, 5);
  tc_->tables().ClearRequests();
  GetCall same;
  same.Add("a");
  EXPECT_EQ(apiCommonGet(same.List(), false, t, client_), ESTALE);
  same.gets[0]->allocator = 0;
  EXPECT_EQ(Gets().size(), 1u);
  tc_->tables().ClearGetScripts();
}

// A reply that says the schema is old reloads it once the call ends.
TEST_F(GetTest, AnOldSchemaVersionIsReloadedAfterTheCall) {
  Watchdog dog(60, "schema");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {}, &t, &fid);
  PutRows(t, {"a"});
  ASSERT_EQ(tc_->tables().BumpSchemaVersion(ToFid(fid)), 0);
  uint64_t loads = TableOf(t)->schemaLoads();
  uint64_t before = TableOf(t)->schemaVersion();
  GetCall call;
  call.Add("a");
  ASSERT_EQ(apiCommonGet(call.List(), false, t, client_), 0);
  EXPECT_EQ(TableOf(t)->schemaLoads(), loads + 1);
  EXPECT_GT(TableOf(t)->schemaVersion(), before);
  GetCall again;
  again.Add("a");
  ASSERT_EQ(apiCommonGet(again.List(), false, t, client_), 0);
  EXPECT_EQ(TableOf(t)->schemaLoads(), loads + 1) << "the version is current now";
}

// A row still in a put buffer is sent before the get when asked, and not
// otherwise.
TEST_F(GetTest, ShouldFlushSendsTheRowsBufferedPutFirst) {
  Watchdog dog(60, "flush");
  Clock::Install(&clock_);  // holds the periodic flusher still
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {}, &t, &fid);
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flush" : "no flush");
    std::string key = flush ? "f" : "n";
    CxxPut *row = new CxxPut(key);
    row->Add(1, "c", "buffered", 1);
    ASSERT_EQ(apiCommonPutOrDelete({row}, t, client_, false, false, false), 0);
    GetCall call;
    call.Add(key);
    ASSERT_EQ(apiCommonGet(call.List(), flush, t, client_), 0);
    EXPECT_EQ(call.gets[0]->found, flush);
  }
  EXPECT_EQ(TableOf(t)->FlushPutBuffers(client_), 0);
}

// Cells of several families and versions come back as they were put:
// families by id, columns by name, each column's versions newest first, as
// many as the constraint asks for, only the families it names.
TEST_F(GetTest, CellsReadBackEqualWhatWasPut) {
  Watchdog dog(60, "round trip");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {"m"}, &t, &fid);
  std::vector<ApiCommonPut *> rows;
  for (const char *k : {"a", "z"}) {
    CxxPut *row = new CxxPut(k);
    row->Add(1, "q", std::string("one-") + k, 1)
        .Add(1, "q", std::string("three-") + k, 3)
        .Add(1, "p", std::string(300, 'p'), 2)
        .Add(2, "x", std::string(70000, 'x'), 5)
        .Add(2, "", "", 0);  // a column without a name holding an empty value
    rows.push_back(row);
  }
  ASSERT_EQ(apiCommonPutOrDelete(rows, t, client_, true, true, false), 0);
  ASSERT_TRUE(tc_->tables().PutFaults().empty());
  auto cellsFor = [](const std::string &k, int maxVersions, bool onlyFamily1) {
    std::vector<CxxCell> out;
    out.push_back(CxxCell{1, "p", 2, std::string(300, 'p')});
    out.push_back(CxxCell{1, "q", 3, "three-" + k});
    if (maxVersions > 1) out.push_back(CxxCell{1, "q", 1, "one-" + k});
    if (!onlyFamily1) {
      out.push_back(CxxCell{2, "", 0, ""});
      out.push_back(CxxCell{2, "x", 5, std::string(70000, 'x')});
    }
    return out;
  };
  for (int maxVersions : {1, 3}) {
    for (bool onlyFamily1 : {false, true}) {
      SCOPED_TRACE(std::to_string(maxVersions) + (onlyFamily1 ? " family 1" : " all"));
      GetCall call;
      for (const char *k : {"a", "z", "a"}) {
        call.Add(k);
        call.gets.back()->constraint.maxVersions = maxVersions;
        if (onlyFamily1) call.gets.back()->constraint.columns = {{1, ""}};
      }
      ASSERT_EQ(apiCommonGet(call.List(), false, t, client_), 0);
      for (size_t i = 0; i < call.gets.size(); i++) {
        const std::string k = i == 1 ? "z" : "a";
        EXPECT_TRUE(call.gets[i]->found);
        EXPECT_EQ(call.gets[i]->cells, cellsFor(k, maxVersions, onlyFamily1)) << "row " << i;
      }
    }
  }
}

// Sixteen tablets and 100 rows asked in random order, some of them
// missing: one request per tablet (counted by the cluster), each with its
// rows in the caller's order, and every result in the caller's place.
// Requests sent on other threads carry the caller's identity.
TEST_F(GetTest, RandomRowsOverSixteenTabletsGoOutOneRequestPerTablet) {
  Watchdog dog(120, "16 tablets");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  std::vector<std::string> splits;
  for (int i = 1; i < 16; i++) splits.push_back(Key3(i * 10));
  MakeTable("t", splits, &t, &fid);
  std::vector<std::string> stored;
  for (int i = 0; i < 160; i++)
    if (i % 7 != 3) stored.push_back(Key3(i));
  PutRows(t, stored);
  std::vector<int> order;
  for (int i = 0; i < 160; i++) order.push_back(i);
  std::mt19937 rng(1234);
  std::shuffle(order.begin(), order.end(), rng);
  order.resize(100);
  std::set<int> tablets;
  for (int i : order) tablets.insert(i / 10);
  ASSERT_EQ(tablets.size(), 16u);

  const gid_t groups[] = {5151, 5152};
  client_->SetThreadLocalUserInfo(4242, groups, 2);
  GetCall call;
  for (int i : order) call.Add(Key3(i));
  tc_->tables().ClearRequests();
  const uint64_t before = Calls35(GetProc);
  int err = apiCommonGet(call.List(), false, t, client_);
  client_->SetThreadLocalDefaultUserInfo();
  ASSERT_EQ(err, 0);
  EXPECT_EQ(Calls35(GetProc), before + 16);
  std::vector<GetRequest> sent = Gets();
  ASSERT_EQ(sent.size(), 16u);
  std::set<int> seen;
  for (const GetRequest &r : sent) {
    EXPECT_EQ(r.creds().uid(), 4242u);
    ASSERT_EQ(r.creds().gids_size(), 2);
    EXPECT_EQ(r.creds().gids(1), 5152u);
    // Rows of one tablet, in the order the caller listed them.
    std::vector<std::string> want;
    int tablet = atoi(r.keys(0).key().c_str() + 1) / 10;
    EXPECT_TRUE(seen.insert(tablet).second) << "two requests for tablet " << tablet;
    for (int i : order)
      if (i / 10 == tablet) want.push_back(Key3(i));
    EXPECT_EQ(Keys(r), want) << "tablet " << tablet;
  }
  for (size_t j = 0; j < order.size(); j++) {
    const int i = order[j];
    SCOPED_TRACE(Key3(i));
    EXPECT_EQ(call.gets[j]->found, i % 7 != 3);
    if (i % 7 == 3) continue;
    ASSERT_EQ(call.gets[j]->cells.size(), 1u);
    EXPECT_EQ(call.gets[j]->cells[0].value, "v-" + Key3(i));
  }
}

// A tablet whose request fails fails its own rows only: the rows of the
// other tablets are handed out, and the call returns the failing request's
// error (of the one holding the caller's earliest row when two fail).
TEST_F(GetTest, OneTabletFailingFailsOnlyItsRows) {
  Watchdog dog(120, "one tablet fails");
  Start();
  Inode *t = nullptr;
  FidMsg fid;
  std::vector<std::string> splits;
  for (int i = 1; i < 16; i++) splits.push_back(Key3(i * 10));
  MakeTable("t", splits, &t, &fid);
  std::vector<std::string> stored;
  for (int i = 0; i < 160; i++) stored.push_back(Key3(i));
  PutRows(t, stored);
  // Rows 5 of every tablet, the last tablet first.
  std::vector<int> order;
  for (int tab = 15; tab >= 0; tab--)
    for (int k = 0; k < 5; k++) order.push_back(tab * 10 + (k * 3) % 10);
  struct Case {
    const char *what;
    std::map<int, int> statusOfTablet;  // tablet index -> whole-request status
    int want;
  } cases[] = {
      {"bulk-load attribute on tablet 6", {{6, 95}}, 95},
      {"invalid on tablet 0", {{0, 22}}, 22},
      {"tablet 3 and tablet 12: the caller asked 12 first", {{3, 95}, {12, 22}}, 22},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tc_->tables().ClearGetScripts();
    for (const auto &f : c.statusOfTablet) tc_->tables().ScriptGetStatus(TabletFid(fid, f.first), f.second, 1);
    GetCall call;
    for (int i : order) call.Add(Key3(i));
    tc_->tables().ClearRequests();
    EXPECT_EQ(apiCommonGet(call.List(), false, t, client_), c.want);
    EXPECT_EQ(Gets().size(), 16u);
    for (size_t j = 0; j < order.size(); j++) {
      const bool failed = c.statusOfTablet.count(order[j] / 10) > 0;
      EXPECT_EQ(call.gets[j]->found, !failed) << Key3(order[j]);
      if (!failed && call.gets[j]->found) {
        ASSERT_EQ(call.gets[j]->cells.size(), 1u);
        EXPECT_EQ(call.gets[j]->cells[0].value, "v-" + Key3(order[j]));
      }
    }
    call.gets[0]->allocator = 0;  // destroyed by the failed call
  }
  tc_->tables().ClearGetScripts();
}

// The same round trip over the machine's network address, which takes the
// transport's non-loopback paths.
TEST_F(GetTest, GetsOverANonLoopbackAddress) {
  std::string addr = testing::NonLoopbackAddress();
  if (addr.empty()) GTEST_SKIP() << "no non-loopback address";
  Watchdog dog(120, "non-loopback gets");
  Start(2, addr);
  Inode *t = nullptr;
  FidMsg fid;
  MakeTable("t", {"k"}, &t, &fid);
  std::vector<std::string> keys;
  for (int i = 0; i < 120; i++) keys.push_back((i % 2 ? "z" : "a") + std::to_string(i / 2 + 100));
  PutRows(t, keys);
  GetCall call;
  for (const std::string &k : keys) call.Add(k);
  ASSERT_EQ(apiCommonGet(call.List(), false, t, client_), 0);
  for (size_t i = 0; i < keys.size(); i++) {
    ASSERT_TRUE(call.gets[i]->found) << keys[i];
    EXPECT_EQ(call.gets[i]->cells[0].value, "v-" + keys[i]);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
