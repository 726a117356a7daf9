/*
 * Lets blocking callers use the event-driven RPC layer. A call takes a pooled work area, fills it,
 * posts a start function to the CpuQ_Rpc queue and waits on the area's state word until a
 * completion callback calls Wakeup; the caller then copies the result and returns the area.
 * Incoming calls go the other way: Dispatch queues them in arrival order, and worker threads or
 * JavaFetchNewCall take them off. Initialize must have succeeded before requests can be served.
 * One mutex covers the pool and start-up, a second the dispatch queue.
 */
#include "fs/rpc/rpcthr.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace quor {
namespace fs {

// Splits an address into four ints for %d.%d.%d.%d, highest byte first: 0x0A000102 gives 10, 0, 1,
// 2. The argument is evaluated four times, so it must have no side effects.
#define IPQ(ip) int((ip) >> 24), int(((ip) >> 16) & 0xff), int(((ip) >> 8) & 0xff), int((ip)&0xff)

namespace {

// Guards the free list and serialises Initialize, which holds it through the whole start-up;
// AllocateWorkArea and FreeWorkArea block during that time.
pthread_mutex_t availM_ = PTHREAD_MUTEX_INITIALIZER;
RpcThrWorkArea *availWA_ = nullptr;
std::atomic<bool> isInitialized{false};
// Written before isInitialized turns true and read only after that flag was seen true, so readers
// need no lock.
int runningPort = 0;

pthread_cond_t dispCond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t dispCondMtx = PTHREAD_MUTEX_INITIALIZER;
// Queue of incoming calls, linked through next_. Head and tail are both null when it is empty;
// dispCondMtx guards them and dispThreadAvail.
RpcThrWorkArea *dispHead = nullptr, *dispTail = nullptr;
// Number of threads inside pthread_cond_wait in FetchNewCall; Dispatch skips the signal when it is
// 0.
int dispThreadAvail = 0;

// Handshake between Initialize and ServerThread. It lives on Initialize's stack, so the new thread
// must not touch it once it has set done and released mtx. progIds is borrowed from the caller;
// clusterName is a heap copy that ServerThread frees.
struct StartupRecord {
  pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool done = false;
  uint16_t port = 0;
  int result = 0;
  int numPrograms = 0;
  const int *progIds = nullptr;
  char *clusterName = nullptr;
};

}  // namespace

RpcThrWorkArea::RpcThrWorkArea() : outIov(nullptr) {}

// Pops the most recently freed area, or makes a new one outside the lock. A reused area keeps the
// field values of its last use except those reset here, so each caller must set whatever its
// operation reads.
RpcThrWorkArea *RpcThrWorkArea::AllocateWorkArea() {
  pthread_mutex_lock(&availM_);
  RpcThrWorkArea *wa = availWA_;
  if (wa) availWA_ = wa->next_;
  pthread_mutex_unlock(&availM_);
  if (!wa) wa = new RpcThrWorkArea();
  wa->next_ = nullptr;
  wa->rpcWA.mustFreeMsg_ = false;
  wa->rpcWA.mustFreeIovs_ = false;
  wa->rpcWA.encryptMsg_ = true;
  return wa;
}

void RpcThrWorkArea::FreeWorkArea(RpcThrWorkArea *wa) {
  pthread_mutex_lock(&availM_);
  wa->next_ = availWA_;
  availWA_ = wa;
  pthread_mutex_unlock(&availM_);
}

namespace {
// Spin rounds before a caller sleeps: a reply that is already on its way
// (a same-process call, a busy RPC thread) costs no futex pair then.
constexpr int kSpinRounds = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Process-private futex call without a time-out. The kernel works on the atomic's storage as a
// plain 32-bit int.
long Futex(std::atomic<int> *word, int op, int val) {
  return syscall(SYS_futex, reinterpret_cast<int *>(word), op | FUTEX_PRIVATE_FLAG, val, nullptr, nullptr, 0);
}
}  // namespace

int RpcThrWorkArea::ScheduleOnServerThreadAndWait(CallbackFunc *f) {
  // Must come before ExecuteAt: once posted, the RPC thread may call Wakeup at any moment, and a
  // later store would overwrite Ready and leave the caller waiting forever.
  waitState_.store(Pending, std::memory_order_relaxed);
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, f, this, 0, 0, &globalWA_);
  for (int i = 0; i < kSpinRounds; ++i) {
    if (waitState_.load(std::memory_order_acquire) == Ready) return rpcWA.err;
    CpuRelax();
  }
  int expected = Pending;
  // The exchange fails only if Wakeup has already stored Ready, and then there is nothing to wait
  // for. FUTEX_WAIT sleeps only while the word still equals Sleeping, so a wake between the load
  // and the system call is not lost; the loop absorbs interrupted and spurious returns.
  if (waitState_.compare_exchange_strong(expected, Sleeping, std::memory_order_acq_rel)) {
    while (waitState_.load(std::memory_order_acquire) != Ready) Futex(&waitState_, FUTEX_WAIT, Sleeping);
  }
  return rpcWA.err;
}

void RpcThrWorkArea::Wakeup(int err) {
  // Has to precede the exchange, since the caller may read err as soon as it sees Ready.
  rpcWA.err = err;
  // The release store publishes err (and everything the call wrote) to
  // the caller's acquire load.
  if (waitState_.exchange(Ready, std::memory_order_acq_rel) == Sleeping) Futex(&waitState_, FUTEX_WAKE, 1);
}

// ---- start-up ------------------------------------------------------------------------------

void *RpcThr::ServerThread(void *arg) {
  StartupRecord *rec = static_cast<StartupRecord *>(arg);
  RpcServer *server = new RpcServer(false, rec->clusterName);
  delete[] rec->clusterName;
  rec->clusterName = nullptr;
  // Programs are exported before ListenOn, so they are registered by the time the port opens.
  for (int i = 0; i < rec->numPrograms; ++i) {
    RpcProgram *p = new RpcProgram(uint32_t(rec->progIds[i]), 0);
    ExportProgram(p);
  }
  // Kept in a local because rec may be gone once the mutex is released, while the branch below
  // still needs the result.
  int r = server->ListenOn(rec->port, false);
  pthread_mutex_lock(&rec->mtx);
  rec->result = r;
  rec->done = true;
  pthread_cond_signal(&rec->cond);
  pthread_mutex_unlock(&rec->mtx);
  if (r > 0) {
    server->Run(true);  // becomes the RPC thread for the life of the process
    return nullptr;
  }
  delete server;
  return nullptr;
}

int RpcThr::Initialize(uint16_t port, const char *clusterName, int numThreads, int numPrograms, const int *progIds) {
  // A running layer answers with the port it really listens on.
  if (isInitialized.load()) return runningPort;
  pthread_mutex_lock(&availM_);
  // Second check under the lock: a thread that waited here while another completed start-up
  // returns that port instead of starting a second server.
  if (isInitialized.load()) {
    pthread_mutex_unlock(&availM_);
    return runningPort;
  }
  StartupRecord rec;
  rec.port = port;
  rec.numPrograms = numPrograms;
  rec.progIds = progIds;
  if (clusterName) {
    size_t n = strlen(clusterName);
    rec.clusterName = new char[n + 1];
    memcpy(rec.clusterName, clusterName, n + 1);
  }
  pthread_t tid;
  // On success ServerThread takes over clusterName; on failure it never ran, so the copy is freed
  // here.
  if (pthread_create(&tid, nullptr, ServerThread, &rec) != 0) {
    delete[] rec.clusterName;
    pthread_mutex_unlock(&availM_);
    return -EAGAIN;
  }
  pthread_mutex_lock(&rec.mtx);
  while (!rec.done) pthread_cond_wait(&rec.cond, &rec.mtx);
  pthread_mutex_unlock(&rec.mtx);
  int r = rec.result;
  // Zero counts as failure too, matching ServerThread's r > 0 test. The join waits until that
  // thread has deleted its server; isInitialized stays false, so a later Initialize can try again.
  if (r <= 0) {
    pthread_join(tid, nullptr);
  } else {
    pthread_detach(tid);
    if (RpcServer *s = Server()) s->Poke();
    // A worker that cannot be created is skipped without failing start-up, so fewer than
    // numThreads may run.
    for (int i = 0; i < numThreads; ++i) {
      pthread_t w;
      if (pthread_create(&w, nullptr, DispatchThread, nullptr) == 0) pthread_detach(w);
    }
    runningPort = r;
    isInitialized.store(true);
  }
  pthread_mutex_unlock(&availM_);
  return r;
}

bool RpcThr::IsInitialized() { return isInitialized.load(); }

// ---- requests ------------------------------------------------------------------------------

void RpcThr::StartRpc(void *arg, int) {
  RpcThrWorkArea *t = static_cast<RpcThrWorkArea *>(arg);
  t->rpcWA.srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
  int to = RpcBinding::timeoutSeconds_.load();
  if (to < 0) to = 0;
  if (to > RpcBinding::MaxTimeout) to = RpcBinding::MaxTimeout;
  t->rpcWA.timeoutSeconds_ = uint32_t(to);
  t->binding->NewCall(&t->rpcWA);
}

// Completion callback that can run twice for one request. If data follows the reply, the first
// pass starts GetData with this same function as its callback, and the second wakes the caller.
// Example: a reply fails to parse with 4096 bytes behind it; the data is still read, and if that
// read ends with 0 the caller gets EPROTO. An error from the read itself takes precedence.
void RpcThr::ReplyReady(void *arg, int err) {
  RpcThrWorkArea *t = static_cast<RpcThrWorkArea *>(arg);
  RpcWorkArea &w = t->rpcWA;
  if (w.moreToRead > 0 && w.context && (err == 0 || err == EPROTO)) {
    if (RpcTrace())
      fprintf(stderr, "RPC: getdata: %d.%d.%d.%d:%d %d.%d mtr:%d\n", IPQ(t->binding->LowestPeerIp()),
              int(t->binding->port_), int(w.programId), int(w.procedureId), int(w.moreToRead));
    if (w.iovSetupCB) w.iovSetupCB(w.envCBArg, int(w.moreToRead), &t->outIovlen, &t->outIov);
    // Remember the parse result across the data read.
    t->replyParseFailed_ = err == EPROTO;
    // Cleared before GetData so that the second pass falls through to Wakeup instead of starting
    // another read.
    w.moreToRead = 0;
    t->binding->GetData(w.context, t->outIovlen, t->outIov, ReplyReady, t, &w);
    return;
  }
  if (err == 0 && t->replyParseFailed_) err = EPROTO;
  t->replyParseFailed_ = false;
  t->Wakeup(err);
}

namespace {
int RunRequest(RpcThrWorkArea *t) {
  // The result is copied out before the area is freed, because another thread may take and
  // overwrite it at once.
  int r = t->ScheduleOnServerThreadAndWait(RpcThr::StartRpc);
  RpcThrWorkArea::FreeWorkArea(t);
  return r;
}

// Sets the fields common to all three request forms and clears leftovers of earlier use. It
// selects the non-raw form, so SendRawRequest must set its raw fields afterwards.
void FillRequest(RpcThrWorkArea *t, RpcBinding *binding, uint16_t programId, uint16_t procedureId, int inIovlen,
                 iovec *inIov, int outIovlen, iovec *outIov) {
  t->binding = binding;
  RpcWorkArea &w = t->rpcWA;
  w.programId = programId;
  w.procedureId = procedureId;
  w.iov = inIov;
  w.iovlen = inIovlen;
  w.sendfileFd_ = -1;
  w.sendfileBaseAddr_ = nullptr;
  w.isAuthRequest_ = false;
  w.relCB_ = nullptr;
  w.doneCB_ = RpcThr::ReplyReady;
  w.cbarg_ = t;
  t->replyParseFailed_ = false;
  w.hasRawMsg = false;
  w.rawReply = false;
  t->outIov = outIov;
  t->outIovlen = outIovlen;
}
}  // namespace

int RpcThr::SendRequest(RpcBinding *binding, uint16_t programId, uint16_t procedureId,
                        const google::protobuf::MessageLite *request, int inIovlen, iovec *inIov,
                        google::protobuf::MessageLite *response, int outIovlen, iovec *outIov,
                        JavaEnvAllocCallback *envCB, void *envCBArg) {
  RpcThrWorkArea *t = RpcThrWorkArea::AllocateWorkArea();
  FillRequest(t, binding, programId, procedureId, inIovlen, inIov, outIovlen, outIov);
  RpcWorkArea &w = t->rpcWA;
  w.requestMsg = request;
  w.replyMsg = response;
  // One callback slot: raw reply bytes without a response message, else the
  // supplier of the data vectors.
  w.envCB = response ? nullptr : envCB;
  // With a response message, envCB is called with the RpcIovSetupCallback signature, so the caller
  // must pass a function that really has that type.
  w.iovSetupCB = response && envCB ? reinterpret_cast<RpcIovSetupCallback *>(reinterpret_cast<void (*)()>(envCB)) : nullptr;
  w.envCBArg = envCBArg;
  return RunRequest(t);
}

int RpcThr::SendRequestWithIovSetupCB(RpcBinding *binding, uint16_t programId, uint16_t procedureId,
                                      const google::protobuf::MessageLite *request,
                                      google::protobuf::MessageLite *response, RpcIovSetupCallback *iovCB,
                                      void *cbArg) {
  RpcThrWorkArea *t = RpcThrWorkArea::AllocateWorkArea();
  // Starts with no receive vectors; ReplyReady lets iovCB fill them in when data follows the
  // reply.
  FillRequest(t, binding, programId, procedureId, 0, nullptr, 0, nullptr);
  RpcWorkArea &w = t->rpcWA;
  w.requestMsg = request;
  w.replyMsg = response;
  w.envCB = nullptr;
  w.iovSetupCB = iovCB;
  w.envCBArg = cbArg;
  return RunRequest(t);
}

int RpcThr::SendRawRequest(RpcBinding *binding, uint16_t programId, uint16_t procedureId, const uint8_t *msg,
                           uint32_t msgLen, int inIovlen, iovec *inIov, int outIovlen, iovec *outIov,
                           JavaEnvAllocCallback *envCB, RpcIovSetupCallback *iovCB, void *cbArg) {
  RpcThrWorkArea *t = RpcThrWorkArea::AllocateWorkArea();
  FillRequest(t, binding, programId, procedureId, inIovlen, inIov, outIovlen, outIov);
  RpcWorkArea &w = t->rpcWA;
  // Cleared because a pooled area may still point to the messages of an earlier request. msg is
  // not copied here, so it must stay valid until this call returns.
  w.requestMsg = nullptr;
  w.replyMsg = nullptr;
  w.hasRawMsg = true;
  w.rawMsg = msg;
  w.rawMsgLen = msgLen;
  w.rawReply = true;
  w.envCB = envCB;
  w.iovSetupCB = iovCB;
  w.envCBArg = cbArg;
  return RunRequest(t);
}

// ---- replies -------------------------------------------------------------------------------

void RpcThr::ReplySent(void *arg, int err) { static_cast<RpcThrWorkArea *>(arg)->Wakeup(err); }

void RpcThr::StartReply(void *arg, int) {
  RpcThrWorkArea *t = static_cast<RpcThrWorkArea *>(arg);
  RpcWorkArea &w = t->rpcWA;
  t->binding->SendReply(w.context, w.replyMsg, -1, nullptr, w.iovlen, w.iov, ReplySent, t, &w);
}

int RpcThr::SendReply(RpcBinding *binding, RpcCallContext *context, google::protobuf::MessageLite *replyMsg,
                      int iovlen, iovec *inIov) {
  RpcThrWorkArea *t = RpcThrWorkArea::AllocateWorkArea();
  t->binding = binding;
  t->rpcWA.context = context;
  t->rpcWA.replyMsg = replyMsg;
  t->rpcWA.iov = inIov;
  t->rpcWA.iovlen = iovlen;
  int r = t->ScheduleOnServerThreadAndWait(StartReply);
  RpcThrWorkArea::FreeWorkArea(t);
  return r;
}

void RpcThr::StartRejectCall(void *arg, int) {
  RpcThrWorkArea *t = static_cast<RpcThrWorkArea *>(arg);
  RpcWorkArea &w = t->rpcWA;
  // The area may last have served SendRawRequest, which leaves this flag set.
  w.hasRawMsg = false;
  // The reject goes out on this work area so that its real result comes back.
  t->binding->SendReplyInternal(w.context, 1, 2, nullptr, -1, nullptr, 0, nullptr, ReplySent, t, &w);
}

int RpcThr::RejectCall(RpcBinding *binding, RpcCallContext *context) {
  RpcThrWorkArea *t = RpcThrWorkArea::AllocateWorkArea();
  t->binding = binding;
  t->rpcWA.context = context;
  int r = t->ScheduleOnServerThreadAndWait(StartRejectCall);
  RpcThrWorkArea::FreeWorkArea(t);
  return r;
}

int RpcThr::GetLocalIpAddresses(uint32_t *ips, int len) {
  RpcServer *s = Server();
  if (!s || len <= 0) return 0;
  return s->GetLocalIpAddresses(ips, len);
}

// ---- programs served for other threads ----------------------------------------------------------

void RpcThr::ExportProgram(RpcProgram *prog) {
  // Set before the server learns of the program, so its calls reach the queue from the start.
  // Without a server only this assignment happens.
  prog->dispatchFunc_ = Dispatch;
  if (RpcServer *s = Server()) s->ExportProgram(prog, GlobalDispatch::CpuQ_Rpc);
}

// Appends the call and returns without waiting for a worker. The area's next_ is already null from
// AllocateWorkArea, which makes it a valid tail.
void RpcThr::Dispatch(RpcBinding *binding, RpcCallContext *context) {
  RpcThrWorkArea *t = RpcThrWorkArea::AllocateWorkArea();
  t->binding = binding;
  t->context = context;
  t->rpcProgram = context->program;
  pthread_mutex_lock(&dispCondMtx);
  if (dispTail) {
    dispTail->next_ = t;
  } else {
    dispHead = t;
  }
  dispTail = t;
  // No signal is lost when nobody waits: FetchNewCall checks dispHead under the same mutex before
  // it sleeps.
  if (dispThreadAvail > 0) pthread_cond_signal(&dispCond);
  pthread_mutex_unlock(&dispCondMtx);
}

// Blocks until a call is queued and removes the oldest. The caller owns the returned area and must
// pass it to FreeWorkArea.
RpcThrWorkArea *RpcThr::FetchNewCall() {
  pthread_mutex_lock(&dispCondMtx);
  while (!dispHead) {
    ++dispThreadAvail;
    pthread_cond_wait(&dispCond, &dispCondMtx);
    --dispThreadAvail;
  }
  RpcThrWorkArea *t = dispHead;
  dispHead = t->next_;
  // Without this, the next Dispatch would link its call behind an area that has already left the
  // queue, and no thread would find it.
  if (!dispHead) dispTail = nullptr;
  t->next_ = nullptr;
  pthread_mutex_unlock(&dispCondMtx);
  return t;
}

// Blocks like FetchNewCall. *msg points to the context's own buffer, not to a copy, and the
// returned context is what SendReply or RejectCall needs to answer.
RpcCallContext *RpcThr::JavaFetchNewCall(RpcBinding **b, int *progId, int *procId, int *msgLen, uint8_t **msg) {
  RpcThrWorkArea *t = FetchNewCall();
  RpcCallContext *ctx = t->context;
  *b = t->binding;
  *progId = int(ctx->program->programId_);
  *procId = ctx->procedureId;
  *msgLen = int(ctx->decryptedMsgLen);
  *msg = ctx->decryptedMsg;
  RpcThrWorkArea::FreeWorkArea(t);
  return ctx;
}

void *RpcThr::DispatchThread(void *) {
  for (;;) {
    RpcThrWorkArea *t = FetchNewCall();
    RpcBinding *b = t->binding;
    RpcCallContext *ctx = t->context;
    // Freed before the handler runs, so a slow handler holds no work area and its own SendReply
    // can reuse this one. Binding and context were copied out first.
    RpcThrWorkArea::FreeWorkArea(t);
    ctx->program->RequestArrived(b, ctx, ctx->procedureId, ctx->decryptedMsgLen, ctx->decryptedMsg);
  }
  return nullptr;
}

}  // namespace fs
}  // namespace quor
