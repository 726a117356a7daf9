// Calls on bindings: formatting, routing, sending, the calls table, the call
// timer, completion, data reads, and the replies of served calls.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "fs/common/security.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcframe.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpctimewheel.h"

namespace quor {
namespace fs {

// Counted up by CallTimerTick. Deadlines in the wheel are this value plus a number of seconds, so
// one tick stands for one second, and FormatMsg compares it with renewalEra_ to decide when to
// offer a new key.
uint64_t RpcBinding::rpcStartEra_ = 0;

// Splits an address held in host order into four ints for "%d.%d.%d.%d": 0x0A000102 gives 10, 0,
// 1, 2. The argument is evaluated four times, so it must have no side effects.
#define IPQ(ip) int((ip) >> 24), int(((ip) >> 16) & 0xff), int(((ip) >> 8) & 0xff), int((ip)&0xff)

namespace {

// One writev takes at most this many vectors, and gathers at most this many
// frames queued behind the one being sent.
constexpr int kMaxGatherIov = 1024;
constexpr int kMaxGatherFrames = 64;

// Hash chains linked through callNext_. The table is shared by the bindings, so a walk has to
// compare callBinding before it takes an entry.
RpcWorkArea *callsTab_[RpcBinding::CallsTabSize];  // RPC thread
CallTimeWheel wheel;                               // RPC thread
bool timerRunning_ = false;
GlobalDispatchWA callTimerWA_;
// Completions run in place, counted by dispatch queue. CallAllCBs touches an entry only when it
// runs on that same queue, so the counters carry no lock.
unsigned inlineCompletions_[GlobalDispatch::CpuQ_Max];

// Spare work areas for reject replies (any thread may reject).
std::mutex rejectMtx;
// Chained through next, not the next_ used by the send queues, and guarded by rejectMtx.
// RejectCall takes from it and RejectedCall puts back.
RpcWorkArea *rejectAvail = nullptr;

// The unsigned sum may wrap, which does no harm as storing and looking up wrap alike. Different
// pairs share a slot: call 7 in epoch 3 and call 6 in epoch 4 both hash from 10, so lookups must
// compare both values.
inline unsigned CallSlot(uint32_t callId, uint32_t epoch) { return (callId + epoch) % RpcBinding::CallsTabSize; }

bool IsHeartbeat(unsigned prog, unsigned proc) { return prog == 2345 && proc == 33; }

}  // namespace

// Frees the frame memory but unlinks nothing. A work area must be off the wheel, the calls table
// and the send queues before it is destroyed.
RpcWorkArea::~RpcWorkArea() { FreeFrameBuffers(); }

// May be called repeatedly: the two flags say what is owned, and they are cleared with the
// pointers. The heap vectors are deleted through heapOutIov_ because sending moves outIov forward,
// so outIov may no longer point at the start of the array.
void RpcWorkArea::FreeFrameBuffers() {
  if (mustFreeMsg_) {
    delete[] msg;
    mustFreeMsg_ = false;
  }
  msg = nullptr;
  if (mustFreeIovs_) {
    delete[] heapOutIov_;
    delete[] heapSaveOutIov_;
    heapOutIov_ = heapSaveOutIov_ = nullptr;
    mustFreeIovs_ = false;
  }
  outIov = saveOutIov = nullptr;
  outIovLen = saveOutIovLen = 0;
}

// Makes a partly sent frame whole again so that it can be sent from its first byte. If vectors of
// 100 and 4096 bytes had 150 bytes written, outIov points at the second one with 4046 left;
// afterwards both are back and lenToXmit is 4196. The frame buffers must not have been freed in
// between.
void RpcWorkArea::RewindOutIov() {
  outIov = mustFreeIovs_ ? heapOutIov_ : tmpOutIov;
  for (int i = 0; i < saveOutIovLen; ++i) outIov[i] = saveOutIov[i];
  outIovLen = saveOutIovLen;
  // What the saved vectors hold: the frame's length, or, for a record the
  // caller framed, the record's.
  lenToXmit = 0;
  for (int i = 0; i < saveOutIovLen; ++i) lenToXmit += int64_t(saveOutIov[i].iov_len);
  sendfileHdrSent_ = false;
}

// ---- formatting ---------------------------------------------------------------------

long RpcBinding::FormatMsg(RpcWorkArea *wa, bool isRequest, bool doNotTimeout, bool isAuthRequest,
                           bool firstRequest, const Key *key, uint16_t programId, uint16_t procedureId,
                           uint32_t callId, uint32_t epoch, uint64_t sequenceId, uint32_t connId,
                           const google::protobuf::MessageLite *msg, int iovlen, iovec *inIov,
                           bool *closeConnections) {
  *closeConnections = false;
  // The work area may still hold an earlier frame. Dropping it first also leaves msg and the
  // vectors null on the early error returns below, so completing the call after a failure frees
  // nothing twice.
  wa->FreeFrameBuffers();
  wa->sendfileHdrSent_ = false;
  // One header per thread, cleared for each frame: a fresh one would allocate
  // its address list (and session key fields) on every call. It is only used
  // until the frame's front part has been laid out below.
  static thread_local RpcHeader hdrStore;
  RpcHeader &hdr = hdrStore;
  hdr.Clear();
  // Key fields are wiped and dropped, not kept for reuse, so no key copy
  // outlives the frame.
  struct DropKeys {
    RpcHeader &h;
    ~DropKeys() {
      KeyPtr(h.release_sessionkey());
      KeyPtr(h.release_nextsessionkey());
    }
  } dropKeys{hdr};
  hdr.set_version(1);
  hdr.set_epoch(epoch);
  // The program goes in the upper 16 bits and the procedure in the lower: program 2, procedure 3
  // gives 0x20003. SendReply takes the program back out with a shift by 16.
  hdr.set_program_proc(uint32_t(programId) << 16 | procedureId);
  hdr.set_sequence(sequenceId);
  hdr.set_callid(callId);
  hdr.set_request(isRequest);
  if (doNotTimeout) hdr.set_donottimeout(true);
  hdr.set_connid(connId);
  // The session key goes along with the first request on a connection. This is a copy in the
  // thread's header, which dropKeys takes out again on whichever return is used.
  if (firstRequest && isRequest && sessionKey_) *hdr.mutable_sessionkey() = *sessionKey_;
  if (RpcServer *srv = Server()) {
    hdr.set_port(listenPort_);
    uint32_t ips[MaxIps];
    int n = srv->GetLocalIpAddresses(ips, MaxIps);
    for (int i = 0; i < n; ++i) hdr.add_ipaddr(ips[i]);
  }
  // Both are needed: the work area asks for encryption and the binding has security on. The rest
  // of the formatting uses this value, not encryptMsg_ alone.
  const bool encrypt = wa->encryptMsg_ && secure_;
  // Only the side that offers a next key (in its replies) makes one: a
  // candidate that is never offered would make this side ignore every offer
  // of the peer that compares greater, and the binding would stop rotating.
  if (encrypt && !isRequest && connectState_ == Connected && sessionKey_ && rpcStartEra_ >= renewalEra_) {
    // Made once and then kept, so successive replies offer the same candidate and not a new one
    // each time.
    if (!nextSessionKey_) {
      nextSessionKey_.reset(new Key());
      Security::GenerateRandomKey(nextSessionKey_.get());
    }
    // Renewal is where the peer's ticket is looked at again.
    if (ticketObtained_ && Security::IsTicketExpired(ticketObtained_.get())) {
      if (RpcTrace()) {
        uint64_t peer = GetPeer();
        fprintf(stderr, "Closing the binding %d.%d.%d.%d:%d as ticket obtained for user %d got expired\n",
                IPQ(uint32_t(peer >> 32)), int(peer & 0xffff), int(ticketObtained_->usercreds().uid()));
      }
      *closeConnections = true;
      // No frame exists yet, so the caller has only the call itself to complete. NewReply sees the
      // flag set above and closes the binding's connections as well.
      return -62;
    }
    *hdr.mutable_nextsessionkey() = *nextSessionKey_;
    hdr.set_keynum(keyNum_);
  }
  FrameParts parts;
  parts.secure = secure_;
  parts.encrypt = encrypt;
  // The ticket travels only with the authentication request and the first
  // request on a connection.
  if (isRequest && (isAuthRequest || firstRequest) && ticketAndKeyToUse_)
    parts.ticket = &ticketAndKeyToUse_->encryptedticket();
  parts.hdr = &hdr;
  parts.msg = msg;
  parts.hasRawMsg = wa->hasRawMsg;
  parts.rawMsg = wa->rawMsg;
  parts.rawMsgLen = wa->rawMsgLen;
  parts.iovlen = iovlen;
  parts.iov = inIov;
  parts.key = key;
  parts.peerIp = LowestPeerIp();
  parts.peerPort = port_;
  parts.programId = programId;
  parts.procedureId = procedureId;
  parts.trace = RpcTrace();
  FrameLayout out;
  // Builds the front part in tmpArea, or in allocated memory when it reports frontAllocated;
  // mustFreeMsg_ then makes FreeFrameBuffers delete it. The result is the number of bytes to send,
  // or a negative error that goes back to the caller unchanged.
  long n = LayoutFrame(parts, wa->tmpArea, RpcWorkArea::TmpAreaLen, &out);
  if (n < 0) return n;
  wa->msg = out.front;
  wa->mustFreeMsg_ = out.frontAllocated;
  // When the layout reports iovIsMessage, the caller's vectors are not sent on their own and the
  // front part is the whole frame.
  int dataVecs = out.iovIsMessage ? 0 : iovlen;
  // Entry 0 is for the front part, so MaxOutIOV data vectors fill MaxOutIOV + 1 entries of the
  // inline arrays. One more vector moves both arrays to the heap.
  if (dataVecs <= RpcWorkArea::MaxOutIOV) {
    wa->outIov = wa->tmpOutIov;
    wa->saveOutIov = wa->tmpSaveOutIov;
  } else {
    wa->heapOutIov_ = new iovec[dataVecs + 1];
    wa->heapSaveOutIov_ = new iovec[dataVecs + 1];
    wa->outIov = wa->heapOutIov_;
    wa->saveOutIov = wa->heapSaveOutIov_;
    wa->mustFreeIovs_ = true;
  }
  wa->outIov[0].iov_base = out.front;
  wa->outIov[0].iov_len = out.frontLen;
  int k = 1;
  // Empty buffers are left out, so the vector count can end up below dataVecs + 1 and a write is
  // not spent on an entry without bytes.
  for (int i = 0; i < dataVecs; ++i)
    if (inIov[i].iov_len) wa->outIov[k++] = inIov[i];
  wa->outIovLen = k;
  wa->saveOutIovLen = k;
  // Sending changes the bases and lengths in outIov, so RewindOutIov needs this untouched copy to
  // start the frame over.
  std::memcpy(wa->saveOutIov, wa->outIov, sizeof(iovec) * k);
  wa->totalLen = out.totalLen;
  wa->lenToXmit = n;
  wa->frontLen_ = out.frontLen;
  return n;
}

// Formats a call at the moment its turn comes on a connection, not when it is queued, because the
// sequence number, the key and the connection id all depend on that connection. Returns 0 or a
// positive error. SendOne and GatherQueued call it while firsttimeXmit_ is set and complete the
// call themselves when it fails.
int RpcBinding::InitiateCall(RpcWorkArea *wa, RpcConnection *conn) {
  uint64_t seq = ++conn->sequence_;
  wa->seqNo = seq;
  const Key *key = nullptr;
  if (wa->encryptMsg_ && secure_) {
    // The first request on a connection and the authentication request go under the ticket's user
    // key; later requests use the session key. A missing ticket gives 20020 even when a session
    // key exists, and the senders close the connection on that value.
    if (conn->sentRequest_ && !wa->isAuthRequest_) {
      key = sessionKey_.get();
    } else if (ticketAndKeyToUse_) {
      key = &ticketAndKeyToUse_->userkey();
    }
    if (!ticketAndKeyToUse_ || !key) return 20020;
  }
  bool closeConns = false;
  long n = FormatMsg(wa, true, wa->doNotTimeout_, wa->isAuthRequest_, !conn->sentRequest_, key, wa->programId,
                     wa->procedureId, wa->callId, epoch_, seq, conn->myConnId_, wa->requestMsg, wa->iovlen, wa->iov,
                     &closeConns);
  if (n < 0) return int(-n);
  wa->connId = conn->myConnId_;
  // Cleared so that SendOne, resuming after a full socket buffer, continues this frame and does
  // not format it again with a new sequence number. XmitOnAnyConnection sets it again when the
  // call is routed anew.
  wa->firsttimeXmit_ = false;
  if (RpcServer *srv = Server()) srv->stats_.bytesSent += uint64_t(n);
  return 0;
}

// ---- starting and routing calls -----------------------------------------------------------

void RpcBinding::SendRequest(uint16_t programId, uint16_t procedureId, const google::protobuf::MessageLite *requestMsg,
                             int sendfileFd, void *sendfileBaseAddr, int iovlen, iovec *inIov, int timeoutSeconds,
                             google::protobuf::MessageLite *replyMsg, CallbackFunc *releaseCallback,
                             CallbackFunc *replyRecdCallback, void *arg, RpcWorkArea *wa) {
  wa->programId = programId;
  wa->procedureId = procedureId;
  wa->requestMsg = requestMsg;
  wa->sendfileFd_ = sendfileFd;
  wa->sendfileBaseAddr_ = sendfileFd >= 0 ? sendfileBaseAddr : nullptr;
  wa->iovlen = iovlen;
  wa->iov = inIov;
  // Out of range values are clamped, not refused: -5 becomes 0, and anything above MaxTimeout
  // becomes MaxTimeout.
  if (timeoutSeconds < 0) timeoutSeconds = 0;
  if (timeoutSeconds > MaxTimeout) timeoutSeconds = MaxTimeout;
  wa->timeoutSeconds_ = uint32_t(timeoutSeconds);
  wa->replyMsg = replyMsg;
  wa->relCB_ = releaseCallback;
  wa->doneCB_ = replyRecdCallback;
  wa->cbarg_ = arg;
  wa->callBinding = this;
  wa->isAuthRequest_ = false;
  // Read once so that the tests below agree with each other. The state can still change before
  // NewCall runs on the RPC thread, so ConnectToPeer looks at it again.
  int st = connectState_;
  // Both callbacks run on the calling thread before SendRequest returns, the release callback
  // first. doneCB_ is cleared beforehand and the work area is not touched after the last callback,
  // so the callback may reuse it.
  if (st == Unusable || st == Failed) {
    if (releaseCallback) releaseCallback(arg, EPROTO);
    wa->doneCB_ = nullptr;
    if (replyRecdCallback) replyRecdCallback(arg, EPROTO);
    return;
  }
  wa->srcCpuQid_ = GlobalDispatch::GetMyCpuQid();
  // Calls within the process are handled on the caller's thread. The others move to the RPC
  // thread, which owns the calls table and the wheel; globalWA lies inside the work area, so that
  // must stay alive until its completion callback.
  if (st == Local || st == Program) {
    NewCall(wa);
    return;
  }
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, NewCallCB, wa, 0, 0, &wa->globalWA);
}

void RpcBinding::NewCallCB(void *arg, int) {
  RpcWorkArea *wa = static_cast<RpcWorkArea *>(arg);
  wa->callBinding->NewCall(wa);
}

// Resets what an earlier use of the work area left behind, sets the deadline and gives the call
// its id before ConnectToPeer routes it. The order counts: the id picks the slot in the calls
// table.
void RpcBinding::NewCall(RpcWorkArea *wa) {
  if (!secure_) wa->encryptMsg_ = false;
  wa->isReply_ = false;
  wa->responseReceived_ = false;
  wa->doNotTimeout_ = false;
  bool clientTimed = false;
  // The procedure id carries flag bits, removed here so they do not reach the frame. With
  // kProcNoTimeout alone the call gets no deadline; together with kProcClientTimed the header
  // still says not to time out, but this side keeps a deadline. With no flag both sides are timed.
  // The binding's own doNotTimeout_ turns the deadline off in each case.
  if (wa->procedureId & kProcNoTimeout) {
    clientTimed = (wa->procedureId & kProcClientTimed) != 0;
    wa->procedureId &= uint16_t(~(kProcNoTimeout | kProcClientTimed));
    wa->doNotTimeout_ = true;
  }
  wa->callBinding = this;
  wa->context = nullptr;
  wa->moreToRead = 0;
  wa->err = 0;
  wa->state_ = RpcWorkArea::WaitingToXmit;
  wa->wasRemembered_ = false;
  // Inserted before the call is routed, so time spent waiting for a connection counts towards the
  // time-out.
  if ((!wa->doNotTimeout_ || clientTimed) && !doNotTimeout_) wheel.Insert(wa, rpcStartEra_ + wa->timeoutSeconds_);
  wa->callId = ++nextCallId_;
  ConnectToPeer(wa);
}

// Sends a call on one given connection, without choosing among the peers and without queueing: if
// the connection is busy the call fails with EBUSY. Unlike NewCall it inserts a deadline whatever
// the binding's doNotTimeout_ says.
void RpcBinding::NewCallOnConnection(RpcWorkArea *wa, RpcConnection *conn) {
  wa->isReply_ = false;
  wa->responseReceived_ = false;
  wa->doNotTimeout_ = false;
  wa->callBinding = this;
  wa->context = nullptr;
  wa->moreToRead = 0;
  wa->err = 0;
  wa->wasRemembered_ = false;
  wa->firsttimeXmit_ = true;
  wa->sendfileHdrSent_ = false;
  wheel.Insert(wa, rpcStartEra_ + wa->timeoutSeconds_);
  wa->callId = ++nextCallId_;
  AddToCallsTab(wa);
  if (conn->xmitQ_) {
    // A connection that just came up has nothing to send yet.
    RemoveFromCallsTab(wa);
    CallAllCBs(wa, EBUSY);
    return;
  }
  if (RpcTrace())
    fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d, %d.%d\n", IPQ(conn->ip_), int(port_), int(wa->programId),
            int(wa->procedureId));
  conn->StartXmit(wa);
}

// Decides by the binding's state whether a call starts connecting, waits, is sent or fails. Calls
// parked by EnqueueChead are not in the calls table; a connected binding's call enters it just
// before sending.
void RpcBinding::ConnectToPeer(RpcWorkArea *wa) {
  switch (connectState_) {
    case Disconnect:
      StartConnect(wa);
      break;
    case Connecting:
      EnqueueChead(wa);
      break;
    case Authenticating:
      if (wa->isAuthRequest_) {
        XmitOnAnyConnection(wa, false);
      } else {
        EnqueueChead(wa);
      }
      break;
    case Connected:
      // The table comes first because StartCall may send at once, and both a send error and the
      // reply expect to find the call there.
      AddToCallsTab(wa);
      StartCall(wa);
      break;
    case Failed:
      CallAllCBs(wa, ENOTCONN);
      break;
    case Unusable:
      CallAllCBs(wa, EADDRNOTAVAIL);
      break;
    case Local:
    case Program:
      if (RpcServer *srv = Server()) {
        srv->LocalRequest(this, wa);
      } else {
        CallAllCBs(wa, ENOSYS);
      }
      break;
    default:
      CallAllCBs(wa, ENOTCONN);
      break;
  }
}

// Counts and traces the call, then routes it. InitiateCall gives the sequence number later, when a
// connection takes the call.
void RpcBinding::StartCall(RpcWorkArea *wa) {
  wa->isReply_ = false;
  if (RpcServer *srv = Server()) srv->stats_.callsMade++;
  if (RpcTrace() && !IsHeartbeat(wa->programId, wa->procedureId)) {
    RpcPrintTimeStamp();
    fprintf(stderr, ">Rpc %d.%d.%d.%d:%d %d.%d e:%d seq:%lld, in pkt %p\n", IPQ(LowestPeerIp()), int(port_),
            int(wa->programId), int(wa->procedureId), int(epoch_), static_cast<long long>(wa->seqNo),
            static_cast<void *>(wa));
  }
  XmitOnAnyConnection(wa, false);
}

namespace {

// Links a work area into a singly linked queue, at its head or its tail.
void EnqueueWorkArea(RpcWorkArea *&head, RpcWorkArea *&tail, RpcWorkArea *wa, bool atHead) {
  wa->state_ = RpcWorkArea::WaitingToXmit;
  wa->next_ = nullptr;
  if (atHead) {
    wa->next_ = head;
    head = wa;
    // In an empty queue the new head is the tail as well; without this the next append would
    // replace the head and lose this entry.
    if (!tail) tail = wa;
    return;
  }
  if (tail) {
    tail->next_ = wa;
  } else {
    head = wa;
  }
  tail = wa;
}

}  // namespace

void RpcBinding::EnqueueChead(RpcWorkArea *wa, bool atHead) { EnqueueWorkArea(chead_, ctail_, wa, atHead); }

// This queue belongs to the binding, not to one connection: whichever connected peer address falls
// idle first takes from it through NextWaiting.
void RpcBinding::EnqueueXmit(RpcWorkArea *wa, bool atHead) {
  EnqueueWorkArea(xmitHead_, xmitTail_, wa, atHead);
}

// Returns false, changing nothing, when the work area is not in this list. TimeoutCall and
// FailCallsInTab rely on that to try one list after another when WaitingToXmit alone does not say
// which list holds it.
bool RpcBinding::RemoveFromList(RpcWorkArea **head, RpcWorkArea **tail, RpcWorkArea *wa) {
  RpcWorkArea *prev = nullptr;
  for (RpcWorkArea *w = *head; w; prev = w, w = w->next_) {
    if (w != wa) continue;
    if (prev) {
      prev->next_ = w->next_;
    } else {
      *head = w->next_;
    }
    if (*tail == w) *tail = prev;
    w->next_ = nullptr;
    return true;
  }
  return false;
}

// Hands the frame to a connected peer address with nothing in its send slot, or queues it on the
// binding. With no addresses yet nothing is chosen, and the frame waits.
void RpcBinding::XmitOnAnyConnection(RpcWorkArea *wa, bool enqueueAtHead) {
  wa->sendfileHdrSent_ = false;
  // A call is formatted for the connection that takes it, so a new route needs a new frame. A
  // reply arrives here already laid out and keeps its frame.
  if (!wa->isReply_) wa->firsttimeXmit_ = true;
  // Frames that wait already go first; a new one joins the tail even if a connection is idle.
  // Passing enqueueAtHead skips this check.
  if (xmitHead_ && !enqueueAtHead) {
    EnqueueXmit(wa, false);
    return;
  }
  int n = numIps_.load(std::memory_order_acquire);
  RpcConnection *chosen = nullptr;
  if (n == 1) {
    if (peer_[0].connectState_ == Connected && !peer_[0].xmitQ_) chosen = &peer_[0];
  } else {
    // Round robin starting at nextXmitPeer_. With three addresses, nextXmitPeer_ at 2 and peer 2
    // busy, peer 0 is tried next; if it is chosen, the following search starts at 1.
    for (int k = 0; k < n && !chosen; ++k) {
      int i = (nextXmitPeer_ + k) % n;
      if (peer_[i].connectState_ == Connected && !peer_[i].xmitQ_) {
        chosen = &peer_[i];
        nextXmitPeer_ = (i + 1) % n;
      }
    }
  }
  if (!chosen) {
    EnqueueXmit(wa, enqueueAtHead);
    return;
  }
  if (RpcTrace()) {
    RpcPrintTimeStamp();
    fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d, pkt %p\n", IPQ(chosen->ip_), int(port_), static_cast<void *>(wa));
  }
  chosen->StartXmit(wa);
}

// ---- sending ------------------------------------------------------------------------------

void RpcConnection::StartXmit(RpcWorkArea *wa) {
  // The slot is overwritten without a check, so the caller must have seen it empty. A frame left
  // here would be lost with its callback.
  xmitQ_ = wa;
  wa->conn = this;
  wa->state_ = RpcWorkArea::Xmitting;
  // Inside the RPC thread's loop the write waits for the end of the pass,
  // so frames that queue behind this one meanwhile leave with it.
  if (RpcServer *srv = Server())
    if (srv->DeferSend(this)) return;
  SendOne();
}

// Moves waiting frames behind the current one so that a single writev can carry them. `vecs`
// starts as the current frame's vector count. The limit is tested before a frame is taken, so a
// frame of 100 vectors may bring 1000 to 1100; SendOne passes 1024 of them and the rest go in a
// later write.
int RpcConnection::GatherQueued(int vecs) {
  RpcBinding *b = binding_;
  int gathered = 0;
  for (RpcWorkArea *g = gatherHead_; g; g = g->next_) ++gathered;
  while (RpcWorkArea *x = NextWaiting()) {
    // A frame sent from a file needs system calls of its own and ends the gathering. It is not
    // skipped over, as later frames would then overtake it.
    if (vecs >= kMaxGatherIov || gathered >= kMaxGatherFrames || x->sendfileFd_ >= 0) break;
    TakeWaiting(x);
    if (RpcTrace()) {
      RpcPrintTimeStamp();
      fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d, pkt %p\n", IPQ(ip_), int(b->port_), static_cast<void *>(x));
    }
    x->conn = this;
    x->state_ = RpcWorkArea::Xmitting;
    if (!x->isReply_ && x->firsttimeXmit_) {
      // Formatting happens in the order of gathering, which is also the order on the wire, so
      // sequence numbers rise along the stream.
      int err = b->InitiateCall(x, this);
      if (err) {
        // The call is already off its waiting queue, so it must be completed here. Error 20020
        // makes the caller close the connection; other errors cost this call alone and gathering
        // goes on.
        RpcBinding::RemoveFromCallsTab(x);
        RpcBinding::CallAllCBs(x, err);
        if (err == 20020) return err;
        continue;
      }
    }
    x->next_ = nullptr;
    if (gatherTail_) {
      gatherTail_->next_ = x;
    } else {
      gatherHead_ = x;
    }
    gatherTail_ = x;
    vecs += x->outIovLen;
    ++gathered;
  }
  return 0;
}

// Keeps a reply on the connection its request came from, behind replies already waiting there.
// These entries are not in the binding's shared queue, so other connections cannot pick them up.
void RpcConnection::QueueReply(RpcWorkArea *wa) {
  wa->state_ = RpcWorkArea::WaitingToXmit;
  wa->conn = this;
  wa->next_ = nullptr;
  if (replyTail_) {
    replyTail_->next_ = wa;
  } else {
    replyHead_ = wa;
  }
  replyTail_ = wa;
}

// Looks at the next frame without removing it. The connection's own replies go before the
// binding's shared queue, which is open only to a connected connection; one that is still
// authenticating sends nothing but its replies.
RpcWorkArea *RpcConnection::NextWaiting() {
  if (replyHead_) return replyHead_;
  return connectState_ == RpcBinding::Connected ? binding_->xmitHead_ : nullptr;
}

// Expects the frame NextWaiting just returned, since comparing it with the reply head is how the
// list is chosen.
void RpcConnection::TakeWaiting(RpcWorkArea *x) {
  if (x == replyHead_) {
    binding_->RemoveFromList(&replyHead_, &replyTail_, x);
  } else {
    binding_->RemoveFromList(&binding_->xmitHead_, &binding_->xmitTail_, x);
  }
}

RpcWorkArea *RpcConnection::PopGathered() {
  RpcWorkArea *g = gatherHead_;
  if (!g) return nullptr;
  gatherHead_ = g->next_;
  if (!gatherHead_) gatherTail_ = nullptr;
  g->next_ = nullptr;
  return g;
}

// Takes a frame out of the send slot or the gathered list without completing it. True means that
// part of it may be on the wire, so the caller must close the connection after completing the
// call.
bool RpcConnection::DetachXmit(RpcWorkArea *w) {
  if (xmitQ_ == w) {
    // The frames behind it stay: the connection, whose stream is torn now,
    // closes next and gives them back.
    xmitQ_ = nullptr;
    return true;
  }
  RpcWorkArea *prev = nullptr;
  for (RpcWorkArea *g = gatherHead_; g; prev = g, g = g->next_) {
    if (g != w) continue;
    if (prev) {
      prev->next_ = g->next_;
    } else {
      gatherHead_ = g->next_;
    }
    if (gatherTail_ == g) gatherTail_ = prev;
    g->next_ = nullptr;
    return true;
  }
  return false;
}

namespace {
// Advances a frame's output vectors past `n` written bytes.
void AdvanceOutIov(RpcWorkArea *w, size_t n) {
  w->lenToXmit -= int(n);
  // For vectors of 100 and 4096 bytes and n = 150, the first is dropped and the second moves 50
  // bytes on, leaving 4046. Finishing a vector also sets sendfileHdrSent_, which switches a file
  // frame from write to sendfile.
  while (n > 0 && w->outIovLen > 0) {
    if (n >= w->outIov[0].iov_len) {
      n -= w->outIov[0].iov_len;
      ++w->outIov;
      --w->outIovLen;
      w->sendfileHdrSent_ = true;
    } else {
      w->outIov[0].iov_base = static_cast<uint8_t *>(w->outIov[0].iov_base) + n;
      w->outIov[0].iov_len -= n;
      n = 0;
    }
  }
  // Empty vectors are stepped over so that the next write starts with real bytes. A zero-length
  // sendfile would return 0, which SendOne takes for a file that ended too early.
  while (w->outIovLen > 0 && w->outIov[0].iov_len == 0) {
    ++w->outIov;
    --w->outIovLen;
  }
}
}  // namespace

// While TCP_CORK is set the kernel holds back partial segments, so the pieces of a split frame are
// packed together. corked_ spares repeated system calls, and EntryXmitNext removes the cork once
// nothing waits.
void RpcConnection::Cork() {
  if (corked_) return;
  int one = 1;
  setsockopt(sock_, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  corked_ = true;
}

// Sends the frame in the slot and those that follow until nothing is left, the socket is full or
// the connection closes. Progress is kept in each frame's vectors and lenToXmit, so a later call
// simply goes on from there.
void RpcConnection::SendOne() {
  RpcBinding *b = binding_;
  RpcServer *srv = Server();
  while (RpcWorkArea *w = xmitQ_) {
    if (!w->isReply_ && w->firsttimeXmit_) {
      int err = b->InitiateCall(w, this);
      if (err) {
        // The slot is emptied before callbacks run, so neither they nor EntryXmitNext below find
        // the failed call still in it.
        xmitQ_ = nullptr;
        RpcBinding::RemoveFromCallsTab(w);
        RpcBinding::CallAllCBs(w, err);
        if (err == 20020) {
          CloseConnection(20020);
          return;
        }
        b->EntryXmitNext(this);
        continue;
      }
    }
    // A frame with data buffers is corked, but only once one write did not
    // take all of it: a frame that leaves in a single writev is already packed
    // into full segments, and cork plus uncork would cost two system calls
    // for nothing. A frame resumed later was corked when it stalled.
    bool corkIfSplit = w->outIovLen > 1;
    while (w->lenToXmit > 0) {
      ssize_t r;
      if (w->sendfileFd_ >= 0 && w->sendfileHdrSent_) {
        // Front part sent; the data buffers lie in a mapping of the file.
        off_t off = static_cast<uint8_t *>(w->outIov[0].iov_base) - static_cast<uint8_t *>(w->sendfileBaseAddr_);
        // The offset is worked out again on each pass because AdvanceOutIov moves iov_base: a
        // mapping at 0x10000 and a buffer at 0x13000 give offset 0x3000. Only the front part has
        // no place in the mapping, which is why it went out by write.
        r = sendfile(sock_, w->sendfileFd_, &off, w->outIov[0].iov_len);
      } else if (w->sendfileFd_ >= 0) {
        r = write(sock_, w->outIov[0].iov_base, w->outIov[0].iov_len);
      } else {
        int n = w->outIovLen < kMaxGatherIov ? w->outIovLen : kMaxGatherIov;
        // Looking for more frames on each write lets those that arrived while the socket was full
        // join the next system call.
        if (n < kMaxGatherIov && NextWaiting()) {
          if (GatherQueued(n) == 20020) {
            CloseConnection(20020);
            return;
          }
        }
        if (gatherHead_ && n < kMaxGatherIov) {
          // The frames behind this one go in the same system call.
          iovec vec[kMaxGatherIov];
          memcpy(vec, w->outIov, sizeof(iovec) * size_t(n));
          for (RpcWorkArea *g = gatherHead_; g && n < kMaxGatherIov; g = g->next_) {
            // Clipped to the room left in the array. Vectors that do not fit stay in their frame
            // and are sent once it reaches the slot.
            int k = g->outIovLen < kMaxGatherIov - n ? g->outIovLen : kMaxGatherIov - n;
            memcpy(vec + n, g->outIov, sizeof(iovec) * size_t(k));
            n += k;
          }
          r = writev(sock_, vec, n);
        } else {
          r = writev(sock_, w->outIov, n);
        }
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (corkIfSplit) Cork();
          // The frame stays in the slot, and NotifyReadyToWrite calls SendOne again when the
          // socket drains. The flag avoids registering the socket twice.
          if (!writeNotifyEnabled_) {
            writeNotifyEnabled_ = true;
            if (srv) srv->AddSocketToWrite(sock_, true, srcPort_);
          }
          return;
        }
        // Saved first, because fprintf may change errno before the close uses it.
        int e = errno;
        fprintf(stderr, "ntrw: Hard error %d, sock %d\n", e, sock_);
        CloseConnection(e);
        return;
      }
      if (r == 0 && w->sendfileFd_ >= 0 && w->sendfileHdrSent_) {
        // The source file ends before the data the frame promises. The frame
        // can never be completed (sent again it would stall again), so it
        // fails on its own and the connection, which carries a torn frame,
        // closes.
        fprintf(stderr, "ntrw: Hard error %d, sock %d\n", EIO, sock_);
        xmitQ_ = nullptr;
        if (!w->isReply_) RpcBinding::RemoveFromCallsTab(w);
        // If the answer to this request came in before its data was sent, the call ends with that
        // answer's result and not with EIO.
        RpcBinding::CallAllCBs(w, !w->isReply_ && w->responseReceived_ ? w->err : EIO);
        CloseConnection(EIO);
        return;
      }
      // With 300 bytes left here, 200 and 500 in two gathered frames and a write of 600, 300 are
      // counted here, 200 finish the first gathered frame and 100 go to the second. A gathered
      // frame that is fully sent still passes through the slot, where the write loop is skipped
      // and it is completed in order.
      size_t mine = size_t(r) < size_t(w->lenToXmit) ? size_t(r) : size_t(w->lenToXmit);
      AdvanceOutIov(w, mine);
      // Bytes past this frame belong to the gathered ones, in order.
      size_t extra = size_t(r) - mine;
      for (RpcWorkArea *g = gatherHead_; g && extra > 0; g = g->next_) {
        size_t k = extra < size_t(g->lenToXmit) ? extra : size_t(g->lenToXmit);
        AdvanceOutIov(g, k);
        extra -= k;
      }
      if (corkIfSplit && w->lenToXmit > 0) Cork();
    }
    // From now on InitiateCall treats the connection as past its first request: the session key
    // replaces the user key, and the ticket and the session key are no longer carried.
    sentRequest_ = true;
    // The next gathered frame takes the slot before any callback runs, so
    // the connection stays busy and nothing can jump ahead of it.
    xmitQ_ = PopGathered();
    int trace = RpcTrace();
    if (w->isReply_) {
      if (trace >= 6)
        fprintf(stderr, "<Reply Sent %d.%d.%d.%d:%dfor %d.%d seq:%lld on sock %d\n", IPQ(ip_), int(b->port_),
                int(w->programId), int(w->procedureId), static_cast<long long>(w->seqNo), sock_);
      RpcBinding::CallAllCBs(w, 0);
    } else {
      if (trace >= 6)
        fprintf(stderr, "<Request Sent %d.%d.%d.%d:%dfor %d.%d seq:%lld on sock %d\n", IPQ(ip_), int(b->port_),
                int(w->programId), int(w->procedureId), static_cast<long long>(w->seqNo), sock_);
      // A peer may answer before the last bytes of the request are written. The work area is
      // needed until the frame is out, so such a call is completed here with the result kept in
      // err; otherwise it starts waiting for its reply.
      if (w->responseReceived_) {
        RpcBinding::CallAllCBs(w, w->err);
      } else {
        w->state_ = RpcWorkArea::WaitingForReply;
      }
    }
    b->EntryXmitNext(this);
  }
}

// Fills an empty send slot with the next waiting frame, or puts the socket back to rest when there
// is none. It sends nothing itself, so a caller outside SendOne's loop has to call SendOne
// afterwards.
void RpcBinding::EntryXmitNext(RpcConnection *conn) {
  if (conn->xmitQ_) return;
  if (RpcWorkArea *x = conn->NextWaiting()) {
    conn->TakeWaiting(x);
    if (RpcTrace()) {
      RpcPrintTimeStamp();
      fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d, pkt %p\n", IPQ(conn->ip_), int(port_), static_cast<void *>(x));
    }
    conn->xmitQ_ = x;
    x->conn = conn;
    x->state_ = RpcWorkArea::Xmitting;
    return;  // SendOne's loop continues with it
  }
  if (conn->connectState_ != Connected) return;
  // Clearing TCP_CORK pushes out the last partial segment, which the kernel would otherwise hold
  // back for a while.
  if (conn->corked_) {
    int zero = 0;
    setsockopt(conn->sock_, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    conn->corked_ = false;
  }
  // With nothing to send, an idle socket is writable nearly all the time, and watching it would
  // bring wakeups without work.
  if (conn->writeNotifyEnabled_) {
    conn->writeNotifyEnabled_ = false;
    if (RpcServer *srv = Server()) srv->RemoveSocketFromWrite(conn->sock_, true, conn->srcPort_);
  }
}

// What a writable socket means depends on the state: while connecting it is the outcome of the
// connect, and later it is room for the frame in the slot. In a state without a usable socket the
// connection is closed.
void RpcConnection::NotifyReadyToWrite(int err) {
  switch (connectState_) {
    case RpcBinding::Connected:
      if (xmitQ_) {
        SendOne();
      } else {
        if (RpcTrace()) fprintf(stderr, "\t*********** spurious write wakeup ***********\n");
        binding_->EntryXmitNext(this);
        if (xmitQ_) SendOne();
      }
      break;
    case RpcBinding::Connecting:
      NotifyConnected(err);
      break;
    case RpcBinding::Authenticating:
      if (xmitQ_) {
        SendOne();
      } else if (RpcTrace()) {
        fprintf(stderr, "\t*********** spurious write wakeup in authenticating state ***********\n");
      }
      break;
    default:
      CloseConnection(ENOTCONN);
      break;
  }
}

// ---- calls table ----------------------------------------------------------------------

void RpcBinding::AddToCallsTab(RpcWorkArea *wa) {
  // The epoch is kept with the call because epoch_ may change while it is outstanding, and removal
  // must hash to the slot used here.
  wa->callEpoch = epoch_;
  unsigned s = CallSlot(wa->callId, wa->callEpoch);
  wa->callNext_ = callsTab_[s];
  callsTab_[s] = wa;
}

// Returns false when the call is not in the table. Calls parked before the binding connected are
// in that position, so callers need not know whether the call was entered.
bool RpcBinding::RemoveFromCallsTab(RpcWorkArea *wa) {
  RpcWorkArea **pp = &callsTab_[CallSlot(wa->callId, wa->callEpoch)];
  while (*pp && *pp != wa) pp = &(*pp)->callNext_;
  if (!*pp) return false;
  *pp = wa->callNext_;
  wa->callNext_ = nullptr;
  return true;
}

// Finds a call and unlinks it in one step, so a second reply with the same id gets null and cannot
// complete the call twice.
RpcWorkArea *RpcBinding::RetrieveCallWA(uint32_t callId, uint32_t epoch) {
  RpcWorkArea **pp = &callsTab_[CallSlot(callId, epoch)];
  for (; *pp; pp = &(*pp)->callNext_) {
    RpcWorkArea *w = *pp;
    // The binding is compared too: a reply never completes another binding's call.
    if (w->callId == callId && w->callEpoch == epoch && w->callBinding == this) {
      *pp = w->callNext_;
      w->callNext_ = nullptr;
      return w;
    }
  }
  return nullptr;
}

// The stricter lookup: the reply must also come over the connection that carried the request.
// myConnId_ is compared besides the pointer, since the same object may stand for a later
// connection. A mismatch leaves the call in the table, still waiting.
RpcWorkArea *RpcBinding::RetrieveCallWA(uint32_t callId, uint32_t epoch, const RpcConnection *conn) {
  RpcWorkArea **pp = &callsTab_[CallSlot(callId, epoch)];
  for (; *pp; pp = &(*pp)->callNext_) {
    RpcWorkArea *w = *pp;
    if (w->callId != callId || w->callEpoch != epoch || w->callBinding != this) continue;
    if (!conn || w->conn != conn || w->connId != conn->myConnId_) return nullptr;
    *pp = w->callNext_;
    w->callNext_ = nullptr;
    return w;
  }
  return nullptr;
}

void RpcBinding::FailCallsInTab(int err, RpcConnection *onlyConn, bool neverTimedOnly) {
  // Collect first: failing a call may close connections, which re-enter the table.
  std::vector<RpcWorkArea *> failed;
  // Without onlyConn every call of this binding in the table is taken, whatever its state. With
  // it, only calls sent on that connection and awaiting a reply are, and neverTimedOnly narrows
  // these to calls marked doNotTimeout_.
  for (RpcWorkArea *&head : callsTab_) {
    RpcWorkArea **pp = &head;
    while (*pp) {
      RpcWorkArea *w = *pp;
      bool match = w->callBinding == this &&
                   (!onlyConn || (w->conn == onlyConn && w->state_ == RpcWorkArea::WaitingForReply &&
                                  (!neverTimedOnly || w->doNotTimeout_)));
      if (!match) {
        pp = &w->callNext_;
        continue;
      }
      *pp = w->callNext_;
      w->callNext_ = nullptr;
      failed.push_back(w);
    }
  }
  std::vector<RpcConnection *> toClose;
  for (RpcWorkArea *w : failed) {
    // A call must leave its send queue before its callback runs, because the caller may then reuse
    // or free the work area while a queue still points to it.
    if (w->state_ == RpcWorkArea::WaitingToXmit) {
      if (!RemoveFromList(&xmitHead_, &xmitTail_, w)) RemoveFromList(&chead_, &ctail_, w);
    } else if (w->state_ == RpcWorkArea::Xmitting && w->conn && w->conn->DetachXmit(w)) {
      // A frame half on the wire cannot be pulled back: its connection goes too.
      toClose.push_back(w->conn);
    }
    CallAllCBs(w, err);
  }
  // Closing waits until the collected calls are completed, so it cannot meet one of them half
  // handled.
  for (RpcConnection *c : toClose) c->CloseConnection(err);
}

// ---- time-outs --------------------------------------------------------------------------

namespace {
void RunCallTimer(void *, int) { RpcBinding::CallTimerTick(); }
}  // namespace

// Starts the timer once; further calls do nothing, because CallTimerTick arms it again by itself.
void RpcBinding::StartCallTimer() {
  if (timerRunning_) return;
  timerRunning_ = true;
  g_Dispatch.AddTimed(1000, RunCallTimer, nullptr, 0, 0, &callTimerWA_);
}

// The state tells where the work area is linked, and it must be unlinked there before CallAllCBs
// hands it back to its owner.
void RpcBinding::TimeoutCall(RpcWorkArea *w) {
  switch (w->state_) {
    case RpcWorkArea::WaitingToXmit:
      // A waiting frame can be in the parked queue, the binding's send queue or, for a reply, its
      // connection's own queue. The search stops at the first list that held it.
      if (!RemoveFromList(&chead_, &ctail_, w) && !RemoveFromList(&xmitHead_, &xmitTail_, w) && w->isReply_ &&
          w->conn)
        RemoveFromList(&w->conn->replyHead_, &w->conn->replyTail_, w);
      if (!w->isReply_) RemoveFromCallsTab(w);
      CallAllCBs(w, ETIMEDOUT);
      break;
    case RpcWorkArea::Xmitting: {
      // Held in a local because the work area may be reused once its callback has run. The
      // connection is closed afterwards, as part of the frame may be on the wire and the peer
      // could not find the start of the next one.
      RpcConnection *c = w->conn;
      if (c) c->DetachXmit(w);
      if (!w->isReply_) RemoveFromCallsTab(w);
      CallAllCBs(w, ETIMEDOUT);
      if (c) c->CloseConnection(ETIMEDOUT);
      break;
    }
    case RpcWorkArea::WaitingForReply: {
      RemoveFromCallsTab(w);
      int n = numIps_.load();
      if (n > 1) {
        uint32_t ip = w->conn ? w->conn->ip_ : 0;
        fprintf(stderr, "Timing out request %u.%u sent to %u.%u.%u.%u:%u\n", unsigned(w->programId),
                unsigned(w->procedureId), ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff,
                unsigned(port_));
        fprintf(stderr, "Other ips are:");
        for (int i = 0; i < n; ++i) {
          uint32_t a = peer_[i].ip_;
          fprintf(stderr, " %u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, unsigned(port_));
        }
        fprintf(stderr, "\n");
      }
      CallAllCBs(w, ETIMEDOUT);
      break;
    }
    case RpcWorkArea::InDataRead: {
      RpcConnection *c = w->conn;
      // Detached so that bytes arriving later are not written into buffers whose owner has been
      // told the read failed.
      if (c && c->getdataWA_ == w) c->getdataWA_ = nullptr;
      // What the read left is thrown away when it comes; the peer owes it
      // within another time-out, or its connection goes.
      RpcCallContext *ctx = w->context;
      if (ctx && ctx->sock >= 0 && ctx->peerDataDeadlineMs == 0)
        if (RpcServer *srv = Server()) srv->PeerDataOwedFrom(ctx);
      CallAllCBs(w, ETIMEDOUT);
      break;
    }
    default:
      CallAllCBs(w, ETIMEDOUT);
      break;
  }
}

void RpcBinding::CallTimerTick() {
  // The counter moves on before expiry, so a call started from a callback below gets a deadline
  // later than the era being expired. A call made in era 10 with 5 seconds gets deadline 15, which
  // is passed to Expire on the sixth tick from then, between 5 and 6 seconds later.
  uint64_t era = rpcStartEra_;
  rpcStartEra_ = era + 1;
  FreeParkedSessionKeys(rpcStartEra_);
  // Peers that owe a first frame, or the data a frame announced.
  if (RpcServer *srv = Server()) srv->SweepPeers();
  wheel.Expire(era, [](RpcWorkArea *w) {
    RpcBinding *b = w->callBinding;
    // The binding and its flag are read before TimeoutCall, after which the work area belongs to
    // its caller again. With the flag set, one time-out fails every other call this binding has in
    // the table.
    bool failAll = b->failAllOnTimeout_;
    b->TimeoutCall(w);
    if (failAll) b->FailCallsInTab(ETIMEDOUT, nullptr);
  });
  // Armed at the end, so a slow tick delays the next one and two cannot overlap.
  if (timerRunning_) g_Dispatch.AddTimed(1000, RunCallTimer, nullptr, 0, 0, &callTimerWA_);
}

// ---- completion --------------------------------------------------------------------------

void RpcBinding::CallAllCBs(RpcWorkArea *w, int err) {
  // The frame goes first, as nothing may use it once the owner has the work area back.
  w->FreeFrameBuffers();
  wheel.Remove(w);
  w->state_ = RpcWorkArea::Invalid;
  // Cleared before it is used, so completing the same work area again finds no callback and does
  // nothing more.
  CallbackFunc *cb = w->doneCB_;
  w->doneCB_ = nullptr;
  if (!cb) return;
  unsigned q = w->srcCpuQid_;
  // The callback runs in place only if this is already the queue the request came from, and not
  // the RPC queue or queue 0. Others are dispatched to their own queue.
  if (q != GlobalDispatch::CpuQ_Rpc && q != 0 && q < GlobalDispatch::CpuQ_Max && q == GlobalDispatch::GetMyCpuQid()) {
    // Completions 1 to 63 run in place and the 64th is dispatched. A callback that starts another
    // local call would otherwise nest deeper on the stack with each call.
    if (++inlineCompletions_[q] % 64 != 0) {
      cb(w->cbarg_, err);
      return;
    }
  }
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQid(q), cb, w->cbarg_, err, 0, &w->globalWA);
}

// ---- data reads ---------------------------------------------------------------------------

void RpcBinding::GetData(RpcCallContext *ctx, int iovlen, iovec *iov, CallbackFunc *dataRecd, void *arg,
                         RpcWorkArea *rpcWA) {
  rpcWA->context = ctx;
  rpcWA->iovlen = iovlen;
  rpcWA->iov = iov;
  rpcWA->iovIdx = 0;
  rpcWA->bytesReadInIov = 0;
  rpcWA->doneCB_ = dataRecd;
  rpcWA->cbarg_ = arg;
  rpcWA->callBinding = this;
  rpcWA->srcCpuQid_ = GlobalDispatch::GetMyCpuQid();
  if (connectState_ == Local || connectState_ == Program) {
    // Same-process request or reply: copy from the sender's vectors, past
    // what earlier reads took.
    RpcWorkArea *src = ctx->localWA;
    size_t si = 0, soff = 0;
    uint64_t srcTotal = 0;
    for (int i = 0; src && i < src->iovlen; ++i) srcTotal += src->iov[i].iov_len;
    // dataLen is what is still unread, so the difference was taken by earlier reads: with 1000
    // bytes from the sender and 600 unread, the first 400 are skipped.
    uint64_t skip = srcTotal > ctx->dataLen ? srcTotal - ctx->dataLen : 0;
    while (src && si < size_t(src->iovlen) && skip > 0) {
      size_t n = src->iov[si].iov_len - soff < skip ? src->iov[si].iov_len - soff : size_t(skip);
      soff += n;
      skip -= n;
      if (soff == src->iov[si].iov_len) {
        ++si;
        soff = 0;
      }
    }
    uint64_t copied = 0;
    for (int di = 0; di < iovlen && src && si < size_t(src->iovlen);) {
      size_t room = iov[di].iov_len;
      size_t off = 0;
      // Source and destination vectors need not match in size; each turn copies the smaller
      // remainder and moves on whichever side is used up. An empty source vector copies nothing
      // and is passed.
      while (room > 0 && si < size_t(src->iovlen)) {
        size_t avail = src->iov[si].iov_len - soff;
        size_t n = avail < room ? avail : room;
        std::memcpy(static_cast<uint8_t *>(iov[di].iov_base) + off, static_cast<uint8_t *>(src->iov[si].iov_base) + soff, n);
        off += n;
        room -= n;
        soff += n;
        copied += n;
        if (soff == src->iov[si].iov_len) {
          ++si;
          soff = 0;
        }
      }
      ++di;
    }
    ctx->dataLen = copied < ctx->dataLen ? ctx->dataLen - copied : 0;
    // A reply is read once (its caller has no second read): what the buffers
    // did not hold is dropped and the sender's reply is done. A served
    // request's rest waits for the program's next read.
    if (src && src->isReply_) {
      // src was read from the context at the top, so it may still be completed after the context
      // is freed.
      ctx->Free();
      CallAllCBs(src, 0);
    }
    CallAllCBs(rpcWA, 0);
    return;
  }
  // Reads from a socket must be set up on the RPC thread, which also drives the connection's
  // getdataWA_.
  if (OnRpcThread()) {
    GetDataStart(rpcWA);
  } else {
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, GetDataStartCB, rpcWA, 0, 0, &rpcWA->globalWA);
  }
}

void RpcBinding::GetDataStartCB(void *arg, int) {
  RpcWorkArea *wa = static_cast<RpcWorkArea *>(arg);
  wa->callBinding->GetDataStart(wa);
}

// Serves a read from data already in memory if there is some; otherwise it checks that the context
// still matches its connection and attaches the buffers to it.
void RpcBinding::GetDataStart(RpcWorkArea *wa) {
  RpcCallContext *ctx = wa->context;
  RpcServer *srv = Server();
  int trace = RpcTrace();
  wa->wasRemembered_ = false;
  if (!ctx->doNotTimeout) wheel.Insert(wa, rpcStartEra_ + uint64_t(timeoutSeconds_.load()));
  // A header without the request field counts as a request, so its context is kept for the program
  // and not freed here.
  bool isReply = ctx->hdr.has_request() && !ctx->hdr.request();
  if (ctx->inlineData) {
    uint64_t left = ctx->dataLen;
    uint8_t *p = ctx->inlineData;
    // With 5000 bytes held and one buffer of 4096, the buffer is filled, inlineData moves 4096
    // bytes on and dataLen becomes 904 for the next read.
    for (int i = 0; i < wa->iovlen && left > 0; ++i) {
      size_t n = wa->iov[i].iov_len < left ? wa->iov[i].iov_len : size_t(left);
      std::memcpy(wa->iov[i].iov_base, p, n);
      p += n;
      left -= n;
    }
    // What the buffers did not hold is there for a request's next read; a
    // reply is read once, so its rest is dropped with its context.
    ctx->inlineData = left ? p : nullptr;
    ctx->dataLen = left;
    if (isReply) {
      ctx->Free();
      wa->context = nullptr;
    }
    CallAllCBs(wa, 0);
    return;
  }
  // A reply's context ends here; a served request's stays with its program,
  // which still answers (or releases) it.
  auto failRead = [&](int err) {
    if (isReply) {
      ctx->Free();
      wa->context = nullptr;
    } else {
      ctx->state = RpcCallContext::CallFailed;
    }
    CallAllCBs(wa, err);
  };
  if (ctx->state == RpcCallContext::CallFailed) {
    if (trace > 4) fprintf(stderr, "ctx %p, state CallFailed, sock %d\n", static_cast<void *>(ctx), ctx->sock);
    failRead(ENOTCONN);
    return;
  }
  RpcConnection *conn = ctx->conn;
  bool attached = ctx->sock >= 0 && ctx->state == RpcCallContext::WaitingForDataRead && conn;
  if (ctx->bindingEpoch != epoch_ || connectState_ != Connected || !attached) {
    if (trace > 4)
      fprintf(stderr, "ctx %p, ctx epoch %d, conn epoch %d, connectState %d, failing ESTALE\n",
              static_cast<void *>(ctx), int(ctx->bindingEpoch), int(epoch_), connectState_.load());
    // The announced data is still unread in the stream, so the connection cannot carry on to the
    // next frame.
    if (attached) conn->CloseConnection(ESTALE);
    failRead(ESTALE);
    return;
  }
  // Limit the buffers to the data length (later ones are not used). Buffers
  // that hold less read that much: the rest stays for the next read, so a
  // reader may take memory as the data comes.
  uint64_t want = ctx->dataLen, have = 0;
  int used = 0;
  // The caller's vectors are changed in place. For 5000 bytes and three buffers of 4096, two are
  // used and the second is cut to 904, so the read cannot run into the following frame.
  for (; used < wa->iovlen && have < want; ++used) {
    if (have + wa->iov[used].iov_len > want) wa->iov[used].iov_len = size_t(want - have);
    have += wa->iov[used].iov_len;
  }
  if ((have == 0 && want > 0) || (isReply && have < want)) {
    // No room at all: the read could never end. A reply is read once, so
    // data past its caller's buffers would leave the stream out of step.
    conn->CloseConnection(EINVAL);
    failRead(EINVAL);
    return;
  }
  wa->iovlen = used;
  wa->conn = conn;
  wa->state_ = RpcWorkArea::InDataRead;
  // The connection, the state and this pointer are set before DataArrived, which may otherwise run
  // without knowing where the bytes belong.
  conn->getdataWA_ = wa;
  ctx->state = RpcCallContext::InitiatedDataRead;
  if (srv) srv->DataArrived(conn->sock_, conn->srcPort_);
}

// ---- replies to served calls -----------------------------------------------------------------

void RpcBinding::SendReply(RpcCallContext *context, google::protobuf::MessageLite *replyMsg, int srcFd,
                           void *srcBaseAddr, int iovlen, iovec *inIov, CallbackFunc *replySent, void *arg,
                           RpcWorkArea *rpcWA) {
  rpcWA->hasRawMsg = false;
  // The registered program's id is used if there is one, else the upper half of the request
  // header: 0x20003 gives 2.
  uint16_t prog = context->program ? uint16_t(context->program->programId_) : uint16_t(context->hdr.program_proc() >> 16);
  SendReplyInternal(context, prog, context->procedureId, replyMsg, srcFd, srcBaseAddr, iovlen, inIov, replySent, arg,
                    rpcWA);
}

void RpcBinding::SendRawReply(RpcCallContext *context, const uint8_t *msg, uint32_t msgLen, int iovlen,
                              iovec *inIov, CallbackFunc *replySent, void *arg, RpcWorkArea *rpcWA) {
  rpcWA->hasRawMsg = true;
  // The pointer is kept, not the bytes, so the caller's buffer must stay valid until NewReply has
  // formatted the frame on the RPC thread.
  rpcWA->rawMsg = msg;
  rpcWA->rawMsgLen = msgLen;
  uint16_t prog = context->program ? uint16_t(context->program->programId_) : uint16_t(context->hdr.program_proc() >> 16);
  SendReplyInternal(context, prog, context->procedureId, nullptr, -1, nullptr, iovlen, inIov, replySent, arg, rpcWA);
}

// Fills the work area as a reply and passes it on: a local reply goes straight to LocalReply on
// this thread, another to NewReply on the RPC thread. The work area and context must both outlive
// that hand-over.
void RpcBinding::SendReplyInternal(RpcCallContext *context, uint16_t programId, uint16_t procedureId,
                                   google::protobuf::MessageLite *replyMsg, int srcFd, void *srcBaseAddr, int iovlen,
                                   iovec *inIov, CallbackFunc *replySent, void *arg, RpcWorkArea *rpcWA) {
  rpcWA->sendfileFd_ = srcFd;
  rpcWA->sendfileBaseAddr_ = srcFd >= 0 ? srcBaseAddr : nullptr;
  rpcWA->requestMsg = nullptr;
  rpcWA->replyMsg = replyMsg;
  rpcWA->iovlen = iovlen;
  rpcWA->iov = inIov;
  rpcWA->context = context;
  rpcWA->doneCB_ = replySent;
  rpcWA->cbarg_ = arg;
  rpcWA->relCB_ = nullptr;
  rpcWA->callBinding = this;
  rpcWA->isReply_ = true;
  rpcWA->wasRemembered_ = false;
  rpcWA->isAuthRequest_ = false;
  rpcWA->programId = programId;
  rpcWA->procedureId = procedureId;
  rpcWA->srcCpuQid_ = GlobalDispatch::GetMyCpuQid();
  if (connectState_ == Local || connectState_ == Program || context->localWA) {
    if (RpcServer *srv = Server()) {
      srv->LocalReply(this, context, rpcWA);
    } else {
      CallAllCBs(rpcWA, -ENOTCONN);
    }
    return;
  }
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, NewReplyCB, rpcWA, 0, 0, &rpcWA->globalWA);
}

void RpcBinding::NewReplyCB(void *arg, int) {
  RpcWorkArea *wa = static_cast<RpcWorkArea *>(arg);
  wa->callBinding->NewReply(wa);
}

// Formats the reply, lets go of the request's context and sends on the connection the request
// used. Each early return releases the context and completes the work area, so neither is left
// behind.
void RpcBinding::NewReply(RpcWorkArea *wa) {
  RpcCallContext *ctx = wa->context;
  RpcServer *srv = Server();
  if (!secure_) wa->encryptMsg_ = false;
  wa->state_ = RpcWorkArea::WaitingToXmit;
  if (!ctx->doNotTimeout) wheel.Insert(wa, rpcStartEra_ + uint64_t(timeoutSeconds_.load()));
  // The request's context goes back once the reply no longer needs it; data
  // of the request still on the socket is discarded before the next frame.
  auto releaseContext = [&]() {
    wa->context = nullptr;
    if (srv) {
      srv->ReleaseServedContext(ctx);
    } else {
      ctx->Free();
    }
  };
  // A different epoch means the binding has been set up anew since the request came, and its
  // caller no longer waits under the old one.
  if (epoch_ != ctx->bindingEpoch) {
    releaseContext();
    CallAllCBs(wa, ESTALE);
    return;
  }
  const Key *key = nullptr;
  if (wa->encryptMsg_) {
    // The answer to an authentication request goes under the user key of
    // the ticket that came with it; everything else under the session key.
    key = (ctx->isAuthRequest && ctx->ticket) ? &ctx->ticket->userkey() : sessionKey_.get();
    if (!key) {
      releaseContext();
      CallAllCBs(wa, ESTALE);
      return;
    }
  }
  bool closeConns = false;
  wa->seqNo = ctx->sequenceNo;
  // The call id, epoch and connection id are those of the request, not this side's own, because
  // the caller finds its call by them.
  long n = FormatMsg(wa, false, ctx->doNotTimeout, false, false, key, wa->programId, wa->procedureId, ctx->callId,
                     ctx->peerEpoch, ctx->sequenceNo, ctx->connId, wa->replyMsg, wa->iovlen, wa->iov, &closeConns);
  if (RpcTrace() && !IsHeartbeat(wa->programId, wa->procedureId))
    fprintf(stderr, "<Rpc %d.%d.%d.%d:%d %d.%d e:%d seq:%lld len:%d\n", IPQ(LowestPeerIp()), int(port_),
            int(wa->programId), int(wa->procedureId), int(ctx->peerEpoch), static_cast<long long>(ctx->sequenceNo),
            int(n));
  // A reply goes out only on the connection its request came in on, in the
  // incarnation it came in on: the caller takes it only there (the answer
  // to an authentication request, under the asking ticket's user key, and
  // the reject of a refused ticket belong to that connection too). Busy,
  // the connection keeps it until its turn; gone, the reply is dropped, and
  // the caller's call fails with that connection's error.
  RpcConnection *own = ctx->conn;
  // Worked out before releaseContext, after which ctx must not be read. Comparing myConnId_ tells
  // the same connection from a later one in the same object.
  const bool ownAlive = own && own->binding_ == this && own->sock_ >= 0 && own->myConnId_ == ctx->myConnId &&
                        (own->connectState_ == Connected || own->connectState_ == Authenticating);
  releaseContext();
  if (n < 0) {
    if (closeConns) CloseAllConnections(62);
    CallAllCBs(wa, int(n));
    return;
  }
  if (srv) srv->stats_.bytesSent += uint64_t(n);
  if (connectState_ == Failed || connectState_ == Unusable || !ownAlive) {
    CallAllCBs(wa, -ENOTCONN);
  } else if (own->xmitQ_ || own->replyHead_) {
    own->QueueReply(wa);
  } else {
    own->StartXmit(wa);
  }
}

void RpcBinding::SendONCReply(RpcCallContext *context, int sendfileFd, void *sendfileBaseAddr, int iovlen,
                              iovec *inIov, CallbackFunc *replySent, void *arg, RpcWorkArea *rpcWA) {
  if (RpcTrace() > 2)
    fprintf(stderr, "Sending reply, seq %lld, callid %d\n", static_cast<long long>(context->sequenceNo),
            int(context->callId));
  rpcWA->FreeFrameBuffers();
  if (iovlen < 0) iovlen = 0;
  // The caller's record has no separate front part, so the inline arrays can take MaxOutIOV + 1
  // vectors here, one more than the data vectors FormatMsg allows.
  if (iovlen <= RpcWorkArea::MaxOutIOV + 1) {
    rpcWA->outIov = rpcWA->tmpOutIov;
    rpcWA->saveOutIov = rpcWA->tmpSaveOutIov;
  } else {
    rpcWA->heapOutIov_ = new iovec[size_t(iovlen)];
    rpcWA->heapSaveOutIov_ = new iovec[size_t(iovlen)];
    rpcWA->outIov = rpcWA->heapOutIov_;
    rpcWA->saveOutIov = rpcWA->heapSaveOutIov_;
    rpcWA->mustFreeIovs_ = true;
  }
  int64_t len = 0;
  for (int i = 0; i < iovlen; ++i) {
    rpcWA->outIov[i] = inIov[i];
    len += int64_t(inIov[i].iov_len);
  }
  if (iovlen > 0) std::memcpy(rpcWA->saveOutIov, rpcWA->outIov, sizeof(iovec) * size_t(iovlen));
  rpcWA->outIovLen = rpcWA->saveOutIovLen = iovlen;
  rpcWA->lenToXmit = len;
  // Leaves out the first 4 bytes: a record of 100 bytes gives 96. A shorter one gives 0, as the
  // subtraction would wrap in an unsigned value.
  rpcWA->totalLen = len >= 4 ? uint32_t(len - 4) : 0;
  rpcWA->sendfileFd_ = sendfileFd;
  rpcWA->sendfileBaseAddr_ = sendfileFd >= 0 ? sendfileBaseAddr : nullptr;
  rpcWA->sendfileHdrSent_ = false;
  rpcWA->requestMsg = nullptr;
  rpcWA->replyMsg = nullptr;
  rpcWA->hasRawMsg = false;
  // The record is sent as it stands, without FormatMsg, so neither a header nor encryption is
  // added.
  rpcWA->encryptMsg_ = false;
  rpcWA->iovlen = 0;
  rpcWA->iov = nullptr;
  rpcWA->context = context;
  rpcWA->doneCB_ = replySent;
  rpcWA->cbarg_ = arg;
  rpcWA->relCB_ = nullptr;
  rpcWA->callBinding = this;
  rpcWA->isReply_ = true;
  rpcWA->wasRemembered_ = false;
  rpcWA->isAuthRequest_ = false;
  rpcWA->programId = context->program ? uint16_t(context->program->programId_) : 0;
  rpcWA->procedureId = context->procedureId;
  g_Dispatch.SaveCpuQidAndExecuteAt(
      GlobalDispatch::CpuQ_Rpc, &rpcWA->srcCpuQid_,
      [](void *a, int) {
        RpcWorkArea *wa = static_cast<RpcWorkArea *>(a);
        wa->callBinding->OncReply(wa);
      },
      rpcWA, 0, 0, &rpcWA->globalWA);
}

// Unlike NewReply this does not insist on the request's own connection: the record waits while the
// binding is connecting, or else goes out on whichever connection is idle.
void RpcBinding::OncReply(RpcWorkArea *wa) {
  RpcCallContext *ctx = wa->context;
  RpcServer *srv = Server();
  wa->state_ = RpcWorkArea::WaitingToXmit;
  wheel.Insert(wa, rpcStartEra_ + uint64_t(timeoutSeconds_.load()));
  wa->seqNo = ctx->sequenceNo;
  // Compared before the context is released, since ctx cannot be read after that.
  bool stale = epoch_ != ctx->bindingEpoch;
  wa->context = nullptr;
  if (srv) {
    srv->ReleaseServedContext(ctx);
  } else {
    ctx->Free();
  }
  if (stale || connectState_ == Failed || connectState_ == Unusable) {
    CallAllCBs(wa, -ENOTCONN);
  } else if (connectState_ == Connecting) {
    EnqueueChead(wa);
  } else {
    if (srv) srv->stats_.bytesSent += uint64_t(wa->lenToXmit);
    XmitOnAnyConnection(wa, false);
  }
}

namespace {
// The completion callback of a reject, run whether the reply was sent or failed. It returns the
// work area to the spare list, so these are reused and not deleted.
void RejectedCall(void *arg, int) {
  RpcWorkArea *wa = static_cast<RpcWorkArea *>(arg);
  wa->FreeFrameBuffers();
  std::lock_guard<std::mutex> g(rejectMtx);
  wa->next = rejectAvail;
  rejectAvail = wa;
}
}  // namespace

// Answers a refused request without a work area from the caller. One is allocated when the spare
// list is empty, so the pool grows to the largest number of rejects under way at once. After the
// last line the work area may already be back in the list, so it must not be touched.
void RpcBinding::RejectCall(RpcCallContext *context, uint16_t procedureId, bool encryptMsg) {
  RpcWorkArea *wa = nullptr;
  {
    std::lock_guard<std::mutex> g(rejectMtx);
    if (rejectAvail) {
      wa = rejectAvail;
      rejectAvail = wa->next;
    }
  }
  if (!wa) wa = new RpcWorkArea();
  wa->encryptMsg_ = encryptMsg;
  wa->hasRawMsg = false;
  SendReplyInternal(context, 1, procedureId, nullptr, -1, nullptr, 0, nullptr, RejectedCall, wa, wa);
}

namespace {
// Ends a served request that gets no reply. The context is released even when its epoch is stale;
// only the reported result differs, and it is worked out before the context goes.
void ReleaseCB(void *arg, int) {
  RpcWorkArea *wa = static_cast<RpcWorkArea *>(arg);
  RpcCallContext *ctx = wa->context;
  RpcBinding *b = wa->callBinding;
  RpcServer *srv = Server();
  wa->context = nullptr;
  int err = ctx->bindingEpoch == b->epoch_ ? 0 : ESTALE;
  if (srv) {
    srv->ReleaseServedContext(ctx);
  } else {
    ctx->Free();
  }
  RpcBinding::CallAllCBs(wa, err);
}

void CloseIncomingCB(void *arg, int) {
  RpcWorkArea *wa = static_cast<RpcWorkArea *>(arg);
  RpcCallContext *ctx = wa->context;
  RpcBinding *b = wa->callBinding;
  // Closes the connection only if it is still the one the request came in on, so a later
  // connection in the same object is spared. The callback gets 0 either way, and the context is
  // not released here.
  if (ctx->bindingEpoch == b->epoch_ && ctx->conn && ctx->conn->myConnId_ == ctx->myConnId)
    ctx->conn->CloseConnection(ECONNABORTED);
  RpcBinding::CallAllCBs(wa, 0);
}
}  // namespace

// The program gives up its context with this call; it is released later on the RPC thread, and cb
// then runs with the result on the queue this was called from.
void RpcBinding::ReleaseResources(RpcCallContext *context, CallbackFunc *cb, void *cbarg, RpcWorkArea *rpcWA) {
  rpcWA->context = context;
  rpcWA->callBinding = this;
  rpcWA->doneCB_ = cb;
  rpcWA->cbarg_ = cbarg;
  g_Dispatch.SaveCpuQidAndExecuteAt(GlobalDispatch::CpuQ_Rpc, &rpcWA->srcCpuQid_, ReleaseCB, rpcWA, 0, 0,
                                    &rpcWA->globalWA);
}

// Closes on the RPC thread, as the other connection work does. The caller keeps the context and
// still has to reply to it or release it.
void RpcBinding::CloseIncomingConnection(RpcCallContext *ctx, CallbackFunc *cb, void *cbarg, RpcWorkArea *rpcWA) {
  rpcWA->context = ctx;
  rpcWA->callBinding = this;
  rpcWA->doneCB_ = cb;
  rpcWA->cbarg_ = cbarg;
  g_Dispatch.SaveCpuQidAndExecuteAt(GlobalDispatch::CpuQ_Rpc, &rpcWA->srcCpuQid_, CloseIncomingCB, rpcWA, 0, 0,
                                    &rpcWA->globalWA);
}

}  // namespace fs
}  // namespace quor
