// Arena block management and accounting.
#include "fs/server/db/arena.h"

#include <cstdio>
#include <cstdlib>

namespace quor {
namespace fs {

// Indexed by Id, so the order must follow the enum; the last entry names the tag of a destroyed
// arena.
const char *const ArenaDbg::Names[ArenaDbg::TagMax + 1] = {
    "TagMisc",  "TagPut",   "TagLogWriter",       "TagMemIndex", "TagBucketRec",
    "TagSpill", "TagPrefetchScanner", "TagColSet", "TagMax"};
bool ArenaDbg::MemDebugEnabled = false;
std::atomic<int64_t> ArenaDbg::AllocCnt[ArenaDbg::TagMax];
std::atomic<int64_t> ArenaDbg::AllocByteCnt[ArenaDbg::TagMax];

namespace {
// Internal invariants only: no outside input reaches these.
#define ARENA_CHECK(cond)                                                   \
  do {                                                                      \
    if (!(cond)) {                                                          \
      fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                              \
    }                                                                       \
  } while (0)

// Tags index the counter arrays, so a value outside 0..7 becomes TagMisc.
int ValidTag(int tag) { return tag >= 0 && tag < ArenaDbg::TagMax ? tag : ArenaDbg::TagMisc; }
}  // namespace

void Arena::ArenaCmn(int tag) {
  tag_ = ValidTag(tag);
  if (ArenaDbg::MemDebugEnabled) ArenaDbg::AllocCnt[tag_].fetch_add(1);
}

// Sums the block lengths before freeing anything, so a list that disagrees with blocksMemSz_ stops
// the process while its blocks are still intact.
Arena::~Arena() {
  size_t sum = 0;
  for (Block *b = blocks_; b != nullptr; b = b->prev) sum += static_cast<size_t>(b->len);
  ARENA_CHECK(sum == blocksMemSz_);
  size_t freedBytes = 0;
  Block *b = blocks_;
  while (b != nullptr) {
    // Read first, because b is deleted below.
    Block *prev = b->prev;
    freedBytes += static_cast<size_t>(b->len);
    delete[] b->addr;
    delete b;
    b = prev;
  }
  ARENA_CHECK(freedBytes == blocksMemSz_);
  if (ArenaDbg::MemDebugEnabled && tag_ < ArenaDbg::TagMax) {
    ArenaDbg::AllocCnt[tag_].fetch_sub(1);
    ArenaDbg::AllocByteCnt[tag_].fetch_sub(static_cast<int64_t>(blocksMemSz_));
  }
  blocks_ = nullptr;
  tag_ = ArenaDbg::TagMax;
}

// Splices the chain in without copying memory: A, B here and X, Y in `from` (newest first) become
// A, X, Y, B.
void Arena::TakeBlocks(Arena *from) {
  if (from == this || !from->blocks_) return;
  Block *oldest = from->blocks_;
  while (oldest->prev) oldest = oldest->prev;
  // Behind this arena's newest block, so its room for small requests stays.
  if (blocks_) {
    oldest->prev = blocks_->prev;
    blocks_->prev = from->blocks_;
  } else {
    // allocPtr_ stays null here, so the next request opens a new block and does not use room left
    // in the taken ones.
    blocks_ = from->blocks_;
  }
  blocksMemSz_ += from->blocksMemSz_;
  // Only bytes change kind; AllocCnt stays, since both arenas are still live.
  if (ArenaDbg::MemDebugEnabled && from->tag_ != tag_) {
    ArenaDbg::AllocByteCnt[from->tag_].fetch_sub(static_cast<int64_t>(from->blocksMemSz_));
    ArenaDbg::AllocByteCnt[tag_].fetch_add(static_cast<int64_t>(from->blocksMemSz_));
  }
  // The bump pointer must go too, or `from` would hand out room in a block that this arena will
  // free.
  from->blocks_ = nullptr;
  from->blocksMemSz_ = 0;
  from->allocPtr_ = nullptr;
  from->allocBytesLeft_ = 0;
}

// An allocPtr_ 5 past a multiple of 8 needs 3 bytes of slop, so 16 bytes use 19. With 18 left, 3
// <= 18 - 16 fails and the fallback serves the request.
char *Arena::AllocateAligned(size_t bytes) {
  if (bytes == 0) bytes = 1;
  constexpr size_t kAlign = 8;
  size_t mod = reinterpret_cast<uintptr_t>(allocPtr_) & (kAlign - 1);
  size_t slop = mod == 0 ? 0 : kAlign - mod;
  char *result;
  // Written so that a huge request cannot wrap the sum and pass.
  if (allocPtr_ != nullptr && bytes <= allocBytesLeft_ && slop <= allocBytesLeft_ - bytes) {
    result = allocPtr_ + slop;
    allocPtr_ += bytes + slop;
    allocBytesLeft_ -= bytes + slop;
  } else {
    result = AllocateFallback(bytes);  // new blocks are aligned
  }
  ARENA_CHECK((reinterpret_cast<uintptr_t>(result) & (kAlign - 1)) == 0);
  return result;
}

// A request of 1024 bytes opens a shared block and leaves 3072 bytes in it, giving up what
// remained in the old one; 1025 bytes get their own block.
char *Arena::AllocateFallback(size_t bytes) {
  // A block's length is an int.
  ARENA_CHECK(bytes < (1u << 31));
  if (bytes > kOwnBlockAbove) {
    // Large requests get an exact block; the current block keeps its room.
    return AllocateNewBlock(bytes);
  }
  allocPtr_ = AllocateNewBlock(kBlockSize);
  allocBytesLeft_ = kBlockSize;
  char *result = allocPtr_;
  allocPtr_ += bytes;
  allocBytesLeft_ -= bytes;
  return result;
}

// Leaves allocPtr_ alone, so a large block can head the list while small requests still come from
// an older one. The counters grow by the whole block, not by what is handed out.
char *Arena::AllocateNewBlock(size_t size) {
  // operator new[] returns memory aligned for any fundamental type.
  Block *b = new Block;
  b->addr = new char[size];
  b->len = static_cast<int>(size);
  b->prev = blocks_;
  blocks_ = b;
  blocksMemSz_ += size;
  if (ArenaDbg::MemDebugEnabled) ArenaDbg::AllocByteCnt[tag_].fetch_add(static_cast<int64_t>(size));
  return b->addr;
}

}  // namespace fs
}  // namespace quor
