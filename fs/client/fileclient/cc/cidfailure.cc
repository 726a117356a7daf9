// Two further container requests of the container-id cache: reporting a
// failed file server of a container to the cluster directory (which names
// the new master), and the raw multi-container lookup of the Java side.
#include <cerrno>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/gtrace.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"

namespace quor {
namespace fs {

namespace {
// Sends two container requests to the current cluster-directory slot under one retry scheme: a
// ticket error ends the request at once, a transport error or status 30 goes through FailOverCldb,
// and status 3 waits and then asks the current slot again. In hard-mount mode these retries have
// no limit; in soft mode they end with the last error. ReportNodeFailure drops the failed server
// from the cache entry before it refills the entry from the reply, while getContainerInfo only
// hands the reply to its caller. A success records the answering slot with SetLastGoodCLDB.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC;

// A null binding gives 0 here and in PeerPort, so an empty slot can still be traced, and a report
// for a null file server carries host 0 and port 0.
uint32_t PeerIp(RpcBinding *b) { return b ? b->LowestPeerIp() : 0; }
uint16_t PeerPort(RpcBinding *b) { return b ? b->port() : 0; }

// An empty slot yields ENOTCONN without a call, so the loops below count it as a failed try and go
// through FailOverCldb.
int SendToCldb(RpcBinding *b, uint16_t proc, const google::protobuf::MessageLite &req,
               google::protobuf::MessageLite *resp) {
  if (!b) return ENOTCONN;
  return RpcThr::SendRequest(b, CldbProgramId, proc, &req, 0, nullptr, resp, 0, nullptr, nullptr,
                             nullptr);
}
}  // namespace

// The loop leaves its final result in `e`, and the cache is changed once after it. EAGAIN is the
// one outcome with a return of its own, which skips the removal. With `e` non-zero the server is
// dropped and nothing is added in its place.
int CidCache::ReportNodeFailure(uint32_t cid, RpcBinding *binding, int serverIdx) {
  uint32_t fsIp = PeerIp(binding);
  uint16_t fsPort = PeerPort(binding);
  GTRACE_DEBUG(kFile, Module::Cidcache, "ReportNodeFailure: for cid: %lu, server: %ld.%ld.%ld.%ld:%ld",
               cid, QUOR_IPQ(fsIp), fsPort);
  cldb::ContainerOnFileServerFailRequest req;
  req.set_containerid(int32_t(cid));
  req.mutable_fileserver()->set_host(int32_t(fsIp));
  req.mutable_fileserver()->set_port(fsPort);
  client_->AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int cur = CurrentCldb();
  int numTries = 0;
  int e = 0;
  cldb::ContainerOnFileServerFailResponse resp;
  for (;;) {
    RpcBinding *b = CldbBinding(cur);
    // `resp` outlives a single try and its container is read after the loop, so each try starts
    // with an empty message.
    resp.Clear();
    int err = SendToCldb(b, cldb::ContainerOnFileServerFailProc, req, &resp);
    // No other slot is tried after a ticket error. Because this breaks rather than returns,
    // RemoveServer still runs, and the failed server leaves the cache even though the directory
    // was not told.
    if (err == kErrNoTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ReportNodeFailure RPC failed since there is no ticket to reach CLDB. Use "
                   "quorlogin to obtain a ticket and retry");
      e = err;
      break;
    }
    if (err == kErrInvalidTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ReportNodeFailure RPC failed due to an invalid ticket to reach CLDB. Use "
                   "quorlogin to obtain a ticket and retry");
      e = err;
      break;
    }
    int status = err == 0 ? resp.status() : 0;
    if (err != 0 || status == 30) {
      int code = err != 0 ? err : status;
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ReportNodeFailure failed, error %s(%ld) for cid %lu, server: "
                   "%ld.%ld.%ld.%ld:%ldCLDB: %ld.%ld.%ld.%ld:%ld",
                   STRERROR(code), code, cid, QUOR_IPQ(fsIp), fsPort, QUOR_IPQ(PeerIp(b)),
                   PeerPort(b));
      // Counted before FailOverCldb, which compares it with the number of filled slots. In soft
      // mode with 3 filled slots, tries 1 and 2 go on and try 3 ends the loop with its code.
      ++numTries;
      if (FailOverCldb(&cur, numTries)) continue;
      e = code;
      break;
    }
    // This status waits instead of walking to the next slot. Turning hard mount on here affects
    // every request of this cache and keeps this loop going until another answer comes. If hard
    // mount is disabled and not already on, the request ends after one wait.
    if (status == 3) {
      if (!disableHardMount.load()) hardMount_.store(true);
      GTRACE_DEBUG(kFile, Module::Cidcache,
                   "ReportNodeFailure: cid: %lu, server: %ld.%ld.%ld.%ld:%ld, CLDB: "
                   "%ld.%ld.%ld.%ld:%ld, error: ESRCH ",
                   cid, QUOR_IPQ(fsIp), fsPort, QUOR_IPQ(PeerIp(b)), PeerPort(b));
      ++numTries;
      CldbBackoff(numTries, hardMount_.load());
      // Another thread may have moved the shared slot during the wait, so it is read again.
      cur = CurrentCldb();
      if (hardMount_.load()) continue;
      e = status;
      break;
    }
    if (status == EAGAIN) return EAGAIN;  // try again later; the entry stays
    e = status;
    break;
  }
  // Reported as a failed update, so a failed master takes the whole entry with it. This has to
  // precede AddContainerInfo; in the other order the freshly filled entry could be the one
  // removed.
  RemoveServer(cid, binding, true, serverIdx);
  RpcBinding *cb = CldbBinding(cur);
  if (e != 0) {
    GTRACE_ERROR(kFile, Module::Cidcache,
                 "ReportNodeFailure failed, error %s(%ld),Could not allocate new master for cid %lu, "
                 "CLDB: %ld.%ld.%ld.%ld:%ld",
                 STRERROR(e), e, cid, QUOR_IPQ(PeerIp(cb)), PeerPort(cb));
    return e;
  }
  const cldb::ContainerInfo &container = resp.container();
  // This block only traces the new master. AddContainerInfo below gets the container whether or
  // not a master is named.
  if (container.has_mserver()) {
    const ServerMsg &m = container.mserver();
    uint32_t mip = m.ips_size() > 0 ? uint32_t(m.ips(0).host()) : 0;
    long mport = m.ips_size() > 0 ? long(m.ips(0).port()) : 0;
    if (m.ips_size() > 0)
      GTRACE_DEBUG(kFile, Module::Cidcache,
                   "ReportNodeFailure: cid: %lu, server: %ld.%ld.%ld.%ld:%ld, CLDB: "
                   "%ld.%ld.%ld.%ld:%ld, allocated new master: %ld.%ld.%ld.%ld:%ld",
                   cid, QUOR_IPQ(fsIp), fsPort, QUOR_IPQ(PeerIp(cb)), PeerPort(cb), QUOR_IPQ(mip), mport);
    else  // a master without addresses gives no binding
      GTRACE_DEBUG(kFile, Module::Cidcache,
                   "ReportNodeFailure: cid: %lu, server: %ld.%ld.%ld.%ld:%ld, CLDB: "
                   "%ld.%ld.%ld.%ld:%ld, cannot parse new master %ld.%ld.%ld.%ld:%ld",
                   cid, QUOR_IPQ(fsIp), fsPort, QUOR_IPQ(PeerIp(cb)), PeerPort(cb), QUOR_IPQ(mip), mport);
  }
  // Called to refill the entry, so the binding it returns is not used.
  AddContainerInfo(cid, container, false, nullptr);
  SetLastGoodCLDB(cur);
  return 0;
}

// The request is built once and sent unchanged on every retry. `resp` must not be null. A non-zero
// result is either a call error or the directory's own status; in the second case `resp` still
// holds that reply.
int CidCache::getContainerInfo(const uint32_t *cids, uint32_t count,
                               cldb::ContainerLookupResponse *resp) {
  resp->Clear();
  cldb::ContainerLookupRequest req;
  for (uint32_t i = 0; i < count; ++i) req.add_containerid(int32_t(cids[i]));
  client_->AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int cur = CurrentCldb();
  int numTries = 0;
  for (;;) {
    RpcBinding *b = CldbBinding(cur);
    resp->Clear();
    int err = SendToCldb(b, cldb::ContainerLookupProc, req, resp);
    if (err == kErrNoTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "GetContainerInfo failed since there is no ticket to reach CLDB. Use quorlogin "
                   "to obtain a ticket and retry");
      return err;
    }
    if (err == kErrInvalidTicket) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "GetContainerInfo failed due to an invalid ticket to reach CLDB. Use quorlogin "
                   "to obtain a ticket and retry");
      return err;
    }
    if (err != 0) {
      GTRACE_ERROR(kFile, Module::Cidcache,
                   "ContainerLookupProc failed, error %s(%ld)  CLDB: %ld.%ld.%ld.%ld:%ld",
                   STRERROR(err), err, QUOR_IPQ(PeerIp(b)), PeerPort(b));
      ++numTries;
      if (FailOverCldb(&cur, numTries)) continue;
      return err;
    }
    int status = resp->status();
    // Both statuses wait and ask again, but 119 does not switch to hard mount. In soft mode 119
    // therefore goes back to the caller after one wait, and 3 does so only while hard mount is
    // disabled.
    if (status == 3 || status == 119) {
      if (status == 3 && !disableHardMount.load()) hardMount_.store(true);
      GTRACE_DEBUG(kFile, Module::Cidcache,
                   "GetContainerInfo, cldb %ld.%ld.%ld.%ld:%ld says try-again with errno %ld",
                   QUOR_IPQ(PeerIp(b)), PeerPort(b), status);
      ++numTries;
      CldbBackoff(numTries, hardMount_.load());
      cur = CurrentCldb();
      if (hardMount_.load()) continue;
      return status;
    }
    if (status == 30) {
      GTRACE_DEBUG(kFile, Module::Cidcache,
                   "GetContainerInfo, cldb %ld.%ld.%ld.%ld:%ld says try-again with errno %ld",
                   QUOR_IPQ(PeerIp(b)), PeerPort(b), status);
      ++numTries;
      if (FailOverCldb(&cur, numTries)) continue;
      return status;
    }
    // Any other status is a final answer too, but only 0 makes this slot the one at which a
    // failover walk ends.
    if (status == 0) SetLastGoodCLDB(cur);
    return status;
  }
}

}  // namespace fs
}  // namespace quor
