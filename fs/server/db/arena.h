// Block allocator for short-lived memory of gets, scans, caches, tree nodes
// and spills: hands out memory from 4096-byte blocks by moving a pointer
// (requests above 1024 bytes get a block of their own) and frees it all at once
// when the arena is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quor {
namespace fs {

// Arena kinds and the process-wide accounting by kind.
struct ArenaDbg {
  enum Id {
    TagMisc = 0,
    TagPut = 1,
    TagLogWriter = 2,
    TagMemIndex = 3,
    TagBucketRec = 4,
    TagSpill = 5,
    TagPrefetchScanner = 6,
    TagColSet = 7,
    TagMax = 8,  // the count; a destroyed arena carries it
  };
  static const char *const Names[TagMax + 1];
  // Off unless a debugging build turns it on; counters change only while on.
  static bool MemDebugEnabled;
  static std::atomic<int64_t> AllocCnt[TagMax];      // live arenas
  static std::atomic<int64_t> AllocByteCnt[TagMax];  // bytes in their blocks
};

// Ownership: memory handed out belongs to the arena and stays valid until the
// arena is destroyed; nothing is freed earlier. Threading: one thread at a
// time (only the accounting counters are shared, updated atomically).
// Failure: memory exhaustion follows the process's allocation failure.
class Arena {
 public:
  static constexpr size_t kBlockSize = 4096;
  static constexpr size_t kOwnBlockAbove = 1024;

  struct Block {
    char *addr;
    int len;
    Block *prev;
  };

  Arena() : Arena(ArenaDbg::TagMisc) {}
  explicit Arena(int tag) { ArenaCmn(tag); }
  ~Arena();
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;

  // Memory for `bytes` bytes, not aligned. A request for 0 bytes is served
  // as one of 1 byte, so the result is always usable and distinct.
  char *Allocate(size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (bytes <= allocBytesLeft_) {
      char *result = allocPtr_;
      allocPtr_ += bytes;
      allocBytesLeft_ -= bytes;
      return result;
    }
    return AllocateFallback(bytes);
  }
  // Memory for `bytes` bytes aligned to 8 (0 is served as 1).
  char *AllocateAligned(size_t bytes);

  // Moves every block of `from` into this arena: memory handed out by
  // `from` stays valid and now lives as long as this arena; `from` is left
  // empty and usable. Both arenas must be idle (one thread).
  void TakeBlocks(Arena *from);
  size_t MemoryUsage() const { return blocksMemSz_; }
  int Tag() const { return tag_; }
  // The first block in the list (newest first), for inspection.
  const Block *Blocks() const { return blocks_; }
  size_t BytesLeftInBlock() const { return allocBytesLeft_; }

 private:
  void ArenaCmn(int tag);
  char *AllocateFallback(size_t bytes);
  char *AllocateNewBlock(size_t size);

  Block *blocks_ = nullptr;
  int tag_ = ArenaDbg::TagMisc;
  size_t blocksMemSz_ = 0;
  char *allocPtr_ = nullptr;
  size_t allocBytesLeft_ = 0;
};

}  // namespace fs
}  // namespace quor
