// The RPC thread bridge: starts the RPC layer once per process and lets any
// ordinary thread send a request (or a reply) through the RPC thread and
// block until it completes. Also hands calls of programs registered through
// it to waiting threads.
#pragma once

#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace quor {
namespace fs {

// One blocking operation. Pooled and never freed.
struct RpcThrWorkArea {
  RpcBinding *binding = nullptr;
  RpcWorkArea rpcWA;
  union {
    RpcProgram *rpcProgram;
    iovec *outIov;
  };
  int outIovlen = 0;
  GlobalDispatchWA globalWA_ = {};
  // The caller's wait: Pending, then Sleeping once the caller sleeps on the
  // futex word, Ready once the result is in. The RPC thread makes a system
  // call to wake only a caller that sleeps.
  enum WaitState : int { Pending = 0, Ready = 1, Sleeping = 2 };
  std::atomic<int> waitState_{Pending};
  RpcThrWorkArea *next_ = nullptr;
  RpcCallContext *context = nullptr;  // incoming call (dispatch queue)
  bool replyParseFailed_ = false;     // the reply's message did not parse

  RpcThrWorkArea();
  RpcThrWorkArea(const RpcThrWorkArea &) = delete;
  RpcThrWorkArea &operator=(const RpcThrWorkArea &) = delete;

  static RpcThrWorkArea *AllocateWorkArea();
  static void FreeWorkArea(RpcThrWorkArea *wa);
  // Posts f(this, 0) to queue 1 and waits until Wakeup; returns rpcWA.err.
  // The caller spins briefly before it sleeps.
  int ScheduleOnServerThreadAndWait(CallbackFunc *f);
  // RPC thread: stores the result and wakes the caller. The work area may be
  // reused by its caller as soon as the state turns Ready; nothing here
  // touches it after that, except the futex wake of the word itself, which
  // is harmless on a pooled (never freed) work area.
  void Wakeup(int err);
};

// Threading: every member may be called from any thread except the RPC thread
// (a blocking call there would wait for itself). Initialize serialises start-up.
class RpcThr {
 public:
  // Starts the RPC layer (RPC thread, listen socket, accept thread) once per
  // process. Returns the listening port (> 0) or a negative errno; when the
  // layer already runs, its own listening port. With numThreads > 0 that
  // many worker threads are started: they take the calls of programs
  // exported through ExportProgram, each call by one of them, and run the
  // program's RequestArrived there (which answers with SendReply or
  // RejectCall). They run for the life of the process.
  static int Initialize(uint16_t port, const char *clusterName, int numThreads, int numPrograms, const int *progIds);
  static int Initialize(uint16_t port, const char *clusterName, int numThreads) {
    return Initialize(port, clusterName, numThreads, 0, nullptr);
  }
  static bool IsInitialized();

  // Sends one request and blocks until its reply (and the data after it) has
  // been handled. 0 or an error code (110, 107, 99, 38, 71, 20020, 20021, ...).
  static int SendRequest(RpcBinding *binding, uint16_t programId, uint16_t procedureId,
                         const google::protobuf::MessageLite *request, int inIovlen, iovec *inIov,
                         google::protobuf::MessageLite *response, int outIovlen, iovec *outIov,
                         JavaEnvAllocCallback *envCB, void *envCBArg);
  // The same with a pre-serialized message part; the reply's message part is
  // handed to envCB and its data read into outIov (iovCB may supply them).
  // SendRequest whose reply data is read into the vectors that `iovCB`
  // supplies once the reply message has been parsed (on the RPC thread,
  // with `cbArg`); without data after the reply the callback is not called.
  // The callback's vectors may be shortened to the data length.
  static int SendRequestWithIovSetupCB(RpcBinding *binding, uint16_t programId, uint16_t procedureId,
                                       const google::protobuf::MessageLite *request,
                                       google::protobuf::MessageLite *response, RpcIovSetupCallback *iovCB,
                                       void *cbArg);
  static int SendRawRequest(RpcBinding *binding, uint16_t programId, uint16_t procedureId, const uint8_t *msg,
                            uint32_t msgLen, int inIovlen, iovec *inIov, int outIovlen, iovec *outIov,
                            JavaEnvAllocCallback *envCB, RpcIovSetupCallback *iovCB, void *cbArg);
  static int SendReply(RpcBinding *binding, RpcCallContext *context, google::protobuf::MessageLite *replyMsg,
                       int iovlen, iovec *inIov);
  // Sends the reject reply for an incoming call and waits; returns the send's
  // result (0 when it went out).
  static int RejectCall(RpcBinding *binding, RpcCallContext *context);
  static int GetLocalIpAddresses(uint32_t *ips, int len);
  static void ExportProgram(RpcProgram *prog);
  static void Dispatch(RpcBinding *binding, RpcCallContext *context);
  static RpcThrWorkArea *FetchNewCall();
  static RpcCallContext *JavaFetchNewCall(RpcBinding **b, int *progId, int *procId, int *msgLen, uint8_t **msg);
  static void *DispatchThread(void *);

  static void StartRpc(void *arg, int err);
  static void ReplyReady(void *arg, int err);
  static void StartReply(void *arg, int err);
  static void ReplySent(void *arg, int err);
  static void StartRejectCall(void *arg, int err);
  static void *ServerThread(void *arg);
};

}  // namespace fs
}  // namespace quor
