// The tablet location cache: per-table range maps under the table locks and
// one process-wide LRU of cached entries with its free list.
#include <cassert>
#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/writequeue.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "fs/common/trace.h"

namespace quor {
namespace fs {

namespace {
// Finds the tablet that holds a key, first in the table's own range map and, on a miss, through an
// RPC whose answer is then cached. Callers receive deep copies, so a cached entry can be evicted
// or reused while a copy is still in use. The table lock guards the map, and one process-wide
// mutex guards the LRU and the free list that all tables share; where both are held, the table
// lock is taken first. A location that proved wrong is marked invalid and replaced by the next
// lookup.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_TABLETCACHE_CC;
}  // namespace

std::mutex TableSide::gTabletMtx_;
TabletEntry *TableSide::tabletsLRUHead_ = nullptr;
TabletEntry *TableSide::tabletsLRUTail_ = nullptr;
// Changed together with the list links, but atomic so that LruItems and the first test in
// UpdateLRU can read it without the mutex.
std::atomic<int> TableSide::lruItems_{0};
// Chained through next_, the same link the LRU uses, so an entry must leave the LRU before it is
// pushed here.
TabletEntry *TableSide::availTabletEntries_ = nullptr;

TableSide::TableSide(Inode *inode, const FidMsg &fid, const char *path)
    : inode_(inode), primaryFid_(fid), tableLock_(GetTBLock(fid)), fwl_(GetFWLock(fid)) {
  // A null path gives an empty name and a longer one is cut to 254 bytes. strncpy writes no
  // terminator when the path fills all 254, hence the explicit one below.
  strncpy(name_, path ? path : "", 254);
  name_[254] = '\0';
}

TableSide::~TableSide() { ResetTable(); }

int TableSide::LruItems() { return lruItems_.load(); }

// Caller holds gTabletMtx_. The entry must be unlinked, or its old neighbours would keep pointing
// at it.
void TableSide::AddToHead(TabletEntry **head, TabletEntry **tail, TabletEntry *te) {
  assert(!te->lru_);
  te->prev_ = nullptr;
  te->next_ = *head;
  if (*head) (*head)->prev_ = te;
  *head = te;
  if (!*tail) *tail = te;
  te->lru_ = true;
  lruItems_++;
}

// Does nothing for an unlinked entry, so callers may use it without checking first. A missing
// neighbour means te is at that end, so head or tail moves instead; for a sole entry both become
// null.
void TableSide::RemoveFromLRU(TabletEntry **head, TabletEntry **tail, TabletEntry *te) {
  if (!te->lru_) return;
  if (te->prev_) te->prev_->next_ = te->next_;
  else *head = te->next_;
  if (te->next_) te->next_->prev_ = te->prev_;
  else *tail = te->prev_;
  te->next_ = te->prev_ = nullptr;
  te->lru_ = false;
  lruItems_--;
}

TabletEntry *TableSide::AllocateTabletEntry() {
  {
    // The free list is read only under the mutex: other threads push onto it.
    std::lock_guard<std::mutex> g(gTabletMtx_);
    TabletEntry *te = availTabletEntries_;
    if (te) {
      // The link must be read before Reset, which clears next_.
      availTabletEntries_ = te->next_;
      assert(!te->used_);
      te->Reset();
      te->used_ = true;
      return te;
    }
  }
  TabletEntry *te = new TabletEntry();
  te->used_ = true;
  return te;
}

void TableSide::FreeTabletEntry(TabletEntry *te) {
  // Reset clears used_, so freeing an entry that is already on the free list has no effect;
  // pushing it twice would link the list to itself.
  if (!te->used_) return;
  te->Reset();
  te->next_ = availTabletEntries_;
  availTabletEntries_ = te;
}

void TableSide::RecycleTabletEntry(TabletEntry *te) {
  if (!te) return;
  std::lock_guard<std::mutex> g(gTabletMtx_);
  RemoveFromLRU(&tabletsLRUHead_, &tabletsLRUTail_, te);
  FreeTabletEntry(te);
}

// Caller holds the table lock. Pointer identity is checked because another entry may by now cover
// the same start key, and removing by range alone would drop that one. It must run before the
// entry is recycled, since recycling frees the keys used here.
bool TableSide::RemoveFromMapLocked(TabletEntry *te) {
  TabletEntry **cur = tabletmap_.Lookup(te->startKey_);
  if (!cur || *cur != te) return false;
  return tabletmap_.Remove(te->startKey_, te->endKey_) == 1;
}

// On a failed tablet lookup this function leaves *out alone; if the partition lookup for a cached
// hit fails, *out is already filled but the error is returned.
int TableSide::GetTabletEntry(QuorClient *client, const StringRef &key, TabletEntry *out, bool isIncrBL) {
  const uint64_t startMs = Clock::Get().MonotonicMs();
  int result = 0;
  bool filled = false;
  {
    std::unique_lock<std::mutex> g(*tableLock_);
    TabletEntry **found = tabletmap_.Lookup(key);
    if (found) {
      TabletEntry *te = *found;
      if (te->valid_) {
        {
          // Moving the entry to the head marks it as most recently used, so eviction from the tail
          // reaches it last.
          std::lock_guard<std::mutex> lg(gTabletMtx_);
          RemoveFromLRU(&tabletsLRUHead_, &tabletsLRUTail_, te);
          AddToHead(&tabletsLRUHead_, &tabletsLRUTail_, te);
        }
        out->Copy(*te);
        filled = true;
      } else {
        // An invalidated entry stays in the map until a lookup meets it here; it is then dropped
        // and the key is treated as a miss.
        RemoveFromMapLocked(te);
        g.unlock();
        RecycleTabletEntry(te);
      }
    }
  }
  // A hit for an incremental bulk load needs the partition keys; a cached
  // entry from a plain lookup has none, so fetch them for the copy.
  if (filled && isIncrBL && !out->hasPartitions()) result = client->LookupPartitionRPC(inode_, out);
  if (!filled) {
    TabletEntry *te = AllocateTabletEntry();
    // Runs without the table lock, so a slow RPC does not hold up other users of the map. Two
    // threads may miss on the same key and both ask; AddTabletEntry then discards the second
    // identical answer.
    result = client->LookupTabletRPC(inode_, key, te, isIncrBL);
    if (result != 0) {
      char buf[64];
      GTRACE_ERROR(kFile, Module::Tabletcache, "Failed to lookup tablet for table %s, key %s", name_,
                   DumpPrintableString(key.data(), key.size(), buf, sizeof buf));
      RecycleTabletEntry(te);
    } else {
      // Copied before the entry is published: once it is in the cache, another thread may evict it
      // and free its keys.
      out->Copy(*te);
      AddTabletEntry(te);
    }
  }
  uint64_t took = Clock::Get().MonotonicMs() - startMs;
  // A threshold of 0 or less turns this trace off.
  if (slowOpsTraceThreshold > 0 && took >= uint64_t(slowOpsTraceThreshold))
    GTRACE_ERROR(kFile, Module::Tabletcache, "GetTableEntry for table %s took %lld ms", name_, (long long)took);
  return result;
}

void TableSide::AddTabletEntry(TabletEntry *te) {
  {
    std::unique_lock<std::mutex> g(*tableLock_);
    TabletEntry **found = tabletmap_.Lookup(te->startKey_);
    if (found) {
      // Only the entry that covers the new start key is replaced.
      TabletEntry *lte = *found;
      // Same range and fid: the cached entry is kept and the new one returned to the free list. It
      // was never linked into the LRU, so FreeTabletEntry is enough.
      if (lte->SameAs(*te)) {
        g.unlock();
        std::lock_guard<std::mutex> lg(gTabletMtx_);
        FreeTabletEntry(te);
        return;
      }
      RemoveFromMapLocked(lte);
      RecycleTabletEntry(lte);
    }
    te->valid_ = true;
    // UpdateLRU finds the table, and through it the lock, from this field, so it is set before the
    // entry enters the LRU.
    te->inode_ = this;
    if (tabletmap_.Insert(te->startKey_, te->endKey_, te) != 0) {
      // An equal start key that Lookup did not report (its end lies below
      // the key): replace it.
      RangeMap<TabletEntry *>::Iterator it(&tabletmap_);
      for (; it.IsValid(); it.Next())
        if (it.StartKey() == te->startKey_) break;
      if (it.IsValid()) {
        TabletEntry *old = it.Value();
        tabletmap_.Remove(old->startKey_, old->endKey_);
        RecycleTabletEntry(old);
      }
      tabletmap_.Insert(te->startKey_, te->endKey_, te);
    }
    std::lock_guard<std::mutex> lg(gTabletMtx_);
    RemoveFromLRU(&tabletsLRUHead_, &tabletsLRUTail_, te);
    AddToHead(&tabletsLRUHead_, &tabletsLRUTail_, te);
  }
  // Called after the table lock is released, because UpdateLRU locks the victim's table, which may
  // be this one, and a std::mutex cannot be locked twice by one thread.
  UpdateLRU();
}

void TableSide::UpdateLRU() {
  // Eviction starts when the count reaches the limit, not when it passes it: with a limit of 100,
  // adding the 100th entry evicts one and leaves 99. One call evicts at most one entry and gives
  // up after four attempts.
  if (lruItems_.load() < TabletLRUlimit) return;
  // Pick the victim and its table's lock under gTabletMtx_, then take the
  // locks in order (table lock first) and check that the victim is still
  // that table's cached entry before removing it: a clear, a replacement or
  // another eviction may have come in between.
  for (int attempt = 0; attempt < 4; ++attempt) {
    TabletEntry *victim = nullptr;
    TableSide *table = nullptr;
    std::mutex *lock = nullptr;
    {
      std::lock_guard<std::mutex> g(gTabletMtx_);
      if (lruItems_.load() < TabletLRUlimit || !tabletsLRUTail_) return;
      victim = tabletsLRUTail_;
      table = victim->inode_;
      if (!table) return;
      lock = table->tableLock_;
    }
    std::lock_guard<std::mutex> tl(*lock);
    {
      std::lock_guard<std::mutex> g(gTabletMtx_);
      // Still cached by the same table (a cached entry's table outlives its
      // place in the LRU): evict it now.
      if (!victim->lru_ || victim->inode_ != table || table->tableLock_ != lock) continue;
      GTRACE_DEBUG(kFile, Module::Tabletcache,
                   "TabletCache LRU threshold crossed items = %llu limit = %llu ..removing tablet %llu.%llu.%llu",
                   (unsigned long long)lruItems_.load(), (unsigned long long)TabletLRUlimit,
                   victim->fid_.cid(), victim->fid_.cinum(), victim->fid_.uniq());
      RemoveFromLRU(&tabletsLRUHead_, &tabletsLRUTail_, victim);
    }
    // The table lock is still held, so no lookup can find the victim between leaving the LRU and
    // leaving the map. The map goes first because freeing clears the keys.
    table->RemoveFromMapLocked(victim);
    std::lock_guard<std::mutex> g(gTabletMtx_);
    FreeTabletEntry(victim);
    return;
  }
}

void TableSide::RemoveTabletEntry(TabletEntry *te) {
  std::lock_guard<std::mutex> g(*tableLock_);
  // Recycled just when this very entry was in the map; a caller's own copy fails the pointer test
  // and is left alone.
  if (RemoveFromMapLocked(te)) RecycleTabletEntry(te);
}

void TableSide::InvalidateTabletEntry(const TabletEntry &copy) {
  std::lock_guard<std::mutex> g(*tableLock_);
  TabletEntry **found = tabletmap_.Lookup(copy.startKey_);
  if (!found) return;
  TabletEntry *te = *found;
  if (!te->valid_) return;
  // Compares range and fid, so a stale copy cannot invalidate a newer tablet that has since taken
  // over its start key.
  if (te != &copy && !te->SameAs(copy)) return;
  GTRACE_DEBUG(kFile, Module::Tabletcache, "TabletCache invalidate name %s %llu.%llu.%llu %p\n", name_,
               te->fid_.cid(), te->fid_.cinum(), te->fid_.uniq(), te);
  te->valid_ = false;
}

void TableSide::ClearTabletCache() {
  std::lock_guard<std::mutex> g(*tableLock_);
  GTRACE_DEBUG(kFile, Module::Tabletcache, "TabletCache clear %s has %lld map=%p", name_,
               (long long)tabletmap_.Size(), &tabletmap_);
  std::vector<TabletEntry *> all;
  // Entries are collected first so that the map is not changed while the iterator walks it.
  for (RangeMap<TabletEntry *>::Iterator it(&tabletmap_); it.IsValid(); it.Next()) all.push_back(it.Value());
  for (TabletEntry *te : all) {
    GTRACE_DEBUG(kFile, Module::Tabletcache, "TabletCache removing name %s %llu.%llu.%llu %p\n", name_,
                 te->fid_.cid(), te->fid_.cinum(), te->fid_.uniq(), te);
    tabletmap_.Remove(te->startKey_, te->endKey_);
    RecycleTabletEntry(te);
  }
}

int TableSide::RefreshTabletEntry(QuorClient *client, const StringRef &key, TabletEntry *entry, bool isIncrBL) {
  // A deep copy is needed because GetTabletEntry overwrites *entry, and the old location is still
  // wanted for the comparison afterwards.
  TabletEntry old;
  old.Copy(*entry);
  InvalidateTabletEntry(old);
  int err = GetTabletEntry(client, key, entry, isIncrBL);
  if (err != 0) return err;
  if (entry->SameAs(old)) {
    GTRACE_ERROR(kFile, Module::Tabletcache, "TabletCache refresh of table %s gave the same tablet %llu.%llu.%llu",
                 name_, entry->fid_.cid(), entry->fid_.cinum(), entry->fid_.uniq());
    // The new lookup named the same tablet, so retrying there would bring nothing new; *entry is
    // filled all the same.
    return ESTALE;
  }
  return 0;
}

int TableSide::NumCachedTablets() {
  std::lock_guard<std::mutex> g(*tableLock_);
  // Includes invalidated entries that no lookup has dropped yet.
  return tabletmap_.Size();
}

}  // namespace fs
}  // namespace quor
