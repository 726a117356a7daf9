#include "testcluster/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "fs/rpc/globaldispatch.h"
#include "fs/rpc/rpcserver.h"
#include "testcluster/listenports.h"

namespace quor {
namespace testcluster {

using fs::RpcBinding;
using fs::RpcCallContext;

// One call the cluster answers (or drops) later, or is answering now: the
// reply, the work area lent to the transport and what identifies the call.
// Owned by whoever holds it; freed in the completion of its last operation.
struct PendingCall {
  fs::RpcWorkArea wa;
  fs::GlobalDispatchWA gwa = {};  // posting to the RPC thread
  RpcBinding *binding = nullptr;
  RpcCallContext *ctx = nullptr;
  ServerRef ref{ServerRef::Cldb, 0};
  ServiceReply reply;
  bool tableData = false;  // the data belongs to a table-server call
  std::chrono::steady_clock::time_point due;
  iovec replyIov = {};
  // A data call whose data is still being read: what it needs afterwards.
  std::shared_ptr<ClusterCore> core;
  fs::RpcWorkArea dataWa;
  Faults::Decision decision;
  uint16_t proc = 0;
  uint32_t program = 0;
  std::string request;
  std::string data;
  uint64_t dataWanted = 0;  // the data the call announced; `data` grows to it as it comes
  iovec dataIov = {};
  CallerIdentity who;
  Faults::ReplyEdit edit;  // a rewrite taken for this call's reply
  // A call answered by a worker: which service, the key that orders it
  // behind earlier calls, and whether the worker dropped it.
  bool tableCall = false;
  bool dropped = false;
  std::string orderKey;
  fs::GlobalDispatchWA workerGwa = {};  // the worker's hand-back to the RPC thread
  // The connection the call came in on while it is in a worker (RPC thread).
  std::pair<const fs::RpcConnection *, uint32_t> conn{nullptr, 0};
};

namespace {

constexpr uint64_t kMaxDataCallBytes = uint64_t(16) << 20;

constexpr int kListenBacklog = 128;
// Connections taken in from one port before the accept loop turns to the
// others: small, so a flood on one port delays no other.
constexpr int kAcceptsPerRound = 16;
// How long the accept loop leaves waiting connections be once the process
// is out of descriptors.
constexpr int kFullBackoffMs = 50;

// Four workers: enough for several writers or put threads to add up, few
// enough to leave the shared machine's cores to the clients being measured.
constexpr int kCallWorkers = 4;

// The bytes of field 1 of a request when it is length-delimited: the fid or
// tablet every data and table request names first. Empty when absent.
std::string LeadingField(const void *msg, uint32_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(msg);
  const uint8_t *end = p + len;
  auto varint = [&](uint64_t *v) {
    *v = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
      uint8_t b = *p++;
      *v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (p < end) {
    uint64_t tag = 0, v = 0;
    if (!varint(&tag)) break;
    switch (tag & 7) {
      case 0:
        if (!varint(&v)) return std::string();
        break;
      case 1:
        if (end - p < 8) return std::string();
        p += 8;
        break;
      case 2:
        if (!varint(&v) || v > uint64_t(end - p)) return std::string();
        if ((tag >> 3) == 1) return std::string(reinterpret_cast<const char *>(p), size_t(v));
        p += v;
        break;
      case 5:
        if (end - p < 4) return std::string();
        p += 4;
        break;
      default:
        return std::string();
    }
  }
  return std::string();
}

// ---- which port belongs to which server (process-wide) -------------------------------------

struct RegistryEntry {
  std::weak_ptr<ClusterCore> core;
  ServerRef ref;
};
// Never destroyed: the RPC threads look ports up until the process ends.
std::mutex registryMu;
std::map<uint16_t, RegistryEntry> &registry = *new std::map<uint16_t, RegistryEntry>;

void Register(uint16_t port, const std::shared_ptr<ClusterCore> &core, ServerRef ref) {
  std::lock_guard<std::mutex> g(registryMu);
  registry[port] = {core, ref};
}

void Unregister(uint16_t port) {
  std::lock_guard<std::mutex> g(registryMu);
  registry.erase(port);
}

bool Lookup(uint16_t port, std::shared_ptr<ClusterCore> *core, ServerRef *ref) {
  std::lock_guard<std::mutex> g(registryMu);
  auto it = registry.find(port);
  if (it == registry.end()) return false;
  *core = it->second.core.lock();
  *ref = it->second.ref;
  return *core != nullptr;
}

// ---- answering (all on the RPC thread) ---------------------------------------------------------

void Done(void *arg, int) {
  PendingCall *pc = static_cast<PendingCall *>(arg);
  pc->wa.FreeFrameBuffers();
  delete pc;
}

void Send(PendingCall *pc) {
  switch (pc->reply.kind) {
    case ServiceReply::Message: {
      pc->wa.encryptMsg_ = true;  // stays only on a secure binding
      int n = 0;
      if (!pc->reply.data.empty()) {
        pc->replyIov = {&pc->reply.data[0], pc->reply.data.size()};
        n = 1;
      }
      pc->binding->SendReply(pc->ctx, pc->reply.msg.get(), -1, nullptr, n, n ? &pc->replyIov : nullptr, Done, pc,
                             &pc->wa);
      return;
    }
    case ServiceReply::Raw: {
      pc->wa.encryptMsg_ = true;
      int n = 0;
      if (!pc->reply.data.empty()) {
        pc->replyIov = {&pc->reply.data[0], pc->reply.data.size()};
        n = 1;
      }
      pc->binding->SendRawReply(pc->ctx, reinterpret_cast<const uint8_t *>(pc->reply.raw.data()),
                                uint32_t(pc->reply.raw.size()), n, n ? &pc->replyIov : nullptr, Done, pc, &pc->wa);
      return;
    }
    case ServiceReply::Reject:
      pc->binding->RejectCall(pc->ctx);
      delete pc;
      return;
  }
}

void Release(PendingCall *pc) { pc->binding->ReleaseResources(pc->ctx, Done, pc, &pc->wa); }

// The first piece of a call's data that is read, and so taken in memory,
// before any of it has come.
constexpr size_t kFirstDataPiece = 16384;

// Reads the next piece of a call's data: as much again as has come so far
// (the first piece at least), so that memory grows with what arrives, not
// with what a header announces. Once all has come, or a read failed, the
// call goes on in FinishDataCall.
void ReadDataPiece(PendingCall *pc) {
  size_t have = pc->data.size();
  size_t left = size_t(pc->dataWanted - have);
  size_t piece = std::min(left, std::max(kFirstDataPiece, have));
  pc->data.resize(have + piece);
  pc->dataIov = {&pc->data[have], piece};
  pc->binding->GetData(
      pc->ctx, 1, &pc->dataIov,
      [](void *a, int err) {
        PendingCall *p = static_cast<PendingCall *>(a);
        if (err == 0 && p->data.size() < p->dataWanted) {
          ReadDataPiece(p);
          return;
        }
        std::shared_ptr<ClusterCore> core = p->core;
        core->FinishDataCall(p, err);
      },
      pc, &pc->dataWa);
}

void ReleaseAfterClose(void *arg, int) { Release(static_cast<PendingCall *>(arg)); }

void CloseThenRelease(PendingCall *pc) {
  pc->binding->CloseIncomingConnection(pc->ctx, ReleaseAfterClose, pc, &pc->wa);
}

// Runs the call's rewrite over its answer: the message is serialized for
// it and parsed back into the same message type.
void ApplyReplyEdit(PendingCall *pc) {
  Faults::ReplyEdit edit = std::move(pc->edit);
  pc->edit = nullptr;
  if (pc->reply.kind != ServiceReply::Message || !pc->reply.msg) return;
  std::string bytes;
  if (!pc->reply.msg->SerializePartialToString(&bytes)) return;
  edit(&bytes, &pc->reply.data);
  pc->reply.msg->Clear();
  pc->reply.msg->ParsePartialFromString(bytes);
}

void PostSend(PendingCall *pc) {
  fs::g_Dispatch.ExecuteAt(
      fs::GlobalDispatch::CpuQ_Rpc, [](void *a, int) { Send(static_cast<PendingCall *>(a)); }, pc, 0, 0, &pc->gwa);
}

void PostRelease(PendingCall *pc) {
  fs::g_Dispatch.ExecuteAt(
      fs::GlobalDispatch::CpuQ_Rpc, [](void *a, int) { Release(static_cast<PendingCall *>(a)); }, pc, 0, 0, &pc->gwa);
}

// Whether the peer of a connection is on this host: a loopback address or
// the very address the connection came in on.
bool PeerIsLocal(int fd) {
  sockaddr_storage peer = {}, self = {};
  socklen_t pl = sizeof peer, sl = sizeof self;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&self), &sl) != 0 || peer.ss_family != self.ss_family)
    return false;
  if (peer.ss_family == AF_INET) {
    uint32_t p = ntohl(reinterpret_cast<sockaddr_in *>(&peer)->sin_addr.s_addr);
    uint32_t m = ntohl(reinterpret_cast<sockaddr_in *>(&self)->sin_addr.s_addr);
    return (p >> 24) == 127 || p == m;
  }
  if (peer.ss_family == AF_INET6) {
    const in6_addr &p = reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr;
    const in6_addr &m = reinterpret_cast<sockaddr_in6 *>(&self)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&p) || memcmp(&p, &m, sizeof p) == 0;
  }
  return false;
}

// `wantPeerUid`: note the user owning the peer's socket now, while the
// socket is surely the call's (shared-memory calls check it in a worker).
CallerIdentity IdentityOf(RpcCallContext *ctx, bool wantPeerUid) {
  CallerIdentity who;
  who.peerLocal = ctx->conn && PeerIsLocal(ctx->conn->sock_);
  if (ctx->conn) {
    who.connFd = ctx->conn->sock_;
    who.conn = ctx->conn;
    who.connId = ctx->conn->myConnId_;
    if (ctx->conn->binding_) who.connEpoch = ctx->conn->binding_->epoch_;
  }
  if (who.peerLocal && wantPeerUid) who.peerUidKnown = FileDataService::PeerUid(who.connFd, &who.peerUid);
  if (ctx->validCreds) {
    who.authenticated = true;
    who.creds = ctx->creds;
    who.mayImpersonate = ctx->allowImpersonation;
    if (ctx->conn && ctx->conn->ticket_ && ctx->conn->ticket_->has_userkey())
      who.ticketUserKey = ctx->conn->ticket_->userkey().key();
  }
  return who;
}

// One program object per program id for the whole process: the program table
// is the process's, the servers are told apart by their ports.
class RoutingProgram : public fs::RpcProgram {
 public:
  explicit RoutingProgram(uint32_t programId) : RpcProgram(programId, fs::GlobalDispatch::CpuQ_Rpc) {}
  void RequestArrived(RpcBinding *b, RpcCallContext *ctx, uint16_t proc, uint32_t len, void *msg) override {
    uint16_t port = ctx->conn ? ctx->conn->srcPort_ : 0;
    // The transport records the connection's id in the context only for a
    // request whose data is still on the socket; closing the connection a
    // call came on checks that id, so note it for every call.
    if (ctx->conn && ctx->myConnId == 0) ctx->myConnId = ctx->conn->myConnId_;
    std::shared_ptr<ClusterCore> core;
    ServerRef ref{ServerRef::Cldb, 0};
    if (!Lookup(port, &core, &ref)) {
      b->RejectCall(ctx);
      return;
    }
    core->HandleCall(ref, b, ctx, programId_, proc, len, msg);
  }
};

void ExportRouters() {
  static std::once_flag once;
  std::call_once(once, [] {
    fs::RpcServer *s = fs::Server();
    // Programs live as long as the process, like every exported program.
    s->ExportProgram(new RoutingProgram(fs::CldbProgramId), fs::GlobalDispatch::CpuQ_Rpc);
    s->ExportProgram(new RoutingProgram(fs::FileServerProgramId), fs::GlobalDispatch::CpuQ_Rpc);
    s->ExportProgram(new RoutingProgram(fs::DBServerProgramId), fs::GlobalDispatch::CpuQ_Rpc);
  });
}

uint16_t LocalPort(int fd) {
  sockaddr_in a = {};
  socklen_t l = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) != 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

void RunOnRpcThread(const std::function<void()> &f) {
  struct Rec {
    const std::function<void()> *f;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    fs::GlobalDispatchWA gwa = {};
  } rec;
  rec.f = &f;
  fs::g_Dispatch.ExecuteAt(
      fs::GlobalDispatch::CpuQ_Rpc,
      [](void *a, int) {
        Rec *r = static_cast<Rec *>(a);
        (*r->f)();
        std::lock_guard<std::mutex> g(r->mu);
        r->done = true;
        r->cv.notify_all();
      },
      &rec, 0, 0, &rec.gwa);
  std::unique_lock<std::mutex> g(rec.mu);
  rec.cv.wait(g, [&] { return rec.done; });
}

// ---- the core ---------------------------------------------------------------------------------

ClusterCore::ClusterCore(int numCldbs, int numFileServers)
    : cldb(&model, numCldbs),
      fileServer(&model),
      tables(&model),
      fileData(&model, &faults, &fileServer),
      numCldbs_(numCldbs),
      numFileServers_(numFileServers),
      pool_(kCallWorkers),
      inWorkers_(size_t(numCldbs + numFileServers), 0) {
  for (int k = 0; k < 2; ++k) {
    int n = k == 0 ? numCldbs : numFileServers;
    for (int i = 0; i < n; ++i) {
      auto e = std::make_unique<Endpoint>();
      e->ref = ServerRef{k == 0 ? ServerRef::Cldb : ServerRef::FileServer, i};
      endpoints_.push_back(std::move(e));
    }
  }
}

ClusterCore::~ClusterCore() {
  // Shutdown has run; what is left are calls that never got queued.
  for (PendingCall *pc : delayed_) delete pc;
  for (PendingCall *pc : held_) delete pc;
  if (wakeFds_[0] >= 0) close(wakeFds_[0]);
  if (wakeFds_[1] >= 0) close(wakeFds_[1]);
}

ClusterCore::Endpoint *ClusterCore::Find(ServerRef s) const {
  if (!Valid(s)) return nullptr;
  size_t i = s.kind == ServerRef::Cldb ? size_t(s.index) : size_t(numCldbs_ + s.index);
  return endpoints_[i].get();
}

int ClusterCore::Listen(Endpoint *e) {
  // A new server takes a port outside the ephemeral range (listenports.h),
  // trying others while they are taken; a restart takes its old one.
  const bool pick = e->port == 0;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return errno;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(pick && attempt < 64 ? PickListenPort() : e->port);
    if (inet_pton(AF_INET, bindAddress_.c_str(), &a.sin_addr) != 1) {
      close(fd);
      return EINVAL;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, kListenBacklog) == 0) break;
    int err = errno;
    close(fd);
    if (!(pick && attempt < 64 && (err == EADDRINUSE || err == EACCES))) return err;
  }
  uint16_t port = LocalPort(fd);
  if (port == 0) {
    close(fd);
    return EADDRNOTAVAIL;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (e->port != port) e->port = port;  // set once, before the accept thread reads it
  e->listenFd = fd;
  e->listening = true;
  e->stopRequested = false;
  if (wakeFds_[1] >= 0) (void)!write(wakeFds_[1], "l", 1);
  return 0;
}

int ClusterCore::Relisten(Endpoint *e) {
  std::lock_guard<std::mutex> g(mu_);
  if (e->listenFd < 0) return EBADF;
  if (e->listening) return 0;
  // Connections of before may still hold the port (open or in TIME_WAIT).
  int one = 1;
  setsockopt(e->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int err = listen(e->listenFd, kListenBacklog) == 0 ? 0 : errno;
  // A port the system chose is not kept by a socket that stops listening.
  if (err == 0 && LocalPort(e->listenFd) != e->port) err = EADDRNOTAVAIL;
  if (err != 0) {
    close(e->listenFd);
    e->listenFd = -1;
    return err;
  }
  e->listening = true;
  e->stopRequested = false;
  if (wakeFds_[1] >= 0) (void)!write(wakeFds_[1], "l", 1);
  return 0;
}

void ClusterCore::StopListeningLocked(Endpoint *e) {
  e->listening = false;
  e->stopRequested = false;
  // Refuses new connections and resets those not yet accepted, yet keeps the
  // port bound; without SO_REUSEADDR meanwhile, no other socket can bind it.
  int off = 0;
  if (shutdown(e->listenFd, SHUT_RDWR) != 0 ||
      setsockopt(e->listenFd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
    close(e->listenFd);  // a restart binds the port anew
    e->listenFd = -1;
  }
}

void ClusterCore::Unlisten(Endpoint *e) {
  std::unique_lock<std::mutex> g(mu_);
  if (e->listenFd < 0 || !e->listening) return;
  if (!acceptThread_.joinable() || stopping_) {
    StopListeningLocked(e);
    return;
  }
  // The accept thread polls the socket while it listens: it stops it.
  e->stopRequested = true;
  (void)!write(wakeFds_[1], "u", 1);
  cv_.wait(g, [&] { return !e->listening; });
}

void ClusterCore::AcceptLoop() {
  std::vector<pollfd> pfds;
  std::vector<Endpoint *> eps;
  bool outOfDescriptors = false;
  for (;;) {
    pfds.clear();
    eps.clear();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) break;
      bool changed = false;
      for (auto &e : endpoints_) {
        if (e->listenFd < 0 || !e->listening) continue;
        if (e->stopRequested) {
          StopListeningLocked(e.get());
          changed = true;
          continue;
        }
        pfds.push_back({e->listenFd, POLLIN, 0});
        eps.push_back(e.get());
      }
      if (changed) cv_.notify_all();
    }
    // Out of descriptors, the waiting connections cannot be taken in: a
    // level-triggered poll of their ports would spin, so wait a little.
    if (outOfDescriptors) {
      pfds.clear();
      eps.clear();
    }
    pfds.push_back({wakeFds_[0], POLLIN, 0});
    int timeoutMs = outOfDescriptors ? kFullBackoffMs : -1;
    outOfDescriptors = false;
    if (poll(pfds.data(), nfds_t(pfds.size()), timeoutMs) < 0) continue;
    if (pfds.back().revents) {
      char buf[64];
      while (read(wakeFds_[0], buf, sizeof buf) > 0) {
      }
    }
    // A few connections per port and round: a flood on one port holds up
    // another port's next accept by no more than that many.
    for (size_t i = 0; i < eps.size(); ++i)
      if (pfds[i].revents) outOfDescriptors |= AcceptSome(eps[i], pfds[i].fd, kAcceptsPerRound) < 0;
  }
  std::lock_guard<std::mutex> g(mu_);
  for (auto &e : endpoints_)
    if (e->listenFd >= 0 && e->listening) StopListeningLocked(e.get());
  cv_.notify_all();
}

int ClusterCore::AcceptSome(Endpoint *e, int listenFd, int max) {
  for (int n = 0; n < max; ++n) {
    int ns = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (ns < 0) return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ? -1 : n;
    {
      // Constant work whatever is open: nothing already held is looked at.
      std::lock_guard<std::mutex> g(e->acceptedMu);
      e->accepted.insert(ns);
    }
    accepted_.fetch_add(1, std::memory_order_relaxed);
    RpcBinding::StartKeepalive(ns);
    fs::Server()->AcceptNewConnection(ns, e->port);
  }
  return max;
}

void ClusterCore::CloseAcceptedConnections(Endpoint *e) {
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> g(e->acceptedMu);
    fds.assign(e->accepted.begin(), e->accepted.end());
    e->accepted.clear();
  }
  if (fds.empty() || !fs::Server()) return;
  uint16_t port = e->port;
  RunOnRpcThread([&] {
    for (int fd : fds) {
      fs::RpcConnection *c = RpcBinding::LookupConnection(fd);
      if (c) {
        // Only a connection that came in on this server's port.
        if (c->srcPort_ == port && c->binding_ && c->binding_->anon()) c->CloseConnection(ECONNRESET);
        continue;
      }
      if (LocalPort(fd) != port) continue;  // closed already, the number is someone else's now
      fs::Server()->RemoveContextForSocket(fd);
      close(fd);
    }
  });
}

void ClusterCore::PresetPort(ServerRef s, uint16_t port) {
  std::lock_guard<std::mutex> g(mu_);
  if (Endpoint *e = Find(s))
    if (!opened_) e->port = port;
}

int ClusterCore::Open(const std::shared_ptr<ClusterCore> &self, const std::string &bindAddress) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (opened_ || shutDown_) return EALREADY;
    opened_ = true;
    self_ = self;
  }
  bindAddress_ = bindAddress;
  if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  ExportRouters();
  for (auto &e : endpoints_) {
    int err = Listen(e.get());
    if (err != 0) {
      std::lock_guard<std::mutex> g(mu_);
      for (auto &o : endpoints_) {
        if (o->listenFd >= 0) close(o->listenFd);
        o->listenFd = -1;
        o->listening = false;
      }
      return err;
    }
  }
  for (auto &e : endpoints_) {
    Register(e->port, self, e->ref);
    e->running = true;
  }
  pool_.Start();
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  delayThread_ = std::thread([this] { DelayLoop(); });
  return 0;
}

void ClusterCore::Stop(ServerRef s) {
  Endpoint *e = Find(s);
  if (!e) return;
  e->running = false;
  if (s.kind == ServerRef::FileServer) model.SetFileServerUp(s.index, false);
  Unlisten(e);
  // Calls its workers still run end before its connections close: a caller
  // takes a closed connection for a server that no longer touches the pages
  // it named, and reuses them. Their answers, handed back to the RPC thread,
  // are dropped there.
  WaitWorkers(s);
  CloseAcceptedConnections(e);
  if (fs::Server()) RunOnRpcThread([] {});
  DropQueued(s);
}

int ClusterCore::Restart(ServerRef s) {
  Endpoint *e = Find(s);
  if (!e) return EINVAL;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (shutDown_ || !opened_) return EINVAL;
  }
  if (e->running) return 0;
  // The socket kept since the stop listens again; only when it cannot is
  // the port bound anew (which another socket may have taken meanwhile).
  int err = Relisten(e);
  if (err != 0) err = Listen(e);
  if (err != 0) return err;
  if (s.kind == ServerRef::FileServer) model.SetFileServerUp(s.index, true);
  e->running = true;
  return 0;
}

bool ClusterCore::Running(ServerRef s) const {
  Endpoint *e = Find(s);
  return e && e->running;
}

uint16_t ClusterCore::Port(ServerRef s) const {
  Endpoint *e = Find(s);
  if (!e) return 0;
  std::lock_guard<std::mutex> g(mu_);
  return e->port;
}

AcceptCounts ClusterCore::Accepts() const {
  AcceptCounts a;
  a.accepted = accepted_.load(std::memory_order_relaxed);
  a.socketChecks = socketChecks_.load(std::memory_order_relaxed);
  return a;
}

// ---- held and delayed replies ----------------------------------------------------------------

void ClusterCore::Queue(PendingCall *pc, bool held) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!stopping_) {
      (held ? held_ : delayed_).push_back(pc);
      cv_.notify_all();
      return;
    }
  }
  Release(pc);  // RPC thread: the cluster is going away
}

void ClusterCore::DropQueued(ServerRef s) {
  std::vector<PendingCall *> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto *list : {&delayed_, &held_}) {
      auto it = std::stable_partition(list->begin(), list->end(), [&](PendingCall *pc) { return !(pc->ref == s); });
      drop.insert(drop.end(), it, list->end());
      list->erase(it, list->end());
    }
  }
  for (PendingCall *pc : drop) PostRelease(pc);
}

int ClusterCore::ReleaseHeld() {
  std::vector<PendingCall *> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    out.swap(held_);
  }
  for (PendingCall *pc : out) PostSend(pc);
  return int(out.size());
}

int ClusterCore::NumHeld() const {
  std::lock_guard<std::mutex> g(mu_);
  return int(held_.size());
}

void ClusterCore::DelayLoop() {
  std::unique_lock<std::mutex> g(mu_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    std::vector<PendingCall *> due;
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if ((*it)->due <= now) {
        due.push_back(*it);
        it = delayed_.erase(it);
      } else {
        next = std::min(next, (*it)->due);
        ++it;
      }
    }
    if (!due.empty()) {
      g.unlock();
      for (PendingCall *pc : due) PostSend(pc);
      g.lock();
      continue;
    }
    cv_.wait_until(g, next);
  }
}

void ClusterCore::Shutdown() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  for (auto &e : endpoints_) {
    if (e->port) Unregister(e->port);
    e->running = false;
  }
  for (auto &e : endpoints_) Unlisten(e.get());
  // As in Stop: running calls end before the connections they came on close.
  for (auto &e : endpoints_) WaitWorkers(e->ref);
  for (auto &e : endpoints_) CloseAcceptedConnections(e.get());
  std::vector<PendingCall *> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    drop.insert(drop.end(), delayed_.begin(), delayed_.end());
    drop.insert(drop.end(), held_.begin(), held_.end());
    delayed_.clear();
    held_.clear();
    cv_.notify_all();
  }
  if (wakeFds_[1] >= 0) (void)!write(wakeFds_[1], "s", 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (delayThread_.joinable()) delayThread_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &e : endpoints_) {
      if (e->listenFd >= 0) close(e->listenFd);
      e->listenFd = -1;
      e->listening = false;
    }
  }
  // Running calls finish, queued ones are dropped (on the RPC thread).
  pool_.Stop();
  for (PendingCall *pc : drop) PostRelease(pc);
}

// ---- one call (RPC thread) ---------------------------------------------------------------------

void ClusterCore::HandleCall(ServerRef s, RpcBinding *b, RpcCallContext *ctx, uint32_t program, uint16_t proc,
                             uint32_t len, void *msg) {
  counters.Count(s, program, proc);
  PendingCall *pc = new PendingCall();
  pc->binding = b;
  pc->ctx = ctx;
  pc->ref = s;
  pc->program = program;
  pc->proc = proc;
  Endpoint *e = Find(s);
  if (!e || !e->running) {
    // A stopped server: the call's connection goes down with it.
    CloseWhenIdle(pc);
    return;
  }
  Faults::Decision d = faults.Take(s, program, proc);
  switch (d.action) {
    case Faults::Action::Drop:
      Release(pc);
      return;
    case Faults::Action::Close:
      CloseWhenIdle(pc);
      return;
    case Faults::Action::Reject:
      Send(pc);  // the reply is a reject by default
      return;
    case Faults::Action::Status:
      pc->reply = ServiceReply::StatusOnly(d.status);
      Send(pc);
      return;
    default:
      break;
  }
  pc->edit = faults.TakeReplyEdit(s, program, proc);
  const bool fileDataCall =
      s.kind == ServerRef::FileServer && program == fs::FileServerProgramId && FileDataService::Serves(proc);
  const bool tableCall = s.kind == ServerRef::FileServer &&
                         (program == fs::DBServerProgramId ||
                          (program == fs::FileServerProgramId && tables.ServesFileServerCall(proc, msg, len)));
  const bool shmCapable = fileDataCall && (proc == fs::FileReadProc || proc == fs::FileReadMCProc ||
                                           proc == fs::FileWriteProc || proc == fs::FileWriteMCProc);
  CallerIdentity who = IdentityOf(ctx, shmCapable);
  if (fileDataCall || tableCall) {
    // Answered by a worker; the data after the message is taken off the
    // connection first.
    const bool takesData = fileDataCall || (program == fs::DBServerProgramId && TableService::TakesData(proc));
    uint64_t dataLen = takesData ? RpcBinding::GetGetdataLen(ctx) : 0;
    // Far more than any data call carries: the caller is out of step.
    if (dataLen > kMaxDataCallBytes) {
      CloseWhenIdle(pc);
      return;
    }
    pc->core = self_.lock();
    if (!pc->core) {
      Release(pc);
      return;
    }
    pc->decision = d;
    pc->tableCall = tableCall;
    pc->request.assign(static_cast<const char *>(msg), len);
    pc->who = who;
    pc->orderKey = (tableCall ? "t" : "d") + LeadingField(msg, len);
    if (fileDataCall && (proc == fs::FileReadProc || proc == fs::FileReadMCProc) && faults.LocalReadsGated(s)) {
      // A read that may wait at the gate runs apart from its file's calls.
      static std::atomic<uint64_t> gatedReads{0};
      pc->orderKey += "/gated" + std::to_string(++gatedReads);
    }
    if (dataLen == 0) {
      if (tableCall) tables.Record(s.index, program, proc, msg, len, std::string());
      if (tableCall && program == fs::DBServerProgramId && (proc == fs::ScanProc || proc == fs::GetProc) &&
          pool_.RunIfIdle(pc->orderKey, [&] {
            pc->reply = tables.Serve(s.index, program, proc, pc->request.data(), len, pc->who, pc->data);
          })) {
        // A lone read of a tablet nobody else is busy with is short: answered
        // here, it skips the hand-offs to a worker and back.
        pc->core.reset();
        Dispatch(pc, d);
        return;
      }
      Submit(pc);
      return;
    }
    pc->data.clear();
    pc->dataWanted = dataLen;
    ReadDataPiece(pc);
    return;
  }
  if (s.kind == ServerRef::Cldb && program == fs::CldbProgramId) {
    pc->reply = cldb.Handle(s.index, proc, msg, len, who);
  } else if (s.kind == ServerRef::FileServer && program == fs::FileServerProgramId) {
    pc->reply = fileServer.Handle(s.index, proc, msg, len, who);
  }
  Dispatch(pc, d);
}

void ClusterCore::FinishDataCall(PendingCall *pc, int err) {
  if (err != 0) {
    // The data never came: the connection is gone or out of step.
    Release(pc);
    return;
  }
  if (pc->tableCall)
    tables.Record(pc->ref.index, pc->program, pc->proc, pc->request.data(), uint32_t(pc->request.size()), pc->data);
  Submit(pc);
}

size_t ClusterCore::EndpointIndex(ServerRef s) const {
  return s.kind == ServerRef::Cldb ? size_t(s.index) : size_t(numCldbs_ + s.index);
}

void ClusterCore::Submit(PendingCall *pc) {
  if (pc->ctx && pc->ctx->conn) {
    pc->conn = {pc->ctx->conn, pc->ctx->myConnId};
    ++connWork_[pc->conn].inWorkers;
  }
  {
    std::lock_guard<std::mutex> g(workMu_);
    ++inWorkers_[EndpointIndex(pc->ref)];
  }
  pool_.Submit(pc->orderKey, [this, pc](bool run) { RunInWorker(pc, run); });
}

void ClusterCore::RunInWorker(PendingCall *pc, bool run) {
  // The call may be gone once it is handed back; what is needed after that
  // is taken first.
  std::shared_ptr<ClusterCore> keep = pc->core;
  const size_t at = EndpointIndex(pc->ref);
  pc->dropped = !run || !endpoints_[at]->running;
  if (!pc->dropped) {
    const uint32_t len = uint32_t(pc->request.size());
    if (pc->tableCall)
      pc->reply = tables.Serve(pc->ref.index, pc->program, pc->proc, pc->request.data(), len, pc->who, pc->data);
    else
      pc->reply = fileData.Handle(pc->ref.index, pc->proc, pc->request.data(), len, pc->data, pc->who);
  }
  fs::g_Dispatch.ExecuteAt(
      fs::GlobalDispatch::CpuQ_Rpc,
      [](void *a, int) {
        PendingCall *p = static_cast<PendingCall *>(a);
        std::shared_ptr<ClusterCore> core = std::move(p->core);
        core->AfterWorker(p);
      },
      pc, 0, 0, &pc->workerGwa);
  std::lock_guard<std::mutex> g(workMu_);
  --inWorkers_[at];
  workCv_.notify_all();
}

void ClusterCore::AfterWorker(PendingCall *pc) {
  // Freed where it was allocated: the RPC thread's heap arena, not a worker's.
  std::string().swap(pc->data);
  // The last call of its connection to leave the workers lets the closes
  // that waited for it go, after its own answer.
  std::vector<PendingCall *> closes;
  auto w = pc->conn.first ? connWork_.find(pc->conn) : connWork_.end();
  if (w != connWork_.end() && --w->second.inWorkers == 0) {
    closes.swap(w->second.closes);
    connWork_.erase(w);
  }
  pc->conn = {nullptr, 0};
  // A server stopped while its call ran drops the answer with its connection.
  if (pc->dropped || !endpoints_[EndpointIndex(pc->ref)]->running) {
    Release(pc);
  } else {
    Dispatch(pc, pc->decision);
  }
  for (PendingCall *c : closes) CloseThenRelease(c);
}

void ClusterCore::CloseWhenIdle(PendingCall *pc) {
  if (pc->ctx && pc->ctx->conn) {
    auto w = connWork_.find({pc->ctx->conn, pc->ctx->myConnId});
    if (w != connWork_.end() && w->second.inWorkers > 0) {
      w->second.closes.push_back(pc);
      return;
    }
  }
  CloseThenRelease(pc);
}

void ClusterCore::WaitWorkers(ServerRef s) {
  const size_t at = EndpointIndex(s);
  std::unique_lock<std::mutex> g(workMu_);
  workCv_.wait(g, [&] { return inWorkers_[at] == 0; });
}

void ClusterCore::Dispatch(PendingCall *pc, const Faults::Decision &d) {
  if (pc->edit) ApplyReplyEdit(pc);
  if (d.action == Faults::Action::Rewrite) {
    pc->reply = ServiceReply();
    pc->reply.kind = ServiceReply::Raw;
    pc->reply.raw = d.msg;
    pc->reply.data = d.data;
  }
  if (faults.Recording() && pc->reply.kind != ServiceReply::Reject) {
    std::string bytes = pc->reply.kind == ServiceReply::Raw ? pc->reply.raw : pc->reply.msg->SerializeAsString();
    faults.Record(pc->ref, pc->program, pc->proc, std::move(bytes), pc->reply.data);
  }
  if (d.action == Faults::Action::ApplyThenDrop) {
    Release(pc);
  } else if (d.action == Faults::Action::ApplyThenClose) {
    CloseWhenIdle(pc);
  } else if (d.action == Faults::Action::Delay) {
    pc->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(d.delayMs);
    Queue(pc, false);
  } else if (d.action == Faults::Action::Hold) {
    Queue(pc, true);
  } else {
    Send(pc);
  }
}

}  // namespace testcluster
}  // namespace quor
