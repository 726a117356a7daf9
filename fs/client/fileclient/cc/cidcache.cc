// The container side of the container-id cache: the entry pool, the hash,
// the LRU list, the server table, filling entries from the cluster
// directory, expiry and removal.
#include "fs/client/fileclient/cc/cidcache.h"

#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "fs/common/topology.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC;
constexpr int kMaxServerSlots = 65535;  // slots are 16-bit numbers

// The address and port of a binding, for traces.
uint32_t PeerIp(RpcBinding *b) { return b ? b->LowestPeerIp() : 0; }
uint16_t PeerPort(RpcBinding *b) { return b ? b->port() : 0; }

// Ends a soft fill whose cluster directory stayed in promotion for the
// whole soft bound: EAGAIN, a condition that passes, not "no master".
int PromotionOutlasted(uint32_t cid, RpcBinding *b) {
  GTRACE_ERROR(kFile, Module::Cidcache,
               "ContainerLookup failed, %s(%ld) for cid %lu: CLDB %ld.%ld.%ld.%ld:%ld still becoming master "
               "after %ld seconds",
               STRERROR(EAGAIN), EAGAIN, cid, QUOR_IPQ(PeerIp(b)), PeerPort(b), SoftBoundSeconds());
  return EAGAIN;
}
}  // namespace

// Lifetime of a cached entry in seconds; the default of 43200 is twelve hours, and 0 turns expiry
// off. It is shared by the caches of the process and read again at each check, so a new value also
// applies to entries already cached.
std::atomic<uint32_t> expireCidCacheInSecs{43200};
// While true, a status 3 reply from the cluster directory no longer turns a soft mount into a hard
// one in LookupContainer. It does not clear a hardMount_ that is already set.
std::atomic<bool> disableHardMount{false};

void SetExpireCidCacheInSecs(uint32_t nsec) { expireCidCacheInSecs.store(nsec); }
void DisableHardMount(bool disable) { disableHardMount.store(disable); }

// Wall-clock time, not a monotonic clock: a step of the system clock ages or rejuvenates cached
// entries by the same amount.
uint32_t CidCacheNowSeconds() { return uint32_t(Clock::Get().WallUs() / 1000000); }

// The comparison is strict, so an entry lives through its last second: added at 1000 with the
// default 43200 it still serves at 44200 and has expired at 44201. An entry being filled is not
// valid and so cannot expire under its filler, and a noDelete entry does not age out.
bool CidCache::CidCacheEntry::Expired(uint32_t now) const {
  uint32_t exp = expireCidCacheInSecs.load();
  return valid && !noDelete && exp != 0 && uint32_t(addedTime + exp) < now;
}

// A null name and an empty one differ here: null clears hasHostname_, while an empty string is
// stored and counts as a name.
void CidCache::FServer::setHostname(const char *name) {
  if (name) {
    hostname_ = name;
    hasHostname_ = true;
  } else {
    hostname_.clear();
    hasHostname_ = false;
  }
}

uint16_t CidCache::FServer::port() const { return rpcBinding_ ? rpcBinding_->port() : 0; }

CidCache::CidCache(const char *clusterName) {
  if (clusterName) {
    clusterName_ = clusterName;
    hasClusterName_ = true;
  }
}

// The hash chains and the LRU list link entries inside the one pool array, so deleting the array
// ends them too. Volume-name entries are allocated one by one and have to be walked, with the head
// moved on before each delete.
CidCache::~CidCache() {
  delete[] cidcachep_;
  for (VolnameCacheEntry *&head : volnameTab_) {
    while (head) {
      VolnameCacheEntry *e = head;
      head = e->hashNext;
      delete e;
    }
  }
}

// Rebuilds the container tables from nothing and frees the old entry pool, so no thread may be
// filling an entry or waiting on one when this runs. The volume-name table is left as it is.
void CidCache::CreateCache(QuorClient *client, bool dontCache) {
  hardMount_.store(false);
  volCacheModified_.store(false);
  client_ = client;
  std::lock_guard<std::mutex> g(cidMtx_);
  serverTabSz_ = 8;
  // Slot 0 is never handed out: it stands for "no server" in an entry's master field and as the
  // failure result of SlotForBinding, so counting starts at 1.
  serverCount_ = 1;
  serverTab_.assign(size_t(serverTabSz_), FServer());
  // The chains must be emptied along with the pool, as they would otherwise point into the array
  // freed below.
  for (CidCacheEntry *&b : cidTab_) b = nullptr;
  dontCache_.store(dontCache);
  delete[] cidcachep_;
  cidcachep_ = new CidCacheEntry[NumCacheEntries];
  lruHead_ = lruTail_ = nullptr;
  // The whole pool starts on the LRU list, out of the hash. From here on an entry is off the list
  // only while some thread fills it or works on it under cidMtx_.
  for (int i = 0; i < NumCacheEntries; ++i) LruPushTail(&cidcachep_[i]);
}

// Sets up a cache for one known file server: the root container is entered by hand from the given
// address and no cluster directory is asked. A container that is not cached later cannot be looked
// up.
int CidCache::Init(uint32_t rootCid, uint32_t ip, uint16_t port, const char *hostName,
                   uint32_t *rootCidOut, QuorClient *client, bool dontCache) {
  CreateCache(client, dontCache);
  // This has to follow CreateCache, which resets the flag to false.
  hardMount_.store(true);
  *rootCidOut = rootCid;
  {
    std::lock_guard<std::mutex> g(cldbMtx_);
    for (RpcBinding *&b : cldbBinding_) b = nullptr;
  }
  RpcBinding *b = AddEntryForCid(rootCid, ip, port, hostName, false);
  GTRACE_INFO(kFile, Module::Cidcache, " qsrv binding (%ld.%ld.%ld.%ld:%ld) ", QUOR_IPQ(PeerIp(b)),
              PeerPort(b));
  volCacheModified_.store(false);
  return 0;
}

// ---- LRU list and hash (cidMtx_ held) ------------------------------------------

void CidCache::LruPop(CidCacheEntry *e) {
  if (!e->inlru) return;
  if (e->lruPrev) e->lruPrev->lruNext = e->lruNext;
  else lruHead_ = e->lruNext;
  if (e->lruNext) e->lruNext->lruPrev = e->lruPrev;
  else lruTail_ = e->lruPrev;
  e->lruNext = e->lruPrev = nullptr;
  e->inlru = false;
}

// The head is the next entry to be reused. A null result means that every entry of the pool is in
// use at this moment.
CidCache::CidCacheEntry *CidCache::LruPopOldest() {
  CidCacheEntry *e = lruHead_;
  if (e) LruPop(e);
  return e;
}

// Puts an entry at the end that is reused first. Discarded entries go here, so they are taken
// again before an entry that still holds usable data. The entry must not be on the list already.
void CidCache::LruPushFront(CidCacheEntry *e) {
  e->lruPrev = nullptr;
  e->lruNext = lruHead_;
  if (lruHead_) lruHead_->lruPrev = e;
  else lruTail_ = e;
  lruHead_ = e;
  e->inlru = true;
}

// Puts an entry at the end that is reused last, marking it as the most recently used. As in
// LruPushFront, it must be off the list, or its old neighbours would keep links to it.
void CidCache::LruPushTail(CidCacheEntry *e) {
  e->lruNext = nullptr;
  e->lruPrev = lruTail_;
  if (lruTail_) lruTail_->lruNext = e;
  else lruHead_ = e;
  lruTail_ = e;
  e->inlru = true;
}

// The bucket is found from e->cid, so this must run before the entry is given to another
// container. Walking pointers to links lets the bucket head and inner links be changed in the same
// way; an entry that is not in the chain is left alone.
void CidCache::RemoveFromHash(CidCacheEntry *e) {
  for (CidCacheEntry **p = &cidTab_[e->cid % CidTabSz]; *p; p = &(*p)->hashNext) {
    if (*p == e) {
      *p = e->hashNext;
      e->hashNext = nullptr;
      return;
    }
  }
}

// Detaches the list first, then gives each waiter the outcome of the fill. The caller holds
// cidMtx_, so the woken threads go on only after it lets go of the mutex, and by then the entry
// has reached its final state.
void CidCache::WakeupWaitersForEntry(CidCacheEntry *e, bool fillFailed, int fillErr) {
  CidWaiter *w = e->waiter;
  e->waiter = nullptr;
  while (w) {
    CidWaiter *next = w->next;  // w lives on its thread's stack: read before waking it
    w->woken = true;
    w->fillFailed = fillFailed;
    w->fillErr = fillErr;
    w->cond.notify_one();
    w = next;
  }
}

// Gives an entry back to the pool; its memory is not freed. Waiters are told that the fill failed,
// so each of them looks the container up afresh.
void CidCache::RemoveAndDeleteUnlocked(CidCacheEntry *e, int fillErr) {
  WakeupWaitersForEntry(e, true, fillErr);
  RemoveFromHash(e);
  e->valid = false;
  // An entry still on the list keeps its place, which is why callers holding a listed entry call
  // LruPop first: it then lands at the front and is reused next.
  if (!e->inlru) LruPushFront(e);
}

// Finds a cached entry without filling it or changing its place in the LRU order. The pointer
// holds only while cidMtx_ is held, and the entry may be one that another thread is still filling.
CidCache::CidCacheEntry *CidCache::Lookup(uint32_t cid) {
  CidCacheEntry *e = cidTab_[cid % CidTabSz];
  while (e && e->cid != cid) e = e->hashNext;
  if (!e) return nullptr;
  if (e->Expired(CidCacheNowSeconds())) {
    GTRACE_DEBUG(kFile, Module::Cidcache, "cidcache entry for cid %lu has expired, discarding", cid);
    LruPop(e);
    RemoveAndDeleteUnlocked(e);
    return nullptr;
  }
  return e;
}

// Returns the entry for a container, off the LRU list, or null when the pool has none to spare.
// With *created true the caller owns the fill and must end it by making the entry valid or by
// RemoveAndDeleteUnlocked. With *created false the entry may be ready or in the middle of another
// thread's fill, which AllocateEntry tells apart.
CidCache::CidCacheEntry *CidCache::LookupOrCreate(uint32_t cid, bool isUpdate, bool *created) {
  CidCacheEntry *e = cidTab_[cid % CidTabSz];
  while (e && e->cid != cid) e = e->hashNext;
  if (e) {
    // Popped before anything else, so that the entry cannot be reused for another container while
    // the caller works on it or fills it with the mutex released.
    LruPop(e);
    if (e->Expired(CidCacheNowSeconds())) {
      GTRACE_DEBUG(kFile, Module::Cidcache, "cidcache entry for cid %lu has expired, refreshing",
                   cid);
      // The entry stays in its hash chain while invalid. Other threads asking for this container
      // then find it and wait instead of starting a second lookup.
      e->valid = false;
      *created = true;
      return e;
    }
    // An entry that a read filled from a reply without a master cannot serve
    // an update; refill it rather than failing every update of the container.
    // Not so for a snapshot's or mirror's container, which has no master to
    // find: the request loops fall back to a read of such an entry.
    // An entry left without servers is refilled too, so no waiter waits on it.
    if (e->valid && !e->noDelete &&
        ((isUpdate && e->master == 0 && !e->isSnapOrMirror) || e->numServers == 0)) {
      GTRACE_DEBUG(kFile, Module::Cidcache, "cidcache entry for cid %lu has no %s, refreshing", cid,
                   e->numServers == 0 ? "server" : "master");
      e->valid = false;
      *created = true;
      return e;
    }
    *created = false;
    return e;
  }
  *created = true;
  e = LruPopOldest();
  if (!e) return nullptr;
  // A listed entry that is not valid has already left the hash, or was never in it, so only a
  // valid one needs unlinking. It has to happen here, while e->cid still names the old bucket.
  if (e->valid) RemoveFromHash(e);
  // These fields are reset only when the entry changes container. If a discarded entry is taken
  // again for the same cid, its master, noDelete flag and source cluster carry over until
  // PopulateEntry or setNoDelete changes them.
  if (e->cid != cid) {
    e->master = 0;
    e->noDelete = false;
    e->srcCluster.clear();
    e->hasSrcCluster = false;
  }
  e->cid = cid;
  e->hashNext = cidTab_[cid % CidTabSz];
  cidTab_[cid % CidTabSz] = e;
  e->valid = false;
  return e;
}

// On success the entry comes back with cidMtx_ held through *lock and off the LRU list; on null
// the mutex has been released. *fillErr is written only when a soft mount gives up waiting, and
// *boundStartUs only when the caller has to fill the entry itself.
CidCache::CidCacheEntry *CidCache::AllocateEntry(uint32_t cid, bool isUpdate, bool *created,
                                                 std::unique_lock<std::mutex> *lock, int *fillErr,
                                                 uint64_t *boundStartUs) {
  *lock = std::unique_lock<std::mutex>(cidMtx_);
  bool waited = false;
  SoftDeadline bound;  // restarted at the first wait
  for (;;) {
    CidCacheEntry *e = LookupOrCreate(cid, isUpdate, created);
    if (!e) {
      lock->unlock();
      return nullptr;
    }
    if (*created) {
      GTRACE_DEBUG(kFile, Module::Cidcache, "Created new entry for cid %lu", cid);
      // Hands over when the bound began, so time spent waiting for other threads counts against
      // this thread's own lookup: after waiting 10 seconds it has 10 seconds less left, not a
      // fresh bound.
      if (boundStartUs) *boundStartUs = bound.startUs();
      return e;
    }
    // An entry that is neither new nor ready can only be one that another thread is filling, so
    // the code below may wait on it.
    if (e->valid && e->numServers >= 1) {
      GTRACE_DEBUG(kFile, Module::Cidcache, "Found valid entry for cid %lu, numSer %ld", cid,
                   e->numServers);
      return e;
    }
    // Another thread fills the entry: wait for its outcome, then look again
    // (a failed fill is not handed on: this thread tries one of its own).
    // Only a soft mount gives up, once it has waited its soft bound.
    if (!waited) {
      waited = true;
      bound = SoftDeadline();
    }
    // The waiter lives on this thread's stack and is linked into the entry. It must not go out of
    // scope before woken is set, which is why the loop below has no other way out.
    CidWaiter w;
    w.next = e->waiter;
    e->waiter = &w;
    while (!w.woken) w.cond.wait(*lock);
    // Checked only after a failed fill: a successful one goes round the loop and picks up the
    // entry even when the bound has passed.
    if (w.fillFailed && !hardMount_.load() && bound.Passed()) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ContainerLookup failed, error %s(%ld) for cid %lu: waited %ld seconds for the lookups "
                   "of other threads, giving up",
                   STRERROR(w.fillErr), w.fillErr, cid, SoftBoundSeconds());
      if (fillErr) *fillErr = w.fillErr;
      lock->unlock();
      return nullptr;
    }
  }
}

namespace {
// Errors of a fill that its callers see as they are, not as "no server":
// the ticket errors and a promotion that outlasted the soft bound.
bool FillErrorReported(int rc) { return rc == kErrNoTicket || rc == kErrInvalidTicket || rc == EAGAIN; }
}  // namespace

// Gets a ready entry, asking the cluster directory when it is missing, expired or lacks what is
// needed. Locking is as for AllocateEntry: a returned entry comes with the mutex held and off the
// LRU list, so each caller pushes it back before unlocking. *reportedErr keeps its old value
// unless the failure is one that FillErrorReported names.
CidCache::CidCacheEntry *CidCache::AllocateAndFillEntry(uint32_t cid, bool isUpdate,
                                                        std::unique_lock<std::mutex> *lock, int *reportedErr) {
  GTRACE_DEBUG(kFile, Module::Cidcache, ">allocate and fill for cid %lu, isUpd %ld", cid,
               int(isUpdate));
  bool created = false;
  int waitErr = 0;
  uint64_t boundStartUs = 0;
  CidCacheEntry *e = AllocateEntry(cid, isUpdate, &created, lock, &waitErr, &boundStartUs);
  if (!e) {
    if (reportedErr && FillErrorReported(waitErr)) *reportedErr = waitErr;
    return nullptr;
  }
  if (!created) return e;
  // The request goes out without cidMtx_, so other containers can be served meanwhile. The entry
  // is protected by its state: it is off the LRU list and not valid, so it is not reused, and
  // RemoveServer and RemoveEntryForCid pass it by.
  lock->unlock();
  cldb::ContainerInfo info;
  int rc = LookupContainer(cid, isUpdate, &info, SoftDeadline(boundStartUs));
  lock->lock();
  if (rc == 0) {
    GTRACE_DEBUG(kFile, Module::Cidcache, "ContainerLookup: CLDB returned %lu servers for cid %lu",
                 info.aservers_size(), cid);
    if (PopulateEntry(e, info, nullptr) > 0) {
      e->valid = true;
      // The entry is made valid before the waiters are woken, so that they find it ready when they
      // look again instead of waiting once more.
      WakeupWaitersForEntry(e);
      return e;
    }
  }
  if (rc == 0) rc = ENOENT;  // a reply that named no usable server
  if (reportedErr && FillErrorReported(rc)) *reportedErr = rc;
  RemoveAndDeleteUnlocked(e, rc);
  lock->unlock();
  return nullptr;
}

// The container lookup of one fill: the cluster-directory request loop with
// the container lookup's own rules. Called without any cache mutex.
//
// A soft mount that meets a server becoming master (status 3) asks it again,
// after a second and the other servers, until `bound` has passed, and while
// that promotion lasts the others' failures do not end the fill; a
// promotion that outlasts the bound ends it with EAGAIN.
int CidCache::LookupContainer(uint32_t cid, bool isUpdate, cldb::ContainerInfo *info, const SoftDeadline &bound) {
  cldb::ContainerLookupRequest req;
  req.add_containerid(int32_t(cid));
  client_->AddCredentials(req.mutable_creds(), nullptr, nullptr);
  // cur is this request's own position among the directory servers. Moving it on does not by
  // itself tell other threads; SetLastGoodCLDB is called once a server has answered with status 0.
  int cur = CurrentCldb();
  int numTries = 0;
  bool promotion = false;  // a soft mount met a server becoming master
  int roundFailures = 0;   // failed tries of a soft mount since its last status 3
  for (;;) {
    RpcBinding *b = CldbBinding(cur);
    if (!b) return ENOTCONN;  // a cache bound to one file server asks nobody
    uint32_t ip = PeerIp(b);
    GTRACE_DEBUG(kFile, Module::Cidcache,
                 "Sending rpc to fill new entry, cid %lu, cldb %ld.%ld.%ld.%ld:%ld", cid,
                 QUOR_IPQ(ip), PeerPort(b));
    // Declared inside the loop, so that nothing from a failed try is left in the response of the
    // next one.
    cldb::ContainerLookupResponse resp;
    int err = RpcThr::SendRequest(b, CldbProgramId, cldb::ContainerLookupProc, &req, 0, nullptr,
                                  &resp, 0, nullptr, nullptr, nullptr);
    GTRACE_DEBUG(kFile, Module::Cidcache,
                 "lookup cid %lu, at CLDB %ld.%ld.%ld.%ld:%ld, hardmnt %ld, return %ld", cid,
                 QUOR_IPQ(ip), PeerPort(b), int(hardMount_.load()), err);
    // Both ticket errors end the lookup at once, without trying the other directory servers. They
    // pass through FillErrorReported, so the caller sees them as they are.
    if (err == kErrNoTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ContainerLookup RPC failed since there is no ticket to reach CLDB. Use "
                   "quorlogin to obtain a ticket and retry");
      return err;
    }
    if (err == kErrInvalidTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ContainerLookup RPC failed due to an invalid ticket to reach CLDB. Use "
                   "quorlogin to obtain a ticket and retry");
      return err;
    }
    // A status 30 reply counts as a failed try, just like an RPC error, and leads to another
    // directory server.
    if (err != 0 || resp.status() == 30) {
      if (err != 0)
        GTRACE_ERROR(kFile, Module::Cidcache,
                     "ContainerLookup RPC error %s(%ld) to CLDB %ld.%ld.%ld.%ld:%ld for cid %lu "
                     "failed",
                     STRERROR(err), err, QUOR_IPQ(ip), PeerPort(b), cid);
      int code = err != 0 ? err : 30;
      ++numTries;
      // Outside a soft mount's promotion, FailOverCldb decides whether there is another try. When
      // it declines, the last error or 30 becomes the result.
      if (!promotion || hardMount_.load()) {
        if (FailOverCldb(&cur, numTries)) continue;
        return code;
      }
      MoveToNextCldb(&cur);
      // With three slots, the first two failures in a row move straight on to the next server; the
      // third completes a round, so the bound is checked and the thread backs off before starting
      // over. A status 3 in between starts the count again.
      if (++roundFailures >= NumCldbSlots()) {
        if (bound.Passed()) return PromotionOutlasted(cid, b);
        roundFailures = 0;
        CldbBackoff(numTries, false);  // a round while the promotion runs
      }
      continue;
    }
    int status = resp.status();
    if (status == 2) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ContainerLookup failed, %s(%ld), No servers found for cid %lu at CLDB: "
                   "%ld.%ld.%ld.%ld:%ld",
                   STRERROR(2), 2, cid, QUOR_IPQ(ip), PeerPort(b));
      // The directory has no such container, so a cached volume name that leads to it is dropped
      // as well. No cache mutex is held at this point.
      RemoveVolumeEntryForCid(cid);
      return status;
    }
    if (status == 3) {
      // Meeting a directory in promotion makes the whole cache hard-mounted, unless
      // DisableHardMount forbids it. That also changes how AllocateEntry treats its waiters, which
      // then no longer give up.
      if (!disableHardMount.load()) hardMount_.store(true);
      ++numTries;
      if (!hardMount_.load()) {
        // The others are asked in turn meanwhile, and this one again after them.
        promotion = true;
        roundFailures = 0;
        if (bound.Passed()) return PromotionOutlasted(cid, b);
        CldbBackoff(numTries, false);
        MoveToNextCldb(&cur);
        continue;
      }
      CldbBackoff(numTries, true);
      // Read again after the pause, because another thread may have found a working directory
      // server in the meantime.
      cur = CurrentCldb();
      continue;
    }
    if (status != 0) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ContainerLookup failed, cldb returned error %s(%ld) for cid %lu, CLDB: "
                   "%ld.%ld.%ld.%ld:%ld",
                   STRERROR(status), status, cid, QUOR_IPQ(ip), PeerPort(b));
      return status;
    }
    // Recorded before the content is looked at: a server that answers with status 0 is good to
    // ask, even if it names no server for this container.
    SetLastGoodCLDB(cur);
    if (resp.containers_size() == 0) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ContainerLookup failed, cldb returned empty list, no servers found for cid "
                   "%lu, CLDB: %ld.%ld.%ld.%ld:%ld",
                   cid, QUOR_IPQ(ip), PeerPort(b));
      return ENOENT;
    }
    const cldb::ContainerInfo &c = resp.containers(0);
    // A read accepts a container without a master, but an update has nowhere to go. ESRCH is not
    // among the errors FillErrorReported lets through.
    if (isUpdate && !c.has_mserver()) {
      GTRACE_ERROR(kFile, Module::Cidcache, "ContainerLookup failed, No master found for cid %lu, CLDB: ",
                   cid);
      return ESRCH;
    }
    if (c.aservers_size() == 0) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ContainerLookup failed, cldb returned empty list, no servers found for cid "
                   "%lu, CLDB: %ld.%ld.%ld.%ld:%ld",
                   cid, QUOR_IPQ(ip), PeerPort(b));
      return ENOENT;
    }
    *info = c;
    return 0;
  }
}

// ---- server table (cidMtx_ held) -------------------------------------------------

RpcBinding *CidCache::GetBindingTo(const ServerMsg &server) {
  int n = server.ips_size();
  if (n == 0) return nullptr;
  uint32_t ips[RpcBinding::MaxIps];
  int k = 0;
  for (int i = 0; i < n && k < RpcBinding::MaxIps; ++i) ips[k++] = uint32_t(server.ips(i).host());
  uint16_t port = uint16_t(server.ips(0).port());
  return RpcBinding::GetBindingTo(k, ips, port, uint16_t(ListenPort.load()), 0, false,
                                  hasClusterName_ ? clusterName_.c_str() : nullptr, ServerKey, true,
                                  false);
}

// Makes room for one more slot before serverCount_ moves on. The table goes from 8 to 40 entries
// when slot 8 is needed, then grows by 32 each time. Slot numbers already stored in entries stay
// right, as slots are not moved or removed.
void CidCache::GrowServerTab() {
  if (serverCount_ < serverTabSz_) return;
  serverTabSz_ += 32;
  serverTab_.resize(size_t(serverTabSz_));
}

void CidCache::AddServer(int slot, RpcBinding *b, const char *hostName) {
  if (hostName) serverTab_[size_t(slot)].setHostname(hostName);
  serverTab_[size_t(slot)].setBinding(b);
}

// The slot of a binding in this cache's server table, added when new. Each
// cache keeps its own binding-to-slot map: bindings are shared by every
// client of the process, so a slot number stored in the binding would be
// written by several caches at once.
// (There is no index stored in the binding to match or mismatch, so the
// search has a trace for a hit and one for a new slot only.)
int CidCache::SlotForBinding(RpcBinding *b, const char *hostName) {
  for (int s = 1; s < serverCount_; ++s) {
    if (serverTab_[size_t(s)].binding() == b) {
      GTRACE_DEBUG(kFile, Module::Cidcache,
                   "PopulateEntry: Found binding %p with index %ldand host IP %ld.%ld.%ld.%ld:%ld", b, s,
                   QUOR_IPQ(PeerIp(b)), PeerPort(b));
      // A name that arrives later fills in or replaces the one stored; a null name, as passed for
      // a master, leaves it alone.
      if (hostName) serverTab_[size_t(s)].setHostname(hostName);
      return s;
    }
  }
  // The last slot handed out is 65535, which still fits an entry's 16-bit fields; serverCount_ is
  // then 65536 and new bindings get 0. Bindings already in the table are still found by the search
  // above.
  if (serverCount_ > kMaxServerSlots) {
    GTRACE_ERROR(kFile, Module::Cidcache, "PopulateEntry: server table full, %ld servers",
                 serverCount_);
    return 0;
  }
  GrowServerTab();
  int slot = serverCount_++;
  AddServer(slot, b, hostName);
  int n = b->numIps() < RpcBinding::MaxIps ? b->numIps() : RpcBinding::MaxIps;
  GTRACE_DEBUG(kFile, Module::Cidcache,
               "PopulateEntry: Adding binding %p with server index %ld for peer with %ld IPs:", b, slot, n);
  // Each address is written before numIps_ counts it, and never changes.
  for (int i = 0; i < n; ++i)
    GTRACE_DEBUG(kFile, Module::Cidcache, "PopulateEntry: binding <%p> IP address: %ld.%ld.%ld.%ld:%ld", b,
                 QUOR_IPQ(b->peer(i)->ip_), PeerPort(b));
  return slot;
}

// Slot 0 and numbers outside the table give null, so an entry without a known master yields no
// binding.
RpcBinding *CidCache::SlotBinding(int slot) {
  if (slot <= 0 || slot >= serverCount_) return nullptr;
  return serverTab_[size_t(slot)].binding();
}

// Writes a container's servers into an entry and returns how many were usable. The caller holds
// cidMtx_ and decides on validity; at 0 it must discard the entry.
int CidCache::PopulateEntry(CidCacheEntry *e, const cldb::ContainerInfo &container,
                            const char *srcCluster) {
  e->isSnapOrMirror = container.has_snapshotid() || container.has_mirrorcontainer();
  cldb::ContainerInfo ordered = container;
  // Sorts a copy by closeness to this client's topology, leaving the caller's message as it was.
  Topology::SortActiveServers(&ordered, myTopologyLen_ > 0 ? myTopology_.data() : nullptr,
                              myTopologyLen_);
  // Servers on this host go first, and within each group the sorted order is kept: for A remote, B
  // local, C remote the entry lists B, A, C. GetBinding sends reads to the first one.
  uint16_t local[MaxReplicas], remote[MaxReplicas];
  int nLocal = 0, nRemote = 0;
  int n = ordered.aservers_size() < MaxReplicas ? ordered.aservers_size() : MaxReplicas;
  for (int i = 0; i < n; ++i) {
    const ServerMsg &s = ordered.aservers(i);
    if (s.ips_size() == 0) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ContainerInfo reported with a server with no ips for cid: %lu", e->cid);
      continue;
    }
    const char *hostName = nullptr;
    for (int k = 0; k < s.ips_size(); ++k) {
      GTRACE_DEBUG(kFile, Module::Cidcache,
                   "PopulateEntry: For CID %lu received host IP %lu.%lu.%lu.%lu", e->cid,
                   QUOR_IPQ(uint32_t(s.ips(k).host())));
      if (!hostName && !s.ips(k).hostname().empty()) hostName = s.ips(k).hostname().c_str();
    }
    RpcBinding *b = GetBindingTo(s);
    if (!b) continue;
    int slot = SlotForBinding(b, hostName);
    if (slot == 0) continue;
    if (b->peerLocal()) local[nLocal++] = uint16_t(slot);
    else remote[nRemote++] = uint16_t(slot);
  }
  int k = 0;
  for (int i = 0; i < nLocal; ++i) e->server[k++] = local[i];
  for (int i = 0; i < nRemote; ++i) e->server[k++] = remote[i];
  e->numServers = uint8_t(k);
  // Without a usable master in the message the field keeps its value: 0 for an entry new to this
  // container, otherwise the master known before.
  if (container.has_mserver() && container.mserver().ips_size() > 0) {
    RpcBinding *mb = GetBindingTo(container.mserver());
    int slot = mb ? SlotForBinding(mb, nullptr) : 0;
    if (slot != 0) e->master = uint16_t(slot);
  }
  if (srcCluster) {
    e->srcCluster = srcCluster;
    e->hasSrcCluster = true;
  }
  // Each refill starts the lifetime that Expired measures anew.
  e->addedTime = CidCacheNowSeconds();
  return k;
}

// ---- containers -----------------------------------------------------------------------

RpcBinding *CidCache::GetBinding(uint32_t cid, bool isUpdate, int *serverIdx,
                                 const CallerServers *callerServers, int *noBindingErr) {
  GTRACE_DEBUG(kFile, Module::Cidcache, "GetBinding: for cid %ld", cid);
  if (cid == 0) {
    GTRACE_ERROR(kFile, Module::Cidcache, "GetBinding failed, req for invalid cid 0");
    return nullptr;
  }
  // Servers the caller brought for this very container take precedence, and the cache is not
  // touched. The index kCallerSlotBase lies outside the cache's slots, so RemoveServer ignores a
  // later failure report for it.
  if (callerServers && callerServers->cid == cid && callerServers->count > 0) {
    if (serverIdx) *serverIdx = kCallerSlotBase;
    return callerServers->bindings[0];
  }
  std::unique_lock<std::mutex> lock;
  CidCacheEntry *e = AllocateAndFillEntry(cid, isUpdate, &lock, noBindingErr);
  if (!e) {
    GTRACE_ERROR(kFile, Module::Cidcache,
                 "GetBinding failed, could not allocate entry for cid %lu, in cidcache", cid);
    return nullptr;
  }
  int slot = (isUpdate || e->numServers == 0) ? e->master : e->server[0];
  if (serverIdx) *serverIdx = slot;
  RpcBinding *b = SlotBinding(slot);
  // The entry goes back as most recently used while the mutex is still held; left off the list, it
  // could never be reused.
  if (!e->inlru) LruPushTail(e);
  return b;
}

// Caches servers that are already known, without asking the directory, and replaces those of an
// existing entry. If another thread is filling the entry, this waits for it first.
RpcBinding *CidCache::AddContainerInfo(uint32_t cid, const cldb::ContainerInfo &container,
                                       bool isUpdate, const char *srcCluster) {
  if (container.aservers_size() == 0) {
    GTRACE_ERROR(kFile, Module::Cidcache, "AddContainerInfo failed, no servers found for cid %ld",
                 cid);
    return nullptr;
  }
  if (cid == 0) return nullptr;
  bool created = false;
  std::unique_lock<std::mutex> lock;
  // isUpdate is passed as false because the given message supplies the servers itself; an entry
  // that lacks a master need not be invalidated before it is overwritten.
  CidCacheEntry *e = AllocateEntry(cid, false, &created, &lock);
  if (!e) return nullptr;
  // Set before the servers are written, which no other thread can notice, since cidMtx_ is held
  // until the entry is complete or removed.
  if (created) e->valid = true;
  if (srcCluster)
    GTRACE_DEBUG(kFile, Module::Cidcache, "Setting srcCluster %s, Cid %lu", srcCluster, cid);
  if (PopulateEntry(e, container, srcCluster) == 0) {
    RemoveAndDeleteUnlocked(e);
    return nullptr;
  }
  int slot = isUpdate ? e->master : e->server[0];
  if (!e->inlru) LruPushTail(e);
  return SlotBinding(slot);
}

// The one address is entered both as the container's sole server and as its master, so reads and
// updates go to the same place.
RpcBinding *CidCache::AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port,
                                     const char *hostName, bool isUpdate) {
  cldb::ContainerInfo info;
  for (ServerMsg *s : {info.add_aservers(), info.mutable_mserver()}) {
    IPAddress *a = s->add_ips();
    a->set_host(int32_t(ip));
    a->set_port(port);
    if (hostName && *hostName) a->set_hostname(hostName);
  }
  GTRACE_DEBUG(kFile, Module::Cidcache, "AddEntryForCid: cid %ld, ip:%ld, port: %ld", cid, ip, port);
  return AddContainerInfo(cid, info, isUpdate, nullptr);
}

// Each address becomes a server of its own with a single address, and the first one is also the
// master. An empty list or a null array gives null and leaves the cache alone.
RpcBinding *CidCache::AddEntriesForCid(uint32_t cid, int n, const uint32_t *ips,
                                       const uint16_t *ports, bool isUpdate) {
  if (n < 1 || !ips || !ports) return nullptr;
  cldb::ContainerInfo info;
  for (int i = 0; i < n; ++i) {
    IPAddress *a = info.add_aservers()->add_ips();
    a->set_host(int32_t(ips[i]));
    a->set_port(ports[i]);
    GTRACE_DEBUG(kFile, Module::Cidcache, "AddEntriesForCid: cid %ld, ip %ld, port %ld", cid,
                 ips[i], ports[i]);
  }
  IPAddress *m = info.mutable_mserver()->add_ips();
  m->set_host(int32_t(ips[0]));
  m->set_port(ports[0]);
  return AddContainerInfo(cid, info, isUpdate, nullptr);
}

// Makes bindings for a caller's own server list without using the entry pool or the server table.
// Pairs with a zero address or port are skipped and the rest close up: three pairs whose second
// port is 0 give a count of 2. At a count of 0, GetBinding falls back to the cache.
int CidCache::BindCallerServers(uint32_t cid, int n, const uint32_t *ips, const uint16_t *ports,
                                CallerServers *out) {
  out->cid = cid;
  out->count = 0;
  for (int i = 0; i < n && out->count < CallerServers::kMaxServers; ++i) {
    if (ips[i] == 0 || ports[i] == 0) continue;
    uint32_t ip = ips[i];
    out->bindings[out->count++] = RpcBinding::GetBindingTo(
        1, &ip, ports[i], uint16_t(ListenPort.load()), 0, false,
        hasClusterName_ ? clusterName_.c_str() : nullptr, ServerKey, true, false);
  }
  return out->count;
}

// Called when a server failed a request; serverIdx is its slot number, not its position in the
// entry. Pinned entries and those still being filled stay unchanged.
void CidCache::RemoveServer(uint32_t cid, RpcBinding * /*binding*/, bool isUpdate, int serverIdx) {
  if (serverIdx >= kCallerSlotBase) return;  // a caller's own server, not cached
  std::lock_guard<std::mutex> g(cidMtx_);
  CidCacheEntry *e = cidTab_[cid % CidTabSz];
  while (e && e->cid != cid) e = e->hashNext;
  if (!e || !e->valid || e->noDelete) return;
  int k = 0;
  for (int i = 0; i < e->numServers; ++i)
    if (e->server[i] != serverIdx) e->server[k++] = e->server[i];
  e->numServers = uint8_t(k);
  // With servers 4, 7, 9 and master 4, a failed read on 4 leaves 7 and 9 in use. A failed update
  // on 4 drops the whole entry, so that the next request asks the directory who is master now. The
  // entry also goes when its last server does.
  if (k > 0 && (!isUpdate || serverIdx != e->master)) return;
  LruPop(e);
  RemoveAndDeleteUnlocked(e);
}

// Forgets a container together with the volume name that leads to it. A pinned container keeps
// both. An entry being filled is left to its filler, though the volume entry is still removed.
void CidCache::RemoveEntryForCid(uint32_t cid) {
  bool pinned = false;
  {
    std::lock_guard<std::mutex> g(cidMtx_);
    CidCacheEntry *e = cidTab_[cid % CidTabSz];
    while (e && e->cid != cid) e = e->hashNext;
    pinned = e && e->noDelete;
    if (e && e->valid && !e->noDelete) {
      LruPop(e);
      RemoveAndDeleteUnlocked(e);
    }
  }
  // Runs after the block above has released cidMtx_, so the two caches are changed one after the
  // other and not under one lock.
  if (!pinned) RemoveVolumeEntryForCid(cid);
}

// Reports on the cache alone: a container that is absent or expired gives 0, and no directory is
// asked.
int CidCache::NumFileServers(uint32_t cid) {
  std::lock_guard<std::mutex> g(cidMtx_);
  CidCacheEntry *e = Lookup(cid);
  return e ? e->numServers : 0;
}

bool CidCache::IsSnapOrMirror(uint32_t cid) {
  std::lock_guard<std::mutex> g(cidMtx_);
  CidCacheEntry *e = Lookup(cid);
  return e ? e->isSnapOrMirror : false;
}

// Pins or unpins an entry that is already cached; for any other container it does nothing. An
// expired entry is discarded by Lookup before it can be pinned.
void CidCache::setNoDelete(uint32_t cid, bool flag) {
  std::lock_guard<std::mutex> g(cidMtx_);
  if (CidCacheEntry *e = Lookup(cid)) e->noDelete = flag;
}

int CidCache::GetIpPortsForCid(uint32_t cid, std::vector<uint64_t> *ipPorts) {
  std::unique_lock<std::mutex> lock;
  CidCacheEntry *e = AllocateAndFillEntry(cid, false, &lock);
  if (!e) return -1;
  for (int i = 0; i < e->numServers; ++i) {
    RpcBinding *b = SlotBinding(e->server[i]);
    // The address takes the upper 32 bits and the port the lowest 16: address 0x0A000001 with port
    // 5660 gives 0x0A0000010000161C. Results are appended in the entry's order, after whatever the
    // vector already holds.
    if (b) ipPorts->push_back(uint64_t(b->LowestPeerIp()) << 32 | b->port());
  }
  if (!e->inlru) LruPushTail(e);
  return 0;
}

// Appends names and ports in step, so that equal positions belong to the same server; servers
// without a host name are left out of both. The names are strdup copies that the caller must free.
// *master and *masterPort keep their values when no master is known.
int CidCache::GetHostsPortsForCid(uint32_t cid, std::vector<char *> *hostNames,
                                  std::vector<uint16_t> *ports, const char **master,
                                  uint16_t *masterPort) {
  std::unique_lock<std::mutex> lock;
  CidCacheEntry *e = AllocateAndFillEntry(cid, false, &lock);
  if (!e) return -1;
  if (hostNames && ports) {
    for (int i = 0; i < e->numServers; ++i) {
      const FServer &s = serverTab_[e->server[i]];
      if (!s.hostname()) continue;
      char *copy = strdup(s.hostname());
      if (!copy) {
        GTRACE_ERROR(kFile, Module::Cidcache, "Failed to allocate hostname %s for cid %lu",
                     s.hostname(), cid);
        break;
      }
      hostNames->push_back(copy);
      ports->push_back(s.port());
    }
  }
  if (master && e->master != 0 && serverTab_[e->master].hostname())
    *master = serverTab_[e->master].hostname();
  if (masterPort && e->master != 0) *masterPort = serverTab_[e->master].port();
  if (!e->inlru) LruPushTail(e);
  return 0;
}

// Walks the chain itself instead of calling Lookup, so that counting has no side effect such as
// discarding an expired entry.
int CidCache::NumWaiters(uint32_t cid) {
  std::lock_guard<std::mutex> g(cidMtx_);
  CidCacheEntry *e = cidTab_[cid % CidTabSz];
  while (e && e->cid != cid) e = e->hashNext;
  int n = 0;
  for (CidWaiter *w = e ? e->waiter : nullptr; w; w = w->next) ++n;
  return n;
}

int CidCache::serverTabSz() {
  std::lock_guard<std::mutex> g(cidMtx_);
  return serverTabSz_;
}

int CidCache::serverCount() {
  std::lock_guard<std::mutex> g(cidMtx_);
  return serverCount_;
}

}  // namespace fs
}  // namespace quor
