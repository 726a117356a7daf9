/*
 * Keeps file pages in memory, raw or compressed as they arrived, and the tables that tie files to
 * their chunk fids. Pages are spread over shards picked by fid, each with its own mutex, while the
 * chunk tables share mu_. Truncate takes a shard's mutex through DropFid while holding mu_, and
 * page changes take the pool's mutex under a shard's, so locks must be taken in the order mu_,
 * shard, pool. Page contents are replaced through SetPageLocked; partial writes and cuts first
 * turn the page raw and then edit it in place.
 */
#include "testcluster/filestore.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testcluster/blockcodec.h"

namespace quor {
namespace testcluster {

// Page-sized slots carved from large slabs; a freed slot goes back to the
// free list and the slabs stay until the store goes. Threading: its own
// mutex, a leaf.
class FileStore::SlotPool {
 public:
  // 2 MiB, which gives 256 slots of 8 KiB.
  static constexpr size_t kSlabBytes = size_t(2) << 20;
  SlotPool() = default;
  SlotPool(const SlotPool &) = delete;
  SlotPool &operator=(const SlotPool &) = delete;
  ~SlotPool() {
    for (void *s : slabs_) munmap(s, kSlabBytes);
  }
  // Returns null only when no slab can be mapped and no slot is free; SetPageLocked then puts the
  // page on the heap. A slot that was used before still holds its old bytes.
  char *Get() {
    std::unique_lock<std::mutex> g(mu_);
    if (free_.empty()) {
      // Mapped with its pages in place, outside the lock: one call instead
      // of a page fault for every 4 KiB a write first touches.
      g.unlock();
      void *slab = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      g.lock();
      if (slab == MAP_FAILED) {
        // Another thread may have returned slots or added a slab while the lock was released, so a
        // failed mapping is not yet the end.
        if (free_.empty()) return nullptr;
      } else {
        slabs_.push_back(slab);
        char *base = static_cast<char *>(slab);
        // Pushed from the highest address down, so that taking from the back hands out the slab
        // from its start.
        for (size_t off = kSlabBytes; off > 0; off -= kBlockSize) free_.push_back(base + off - kBlockSize);
      }
    }
    char *s = free_.back();
    free_.pop_back();
    return s;
  }
  void Put(char *slot) {
    std::lock_guard<std::mutex> g(mu_);
    free_.push_back(slot);
  }

 private:
  std::mutex mu_;
  std::vector<void *> slabs_;
  std::vector<char *> free_;
};

FileStore::FileStore() : pool_(new SlotPool()) {}

FileStore::~FileStore() {
  // The slabs go with the pool; the pages need no other freeing.
  for (Shard &sh : shards_) sh.blocks.clear();
}

// Returns an empty fid when the file has no such chunk; FileBytes recognises it by cid 0.
Fid FileStore::ChunkFid(const Fid &primary, uint64_t index) const {
  std::lock_guard<std::mutex> g(mu_);
  auto f = chunks_.find(KeyOf(primary));
  if (f == chunks_.end()) return Fid();
  auto c = f->second.find(index);
  return c == f->second.end() ? Fid() : c->second;
}

Fid FileStore::AllocateChunk(const Fid &primary, uint64_t index, uint32_t chunkCid) {
  std::lock_guard<std::mutex> g(mu_);
  auto &m = chunks_[KeyOf(primary)];
  auto c = m.find(index);
  if (c != m.end()) return c->second;
  uint32_t &cinum = nextCinum_[chunkCid];
  // Numbering starts at 256 in each chunk container; a new map entry is 0, which marks a container
  // not used yet.
  if (cinum == 0) cinum = 256;
  Fid f{chunkCid, cinum++, nextUniq_++};
  m[index] = f;
  // The reverse of chunks_, used by ChunkOwner. The two must change together under mu_, or a
  // dropped chunk would still resolve to its file.
  owners_[KeyOf(f)] = {primary, index};
  return f;
}

bool FileStore::ChunkOwner(const Fid &chunk, Fid *primary, uint64_t *index) const {
  std::lock_guard<std::mutex> g(mu_);
  auto o = owners_.find(KeyOf(chunk));
  if (o == owners_.end()) return false;
  *primary = o->second.first;
  *index = o->second.second;
  return true;
}

uint32_t FileStore::ChunkContainer(uint32_t cid) const {
  std::lock_guard<std::mutex> g(mu_);
  auto c = chunkContainers_.find(cid);
  return c == chunkContainers_.end() ? 0 : c->second;
}

void FileStore::SetChunkContainer(uint32_t cid, uint32_t chunkCid) {
  std::lock_guard<std::mutex> g(mu_);
  chunkContainers_[cid] = chunkCid;
}

void FileStore::FreePageLocked(Page *p) {
  if (p->slot) pool_->Put(p->slot);
  p->slot = nullptr;
  // Swapping with an empty string gives the heap memory back, which clear() need not do.
  std::string().swap(p->big);
  p->size = 0;
}

// Replaces a page's contents. Afterwards the bytes are either in the slot or in `big`, not both,
// which is what lets other code pick the buffer by testing the slot.
void FileStore::SetPageLocked(Page *p, bool compressed, uint32_t type, const char *data, size_t size) {
  if (size <= kBlockSize) {
    if (!p->slot) p->slot = pool_->Get();
    std::string().swap(p->big);
  }
  if (size <= kBlockSize && p->slot) {
    // The source may overlap the slot, hence memmove and not memcpy.
    if (data != p->slot) std::memmove(p->slot, data, size);
  } else {
    // Larger than a page (or no slab to be had): on the heap.
    std::string bytes(data, size);
    // The bytes were copied first because `data` may point into this slot, which another thread
    // can take as soon as it is back in the pool.
    if (p->slot) pool_->Put(p->slot);
    p->slot = nullptr;
    p->big.swap(bytes);
  }
  p->compressed = compressed;
  p->compressorType = compressed ? type : 0;
  p->size = uint32_t(size);
}

void FileStore::MakeRawLocked(Page *p) {
  if (!p->compressed) return;
  // Inflated into a separate buffer, since the packed source sits in the page being replaced. A
  // block that does not inflate becomes zeros.
  std::string raw(kBlockSize, '\0');
  BlockView v = p->View();
  if (InflateBlock(p->compressorType, reinterpret_cast<const uint8_t *>(v.data), v.size,
                   reinterpret_cast<uint8_t *>(&raw[0])) != 0)
    raw.assign(kBlockSize, '\0');
  SetPageLocked(p, false, 0, raw.data(), raw.size());
}

bool FileStore::GetBlock(const Fid &fid, uint64_t page, StoredBlock *out) const {
  bool found = false;
  VisitBlock(fid, page, [&](const BlockView *v) {
    if (!v) return;
    found = true;
    out->compressed = v->compressed;
    out->compressorType = v->compressorType;
    out->bytes.assign(v->data, v->size);
  });
  return found;
}

void FileStore::PutBlock(const Fid &fid, uint64_t page, StoredBlock b) {
  Shard &sh = ShardOf(fid);
  std::lock_guard<std::mutex> g(sh.mu);
  SetPageLocked(&sh.blocks[KeyOf(fid)][page], b.compressed, b.compressorType, b.bytes.data(), b.bytes.size());
}

void FileStore::WriteBlocks(const Fid &fid, const BlockWrite *blocks, size_t n) {
  if (n == 0) return;
  Shard &sh = ShardOf(fid);
  std::lock_guard<std::mutex> g(sh.mu);
  Pages &pages = sh.blocks[KeyOf(fid)];
  for (size_t k = 0; k < n; ++k) {
    const BlockWrite &w = blocks[k];
    auto ins = pages.try_emplace(w.page);
    Page &p = ins.first->second;
    // These replace the whole page, so its old contents need not be inflated or kept.
    if (w.compressed || (w.inPage == 0 && w.size == kBlockSize)) {
      SetPageLocked(&p, w.compressed, w.compressorType, w.data, w.size);
      continue;
    }
    // Part of a page: merged into what the page holds (zeros where nothing is).
    if (ins.second) {
      std::string zeros(kBlockSize, '\0');
      SetPageLocked(&p, false, 0, zeros.data(), zeros.size());
    } else {
      MakeRawLocked(&p);
    }
    char *raw = p.slot ? p.slot : &p.big[0];
    // The caller keeps inPage + size within the page, as Write's check on raw blocks does.
    std::memcpy(raw + w.inPage, w.data, w.size);
  }
}

// Drops the pages from fromPage on. A nonzero zeroFrom keeps that many bytes of fromPage itself:
// cutting at 20000 means page 2 with zeroFrom 3616, and removal starts at page 3.
void FileStore::DropFid(const Fid &f, uint64_t fromPage, uint32_t zeroFrom) {
  Shard &sh = ShardOf(f);
  std::lock_guard<std::mutex> g(sh.mu);
  auto it = sh.blocks.find(KeyOf(f));
  if (it == sh.blocks.end()) return;
  Pages &pages = it->second;
  if (zeroFrom > 0) {
    // The page that holds the new end keeps its head, zeros after it.
    auto b = pages.find(fromPage);
    if (b != pages.end()) {
      Page &p = b->second;
      // Packed bytes cannot be cut at a page offset, so the page is made raw first.
      MakeRawLocked(&p);
      char *raw = p.slot ? p.slot : &p.big[0];
      std::memset(raw + zeroFrom, 0, kBlockSize - zeroFrom);
    }
    ++fromPage;
  }
  for (auto b = pages.lower_bound(fromPage); b != pages.end(); b = pages.erase(b)) FreePageLocked(&b->second);
  if (pages.empty()) sh.blocks.erase(it);
}

void FileStore::Truncate(const Fid &primary, uint64_t size, uint64_t chunkSize) {
  std::lock_guard<std::mutex> g(mu_);
  const uint64_t kPrimaryEnd = 65536;
  // The primary fid: file offsets [0, 64 KiB), or everything without chunks.
  uint64_t primaryKeep = chunkSize == 0 ? size : std::min(size, kPrimaryEnd);
  // A chunked file cut at 64 KiB or beyond keeps its primary pages whole, so there is nothing to
  // drop.
  if (chunkSize == 0 || size < kPrimaryEnd) DropFid(primary, primaryKeep / kBlockSize, uint32_t(primaryKeep % kBlockSize));
  auto c = chunks_.find(KeyOf(primary));
  if (c == chunks_.end()) return;
  auto &m = c->second;
  for (auto it = m.begin(); it != m.end();) {
    uint64_t start = chunkSize == 0 ? 0 : it->first * chunkSize;
    // Chunks that start at or past the new end go, fid and all. With 1 MiB chunks and a size of
    // 1.5 MiB, chunk 0 stays whole, chunk 1 keeps 524288 bytes and chunk 2 is removed.
    if (size == 0 || chunkSize == 0 || start >= size) {
      DropFid(it->second, 0, 0);
      owners_.erase(KeyOf(it->second));
      it = m.erase(it);
      continue;
    }
    if (size < start + chunkSize) {
      uint64_t keep = size - start;
      DropFid(it->second, keep / kBlockSize, uint32_t(keep % kBlockSize));
    }
    ++it;
  }
  if (m.empty()) chunks_.erase(c);
}

void FileStore::Forget(const Fid &primary) {
  // With both arguments zero, Truncate drops the primary fid from page 0 and removes every chunk.
  Truncate(primary, 0, 0);
}

// Counts bytes as stored, so a packed page adds its packed size. Shards are locked one after
// another, so during writes the sum is not a snapshot of one moment.
uint64_t FileStore::StoredBytes() const {
  uint64_t n = 0;
  for (const Shard &sh : shards_) {
    std::lock_guard<std::mutex> g(sh.mu);
    for (const auto &f : sh.blocks)
      for (const auto &b : f.second) n += b.second.size;
  }
  return n;
}

}  // namespace testcluster
}  // namespace quor
