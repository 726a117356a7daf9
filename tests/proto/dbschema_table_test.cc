// Wire bytes of table-server messages, worked out by hand: a tag is (field
// number << 3) | wire type (0 varint, 2 length-delimited, 5 fixed32), varints
// carry 7 bits per byte, low group first, the high bit set on every byte but
// the last; a negative int32 or int64 takes 10 bytes, a fixed32 four bytes
// little-endian.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "fs/proto/protowrap.h"
#include "tests/proto/schemacases.h"
#include "tests/support/bytes.h"

namespace quor {
namespace fs {
namespace {

using testsupport::Bytes;
using testsupport::SpacedHex;

using prototest::GoldenCase;

TEST(DbSchemaTable, GoldenBytes) {
  const GoldenCase cases[] = {
      // status 0: 0x08 0x00; row_status packed: one key 0x12, length 3, then
      // 0 (stored), 11 (again later), 34 (outside the tablet).
      {"put response with packed row statuses",
       [] {
         PutResponse r;
         r.set_status(0);
         r.add_row_status(0);
         r.add_row_status(11);
         r.add_row_status(34);
         return r.SerializeAsString();
       },
       Bytes({0x08, 0x00, 0x12, 0x03, 0x00, 0x0b, 0x22})},
      // A negative row status is sign-extended to 10 bytes inside the packed run.
      {"put response with a negative row status",
       [] {
         PutResponse r;
         r.set_status(22);
         r.add_row_status(-1);
         return r.SerializeAsString();
       },
       Bytes({0x08, 0x16, 0x12, 0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
              0x01})},
      // amount is field 5, packed: 0x2a, length 1 + 10; -2 is 0xfe then eight
      // 0xff and 0x01.
      {"increment amounts packed",
       [] {
         IncrementRequest r;
         r.add_amount(5);
         r.add_amount(-2);
         return r.SerializeAsString();
       },
       Bytes({0x2a, 0x0b, 0x05, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      // bloomOffset is field 12, sfixed32: tag (12 << 3) | 5 = 0x65 and four
      // bytes, also for 0; bloomLength 4096 is field 13: 0x68, 0x80 0x20.
      {"bloom offset 0 still written",
       [] {
         SpillMapEntry e;
         e.set_bloomoffset(0);
         e.set_bloomlength(4096);
         return e.SerializeAsString();
       },
       Bytes({0x65, 0x00, 0x00, 0x00, 0x00, 0x68, 0x80, 0x20})},
      {"bloom offset little-endian",
       [] {
         SpillMapEntry e;
         e.set_bloomoffset(0x01020304);
         return e.SerializeAsString();
       },
       Bytes({0x65, 0x04, 0x03, 0x02, 0x01})},
      {"spill without a bloom filter", [] { return SpillMapEntry().SerializeAsString(); }, ""},
      // lookupAbove defaults to true and costs nothing until set: field 4 0x20 0x01.
      {"lookupAbove unset", [] { return TabletLookupRequest().SerializeAsString(); }, ""},
      {"lookupAbove set",
       [] {
         TabletLookupRequest r;
         r.set_lookupabove(true);
         return r.SerializeAsString();
       },
       Bytes({0x20, 0x01})},
      // A whole-row delete: crc 0x08 + varint, payloadLength 3 (0x10 0x03),
      // keyLength 3 (0x20 0x03), isDelete 0x30 0x01; the row lies in field 3
      // of the put (0x1a, length 11), putType RecStable is field 4 (0x20 0x04).
      {"put request with a whole-row delete",
       [] {
         PutRequest r;
         CompressedRow* row = r.add_compressedrows();
         row->set_crc(0x616263);
         row->set_payloadlength(3);
         row->set_keylength(3);
         row->set_isdelete(true);
         r.set_puttype(RecStable);
         return r.SerializeAsString();
       },
       // 0x616263 in 7-bit groups, low first: 0x63, 0x44, 0x05, 0x03.
       Bytes({0x1a, 0x0b, 0x08, 0xe3, 0xc4, 0x85, 0x03, 0x10, 0x03, 0x20, 0x03, 0x30, 0x01,
              0x20, 0x04})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpacedHex(c.build()), SpacedHex(c.golden)) << c.what;
  }
}

using prototest::ParseCase;
using prototest::Parses;

TEST(DbSchemaTable, RequiredFieldsAndTolerantReaders) {
  google::protobuf::LogSilencer quiet;  // the refused parses are expected
  const ParseCase cases[] = {
      {"put response without status", Bytes({0x12, 0x01, 0x00}), Parses<PutResponse>, false},
      {"put response, statuses element by element", Bytes({0x08, 0x00, 0x10, 0x0b, 0x10, 0x22}),
       [](const std::string& b) {
         PutResponse m;
         return m.ParseFromString(b) && m.row_status_size() == 2 && m.row_status(0) == 11 &&
                m.row_status(1) == 34;
       },
       true},
      {"get response without status", Bytes({0x10, 0x05}), Parses<GetResponse>, false},
      {"scan response without status", Bytes({0x1a, 0x01, 0x6b}),
       [](const std::string& b) {
         ScanResponse m;
         return m.ParseFromString(b) && m.status() == 0 && m.nextkey() == "k";
       },
       true},
      // A segment {splitKey ""} lacks its required status: the whole reply fails.
      {"import segment status missing", Bytes({0x08, 0x00, 0x12, 0x02, 0x12, 0x00}),
       Parses<ImportSegmentResponse>, false},
      {"import segment status 34", Bytes({0x08, 0x00, 0x12, 0x02, 0x08, 0x22}),
       [](const std::string& b) {
         ImportSegmentResponse m;
         return m.ParseFromString(b) && m.segments_size() == 1 && m.segments(0).status() == 34;
       },
       true},
      {"tablet compact response without status", "", Parses<TabletCompactResponse>, false},
      {"column family scan response without status", "", Parses<ColumnFamilyScanResponse>,
       true},
      // putType 0 is no RecDurability value: dropped, reads RecDefault.
      {"putType 0", Bytes({0x20, 0x00}),
       [](const std::string& b) {
         PutRequest m;
         return m.ParseFromString(b) && !m.has_puttype() && m.puttype() == RecDefault;
       },
       true},
      {"compaction type unset", "",
       [](const std::string& b) {
         TabletCompactRequest m;
         return m.ParseFromString(b) && m.type() == ForcedCompactionDefault;
       },
       true},
      // accessType 7 lies between the table and family groups: dropped.
      {"accessType 7", Bytes({0x08, 0x07}),
       [](const std::string& b) {
         AccessControlExpression m;
         return m.ParseFromString(b) && !m.has_accesstype() &&
                m.accesstype() == AccessTypeInval;
       },
       true},
      {"accessType 44", Bytes({0x08, 0x2c}),
       [](const std::string& b) {
         AccessControlExpression m;
         return m.ParseFromString(b) && m.accesstype() == ColumnEncrypt;
       },
       true},
      {"ted command 6", Bytes({0x08, 0x06}),
       [](const std::string& b) {
         TedRequest m;
         return m.ParseFromString(b) && !m.has_cmd() && m.cmd() == TedRequest::ENABLE;
       },
       true},
      // Field 99 is not declared: skipped, the rest is read.
      {"unknown field skipped", Bytes({0x98, 0x06, 0x01, 0x08, 0x00}),
       [](const std::string& b) {
         TabletMergeResponse m;
         return m.ParseFromString(b) && m.status() == 0;
       },
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.parse(c.bytes), c.parses) << c.what;
  }
}

TEST(DbSchemaTable, AccessTypeValidityAtTheGroupEdges) {
  struct Edge {
    int value;
    bool valid;
  };
  const Edge edges[] = {
      {-1, false}, {0, true},   {1, true},   {6, true},   {7, false},  {20, false},
      {21, true},  {27, true},  {28, false}, {40, false}, {41, true},  {44, true},
      {45, false},
  };
  for (const auto& e : edges) {
    EXPECT_EQ(DBAccessType_IsValid(e.value), e.valid) << e.value;
  }
  // The group bounds are aliases of real values.
  EXPECT_EQ(TableSchemaAccessTypeStart, ForcePack);
  EXPECT_EQ(TableSchemaAccessTypeEnd, BulkLoad);
  EXPECT_EQ(FamilyAccessTypeStart, FamilySetMinMaxVersions);
  EXPECT_EQ(FamilyAccessTypeEnd, FamilyEncryptData);
  EXPECT_EQ(ColumnAccessTypeStart, ColumnWriteData);
  EXPECT_EQ(ColumnAccessTypeEnd, ColumnEncrypt);

  EXPECT_FALSE(RecDurability_IsValid(0));
  EXPECT_TRUE(RecDurability_IsValid(4));
  EXPECT_FALSE(RecDurability_IsValid(5));
}

// The reserved metadata keys are exact byte strings without a terminator.
TEST(DbSchemaTable, ReservedKeyDefaults) {
  const DBInternalDefaults& d = DBInternalDefaults::default_instance();
  const std::pair<std::string, std::string> keys[] = {
      {d.tablekeyfortabletmap(), "tabletmap"},
      {d.tabletkeyforpostsplitcopy(), "postSplitCopy"},
      {d.colfamilyprefix(), "cf.nm"},
      {d.colfamilyeos(), "cf.nn"},
      {d.colfamilymaxideos(), "cf.mxie"},
      {d.acecolprefix(), "ace.col.cf"},
      {d.acedefaultcfprefix(), "ace.defaultcf"},
      {d.acedefaultcfendprefix(), "ace.defaultcg"},
      {d.aceendprefix(), "acf"},
      {d.savedkeyfortableiattr(), ""},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(k.first, k.second);
  }
  // Defaults are never written.
  EXPECT_EQ(d.SerializeAsString(), "");
}

}  // namespace
}  // namespace fs
}  // namespace quor
