// Volume lookups of the container-id cache: the volume-name cache with one
// lookup per name at a time, the root lookup with its mirror rules (which
// also refreshes the cluster-directory list, the client's topology and the
// ZooKeeper string), volume mount points and the cache's removals.
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/client/fileclient/cc/cidcache.h"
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
// GetVolumeMountPoint compares the volume's name with this to tell whether it is the cluster's
// root volume.
constexpr const char *kClusterRootVolume = "quor.cluster.root";

// Takes null because a CLDB slot can be empty; the traces then show address 0 instead of crashing.
uint32_t PeerIp(RpcBinding *b) { return b ? b->LowestPeerIp() : 0; }
uint16_t PeerPort(RpcBinding *b) { return b ? b->port() : 0; }

// An empty slot counts as a failed try with ENOTCONN, so the request loops step past it just as
// they do for a server that cannot be reached.
int SendToCldb(RpcBinding *b, uint16_t proc, const google::protobuf::MessageLite &req,
               google::protobuf::MessageLite *resp) {
  if (!b) return ENOTCONN;
  return RpcThr::SendRequest(b, CldbProgramId, proc, &req, 0, nullptr, resp, 0, nullptr, nullptr,
                             nullptr);
}

// Ends a soft root lookup whose cluster directory stayed in promotion for
// the whole soft bound: EAGAIN, a condition that passes, not "not the master".
int PromotionOutlasted(const char *volname, RpcBinding *b) {
  GTRACE_ERROR(kFile, Module::Cidcache,
               "Lookup of volume %s failed, error %s(%ld): CLDB %ld.%ld.%ld.%ld:%ld still becoming master "
               "after %ld seconds",
               volname, STRERROR(EAGAIN), EAGAIN, QUOR_IPQ(PeerIp(b)), PeerPort(b), SoftBoundSeconds());
  return EAGAIN;
}

// The caller holds volnameMtx_. That keeps each woken thread inside its wait until the lock is
// released, so the waiter on its stack stays valid while it is being notified.
void WakeVolnameWaiters(CidCache::VolnameCacheEntry *e) {
  CidCache::VolnameWaiter *w = e->waiter;
  // The list is detached first, so the entry can be deleted right after this call.
  e->waiter = nullptr;
  while (w) {
    CidCache::VolnameWaiter *next = w->next;  // on the waiter's stack: read first
    // Set before the notify, as the waiting loop tests this flag and goes back to sleep on a
    // spurious wakeup.
    w->woken = true;
    w->cond.notify_one();
    w = next;
  }
}
}  // namespace

// Name and source cluster form the key together, so one volume name can have several entries, for
// instance one without a source and one per source cluster.
bool CidCache::VolnameCacheEntry::matches(const char *name, const char *src) const {
  if (volname != name) return false;
  // If either side lacks a source, they match only when both lack it.
  if (!hasSrcCluster || !src) return !hasSrcCluster && !src;
  return srcClusterName == src;
}

// An expiry setting of 0 means entries never age. Otherwise the last second still counts as fresh:
// added at 100 with an expiry of 60, an entry is good at 160 and expired at 161.
bool CidCache::VolnameCacheEntry::Expired(uint32_t now) const {
  uint32_t exp = expireCidCacheInSecs.load();
  return exp != 0 && uint32_t(addedTime + exp) < now;
}

// Only the first two bytes count, so ab, ba and abc share a bucket and the chain must be searched
// with matches(). The casts keep bytes above 127 from giving a negative index, and the second byte
// is read only if the first is not the terminator.
int CidCache::HashVolname(const char *name) {
  unsigned sum = uint8_t(name[0]);
  if (name[0] != '\0') sum += uint8_t(name[1]);
  return int(sum % VolnameTabSz);
}

void CidCache::setMyTopology(const char *topo, int len) {
  if (len < 0) len = 0;
  std::lock_guard<std::mutex> g(cidMtx_);
  // Set before the comparison, so an answer with the same topology still restarts the expiry
  // period.
  myTopologyLastRefreshed_ = CidCacheNowSeconds();
  if (myTopologyLen_ > 0 && len == myTopologyLen_ && memcmp(myTopology_.data(), topo, size_t(len)) == 0)
    return;
  myTopology_.assign(topo, size_t(len));
  myTopologyLen_ = len;
}

// Returns a copy made under the lock, so a later setMyTopology cannot change the string in the
// caller's hands.
std::string CidCache::myTopology() {
  std::lock_guard<std::mutex> g(cidMtx_);
  return myTopology_;
}

// Tells the root lookup whether to ask for the topology. With an expiry of 0 it asks only while
// none is held.
bool CidCache::myTopologyNeedsRefresh() {
  std::lock_guard<std::mutex> g(cidMtx_);
  uint32_t exp = expireCidCacheInSecs.load();
  return myTopologyLen_ == 0 ||
         (exp != 0 && uint32_t(myTopologyLastRefreshed_ + exp) < CidCacheNowSeconds());
}

// Builds the new list without the lock and then swaps it in as a whole under cldbMtx_, so other
// threads see either the old servers or the new ones. answeringSlot serves only the trace.
void CidCache::ReplaceCldbList(const cldb::ContainerRootLookupResponse &resp, int answeringSlot) {
  RpcBinding *ab = CldbBinding(answeringSlot);
  GTRACE_DEBUG(kFile, Module::Cidcache, "Received Cldb Ips from %ld.%ld.%ld.%ld:%ld",
               QUOR_IPQ(PeerIp(ab)), PeerPort(ab));
  RpcBinding *fresh[CldbTabSz] = {};
  int m = 0;
  for (int i = 0; i < resp.ipports_size(); ++i) {
    const IPPort &ipp = resp.ipports(i);
    uint32_t ips[RpcBinding::MaxIps];
    int n = 0;
    // Addresses beyond MaxIps are ignored; the server is still used with the ones that fit.
    for (int k = 0; k < ipp.hosts_size() && n < RpcBinding::MaxIps; ++k) ips[n++] = uint32_t(ipp.hosts(k));
    if (n == 0 || ipp.port() <= 0 || ipp.port() > 65535) continue;  // names no server
    RpcBinding *b = RpcBinding::GetBindingTo(n, ips, uint16_t(ipp.port()), uint16_t(ListenPort.load()),
                                             0, false, hasClusterName_ ? clusterName_.c_str() : nullptr,
                                             ServerKey, true, false);
    GTRACE_DEBUG(kFile, Module::Cidcache, "Received Cldb Ip : %ld.%ld.%ld.%ld:%ld", QUOR_IPQ(ips[0]),
                 ipp.port());
    // Servers beyond CldbTabSz are left out. m counts only usable ones, so fresh has no gaps.
    if (m < CldbTabSz) fresh[m++] = b;
  }
  if (m == 0) return;  // a list without a usable server keeps the old one
  std::minstd_rand rng(CldbShuffleSeed());
  std::lock_guard<std::mutex> g(cldbMtx_);
  // Slots past the new list are cleared, so no server of a longer old list survives. With 2 new
  // servers, slots 0 and 1 are filled and the rest become null.
  for (int i = 0; i < CldbTabSz; ++i) cldbBinding_[i] = i < m ? fresh[i] : nullptr;
  ShuffleCldbSlots(cldbBinding_, m, &rng);
  // Slot 0 holds a random server after the shuffle, so clients that received the same list spread
  // their next requests.
  curCldb_ = 0;
}

// Gives a seed that differs between clients, so that they do not all shuffle the list into the
// same order.
uint32_t CldbShuffleSeed() {
  uint32_t seed = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting for the random source; a failed or short
  // read falls through to the mix below.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == ssize_t(sizeof seed)) return seed;
  // No random source yet (early boot): what differs between clients of
  // this and other processes set up at the same moment.
  static std::atomic<uint32_t> calls{0};
  uint64_t us = Clock::Get().MonotonicUs() ^ Clock::Get().WallUs();
  // Folds the upper half of the time into the lower and mixes in the process id. The call counter
  // separates two calls of one process at the same microsecond: the first adds 0, the second the
  // multiplier.
  return uint32_t(us ^ (us >> 32)) ^ (uint32_t(getpid()) << 12) ^ (calls.fetch_add(1) * 2654435761u);
}

void ShuffleCldbSlots(RpcBinding **slots, int m, std::minstd_rand *rng) {
  // Every order equally likely, so no server is always asked first or never
  // first (each slot i draws from 0 ..= i).
  for (int i = m - 1; i >= 1; --i) {
    // Both ends are included, so a server may keep its place. For m = 3 there are 3 and then 2
    // choices, which gives the 6 possible orders. With m of 0 or 1 the loop does not run.
    std::uniform_int_distribution<int> pick(0, i);
    std::swap(slots[i], slots[pick(*rng)]);
  }
}

// The root lookup's request loop. 0 with *slotUsed the answering slot, or the
// error that ends the request.
//
// A soft mount asks each server once when they fail or say they are not the
// master, and then gives up. A server that answers 3 is becoming master: it
// is asked again, after a second and the others, until the soft bound from
// the start of the request has passed, and while that promotion lasts the
// others' "not the master" does not end the request either; a promotion that
// outlasts the bound ends it with EAGAIN.
int CidCache::SendRootLookup(const char *volname, int vtype, cldb::ContainerRootLookupRequest *req,
                             cldb::ContainerRootLookupResponse *resp, bool needZkInfo, int *slotUsed) {
  // The loop moves through the servers with its own cursor; on success the caller records the slot
  // that answered.
  int cur = CurrentCldb();
  int numTries = 0;
  int softFailures = 0;      // failed tries of a soft mount since its last status 3
  bool promotion = false;    // a soft mount met a server becoming master
  const SoftDeadline bound;  // how long a soft mount waits for that promotion
  bool all = false;
  for (;;) {
    RpcBinding *b = CldbBinding(cur);
    // resp is reused on each try, so fields from an earlier server must not remain.
    resp->Clear();
    int err = SendToCldb(b, cldb::ContainerRootLookupProc, *req, resp);
    // Both ticket errors end the request at once, even on a hard mount, since the user must first
    // obtain a new ticket.
    if (err == kErrNoTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "Lookup of volume %s failed since there is no ticket to reach CLDB. Use quorlogin "
                   "to obtain a ticket and retry",
                   volname);
      return err;
    }
    if (err == kErrInvalidTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "Lookup of volume %s failed due to an invalid ticket to reach CLDB. Use quorlogin "
                   "to obtain a ticket and retry",
                   volname);
      return err;
    }
    // The status means something only if the call itself succeeded.
    int status = err == 0 ? resp->status() : 0;
    // Status 30 is handled like a failed call: this server cannot answer, but another one may.
    if (err != 0 || status == 30) {
      int code = err != 0 ? err : status;
      // A hard mount has no limit here and keeps going round the servers, with backoff, until one
      // gives a final answer.
      if (hardMount_.load()) {
        GTRACE_ERROR(kFile, Module::Cidcache,
                     "Lookup of volume %s failed, error %s(%ld), CLDB: %ld.%ld.%ld.%ld:%ld backing "
                     "off ...",
                     volname, STRERROR(code), code, QUOR_IPQ(PeerIp(b)), PeerPort(b));
        ++numTries;
        all = MoveToNextCldb(&cur);
        CldbFastBackoff(all, numTries, true);
        continue;
      }
      // Soft mount: one round of this request's own (see FailOverCldb).
      all = MoveToNextCldb(&cur);
      // With 3 slots, the third failure in a row ends the request with the last error. During a
      // promotion the count starts again instead, until the soft bound has passed.
      if (++softFailures >= NumCldbSlots()) {
        if (!promotion) return code;
        if (bound.Passed()) return PromotionOutlasted(volname, b);
        softFailures = 0;
        CldbBackoff(numTries, false);  // a round while the promotion runs
        continue;
      }
      GTRACE_INFO(kFile, Module::Cidcache,
                  "Lookup of volume %s failed, error %s(%ld), CLDB: %ld.%ld.%ld.%ld:%ld trying "
                  "another CLDB",
                  volname, STRERROR(code), code, QUOR_IPQ(PeerIp(b)), PeerPort(b));
      continue;
    }
    if (status == 3) {
      ++numTries;
      // Unless disableHardMount is set, meeting a server in promotion turns the whole cache into a
      // hard mount, which also affects later lookups. The soft branch below therefore matters when
      // disableHardMount is set.
      if (!disableHardMount.load()) hardMount_.store(true);
      if (!hardMount_.load()) {
        // The others are asked in turn meanwhile (one of them may be the
        // master after all), and this one again after them.
        promotion = true;
        // A server in promotion is a sign of progress, so the others get a full new round before
        // failures count as final.
        softFailures = 0;
        if (bound.Passed()) return PromotionOutlasted(volname, b);
        CldbFastBackoff(false, numTries, false);
        MoveToNextCldb(&cur);
        continue;
      }
      // Reached only on a hard mount. A caller that needs the ZooKeeper string stays with this
      // server if disableHardMount is set; otherwise the next server is tried.
      if (disableHardMount.load() && needZkInfo) {
        // Waits at the same server for it to become master.
        CldbBackoff(numTries, true);
      } else {
        all = MoveToNextCldb(&cur);
        CldbFastBackoff(all, numTries, true);
      }
      continue;
    }
    // Any other status is a final answer about the volume, so no other server is asked.
    if (status != 0) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "Lookup of volume %s failed, error %s(%ld) vtype %ld wantMirror %ld , CLDB: "
                   "%ld.%ld.%ld.%ld:%ld",
                   volname, STRERROR(status), status, vtype, int(req->wantmirror()), QUOR_IPQ(PeerIp(b)),
                   PeerPort(b));
      return status;
    }
    *slotUsed = cur;
    return 0;
  }
}

// Serves a name from the cache or claims its entry, asks the CLDB without holding the cache locks,
// then publishes the result. An entry with cid 0 marks a lookup in flight, and callers with the
// same key wait for it. *volcid is written only when 0 is returned, and may then itself be 0 if
// the answer named no container.
int CidCache::GetCidForVolume(const char *volname, VolLinkAttributeType vtype, uint32_t *volcid,
                              const FidMsg *pfid, bool needZkInfo, bool needCldbInfo) {
  bool wantMirror = false;
  std::string src;
  bool srcSet = false;
  auto srcOfParent = [&]() {
    if (!pfid) return;
    // The source name is copied under the lock, as the container entry may change once it is
    // released. With no parent or an uncached one, no source is set.
    std::lock_guard<std::mutex> g(cidMtx_);
    CidCacheEntry *e = Lookup(pfid->cid());
    if (e && e->hasSrcCluster) {
      src = e->srcCluster;
      srcSet = true;
    }
  };
  switch (vtype) {
    case VolLinkAttrTypeWritable:
      break;
    // A mirror link asks for a mirror even when the parent's source cluster is unknown.
    case VolLinkAttrTypeMirror:
      wantMirror = true;
      srcOfParent();
      break;
    // A default link follows its parent: inside a container that has a source cluster it asks for
    // a mirror, elsewhere for the writable volume.
    case VolLinkAttrTypeDefault:
      srcOfParent();
      wantMirror = srcSet;
      break;
    default:
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "Volume Link to %s, failing with error %s(%ld), has unknown vollink type %ld",
                   volname, STRERROR(ENOENT), ENOENT, int(vtype));
      return ENOENT;
  }
  // Points into src, which is not changed after this. A null pointer keeps lookups of the writable
  // volume apart from mirror lookups of the same name.
  const char *lookupSrc = wantMirror ? src.c_str() : nullptr;

  VolnameCacheEntry *mine = nullptr;
  {
    std::unique_lock<std::mutex> g(volnameMtx_);
    int bucket = HashVolname(volname);
    for (;;) {
      VolnameCacheEntry *e = volnameTab_[bucket];
      while (e && !e->matches(volname, lookupSrc)) e = e->hashNext;
      if (!e) break;
      if (e->cid == 0) {
        // The waiter lives on this thread's stack and is linked under volnameMtx_. The wait
        // releases that lock, so the thread doing the lookup can finish and wake it.
        VolnameWaiter w;
        w.next = e->waiter;
        e->waiter = &w;
        while (!w.woken) w.cond.wait(g);
        // The entry may have been deleted meanwhile, so e must not be used again. If the lookup
        // failed, the first waiter to find no entry becomes the one that asks.
        continue;  // search again from the start
      }
      if (!e->Expired(CidCacheNowSeconds())) {
        *volcid = e->cid;
        return 0;
      }
      GTRACE_DEBUG(kFile, Module::Cidcache,
                   "volcache entry for Volume %s srcCluster %s has expired, refreshing", volname,
                   lookupSrc ? lookupSrc : "null");
      // Claims the expired entry: from here on other callers see a lookup in flight and wait
      // instead of sending their own.
      e->cid = 0;
      mine = e;
      break;
    }
    // Added before the lock is released, so the next caller with this key finds the entry and
    // waits.
    if (!mine) {
      mine = new VolnameCacheEntry;
      mine->volname = volname;
      mine->hasSrcCluster = lookupSrc != nullptr;
      if (lookupSrc) mine->srcClusterName = lookupSrc;
      mine->hashNext = volnameTab_[bucket];
      volnameTab_[bucket] = mine;
    }
  }

  cldb::ContainerRootLookupRequest req;
  req.set_rootpath(volname);
  if (srcSet) req.set_srcclustername(src);
  req.set_wantmirror(wantMirror);
  client_->AddCredentials(req.mutable_creds(), nullptr, nullptr);
  // Asked for only when the known topology is missing or old, so most answers need not carry it.
  req.set_wantclienttopo(myTopologyNeedsRefresh());
  req.set_needzkinfo(needZkInfo);
  if (needCldbInfo) {
    req.set_wantcldbips(true);
    GTRACE_DEBUG(kFile, Module::Cidcache, "Requesting for cldb information");
  }
  GTRACE_DEBUG(kFile, Module::Cidcache, "Requesting Volume %s srcCluster %s vtype %ld wantMirror %ld",
               volname, lookupSrc ? lookupSrc : "null", int(vtype), int(wantMirror));

  cldb::ContainerRootLookupResponse resp;
  int slot = 0;
  int rc = SendRootLookup(volname, int(vtype), &req, &resp, needZkInfo, &slot);
  if (rc != 0) {
    // Unlinking, waking and deleting happen under one lock. A waiter can search again only after
    // it gets the lock, and by then the entry is gone.
    std::lock_guard<std::mutex> g(volnameMtx_);
    DropVolumeEntry(mine);
    WakeVolnameWaiters(mine);
    delete mine;
    return rc;
  }

  if (needCldbInfo && resp.ipports_size() > 0) {
    ReplaceCldbList(resp, slot);
    // The list has been replaced and shuffled, so the old slot number no longer stands for the
    // server that answered.
    slot = 0;
  }
  SetLastGoodCLDB(slot);
  if (resp.has_clienttopo()) {
    setMyTopology(resp.clienttopo().data(), int(resp.clienttopo().size()));
    GTRACE_DEBUG(kFile, Module::Cidcache, "Setting myTopology to %s ", resp.clienttopo().c_str());
  }
  // Stays empty if the answer has no container, which gives container id 0 below.
  cldb::ContainerInfo chosen;
  // When a mirror was wanted but none is listed, the plain container of the answer is used
  // instead.
  if (wantMirror && resp.mirrorcontainers_size() > 0) {
    std::lock_guard<std::mutex> g(cidMtx_);
    // Held under cidMtx_ because the sort reads myTopology_. Without a known topology it gets a
    // null pointer, and the first container after sorting is taken.
    Topology::SortMirrorContainers(&resp, myTopologyLen_ > 0 ? myTopology_.data() : nullptr,
                                   myTopologyLen_);
    // Checked again because the sort works on the response itself.
    if (resp.mirrorcontainers_size() > 0) chosen = resp.mirrorcontainers(0);
  } else if (resp.has_container()) {
    chosen = resp.container();
  }
  uint32_t cid = uint32_t(chosen.containerid());
  *volcid = cid;
  if (cid != 0) {
    // The source cluster is stored with the container, where a later lookup for a link inside that
    // container finds it through srcOfParent.
    const char *mirrorSrc =
        resp.ismirror() && resp.has_srcclustername() ? resp.srcclustername().c_str() : nullptr;
    AddContainerInfo(cid, chosen, false, mirrorSrc);
  }
  if (resp.has_zkconnectstring()) client_->SetZkConnectString(resp.zkconnectstring());

  std::lock_guard<std::mutex> g(volnameMtx_);
  mine->cid = cid;
  mine->addedTime = CidCacheNowSeconds();
  volCacheModified_.store(true);
  // An entry with cid 0 must not stay in the table: it would look like a lookup in flight, and
  // later callers would wait for a wakeup that never comes.
  bool drop = dontCache_.load() || cid == 0;
  if (drop) DropVolumeEntry(mine);
  // Woken in either case. If the entry stays, the waiters find the new cid; if it was dropped,
  // they search again and one of them asks the CLDB anew.
  WakeVolnameWaiters(mine);
  if (drop) delete mine;
  return 0;
}

// REQUIRES: volnameMtx_ held. Unlinks `e` from its bucket.
void CidCache::DropVolumeEntry(VolnameCacheEntry *e) {
  // p points at the link that leads to the entry, so the head of the bucket and a later entry are
  // unlinked in the same way. The entry is not freed here; that is left to the caller.
  for (VolnameCacheEntry **p = &volnameTab_[HashVolname(e->volname.c_str())]; *p; p = &(*p)->hashNext) {
    if (*p == e) {
      *p = e->hashNext;
      e->hashNext = nullptr;
      return;
    }
  }
}

// Asks the CLDB where a volume is mounted, moving between servers much like SendRootLookup but
// without its time bound for promotions. Both outputs are written only when 0 is returned.
int CidCache::GetVolumeMountPoint(uint32_t volId, FidMsg *mntPnt, bool *isClusterRoot) {
  cldb::VolumePropertiesLookupRequest req;
  req.set_volumeid(int32_t(volId));
  client_->AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int cur = CurrentCldb();
  int numTries = 0;
  int softFailures = 0;  // failed tries of a soft mount
  bool all = false;
  cldb::VolumePropertiesLookupResponse resp;
  for (;;) {
    RpcBinding *b = CldbBinding(cur);
    resp.Clear();
    int err = SendToCldb(b, cldb::VolumePropertiesLookupProc, req, &resp);
    GTRACE_DEBUG(kFile, Module::Cidcache, "GetVolMntPnt returns: %ld, numTries:%ld", err, numTries);
    // As in the root lookup, a ticket problem ends the request at once on any mount.
    if (err == kErrNoTicket || err == kErrInvalidTicket) {
      if (err == kErrNoTicket)
        GTRACE_ERROR(kFile, Module::Cidcache,
                     "VolumePropertiesLookupRequest failed since there is no ticket to reach CLDB. "
                     "Use quorlogin to obtain a ticket and retry");
      else
        GTRACE_ERROR(kFile, Module::Cidcache,
                     "VolumePropertiesLookupRequest failed due to an invalid ticket to reach CLDB. "
                     "Use quorlogin to obtain a ticket and retry");
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "VolumePropertiesLookupRequest failed, RPC returned err %s(%ld), CLDB: "
                   "%ld.%ld.%ld.%ld:%ld",
                   STRERROR(err), err, QUOR_IPQ(PeerIp(b)), PeerPort(b));
      return err;
    }
    int status = err == 0 ? resp.status() : 0;
    int code = err != 0 ? err : status;
    if (err != 0 || status == 30) {
      // Checked on each round, because a status 3 from another request can make the mount hard
      // while this loop runs.
      if (hardMount_.load()) {
        GTRACE_ERROR(kFile, Module::Cidcache,
                     "VolumePropertiesLookupRequest failed err=%s, %ld, volId=%luCLDB: "
                     "%ld.%ld.%ld.%ld:%ld backing off ...",
                     STRERROR(code), code, volId, QUOR_IPQ(PeerIp(b)), PeerPort(b));
        ++numTries;
        all = MoveToNextCldb(&cur);
        CldbFastBackoff(all, numTries, true);
        continue;
      }
      all = MoveToNextCldb(&cur);
      // A soft mount gets one try per slot: with 3 slots, two failures move on and the third
      // returns its error.
      if (++softFailures < NumCldbSlots()) {
        GTRACE_ERROR(kFile, Module::Cidcache,
                     "VolumePropertiesLookupRequest failed err=%s, %ld, volId=%lu, CLDB: "
                     "%ld.%ld.%ld.%ld:%ld backing off ...",
                     STRERROR(code), code, volId, QUOR_IPQ(PeerIp(b)), PeerPort(b));
        continue;
      }
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "VolumePropertiesLookupRequest failed, RPC returned err %s(%ld), CLDB: "
                   "%ld.%ld.%ld.%ld:%ld",
                   STRERROR(code), code, QUOR_IPQ(PeerIp(b)), PeerPort(b));
      return code;
    }
    if (status == 3) {
      ++numTries;
      if (!disableHardMount.load()) hardMount_.store(true);
      all = MoveToNextCldb(&cur);
      // A soft mount gives up once MoveToNextCldb returns true; until then it backs off and asks
      // the next server. A hard mount never leaves here.
      if (all && !hardMount_.load()) {
        GTRACE_ERROR(kFile, Module::Cidcache,
                     "VolumePropertiesLookupRequest failed, RPC returned err %s(%ld), CLDB: "
                     "%ld.%ld.%ld.%ld:%ld",
                     STRERROR(status), status, QUOR_IPQ(PeerIp(b)), PeerPort(b));
        return status;
      }
      CldbFastBackoff(all, numTries, hardMount_.load());
      continue;
    }
    if (status != 0) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "VolumePropertiesLookupRequest failed, cldb returned err %s(%ld), CLDB: "
                   "%ld.%ld.%ld.%ld:%ld",
                   STRERROR(status), status, QUOR_IPQ(PeerIp(b)), PeerPort(b));
      return status;
    }
    SetLastGoodCLDB(cur);
    const cldb::VolumeProperties &p = resp.volproperties();
    // The server answered properly, but there is no mount point to give. The result is -2, a
    // negative value that cannot be mixed up with the positive error codes returned above.
    if (!p.mounted()) {
      GTRACE_ERROR(kFile, Module::Cidcache, "VolumePropertiesLookupRequest: volume %lu is not mounted",
                   volId);
      return -2;
    }
    *mntPnt = p.mountdirfid();
    *isClusterRoot = p.volumename() == kClusterRootVolume;
    return 0;
  }
}

// Drops the entries of a name for all source clusters. One bucket is enough, since the hash uses
// only the name.
void CidCache::RemoveVolume(const char *volname) {
  std::vector<VolnameCacheEntry *> dropped;
  {
    std::lock_guard<std::mutex> g(volnameMtx_);
    for (VolnameCacheEntry **p = &volnameTab_[HashVolname(volname)]; *p;) {
      VolnameCacheEntry *e = *p;
      // Entries with cid 0 are left alone: the thread doing that lookup holds a pointer to the
      // entry and will still write to it.
      if (e->cid != 0 && e->volname == volname) {
        *p = e->hashNext;
        WakeVolnameWaiters(e);
        volCacheModified_.store(true);
        dropped.push_back(e);
      } else {
        // Advances only past entries that stay. After an unlink, p already leads to the next one.
        p = &e->hashNext;
      }
    }
  }
  // Freed after the lock is released; the entries are unlinked by then, so no search can reach
  // them.
  for (VolnameCacheEntry *e : dropped) delete e;
}

// Removes each volume name that leads to the given container, for instance the same volume cached
// both with and without a source cluster.
void CidCache::RemoveVolumeEntryForCid(uint32_t cid) {
  if (cid == 0) return;  // entries in flight are never removed
  std::vector<VolnameCacheEntry *> dropped;
  {
    std::lock_guard<std::mutex> g(volnameMtx_);
    // All buckets are searched, since the hash is made from the name and the container id says
    // nothing about the place.
    for (VolnameCacheEntry *&head : volnameTab_) {
      for (VolnameCacheEntry **p = &head; *p;) {
        VolnameCacheEntry *e = *p;
        if (e->cid == cid) {
          *p = e->hashNext;
          WakeVolnameWaiters(e);
          volCacheModified_.store(true);
          dropped.push_back(e);
        } else {
          p = &e->hashNext;
        }
      }
    }
  }
  for (VolnameCacheEntry *e : dropped) delete e;
}

// Stores a container id learned elsewhere under the name without a source cluster, so it answers
// lookups of the writable volume and not those for mirrors.
void CidCache::AddVolumeEntry(const char *volname, uint32_t cid) {
  std::lock_guard<std::mutex> g(volnameMtx_);
  int bucket = HashVolname(volname);
  VolnameCacheEntry *e = volnameTab_[bucket];
  while (e && !e->matches(volname, nullptr)) e = e->hashNext;
  if (!e) {
    e = new VolnameCacheEntry;
    e->volname = volname;
    e->hashNext = volnameTab_[bucket];
    volnameTab_[bucket] = e;
    volCacheModified_.store(true);
  } else if (e->cid == 0) {
    return;  // a lookup owns the entry; its result stands
  }
  // Reached for new and existing entries alike, so adding a known name again replaces its cid and
  // restarts its expiry.
  e->cid = cid;
  e->addedTime = CidCacheNowSeconds();
}

}  // namespace fs
}  // namespace quor
