// The table side of an open table's inode: the per-table tablet location
// map with the process-wide tablet LRU (tabletcache.cc), and the
// column-family schema cache (putbuffer.cc). An open table is the table's
// Inode from the client's inode table; OpenTable attaches a TableSide to it
// (Inode::tableSide_) and the inode table resets it through
// Inode::resetTableHook when it drops, invalidates or recycles the inode.
//
// Lock order: the inode table's mutex (the reset hook runs under it), then
// the attach mutex of tableopen.cc, then the table lock (one of the 7
// tableLocks, by the primary fid), then TableSide::gTabletMtx_.
// gTabletMtx_ is held only for LRU and free list work, never across a
// request or while a table lock is taken. No table-server request is sent
// while any of them is held, and nothing under a table lock calls into the
// inode table.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/table/tabletentry.h"
#include "fs/proto/protowrap.h"
#include "fs/server/db/rangemap.h"

class ApiCommonPut;

namespace quor {
namespace fs {

class Inode;
class QuorClient;
class DbClntPutBuffer;
struct FlushWaitLock;

// A caller's wait for a set of put buffers (on the caller's stack): `count`
// buffers still to finish; cv is waited on with the table's flush-wait
// lock mutex.
struct DbClntPutBufferWaiter {
  std::condition_variable cv;
  int count = 0;
};

// A reader-writer lock that lets no new reader in while a writer waits:
// under a steady stream of admissions (readers) the hand-overs and buffer
// creations (writers) must not starve. Usable with std::shared_lock and
// std::lock_guard.
class PutMapLock {
 public:
  PutMapLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~PutMapLock() { pthread_rwlock_destroy(&rw_); }
  PutMapLock(const PutMapLock &) = delete;
  PutMapLock &operator=(const PutMapLock &) = delete;
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

// Ownership: held by its inode (Inode::tableSide_, shared so that the inode
// table can destroy inodes without knowing this type); made by OpenTable
// for the first open of an inode's life and replaced when a later life of
// the inode is opened. The tablet entries in its map and its schema copies
// belong to it. Threading: every method may be called from any thread;
// what each takes is stated on it.
class TableSide {
 public:
  // `path` names the table in traces (at most 254 bytes are kept).
  TableSide(Inode *inode, const FidMsg &fid, const char *path);
  ~TableSide();  // ResetTable first
  TableSide(const TableSide &) = delete;
  TableSide &operator=(const TableSide &) = delete;

  Inode *inode() const { return inode_; }
  // The fid of the table this side was made for.
  const FidMsg &primaryFid() const { return primaryFid_; }
  // The table's path as the first open of the inode's life gave it.
  const char *name() const { return name_; }
  std::mutex *tableLock() const { return tableLock_; }
  // Set (after the caches were emptied) when the inode table dropped the
  // inode: its holders go on using this side, the inode's next life gets a
  // fresh one.
  bool dropped() const { return dropped_.load(); }
  void MarkDropped() { dropped_.store(true); }
  void ClearDropped() { dropped_.store(false); }

  // ---- tablet cache (tabletcache.cc) ----
  // Fills `out` (caller-owned) with a copy of the tablet holding `key`,
  // from the cache or looked up (21; with isIncrBL also its partition keys,
  // 107, fetched when a cached entry lacks them). 0, or the lookup's error.
  int GetTabletEntry(QuorClient *client, const StringRef &key, TabletEntry *out, bool isIncrBL);
  // Marks the cached entry with the copy's range and fid invalid; an entry
  // that differs is left alone. Takes the table lock.
  void InvalidateTabletEntry(const TabletEntry &copy);
  // Inserts a looked-up entry (taken over) into the map and the LRU, then
  // evicts one entry of any table when the LRU is at its limit.
  void AddTabletEntry(TabletEntry *te);
  // Removes the cached entry (when the map still holds it) and recycles it.
  // Takes the table lock.
  void RemoveTabletEntry(TabletEntry *te);
  // Removes and recycles every entry of this table. Takes the table lock.
  void ClearTabletCache();
  int NumCachedTablets();
  // After a reply said the tablet moved (34 or 116): drops the cached entry
  // equal to `entry` and looks `key` up again into it. 116 (final) when the
  // refresh gives the same tablet again, so retries stay bounded; else 0 or
  // the lookup's error.
  int RefreshTabletEntry(QuorClient *client, const StringRef &key, TabletEntry *entry, bool isIncrBL);

  static TabletEntry *AllocateTabletEntry();
  // REQUIRES: gTabletMtx_ held.
  static void FreeTabletEntry(TabletEntry *te);
  static void RecycleTabletEntry(TabletEntry *te);
  static void UpdateLRU();
  // REQUIRES: gTabletMtx_ held.
  static void AddToHead(TabletEntry **head, TabletEntry **tail, TabletEntry *te);
  static void RemoveFromLRU(TabletEntry **head, TabletEntry **tail, TabletEntry *te);
  static int LruItems();

  // ---- schema cache (putbuffer.cc) ----
  // Lists the families (33) and installs the reply when it is newer than
  // the cached schema. 0, the request's error or the reply's status.
  int UpdateSchema(QuorClient *client);
  // new[] copy of the family's name (caller frees), or null; reloads once
  // on a miss.
  char *GetFamilyName(QuorClient *client, int id);
  // 0 and *id, or 2 (*id = 0); reloads once on a miss.
  int GetFamilyId(QuorClient *client, const char *name, int *id);
  uint32_t GetSchemaFamily(uint32_t id, SchemaFamily *out);
  void GetSchemaFamilyIds(std::vector<unsigned int> *ids);
  // The serialized schema (new[] copy in *out, caller frees) only when the
  // cached one is newer than `version`; *len 0 otherwise.
  void GetSerializedSchemaBytes(uint64_t version, size_t *len, char **out);
  void GetSerializedSchemaBytes(QuorClient *client, size_t *len, char **out);
  // Empties the tablet cache and the schema cache (both under the table lock).
  void ResetTable();
  bool schemaLoaded();
  uint64_t schemaVersion();
  // Schema loads that replaced the cache since the table was made.
  uint64_t schemaLoads() const { return schemaLoads_.load(); }

  // ---- put buffers (putpath.cc, putflush.cc) ----
  // Put-path lock order: flushWaitLock()->m, then putMapMtx_, then a
  // buffer's lock, then DbClntPutBuffer::availMtx_, the write queue's mutex
  // or the table lock. No request is sent while any of them is held.
  // A row for a filling buffer with room takes only putMapMtx_ shared and
  // that buffer's lock; everything that changes the map (creation,
  // hand-over) holds the flush-wait lock and putMapMtx_ exclusively, so a
  // buffer found under the shared lock stays filling until its lock is
  // released.
  //
  // Admits one row (taken over on 0; the caller keeps it otherwise). 0, 7
  // (row too large), or 5 (no buffer, or a stored background error, which
  // this consumes; the counters are left as they were).
  int PutRow(QuorClient *client, ApiCommonPut *row, size_t rowSize, DbClntPutBufferWaiter *waiter,
             std::vector<DbClntPutBuffer *> *pbufs);
  // Admits mutations of one row into one buffer, in order; both lists end
  // empty on 0. 0, 12 (no buffer) or 5 (stored error).
  int PutRowMut(QuorClient *client, const StringRef &key, std::deque<ApiCommonPut *> &putList,
                std::deque<int> &putSizeList, DbClntPutBufferWaiter *waiter, std::vector<DbClntPutBuffer *> *pbufs,
                int totalBytes);
  // The buffer for `key` with room for rowSize, locked (the caller unlocks),
  // or null with *err set (5 no buffer, or the stored error's 5). A new
  // buffer first hands over every filling buffer whose range meets its own
  // (overlapping cached tablets), so a key's rows keep their order.
  DbClntPutBuffer *GetPutBuffer(QuorClient *client, const StringRef &key, size_t rowSize,
                                DbClntPutBufferWaiter *waiter, std::vector<DbClntPutBuffer *> *pbufs, int *err);
  // REQUIRES: flush-wait lock and putMapMtx_ (exclusive) held.
  DbClntPutBuffer *SearchPutBuffer(QuorClient *client, const StringRef &key, size_t rowSize, bool *mustWait);
  DbClntPutBuffer *CreatePutBuffer(QuorClient *client, const StringRef &key);
  // REQUIRES: flush-wait lock and putMapMtx_ (exclusive) held.
  void CheckMemoryLimits(QuorClient *client, bool *mustWait);
  // Hands a filling buffer to the write queue, or, while an earlier buffer
  // in flight may hold one of its keys, keeps it in flight behind that one
  // (MarkPutBufferClean queues it): rows of one key reach the server in the
  // order they were put, buffers with no key in common go side by side.
  // REQUIRES: flush-wait lock, putMapMtx_ (exclusive) and the buffer's lock
  // held.
  int FlushPutBuffer(QuorClient *client, DbClntPutBuffer *buf, bool *mustWait, bool periodicFlush);
  // Takes both locks; skips a buffer that no longer fills for this table
  // and client.
  int FlushPutBufferWithLocks(QuorClient *client, DbClntPutBuffer *buf, bool *mustWait, bool periodicFlush);
  // REQUIRES: the buffer's lock held, and the flush-wait lock as well when
  // a waiter is given (its count is shared with ending flushes).
  void InsertPbufIntoVec(std::vector<DbClntPutBuffer *> *pbufs, DbClntPutBuffer *buf, DbClntPutBufferWaiter *waiter);
  int FlushSpecificPutBuffers(QuorClient *client, std::vector<DbClntPutBuffer *> *pbufs,
                              DbClntPutBufferWaiter *waiter, bool shouldBlock);
  void WaitBehind(DbClntPutBufferWaiter *waiter);
  // Hands over the buffer holding `key` and waits for every in-flight
  // buffer whose range holds it. 0.
  int FlushRange(QuorClient *client, const StringRef &key);
  // Hands over every filling buffer and waits until every buffer then in
  // flight has ended (so every row admitted before the call was sent). The
  // stored background error (consumed) or 0.
  int FlushPutBuffers(QuorClient *client);
  void set_periodic_flush_failed(int err);
  int check_and_clear_periodic_flush();
  // Ends a flush on the flushing thread: counters, waiters, Reset.
  void MarkPutBufferClean(DbClntPutBuffer *buf);
  FlushWaitLock *flushWaitLock() const { return fwl_; }

  // Put state, guarded by the flush-wait lock (periodicFlushError_ by the
  // table lock). putbufMap_ is read under putMapMtx_ shared and changed
  // under both; largestPutBuffer_ and unflushedPutBytes_ are also raised by
  // admissions under putMapMtx_ shared, hence atomic.
  RangeMap<DbClntPutBuffer *> putbufMap_;
  mutable PutMapLock putMapMtx_;
  std::atomic<DbClntPutBuffer *> largestPutBuffer_{nullptr};
  DbClntPutBuffer *pbFlushHead_ = nullptr;
  DbClntPutBuffer *pbFlushTail_ = nullptr;
  std::atomic<uint64_t> unflushedPutBytes_{0};
  uint64_t flushedPutBytes_ = 0;
  uint32_t pbufCount_ = 0;
  uint32_t pbufWaiters_ = 0;
  uint32_t memFullWaiters_ = 0;
  std::condition_variable memFullCv_;
  std::atomic<int> periodicFlushError_{0};

  // Process-wide tablet LRU state (guarded by gTabletMtx_).
  static std::mutex gTabletMtx_;
  static TabletEntry *tabletsLRUHead_;
  static TabletEntry *tabletsLRUTail_;
  static std::atomic<int> lruItems_;
  static TabletEntry *availTabletEntries_;

 private:
  void ClearSchemaLocked();
  // The fast admission: the filling buffer for key, locked, when it has
  // room for rowSize; null when the slow path must decide (*err then 0), or
  // null with *err 5 for a stored background error.
  DbClntPutBuffer *AdmitToFillingBuffer(const StringRef &key, size_t rowSize, std::vector<DbClntPutBuffer *> *pbufs,
                                        int *err);
  // Records the admission of rowSize bytes into b (the largest buffer,
  // the unflushed bytes). REQUIRES: b's lock and putMapMtx_ held.
  void CountAdmitted(DbClntPutBuffer *b, size_t rowSize);
  // Whether a buffer before b in the in-flight list may hold one of b's
  // keys. REQUIRES: flush-wait lock held.
  bool EarlierOverlapInFlight(DbClntPutBuffer *b) const;
  // Removes `te` from the map when the map's range at its start key holds
  // exactly that entry. REQUIRES: the table lock held.
  bool RemoveFromMapLocked(TabletEntry *te);

  Inode *inode_;
  FidMsg primaryFid_;
  char name_[255] = {0};
  std::mutex *tableLock_;
  FlushWaitLock *fwl_;
  std::atomic<bool> dropped_{false};

  RangeMap<TabletEntry *> tabletmap_;  // guarded by the table lock

  // Schema cache, guarded by the table lock.
  bool schemaLoaded_ = false;
  uint64_t schemaVersion_ = 0;
  std::string serializedSchema_;
  std::vector<SchemaFamily> schemaFamily_;
  std::unordered_map<std::string, size_t> cfNameToSchema_;
  std::unordered_map<int, size_t> cfIdToSchema_;
  std::atomic<uint64_t> schemaLoads_{0};
};

// The table side of an inode that OpenTable returned (null for any other
// inode). Valid while the caller holds its reference.
TableSide *TableOf(const Inode *inode);
// The name table traces give an open table: its side's, else the inode's.
const char *TableName(const Inode *inode);

}  // namespace fs
}  // namespace quor
