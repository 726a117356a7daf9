// The one retry policy of every file-server and table-server request:
// after each try, what to drop from the container cache, whether to report
// the master's failure, how long to sleep, and the code the operation ends
// with. Hard-mount mode retries without end; soft mode gives up after 3.
#include <cerrno>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/gtrace.h"
#include "fs/rpc/rpcbinding.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_CLIENT_CC;
constexpr int kHardTryLimit = 10;
constexpr int kSoftTryLimit = 3;
constexpr int kErrServerRetry = 119;
constexpr int kErrCldbUnreachable = 104;
}  // namespace

// Setting *numTries to this value is how HandleRpcReply marks an operation as over, in hard-mount
// mode as well as in soft mode.
int QuorClient::TryLimit() { return cidCache_.hardMount() ? kHardTryLimit : kSoftTryLimit; }

// Judges one finished try. A nonzero err means the call itself failed; otherwise status is the
// server's own answer. The return value is only half of the verdict: *numTries at TryLimit() means
// stop, even when the code is EAGAIN. Any wait happens in here, before the return. The fid and
// binding may be null, in which case zeros stand in for their ids and address.
int QuorClient::HandleRpcReply(int err, int status, int progId, int procId, RpcBinding *binding,
                               int serverId, const FidMsg *fid, bool isUpdate, int *numTries) {
  const uint32_t cid = fid ? fid->cid() : 0;
  const uint32_t cinum = fid ? fid->cinum() : 0;
  const uint32_t uniq = fid ? fid->uniq() : 0;
  const uint32_t ip = binding ? binding->LowestPeerIp() : 0;
  const uint16_t port = binding ? binding->port() : 0;

  // One more try counted. True when soft mode has run out of tries: the
  // counter then reads 3 and the caller ends at once. In hard-mount mode the
  // counter stays below the limit, so the loop never ends.
  auto countUp = [&]() {
    int limit = TryLimit();
    // Soft mode counts 0, 1, 2, 3 and returns true on the third call. Hard mode climbs to 9, and
    // there the step to 10 is undone, so a counter of 10 is left to mean a final error.
    int old = *numTries;
    if (++*numTries < limit) return false;
    if (!cidCache_.hardMount()) {
      *numTries = kSoftTryLimit;
      return true;
    }
    *numTries = old;
    return false;
  };

  if (err != 0) {
    GTRACE_DEBUG(kFile, Module::Client,
                 "rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd %lld, failed err %lld",
                 progId, procId, QUOR_IPQ(ip), port, cid, cinum, uniq, int(isUpdate), err);
    // ENOSYS on these procedures switches off a flag of the whole client instead of blaming the
    // server: the try is not counted, no server is dropped from the cache and nothing sleeps.
    if (err == ENOSYS && (procId == FileReadMCProc || procId == FileWriteMCProc)) {
      useMCProc_.store(false);
      return EAGAIN;
    }
    if (err == ENOSYS && (procId == MkdirSUProc || procId == SetattrSUProc)) {
      useSUProc_.store(false);
      return EAGAIN;
    }
    // Logged for the first failed try only. The test has to come before countUp, which raises the
    // counter.
    if (*numTries == 0)
      GTRACE_ERROR(kFile, Module::Client,
                   "rpc err %s(%lld) %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd %lld",
                   STRERROR(err), err, progId, procId, QUOR_IPQ(ip), port, cid, cinum, uniq,
                   int(isUpdate));
    cidCache_.RemoveServer(cid, binding, isUpdate, serverId);
    // A request that changes nothing just moves on: the failed server was dropped above, and no
    // failure is reported for it.
    if (!isUpdate) {
      if (countUp()) return EAGAIN;
      CldbBackoff(*numTries, cidCache_.hardMount());
      return EAGAIN;
    }
    // For an update the result of the report, not err, picks the path: 0, EAGAIN and
    // kErrCldbUnreachable allow another try, and any other value ends the operation.
    int r = cidCache_.ReportNodeFailure(cid, binding, serverId);
    if (r == 0) {
      if (countUp()) return EAGAIN;
      CldbBackoffDecreasing(*numTries, cidCache_.hardMount());
      return EAGAIN;
    }
    if (r == EAGAIN) {
      if (*numTries == 0)
        GTRACE_ERROR(kFile, Module::Client,
                     "rpc %lld.%lld (ReportNodeFailure) failed, EAGAIN for update on fid: "
                     "%llu.%llu.%llu for server: %lld.%lld.%lld.%lld:%lld, sleeping...",
                     progId, procId, cid, cinum, uniq, QUOR_IPQ(ip), port);
      if (countUp()) return EAGAIN;
      CldbBackoff(*numTries, cidCache_.hardMount());
      return EAGAIN;
    }
    if (r == kErrCldbUnreachable) {
      if (*numTries == 0)
        GTRACE_ERROR(kFile, Module::Client,
                     "rpc %lld.%lld failed, CLDB not reachable at %lld.%lld.%lld.%lld:%lld for fid "
                     "%llu.%llu.%llu, sleeping...",
                     progId, procId, QUOR_IPQ(ip), port, cid, cinum, uniq);
      // This code is returned in place of EAGAIN, both while tries remain and when they run out,
      // so the caller can tell this cause from the others.
      if (countUp()) return kErrCldbUnreachable;
      CldbBackoffDecreasing(*numTries, cidCache_.hardMount());
      return kErrCldbUnreachable;
    }
    *numTries = TryLimit();
    GTRACE_ERROR(kFile, Module::Client, "rpc %lld.%lld, failing update on fid %llu.%llu.%llu", progId,
                 procId, cid, cinum, uniq);
    // The caller gets the error of the original call, not the result of the report.
    return err;
  }

  switch (status) {
    case 0:
      GTRACE_DEBUG(kFile, Module::Client,
                   "Successfully received response to rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid "
                   "%llu.%llu.%llu",
                   progId, procId, QUOR_IPQ(ip), port, cid, cinum, uniq);
      return 0;
    case ESRCH:
      GTRACE_DEBUG(kFile, Module::Client,
                   "Received NoMasterForContainer err in response to rpc %lld.%lld to "
                   "%lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu",
                   progId, procId, QUOR_IPQ(ip), port, cid, cinum, uniq);
      // Counting comes before the cache change, so the last soft try returns EAGAIN with the entry
      // still cached. On other tries the container's whole entry goes, not just one server.
      if (countUp()) return EAGAIN;
      cidCache_.RemoveEntryForCid(cid);
      CldbBackoff(*numTries, cidCache_.hardMount());
      return ESRCH;
    case ENODEV:
      GTRACE_DEBUG(kFile, Module::Client,
                   "Received ContainerNotOnNode err in response to rpc %lld.%lld to "
                   "%lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu",
                   progId, procId, QUOR_IPQ(ip), port, cid, cinum, uniq);
      if (countUp()) return EAGAIN;
      cidCache_.RemoveServer(cid, binding, isUpdate, serverId);
      // Soft mode ends early once no server is left in the cache for the container; hard mode
      // carries on regardless.
      if (!cidCache_.hardMount() && cidCache_.NumFileServers(cid) == 0) {
        *numTries = TryLimit();
        return EAGAIN;
      }
      // countUp has already run, so an operation's first failed try is repeated at once and later
      // ones wait a second.
      if (*numTries > 1) ClientSleepSeconds(1);
      return EAGAIN;
    case kErrServerRetry:
      GTRACE_DEBUG(kFile, Module::Client,
                   "Received ErrServerRetry err in response to rpc %lld.%lld to "
                   "%lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu",
                   progId, procId, QUOR_IPQ(ip), port, cid, cinum, uniq);
      if (countUp()) return EAGAIN;
      // Only a non-update drops the server here. An update keeps it in the cache and tries again
      // after the backoff.
      if (!isUpdate) {
        cidCache_.RemoveServer(cid, binding, false, serverId);
        if (!cidCache_.hardMount() && cidCache_.NumFileServers(cid) == 0) {
          *numTries = TryLimit();
          return EAGAIN;
        }
      }
      CldbBackoff(*numTries, cidCache_.hardMount());
      return EAGAIN;
    // Any other status is final and goes back unchanged, with the counter at its limit so that
    // hard mode stops too.
    default:
      *numTries = TryLimit();
      return status;
  }
}

}  // namespace fs
}  // namespace quor
