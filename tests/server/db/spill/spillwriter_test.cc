// The spill writer: bloom sizing, the file layout and its regions, golden
// header and spill map entry bytes worked out by hand, and whole spills
// written into a flat file and read back value by value.
#include "fs/server/db/spillwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fs/server/db/spillreader.h"
#include "tests/server/db/spill/spill_test_support.h"
#include "tests/support/bytes.h"
#include "tests/support/fid.h"

namespace quor {
namespace fs {
namespace {

using spilltest::RegionCopy;
using spilltest::TestSchema;
using spilltest::WriteAll;

using testsupport::Bytes;

using testsupport::Fid;

// A full load has a fixed filter of 1000 bytes, so its 8000 bits are shared out: 3 rows get 8000 /
// 3 = 2666 bits each, 10000 rows get 0, and no rows count as one. An incremental load fixes 7 bits
// per key and lets the length follow, kept between 1000 and 524288 bytes: 2000 * 7 / 8 = 1750,
// while 1000000 rows would need 875000 and are cut to the limit.
TEST(SpillWriterTest, BloomSizing) {
  struct Case {
    uint64_t rows;
    bool incremental;
    uint32_t bitsPerKey;
    uint32_t length;
    int probes;
  };
  const std::vector<Case> cases = {
      {0, false, 8000, 1000, 30},      {1, false, 8000, 1000, 30},
      {3, false, 2666, 1000, 30},      {10000, false, 0, 1000, 1},
      {3, true, 7, 1000, 4},           {2000, true, 7, 1750, 4},
      {1000000, true, 7, 524288, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    uint32_t bits = 0, len = 0;
    SpillWriter::BloomSizing(c.rows, c.incremental, &bits, &len);
    EXPECT_EQ(c.bitsPerKey, bits);
    EXPECT_EQ(c.length, len);
    EXPECT_EQ(c.probes, BloomFilter::ProbesFor(bits));
  }
}

// One row "r1" in four families: 1 compressible (LZ4), 2 with compression
// off, 3 with none set, 4 in-memory.
class SmallSpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_.AddFamily(1, false, FCT_LZ4);
    schema_.AddFamily(2, false, FCT_OFF);
    schema_.AddFamily(3, false);
    schema_.AddFamily(4, true);
    spill_.reset(new Spill(ids_, 4, &schema_, true));
    // The 100 and 50 bytes are too long to be held back, so families 1 to 3 have stream data,
    // while the two bytes of family 4 go inline and leave its stream empty.
    spill_->StartRow("r1", 2);
    ASSERT_EQ(0, spill_->AddData(1, std::string(70000, 'A').data(), 70000));
    ASSERT_EQ(0, spill_->AddData(2, std::string(100, 'B').data(), 100));
    ASSERT_EQ(0, spill_->AddData(4, "in", 2));
    ASSERT_EQ(0, spill_->AddData(3, std::string(50, 'C').data(), 50));
    spill_->FinishRow(SpillRowMeta());
    for (int id : ids_) ranges_.AddFamily(id);
    ranges_.Widen(1, 10, 20);
    ranges_.Widen(2, 5, 5);
    ranges_.Widen(4, 1, 2);  // family 3 keeps an empty range
  }

  const int ids_[4] = {1, 2, 3, 4};
  TestSchema schema_;
  std::unique_ptr<Spill> spill_;
  FamilyInfoBuilder ranges_;
};

TEST_F(SmallSpillTest, FullLoadLayoutAndGoldenBytes) {
  std::unique_ptr<SpillWriter> w(new SpillWriter);
  bool createNew = false;
  // The last flag is false for a full load and true for an incremental one; it decides how the
  // bloom filter is sized and where it is kept.
  w->Init(spill_.get(), true, nullptr, 0, nullptr, 0, 0, &ranges_, false, false, false,
          &createNew);
  EXPECT_TRUE(createNew);
  // Key entry of r1: 4 + 4 * 12 + 2 inline = 54 bytes. Data block: 00 02 36
  // "r1" + 54 bytes + restart + count = 67; the empty block 8 more = 75.
  // Index block: 00 01 08 "s" + handle 8 + restart + count = 20. Total 95.
  EXPECT_EQ(95u, w->KeyIndexSize());
  EXPECT_EQ(12u, w->KeyIndexOffset());
  // Family data starts here as long as the header, key index and entry fit in front of it.
  EXPECT_EQ(524288u, w->FamilyDataStart());
  ASSERT_EQ(0, w->UpdateSpillFid(Fid(2049, 17, 33)));
  // The fid can be set once. It becomes part of the entry bytes, so it is given before the regions
  // are taken.
  EXPECT_EQ(EINVAL, w->UpdateSpillFid(Fid(1, 1, 1)));

  std::string file;
  std::vector<RegionCopy> regions;
  ASSERT_EQ(0, WriteAll(w.get(), &file, &regions));

  struct Want {
    uint64_t offset;
    uint32_t len, padLen;
    bool canCompress, markCompressFailed, needFlush, writeDone;
    uint8_t type;
  };
  // Family data comes first although it lies highest in the file, and is flushed before the
  // header, key index and entry at the front follow. Regions of length 0 carry just a flag or a
  // change of state. The front pieces adjoin: 12 + 20 = 32, 32 + 75 = 107, 107 + 74 = 181.
  const std::vector<Want> want = {
      // family 1 at 524288, then padding to 524288 + 131072 = 655360
      {524288, 70000, 61072, true, false, false, false, FCT_LZ4},
      {655360, 100, 0, false, true, false, false, 0},  // family 2
      {655460, 50, 0, false, true, false, false, 0},   // family 3; family 4 is all inline
      {0, 0, 0, false, false, true, false, 0},         // flush the family data
      {0, 12, 0, false, true, false, false, 0},        // header
      {12, 20, 0, false, true, false, false, 0},       // index block
      {32, 75, 0, false, true, false, false, 0},       // data stream
      {0, 0, 0, false, false, false, false, 0},        // key index done
      {107, 74, 0, false, true, false, false, 0},      // spill map entry
      {0, 0, 0, false, false, true, false, 0},         // no bloom region in a full load
      {0, 0, 0, false, false, false, true, 0},         // entry completed
  };
  ASSERT_EQ(want.size(), regions.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].offset, regions[i].offset);
    EXPECT_EQ(want[i].len, regions[i].len);
    EXPECT_EQ(want[i].padLen, regions[i].padLen);
    EXPECT_EQ(want[i].canCompress, regions[i].canCompress);
    EXPECT_EQ(want[i].markCompressFailed, regions[i].markCompressFailed);
    EXPECT_EQ(want[i].needFlush, regions[i].needFlush);
    EXPECT_EQ(want[i].writeDone, regions[i].writeDone);
    EXPECT_EQ(want[i].type, regions[i].compressorType);
  }

  // Header: magic "SPIL", key index length 95, spill index 0, smeSize 74.
  EXPECT_EQ(Bytes({0x53, 0x50, 0x49, 0x4c, 0x5f, 0, 0, 0, 0x00, 0x4a, 0x00, 0x00}),
            file.substr(0, 12));
  // The size is stored in the header from byte 9 on, low byte first (0x4a). It is the sum of the
  // pieces below: 9 for the fid, 9 for the next four numbers, 18 + 16 + 10 + 10 for the families
  // and 2 for the version.
  EXPECT_EQ(74u, w->GetSpillHeaderSmeSize());
  // Spill map entry as written, field by field:
  const std::string sme = Bytes({
      0x0a, 0x07, 0x08, 0x81, 0x10, 0x10, 0x11, 0x18, 0x21,  // fid 2049.17.33
      0x18, 0xc0, 0x3e,                                      // bloomBitsPerKey 8000
      0x20, 0x14,                                            // ldbIdxLength 20
      0x28, 0x0c,                                            // keyIdxOffset 12
      0x30, 0x5f,                                            // keyIdxLength 95
      // family 1: id, offset 524288, length 70000, timeRange {10, 20}
      0x3a, 0x10, 0x08, 0x01, 0x18, 0x80, 0x80, 0x20, 0x20, 0xf0, 0xa2, 0x04, 0x2a, 0x04, 0x08,
      0x0a, 0x10, 0x14,
      // family 2: offset 655360, length 100, timeRange {5, 5}
      0x3a, 0x0e, 0x08, 0x02, 0x18, 0x80, 0x80, 0x28, 0x20, 0x64, 0x2a, 0x04, 0x08, 0x05, 0x10,
      0x05,
      // family 3: offset 655460, length 50, no range (all default versions)
      0x3a, 0x08, 0x08, 0x03, 0x18, 0xe4, 0x80, 0x28, 0x20, 0x32,
      // family 4: all inline: id and range {1, 2} only
      0x3a, 0x08, 0x08, 0x04, 0x2a, 0x04, 0x08, 0x01, 0x10, 0x02,
      0x48, 0x02,  // keyIdxFmtVersion 2
  });
  // Numbers are varints of seven bits a byte, low group first: f0 a2 04 is 112 + 34 * 128 + 4 *
  // 16384 = 70000. The entry starts at 107 because the 95 bytes of key index follow the 12 of the
  // header.
  EXPECT_EQ(sme, file.substr(107, 74));

  // The completed entry adds the usage and the 1000-byte filter.
  const SpillMapEntry& e = w->GetSpillMapEntry();
  EXPECT_EQ(1, e.usage().numrows());
  EXPECT_EQ(0, e.usage().numrowswithdelete());
  // WriteAll reports zero physical blocks at each flush, so just the logical count grows.
  EXPECT_EQ(0, e.usage().numphysicalblocks());
  // Runs as the loader gathers them: family 1 [524288, 594288) covers
  // blocks 64..72 (9); families 2 and 3 [655360, 655510) block 80 (1);
  // header to entry [0, 181) block 0 (1).
  EXPECT_EQ(11, e.usage().numlogicalblocks());
  EXPECT_EQ(1000u, e.bloom().size());
  EXPECT_EQ(nullptr, w->GetSpillMapEntryExtn());
  SpillWriteRegion past;
  EXPECT_EQ(EINVAL, w->GetNextWriteRegion(&past));

  SpillFileReader reader;
  // In a full load the file holds no filter, so the completed entry is passed in for the bloom
  // check below.
  ASSERT_EQ(0, reader.Open(file.data(), file.size(), &e));
  SpillFileReader::Values values;
  ASSERT_EQ(0, reader.GetRow("r1", 2, &values));
  ASSERT_EQ(4u, values.size());
  EXPECT_EQ(std::string(70000, 'A'), values[0].second);
  // Index 2 is family 4 because values follow the order of the AddData calls: 1, 2, 4, 3.
  EXPECT_EQ("in", values[2].second);
  EXPECT_EQ(4, values[2].first);
  EXPECT_TRUE(reader.BloomMayContain("r1", 2));
  w->FreeMem();
}

TEST_F(SmallSpillTest, IncrementalLoadPlacesTheBloomAfterTheEntry) {
  std::unique_ptr<SpillWriter> w(new SpillWriter);
  bool createNew = false;
  w->Init(spill_.get(), true, nullptr, 0, nullptr, 0, 0, &ranges_, false, false, true,
          &createNew);
  // One row at 7 bits needs a single byte, so the lower limit of 1000 applies.
  EXPECT_EQ(1000u, w->BloomLength());
  EXPECT_EQ(4, w->BloomProbes());
  ASSERT_EQ(0, w->UpdateSpillFid(Fid(2049, 17, 33)));
  std::string file;
  std::vector<RegionCopy> regions;
  ASSERT_EQ(0, WriteAll(w.get(), &file, &regions));

  SpillFileReader reader;
  ASSERT_EQ(0, reader.Open(file.data(), file.size()));  // the file alone suffices
  const SpillMapEntry& inFile = reader.Entry();
  // The entry in the file carries a local cid in place of the 2049 given above; cinum is kept.
  EXPECT_EQ(kSpillLocalCid, inFile.fid().cid());
  EXPECT_EQ(17u, inFile.fid().cinum());
  EXPECT_EQ(reader.HeaderSmeSize(), w->GetSpillHeaderSmeSize());
  // The filter follows the entry directly, after the 12 header bytes, the key index and the entry
  // itself.
  EXPECT_EQ(12 + reader.HeaderKeyIndexLength() + reader.HeaderSmeSize(),
            static_cast<uint32_t>(inFile.bloomoffset()));
  EXPECT_EQ(1000u, inFile.bloomlength());
  // The usage cannot be complete in the file's entry, since the blocks of the run that holds the
  // entry are counted after it is written. The filter is reached by offset and length instead of
  // being embedded.
  EXPECT_FALSE(inFile.has_usage());
  EXPECT_FALSE(inFile.has_bloom());

  // The bloom region is flushed with the header run, uncompressed.
  const RegionCopy* bloom = nullptr;
  for (const RegionCopy& r : regions) {
    if (r.offset == static_cast<uint32_t>(inFile.bloomoffset()) && r.len == 1000) bloom = &r;
  }
  ASSERT_NE(nullptr, bloom);
  // The flush comes with the data here, where a full load sends an empty region for it.
  EXPECT_TRUE(bloom->needFlush);
  EXPECT_TRUE(bloom->markCompressFailed);
  EXPECT_EQ(0, bloom->compressorType);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w->BloomBytes()), 1000),
            file.substr(inFile.bloomoffset(), 1000));
  EXPECT_TRUE(reader.BloomMayContain("r1", 2));
}

TEST(SpillWriterTest, OversizedSpillMapEntryIsAnError) {
  // 64 families with streamed bytes and wide time ranges make an entry of
  // about 40 bytes per family, past the 2016 bytes the layout reserves.
  TestSchema schema;
  int ids[64];
  FamilyInfoBuilder ranges;
  for (int i = 0; i < 64; i++) {
    ids[i] = i + 1;
    schema.AddFamily(ids[i], false);
    ranges.AddFamily(ids[i]);
    // A negative int64 takes ten varint bytes and the large maximum nine, so with two tags the
    // bounds of one range cost 21 bytes.
    ranges.Widen(ids[i], INT64_MIN + 1, INT64_MAX - 1);
  }
  Spill spill(ids, 64, &schema, true);
  spill.StartRow("k", 1);
  const std::string value(100, 'v');
  for (int i = 0; i < 64; i++) ASSERT_EQ(0, spill.AddData(ids[i], value.data(), value.size()));
  spill.FinishRow(SpillRowMeta());
  std::unique_ptr<SpillWriter> w(new SpillWriter);
  bool createNew;
  w->Init(&spill, true, nullptr, 0, nullptr, 0, 0, &ranges, false, false, false, &createNew);
  ASSERT_EQ(0, w->UpdateSpillFid(Fid(1, 2, 3)));
  SpillWriteRegion r;
  int rc = 0;
  // The error may come many calls in, after the regions of 64 families, so the loop runs until the
  // first nonzero code, for at most 100 calls.
  for (int i = 0; i < 100 && rc == 0; i++) rc = w->GetNextWriteRegion(&r);
  EXPECT_EQ(E2BIG, rc);
  // The entry stays readable after the failure, which lets the test confirm that its size was the
  // cause.
  EXPECT_GT(w->GetSpillMapEntry().ByteSizeLong(), 2016u);
  EXPECT_EQ(EINVAL, w->GetNextWriteRegion(&r));  // nothing more is produced
}

TEST(SpillWriterTest, LargeKeyIndexMovesTheFamilyData) {
  TestSchema schema;
  schema.AddFamily(7, false);
  int ids[1] = {7};
  Spill spill(ids, 1, &schema, true);
  for (int i = 0; i < 3000; i++) {
    char key[16];
    snprintf(key, sizeof(key), "%08d", i);
    // The digits differ before the 200 equal letters begin, so sharing key prefixes saves at most
    // 7 of 208 bytes. 3000 rows then bring at least 3000 * 201 = 603000 key bytes, past 524288.
    std::string k = std::string(key) + std::string(200, 'k');
    spill.StartRow(k.data(), k.size());
    // 36 bytes are too long to be held back, so the value goes to the stream and the entry has no
    // inline bytes.
    ASSERT_EQ(0, spill.AddData(7, "value-bytes-that-stream-out-of-line!", 36));
    spill.FinishRow(SpillRowMeta());
  }
  std::unique_ptr<SpillWriter> w(new SpillWriter);
  bool createNew;
  // The ranges pointer may be null, as here, when there are no time ranges to record.
  w->Init(&spill, true, nullptr, 0, nullptr, 0, 0, nullptr, false, false, false, &createNew);
  // The front of the file has to hold the 12-byte header, the key index and the 2016 bytes
  // reserved for the entry.
  uint64_t withHeader = w->KeyIndexSize() + 12 + 2016;
  ASSERT_GE(withHeader, 524288u);
  // Rounds up to 64 KiB, where a run must start: 600000 would give 10 * 65536 = 655360.
  EXPECT_EQ((withHeader + 65535) / 65536 * 65536, w->FamilyDataStart());
  ASSERT_EQ(0, w->UpdateSpillFid(Fid(1, 2, 3)));
  SpillWriteRegion r;
  ASSERT_EQ(0, w->GetNextWriteRegion(&r));
  EXPECT_EQ(w->FamilyDataStart(), r.offset);
  // One region carries the family's whole stream, 108000 bytes, however many vectors that takes.
  EXPECT_EQ(3000u * 36, r.len);
}

// 10,000 rows in three families (in-memory, compressible, plain), written
// into a flat file and read back value by value, with bloom membership.
void WriteAndReadBack(bool incremental) {
  // The expected rows are kept beside the spill, so the file is compared with data that did not
  // pass through the writer.
  TestSchema schema;
  schema.AddFamily(1, true);
  schema.AddFamily(2, false, FCT_ZLIB);
  schema.AddFamily(3, false);
  const int ids[3] = {1, 2, 3};
  Spill spill(ids, 3, &schema, true);
  FamilyInfoBuilder ranges;
  for (int id : ids) ranges.AddFamily(id);
  // Indexed by family id, so slot 0 is unused. The others start inverted, and a family's first
  // value sets both bounds.
  int64_t wantMin[4] = {0, INT64_MAX, INT64_MAX, INT64_MAX};
  int64_t wantMax[4] = {0, INT64_MIN, INT64_MIN, INT64_MIN};

  // A fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 rng(777);
  std::vector<std::string> keys;
  std::vector<SpillFileReader::Values> rows;
  const int kRows = 10000;
  for (int i = 0; i < kRows; i++) {
    char key[32];
    // Steps of three leave gaps such as row000001, which the absent-key checks below use. Zero
    // padding keeps the keys in ascending byte order.
    snprintf(key, sizeof(key), "row%06d", i * 3);
    keys.push_back(key);
    SpillFileReader::Values vals;
    for (int id : ids) {
      // Lengths run up to 39, 399 and 119, so rows mix inline, held-back and streamed values.
      size_t len = rng() % (id == 1 ? 40 : id == 2 ? 400 : 120);
      if (rng() % 10 == 0) len = 0;  // missing in this row
      std::string v(len, '\0');
      for (char& c : v) c = static_cast<char>('a' + rng() % 26);
      if (len > 0) vals.emplace_back(id, v);
    }
    // The spill would drop a row of nothing but empty values and the row counts below would not
    // match, so such a row gets one byte.
    if (vals.empty()) vals.emplace_back(3, "x");
    spill.StartRow(key, strlen(key));
    for (const auto& v : vals) {
      ASSERT_EQ(0, spill.AddData(v.first, v.second.data(), v.second.size()));
      // Widened for stored values only, in step with the expected bounds; row i gives {i, i + 1}.
      ranges.Widen(v.first, i, i + 1);
      wantMin[v.first] = std::min<int64_t>(wantMin[v.first], i);
      wantMax[v.first] = std::max<int64_t>(wantMax[v.first], i + 1);
    }
    SpillRowMeta meta;
    meta.hasDeletes_ = i % 100 == 0;
    spill.FinishRow(meta);
    rows.push_back(vals);
  }
  ASSERT_EQ(kRows, spill.NumKeys());

  std::unique_ptr<SpillWriter> w(new SpillWriter);
  bool createNew;
  w->Init(&spill, true, nullptr, 0, nullptr, 0, 0, &ranges, false, false, incremental,
          &createNew);
  ASSERT_EQ(0, w->UpdateSpillFid(Fid(5, 6, 7)));
  std::string file;
  std::vector<RegionCopy> regions;
  ASSERT_EQ(0, WriteAll(w.get(), &file, &regions));
  // Every run written must start where the gathering writer expects.
  for (const RegionCopy& r : regions) {
    // With its padding a compressible region fills whole 64 KiB units, so the run that follows it
    // starts on a boundary too.
    if (r.canCompress) {
      EXPECT_EQ(0u, r.offset % 65536);
      EXPECT_EQ(0u, (r.offset + r.len + r.padLen) % 65536);
    }
  }

  const SpillMapEntry& done = w->GetSpillMapEntry();
  EXPECT_EQ(kRows, done.usage().numrows());
  // hasDeletes_ was set on rows 0, 100 and so on up to 9900, which makes 100.
  EXPECT_EQ(kRows / 100, done.usage().numrowswithdelete());
  ASSERT_EQ(3, done.families_size());
  for (int f = 0; f < 3; f++) {
    EXPECT_EQ(ids[f], done.families(f).id());
    EXPECT_EQ(wantMin[ids[f]], done.families(f).timerange().mints());
    EXPECT_EQ(wantMax[ids[f]], done.families(f).timerange().maxts());
  }

  SpillFileReader reader;
  // An incremental file is opened by itself; a full load needs the completed entry, because its
  // filter is not in the file.
  ASSERT_EQ(0, reader.Open(file.data(), file.size(), incremental ? nullptr : &done));
  int n = 0;
  ASSERT_EQ(0, reader.ForEachRow([&](const std::string& key, const SpillFileReader::Values& v) {
    EXPECT_EQ(keys[n], key);
    EXPECT_EQ(rows[n], v) << key;
    n++;
    return 0;
  }));
  // Without this a scan that stopped early would pass, since the comparisons run just for the rows
  // visited.
  EXPECT_EQ(kRows, n);
  SpillFileReader::Values v;
  for (int i = 0; i < kRows; i += 37) {
    ASSERT_EQ(0, reader.GetRow(keys[i].data(), keys[i].size(), &v));
    EXPECT_EQ(rows[i], v);
  }
  // The key sorts between row000000 and row000003, so the search lands inside the data and must
  // still report a miss.
  EXPECT_EQ(ENOENT, reader.GetRow("row000001", 9, &v));

  // No false negatives; in incremental mode (7 bits per key) few false
  // positives among absent keys.
  for (const std::string& k : keys) ASSERT_TRUE(reader.BloomMayContain(k.data(), k.size())) << k;
  // Not checked for a full load: there 10000 keys share 8000 bits with one probe each, so about 71
  // percent of the bits are set and most absent keys would pass.
  if (incremental) {
    int positives = 0;
    for (int i = 0; i < 3000; i++) {
      char key[32];
      snprintf(key, sizeof(key), "row%06d", i * 3 + 1);
      positives += reader.BloomMayContain(key, strlen(key)) ? 1 : 0;
    }
    // 7 bits and 4 probes should give about 3.6 percent, some 108 of 3000; the bound of 10 percent
    // leaves room for chance.
    EXPECT_LT(positives, 300);
  }
}

TEST(SpillWriterTest, TenThousandRowsFullLoad) { WriteAndReadBack(false); }
TEST(SpillWriterTest, TenThousandRowsIncrementalLoad) { WriteAndReadBack(true); }

TEST(SpillWriterTest, DamagedFilesAreRefused) {
  TestSchema schema;
  schema.AddFamily(1, false);
  const int ids[1] = {1};
  Spill spill(ids, 1, &schema, true);
  spill.StartRow("k", 1);
  // 64 bytes are too long to be held back, so the file has family data at 524288 for one case to
  // cut into.
  ASSERT_EQ(0, spill.AddData(1, std::string(64, 'v').data(), 64));
  spill.FinishRow(SpillRowMeta());
  std::unique_ptr<SpillWriter> w(new SpillWriter);
  bool createNew;
  // The incremental form is used because such a file opens without a separate entry, so a refusal
  // comes from its bytes alone.
  w->Init(&spill, true, nullptr, 0, nullptr, 0, 0, nullptr, false, false, true, &createNew);
  ASSERT_EQ(0, w->UpdateSpillFid(Fid(1, 2, 3)));
  std::string file;
  std::vector<RegionCopy> regions;
  ASSERT_EQ(0, WriteAll(w.get(), &file, &regions));
  SpillFileReader ok;
  // The undamaged file has to open first; otherwise the refusals below would prove nothing.
  ASSERT_EQ(0, ok.Open(file.data(), file.size()));

  struct Case {
    const char* name;
    size_t offset;
    std::string bytes;
    size_t cut;  // file length, 0 for the whole file
  };
  // The key index length, bytes 4 to 7, becomes 0x7fffffff, far more than the file holds. A cut at
  // 524298 keeps 10 of the 64 value bytes, and 11 is one byte short of the header.
  const std::vector<Case> cases = {
      {"bad magic", 0, "X", 0},
      {"key index length past the file", 4, Bytes({0xff, 0xff, 0xff, 0x7f}), 0},
      {"entry size past the file", 9, Bytes({0xff, 0xff}), 0},
      {"file cut inside the family data", 0, "", 524288 + 10},
      {"file cut inside the header", 0, "", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = file;
    // Overwrites in place without changing the file length; an empty string changes nothing, which
    // leaves those cases to the cut.
    bad.replace(c.offset, c.bytes.size(), c.bytes);
    if (c.cut) bad.resize(c.cut);
    SpillFileReader r;
    EXPECT_EQ(EINVAL, r.Open(bad.data(), bad.size()));
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
