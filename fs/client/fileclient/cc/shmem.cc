/*
 * Hands out data pages from two separate sources: a process-wide list of heap pages under
 * availMtx_, and a shared-memory segment whose free list, holds and reservations are all under
 * mtx_. Init builds the segment's list and has to run before the pool can give out anything.
 * Around a local transfer, NameToServer reserves the pages against a per-server bound and EndNamed
 * returns the reservation. When the transfer is lost, Hold marks its pages first, FreeUnlocked
 * then keeps them off the list, and ReleaseHeld puts the freed ones back.
 */
#include "fs/client/fileclient/cc/shmem.h"

#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/writequeue.h"
#include "fs/common/gtrace.h"
#include "fs/rpc/rpcbinding.h"

namespace quor {
namespace fs {

// Never destroyed: flushers and the RPC threads name, hold and free pool
// pages until the process ends, past the exit handlers.
Shmem &shmem = *new Shmem;

namespace {

// Free pages carry the address of the next free page in their first bytes.
inline uint8_t *NextOf(const uint8_t *page) {
  uint8_t *next;
  // Copied bytewise because the page is a plain byte buffer, and reading it through a
  // pointer-to-pointer would break the aliasing rules.
  std::memcpy(&next, page, sizeof(next));
  return next;
}
// Overwrites the first bytes of the page, so its old contents are lost as soon as it goes on a
// list.
inline void SetNext(uint8_t *page, uint8_t *next) { std::memcpy(page, &next, sizeof(next)); }

// Head of the process page list; read without the lock only as a hint.
std::atomic<uint8_t *> availM_{nullptr};
std::mutex availMtx_;

// The nothrow form turns an exhausted heap into a null result, which the callers test for, instead
// of an exception.
uint8_t *NewHeapPage(int size) { return new (std::nothrow) uint8_t[size]; }

// Pops one page off the process list, or null when it is empty.
uint8_t *PopListPageLocked() {
  uint8_t *p = availM_.load(std::memory_order_relaxed);
  if (p != nullptr) availM_.store(NextOf(p), std::memory_order_relaxed);
  return p;
}

const char *ErrText(int err) {
  // One buffer per thread, so the text stays valid until the same thread calls again.
  static thread_local char buf[128];
  return strerror_r(err, buf, sizeof(buf));
}

}  // namespace

uint8_t *AllocOnePage() {
  // A stale answer does no harm: a missed page only costs a heap allocation, and a list emptied in
  // the meantime is noticed under the lock.
  if (availM_.load(std::memory_order_relaxed) != nullptr) {
    std::lock_guard<std::mutex> g(availMtx_);
    uint8_t *p = PopListPageLocked();
    if (p != nullptr) return p;
  }
  return NewHeapPage(kPageSize);
}

void FreeOnePage(uint8_t *page) {
  if (page == nullptr) return;
  std::lock_guard<std::mutex> g(availMtx_);
  SetNext(page, availM_.load(std::memory_order_relaxed));
  availM_.store(page, std::memory_order_relaxed);
}

bool AllocRegIov(iovec *iov, int n) { return AllocRegIov(iov, n, kPageSize); }

// Takes what it can from the list under a single lock, then continues at the same index from the
// heap without the lock. A list of 3 pages and n = 5 gives entries 0 to 2 from the list and 3 and
// 4 from the heap.
bool AllocRegIov(iovec *iov, int n, int pageSize) {
  int i = 0;
  if (pageSize == kPageSize && availM_.load(std::memory_order_relaxed) != nullptr) {
    std::lock_guard<std::mutex> g(availMtx_);
    for (; i < n; ++i) {
      uint8_t *p = PopListPageLocked();
      if (p == nullptr) break;
      iov[i].iov_base = p;
      iov[i].iov_len = kPageSize;
    }
  }
  for (; i < n; ++i) {
    uint8_t *p = NewHeapPage(pageSize);
    if (p == nullptr) {
      FreeRegIov(iov, i);
      // FreeRegIov cleared only the first i bases; the rest may still hold whatever the caller had
      // in them.
      for (int k = 0; k < n; ++k) iov[k].iov_base = nullptr;
      return false;
    }
    iov[i].iov_base = p;
    iov[i].iov_len = static_cast<size_t>(pageSize);
  }
  return true;
}

void FreeRegIov(iovec *iov, int n) {
  std::lock_guard<std::mutex> g(availMtx_);
  for (int i = 0; i < n; ++i) {
    auto *p = static_cast<uint8_t *>(iov[i].iov_base);
    if (p == nullptr) continue;
    SetNext(p, availM_.load(std::memory_order_relaxed));
    availM_.store(p, std::memory_order_relaxed);
    iov[i].iov_base = nullptr;
  }
}

bool LookupQuorGid(uint32_t *gid) {
  *gid = 0;
  const char *home = getenv("QUOR_HOME");
  std::string path = std::string(home != nullptr ? home : "/opt/quor") + "/conf/daemon.conf";
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  std::string group;
  char line[512];
  while (fgets(line, sizeof(line), f) != nullptr) {
    char *save = nullptr;
    char *key = strtok_r(line, "=\n", &save);
    // The key must match exactly, with no blanks trimmed: "quor.daemon.group=staff" yields
    // "staff", while a space before the equals sign makes the line be skipped. The first matching
    // line ends the scan, even if its value is empty.
    if (key == nullptr || strcmp(key, "quor.daemon.group") != 0) continue;
    char *value = strtok_r(nullptr, "=\n", &save);
    if (value != nullptr) group = value;
    break;
  }
  fclose(f);
  if (group.empty()) return false;
  // The pool is made during the one-time set-up, under clientInitMutex.
  int gid32 = 0;
  if (GetGid(group.c_str(), &gid32, true) != 0) return false;
  *gid = static_cast<uint32_t>(gid32);
  return true;
}

uint32_t GetQuorGid() {
  uint32_t gid;
  // The result can be ignored because gid is set to 0 before anything can fail.
  LookupQuorGid(&gid);
  return gid;
}

int Shmem::Init(int numTotalPages, int numRAPages) {
  // The upper bound keeps the byte size within an int: 262143 * 8192 is 2147475456, while 262144
  // pages would make 2^31.
  if (numTotalPages > 0 && numTotalPages < 262144) {
    const int size = numTotalPages * kPageSize;
    int id = shmget(IPC_PRIVATE, static_cast<size_t>(size), IPC_CREAT | 0600);
    if (id < 0) {
      int err = errno;
      fprintf(stderr, "Failed to create shared memory, %s(%d)\n", ErrText(err), err);
      return err;
    }
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
      int err = errno;
      fprintf(stderr, "Failed to attach to shared memory id %d, error %d\n", id, err);
      // Nothing is attached yet, so without this removal the segment would outlive the process.
      shmctl(id, IPC_RMID, nullptr);
      return err;
    }
    // From here on the segment dies with the last process attached to it.
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
      int err = errno;
      fprintf(stderr, "Failed shm-rmid for shmid %d, error %d\n", id, err);
      shmdt(addr);
      return err;
    }
    // IPC_SET writes owner, group and mode together, so the current values are read first and only
    // group and mode are changed. Linux still accepts the id after IPC_RMID while the segment is
    // attached.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
      int err = errno;
      fprintf(stderr, "Failed shm-stat for shmid %d, %s error %d\n", id, ErrText(err), err);
      shmdt(addr);
      return err;
    }
    // Share with the daemon group only when one is named; otherwise the
    // segment stays the owner's alone.
    uint32_t gid = 0;
    if (LookupQuorGid(&gid)) {
      ds.shm_perm.gid = static_cast<gid_t>(gid);
      ds.shm_perm.mode = 0660;
    } else {
      ds.shm_perm.mode = 0600;
    }
    if (shmctl(id, IPC_SET, &ds) != 0) {
      int err = errno;
      fprintf(stderr, "Failed shm-set for shmid %d, %s error %d\n", id, ErrText(err), err);
      shmdt(addr);
      return err;
    }
    // The fields are set only after every system call has succeeded, so a failed Init leaves the
    // pool empty.
    std::lock_guard<std::mutex> g(mtx_);
    shmid_ = id;
    base_ = static_cast<uint8_t *>(addr);
    shmSize_ = static_cast<size_t>(size);
    numTotalPages_ = numTotalPages;
    uint8_t *prev = nullptr;
    // Each page links to the one below it: with 3 pages the list runs 2, 1, 0, and page 0 ends it
    // with a null link.
    for (int i = 0; i < numTotalPages; ++i) {
      uint8_t *page = base_ + static_cast<size_t>(i) * kPageSize;
      SetNext(page, prev);
      prev = page;
    }
    avail_ = prev;
  }
  // Pages held back for a server's lost local transfers are reused once no
  // connection to that server is left.
  if (this == &shmem) RpcBinding::SetConnectionsGoneHook([](RpcBinding *b) { shmem.ReleaseHeld(b); });
  {
    std::lock_guard<std::mutex> g(mtx_);
    // The read-ahead share is a counter that caps use, not a set of pages put aside.
    numRAPages_ = availRAPages_ = numRAPages;
  }
  FollowPoolSize();
  return 0;
}

uint8_t *Shmem::AllocUnlocked() {
  uint8_t *p = avail_;
  if (p != nullptr) avail_ = NextOf(p);
  return p;
}

void Shmem::FreeUnlocked(uint8_t *page) {
  if (page == nullptr) return;
  if (!held_.empty()) {
    // Linking a held page would store the next pointer in bytes the server may still overwrite,
    // and would let a new owner receive stray data.
    auto it = held_.find(page);
    if (it != held_.end()) {
      it->second.freed = true;  // back on the list when its hold ends
      return;
    }
  }
  SetNext(page, avail_);
  avail_ = page;
}

namespace {
// The segment pages [first, last] that one vector touches; false for a
// vector outside the segment.
bool PageSpan(const iovec &v, const uint8_t *base, size_t size, size_t *first, size_t *last) {
  const uint8_t *p = static_cast<const uint8_t *>(v.iov_base);
  if (base == nullptr || p < base || p >= base + size) return false;
  *first = size_t(p - base) / kPageSize;
  // An empty vector counts as one byte, so that end - 1 stays on its own page. For offset 8000 and
  // length 400, end is 8400 and the span is pages 0 to 1.
  size_t end = v.iov_len > 0 ? size_t(p - base) + v.iov_len : size_t(p - base) + 1;
  *last = (end - 1) / kPageSize;
  return true;
}

void Drop(std::map<const void *, int> *counts, const void *server, int n) {
  auto it = counts->find(server);
  if (it == counts->end()) return;
  it->second -= n;
  // Entries exist only while their count is positive, so a server with nothing outstanding is
  // simply absent from the map.
  if (it->second <= 0) counts->erase(it);
}
}  // namespace

void Shmem::Hold(const iovec *iov, int n, const void *server) {
  std::lock_guard<std::mutex> g(mtx_);
  for (int i = 0; i < n && iov[i].iov_base != nullptr; ++i) {
    size_t first = 0, last = 0;
    if (!PageSpan(iov[i], base_, shmSize_, &first, &last)) continue;
    for (size_t k = first; k <= last && k < size_t(numTotalPages_); ++k) {
      // emplace leaves an existing entry alone, so a page that was already freed keeps that mark
      // when its server changes. The count moves along with it, which keeps heldFor_ equal to the
      // number of held_ entries per server.
      auto r = held_.emplace(base_ + k * kPageSize, HeldPage());
      if (!r.second) {
        if (r.first->second.server == server) continue;
        Drop(&heldFor_, r.first->second.server, 1);
      }
      r.first->second.server = server;
      ++heldFor_[server];
    }
  }
}

void Shmem::ReleaseHeld(const void *server) {
  std::lock_guard<std::mutex> g(mtx_);
  // Nothing held for it: nothing is written (the transport calls this for
  // every binding whose connections go, up to the process's exit).
  auto count = heldFor_.find(server);
  if (count == heldFor_.end()) return;
  heldFor_.erase(count);
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.server != server) {
      ++it;
      continue;
    }
    uint8_t *page = it->first;
    bool freed = it->second.freed;
    // The entry must go before FreeUnlocked runs; otherwise that call would find the page still
    // held, mark it freed again and never put it on the list.
    it = held_.erase(it);
    if (freed) FreeUnlocked(page);
  }
}

int Shmem::PagesCovered(const iovec *iov, int n) const {
  int pages = 0;
  for (int i = 0; i < n && iov[i].iov_base != nullptr; ++i) {
    size_t first = 0, last = 0;
    if (!PageSpan(iov[i], base_, shmSize_, &first, &last)) continue;
    pages += int(last - first + 1);
  }
  return pages;
}

bool Shmem::NameToServer(const void *server, const iovec *iov, int n, int *pages) {
  *pages = 0;
  std::lock_guard<std::mutex> g(mtx_);
  // A page touched by two entries counts twice, so the reservation can exceed the number of
  // distinct pages but does not fall below it.
  const int want = PagesCovered(iov, n);
  // A pool of 1024 pages allows 256 per server; a pool of 3 would give 0, which is raised to 1.
  // With 200 held and 40 named, a request for 16 still fits and one for 17 is refused.
  int limit = heldLimit_ > 0 ? heldLimit_ : numTotalPages_ / 4;
  if (limit < 1) limit = 1;
  auto count = [server](const std::map<const void *, int> &m) {
    auto it = m.find(server);
    return it == m.end() ? 0 : it->second;
  };
  if (int64_t(count(heldFor_)) + count(namedFor_) + want > limit) return false;
  if (want > 0) namedFor_[server] += want;
  *pages = want;
  return true;
}

void Shmem::EndNamed(const void *server, int pages) {
  // A transfer that named no pool pages has no entry to reduce, so the lock is not taken.
  if (pages <= 0) return;
  std::lock_guard<std::mutex> g(mtx_);
  Drop(&namedFor_, server, pages);
}

void Shmem::SetHeldLimit(int pages) {
  std::lock_guard<std::mutex> g(mtx_);
  // A lower limit takes nothing back; it only makes NameToServer refuse until enough holds and
  // reservations have ended.
  heldLimit_ = pages > 0 ? pages : 0;
}

int Shmem::NumHeld() {
  std::lock_guard<std::mutex> g(mtx_);
  return int(held_.size());
}

int Shmem::NumHeldFreed() {
  std::lock_guard<std::mutex> g(mtx_);
  int n = 0;
  for (const auto &h : held_) n += h.second.freed;
  return n;
}

bool Shmem::AllocIov(iovec *iov, int n) {
  // One lock covers the whole batch, so two callers cannot each take part of the last pages and
  // both fail.
  std::lock_guard<std::mutex> g(mtx_);
  for (int i = 0; i < n; ++i) {
    uint8_t *p = AllocUnlocked();
    if (p == nullptr) {
      // Return what was taken, newest first, so the list is as it was.
      while (i-- > 0) {
        FreeUnlocked(static_cast<uint8_t *>(iov[i].iov_base));
        iov[i].iov_base = nullptr;
        iov[i].iov_len = 0;
      }
      return false;
    }
    iov[i].iov_base = p;
    iov[i].iov_len = kPageSize;
  }
  return true;
}

void Shmem::FreeIov(iovec *iov, int n) {
  std::lock_guard<std::mutex> g(mtx_);
  // Stops at the first null base, unlike FreeRegIov, which skips nulls, so pages behind a gap
  // would not be returned.
  for (int i = 0; i < n && iov[i].iov_base != nullptr; ++i) {
    FreeUnlocked(static_cast<uint8_t *>(iov[i].iov_base));
    iov[i].iov_base = nullptr;
  }
}

}  // namespace fs
}  // namespace quor
