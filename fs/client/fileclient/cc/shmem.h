// Where the client's 8 KiB data pages come from: the process page list of
// ordinary heap pages, and the shared-memory page pool, a private System V
// segment shared with the file-server daemon's group for local transfers.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace quor {
namespace fs {

constexpr int kPageSize = 8192;

// ---- process page list -------------------------------------------------------
// A last-in first-out list of free heap pages linked through their first 8
// bytes. Pages are never given back to the heap. Any thread may call these;
// the list's mutex is a leaf lock.

// One 8192-byte page; null only when the heap is exhausted.
uint8_t *AllocOnePage();
void FreeOnePage(uint8_t *page);
// Fills all n entries with 8192-byte pages (length 8192), list first, heap
// for the rest. False when the heap is exhausted: the entries filled so far
// are given back and every base is null.
bool AllocRegIov(iovec *iov, int n);
// The same with another page size: only 8192 takes pages from the list.
bool AllocRegIov(iovec *iov, int n, int pageSize);
// Puts the page of every entry with a non-null base on the list and nulls
// that base; null entries are skipped, so freeing twice frees nothing more.
void FreeRegIov(iovec *iov, int n);

// ---- shared-memory page pool ---------------------------------------------------

// The segment's free pages are linked like the process list's. Threading:
// every list operation takes mtx_ (a leaf lock; a caller may hold its inode's
// flush-wait lock around it) except AllocUnlocked/FreeUnlocked, whose caller
// holds it through lock()/unlock(). A page must go back to the list it came
// from. Without a segment (before Init, or after it failed) every
// allocation fails, so callers fall back to the process page list.
class Shmem {
 public:
  Shmem() = default;
  Shmem(const Shmem &) = delete;
  Shmem &operator=(const Shmem &) = delete;

  // Creates the segment of numTotalPages pages (none when the count is 0 or
  // less, or 262144 and more), marks it for removal at once so it never
  // outlives the process and the servers attached to it, gives it to the
  // daemon group (mode 0660) and builds the free list (pages handed out
  // from the end of the segment down). Without a known daemon group the
  // segment stays the owner's alone (mode 0600), not group 0's. 0, or the
  // errno of the failing system call with a message on standard error; on
  // failure the pool stays empty. On success the write queue's per-file
  // buffer limit follows the new size (FollowPoolSize). Call once, before
  // other threads use the pool, holding clientInitMutex (see LookupQuorGid).
  int Init(int numTotalPages, int numRAPages);

  // All or nothing: n pool pages (length 8192) or, when fewer are free,
  // none (entries cleared) and false.
  bool AllocIov(iovec *iov, int n);
  // Returns entries 0, 1, ... up to the first null base, nulling each base.
  void FreeIov(iovec *iov, int n);
  uint8_t *AllocPage() {
    std::lock_guard<std::mutex> g(mtx_);
    return AllocUnlocked();
  }
  void FreePage(uint8_t *page) {
    std::lock_guard<std::mutex> g(mtx_);
    FreeUnlocked(page);
  }
  // A page of the read-ahead share: null when the share is used up, even
  // with free pool pages left.
  uint8_t *AllocRAPage() {
    std::lock_guard<std::mutex> g(mtx_);
    if (availRAPages_ < 1) return nullptr;
    uint8_t *p = AllocUnlocked();
    if (p != nullptr) --availRAPages_;
    return p;
  }
  void FreeRAPage(uint8_t *page) {
    std::lock_guard<std::mutex> g(mtx_);
    ++availRAPages_;
    FreeUnlocked(page);
  }
  // REQUIRES: mtx_ held (lock()).
  uint8_t *AllocUnlocked();
  // A held page (below) is not put on the list until its hold ends.
  void FreeUnlocked(uint8_t *page);

  // Holds back the pool pages that `iov` covers (entries up to the first
  // null base; vectors outside the segment are ignored) for `server`, the binding of a
  // local transfer that failed without a reply: the server may still write
  // or read them. Their owners free them as usual, but a freed held page
  // goes back on the list only when ReleaseHeld(server) runs (when every
  // connection to that server has closed). Holding a page twice keeps the
  // later server. Any thread.
  void Hold(const iovec *iov, int n, const void *server);
  // A local transfer names the pool pages of `iov` (entries up to the
  // first null base) to `server` only after reserving them here, and gives
  // the reservation back with EndNamed once its call has ended (answered,
  // or its pages held with Hold first). Pages named by calls in flight and
  // pages held for one server together stay within the bound (a quarter of
  // the pool unless SetHeldLimit says otherwise): any call in flight may
  // time out and leave its pages held, and a server that keeps losing
  // replies while its connection stays up would otherwise drain the pool.
  // False, with nothing reserved, past the bound: the transfer goes over
  // the connection. *pages gets the count to give back. Any thread.
  bool NameToServer(const void *server, const iovec *iov, int n, int *pages);
  void EndNamed(const void *server, int pages);
  // The bound of NameToServer in pages for one server; 0 for the default.
  // Any thread.
  void SetHeldLimit(int pages);
  // Ends the holds of `server`: freed pages go back on the list, pages
  // still in use are freed normally later. Any thread (the transport calls
  // it on the RPC thread).
  void ReleaseHeld(const void *server);
  // Pages held (in use or freed), and of those the ones already freed.
  int NumHeld();
  int NumHeldFreed();
  void lock() { mtx_.lock(); }
  void unlock() { mtx_.unlock(); }

  int GetShmid() const { return shmid_; }
  uint8_t *GetShmBase() const { return base_; }
  size_t GetShmSize() const { return shmSize_; }
  int TotalPages() const { return numTotalPages_; }
  uint32_t GetShmOff(const uint8_t *addr) const {
    return static_cast<uint32_t>(addr - base_);
  }
  int GetPageIndex(const uint8_t *addr) const {
    return static_cast<int>((addr - base_) / kPageSize);
  }
  // Read without the lock (statistics).
  int GetNumRAPages() const { return numRAPages_; }
  int GetNumAvailRAPages() const { return availRAPages_; }

 private:
  int numTotalPages_ = 0;
  int shmid_ = -1;
  uint8_t *avail_ = nullptr;
  uint8_t *base_ = nullptr;
  size_t shmSize_ = 0;
  int numRAPages_ = 0;
  int availRAPages_ = 0;
  struct HeldPage {
    const void *server = nullptr;
    bool freed = false;
  };
  // Pages of the segment that `iov` covers (a page counted once per
  // entry that touches it).
  int PagesCovered(const iovec *iov, int n) const;
  std::map<uint8_t *, HeldPage> held_;  // guarded by mtx_
  // Per server: pages held (in held_) and pages named by calls in flight.
  std::map<const void *, int> heldFor_;   // guarded by mtx_
  std::map<const void *, int> namedFor_;  // guarded by mtx_
  int heldLimit_ = 0;                    // guarded by mtx_; 0: a quarter of the pool
  std::mutex mtx_;
};

// The process's page pool, set up once by the client's one-time set-up.
// It lives until the process ends (it is never destroyed).
extern Shmem &shmem;

// The numeric id of the daemon group named by "quor.daemon.group" in
// $QUOR_HOME/conf/daemon.conf ("/opt/quor" when unset); 0 when none is named,
// the file is missing or the group is unknown.
uint32_t GetQuorGid();
// As GetQuorGid, telling also whether a known group is named at all (gid 0
// can be a named group). The name goes through GetGid as a caller that holds
// clientInitMutex (the pool is made during the one-time set-up), so the
// lookup never takes that mutex itself.
bool LookupQuorGid(uint32_t *gid);

}  // namespace fs
}  // namespace quor
