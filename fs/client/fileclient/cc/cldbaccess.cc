// The cluster-directory side of the container-id cache: the server list and
// its set-up, failover between up to 7 servers, hard-mount mode, cluster
// information and snapshot removal.
#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/gtrace.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"

namespace quor {
namespace fs {

namespace {
// Keeps up to 7 directory slots and one shared current slot from which requests start. A failed
// request advances that slot for all threads through MoveToNextCldb, which also tells when the
// walk is back at the last good slot; SetLastGoodCLDB moves that mark after a success. Hard-mount
// mode turns such failures into waits and retries, while soft mode ends the request early.
// getDiskStatus and getZkConnectString are built on the reply of getClusterInfo, and
// DeleteSnapshot runs its own retry loop. cldbMtx_ is released before each call and sleep.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC;
constexpr uint32_t kNoCldbSleepSeconds = 5;

uint32_t PeerIp(RpcBinding *b) { return b ? b->LowestPeerIp() : 0; }
uint16_t PeerPort(RpcBinding *b) { return b ? b->port() : 0; }

// One cluster-directory call; a slot without a binding fails like a server
// that cannot be reached.
int SendToCldb(RpcBinding *b, uint16_t proc, const google::protobuf::MessageLite &req,
               google::protobuf::MessageLite *resp) {
  if (!b) return ENOTCONN;
  return RpcThr::SendRequest(b, CldbProgramId, proc, &req, 0, nullptr, resp, 0, nullptr, nullptr,
                             nullptr);
}
}  // namespace

// Fills the slots first and then proves them by looking up the root volume. On a failed lookup the
// error is returned and the final switch to hard mount is not reached; the bindings stay in their
// slots.
int CidCache::Init(const char *rootVolName, int count, const uint64_t *cldbIps,
                   uint32_t *rootVolCid, QuorClient *client, bool dontCache) {
  if (count < 1 || !cldbIps) {
    GTRACE_ERROR(kFile, Module::Cidcache, "Cluster's CLDB ip/port not provided, error EAGAIN");
    return EAGAIN;
  }
  CreateCache(client, dontCache);
  {
    std::lock_guard<std::mutex> g(cldbMtx_);
    // Slots beyond the given addresses must be null, because the failover walk and NumCldbSlots
    // take a non-null slot as a server.
    for (RpcBinding *&b : cldbBinding_) b = nullptr;
    // Addresses after the seventh are ignored.
    int n = count < CldbTabSz ? count : CldbTabSz;
    for (int i = 0; i < n; ++i) {
      // The IPv4 address is in the upper 32 bits and the port in the lowest 16; bits 16 to 31 are
      // dropped. Low bits of 0x1F90, for example, give port 8080.
      uint32_t ip = uint32_t(cldbIps[i] >> 32);
      uint16_t port = uint16_t(cldbIps[i] & 0xffff);
      cldbBinding_[i] = RpcBinding::GetBindingTo(1, &ip, port, uint16_t(ListenPort.load()), 0, false,
                                                 hasClusterName_ ? clusterName_.c_str() : nullptr,
                                                 ServerKey, true, false);
    }
    lastGoodCLDB_ = 0;
  }
  // The root lookup starts in soft mode, since hard mount would make failed directory requests
  // repeat without limit during set-up. The lock is already released here, as CldbBinding and
  // CurrentCldb take it again.
  hardMount_.store(false);
  volCacheModified_.store(false);
  allCldbServersChecked_.store(false);
  int rc = GetCidForVolume(rootVolName, VolLinkAttrTypeMirror, rootVolCid, nullptr, true, true);
  if (rc != 0) {
    RpcBinding *b = CldbBinding(CurrentCldb());
    GTRACE_DEBUG(kFile, Module::Cidcache,
                 "Lookup of volume %s failed, error %s(%ld), CLDB: %ld.%ld.%ld.%ld:%ld", rootVolName,
                 STRERROR(rc), rc, QUOR_IPQ(PeerIp(b)), PeerPort(b));
    return rc;
  }
  hardMount_.store(!disableHardMount.load());
  return 0;
}

// An index out of range gives null, the same as an empty slot, and SendToCldb turns both into
// ENOTCONN.
RpcBinding *CidCache::CldbBinding(int slot) {
  if (slot < 0 || slot >= CldbTabSz) return nullptr;
  std::lock_guard<std::mutex> g(cldbMtx_);
  return cldbBinding_[slot];
}

int CidCache::CurrentCldb() {
  std::lock_guard<std::mutex> g(cldbMtx_);
  return curCldb_;
}

int CidCache::lastGoodCLDB() {
  std::lock_guard<std::mutex> g(cldbMtx_);
  return lastGoodCLDB_;
}

// `*cldbEntry` is the slot at which the caller failed, and it must hold a slot number on entry.
// With slots 0 to 2 filled and 0 last good, a failure at 0 leads to 1 and one at 1 leads to 2. A
// failure at 2 skips the empty slots 3 to 6, wraps to 0 and returns true.
bool CidCache::MoveToNextCldb(int *cldbEntry) {
  std::unique_lock<std::mutex> g(cldbMtx_);
  // Without this test, several threads failing at the same slot would each advance the shared slot
  // and skip servers that nobody had asked.
  if (*cldbEntry != curCldb_) {
    // Another request moved on from this slot already: follow it.
    *cldbEntry = curCldb_;
    return allCldbServersChecked_.load();
  }
  int i = *cldbEntry;
  // The walk meets lastGoodCLDB_ within CldbTabSz steps.
  for (int step = 0; step < CldbTabSz; ++step) {
    i = (i + 1) % CldbTabSz;
    // Tested before the slot's binding, so the walk stops here even if the last good slot is
    // empty.
    if (i == lastGoodCLDB_) {
      allCldbServersChecked_.store(true);
      curCldb_ = i;
      *cldbEntry = i;
      if (cldbBinding_[i]) return true;
      // The sleep must not hold cldbMtx_, or every other directory request would be blocked for
      // its 5 seconds.
      g.unlock();
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "MoveToNextCldb: No CLDB entries, cannot run, sleeping 5 seconds!");
      ClientSleepSeconds(kNoCldbSleepSeconds);
      return true;
    }
    if (cldbBinding_[i]) {
      curCldb_ = i;
      *cldbEntry = i;
      return allCldbServersChecked_.load();
    }
  }
  return allCldbServersChecked_.load();
}

// Counts non-null slots wherever they stand.
int CidCache::NumCldbSlots() {
  std::lock_guard<std::mutex> g(cldbMtx_);
  int n = 0;
  for (RpcBinding *b : cldbBinding_) n += b != nullptr;
  return n;
}

// `numTries` must already include the try that just failed. In soft mode with 3 filled slots, 1
// and 2 return true and 3 returns false; with no filled slot the first failure already stops. The
// slot has moved on even when the result is false, so the next request starts at another server if
// there is one.
bool CidCache::FailOverCldb(int *cldbEntry, int numTries) {
  bool all = MoveToNextCldb(cldbEntry);
  if (hardMount_.load()) {
    CldbFastBackoff(all, numTries, true);
    return true;
  }
  // Soft mount: a server that is down or not the master says nothing about
  // the others, so the next one is asked at once. The request stops after a
  // round of its own, whatever rounds of earlier requests left in
  // allCldbServersChecked_ (which would otherwise stop it at the first
  // non-master for good); each try is bounded by the call time-out.
  return numTries < NumCldbSlots();
}

void CidCache::SetLastGoodCLDB(int slot) {
  std::lock_guard<std::mutex> g(cldbMtx_);
  // The flag is reset only when the good slot changes, because a walk then has a new end point. A
  // success at the same slot leaves the flag as it is.
  if (slot != lastGoodCLDB_) {
    allCldbServersChecked_.store(false);
    lastGoodCLDB_ = slot;
  }
}

// Errors are not returned: after a ticket or transport error `resp` has just been cleared, so
// callers have to test for the fields they need.
void CidCache::getClusterInfo(cldb::ClusterInfoResponse *resp) {
  if (!resp) return;
  cldb::ClusterInfoRequest req;
  client_->AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int cur = CurrentCldb();
  // Starts at 1 because it is raised after the back-off here, whereas DeleteSnapshot starts at 0
  // and raises it before.
  int numTries = 1;
  for (;;) {
    RpcBinding *b = CldbBinding(cur);
    resp->Clear();
    int err = SendToCldb(b, cldb::ClusterInfoProc, req, resp);
    GTRACE_DEBUG(kFile, Module::Cidcache, "ClusterInfoRequest to CLDB %ld.%ld.%ld.%ld:%ld, return %ld",
                 QUOR_IPQ(PeerIp(b)), PeerPort(b), err);
    if (err == kErrNoTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ClusterInfoRequest RPC failed since there is no ticket to reach CLDB. Use "
                   "quorlogin to obtain a ticket and retry");
      return;
    }
    if (err == kErrInvalidTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ClusterInfoRequest RPC failed due to an invalid ticket to reach CLDB. Use "
                   "quorlogin to obtain a ticket and retry");
      return;
    }
    int status = err == 0 ? resp->status() : 0;
    if (err != 0 || status == 30) {
      if (err != 0)
        GTRACE_ERROR(kFile, Module::Cidcache,
                     "ClusterInfoRequest RPC error %s(%ld) for CLDB %ld.%ld.%ld.%ld:%ld", STRERROR(err),
                     err, QUOR_IPQ(PeerIp(b)), PeerPort(b));
      bool all = MoveToNextCldb(&cur);
      // In soft mode one request is all that is made. If the walk has come round it stops at once,
      // otherwise it stops after the back-off; either way the shared slot has moved for the next
      // request.
      if (all && !hardMount_.load()) break;
      CldbFastBackoff(all, numTries, hardMount_.load());
      // The back-off may have let other threads move the shared slot on, so it is read again.
      if (err != 0) cur = CurrentCldb();
      ++numTries;
      if (!hardMount_.load()) break;
      continue;
    }
    // Unlike DeleteSnapshot, which stays with the current slot on status 3, this moves to the next
    // slot before it waits.
    if (status == 3) {
      if (!disableHardMount.load()) hardMount_.store(true);
      bool all = MoveToNextCldb(&cur);
      if (all && !hardMount_.load()) break;
      CldbFastBackoff(all, numTries, hardMount_.load());
      ++numTries;
      if (!hardMount_.load()) break;
      continue;
    }
    if (status == 0) {
      SetLastGoodCLDB(cur);
      return;
    }
    break;
  }
  if (resp->status() != 0) {
    RpcBinding *b = CldbBinding(cur);
    GTRACE_ERROR(kFile, Module::Cidcache,
                 "ClusterInfoRequest failed, cldb returned error %s(%ld), CLDB: %ld.%ld.%ld.%ld:%ld",
                 STRERROR(resp->status()), resp->status(), QUOR_IPQ(PeerIp(b)), PeerPort(b));
  }
}

// Either pointer may be null, and with both null no request is sent. An output whose field is
// missing from the reply is left untouched, so callers should set it beforehand.
void CidCache::getDiskStatus(uint64_t *capacity, uint64_t *used) {
  if (!capacity && !used) return;
  cldb::ClusterInfoResponse resp;
  getClusterInfo(&resp);
  // The shift turns megabytes into bytes: 3 becomes 3145728.
  if (capacity && resp.has_clustercapacitysizemb()) *capacity = resp.clustercapacitysizemb() << 20;
  if (used && resp.has_clusteroccupiedsizemb()) *used = resp.clusteroccupiedsizemb() << 20;
}

// The result comes from strdup, so the caller releases it with free(). It is null when the reply
// carries no such string.
char *CidCache::getZkConnectString() {
  cldb::ClusterInfoResponse resp;
  getClusterInfo(&resp);
  if (!resp.has_zkconnectstring()) return nullptr;
  return strdup(resp.zkconnectstring().c_str());
}

// Sends the credentials the caller passed, not those that AddCredentials would put in for the
// client.
int CidCache::DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg &userCreds) {
  cldb::SnapshotRemoveRequest req;
  req.set_snapshotid(int32_t(snapshotId));
  *req.mutable_creds() = userCreds;
  int cur = CurrentCldb();
  int numTries = 0;
  for (;;) {
    RpcBinding *b = CldbBinding(cur);
    // Declared inside the loop, so no retry sees fields of an earlier reply.
    cldb::SnapshotRemoveResponse resp;
    int err = SendToCldb(b, cldb::SnapshotRemoveProc, req, &resp);
    if (err == kErrNoTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "SnapshotRemove failed since there is no ticket to reach CLDB. Use quorlogin to "
                   "obtain a ticket and retry");
      return err;
    }
    if (err == kErrInvalidTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "SnapshotRemove failed due to an invalid ticket to reach CLDB. Use quorlogin to "
                   "obtain a ticket and retry");
      return err;
    }
    int status = err == 0 ? resp.status() : 0;
    if (err != 0 || status == 30) {
      if (err != 0)
        GTRACE_ERROR(kFile, Module::Cidcache,
                     "SnapshotRemove failed, error %s(%ld) for snapshotId %lu, CLDB: "
                     "%ld.%ld.%ld.%ld:%ld",
                     STRERROR(err), err, snapshotId, QUOR_IPQ(PeerIp(b)), PeerPort(b));
      else
        GTRACE_DEBUG(kFile, Module::Cidcache,
                     "SnapshotRemove: snapshotId %lu, cldb %ld.%ld.%ld.%ld:%ld says try-again with "
                     "errno %ld",
                     snapshotId, QUOR_IPQ(PeerIp(b)), PeerPort(b), status);
      ++numTries;
      // Calls MoveToNextCldb directly rather than FailOverCldb, so soft mode does not go round the
      // servers: it pauses once and returns the error of this single try. The moved slot then
      // serves a repeated call.
      bool all = MoveToNextCldb(&cur);
      CldbFastBackoff(all, numTries, hardMount_.load());
      if (hardMount_.load()) continue;
      return err != 0 ? err : status;
    }
    if (status == 3 || status == 119) {
      GTRACE_DEBUG(kFile, Module::Cidcache,
                   "SnapshotRemove: snapshotId %lu, cldb %ld.%ld.%ld.%ld:%ld says try-again with "
                   "errno %ld",
                   snapshotId, QUOR_IPQ(PeerIp(b)), PeerPort(b), status);
      // Only 3 may switch to hard mount; 119 waits in the same way but returns to a soft-mode
      // caller.
      if (status == 3 && !disableHardMount.load()) hardMount_.store(true);
      ++numTries;
      CldbBackoff(numTries, hardMount_.load());
      // The same server is asked again unless another thread moved the shared slot during the
      // wait.
      cur = CurrentCldb();
      if (hardMount_.load()) continue;
      return status;
    }
    if (status == 0) SetLastGoodCLDB(cur);
    return status;
  }
}

}  // namespace fs
}  // namespace quor
