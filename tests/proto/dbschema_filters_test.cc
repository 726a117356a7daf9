// Wire bytes of scan filters and of the requests that carry them, worked out
// by hand: a tag is (field number << 3) | wire type (0 varint, 2 length-
// delimited), varints carry 7 bits per byte, low group first, the high bit set
// on every byte but the last; a negative int64 takes 10 bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fs/proto/protowrap.h"
#include "tests/proto/schemacases.h"
#include "tests/support/bytes.h"

namespace quor {
namespace fs {
namespace {

using testsupport::Bytes;
using testsupport::SpacedHex;

using prototest::GoldenCase;

TEST(DbSchemaFilters, GoldenBytes) {
  const GoldenCase cases[] = {
      // An empty filter costs nothing by itself ...
      {"empty FilterMsg", [] { return FilterMsg().SerializeAsString(); }, ""},
      // ... but inside a scan request it is present: field 9, wire type 2 ->
      // 0x4a, length 0. startKey "a": 0x12 0x01 'a'; bufSz 65536 = 4 << 14:
      // 0x20 then 0x80 0x80 0x04.
      {"scan request with an empty filter",
       [] {
         ScanRequest r;
         r.set_startkey("a");
         r.set_bufsz(65536);
         r.mutable_filter();
         return r.SerializeAsString();
       },
       Bytes({0x12, 0x01, 0x61, 0x20, 0x80, 0x80, 0x04, 0x4a, 0x00})},
      // Get row: key 0x0a 0x01 'k', filter 0x1a 0x00; the row is field 3 of
      // the request: 0x1a, length 5.
      {"get row with an empty filter",
       [] {
         GetRequest r;
         GetRequest::Row* row = r.add_keys();
         row->set_key("k");
         row->mutable_filter();
         return r.SerializeAsString();
       },
       Bytes({0x1a, 0x05, 0x0a, 0x01, 0x6b, 0x1a, 0x00})},
      // A filter envelope holds its state as opaque bytes: PrefixFilterProto
      // {prefix "ab"} = 0x0a 0x02 'a' 'b'; envelope id "P" = 0x0a 0x01 'P',
      // serializedState = 0x12 0x04 + those four bytes.
      {"filter envelope with a prefix state",
       [] {
         PrefixFilterProto state;
         state.set_prefix("ab");
         FilterMsg f;
         f.set_id("P");
         f.set_serializedstate(state.SerializeAsString());
         return f.SerializeAsString();
       },
       Bytes({0x0a, 0x01, 0x50, 0x12, 0x04, 0x0a, 0x02, 0x61, 0x62})},
      // Packed time stamps: one key 0x0a, length 1 + 10, then 1 and -1.
      {"packed time stamps",
       [] {
         TimestampsFilterProto t;
         t.add_timestamps(1);
         t.add_timestamps(-1);
         return t.SerializeAsString();
       },
       Bytes({0x0a, 0x0b, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"empty time stamp list", [] { return TimestampsFilterProto().SerializeAsString(); },
       ""},
      // InclusiveStopFilterProto.done is field 4: 0x20 0x01.
      {"inclusive stop done flag",
       [] {
         InclusiveStopFilterProto s;
         s.set_done(true);
         return s.SerializeAsString();
       },
       Bytes({0x20, 0x01})},
      // A list member is a whole envelope: operator MUST_PASS_ONE 0x08 0x02;
      // member {id "K"} = 0x0a 0x01 'K' inside 0x12 0x03.
      {"filter list with one member",
       [] {
         FilterListProto l;
         l.set_operator_(FilterListProto::MUST_PASS_ONE);
         l.add_filters()->set_id("K");
         return l.SerializeAsString();
       },
       Bytes({0x08, 0x02, 0x12, 0x03, 0x0a, 0x01, 0x4b})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpacedHex(c.build()), SpacedHex(c.golden)) << c.what;
  }
}

// Readers: defaults of absent fields, enum values outside their enum dropped
// (the field reads as unset), and the element-by-element form of a packed list.
TEST(DbSchemaFilters, ParsingDefaultsAndDroppedEnums) {
  struct ParseCase {
    const char* what;
    std::string bytes;
    std::function<bool(const std::string&)> check;  // parses and holds the values
  };
  const ParseCase cases[] = {
      {"absent defaults", "",
       [](const std::string& b) {
         RegexStringComparatorProto re;
         BitComparatorProto bit;
         FilterListProto list;
         FilterComparatorProto cmp;
         return re.ParseFromString(b) && re.isutf8() && bit.ParseFromString(b) &&
                bit.bitwiseop() == BitComparatorProto::AND && list.ParseFromString(b) &&
                list.operator_() == FilterListProto::MUST_PASS_ALL &&
                cmp.ParseFromString(b) && cmp.compareop() == LESS;
       }},
      {"compareOp 7", Bytes({0x08, 0x07}),
       [](const std::string& b) {
         FilterComparatorProto m;
         return m.ParseFromString(b) && !m.has_compareop() && m.compareop() == LESS;
       }},
      {"compareOp NO_OP kept", Bytes({0x08, 0x06}),
       [](const std::string& b) {
         FilterComparatorProto m;
         return m.ParseFromString(b) && m.compareop() == NO_OP;
       }},
      {"bitwiseOp 0", Bytes({0x10, 0x00}),
       [](const std::string& b) {
         BitComparatorProto m;
         return m.ParseFromString(b) && !m.has_bitwiseop() &&
                m.bitwiseop() == BitComparatorProto::AND;
       }},
      {"bitwiseOp 4", Bytes({0x10, 0x04}),
       [](const std::string& b) {
         BitComparatorProto m;
         return m.ParseFromString(b) && !m.has_bitwiseop();
       }},
      {"operator 3", Bytes({0x08, 0x03}),
       [](const std::string& b) {
         FilterListProto m;
         return m.ParseFromString(b) && !m.has_operator_() &&
                m.operator_() == FilterListProto::MUST_PASS_ALL;
       }},
      {"time stamps element by element", Bytes({0x08, 0x05, 0x08, 0x07}),
       [](const std::string& b) {
         TimestampsFilterProto m;
         return m.ParseFromString(b) && m.timestamps_size() == 2 && m.timestamps(0) == 5 &&
                m.timestamps(1) == 7;
       }},
      // A nested list parses its envelopes only; the inner state stays bytes,
      // even when they are no valid message.
      {"list member state stays opaque",
       Bytes({0x12, 0x05, 0x0a, 0x01, 0x4c, 0x12, 0x00, 0x12, 0x04, 0x12, 0x02, 0xff, 0xff}),
       [](const std::string& b) {
         FilterListProto m;
         return m.ParseFromString(b) && m.filters_size() == 2 && m.filters(0).id() == "L" &&
                m.filters(0).has_serializedstate() && m.filters(1).serializedstate() == "\xff\xff";
       }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.check(c.bytes)) << c.what;
  }
}

// A filter returned by a scan reply is merged into the scanner's: the fields
// present in the reply replace the scanner's, the others stay.
TEST(DbSchemaFilters, ReturnedFilterMergesIntoTheScannersCopy) {
  FilterMsg scanner;
  scanner.set_id("PageFilter");
  scanner.set_serializedstate("old");
  ScanResponse reply;
  reply.set_status(0);
  reply.mutable_filter()->set_serializedstate("new");
  ScanResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(reply.SerializeAsString()));
  scanner.MergeFrom(parsed.filter());
  EXPECT_EQ(scanner.id(), "PageFilter");
  EXPECT_EQ(scanner.serializedstate(), "new");

  ScanRequest next;
  *next.mutable_filter() = scanner;
  EXPECT_EQ(next.filter().SerializeAsString(), scanner.SerializeAsString());
}

// Malformed envelope bytes make the parse fail, so the caller can drop the filter.
TEST(DbSchemaFilters, MalformedEnvelopeFailsToParse) {
  const std::string bad[] = {
      Bytes({0x0a, 0x05, 0x61}),  // length beyond the end
      Bytes({0x12}),              // key without a value
      Bytes({0x0f}),              // wire type 7 does not exist
  };
  for (const auto& b : bad) {
    FilterMsg f;
    EXPECT_FALSE(f.ParseFromString(b)) << SpacedHex(b);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
