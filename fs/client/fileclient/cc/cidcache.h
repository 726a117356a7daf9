// The container-id cache of one client (CidCache): container id to the file
// servers holding it (read order and master), filled from the cluster
// directory with one lookup per container at a time; the client's cluster
// directory servers with their failover and hard-mount mode; the volume-name
// cache and the client's topology. The one place from which the client gets
// a server binding for a request.
//
// Locks and what they guard:
//   cidMtx_     the container hash, the entry pool and every entry, the LRU
//               list, the server table and the topology fields.
//   cldbMtx_    curCldb_, lastGoodCLDB_, allCldbServersChecked_ and the
//               cluster-directory slots.
//   volnameMtx_ the volume-name buckets, entries and their waiter lists.
// None of them is held across a request or a sleep, and none is taken while
// another of them is held. Under cidMtx_ the process-wide binding table lock
// may be taken (cidMtx_ first); nothing else nests.
//
// Entries age out after expireCidCacheInSecs (process-wide; 0: never); pool
// entries and server-table slots are reused, never freed, while the cache
// lives. Readers get bindings (pooled by the transport, valid for the life
// of the process) and copies, never references into an entry.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

class QuorClient;
class RpcBinding;
// The wire record of one file server (the RPC server's accessor Server()
// shares its name).
using ServerMsg = ::quor::fs::Server;

// Process-wide expiry of container, volume-name and topology entries in
// seconds; 0 means never. 43200 at load.
extern std::atomic<uint32_t> expireCidCacheInSecs;
void SetExpireCidCacheInSecs(uint32_t nsec);
// While true no client enters hard-mount mode (the C API sets it).
extern std::atomic<bool> disableHardMount;
void DisableHardMount(bool disable);

// Servers that one caller named for one container (an open by fid with
// addresses). They serve that caller's requests only: GetBinding uses them
// when it is handed the list, and the shared cache never stores them.
// Slots returned for them are kCallerSlotBase + index, so the reply policy's
// removals leave the shared cache alone.
struct CallerServers {
  static constexpr int kMaxServers = 7;
  uint32_t cid = 0;
  int count = 0;
  RpcBinding *bindings[kMaxServers] = {};
};
constexpr int kCallerSlotBase = 0x10000;

class CidCache {
 public:
  static constexpr int CidTabSz = 513;
  static constexpr int VolnameTabSz = 513;
  static constexpr int NumCacheEntries = 2048;
  static constexpr int CldbTabSz = 7;
  static constexpr int MaxReplicas = 7;

  // One thread waiting for another's fill of an entry; on the waiting
  // thread's stack. The waker sets `woken` and, for a fill that failed,
  // `fillFailed` and `fillErr` (the error that ended it), under cidMtx_.
  struct CidWaiter {
    std::condition_variable cond;
    CidWaiter *next = nullptr;
    bool woken = false;
    bool fillFailed = false;
    int fillErr = 0;
  };

  // One cached container. Every field is guarded by cidMtx_.
  struct CidCacheEntry {
    uint32_t cid = 0;
    uint16_t server[MaxReplicas + 1] = {};  // server-table slots, read order
    uint8_t numServers = 0;
    uint16_t master = 0;  // slot of the master; 0: none
    bool valid = false;
    bool inlru = false;
    bool noDelete = false;  // pinned: never expires, never removed
    bool isSnapOrMirror = false;
    uint32_t addedTime = 0;  // seconds of the last fill
    CidCacheEntry *lruNext = nullptr;
    CidCacheEntry *lruPrev = nullptr;
    CidCacheEntry *hashNext = nullptr;
    CidWaiter *waiter = nullptr;
    std::string srcCluster;  // empty: not known
    bool hasSrcCluster = false;

    bool Expired(uint32_t now) const;
  };

  // One slot of the server table.
  class FServer {
   public:
    RpcBinding *binding() const { return rpcBinding_; }
    void setBinding(RpcBinding *b) { rpcBinding_ = b; }
    const char *hostname() const { return hasHostname_ ? hostname_.c_str() : nullptr; }
    void setHostname(const char *name);
    uint16_t port() const;

   private:
    std::string hostname_;
    bool hasHostname_ = false;
    RpcBinding *rpcBinding_ = nullptr;
  };

  struct VolnameWaiter {
    std::condition_variable cond;
    VolnameWaiter *next = nullptr;
    bool woken = false;
  };
  // One cached volume name; guarded by volnameMtx_.
  struct VolnameCacheEntry {
    std::string volname;
    std::string srcClusterName;
    bool hasSrcCluster = false;  // false: no mirror was asked for
    uint32_t cid = 0;            // 0 while the owning lookup is in flight
    uint32_t addedTime = 0;
    VolnameCacheEntry *hashNext = nullptr;
    VolnameWaiter *waiter = nullptr;

    bool matches(const char *name, const char *src) const;
    bool Expired(uint32_t now) const;
  };

  // Ownership: owned by its client (a member); `clusterName` is copied.
  explicit CidCache(const char *clusterName);
  ~CidCache();
  CidCache(const CidCache &) = delete;
  CidCache &operator=(const CidCache &) = delete;

  // ---- set-up ----
  void CreateCache(QuorClient *client, bool dontCache);
  // Binds the cache to one file server for one root container (hard-mount
  // mode, no cluster directory). Always 0.
  int Init(uint32_t rootCid, uint32_t ip, uint16_t port, const char *hostName,
           uint32_t *rootCidOut, QuorClient *client, bool dontCache);
  // Binds to at most 7 cluster-directory servers and resolves `rootVolName`.
  // 0, 11 without any address, or the lookup's error.
  int Init(const char *rootVolName, int count, const uint64_t *cldbIps, uint32_t *rootVolCid,
           QuorClient *client, bool dontCache);

  // ---- containers (any thread) ----
  // The master's binding (updates) or the first listed server's (reads);
  // null when none is known or can be found. `*serverIdx` gets the slot.
  // With `callerServers` for this cid, the caller's servers are used.
  // `*noBindingErr` (may be null) is written only when there is no binding:
  // the ticket error (20020, 20021) that ended the container lookup, or
  // EAGAIN for a cluster directory that stayed in promotion for the soft
  // bound, which the caller must see as such; else left as the caller set it.
  // In soft mode a thread that waits for other threads' fills gives up once
  // it has waited a soft bound and a fill failed (then with that fill's
  // error, as above); otherwise it fills the entry itself when a fill fails.
  RpcBinding *GetBinding(uint32_t cid, bool isUpdate, int *serverIdx,
                         const CallerServers *callerServers = nullptr, int *noBindingErr = nullptr);
  RpcBinding *AddContainerInfo(uint32_t cid, const cldb::ContainerInfo &container, bool isUpdate,
                               const char *srcCluster);
  RpcBinding *AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port, const char *hostName,
                             bool isUpdate);
  RpcBinding *AddEntriesForCid(uint32_t cid, int n, const uint32_t *ips, const uint16_t *ports,
                               bool isUpdate);
  // Drops the server from the container's entry, or the whole entry when no
  // server is left or the master failed an update. Pinned entries and
  // caller-given slots are left alone.
  void RemoveServer(uint32_t cid, RpcBinding *binding, bool isUpdate, int serverIdx);
  void RemoveEntryForCid(uint32_t cid);
  // Reports a failed file server of a container to the cluster directory:
  // 0 taken (the entry refreshed from the reply), 11 try again later, else
  // the error or status that ended the request.
  int ReportNodeFailure(uint32_t cid, RpcBinding *binding, int serverIdx);
  // Looks the containers up in one request without touching the cache.
  int getContainerInfo(const uint32_t *cids, uint32_t count, cldb::ContainerLookupResponse *resp);
  int GetIpPortsForCid(uint32_t cid, std::vector<uint64_t> *ipPorts);
  // Host names are strdup-allocated copies owned by the caller; *master is
  // the cache's own string, valid while the cache lives.
  int GetHostsPortsForCid(uint32_t cid, std::vector<char *> *hostNames,
                          std::vector<uint16_t> *ports, const char **master, uint16_t *masterPort);
  int NumFileServers(uint32_t cid);
  bool IsSnapOrMirror(uint32_t cid);
  void setNoDelete(uint32_t cid, bool flag);
  // Opens bindings to servers a caller named for one container (see
  // CallerServers); the shared cache is not touched. Returns the count.
  int BindCallerServers(uint32_t cid, int n, const uint32_t *ips, const uint16_t *ports,
                        CallerServers *out);

  // ---- cluster directory (any thread) ----
  // Moves on after a failure at *cldbEntry; writes the slot to use next and
  // returns whether the walk has come back round to the last good server.
  bool MoveToNextCldb(int *cldbEntry);
  int CurrentCldb();
  void SetLastGoodCLDB(int slot);
  RpcBinding *CldbBinding(int slot);
  // The number of filled cluster-directory slots.
  int NumCldbSlots();
  // After the `numTries`-th failed try of a container request (transport
  // error or "not the master") at *cldbEntry: moves on and tells whether to
  // try again there. Hard mount: after the fast back-off, always. Soft
  // mount: without a sleep, until the request has failed at as many tries
  // as there are servers.
  bool FailOverCldb(int *cldbEntry, int numTries);
  bool hardMount() const { return hardMount_.load(); }
  void setHardMount() { hardMount_.store(true); }
  void getClusterInfo(cldb::ClusterInfoResponse *resp);
  void getDiskStatus(uint64_t *capacity, uint64_t *used);
  char *getZkConnectString();
  int DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg &userCreds);

  // ---- volumes (any thread) ----
  int GetCidForVolume(const char *volname, VolLinkAttributeType vtype, uint32_t *volcid,
                      const FidMsg *pfid, bool needZkInfo, bool needCldbInfo);
  int GetVolumeMountPoint(uint32_t volId, FidMsg *mntPnt, bool *isClusterRoot);
  void RemoveVolume(const char *volname);
  void RemoveVolumeEntryForCid(uint32_t cid);
  void AddVolumeEntry(const char *volname, uint32_t cid);
  static int HashVolname(const char *name);
  void setMyTopology(const char *topo, int len);
  // A copy of the client's topology path ("" when not known).
  std::string myTopology();

  // ---- for tests and statistics ----
  int serverTabSz();
  int serverCount();
  bool allCldbServersChecked() const { return allCldbServersChecked_.load(); }
  bool volCacheModified() const { return volCacheModified_.load(); }
  void clearVolCacheModified() { volCacheModified_.store(false); }
  int lastGoodCLDB();
  // REQUIRES: cidMtx_ held. The entry of `cid` (expired ones discarded).
  CidCacheEntry *Lookup(uint32_t cid);
  std::mutex &cidMtx() { return cidMtx_; }
  // The number of threads waiting for a fill of the entry of `cid`.
  int NumWaiters(uint32_t cid);

 private:
  CidCacheEntry *LookupOrCreate(uint32_t cid, bool isUpdate, bool *created);
  // Both return holding cidMtx_ (in `lock`) with the entry, or null with the
  // lock released.
  // AllocateEntry waits while another thread fills the entry. In soft mode
  // a waiter's soft bound runs from its first wait: woken by a failed fill
  // past it, it returns null with `*fillErr` (may be null) the error that
  // ended that fill. `*boundStartUs` (may be null) gets when the caller's
  // soft bound began (its first wait, or now), for a fill it then makes.
  CidCacheEntry *AllocateEntry(uint32_t cid, bool isUpdate, bool *created,
                               std::unique_lock<std::mutex> *lock, int *fillErr = nullptr,
                               uint64_t *boundStartUs = nullptr);
  // `*reportedErr` (may be null) gets an error of the fill that callers
  // must see as such (see GetBinding).
  CidCacheEntry *AllocateAndFillEntry(uint32_t cid, bool isUpdate,
                                      std::unique_lock<std::mutex> *lock, int *reportedErr = nullptr);
  // Sends the container lookup of a fill; 0 with the container copied into
  // `info`, or the error that ends the fill. A soft mount waits for a
  // promotion until `bound` has passed (then EAGAIN).
  int LookupContainer(uint32_t cid, bool isUpdate, cldb::ContainerInfo *info, const SoftDeadline &bound);
  int PopulateEntry(CidCacheEntry *e, const cldb::ContainerInfo &container,
                    const char *srcCluster);
  int SlotForBinding(RpcBinding *b, const char *hostName);
  RpcBinding *GetBindingTo(const ServerMsg &server);
  void AddServer(int slot, RpcBinding *b, const char *hostName);
  void GrowServerTab();
  void RemoveFromHash(CidCacheEntry *e);
  // Frees the entry and wakes its waiters; `fillErr`: the error of the
  // fill that failed, if it was one.
  void RemoveAndDeleteUnlocked(CidCacheEntry *e, int fillErr = 0);
  void WakeupWaitersForEntry(CidCacheEntry *e, bool fillFailed = false, int fillErr = 0);
  void LruPop(CidCacheEntry *e);
  CidCacheEntry *LruPopOldest();
  void LruPushFront(CidCacheEntry *e);
  void LruPushTail(CidCacheEntry *e);
  RpcBinding *SlotBinding(int slot);

  // Volume lookups.
  int SendRootLookup(const char *volname, int vtype, cldb::ContainerRootLookupRequest *req,
                     cldb::ContainerRootLookupResponse *resp, bool needZkInfo, int *slotUsed);
  void ReplaceCldbList(const cldb::ContainerRootLookupResponse &resp, int answeringSlot);
  void DropVolumeEntry(VolnameCacheEntry *e);
  bool myTopologyNeedsRefresh();

  std::atomic<bool> hardMount_{false};
  std::atomic<bool> volCacheModified_{false};
  std::atomic<bool> allCldbServersChecked_{false};
  std::atomic<bool> dontCache_{true};
  int serverTabSz_ = 0;
  int serverCount_ = 1;
  std::vector<FServer> serverTab_;
  CidCacheEntry *cidcachep_ = nullptr;  // the pool, NumCacheEntries entries
  CidCacheEntry *lruHead_ = nullptr;
  CidCacheEntry *lruTail_ = nullptr;
  RpcBinding *cldbBinding_[CldbTabSz] = {};
  int curCldb_ = 0;
  int lastGoodCLDB_ = 0;
  std::mutex cldbMtx_;
  std::mutex cidMtx_;
  CidCacheEntry *cidTab_[CidTabSz] = {};
  std::mutex volnameMtx_;
  VolnameCacheEntry *volnameTab_[VolnameTabSz] = {};
  QuorClient *client_ = nullptr;
  std::string clusterName_;
  bool hasClusterName_ = false;
  std::string myTopology_;  // guarded by cidMtx_; empty: not known
  int myTopologyLen_ = 0;
  uint32_t myTopologyLastRefreshed_ = 0;
};

// Puts the first `m` cluster-directory slots in a random order, each order
// equally likely, drawing from `rng` (the list refresh seeds it with
// CldbShuffleSeed).
void ShuffleCldbSlots(RpcBinding **slots, int m, std::minstd_rand *rng);
// A seed for one shuffle from the system's random source, so that clients
// set up in the same second (of one process or of many) do not all ask the
// same server first. Any thread.
uint32_t CldbShuffleSeed();

// Trace helpers: the four bytes of an IPv4 address, most significant first.
#define QUOR_IPQ(ip) ((ip) >> 24) & 0xff, ((ip) >> 16) & 0xff, ((ip) >> 8) & 0xff, (ip)&0xff

// The current wall-clock time in whole seconds (through the process clock).
uint32_t CidCacheNowSeconds();

}  // namespace fs
}  // namespace quor
