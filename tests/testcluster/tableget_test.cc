// The test cluster's get procedure: per requested row, in order, 34 for a
// key outside the tablet, 2 for nothing stored or selected, else 0 with the
// row's families in the reply data (golden bytes worked out by hand from
// the cell format); scripted row and request statuses; the old-schema flag;
// moved tablets; row data sealed for tables with wire security.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fs/common/security.h"
#include "testcluster/testcluster.h"
#include "tests/testcluster/clustertest.h"

namespace quor {
namespace testcluster {
namespace test {
namespace {

constexpr uint32_t kDb = fs::DBServerProgramId;

// Bytes from hexadecimal text ("84 01 00").
std::string Hex(const char *text) {
  std::string out;
  unsigned v = 0;
  int digits = 0;
  for (const char *p = text; *p; p++) {
    if (*p == ' ') continue;
    v = v * 16 + unsigned(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    if (++digits == 2) {
      out.push_back(char(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

// Family 1 as put: column "q" with "abc" at version 5, then "xy" at 7.
const char *const kPutFamily1 =
    "84 0100 71"
    " 10 0500000000000000 03 616263"
    " 90 0700000000000000 02 7879";
// Family 2 as put: column "ab" with "z" at version 1.
const char *const kFamily2 = "84 0200 6162 90 0100000000000000 01 7a";
// Family 1 as a get of two versions answers it: newest first (29 bytes).
const char *const kGetFamily1Two =
    "84 0100 71"
    " 10 0700000000000000 02 7879"
    " 90 0500000000000000 03 616263";
// Family 1 with the newest version only (16 bytes).
const char *const kGetFamily1One = "84 0100 71 90 0700000000000000 02 7879";

// XOR of the row's little-endian 32-bit words, the last one zero-padded.
uint32_t HandChecksum(const std::string &b) {
  uint32_t crc = 0;
  for (size_t i = 0; i < b.size(); i += 4) {
    uint32_t w = 0;
    for (size_t j = 0; j < 4 && i + j < b.size(); j++) w |= uint32_t(uint8_t(b[i + j])) << (8 * j);
    crc ^= w;
  }
  return crc;
}

class TableGetServerTest : public TableClusterTest {
 protected:
  void SetUp() override {
    StartWithTable(1, "m");
    if (HasFatalFailure()) return;
    CreateFamilies(2, 5);  // the gets below ask for several versions
    if (HasFatalFailure()) return;
    // Row "a1" with both families, through the put procedure.
    std::string row = "a1" + Hex(kPutFamily1) + Hex(kFamily2);
    fs::PutRequest put;
    ToMsg(Tablet(), put.mutable_tablet());
    fs::CompressedRow *cr = put.add_compressedrows();
    cr->set_compressedkeylength(2);
    cr->set_payloadlength(uint32_t(row.size()));
    cr->set_crc(HandChecksum(row));
    fs::FamilyValueIndex *f1 = cr->add_families();
    f1->set_id(1);
    f1->set_length(29);
    fs::FamilyValueIndex *f2 = cr->add_families();
    f2->set_id(2);
    f2->set_length(16);
    fs::PutResponse presp;
    ASSERT_EQ(Send(fs::PutProc, put, &presp, row), 0);
    ASSERT_EQ(presp.status(), 0);
    ASSERT_EQ(presp.row_status_size(), 1);
    ASSERT_EQ(presp.row_status(0), 0);
    ASSERT_TRUE(tc_->tables().PutFaults().empty());
  }
  Fid Tablet() {
    TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(table_, &rec));
    return rec.tablets[0].fid;
  }
  uint64_t Version() {
    TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(table_, &rec));
    return rec.version;
  }
  // Hands the request to the service as the wire layer would; the reply's
  // message into *resp and its data into *data. -1 when the reply does not
  // parse.
  int Send(uint32_t proc, const google::protobuf::MessageLite &req, google::protobuf::MessageLite *resp,
           const std::string &in = std::string(), std::string *data = nullptr) {
    std::string msg = req.SerializeAsString();
    ServiceReply rep = tc_->tables().Handle(0, kDb, proc, msg.data(), uint32_t(msg.size()), CallerIdentity(), in);
    std::string bytes = rep.msg ? rep.msg->SerializeAsString() : rep.raw;
    if (!resp->ParsePartialFromString(bytes)) return -1;
    if (data) *data = rep.data;
    return 0;
  }
  // A get of `keys` from the first tablet at the table's current version.
  fs::GetRequest Request(const std::vector<std::string> &keys) {
    fs::GetRequest req;
    ToMsg(Tablet(), req.mutable_tablet());
    req.set_schemaversion(Version());
    for (const std::string &k : keys) req.add_keys()->set_key(k);
    return req;
  }
  static std::vector<int> Statuses(const fs::GetResponse &r) {
    std::vector<int> out;
    for (const auto &row : r.rows()) out.push_back(row.row_status());
    return out;
  }
};

// The golden reply: rows in request order, found rows' families one after
// the other in the reply data, each row at its offset.
TEST_F(TableGetServerTest, RowsAreAnsweredInOrderWithTheirFamiliesInTheData) {
  Watchdog dog(60);
  fs::GetRequest req = Request({"a1", "b1", "zz", "a1", "a1", "a1"});
  req.mutable_keys(0)->mutable_constraint()->set_maxversions(2);
  // keys(1) to keys(3) carry no constraint: the newest value of each column.
  fs::Qualifier *only2 = req.mutable_keys(4)->mutable_constraint()->add_qualifiers();
  only2->set_family(2);
  // Versions in [6, max): "abc" at 5 is outside, "xy" at 7 and family 2's
  // version 1 too: only "xy" is left.
  req.mutable_keys(5)->mutable_constraint()->set_mintimestamp(6);
  req.mutable_keys(5)->mutable_constraint()->set_maxversions(5);
  fs::GetResponse resp;
  std::string data;
  ASSERT_EQ(Send(fs::GetProc, req, &resp, "", &data), 0);
  EXPECT_EQ(resp.status(), 0);
  EXPECT_FALSE(resp.schemaversionold());
  EXPECT_FALSE(resp.has_getkey());
  EXPECT_EQ(Statuses(resp), (std::vector<int>{0, 2, 34, 0, 0, 0}));
  struct Want {
    int row;
    uint32_t offset;
    std::vector<std::pair<int, uint32_t>> values;
  } wants[] = {
      {0, 0, {{1, 29}, {2, 16}}},
      {3, 45, {{1, 16}, {2, 16}}},
      {4, 77, {{2, 16}}},
      {5, 93, {{1, 16}}},
  };
  for (const Want &w : wants) {
    SCOPED_TRACE(w.row);
    const fs::GetResponse::Row &row = resp.rows(w.row);
    EXPECT_EQ(row.offset(), w.offset);
    ASSERT_EQ(size_t(row.values_size()), w.values.size());
    for (size_t i = 0; i < w.values.size(); i++) {
      EXPECT_EQ(row.values(int(i)).id(), w.values[i].first);
      EXPECT_EQ(row.values(int(i)).length(), w.values[i].second);
    }
  }
  const std::string want = Hex(kGetFamily1Two) + Hex(kFamily2) + Hex(kGetFamily1One) + Hex(kFamily2) +
                           Hex(kFamily2) + Hex(kGetFamily1One);
  ASSERT_EQ(want.size(), 109u);
  EXPECT_EQ(data, want);
}

// Scripted row statuses replace the real ones where nonzero and carry no
// data; a script longer or shorter than the request is answered as it is;
// a whole-request status answers once per count.
TEST_F(TableGetServerTest, ScriptedStatuses) {
  Watchdog dog(60);
  const Fid t0 = Tablet();
  tc_->tables().ScriptGetRowStatuses(t0, {{0, 27, 0}, {5}, {0, 0, 0, 22}});
  struct Case {
    const char *name;
    std::vector<std::string> keys;
    std::vector<int> statuses;
    size_t dataBytes;
  } cases[] = {
      {"27 in the middle", {"a1", "a1", "a1"}, {0, 27, 0}, 32 + 32},
      {"shorter than the request", {"a1", "b", "a1"}, {5}, 0},
      {"longer than the request", {"a1", "b", "a1"}, {0, 2, 0, 22}, 64},
      {"unscripted", {"a1", "b", "a1"}, {0, 2, 0}, 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::GetResponse resp;
    std::string data;
    ASSERT_EQ(Send(fs::GetProc, Request(c.keys), &resp, "", &data), 0);
    EXPECT_EQ(Statuses(resp), c.statuses);
    EXPECT_EQ(data.size(), c.dataBytes);
    for (const auto &row : resp.rows())
      if (row.row_status() != 0) {
        EXPECT_EQ(row.values_size(), 0);
      }
  }
  tc_->tables().ScriptGetStatus(t0, ESTALE, 2);
  for (int want : {ESTALE, ESTALE, 0}) {
    fs::GetResponse resp;
    ASSERT_EQ(Send(fs::GetProc, Request({"a1"}), &resp), 0);
    EXPECT_EQ(resp.status(), want);
  }
  tc_->tables().ClearGetScripts();
}

// The old-schema flag follows the request's version; a tablet that moved
// answers 116 under its old fid.
TEST_F(TableGetServerTest, OldSchemaVersionsAndMovedTablets) {
  Watchdog dog(60);
  struct Case {
    int64_t delta;
    bool old;
  } cases[] = {{-1, true}, {0, false}, {1, false}};
  for (const Case &c : cases) {
    fs::GetRequest req = Request({"a1"});
    req.set_schemaversion(uint64_t(int64_t(Version()) + c.delta));
    fs::GetResponse resp;
    ASSERT_EQ(Send(fs::GetProc, req, &resp), 0);
    EXPECT_EQ(resp.schemaversionold(), c.old) << c.delta;
  }
  const Fid before = Tablet();
  ASSERT_EQ(tc_->tables().MoveTablet(table_, 0), 0);
  fs::GetRequest req = Request({"a1"});
  ToMsg(before, req.mutable_tablet());
  fs::GetResponse resp;
  ASSERT_EQ(Send(fs::GetProc, req, &resp), 0);
  EXPECT_EQ(resp.status(), ESTALE);
}

// With the cluster secure and the table's node asking for wire security,
// the row data goes out sealed under a fresh key that the reply carries;
// a reply without row data still carries a key and no data.
TEST_F(TableGetServerTest, RowDataOfAWireSecureTableIsSealed) {
  Watchdog dog(60);
  ASSERT_NO_FATAL_FAILURE(AskWireSecurity());
  fs::GetResponse plainResp;
  ASSERT_EQ(Send(fs::GetProc, Request({"a1"}), &plainResp), 0);
  EXPECT_FALSE(plainResp.has_getkey()) << "a plain cluster does not seal";

  tc_->tables().SetSecure(true);
  fs::GetResponse resp;
  std::string data;
  ASSERT_EQ(Send(fs::GetProc, Request({"a1", "b"}), &resp, "", &data), 0);
  EXPECT_EQ(Statuses(resp), (std::vector<int>{0, 2}));
  ASSERT_TRUE(resp.has_getkey());
  ASSERT_EQ(resp.getkey().key().size(), 32u);
  const std::string plain = Hex(kGetFamily1One) + Hex(kFamily2);
  ASSERT_EQ(data.size(), plain.size() + 32);
  EXPECT_EQ(resp.encryptedlength(), data.size());
  EXPECT_EQ(data.find(Hex(kFamily2)), std::string::npos) << "plain row data on the wire";
  std::string opened(plain.size(), '\0');
  int got = 0;
  ASSERT_EQ(fs::Security::Decrypt(&resp.getkey(), reinterpret_cast<const uint8_t *>(data.data()), int(data.size()),
                                  reinterpret_cast<uint8_t *>(&opened[0]), int(opened.size()), &got),
            0);
  EXPECT_EQ(got, int(plain.size()));
  EXPECT_EQ(opened, plain);

  fs::GetResponse none;
  ASSERT_EQ(Send(fs::GetProc, Request({"b"}), &none, "", &data), 0);
  EXPECT_TRUE(none.has_getkey());
  EXPECT_EQ(none.encryptedlength(), 0u);
  EXPECT_TRUE(data.empty());
  tc_->tables().SetSecure(false);
}

}  // namespace
}  // namespace test
}  // namespace testcluster
}  // namespace quor
