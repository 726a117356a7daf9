// The spill key index: golden bytes worked out by hand, restart points,
// block cutting, separators, and reading back what was built.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fs/server/db/coding.h"
#include "fs/server/db/ldb/ldbcomparator.h"
#include "fs/server/db/ldb/ldbtablebuilder.h"
#include "fs/server/db/ldb/ldbtablereader.h"
#include "fs/server/db/ldb/ldbtablewriter.h"
#include "tests/server/db/spill/spill_test_support.h"
#include "tests/support/bytes.h"

namespace quor {
namespace fs {
namespace {

using testsupport::Bytes;

using spilltest::Flatten;

TEST(LDBTableTest, OneRowGoldenBytes) {
  LDBTableBuilder b(8192);
  b.Add("abc", "XY");
  EXPECT_EQ(44u, b.Finish());
  // Data block 0: entry {shared 0, non_shared 3, value length 2, "abc", "XY"},
  // restart offset 0, count 1 = 16 bytes; then the empty block (8 bytes).
  EXPECT_EQ(Bytes({0x00, 0x03, 0x02, 'a', 'b', 'c', 'X', 'Y', 0, 0, 0, 0, 1, 0, 0, 0,  //
                   0, 0, 0, 0, 1, 0, 0, 0}),
            Flatten(b.dataFiov()));
  // Index block: entry {0, 1, 8, short successor "b", handle {offset 0,
  // size 16}}, restart offset 0, count 1 = 20 bytes.
  EXPECT_EQ(Bytes({0x00, 0x01, 0x08, 'b', 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}),
            Flatten(b.idxFiov()));
  EXPECT_EQ(20u, b.GetLDBIndexLength());
  EXPECT_EQ(1u, b.NumEntries());

  // The writer hands out index block then data stream, back to back.
  LDBTableWriter w;
  BlockHandle idx;
  w.Init(&b, 1, 2, 3, 12, &idx);
  SpillWriteRegion r1, r2;
  w.GetNextWriteRegion(&r1);
  EXPECT_FALSE(w.IsDone());
  w.GetNextWriteRegion(&r2);
  EXPECT_TRUE(w.IsDone());
  EXPECT_EQ(12u, r1.offset);
  EXPECT_EQ(20u, r1.len);
  EXPECT_EQ(Flatten(b.idxFiov()), Flatten(r1));
  EXPECT_TRUE(r1.markCompressFailed);
  EXPECT_FALSE(r1.canCompress);
  EXPECT_FALSE(r1.writeDone);
  EXPECT_EQ(32u, r2.offset);
  EXPECT_EQ(24u, r2.len);
  EXPECT_TRUE(r2.markCompressFailed);
  EXPECT_TRUE(r2.writeDone);
  EXPECT_EQ(12u, idx.offset_);
  EXPECT_EQ(20u, idx.size_);
}

TEST(LDBTableTest, PrefixSharingAndRestarts) {
  FixedIOVWriter fiov;
  LDBBlockBuilder block;
  block.InitBlockBuilder(&fiov);
  block.Add("abc1", 4, "", 0);
  block.Add("abc2", 4, "v", 1);
  // abc1: 00 04 00 "abc1"; abc2: shared 3, non_shared 1, value 1: 03 01 01 "2" "v".
  EXPECT_EQ(Bytes({0, 4, 0, 'a', 'b', 'c', '1', 3, 1, 1, '2', 'v'}), Flatten(fiov));

  // Entries 0, 5, 10, ... restart; the 81st entry's restart is the 17th and
  // moves the array to the heap, with room for 32.
  FixedIOVWriter fiov2;
  LDBBlockBuilder big;
  big.InitBlockBuilder(&fiov2);
  std::vector<size_t> entryOffsets;
  for (int i = 0; i < 81; i++) {
    char key[8];
    snprintf(key, sizeof(key), "key%03d", i);
    entryOffsets.push_back(fiov2.CurrentOffset());
    big.Add(key, 6, "", 0);
    if (i == 79) {
      EXPECT_EQ(16u, big.RestartCapacity());
    }
  }
  EXPECT_EQ(17u, big.NumRestarts());
  EXPECT_EQ(32u, big.RestartCapacity());
  size_t entriesLen = fiov2.CurrentOffset();
  EXPECT_EQ(entriesLen + 17 * 4 + 4, big.CurrentSizeEstimate());
  BlockHandle h;
  big.Finish(&h);
  std::string bytes = Flatten(fiov2);
  ASSERT_EQ(entriesLen + 17 * 4 + 4, bytes.size());
  EXPECT_EQ(17u, DecodeFixed32(bytes.data() + bytes.size() - 4));
  for (int r = 0; r < 17; r++) {
    SCOPED_TRACE(r);
    size_t off = DecodeFixed32(bytes.data() + entriesLen + 4 * r);
    EXPECT_EQ(entryOffsets[5 * r], off);
    EXPECT_EQ(0, bytes[off]);       // shared 0
    EXPECT_EQ(6, bytes[off + 1]);   // the whole key
  }
  // Entry 6 shares "key00" with entry 5.
  EXPECT_EQ(5, bytes[entryOffsets[6]]);
  EXPECT_EQ(0u, h.offset_);
  EXPECT_EQ(bytes.size(), h.size_);
}

TEST(LDBTableTest, Separators) {
  struct Case {
    std::string start, limit, want;
  };
  const std::vector<Case> sep = {
      {"abcd", "abzz", "abd"},
      {"abc", "abcd", "abc"},                                     // prefix: unchanged
      {Bytes({0x61, 0x62, 0xff}), Bytes({0x61, 0x63}), Bytes({0x61, 0x62, 0xff})},  // 62+1 !< 63
      {Bytes({0x61, 0xff, 0x01}), Bytes({0x62}), Bytes({0x61, 0xff, 0x01})},
      {"a", "c", "b"},
  };
  for (const Case& c : sep) {
    std::string s = c.start;
    FindShortestSeparator(&s, c.limit.data(), c.limit.size());
    EXPECT_EQ(c.want, s);
  }
  const std::vector<std::pair<std::string, std::string>> succ = {
      {Bytes({0x61, 0xff, 0x01}), Bytes({0x62})},
      {Bytes({0xff, 0xff}), Bytes({0xff, 0xff})},
      {Bytes({0xff, 0x10, 0x20}), Bytes({0xff, 0x11})},
      {"", ""},
  };
  for (const auto& c : succ) {
    std::string s = c.first;
    FindShortSuccessor(&s);
    EXPECT_EQ(c.second, s);
  }
  EXPECT_LT(Compare("ab", "abc"), 0);
  EXPECT_GT(Compare(Bytes({0x80}), Bytes({0x7f, 0xff})), 0);  // unsigned bytes
  EXPECT_EQ(Compare("", ""), 0);
}

TEST(LDBTableTest, BlocksAreCutOnlyWithTenEntries) {
  // Nine rows of 1000-byte values exceed 8192 bytes and stay in one block;
  // the tenth cuts it.
  LDBTableBuilder b(8192);
  std::string value(1000, 'v');
  for (int i = 0; i < 9; i++) b.Add("row" + std::to_string(i), value);
  EXPECT_EQ(0u, b.GetLDBIndexLength());  // no index entry yet
  b.Add("row9", value);
  b.Add("rowA", value);  // first key of block 1 emits block 0's index entry
  EXPECT_GT(b.GetLDBIndexLength(), 0u);
  b.Finish();

  LDBBlockIterator idx;
  std::string idxBytes = Flatten(b.idxFiov());
  ASSERT_EQ(0, idx.Init(idxBytes.data(), idxBytes.size()));
  std::string sep;
  const char* v;
  size_t vlen;
  ASSERT_EQ(0, idx.Next(&sep, &v, &vlen));
  EXPECT_EQ("row:", sep);  // "row9" .. "rowA": '9' + 1 < 'A'
  BlockHandle h0;
  ASSERT_TRUE(h0.DecodeFrom(v, vlen));
  EXPECT_EQ(0u, h0.offset_);
  ASSERT_EQ(0, idx.Next(&sep, &v, &vlen));
  EXPECT_EQ("s", sep);  // short successor of "rowA": first byte + 1
  BlockHandle h1;
  ASSERT_TRUE(h1.DecodeFrom(v, vlen));
  EXPECT_EQ(h0.size_, h1.offset_);
  EXPECT_EQ(1, idx.Next(&sep, &v, &vlen));
  // Data stream: block 0, block 1, the 8-byte empty block.
  EXPECT_EQ(h1.offset_ + h1.size_ + 8u, b.dataFiov().CurrentOffset());
}

TEST(LDBTableTest, ReadBackManyRows) {
  LDBTableBuilder b(8192);
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; i++) {
    char key[32];
    snprintf(key, sizeof(key), "user%07d", i * 7);
    keys.push_back(key);
    b.Add(key, "value-of-" + std::string(key) + std::string(i % 50, 'x'));
  }
  uint64_t len = b.Finish();
  std::string all = Flatten(b.idxFiov()) + Flatten(b.dataFiov());
  ASSERT_EQ(len, all.size());

  LDBTableReader r;
  ASSERT_EQ(0, r.Open(all.data(), all.size(), b.GetLDBIndexLength()));
  size_t n = 0;
  ASSERT_EQ(0, r.ForEach([&](const std::string& k, const char* v, size_t vl) {
    EXPECT_EQ(keys[n], k);
    EXPECT_EQ("value-of-" + keys[n] + std::string(n % 50, 'x'), std::string(v, vl));
    n++;
    return 0;
  }));
  EXPECT_EQ(keys.size(), n);
  std::string value;
  for (size_t i = 0; i < keys.size(); i += 97) {
    ASSERT_EQ(0, r.Get(keys[i].data(), keys[i].size(), &value));
    EXPECT_EQ("value-of-" + keys[i] + std::string(i % 50, 'x'), value);
  }
  EXPECT_EQ(ENOENT, r.Get("user0000001", 11, &value));
  EXPECT_EQ(ENOENT, r.Get("zzz", 3, &value));
  EXPECT_EQ(ENOENT, r.Get("", 0, &value));

  // Damage: a cut data stream or a bad index block is refused, not overrun.
  LDBTableReader cut;
  std::string shortened = all.substr(0, all.size() - 100);
  ASSERT_EQ(0, cut.Open(shortened.data(), shortened.size(), b.GetLDBIndexLength()));
  EXPECT_EQ(EINVAL, cut.ForEach([](const std::string&, const char*, size_t) { return 0; }));
  LDBTableReader bad;
  EXPECT_EQ(EINVAL, bad.Open(all.data(), all.size(), 3));
}

}  // namespace
}  // namespace fs
}  // namespace quor
