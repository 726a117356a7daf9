// Arena block rules: small requests share 4096-byte blocks, requests above
// 1024 bytes get exact blocks and leave the current block's room in place.
#include "fs/server/db/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace quor {
namespace fs {
namespace {

// The block holding `p`, as its start address, or null.
const Arena::Block *BlockOf(const Arena &a, const char *p) {
  for (const Arena::Block *b = a.Blocks(); b != nullptr; b = b->prev) {
    if (p >= b->addr && p < b->addr + b->len) return b;
  }
  return nullptr;
}

TEST(Arena, BlockRules) {
  enum Kind { kPlain, kAligned };
  struct Step {
    const char *what;
    Kind kind;
    size_t bytes;
    int block;        // block number: a new number means a new block
    int blockLen;     // its size
    size_t offset;    // offset of the result in its block
    size_t leftAfter; // free room of the current block afterwards
  };
  const Step steps[] = {
      {"first request opens a 4096 block", kPlain, 3, 0, 4096, 0, 4093},
      {"aligned after 3 bytes starts at block + 8", kAligned, 8, 0, 4096, 8, 4080},
      {"a large request that fits comes from the block", kPlain, 3100, 0, 4096, 16, 980},
      {"1025 without room: an exact block, room kept", kPlain, 1025, 1, 1025, 0, 980},
      {"the kept room serves the next small request", kPlain, 5, 0, 4096, 3116, 975},
      {"aligned moves 3121 up to 3128", kAligned, 4, 0, 4096, 3128, 964},
      {"exactly the room left uses it up", kPlain, 964, 0, 4096, 3132, 0},
      {"then a new block opens", kPlain, 1, 2, 4096, 0, 4095},
      {"fills the new block", kPlain, 3100, 2, 4096, 1, 995},
      {"1024 without room takes a new 4096 block", kPlain, 1024, 3, 4096, 0, 3072},
      {"aligned large request that fits", kAligned, 1025, 3, 4096, 1024, 2047},
      {"aligned large request without room: exact block", kAligned, 3000, 4, 3000, 0, 2047},
      {"a request of 0 bytes is served as 1", kPlain, 0, 3, 4096, 2049, 2046},
  };
  Arena arena;
  std::map<int, const Arena::Block *> blocks;
  size_t total = 0;
  for (const Step &s : steps) {
    char *p = s.kind == kPlain ? arena.Allocate(s.bytes) : arena.AllocateAligned(s.bytes);
    ASSERT_NE(nullptr, p) << s.what;
    memset(p, 0xab, s.bytes);  // the sanitizers catch memory outside a block
    const Arena::Block *b = BlockOf(arena, p);
    ASSERT_NE(nullptr, b) << s.what;
    if (blocks.count(s.block) == 0) {
      EXPECT_EQ(arena.Blocks(), b) << s.what << ": a new block goes to the head of the list";
      for (auto &kv : blocks) EXPECT_NE(kv.second, b) << s.what;
      blocks[s.block] = b;
      total += static_cast<size_t>(s.blockLen);
    }
    EXPECT_EQ(blocks[s.block], b) << s.what;
    EXPECT_EQ(s.blockLen, b->len) << s.what;
    EXPECT_EQ(s.offset, static_cast<size_t>(p - b->addr)) << s.what;
    EXPECT_EQ(s.leftAfter, arena.BytesLeftInBlock()) << s.what;
    if (s.kind == kAligned) {
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8) << s.what;
    }
    EXPECT_EQ(total, arena.MemoryUsage()) << s.what;
  }
  size_t sum = 0;
  int count = 0;
  for (const Arena::Block *b = arena.Blocks(); b != nullptr; b = b->prev, count++) sum += size_t(b->len);
  EXPECT_EQ(5, count);
  EXPECT_EQ(arena.MemoryUsage(), sum);
}

TEST(Arena, EmptyArenaAndAccounting) {
  {
    Arena empty;
    EXPECT_EQ(0u, empty.MemoryUsage());
    EXPECT_EQ(nullptr, empty.Blocks());
    EXPECT_EQ(ArenaDbg::TagMisc, empty.Tag());
  }  // destroying an arena that never allocated passes its check

  ArenaDbg::MemDebugEnabled = true;
  int64_t arenas = ArenaDbg::AllocCnt[ArenaDbg::TagSpill].load();
  int64_t bytes = ArenaDbg::AllocByteCnt[ArenaDbg::TagSpill].load();
  {
    Arena a(ArenaDbg::TagSpill);
    EXPECT_EQ(ArenaDbg::TagSpill, a.Tag());
    a.Allocate(10);
    a.Allocate(5000);  // an exact block beside the 4096 one
    EXPECT_EQ(arenas + 1, ArenaDbg::AllocCnt[ArenaDbg::TagSpill].load());
    EXPECT_EQ(bytes + 4096 + 5000, ArenaDbg::AllocByteCnt[ArenaDbg::TagSpill].load());
  }
  EXPECT_EQ(arenas, ArenaDbg::AllocCnt[ArenaDbg::TagSpill].load());
  EXPECT_EQ(bytes, ArenaDbg::AllocByteCnt[ArenaDbg::TagSpill].load());
  ArenaDbg::MemDebugEnabled = false;
  EXPECT_STREQ("TagColSet", ArenaDbg::Names[ArenaDbg::TagColSet]);
  EXPECT_STREQ("TagMax", ArenaDbg::Names[ArenaDbg::TagMax]);
}

// Memory handed out stays valid and untouched by later allocations.
TEST(Arena, AllocationsNeverOverlap) {
  Arena arena;
  struct Piece {
    char *p;
    size_t n;
    unsigned char fill;
  };
  std::vector<Piece> pieces;
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; i++) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 1500;
    bool aligned = (seed & 1) != 0;
    char *p = aligned ? arena.AllocateAligned(n) : arena.Allocate(n);
    unsigned char fill = static_cast<unsigned char>(i);
    memset(p, fill, n);
    pieces.push_back({p, n, fill});
  }
  for (const Piece &pc : pieces) {
    for (size_t j = 0; j < pc.n; j++) ASSERT_EQ(pc.fill, static_cast<unsigned char>(pc.p[j]));
  }
}

// A request too large for any block is refused as fatal, also when the
// alignment gap added to it would wrap around and look small.
TEST(ArenaDeathTest, HugeAlignedRequestIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t huge[] = {size_t(-1) - 6, size_t(-1), size_t(1) << 31};
  for (size_t bytes : huge) {
    Arena arena;
    arena.Allocate(1);  // the pointer is now 7 bytes short of a multiple of 8
    EXPECT_DEATH(arena.AllocateAligned(bytes), "assertion failed") << bytes;
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor

namespace quor {
namespace fs {
namespace {

// Blocks taken from another arena keep their memory and bytes; the taker
// keeps serving small requests from its own current block; the giver is
// empty and still usable; the accounting moves with the blocks.
TEST(Arena, TakeBlocksMovesMemoryAndAccounting) {
  ArenaDbg::MemDebugEnabled = true;
  const int64_t miscBytes = ArenaDbg::AllocByteCnt[ArenaDbg::TagMisc].load();
  const int64_t spillBytes = ArenaDbg::AllocByteCnt[ArenaDbg::TagSpill].load();
  {
    Arena to;
    char *mine = to.Allocate(10);
    memset(mine, 'm', 10);
    const size_t leftBefore = to.BytesLeftInBlock();
    std::vector<std::pair<char *, size_t>> given;
    {
      Arena from(ArenaDbg::TagSpill);
      for (size_t n : {size_t(7), size_t(3000), size_t(100), size_t(5000)}) {
        char *p = from.Allocate(n);
        memset(p, int('a' + given.size()), n);
        given.emplace_back(p, n);
      }
      const size_t fromBytes = from.MemoryUsage();
      to.TakeBlocks(&from);
      EXPECT_EQ(to.MemoryUsage(), 4096 + fromBytes);
      EXPECT_EQ(from.MemoryUsage(), 0u);
      EXPECT_EQ(from.Blocks(), nullptr);
      EXPECT_EQ(ArenaDbg::AllocByteCnt[ArenaDbg::TagSpill].load(), spillBytes);
      EXPECT_EQ(ArenaDbg::AllocByteCnt[ArenaDbg::TagMisc].load(), miscBytes + int64_t(4096 + fromBytes));
      char *again = from.Allocate(20);  // still usable, its own block now
      memset(again, 'z', 20);
      to.TakeBlocks(&to);               // a no-op
      Arena empty;
      to.TakeBlocks(&empty);            // nothing to take
    }
    // The giver is gone; the taken memory is the taker's.
    for (size_t i = 0; i < given.size(); i++)
      EXPECT_EQ(std::string(given[i].first, given[i].second), std::string(given[i].second, char('a' + i)));
    EXPECT_EQ(to.BytesLeftInBlock(), leftBefore);
    char *next = to.Allocate(5);
    EXPECT_EQ(next, mine + 10) << "small requests still come from the taker's block";
    size_t sum = 0;
    for (const Arena::Block *b = to.Blocks(); b != nullptr; b = b->prev) sum += size_t(b->len);
    EXPECT_EQ(sum, to.MemoryUsage());
  }
  EXPECT_EQ(ArenaDbg::AllocByteCnt[ArenaDbg::TagMisc].load(), miscBytes);
  ArenaDbg::MemDebugEnabled = false;
}

}  // namespace
}  // namespace fs
}  // namespace quor
