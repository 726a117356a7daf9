#include "testcluster/filestore.h"

#include <algorithm>
#include <cstring>

#include "testcluster/blockcodec.h"

namespace quor {
namespace testcluster {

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
  if (cinum == 0) cinum = 256;
  Fid f{chunkCid, cinum++, nextUniq_++};
  m[index] = f;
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

bool FileStore::GetBlock(const Fid &fid, uint64_t page, StoredBlock *out) const {
  std::lock_guard<std::mutex> g(mu_);
  auto f = blocks_.find(KeyOf(fid));
  if (f == blocks_.end()) return false;
  auto b = f->second.find(page);
  if (b == f->second.end()) return false;
  *out = b->second;
  return true;
}

void FileStore::PutBlock(const Fid &fid, uint64_t page, StoredBlock b) {
  std::lock_guard<std::mutex> g(mu_);
  blocks_[KeyOf(fid)][page] = std::move(b);
}

void FileStore::DropFidLocked(const Key &k, uint64_t fromPage, uint32_t zeroFrom) {
  auto f = blocks_.find(k);
  if (f == blocks_.end()) return;
  auto &pages = f->second;
  if (zeroFrom > 0) {
    // The page that holds the new end keeps its head, zeros after it.
    auto b = pages.find(fromPage);
    if (b != pages.end()) {
      StoredBlock &sb = b->second;
      if (sb.compressed) {
        std::string raw(kBlockSize, '\0');
        if (InflateBlock(sb.compressorType, reinterpret_cast<const uint8_t *>(sb.bytes.data()), sb.bytes.size(),
                         reinterpret_cast<uint8_t *>(&raw[0])) != 0)
          raw.assign(kBlockSize, '\0');
        sb.bytes = std::move(raw);
        sb.compressed = false;
        sb.compressorType = 0;
      }
      std::memset(&sb.bytes[zeroFrom], 0, kBlockSize - zeroFrom);
    }
    ++fromPage;
  }
  pages.erase(pages.lower_bound(fromPage), pages.end());
  if (pages.empty()) blocks_.erase(f);
}

void FileStore::Truncate(const Fid &primary, uint64_t size, uint64_t chunkSize) {
  std::lock_guard<std::mutex> g(mu_);
  const uint64_t kPrimaryEnd = 65536;
  // The primary fid: file offsets [0, 64 KiB), or everything without chunks.
  uint64_t primaryKeep = chunkSize == 0 ? size : std::min(size, kPrimaryEnd);
  if (chunkSize == 0 || size < kPrimaryEnd)
    DropFidLocked(KeyOf(primary), primaryKeep / kBlockSize, uint32_t(primaryKeep % kBlockSize));
  auto c = chunks_.find(KeyOf(primary));
  if (c == chunks_.end()) return;
  auto &m = c->second;
  for (auto it = m.begin(); it != m.end();) {
    uint64_t start = chunkSize == 0 ? 0 : it->first * chunkSize;
    if (size == 0 || chunkSize == 0 || start >= size) {
      blocks_.erase(KeyOf(it->second));
      owners_.erase(KeyOf(it->second));
      it = m.erase(it);
      continue;
    }
    if (size < start + chunkSize) {
      uint64_t keep = size - start;
      DropFidLocked(KeyOf(it->second), keep / kBlockSize, uint32_t(keep % kBlockSize));
    }
    ++it;
  }
  if (m.empty()) chunks_.erase(c);
}

void FileStore::Forget(const Fid &primary) {
  Truncate(primary, 0, 0);
}

uint64_t FileStore::StoredBytes() const {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t n = 0;
  for (const auto &f : blocks_)
    for (const auto &b : f.second) n += b.second.bytes.size();
  return n;
}

}  // namespace testcluster
}  // namespace quor
