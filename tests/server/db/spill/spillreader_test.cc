// The reading side of spill map entries: records keyed by index, their
// extensions, and family lookups; and the per-family time ranges.
#include "fs/server/db/spillreader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fs/server/db/familyinfobuilder.h"

namespace quor {
namespace fs {
namespace {

SpillMapEntry EntryWithFid(uint32_t cid) {
  SpillMapEntry e;
  e.mutable_fid()->set_cid(cid);
  e.mutable_fid()->set_cinum(2);
  e.mutable_fid()->set_uniq(3);
  return e;
}

KvMsg Record(uint32_t key, const std::string& value) {
  KvMsg m;
  m.mutable_key()->set_intkey(key);
  m.set_value(value);
  return m;
}

// One entry object runs through the cases, so their order matters: the stored record has to fill
// it before the extension can add its bloom. Refused records must leave it exactly as it was.
TEST(SpillMapEntryReaderTest, EntryAndExtension) {
  SpillMapEntry stored = EntryWithFid(7);
  stored.add_families()->set_id(4);
  stored.set_keyidxlength(95);
  SpillMapEntry extn = EntryWithFid(7);
  extn.set_bloom(std::string(1000, '\x5a'));
  SpillMapEntry noBloom = EntryWithFid(7);
  SpillMapEntry otherFid = EntryWithFid(8);
  otherFid.set_bloom("b");
  SpillMapEntry noFid;
  noFid.set_keyidxlength(1);
  SpillMapEntry familyWithoutId = EntryWithFid(7);
  familyWithoutId.add_families()->set_offset(1);

  struct Case {
    const char* name;
    KvMsg record;
    int rc;
  };
  // An extension has the same index as its entry with one more bit set in the key; the call below
  // is given the plain index for both.
  const uint32_t kIndex = 5, kExtn = 5 | kSpillMapEntryExtnBit;
  const std::vector<Case> cases = {
      {"another index", Record(6, stored.SerializeAsString()), ENOENT},
      {"entry that does not parse", Record(kIndex, "\x0a\x05\x08"), EINVAL},
      {"entry without fid", Record(kIndex, noFid.SerializeAsString()), EINVAL},
      {"family without id", Record(kIndex, familyWithoutId.SerializeAsString()), EINVAL},
      {"extension without bloom", Record(kExtn, noBloom.SerializeAsString()), EINVAL},
      {"extension of another file", Record(kExtn, otherFid.SerializeAsString()), EINVAL},
      {"extension that does not parse", Record(kExtn, "\xff"), EINVAL},
      {"the entry", Record(kIndex, stored.SerializeAsString()), 0},
      {"its extension", Record(kExtn, extn.SerializeAsString()), 0},
  };
  SpillMapEntry entry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = entry.SerializeAsString();
    EXPECT_EQ(c.rc, FillSpillMapEntry(c.record, kIndex, &entry));
    if (c.rc != 0) {
      EXPECT_EQ(before, entry.SerializeAsString());
    }
  }
  // The key index length came from the first record and the bloom from the second, so the
  // extension was merged in and did not replace the entry.
  EXPECT_EQ(95u, entry.keyidxlength());
  EXPECT_EQ(1000u, entry.bloom().size());
  EXPECT_EQ(7u, entry.fid().cid());
}

// Returns a position in the families list, not an id, and on a hit sets the hint to the position
// after it. From 2 the search looks at 9, wraps to 3 and returns 0, hint 1; from 1 it finds 9 at
// position 2 and leaves the hint at 3, past the end, which the next search must accept as a start.
TEST(SpillMapEntryReaderTest, FindFamilyEntryIsCircularFromTheHint) {
  SpillMapEntry e;
  for (int id : {3, 5, 9}) e.add_families()->set_id(id);
  int hint = 2;
  EXPECT_EQ(0, FindFamilyEntry(e, 3, &hint));  // wraps around
  EXPECT_EQ(1, hint);
  EXPECT_EQ(2, FindFamilyEntry(e, 9, &hint));
  EXPECT_EQ(3, hint);
  EXPECT_EQ(1, FindFamilyEntry(e, 5, &hint));
  // A missing id ends the search after one round instead of circling on.
  EXPECT_EQ(-1, FindFamilyEntry(e, 4, &hint));
  EXPECT_EQ(-1, FindFamilyEntry(SpillMapEntry(), 4, nullptr));
}

TEST(FamilyInfoBuilderTest, RangesWidenAndCopy) {
  FamilyInfoBuilder b;
  for (int id = 1; id <= 6; id++) b.AddFamily(id);  // past the four held inline
  b.AddFamily(3);                                   // already there
  EXPECT_EQ(6, b.NumFamilies());
  ASSERT_NE(nullptr, b.Get(6));
  EXPECT_TRUE(b.Get(6)->timeRange.IsEmpty());
  // The empty range is inverted, so the first Widen can take a plain minimum and maximum without a
  // special case.
  EXPECT_EQ(INT64_MAX, b.Get(6)->timeRange.minTS);
  EXPECT_EQ(INT64_MIN, b.Get(6)->timeRange.maxTS);
  EXPECT_TRUE(b.Widen(6, 10, 20));
  EXPECT_TRUE(b.Widen(6, 15, 30));
  // Taking these bounds anyway would raise the maximum from 30 to 35.
  EXPECT_TRUE(b.Widen(6, 40, 35));  // an empty range widens nothing
  EXPECT_FALSE(b.Widen(7, 1, 2));
  EXPECT_EQ(10, b.Get(6)->timeRange.minTS);
  EXPECT_EQ(30, b.Get(6)->timeRange.maxTS);
  EXPECT_EQ(nullptr, b.Get(42));

  // Six families are past the inline four, so the copy needs storage of its own; if it were
  // shared, the merge below would change b too and the last check would see -5.
  FamilyInfoBuilder copy = b;
  FamilyInfoBuilder other;
  other.AddFamily(6);
  other.AddFamily(2);
  other.Widen(6, -5, 0);
  other.Widen(2, 7, 7);
  // Family 6 becomes {min(10, -5), max(30, 0)} = {-5, 30}; family 2 was still empty in the copy
  // and takes {7, 7}.
  copy.Merge(other);
  EXPECT_EQ(-5, copy.Get(6)->timeRange.minTS);
  EXPECT_EQ(30, copy.Get(6)->timeRange.maxTS);
  EXPECT_EQ(7, copy.Get(2)->timeRange.minTS);
  EXPECT_EQ(10, b.Get(6)->timeRange.minTS);  // the original is untouched
}

}  // namespace
}  // namespace fs
}  // namespace quor
