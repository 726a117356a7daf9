/*
 * Serves admin requests, each carried by a heap-allocated work area that holds the parsed message,
 * the response and the call context until the reply has been sent. RequestArrived checks the
 * caller and the procedure number before it allocates, then hands over to one of three handlers.
 * Trace requests are answered at once, while removals and first-page listings reply from a
 * callback of RpcBinding. Listings share one snapshot guarded by two flags: iteratorInUse_ claims
 * it when a query starts, iteratorValid_ opens it to later pages, and a timer clears both.
 */
#include "fs/rpc/rpcadminserver.h"

#include <cerrno>
#include <cstdio>

namespace quor {
namespace fs {

int MAX_CONNECTIONS_IN_PROTOBUF = 1000;

bool RpcAdminServer::CallerAllowed(RpcBinding *r, RpcCallContext *ctx) {
  if (r->connectState_ == RpcBinding::Local || r->connectState_ == RpcBinding::Program || ctx->localWA) return true;
  // The tests below read the connection, so a call without one that did not pass as local is
  // refused here.
  if (!ctx->conn) return false;
  // A caller that authenticated as this process's own user (or with the
  // cluster key) may administer from anywhere.
  if (r->secure_ && ctx->conn->ticket_ && ctx->conn->allowImpersonation_) return true;
  // The address the connection really came from, not the one advertised.
  uint32_t from = r->natIp_ ? r->natIp_ : ctx->conn->ip_;
  return (from >> 24) == 127;
}

void RpcAdminServer::RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t procedureId, uint32_t msgLen,
                                    void *msg) {
  if (!CallerAllowed(r, ctx)) {
    if (RpcTrace()) fprintf(stderr, "rpcadmin: refusing a request from a peer that is not local\n");
    r->RejectCall(ctx);
    return;
  }
  // This bound is what lets the last else below stand for removal; a new number inside the range
  // would land there unless it gets its own branch.
  if (procedureId < TraceLevelProc || procedureId > RemoveIpFromBindingProc) {
    if (RpcPeerNoteAllowed()) fprintf(stderr, "rpcadmin: Got a request for proc %d\n", int(procedureId));
    r->RejectCall(ctx);
    return;
  }
  // From here on each path has to end in a SendReply whose completion receives w, since that
  // completion is what frees it.
  RpcAdminWA *w = new RpcAdminWA();
  w->rpcWA.encryptMsg_ = true;  // answered encrypted on a secure binding
  w->r = r;
  w->ctx = ctx;
  w->adminServer = this;
  if (procedureId == TraceLevelProc) {
    DoTraceLevelProc(w, msgLen, msg);
  } else if (procedureId == QueryBindingProc) {
    QueryBindingsProc(w, msgLen, msg);
  } else {
    RemoveBindingProc(w, msgLen, msg);
  }
}

void RpcAdminServer::FreeAdminWA(RpcAdminWA *w) {
  w->rpcWA.FreeFrameBuffers();
  delete w;
}

// The error is ignored because the work area must be freed whether or not the reply got through.
void RpcAdminServer::DoTraceLevelProcReplySent(void *arg, int) { FreeAdminWA(static_cast<RpcAdminWA *>(arg)); }

void RpcAdminServer::QueryBindingsProcReplySent(void *arg, int) { FreeAdminWA(static_cast<RpcAdminWA *>(arg)); }

void RpcAdminServer::RemoveBindingProcReplySent(void *arg, int) { FreeAdminWA(static_cast<RpcAdminWA *>(arg)); }

void RpcAdminServer::DoTraceLevelProc(RpcAdminWA *w, uint32_t msgLen, void *msg) {
  RpcServer *srv = Server();
  if (!w->traceReq.ParseFromArray(msg, int(msgLen))) {
    if (RpcTrace()) fprintf(stderr, "rpcadmin: Unable to parse trace level proc request\n");
    w->traceResp.set_status(EINVAL);
  } else {
    w->traceResp.set_status(0);
    // A negative level changes nothing, which makes the request a plain read of the current level.
    if (w->traceReq.level() >= 0 && srv) srv->SetTrace(w->traceReq.level());
    w->traceResp.set_level(srv ? srv->trace() : 0);
  }
  w->r->SendReply(w->ctx, &w->traceResp, -1, nullptr, 0, nullptr, DoTraceLevelProcReplySent, w, &w->rpcWA);
}

// Returns how many were copied. With 2500 connections and pages of 1000, start 0 gives the first
// 1000 and a next start of 1000, and start 2000 gives the last 500 with hasmore false.
int RpcAdminServer::CopyNumConnections(QueryBindingsResponse *dest, const QueryBindingsResponse *src, int start,
                                       int numConnections) {
  int count = src->connections_size();
  if (start < 0) start = 0;  // never reach outside the snapshot
  if (start >= count) {
    dest->set_hasmore(false);
    return 0;
  }
  int end;
  // The sum is taken in 64 bits because a start from the request near the int maximum would
  // overflow. Inside the branch it is below count, so the int additions there fit.
  if (int64_t(start) + numConnections < count) {
    dest->set_hasmore(true);
    dest->set_start(start + numConnections);
    end = start + numConnections;
  } else {
    dest->set_hasmore(false);
    end = count;
  }
  for (int i = start; i < end; ++i) *dest->add_connections() = src->connections(i);
  return end - start;
}

// Once this has run, a request for a later page gets EINVAL and a new listing may begin.
void RpcAdminServer::InvalidateQueryBindings(void *arg, int) {
  RpcAdminServer *s = static_cast<RpcAdminTimerWA *>(arg)->server;
  s->bindingsIterator_.Clear();
  s->iteratorInUse_ = false;
  s->iteratorValid_ = false;
}

void RpcAdminServer::QueryBindingsProc(RpcAdminWA *w, uint32_t msgLen, void *msg) {
  w->queryResp.Clear();
  if (!w->queryReq.ParseFromArray(msg, int(msgLen))) {
    if (RpcTrace()) fprintf(stderr, "rpcadmin: Unable to parse query bindings proc request\n");
    w->queryResp.set_status(EINVAL);
  } else if (w->queryReq.has_start() && w->queryReq.start() != 0) {
    // Later pages come from the snapshot alone, so they agree with the first page even if bindings
    // have changed since.
    if (iteratorValid_) {
      w->queryResp.set_status(0);
      CopyNumConnections(&w->queryResp, &bindingsIterator_, w->queryReq.start(), MAX_CONNECTIONS_IN_PROTOBUF);
    } else {
      w->queryResp.set_status(EINVAL);
    }
  } else if (iteratorInUse_) {
    // A new listing must wait while a snapshot is being built or kept; rebuilding it now would
    // shift the pages under whoever is still reading them.
    w->queryResp.set_status(EAGAIN);
  } else {
    // Claimed before the query starts, so that a request arriving before its completion sees the
    // snapshot as taken.
    iteratorInUse_ = true;
    bindingsIterator_.Clear();
    RpcBinding::QueryBindings(&bindingsIterator_, uint32_t(w->queryReq.host()), QueryBindingsProcDone, w,
                              &w->rpcWA);
    return;
  }
  w->r->SendReply(w->ctx, &w->queryResp, -1, nullptr, 0, nullptr, QueryBindingsProcReplySent, w, &w->rpcWA);
}

void RpcAdminServer::QueryBindingsProcDone(void *arg, int err) {
  RpcAdminWA *w = static_cast<RpcAdminWA *>(arg);
  RpcAdminServer *s = w->adminServer;
  if (err) {
    // No timer is armed on failure, so the claim has to be released here or later listings would
    // keep getting EAGAIN.
    s->iteratorInUse_ = false;
  } else {
    s->iteratorValid_ = true;
    CopyNumConnections(&w->queryResp, &s->bindingsIterator_, 0, MAX_CONNECTIONS_IN_PROTOBUF);
    s->timerWA_.server = s;
    // Armed once per snapshot and not extended by later pages, so a caller has to fetch them all
    // within this delay. One timer record is enough because iteratorInUse_ admits one snapshot at
    // a time.
    g_Dispatch.AddTimed(2000, InvalidateQueryBindings, &s->timerWA_, 0, 0, &s->timerWA_.gwa);
  }
  w->queryResp.set_status(err);
  w->r->SendReply(w->ctx, &w->queryResp, -1, nullptr, 0, nullptr, QueryBindingsProcReplySent, w, &w->rpcWA);
}

void RpcAdminServer::RemoveBindingProc(RpcAdminWA *w, uint32_t msgLen, void *msg) {
  if (!w->removeReq.ParseFromArray(msg, int(msgLen))) {
    if (RpcTrace()) fprintf(stderr, "rpcadmin: Unable to parse remove binding proc request\n");
    w->removeResp.set_status(EINVAL);
    w->r->SendReply(w->ctx, &w->removeResp, -1, nullptr, 0, nullptr, RemoveBindingProcReplySent, w, &w->rpcWA);
    return;
  }
  uint32_t host = uint32_t(w->removeReq.host());
  RpcPrintTimeStamp();
  fprintf(stderr, "rpcadmin: remove connection to %u.%u.%u.%u:%u\n", host >> 24, (host >> 16) & 0xff,
          (host >> 8) & 0xff, host & 0xff, 0u);
  // The reply waits for RemoveBindingProcDone, so w must stay alive and untouched until then.
  RpcBinding::RemoveConnFromBinding(host, RemoveBindingProcDone, w, &w->rpcWA);
}

void RpcAdminServer::RemoveBindingProcDone(void *arg, int err) {
  RpcAdminWA *w = static_cast<RpcAdminWA *>(arg);
  w->removeResp.set_status(err);
  w->r->SendReply(w->ctx, &w->removeResp, -1, nullptr, 0, nullptr, RemoveBindingProcReplySent, w, &w->rpcWA);
}

}  // namespace fs
}  // namespace quor
