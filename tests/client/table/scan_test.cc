// The scanner against the test cluster: rows put through the put path come
// back in key order across tablets with the fetch size growing after the
// third fetch; key ranges, empty batches that move on, big steps, the end of
// a scan, the statuses 27, 22, 95, 34 (bounded) and 116, and a secure
// cluster whose row data travels encrypted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/server/db/arena.h"
#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/fetchpool.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "tests/client/datasecure/securedata.h"
#include "tests/client/table/table_support.h"

namespace quor {
namespace fs {
namespace {

using testing::TableClusterTest;
using testing::Watchdog;

std::string Key(int i, int width = 4) {
  std::string s = std::to_string(i);
  return "k" + std::string(size_t(width) - s.size(), '0') + s;
}
std::string Value(const std::string &key, size_t size) {
  std::string v = key + ":";
  while (v.size() < size) v += char('a' + v.size() % 26);
  v.resize(size);
  return v;
}

class ScanTest : public TableClusterTest {
 protected:
  // Puts one row per key (family 1, column "c", Value(key, valueSize)),
  // flushed and waited for unless `flush` is false.
  void PutRows(Inode *t, const std::vector<std::string> &keys, size_t valueSize, bool flush = true) {
    std::vector<ApiCommonPut *> rows;
    for (const std::string &k : keys) {
      CxxPut *row = new CxxPut(k);
      row->Add(1, "c", Value(k, valueSize), 7);
      rows.push_back(row);
    }
    ASSERT_EQ(apiCommonPutOrDelete(rows, t, client_, flush, flush, false), 0);
  }
  std::vector<std::string> Keys(int from, int to, int width = 4) {
    std::vector<std::string> out;
    for (int i = from; i < to; i++) out.push_back(Key(i, width));
    return out;
  }
  // Reads the scan to its end in steps of `step` rows. The keys; *err the
  // first nonzero step result (which ends the reading).
  std::vector<std::string> ReadAll(Inode *t, Scanner *s, int step, size_t valueSize, int *err = nullptr) {
    std::vector<std::string> keys;
    if (err) *err = 0;
    for (int guard = 0; guard < 100000; guard++) {
      std::vector<CxxResult> res(static_cast<size_t>(step));
      std::vector<ApiCommonResult *> ptrs;
      for (CxxResult &r : res) ptrs.push_back(&r);
      int got = -1;
      int r = apiCommonScanNext(ptrs, t, s, &got);
      if (r != 0) {
        if (err) *err = r;
        break;
      }
      if (got == 0) break;
      for (int i = 0; i < got; i++) {
        keys.push_back(res[size_t(i)].key);
        EXPECT_EQ(res[size_t(i)].cells.size(), 1u) << res[size_t(i)].key;
        if (!res[size_t(i)].cells.empty() && valueSize > 0) {
          EXPECT_EQ(res[size_t(i)].cells[0].value, Value(res[size_t(i)].key, valueSize));
          EXPECT_EQ(res[size_t(i)].cells[0].version, 7);
          EXPECT_EQ(res[size_t(i)].cells[0].qualifier, "c");
        }
      }
    }
    return keys;
  }
  // One step of `n` rows: its result, the keys in *keys.
  int Step(Inode *t, Scanner *s, int n, std::vector<std::string> *keys) {
    std::vector<CxxResult> res(static_cast<size_t>(n));
    std::vector<ApiCommonResult *> ptrs;
    for (CxxResult &r : res) ptrs.push_back(&r);
    int got = -1;
    int r = apiCommonScanNext(ptrs, t, s, &got);
    keys->clear();
    for (int i = 0; i < got && r == 0; i++) keys->push_back(res[size_t(i)].key);
    return r;
  }
  Scanner *OpenScan(Inode *t, const std::string &start, const std::string &stop, bool flush = false) {
    CxxScan scan(start, stop);
    scan.shouldFlush = flush;
    Scanner *s = apiCommonGetScanner(&scan, t, client_);
    if (s) scanners_.emplace_back(s);
    return s;
  }
  std::vector<ScanRequest> ScanRequests() { return SentAs<ScanRequest>(DBServerProgramId, ScanProc); }
  testcluster::Fid TabletFid(const FidMsg &table, int i) {
    testcluster::TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(ToFid(table), &rec));
    return rec.tablets[size_t(i)].fid;
  }
  void TearDown() override {
    for (auto &s : scanners_) s->Close();
    scanners_.clear();
    TableClusterTest::TearDown();
  }
  struct Closer {
    void operator()(Scanner *s) const { delete s; }
  };
  std::vector<std::unique_ptr<Scanner, Closer>> scanners_;
};

// 400 rows of 1000 bytes over four tablets, read in steps of 50: every row
// in order; the requests ask 65536 bytes three times, then 131072; they all
// carry the scan's client id; each batch ends at the buffer's limit or at
// the end of a tablet.
TEST_F(ScanTest, AcrossTabletsTheFetchSizeGrowsAfterTheThirdFetch) {
  Watchdog dog(120, "scan across tablets");
  Start();
  FidMsg fid;
  Inode *t = CreateAndOpen("t", {Key(100), Key(200), Key(300)}, &fid);
  ASSERT_NE(t, nullptr);
  PutRows(t, Keys(0, 400), 1000);
  tc_->tables().ClearRequests();

  Scanner *s = OpenScan(t, "", "");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(t, s, 50, 1000), Keys(0, 400));
  EXPECT_TRUE(s->finished());

  auto reqs = ScanRequests();
  ASSERT_EQ(reqs.size(), 6u);
  std::vector<std::string> starts;
  for (size_t i = 0; i < reqs.size(); i++) {
    EXPECT_EQ(reqs[i].bufsz(), i < 3 ? 65536u : 131072u) << i;
    EXPECT_EQ(reqs[i].clientid(), s->clientId()) << i;
    EXPECT_EQ(reqs[i].endkey(), "") << i;
    EXPECT_FALSE(reqs[i].has_constraint()) << i;
    EXPECT_TRUE(reqs[i].has_creds()) << i;
    starts.push_back(reqs[i].startkey());
  }
  // Rows of 1020 bytes: 64 fit in 65536; a tablet of 100 rows in 131072.
  EXPECT_EQ(starts, (std::vector<std::string>{"", Key(64), Key(100), Key(164), Key(200), Key(300)}));
  // The client id: the process's scan-ahead id with the sequence below it.
  EXPECT_EQ(s->clientId() & ~uint64_t(0xffff), ScanaheadClientId);
  Scanner *next = OpenScan(t, Key(399), "");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->clientId() & 0xffff, (s->clientId() + 1) & 0xffff);
}

// Start and stop keys: equal keys give exactly that row (the request ends
// at the key followed by 0x00), an empty stop key reads to the end, a stop
// key ends before itself; a scan asked to flush sees rows still buffered.
TEST_F(ScanTest, KeyRanges) {
  Watchdog dog(120, "scan ranges");
  Start();
  std::vector<std::string> splits = {"c", "m"};
  ASSERT_EQ(Create("t", &splits), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  PutRows(t, {"a", "b", std::string("b\0", 2), "ba", "c", "d", "m", "n", "z"}, 0);
  struct Case {
    std::string start, stop;
    std::vector<std::string> want;
    std::string sentEnd;
  } cases[] = {
      {"b", "b", {"b"}, std::string("b\0", 2)},
      {"m", "m", {"m"}, std::string("m\0", 2)},
      {"bb", "bb", {}, std::string("bb\0", 3)},
      {"", "", {"a", "b", std::string("b\0", 2), "ba", "c", "d", "m", "n", "z"}, ""},
      {"d", "", {"d", "m", "n", "z"}, ""},
      {"", "c", {"a", "b", std::string("b\0", 2), "ba"}, "c"},
      {"b", "n", {"b", std::string("b\0", 2), "ba", "c", "d", "m"}, "n"},
      {"b", "a", {}, "a"},
  };
  for (const Case &c : cases) {
    tc_->tables().ClearRequests();
    Scanner *s = OpenScan(t, c.start, c.stop);
    ASSERT_NE(s, nullptr) << c.start;
    EXPECT_EQ(ReadAll(t, s, 3, 0), c.want) << c.start << "-" << c.stop;
    auto reqs = ScanRequests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].startkey(), c.start);
    EXPECT_EQ(reqs[0].endkey(), c.sentEnd) << c.start << "-" << c.stop;
  }

  PutRows(t, {"e"}, 0, false);  // buffered, not sent
  Scanner *flushing = OpenScan(t, "d", "f", true);
  ASSERT_NE(flushing, nullptr);
  EXPECT_EQ(ReadAll(t, flushing, 10, 0), (std::vector<std::string>{"d", "e"}));
}

// Tablets without rows answer no rows and a next key: the scanner moves on
// in the same step and hands out nothing for them. Next after the end gives
// 0 rows and sends nothing.
TEST_F(ScanTest, EmptyTabletsAreSkippedAndTheEndStaysTheEnd) {
  Watchdog dog(120, "empty tablets");
  Start();
  std::vector<std::string> splits = {"b", "c", "d"};
  ASSERT_EQ(Create("t", &splits), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  PutRows(t, {"a", "d"}, 0);
  tc_->tables().ClearRequests();
  Scanner *s = OpenScan(t, "", "");
  ASSERT_NE(s, nullptr);
  std::vector<std::string> keys;
  ASSERT_EQ(Step(t, s, 10, &keys), 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "d"}));
  std::vector<std::string> starts;
  for (const ScanRequest &r : ScanRequests()) starts.push_back(r.startkey());
  EXPECT_EQ(starts, (std::vector<std::string>{"", "b", "c", "d"}));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Step(t, s, 10, &keys), 0);
    EXPECT_TRUE(keys.empty());
  }
  EXPECT_EQ(ScanRequests().size(), 4u);
}

// 5000 rows in one step (beyond the 4096 fixed slots): all of them, in
// order, from the batch at hand and the one fetched in the same step.
TEST_F(ScanTest, FiveThousandRowsInOneStep) {
  Watchdog dog(180, "5000 rows");
  Start();
  ASSERT_EQ(Create("t"), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 5000; i += 1000) PutRows(t, Keys(i, i + 1000, 5), 4);
  Scanner *s = OpenScan(t, "", "");
  ASSERT_NE(s, nullptr);
  std::vector<CxxResult> res(5000);
  std::vector<ApiCommonResult *> ptrs;
  for (CxxResult &r : res) ptrs.push_back(&r);
  int got = 0;
  ASSERT_EQ(apiCommonScanNext(ptrs, t, s, &got), 0);
  ASSERT_EQ(got, 5000);
  for (int i = 0; i < 5000; i++) {
    ASSERT_EQ(res[size_t(i)].key, Key(i, 5));
    ASSERT_EQ(res[size_t(i)].cells.size(), 1u);
    EXPECT_EQ(res[size_t(i)].cells[0].value, Value(Key(i, 5), 4));
  }
  ASSERT_EQ(apiCommonScanNext(ptrs, t, s, &got), 0);
  EXPECT_EQ(got, 0);
}

// A row bigger than the asked buffer still comes: the buffer grows to it.
TEST_F(ScanTest, ARowLargerThanTheBufferGrowsIt) {
  Watchdog dog(120, "large row");
  Start();
  ASSERT_EQ(Create("t"), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  PutRows(t, {"a", "b"}, 200000);
  Scanner *s = OpenScan(t, "", "");
  ASSERT_NE(s, nullptr);
  EXPECT_GT(s->bufferSize(), 200000u);
  EXPECT_EQ(ReadAll(t, s, 1, 200000), (std::vector<std::string>{"a", "b"}));
}

// 27 leaves the scan open: the step that met it hands out the rows it had
// and the next fetch asks again, the failed fetches counting towards the
// growth of the fetch size. 22 and 95 end the scan.
TEST_F(ScanTest, TooBigLeavesTheScanOpenInvalidAndBulkLoadEndIt) {
  Watchdog dog(120, "scan statuses");
  Start();
  FidMsg fid;
  Inode *t = CreateAndOpen("t", {"m"}, &fid);
  ASSERT_NE(t, nullptr);
  PutRows(t, {"a", "b", "c", "n", "o"}, 0);
  const testcluster::Fid second = TabletFid(fid, 1);

  tc_->tables().ClearRequests();
  Scanner *s = OpenScan(t, "", "");
  ASSERT_NE(s, nullptr);
  tc_->tables().ScriptScanStatus(second, 27, 2);
  std::vector<std::string> keys;
  ASSERT_EQ(Step(t, s, 2, &keys), 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(Step(t, s, 2, &keys), 0);  // the fetch behind "c" met 27
  EXPECT_EQ(keys, std::vector<std::string>{"c"});
  EXPECT_EQ(Step(t, s, 2, &keys), -27);
  EXPECT_FALSE(s->finished());
  ASSERT_EQ(Step(t, s, 2, &keys), 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "o"}));
  ASSERT_EQ(Step(t, s, 2, &keys), 0);
  EXPECT_TRUE(keys.empty());
  std::vector<uint32_t> sizes;
  for (const ScanRequest &r : ScanRequests()) sizes.push_back(r.bufsz());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{65536, 65536, 65536, 131072}));

  for (int status : {22, 95}) {
    Scanner *e = OpenScan(t, "", "");
    ASSERT_NE(e, nullptr);
    tc_->tables().ScriptScanStatus(second, status, 1);
    ASSERT_EQ(Step(t, e, 3, &keys), 0) << status;  // a, b, c; the next fetch failed
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_TRUE(e->finished());
    tc_->tables().ClearRequests();
    EXPECT_EQ(Step(t, e, 3, &keys), -status);
    EXPECT_EQ(Step(t, e, 3, &keys), 0);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(ScanRequests().empty()) << status;  // an ended scan sends nothing

    // On the first batch the scanner is not made at all.
    tc_->tables().ScriptScanStatus(TabletFid(fid, 0), status, 1);
    EXPECT_EQ(OpenScan(t, "", ""), nullptr) << status;
  }
}

// 34 makes the scanner drop the tablet and look it up again; a server that
// always answers 34 ends the scan after a bounded number of tries, also
// when the lookups fail and the tablet held before keeps answering 34.
TEST_F(ScanTest, OutsideTheTabletIsRetriedAfterALookupAndBounded) {
  Watchdog dog(120, "scan 34");
  Start();
  FidMsg fid;
  Inode *t = CreateAndOpen("t", {"m"}, &fid);
  ASSERT_NE(t, nullptr);
  PutRows(t, {"a", "n"}, 0);
  const testcluster::Fid first = TabletFid(fid, 0);

  tc_->tables().ScriptScanStatus(first, 34, 3);
  uint64_t lookups = Calls35(TabletLookupProc);
  tc_->tables().ClearRequests();
  Scanner *s = OpenScan(t, "", "");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Calls35(TabletLookupProc), lookups + 3);  // one after each 34
  EXPECT_EQ(ScanRequests().size(), 4u);
  EXPECT_EQ(ReadAll(t, s, 10, 0), (std::vector<std::string>{"a", "n"}));

  tc_->tables().ScriptScanStatus(first, 34, -1);
  tc_->tables().ClearRequests();
  EXPECT_EQ(OpenScan(t, "", ""), nullptr);
  EXPECT_EQ(ScanRequests().size(), size_t(kMaxPutBatchRetries) + 1);
  tc_->tables().ScriptScanStatus(first, 34, 0);

  // Lookups fail from the second batch on: the tablet held before gets a
  // start key outside it and answers 34 each time.
  Scanner *held = OpenScan(t, "", "");
  ASSERT_NE(held, nullptr);
  TableOf(t)->ClearTabletCache();  // the next batch's start key must be looked up
  tc_->faults().AnswerStatus(testcluster::ServerRef{testcluster::ServerRef::FileServer, 0}, DBServerProgramId,
                             TabletLookupProc, EIO, -1);
  tc_->tables().ClearRequests();
  std::vector<std::string> keys;
  ASSERT_EQ(Step(t, held, 1, &keys), 0);
  EXPECT_EQ(keys, std::vector<std::string>{"a"});  // the fetch behind it ended the scan
  EXPECT_EQ(Step(t, held, 1, &keys), -22);
  EXPECT_TRUE(held->finished());
  auto reqs = ScanRequests();
  EXPECT_EQ(reqs.size(), size_t(kMaxPutBatchRetries) + 1);
  for (const ScanRequest &r : reqs) {
    EXPECT_EQ(ToFid(r.tablet()), first);
    EXPECT_EQ(r.startkey(), "m");
  }
  tc_->faults().Clear();
}

// 116 after the tablet moved: a fresh lookup names the new tablet and the
// scan goes on; 116 from a tablet that the lookup names again fails.
TEST_F(ScanTest, StaleTabletsAreLookedUpAgainOnce) {
  Watchdog dog(120, "scan 116");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  PutRows(t, {"a", "b"}, 0);
  TabletEntry e;
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef("a"), &e, false), 0);  // cached
  testcluster::Fid moved;
  ASSERT_EQ(tc_->tables().MoveTablet(ToFid(fid), 0, &moved), 0);
  tc_->tables().ClearRequests();
  Scanner *s = OpenScan(t, "", "");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(t, s, 10, 0), (std::vector<std::string>{"a", "b"}));
  auto reqs = ScanRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(ToFid(reqs[0].tablet()), ToFid(e.fid_));
  EXPECT_EQ(ToFid(reqs[1].tablet()), moved);

  tc_->tables().ScriptScanStatus(moved, 116, 1);
  tc_->tables().ClearRequests();
  EXPECT_EQ(OpenScan(t, "", ""), nullptr);
  EXPECT_EQ(ScanRequests().size(), 1u);
}

// Replies that do not add up end the scan with -22 after one request: rows
// announced without their bytes or with too few or too many (they would
// point past the buffer), and an empty batch whose next key does not move
// the scan on (it would be fetched again without end).
TEST_F(ScanTest, RepliesThatDoNotAddUpEndTheScan) {
  Watchdog dog(120, "bad scan replies");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  PutRows(t, {"a", "b"}, 0);
  auto withRow = [](uint32_t keyLength, uint32_t famLength) {
    ScanResponse r;
    r.set_status(0);
    ScanRow *row = r.add_rows();
    row->set_keylength(keyLength);
    FamilyValueIndex *v = row->add_values();
    v->set_id(1);
    v->set_length(famLength);
    return r;
  };
  auto emptyWithNext = [](const std::string &next) {
    ScanResponse r;
    r.set_status(0);
    r.set_nextkey(next);
    return r;
  };
  struct Case {
    const char *what;
    ScanResponse reply;
    std::string data;
  } cases[] = {
      {"rows without data", withRow(1, 15), ""},
      {"fewer bytes than announced", withRow(1, 15), "ab"},
      {"more bytes than announced", withRow(1, 1), std::string(40, 'x')},
      {"an empty batch at the same key", emptyWithNext("a"), ""},
      {"an empty batch going back", emptyWithNext("0"), ""},
  };
  for (const Case &c : cases) {
    tc_->tables().ScriptScanReply(TabletFid(fid, 0), c.reply, c.data, 1);
    tc_->tables().ClearRequests();
    EXPECT_EQ(OpenScan(t, "a", ""), nullptr) << c.what;
    EXPECT_EQ(ScanRequests().size(), 1u) << c.what;
  }
  Scanner *s = OpenScan(t, "a", "");  // the server is sound again
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(t, s, 10, 0), (std::vector<std::string>{"a", "b"}));
}

// Batches whose rows would repeat or reorder the scan end it with -22 after
// one request: a next key not above the last row (the same rows again,
// without end), rows that do not rise, and rows outside the scan's range.
TEST_F(ScanTest, BatchesThatRepeatReorderOrLeaveTheRangeEndTheScan) {
  Watchdog dog(120, "scan batches that loop");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  PutRows(t, {"b", "c", "d"}, 0);
  // Rows of the given keys with one family of one byte each.
  auto rowsOf = [](const std::vector<std::string> &keys, const std::string &next, std::string *data) {
    ScanResponse r;
    r.set_status(0);
    if (!next.empty()) r.set_nextkey(next);
    data->clear();
    for (const std::string &k : keys) {
      ScanRow *row = r.add_rows();
      row->set_keylength(uint32_t(k.size()));
      FamilyValueIndex *v = row->add_values();
      v->set_id(1);
      v->set_length(1);
      *data += k + "x";
    }
    return r;
  };
  struct Case {
    const char *what;
    std::vector<std::string> keys;
    std::string next;
  } cases[] = {
      {"the next key is the last row's", {"b", "c"}, "c"},
      {"the next key lies below the last row", {"b", "c"}, "b0"},
      {"rows going back", {"c", "b"}, "d"},
      {"a row twice", {"c", "c"}, "d"},
      {"a row before the start", {"a", "c"}, "d"},
      {"a row at the stop key", {"c", "x"}, "y"},
      {"a row past the stop key, at the end", {"c", "z"}, ""},
  };
  for (const Case &c : cases) {
    std::string data;
    ScanResponse reply = rowsOf(c.keys, c.next, &data);
    tc_->tables().ScriptScanReply(TabletFid(fid, 0), reply, data, 1);
    tc_->tables().ClearRequests();
    EXPECT_EQ(OpenScan(t, "b", "x"), nullptr) << c.what;
    EXPECT_EQ(ScanRequests().size(), 1u) << c.what;
  }
  Scanner *s = OpenScan(t, "b", "x");  // the server is sound again
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(t, s, 1, 0), (std::vector<std::string>{"b", "c", "d"}));
}

// The request of the batch after the current one goes out while the
// caller still reads the current one; when it fails, the caller first gets
// every row before it, in order and once each, then the error, then the
// end. Here the fourth batch's reply (asked ahead, answered before the
// caller reaches it) is rewritten into a 22.
TEST_F(ScanTest, AFailureOfTheBatchAskedAheadComesInOrder) {
  Watchdog dog(120, "failing batch ahead");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  PutRows(t, Keys(0, 300), 1000);
  const testcluster::ServerRef fs0{testcluster::ServerRef::FileServer, 0};
  Scanner *s = OpenScan(t, "", "");  // the first batch: rows 0..63
  ASSERT_NE(s, nullptr);
  const uint64_t first = tc_->Calls(fs0, DBServerProgramId, ScanProc);
  std::atomic<int> replies{0};
  tc_->faults().RewriteReplyAs<ScanResponse>(
      fs0, DBServerProgramId, ScanProc,
      [&replies](ScanResponse *r, std::string *data) {
        if (++replies != 3) return;
        r->Clear();
        r->set_status(22);
        data->clear();
      },
      -1);
  // Batches of 64, 64, 64 rows (65536 bytes), then 128 (131072): the
  // fourth starts at row 192.
  std::vector<std::string> got, keys;
  while (got.size() < 130) {
    ASSERT_EQ(Step(t, s, 10, &keys), 0);
    got.insert(got.end(), keys.begin(), keys.end());
  }
  // The step that took up the third batch asked for the fourth ahead.
  ASSERT_TRUE(tc_->WaitForCalls(fs0, DBServerProgramId, ScanProc, first + 3, 30000));
  EXPECT_FALSE(s->finished()) << "a failure ahead is not the caller's yet";
  int err = 0;
  for (int guard = 0; guard < 100; guard++) {
    err = Step(t, s, 10, &keys);
    if (err != 0) break;
    got.insert(got.end(), keys.begin(), keys.end());
  }
  EXPECT_EQ(err, -22);
  EXPECT_EQ(got, Keys(0, 192));
  EXPECT_EQ(Step(t, s, 10, &keys), 0);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(tc_->Calls(fs0, DBServerProgramId, ScanProc), first + 3) << "nothing after the failed batch";
  tc_->faults().Clear();
}

// Close with the request ahead still on the wire waits for it: the
// scanner is deleted before the held reply is let go, so a request that
// outlived it would write into freed memory (the ASan build sees that).
// A scanner made again afterwards reads the table whole.
TEST_F(ScanTest, CloseWithARequestAheadOnTheWire) {
  Watchdog dog(120, "close in flight");
  Start();
  ASSERT_EQ(Create("t"), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  PutRows(t, Keys(0, 200), 1000);
  const testcluster::ServerRef fs0{testcluster::ServerRef::FileServer, 0};
  CxxScan scan("", "");
  Scanner *s = apiCommonGetScanner(&scan, t, client_);
  ASSERT_NE(s, nullptr);
  const uint64_t before = tc_->Calls(fs0, DBServerProgramId, ScanProc);
  tc_->faults().HoldReply(fs0, DBServerProgramId, ScanProc, 1);
  std::vector<std::string> keys;
  ASSERT_EQ(Step(t, s, 10, &keys), 0);
  EXPECT_EQ(keys, Keys(0, 10));
  ASSERT_TRUE(tc_->WaitForCalls(fs0, DBServerProgramId, ScanProc, before + 1, 30000));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    s->Close();
    delete s;
    closed = true;
  });
  // Held until here: Close cannot have seen the reply.
  while (tc_->HeldReplies() == 0) std::this_thread::yield();
  EXPECT_EQ(tc_->ReleaseHeldReplies(), 1);
  closer.join();
  EXPECT_TRUE(closed);
  // The released reply may have let one more request go ahead before Close
  // stopped that; never more than the scanner's bound.
  EXPECT_LE(tc_->Calls(fs0, DBServerProgramId, ScanProc), before + Scanner::kMaxAhead);

  Scanner *again = OpenScan(t, "", "");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ReadAll(t, again, 7, 1000), Keys(0, 200));
}

// Every fetch-pool thread waits on a held get of another table (one get
// over 17 tablets, its replies held for as long as the test wants, tries
// after a time-out too): the batch this scan queued ahead is taken by no
// thread, so the step that needs it sends it itself instead of waiting for
// a thread to come free. The held replies are let go only after the scan
// was read to its end (the watchdog bounds a step that would wait).
TEST_F(ScanTest, AStepDoesNotWaitForAPoolThreadHeldByAnotherTable) {
  Watchdog dog(120, "scan beside a held get");
  Start();
  std::vector<std::string> splits;
  for (int i = 1; i <= int(FetchPool::kMaxThreads); i++) splits.push_back(Key(i * 10));
  FidMsg heldFid, fid;
  Inode *held = CreateAndOpen("held", splits, &heldFid);
  ASSERT_NE(held, nullptr);
  Inode *t = CreateAndOpen("t", {}, &fid);
  ASSERT_NE(t, nullptr);
  PutRows(t, Keys(0, 200), 1000);  // batches of 64 rows

  const testcluster::ServerRef fs0{testcluster::ServerRef::FileServer, 0};
  const int tablets = int(splits.size()) + 1;
  const uint64_t before = tc_->Calls(fs0, DBServerProgramId, GetProc);
  tc_->faults().HoldReply(fs0, DBServerProgramId, GetProc, -1);
  std::vector<std::unique_ptr<CxxGet>> gets;
  std::vector<ApiCommonGet *> list;
  for (int i = 0; i < tablets; i++) {
    gets.emplace_back(new CxxGet(Key(i * 10 + 1)));
    list.push_back(gets.back().get());
  }
  // Its result is not this test's concern (a request may time out first),
  // only whether the call's arena is the caller's to free.
  int getResult = -1;
  std::thread getter([&] { getResult = apiCommonGet(list, false, held, client_); });
  // One request per tablet: the caller's thread and every pool thread wait.
  EXPECT_TRUE(tc_->WaitForCalls(fs0, DBServerProgramId, GetProc, before + uint64_t(tablets), 30000));

  Scanner *s = OpenScan(t, "", "");
  EXPECT_NE(s, nullptr);
  if (s) {
    EXPECT_EQ(ReadAll(t, s, 50, 1000), Keys(0, 200));
  }
  EXPECT_GT(tc_->HeldReplies(), 0) << "the gets were still held while the scan ran";

  tc_->faults().Clear();
  EXPECT_GE(tc_->ReleaseHeldReplies(), tablets);
  getter.join();
  if (getResult == 0 && gets[0]->allocator != 0) delete reinterpret_cast<Arena *>(gets[0]->allocator);
}

// The scan's client id leaves the process's rand sequence alone: a host
// program that seeded it gets the same numbers with scans in between.
TEST_F(ScanTest, TheClientIdLeavesTheProcessRandomSequenceAlone) {
  Watchdog dog(120, "client id");
  Start();
  ASSERT_EQ(Create("t"), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  srand(4242);
  const int a = rand(), b = rand();
  srand(4242);
  Scanner *s = OpenScan(t, "", "");  // in a process of its own, the sequence's first use
  ASSERT_NE(s, nullptr);
  Scanner *u = OpenScan(t, "", "");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(rand(), a);
  EXPECT_EQ(rand(), b);
  EXPECT_EQ(s->clientId() >> 16, ScanaheadClientId >> 16);
  EXPECT_EQ(u->clientId() & 0xffff, (s->clientId() + 1) & 0xffff);
}

// A reply that says the schema is old makes the scan reload the schema.
TEST_F(ScanTest, AnOldSchemaIsReloaded) {
  Watchdog dog(120, "scan schema");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  PutRows(t, {"a"}, 0);
  const uint64_t before = TableOf(t)->schemaVersion();
  ASSERT_EQ(tc_->tables().BumpSchemaVersion(ToFid(fid)), 0);
  const uint64_t lists = Calls35(ColumnFamilyScanProc);
  Scanner *s = OpenScan(t, "", "");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Calls35(ColumnFamilyScanProc), lists + 1);
  EXPECT_GT(TableOf(t)->schemaVersion(), before);
  EXPECT_EQ(ReadAll(t, s, 10, 0), std::vector<std::string>{"a"});
}

// A secure cluster and a table with wire security: the row data comes
// encrypted and decodes right; the scanner's buffer is then exactly the
// plain bytes of the batch.
TEST(SecureScanTest, RowsOfAWireSecureTableDecodeRight) {
  Watchdog dog(120, "secure scan");
  testcluster::ClusterOptions o;
  o.secure = true;
  o.fileservers = 1;
  testcluster::TestCluster tc(o);
  int started = tc.Start();
  // A process runs secure clusters or plain ones (ctest runs each test in
  // a process of its own).
  if (started == EBUSY) GTEST_SKIP() << "a plain cluster ran in this process before";
  ASSERT_EQ(started, 0);
  testing::UseSecureCluster(tc);
  ASSERT_EQ(tc.tables().MakeDirectory("/tables"), 0);
  DisableHardMount(true);
  QuorClient *client = testing::Connect(tc);
  ASSERT_NE(client, nullptr);
  TableAttr attr;
  TableAces aces;
  FidMsg fid;
  ASSERT_EQ(apiCommonCreateTable(client, "/tables/s", &fid, nullptr, 0644, &attr, &aces, nullptr, 0), 0);
  testcluster::Node n;
  ASSERT_TRUE(tc.model().names().Get(fid.cid(), fid.cinum(), fid.uniq(), &n));
  testcluster::AttrChange wire;
  wire.setWireSecurity = true;
  wire.wireSecurityEnabled = true;
  ASSERT_EQ(tc.model().names().SetAttr(n, wire, &n), 0);
  int err = 0;
  Inode *t = client->OpenTable("/tables/s", nullptr, &err);
  ASSERT_NE(t, nullptr) << err;
  std::vector<ApiCommonPut *> rows;
  size_t plain = 0;
  for (const char *k : {"a", "b", "c"}) {
    CxxPut *row = new CxxPut(k);
    row->Add(1, "c", std::string("secret-") + k, 3);
    rows.push_back(row);
    // key, 0x84, name length and "c", type, version, length byte, value
    plain += 1 + 1 + 2 + 1 + 1 + 8 + 1 + 8;
  }
  ASSERT_EQ(apiCommonPutOrDelete(rows, t, client, true, true, false), 0);
  CxxScan scan("", "");
  Scanner *s = apiCommonGetScanner(&scan, t, client);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bufferSize(), plain);
  std::vector<CxxResult> res(5);
  std::vector<ApiCommonResult *> ptrs;
  for (CxxResult &r : res) ptrs.push_back(&r);
  int got = 0;
  ASSERT_EQ(apiCommonScanNext(ptrs, t, s, &got), 0);
  ASSERT_EQ(got, 3);
  const char *keys[] = {"a", "b", "c"};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(res[size_t(i)].key, keys[i]);
    ASSERT_EQ(res[size_t(i)].cells.size(), 1u);
    EXPECT_EQ(res[size_t(i)].cells[0].value, std::string("secret-") + keys[i]);
    EXPECT_EQ(res[size_t(i)].cells[0].version, 3);
  }
  s->Close();
  delete s;
  client->CloseTable(t);
  QuorClient::PutClient(client);
  DisableHardMount(false);
}

}  // namespace
}  // namespace fs
}  // namespace quor
