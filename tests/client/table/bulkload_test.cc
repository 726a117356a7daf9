// The bulk loader against the test cluster: full loads as segment imports of
// several spills, incremental loads as bucket imports per partition, the
// retries after 34, 116 and 77 (rewrite, split), their bound, row order,
// refused rows, and the loader's set-up and shut-down; loaded rows are read
// back from the table server's store and through the scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/bulkload/bulkloader.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/common/clock.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "tests/client/table/table_support.h"

namespace quor {
namespace fs {
namespace testing {
namespace {

// A row encoded as a bulk-load row: the key and family data point into
// `bytes`, which must not change while `row` is used.
struct EncodedRow {
  std::string key;
  std::string bytes;
  BulkLoadRow row;
};

struct Sink {
  std::string *out;
  size_t *counter;
};
void SinkBytes(void *arg, const char *b, size_t n) {
  Sink *s = static_cast<Sink *>(arg);
  s->out->append(b, n);
  *s->counter += n;
}

// One value `value` in column `qualifier` of each family in `families`.
void Encode(const std::string &key, const std::vector<int> &families, const std::string &value, EncodedRow *r,
            int64_t version = 7) {
  r->key = key;
  r->bytes.clear();
  CxxPut put(key);
  for (int f : families) put.Add(f, "q", value, version);
  RowColEncoder enc;
  size_t counter = 0;
  Sink sink{&r->bytes, &counter};
  enc.Init(SinkBytes, &sink);
  r->row = BulkLoadRow();
  ASSERT_EQ(ParseRow(&put, nullptr, &r->row, &enc, 0, &counter), 0);
  size_t off = 0;
  for (int i = 0; i < r->row.nFam; ++i) {
    r->row.famInfos[i].data = StringRef(r->bytes.data() + off, size_t(r->row.famInfos[i].len));
    off += size_t(r->row.famInfos[i].len);
  }
  r->row.key = StringRef(r->key.data(), r->key.size());
}

std::string Key(int i) {
  char b[16];
  snprintf(b, sizeof b, "row%06d", i);
  return b;
}

class BulkLoadTest : public TableClusterTest {
 protected:
  void TearDown() override {
    BulkLoader::workerStartFault_ = nullptr;
    TableClusterTest::TearDown();
    Clock::Install(nullptr);
  }
  // Table /tables/NAME with families "f" (id 1) and "g" (id 2, LZ4), in
  // bulk-load mode (full loads) or not (incremental).
  void MakeTable(const std::string &name, bool fullMode, const std::vector<std::string> &splits = {}) {
    TableAttr attr;
    if (fullMode) attr.set_bulkload(true);
    TableAces aces;
    std::vector<StringRef> keys;
    for (const std::string &s : splits) keys.emplace_back(s.data(), s.size());
    std::string path = "/tables/" + name;
    ASSERT_EQ(apiCommonCreateTable(client_, path.c_str(), &fid_, nullptr, 0644, &attr, &aces,
                                   keys.empty() ? nullptr : keys.data(), uint32_t(keys.size())),
              0);
    ColumnFamilyAttr f;
    ASSERT_EQ(apiCommonCreateColumnFamily(client_, &fid_, "f", &f), 0);
    ColumnFamilyAttr g;
    g.mutable_schfamily()->set_compression(FCT_LZ4);
    ASSERT_EQ(apiCommonCreateColumnFamily(client_, &fid_, "g", &g), 0);
    table_ = Open(name);
    ASSERT_NE(table_, nullptr);
  }
  testcluster::Fid Tablet(int i) {
    testcluster::TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(ToFid(fid_), &rec));
    return rec.tablets.at(size_t(i)).fid;
  }
  std::vector<ImportSegmentRequest> SegmentImports() {
    return SentAs<ImportSegmentRequest>(DBServerProgramId, ImportSegmentProc);
  }
  std::vector<ImportBucketRequest> BucketImports() {
    return SentAs<ImportBucketRequest>(DBServerProgramId, ImportBucketProc);
  }
  // Appends rows Key(from) .. Key(to - 1), `size`-byte values in family 1.
  void AppendRange(BulkLoader *bl, int from, int to, size_t size) {
    for (int i = from; i < to; ++i) {
      EncodedRow r;
      Encode(Key(i), {1}, std::string(size, char('a' + i % 26)), &r);
      ASSERT_EQ(bl->AppendRow(r.row), 0) << i;
    }
  }
  // Every row Key(from) .. Key(to - 1) is stored with its value.
  void ExpectRows(int from, int to, size_t size) {
    auto rows = tc_->tables().Rows(ToFid(fid_));
    for (int i = from; i < to; ++i) {
      auto it = rows.find(Key(i));
      ASSERT_NE(it, rows.end()) << Key(i);
      ASSERT_EQ(it->second.count(1), 1u);
      ASSERT_EQ(it->second.at(1).size(), 1u);
      EXPECT_EQ(it->second.at(1)[0].column, "q");
      EXPECT_EQ(it->second.at(1)[0].version, 7);
      EXPECT_EQ(it->second.at(1)[0].value, std::string(size, char('a' + i % 26))) << Key(i);
    }
  }
  // Every row of the table through the scanner, in key order: key ->
  // its cells.
  std::map<std::string, std::vector<CxxCell>> ScanAll() {
    std::map<std::string, std::vector<CxxCell>> out;
    CxxScan scan("", "");
    Scanner *scanner = apiCommonGetScanner(&scan, table_, client_);
    EXPECT_NE(scanner, nullptr);
    if (!scanner) return out;
    std::vector<CxxResult> results(512);
    std::vector<ApiCommonResult *> slots;
    for (auto &r : results) slots.push_back(&r);
    std::string last;
    for (;;) {
      int got = 0;
      int err = apiCommonScanNext(slots, table_, scanner, &got);
      EXPECT_EQ(err, 0);
      if (err != 0 || got == 0) break;
      for (int i = 0; i < got; i++) {
        EXPECT_TRUE(last.empty() || results[size_t(i)].key > last);
        last = results[size_t(i)].key;
        out[last] = results[size_t(i)].cells;
      }
    }
    scanner->Close();
    delete scanner;
    return out;
  }
  // Sends the held replies once `n` are held: a call counted on arrival
  // may not have reached the hold yet. Polls; the test's watchdog bounds it.
  void ReleaseWhenHeld(int n) {
    while (tc_->HeldReplies() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(tc_->ReleaseHeldReplies(), n);
  }
  FidMsg fid_;
  Inode *table_ = nullptr;
  FakeClock clock_;
};

// Full mode: about 5 MiB of rows of one tablet make three spills (a spill is
// retired once it passed 2 MiB), written while the first file's creation is
// held and sent as one segment import; a row of the next tablet goes in a
// request of its own. Every row reads back, both families' values included.
TEST_F(BulkLoadTest, FullLoadSendsSeveralSpillsInOneSegmentImport) {
  Watchdog dog(180, "full load");
  Start();
  MakeTable("t", true, {"zz"});
  BulkLoader bl;
  ASSERT_EQ(bl.Init(client_, table_), 0);
  EXPECT_FALSE(bl.isIncrBulkLoad());
  EXPECT_EQ(bl.numWorkerThreads(), 1u);
  EXPECT_EQ(bl.numSpillsToLoad(), 16u);
  EXPECT_EQ(bl.maxFlushPendingListSize(), 64u);
  tc_->faults().HoldReply({testcluster::ServerRef::FileServer, 0}, FileServerProgramId,
                          CreateDanglingWithTimeoutProc, 1);
  const int kRows = 1280;  // 4 KiB values: 5 MiB and a little
  AppendRange(&bl, 0, kRows, 4096);
  EncodedRow last;
  Encode("zz1", {1, 2}, "tail", &last);
  ASSERT_EQ(bl.AppendRow(last.row), 0);
  ReleaseWhenHeld(1);
  ASSERT_EQ(bl.FinishBulkLoad(), 0);

  auto imports = SegmentImports();
  ASSERT_EQ(imports.size(), 2u);
  ASSERT_EQ(imports[0].segments_size(), 3);
  EXPECT_TRUE(imports[0].segments(0).isfirstsegment());
  EXPECT_FALSE(imports[0].segments(1).isfirstsegment());
  EXPECT_EQ(imports[0].segments(0).startkey(), Key(0));
  EXPECT_EQ(imports[0].segments(2).endkey(), Key(kRows - 1));
  for (const auto &s : imports[0].segments()) {
    EXPECT_EQ(s.smentry().keyidxoffset(), 12u);
    EXPECT_EQ(s.smentry().bloom().size(), 1000u);
    EXPECT_GT(s.numlogicalblocks(), 0);
    EXPECT_EQ(s.smentry().usage().numlogicalblocks(), s.numlogicalblocks());
  }
  ASSERT_EQ(imports[1].segments_size(), 1);
  EXPECT_EQ(imports[1].segments(0).startkey(), "zz1");
  EXPECT_FALSE(imports[1].segments(0).isfirstsegment());
  EXPECT_EQ(ToFid(imports[1].tablet()), Tablet(1));
  EXPECT_TRUE(tc_->tables().ImportFaults().empty());
  ExpectRows(0, kRows, 4096);
  auto rows = tc_->tables().Rows(ToFid(fid_));
  ASSERT_EQ(rows.size(), size_t(kRows) + 1);
  EXPECT_EQ(rows.at("zz1").at(2).at(0).value, "tail");
  // And through the scanner: every row, in order, with its cells.
  auto scanned = ScanAll();
  ASSERT_EQ(scanned.size(), size_t(kRows) + 1);
  for (int i = 0; i < kRows; ++i) {
    const auto &cells = scanned[Key(i)];
    ASSERT_EQ(cells.size(), 1u) << Key(i);
    EXPECT_EQ(cells[0].family, 1);
    EXPECT_EQ(cells[0].qualifier, "q");
    EXPECT_EQ(cells[0].version, 7);
    EXPECT_EQ(cells[0].value, std::string(4096, char('a' + i % 26))) << Key(i);
  }
  ASSERT_EQ(scanned["zz1"].size(), 2u);
  EXPECT_EQ(scanned["zz1"][1].family, 2);
  EXPECT_EQ(scanned["zz1"][1].value, "tail");
}

// Incremental mode over a tablet with partitions starting at b and d: rows
// a, c, e land in three spills, each imported as its own bucket.
// A full-mode spill of more than 8000 rows records 0 bits per key (8000
// bits whatever the row count); it is imported like any other.
TEST_F(BulkLoadTest, AFullSpillOfMoreThan8000RowsIsImported) {
  Watchdog dog(180, "many small rows");
  Start();
  MakeTable("t", true, {"zz"});
  BulkLoader bl;
  ASSERT_EQ(bl.Init(client_, table_), 0);
  const int kRows = 9000;
  AppendRange(&bl, 0, kRows, 16);
  ASSERT_EQ(bl.FinishBulkLoad(), 0);
  auto imports = SegmentImports();
  ASSERT_EQ(imports.size(), 1u);
  ASSERT_EQ(imports[0].segments_size(), 1);
  EXPECT_EQ(imports[0].segments(0).smentry().bloombitsperkey(), 0u);
  EXPECT_TRUE(tc_->tables().ImportFaults().empty());
  ExpectRows(0, kRows, 16);
}

TEST_F(BulkLoadTest, IncrementalLoadRoutesRowsIntoPartitionBuckets) {
  Watchdog dog(120, "incremental");
  Start();
  MakeTable("t", false);
  ASSERT_EQ(tc_->tables().SetPartitionKeys(Tablet(0), {"b", "d"}), 0);
  BulkLoader bl;
  ASSERT_EQ(bl.Init(client_, table_), 0);
  EXPECT_TRUE(bl.isIncrBulkLoad());
  EXPECT_EQ(bl.numWorkerThreads(), 2u);  // 128 MiB / 64 MiB
  EXPECT_EQ(bl.maxFlushPendingListSize(), 2u);
  EXPECT_EQ(bl.numSpillsToLoad(), 1u);
  for (const char *k : {"a", "c", "e"}) {
    EncodedRow r;
    Encode(k, {1, 2}, std::string("v-") + k, &r);
    ASSERT_EQ(bl.AppendRow(r.row), 0);
  }
  ASSERT_EQ(bl.FinishBulkLoad(), 0);
  auto imports = BucketImports();
  ASSERT_EQ(imports.size(), 3u);
  std::vector<std::string> starts;
  for (const auto &b : imports) {
    EXPECT_EQ(b.startkey(), b.endkey());
    starts.push_back(b.startkey());
  }
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_TRUE(tc_->tables().ImportFaults().empty());
  auto rows = tc_->tables().Rows(ToFid(fid_));
  ASSERT_EQ(rows.size(), 3u);
  for (const char *k : {"a", "c", "e"}) {
    EXPECT_EQ(rows.at(k).at(1).at(0).value, std::string("v-") + k);
    EXPECT_EQ(rows.at(k).at(2).at(0).value, std::string("v-") + k);
  }
  auto scanned = ScanAll();
  ASSERT_EQ(scanned.size(), 3u);
  for (const char *k : {"a", "c", "e"}) {
    ASSERT_EQ(scanned[k].size(), 2u) << k;
    EXPECT_EQ(scanned[k][0].value, std::string("v-") + k);
    EXPECT_EQ(scanned[k][1].value, std::string("v-") + k);
  }
}

// An incremental load needs partition keys on its tablets.
TEST_F(BulkLoadTest, IncrementalLoadWithoutPartitionsIsRefused) {
  Watchdog dog(120, "no partitions");
  Start();
  MakeTable("t", false);
  BulkLoader bl;
  ASSERT_EQ(bl.Init(client_, table_), 0);
  EncodedRow r;
  Encode("a", {1}, "v", &r);
  EXPECT_EQ(bl.AppendRow(r.row), EINVAL);
  EXPECT_EQ(bl.FinishBulkLoad(), EINVAL);
  EXPECT_EQ(Calls35(ImportBucketProc), 0u);
}

// 77 without a split key: the spill goes to a new file and is sent again;
// with one: two new files (rows below the key, rows from it on), both
// imported. Either way every row is stored once.
TEST_F(BulkLoadTest, RewriteAndSplitAfter77) {
  struct Case {
    const char *name;
    bool splitKey;
  } cases[] = {{"rewrite", false}, {"split", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(120, c.name);
    Start();
    MakeTable("t", false);
    ASSERT_EQ(tc_->tables().SetPartitionKeys(Tablet(0), {"zzz"}), 0);
    testcluster::TableService::ImportAnswer a;
    a.status = 77;
    a.hasSplitKey = c.splitKey;
    a.splitKey = Key(5);
    tc_->tables().ScriptImportAnswers(Tablet(0), {a});
    BulkLoader bl;
    ASSERT_EQ(bl.Init(client_, table_), 0);
    AppendRange(&bl, 0, 10, 100);
    ASSERT_EQ(bl.FinishBulkLoad(), 0);
    auto imports = BucketImports();
    if (!c.splitKey) {
      ASSERT_EQ(imports.size(), 2u);
      EXPECT_EQ(imports[1].startkey(), Key(0));
      EXPECT_EQ(imports[1].endkey(), Key(9));
      EXPECT_FALSE(ToFid(imports[0].bucketfid()) == ToFid(imports[1].bucketfid()));
    } else {
      ASSERT_EQ(imports.size(), 3u);
      EXPECT_EQ(imports[1].startkey(), Key(0));
      EXPECT_EQ(imports[1].endkey(), Key(4));
      EXPECT_EQ(imports[2].startkey(), Key(5));
      EXPECT_EQ(imports[2].endkey(), Key(9));
      EXPECT_FALSE(ToFid(imports[1].bucketfid()) == ToFid(imports[2].bucketfid()));
    }
    EXPECT_TRUE(tc_->tables().ImportFaults().empty());
    ExpectRows(0, 10, 100);
    EXPECT_EQ(tc_->tables().Rows(ToFid(fid_)).size(), 10u);
    for (Inode *t : open_) client_->CloseTable(t);
    open_.clear();
    QuorClient::PutClient(client_);
    client_ = nullptr;
  }
}

// A segment status of 34 (the tablet moved) or 116 with a tablet that did
// move is retried after the tablet is looked up again; 116 for a tablet
// that is still the same fails the load with 116.
TEST_F(BulkLoadTest, RetriesAfter34And116) {
  struct Case {
    const char *name;
    int status;
    bool move;
    int want;
    size_t requests;
  } cases[] = {
      {"34", 34, false, 0, 2},
      {"116 for a moved tablet", 116, true, 0, 2},
      {"116 for the same tablet", 116, false, 116, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(120, c.name);
    Start();
    MakeTable("t", true);
    BulkLoader bl;
    ASSERT_EQ(bl.Init(client_, table_), 0);
    AppendRange(&bl, 0, 20, 100);
    if (c.move) {
      // The spill was made for the old fid, which now answers 116.
      ASSERT_EQ(tc_->tables().MoveTablet(ToFid(fid_), 0), 0);
    } else {
      testcluster::TableService::ImportAnswer a;
      a.status = c.status;
      tc_->tables().ScriptImportAnswers(Tablet(0), {a});
    }
    EXPECT_EQ(bl.FinishBulkLoad(), c.want);
    EXPECT_EQ(Calls35(ImportSegmentProc), c.requests);
    if (c.want == 0) {
      ExpectRows(0, 20, 100);
    } else {
      EXPECT_TRUE(tc_->tables().Rows(ToFid(fid_)).empty());
    }
    for (Inode *t : open_) client_->CloseTable(t);
    open_.clear();
    QuorClient::PutClient(client_);
    client_ = nullptr;
  }
}

// A server that answers 34 to every import cannot hold the load: after the
// bounded retries the load ends with 34. The same for 77 in a bucket import.
TEST_F(BulkLoadTest, RetriesOfAnAlwaysMovedTabletAreBounded) {
  struct Case {
    const char *name;
    bool full;
    int status;
  } cases[] = {{"segment 34", true, 34}, {"bucket 34", false, 34}, {"bucket 77", false, 77}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(120, c.name);
    Start();
    MakeTable("t", c.full);
    if (!c.full) {
      ASSERT_EQ(tc_->tables().SetPartitionKeys(Tablet(0), {"zzz"}), 0);
    }
    tc_->tables().ScriptImportAlways(Tablet(0), c.status);
    BulkLoader bl;
    ASSERT_EQ(bl.Init(client_, table_), 0);
    AppendRange(&bl, 0, 3, 10);
    EXPECT_EQ(bl.FinishBulkLoad(), c.status);
    EXPECT_EQ(Calls35(c.full ? ImportSegmentProc : ImportBucketProc), uint64_t(kMaxSpillImportRetries) + 1);
    EXPECT_TRUE(tc_->tables().Rows(ToFid(fid_)).empty());
    for (Inode *t : open_) client_->CloseTable(t);
    open_.clear();
    QuorClient::PutClient(client_);
    client_ = nullptr;
  }
}

// A whole-request status of 95 (the table is not in bulk-load mode) fails
// the load at once. (An overall 116 is the moved-tablet case above: it is
// retried for every spill of the request and not also reported.)
TEST_F(BulkLoadTest, WholeRequestStatuses) {
  Watchdog dog(120, "overall");
  Start();
  MakeTable("t", true);
  tc_->tables().ScriptImportStatus(Tablet(0), 95, 1);
  BulkLoader bl;
  ASSERT_EQ(bl.Init(client_, table_), 0);
  AppendRange(&bl, 0, 5, 10);
  EXPECT_EQ(bl.FinishBulkLoad(), 95);
  EXPECT_EQ(Calls35(ImportSegmentProc), 1u);
  EXPECT_TRUE(tc_->tables().Rows(ToFid(fid_)).empty());
}

// Keys must strictly increase: a key equal to or below the previous one
// gives 22 (nothing of it is kept), later rows are dropped with 0, and the
// load ends with 22 without importing anything.
TEST_F(BulkLoadTest, RowsOutOfOrderEndTheLoadWith22) {
  struct Case {
    const char *name;
    const char *second;
  } cases[] = {{"equal", "b"}, {"lower", "a"}, {"prefix", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(120, c.name);
    Start();
    MakeTable("t", true);
    BulkLoader bl;
    ASSERT_EQ(bl.Init(client_, table_), 0);
    EncodedRow r1, r2, r3;
    Encode("b", {1}, "1", &r1);
    Encode(c.second, {1}, "2", &r2);
    Encode("c", {1}, "3", &r3);
    EXPECT_EQ(bl.AppendRow(r1.row), 0);
    EXPECT_EQ(bl.AppendRow(r2.row), EINVAL);
    EXPECT_EQ(bl.AppendRow(r3.row), 0);
    EXPECT_EQ(bl.FinishBulkLoad(), EINVAL);
    EXPECT_EQ(Calls35(ImportSegmentProc), 0u);
    EXPECT_TRUE(tc_->tables().Rows(ToFid(fid_)).empty());
    for (Inode *t : open_) client_->CloseTable(t);
    open_.clear();
    QuorClient::PutClient(client_);
    client_ = nullptr;
  }
}

// Rows the spill cannot hold are refused with 22 before anything of them
// is added: a family the table does not have, a negative family count, and
// more family records than a bulk-load row carries.
TEST_F(BulkLoadTest, RowsTheSpillCannotHoldAreRefused) {
  struct Case {
    const char *name;
    int nFam;
    int badId;
  } cases[] = {{"unknown family", 1, 9}, {"negative count", -1, 0}, {"too many families", 65, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(120, c.name);
    Start();
    MakeTable("t", true);
    BulkLoader bl;
    ASSERT_EQ(bl.Init(client_, table_), 0);
    EncodedRow ok;
    Encode("a", {1}, "v", &ok);
    ASSERT_EQ(bl.AppendRow(ok.row), 0);
    EncodedRow bad;
    Encode("b", {1}, "v", &bad);
    if (c.badId) bad.row.famInfos[0].id = c.badId;
    if (c.nFam != 1) bad.row.nFam = c.nFam;
    EXPECT_EQ(bl.AppendRow(bad.row), EINVAL);
    EXPECT_EQ(bl.FinishBulkLoad(), EINVAL);
    EXPECT_TRUE(tc_->tables().Rows(ToFid(fid_)).empty());
    for (Inode *t : open_) client_->CloseTable(t);
    open_.clear();
    QuorClient::PutClient(client_);
    client_ = nullptr;
  }
}

// Set-up and shut-down: a second Init gives 22; a load without rows imports
// nothing and ends with 0; unreadable table attributes fail Init with 22
// and the loader then refuses rows; a worker that cannot be started fails Init with
// its error after the started ones were stopped, so the loader can be freed.
TEST_F(BulkLoadTest, InitAndFinish) {
  Watchdog dog(120, "init");
  Start();
  MakeTable("t", false);
  {
    BulkLoader bl;
    ASSERT_EQ(bl.Init(client_, table_), 0);
    EXPECT_EQ(bl.Init(client_, table_), EINVAL);
    EXPECT_EQ(bl.FinishBulkLoad(), 0);
    EXPECT_EQ(Calls35(ImportBucketProc), 0u);
    EXPECT_EQ(Calls28(CreateDanglingWithTimeoutProc), 0u);
  }
  {
    // Table attributes that cannot be read: Init gives 22 and the loader
    // takes no rows.
    testcluster::ServerRef fs0{testcluster::ServerRef::FileServer, 0};
    tc_->faults().AnswerStatus(fs0, DBServerProgramId, GetTableSchemaProc, EACCES, -1);
    BulkLoader bl;
    EXPECT_EQ(bl.Init(client_, table_), EINVAL);
    tc_->faults().Clear();
    EncodedRow r;
    Encode("a", {1}, "v", &r);
    EXPECT_EQ(bl.AppendRow(r.row), EINVAL);
    EXPECT_EQ(bl.FinishBulkLoad(), EINVAL);
  }
  {
    BulkLoader::workerStartFault_ = [](uint32_t index) { return index == 1 ? EAGAIN : 0; };
    auto *bl = new BulkLoader;
    EXPECT_EQ(bl->Init(client_, table_), EAGAIN);
    delete bl;  // the first worker was joined: nothing runs on a freed loader
  }
}

// The worker count and the pending-list size come from the queue size in
// 64 bits: 4096 MB, which a 32-bit byte count wraps to 0 (and so to eight
// workers in full mode), keeps full mode at one worker and gives an
// incremental load the most workers (32) and 64 pending spills.
TEST_F(BulkLoadTest, QueueSizeDoesNotWrap) {
  Watchdog dog(120, "queue size");
  Start();
  const int64_t saved = BLQueueSizeMB;
  BLQueueSizeMB = int64_t(4096) << 20;
  struct Case {
    const char *name;
    bool full;
    uint32_t workers, pending;
  } cases[] = {{"full", true, 1, 64}, {"incremental", false, 32, 64}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeTable(c.name, c.full);
    BulkLoader bl;
    ASSERT_EQ(bl.Init(client_, table_), 0);
    EXPECT_EQ(bl.numWorkerThreads(), c.workers);
    EXPECT_EQ(bl.maxFlushPendingListSize(), c.pending);
    EXPECT_EQ(bl.FinishBulkLoad(), 0);
  }
  BLQueueSizeMB = saved;
}

// A spill whose map entry would not fit the room the file keeps for it (64
// families with streamed data and nine-byte time stamps in one row) fails
// the load with 7 before any file is imported.
TEST_F(BulkLoadTest, OversizedSpillMapEntryFailsTheLoad) {
  Watchdog dog(180, "oversized entry");
  Start();
  MakeTable("t", true);
  ColumnFamilyAttr attr;
  for (int i = 3; i <= 64; ++i)
    ASSERT_EQ(apiCommonCreateColumnFamily(client_, &fid_, ("f" + std::to_string(i)).c_str(), &attr), 0);
  ASSERT_EQ(TableOf(table_)->UpdateSchema(client_), 0);
  std::vector<int> all;
  for (int i = 1; i <= 64; ++i) all.push_back(i);
  BulkLoader bl;
  ASSERT_EQ(bl.Init(client_, table_), 0);
  EncodedRow r;
  Encode("a", all, std::string(200, 'x'), &r, int64_t(1) << 62);
  ASSERT_EQ(r.row.nFam, 64);
  EXPECT_EQ(bl.AppendRow(r.row), 0);
  EXPECT_EQ(bl.FinishBulkLoad(), E2BIG);
  EXPECT_EQ(Calls35(ImportSegmentProc), 0u);
  EXPECT_TRUE(tc_->tables().Rows(ToFid(fid_)).empty());
}

// The tablet lookup of a new spill is a request: it is made without the
// loader's lock, so the loader answers (here GetSavedError, which takes the
// lock) while the lookup's reply is held back. Were the lock held, this
// test would hang and its watchdog end it.
TEST_F(BulkLoadTest, TabletLookupIsMadeWithoutTheLoadersLock) {
  Watchdog dog(120, "lookup without lock");
  Start();
  MakeTable("t", true);
  TableOf(table_)->ClearTabletCache();
  BulkLoader bl;
  ASSERT_EQ(bl.Init(client_, table_), 0);
  testcluster::ServerRef fs0{testcluster::ServerRef::FileServer, 0};
  const uint64_t lookups = tc_->Calls(fs0, DBServerProgramId, TabletLookupProc);
  tc_->faults().HoldReply(fs0, DBServerProgramId, TabletLookupProc, 1);
  EncodedRow r;
  Encode("a", {1}, "v", &r);
  int appended = -1;
  std::thread appender([&] { appended = bl.AppendRow(r.row); });
  ASSERT_TRUE(tc_->WaitForCalls(fs0, DBServerProgramId, TabletLookupProc, lookups + 1, 60000));
  EXPECT_EQ(bl.GetSavedError(), 0);
  ReleaseWhenHeld(1);
  appender.join();
  EXPECT_EQ(appended, 0);
  EXPECT_EQ(bl.FinishBulkLoad(), 0);
  EXPECT_EQ(tc_->tables().Rows(ToFid(fid_)).size(), 1u);
}

// The import requests end at once on a reply status of 34 or 116 (one
// request, no retry) and send a transport 38 through the reply policy like
// any error, so the next try is made (a segment request without segments
// then gets 0; a bucket request without a file the server's 22).
TEST_F(BulkLoadTest, ImportRequestsEndAtOnceOnlyOn34And116) {
  Watchdog dog(120, "import requests");
  Start();
  MakeTable("t", true);
  Clock::Install(&clock_);  // the reply policy's back-off sleeps on it
  FidMsg tablet = ToMsg(Tablet(0));
  testcluster::ServerRef fs0{testcluster::ServerRef::FileServer, 0};
  struct Case {
    const char *name;
    int status;  // 0: a transport 38 instead
    int wantSegment, wantBucket;
    uint64_t calls;
  } cases[] = {{"34", 34, 34, 34, 1}, {"116", ESTALE, ESTALE, ESTALE, 1}, {"38", 0, 0, EINVAL, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t proc : {uint32_t(ImportSegmentProc), uint32_t(ImportBucketProc)}) {
      tc_->ResetCounters();
      if (c.status)
        tc_->tables().ScriptImportStatus(Tablet(0), c.status, 1);
      else
        tc_->faults().Reject(fs0, DBServerProgramId, int(proc), 1);
      int r;
      if (proc == ImportBucketProc) {
        ImportBucketRequest req;
        ImportBucketResponse resp;
        req.mutable_tablet()->CopyFrom(tablet);
        r = client_->SendBucketImportRequest(&tablet, &req, &resp);
      } else {
        ImportSegmentRequest req;
        ImportSegmentResponse resp;
        req.mutable_tablet()->CopyFrom(tablet);
        r = client_->SendSegmentImportRequest(&tablet, &req, &resp);
      }
      EXPECT_EQ(r, proc == ImportBucketProc ? c.wantBucket : c.wantSegment);
      EXPECT_EQ(tc_->Calls(fs0, DBServerProgramId, proc), c.calls);
    }
  }
  // An overall 0 with a segment answered 34 is the caller's to read.
  testcluster::TableService::ImportAnswer a;
  a.status = 34;
  tc_->tables().ScriptImportAnswers(Tablet(0), {a});
  ImportSegmentRequest req;
  ImportSegmentResponse resp;
  req.mutable_tablet()->CopyFrom(tablet);
  req.add_segments()->mutable_smentry()->mutable_fid()->CopyFrom(tablet);
  EXPECT_EQ(client_->SendSegmentImportRequest(&tablet, &req, &resp), 0);
  ASSERT_EQ(resp.segments_size(), 1);
  EXPECT_EQ(resp.segments(0).status(), 34);
}

// A load over the machine's non-loopback address: the spill file is made,
// written and imported there too.
TEST_F(BulkLoadTest, LoadOnTheNonLoopbackAddress) {
  std::string addr = NonLoopbackAddress();
  if (addr.empty()) GTEST_SKIP() << "no non-loopback address";
  Watchdog dog(120, "non-loopback load");
  Start(1, addr);
  MakeTable("t", true, {"row000050"});
  BulkLoader bl;
  ASSERT_EQ(bl.Init(client_, table_), 0);
  AppendRange(&bl, 0, 100, 300);
  ASSERT_EQ(bl.FinishBulkLoad(), 0);
  EXPECT_EQ(Calls35(ImportSegmentProc), 2u);
  ExpectRows(0, 100, 300);
}

}  // namespace
}  // namespace testing
}  // namespace fs
}  // namespace quor
