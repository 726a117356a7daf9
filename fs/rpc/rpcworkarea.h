// The state of one outgoing call (and of one reply being sent, one data read
// and one administrative operation on the bindings). Owned by the caller and
// lent to the transport from the start of an operation until its completion.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "fs/rpc/globaldispatch.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace quor {
namespace fs {

class RpcBinding;
class RpcCallContext;
class QueryBindingsResponse;
struct RpcConnection;

// Receives the raw bytes of a reply's message part.
typedef void JavaEnvAllocCallback(int len, uint8_t *bytes, void *arg);
// Supplies or replaces the vectors that receive the data following a reply.
typedef void RpcIovSetupCallback(void *arg, int dataLen, int *iovlen, iovec **iov);

// Ownership: the caller owns the work area, its messages and its buffers; the
// transport never frees them and touches them only on the RPC thread (queue
// 1) between the start of an operation and its completion callback.
// Flags are separate fields (not bit fields): the caller thread writes some
// before hand-over while the RPC thread may write others of a pooled record.
struct RpcWorkArea {
  enum State { Invalid = 0, WaitingToXmit = 1, Xmitting = 2, WaitingForReply = 3, InDispatch = 4, InDataRead = 5 };
  static constexpr int TooManyIOV = 1048576;
  static constexpr int MaxOutIOV = 32;
  static constexpr int TmpAreaLen = 512;

  RpcWorkArea() = default;
  RpcWorkArea(const RpcWorkArea &) = delete;
  RpcWorkArea &operator=(const RpcWorkArea &) = delete;
  ~RpcWorkArea();

  WADebugInfo dbgInfo = {};
  GlobalDispatchWA globalWA = {};
  uint64_t startTime = 0;
  int err = 0;
  RpcWorkArea *next = nullptr;
  uint32_t callId = 0;
  uint32_t callEpoch = 0;
  RpcCallContext *context = nullptr;
  RpcWorkArea *callerWA = nullptr;
  RpcBinding *callBinding = nullptr;
  RpcConnection *conn = nullptr;
  uint64_t seqNo = 0;
  uint16_t programId = 0;
  uint16_t procedureId = 0;
  uint32_t connId = 0;
  const google::protobuf::MessageLite *requestMsg = nullptr;
  google::protobuf::MessageLite *replyMsg = nullptr;
  // Pre-serialized message part (used instead of requestMsg / replyMsg).
  const uint8_t *rawMsg = nullptr;
  uint32_t rawMsgLen = 0;
  bool hasRawMsg = false;
  // A call that wants the reply's message bytes through envCB and its data
  // read with GetData (a raw peer such as the test tool).
  bool rawReply = false;
  CallbackFunc *relCB_ = nullptr;
  CallbackFunc *doneCB_ = nullptr;
  void *cbarg_ = nullptr;
  int iovlen = 0;
  iovec *iov = nullptr;
  int iovIdx = 0;
  int bytesReadInIov = 0;
  uint32_t moreToRead = 0;
  JavaEnvAllocCallback *envCB = nullptr;
  RpcIovSetupCallback *iovSetupCB = nullptr;
  void *envCBArg = nullptr;
  uint32_t totalLen = 0;
  int64_t lenToXmit = 0;
  int outIovLen = 0;
  iovec *outIov = nullptr;
  int saveOutIovLen = 0;
  iovec *saveOutIov = nullptr;
  iovec tmpOutIov[MaxOutIOV + 1];
  iovec tmpSaveOutIov[MaxOutIOV + 1];
  void *sendfileBaseAddr_ = nullptr;
  int sendfileFd_ = -1;
  uint8_t *msg = nullptr;
  uint8_t tmpArea[TmpAreaLen];
  bool sendfileHdrSent_ = false;
  bool firsttimeXmit_ = false;
  bool mustFreeMsg_ = false;
  bool isReply_ = false;
  bool wasRemembered_ = false;
  bool doNotTimeout_ = false;
  bool responseReceived_ = false;
  bool isAuthRequest_ = false;
  bool mustFreeIovs_ = false;
  bool encryptMsg_ = false;
  uint32_t srcCpuQid_ = 0;
  uint32_t hostIp = 0;
  QueryBindingsResponse *queryBindingsMsg = nullptr;
  RpcWorkArea *next_ = nullptr;
  RpcWorkArea *callNext_ = nullptr;
  RpcWorkArea *runningNext_ = nullptr;
  RpcWorkArea *runningPrev_ = nullptr;
  uint64_t timeoutEra_ = 0;
  uint32_t timeoutSeconds_ = 0;
  State state_ = Invalid;
  uint32_t frontLen_ = 0;
  // Heap vector arrays (more than 32 data buffers); outIov walks while sending.
  iovec *heapOutIov_ = nullptr;
  iovec *heapSaveOutIov_ = nullptr;

  // Frees the front part and the vector arrays when they were allocated.
  void FreeFrameBuffers();
  // Puts the output vectors back to the frame's first byte.
  void RewindOutIov();
};

}  // namespace fs
}  // namespace quor
