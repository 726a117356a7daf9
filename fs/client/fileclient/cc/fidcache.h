// The client's path-to-fid cache: remembers for 3 seconds after its last use
// the fid a full path resolved to, at most 512 paths, least recently used
// evicted first, so repeated opens and lookups skip the server's path walk.
#pragma once

#include <cstdint>
#include <mutex>

#include "fs/client/fileclient/cc/hashtable.h"
#include "fs/proto/common.pb.h"

namespace quor {
namespace fs {

// What the cache needs of its owning client: a purge drops the inode of
// every purged fid, unless the inode is still referenced. Called with the
// cache mutex held (the cache mutex comes before the inode-table mutex).
class FidCacheClient {
 public:
  virtual ~FidCacheClient() = default;
  virtual void InvalidateInode(const FidMsg &fid) = 0;
};

// One cached path.
struct FidEntry {
  FidMsg fid_;
  FidEntry *next_ = nullptr;  // towards the least recently used end; free-list link
  FidEntry *prev_ = nullptr;  // towards the most recently used end
  char *path_ = nullptr;      // owned copy; also the key in the table
  uint64_t lastTouched_ = 0;  // seconds: made or last used
};

using FidTable = HashTable<const char *, FidEntry *, uint64_t (*)(const char *),
                           bool (*)(const char *, const char *)>;

// Threading: every public operation takes fidcacheMutex_, which is never
// held across an RPC; the only lock taken inside it is the client's
// inode-table mutex (through FidCacheClient). No operation fails: misses,
// stale entries and a switched-off cache all report a miss.
class FidCache {
 public:
  static constexpr int kMaxEntries = 512;
  static constexpr int kBuckets = 513;
  static constexpr uint64_t kFreshSeconds = 3;

  FidCache() = default;
  ~FidCache();
  FidCache(const FidCache &) = delete;
  FidCache &operator=(const FidCache &) = delete;

  // Called once by the owning client. With `noNameCache` the cache is off:
  // lookups miss and nothing is stored. `client` (not owned, may be null)
  // outlives the cache.
  void Init(FidCacheClient *client, bool noNameCache);

  // True with *fid set when the path is cached and fresh (the hit refreshes
  // it); a stale entry is dropped and gives false.
  bool GetFidFromCache(const char *path, FidMsg *fid);
  // Caches path -> fid, replacing any entry of the path (a fresh entry with
  // the same fid is only refreshed); evicts the least recently used entry
  // beyond 512.
  void CreateFidCacheEntry(const char *path, const FidMsg &fid);
  // Drops the path's entry. True, with *fid (when not null) set, when the
  // entry was still fresh; false for a miss or a stale entry.
  bool DeleteFidCacheEntry(const char *path, FidMsg *fid);
  // Drops every entry whose path begins with one of the n paths (a plain
  // character prefix; "" matches all), fresh or not, and invalidates the
  // inode of each dropped fid.
  void PurgeFidCacheEntries(int n, const char *const *paths);

  // Number of cached entries (for tests and statistics).
  int Size();

 private:
  static uint64_t Now();
  static bool Fresh(const FidEntry *e, uint64_t now) { return now < e->lastTouched_ + kFreshSeconds; }
  static bool SameFid(const FidMsg &a, const FidMsg &b) {
    return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
  }
  // REQUIRES: fidcacheMutex_ held.
  void Unlink(FidEntry *e);
  void PushFront(FidEntry *e);
  void DeleteEntry(FidEntry *e);
  void UpdateLRU();

  FidEntry *head_ = nullptr;
  FidEntry *tail_ = nullptr;
  FidEntry *availFidEntries_ = nullptr;
  std::mutex fidcacheMutex_;
  int32_t lruItems_ = 0;
  bool dontCache_ = true;  // until Init
  FidTable *fidtable_ = nullptr;
  FidCacheClient *client_ = nullptr;
};

}  // namespace fs
}  // namespace quor
