// The test cluster's scan procedure: reply data laid out byte for byte as
// the cell format says (worked out by hand), the selection of cells by a
// constraint, the tablet and key bounds, the buffer limit with its next
// key, the old-schema flag, scripted statuses and encrypted row data.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fs/common/security.h"
#include "testcluster/tablewire.h"
#include "testcluster/testcluster.h"
#include "tests/testcluster/clustertest.h"

namespace quor {
namespace testcluster {
namespace test {
namespace {

constexpr uint32_t kDb = fs::DBServerProgramId;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// A little-endian version: 8 bytes.
std::string V(uint8_t low) { return Bytes({low, 0, 0, 0, 0, 0, 0, 0}); }

// Family encodings by hand: 0x84, then per column its uint16 name length
// and name, then its values (type 0x10 short binary, 0x90 when last;
// version; one length byte; the bytes).
const std::string kQv1 = Bytes({0x84, 0x01, 0x00, 'q', 0x90}) + V(1) + Bytes({0x01, 'v'});

struct Cell {
  int family;
  std::string column;
  int64_t version;
  std::string value;
};

class TableScanTest : public TableClusterTest {
 protected:
  // Table "t" of tablets ["", "m") and ["m", "").
  void SetUp() override {
    StartWithTable(1, "m", "m");
    if (HasFatalFailure()) return;
    CreateFamilies(3, 5);  // scans below ask for several versions
  }
  int Call(uint32_t program, uint32_t proc, const google::protobuf::MessageLite &req,
           google::protobuf::MessageLite *resp) {
    std::string msg = req.SerializeAsString();
    ServiceReply rep = tc_->tables().Handle(0, program, proc, msg.data(), uint32_t(msg.size()), CallerIdentity());
    std::string bytes = rep.msg ? rep.msg->SerializeAsString() : rep.raw;
    return resp->ParsePartialFromString(bytes) ? 0 : -1;
  }
  Fid Tablet(int i) {
    TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(table_, &rec));
    return rec.tablets[size_t(i)].fid;
  }
  uint64_t Version() {
    TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(table_, &rec));
    return rec.version;
  }
  // Stores one row through the put procedure (one family per cell group,
  // each cell its own column; cells of one column must be adjacent).
  void PutRow(const std::string &key, const std::vector<Cell> &cells) {
    std::map<int, StoredFamily> fams;
    for (const Cell &c : cells) {
      StoredCell s;
      s.column = c.column;
      s.version = c.version;
      s.type = 16;
      s.value = c.value;
      fams[c.family].cells.push_back(s);
    }
    fs::PutRequest req;
    TableRecord rec;
    ASSERT_TRUE(tc_->tables().GetTable(table_, &rec));
    for (const TabletRecord &t : rec.tablets)
      if (t.Holds(key)) ToMsg(t.fid, req.mutable_tablet());
    std::string row = key;
    fs::CompressedRow *cr = req.add_compressedrows();
    for (const auto &f : fams) {
      std::string enc = EncodeFamily(f.second);
      fs::FamilyValueIndex *v = cr->add_families();
      v->set_id(f.first);
      v->set_length(uint32_t(enc.size()));
      row += enc;
    }
    cr->set_compressedkeylength(uint32_t(key.size()));
    cr->set_payloadlength(uint32_t(row.size()));
    cr->set_crc(RowChecksum(row));
    std::string msg = req.SerializeAsString();
    ServiceReply rep = tc_->tables().Handle(0, kDb, fs::PutProc, msg.data(), uint32_t(msg.size()), CallerIdentity(), row);
    fs::PutResponse resp;
    ASSERT_TRUE(resp.ParsePartialFromString(rep.msg ? rep.msg->SerializeAsString() : rep.raw));
    ASSERT_EQ(resp.status(), 0);
    ASSERT_EQ(resp.row_status_size(), 1);
    ASSERT_EQ(resp.row_status(0), 0) << key;
  }
  // One scan request; the reply and its data.
  struct Scan {
    fs::ScanResponse resp;
    std::string data;
  };
  Scan Do(const fs::ScanRequest &req) {
    std::string msg = req.SerializeAsString();
    ServiceReply rep = tc_->tables().Handle(0, kDb, fs::ScanProc, msg.data(), uint32_t(msg.size()), CallerIdentity());
    Scan s;
    EXPECT_TRUE(s.resp.ParsePartialFromString(rep.msg ? rep.msg->SerializeAsString() : rep.raw));
    s.data = rep.data;
    return s;
  }
  fs::ScanRequest Req(int tablet, const std::string &start, const std::string &end = "", uint32_t bufSz = 65536) {
    fs::ScanRequest r;
    ToMsg(Tablet(tablet), r.mutable_tablet());
    r.set_startkey(start);
    r.set_endkey(end);
    r.set_bufsz(bufSz);
    r.set_schemaversion(Version());
    return r;
  }
  static std::vector<std::string> Keys(const Scan &s) {
    std::vector<std::string> out;
    size_t off = 0;
    for (const fs::ScanRow &r : s.resp.rows()) {
      out.push_back(s.data.substr(off, r.keylength()));
      off += r.keylength();
      for (const fs::FamilyValueIndex &v : r.values()) off += v.length();
    }
    return out;
  }
};

// The reply data is the key, then each family's encoding in the order of
// the row's values; with two versions asked for, the newer comes first.
TEST_F(TableScanTest, ReplyDataIsTheKeyThenTheFamiliesByHand) {
  Watchdog dog(60);
  PutRow("a1", {{1, "q", 1, "v"}});
  PutRow("b", {{1, "q", 1, "v"}, {1, "q", 2, "w"}, {3, "r", 7, "xyz"}});

  Scan s = Do(Req(0, ""));
  ASSERT_EQ(s.resp.status(), 0);
  ASSERT_EQ(s.resp.rows_size(), 2);
  EXPECT_EQ(s.resp.rows(0).keylength(), 2u);
  ASSERT_EQ(s.resp.rows(0).values_size(), 1);
  EXPECT_EQ(s.resp.rows(0).values(0).id(), 1);
  EXPECT_EQ(s.resp.rows(0).values(0).length(), 15u);
  // Row "b" without a constraint: the newest value of each column.
  const std::string bFam1 = Bytes({0x84, 0x01, 0x00, 'q', 0x90}) + V(2) + Bytes({0x01, 'w'});
  const std::string bFam3 = Bytes({0x84, 0x01, 0x00, 'r', 0x90}) + V(7) + Bytes({0x03, 'x', 'y', 'z'});
  ASSERT_EQ(s.resp.rows(1).values_size(), 2);
  EXPECT_EQ(s.resp.rows(1).values(0).id(), 1);
  EXPECT_EQ(s.resp.rows(1).values(0).length(), 15u);
  EXPECT_EQ(s.resp.rows(1).values(1).id(), 3);
  EXPECT_EQ(s.resp.rows(1).values(1).length(), 17u);
  EXPECT_EQ(s.data, "a1" + kQv1 + "b" + bFam1 + bFam3);
  // The first tablet is used up and a later one exists: go on at "m".
  EXPECT_EQ(s.resp.nextkey(), "m");
  EXPECT_FALSE(s.resp.has_scankey());

  fs::ScanRequest two = Req(0, "b", "c");
  two.mutable_constraint()->set_maxversions(2);
  fs::Qualifier *q = two.mutable_constraint()->add_qualifiers();
  q->set_family(1);
  Scan t = Do(two);
  // Column q, two values: 0x10 (not last) at version 2, 0x90 at version 1.
  EXPECT_EQ(t.data, "b" + Bytes({0x84, 0x01, 0x00, 'q', 0x10}) + V(2) + Bytes({0x01, 'w', 0x90}) + V(1) +
                        Bytes({0x01, 'v'}));
  EXPECT_FALSE(t.resp.has_nextkey());  // "c" lies inside this tablet
}

TEST(SelectFamilies, VersionsRangesAndQualifiers) {
  auto cell = [](const char *col, int64_t v, const char *val) {
    StoredCell c;
    c.column = col;
    c.version = v;
    c.type = 16;
    c.value = val;
    return c;
  };
  std::map<int, std::vector<StoredCell>> row;
  row[1] = {cell("a", 1, "1"), cell("a", 3, "3"), cell("a", 2, "2"), cell("b", 5, "B")};
  row[2] = {cell("z", 4, "Z")};
  auto col = [](const char *name, std::vector<std::pair<int64_t, const char *>> vals) {
    std::string s = Bytes({0x00, 0x00});
    s[0] = char(strlen(name));
    s += name;
    for (size_t i = 0; i < vals.size(); i++) {
      s.push_back(char(i + 1 == vals.size() ? 0x90 : 0x10));
      s += V(uint8_t(vals[i].first));
      s.push_back(char(strlen(vals[i].second)));
      s += vals[i].second;
    }
    return s;
  };
  const std::string hdr = Bytes({0x84});
  struct Case {
    const char *what;
    bool constrained;
    int maxVersions;
    int64_t minTs, maxTs;  // 0, 0: not set
    std::vector<std::pair<int, std::vector<std::string>>> qualifiers;
    std::vector<std::pair<int, std::string>> want;
  } cases[] = {
      {"no constraint: newest of each column", false, 1, 0, 0, {},
       {{1, hdr + col("a", {{3, "3"}}) + col("b", {{5, "B"}})}, {2, hdr + col("z", {{4, "Z"}})}}},
      {"two versions, newest first", true, 2, 0, 0, {},
       {{1, hdr + col("a", {{3, "3"}, {2, "2"}}) + col("b", {{5, "B"}})}, {2, hdr + col("z", {{4, "Z"}})}}},
      {"versions in [2, 4)", true, 5, 2, 4, {}, {{1, hdr + col("a", {{3, "3"}, {2, "2"}})}}},
      {"family 2 only", true, 1, 0, 0, {{2, {}}}, {{2, hdr + col("z", {{4, "Z"}})}}},
      {"column b of family 1", true, 3, 0, 0, {{1, {"b"}}}, {{1, hdr + col("b", {{5, "B"}})}}},
      {"nothing selected", true, 1, 6, 9, {}, {}},
  };
  for (const Case &c : cases) {
    fs::RowConstraint rc;
    rc.set_maxversions(c.maxVersions);
    if (c.minTs || c.maxTs) {
      rc.set_mintimestamp(c.minTs);
      rc.set_maxtimestamp(c.maxTs);
    }
    for (const auto &q : c.qualifiers) {
      fs::Qualifier *m = rc.add_qualifiers();
      m->set_family(q.first);
      for (const std::string &name : q.second) m->add_qualifiers(name);
    }
    EXPECT_EQ(SelectFamilies(row, c.constrained ? &rc : nullptr), c.want) << c.what;
  }
}

// Keys from the start key, inside the tablet and below the end key; rows
// with nothing selected are left out; the buffer limit cuts a batch after
// at least one row and names the first row not sent.
TEST_F(TableScanTest, BoundsBufferLimitAndNextKey) {
  Watchdog dog(60);
  for (const char *k : {"a", "c", "e", "g", "n", "p"}) PutRow(k, {{1, "q", 1, "v"}});
  PutRow("d", {{2, "q", 1, "v"}});  // only family 2
  fs::ScanRequest fam1 = Req(0, "b");
  fam1.mutable_constraint()->add_qualifiers()->set_family(1);
  struct Case {
    const char *what;
    fs::ScanRequest req;
    std::vector<std::string> keys;
    bool hasNext;
    std::string next;
  } cases[] = {
      {"to the end of the tablet", Req(0, "b"), {"c", "d", "e", "g"}, true, "m"},
      {"family 1 leaves d out", fam1, {"c", "e", "g"}, true, "m"},
      {"end key inside the tablet", Req(0, "", "e"), {"a", "c", "d"}, false, ""},
      {"end key at the tablet's end", Req(0, "f", "m"), {"g"}, false, ""},
      {"end key beyond the tablet", Req(0, "f", "o"), {"g"}, true, "m"},
      {"the last tablet", Req(1, "m"), {"n", "p"}, false, ""},
      {"two rows of 16 bytes fit in 40", Req(0, "", "", 40), {"a", "c"}, true, "d"},
      {"one row even past the limit", Req(0, "c", "", 1), {"c"}, true, "d"},
      {"an empty tablet range moves on", Req(0, "h"), {}, true, "m"},
  };
  for (const Case &c : cases) {
    Scan s = Do(c.req);
    EXPECT_EQ(s.resp.status(), 0) << c.what;
    EXPECT_EQ(Keys(s), c.keys) << c.what;
    EXPECT_EQ(s.resp.has_nextkey(), c.hasNext) << c.what;
    EXPECT_EQ(s.resp.nextkey(), c.next) << c.what;
    EXPECT_FALSE(s.resp.schemaversionold()) << c.what;
  }
}

TEST_F(TableScanTest, StatusesOldSchemaAndScripts) {
  Watchdog dog(60);
  PutRow("a", {{1, "q", 1, "v"}});
  EXPECT_EQ(Do(Req(0, "n")).resp.status(), 34);  // start outside the tablet
  EXPECT_EQ(Do(Req(1, "a")).resp.status(), 34);
  fs::ScanRequest unknown = Req(0, "a");
  unknown.mutable_tablet()->set_uniq(9999);
  EXPECT_EQ(Do(unknown).resp.status(), ESTALE);

  // A request behind the table's schema is served and told so.
  fs::ScanRequest old = Req(0, "a");
  old.set_schemaversion(Version() - 1);
  Scan s = Do(old);
  EXPECT_EQ(s.resp.status(), 0);
  EXPECT_TRUE(s.resp.schemaversionold());
  EXPECT_EQ(Keys(s), std::vector<std::string>{"a"});

  tc_->tables().ScriptScanStatus(Tablet(0), 27, 2);
  EXPECT_EQ(Do(Req(0, "a")).resp.status(), 27);
  EXPECT_EQ(Do(Req(0, "a")).resp.status(), 27);
  EXPECT_EQ(Do(Req(0, "a")).resp.status(), 0);
  tc_->tables().ScriptScanStatus(Tablet(0), 34, -1);
  for (int i = 0; i < 5; i++) EXPECT_EQ(Do(Req(0, "a")).resp.status(), 34);
  EXPECT_EQ(Do(Req(1, "m")).resp.status(), 0);  // another tablet is not scripted
  tc_->tables().ScriptScanStatus(Tablet(0), 34, 0);
  EXPECT_EQ(Do(Req(0, "a")).resp.status(), 0);
}

// With wire security the row data travels sealed under the reply's key and
// opens to exactly the plain layout.
TEST_F(TableScanTest, WireSecureRowDataIsEncrypted) {
  Watchdog dog(60);
  PutRow("a1", {{1, "q", 1, "v"}});
  ASSERT_NO_FATAL_FAILURE(AskWireSecurity());
  Scan plain = Do(Req(0, ""));
  EXPECT_FALSE(plain.resp.has_scankey());  // the cluster is not secure
  tc_->tables().SetSecure(true);
  Scan s = Do(Req(0, ""));
  ASSERT_TRUE(s.resp.has_scankey());
  EXPECT_EQ(s.resp.scankey().key().size(), 32u);
  EXPECT_EQ(s.resp.encryptedlength(), s.data.size());
  EXPECT_EQ(s.data.size(), size_t(fs::Security::GetEncryptedSize(17)));
  std::string out(17, '\0');
  int got = 0;
  ASSERT_EQ(fs::Security::Decrypt(&s.resp.scankey(), reinterpret_cast<const uint8_t *>(s.data.data()),
                                  int(s.data.size()), reinterpret_cast<uint8_t *>(&out[0]), 17, &got),
            0);
  EXPECT_EQ(got, 17);
  EXPECT_EQ(out, "a1" + kQv1);
  // A reply without rows carries no key.
  EXPECT_FALSE(Do(Req(0, "h")).resp.has_scankey());
  tc_->tables().SetSecure(false);
}

}  // namespace
}  // namespace test
}  // namespace testcluster
}  // namespace quor
