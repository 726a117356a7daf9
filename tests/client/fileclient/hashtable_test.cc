#include "fs/client/fileclient/cc/hashtable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor {
namespace fs {
namespace {

using StrTable = HashTable<const char *, int *, uint64_t (*)(const char *),
                           bool (*)(const char *, const char *)>;
using IdTable = HashTable<int, const char *, uint64_t (*)(int), bool (*)(int, int)>;

TEST(NameHash, KnownValuesAndFold) {
  // MurmurHash64A with seed 0x7fffffff worked through step by step in 64-bit
  // modular arithmetic; then the fold: top byte ^= bottom byte, bottom = 0.
  // "": h = e7444d37242fd8e3 -> top e7 ^ e3 = 04.
  const struct {
    const char *s;
    uint64_t want;
  } cases[] = {
      {"", 0x04444d37242fd800ull},
      {"a", 0x34c977fe96f7f800ull},                       // tail only
      {"12345678", 0x6e4fe58a8e1c0f00ull},                // one whole word, no tail
      {"/quor/my.cluster/user", 0xcfd746aaaed0f100ull},   // two words and a tail
      {"/a/b/c/d/e/f/g/h/i", 0x17caff8ac006a800ull},
  };
  for (const auto &c : cases) EXPECT_EQ(NameHash(c.s), c.want) << '"' << c.s << '"';
  for (int i = 0; i < 2000; ++i) {
    std::string p = "/path/" + std::to_string(i * 7919);
    uint64_t h = NameHash(p.c_str());
    EXPECT_NE(h, 0u);
    EXPECT_EQ(h & 0xff, 0u) << p;
  }
}

TEST(HashTable, DuplicatesRemoveAndLookupOrder) {
  StrTable t(513, NameHash, eqstr);
  int a = 1, b = 2, c = 3;
  std::string key1 = "/x/y", key2 = "/x/y";  // equal keys, different storage
  EXPECT_EQ(t.Lookup("/x/y"), nullptr);
  t.Remove("/x/y");  // absent: nothing happens
  ASSERT_TRUE(t.Insert(key1.c_str(), &a));
  ASSERT_TRUE(t.Insert(key2.c_str(), &b));
  ASSERT_TRUE(t.Insert("/other", &c));
  EXPECT_EQ(t.Lookup("/x/y"), &b);  // newest first
  t.Remove("/x/y");
  EXPECT_EQ(t.Lookup("/x/y"), &a);
  t.Remove("/x/y");
  EXPECT_EQ(t.Lookup("/x/y"), nullptr);
  EXPECT_EQ(t.Lookup("/other"), &c);
  EXPECT_EQ(t.Hash("/other"), static_cast<uint32_t>(NameHash("/other") % 513));
}

TEST(HashTable, OneBucketChainsAndDestructionLeavesValues) {
  // A single bucket puts every key on one chain: removal in the middle and
  // at the ends must keep the others reachable.
  std::vector<std::string> keys = {"k0", "k1", "k2", "k3", "k4"};
  std::vector<int> vals = {10, 11, 12, 13, 14};
  {
    StrTable t(1, NameHash, eqstr);
    for (size_t i = 0; i < keys.size(); ++i) t.Insert(keys[i].c_str(), &vals[i]);
    for (const char *gone : {"k2", "k4", "k0"}) t.Remove(gone);
    EXPECT_EQ(t.Lookup("k1"), &vals[1]);
    EXPECT_EQ(t.Lookup("k3"), &vals[3]);
    for (const char *gone : {"k0", "k2", "k4"}) EXPECT_EQ(t.Lookup(gone), nullptr);
  }
  // The table is gone; values and keys are still their owners'.
  EXPECT_EQ(vals[1], 11);
  EXPECT_EQ(keys[3], "k3");
}

TEST(HashTable, IntHashesPlaceIdsInTheirBuckets) {
  IdTable schema(7, IntHash, eqint);
  const struct {
    int id;
    uint32_t bucket;
  } cases[] = {{0, 0}, {6, 6}, {7, 0}, {23, 2}, {1000000, 1000000 % 7}};
  for (const auto &c : cases) EXPECT_EQ(schema.Hash(c.id), c.bucket) << c.id;
  // Negative ids widen with their sign: -1 is 2^64 - 1, which is 1 mod 7.
  EXPECT_EQ(schema.Hash(-1), 1u);

  // The bindings' form keeps ids modulo 513 with the sign of the id.
  EXPECT_EQ(IntHashMod513(514), 1u);
  EXPECT_EQ(IntHashMod513(-514), static_cast<uint64_t>(-1));
  IdTable names(513, IntHashMod513, eqint);
  names.Insert(5, "five");
  names.Insert(518, "518");  // same bucket as 5
  EXPECT_EQ(names.Hash(5), names.Hash(518));
  EXPECT_STREQ(names.Lookup(5), "five");
  EXPECT_STREQ(names.Lookup(518), "518");
  EXPECT_EQ(names.Lookup(1031), nullptr);
}

}  // namespace
}  // namespace fs
}  // namespace quor
