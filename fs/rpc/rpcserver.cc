// The RPC server's construction, program table, local addresses and the
// receive state machine for every connection socket.
#include "fs/rpc/rpcserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/common/clock.h"
#include "fs/common/clusteroptions.h"
#include "fs/common/secretwipe.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcadminserver.h"
#include "fs/rpc/rpcauth.h"
#include "fs/rpc/rpcframe.h"
#include "fs/rpc/secureserver.h"

namespace quor {
namespace fs {

// Set near the end of the constructor and cleared by the destructor if it still names that server;
// PostToRpcThread refuses work while it is null.
std::atomic<RpcServer *> g_Server{nullptr};
std::atomic<uint32_t> ListenPort{0};
std::atomic<uint32_t> RpcBindingEpoch{0};
// Decides the prefix length for a socket that has no connection yet: DataArrived then expects 15
// bytes when this is true, else 11.
bool partOfSecureCluster = false;
bool isSecurityEnabled = false;

// Four int arguments for "%d.%d.%d.%d" from a host-order address: 0x0a010203 prints as 10.1.2.3.
// The argument is evaluated four times.
#define IPQ(ip) int((ip) >> 24), int(((ip) >> 16) & 0xff), int(((ip) >> 8) & 0xff), int((ip)&0xff)

namespace {
// End of stream. It must differ from 0 (nothing to read now) and from a negated errno. Callers
// test for it before negating a result, because negating INT_MIN overflows.
constexpr int kEof = INT_MIN;
// What the calls on a connection the peer closed fail with: a reset, the
// same as a hang-up the event loop sees first (never 1, which callers would
// read as EPERM).
constexpr int kPeerClosedError = ECONNRESET;

// Where the data of a request that its program still holds is discarded to:
// its own inline area may hold the message that the program was given.
// RPC thread only.
uint8_t discardSink[RpcCallContext::TmpAreaLen];

// Lets the security object run work on the RPC thread.
struct PostedCall {
  // The queue entry lives inside the record, so the record must stay allocated until the queued
  // function runs.
  GlobalDispatchWA gwa = {};
  void (*func)(void *, int) = nullptr;
  void *arg = nullptr;
};

}  // namespace

// Queues func(arg, 0) on the RPC queue and returns true. With no server it returns false and func
// will not run, so the caller still has to deal with arg.
bool PostToRpcThread(void (*func)(void *arg, int err), void *arg) {
  if (!Server()) return false;
  PostedCall *p = new PostedCall();
  p->func = func;
  p->arg = arg;
  g_Dispatch.ExecuteAt(
      GlobalDispatch::CpuQ_Rpc,
      [](void *a, int) {
        PostedCall *pc = static_cast<PostedCall *>(a);
        // Both values are copied out first, so the record is already gone when f runs and does not
        // depend on what f does.
        void (*f)(void *, int) = pc->func;
        void *x = pc->arg;
        delete pc;
        f(x, 0);
      },
      p, 0, 0, &p->gwa);
  return true;
}

void RpcProgram::RequestArrived(RpcBinding *, RpcCallContext *, uint16_t, uint32_t, void *) {
  // Every served program overrides this or has a dispatch function.
  fprintf(stderr, "RpcProgram::RequestArrived reached for program %u\n", programId_);
  abort();
}

// Sets up the program's fallback, tracing, security, local addresses and descriptors before
// publishing the server in g_Server, then exports the two built-in programs. A descriptor that
// cannot be opened is reported and stays negative; construction goes on, and the destructor skips
// it.
RpcServer::RpcServer(bool separateThread, const char *clusterName) : RpcProgram(0, 0) {
  // -1 marks a slot without a socket, so the destructor closes just those that were opened.
  for (std::atomic<int> &s : socks_) s = -1;
  separateRpcThread_ = separateThread;
  // The server is itself a program with id 0; a call dispatched to it is rejected through this
  // function.
  dispatchFunc_ = RejectUnknownPrograms;
  RpcBinding::QsrvSlabInit();
  // Decimal; text that is not a number gives 0, which leaves tracing off. The mask keeps the low
  // 14 bits.
  if (const char *t = getenv("QUOR_RPCTRACE")) trace_.store(int(strtol(t, nullptr, 10)) & 0x3fff);
  Security *sec = Security::GetSecurityInstance();
  // The null test comes first, so a process without a cluster name counts as not secure and the
  // options are not asked.
  partOfSecureCluster = clusterName != nullptr && sec->GetClusterOptions()->IsSecurityEnabled(clusterName);
  Security::SetRpcThreadPoster(PostToRpcThread);
  if (const char *sn = getenv("QUOR_SUBNETS")) {
    ExtractSubnets(sn, subnetPrefix_, subnetShift_, MaxSubnets);
    if (trace())
      for (int i = 0; i < MaxSubnets && subnetPrefix_[i]; ++i)
        fprintf(stderr, "SUBNET: prefix %x, shift %d\n", subnetPrefix_[i], int(subnetShift_[i]));
  }
  ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) {
    perror("getifaddrs");
  } else {
    int n = 0;
    for (ifaddrs *i = ifs; i && n < 5; i = i->ifa_next) {
      // An interface can be listed without an address, so ifa_addr is tested before its family is
      // read. Interfaces that are down or not IPv4 are skipped and do not use up one of the five
      // places.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      if (i->ifa_name && strstr(i->ifa_name, ":~m")) continue;
      uint32_t a = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
      // Kept in host byte order, as the subnet checks expect. Loopback is taken whatever the
      // subnets say.
      if (IpInAllowedSubnets(a) || (a >> 24) == 127) ip_[n++] = a;
    }
    freeifaddrs(ifs);
  }
  uint64_t us = Clock::Get().WallUs();
  // Seeds the epoch counter from the wall clock, modulo 2^32. A clock at 10 seconds and 250
  // microseconds gives 10 * 100 + 250 = 1250.
  RpcBindingEpoch.store(uint32_t(uint32_t(us / 1000000) * 100u + uint32_t(us % 1000000)));
  // Linux ignores the size but requires it to be greater than zero.
  epollFd_ = epoll_create(512);
  if (epollFd_ < 0) perror("epoll create");
  epollAcceptFd_ = epoll_create(16);
  if (epollAcceptFd_ < 0) perror("epoll accept create");
  // The wake-up event. Edge-triggered, it reports every write on its own,
  // so the RPC thread never needs to read the counter back (it would take
  // 2^64 wake-ups to fill it).
  // Kept for the moment the process runs out of descriptors, so that a
  // waiting connection can still be taken off the listen queue.
  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    perror("eventfd");
  } else {
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = uint32_t(wakeFd_);
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) perror("epoll-ctl-add pollin for wake-up");
  }
  // The release store makes the fields set above visible to a thread that loads the pointer with
  // acquire.
  g_Server.store(this, std::memory_order_release);
  adminServer_ = new RpcAdminServer();
  ExportProgram(adminServer_, GlobalDispatch::CpuQ_Rpc);
  ExportProgram(new SecureServer(), GlobalDispatch::CpuQ_Rpc);
}

// Closes what the constructor and the listening code opened. Negative descriptors are skipped,
// since any of them may have failed to open.
RpcServer::~RpcServer() {
  for (int i = 0; i < numPorts_; ++i)
    if (socks_[i] >= 0) close(socks_[i]);
  if (sockONC_.load() >= 0) close(sockONC_.load());
  delete[] whitelistPrefix_;
  delete[] whitelistShift_;
  if (wakeFd_ >= 0) close(wakeFd_);
  if (reserveFd_ >= 0) close(reserveFd_);
  if (epollFd_ >= 0) close(epollFd_);
  if (epollAcceptFd_ >= 0) close(epollAcceptFd_);
  RpcServer *self = this;
  // Clears the global and the security object's poster only while this server is still the
  // published one; a server that has since replaced it keeps both.
  if (g_Server.compare_exchange_strong(self, nullptr)) Security::SetRpcThreadPoster(nullptr);
}

// Puts the program at the front of its hash chain. next_ is filled in before the release store, so
// LookupProgram, which takes no lock, never follows a half-linked entry. The mutex orders writers
// against each other. Ids are not checked for duplicates: a later program with the same id hides
// the earlier one.
bool RpcServer::ExportProgram(RpcProgram *program, int cpuq) {
  program->cpuQ_ = cpuq;
  std::lock_guard<std::mutex> g(pokeMtx_);
  int s = int(program->programId_ % ProgramTabSize);
  program->next_ = programs_[s].load();
  programs_[s].store(program, std::memory_order_release);
  return true;
}

// Takes no lock; the acquire load pairs with the release store in ExportProgram. Null means that
// no program has this id, which the frame handlers answer by closing the connection.
RpcProgram *RpcServer::LookupProgram(uint32_t programId) {
  for (RpcProgram *p = programs_[programId % ProgramTabSize].load(std::memory_order_acquire); p; p = p->next_)
    if (p->programId_ == programId) return p;
  return nullptr;
}

void RpcServer::RejectUnknownPrograms(RpcBinding *r, RpcCallContext *ctx) {
  if (RpcTrace())
    fprintf(stderr, "unrecognized program invoked: program %d, procedure %d\n", int(ctx->hdr.program_proc() >> 16),
            int(ctx->procedureId));
  r->RejectCall(ctx);
}

// ---- local addresses and subnets ------------------------------------------------------

void RpcServer::ExtractSubnets(const char *subnetStr, uint32_t *prefix, uint8_t *shift, int n) {
  if (n <= 0 || !subnetStr) return;
  std::string s(subnetStr);
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    size_t comma = s.find(',', pos);
    std::string e = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t slash = e.find('/');
    // An entry without a slash, or with nothing behind it, ends the list here; the entries before
    // it stay in force. A bit count that is not a number or not within 0 to 32 does the same
    // below.
    if (slash == std::string::npos || slash + 1 >= e.size()) {
      prefix[i] = 0;
      shift[i] = 0;
      return;
    }
    char *end = nullptr;
    long bits = strtol(e.c_str() + slash + 1, &end, 10);
    if (end == e.c_str() + slash + 1 || bits < 0 || bits > 32) {
      prefix[i] = 0;
      shift[i] = 0;
      return;
    }
    uint32_t addr = 0;
    int parts = 0;
    size_t p = 0;
    std::string a = e.substr(0, slash);
    while (p <= a.size() && parts < 4) {
      size_t dot = a.find('.', p);
      std::string num = a.substr(p, dot == std::string::npos ? std::string::npos : dot - p);
      addr = addr * 256 + uint32_t(strtoul(num.c_str(), nullptr, 10));
      ++parts;
      if (dot == std::string::npos) break;
      p = dot + 1;
    }
    // Missing trailing parts count as zero: "10.1/16" has two parts, and two more shifts make it
    // 0x0a010000.
    for (; parts < 4; ++parts) addr <<= 8;
    shift[i] = uint8_t(32 - bits);
    prefix[i] = addr >> ((32 - bits) % 32);
    if (comma == std::string::npos) {
      // The list is closed only if there is room. When all n entries are in use there is no end
      // mark, so readers must also stop at n.
      if (i + 1 < n) {
        prefix[i + 1] = 0;
        shift[i + 1] = 0;
      }
      return;
    }
    pos = comma + 1;
  }
}

bool RpcServer::IpInGivenSubnets(uint32_t ip, const uint32_t *prefix, const uint8_t *shift, int n) {
  if (n <= 0 || prefix[0] == 0) return true;
  for (int i = 0; i < n && prefix[i]; ++i)
    if (prefix[i] == ip >> (shift[i] % 32)) return true;
  return false;
}

bool RpcServer::IpInAllowedSubnets(uint32_t ip) { return IpInGivenSubnets(ip, subnetPrefix_, subnetShift_, MaxSubnets); }

bool RpcServer::IsLocalIP(uint32_t ip) {
  for (uint32_t a : ip_) {
    if (a == 0) break;
    if (a == ip) return true;
  }
  return false;
}

// Copies at most len addresses and returns how many. Loopback is left out, although IsLocalIP does
// recognise it.
int RpcServer::GetLocalIpAddresses(uint32_t *ips, int len) {
  int n = 0;
  for (int i = 0; i < 5 && ip_[i] && n < len; ++i)
    if ((ip_[i] >> 24) != 127) ips[n++] = ip_[i];
  return n;
}

// ---- contexts --------------------------------------------------------------------------

RpcCallContext *RpcServer::LookupContext(int sock) {
  for (RpcCallContext *c = ctxTab_[unsigned(sock) % ContextTabSize]; c; c = c->next)
    if (c->sock == sock) return c;
  return nullptr;
}

// A socket has at most one context in the table, the one of the frame now being read. A frame that
// is finished or paused elsewhere leaves the table first, and then this call starts a new context
// for the next one.
RpcCallContext *RpcServer::LookupOrCreateContext(int sock) {
  if (RpcCallContext *c = LookupContext(sock)) return c;
  RpcCallContext *c = RpcCallContext::Allocate();
  c->sock = sock;
  unsigned s = unsigned(sock) % ContextTabSize;
  c->next = ctxTab_[s];
  ctxTab_[s] = c;
  return c;
}

// Unlinks only. ctx->sock keeps its value, because the chain is found through it, so callers set
// it to -1 afterwards. A context that is not in its chain is left unlinked.
void RpcServer::DisassociateContextFromSocket(RpcCallContext *ctx) {
  if (ctx->sock < 0) return;
  RpcCallContext **pp = &ctxTab_[unsigned(ctx->sock) % ContextTabSize];
  while (*pp && *pp != ctx) pp = &(*pp)->next;
  if (*pp) *pp = ctx->next;
  ctx->next = nullptr;
}

// Cuts a context loose from a socket that is going away. It is freed here unless somebody else
// still refers to it; in that case it is marked CallFailed with sock -1, and ReleaseServedContext
// frees a program's one later.
void RpcServer::RemoveContextForSocket(int sock) {
  DropReadBuffer(sock);
  RpcCallContext *ctx = LookupContext(sock);
  if (!ctx) return;
  DisassociateContextFromSocket(ctx);
  ctx->sock = -1;
  bool request = ctx->hdr.has_request() && ctx->hdr.request();
  // A request whose data read is under way belongs to its program. A reply in the same states has
  // no program behind it, so it is freed here unless it is still waiting for its data to be asked
  // for.
  bool heldByOther = ctx->programHolds || ctx->state == RpcCallContext::WaitingForDataRead ||
                     (request && ctx->state >= RpcCallContext::InitiatedDataRead &&
                      ctx->state <= RpcCallContext::ReadingData);
  if (heldByOther) {
    // A program (or a call's completion) still holds it; its data read fails.
    ctx->state = RpcCallContext::CallFailed;
  } else {
    ctx->Free();
  }
}

// The common way out for a broken connection. The result is always -1, so a handler can return it
// directly and DataArrived stops. A known connection closes through CloseConnection, which passes
// err on; a bare socket is just closed. Callers that have already freed the context pass null for
// it.
int RpcServer::CloseSocket(int s, RpcCallContext *ctx, int err) {
  DropReadBuffer(s);
  if (ctx) RemoveContextForSocket(s);
  if (RpcConnection *c = RpcBinding::LookupConnection(s)) {
    c->CloseConnection(err);
  } else {
    close(s);
  }
  return -1;
}

// ---- bounds on what a peer owes ---------------------------------------------------------

bool RpcServer::BytesWaiting(int s) {
  // A failing ioctl counts as nothing waiting.
  int n = 0;
  return ioctl(s, FIONREAD, &n) == 0 && n > 0;
}

bool RpcServer::Silent(const AcceptedSockets::Entry &e) { return !BytesWaiting(e.sock); }

namespace {

// A frame whose data the peer still owes, with nobody else waiting on it:
// its discard, or a data read that has already timed out.
bool OwesDataUnwaited(const RpcCallContext *ctx) {
  switch (ctx->state) {
    case RpcCallContext::ConsumeStale:
    case RpcCallContext::ConsumedOneStaleSegment:
    case RpcCallContext::AuthnFailedConsumeMore:
      return true;
    case RpcCallContext::InitiatedDataRead:
    case RpcCallContext::DataReadStarted:
    case RpcCallContext::ReadingData:
      return !ctx->conn || !ctx->conn->getdataWA_;
    default:
      return false;
  }
}
}  // namespace

// A descriptor number can be reused after a close, so e may describe a socket that no longer
// exists. The serial, the absence of an owner and both endpoints must still match before the
// number is closed.
void RpcServer::GiveUpUnboundSocket(const AcceptedSockets::Entry &e) {
  AcceptedSockets::Entry now;
  // Not yet handed over by its accepting thread: that thread still uses it.
  if (!AcceptedSockets::Lookup(e.sock, &now) || now.serial != e.serial || !now.watched) return;
  // Still the socket accepted then: no connection of ours owns the number,
  // it is no listen socket, and it joins the same two ends.
  bool same = RpcBinding::LookupConnection(e.sock) == nullptr && IsListenSocket(e.sock) < 0 &&
              e.sock != sockONC_.load();
  if (same) {
    uint32_t ip = 0;
    uint16_t port = 0;
    sockaddr_in local = {};
    socklen_t l = sizeof local;
    sockaddr_in peer = {};
    socklen_t pl = sizeof peer;
    same = getpeername(e.sock, reinterpret_cast<sockaddr *>(&peer), &pl) == 0 &&
           getsockname(e.sock, reinterpret_cast<sockaddr *>(&local), &l) == 0;
    if (same) {
      ip = ntohl(peer.sin_addr.s_addr);
      port = ntohs(peer.sin_port);
      same = ip == e.peerIp && port == e.peerPort && ntohs(local.sin_port) == e.localPort;
    }
  }
  if (!same) {
    // Some other socket has the number now: just the stale record goes, and the descriptor stays
    // open.
    AcceptedSockets::LeaveIfStill(e.sock, e.serial);
    return;
  }
  if (trace() > 1)
    fprintf(stderr, "Closing connection %d from %d.%d.%d.%d:%d: no whole request yet\n", e.sock, IPQ(e.peerIp),
            int(e.peerPort));
  RemoveContextForSocket(e.sock);  // also forgets the accept record
  close(e.sock);
}

// Closes connections that keep this side waiting, in two passes: accepted sockets that have sent
// no whole first frame, then contexts whose frame data is overdue. A socket with bytes waiting to
// be read is spared in both.
void RpcServer::SweepPeers() {
  uint64_t now = Clock::Get().MonotonicMs();
  const uint64_t firstFrameMs = uint64_t(kFirstFrameSeconds) * 1000;
  // Both values are unsigned, so without this test the subtraction would wrap while the monotonic
  // clock is still below the limit.
  if (now >= firstFrameMs)
    for (const AcceptedSockets::Entry &e : AcceptedSockets::AcceptedBy(now - firstFrameMs))
      if (!BytesWaiting(e.sock)) GiveUpUnboundSocket(e);
  // Collected first and closed afterwards, because closing unlinks contexts from the very chains
  // this loop walks.
  std::vector<RpcCallContext *> late;
  for (RpcCallContext *head : ctxTab_)
    for (RpcCallContext *c = head; c; c = c->next)
      if (c->sock >= 0 && c->peerDataDeadlineMs != 0 && now >= c->peerDataDeadlineMs && OwesDataUnwaited(c))
        late.push_back(c);
  for (RpcCallContext *c : late) {
    int s = c->sock;
    // Closing one connection touches no other socket's context, but look
    // again all the same.
    if (s < 0 || LookupContext(s) != c || BytesWaiting(s)) continue;
    if (trace()) {
      uint32_t ip;
      uint16_t port;
      PeerOf(s, &ip, &port);
      fprintf(stderr, "Closing connection from %d.%d.%d.%d:%d: the data of its frame did not come in time\n",
              IPQ(ip), int(port));
    }
    CloseSocket(s, c, ETIMEDOUT);
  }
}

// The extra 1 keeps the deadline from being 0, which stands for no deadline. With a time-out of 5
// seconds at time 1000 the deadline is 6001.
void RpcServer::PeerDataOwedFrom(RpcCallContext *ctx) {
  ctx->peerDataDeadlineMs = Clock::Get().MonotonicMs() + uint64_t(RpcBinding::timeoutSeconds_.load()) * 1000 + 1;
}

void RpcServer::PeerOf(int s, uint32_t *ip, uint16_t *port) {
  *ip = 0;
  *port = 0;
  RpcBinding::GetPeer(s, ip, port);
}

void RpcServer::SetState(RpcCallContext *ctx, RpcCallContext::States st) {
  if (trace() > 1) fprintf(stderr, "state %d ---> %d\n", int(ctx->state), int(st));
  ctx->state = st;
}

// ---- reading ---------------------------------------------------------------------------

RpcServer::SocketReadBuffer *RpcServer::ReadBufferFor(int sock) {
  if (sock < 0) return nullptr;
  // The table is indexed by descriptor and grows to fit. It holds pointers, so growing it does not
  // move the buffers themselves.
  if (size_t(sock) >= readBufs_.size()) readBufs_.resize(size_t(sock) + 1);
  std::unique_ptr<SocketReadBuffer> &b = readBufs_[size_t(sock)];
  if (!b) b.reset(new SocketReadBuffer());
  return b.get();
}

bool RpcServer::ClosedSinceWait(int sock) const {
  for (int s : closedSinceWait_)
    if (s == sock) return true;
  return false;
}

// Forgets what belongs to a descriptor that is being closed. Bytes read ahead must go with it, or
// the next socket to get the same number would start with them.
void RpcServer::DropReadBuffer(int sock) {
  if (sock < 0) return;
  AcceptedSockets::Leave(sock);
  if (OnRpcThread()) closedSinceWait_.push_back(sock);
  if (size_t(sock) < readBufs_.size()) readBufs_[size_t(sock)].reset();
}

// Lets the next read go to the socket again. Without it BufferedRead and ReadvAndChangeState keep
// returning 0 once drained is set. A socket that has no buffer yet needs nothing.
void RpcServer::MarkReadable(int sock) {
  if (sock >= 0 && size_t(sock) < readBufs_.size() && readBufs_[size_t(sock)])
    readBufs_[size_t(sock)]->drained = false;
}

// Returns how many bytes went to dst (at most len, possibly fewer), 0 when nothing can be read
// now, kEof at the end of the stream, or a negated errno. Bytes read ahead earlier are served
// before the socket is touched, which keeps the stream in order.
int RpcServer::BufferedRead(int sock, uint8_t *dst, uint32_t len) {
  SocketReadBuffer *rb = ReadBufferFor(sock);
  if (rb->end > rb->start) {
    uint32_t n = rb->end - rb->start < len ? rb->end - rb->start : len;
    memcpy(dst, rb->bytes.get() + rb->start, n);
    rb->start += n;
    rb->ReleaseIfEmpty();
    return int(n);
  }
  // A short read emptied the socket; the next bytes come with a new event.
  if (rb->drained) return 0;
  // One system call fills dst and reads ahead. If 11 bytes are asked for and 300 have arrived, 11
  // go to dst and, given room, the other 289 to the buffer for later calls.
  iovec v[2] = {{dst, len}, {rb->Room(), SocketReadBuffer::Size}};
  for (;;) {
    ssize_t r = readv(sock, v, 2);
    int e = errno;
    if (trace() > 1) fprintf(stderr, "read(%d) ask %d, ret %d, errno %d\n", sock, int(len), int(r), r < 0 ? e : 0);
    if (r < 0) {
      if (e == EINTR) continue;
      rb->ReleaseIfEmpty();
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // After a hang-up the socket is not marked drained, so reads go on until they reach the
        // end of the stream or an error.
        rb->drained = !rb->hungUp;
        return 0;
      }
      return -e;
    }
    if (r == 0) {
      rb->ReleaseIfEmpty();
      return kEof;
    }
    if (size_t(r) < size_t(len) + SocketReadBuffer::Size) rb->drained = !rb->hungUp;
    if (size_t(r) <= len) {
      rb->ReleaseIfEmpty();
      return int(r);
    }
    rb->start = 0;
    rb->end = uint32_t(size_t(r) - len);
    return int(len);
  }
}

// Returns 1 when all dataSize bytes are in and the state has moved on, 0 to wait for more, or a
// negative result from BufferedRead. bytesRecd keeps the count across calls, so a retry must pass
// the same buffer and size. It is reset on completion because the next stage counts from zero. A
// dataSize of 0 never completes.
int RpcServer::ReadAndChangeState(int sock, RpcCallContext *ctx, void *dataPtr, uint32_t dataSize,
                                  RpcCallContext::States nextState) {
  for (;;) {
    int r = BufferedRead(sock, static_cast<uint8_t *>(dataPtr) + ctx->bytesRecd, dataSize - ctx->bytesRecd);
    if (r <= 0) return r;
    ctx->bytesRecd += uint32_t(r);
    if (ctx->bytesRecd == dataSize) {
      ctx->bytesRecd = 0;
      SetState(ctx, nextState);
      return 1;
    }
  }
}

// Reads frame data straight into the caller's vectors, starting at iovIdx and bytesReadInIov.
// Returns 1 to go on, 0 to wait for the socket, kEof or a negated errno. A 1 does not mean that
// the data is complete: ReadData looks at dataLen and iovIdx for that. nextState is entered only
// when dataLen reaches 0.
int RpcServer::ReadvAndChangeState(int sock, RpcCallContext *ctx, RpcWorkArea *wa, uint64_t dataSize,
                                   RpcCallContext::States nextState) {
  iovec v[1025];
  int n = 0;
  uint64_t want = 0;
  for (int i = wa->iovIdx; i < wa->iovlen && n < 1024 && want < dataSize; ++i) {
    size_t off = i == wa->iovIdx ? size_t(wa->bytesReadInIov) : 0;
    size_t len = wa->iov[i].iov_len - off;
    // Cut to what the frame still holds. Bytes beyond that belong to the next frame and must not
    // land in the caller's buffers.
    if (want + len > dataSize) len = size_t(dataSize - want);
    v[n].iov_base = static_cast<uint8_t *>(wa->iov[i].iov_base) + off;
    v[n].iov_len = len;
    want += len;
    ++n;
  }
  // No room left in the caller's buffers: as before, the read ends the stream.
  if (n == 0) return kEof;
  SocketReadBuffer *rb = ReadBufferFor(sock);
  uint64_t got = 0;
  // Remembered now, because the copy below can empty the buffer and the return value depends on
  // where the bytes came from.
  bool fromBuffer = rb->end > rb->start;
  if (fromBuffer) {
    // Bytes read ahead with the frame's front go first.
    for (int i = 0; i < n && rb->end > rb->start; ++i) {
      size_t k = rb->end - rb->start < v[i].iov_len ? rb->end - rb->start : v[i].iov_len;
      memcpy(v[i].iov_base, rb->bytes.get() + rb->start, k);
      rb->start += uint32_t(k);
      got += k;
    }
    rb->ReleaseIfEmpty();
  } else {
    if (rb->drained) return 0;
    // The caller's buffers, then the read-ahead buffer for the next frame.
    v[n].iov_base = rb->Room();
    v[n].iov_len = SocketReadBuffer::Size;
    ssize_t r;
    do {
      r = readv(sock, v, n + 1);
    } while (r < 0 && errno == EINTR);
    int e = errno;
    if (trace() > 1) fprintf(stderr, "readv(%d) mtr %d, ret %d, errno %d\n", sock, int(dataSize), int(r), r < 0 ? e : 0);
    if (r <= 0 || uint64_t(r) <= want) rb->ReleaseIfEmpty();
    if (r < 0) {
      if (e == EAGAIN || e == EWOULDBLOCK) {
        rb->drained = !rb->hungUp;
        return 0;
      }
      return -e;
    }
    if (r == 0) return kEof;
    if (uint64_t(r) < want + SocketReadBuffer::Size) rb->drained = !rb->hungUp;
    // What came in beyond want went to the read-ahead buffer and is not counted as this frame's
    // data.
    got = uint64_t(r) < want ? uint64_t(r) : want;
    if (uint64_t(r) > want) {
      rb->start = 0;
      rb->end = uint32_t(uint64_t(r) - want);
    }
  }
  // Advance the work area's position through its vectors.
  size_t left = size_t(got);
  // With vectors of 100 and 200 bytes, 40 bytes already in the first and 150 now read, the first
  // has room for 60: iovIdx becomes 1 and 90 are left. The second has room for 200, so
  // bytesReadInIov becomes 90.
  while (left > 0) {
    size_t room = wa->iov[wa->iovIdx].iov_len - size_t(wa->bytesReadInIov);
    if (left >= room) {
      left -= room;
      ++wa->iovIdx;
      wa->bytesReadInIov = 0;
    } else {
      wa->bytesReadInIov += int(left);
      left = 0;
    }
  }
  // dataLen is what the frame still owes, so a later read or discard starts at the right byte of
  // the stream.
  ctx->dataLen -= got;
  if (ctx->dataLen == 0) {
    SetState(ctx, nextState);
    return 1;
  }
  // Bytes taken from the read-ahead buffer say nothing about the socket:
  // the caller reads again.
  return got == want || fromBuffer || rb->hungUp ? 1 : 0;
}

// Only switches the context to discarding; the bytes are thrown away by ConsumeStale when
// DataArrived next runs for the socket. The caller must see that it does, by returning 1 to its
// loop or by calling it.
void RpcServer::StartConsumeStale(RpcCallContext *ctx) {
  SetState(ctx, RpcCallContext::ConsumeStale);
  // A program that still holds the request keeps its message.
  if (!ctx->programHolds) ctx->ReallocMsgSpace();
  ctx->bytesRecd = 0;
  // Ends the connection's pause for data, but only when this context is the one it was paused for.
  if (ctx->conn && ctx->conn->callContext_ == ctx) ctx->conn->ClearReadDataMode();
}

// Throws away the dataLen bytes left of a frame, so that the next frame starts at its prefix.
// Returns 1 when done, 0 to wait, or a negative read result. With freeAtEnd false the context
// survives, because RejectAuthnFailure still answers through it.
int RpcServer::ConsumeStale(RpcCallContext *ctx, int s, bool freeAtEnd) {
  // The state is put back after each piece. DataArrived resumes by state, so a refused ticket's
  // frame must stay in AuthnFailedConsumeMore or its reject would not be sent.
  RpcCallContext::States st = ctx->state == RpcCallContext::AuthnFailedConsumeMore ? ctx->state
                                                                                    : RpcCallContext::ConsumeStale;
  uint8_t *sink = ctx->programHolds ? discardSink : ctx->tmpArea;
  // The peer owes the rest within the RPC time-out, counted afresh from
  // each piece it sends (SweepPeers closes the connection otherwise).
  if (ctx->peerDataDeadlineMs == 0) PeerDataOwedFrom(ctx);
  while (ctx->dataLen > 0) {
    // The last piece is cut to what is left; a full-sized read would eat the start of the next
    // frame.
    uint32_t piece = ctx->dataLen < RpcCallContext::TmpAreaLen ? uint32_t(ctx->dataLen) : RpcCallContext::TmpAreaLen;
    ctx->bytesRecd = 0;
    int r = ReadAndChangeState(s, ctx, sink, piece, RpcCallContext::ConsumedOneStaleSegment);
    if (r == 0) {
      // Partial piece: count what arrived so the stream stays in step.
      if (ctx->bytesRecd > 0) PeerDataOwedFrom(ctx);
      // If 300 bytes of a 1000-byte piece came in, dataLen drops by 300 and bytesRecd returns to
      // 0. The next call cuts a new piece from the smaller total instead of resuming the old one.
      ctx->dataLen -= ctx->bytesRecd;
      ctx->bytesRecd = 0;
      return 0;
    }
    if (r < 0) return r;
    PeerDataOwedFrom(ctx);
    ctx->dataLen -= piece;
    SetState(ctx, st);
  }
  // Out of the table first, so that the next pass of DataArrived starts a new context for the
  // following frame.
  DisassociateContextFromSocket(ctx);
  ctx->sock = -1;
  // A request whose program has not answered yet stays the program's.
  if (freeAtEnd && !ctx->programHolds) ctx->Free();
  return 1;
}

// Ends the program's hold on a request and settles who frees it: this call, a data read still
// under way, or the discard of data nobody read.
void RpcServer::ReleaseServedContext(RpcCallContext *ctx) {
  ctx->programHolds = false;
  // Either the whole frame had been taken off the socket or the socket is gone; nothing else
  // refers to the context.
  if (ctx->sock < 0) {
    ctx->Free();
    return;
  }
  RpcConnection *conn = ctx->conn;
  switch (ctx->state) {
    case RpcCallContext::WaitingForDataRead:
    case RpcCallContext::InitiatedDataRead:
    case RpcCallContext::DataReadStarted:
    case RpcCallContext::ReadingData:
      // A read still under way frees it when it ends.
      if (ctx->state != RpcCallContext::WaitingForDataRead && conn && conn->getdataWA_) return;
      // The data never read (or the rest of a read that timed out) is
      // discarded before the next frame; the discard frees it at the end.
      StartConsumeStale(ctx);
      // Started by hand: the unread bytes may already sit in the read-ahead buffer, for which the
      // socket reports no new event. The context may be freed in there, so it is not touched
      // afterwards.
      DataArrived(ctx->sock, conn ? conn->srcPort_ : 0);
      return;
    case RpcCallContext::ConsumeStale:
    case RpcCallContext::ConsumedOneStaleSegment:
      return;  // the discard under way frees it at the end
    default:
      DisassociateContextFromSocket(ctx);
      ctx->sock = -1;
      ctx->Free();
      return;
  }
}

// Runs once the refused frame has been skipped. The context is already detached from the socket
// and now only carries the reject. Returns false when no connection can be had to send it on.
bool RpcServer::RejectAuthnFailure(RpcCallContext *ctx, int s, uint16_t srcPort) {
  SetState(ctx, RpcCallContext::AuthnFailedRejectCall);
  RpcConnection *conn = ctx->conn ? ctx->conn : RpcBinding::LookupConnection(s);
  if (!conn) conn = RpcBinding::CreateAnon(s, RpcBinding::GetPeerIp(s), srcPort, false);
  if (!conn) return false;  // past the limits: the connection just goes
  ctx->conn = conn;
  ctx->myConnId = conn->myConnId_;
  RpcBinding *b = conn->binding_;
  // Counts the context among those that hold an anonymous binding. heldBinding doubles as the mark
  // that it is already counted, so one context counts once; DispatchNewCall follows the same rule.
  if (b->anon_ && !ctx->heldBinding) {
    ctx->heldBinding = b;
    ++b->servedHeld_;
  }
  ctx->bindingEpoch = b->epoch_;
  // The peer's own epoch was in the header that could not be accepted, so the reject gets a fresh
  // number.
  ctx->peerEpoch = ++RpcBindingEpoch;
  ctx->program = nullptr;
  b->RejectAuthentication(ctx);
  return true;
}

// Moves frame data into the buffers of the work area waiting on the connection. Returns 1 when the
// frame is finished or to be discarded, 0 when the socket has no more for now or the buffers are
// full, and -1 when the connection was closed.
int RpcServer::ReadData(RpcCallContext *ctx, int s) {
  RpcConnection *conn = ctx->conn;
  RpcWorkArea *wa = conn ? conn->getdataWA_ : nullptr;
  // The work area is gone, so nobody waits for this data any more. A read that had not yet taken a
  // byte closes the connection; one that had started is discarded and the connection lives on.
  if (!wa) {
    if (ctx->state == RpcCallContext::InitiatedDataRead || !conn) {
      if (trace()) fprintf(stderr, "in DataReadStarted, dataWA not found, closing socket, ctx %p\n", static_cast<void *>(ctx));
      return CloseSocket(s, ctx, ETIMEDOUT);
    }
    // The read timed out half way: the rest of the data is thrown away.
    StartConsumeStale(ctx);
    return 1;
  }
  if (ctx->state == RpcCallContext::InitiatedDataRead) {
    SetState(ctx, RpcCallContext::DataReadStarted);
    if (trace() > 2) fprintf(stderr, "GetData: asking for %d\n", int(ctx->dataLen));
  }
  for (;;) {
    SetState(ctx, RpcCallContext::ReadingData);
    int r = ReadvAndChangeState(s, ctx, wa, ctx->dataLen, RpcCallContext::HaveData);
    if (r == 0) {
      // Quick acknowledgement is not a lasting setting on Linux, so it is asked for again at each
      // pause in the data.
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      return 0;
    }
    if (r < 0) {
      if (RpcPeerNoteAllowed()) fprintf(stderr, "Getdata: socket closed\n");
      // kEof is mapped before the sign is changed, as -kEof would overflow.
      return CloseSocket(s, ctx, r == kEof ? kPeerClosedError : -r);
    }
    if (ctx->dataLen == 0 || wa->iovIdx >= wa->iovlen) break;
  }
  if (ctx->dataLen > 0) {
    // The reader's buffers are full: the rest waits on the socket for its
    // next read (or its answer, which throws the rest away).
    SetState(ctx, RpcCallContext::WaitingForDataRead);
    // Cleared before the callbacks run, since a callback may ask for the next part and put its own
    // work area there.
    conn->getdataWA_ = nullptr;
    RpcBinding::CallAllCBs(wa, 0);
    return 0;
  }
  if (trace() > 2) {
    RpcPrintTimeStamp();
    fprintf(stderr, "GetData: got %d\n", int(wa->iovlen));
  }
  // The frame is complete: context, socket and connection are separated before the callbacks,
  // which may start new work on the same connection.
  DisassociateContextFromSocket(ctx);
  ctx->sock = -1;
  bool isReply = !(ctx->hdr.has_request() && ctx->hdr.request());
  conn->ClearReadDataMode();
  conn->getdataWA_ = nullptr;
  // A reply has no program to release it, so its context ends here and the work area must not keep
  // pointing at it. A request's context stays until ReleaseServedContext, unless the program has
  // already let go.
  if (isReply) {
    ctx->Free();
    wa->context = nullptr;
  } else if (!ctx->programHolds) {
    ctx->Free();  // the program answered while its read was under way
  }
  RpcBinding::CallAllCBs(wa, 0);
  return 1;
}

// Comes here from three states: the whole frame, the front part or just ticket and header in
// memory. Checks the header, then either finds the message in place or prepares to read it.
// Returns 1 to go on or -1 when the connection was closed.
int RpcServer::HandleHeader(RpcCallContext *ctx, int s, uint16_t) {
  // SetState is about to overwrite the state, and HandleFrame still needs to know how much of the
  // frame was read in one go.
  ctx->readStage = ctx->state;
  if (!ValidateRpcHeader(ctx, s)) {
    if (ctx->authnFailure) {
      // The rest of the frame is skipped and a reject of kind 3 follows.
      uint64_t unread = 0;
      // With only ticket and header read, a message of 5000 and data of 100 bytes leave 5100 to
      // skip. For a frame wholly in memory the count stays 0 and the reject follows at once.
      if (ctx->readStage == RpcCallContext::HaveHdr) unread = ctx->msgLen + ctx->dataLen;
      if (ctx->readStage == RpcCallContext::HaveHdrAndRequest) unread = ctx->dataLen;
      ctx->dataLen = unread;
      SetState(ctx, RpcCallContext::AuthnFailedConsumeMore);
      return 1;
    }
    return CloseSocket(s, ctx, 14);
  }
  ctx->procedureId = uint16_t(ctx->hdr.program_proc() & 0xffff);
  ctx->doNotTimeout = ctx->hdr.has_donottimeout() && ctx->hdr.donottimeout();
  if (ctx->hdr.request()) {
    uint32_t prog = ctx->hdr.program_proc() >> 16;
    ctx->program = LookupProgram(prog);
    if (!ctx->program) {
      // Any host may send this, unauthenticated.
      if (RpcPeerNoteAllowed())
        fprintf(stderr,
              ctx->readStage == RpcCallContext::HaveHdr ? "prog: %d, proc %d, RpcProgram not found.\n"
                                                        : "prog: %d, proc %d, RpcProgram not found\n",
              int(prog), int(ctx->procedureId));
      return CloseSocket(s, ctx, ENOSYS);
    }
  }
  ctx->sequenceNo = ctx->hdr.sequence();
  ctx->callId = ctx->hdr.callid();
  if (ctx->readStage == RpcCallContext::HaveHdr) {
    // The old buffer held ticket and header. Both have been decoded into ctx by now, so it can go
    // before the message gets a place of its own.
    if (ctx->mustFreeMsg) {
      delete[] ctx->msg;
      ctx->mustFreeMsg = false;
    }
    ctx->msg = ctx->tmpArea;
    if (ctx->msgLen > RpcCallContext::TmpAreaLen) {
      ctx->msg = new uint8_t[ctx->msgLen];
      ctx->mustFreeMsg = true;
    }
    // An empty message must bypass ReadingRequest, because ReadAndChangeState never completes a
    // read of zero bytes.
    if (ctx->msgLen == 0) {
      SetState(ctx, RpcCallContext::HaveRequest);
    } else {
      SetState(ctx, RpcCallContext::ReadingRequest);
    }
  } else {
    // The message lies behind ticket and header in the same buffer: with no ticket and a header of
    // 40 bytes it starts at offset 40. In these stages msg is the inline area, so moving the
    // pointer upsets no later delete[].
    ctx->msg += ctx->ticketLen + ctx->hdrLen;
    SetState(ctx, RpcCallContext::HaveRequest);
  }
  return 1;
}

// Decodes the header by one of three routes: a ticket that carries the user key, a key of the
// connection's binding, or clear text with a check byte. When it returns false, authnFailure tells
// HandleHeader whether to answer with a reject or to close the connection.
bool RpcServer::ValidateRpcHeader(RpcCallContext *ctx, int s) {
  ctx->isAuthRequest = false;
  ctx->authnFailure = false;
  ctx->knowsSessionKey = false;
  int tr = trace();
  if (ctx->msgEncrypted) {
    uint8_t plain[rpcframe::kMaxHdrLen];
    uint32_t plainLen = 0;
    // The plain header can carry session keys.
    ScopedWipe wipePlain(plain, &plainLen);
    const uint8_t *enc = ctx->msg + ctx->ticketLen;
    if (ctx->ticketLen > 0) {
      // Every failure here is a refused ticket: the caller gets a reject of kind 3.
      WipingDelete<Ticket>()(ctx->ticket);
      ctx->ticket = new Ticket();
      Security *sec = Security::GetSecurityInstance();
      if (sec->DecryptTicket(ctx->msg, int(ctx->ticketLen), ctx->ticket) != 0) {
        if (tr > 1) fprintf(stderr, "Unable to decrypt server ticket from %d using server key\n", s);
        ctx->authnFailure = true;
        return false;
      }
      const Ticket &t = *ctx->ticket;
      const char *bad = nullptr;
      if (!t.has_usercreds()) {
        bad = "Ticket from %d does not have user credentials. Invalid ticket\n";
      } else if (!t.usercreds().has_uid()) {
        bad = "Ticket from %d does not have uid. Invalid ticket\n";
      } else if (!t.has_userkey() || !t.userkey().has_key()) {
        bad = "Ticket from %d does not have user key. Invalid ticket\n";
      }
      if (bad) {
        if (tr > 1) fprintf(stderr, bad, s);
        ctx->authnFailure = true;
        return false;
      }
      ServerKeyType kt = ServerKey;
      // The kind of key the ticket was made with is kept, because HandleFrame later grants
      // impersonation by it.
      if (Security::GetTicketKeyType(ctx->msg, int(ctx->ticketLen), &kt) != 0) {
        if (tr > 1) fprintf(stderr, "Unable to get key type.\n");
        ctx->authnFailure = true;
        return false;
      }
      ctx->keyType = int(kt);
      if (DecryptFramePart(t.userkey(), enc, ctx->hdrLen, plain, sizeof plain, &plainLen) != 0) {
        if (tr > 1) fprintf(stderr, "Unable to decrypt packet data from %d using user key\n", s);
        ctx->authnFailure = true;
        return false;
      }
      if (!ctx->hdr.ParsePartialFromArray(plain, int(plainLen))) {
        if (tr > 1) fprintf(stderr, "Unable to parse decrypted hdr from %d\n", s);
        ctx->authnFailure = true;
        return false;
      }
    } else {
      // Without a ticket the key has to come from the binding, so a socket that has no connection
      // yet cannot be served this way.
      RpcConnection *c = ctx->conn ? ctx->conn : RpcBinding::LookupConnection(s);
      if (!c) {
        if (tr > 1) fprintf(stderr, "Packet came with session key. However, the connection (%d) is not known\n", s);
        return false;
      }
      ctx->conn = c;
      RpcBinding *b = c->binding_;
      bool usedSession = false;
      if (DecryptWithBindingKeys(ctx, b, enc, ctx->hdrLen, plain, sizeof plain, &plainLen, &usedSession) != 0) {
        if (tr > 1)
          fprintf(stderr, "Unable to decrypt packet data using session key. Packet from %x:%d appears to be tampered\n",
                  c->ip_, int(b->port_));
        return false;
      }
      ctx->knowsSessionKey = usedSession;
      if (!ctx->hdr.ParsePartialFromArray(plain, int(plainLen))) {
        if (tr > 1) fprintf(stderr, "Unable to parse decrypted hdr from %x:%d\n", c->ip_, int(b->port_));
        return false;
      }
    }
  } else {
    const uint8_t *h = ctx->msg + ctx->ticketLen;
    // The check byte is verified before the parser sees the bytes. Encrypted headers have none to
    // verify here, since decryption already fails on altered bytes.
    if (ComputeXor(h, ctx->hdrLen) != ctx->hdrXor) {
      if (tr > 1) fprintf(stderr, "hdr xor failed\n");
      return false;
    }
    if (!ctx->hdr.ParsePartialFromArray(h, int(ctx->hdrLen))) {
      if (tr > 1) fprintf(stderr, "hdr parse failed\n");
      return false;
    }
  }
  const RpcHeader &r = ctx->hdr;
  // The partial parse accepts a header with required fields missing, so each field used later is
  // checked for presence here.
  if (!r.has_version() || r.version() != 1 || !r.has_epoch() || !r.has_request() || !r.has_sequence() ||
      !r.has_callid() || !r.has_program_proc()) {
    if (tr > 1) fprintf(stderr, "Rpc header is incorrect\n");
    return false;
  }
  if (ctx->ticket && !r.request()) {
    // Tickets travel only in requests: a reply that opens with its own ticket
    // speaks for no session of this process.
    if (tr > 1) fprintf(stderr, "Reply from %d carries a ticket. Closing connection\n", s);
    return false;
  }
  // An authentication request comes before there is a session: ValidateRequest does not ask it for
  // a session key, and HandleFrame leaves the connection's ticket alone.
  if (r.request() && (r.program_proc() >> 16) == 4001) ctx->isAuthRequest = true;
  return true;
}

// Tries the binding's keys in order: the current session key (or the user key while there is
// none), the next one, then the previous one. Returns 0 at the first that authenticates the part,
// else EINVAL. usedSessionKey is set before the attempts, so it means something only when the
// result is 0.
int RpcServer::DecryptWithBindingKeys(RpcCallContext *, RpcBinding *b, const uint8_t *in, uint32_t inLen,
                                      uint8_t *out, uint32_t outCap, uint32_t *outLen, bool *usedSessionKey) {
  *usedSessionKey = b->sessionKey_ != nullptr;
  const Key *first = b->sessionKey_ ? b->sessionKey_.get() : b->GetUserKey();
  if (first && DecryptFramePart(*first, in, inLen, out, outCap, outLen) == 0) return 0;
  if (b->nextSessionKey_ && DecryptFramePart(*b->nextSessionKey_, in, inLen, out, outCap, outLen) == 0) {
    // The peer moved to the key this side offered: follow it.
    if (trace() > 2) {
      uint64_t peer = b->GetPeer();
      fprintf(stderr, "Changing session key for %d.%d.%d.%d:%d\n", IPQ(uint32_t(peer >> 32)), int(peer & 0xffff));
    }
    // Switching here makes the offered key the current one, so the next part from this peer
    // succeeds at the first attempt.
    b->ChangeSessionKey();
    return 0;
  }
  // A frame sent just before the peer rotated is still under the previous
  // key, even when this side already holds a next one.
  if (b->prevSessionKey_ && DecryptFramePart(*b->prevSessionKey_, in, inLen, out, outCap, outLen) == 0) return 0;
  return EINVAL;
}

// Finds the connection of a frame: the one already noted in ctx, then the one that owns the
// socket, then one matched by the port and addresses in the header, and last a new anonymous one
// for the socket's address. May return null, which the callers turn into a closed connection.
RpcConnection *RpcServer::ObtainConnection(RpcCallContext *ctx, int s, uint16_t srcPort) {
  if (ctx->conn) {
    ctx->conn->binding_->MarkActive();
    return ctx->conn;
  }
  if (RpcConnection *c = RpcBinding::LookupConnection(s)) {
    c->binding_->MarkActive();
    return c;
  }
  if (ctx->hdr.has_port() && ctx->hdr.ipaddr_size() > 0)
    return RpcBinding::FindExistingOrCreateAnon(ctx->hdr, s, srcPort, ctx->keyType);
  uint32_t peerIp;
  uint16_t peerPort;
  PeerOf(s, &peerIp, &peerPort);
  return RpcBinding::CreateAnon(s, peerIp, srcPort, false);
}

// Checks and decrypts the message part, leaving the plain bytes in decryptedMsg and
// decryptedMsgLen. False makes HandleFrame close the connection. The header must have been
// accepted before, since ticket, isAuthRequest and the connection come from there.
bool RpcServer::ValidateRequest(RpcCallContext *ctx, int s, uint16_t srcPort) {
  ctx->authnFailure = false;
  int tr = trace();
  if (!ctx->msgEncrypted) {
    if (ComputeXor(ctx->msg, ctx->msgLen) != ctx->msgXor) {
      if (tr > 1) fprintf(stderr, "proto xor failed\n");
      return false;
    }
    ctx->decryptedMsg = ctx->msg;
    ctx->decryptedMsgLen = ctx->msgLen;
    return true;
  }
  RpcConnection *c = nullptr;
  if (ctx->ticketLen > 0) {
    if (!ctx->ticket) return false;
    if (!ctx->isAuthRequest && ctx->hdr.request()) {
      // A first request on a further connection proves it belongs to the
      // session by carrying the session key.
      c = ObtainConnection(ctx, s, srcPort);
      if (!c) return false;
      ctx->conn = c;
      RpcBinding *b = c->binding_;
      uint64_t peer = b->GetPeer();
      const char *bad = nullptr;
      // The header opened under the ticket's user key; it must also carry the very session key
      // that the binding already holds, so a ticket alone does not join a session.
      if (!ctx->hdr.has_sessionkey()) {
        bad = "Peer %d.%d.%d.%d:%d did not include session key in the header. Closing connection\n";
      } else if (!b->sessionKey_) {
        bad = "Peer %d.%d.%d.%d:%d sent a request using session key and the session key is not known. Closing "
              "connection\n";
      } else if (!SameKeyBytes(ctx->hdr.sessionkey(), *b->sessionKey_)) {
        bad = "Peer %d.%d.%d.%d:%d sent an invalid session key. Closing connection\n";
      }
      if (bad) {
        if (tr > 1) fprintf(stderr, bad, IPQ(uint32_t(peer >> 32)), int(peer & 0xffff));
        return false;
      }
      ctx->knowsSessionKey = true;
    }
  } else {
    c = ctx->conn ? ctx->conn : RpcBinding::LookupConnection(s);
    if (!c) {
      if (tr > 1) fprintf(stderr, "Packet came with session key. However, the connection is not known\n");
      return false;
    }
    ctx->conn = c;
  }
  // An empty message was not encrypted at all: it has neither IV nor tag, so there is nothing to
  // decrypt.
  if (ctx->msgLen == 0) {
    ctx->decryptedMsg = ctx->msg;
    ctx->decryptedMsgLen = 0;
    return true;
  }
  int plainCap = Security::GetDecryptedSize(int(ctx->msgLen));
  // The part is too short to hold any plain bytes besides its IV and tag.
  if (plainCap <= 0) {
    if (tr > 1) fprintf(stderr, "Unable to decrypt message for prog %d, proc %d\n", int(ctx->hdr.program_proc() >> 16),
                        int(ctx->hdr.program_proc() & 0xffff));
    return false;
  }
  uint8_t *out = ctx->tmpArea2;
  // Small messages go to the second inline area, because msg still occupies the first. For a
  // larger one the flag is set before decrypting, so the buffer belongs to ctx even if that fails.
  if (uint32_t(plainCap) > RpcCallContext::QuorRpcMsgLen) {
    out = new uint8_t[size_t(plainCap)];
    ctx->mustFreeDecryptedMsg = true;
  }
  ctx->decryptedMsg = out;
  uint32_t n = 0;
  int err;
  // Header and message of one frame use the same source of keys: the ticket's user key when a
  // ticket came along, else the binding's keys.
  if (ctx->ticketLen > 0) {
    err = DecryptFramePart(ctx->ticket->userkey(), ctx->msg, ctx->msgLen, out, uint32_t(plainCap), &n);
  } else {
    bool used = false;
    err = DecryptWithBindingKeys(ctx, c->binding_, ctx->msg, ctx->msgLen, out, uint32_t(plainCap), &n, &used);
  }
  if (err) {
    if (tr > 1) fprintf(stderr, "Unable to decrypt message for prog %d, proc %d\n", int(ctx->hdr.program_proc() >> 16),
                        int(ctx->hdr.program_proc() & 0xffff));
    return false;
  }
  ctx->decryptedMsgLen = n;
  return true;
}

// Applies to encrypted requests alone; for others it returns false at once. A connection is tied
// to the peer's connection id by its first such request, and from then on sequence numbers must
// rise. ctx->conn must be set before the call.
bool RpcServer::IsReplayAttack(RpcCallContext *ctx) {
  if (!ctx->msgEncrypted || !ctx->hdr.request()) return false;
  int tr = trace();
  RpcConnection *c = ctx->conn;
  if (!ctx->hdr.has_connid()) {
    if (tr > 1) fprintf(stderr, "Connection id missing in Rpc header from %d\n", ctx->sock);
    return true;
  }
  uint32_t id = ctx->hdr.connid();
  if (c->knowPeerId_) {
    if (c->peerConnId_ != id) {
      if (tr > 1) fprintf(stderr, "Connection id is incorrect in Rpc header, expected %u, got %u\n", c->peerConnId_, id);
      return true;
    }
  } else {
    RpcBinding *b = c->binding_;
    // The id is new to this connection, so it must not already belong to another connection of the
    // same binding. Only then is it recorded.
    for (int i = 0; i < b->numIps_.load(); ++i) {
      RpcConnection *o = &b->peer_[i];
      if (o != c && o->knowPeerId_ && o->peerConnId_ == id) {
        if (tr > 1)
          fprintf(stderr,
                  "Connection from %x has a connection id that matches the connection id of another known connection "
                  "%x. This indicates a replay attack\n",
                  c->ip_, o->ip_);
        return true;
      }
    }
    c->peerConnId_ = id;
    c->knowPeerId_ = true;
  }
  // Strictly greater, with gaps allowed: after 7, another 7 or a 5 is refused, while 8 and 12 both
  // pass. The last number moves on only for a request that passed.
  if (!(ctx->hdr.sequence() > c->lastSeenSequence_)) {
    if (tr > 1)
      fprintf(stderr, "Sequence number of request went back in time, last seen %lld, got %lld\n",
              static_cast<long long>(c->lastSeenSequence_), static_cast<long long>(ctx->hdr.sequence()));
    return true;
  }
  c->lastSeenSequence_ = ctx->hdr.sequence();
  return false;
}

// One complete header and message: binding, checks, then dispatch or reply.
int RpcServer::HandleFrame(RpcCallContext *ctx, int s, uint16_t srcPort) {
  // The order below matters: decrypt, find the binding, match encryption to the binding, check for
  // a repeat, then stage the data and dispatch. Returns 1 to read the next frame, 0 when the
  // socket must wait for its data, -1 when it was closed.
  if (!ValidateRequest(ctx, s, srcPort)) return CloseSocket(s, ctx, 14);
  stats_.bytesRecd += ctx->totalLen + 13;
  uint32_t peerIp;
  uint16_t peerPort;
  RpcConnection *conn = ObtainConnection(ctx, s, srcPort);
  {
    if (!conn) {
      PeerOf(s, &peerIp, &peerPort);
      if (RpcPeerNoteAllowed())
        fprintf(stderr, "Unable to obtain binding for request from %d.%d.%d.%d:%d. Closing connection\n", IPQ(peerIp),
              int(peerPort));
      return CloseSocket(s, ctx, 72);
    }
  }
  RpcBinding *b = conn->binding_;
  uint32_t prog = ctx->hdr.program_proc() >> 16;
  // A binding is secure or not for good as far as this check goes: encrypted frames are refused on
  // a plain binding, and clear ones on a secure binding apart from the one reject allowed below.
  if (!b->secure_ && ctx->msgEncrypted) {
    PeerOf(s, &peerIp, &peerPort);
    if (RpcPeerNoteAllowed())
      fprintf(stderr, "Received encrypted message on non-secure binding from %d.%d.%d.%d:%d. Closing connection\n",
            IPQ(peerIp), int(peerPort));
    return CloseSocket(s, ctx, 14);
  }
  // Only the reject of a refused ticket travels in clear on a secure binding.
  bool plainAuthReject =
      !ctx->hdr.request() && prog == rpcframe::kRejectProgram && ctx->procedureId == rpcframe::kRejectAuth;
  if (b->secure_ && !ctx->msgEncrypted && !plainAuthReject) {
    PeerOf(s, &peerIp, &peerPort);
    if (RpcPeerNoteAllowed())
      fprintf(stderr,
            ctx->hdr.request()
                ? "Received an unencrypted request (%d.%d) on secure binding from %d.%d.%d.%d:%d. Closing connection\n"
                : "Received an unencrypted response for %d.%d on secure binding from %d.%d.%d.%d:%d. Closing connection\n",
            int(prog), int(ctx->procedureId), IPQ(peerIp), int(peerPort));
    return CloseSocket(s, ctx, 14);
  }
  if (b->secure_ && ctx->msgEncrypted) {
    if (ctx->knowsSessionKey) conn->MarkAuthenticated();
    // Only a frame under one of the binding's own session keys may change
    // them (an answer under the user key comes before there is a session).
    if (ctx->knowsSessionKey && !ctx->hdr.request() && ctx->hdr.has_nextsessionkey() && ctx->hdr.has_keynum())
      b->TakeSessionKeyOffer(ctx->hdr.nextsessionkey(), ctx->hdr.keynum());
  }
  ctx->conn = conn;
  ctx->myConnId = conn->myConnId_;
  // Needs ctx->conn, set just above. It runs after decryption, so the id and sequence it records
  // come from a header that was authenticated.
  if (IsReplayAttack(ctx)) return CloseSocket(s, ctx, 14);
  if (ctx->hdr.request() && b->secure_ && ctx->msgEncrypted && !ctx->isAuthRequest) {
    // A further connection of the session is identified by its own ticket.
    if (ctx->ticket && ctx->knowsSessionKey) {
      // A copy, because the original goes with the request's context while the connection needs
      // the ticket for its later calls. Impersonation is granted when the ticket's uid is this
      // process's own or the ticket was made with the cluster key.
      conn->ticket_.reset(new Ticket(*ctx->ticket));
      conn->allowImpersonation_ =
          ctx->ticket->usercreds().uid() == uint32_t(getuid()) || ctx->keyType == ClusterKey;
    }
    // An expired ticket is refused whenever a call runs on it.
    const Ticket *t = conn->ticket_.get();
    if (t && Security::IsTicketExpired(t)) {
      if (trace())
        fprintf(stderr, "Closing connection to %d.%d.%d.%d:%d as ticket of user %u has expired\n", IPQ(conn->ip_),
                int(b->port_), t->usercreds().uid());
      return CloseSocket(s, ctx, 62);
    }
  }
  ctx->connId = ctx->hdr.has_connid() ? ctx->hdr.connid() : 0;
  // Data read together with the rest of the frame is already in memory, so the socket is free for
  // the next frame.
  bool wholeInMemory = ctx->readStage == RpcCallContext::HaveWholeMsg;
  bool dataOnSocket = ctx->dataLen > 0 && !wholeInMemory;

  if (!ctx->hdr.request()) {
    // The peer refused the ticket, so no call can succeed on this connection; closing it with this
    // code fails those that wait.
    if (prog == 1 && ctx->procedureId == 3) return CloseSocket(s, ctx, 20021);
    // The reply belongs to another epoch of the binding and can match no present call. It is
    // dropped, but its data must still be taken off the socket, which the returned 1 lets
    // DataArrived do.
    if (ctx->hdr.epoch() != b->epoch_) {
      if (dataOnSocket) {
        StartConsumeStale(ctx);
        return 1;
      }
      DisassociateContextFromSocket(ctx);
      ctx->sock = -1;
      ctx->Free();
      return 1;
    }
  }
  // Stage the data.
  if (!dataOnSocket) {
    DisassociateContextFromSocket(ctx);
    ctx->sock = -1;
    // ReadingWholeMsg put the data right behind the message in one buffer, so it is found by
    // offset.
    if (ctx->dataLen > 0) ctx->inlineData = ctx->msg + ctx->msgLen;
  } else {
    // The context stays in the table in this state, which keeps DataArrived from taking the data
    // for a new frame's prefix. The connection remembers it so that a later read or discard can
    // find it.
    SetState(ctx, RpcCallContext::WaitingForDataRead);
    conn->callContext_ = ctx;
    ctx->myConnId = conn->myConnId_;
    conn->readDataMode_ = true;
  }
  if (ctx->hdr.request()) {
    stats_.callsRecd++;
    ctx->bindingEpoch = b->epoch_;
    ctx->peerEpoch = ctx->hdr.epoch();
    if (trace() && !(prog == 2345 && ctx->procedureId == 33)) {
      PeerOf(s, &peerIp, &peerPort);
      RpcPrintTimeStamp();
      fprintf(stderr, ">NewCall%d.%d.%d.%d:%d %d.%d e:%d seq:%lld len:%d mtr:%d\n", IPQ(peerIp), int(peerPort),
              int(prog), int(ctx->procedureId), int(ctx->peerEpoch), static_cast<long long>(ctx->sequenceNo),
              int(ctx->totalLen), int(ctx->dataLen));
    }
    DispatchNewCall(ctx, conn);
    // The program may already have answered and freed ctx, so the result is taken from a local
    // variable.
    return dataOnSocket ? 0 : 1;
  }
  return HandleReply(ctx, conn, s);
}

bool RpcServer::ReplyMayComplete(const RpcCallContext *ctx, const RpcConnection *conn, const RpcWorkArea *w) {
  // Only the connection the call went out on (RetrieveCallWA finds no
  // other's call): a peer answers on the connection it was asked on.
  if (conn != w->conn) return false;
  // On a secure binding only a frame under the binding's session keys, or
  // the answer to the authentication request under its own user key.
  if (conn->binding_->secure_ && !ctx->knowsSessionKey && !w->isAuthRequest_) return false;
  return true;
}

// Matches a reply to its waiting call, hands over the message and completes the call. Returns 1 to
// read on, 0 to leave the data on the socket for the caller, -1 when the connection was closed.
// ctx is freed, discarded or kept in w->context, depending on whether data is left for the caller.
int RpcServer::HandleReply(RpcCallContext *ctx, RpcConnection *conn, int s) {
  RpcBinding *b = conn->binding_;
  bool dataOnSocket = ctx->state == RpcCallContext::WaitingForDataRead;
  ctx->bindingEpoch = ctx->hdr.epoch();
  uint32_t prog = ctx->hdr.program_proc() >> 16;
  RpcWorkArea *w = b->RetrieveCallWA(ctx->callId, ctx->bindingEpoch, conn);
  if (w && !ReplyMayComplete(ctx, conn, w)) {
    // Not this connection's call to complete: the call waits on for its own
    // reply, and the connection that sent this one goes.
    b->AddToCallsTab(w);
    if (RpcPeerNoteAllowed()) fprintf(stderr, "Wrong call, closing connection\n");
    if (dataOnSocket) conn->ClearReadDataMode();
    DisassociateContextFromSocket(ctx);
    ctx->sock = -1;
    ctx->Free();
    CloseSocket(s, nullptr, EPROTO);
    return -1;
  }
  // Nobody waits for this reply, for instance because the call has already been completed. The
  // frame is dropped, and data still on the socket is discarded to reach the next one.
  if (!w) {
    if (dataOnSocket) {
      StartConsumeStale(ctx);
    } else {
      ctx->Free();
    }
    return 1;
  }
  if (trace() && !(prog == 2345 && ctx->procedureId == 33)) {
    RpcPrintTimeStamp();
    fprintf(stderr, "<Reply %d.%d.%d.%d:%d %d.%d e:%d seq:%lld len:%d mtr:%d\n", IPQ(conn->ip_), int(b->port_),
            int(prog), int(ctx->procedureId), int(ctx->bindingEpoch), static_cast<long long>(ctx->sequenceNo),
            int(ctx->totalLen), int(ctx->dataLen));
  }
  bool isReject = prog == 1;
  w->context = ctx;
  // Assumed until the message has been parsed or handed over, so a reply that does not parse fails
  // the call.
  w->err = EPROTO;
  // The call id led to w, but sequence and, on secure frames, connection id must agree as well.
  // Otherwise the call fails with EPROTO and the connection is closed.
  if (w->seqNo != ctx->sequenceNo || w->callId != ctx->callId || (ctx->isSecure && w->connId != ctx->connId)) {
    if (RpcPeerNoteAllowed()) fprintf(stderr, "Wrong call, closing connection\n");
    w->context = nullptr;
    if (dataOnSocket) conn->ClearReadDataMode();
    DisassociateContextFromSocket(ctx);
    ctx->sock = -1;
    ctx->Free();
    if (w->conn) w->conn->DetachXmit(w);
    RpcBinding::CallAllCBs(w, EPROTO);
    CloseSocket(s, nullptr, EPROTO);
    return -1;
  }
  bool keepData = false;
  if (!isReject) {
    // A caller with a message object gets it parsed. One that reads raw replies, or any caller
    // when there is no data, gets the bytes through envCB, if set. decryptedMsg lives in ctx, so
    // those bytes must be used during the callback.
    if (w->replyMsg) {
      if (w->replyMsg->ParseFromArray(ctx->decryptedMsg, int(ctx->decryptedMsgLen))) w->err = 0;
      keepData = ctx->dataLen > 0;
    } else if (w->rawReply || ctx->dataLen == 0) {
      if (w->envCB) w->envCB(int(ctx->decryptedMsgLen), ctx->decryptedMsg, w->envCBArg);
      w->err = 0;
      keepData = ctx->dataLen > 0;
    } else {
      // The caller wanted the message bytes only: the data is dropped.
      w->context = nullptr;
      w->moreToRead = 0;
      if (dataOnSocket) {
        StartConsumeStale(ctx);
      } else {
        ctx->Free();
      }
      ctx = nullptr;
    }
  }
  w->conn = conn;
  if (ctx) {
    if (!keepData) {
      if (dataOnSocket) {
        StartConsumeStale(ctx);
      } else {
        ctx->Free();
      }
      w->context = nullptr;
    } else {
      w->moreToRead = uint32_t(ctx->dataLen);
    }
  }
  // Settled before the callbacks run, since a callback may read the data and thereby free ctx.
  bool pause = ctx && keepData && dataOnSocket;
  int result = isReject ? ENOSYS : w->err;
  // The reply overtook the end of its own request's transmission, and the sender still uses w. The
  // result is only recorded, and no callback runs here.
  if (w->state_ == RpcWorkArea::Xmitting) {
    w->responseReceived_ = true;
    w->err = result;
  } else {
    // Taken off both of the binding's lists first, so that a call which is already complete is not
    // sent afterwards.
    if (w->state_ == RpcWorkArea::WaitingToXmit) {
      b->RemoveFromList(&b->xmitHead_, &b->xmitTail_, w);
      b->RemoveFromList(&b->chead_, &b->ctail_, w);
    }
    w->state_ = RpcWorkArea::InDispatch;
    w->err = result;
    RpcBinding::CallAllCBs(w, result);
  }
  return pause ? 0 : 1;
}

// Drives one socket's frames through their states until it has to wait. Returns 0 when no more can
// be done now and -1 when the socket was closed. The position within a frame is kept in its
// context, so the next call goes on where this one stopped.
int RpcServer::DataArrived(int s, uint16_t srcPort) {
  if (s < 0) return 0;
  for (;;) {
    // Looked up again in each pass, because a handler may have freed or detached the context. A
    // finished frame is thus followed by a new context in its initial state.
    RpcCallContext *ctx = LookupOrCreateContext(s);
    int r = 1;
    switch (ctx->state) {
      case RpcCallContext::Init: {
        ctx->bytesRecd = 0;
        uint16_t onc = portONC_.load(std::memory_order_acquire);
        // The port a socket came in on chooses the protocol: a 4-byte record mark on the ONC port,
        // an RPC frame prefix on others.
        SetState(ctx, onc != 0 && srcPort == onc ? RpcCallContext::ReadingONCLen : RpcCallContext::ReadingTotalLen);
        continue;
      }
      case RpcCallContext::ReadingONCLen:
        r = ReadAndChangeState(s, ctx, ctx->tmpArea, 4, RpcCallContext::HaveONCLen);
        break;
      case RpcCallContext::HaveONCLen:
        r = HandleOncLength(ctx, s);
        if (r < 0) return -1;
        continue;
      case RpcCallContext::ReadingONCHeader:
        r = ReadAndChangeState(s, ctx, ctx->tmpArea, ctx->msgLen, RpcCallContext::HaveONCHeader);
        break;
      case RpcCallContext::HaveONCHeader:
        r = HandleOncHeader(ctx, s, srcPort);
        if (r < 0) return -1;
        if (r == 0) return 0;
        continue;
      case RpcCallContext::ReadingTotalLen: {
        if (!ctx->conn) {
          RpcConnection *c = RpcBinding::LookupConnection(s);
          ctx->conn = c;
          // The prefix length has to be known before its bytes are read. Until the socket has a
          // connection, the cluster's setting decides.
          ctx->isSecure = c ? c->binding_->secure_ : partOfSecureCluster;
        }
        uint32_t plen = ctx->isSecure ? rpcframe::kSecurePrefixLen : rpcframe::kPlainPrefixLen;
        r = ReadAndChangeState(s, ctx, ctx->tmpArea, plen, RpcCallContext::HaveTotalLen);
        break;
      }
      case RpcCallContext::HaveTotalLen: {
        FramePrefix fp;
        PrefixResult pr = DecodeFramePrefix(ctx->tmpArea, ctx->isSecure, &fp);
        uint32_t peerIp;
        uint16_t peerPort;
        if (pr == PrefixResult::Wakeup) {
          // An empty frame carries nothing; the RPC thread's own wake-up is an eventfd.
          SetState(ctx, RpcCallContext::Init);
          continue;
        }
        if (pr != PrefixResult::Ok) {
          PeerOf(s, &peerIp, &peerPort);
          if (!RpcPeerNoteAllowed())
            ;
          else if (pr == PrefixResult::TotalLenBad)
            fprintf(stderr, "totalLen bad, %d, received from %d.%d.%d.%d:%d\n", int(fp.totalLen), IPQ(peerIp), int(peerPort));
          else if (pr == PrefixResult::HdrLenBad)
            fprintf(stderr, "hdrlen bad, %d, received from %d.%d.%d.%d:%d\n", int(fp.hdrLen), IPQ(peerIp), int(peerPort));
          else
            fprintf(stderr, "lengths all wrong total=%d, ticket=%d, hdr=%d, msg=%d, received from %d.%d.%d.%d:%d\n",
                    int(fp.totalLen), int(fp.ticketLen), int(fp.hdrLen), int(fp.msgLen), IPQ(peerIp), int(peerPort));
          return CloseSocket(s, ctx, 7);
        }
        ctx->msgEncrypted = fp.encrypted;
        ctx->ticketLen = fp.ticketLen;
        ctx->hdrLen = fp.hdrLen;
        ctx->msgLen = fp.msgLen;
        ctx->hdrXor = fp.hdrXor;
        ctx->msgXor = fp.msgXor;
        ctx->dataLen = fp.dataLen;
        // This holds everything behind the prefix, so it is not the totalLen field of the wire.
        // ReadingWholeMsg uses it as the number of bytes to read.
        ctx->totalLen = fp.restLen;
        if (trace() > 1) {
          PeerOf(s, &peerIp, &peerPort);
          fprintf(stderr, "*** Start: tLen %d, ticketLen %d, hdrLen %d, reqLen %d, received from %d.%d.%d.%d:%d\n",
                  int(fp.totalLen), int(fp.ticketLen), int(fp.hdrLen), int(fp.msgLen), IPQ(peerIp), int(peerPort));
        }
        uint64_t front = uint64_t(fp.ticketLen) + fp.hdrLen + fp.msgLen;
        ctx->msg = ctx->tmpArea;
        // Picks the fewest reads the inline area allows. A frame that fits goes in at once, data
        // included. If only ticket, header and message fit, the data stays on the socket.
        // Otherwise ticket and header come first, and HandleHeader finds room for the message.
        if (fp.restLen <= RpcCallContext::TmpAreaLen) {
          SetState(ctx, RpcCallContext::ReadingWholeMsg);
        } else if (front <= RpcCallContext::TmpAreaLen) {
          SetState(ctx, RpcCallContext::ReadingHdrAndRequest);
        } else {
          uint32_t th = fp.ticketLen + fp.hdrLen;
          if (th > RpcCallContext::TmpAreaLen) {
            ctx->msg = new uint8_t[th];
            ctx->mustFreeMsg = true;
          }
          SetState(ctx, RpcCallContext::ReadingHdr);
        }
        continue;
      }
      case RpcCallContext::ReadingWholeMsg:
        r = ReadAndChangeState(s, ctx, ctx->tmpArea, uint32_t(ctx->totalLen), RpcCallContext::HaveWholeMsg);
        break;
      case RpcCallContext::ReadingHdrAndRequest:
        r = ReadAndChangeState(s, ctx, ctx->tmpArea, ctx->ticketLen + ctx->hdrLen + ctx->msgLen,
                               RpcCallContext::HaveHdrAndRequest);
        break;
      case RpcCallContext::ReadingHdr:
        r = ReadAndChangeState(s, ctx, ctx->msg, ctx->ticketLen + ctx->hdrLen, RpcCallContext::HaveHdr);
        break;
      case RpcCallContext::HaveWholeMsg:
      case RpcCallContext::HaveHdrAndRequest:
      case RpcCallContext::HaveHdr:
        r = HandleHeader(ctx, s, srcPort);
        if (r < 0) return -1;
        continue;
      case RpcCallContext::ReadingRequest:
        r = ReadAndChangeState(s, ctx, ctx->msg, ctx->msgLen, RpcCallContext::HaveRequest);
        break;
      case RpcCallContext::HaveRequest:
        r = HandleFrame(ctx, s, srcPort);
        if (r < 0) return -1;
        if (r == 0) return 0;
        continue;
      case RpcCallContext::WaitingForDataRead:
        return 0;  // paused until the data is asked for
      case RpcCallContext::InitiatedDataRead:
      case RpcCallContext::DataReadStarted:
      case RpcCallContext::ReadingData:
        r = ReadData(ctx, s);
        if (r < 0) return -1;
        if (r == 0) return 0;
        continue;
      case RpcCallContext::ConsumeStale:
      case RpcCallContext::ConsumedOneStaleSegment:
        r = ConsumeStale(ctx, s, true);
        break;
      case RpcCallContext::AuthnFailedConsumeMore:
        // The context is kept so that the reject can go out through it. Afterwards the loop goes
        // on with the next frame of the same connection.
        r = ConsumeStale(ctx, s, false);
        if (r == 1 && !RejectAuthnFailure(ctx, s, srcPort)) return CloseSocket(s, ctx, 72);
        break;
      default:
        return CloseSocket(s, ctx, 14);
    }
    if (r == 1) continue;
    if (r == 0) return 0;
    // The end of the stream becomes a reset; any other negative result is an errno with its sign
    // changed.
    return CloseSocket(s, ctx, r == kEof ? kPeerClosedError : -r);
  }
}

// ---- ONC records -----------------------------------------------------------------------

namespace {
// The longest ONC record taken, and the shortest: a call header is six words.
constexpr uint32_t kOncMaxRecord = 131571;
constexpr uint32_t kOncMinRecord = 24;
// The one call whose record may run past what is read at once: the NFS
// version 3 write, whose rest is its data.
constexpr uint32_t kNfsProgram = 100003, kNfsVersion = 3, kNfsWrite = 7;
}  // namespace

// Checks the record's length and limits the first read. A mark of 0x80000028 gives 40, which is
// accepted; 20 is too short, since the six header words alone need 24.
int RpcServer::HandleOncLength(RpcCallContext *ctx, int s) {
  // The record mark: the top bit ends the record, the rest is its length.
  uint32_t len = rpcframe::GetBe32(ctx->tmpArea) & 0x7fffffffu;
  if (len > kOncMaxRecord) {
    if (RpcPeerNoteAllowed()) fprintf(stderr, "*****ONC: total Len too long, %d\n", int(len));
    return CloseSocket(s, ctx, 7);
  }
  if (len < kOncMinRecord) {
    if (RpcPeerNoteAllowed()) fprintf(stderr, "*****ONC: total Len too short, %d\n", int(len));
    return CloseSocket(s, ctx, 29);
  }
  ctx->totalLen = len;
  // At most one inline area is read before the call is known; HandleOncHeader decides whether a
  // longer record is allowed.
  ctx->msgLen = len < RpcCallContext::TmpAreaLen ? len : RpcCallContext::TmpAreaLen;
  ctx->msg = ctx->tmpArea;
  SetState(ctx, RpcCallContext::ReadingONCHeader);
  return 1;
}

// Turns an ONC call into the same kind of context that a frame gives and dispatches it. Returns 1
// when the record was wholly read, 0 when its data is left on the socket, -1 when the connection
// was closed.
int RpcServer::HandleOncHeader(RpcCallContext *ctx, int s, uint16_t srcPort) {
  const uint8_t *h = ctx->tmpArea;
  // Six big-endian words, 24 bytes; HandleOncLength has already refused anything shorter.
  uint32_t xid = rpcframe::GetBe32(h), msgType = rpcframe::GetBe32(h + 4), rpcVers = rpcframe::GetBe32(h + 8),
           prog = rpcframe::GetBe32(h + 12), vers = rpcframe::GetBe32(h + 16), proc = rpcframe::GetBe32(h + 20);
  uint32_t len = uint32_t(ctx->totalLen);
  if (trace())
    fprintf(stderr, "ONC: len %d, msgtype %d, rpcvers %d, prog %d, proc %d\n", int(len), int(msgType), int(rpcVers),
            int(prog), int(proc));
  // Only a call (message type 0) of RPC version 2.
  if (msgType != 0 || rpcVers != 2) {
    if (RpcPeerNoteAllowed())
      fprintf(stderr, "***ONC bad call, len %d, msgtype %d, rpcvers %d, prog %d, proc %d\n", int(len), int(msgType),
              int(rpcVers), int(prog), int(proc));
    return CloseSocket(s, ctx, ENOSYS);
  }
  ctx->program = LookupProgram(prog);
  if (!ctx->program) {
    if (RpcPeerNoteAllowed())
      fprintf(stderr, "***ONC prog not found, len %d, msgtype %d, rpcvers %d, prog %d, proc %d\n", int(len),
              int(msgType), int(rpcVers), int(prog), int(proc));
    return CloseSocket(s, ctx, ENOSYS);
  }
  // What did not fit in the first read. msgLen is never more than the record's length, so this
  // cannot wrap. A record no longer than the inline area leaves 0.
  uint64_t rest = len - ctx->msgLen;
  if (rest > 0 && !(prog == kNfsProgram && vers == kNfsVersion && proc == kNfsWrite)) {
    if (RpcPeerNoteAllowed()) fprintf(stderr, "***ONC: no support for >1k packets, except NFSv3 write\n");
    return CloseSocket(s, ctx, 7);
  }
  RpcConnection *conn = ctx->conn ? ctx->conn : RpcBinding::LookupConnection(s);
  if (!conn) conn = RpcBinding::CreateAnon(s, RpcBinding::GetPeerIp(s), srcPort, true);
  if (!conn) {
    uint32_t peerIp;
    uint16_t peerPort;
    PeerOf(s, &peerIp, &peerPort);
    if (RpcPeerNoteAllowed())
      fprintf(stderr, "Unable to obtain binding for request from %d.%d.%d.%d:%d. Closing connection\n", IPQ(peerIp),
              int(peerPort));
    return CloseSocket(s, ctx, 72);
  }
  RpcBinding *b = conn->binding_;
  b->isONC_ = true;
  SetState(ctx, RpcCallContext::HaveONCPacket);
  // No RPC header came in, so one is made up. It must say request, because RemoveContextForSocket
  // and ReadData tell requests from replies by it when they decide who frees the context.
  ctx->hdr.Clear();
  ctx->hdr.set_request(true);
  ctx->procedureId = uint16_t(proc & 0xffff);
  ctx->callId = xid;
  ctx->sequenceNo = 0;
  ctx->doNotTimeout = false;
  ctx->msgEncrypted = false;
  ctx->decryptedMsg = ctx->msg;
  ctx->decryptedMsgLen = ctx->msgLen;
  ctx->dataLen = rest;
  ctx->conn = conn;
  ctx->myConnId = conn->myConnId_;
  ctx->connId = 0;
  ctx->readStage = RpcCallContext::HaveONCPacket;
  // The record and its 4-byte mark.
  stats_.bytesRecd += len + 4;
  if (rest == 0) {
    // Detached before dispatch: the program may answer at once, and the next record on the socket
    // needs a context of its own.
    DisassociateContextFromSocket(ctx);
    ctx->sock = -1;
  } else {
    // The write's data stays on the socket until the program asks for it.
    SetState(ctx, RpcCallContext::WaitingForDataRead);
    conn->callContext_ = ctx;
    conn->readDataMode_ = true;
  }
  stats_.callsRecd++;
  ctx->bindingEpoch = b->epoch_;
  ctx->peerEpoch = 0;
  DispatchNewCall(ctx, conn);
  return rest == 0 ? 1 : 0;
}

// Hands a request to its program, for frames, ONC records and local calls alike. It sets the
// identity the call runs under, then uses the program's dispatch function if it has one, else the
// queue chosen for the procedure. The context may be gone on return, so callers must not use it.
void RpcServer::DispatchNewCall(RpcCallContext *ctx, RpcConnection *conn) {
  ctx->conn = conn;
  // From here on the program owns the request's message; the hold ends in ReleaseServedContext.
  // Meanwhile a closing socket must not free the context.
  ctx->programHolds = true;
  RpcBinding *b = conn->binding_;
  if (b->anon_ && !ctx->heldBinding) {
    ctx->heldBinding = b;
    ++b->servedHeld_;
  }
  ctx->validCreds = false;
  ctx->allowImpersonation = false;
  // A call from the same process carries no ticket, so the binding's own setting decides and
  // validCreds stays false.
  if (b->connectState_ == RpcBinding::Local || b->connectState_ == RpcBinding::Program) {
    ctx->allowImpersonation = b->allowImpersonation_;
  } else if (b->secure_) {
    // Only an authenticated connection whose ticket grants it may impersonate.
    // The identity is the ticket this connection authenticated with; a
    // later ticket on another connection of the binding changes nothing here.
    if (const Ticket *t = conn->ticket_.get()) {
      if (t->has_usercreds()) {
        ctx->creds = t->usercreds();
        ctx->validCreds = true;
      }
      ctx->allowImpersonation = conn->allowImpersonation_;
    }
  }
  RpcProgram *p = ctx->program;
  if (p->dispatchFunc_) {
    p->dispatchFunc_(b, ctx);
    return;
  }
  int q = p->CpuQ(ctx->procedureId);
  unsigned me = GlobalDispatch::GetMyCpuQid();
  // A call meant for the queue this thread already serves runs right here and saves a trip through
  // the dispatcher. The 64th, 128th and so on are queued all the same, so other work on the queue
  // gets its turn. Calls for the RPC queue are always queued.
  if (q != GlobalDispatch::CpuQ_Rpc && unsigned(q) == me && (++localDispatchCount_ % 64) != 0) {
    DefaultNewCallDispatcher(ctx, 0);
    return;
  }
  // The queue entry is part of ctx, so queueing allocates nothing here and ctx must stay alive
  // until the dispatcher has run it.
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQid(q), DefaultNewCallDispatcher, ctx, 0, 0, &ctx->globalWA);
}

// Runs on the program's queue, or directly inside DispatchNewCall. The program gets the plain
// message, which lives in ctx and stays good while the program holds it.
void RpcServer::DefaultNewCallDispatcher(void *arg, int) {
  RpcCallContext *ctx = static_cast<RpcCallContext *>(arg);
  ctx->program->RequestArrived(ctx->conn->binding_, ctx, ctx->procedureId, ctx->decryptedMsgLen, ctx->decryptedMsg);
}

}  // namespace fs
}  // namespace quor
