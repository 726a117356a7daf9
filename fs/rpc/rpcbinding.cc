// Bindings: the address table, the pool, the connect and close state
// machine, sockets, incoming connections and the administrative operations.
#include "fs/rpc/rpcbinding.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "fs/common/clock.h"
#include "fs/common/security.h"
#include "fs/common/clusteroptions.h"
#include "fs/rpc/rpcaccepted.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcauth.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcscratch.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/secureserver.h"
#include "fs/server/common/slab.h"

namespace quor {
namespace fs {

std::mutex RpcBinding::wkBindingMtx;
std::mutex RpcBinding::bindingAllocMtx;
std::atomic<int> RpcBinding::timeoutSeconds_{300};

namespace {

RpcConnection *wellKnownConnections_[RpcBinding::BindingTabSize];  // under wkBindingMtx
RpcConnection *allConnections_[RpcBinding::BindingTabSize];        // RPC thread
RpcBinding *availList_ = nullptr;                                  // under bindingAllocMtx
int availCount_ = 0;
int activeCount_ = 0;
RpcBinding *unusableHead_ = nullptr, *unusableTail_ = nullptr;  // under wkBindingMtx

// Anonymous bindings: the limits, the live ones per peer address and in all
// (under wkBindingMtx), and the closed ones waiting until nothing refers to
// them (under wkBindingMtx; `anonClosedDirty` says a pass may find one).
std::atomic<int> maxAnonPerPeer{RpcBinding::DefaultMaxAnonPerPeer};
std::atomic<int> maxAnonTotal{RpcBinding::DefaultMaxAnonTotal};
// Never destroyed: the RPC thread may use them until the process ends.
std::map<uint32_t, int> &anonPerPeer = *new std::map<uint32_t, int>();
std::atomic<int> anonTotal{0};
std::vector<RpcBinding *> &anonClosed = *new std::vector<RpcBinding *>();
std::atomic<bool> anonClosedDirty{false};
uint64_t anonActivityClock = 0;  // RPC thread

inline unsigned WkSlot(uint32_t ip, uint16_t port) { return (ip + uint32_t(port)) % RpcBinding::BindingTabSize; }

uint64_t WallSeconds() { return Clock::Get().WallUs() / 1000000; }

// A posted "connection came up" event; pooled on the RPC thread.
struct ConnectionWA {
  GlobalDispatchWA gwa;
  RpcBinding *binding;
  RpcConnection *conn;
  uint32_t epoch;
  ConnectionWA *next;
};
Slab<ConnectionWA> *connectionSlab = nullptr;  // RPC thread

}  // namespace

#define IPQ(ip) int((ip) >> 24), int(((ip) >> 16) & 0xff), int(((ip) >> 8) & 0xff), int((ip)&0xff)

// ---- address table and pool -------------------------------------------------

RpcBinding *RpcBinding::LookupWKBinding(uint32_t ip, uint16_t port, uint32_t natIp, uint16_t listenPort,
                                        const char *) {
  for (RpcConnection *c = wellKnownConnections_[WkSlot(ip, port)]; c; c = c->wkNext_) {
    RpcBinding *b = c->binding_;
    if (c->ip_ == ip && b->port_ == port && b->listenPort_ == listenPort && b->natIp_ == natIp) return b;
  }
  return nullptr;
}

RpcBinding *RpcBinding::LookupWKBindingOfKind(uint32_t ip, uint16_t port, uint32_t natIp, uint16_t listenPort,
                                              bool anon) {
  for (RpcConnection *c = wellKnownConnections_[WkSlot(ip, port)]; c; c = c->wkNext_) {
    RpcBinding *b = c->binding_;
    if (c->ip_ != ip || b->port_ != port || b->listenPort_ != listenPort || b->natIp_ != natIp) continue;
    if (b->anon_ != anon) continue;
    int st = b->connectState_;
    if (anon && (st == Unusable || st == Local || st == Program)) continue;
    return b;
  }
  return nullptr;
}

void RpcBinding::EnterAddressTable(int i) {
  RpcConnection *c = &peer_[i];
  // Entered twice, a record would point at itself: the chain would loop.
  if (c->wellKnownConnection_) return;
  unsigned s = WkSlot(c->ip_, port_);
  c->wkNext_ = wellKnownConnections_[s];
  wellKnownConnections_[s] = c;
  c->wellKnownConnection_ = true;
}

void RpcBinding::LeaveAddressTable() {
  // Every entry, whatever the port: an entry left behind is cut from its
  // chain (and the chain with it) when the record is reused.
  for (RpcConnection &c : peer_) {
    if (!c.wellKnownConnection_) continue;
    RpcConnection **pp = &wellKnownConnections_[WkSlot(c.ip_, port_)];
    while (*pp && *pp != &c) pp = &(*pp)->wkNext_;
    if (*pp) *pp = c.wkNext_;
    c.wkNext_ = nullptr;
    c.wellKnownConnection_ = false;
  }
}

void RpcBinding::LeaveTables() {
  LeaveAddressTable();
  for (RpcConnection &c : peer_)
    if (c.sock_ >= 0) RemoveConnectionFromSocketTab(&c);
}

void RpcBinding::ResetForAllocate() {
  serverIdx = 0;
  lowestIp_ = epoch_ = nextConnId_ = 0;
  port_ = listenPort_ = 0;
  ipsConnected_ = 0;
  connectState_ = Disconnect;
  isONC_ = newIpsDropped_ = peerLocal_ = copyClusterName_ = false;
  nextXmitPeer_ = 0;
  numIps_.store(0);
  anon_ = doNotTimeout_ = failAllOnTimeout_ = allowImpersonation_ = secure_ = false;
  natIp_ = nextCallId_ = 0;
  for (RpcConnection &c : peer_) {
    c = RpcConnection();
    c.binding_ = this;
  }
  chead_ = ctail_ = xmitHead_ = xmitTail_ = nullptr;
  nextFree_ = nullptr;
  keyType_ = 1;
  clusterName_.clear();
  hasClusterName_ = false;
  ticketAndKeyToUse_.reset();
  ticketObtained_.reset();
  sessionKey_.reset();
  unusedSessionKey_.reset();
  prevSessionKey_.reset();
  nextSessionKey_.reset();
  renewalEra_ = 0;
  keyNum_ = 0;
  anonCounted_ = false;
  anonPeerIp_ = 0;
  servedHeld_ = 0;
}

RpcBinding *RpcBinding::Allocate() {
  RpcBinding *b = nullptr;
  {
    std::lock_guard<std::mutex> g(bindingAllocMtx);
    if (availList_) {
      b = availList_;
      availList_ = b->nextFree_;
      --availCount_;
    }
    ++activeCount_;
  }
  if (!b) b = new RpcBinding();
  b->ResetForAllocate();
  return b;
}

void RpcBinding::Recycle(RpcBinding *h, RpcBinding *t, int count) {
  std::lock_guard<std::mutex> g(bindingAllocMtx);
  t->nextFree_ = availList_;
  availList_ = h;
  availCount_ += count;
  activeCount_ -= count;
}

namespace {
// REQUIRES: wkBindingMtx held. What a peer address holds against the limits,
// and the process in all: its anonymous bindings and its accepted sockets
// that have no binding yet.
int LoadFor(uint32_t peerIp) {
  auto it = anonPerPeer.find(peerIp);
  return (it == anonPerPeer.end() ? 0 : it->second) + AcceptedSockets::CountFor(peerIp);
}
int LoadTotal() { return anonTotal.load() + AcceptedSockets::Count(); }
}  // namespace

bool RpcBinding::AdmitAnon(RpcBinding *b, uint32_t peerIp, bool overLimits, bool *perPeerFull) {
  auto it = anonPerPeer.find(peerIp);
  int forPeer = it == anonPerPeer.end() ? 0 : it->second;
  if (!overLimits) {
    bool peerFull = LoadFor(peerIp) >= maxAnonPerPeer.load();
    if (peerFull || LoadTotal() >= maxAnonTotal.load()) {
      if (perPeerFull) *perPeerFull = peerFull;
      return false;
    }
  }
  if (b) {
    anonPerPeer[peerIp] = forPeer + 1;
    ++anonTotal;
    b->anonCounted_ = true;
    b->anonPeerIp_ = peerIp;
  }
  return true;
}

void RpcBinding::UncountAnon() {
  if (!anonCounted_) return;
  auto it = anonPerPeer.find(anonPeerIp_);
  if (it != anonPerPeer.end() && --it->second <= 0) anonPerPeer.erase(it);
  --anonTotal;
  anonCounted_ = false;
}

void RpcBinding::MarkActive() { lastActive_ = ++anonActivityClock; }

namespace {
// A served call (or a reply) whose frame waits only for bytes its peer owes:
// its data read is under way, or what nobody reads is being thrown away.
bool WaitsOnlyForPeer(const RpcCallContext *ctx) {
  switch (ctx->state) {
    case RpcCallContext::InitiatedDataRead:
    case RpcCallContext::DataReadStarted:
    case RpcCallContext::ReadingData:
    case RpcCallContext::ConsumeStale:
    case RpcCallContext::ConsumedOneStaleSegment:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool RpcBinding::IdleForEviction() const {
  if (!anon_ || !anonCounted_ || connectState_ == Unusable) return false;
  if (chead_ || xmitHead_) return false;
  RpcServer *srv = Server();
  // Held served calls keep the binding, unless all they wait for is data
  // the peer announced and has not sent: a peer cannot hold its place by
  // never finishing its frames.
  int waitingOnPeer = 0;
  for (int i = 0; i < numIps_.load(); ++i) {
    const RpcConnection &c = peer_[i];
    if (c.xmitQ_ || c.gatherHead_ || c.sendDeferred_) return false;
    const RpcCallContext *ctx = c.sock_ >= 0 && srv ? srv->LookupContext(c.sock_) : nullptr;
    if (ctx && WaitsOnlyForPeer(ctx)) {
      if (ctx->heldBinding == this) ++waitingOnPeer;
      continue;
    }
    if (c.getdataWA_ || c.readDataMode_) return false;
  }
  return servedHeld_.load() == waitingOnPeer;
}

bool RpcBinding::EvictIdleAnon(uint32_t peerIp, bool perPeer) {
  // Every live anonymous binding has a connection with a socket, so the
  // socket table reaches them all; this runs only at a limit.
  RpcBinding *victim = nullptr;
  for (RpcConnection *head : allConnections_)
    for (RpcConnection *c = head; c; c = c->hnext_) {
      RpcBinding *b = c->binding_;
      if (b == victim || (perPeer && b->anonPeerIp_ != peerIp) || !b->IdleForEviction()) continue;
      if (!victim || b->lastActive_ < victim->lastActive_) victim = b;
    }
  if (!victim) return false;
  {
    std::lock_guard<std::mutex> g(wkBindingMtx);
    victim->UncountAnon();
  }
  if (RpcTrace() > 1) {
    uint32_t ip = victim->anonPeerIp_;
    fprintf(stderr, "Closing idle connection from %d.%d.%d.%d to make room for a new one\n", IPQ(ip));
  }
  for (int i = 0; i < victim->numIps_.load(); ++i)
    if (victim->peer_[i].sock_ >= 0) victim->peer_[i].CloseConnection(ECONNRESET);
  if (victim->connectState_ != Unusable) victim->CloseBinding(ECONNRESET);
  return true;
}

bool RpcBinding::EvictForRoom(uint32_t peerIp, bool perPeer, int keepSock) {
  // A socket that has sent nothing whole yet, and has nothing waiting to be
  // read, gives way first, the oldest of them; then the idle binding that
  // was active longest ago. One whose frame is about to be read is not
  // taken: its binding meets the limits in its turn.
  AcceptedSockets::Entry e;
  if (AcceptedSockets::Oldest(peerIp, perPeer, keepSock, &e, &RpcServer::Silent)) {
    if (RpcServer *srv = Server()) {
      srv->GiveUpUnboundSocket(e);
    } else {
      AcceptedSockets::LeaveIfStill(e.sock, e.serial);
    }
    return true;
  }
  return EvictIdleAnon(peerIp, perPeer);
}

bool RpcBinding::AdmitAnonOrEvict(RpcBinding *b, uint32_t peerIp, int sockfd) {
  // Each eviction lowers the count by one, so this ends.
  for (;;) {
    bool perPeerFull = false;
    {
      std::lock_guard<std::mutex> g(wkBindingMtx);
      if (AdmitAnon(b, peerIp, false, &perPeerFull)) return true;
    }
    if (!EvictForRoom(peerIp, perPeerFull, sockfd)) return false;
  }
}

bool RpcBinding::AdmitAccepted(int sock, uint32_t peerIp, uint16_t peerPort, uint16_t localPort, uint64_t nowMs,
                               uint64_t *serial) {
  std::lock_guard<std::mutex> g(wkBindingMtx);
  *serial = AcceptedSockets::Admit(sock, peerIp, peerPort, localPort, nowMs);
  return LoadFor(peerIp) <= maxAnonPerPeer.load() && LoadTotal() <= maxAnonTotal.load();
}

void RpcBinding::MakeRoomForAccepted() {
  for (const AcceptedSockets::Entry &e : AcceptedSockets::TakeOverLimit()) {
    // Each pass gives one socket or binding up, so this ends.
    for (;;) {
      AcceptedSockets::Entry now;
      if (!AcceptedSockets::Lookup(e.sock, &now) || now.serial != e.serial) break;  // bound or closed since
      bool perPeerFull = false;
      {
        std::lock_guard<std::mutex> g(wkBindingMtx);
        perPeerFull = LoadFor(e.peerIp) > maxAnonPerPeer.load();
        if (!perPeerFull && LoadTotal() <= maxAnonTotal.load()) break;
      }
      if (EvictForRoom(e.peerIp, perPeerFull, e.sock)) continue;
      // Nothing gives way: the newcomer is refused.
      if (RpcServer *srv = Server()) srv->GiveUpUnboundSocket(e);
      break;
    }
  }
}

void RpcBinding::SetAnonBindingLimits(int perPeer, int total) {
  if (perPeer > 0) maxAnonPerPeer = perPeer;
  if (total > 0) maxAnonTotal = total;
}

int RpcBinding::AnonBindingCount() { return anonTotal.load(); }

int RpcBinding::AnonBindingCountFor(uint32_t peerIp) {
  std::lock_guard<std::mutex> g(wkBindingMtx);
  auto it = anonPerPeer.find(peerIp);
  return it == anonPerPeer.end() ? 0 : it->second;
}

void RpcBinding::PoolCounts(int *active, int *available) {
  std::lock_guard<std::mutex> g(bindingAllocMtx);
  if (active) *active = activeCount_;
  if (available) *available = availCount_;
}

void RpcBinding::ServedCallReleased() {
  if (--servedHeld_ == 0 && connectState_ == Unusable) anonClosedDirty = true;
}

bool RpcBinding::HoldsNothing() const {
  if (servedHeld_.load() != 0 || chead_ || xmitHead_) return false;
  if (sessionKey_ || unusedSessionKey_ || prevSessionKey_ || nextSessionKey_) return false;
  for (int i = 0; i < numIps_.load(); ++i) {
    const RpcConnection &c = peer_[i];
    if (c.sock_ >= 0 || c.xmitQ_ || c.gatherHead_ || c.getdataWA_ || c.sendDeferred_) return false;
  }
  return true;
}

void RpcBinding::RecycleUnusables(uint64_t tm) {
  if (anonClosedDirty.exchange(false)) {
    // RPC thread, between events: no event of this pass still uses them.
    std::vector<RpcBinding *> done;
    {
      std::lock_guard<std::mutex> g(wkBindingMtx);
      size_t keep = 0;
      for (RpcBinding *b : anonClosed) {
        if (b->HoldsNothing()) {
          done.push_back(b);
          b->UncountAnon();
          b->LeaveTables();
        } else {
          anonClosed[keep++] = b;
        }
      }
      anonClosed.resize(keep);
      if (anonClosed.capacity() > 64 && keep < anonClosed.capacity() / 4) anonClosed.shrink_to_fit();
    }
    for (RpcBinding *b : done) {
      b->nextFree_ = nullptr;
      Recycle(b, b, 1);
    }
  }
  for (;;) {
    RpcBinding *b;
    {
      std::lock_guard<std::mutex> g(wkBindingMtx);
      b = unusableHead_;
      if (!b || !(tm > uint64_t(b->epoch_) + 900)) return;
      unusableHead_ = b->nextFree_;
      if (!unusableHead_) unusableTail_ = nullptr;
      b->LeaveTables();
    }
    b->nextFree_ = nullptr;
    Recycle(b, b, 1);
  }
}

RpcBinding *RpcBinding::GetBindingTo(int count, const uint32_t *ip, uint16_t port, uint16_t listenPort,
                                     uint32_t natIp, bool isAnon, const char *clusterName, int keyType,
                                     bool /*copyClusterName*/, bool isSecure) {
  std::lock_guard<std::mutex> g(wkBindingMtx);
  return GetBindingToLocked(count, ip, port, listenPort, natIp, isAnon, clusterName, keyType, isSecure);
}

RpcBinding *RpcBinding::GetBindingToLocked(int count, const uint32_t *ip, uint16_t port, uint16_t listenPort,
                                           uint32_t natIp, bool isAnon, const char *clusterName, int keyType,
                                           bool isSecure) {
  if (count < 0) count = 0;
  int n = count < MaxIps ? count : MaxIps;
  // A binding made for a peer's incoming connections (anonymous) and one of
  // this process's own are never found for each other: what a peer claims
  // must not put its connection into this process's bindings, nor a
  // connection made by claims under this process's calls.
  RpcBinding *b = nullptr;
  for (int i = 0; i < count && !b; ++i) b = LookupWKBindingOfKind(ip[i], port, natIp, listenPort, isAnon);
  if (b) {
    if (b->anon_ == isAnon && b->numIps_.load() == count && b->keyType_ == keyType &&
        (b->hasClusterName_ || clusterName == nullptr))
      return b;
    b->copyClusterName_ = true;
    b->keyType_ = keyType;
    if (clusterName) {
      b->clusterName_ = clusterName;
      b->hasClusterName_ = true;
    }
    if (!b->ticketAndKeyToUse_ && b->hasClusterName_) b->FetchTicket();
    if (b->numIps_.load() < count) {
      for (int i = 0; i < n && b->numIps_.load() < MaxIps; ++i) {
        if (LookupWKBindingOfKind(ip[i], port, natIp, listenPort, isAnon)) continue;
        int k = b->numIps_.load();
        RpcConnection *c = &b->peer_[k];
        c->ip_ = ip[i];
        c->sock_ = -1;
        c->connectState_ = Disconnect;
        b->EnterAddressTable(k);
        b->numIps_.store(k + 1, std::memory_order_release);  // after the entry is complete
      }
    }
    if (!isAnon) b->anon_ = false;
    return b;
  }
  b = Allocate();
  b->anon_ = isAnon;
  b->port_ = port;
  b->listenPort_ = listenPort;
  b->natIp_ = natIp;
  RpcServer *srv = Server();
  b->peerLocal_ = n > 0 && srv && srv->IsLocalIP(ip[0]);
  b->copyClusterName_ = true;
  b->keyType_ = keyType;
  if (clusterName) {
    b->clusterName_ = clusterName;
    b->hasClusterName_ = true;
    b->secure_ = isSecure || isSecurityEnabled ||
                 Security::GetSecurityInstance()->GetClusterOptions()->IsSecurityEnabled(clusterName);
    b->FetchTicket();
  } else {
    b->secure_ = isSecure || partOfSecureCluster;
  }
  for (int i = 0; i < n; ++i) {
    b->peer_[i].ip_ = ip[i];
    b->EnterAddressTable(i);
  }
  b->numIps_.store(n, std::memory_order_release);
  return b;
}

void RpcBinding::FetchTicket() {
  TicketAndKeyPtr t(new TicketAndKey);
  if (Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ServerKeyType(keyType_), clusterName_.c_str(),
                                                                 t.get()) == 0)
    ticketAndKeyToUse_ = std::move(t);
}

uint32_t RpcBinding::LowestPeerIp() {
  int k = ipsConnected_;
  if (k == 0) return peer_[0].ip_;
  uint32_t low = 0;
  for (int i = 0; i < k && i < MaxIps; ++i) {
    uint32_t a = peer_[i].ip_;
    if (a != 0 && (low == 0 || a < low)) low = a;
  }
  return low;
}

uint64_t RpcBinding::GetPeer() {
  if (lowestIp_ == 0) lowestIp_ = LowestPeerIp();
  return uint64_t(lowestIp_) << 32 | port_;
}

// ---- sockets --------------------------------------------------------------------

void RpcBinding::StartKeepalive(int sock) {
  for (int sz = 262144; sz > 0; sz /= 2)
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz) == 0) break;
  for (int sz = 4194304; sz > 0; sz /= 2)
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz) == 0) break;
  int t = timeoutSeconds_.load();
  if (t >= 100) {
    int on = 1, idle = t / 2, cnt = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) perror("keepalive");
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) perror("keep IDLE");
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) != 0) perror("keep CNT");
  }
}

int RpcBinding::ConnectTo(uint32_t ip, uint16_t port, int *sock, bool dontBlock) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    int e = errno;
    fprintf(stderr, "socket: error %d\n", e);
    return e;
  }
  // The port is then chosen at connect, per destination: a bind to port 0
  // alone would take an ephemeral port for this socket whatever it connects
  // to, and many short connections run out of them ("bind: error 98").
  int noPort = 1;
  setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
  sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
    int e = errno;
    fprintf(stderr, "bind: error %d\n", e);
    close(s);
    return e;
  }
  if (dontBlock) fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  StartKeepalive(s);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  to.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    int e = errno;
    fprintf(stderr, "connect: failed to connect to %d.%d.%d.%d(%d) error: %d\n", IPQ(ip), int(port), e);
    close(s);
    return e;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *sock = s;
  return 0;
}

void RpcBinding::GetPeer(int sock, uint32_t *ip, uint16_t *port) {
  if (!ip || !port) return;
  sockaddr_in a = {};
  socklen_t l = sizeof a;
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&a), &l) != 0) {
    // A peer that resets its connection early causes this.
    int e = errno;
    if (RpcPeerNoteAllowed()) fprintf(stderr, "getpeername: error %d\n", e);
    return;
  }
  *ip = ntohl(a.sin_addr.s_addr);
  *port = ntohs(a.sin_port);
}

uint32_t RpcBinding::GetPeerIp(int sock) {
  uint32_t ip = 0;
  uint16_t port = 0;
  GetPeer(sock, &ip, &port);
  return ip;
}

// ---- socket table (RPC thread) ------------------------------------------------------

void RpcBinding::AddConnectionToSocketTab(RpcConnection *c) {
  unsigned s = unsigned(c->sock_) % BindingTabSize;
  c->hnext_ = allConnections_[s];
  allConnections_[s] = c;
}

void RpcBinding::RemoveConnectionFromSocketTab(RpcConnection *c) {
  if (c->sock_ < 0) return;
  RpcConnection **pp = &allConnections_[unsigned(c->sock_) % BindingTabSize];
  while (*pp && *pp != c) pp = &(*pp)->hnext_;
  if (*pp) *pp = c->hnext_;
  c->hnext_ = nullptr;
}

RpcConnection *RpcBinding::LookupConnection(int sockfd) {
  if (sockfd < 0) return nullptr;
  for (RpcConnection *c = allConnections_[unsigned(sockfd) % BindingTabSize]; c; c = c->hnext_)
    if (c->sock_ == sockfd) return c;
  return nullptr;
}

// ---- connect state machine (RPC thread) -------------------------------------------------

void RpcBinding::StartConnect(RpcWorkArea *wa) {
  int trace = RpcTrace();
  if (anon_) {
    CloseBinding(EADDRNOTAVAIL);
    CallAllCBs(wa, EADDRNOTAVAIL);
    return;
  }
  if (wa->encryptMsg_ && secure_ && !ticketAndKeyToUse_) {
    if (trace)
      fprintf(stderr, "Unable to connect to the peer %d.%d.%d.%d:%d as ticket is not present\n", IPQ(peer_[0].ip_),
              int(port_));
    CloseBinding(20020);
    CallAllCBs(wa, 20020);
    return;
  }
  bool started = false;
  int lastErr = 0;
  int n = numIps_.load(std::memory_order_acquire);
  RpcServer *srv = Server();
  for (int i = 0; i < n; ++i) {
    RpcConnection *c = &peer_[i];
    if (!c->wellKnownConnection_ || c->connectState_ == BlackList) continue;
    if (c->connectState_ != Disconnect && c->connectState_ != Failed) {
      if (c->connectState_ == Connecting) started = true;
      continue;
    }
    int sock = -1;
    int err = ConnectTo(c->ip_, port_, &sock, true);
    if (trace > 2) fprintf(stderr, "Connect to peer %x %d, sock %d, err %d\n", c->ip_, int(port_), sock, err);
    if (err) {
      c->connectState_ = Failed;
      lastErr = err;
      continue;
    }
    c->sock_ = sock;
    c->srcPort_ = listenPort_;
    c->connectState_ = Connecting;
    AddConnectionToSocketTab(c);
    if (srv) srv->AddSocketToConnect(sock, listenPort_);
    started = true;
  }
  if (started) {
    connectState_ = Connecting;
    EnqueueChead(wa);
    return;
  }
  int err = lastErr ? lastErr : ENOTCONN;
  CloseBinding(err);
  CallAllCBs(wa, err);
}

void RpcConnection::NotifyConnected(int err) {
  int trace = RpcTrace();
  if (trace > 4) fprintf(stderr, "NOTIFY CONNECTED, ip %x, port %d, sock %d, err %d\n", ip_, int(binding_->port_), sock_, err);
  int soerr = err;
  socklen_t l = sizeof soerr;
  if (soerr == 0 && getsockopt(sock_, SOL_SOCKET, SO_ERROR, &soerr, &l) != 0) soerr = errno;
  if (soerr != 0) {
    if (trace > 4) fprintf(stderr, "connect failed, ip %x, port %d, sock %d, err %d\n", ip_, int(binding_->port_), sock_, soerr);
    CloseConnection(soerr);
    return;
  }
  RpcBinding *b = binding_;
  myConnId_ = ++b->nextConnId_;
  if (RpcServer *srv = Server()) srv->MarkSocketConnected(sock_, srcPort_);
  if (b->connectState_ == RpcBinding::Connecting) b->epoch_ = ++RpcBindingEpoch;
  if (b->secure_ && b->connectState_ != RpcBinding::Connected) {
    connectState_ = RpcBinding::Authenticating;
    // Connections that complete while the first authenticates wait for it.
    if (b->connectState_ == RpcBinding::Authenticating) return;
    b->connectState_ = RpcBinding::Authenticating;
    b->StartAuthentication(this);
    return;
  }
  connectState_ = RpcBinding::Connected;
  b->SetConnected(this);
}

void RpcBinding::SetConnected(RpcConnection *conn) {
  if (connectState_ == Unusable) return;
  ++ipsConnected_;
  bool was = connectState_ == Connected;
  connectState_ = Connected;
  if (!was) {
    if (epoch_ < 2) epoch_ = ++RpcBindingEpoch;
    newIpsDropped_ = false;
  }
  ProcessConnected(conn);
}

namespace {
void ConnectionEventCB(void *arg, int) {
  ConnectionWA *cw = static_cast<ConnectionWA *>(arg);
  RpcBinding *b = cw->binding;
  RpcConnection *conn = cw->conn;
  bool current = b->epoch_ == cw->epoch;
  connectionSlab->Free(cw);
  if (!current) return;
  RpcWorkArea *w = b->chead_;
  b->chead_ = b->ctail_ = nullptr;
  while (w) {
    RpcWorkArea *nx = w->next_;
    w->next_ = nullptr;
    if (w->isReply_) {
      b->XmitOnAnyConnection(w, false);
    } else {
      b->ConnectToPeer(w);
    }
    w = nx;
  }
  if (b->xmitHead_ && conn->connectState_ == RpcBinding::Connected && !conn->xmitQ_) {
    RpcWorkArea *x = b->xmitHead_;
    b->RemoveFromList(&b->xmitHead_, &b->xmitTail_, x);
    if (RpcTrace()) {
      RpcPrintTimeStamp();
      fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d pkt %p\n", IPQ(conn->ip_), int(b->port_), static_cast<void *>(x));
    }
    conn->StartXmit(x);
  }
}
}  // namespace

void RpcBinding::RpcSlabInit() {
  if (connectionSlab) return;
  SecureServer::SlabInit();
  connectionSlab = new Slab<ConnectionWA>("RpcConnectionWA");
  AuthenticationSlabInit();
  ScratchSpaceSlabInit();
}

namespace {
std::atomic<Slab<RpcWorkArea> *> workAreaSlab{nullptr};
std::mutex workAreaSlabMtx;
}  // namespace

void RpcBinding::QsrvSlabInit() {
  if (workAreaSlab.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(workAreaSlabMtx);
  if (!workAreaSlab.load()) workAreaSlab.store(new Slab<RpcWorkArea>("RpcWorkArea"), std::memory_order_release);
}

void RpcBinding::ProcessConnected(RpcConnection *conn) {
  RpcSlabInit();
  ConnectionWA *cw = connectionSlab->Alloc();
  cw->binding = this;
  cw->conn = conn;
  cw->epoch = epoch_;
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, ConnectionEventCB, cw, 0, 0, &cw->gwa);
}

void RpcBinding::MarkAuthenticated() {
  for (int i = 0; i < numIps_.load(); ++i)
    if (peer_[i].connectState_ == Authenticating) {
      peer_[i].connectState_ = Connected;
      SetConnected(&peer_[i]);
    }
}

void RpcConnection::MarkAuthenticated() {
  // Only this connection has proved the session: the binding's other
  // connections that are still authenticating each prove it themselves.
  if (connectState_ != RpcBinding::Authenticating) return;
  connectState_ = RpcBinding::Connected;
  binding_->SetConnected(this);
}

void RpcConnection::ClearReadDataMode() {
  readDataMode_ = false;
  callContext_ = nullptr;
}

namespace {
std::atomic<RpcBinding::ConnectionsGoneHook> connectionsGoneHook{nullptr};
}  // namespace

void RpcBinding::SetConnectionsGoneHook(ConnectionsGoneHook hook) { connectionsGoneHook.store(hook); }

void RpcConnection::CloseConnection(int err, bool lockTaken) {
  RpcBinding *b = binding_;
  const bool wasConnected = connectState_ == RpcBinding::Connected;
  RpcWorkArea *dataWA = nullptr;
  if (readDataMode_) {
    readDataMode_ = false;
    dataWA = getdataWA_;
  } else if (getdataWA_) {
    fprintf(stderr, "*********Not readdatamode, but waiting for getdata\n");
    dataWA = getdataWA_;
  }
  getdataWA_ = nullptr;
  callContext_ = nullptr;
  if (connectState_ == RpcBinding::Connected) --b->ipsConnected_;
  connectState_ = RpcBinding::Disconnect;
  writeNotifyEnabled_ = readNotifyDisabled_ = corked_ = sentRequest_ = knowPeerId_ = false;
  sequence_ = lastSeenSequence_ = 0;
  myConnId_ = peerConnId_ = 0;
  ticket_.reset();
  allowImpersonation_ = false;
  if (RpcTrace() > 1) fprintf(stderr, "Closing conn %x, anon %d ipsConn %d\n", ip_, int(b->anon_), b->ipsConnected_.load());
  if (sock_ >= 0) {
    int s = sock_;
    RpcBinding::RemoveConnectionFromSocketTab(this);
    sock_ = -1;
    if (RpcServer *srv = Server()) {
      srv->RemoveContextForSocket(s);
      srv->RemoveSocketFromListen(s);
    } else {
      close(s);
    }
  }
  // The frame being sent and those gathered behind it. Each request goes
  // back to the head of the binding's queue, so the last goes first and the
  // queue keeps their order. A reply belongs to this connection (its caller
  // takes it nowhere else): it fails with the connection, as do the replies
  // waiting for it.
  std::vector<RpcWorkArea *> onConn;
  if (xmitQ_) onConn.push_back(xmitQ_);
  xmitQ_ = nullptr;
  while (RpcWorkArea *g = PopGathered()) onConn.push_back(g);
  while (RpcWorkArea *r = replyHead_) {
    TakeWaiting(r);
    onConn.push_back(r);
  }
  for (size_t i = onConn.size(); i-- > 0;) {
    RpcWorkArea *w = onConn[i];
    if (w->isReply_) {
      RpcBinding::CallAllCBs(w, err);
    } else if (w->responseReceived_) {
      RpcBinding::CallAllCBs(w, w->err);
    } else if (w->isAuthRequest_) {
      // Its record goes back to the pool with the completion: it must not
      // stay linked in the calls table.
      RpcBinding::RemoveFromCallsTab(w);
      RpcBinding::CallAllCBs(w, err);
    } else {
      // Send it again from its first byte, formatted anew for the
      // connection that takes it (it stays in the calls table).
      w->state_ = RpcWorkArea::WaitingToXmit;
      w->FreeFrameBuffers();
      w->firsttimeXmit_ = true;
      b->XmitOnAnyConnection(w, true);
    }
  }
  if (b->connectState_ != RpcBinding::Unusable && b->ipsConnected_ == 0) {
    bool connecting = false, authenticating = false;
    for (int i = 0; i < b->numIps_.load(); ++i) {
      if (b->peer_[i].connectState_ == RpcBinding::Connecting) connecting = true;
      if (b->peer_[i].connectState_ == RpcBinding::Authenticating) authenticating = true;
    }
    // A connection that is still authenticating may hold the session just
    // handed out (answering side): a connection that closes before proving
    // anything does not take the session with it.
    if (!authenticating) b->DeInit();
    if (connecting) {
      b->connectState_ = RpcBinding::Connecting;
      // Frames waiting for an idle connection go back, in order, to the
      // front of the connect queue as new transmissions.
      RpcWorkArea *h = b->xmitHead_, *t = b->xmitTail_;
      b->xmitHead_ = b->xmitTail_ = nullptr;
      if (h) {
        for (RpcWorkArea *w = h; w; w = w->next_)
          if (!w->isReply_) RpcBinding::RemoveFromCallsTab(w);
        t->next_ = b->chead_;
        b->chead_ = h;
        if (!b->ctail_) b->ctail_ = t;
      }
    } else if (authenticating) {
      b->connectState_ = RpcBinding::Authenticating;
    } else {
      b->connectState_ = RpcBinding::Failed;
      b->CloseBinding(err, lockTaken);
    }
  }
  // A reply completes a call only on the connection its request went out
  // on: the calls waiting on this one can no longer be answered, though
  // another connection of the binding stays up. They fail with its error.
  b->FailCallsInTab(err, this);
  if (dataWA) RpcBinding::CallAllCBs(dataWA, err);
  if (wasConnected && b->ipsConnected_ == 0)
    if (RpcBinding::ConnectionsGoneHook hook = connectionsGoneHook.load()) hook(b);
}

void RpcBinding::DeInit() {
  ticketObtained_.reset();
  nextSessionKey_.reset();
  keyNum_ = 0;
  ParkSessionKeys();
}

void RpcBinding::CloseBinding(int err, bool lockTaken) {
  if (connectState_ == Unusable) return;
  if (RpcTrace()) fprintf(stderr, "Closing binding, e:%d\n", int(epoch_));
  epoch_ = 1;
  connectState_ = err ? Failed : Disconnect;
  if (anon_) SetUnusable(lockTaken);
  RpcWorkArea *w = xmitHead_;
  xmitHead_ = xmitTail_ = nullptr;
  while (w) {
    RpcWorkArea *nx = w->next_;
    w->next_ = nullptr;
    if (!w->isReply_) RemoveFromCallsTab(w);
    CallAllCBs(w, err);
    w = nx;
  }
  w = chead_;
  chead_ = ctail_ = nullptr;
  while (w) {
    RpcWorkArea *nx = w->next_;
    w->next_ = nullptr;
    CallAllCBs(w, err);
    w = nx;
  }
  FailCallsInTab(err, nullptr);
  if (connectState_ == Failed) connectState_ = Disconnect;
}

void RpcBinding::SetUnusable(bool lockTaken) {
  // Under the table lock from the first change on: whoever finds the binding
  // in the table under the lock finds it usable, and it leaves the table
  // before anyone can see it unusable (and later recycled).
  std::unique_lock<std::mutex> g(wkBindingMtx, std::defer_lock);
  if (!lockTaken) g.lock();
  if (connectState_ == Unusable) return;
  connectState_ = Unusable;
  epoch_ = uint32_t(WallSeconds());
  LeaveAddressTable();
  nextFree_ = nullptr;
  if (anon_) {
    // A peer's binding goes back as soon as nothing refers to it, so that
    // short connections do not pile up for 900 s each.
    anonClosed.push_back(this);
    anonClosedDirty = true;
    return;
  }
  if (unusableTail_) {
    unusableTail_->nextFree_ = this;
  } else {
    unusableHead_ = this;
  }
  unusableTail_ = this;
}

void RpcBinding::CloseAllConnections(int err) {
  if (RpcTrace())
    fprintf(stderr, "Closing all connections of %d.%d.%d.%d:%d with err %d\n", IPQ(LowestPeerIp()), int(port_), err);
  for (int i = 0; i < numIps_.load(); ++i) peer_[i].CloseConnection(err);
}

// ---- incoming connections (RPC thread) ------------------------------------------------

RpcConnection *RpcBinding::CreateAnon(int sockfd, uint32_t ip, uint16_t listenPort, bool isONC, bool overLimits) {
  // The binding counts for the socket from here on.
  AcceptedSockets::Leave(sockfd);
  RpcBinding *b = Allocate();
  bool admitted = true;
  if (overLimits) {
    std::lock_guard<std::mutex> g(wkBindingMtx);
    AdmitAnon(b, ip, true);
  } else {
    admitted = AdmitAnonOrEvict(b, ip, sockfd);
  }
  if (!admitted) {
    b->nextFree_ = nullptr;
    Recycle(b, b, 1);
    return nullptr;
  }
  b->anon_ = true;
  b->MarkActive();
  b->epoch_ = ++RpcBindingEpoch;
  RpcServer *srv = Server();
  b->peerLocal_ = srv && srv->IsLocalIP(ip);
  b->listenPort_ = listenPort;
  b->secure_ = isONC ? false : partOfSecureCluster;
  RpcConnection *c = &b->peer_[0];
  c->ip_ = ip;
  c->sock_ = sockfd;
  c->srcPort_ = listenPort;
  c->myConnId_ = ++b->nextConnId_;
  b->numIps_.store(1);
  AddConnectionToSocketTab(c);
  if (b->secure_) {
    c->connectState_ = Authenticating;
    b->connectState_ = Authenticating;
  } else {
    c->connectState_ = Connected;
    b->connectState_ = Connected;
    b->ipsConnected_ = 1;
  }
  return c;
}

RpcConnection *RpcBinding::FindExistingOrCreateAnon(const RpcHeader &hdr, int sockfd, uint16_t listenPort,
                                                    int keyType) {
  uint32_t peerIp = GetPeerIp(sockfd);
  if ((peerIp >> 24) == 127) return CreateAnon(sockfd, peerIp, listenPort, false);
  // The binding (new or joined) counts for the socket from here on.
  AcceptedSockets::Leave(sockfd);
  int count = hdr.ipaddr_size();
  uint32_t ips[MaxIps];
  int n = 0;
  bool advertised = false;
  for (int i = 0; i < count; ++i)
    if (hdr.ipaddr(i) == peerIp) advertised = true;
  uint32_t natIp = 0, connIp = peerIp;
  if (advertised) {
    for (int i = 0; i < count && n < MaxIps; ++i) ips[n++] = hdr.ipaddr(i);
  } else if (count > 1) {
    if (RpcPeerNoteAllowed())
      fprintf(stderr, "Connection %d came on %d.%d.%d.%d. But, peer %d.%d.%d.%d:%d did not advertise this ip\n", sockfd,
            IPQ(peerIp), IPQ(hdr.ipaddr(0)), int(hdr.port()));
    return nullptr;
  } else {
    ips[n++] = hdr.ipaddr(0);
    natIp = peerIp;
    connIp = hdr.ipaddr(0);
  }
  RpcBinding *b = nullptr;
  RpcConnection *c = nullptr;
  for (;;) {
    // Finding the binding, reading its address count and appending an entry
    // happen under one hold of the table lock. Only an anonymous binding (of
    // the peer's own earlier connections) is found this way.
    bool perPeerFull = false;
    std::unique_lock<std::mutex> g(wkBindingMtx);
    bool known = false;
    for (int i = 0; i < n && !known; ++i)
      known = LookupWKBindingOfKind(ips[i], uint16_t(hdr.port()), natIp, listenPort, true) != nullptr;
    // Counted by the address the connection really came from. At a limit an
    // idle binding gives its place (closed outside the lock), then again.
    if (!known && !AdmitAnon(nullptr, peerIp, false, &perPeerFull)) {
      g.unlock();
      if (!EvictForRoom(peerIp, perPeerFull, sockfd)) return nullptr;
      continue;
    }
    b = GetBindingToLocked(n, ips, uint16_t(hdr.port()), listenPort, natIp, true, nullptr, keyType, false);
    if (!b->anonCounted_) AdmitAnon(b, peerIp, true);
    int k = b->numIps_.load();
    for (int i = 0; i < k && !c; ++i) {
      RpcConnection *e = &b->peer_[i];
      if (e->ip_ == connIp && (e->connectState_ == Disconnect || e->connectState_ == Failed) && e->sock_ < 0) c = e;
    }
    if (!c && k < MaxIps) {
      c = &b->peer_[k];
      *c = RpcConnection();
      c->binding_ = b;
      c->ip_ = connIp;
      b->numIps_.store(k + 1, std::memory_order_release);
    }
    break;
  }
  if (!c) {
    b->newIpsDropped_ = true;
    return nullptr;
  }
  c->sock_ = sockfd;
  c->srcPort_ = listenPort;
  c->myConnId_ = ++b->nextConnId_;
  AddConnectionToSocketTab(c);
  b->MarkActive();
  if (b->secure_) {
    // It joined by what it claims: nothing goes out on it, and nothing it
    // sends counts for the binding, until it has proved the session (its
    // first frame under the session key, or the session key with its ticket).
    c->connectState_ = Authenticating;
    if (b->connectState_ != Connected) b->connectState_ = Authenticating;
  } else {
    c->connectState_ = Connected;
    b->SetConnected(c);
  }
  return c;
}

RpcConnection *RpcBinding::GiveOwnBinding(RpcConnection *c) {
  RpcBinding *old = c->binding_;
  int s = c->sock_;
  uint16_t srcPort = c->srcPort_;
  uint32_t ip = GetPeerIp(s);
  if (ip == 0) ip = c->ip_;
  bool knowPeerId = c->knowPeerId_;
  uint32_t peerConnId = c->peerConnId_;
  uint64_t lastSeen = c->lastSeenSequence_;
  // The socket leaves the old record first, so that closing the record
  // neither closes the socket nor drops the frame being read on it.
  RemoveConnectionFromSocketTab(c);
  c->sock_ = -1;
  c->CloseConnection(ECONNRESET);
  RpcConnection *nc = CreateAnon(s, ip, srcPort, false, true);
  RpcBinding *b = nc->binding_;
  b->keyType_ = old->keyType_;
  if (b->secure_ != old->secure_) {
    b->secure_ = old->secure_;
    b->ipsConnected_ = b->secure_ ? 0 : 1;
    nc->connectState_ = b->secure_ ? Authenticating : Connected;
    b->connectState_ = nc->connectState_;
  }
  nc->knowPeerId_ = knowPeerId;
  nc->peerConnId_ = peerConnId;
  nc->lastSeenSequence_ = lastSeen;
  if (RpcServer *srv = Server())
    if (RpcCallContext *ctx = srv->LookupContext(s))
      if (ctx->conn == c) ctx->conn = nc;
  return nc;
}

RpcBinding *RpcBinding::GetLocalBindingTo(RpcProgram *prog) {
  RpcBinding *b = Allocate();
  b->connectState_ = Program;
  b->lowestIp_ = uint32_t(prog->CpuQ(0));
  b->doNotTimeout_ = true;
  b->allowImpersonation_ = true;
  b->peerLocal_ = true;
  b->epoch_ = ++RpcBindingEpoch;
  return b;
}

// ---- refused authentication (RPC thread) ---------------------------------------------------

namespace {
// A reject of kind 3 that closes its unauthenticated connection once sent.
struct RejectThenCloseWA {
  RpcWorkArea wa;
  RpcConnection *conn = nullptr;
  uint32_t bindingEpoch = 0;
  uint32_t connId = 0;
};

void RejectSentThenClose(void *arg, int) {
  RejectThenCloseWA *r = static_cast<RejectThenCloseWA *>(arg);
  r->wa.FreeFrameBuffers();
  RpcConnection *c = r->conn;
  // Still the connection the refused frame came on, and still unproved.
  if (c->sock_ >= 0 && c->binding_->epoch_ == r->bindingEpoch && c->myConnId_ == r->connId &&
      c->connectState_ == RpcBinding::Authenticating)
    c->CloseConnection(ECONNABORTED);
  delete r;
}
}  // namespace

void RpcBinding::RejectAuthentication(RpcCallContext *context) {
  RpcConnection *c = context->conn;
  if (!secure_ || !c || c->binding_ != this || c->connectState_ != Authenticating) {
    RejectCall(context, 3, false);
    return;
  }
  RejectThenCloseWA *r = new RejectThenCloseWA();
  r->conn = c;
  r->bindingEpoch = epoch_;
  r->connId = context->myConnId;
  r->wa.encryptMsg_ = false;
  r->wa.hasRawMsg = false;
  // Completes on a posted callback (queue 1 never completes inline).
  SendReplyInternal(context, 1, 3, nullptr, -1, nullptr, 0, nullptr, RejectSentThenClose, r, &r->wa);
}

// ---- administration (queue 1) ----------------------------------------------------------

namespace {

void RemoveConnCB(void *arg, int) {
  RpcWorkArea *wa = static_cast<RpcWorkArea *>(arg);
  uint32_t host = wa->hostIp;
  int result = ENOENT;
  std::vector<RpcConnection *> victims;
  {
    std::lock_guard<std::mutex> g(RpcBinding::wkBindingMtx);
    for (RpcConnection *head : wellKnownConnections_)
      for (RpcConnection *c = head; c; c = c->wkNext_)
        if (c->ip_ == host) victims.push_back(c);
    if (!victims.empty()) result = 0;
    for (RpcConnection *head : allConnections_)
      for (RpcConnection *c = head; c; c = c->hnext_)
        if (c->ip_ == host) {
          result = 0;
          bool seen = false;
          for (RpcConnection *v : victims) seen |= v == c;
          if (!seen) victims.push_back(c);
        }
  }
  // Closing may fail calls and re-enter the tables, so it runs unlocked.
  for (RpcConnection *c : victims) {
    c->CloseConnection(ECONNREFUSED);
    c->connectState_ = RpcBinding::BlackList;
  }
  RpcBinding::CallAllCBs(wa, result);
}

void AddInfo(QueryBindingsResponse *resp, RpcConnection *c) {
  RpcConnectionInfo *ci = resp->add_connections();
  RpcBinding *b = c->binding_;
  ci->set_binding(uint64_t(reinterpret_cast<uintptr_t>(b)));
  ci->set_ip(int32_t(c->ip_));
  ci->set_port(b->port_);
  ci->set_sock(c->sock_);
  ci->set_state(c->connectState_);
  ci->set_wkconnection(c->wellKnownConnection_);
  ci->set_anon(b->anon_);
  ci->set_onc(b->isONC_);
  ci->set_writenotifyenabled(c->writeNotifyEnabled_);
  ci->set_readnotifydisabled(c->readNotifyDisabled_);
}

void AddBindingOrConn(QueryBindingsResponse *resp, RpcConnection *c, uint32_t host) {
  if (host == 0) {
    AddInfo(resp, c);
    return;
  }
  if (c->ip_ != host) return;
  RpcBinding *b = c->binding_;
  for (int i = 0; i < b->numIps_.load(); ++i) AddInfo(resp, &b->peer_[i]);
}

void QueryBindingsCB(void *arg, int) {
  RpcWorkArea *wa = static_cast<RpcWorkArea *>(arg);
  {
    std::lock_guard<std::mutex> g(RpcBinding::wkBindingMtx);
    for (RpcConnection *head : wellKnownConnections_)
      for (RpcConnection *c = head; c; c = c->wkNext_) AddBindingOrConn(wa->queryBindingsMsg, c, wa->hostIp);
    for (RpcConnection *head : allConnections_)
      for (RpcConnection *c = head; c; c = c->hnext_)
        if (c->binding_->anon_ || !c->wellKnownConnection_) AddBindingOrConn(wa->queryBindingsMsg, c, wa->hostIp);
  }
  RpcBinding::CallAllCBs(wa, 0);
}

}  // namespace

void RpcBinding::CloseBlacklistedConnections() {
  Security *sec = Security::GetSecurityInstance();
  std::vector<RpcConnection *> victims;
  for (RpcConnection *head : allConnections_)
    for (RpcConnection *c = head; c; c = c->hnext_)
    {
      // A connection answers for its own ticket first, else the binding's.
      const Ticket *t = c->ticket_ ? c->ticket_.get() : c->binding_->ticketObtained_.get();
      if (t && sec->IsTicketBlacklisted(t)) victims.push_back(c);
    }
  for (RpcConnection *c : victims) {
    RpcBinding *b = c->binding_;
    if (RpcTrace() > 1) {
      uint64_t peer = b->GetPeer();
      uint32_t ip = uint32_t(peer >> 32);
      fprintf(stderr, "Closing connection to %d.%d.%d.%d:%d for uid %u because the ticket is blacklisted\n", IPQ(ip),
              int(peer & 0xffff),
              c->ticket_ ? c->ticket_->usercreds().uid()
                         : (b->ticketObtained_ ? b->ticketObtained_->usercreds().uid() : 0u));
    }
    c->CloseConnection(ECONNABORTED);
  }
}

void RpcBinding::BlacklistAndClose(BlacklistWA *wa) {
  Security::GetSecurityInstance()->UpdateBlacklistedAe(wa->uids, wa->blacklistTimes, wa->numUids,
                                                       wa->reinitBlacklist);
  CloseBlacklistedConnections();
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQid(wa->srcCpuQid), wa->cb, wa->cbarg, 0, 0, &wa->gwa);
}

void RpcBinding::BlacklistUsersAndCloseConnections(uint32_t *uids, uint64_t *blacklistTimes, int numUids,
                                                   bool reinitBlacklist, CallbackFunc *cb, void *cbarg,
                                                   BlacklistWA *wa) {
  wa->uids = uids;
  wa->blacklistTimes = blacklistTimes;
  wa->numUids = numUids;
  wa->reinitBlacklist = reinitBlacklist;
  wa->cb = cb;
  wa->cbarg = cbarg;
  g_Dispatch.SaveCpuQidAndExecuteAt(
      GlobalDispatch::CpuQ_Rpc, &wa->srcCpuQid, [](void *arg, int) { BlacklistAndClose(static_cast<BlacklistWA *>(arg)); },
      wa, 0, 0, &wa->gwa);
}

void RpcBinding::BlacklistUsersAndCloseConnections(const uint32_t *uids, const uint64_t *blacklistTimes, int numUids,
                                                   bool reinitBlacklist) {
  if (numUids < 0) numUids = 0;
  BlacklistWA *wa = new BlacklistWA();
  wa->uids = new uint32_t[size_t(numUids) + 1];
  wa->blacklistTimes = new uint64_t[size_t(numUids) + 1];
  for (int i = 0; i < numUids; ++i) {
    wa->uids[i] = uids[i];
    wa->blacklistTimes[i] = blacklistTimes[i];
  }
  wa->numUids = numUids;
  wa->reinitBlacklist = reinitBlacklist;
  wa->cb = [](void *arg, int err) {
    BlacklistWA *w = static_cast<BlacklistWA *>(arg);
    if (err) fprintf(stderr, "Error %d during blacklisting and closing connections", err);
    delete[] w->uids;
    delete[] w->blacklistTimes;
    delete w;
  };
  wa->cbarg = wa;
  // Completes on queue 1 (this thread's queue may be served by nobody).
  wa->srcCpuQid = GlobalDispatch::CpuQ_Rpc;
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc,
                       [](void *arg, int) { BlacklistAndClose(static_cast<BlacklistWA *>(arg)); }, wa, 0, 0, &wa->gwa);
}

void RpcBinding::RemoveFromBlacklist(const uint32_t *uids, int numUids) {
  struct RemoveWA {
    GlobalDispatchWA gwa = {};
    std::vector<uint32_t> uids;
  };
  RemoveWA *r = new RemoveWA();
  if (numUids > 0) r->uids.assign(uids, uids + numUids);
  g_Dispatch.ExecuteAt(
      GlobalDispatch::CpuQ_Rpc,
      [](void *arg, int) {
        RemoveWA *w = static_cast<RemoveWA *>(arg);
        Security::GetSecurityInstance()->RemoveBlacklistedAe(w->uids.data(), int(w->uids.size()));
        delete w;
      },
      r, 0, 0, &r->gwa);
}

void RpcBinding::RemoveConnFromBinding(uint32_t host, CallbackFunc *cb, void *cbarg, RpcWorkArea *rpcWA) {
  rpcWA->hostIp = host;
  rpcWA->doneCB_ = cb;
  rpcWA->cbarg_ = cbarg;
  g_Dispatch.SaveCpuQidAndExecuteAt(GlobalDispatch::CpuQ_Rpc, &rpcWA->srcCpuQid_, RemoveConnCB, rpcWA, 0, 0,
                                    &rpcWA->globalWA);
}

void RpcBinding::QueryBindings(QueryBindingsResponse *resp, uint32_t host, CallbackFunc *cb, void *cbarg,
                               RpcWorkArea *rpcWA) {
  rpcWA->hostIp = host;
  rpcWA->queryBindingsMsg = resp;
  rpcWA->doneCB_ = cb;
  rpcWA->cbarg_ = cbarg;
  g_Dispatch.SaveCpuQidAndExecuteAt(GlobalDispatch::CpuQ_Rpc, &rpcWA->srcCpuQid_, QueryBindingsCB, rpcWA, 0, 0,
                                    &rpcWA->globalWA);
}

bool RpcPeerNoteAllowed() {
  // Whatever the trace level: any process that reaches the admin program
  // can raise it, and a peer must not be able to flood stderr even then.
  static std::mutex mu;
  static uint64_t windowStartMs = 0;
  static int notes = 0;
  uint64_t now = Clock::Get().MonotonicMs();
  std::lock_guard<std::mutex> g(mu);
  if (notes == 0 || now - windowStartMs >= 60000) {
    windowStartMs = now;
    notes = 0;
  }
  return notes++ < kPeerNotesPerMinute;
}

void RpcPrintTimeStamp() {
  timeval tv;
  GlobalDispatch::CurrentTimeMillis(&tv);
  time_t t = tv.tv_sec;
  struct tm lt;
  localtime_r(&t, &lt);
  fprintf(stderr, "%04u-%02u-%02u %02u:%02u:%02u,%04lu ", unsigned(lt.tm_year + 1900), unsigned(lt.tm_mon + 1),
          unsigned(lt.tm_mday), unsigned(lt.tm_hour), unsigned(lt.tm_min), unsigned(lt.tm_sec),
          static_cast<unsigned long>(tv.tv_usec / 100));
}

}  // namespace fs
}  // namespace quor
