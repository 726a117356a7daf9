// The test cluster's table server over the wire: tables of sorted tablets,
// lookups that always name a tablet holding the key, the family limit, the
// too-small split, moved tablets, servers that do not hold a container, and
// the table paths of the file server.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testcluster/testcluster.h"
#include "tests/testcluster/clustertest.h"

namespace quor {
namespace testcluster {
namespace test {
namespace {

constexpr uint32_t kDb = fs::DBServerProgramId;
constexpr uint32_t kFs = fs::FileServerProgramId;

class TableServerTest : public TableClusterTest {
 protected:
  // The root container lives on both servers.
  void SetUp() override { StartWithTable(2, "m", "m"); }
  int Lookup(const std::string &key, fs::TabletLookupResponse *resp, int fs = 0) {
    fs::TabletLookupRequest req;
    ToMsg(table_, req.mutable_table());
    req.set_key(key);
    int e = Call(To(fs), kDb, fs::TabletLookupProc, req, resp);
    return e ? -e : resp->status();
  }
};

// Builds a put row by hand: key "a1" (or `key`), family 1, column "q",
// one value "v" at version 1, with the row checksum worked out by hand.
struct HandRow {
  std::string bytes;
  fs::CompressedRow crow;
};
HandRow RowA1(const std::string &key = "a1") {
  HandRow r;
  std::string fam("\x84\x01\x00q\x90\x01\x00\x00\x00\x00\x00\x00\x00\x01v", 15);
  r.bytes = key + fam;
  r.crow.set_compressedkeylength(uint32_t(key.size()));
  r.crow.set_payloadlength(uint32_t(r.bytes.size()));
  // Words 0x01843161, 0x01907100, 0, 0x01000000 and the padded 0x76.
  r.crow.set_crc(key == "a1" ? 0x01144017u : 0u);
  fs::FamilyValueIndex *f = r.crow.add_families();
  f->set_id(1);
  f->set_length(15);
  return r;
}

class TablePutTest : public TableServerTest {
 protected:
  // Sends the rows through the service as the wire layer would hand them
  // over. The reply's status (and row statuses into *rows).
  int Put(const Fid &tablet, const std::vector<HandRow> &in, std::vector<int> *rows) {
    fs::PutRequest req;
    ToMsg(tablet, req.mutable_tablet());
    std::string data;
    for (const HandRow &r : in) {
      *req.add_compressedrows() = r.crow;
      data += r.bytes;
    }
    std::string msg = req.SerializeAsString();
    ServiceReply rep =
        tc_->tables().Handle(ServedBy(tablet), kDb, fs::PutProc, msg.data(), uint32_t(msg.size()), CallerIdentity(), data);
    fs::PutResponse resp;
    std::string bytes = rep.msg ? rep.msg->SerializeAsString() : rep.raw;
    if (!resp.ParsePartialFromString(bytes)) return -1;
    if (rows) rows->assign(resp.row_status().begin(), resp.row_status().end());
    return resp.status();
  }
  int ServedBy(const Fid &) { return 0; }
  Fid Tablet(int i) {
    TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(table_, &rec));
    return rec.tablets[size_t(i)].fid;
  }
};

TEST_F(TablePutTest, AHandBuiltRowIsCheckedDecodedAndStored) {
  Watchdog dog(60);
  std::vector<int> rows;
  ASSERT_EQ(Put(Tablet(0), {RowA1()}, &rows), 0);
  EXPECT_EQ(rows, std::vector<int>{0});
  EXPECT_TRUE(tc_->tables().PutFaults().empty());
  auto stored = tc_->tables().Rows(table_);
  ASSERT_EQ(stored.count("a1"), 1u);
  const std::vector<StoredCell> &cells = stored["a1"][1];
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].column, "q");
  EXPECT_EQ(cells[0].version, 1);
  EXPECT_EQ(cells[0].type, 16);
  EXPECT_EQ(cells[0].value, "v");
}

TEST_F(TablePutTest, WhatTheServerRefuses) {
  Watchdog dog(60);
  struct Case {
    const char *name;
    void (*spoil)(HandRow *);
    int wantStatus;  // of the request
    int wantRow;     // of the row, when the request is 0
  } cases[] = {
      {"row checksum", [](HandRow *r) { r->crow.set_crc(r->crow.crc() ^ 1); }, 0, EINVAL},
      {"payload lengths", [](HandRow *r) { r->crow.set_payloadlength(r->crow.payloadlength() + 1); }, EINVAL, 0},
      {"family lengths", [](HandRow *r) { r->crow.mutable_families(0)->set_length(14); }, 0, EINVAL},
      {"cell encoding", [](HandRow *r) { r->bytes[2] = char(0x85); }, 0, EINVAL},
      {"key outside the tablet", [](HandRow *r) { *r = RowA1("zz"); }, 0, 34},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HandRow r = RowA1();
    c.spoil(&r);
    if (std::string(c.name) == "key outside the tablet") {
      // Work out the checksum of "zz" + the family by the same rule.
      uint32_t crc = 0;
      for (size_t i = 0; i < r.bytes.size(); i += 4) {
        uint32_t w = 0;
        for (size_t j = 0; j < 4 && i + j < r.bytes.size(); j++) w |= uint32_t(uint8_t(r.bytes[i + j])) << (8 * j);
        crc ^= w;
      }
      r.crow.set_crc(crc);
    }
    std::vector<int> rows;
    EXPECT_EQ(Put(Tablet(0), {r}, &rows), c.wantStatus);
    if (c.wantStatus == 0) {
      EXPECT_EQ(rows, std::vector<int>{c.wantRow});
    }
  }
  EXPECT_TRUE(tc_->tables().Rows(table_).empty());
  EXPECT_EQ(tc_->tables().PutFaults().size(), 4u);  // all but the key outside the tablet
}

TEST_F(TablePutTest, ScriptedStatusesAndASplitAfterSomeRows) {
  Watchdog dog(60);
  Fid t0 = Tablet(0);
  tc_->tables().ScriptRowStatuses(t0, {{0, 11}, {34}});
  std::vector<int> rows;
  ASSERT_EQ(Put(t0, {RowA1(), RowA1()}, &rows), 0);
  EXPECT_EQ(rows, (std::vector<int>{0, 11}));
  ASSERT_EQ(Put(t0, {RowA1(), RowA1()}, &rows), 0);
  EXPECT_EQ(rows, std::vector<int>{34});  // sent as scripted, whatever the row count
  ASSERT_EQ(Put(t0, {RowA1()}, &rows), 0);
  EXPECT_EQ(rows, std::vector<int>{0});
  EXPECT_EQ(tc_->tables().StoredRows(), 2u);

  tc_->tables().ScriptPutStatus(t0, 116, 1);
  EXPECT_EQ(Put(t0, {RowA1()}, &rows), 116);
  EXPECT_EQ(Put(t0, {RowA1()}, &rows), 0);

  tc_->tables().SplitAfterRows(table_, "a", 1);
  ASSERT_EQ(Put(t0, {RowA1()}, &rows), 0);
  TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(table_, &rec));
  ASSERT_EQ(rec.tablets.size(), 3u);
  EXPECT_EQ(rec.tablets[1].start, "a");
  ASSERT_EQ(Put(t0, {RowA1()}, &rows), 0);
  EXPECT_EQ(rows, std::vector<int>{34});  // "a1" now lies in the new tablet
}

// Row "a1" with one value of column "q" in family `family`: `value` (one
// byte) at `version`, checksummed by the rule of the put rows.
HandRow VersionRow(int family, int64_t version, char value) {
  HandRow r;
  std::string fam("\x84\x01\x00q\x90", 5);  // map, column "q", last binary value
  for (int i = 0; i < 8; i++) fam += char(uint8_t(uint64_t(version) >> (8 * i)));
  fam += '\x01';  // the value's length
  fam += value;
  r.bytes = "a1" + fam;
  r.crow.set_compressedkeylength(2);
  r.crow.set_payloadlength(uint32_t(r.bytes.size()));
  uint32_t crc = 0;
  for (size_t i = 0; i < r.bytes.size(); i += 4) {
    uint32_t w = 0;
    for (size_t j = 0; j < 4 && i + j < r.bytes.size(); j++) w |= uint32_t(uint8_t(r.bytes[i + j])) << (8 * j);
    crc ^= w;
  }
  r.crow.set_crc(crc);
  fs::FamilyValueIndex *f = r.crow.add_families();
  f->set_id(family);
  f->set_length(uint32_t(fam.size()));
  return r;
}

// The server keeps what the schema keeps: per column the family's maximum
// number of versions (1 when the family leaves it unset), and of one
// version only the last put; a family the schema does not know keeps what
// the table's default keeps, one. A long run of puts of one cell stays that
// small, in a family of the schema or not.
TEST_F(TablePutTest, CellsBeyondTheFamilysMaximumVersionsAreNotKept) {
  Watchdog dog(60);
  const int two = CreateFamily("two", 2);
  const int unset = CreateFamily("unset", 0);
  const int unknown = 40;
  struct Case {
    const char *name;
    int family;
    std::vector<std::pair<int64_t, char>> puts;  // in order
    std::vector<std::pair<int64_t, char>> kept;  // in put order
  } cases[] = {
      {"two of three", two, {{1, 'a'}, {3, 'c'}, {2, 'b'}}, {{3, 'c'}, {2, 'b'}}},
      {"the last put of a version", two, {{4, 'x'}, {4, 'y'}}, {{3, 'c'}, {4, 'y'}}},
      {"an older version than those kept", two, {{1, 'z'}}, {{3, 'c'}, {4, 'y'}}},
      {"unset keeps one", unset, {{1, 'a'}, {2, 'b'}, {2, 'c'}}, {{2, 'c'}}},
      {"unknown keeps one", unknown, {{2, 'b'}, {1, 'a'}, {3, 'c'}}, {{3, 'c'}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> rows;
    for (const auto &p : c.puts) {
      ASSERT_EQ(Put(Tablet(0), {VersionRow(c.family, p.first, p.second)}, &rows), 0);
      ASSERT_EQ(rows, std::vector<int>{0}) << ::testing::PrintToString(tc_->tables().PutFaults());
    }
    std::vector<std::pair<int64_t, char>> got;
    auto stored = tc_->tables().Rows(table_);
    for (const StoredCell &cell : stored["a1"][c.family])
      got.emplace_back(cell.version, cell.value.empty() ? '?' : cell.value[0]);
    EXPECT_EQ(got, c.kept);
  }
  std::vector<int> rows;
  for (int64_t v = 10; v < 1010; v++) {
    ASSERT_EQ(Put(Tablet(0), {VersionRow(two, v, 'v')}, &rows), 0);
    ASSERT_EQ(Put(Tablet(0), {VersionRow(unknown, v, 'u')}, &rows), 0);
  }
  auto stored = tc_->tables().Rows(table_);
  EXPECT_EQ(stored["a1"][two].size(), 2u);
  EXPECT_EQ(stored["a1"][unknown].size(), 1u);
  EXPECT_TRUE(tc_->tables().PutFaults().empty());

  // Asked to, a family the schema does not name keeps every put, in order;
  // the schema's families keep what they keep.
  tc_->tables().KeepEveryPut(true);
  for (const auto &p : std::vector<std::pair<int64_t, char>>{{5000, 'x'}, {5000, 'y'}, {4000, 'z'}}) {
    ASSERT_EQ(Put(Tablet(0), {VersionRow(unknown, p.first, p.second)}, &rows), 0);
    ASSERT_EQ(Put(Tablet(0), {VersionRow(two, p.first, p.second)}, &rows), 0);
  }
  std::vector<std::pair<int64_t, char>> history;
  stored = tc_->tables().Rows(table_);
  for (const StoredCell &cell : stored["a1"][unknown]) history.emplace_back(cell.version, cell.value[0]);
  EXPECT_EQ(history, (std::vector<std::pair<int64_t, char>>{{1009, 'u'}, {5000, 'x'}, {5000, 'y'}, {4000, 'z'}}));
  EXPECT_EQ(stored["a1"][two].size(), 2u);
}

TEST_F(TableServerTest, LookupsAlwaysNameATabletThatHoldsTheKey) {
  Watchdog dog(60);
  struct Case {
    const char *key;
    const char *start;
    const char *end;
  } cases[] = {{"", "", "m"}, {"a", "", "m"}, {"lzz", "", "m"}, {"m", "m", ""}, {"zz", "m", ""}};
  for (const Case &c : cases) {
    fs::TabletLookupResponse resp;
    ASSERT_EQ(Lookup(c.key, &resp), 0) << c.key;
    ASSERT_EQ(resp.desc_size(), 1) << c.key;
    EXPECT_EQ(resp.desc(0).startkey(), c.start) << c.key;
    EXPECT_EQ(resp.desc(0).endkey(), c.end) << c.key;
    EXPECT_EQ(resp.numtotaltablets(), 2u);
  }
  ASSERT_EQ(tc_->tables().SplitTablet(table_, "f"), 0);
  fs::TabletLookupResponse resp;
  ASSERT_EQ(Lookup("g", &resp), 0);
  EXPECT_EQ(resp.desc(0).startkey(), "f");
  EXPECT_EQ(resp.desc(0).endkey(), "m");
}

TEST_F(TableServerTest, FamiliesStopAt64AndEveryChangeBumpsTheVersion) {
  Watchdog dog(60);
  TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(table_, &rec));
  uint64_t v = rec.version;
  for (int i = 0; i < 65; ++i) {
    fs::ColumnFamilyCreateRequest req;
    fs::ColumnFamilyCreateResponse resp;
    ToMsg(table_, req.mutable_table());
    req.mutable_schfamily()->set_name("f" + std::to_string(i));
    ASSERT_EQ(Call(To(0), kDb, fs::ColumnFamilyCreateProc, req, &resp), 0);
    EXPECT_EQ(resp.status(), i < 64 ? 0 : E2BIG) << i;
  }
  ASSERT_TRUE(tc_->tables().GetTable(table_, &rec));
  EXPECT_EQ(rec.version, v + 64);
  EXPECT_EQ(rec.families.size(), 64u);
}

TEST_F(TableServerTest, TooSmallSplitMovedTabletsAndServersWithoutTheContainer) {
  Watchdog dog(60);
  TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(table_, &rec));
  fs::TabletSplitRequest split;
  fs::TabletSplitResponse sresp;
  ToMsg(rec.tablets[0].fid, split.mutable_tablet());
  ASSERT_EQ(Call(To(0), kDb, fs::TabletSplitProc, split, &sresp), 0);
  EXPECT_EQ(sresp.status(), EINVAL);
  EXPECT_TRUE(sresp.has_regiontoosmall() && sresp.regiontoosmall());

  ASSERT_EQ(tc_->tables().MoveTablet(table_, 0), 0);
  fs::TabletStatRequest stat;
  fs::TabletStatResponse stresp;
  ToMsg(rec.tablets[0].fid, stat.mutable_tablet());
  ASSERT_EQ(Call(To(0), kDb, fs::TabletStatProc, stat, &stresp), 0);
  EXPECT_EQ(stresp.status(), ESTALE);

  // A container only on server 0: server 1 answers 19.
  ContainerEntry c;
  ASSERT_TRUE(tc_->model().GetContainer(table_.cid, &c));
  c.replicas = {0};
  c.master = 0;
  ASSERT_EQ(tc_->model().UpdateContainer(c), 0);
  fs::TabletLookupResponse resp;
  EXPECT_EQ(Lookup("a", &resp, 1), ENODEV);
  EXPECT_EQ(Lookup("a", &resp, 0), 0);
}

TEST_F(TableServerTest, TablePathsOnTheFileServer) {
  Watchdog dog(60);
  VolumeEntry root;
  ASSERT_TRUE(tc_->model().GetVolume(kRootVolumeName, &root));
  fs::PathWalkPlusRequest walk;
  fs::PathWalkPlusResponse wresp;
  walk.mutable_parent()->set_cid(root.rootCid);
  walk.mutable_parent()->set_cinum(kRootCinum);
  walk.mutable_parent()->set_uniq(kRootUniq);
  walk.add_pathcomponents("d");
  walk.add_pathcomponents("t");
  ASSERT_EQ(Call(To(0), kFs, fs::PathWalkPlusProc, walk, &wresp), 0);
  ASSERT_EQ(wresp.status(), 0);
  ASSERT_EQ(wresp.presult_size(), 2);
  EXPECT_EQ(wresp.presult(0).attr().type(), fs::FTDirectory);
  EXPECT_EQ(wresp.presult(1).attr().type(), fs::FTKvstore);
  EXPECT_EQ(wresp.presult(1).attr().subtype(), fs::FSTKvTable);
  EXPECT_EQ(wresp.presult(1).node().cinum(), table_.cinum);

  walk.set_pathcomponents(1, "missing");
  ASSERT_EQ(Call(To(0), kFs, fs::PathWalkPlusProc, walk, &wresp), 0);
  EXPECT_EQ(wresp.status(), ENOENT);

  // The attributes of a table; a volume root still comes from the file server.
  fs::GetattrRequest ga;
  fs::GetattrResponse gresp;
  ToMsg(table_, ga.mutable_node());
  ASSERT_EQ(Call(To(0), kFs, fs::GetattrProc, ga, &gresp), 0);
  EXPECT_EQ(gresp.status(), 0);
  EXPECT_EQ(gresp.attr().type(), fs::FTKvstore);
  ga.mutable_node()->CopyFrom(walk.parent());
  ASSERT_EQ(Call(To(0), kFs, fs::GetattrProc, ga, &gresp), 0);
  EXPECT_EQ(gresp.status(), 0);
  EXPECT_EQ(gresp.attr().volname(), kRootVolumeName);

  // A table made without a name is linked by the directory connect, once.
  fs::TableCreateRequest req;
  fs::TableCreateResponse resp;
  ToMsg(dir_, req.mutable_parent());
  req.set_skipdirconnect(true);
  ASSERT_EQ(Call(To(0), kDb, fs::TableCreateProc, req, &resp), 0);
  ASSERT_EQ(resp.status(), 0);
  fs::DirConnectRequest dc;
  fs::DirConnectResponse dresp;
  ToMsg(dir_, dc.mutable_parent());
  dc.mutable_child()->CopyFrom(resp.child());
  dc.set_name("u");
  ASSERT_EQ(Call(To(0), kFs, fs::DirConnectProc, dc, &dresp), 0);
  EXPECT_EQ(dresp.status(), 0);
  ASSERT_EQ(Call(To(0), kFs, fs::DirConnectProc, dc, &dresp), 0);
  EXPECT_EQ(dresp.status(), EEXIST);
  TableRecord rec;
  EXPECT_TRUE(tc_->tables().FindTable("/d/u", &rec));
  // Only tables are connected: a plain file's fid is refused.
  Fid file;
  ASSERT_EQ(tc_->tables().MakeNode("/d/f", fs::FTRegular, fs::FSTInval, &file), 0);
  ToMsg(file, dc.mutable_child());
  dc.set_name("g");
  ASSERT_EQ(Call(To(0), kFs, fs::DirConnectProc, dc, &dresp), 0);
  EXPECT_EQ(dresp.status(), EINVAL);

  // Tables are nodes of the namespace: listed with their directory's other
  // entries, the unnamed one only once connected.
  Node d;
  ASSERT_TRUE(tc_->model().names().Get(dir_.cid, dir_.cinum, dir_.uniq, &d));
  std::vector<DirEntry> entries;
  bool eod = false;
  ASSERT_EQ(tc_->model().names().ReadDir(d, 0, 100, 1 << 20, false, &entries, &eod), 0);
  std::vector<std::string> tables;
  for (const DirEntry &e : entries)
    if (e.node.type == NodeType::Kvstore && e.node.subType == fs::FSTKvTable) tables.push_back(e.name);
  EXPECT_EQ(tables, (std::vector<std::string>{"t", "u"}));
}

}  // namespace
}  // namespace test
}  // namespace testcluster
}  // namespace quor
