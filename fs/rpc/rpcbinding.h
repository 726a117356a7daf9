// Bindings and connections: this process's handle on one remote RPC server
// (up to 5 addresses on one port, one TCP connection per address), the calls
// waiting on it, reply matching, the call time wheel, served-call replies and
// the administrative operations over all bindings.
//
// Threading: the RPC thread (dispatch queue 1) owns every binding's connection
// state, its queues, the calls table, the socket table and the time wheel,
// and changes them without a lock. Other threads reach that state only by
// posting to queue 1. wkBindingMtx guards the address table and a binding's
// address list, key type and cluster name; bindingAllocMtx guards the pool.
// Session keys, the presented tickets and the per-connection identities are
// RPC-thread state too. Lock order: wkBindingMtx before bindingAllocMtx and
// before the security object's mutex.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fs/common/secretwipe.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/globaldispatch.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcworkarea.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace quor {
namespace fs {

class RpcBinding;
class RpcProgram;

// Work area of a blacklist update. Ownership: the caller's (the arrays too)
// until cb(cbarg, err) has run on queue srcCpuQid.
struct BlacklistWA {
  WADebugInfo dbgInfo = {};
  GlobalDispatchWA gwa = {};
  CallbackFunc *cb = nullptr;
  void *cbarg = nullptr;
  uint32_t srcCpuQid = 0;
  uint32_t *uids = nullptr;
  uint64_t *blacklistTimes = nullptr;  // milliseconds
  int numUids = 0;
  bool reinitBlacklist = false;
};
class RpcHeader;
class QueryBindingsResponse;

// One connection of a binding (entry i for address i). A plain record inside
// its binding; touched only on the RPC thread.
struct RpcConnection {
  uint32_t ip_ = 0;
  int connectState_ = 0;
  bool readDataMode_ = false;
  bool writeNotifyEnabled_ = false;
  bool readNotifyDisabled_ = false;
  bool wellKnownConnection_ = false;
  bool corked_ = false;
  bool sentRequest_ = false;
  bool knowPeerId_ = false;
  bool sendDeferred_ = false;  // waits in the server's list of deferred sends
  uint32_t myConnId_ = 0;
  uint32_t peerConnId_ = 0;
  uint64_t sequence_ = 0;
  uint64_t lastSeenSequence_ = 0;
  int sock_ = -1;
  uint16_t srcPort_ = 0;  // the local port through which the socket belongs to us
  RpcWorkArea *xmitQ_ = nullptr;
  // Frames formatted for this connection that follow xmitQ_ in the same
  // writev (linked through next_), none of their bytes written yet; they
  // take their turn as xmitQ_ in order. Never set while xmitQ_ is null,
  // except just before the connection closes.
  RpcWorkArea *gatherHead_ = nullptr;
  RpcWorkArea *gatherTail_ = nullptr;
  // Replies waiting for this connection, first in first out (linked through
  // next_): a reply goes out only on the connection its request came in on,
  // the one its caller takes it from. They go before the binding's frames
  // waiting for any connection, and fail when the connection closes.
  RpcWorkArea *replyHead_ = nullptr;
  RpcWorkArea *replyTail_ = nullptr;
  RpcCallContext *callContext_ = nullptr;
  RpcWorkArea *getdataWA_ = nullptr;
  RpcBinding *binding_ = nullptr;
  RpcConnection *hnext_ = nullptr;
  RpcConnection *wkNext_ = nullptr;
  // The ticket this connection's peer authenticated with (answering side):
  // the identity of every call on this connection, never another's.
  TicketPtr ticket_;
  // The peer's ticket lets it act for other users (its uid is ours, or it
  // is sealed with the cluster key).
  bool allowImpersonation_ = false;

  // The socket became writable while connecting.
  void NotifyConnected(int err);
  // The socket became writable: continue the frame being sent.
  void NotifyReadyToWrite(int err);
  // The one way a connection goes down; see the binding's state machine.
  void CloseConnection(int err, bool lockTaken = false);
  void ClearReadDataMode();
  void MarkAuthenticated();
  // Puts `wa` on this idle connection and starts sending it.
  void StartXmit(RpcWorkArea *wa);
  // Writes as much of xmitQ_, and of the frames waiting behind it, as the
  // socket takes.
  void SendOne();
  // Moves frames waiting for an idle connection of the binding behind
  // xmitQ_, formatting requests for this connection, while the writev has
  // room for their vectors (`vecs` already used). Returns 20020 when a
  // secure request found no ticket (the connection must close), else 0.
  int GatherQueued(int vecs);
  RpcWorkArea *PopGathered();
  // Takes `w` off this connection (the frame being sent or one gathered
  // behind it); false when it is neither.
  bool DetachXmit(RpcWorkArea *w);
  // Appends reply `wa` to the replies waiting for this busy connection.
  void QueueReply(RpcWorkArea *wa);
  // The frame this connection sends next once it is idle: its own first
  // waiting reply, else (when Connected) the binding's first frame waiting
  // for any connection; null when none. TakeWaiting takes that frame off
  // its list.
  RpcWorkArea *NextWaiting();
  void TakeWaiting(RpcWorkArea *x);
  // Turns TCP_CORK on unless it is on already; RPC thread only.
  void Cork();
};

class RpcBinding {
  RpcBinding() = default;  // bindings come from Allocate only

 public:
  enum ConnectState {
    Disconnect = 0,
    Connecting = 1,
    Connected = 2,
    Failed = 3,
    Unusable = 4,
    BlackList = 5,
    Authenticating = 6,
    Local = 7,
    Program = 8,
  };
  using Connection = RpcConnection;

  static constexpr uint32_t MaxTicketLen = 16777215;
  static constexpr uint32_t MaxMsgLen = 65535;
  static constexpr uint32_t MaxMsgLenExtended = 16777215;
  static constexpr uint32_t MaxMsgPayloadLen = 2147483647;
  static constexpr uint32_t RpcHdrLen = 65535;
  static constexpr uint32_t MaxTotalLen = 0x82010007u;
  static constexpr uint32_t MaxONCMsgLen = 131072;
  static constexpr int MaxIps = 5;
  static constexpr int MaxTimeout = 300;
  static constexpr int SessionKeyRenewalTimeSecs = 3300;
  static constexpr int BindingTabSize = 513;
  static constexpr int CallsTabSize = 513;

  RpcBinding(const RpcBinding &) = delete;
  RpcBinding &operator=(const RpcBinding &) = delete;

  // ---- finding bindings (any thread) -------------------------------------
  // Finds the binding serving one of the `count` addresses (host order) on
  // `port`, or makes one with the first 5. Only a binding of the asked kind
  // is found: an anonymous one for `isAnon`, else one of this process's own.
  // Never fails; bindings are pooled and never freed, so the pointer stays
  // valid for the life of the process.
  static RpcBinding *GetBindingTo(int count, const uint32_t *ip, uint16_t port, uint16_t listenPort, uint32_t natIp,
                                  bool isAnon, const char *clusterName, int keyType, bool copyClusterName,
                                  bool isSecure);
  // REQUIRES: wkBindingMtx held.
  static RpcBinding *LookupWKBinding(uint32_t ip, uint16_t port, uint32_t natIp, uint16_t listenPort,
                                     const char *clusterName);
  // REQUIRES: wkBindingMtx held. Like LookupWKBinding, but finds only a
  // binding of one kind: an anonymous one (made for a peer's incoming
  // connections) or one this process made itself (its own outgoing, Local
  // bindings). What a peer claims in a header never leads to the other kind.
  static RpcBinding *LookupWKBindingOfKind(uint32_t ip, uint16_t port, uint32_t natIp, uint16_t listenPort,
                                           bool anon);
  uint32_t LowestPeerIp();
  uint64_t GetPeer();

  // ---- pool -------------------------------------------------------------
  static RpcBinding *Allocate();
  static void Recycle(RpcBinding *h, RpcBinding *t, int count);
  // RPC thread, each loop pass: recycles bindings unusable for over 900 s,
  // and at once every closed anonymous binding that holds nothing (no
  // served call its program still holds, nothing queued, no session).
  static void RecycleUnusables(uint64_t tm);

  // ---- limits on bindings made for incoming connections ---------------------
  // What a peer address holds against the limits: its live anonymous
  // bindings and its accepted sockets that have no binding yet (counted from
  // their accept, AcceptedSockets). A new incoming connection that would take
  // a peer beyond `perPeer`, or the process beyond `total`, takes the place
  // of the oldest accepted socket that has sent nothing yet, else of the
  // idle binding (nothing to send, no served call held but those waiting
  // only for their peer's data) that was active longest ago: that one is
  // closed (a binding's connections with ECONNRESET). Only when nothing can
  // give way is the new connection refused (closed). Live: made and not yet
  // closed or recycled. Process-wide; any thread. 0 leaves a limit as it is.
  static constexpr int DefaultMaxAnonPerPeer = 1024;
  static constexpr int DefaultMaxAnonTotal = 8192;
  static void SetAnonBindingLimits(int perPeer, int total);
  // Live anonymous bindings, in all and for one peer address (host order).
  static int AnonBindingCount();
  static int AnonBindingCountFor(uint32_t peerIp);
  // Bindings in use and on the free list of the pool.
  static void PoolCounts(int *active, int *available);
  // Any thread, just after an accept, before the socket is watched: counts
  // the socket against its peer's limits until its first frame gives it a
  // binding (AcceptedSockets). False when that takes the peer (or the
  // process) past a limit: the RPC thread must then make room
  // (MakeRoomForAccepted) or refuse the newcomer. *serial names the entry.
  static bool AdmitAccepted(int sock, uint32_t peerIp, uint16_t peerPort, uint16_t localPort, uint64_t nowMs,
                            uint64_t *serial);
  // RPC thread: for each socket admitted past the limits that still has no
  // binding, the oldest silent socket or idle binding gives way; when none
  // can, the newcomer is closed.
  static void MakeRoomForAccepted();
  // A served call's context that held this binding was freed (any thread).
  void ServedCallReleased();
  // RPC thread: a frame arrived on this binding (the order of eviction).
  void MarkActive();

  // ---- sockets ----------------------------------------------------------
  // A TCP socket connected (or connecting) to ip:port; 0 or an errno.
  static int ConnectTo(uint32_t ip, uint16_t port, int *sock, bool dontBlock);
  static void StartKeepalive(int sock);

  // ---- state machine (RPC thread) ------------------------------------------
  void SetConnected(Connection *conn);
  void ProcessConnected(Connection *conn);
  void MarkAuthenticated();
  void CloseBinding(int err, bool lockTaken = false);
  void SetUnusable(bool lockTaken = false);
  void CloseAllConnections(int err);
  void DeInit();
  void UnplugReads(Connection *conn) { conn->readNotifyDisabled_ = false; }
  void StopIncomingRpcs(RpcCallContext *) {}

  // ---- frames (RPC thread) ---------------------------------------------------
  // Lays out one frame into `wa` (front part, output vectors, lengths).
  // Returns the bytes to send (totalLen + 4) or a negated error code.
  long FormatMsg(RpcWorkArea *wa, bool isRequest, bool doNotTimeout, bool isAuthRequest, bool firstRequest,
                 const Key *key, uint16_t programId, uint16_t procedureId, uint32_t callId, uint32_t epoch,
                 uint64_t sequenceId, uint32_t connId, const google::protobuf::MessageLite *msg, int iovlen,
                 iovec *inIov, bool *closeConnections);

  // ---- authentication and session keys (RPC thread) ---------------------------
  // Starts the exchange with program 4001 on a connection that just connected.
  void StartAuthentication(Connection *conn);
  // Completion of the exchange; `arg` is the AuthenticationWA.
  static void ConnectionAuthenticated(void *arg, int err);
  // Rotates to the next session key; nothing without one.
  void ChangeSessionKey();
  // The user key of this side's ticket (an empty key is added when the
  // ticket record has none); null without a ticket.
  const Key *GetUserKey();
  // Takes (or drops) the peer's offer of a next session key; the rotation
  // follows when it is taken. Prints what it does above trace level 2.
  void TakeSessionKeyOffer(const Key &offered, uint32_t offeredKeyNum);
  // Key order: the longer key is the greater; equal lengths compare by the
  // first differing byte, unsigned. <0, 0 or >0.
  static int CompareKeys(const Key &a, const Key &b);
  // Seconds (call-timer ticks) between session-key renewals; a process-wide
  // setting, 3300 unless changed (tests shorten it). Any thread.
  static void SetSessionKeyRenewalSecs(int secs);
  static int SessionKeyRenewalSecs();
  // Procedure bits of a call. kProcNoTimeout: the header asks the server
  // never to time the call out, and this side does not either. With
  // kProcClientTimed as well, this side still fails the call after its
  // time-out (a shared-memory transfer whose reply is lost must not hold
  // its caller for ever; the server keeps the call).
  static constexpr uint16_t kProcNoTimeout = 0x8000;
  static constexpr uint16_t kProcClientTimed = 0x4000;
  // Called on the RPC thread when a binding's last connected connection has
  // closed, so nothing sent on its connections can still be carried out for
  // this process (what a caller held back for a lost call may be reused).
  // One process-wide hook; null for none. The hook must not block.
  using ConnectionsGoneHook = void (*)(RpcBinding *binding);
  static void SetConnectionsGoneHook(ConnectionsGoneHook hook);
  // Parks the session keys of a binding whose last connection closed, and
  // frees parked keys older than 900 ticks (the call timer calls it).
  void ParkSessionKeys();
  static void FreeParkedSessionKeys(uint64_t now);
  // Starts a call whose work area is filled on `conn` itself (the
  // authentication request goes out before the binding is Connected).
  void NewCallOnConnection(RpcWorkArea *wa, Connection *conn);

  // ---- calls ---------------------------------------------------------------
  // Asynchronous call from any thread (see the work area's contract): the
  // completion replyRecdCallback(arg, err) runs on the caller's queue.
  // On an unusable or failed binding both callbacks get 71 before returning.
  // A data part sent from a file (sendfileFd >= 0) whose file ends before the
  // data does fails the call with EIO and closes the connection it was on;
  // the same holds for a reply sent from a file.
  void SendRequest(uint16_t programId, uint16_t procedureId, const google::protobuf::MessageLite *requestMsg,
                   int sendfileFd, void *sendfileBaseAddr, int iovlen, iovec *inIov, int timeoutSeconds,
                   google::protobuf::MessageLite *replyMsg, CallbackFunc *releaseCallback,
                   CallbackFunc *replyRecdCallback, void *arg, RpcWorkArea *wa);
  // RPC thread: starts a call whose work area is filled.
  void NewCall(RpcWorkArea *wa);
  static void NewCallCB(void *arg, int err);
  // Reads the data part after a reply or a served request into iov; the
  // completion dataRecd(arg, err) runs on the caller's queue. Any thread.
  // Buffers that hold less than the data left (GetGetdataLen) take what
  // fits; the rest waits for the next GetData on the same context, so a
  // reader can take memory as the data arrives. The read fails with 110
  // when the data has not come within the RPC time-out.
  void GetData(RpcCallContext *ctx, int iovlen, iovec *iov, CallbackFunc *dataRecd, void *arg, RpcWorkArea *rpcWA);
  static uint64_t GetGetdataLen(RpcCallContext *ctx) { return ctx->dataLen; }
  // Completes `w` with `err`: exactly one doneCB_ per operation.
  static void CallAllCBs(RpcWorkArea *w, int err);
  // RPC thread: the call waiting for (callId, epoch) on this binding, taken
  // out of the calls table; null when none.
  RpcWorkArea *RetrieveCallWA(uint32_t callId, uint32_t epoch);
  // The same for a reply that arrived on `conn`: only a call that went out
  // on that connection, in its present incarnation, matches; any other call
  // stays in the table (ids repeat across connections and processes).
  RpcWorkArea *RetrieveCallWA(uint32_t callId, uint32_t epoch, const RpcConnection *conn);
  static void StartCallTimer();
  // RPC thread start: makes the pools of the thread's own records on its
  // queue, "SecureServerWA" first, then "RpcConnectionWA",
  // "AuthenticationWA", "ScratchSpace" and "SessionKeyHolder"; nothing when
  // they exist. RPC thread only.
  static void RpcSlabInit();
  // The pool of work areas ("RpcWorkArea"), made when the RPC server is
  // built; nothing when it exists. Any thread, one at a time.
  static void QsrvSlabInit();
  // RPC thread: one tick of the call timer (also used by tests).
  static void CallTimerTick();
  static uint64_t RpcStartEra() { return rpcStartEra_; }

  // ---- served calls ----------------------------------------------------------
  // Replies to a served call from any thread; replySent(arg, err) completes.
  void SendReply(RpcCallContext *context, google::protobuf::MessageLite *replyMsg, int srcFd, void *srcBaseAddr,
                 int iovlen, iovec *inIov, CallbackFunc *replySent, void *arg, RpcWorkArea *rpcWA);
  // The same with a pre-serialized message part.
  void SendRawReply(RpcCallContext *context, const uint8_t *msg, uint32_t msgLen, int iovlen, iovec *inIov,
                    CallbackFunc *replySent, void *arg, RpcWorkArea *rpcWA);
  void SendReplyInternal(RpcCallContext *context, uint16_t programId, uint16_t procedureId,
                         google::protobuf::MessageLite *replyMsg, int srcFd, void *srcBaseAddr, int iovlen,
                         iovec *inIov, CallbackFunc *replySent, void *arg, RpcWorkArea *rpcWA);
  // Sends a reject reply of `procedureId` (kind 2 or 3). Any thread.
  void RejectCall(RpcCallContext *context, uint16_t procedureId, bool encryptMsg);
  void RejectCall(RpcCallContext *context) { RejectCall(context, 2, true); }
  // Refuses a frame's ticket or authentication: an unencrypted reject of
  // kind 3. When the connection it came on has never authenticated (a
  // secure connection still Authenticating), that connection is closed with
  // ECONNABORTED once the reject has gone out, so that a peer without a
  // valid ticket holds no binding. RPC thread.
  void RejectAuthentication(RpcCallContext *context);
  void ReleaseResources(RpcCallContext *context, CallbackFunc *cb, void *cbarg, RpcWorkArea *rpcWA);
  // Answers a call that came as an ONC record: the caller's buffers go out
  // as they are (the caller frames the record), with nothing of this
  // transport's own. The vectors are copied into rpcWA; the buffers, and
  // rpcWA, stay the caller's until replySent(arg, err) has run (0 once
  // written; -107 when the binding failed or changed since the call). Any
  // thread. sendfileFd >= 0: the buffers lie in a mapping of that file at
  // sendfileBaseAddr.
  void SendONCReply(RpcCallContext *context, int sendfileFd, void *sendfileBaseAddr, int iovlen, iovec *inIov,
                    CallbackFunc *replySent, void *arg, RpcWorkArea *rpcWA);
  void CloseIncomingConnection(RpcCallContext *ctx, CallbackFunc *cb, void *cbarg, RpcWorkArea *rpcWA);

  // ---- incoming connections (RPC thread) ------------------------------------
  // Null when the limits on anonymous bindings refuse it (never with
  // `overLimits`, for a connection that already had a binding). From here
  // on the binding, not the accepted socket, counts for the peer.
  static Connection *CreateAnon(int sockfd, uint32_t ip, uint16_t listenPort, bool isONC, bool overLimits = false);
  // The peer's anonymous binding for an incoming socket whose header
  // advertises addresses, or a new one; null when none can be had. It never
  // returns a binding of this process's own (outgoing, Local or Program).
  // On a secure binding the joining connection is Authenticating, and
  // nothing goes out on it, until it has proved the session.
  static Connection *FindExistingOrCreateAnon(const RpcHeader &hdr, int sockfd, uint16_t listenPort, int keyType);
  // Moves an incoming connection that has not proved its binding's session
  // (state Authenticating, nothing being sent) into a fresh anonymous
  // binding of its own, with its socket and replay state; the old binding
  // keeps its session for its other connections. Returns the connection's
  // new record; the old record is left closed. RPC thread.
  static Connection *GiveOwnBinding(Connection *c);
  static void AddConnectionToSocketTab(Connection *c);
  static void RemoveConnectionFromSocketTab(Connection *c);
  static Connection *LookupConnection(int sockfd);
  static void GetPeer(int sock, uint32_t *ip, uint16_t *port);
  static uint32_t GetPeerIp(int sock);
  // A binding of state Program for a program of this process.
  static RpcBinding *GetLocalBindingTo(RpcProgram *prog);

  // ---- blacklist (any thread; work on queue 1) -------------------------------------
  // Copies the arrays and returns at once; errors are printed.
  static void BlacklistUsersAndCloseConnections(const uint32_t *uids, const uint64_t *blacklistTimes, int numUids,
                                                bool reinitBlacklist);
  // Fills `wa` (arrays not copied) and posts the update; cb runs on the
  // calling thread's queue.
  static void BlacklistUsersAndCloseConnections(uint32_t *uids, uint64_t *blacklistTimes, int numUids,
                                                bool reinitBlacklist, CallbackFunc *cb, void *cbarg, BlacklistWA *wa);
  // REQUIRES: queue 1. Updates the blacklist, closes connections of
  // blacklisted tickets with 103, then posts cb(cbarg, 0).
  static void BlacklistAndClose(BlacklistWA *wa);
  // Copies the ids and posts their removal; connections are not reopened.
  static void RemoveFromBlacklist(const uint32_t *uids, int numUids);
  // REQUIRES: queue 1.
  static void CloseBlacklistedConnections();

  // ---- administration (any thread; work on queue 1) ---------------------------
  // Removes a peer address from every binding: cb(cbarg, 0 or ENOENT) on the
  // caller's queue.
  static void RemoveConnFromBinding(uint32_t host, CallbackFunc *cb, void *cbarg, RpcWorkArea *rpcWA);
  // Lists connections (of all bindings when host is 0) into resp.
  static void QueryBindings(QueryBindingsResponse *resp, uint32_t host, CallbackFunc *cb, void *cbarg,
                            RpcWorkArea *rpcWA);

  // The per-call time-out in seconds for calls through the thread bridge,
  // replies and data reads (at most 300). Read when a call starts.
  static std::atomic<int> timeoutSeconds_;

  int connectState() const { return connectState_; }
  bool secure() const { return secure_; }
  uint16_t port() const { return port_; }
  int numIps() const { return numIps_; }
  uint32_t epoch() const { return epoch_; }
  Connection *peer(int i) { return &peer_[i]; }
  bool anon() const { return anon_; }
  bool peerLocal() const { return peerLocal_; }

  // ---- members (RPC thread unless noted) ---------------------------------------
  uint16_t serverIdx = 0;
  uint32_t lowestIp_ = 0;  // Program binding: the program's queue
  uint32_t epoch_ = 0;
  uint32_t nextConnId_ = 0;
  uint16_t port_ = 0;
  uint16_t listenPort_ = 0;
  std::atomic<int> ipsConnected_{0};  // read by caller threads too (LowestPeerIp)
  std::atomic<int> connectState_{Disconnect};  // read by caller threads too
  bool isONC_ = false;
  bool newIpsDropped_ = false;
  bool peerLocal_ = false;
  int nextXmitPeer_ = 0;
  bool copyClusterName_ = false;
  std::atomic<int> numIps_{0};  // grows under wkBindingMtx after the entry is written
  bool anon_ = false;
  bool doNotTimeout_ = false;
  bool failAllOnTimeout_ = false;
  bool allowImpersonation_ = false;
  bool secure_ = false;
  uint32_t natIp_ = 0;
  uint32_t nextCallId_ = 0;
  Connection peer_[MaxIps];
  RpcWorkArea *chead_ = nullptr, *ctail_ = nullptr;
  RpcBinding *nextFree_ = nullptr;
  RpcWorkArea *xmitHead_ = nullptr, *xmitTail_ = nullptr;
  int keyType_ = 1;
  std::string clusterName_;
  bool hasClusterName_ = false;
  TicketAndKeyPtr ticketAndKeyToUse_;
  TicketPtr ticketObtained_;
  KeyPtr sessionKey_, unusedSessionKey_, prevSessionKey_, nextSessionKey_;
  uint64_t renewalEra_ = 0;
  uint32_t keyNum_ = 0;
  // Anonymous bindings: counted against the limits under this peer address.
  bool anonCounted_ = false;
  uint32_t anonPeerIp_ = 0;
  uint64_t lastActive_ = 0;  // RPC thread: stamp of the last frame received
  // Served calls whose contexts programs still hold (they may still reply
  // through this binding): it is not recycled before they are released.
  std::atomic<int> servedHeld_{0};

  // Internal helpers used across the transport's units (RPC thread).
  void ConnectToPeer(RpcWorkArea *wa);
  void StartCall(RpcWorkArea *wa);
  void XmitOnAnyConnection(RpcWorkArea *wa, bool enqueueAtHead);
  void StartConnect(RpcWorkArea *wa);
  void EnqueueChead(RpcWorkArea *wa, bool atHead = false);
  void EnqueueXmit(RpcWorkArea *wa, bool atHead);
  bool RemoveFromList(RpcWorkArea **head, RpcWorkArea **tail, RpcWorkArea *wa);
  void AddToCallsTab(RpcWorkArea *wa);
  static bool RemoveFromCallsTab(RpcWorkArea *wa);
  // Fails, with err, every call of this binding in the calls table, or with
  // onlyConn only those waiting for their reply on that connection (with
  // neverTimedOnly, only those that never time out).
  void FailCallsInTab(int err, Connection *onlyConn, bool neverTimedOnly = false);
  void TimeoutCall(RpcWorkArea *wa);
  void NewReply(RpcWorkArea *wa);
  static void NewReplyCB(void *arg, int err);
  void OncReply(RpcWorkArea *wa);
  void GetDataStart(RpcWorkArea *wa);
  static void GetDataStartCB(void *arg, int err);
  // Formats a request for `conn` just before it goes out; 0 or an error.
  int InitiateCall(RpcWorkArea *wa, Connection *conn);
  void EntryXmitNext(Connection *conn);
  // REQUIRES: wkBindingMtx held. The work of GetBindingTo.
  static RpcBinding *GetBindingToLocked(int count, const uint32_t *ip, uint16_t port, uint16_t listenPort,
                                        uint32_t natIp, bool isAnon, const char *clusterName, int keyType,
                                        bool isSecure);
  // REQUIRES: wkBindingMtx held. Enters address entry i in the address
  // table (once; a second entry is ignored).
  void EnterAddressTable(int i);
  // REQUIRES: wkBindingMtx held. Takes every entry out of the address
  // table, whatever the binding's port; safe to repeat.
  void LeaveAddressTable();
  // REQUIRES: wkBindingMtx held; RPC thread. Takes every connection out of
  // the address table and the socket table (its socket stays as it is).
  // Invariant: a binding goes back to the pool in no table, so that reusing
  // its record can neither cut a chain nor close one into a cycle.
  void LeaveTables();
  // Clears every member for a new use; the record is in no table (above).
  void ResetForAllocate();
  // REQUIRES: wkBindingMtx held. Whether a new anonymous binding for
  // `peerIp` fits the limits; counts it in when it does. When it does not,
  // *perPeerFull says which limit it met.
  static bool AdmitAnon(RpcBinding *b, uint32_t peerIp, bool overLimits, bool *perPeerFull = nullptr);
  // REQUIRES: wkBindingMtx held. Takes a counted binding out of the counts.
  void UncountAnon();
  // RPC thread, wkBindingMtx not held: closes the idle anonymous binding
  // (of `peerIp` when perPeer, else of any peer) that was active longest ago
  // and takes it out of the counts; false when none is idle.
  static bool EvictIdleAnon(uint32_t peerIp, bool perPeer);
  // RPC thread, wkBindingMtx not held: makes room for one more of `peerIp`
  // (perPeer) or of anyone: closes the oldest accepted socket that has no
  // binding yet (never `keepSock`), else the idle binding above. False
  // when nothing could give way.
  static bool EvictForRoom(uint32_t peerIp, bool perPeer, int keepSock);
  // The same check and eviction until a new binding for `peerIp` fits
  // (counted into `b` when b is given); false when nothing gives way.
  static bool AdmitAnonOrEvict(RpcBinding *b, uint32_t peerIp, int sockfd);
  // RPC thread: a counted anonymous binding that may give its place to a
  // new one: nothing to send, and no served call held but those that wait
  // only for data their peer has not sent.
  bool IdleForEviction() const;
  // RPC thread, closed anonymous binding: nothing refers to it any more.
  bool HoldsNothing() const;
  // This process's ticket for the binding's cluster and key type, if any.
  void FetchTicket();

  static std::mutex wkBindingMtx;
  static std::mutex bindingAllocMtx;
  static uint64_t rpcStartEra_;
};

}  // namespace fs
}  // namespace quor
