// The request loop of the client's file-server requests: a binding for the
// container of the request's fid from the container cache, one send, and the
// reply policy deciding whether to try again. The transport under it is a
// seam, so tests can answer requests without a server.
#pragma once

#include <cerrno>
#include <cstdint>

#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

class RpcBinding;

// Sends one file-server request and waits for its reply. The default sends
// through RpcThr::SendRequest. Install replaces it process-wide (null puts
// the default back); the installed object must outlive its use.
// Threading: Send is called from any client thread at once.
class FsTransport {
 public:
  virtual ~FsTransport() = default;
  // 0 with `resp` filled, or the transport's error.
  virtual int Send(RpcBinding *binding, int procId, const google::protobuf::MessageLite &req,
                   google::protobuf::MessageLite *resp) = 0;
  static void Install(FsTransport *t);
  static FsTransport &Get();
};

// Traces "Rpc: NAME to Fileserver: ..." and "Rpc failed ... no server found".
void TraceFsSend(const char *procName, RpcBinding *b, const FidMsg &fid);
void TraceNoServer(int procId, const FidMsg &fid);

// Servers a caller named for one container, used by the requests this
// thread sends to that container while the object lives (the path walk
// below a caller's directory). Not nestable across containers.
class ScopedCallerServers {
 public:
  explicit ScopedCallerServers(const CallerServers *s);
  ~ScopedCallerServers();
  static const CallerServers *For(uint32_t cid);
  // This thread's servers, whatever their container (null: none).
  static const CallerServers *Current();

 private:
  const CallerServers *prev_;
};

// Statuses that say a server does not serve the container: a caller's
// server answering one is passed over like one that does not answer.
inline bool IsCallerServerMiss(int status) { return status == ESRCH || status == ENODEV || status == 119; }

// Runs the loop for procedure `procId` of program 28 against the container
// of `fid`: reads go to the first listed server, updates to the master.
// Returns 0 (with `resp` holding the reply), kErrNoServer when no server
// of the container is known (20020 or 20021 when the cluster directory
// refused the lookup of one for the ticket, EAGAIN when it stayed in
// promotion for the soft bound), or the reply policy's final
// error (`resp` then holds the last reply). `callers`: servers a caller named for this request only.
// `resent` (may be null) tells whether a try went out after one whose
// reply never came, so an update's first try may already have acted.
template <class Resp>
int FsCall(QuorClient *c, int procId, const char *procName, const google::protobuf::MessageLite &req,
           Resp *resp, const FidMsg &fid, bool isUpdate, const CallerServers *callers = nullptr,
           bool *resent = nullptr) {
  int tries = 0;
  bool lostOne = false;
  if (resent) *resent = false;
  if (!callers) callers = ScopedCallerServers::For(fid.cid());
  // A caller's server that does not answer (or does not hold the container)
  // is tried once, never retried: the next one follows, and after the last
  // the container cache serves the request, as if none had been named.
  CallerServers remaining;
  if (callers) remaining = *callers;
  for (;;) {
    int slot = 0;
    int noServer = kErrNoServer;  // or the ticket error or EAGAIN that ended the lookup
    RpcBinding *b = c->cidCache().GetBinding(fid.cid(), isUpdate, &slot, &remaining, &noServer);
    if (!b) {
      TraceNoServer(procId, fid);
      return noServer;
    }
    TraceFsSend(procName, b, fid);
    resp->Clear();
    if (resent && lostOne) *resent = true;
    int err = FsTransport::Get().Send(b, procId, req, resp);
    if (err != 0) lostOne = true;  // the server may have acted on it
    int status = err == 0 ? resp->status() : 0;
    if (slot >= kCallerSlotBase && (err != 0 || IsCallerServerMiss(status))) {
      for (int i = 1; i < remaining.count; ++i) remaining.bindings[i - 1] = remaining.bindings[i];
      if (--remaining.count == 0) tries = 0;  // the cache's servers get their own tries
      continue;
    }
    int rc = c->HandleRpcReply(err, status, FileServerProgramId, procId, b, slot, &fid, isUpdate, &tries);
    if (rc == 0 || tries >= c->TryLimit()) return rc;
  }
}

}  // namespace fs
}  // namespace quor
