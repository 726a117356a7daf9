// Spill rows and key entries: inline placement, held-back values, golden
// format-2 entries worked out by hand, the reading side, and the limits.
#include "fs/server/db/spill.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fs/server/db/spillkeyentry.h"
#include "tests/server/db/spill/spill_test_support.h"
#include "tests/support/bytes.h"

namespace quor {
namespace fs {
namespace {

using spilltest::TestSchema;

using testsupport::Bytes;

// The size is passed explicitly because an entry holds zero bytes, at which a plain C string would
// stop.
std::string Entry(const IdxEntry* e) { return std::string(e->data.data(), e->data.size()); }

// Joins the used vectors of one stream in order. The index is a position in the id array given to
// Spill, not a family id: with ids {1, 2, 3, 4}, index 2 is family 3.
std::string StreamBytes(const Spill& spill, int index) {
  const FixedIOVWriter& w = spill.GetFamilyWriter(index)->fiov;
  std::string s;
  for (int i = 0; i < w.NVecsUsed(); i++) {
    s.append(static_cast<const char*>(w.vecs()[i].iov_base), w.vecs()[i].iov_len);
  }
  return s;
}

// Families 1 and 2 are in-memory, 3 and 4 are not.
class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_.AddFamily(1, true);
    schema_.AddFamily(2, true);
    schema_.AddFamily(3, false);
    schema_.AddFamily(4, false);
  }
  const int ids_[4] = {1, 2, 3, 4};
  TestSchema schema_;
};

// Placement depends on the whole row, so the entry is settled by FinishRow. A short value of a
// family not in memory is held back and goes inline at the end if there is room, otherwise to its
// stream. In the third case 150 inline bytes plus the held 20 + 20 make 190, over the 160 that
// fit, so both held values move to streams, while the slots keep the order of the AddData calls.
TEST_F(SpillTest, KeyEntryGoldenBytes) {
  const std::string a20(20, 'a'), b20(20, 'b'), m150(150, 'm'), x10(10, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> values;
    std::string entry;      // the whole format-2 entry
    std::string stream3;    // family 3's stream afterwards
  };
  const std::vector<Case> cases = {
      {"one inline in-memory value",
       {{1, "hello"}},
       // header 1 | 5 << 10 = 0x1401; {1 | inlined, offset 0, length 5}; "hello"
       Bytes({0x01, 0x14, 0, 0, 0x01, 0, 0, 0x80, 0, 0, 0, 0, 0x05, 0, 0, 0}) + "hello",
       ""},
      {"two held-back values end inline at 0 and 20",
       {{3, a20}, {4, b20}},
       // header 2 | 40 << 10 = 0xa002; {3|flag, 0, 20}; {4|flag, 20, 20}; a*20 b*20
       Bytes({0x02, 0xa0, 0, 0, 0x03, 0, 0, 0x80, 0, 0, 0, 0, 0x14, 0, 0, 0, 0x04, 0, 0, 0x80,
              0x14, 0, 0, 0, 0x14, 0, 0, 0}) +
           a20 + b20,
       ""},
      {"a later in-memory value of 150 bytes pushes held-back ones to streams",
       {{3, a20}, {4, b20}, {1, m150}},
       // header 3 | 150 << 10 = 0x25803; {3, stream 0, 20}; {4, stream 0, 20};
       // {1|flag, 0, 150}; m*150
       Bytes({0x03, 0x58, 0x02, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0x04, 0, 0, 0, 0, 0,
              0, 0, 0x14, 0, 0, 0, 0x01, 0, 0, 0x80, 0, 0, 0, 0, 0x96, 0, 0, 0}) +
           m150,
       a20},
      {"33 bytes of a non-in-memory family go to the stream",
       {{3, std::string(33, 'c')}, {2, x10}},
       // header 2 | 10 << 10 = 0x2802; {3, stream 0, 33}; {2|flag, 0, 10}; x*10
       Bytes({0x02, 0x28, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x21, 0, 0, 0, 0x02, 0, 0, 0x80, 0, 0,
              0, 0, 0x0a, 0, 0, 0}) +
           x10,
       std::string(33, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spill spill(ids_, 4, &schema_, true);
    spill.StartRow("row", 3);
    for (const auto& v : c.values) ASSERT_EQ(0, spill.AddData(v.first, v.second.data(), v.second.size()));
    spill.FinishRow(SpillRowMeta());
    ASSERT_EQ(1, spill.NumKeys());
    EXPECT_EQ(c.entry, Entry(spill.GetFirstEntry()));
    // Index 2 is family 3. An empty string here shows that an inlined value was not also written
    // to the stream.
    EXPECT_EQ(c.stream3, StreamBytes(spill, 2));
    EXPECT_EQ("row", std::string(spill.GetFirstEntry()->key.data(), 3));
  }
}

TEST_F(SpillTest, InMemoryValuesInlineWhileTheyFit) {
  Spill spill(ids_, 4, &schema_, true);
  spill.StartRow("k", 1);
  ASSERT_EQ(0, spill.AddData(1, std::string(100, 'p').data(), 100));
  ASSERT_EQ(0, spill.AddData(2, std::string(70, 'q').data(), 70));  // 100 + 70 > 160
  spill.FinishRow(SpillRowMeta());
  SpillKeyEntryDesc desc;
  std::string inl;
  const IdxEntry* e = spill.GetFirstEntry();
  ASSERT_EQ(0, ParseKeyEntry(2, e->data.data(), e->data.size(), &desc, &inl));
  ASSERT_EQ(2u, desc.nFam);
  EXPECT_TRUE(desc.values[0].Inlined());
  EXPECT_EQ(0u, desc.values[0].offset);
  EXPECT_FALSE(desc.values[1].Inlined());
  // An offset counts from the start of the place its slot refers to, so the streamed value is at 0
  // in family 2's stream although 100 inline bytes precede it in the row.
  EXPECT_EQ(0u, desc.values[1].offset);
  EXPECT_EQ(std::string(70, 'q'), StreamBytes(spill, 1));
  EXPECT_EQ(100u, desc.inlineBufLen);
  // The streamed 70 bytes add nothing here but their 12-byte slot: 4 + 24 + 100 = 128.
  EXPECT_EQ(4u + 24 + 100, e->data.size());
  // Counts value bytes wherever they are placed, plus the one-byte key, but no headers or slots.
  EXPECT_EQ(170u + 1, spill.Size());
}

TEST_F(SpillTest, RowsAndCounters) {
  Spill spill(ids_, 4, &schema_, true);
  // A row whose values are all empty leaves the spill unchanged.
  spill.StartRow("empty", 5);
  // An empty value is accepted but leaves nothing to store, so FinishRow drops the row, key
  // included.
  ASSERT_EQ(0, spill.AddData(3, "", 0));
  spill.FinishRow(SpillRowMeta());
  EXPECT_EQ(0, spill.NumKeys());
  EXPECT_EQ(nullptr, spill.GetFirstEntry());
  EXPECT_EQ(0u, spill.Size());

  // Two values and 10 inline bytes make a 38-byte entry.
  spill.StartRow("a", 1);
  ASSERT_EQ(0, spill.AddData(3, "12345", 5));
  ASSERT_EQ(0, spill.AddData(4, "67890", 5));
  SpillRowMeta withDeletes;
  withDeletes.hasDeletes_ = true;
  spill.FinishRow(withDeletes);
  EXPECT_EQ(38u, spill.GetFirstEntry()->data.size());

  spill.StartRow("b", 1);
  ASSERT_EQ(0, spill.AddData(4, std::string(40, 'z').data(), 40));
  spill.FinishRow(SpillRowMeta());
  EXPECT_EQ(2, spill.NumKeys());
  EXPECT_EQ(1, spill.NumKeysWithDelete());
  EXPECT_EQ(spill.GetFirstEntry()->next, spill.GetLastEntry());
  EXPECT_EQ("b", std::string(spill.GetLastEntry()->key.data(), 1));
  EXPECT_EQ(10u + 40 + 2, spill.Size());
  // Index 3 is family 4. Its size counts the 5 bytes inlined in row a as well as the 40 streamed
  // in row b, so it is not the length of the stream.
  EXPECT_EQ(45u, spill.GetFamilyWriter(3)->sz);
}

// Values come back in the order they were added, not by family id, whether inline or streamed. In
// r1 the inline ones are "mem" and "held", 7 bytes together; 9000 and 200 bytes are too long for
// the 160-byte inline space.
TEST_F(SpillTest, IteratorGivesValuesBack) {
  Spill spill(ids_, 4, &schema_, true);
  const std::vector<std::pair<int, std::string>> values = {
      {3, std::string(9000, 's')},  // streamed across a chunk boundary
      {1, "mem"},
      {4, "held"},
      {2, std::string(200, 'w')},  // does not fit inline
  };
  spill.StartRow("r0", 2);
  ASSERT_EQ(0, spill.AddData(3, "first", 5));
  spill.FinishRow(SpillRowMeta());
  spill.StartRow("r1", 2);
  for (const auto& v : values) ASSERT_EQ(0, spill.AddData(v.first, v.second.data(), v.second.size()));
  spill.FinishRow(SpillRowMeta());

  // The caller's buffer starts far smaller than the 9000-byte value, which must still come back
  // whole and contiguous.
  std::string buf(16, '\0');
  SpillKeyFamilyDataIterator it(&spill, &buf);
  ASSERT_EQ(0, it.SetSpillIdxEntry(spill.GetLastEntry()));
  int id;
  const char* bytes;
  size_t len;
  for (const auto& v : values) {
    ASSERT_TRUE(it.GetNext(&id, &bytes, &len));
    EXPECT_EQ(v.first, id);
    EXPECT_EQ(v.second, std::string(bytes, len));
  }
  EXPECT_FALSE(it.GetNext(&id, &bytes, &len));
}

// A refused value must leave the row usable: the EINVAL for family 9 uses up no slot, so 64 values
// still go in, and after E2BIG the row can be finished with those 64.
TEST_F(SpillTest, LimitsAreErrorsNotOverruns) {
  Spill spill(ids_, 4, &schema_, true);
  spill.StartRow("k", 1);
  EXPECT_EQ(EINVAL, spill.AddData(9, "x", 1));  // not a family of the spill
  for (int i = 0; i < 64; i++) ASSERT_EQ(0, spill.AddData(3 + i % 2, "v", 1)) << i;
  EXPECT_EQ(E2BIG, spill.AddData(3, "v", 1));  // a 65th value
  spill.FinishRow(SpillRowMeta());
  ASSERT_EQ(1, spill.NumKeys());
  // 4 + 768 + 2 = 774 bytes. The loop alternates families 3 and 4, 32 values each; the first of
  // each is inlined and the other 62 are streamed.
  EXPECT_EQ(4u + 64 * 12 + 2, spill.GetFirstEntry()->data.size());  // one held back per family
  // The two inlined bytes are counted with the 62 streamed ones; the refused 65th value is not.
  EXPECT_EQ(64u, spill.TotalFamilyBytes());

  int many[65];
  for (int i = 0; i < 65; i++) many[i] = i + 1;
  // A constructor returns no code, so the error is kept in InitStatus, and AddData returns it
  // again even for family 1, which is in the list.
  Spill tooWide(many, 65, &schema_, true);
  EXPECT_EQ(EINVAL, tooWide.InitStatus());
  tooWide.StartRow("k", 1);
  EXPECT_EQ(EINVAL, tooWide.AddData(1, "x", 1));
}

TEST_F(SpillTest, SecondValueOfAFamilyKeepsItsOwnSlot) {
  // Two small values of one non-in-memory family in a row: only the first
  // is held back; each value is found where its slot says.
  Spill spill(ids_, 4, &schema_, true);
  spill.StartRow("k", 1);
  ASSERT_EQ(0, spill.AddData(3, "first", 5));
  // As short as the first value, but the family's held-back place is taken, so this one goes to
  // the stream. Its slot must keep pointing there when the first one is moved inline.
  ASSERT_EQ(0, spill.AddData(3, "second", 6));
  spill.FinishRow(SpillRowMeta());
  std::string buf;
  SpillKeyFamilyDataIterator it(&spill, &buf);
  ASSERT_EQ(0, it.SetSpillIdxEntry(spill.GetFirstEntry()));
  int id;
  const char* bytes;
  size_t len;
  ASSERT_TRUE(it.GetNext(&id, &bytes, &len));
  EXPECT_EQ("first", std::string(bytes, len));
  ASSERT_TRUE(it.GetNext(&id, &bytes, &len));
  EXPECT_EQ("second", std::string(bytes, len));
}

TEST_F(SpillTest, FormatZeroEntryIsTheMessage) {
  // The last argument picks the entry format: false gives the message form read as version 0, true
  // the packed form read as version 2.
  Spill spill(ids_, 4, &schema_, false);
  spill.StartRow("k", 1);
  ASSERT_EQ(0, spill.AddData(1, "ab", 2));
  spill.FinishRow(SpillRowMeta());
  // values {id 1, offset 0, length 2, inlined}: 0a 08 08 01 10 00 18 02 20 01;
  // inlineValue "ab": 12 02 61 62.
  EXPECT_EQ(Bytes({0x0a, 0x08, 0x08, 0x01, 0x10, 0x00, 0x18, 0x02, 0x20, 0x01, 0x12, 0x02, 'a',
                   'b'}),
            Entry(spill.GetFirstEntry()));
  SpillKeyEntryDesc desc;
  std::string inl;
  const IdxEntry* e = spill.GetFirstEntry();
  ASSERT_EQ(0, ParseKeyEntry(0, e->data.data(), e->data.size(), &desc, &inl));
  EXPECT_EQ(1u, desc.nFam);
  EXPECT_EQ(1, desc.values[0].Id());
  EXPECT_TRUE(desc.values[0].Inlined());
  EXPECT_EQ("ab", inl);
}

TEST(SpillKeyEntryTest, MalformedEntriesAreRefused) {
  // The header is 1 | 2 << 10 = 0x0801, one value and two inline bytes; the slot is id 5 with the
  // inline flag, offset 0, length 2. That makes 4 + 12 + 2 = 18 bytes.
  const std::string good =
      Bytes({0x01, 0x08, 0, 0, 0x05, 0, 0, 0x80, 0, 0, 0, 0, 0x02, 0, 0, 0}) + "ab";
  struct Case {
    const char* name;
    int version;
    std::string bytes;
    int rc;
  };
  // 15 bytes is one short of a header and one slot. Offset 1 plus length 2 ends at 3, past the 2
  // inline bytes. The 65-value entry has the 4 + 780 bytes its header calls for, so the count
  // itself must be refused. The broken message promises five bytes and holds one.
  const std::vector<Case> cases = {
      {"good", 2, good, 0},
      {"version 1 reads the same", 1, good, 0},
      {"unknown version", 3, good, EINVAL},
      {"shorter than 16 bytes", 2, good.substr(0, 15), EINVAL},
      {"size differs from the header", 2, good + "x", EINVAL},
      {"inline value past the inline bytes",
       2, Bytes({0x01, 0x08, 0, 0, 0x05, 0, 0, 0x80, 0x01, 0, 0, 0, 0x02, 0, 0, 0}) + "ab", EINVAL},
      {"more than 64 values", 2, Bytes({0x41, 0, 0, 0}) + std::string(65 * 12, '\0'), EINVAL},
      {"message that does not parse", 0, Bytes({0x0a, 0x05, 0x08}), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpillKeyEntryDesc desc;
    std::string inl;
    EXPECT_EQ(c.rc, ParseKeyEntry(c.version, c.bytes.data(), c.bytes.size(), &desc, &inl));
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
