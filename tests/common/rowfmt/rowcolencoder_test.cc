// Golden bytes of the cell encoder, worked out by hand from the layout:
// map header 0x84, row delete 0x81 + int64 version, column = uint16 LE name
// length + name, value = type byte (bit 7 on the last value of a column) +
// int64 LE version + payload.
#include "fs/common/rowfmt/rowcolencoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include "tests/support/bytes.h"

namespace quor {
namespace fs {
namespace {

// Keeps the output in two views: the joined bytes, and how they were divided among the calls.
struct Sink {
  std::string bytes;
  std::vector<size_t> pieces;  // size of every callback call
  // Static, so that it fits the encoder's plain function pointer; the sink itself travels as the
  // void pointer given to Init.
  static void Append(void* arg, const char* b, size_t n) {
    Sink* s = static_cast<Sink*>(arg);
    s->bytes.append(b, n);
    s->pieces.push_back(n);
  }
};


using testsupport::Bytes;
using testsupport::SpacedHex;

struct GoldenCase {
  const char* name;
  // A failed ASSERT inside ops leaves only the lambda; the byte comparison after it still runs.
  std::function<void(RowColEncoder&)> ops;
  std::string expected;
};

TEST(RowColEncoderTest, GoldenEncodings) {
  const std::vector<GoldenCase> cases = {
      {"one binary cell: column q, 'abc' at version 5",
       [](RowColEncoder& e) {
         // The first column also brings out the map header 0x84, so no separate call is needed to
         // start a row.
         ASSERT_EQ(0, e.PutColumn("q", 1));
         // True sets bit 7 of the type byte that the next call writes: 0x10 for a short binary
         // becomes 0x90.
         ASSERT_EQ(0, e.PutValue(5, true));
         ASSERT_EQ(0, e.PutBinary("abc", 3));
       },
       // 84 | 01 00 'q' | 90 (16|0x80) | 05 00*7 | 03 'a' 'b' 'c'
       Bytes({0x84, 0x01, 0x00, 0x71, 0x90, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x61, 0x62,
              0x63})},
      {"row delete alone at version 0x0102030405060708",
       [](RowColEncoder& e) { ASSERT_EQ(0, e.BuildRowDelete(0x0102030405060708LL)); },
       // 81 (1|0x80), version little-endian
       Bytes({0x81, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})},
      {"column c: a delete at 1 then 'x' at 2 (last)",
       [](RowColEncoder& e) {
         ASSERT_EQ(0, e.PutColumn("c", 1));
         ASSERT_EQ(0, e.PutValue(1, false));
         // A delete is complete after its type and version, 9 bytes in all; the next value's type
         // byte follows at once.
         ASSERT_EQ(0, e.PutDelete());
         ASSERT_EQ(0, e.PutValue(2, true));
         ASSERT_EQ(0, e.PutBinary("x", 1));
       },
       // 84 | 01 00 'c' | 01 (delete, not last) 01 00*7 | 90 02 00*7 01 'x'
       Bytes({0x84, 0x01, 0x00, 0x63, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x90, 0x02, 0, 0, 0,
              0, 0, 0, 0, 0x01, 0x78})},
      {"row delete at 9, then column a with an exact delete at 3",
       [](RowColEncoder& e) {
         // The row delete takes the place of the map header, so the column after it begins
         // directly with its name length.
         ASSERT_EQ(0, e.BuildRowDelete(9));
         ASSERT_EQ(0, e.PutColumn("a", 1));
         ASSERT_EQ(0, e.PutValue(3, true));
         ASSERT_EQ(0, e.PutDeleteExact());
       },
       // 81 09 00*7 | 01 00 'a' (no map header after a row delete) | 94 (20|0x80) 03 00*7
       Bytes({0x81, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x61, 0x94, 0x03, 0, 0, 0, 0, 0,
              0, 0})},
      {"external file value, default version, two columns",
       [](RowColEncoder& e) {
         // An empty name is allowed and is written as a zero length, 00 00.
         ASSERT_EQ(0, e.PutColumn("", 0));
         ASSERT_EQ(0, e.PutValue(kRowColDefaultVersion, true));
         // The three numbers are written as 4 bytes each, lowest byte first, with no length in
         // front.
         ASSERT_EQ(0, e.PutExtFile(0x11223344, 2, 0xfffffffe));
         ASSERT_EQ(0, e.PutColumn("bc", 2));
         ASSERT_EQ(0, e.PutValue(-1, true));
         // An empty value still writes its length byte, 00, so the decoder can tell where it ends.
         ASSERT_EQ(0, e.PutBinary("", 0));
       },
       // 84 | 00 00 | 88 ff*7 7f | 44 33 22 11  02 00 00 00  fe ff ff ff
       // | 02 00 'b' 'c' | 90 ff*8 | 00
       Bytes({0x84, 0x00, 0x00, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x44,
              0x33, 0x22, 0x11, 0x02, 0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0x02, 0x00,
              0x62, 0x63, 0x90, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00})},
      {"the version stays in force for later values",
       [](RowColEncoder& e) {
         ASSERT_EQ(0, e.PutColumn("z", 1));
         ASSERT_EQ(0, e.PutValue(7, false));
         ASSERT_EQ(0, e.PutDelete());
         // No PutValue comes in between: version 7 and the cleared last flag still hold, so the
         // type is 0x14 and not 0x94.
         ASSERT_EQ(0, e.PutDeleteExact());
         ASSERT_EQ(0, e.PutValue(7, true));
         // StartValue writes the type and version without a payload. Here that is type 1 with the
         // last bit, 0x81.
         ASSERT_EQ(0, e.StartValue(kRowColDeleteAll));
       },
       // 84 | 01 00 'z' | 01 07.. | 14 07.. | 81 07..
       Bytes({0x84, 0x01, 0x00, 0x7a, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x14, 0x07, 0, 0, 0,
              0, 0, 0, 0, 0x81, 0x07, 0, 0, 0, 0, 0, 0, 0})},
      {"reset and nothing written", [](RowColEncoder&) {}, ""},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    RowColEncoder enc;
    enc.Init(&Sink::Append, &sink);
    // In the final case nothing follows, which shows that Reset itself writes no bytes.
    enc.Reset();
    c.ops(enc);
    // Compared as spaced hex so that a failure shows readable bytes.
    EXPECT_EQ(SpacedHex(c.expected), SpacedHex(sink.bytes));
  }
}

// Pins down how the output is cut into calls: a binary's length prefix and its bytes arrive
// separately, while the three numbers of an external file come as one piece of 12 bytes.
TEST(RowColEncoderTest, EachPieceIsOneCall) {
  Sink sink;
  RowColEncoder enc;
  enc.Init(&Sink::Append, &sink);
  ASSERT_EQ(0, enc.PutColumn("qq", 2));
  ASSERT_EQ(0, enc.PutValue(1, false));
  ASSERT_EQ(0, enc.PutBinary("abc", 3));
  ASSERT_EQ(0, enc.PutValue(1, true));
  ASSERT_EQ(0, enc.PutExtFile(1, 2, 3));
  // header, name length, name, type, version, prefix, bytes, type, version, triple
  EXPECT_EQ((std::vector<size_t>{1, 2, 2, 1, 8, 1, 3, 1, 8, 12}), sink.pieces);
}

TEST(RowColEncoderTest, BinaryLengthPrefixBoundaries) {
  struct Case {
    size_t len;
    std::string head;  // type byte, version 1, then the length prefix
  };
  // The type follows from the length: 0x90 has a 1-byte prefix, 0x91 a 2-byte one and 0x92 a
  // 4-byte one. So 255 is the single byte ff, while 256 needs 00 01 and the next type.
  const std::vector<Case> cases = {
      {255, Bytes({0x90, 1, 0, 0, 0, 0, 0, 0, 0, 0xff})},
      {256, Bytes({0x91, 1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01})},
      {65535, Bytes({0x91, 1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})},
      {65536, Bytes({0x92, 1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    std::string value(c.len, 'v');
    Sink sink;
    RowColEncoder enc;
    enc.Init(&Sink::Append, &sink);
    ASSERT_EQ(0, enc.PutColumn("q", 1));
    ASSERT_EQ(0, enc.PutValue(1, true));
    ASSERT_EQ(0, enc.PutBinary(value.data(), value.size()));
    const size_t columnBytes = 1 + 2 + 1;  // 84, name length, name
    // Asserted before the substr calls below, which would throw if their start lay beyond the end.
    ASSERT_EQ(columnBytes + c.head.size() + c.len, sink.bytes.size());
    EXPECT_EQ(SpacedHex(c.head), SpacedHex(sink.bytes.substr(columnBytes, c.head.size())));
    EXPECT_EQ(value, sink.bytes.substr(columnBytes + c.head.size()));
  }
}

TEST(RowColEncoderTest, ColumnNameLengthLimit) {
  // 65535 is the largest length the 2-byte field can hold, written as ff ff.
  std::string name(65535, 'n');
  Sink sink;
  RowColEncoder enc;
  enc.Init(&Sink::Append, &sink);
  ASSERT_EQ(0, enc.PutColumn(name.data(), name.size()));
  EXPECT_EQ(SpacedHex(Bytes({0x84, 0xff, 0xff})), SpacedHex(sink.bytes.substr(0, 3)));
  EXPECT_EQ(3 + name.size(), sink.bytes.size());

  // A longer first name is refused after the map header went out.
  name.push_back('n');
  Sink sink2;
  // Init on a used encoder starts a new row on the new sink: the map header is written again
  // although the first column was left without a value.
  enc.Init(&Sink::Append, &sink2);
  // The header is already out when the length is refused, so after this failure the output holds a
  // piece of a row. The refusals in the next test differ: they leave the output as it was.
  EXPECT_EQ(-1, enc.PutColumn(name.data(), name.size()));
  EXPECT_EQ(SpacedHex(Bytes({0x84})), SpacedHex(sink2.bytes));
}

TEST(RowColEncoderTest, RefusedCallsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(RowColEncoder&)> setup;
    std::function<int(RowColEncoder&)> refused;
  };
  auto nothing = [](RowColEncoder&) {};
  // The value is not marked as last, so the column still waits for more and another PutColumn is
  // out of order.
  auto openColumn = [](RowColEncoder& e) {
    ASSERT_EQ(0, e.PutColumn("a", 1));
    ASSERT_EQ(0, e.PutValue(1, false));
    ASSERT_EQ(0, e.PutBinary("x", 1));
  };
  // The same calls with the last flag set: the column is finished, and the next step has to be a
  // new column.
  auto closedColumn = [](RowColEncoder& e) {
    ASSERT_EQ(0, e.PutColumn("a", 1));
    ASSERT_EQ(0, e.PutValue(1, true));
    ASSERT_EQ(0, e.PutBinary("x", 1));
  };
  auto rowDelete = [](RowColEncoder& e) { ASSERT_EQ(0, e.BuildRowDelete(4)); };
  // One byte stands in for a value of 2^32 bytes. The length must be refused before the data is
  // read, or the encoder would run past this array.
  static const char kHuge[1] = {0};
  const std::vector<Case> cases = {
      {"value on a fresh encoder", nothing, [](RowColEncoder& e) { return e.PutValue(1, true); }},
      {"delete on a fresh encoder", nothing, [](RowColEncoder& e) { return e.PutDelete(); }},
      {"binary on a fresh encoder", nothing,
       [](RowColEncoder& e) { return e.PutBinary("x", 1); }},
      {"second row delete", rowDelete, [](RowColEncoder& e) { return e.BuildRowDelete(5); }},
      {"value right after a row delete", rowDelete,
       [](RowColEncoder& e) { return e.PutValue(1, true); }},
      {"row delete after a column", closedColumn,
       [](RowColEncoder& e) { return e.BuildRowDelete(5); }},
      {"column while values are open", openColumn,
       [](RowColEncoder& e) { return e.PutColumn("b", 1); }},
      {"value after the last value", closedColumn,
       [](RowColEncoder& e) { return e.PutDelete(); }},
      {"start value between columns", closedColumn,
       [](RowColEncoder& e) { return e.StartValue(kRowColBinary8); }},
      {"binary longer than 32 bits", openColumn,
       [](RowColEncoder& e) { return e.PutBinary(kHuge, size_t{1} << 32); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    RowColEncoder enc;
    enc.Init(&Sink::Append, &sink);
    c.setup(enc);
    // The setup has already written bytes, so they are copied here and the refused call must add
    // nothing to them.
    const std::string before = sink.bytes;
    EXPECT_EQ(-1, c.refused(enc));
    EXPECT_EQ(SpacedHex(before), SpacedHex(sink.bytes));
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
