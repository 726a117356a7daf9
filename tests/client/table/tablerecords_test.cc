// The record boundary: ParseRow per row type, the wire bytes of an encoded
// row, the admission size estimate against the real encoding, the bounded
// temporary buffer, and the parsed-row callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"

namespace quor {
namespace fs {
namespace {

// The encoder's output as one string; advances the row's counter as the
// put buffer does.
struct Sink {
  // Every chunk the encoder emitted, joined in call order.
  std::string bytes;
  // Optional and not owned; when null, SinkBytes only collects bytes.
  size_t *counter = nullptr;
};
void SinkBytes(void *arg, const char *b, size_t n) {
  Sink *s = static_cast<Sink *>(arg);
  s->bytes.append(b, n);
  if (s->counter) *s->counter += n;
}

// What one ParseRow call left behind: its return code, the row message with family ids and
// lengths, and the cell bytes, which the message itself does not hold.
struct Encoded {
  int rc;
  CompressedRow crow;
  std::string bytes;
};
// Encodes `row` as for a put: the row message is passed and the bulk-load record is null. The sink
// and ParseRow must share one counter, since the sink advances it as bytes arrive and ParseRow is
// handed the same address. The closing check confirms the two agree.
Encoded EncodeForPut(CxxPut *row) {
  Encoded e;
  size_t counter = 0;
  Sink sink;
  sink.counter = &counter;
  RowColEncoder enc;
  enc.Init(SinkBytes, &sink);
  e.rc = ParseRow(row, &e.crow, nullptr, &enc, 0, &counter);
  e.bytes = sink.bytes;
  EXPECT_EQ(counter, e.bytes.size());
  return e;
}

// Takes ints so that values such as 0x84 need no cast, and appends one at a time so that embedded
// zero bytes are kept.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(char(b));
  return s;
}

// Release counts differ by type: the callback put and both whole-row deletes expect none, while a
// plain put expects one even when it has no cells.
TEST(ParseRow, EachRowTypeEncodesOrFlagsAndReleasesAsItsTypeSays) {
  struct Case {
    char type;
    bool withCells;
    bool wantDelete;
    int wantFamilies;
    int wantReleases;
  } cases[] = {
      {kRowPut, true, false, 2, 1},        {kRowPutCallback, true, false, 2, 0},
      {kRowDelete, true, false, 2, 1},     {kRowDelete2, true, false, 2, 1},
      {kRowDeleteRow, false, true, 0, 0},  {kRowDeleteRow2, false, true, 0, 0},
      {kRowPut, false, false, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.type));
    CxxPut row("k", c.type, 77);
    // Family 3 is added on both sides of family 5, yet two families are expected: the third cell
    // has to join the first one's family.
    if (c.withCells) row.Add(3, "a", "v").Add(5, "b", "w").Add(3, "c", "x");
    Encoded e = EncodeForPut(&row);
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.crow.isdelete(), c.wantDelete);
    if (c.wantDelete) {
      EXPECT_EQ(e.crow.timestamp(), 77);
      EXPECT_TRUE(e.bytes.empty());
    }
    ASSERT_EQ(e.crow.families_size(), c.wantFamilies);
    EXPECT_EQ(row.internalReleases, c.wantReleases);
    if (c.wantFamilies == 2) {
      EXPECT_EQ(e.crow.families(0).id(), 3);
      EXPECT_EQ(e.crow.families(1).id(), 5);
      // The lengths must cover the bytes exactly, as they are the only marks of where one family
      // ends and the next begins.
      EXPECT_EQ(size_t(e.crow.families(0).length() + e.crow.families(1).length()), e.bytes.size());
    }
  }
  // A kRowDelete row is a delete type here although its message above has isdelete false: that
  // flag is set only for the whole-row deletes, which carry no cells.
  EXPECT_TRUE(IsDeleteType(kRowDelete) && IsDeleteType(kRowDelete2) && IsDeleteType(kRowDeleteRow));
  EXPECT_FALSE(IsDeleteType(kRowPut) || IsDeleteType(kRowPutCallback));
}

TEST(ParseRow, PutBytesAreTheCellEncodingOfEachFamily) {
  // Family 1: column "a" with values "xy" @5 and "z" (default version);
  // family 2: column "bc" with one empty value @-1.
  CxxPut row("key");
  row.Add(1, "a", "xy", 5).Add(1, "a", "z").Add(2, "bc", "", -1);
  Encoded e = EncodeForPut(&row);
  ASSERT_EQ(e.rc, 0);
  // The column length is two bytes, low byte first, and the version eight. 0x10 becomes 0x90 on a
  // column's last value. The family takes 4 + 12 + 11 = 27 bytes.
  std::string fam1 = Bytes({0x84, 0x01, 0x00, 'a',                               // map, column "a"
                            0x10, 5, 0, 0, 0, 0, 0, 0, 0, 0x02, 'x', 'y',        // binary8 @5
                            0x90, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f,  // last, @INT64_MAX
                            0x01, 'z'});
  // Version -1 is eight 0xff bytes, and the final 0x00 is the length of the empty value, so the
  // family takes 5 + 10 = 15 bytes.
  std::string fam2 = Bytes({0x84, 0x02, 0x00, 'b', 'c', 0x90, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00});
  EXPECT_EQ(e.bytes, fam1 + fam2);
  ASSERT_EQ(e.crow.families_size(), 2);
  EXPECT_EQ(e.crow.families(0).length(), fam1.size());
  EXPECT_EQ(e.crow.families(1).length(), fam2.size());
}

TEST(ParseRow, ABulkLoadRowGetsFamilyRecordsAndTimeRanges) {
  CxxPut row("k");
  row.Add(4, "a", "1", 10).Add(4, "b", "2", 3).Add(9, "c", "3");  // family 9: default version only
  BulkLoadRow brow;
  size_t counter = 0;
  Sink sink;
  sink.counter = &counter;
  RowColEncoder enc;
  enc.Init(SinkBytes, &sink);
  ASSERT_EQ(ParseRow(&row, nullptr, &brow, &enc, 0, &counter), 0);
  ASSERT_EQ(brow.nFam, 2);
  EXPECT_EQ(brow.famInfos[0].id, 4);
  // Family 4 has versions 10 and 3, added high to low, so the range must track both ends and not
  // the order of adding.
  EXPECT_EQ(brow.famInfos[0].timeRange.mints_, 3);
  EXPECT_EQ(brow.famInfos[0].timeRange.maxts_, 10);
  EXPECT_EQ(brow.famInfos[1].id, 9);
  // A default version does not widen the range, so family 9 keeps the inverted, empty one: minimum
  // above maximum.
  EXPECT_EQ(brow.famInfos[1].timeRange.mints_, INT64_MAX);
  EXPECT_EQ(brow.famInfos[1].timeRange.maxts_, INT64_MIN);
  EXPECT_EQ(size_t(brow.famInfos[0].len + brow.famInfos[1].len), counter);

  // A whole-row delete succeeds in bulk-load form too, but yields no family records.
  CxxPut del("k", kRowDeleteRow, 5);
  BulkLoadRow brow2;
  EXPECT_EQ(ParseRow(&del, nullptr, &brow2, &enc, 0, &counter), 0);
  EXPECT_EQ(brow2.nFam, 0);
}

// The estimate sizes put-buffer pages and the check-and-put buffer, so it
// must never be below the encoded row plus its key. One-byte columns and
// values were the case a 7-byte per-cell allowance undercounted.
TEST(RowSizeEstimate, CoversTheEncodedRowAndKey) {
  struct Case {
    const char *name;
    int cells;
    size_t qualLen, valLen;
    bool sameColumn;
  } cases[] = {
      {"tiny cells, own columns", 10, 1, 1, false},
      {"empty names and values", 20, 0, 0, false},
      {"versions of one column", 20, 3, 1, true},
      {"16-bit prefixes", 3, 2, 300, false},
      {"32-bit prefixes", 2, 1, 70000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CxxPut row("rowkey");
    // Cells alternate between families 1 and 2, and `i` is also the version, so cells that share a
    // column still differ. With a zero name length every column name is empty, whatever sameColumn
    // says.
    for (int i = 0; i < c.cells; i++)
      row.Add(1 + i % 2, c.sameColumn ? std::string(c.qualLen, 'q') : std::string(c.qualLen, char('a' + i)),
              std::string(c.valLen, 'v'), i);
    Encoded e = EncodeForPut(&row);
    ASSERT_EQ(e.rc, 0);
    EXPECT_GE(RowSizeEstimate(&row), e.bytes.size() + row.key().size());
  }
}

TEST(CopyTempBytes, ACopyPastTheCapacityIsDroppedAndTheCheckAndPutEncodingFails) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  TempBuf tb;
  tb.buffer = buf;
  // Two bytes less than the array, so a write past the stated capacity would show in the untouched
  // '#' bytes.
  tb.len = 6;
  CopyTempBytes(&tb, "abcd", 4);
  // 4 + 3 = 7 exceeds 6, so the whole chunk is dropped, not cut to the two bytes that would fit.
  CopyTempBytes(&tb, "efg", 3);  // would pass len
  EXPECT_TRUE(tb.overflow);
  EXPECT_EQ(tb.off, 4u);
  EXPECT_EQ(std::string(buf, 8), "abcd####");
  // This byte would fit at offset 4, but accepting it would leave a gap in the encoding where the
  // dropped chunk belonged.
  CopyTempBytes(&tb, "e", 1);  // nothing more once overflowed
  EXPECT_EQ(tb.off, 4u);

  CxxPut row("k");
  row.Add(1, "col", "value");
  // Map byte, column length, "col", flag with version, value length, "value": 21 bytes. The loop
  // tries 20, which must fail, and 21, which must fill the buffer exactly.
  const size_t need = 1 + 2 + 3 + 9 + 1 + 5;
  for (size_t cap : {need - 1, need}) {
    SCOPED_TRACE(cap);
    // Four guard bytes follow the capacity; they are checked whether the encoding fits or not.
    std::vector<char> mem(cap + 4, '#');
    TempBuf t;
    t.buffer = mem.data();
    t.len = cap;
    CheckAndPutRequest req;
    RowColEncoder enc;
    int rc = row.encodeRow(&enc, &t, &req);
    if (cap < need) {
      EXPECT_NE(rc, 0);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(t.off, need);
      ASSERT_EQ(req.putfamilies_size(), 1);
      EXPECT_EQ(req.putfamilies(0).length(), need);
    }
    EXPECT_EQ(std::string(mem.data() + cap, 4), "####");
  }
}

TEST(ParsedRowCallbacks, OffsetsLengthsVersionsPerColumnAndValue) {
  std::string enc = Bytes({0x84, 0x01, 0x00, 'a',                                          // column a
                           0x10, 7, 0, 0, 0, 0, 0, 0, 0, 0x02, 'x', 'y',                   // "xy" @7
                           0x81, 6, 0, 0, 0, 0, 0, 0, 0,                                   // delete @6, last
                           0x02, 0x00, 'b', 'c',                                           // column bc
                           0x90, 2, 0, 0, 0, 0, 0, 0, 0, 0x01, 'z'});                      // "z" @2, last
  ParsedRow pr;
  // Gives the base that the offsets below are counted from, so it has to come before Decode.
  pr.Clear(enc.data());
  RowColDecoder d(ParsedRowCallbacks());
  ASSERT_EQ(d.Decode(enc.data(), enc.size(), &pr), 0);
  // Column "a" starts after the map byte and its two length bytes. Column "bc" starts at 27: the
  // first value ends at 16, the delete takes 9 bytes, and two length bytes follow.
  EXPECT_EQ(pr.coff, (std::vector<int>{3, 27}));
  EXPECT_EQ(pr.clen, (std::vector<int>{1, 2}));
  EXPECT_EQ(pr.versions, (std::vector<int>{2, 1}));
  EXPECT_EQ(pr.ts, (std::vector<int64_t>{7, 6, 2}));
  // The delete counts as a version and has a timestamp but no value entry, so `ts` has three
  // elements and `valoff` two; the same index does not pair them.
  EXPECT_EQ(pr.valoff, (std::vector<int>{14, 39}));
  EXPECT_EQ(pr.vallen, (std::vector<int>{2, 1}));
  pr.Clear(nullptr);
  EXPECT_TRUE(pr.ts.empty() && pr.coff.empty() && pr.currentVersions == 0);
}

TEST(CxxRecords, ResultsDecodeWhatARowEncodedAndRejectBadLengths) {
  CxxPut row("rk");
  row.Add(2, "q", "one", 1).Add(3, "r", "two", 2);
  Encoded e = EncodeForPut(&row);
  ASSERT_EQ(e.rc, 0);
  std::vector<CxxCell> want = row.cells_;

  // A scanned row is the key followed directly by its families; rowLength below counts the family
  // bytes without the key.
  std::string scanData = "rk" + e.bytes;
  int ids[2] = {2, 3};
  int lens[2] = {int(e.crow.families(0).length()), int(e.crow.families(1).length())};
  ScannedRow sr;
  sr.keyLength = 2;
  sr.rowLength = e.bytes.size();
  sr.data = &scanData[0];
  sr.fIds = ids;
  sr.fLengths = lens;
  sr.families = 2;
  CxxResult res;
  ASSERT_EQ(res.parseScannedRow(sr, nullptr), 0);
  EXPECT_EQ(res.key, "rk");
  EXPECT_EQ(res.cells, want);

  BatchedGetOp op;
  // Three leading bytes make the row start at a nonzero offset, so a decoder that ignored the
  // row's offset would fail here.
  std::string data = "pad" + e.bytes;
  op.iov = {&data[0], data.size()};
  GetResponse::Row grow;
  grow.set_offset(3);
  *grow.add_values() = e.crow.families(0);
  *grow.add_values() = e.crow.families(1);
  CxxGet get("rk");
  ASSERT_EQ(get.setResult(&op, grow, nullptr), 0);
  EXPECT_EQ(get.cells, want);

  // Each family is 17 bytes and the data 37. The second family starts at 3 + 17 = 20, and 20 + 37
  // passes the end.
  grow.mutable_values(1)->set_length(uint32_t(data.size()));  // runs past the data
  CxxGet bad("rk");
  EXPECT_EQ(bad.setResult(&op, grow, nullptr), -22);
}

}  // namespace
}  // namespace fs
}  // namespace quor
