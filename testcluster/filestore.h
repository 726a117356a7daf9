// The bytes of the test cluster's files: one record per 8 KiB page of each
// fid, raw or compressed as it was received, and the chunk fids of every
// file. Plain records behind one mutex; it knows nothing of the wire.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "testcluster/namespace.h"

namespace quor {
namespace testcluster {

// One page of a fid as stored: a raw page is always kBlockSize bytes (zeros
// where nothing was written); a compressed one holds the compressed bytes.
struct StoredBlock {
  bool compressed = false;
  uint32_t compressorType = 0;  // of a compressed block: 0/1 LZF, 2 LZ4, 3 zlib
  std::string bytes;
};

// A stored block as the store lends it out: valid only inside the visit.
struct BlockView {
  bool compressed = false;
  uint32_t compressorType = 0;
  const char *data = nullptr;
  size_t size = 0;
};

// One block a write brings: `size` bytes at `inPage` of page `page`. A raw
// block shorter than a page is merged into what the page holds; a
// compressed one (inPage 0) replaces the page.
struct BlockWrite {
  uint64_t page = 0;
  uint32_t inPage = 0;
  bool compressed = false;
  uint32_t compressorType = 0;
  const char *data = nullptr;
  size_t size = 0;
};

// The blocks and chunk fids of all files. Ownership: copies out. Threading:
// any thread. The chunk records are under one mutex; the blocks are spread
// over shards by fid, each with its own mutex (taken after the chunk
// mutex, never two shards at once); pages live in slots of large slabs that
// are recycled, not freed, so a write does not grow the heap or fault in
// pages once the store has held as much. The namespace keeps the file sizes;
// this store only the bytes.
class FileStore {
 public:
  FileStore();
  ~FileStore();
  FileStore(const FileStore &) = delete;
  FileStore &operator=(const FileStore &) = delete;

  // The fid of chunk `index` of file `primary`, cid 0 when never allocated.
  Fid ChunkFid(const Fid &primary, uint64_t index) const;
  // The chunk fid of (primary, index), made in container `chunkCid` when the
  // chunk has none yet.
  Fid AllocateChunk(const Fid &primary, uint64_t index, uint32_t chunkCid);
  // Which file and chunk a chunk fid belongs to; false for any other fid
  // (also for the chunk fids a truncate dropped).
  bool ChunkOwner(const Fid &chunk, Fid *primary, uint64_t *index) const;

  // The container new chunks of files in container `cid` go to; 0 none yet.
  uint32_t ChunkContainer(uint32_t cid) const;
  void SetChunkContainer(uint32_t cid, uint32_t chunkCid);

  bool GetBlock(const Fid &fid, uint64_t page, StoredBlock *out) const;
  void PutBlock(const Fid &fid, uint64_t page, StoredBlock b);
  // Applies the blocks of one write to `fid` in order, as one step for
  // readers of the fid. A stored compressed page that a merge meets and
  // that does not inflate counts as zeros.
  void WriteBlocks(const Fid &fid, const BlockWrite *blocks, size_t n);
  // Calls `f` with the stored block (null when none) under the fid's shard
  // lock: `f` must not call back into the store.
  template <typename F>
  void VisitBlock(const Fid &fid, uint64_t page, F f) const {
    const Shard &sh = ShardOf(fid);
    std::lock_guard<std::mutex> g(sh.mu);
    BlockView v;
    const BlockView *found = nullptr;
    auto it = sh.blocks.find(KeyOf(fid));
    if (it != sh.blocks.end()) {
      auto b = it->second.find(page);
      if (b != it->second.end()) {
        v = b->second.View();
        found = &v;
      }
    }
    f(found);
  }
  // The file now ends at `size`: its blocks beyond are dropped, the tail of
  // the last page is zeroed, and chunks that start at or beyond `size` are
  // dropped with their fids (which then name nothing). Size 0 drops every
  // chunk. `chunkSize` 0: all data is in the primary fid.
  void Truncate(const Fid &primary, uint64_t size, uint64_t chunkSize);
  // Drops everything of a removed file.
  void Forget(const Fid &primary);

  // Stored bytes (compressed blocks as stored), for tests of memory use.
  uint64_t StoredBytes() const;

 private:
  using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
  static Key KeyOf(const Fid &f) { return Key(f.cid, f.cinum, f.uniq); }

  class SlotPool;
  // One stored page: its bytes in a pool slot, or (a compressed block
  // larger than a page) on the heap.
  struct Page {
    bool compressed = false;
    uint32_t compressorType = 0;
    uint32_t size = 0;
    char *slot = nullptr;
    std::string big;
    BlockView View() const { return BlockView{compressed, compressorType, slot ? slot : big.data(), size}; }
  };
  using Pages = std::map<uint64_t, Page>;
  struct Shard {
    mutable std::mutex mu;
    std::map<Key, Pages> blocks;
  };
  static constexpr size_t kShards = 16;
  const Shard &ShardOf(const Fid &f) const { return shards_[ShardIndex(f)]; }
  Shard &ShardOf(const Fid &f) { return shards_[ShardIndex(f)]; }
  static size_t ShardIndex(const Fid &f) { return size_t((f.cid * 2654435761u) ^ (f.cinum * 40503u) ^ f.uniq) % kShards; }
  // Stores `size` bytes as the page (REQUIRES: its shard's lock).
  void SetPageLocked(Page *p, bool compressed, uint32_t type, const char *data, size_t size);
  void FreePageLocked(Page *p);
  // The page as raw bytes in a slot (inflating a compressed one; zeros when
  // it does not inflate). REQUIRES: its shard's lock.
  void MakeRawLocked(Page *p);
  void DropFid(const Fid &f, uint64_t fromPage, uint32_t zeroFrom);

  std::unique_ptr<SlotPool> pool_;
  Shard shards_[kShards];
  mutable std::mutex mu_;  // the chunk records below
  std::map<Key, std::map<uint64_t, Fid>> chunks_;                   // by primary
  std::map<Key, std::pair<Fid, uint64_t>> owners_;                  // chunk fid -> (primary, index)
  std::map<uint32_t, uint32_t> chunkContainers_;                   // primary's cid -> chunk cid
  std::map<uint32_t, uint32_t> nextCinum_;
  uint32_t nextUniq_ = 1;
};

}  // namespace testcluster
}  // namespace quor
