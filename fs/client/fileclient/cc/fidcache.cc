/*
 * Maps path strings to fids through three structures over the same entries: a hash table for
 * lookup, a doubly linked list ordered by use for eviction, and a singly linked free list of spent
 * entries. An insertion takes an entry from the free list or the heap, indexes it and puts it at
 * the list's front; a hit moves it back there. Expiry, replacement, eviction and purges all end in
 * DeleteEntry, which recycles the entry. Nothing is stored until Init has run, and one mutex
 * guards the structures together.
 */
#include "fs/client/fileclient/cc/fidcache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "fs/common/clock.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

// Whole seconds, rounded down, so lifetimes vary by up to a second: an entry touched at 10.9 s is
// stamped 10, passes Fresh while the clock reads 12 and fails at 13.0 s, 2.1 s later.
uint64_t FidCache::Now() { return Clock::Get().MonotonicUs() / 1000000; }

void FidCache::Init(FidCacheClient *client, bool noNameCache) {
  if (noNameCache) {
    dontCache_ = true;
    return;
  }
  client_ = client;
  fidtable_ = new FidTable(kBuckets, NameHash, eqstr);
  dontCache_ = false;
}

FidCache::~FidCache() {
  if (dontCache_) return;
  while (head_ != nullptr) DeleteEntry(head_);
  // The loop above only moved entries to this list; here they are freed. The table goes last
  // because DeleteEntry still removes keys from it.
  while (availFidEntries_ != nullptr) {
    FidEntry *e = availFidEntries_;
    availFidEntries_ = e->next_;
    delete e;
  }
  delete fidtable_;
}

void FidCache::Unlink(FidEntry *e) {
  if (e->prev_ != nullptr) {
    e->prev_->next_ = e->next_;
  } else {
    head_ = e->next_;
  }
  if (e->next_ != nullptr) {
    e->next_->prev_ = e->prev_;
  } else {
    tail_ = e->prev_;
  }
  e->next_ = e->prev_ = nullptr;
}

void FidCache::PushFront(FidEntry *e) {
  e->prev_ = nullptr;
  e->next_ = head_;
  if (head_ != nullptr) head_->prev_ = e;
  head_ = e;
  if (tail_ == nullptr) tail_ = e;
}

void FidCache::DeleteEntry(FidEntry *e) {
  Unlink(e);
  // The table's key is this same path_ pointer, so its node must go before the string is freed.
  fidtable_->Remove(e->path_);
  --lruItems_;
  free(e->path_);
  e->path_ = nullptr;
  e->next_ = availFidEntries_;
  availFidEntries_ = e;
}

void FidCache::UpdateLRU() {
  // One entry per insertion keeps the count at the limit.
  if (lruItems_ > kMaxEntries && tail_ != nullptr) {
    GTRACE_DEBUG(FS_CLIENT_FILECLIENT_CC_FIDCACHE_CC, Module::Fidcache,
                 "LRU threshold crossed items = %llu limit = %llu ..removing fid (%llu, %llu)",
                 static_cast<unsigned long long>(lruItems_),
                 static_cast<unsigned long long>(kMaxEntries + 1),
                 static_cast<unsigned long long>(tail_->fid_.cid()),
                 static_cast<unsigned long long>(tail_->fid_.cinum()));
    DeleteEntry(tail_);
  }
}

bool FidCache::GetFidFromCache(const char *path, FidMsg *fid) {
  if (dontCache_) return false;
  std::lock_guard<std::mutex> g(fidcacheMutex_);
  FidEntry *e = fidtable_->Lookup(path);
  if (e == nullptr) return false;
  uint64_t now = Now();
  if (!Fresh(e, now)) {
    DeleteEntry(e);
    return false;
  }
  e->lastTouched_ = now;
  fid->CopyFrom(e->fid_);
  Unlink(e);
  PushFront(e);
  return true;
}

void FidCache::CreateFidCacheEntry(const char *path, const FidMsg &fid) {
  if (dontCache_) return;
  std::lock_guard<std::mutex> g(fidcacheMutex_);
  uint64_t now = Now();
  FidEntry *old = fidtable_->Lookup(path);
  if (old != nullptr) {
    if (Fresh(old, now) && SameFid(old->fid_, fid)) {
      old->lastTouched_ = now;
      return;
    }
    // Stale, or holding another fid. Dropping it first keeps one node per path, which the removal
    // by string equality in DeleteEntry relies on.
    DeleteEntry(old);
  }
  char *copy = strdup(path);
  if (copy == nullptr) return;  // out of memory: simply not cached
  FidEntry *e = availFidEntries_;
  if (e != nullptr) {
    availFidEntries_ = e->next_;
  } else if ((e = new (std::nothrow) FidEntry) == nullptr) {
    free(copy);
    return;
  }
  e->path_ = copy;
  e->fid_.CopyFrom(fid);
  e->lastTouched_ = now;
  // On failure the entry is not yet linked or counted, so it returns to the free list directly,
  // not through DeleteEntry.
  if (!fidtable_->Insert(e->path_, e)) {
    free(copy);
    e->path_ = nullptr;
    e->next_ = availFidEntries_;
    availFidEntries_ = e;
    return;
  }
  PushFront(e);
  ++lruItems_;
  UpdateLRU();
}

bool FidCache::DeleteFidCacheEntry(const char *path, FidMsg *fid) {
  if (dontCache_) return false;
  std::lock_guard<std::mutex> g(fidcacheMutex_);
  FidEntry *e = fidtable_->Lookup(path);
  if (e == nullptr) return false;
  bool fresh = Fresh(e, Now());
  if (fresh && fid != nullptr) fid->CopyFrom(e->fid_);
  DeleteEntry(e);
  return fresh;
}

void FidCache::PurgeFidCacheEntries(int n, const char *const *paths) {
  if (dontCache_ || n <= 0) return;
  std::lock_guard<std::mutex> g(fidcacheMutex_);
  FidEntry *e = head_;
  while (e != nullptr) {
    // Read before DeleteEntry, which reuses next_ for the free list.
    FidEntry *next = e->next_;
    for (int i = 0; i < n; ++i) {
      if (paths[i] != nullptr && strncmp(e->path_, paths[i], strlen(paths[i])) == 0) {
        FidMsg fid;
        fid.CopyFrom(e->fid_);
        DeleteEntry(e);
        if (client_ != nullptr) client_->InvalidateInode(fid);
        // The entry's path_ is now null, so it must not be compared with further prefixes.
        break;
      }
    }
    e = next;
  }
}

int FidCache::Size() {
  if (dontCache_) return 0;
  std::lock_guard<std::mutex> g(fidcacheMutex_);
  return lruItems_;
}

}  // namespace fs
}  // namespace quor
