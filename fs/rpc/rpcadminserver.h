// The admin program 3001 that every process serves on its own transport:
// set the RPC trace level, list bindings and connections a page at a time,
// drop a peer address from the bindings that use it.
#pragma once

#include <cstdint>

#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcserver.h"

namespace quor {
namespace fs {

class RpcAdminServer;

// Page size of a binding listing.
extern int MAX_CONNECTIONS_IN_PROTOBUF;

struct RpcAdminTimerWA {
  RpcAdminServer *server = nullptr;
  GlobalDispatchWA gwa = {};
};

// The state of one admin request; allocated per request, freed once its reply
// has been sent.
struct RpcAdminWA {
  RpcBinding *r = nullptr;
  RpcCallContext *ctx = nullptr;
  RpcTraceRequest traceReq;
  RpcTraceResponse traceResp;
  QueryBindingsRequest queryReq;
  QueryBindingsResponse queryResp;
  RemoveBindingRequest removeReq;
  RemoveBindingResponse removeResp;
  RpcWorkArea rpcWA;
  RpcAdminWA *next = nullptr;
  RpcAdminServer *adminServer = nullptr;
};

// Threading: all procedures, completions and the snapshot timer run on queue
// 1, so the listing state needs no lock. Only peers on a loopback address (or
// this process itself) are answered; any other caller gets a reject.
class RpcAdminServer : public RpcProgram {
 public:
  RpcAdminServer() : RpcProgram(3001, 0) {}
  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t procedureId, uint32_t msgLen, void *msg) override;

  // Appends connections start .. start + n - 1 of src to dest (one page).
  static int CopyNumConnections(QueryBindingsResponse *dest, const QueryBindingsResponse *src, int start,
                                int numConnections);
  static void InvalidateQueryBindings(void *arg, int err);
  // Whether a caller on this binding may use the admin program: calls from
  // this process, loopback peers, and callers authenticated with a ticket of
  // this process's user or sealed with the cluster key.
  static bool CallerAllowed(RpcBinding *r, RpcCallContext *ctx);

  bool iteratorInUse_ = false;
  bool iteratorValid_ = false;
  QueryBindingsResponse bindingsIterator_;
  RpcAdminTimerWA timerWA_;

 private:
  void DoTraceLevelProc(RpcAdminWA *w, uint32_t msgLen, void *msg);
  void QueryBindingsProc(RpcAdminWA *w, uint32_t msgLen, void *msg);
  void RemoveBindingProc(RpcAdminWA *w, uint32_t msgLen, void *msg);
  static void QueryBindingsProcDone(void *arg, int err);
  static void RemoveBindingProcDone(void *arg, int err);
  // Reply completions, one per procedure: each frees the reply's buffers
  // held in the request's rpcWA, then the RpcAdminWA itself.
  static void DoTraceLevelProcReplySent(void *arg, int err);
  static void QueryBindingsProcReplySent(void *arg, int err);
  static void RemoveBindingProcReplySent(void *arg, int err);
  static void FreeAdminWA(RpcAdminWA *w);
};

}  // namespace fs
}  // namespace quor
