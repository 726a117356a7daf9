// The bytes of the test cluster's files: one record per 8 KiB page of each
// fid, raw or compressed as it was received, and the chunk fids of every
// file. Plain records behind one mutex; it knows nothing of the wire.
#pragma once

#include <cstdint>
#include <map>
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

// The blocks and chunk fids of all files. Ownership: copies out. Threading:
// any thread (one internal mutex, a leaf lock). The namespace keeps the file
// sizes; this store only the bytes.
class FileStore {
 public:
  FileStore() = default;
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
  // Calls `f` with the stored block (null when none) under the store's lock:
  // `f` must not call back into the store.
  template <typename F>
  void VisitBlock(const Fid &fid, uint64_t page, F f) const {
    std::lock_guard<std::mutex> g(mu_);
    const StoredBlock *found = nullptr;
    auto it = blocks_.find(KeyOf(fid));
    if (it != blocks_.end()) {
      auto b = it->second.find(page);
      if (b != it->second.end()) found = &b->second;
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
  void DropFidLocked(const Key &k, uint64_t fromPage, uint32_t zeroFrom);

  mutable std::mutex mu_;
  std::map<Key, std::map<uint64_t, StoredBlock>> blocks_;
  std::map<Key, std::map<uint64_t, Fid>> chunks_;                   // by primary
  std::map<Key, std::pair<Fid, uint64_t>> owners_;                  // chunk fid -> (primary, index)
  std::map<uint32_t, uint32_t> chunkContainers_;                   // primary's cid -> chunk cid
  std::map<uint32_t, uint32_t> nextCinum_;
  uint32_t nextUniq_ = 1;
};

}  // namespace testcluster
}  // namespace quor
