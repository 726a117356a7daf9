// The state of one frame being read from a socket; for an incoming call it
// lives on until the reply or rejection has been sent. Contexts are pooled
// process-wide and never freed.
#pragma once

#include <cstdint>
#include <mutex>

#include "fs/proto/security.pb.h"
#include "fs/rpc/globaldispatch.h"
#include "fs/rpc/rpcheader.pb.h"

namespace quor {
namespace fs {

class RpcProgram;
struct RpcConnection;
struct RpcWorkArea;
class RpcBinding;

// Threading: a context is handled on the RPC thread; between dispatch and
// reply it belongs to the program that received the call. Only the pool
// (Allocate/Free) is shared, under availMutex.
class RpcCallContext {
 public:
  enum States {
    Init = 0,
    ReadingTotalLen = 1,
    HaveTotalLen = 2,
    ReadingWholeMsg = 3,
    HaveWholeMsg = 4,
    ReadingHdrAndRequest = 5,
    HaveHdrAndRequest = 6,
    ReadingHdr = 7,
    HaveHdr = 8,
    ReadingRequest = 9,
    HaveRequest = 10,
    WaitingForDataRead = 12,
    InitiatedDataRead = 13,
    DataReadStarted = 14,
    ReadingData = 15,
    HaveData = 16,
    ReadingONCLen = 17,
    HaveONCLen = 18,
    ReadingONCHeader = 19,
    HaveONCHeader = 20,
    HaveONCPacket = 21,
    ConsumeStale = 22,
    ConsumedOneStaleSegment = 23,
    CallFailed = 24,
    AuthnFailed = 25,
    AuthnFailedConsumeMore = 26,
    AuthnFailedRejectCall = 27,
  };
  static constexpr uint32_t TmpAreaLen = 1536;
  static constexpr uint32_t QuorRpcMsgLen = 256;

  RpcCallContext(const RpcCallContext &) = delete;
  RpcCallContext &operator=(const RpcCallContext &) = delete;

  // Takes a context from the pool (or makes one), reset for a new frame.
  static RpcCallContext *Allocate();
  // Returns it to the pool; freeing a free context is an internal fault.
  void Free();
  // Contexts made and not back in the pool (any thread).
  static int InUse();
  // Drops an owned message buffer and points `msg` at the inline area.
  void ReallocMsgSpace();

  States state = Init;
  int sock = -1;
  uint32_t bytesRecd = 0;
  uint64_t totalLen = 0;  // after the prefix: ticket + header + message + data
  RpcProgram *program = nullptr;
  RpcHeader hdr;
  uint8_t hdrXor = 0;
  uint8_t msgXor = 0;
  uint32_t hdrLen = 0;
  uint32_t ticketLen = 0;
  uint64_t dataLen = 0;
  uint16_t procedureId = 0;
  uint32_t myConnId = 0;
  uint32_t connId = 0;
  uint32_t callId = 0;
  uint32_t msgLen = 0;
  uint32_t decryptedMsgLen = 0;
  uint64_t sequenceNo = 0;
  uint32_t bindingEpoch = 0;
  uint32_t peerEpoch = 0;
  uint8_t *msg = nullptr;
  uint8_t *decryptedMsg = nullptr;
  RpcConnection *conn = nullptr;
  RpcWorkArea *localWA = nullptr;
  RpcCallContext *next = nullptr;
  GlobalDispatchWA globalWA = {};
  uint8_t tmpArea[TmpAreaLen];
  uint8_t tmpArea2[QuorRpcMsgLen];
  bool mustFreeMsg = false;
  bool mustFreeDecryptedMsg = false;
  bool doNotTimeout = false;
  bool isFree = false;
  bool isAuthRequest = false;
  bool authnFailure = false;
  bool msgEncrypted = false;
  bool validCreds = false;
  bool allowImpersonation = false;
  bool knowsSessionKey = false;
  bool isSecure = false;
  // A served request handed to its program, which owns it until its reply
  // or release: the receive side may go on reading or discarding its data
  // but never frees it, nor touches its message, meanwhile.
  bool programHolds = false;
  // The anonymous binding this served call keeps from being recycled until
  // the context is freed; null for others.
  RpcBinding *heldBinding = nullptr;
  Ticket *ticket = nullptr;
  CredentialsMsg creds;
  int keyType = 1;  // ServerKey
  // Where the frame's in-memory data (a frame read whole) starts, if any.
  uint8_t *inlineData = nullptr;
  // Which stage of the frame the header came from (for texts and skips).
  States readStage = Init;
  // When the data the peer still owes (being discarded, or left by a data
  // read that timed out) must have come by: monotonic milliseconds, 0 for
  // no bound (RPC thread).
  uint64_t peerDataDeadlineMs = 0;

 private:
  RpcCallContext() = default;
  ~RpcCallContext() = default;
  void Reset();

  static std::mutex availMutex;
  static RpcCallContext *avail;
  static int availCount_;
  static int allocCount_;
};

}  // namespace fs
}  // namespace quor
