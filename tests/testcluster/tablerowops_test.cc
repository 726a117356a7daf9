// The test cluster's increments, appends and check-and-puts with requests
// built by hand: counters as 8 big-endian bytes, appends with and without
// results, the comparison, the mutation checks (putCrc worked out by hand),
// keys outside the tablet, unknown tablets, and the scripts.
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

// One family-1 column "q" holding "abc" at version 5, as the cell tables
// give it, and its check-and-put checksum with key "rk": the words
// 0x01846b72, 0x05907100, 0, 0x03000000, 0x00636261 XORed.
const std::string kFamQ("\x84\x01\x00q\x90\x05\x00\x00\x00\x00\x00\x00\x00\x03" "abc", 17);
constexpr uint32_t kCrcRkFamQ = 0x07777813u;
constexpr uint32_t kCrcRk = 0x00006b72u;

class TableRowOpsTest : public TableClusterTest {
 protected:
  void SetUp() override {
    StartWithTable(1, "x");  // keys from "x" on lie in no tablet
    if (HasFatalFailure()) return;
    CreateFamilies(1, 5);  // family 1 keeps the earlier values the tests count
  }
  // Hands a request to the service as the wire layer would; the reply
  // parsed into *resp (false when it does not parse).
  template <typename Req, typename Resp>
  bool Send(uint32_t proc, Req req, Resp *resp, const Fid *tablet = nullptr) {
    ToMsg(tablet ? *tablet : tablet_, req.mutable_tablet());
    std::string msg = req.SerializeAsString();
    ServiceReply rep = tc_->tables().Handle(0, kDb, proc, msg.data(), uint32_t(msg.size()), CallerIdentity());
    std::string bytes = rep.msg ? rep.msg->SerializeAsString() : rep.raw;
    return resp->ParseFromString(bytes);
  }
  static fs::IncrementRequest Inc(const std::string &key, const std::vector<std::pair<std::string, int64_t>> &cols) {
    fs::IncrementRequest r;
    r.set_key(key);
    fs::Qualifier *q = r.mutable_constraint()->add_qualifiers();
    q->set_family(1);
    for (const auto &c : cols) {
      q->add_qualifiers(c.first);
      r.add_amount(c.second);
    }
    return r;
  }
  static fs::AppendRequest App(const std::string &key, const std::vector<std::pair<std::string, std::string>> &cols,
                               bool results) {
    fs::AppendRequest r;
    r.set_key(key);
    r.set_needresults(results);
    fs::Qualifier *q = r.mutable_constraint()->add_qualifiers();
    q->set_family(1);
    for (const auto &c : cols) {
      q->add_qualifiers(c.first);
      r.add_values(c.second);
    }
    return r;
  }
  // Puts kFamQ into row "rk" when family 1 column `col` holds `expect`
  // (null: is absent).
  static fs::CheckAndPutRequest Cap(const char *col, const char *expect) {
    fs::CheckAndPutRequest r;
    r.set_key("rk");
    r.set_family(1);
    if (col) r.set_qualifier(col);
    if (expect) r.set_value(expect);
    r.set_putisdelete(false);
    r.set_putcrc(kCrcRkFamQ);
    r.set_putdata(kFamQ);
    fs::FamilyValueIndex *f = r.add_putfamilies();
    f->set_id(1);
    f->set_length(17);
    return r;
  }
  std::vector<StoredCell> Cells(const std::string &key, int family = 1) {
    auto rows = tc_->tables().Rows(table_);
    return rows[key][family];
  }
};

std::string BigEndian(int64_t v) {
  std::string s;
  for (int i = 7; i >= 0; i--) s.push_back(char((uint64_t(v) >> (8 * i)) & 0xff));
  return s;
}

TEST_F(TableRowOpsTest, CountersAreEightBigEndianBytes) {
  Watchdog dog(60);
  fs::IncrementResponse resp;
  ASSERT_TRUE(Send(fs::IncrementProc, Inc("k", {{"a", 5}, {"b", -1}}), &resp));
  ASSERT_EQ(resp.status(), 0);
  ASSERT_EQ(resp.cells_size(), 2);
  EXPECT_EQ(resp.cells(0).newvalue(), 5);
  EXPECT_EQ(resp.cells(1).newvalue(), -1);
  int64_t ts = resp.timestamp();
  ASSERT_TRUE(Send(fs::IncrementProc, Inc("k", {{"a", 0x0102030405060700}}), &resp));
  EXPECT_EQ(resp.cells(0).newvalue(), 0x0102030405060705);
  EXPECT_GT(resp.timestamp(), ts);
  std::vector<StoredCell> cells = Cells("k");
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[1].value, std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8));
  EXPECT_EQ(cells[2].value, std::string("\x01\x02\x03\x04\x05\x06\x07\x05", 8));
  EXPECT_EQ(cells[2].value, BigEndian(0x0102030405060705));
  EXPECT_EQ(cells[2].version, resp.timestamp());

  // A newest value of another length is not a counter: that cell's error.
  fs::CheckAndPutResponse put;
  ASSERT_TRUE(Send(fs::CheckAndPutProc, Cap(nullptr, nullptr), &put));
  ASSERT_TRUE(put.executedput());  // "rk" column "q" = "abc"
  ASSERT_TRUE(Send(fs::IncrementProc, Inc("rk", {{"q", 1}, {"n", 2}}), &resp));
  ASSERT_EQ(resp.status(), 0);
  EXPECT_EQ(resp.cells(0).status(), EINVAL);
  EXPECT_EQ(resp.cells(1).status(), 0);
  EXPECT_EQ(resp.cells(1).newvalue(), 2);

  // Columns and amounts must pair up.
  fs::IncrementRequest bad = Inc("k", {{"a", 1}});
  bad.add_amount(2);
  ASSERT_TRUE(Send(fs::IncrementProc, bad, &resp));
  EXPECT_EQ(resp.status(), EINVAL);
  EXPECT_EQ(tc_->tables().RowOpFaults().size(), 1u);
}

TEST_F(TableRowOpsTest, AppendsCreateOrExtendTheNewestValue) {
  Watchdog dog(60);
  fs::AppendResponse resp;
  ASSERT_TRUE(Send(fs::AppendProc, App("k", {{"a", "12"}, {"b", ""}}, true), &resp));
  ASSERT_EQ(resp.status(), 0);
  EXPECT_EQ(std::vector<std::string>(resp.newvalues().begin(), resp.newvalues().end()),
            (std::vector<std::string>{"12", ""}));
  ASSERT_TRUE(Send(fs::AppendProc, App("k", {{"a", "3"}}, false), &resp));
  EXPECT_EQ(resp.newvalues_size(), 0);
  ASSERT_TRUE(Send(fs::AppendProc, App("k", {{"a", "4"}, {"b", "x"}}, true), &resp));
  EXPECT_EQ(std::vector<std::string>(resp.newvalues().begin(), resp.newvalues().end()),
            (std::vector<std::string>{"1234", "x"}));
  // A shortened reply still stores every value.
  tc_->tables().ShortenAppendReplies(1);
  ASSERT_TRUE(Send(fs::AppendProc, App("k", {{"a", "5"}, {"b", "y"}}, true), &resp));
  EXPECT_EQ(std::vector<std::string>(resp.newvalues().begin(), resp.newvalues().end()),
            (std::vector<std::string>{"12345"}));
  std::vector<StoredCell> cells = Cells("k");
  ASSERT_FALSE(cells.empty());
  EXPECT_EQ(cells.back().column, "b");
  EXPECT_EQ(cells.back().value, "xy");
}

TEST_F(TableRowOpsTest, CheckAndPutComparesTheNewestValue) {
  Watchdog dog(60);
  fs::CheckAndPutResponse resp;
  struct Step {
    const char *name;
    const char *col;
    const char *expect;
    bool executes;
    size_t cells;  // stored afterwards in column "q" (each put replaces "abc" at version 5)
  } steps[] = {
      {"absent column, no value", "q", nullptr, true, 1},
      {"present column, no value", "q", nullptr, false, 1},
      {"wrong value", "q", "abd", false, 1},
      {"empty value against a value", "q", "", false, 1},
      {"the value", "q", "abc", true, 1},
      {"another column absent", "other", nullptr, true, 1},
      {"another column given a value", "other", "abc", false, 1},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(Send(fs::CheckAndPutProc, Cap(s.col, s.expect), &resp));
    EXPECT_EQ(resp.status(), 0);
    EXPECT_EQ(resp.executedput(), s.executes);
    std::vector<StoredCell> cells = Cells("rk");
    ASSERT_EQ(cells.size(), s.cells);
    EXPECT_EQ(cells.back().value, "abc");
    EXPECT_EQ(cells.back().version, 5);
  }
  // A whole-row delete: checksum of the key alone, no cells.
  fs::CheckAndPutRequest del;
  del.set_key("rk");
  del.set_family(1);
  del.set_qualifier("q");
  del.set_value("abc");
  del.set_putisdelete(true);
  del.set_putcrc(kCrcRk);
  ASSERT_TRUE(Send(fs::CheckAndPutProc, del, &resp));
  EXPECT_EQ(resp.status(), 0);
  EXPECT_TRUE(resp.executedput());
  EXPECT_TRUE(tc_->tables().Rows(table_).empty());
  EXPECT_TRUE(tc_->tables().RowOpFaults().empty());
}

TEST_F(TableRowOpsTest, WhatTheCheckAndPutChecksRefuse) {
  Watchdog dog(60);
  struct Case {
    const char *name;
    void (*spoil)(fs::CheckAndPutRequest *);
  } cases[] = {
      {"putCrc", [](fs::CheckAndPutRequest *r) { r->set_putcrc(kCrcRkFamQ ^ 1); }},
      {"family lengths short", [](fs::CheckAndPutRequest *r) { r->mutable_putfamilies(0)->set_length(16); }},
      {"family lengths long", [](fs::CheckAndPutRequest *r) { r->mutable_putfamilies(0)->set_length(18); }},
      {"cell encoding",
       [](fs::CheckAndPutRequest *r) {
         std::string d = kFamQ;
         d[4] = char(0x95);  // no such value type
         // Keep the checksum right so that the decoder is what refuses.
         r->set_putcrc(kCrcRkFamQ ^ (uint32_t(0x90 ^ 0x95) << 16));
         r->set_putdata(d);
       }},
      {"delete with cells", [](fs::CheckAndPutRequest *r) { r->set_putisdelete(true); }},
      {"delete with the checksum of the cells",
       [](fs::CheckAndPutRequest *r) {
         r->set_putisdelete(true);
         r->clear_putdata();
         r->clear_putfamilies();
       }},
  };
  size_t faults = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::CheckAndPutRequest req = Cap("q", nullptr);
    c.spoil(&req);
    fs::CheckAndPutResponse resp;
    ASSERT_TRUE(Send(fs::CheckAndPutProc, req, &resp));
    EXPECT_EQ(resp.status(), EINVAL);
    EXPECT_FALSE(resp.executedput());
    EXPECT_EQ(tc_->tables().RowOpFaults().size(), ++faults);
  }
  EXPECT_TRUE(tc_->tables().Rows(table_).empty());
}

TEST_F(TableRowOpsTest, KeysOutsideTheTabletUnknownTabletsAndScripts) {
  Watchdog dog(60);
  fs::IncrementResponse inc;
  fs::AppendResponse app;
  fs::CheckAndPutResponse cap;
  // "y" lies past the only tablet's end "x".
  ASSERT_TRUE(Send(fs::IncrementProc, Inc("y", {{"a", 1}}), &inc));
  EXPECT_EQ(inc.status(), 34);
  ASSERT_TRUE(Send(fs::AppendProc, App("y", {{"a", "1"}}, true), &app));
  EXPECT_EQ(app.status(), 34);
  fs::CheckAndPutRequest far = Cap("q", nullptr);
  far.set_key("y");
  ASSERT_TRUE(Send(fs::CheckAndPutProc, far, &cap));
  EXPECT_EQ(cap.status(), 34);
  const Fid unknown{tablet_.cid + 1000, 1, 1};
  ASSERT_TRUE(Send(fs::IncrementProc, Inc("k", {{"a", 1}}), &inc, &unknown));
  EXPECT_EQ(inc.status(), ESTALE);
  ASSERT_TRUE(Send(fs::AppendProc, App("k", {{"a", "1"}}, true), &app, &unknown));
  EXPECT_EQ(app.status(), ESTALE);
  ASSERT_TRUE(Send(fs::CheckAndPutProc, Cap("q", nullptr), &cap, &unknown));
  EXPECT_EQ(cap.status(), ESTALE);
  EXPECT_TRUE(tc_->tables().Rows(table_).empty());

  // One scripted reply per entry and procedure, then normal service.
  tc_->tables().ScriptRowOpStatus(tablet_, fs::IncrementProc, {34, 11});
  tc_->tables().ScriptRowOpStatus(tablet_, fs::AppendProc, {95});
  for (int want : {34, 11, 0}) {
    ASSERT_TRUE(Send(fs::IncrementProc, Inc("k", {{"a", 1}}), &inc));
    EXPECT_EQ(inc.status(), want);
  }
  EXPECT_EQ(inc.cells(0).newvalue(), 1);  // the scripted ones stored nothing
  for (int want : {95, 0}) {
    ASSERT_TRUE(Send(fs::AppendProc, App("k", {{"b", "z"}}, true), &app));
    EXPECT_EQ(app.status(), want);
  }
  // Served, then answered with another status.
  tc_->tables().ScriptCheckAndPutStatusAfterServing(tablet_, EACCES);
  ASSERT_TRUE(Send(fs::CheckAndPutProc, Cap("q", nullptr), &cap));
  EXPECT_EQ(cap.status(), EACCES);
  EXPECT_TRUE(cap.executedput());
  EXPECT_EQ(Cells("rk").size(), 1u);
  ASSERT_TRUE(Send(fs::CheckAndPutProc, Cap("other", nullptr), &cap));
  EXPECT_EQ(cap.status(), 0);
  EXPECT_TRUE(cap.executedput());
}

TEST_F(TableRowOpsTest, AnOldSchemaVersionIsMarked) {
  Watchdog dog(60);
  TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(table_, &rec));
  fs::IncrementResponse resp;
  fs::IncrementRequest req = Inc("k", {{"a", 1}});
  req.set_schemaversion(rec.version);
  ASSERT_TRUE(Send(fs::IncrementProc, req, &resp));
  EXPECT_FALSE(resp.schemaversionold());
  ASSERT_EQ(tc_->tables().BumpSchemaVersion(table_), 0);
  ASSERT_TRUE(Send(fs::IncrementProc, req, &resp));
  EXPECT_TRUE(resp.schemaversionold());
  EXPECT_EQ(resp.status(), 0);
}

}  // namespace
}  // namespace test
}  // namespace testcluster
}  // namespace quor
