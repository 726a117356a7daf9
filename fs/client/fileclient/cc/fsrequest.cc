// The default transport of file-server requests and the loop's traces.
#include "fs/client/fileclient/cc/fsrequest.h"

#include <atomic>
#include <cerrno>

#include "fs/common/gtrace.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FILEOPS_CC;

class RpcFsTransport : public FsTransport {
 public:
  int Send(RpcBinding *b, int procId, const google::protobuf::MessageLite &req,
           google::protobuf::MessageLite *resp) override {
    return RpcThr::SendRequest(b, FileServerProgramId, uint16_t(procId), &req, 0, nullptr, resp, 0, nullptr,
                               nullptr, nullptr);
  }
};

// Null selects the default transport. Atomic, because Get may read it on one thread while Install
// stores on another.
std::atomic<FsTransport *> installed{nullptr};
}  // namespace

namespace {
thread_local const CallerServers *threadCallers = nullptr;
}

// prev_ is saved even when s is null or empty, so the destructor can restore it unconditionally;
// such an s leaves the outer scope's servers in force. Scopes must end in reverse order, on the
// thread that made them.
ScopedCallerServers::ScopedCallerServers(const CallerServers *s) : prev_(threadCallers) {
  if (s && s->count > 0) threadCallers = s;
}
ScopedCallerServers::~ScopedCallerServers() { threadCallers = prev_; }
const CallerServers *ScopedCallerServers::For(uint32_t cid) {
  const CallerServers *s = threadCallers;
  return s && s->cid == cid ? s : nullptr;
}

const CallerServers *ScopedCallerServers::Current() { return threadCallers; }

// A thread that fetched the former pointer may still be inside its Send, so a swap does not by
// itself end the old object's use.
void FsTransport::Install(FsTransport *t) { installed.store(t); }

FsTransport &FsTransport::Get() {
  FsTransport *t = installed.load();
  if (t) return *t;
  // Never destroyed: library threads send until the process ends.
  static FsTransport &defaultTransport = *new RpcFsTransport;
  return defaultTransport;
}

// Checks the right to act for userName before handing over to AddCredentials, whose result is
// returned: -1 when the name yields no uid, EPERM when the caller may not act for it. A null name
// skips both checks.
int QuorClient::AddRequestCredentials(CredentialsMsg *c, const char *userName, SetattrMsg *sattr) {
  if (userName) {
    int uid = 0;
    if (GetUid(userName, &uid) != 0) return -1;
    // A caller names a user only to act for it, which needs the right to:
    // its own identity, or impersonation that the proxy-user rules allow.
    bool self = uint32_t(uid) == clientUid;
    // The proxy-user rules are asked only when the uids differ and impersonation is on: with
    // clientUid 1000, a name resolving to 1000 passes at once.
    if (!self && !(impersonationEnabled() && UserValidForOperation(uid_t(uid), userName))) {
      GTRACE_ERROR(kFile, Module::Client, "user %d may not act for user %s", int(clientUid), userName);
      return EPERM;
    }
  }
  return AddCredentials(c, userName, sattr);
}

// A null binding is traced as address 0 and port 0.
void TraceFsSend(const char *procName, RpcBinding *b, const FidMsg &fid) {
  uint32_t ip = b ? b->LowestPeerIp() : 0;
  GTRACE_DEBUG(kFile, Module::Client, "Rpc: %s to Fileserver: %d.%d.%d.%d:%d for fid: %llu.%llu.%llu", procName,
               QUOR_IPQ(ip), b ? int(b->port()) : 0, uint64_t(fid.cid()), uint64_t(fid.cinum()),
               uint64_t(fid.uniq()));
}

void TraceNoServer(int procId, const FidMsg &fid) {
  GTRACE_ERROR(kFile, Module::Client, "Rpc failed, %lld.%lld, no server found for cid %llufid %llu.%llu.%llu",
               int64_t(FileServerProgramId), int64_t(procId), uint64_t(fid.cid()), uint64_t(fid.cid()),
               uint64_t(fid.cinum()), uint64_t(fid.uniq()));
}

}  // namespace fs
}  // namespace quor
