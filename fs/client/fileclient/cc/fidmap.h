// The chunk fid map of a client: the fids of a file's chunks, cached four
// consecutive chunks per entry, so that reads and writes need a fid request
// only once per four chunks. The first 64 KiB of every file, and every
// offset of a file whose chunk size is 0, belong to the primary fid.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

class QuorClient;
class Inode;

// A caller-held one-entry cache of the last chunk fid (a read or write
// loop keeps one so that it needs no lookup while it stays in one chunk).
struct SecondaryFid {
  uint64_t chunkIdx = ~0ull;
  uint32_t cid = 0, cinum = 0, uniq = 0;
};

// Ownership: the client owns its map; entries are recycled, never freed
// before the map. Threading: every operation may be called from any
// thread; mtx_ guards all state and is never held across the file-server
// request of a fill (the filling thread owns the entry until it publishes
// the result); no other client lock is taken while mtx_ is held.
// Failure: a failed fill returns the request's error and leaves no entry
// for the group, so the next caller asks again.
class Fidmap {
 public:
  static constexpr uint32_t FidTabSz = 4097;
  static constexpr int32_t FidLruSz = 4096;
  static constexpr int MaxFids = 4;
  static constexpr int LogMaxFids = 2;

  struct FidWaiter {
    FidWaiter *next = nullptr;
    std::condition_variable cv;
    bool woken = false;  // set by the filler, so a spurious wake-up waits on
  };
  struct FidEntry {
    uint64_t feId = 0;
    FidMsg pfid;
    uint32_t valid : 4;
    uint32_t filling : 1;
    uint32_t inlru : 1;
    uint32_t inhash : 1;
    uint32_t reserved : 25;
    FidMsg fids[MaxFids];
    FidEntry *lruNext = nullptr, *lruPrev = nullptr;
    FidEntry *hashNext = nullptr;
    FidWaiter *waiters = nullptr;
    FidEntry() : valid(0), filling(0), inlru(0), inhash(0), reserved(0) {}
  };

  Fidmap();
  ~Fidmap();
  Fidmap(const Fidmap &) = delete;
  Fidmap &operator=(const Fidmap &) = delete;

  // The fid that holds `offset` of the file. `isUpdate`: the caller is
  // about to write, so a chunk without data gets a fid allocated. A read of
  // a chunk the server knows no fid for gets a fid with container id 0.
  // 0, or the error of the fid request (-2 with no server for the file's
  // container).
  int GetFidForOffset(QuorClient *client, Inode *inode, uint64_t offset, bool isUpdate, FidMsg *fid,
                      SecondaryFid *sfid);
  // Forgets the cached fid of the chunk holding `offset` (after a stale-fid
  // reply).
  void ClearEntryForOffset(Inode *inode, uint64_t offset);
  // Forgets every cached chunk fid of the file (after a truncate).
  void ClearAllEntriesForFid(const FidMsg &pfid);

  // For tests and statistics.
  int32_t NumEntries();

 private:
  static uint32_t ComputeHash(const FidMsg &pfid, uint64_t feId);
  // REQUIRES: mtx_ held.
  FidEntry *Find(const FidMsg &pfid, uint64_t feId);
  FidEntry *LruPopHead();
  void LruPop(FidEntry *e);
  void LruPushHead(FidEntry *e);
  void LruPushTail(FidEntry *e);
  void RemoveFromHash(FidEntry *e);

  int32_t lruLen_ = 0;
  FidEntry *lruHead_ = nullptr;
  FidEntry *lruTail_ = nullptr;
  FidEntry *map_[FidTabSz];
  std::mutex mtx_;
};

}  // namespace fs
}  // namespace quor
