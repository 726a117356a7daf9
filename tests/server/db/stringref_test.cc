// StringRef order and copies.
#include "fs/server/db/stringref.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/server/db/arena.h"

namespace quor {
namespace fs {
namespace {

StringRef S(const std::string &s) { return StringRef(s.data(), s.size()); }

TEST(StringRef, OrderIsUnsignedBytesShorterFirst) {
  struct Case {
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {std::string("a\0", 2), "a", 1},  // a longer key with an equal prefix sorts after
      {std::string("a\0", 2), "b", -1},
      {"", "a", -1},                     // the empty key is the smallest
      {"", std::string("\0", 1), -1},
      {"", "", 0},
      {"\xff", "\x7f", 1},               // bytes are unsigned
      {"\x80", "z", 1},
      {"abc", "abd", -1},
      {"abc", "abc", 0},
      {"abcd", "abc", 1},
  };
  for (const Case &c : cases) {
    int r = S(c.a).Compare(S(c.b));
    int sign = (r > 0) - (r < 0);
    EXPECT_EQ(c.sign, sign) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(-c.sign, (S(c.b).Compare(S(c.a)) > 0) - (S(c.b).Compare(S(c.a)) < 0));
    EXPECT_EQ(c.sign == 0, S(c.a) == S(c.b));
    EXPECT_EQ(c.sign < 0, S(c.a) < S(c.b));
  }
  // An empty key may have a null pointer and still compares.
  EXPECT_EQ(0, StringRef().Compare(StringRef("", 0)));
}

TEST(StringRef, CopyMem) {
  Arena arena;
  const std::string src("k\0ey", 4);
  StringRef inArena;
  inArena.CopyMem(S(src), &arena);
  EXPECT_EQ(src, inArena.ToString());
  EXPECT_NE(src.data(), inArena.data());
  EXPECT_EQ(4096u, arena.MemoryUsage());
  EXPECT_EQ(4092u, arena.BytesLeftInBlock());  // unaligned, 4 bytes

  StringRef onHeap;
  onHeap.CopyMem(S(src), nullptr);
  EXPECT_EQ(src, onHeap.ToString());
  onHeap.FreeHeapCopy();
  EXPECT_TRUE(onHeap.empty());

  // An empty source allocates nothing and gives the empty reference.
  StringRef e(src.data(), 4);
  e.CopyMem(StringRef(), &arena);
  EXPECT_EQ(nullptr, e.data());
  EXPECT_EQ(0u, e.size());
  EXPECT_EQ(4092u, arena.BytesLeftInBlock());
}

}  // namespace
}  // namespace fs
}  // namespace quor
