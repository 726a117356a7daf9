// The RPC thread's epoll loop, the accept thread, the listen sockets, the
// wake-up event and the socket registrations.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fs/common/clock.h"
#include "fs/rpc/rpcaccepted.h"
#include "fs/rpc/rpcserver.h"

namespace quor {
namespace fs {

namespace {
inline uint64_t UserData(int sock, uint16_t srcPort) { return uint64_t(srcPort) << 48 | uint32_t(sock); }

// Errors accept reports for the one connection it took (which is then gone).
bool ConnectionOnlyError(int e) {
  switch (e) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kListenEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP;

// Adds an accepted socket to `epollFd` for edge-triggered reads, non-blocking
// and without Nagle; `what` prefixes an epoll_ctl failure (the socket then
// stays out of the set). A socket that cannot be made non-blocking is closed
// instead: -1.
int AddAcceptedSocket(int epollFd, int sock, uint16_t srcPort, const char *what) {
  if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) != 0) {
    fprintf(stderr, "error, O_NONBLOCK failed, %d\n", errno);
    AcceptedSockets::Leave(sock);
    close(sock);
    return -1;
  }
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLET | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
  ev.data.u64 = UserData(sock, srcPort);
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, sock, &ev) != 0) perror(what);
  return 0;
}
}  // namespace

void RpcServer::ModSocket(int sock, uint32_t events, uint16_t srcPort, const char *what) {
  epoll_event ev = {};
  ev.events = events | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
  ev.data.u64 = UserData(sock, srcPort);
  if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, sock, &ev) != 0) perror(what);
}

int RpcServer::AddSocketToListen(int sock) {
  if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) != 0) {
    int e = errno;
    fprintf(stderr, "error, O_NONBLOCK failed, %d\n", e);
    close(sock);
    return -e;
  }
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
  ev.data.u64 = uint32_t(sock);
  if (trace() > 4) fprintf(stderr, "epoll-ctl-add pollin for listen %d\n", sock);
  if (epoll_ctl(epollAcceptFd_, EPOLL_CTL_ADD, sock, &ev) != 0) perror("epoll-ctl-add pollin for listen");
  return 0;
}

int RpcServer::AddSocketForReadEvents(int epollFd, int sock, uint16_t srcPort) {
  return AddAcceptedSocket(epollFd, sock, srcPort, "epoll-ctl-add pollin for listen");
}

int RpcServer::AddOncSocketToListen(int sock) {
  return AddAcceptedSocket(epollFd_, sock, portONC_.load(), "epoll-ctl-add pollin for ONC listen");
}

void RpcServer::ListenOnUdpSocket(int sock) {
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
  ev.data.u64 = uint32_t(sock);
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, sock, &ev) != 0) perror("epoll-ctl-add pollin for RpcServer::ListenOnUdpSocket");
}

void RpcServer::SetOtherListenFd(int fd, FdListenCallback *cb) {
  if (otherListenFd_ >= 0 && otherListenFd_ != fd) {
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, otherListenFd_, nullptr);
  }
  otherListenFd_ = fd;
  fdListenCallback_ = cb;
  ListenOnUdpSocket(fd);
}

void RpcServer::AddSocketToRead(int, uint16_t) {}

void RpcServer::RemoveSocketFromRead(int, uint16_t) {}

void RpcServer::AddSocketToConnect(int sock, uint16_t srcPort) {
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
  ev.data.u64 = UserData(sock, srcPort);
  if (trace() > 4) fprintf(stderr, "epoll-ctl-add pollout for connect %d\n", sock);
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, sock, &ev) != 0) perror("epoll-ctl-add pollout for connect");
}

int RpcServer::MarkSocketConnected(int sock, uint16_t srcPort) {
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLET | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
  ev.data.u64 = UserData(sock, srcPort);
  if (trace() > 4) fprintf(stderr, "epoll-ctl-mod pollin markconnected %d\n", sock);
  int r = epoll_ctl(epollFd_, EPOLL_CTL_MOD, sock, &ev);
  if (r != 0) perror("epoll-ctl-mod pollin markconnected");
  return r;
}

void RpcServer::AddSocketToWrite(int sock, bool keepRead, uint16_t srcPort) {
  if (trace() > 4) fprintf(stderr, "epoll-ctl-mod pollin/out addwrite %d\n", sock);
  ModSocket(sock, EPOLLOUT | EPOLLET | (keepRead ? uint32_t(EPOLLIN) : 0u), srcPort, "epoll-ctl-mod pollin/out addwrite");
}

void RpcServer::RemoveSocketFromWrite(int sock, bool keepRead, uint16_t srcPort) {
  if (trace() > 4) fprintf(stderr, "epoll-ctl-mod pollin rmwrite %d\n", sock);
  ModSocket(sock, EPOLLET | (keepRead ? uint32_t(EPOLLIN) : 0u), srcPort, "epoll-ctl-mod pollin rmwrite");
}

void RpcServer::ResumeReadNotify(int sock, bool keepWrite, uint16_t srcPort) {
  ModSocket(sock, EPOLLIN | EPOLLET | (keepWrite ? uint32_t(EPOLLOUT) : 0u), srcPort, "epoll-ctl-mod pollin/out resume-read-notify");
}

void RpcServer::StopReadNotify(int sock, bool keepWrite, uint16_t srcPort) {
  if (trace() > 4) fprintf(stderr, "stop-read-notify %d\n", sock);
  ModSocket(sock, keepWrite ? uint32_t(EPOLLOUT | EPOLLET) : 0u, srcPort, "epoll-ctl-mod pollin/out stop-read-notify");
}

void RpcServer::RemoveSocketFromListen(int sock) {
  if (trace() > 4) fprintf(stderr, "Removed socket from listen %d\n", sock);
  close(sock);
}

int RpcServer::IsListenSocket(int s) {
  for (int i = 0; i < numPorts_; ++i)
    if (socks_[i] == s) return i;
  return -1;
}

int RpcServer::Listen(uint16_t port, bool isONC, int portIdx) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    int e = errno;
    fprintf(stderr, "socket: error %d\n", e);
    return -e;
  }
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    int e = errno;
    fprintf(stderr, "bind: error %d\n", e);
    close(s);
    return -e;
  }
  if (port == 0) {
    socklen_t l = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) != 0) {
      int e = errno;
      fprintf(stderr, "getsockname: error %d\n", e);
      close(s);
      return -e;
    }
    port = ntohs(a.sin_port);
  }
  if (listen(s, 3000) != 0) {
    int e = errno;
    fprintf(stderr, "listen: error %d\n", e);
    close(s);
    return -e;
  }
  // Socket and port are stored once the socket listens (a slot never names
  // a socket that failed to), and before the accept thread can see it.
  bool setListenPort = false;
  if (isONC) {
    sockONC_.store(s);
    portONC_.store(port, std::memory_order_release);
  } else {
    socks_[portIdx] = s;
    ports_[portIdx] = port;
    uint32_t zero = 0;
    setListenPort = ListenPort.compare_exchange_strong(zero, port);
  }
  int r = AddSocketToListen(s);
  if (r < 0) {
    // The socket is closed: its slot must not keep the number.
    if (isONC) {
      sockONC_.store(-1);
    } else {
      socks_[portIdx] = -1;
      uint32_t mine = port;
      if (setListenPort) ListenPort.compare_exchange_strong(mine, 0);
    }
    return r;
  }
  return port;
}

void RpcServer::ListenAgain(int ls) {
  int idx = IsListenSocket(ls);
  bool wasONC = ls == sockONC_.load();
  // Out of its slot before it is closed: the number may be given to a
  // connection at once, which must never be taken for a listen socket.
  if (idx >= 0) socks_[idx] = -1;
  if (wasONC) sockONC_.store(-1);
  close(ls);
  if (idx >= 0) {
    uint16_t port = ports_[idx];
    int r = Listen(port, false, idx);
    if (r < 0) fprintf(stderr, "Listening again on port %d failed with %d: the port is closed\n", int(port), -r);
  }
  if (wasONC) {
    uint16_t port = portONC_.load();
    int r = Listen(port, true, 0);
    if (r < 0) fprintf(stderr, "Listening again on ONC port %d failed with %d: the port is closed\n", int(port), -r);
  }
}

int RpcServer::ListenOn(uint16_t port, bool isWellKnownServer) {
  if (numPorts_ >= MaxPorts) return -E2BIG;
  if (trace())
    for (uint32_t a : ip_) {
      if (!a) break;
      fprintf(stderr, "Using IP %d.%d.%d.%d:%d\n", int(a >> 24), int((a >> 16) & 0xff), int((a >> 8) & 0xff),
              int(a & 0xff), int(port));
    }
  int r = Listen(port, false, numPorts_);
  if (r <= 0) return r;
  ++numPorts_;
  int n = 0;
  while (n < 5 && ip_[n]) ++n;
  if (n > 0) {
    RpcBinding *self = RpcBinding::GetBindingTo(n, ip_, isWellKnownServer ? uint16_t(r) : port, uint16_t(r), 0, false,
                                                nullptr, 1, false, false);
    self->doNotTimeout_ = true;
    self->allowImpersonation_ = true;
    self->connectState_ = RpcBinding::Local;
  }
  return r;
}

void RpcServer::AcceptNewConnection(int sock, uint16_t srcPort, const uint32_t *acceptSubnetPrefix,
                                    const uint8_t *acceptSubnetShift, int n) {
  uint16_t onc = portONC_.load(std::memory_order_acquire);
  bool isONC = onc != 0 && srcPort == onc;
  uint32_t peer = 0;
  uint16_t peerPort = 0;
  RpcBinding::GetPeer(sock, &peer, &peerPort);
  if (isONC && n > 0 && acceptSubnetPrefix[0] != 0 &&
      !IpInGivenSubnets(peer, acceptSubnetPrefix, acceptSubnetShift, n)) {
    if (trace()) fprintf(stderr, "Closing ONC request from unmatched ip %x\n", peer);
    close(sock);
    return;
  }
  // Counted against its peer from now on, before the RPC thread can see it.
  uint64_t serial = 0;
  bool fits = RpcBinding::AdmitAccepted(sock, peer, peerPort, srcPort, Clock::Get().MonotonicMs(), &serial);
  int r = isONC ? AddOncSocketToListen(sock) : AddSocketForReadEvents(epollFd_, sock, srcPort);
  if (r != 0) return;  // closed, and out of the table
  // From here the RPC thread may close it: this thread touches it no more.
  AcceptedSockets::MarkWatched(sock, serial);
  if (!fits && AcceptedSockets::QueueOverLimit(sock, serial))
    PostToRpcThread([](void *, int) { RpcBinding::MakeRoomForAccepted(); }, nullptr);
}

// ---- accept filters -------------------------------------------------------------------

void RpcServer::InitWhiteList(const char *subnetStr) {
  // Loopback peers are always taken.
  std::string list = std::string("127.0.0.0/8,") + (subnetStr ? subnetStr : "");
  uint32_t *prefix = new uint32_t[WhiteListMax]();
  uint8_t *shift = new uint8_t[WhiteListMax]();
  ExtractSubnets(list.c_str(), prefix, shift, WhiteListMax);
  std::lock_guard<std::mutex> g(filterMtx_);
  delete[] whitelistPrefix_;
  delete[] whitelistShift_;
  whitelistPrefix_ = prefix;
  whitelistShift_ = shift;
  whitelistLen_ = WhiteListMax;
}

bool RpcServer::InWhiteList(uint32_t ip) {
  std::lock_guard<std::mutex> g(filterMtx_);
  if (whitelistLen_ == 0) return true;
  return IpInGivenSubnets(ip, whitelistPrefix_, whitelistShift_, whitelistLen_);
}

void RpcServer::AcceptONCRequestsOnlyFrom(const char *subnetStr, CallbackFunc *cb, void *cbarg, RpcWorkArea *) {
  uint32_t prefix[MaxSubnets] = {};
  uint8_t shift[MaxSubnets] = {};
  ExtractSubnets(subnetStr ? subnetStr : "127.0.0.1/8", prefix, shift, MaxSubnets);
  {
    std::lock_guard<std::mutex> g(filterMtx_);
    memcpy(acceptSubnetPrefix_, prefix, sizeof prefix);
    memcpy(acceptSubnetShift_, shift, sizeof shift);
    for (std::atomic<bool> &changed : acceptSubnetChanged_) changed.store(true);
  }
  if (cb) cb(cbarg, 0);
}

void RpcServer::TakeOverAcceptSubnets(int loop, LoopFilters *mine) {
  if (!acceptSubnetChanged_[loop].load()) return;
  std::lock_guard<std::mutex> g(filterMtx_);
  acceptSubnetChanged_[loop].store(false);
  memcpy(mine->acceptSubnetPrefix, acceptSubnetPrefix_, sizeof acceptSubnetPrefix_);
  memcpy(mine->acceptSubnetShift, acceptSubnetShift_, sizeof acceptSubnetShift_);
}

void RpcServer::AcceptOn(int ls, int loop, LoopFilters *mine) {
  int idx = IsListenSocket(ls);
  bool isONC = ls == sockONC_.load();
  uint16_t srcPort = isONC ? portONC_.load() : idx >= 0 ? ports_[idx].load() : uint16_t(0);
  for (;;) {
    // A change made before this accept applies to it.
    TakeOverAcceptSubnets(loop, mine);
    sockaddr_in a = {};
    socklen_t l = sizeof a;
    int ns = accept4(ls, reinterpret_cast<sockaddr *>(&a), &l, SOCK_CLOEXEC);
    if (ns < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (RpcPeerNoteAllowed()) fprintf(stderr, "Accept error %d\n", e);
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // The connection stays queued and the listen socket readable:
        // it is not watched until the RPC thread has made room.
        WaitForDescriptors(ls, loop == RpcLoop ? epollFd_ : epollAcceptFd_);
        break;
      }
      // An error of that one connection, which it took off the queue: the
      // next one is taken. Any other error ends this turn.
      if (ConnectionOnlyError(e)) continue;
      break;
    }
    uint32_t peer = ntohl(a.sin_addr.s_addr);
    if (!isONC && !InWhiteList(peer)) {
      if (trace())
        fprintf(stderr, "Not in white-list, rejecting %u.%u.%u.%u\n", peer >> 24, (peer >> 16) & 0xff,
                (peer >> 8) & 0xff, peer & 0xff);
      close(ns);
      continue;
    }
    if (trace()) fprintf(stderr, "Accept on %d: newsock %d\n", ls, ns);
    RpcBinding::StartKeepalive(ns);
    AcceptNewConnection(ns, srcPort, mine->acceptSubnetPrefix, mine->acceptSubnetShift, MaxSubnets);
  }
}

// ---- out of descriptors -----------------------------------------------------------------

namespace {
struct ShedJob {
  GlobalDispatchWA gwa = {};
  int ls = -1;
  int epfd = -1;
};
}  // namespace

void RpcServer::WaitForDescriptors(int ls, int epfd) {
  epoll_event ev = {};
  ev.events = 0;  // only errors are still reported
  ev.data.u64 = uint32_t(ls);
  if (epoll_ctl(epfd, EPOLL_CTL_MOD, ls, &ev) != 0) return;  // not watched there: nothing would spin
  ShedJob *j = new ShedJob();
  j->ls = ls;
  j->epfd = epfd;
  PostToRpcThread(
      [](void *a, int) {
        ShedJob *job = static_cast<ShedJob *>(a);
        if (RpcServer *srv = Server()) srv->ShedForDescriptors(job->ls, job->epfd, job);
      },
      j);
}

void RpcServer::ShedForDescriptors(int ls, int epfd, void *job) {
  ShedJob *j = static_cast<ShedJob *>(job);
  bool room = false;
  AcceptedSockets::Entry e;
  if (AcceptedSockets::Oldest(0, false, -1, &e, &RpcServer::Silent)) {
    // The connection that has been silent longest without a whole frame goes.
    GiveUpUnboundSocket(e);
    room = true;
  } else if (reserveFd_ >= 0) {
    // Nothing to give up: the descriptor kept for this takes the waiting
    // connection off the queue, which refuses it.
    close(reserveFd_);
    reserveFd_ = -1;
    int ns = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (ns >= 0) close(ns);
    reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    room = true;
  }
  if (room) {
    if (IsListenSocket(ls) >= 0 || ls == sockONC_.load()) {
      epoll_event ev = {};
      ev.events = kListenEvents;
      ev.data.u64 = uint32_t(ls);
      epoll_ctl(epfd, EPOLL_CTL_MOD, ls, &ev);
    }
    delete j;
    return;
  }
  // Neither: look again at the next second, never at once.
  g_Dispatch.AddTimed(
      1000,
      [](void *a, int) {
        ShedJob *job = static_cast<ShedJob *>(a);
        if (RpcServer *srv = Server()) srv->ShedForDescriptors(job->ls, job->epfd, job);
      },
      j, 0, 0, &j->gwa);
}

// ---- waking the RPC thread -------------------------------------------------------------

void RpcServer::PokeHook() {
  if (RpcServer *s = Server()) s->Poke();
}

void RpcServer::Poke() {
  // One eventfd write per wake-up of the loop: the flag stays set until the
  // loop has seen the wake-up. The exchange alone decides who writes, so no
  // poster waits for another's system call and the loop never waits for a
  // poster.
  if (poked_.load()) return;
  if (poked_.exchange(true)) return;
  stats_.pokes++;
  uint64_t one = 1;
  ssize_t w;
  do {
    w = write(wakeFd_, &one, sizeof one);
  } while (w < 0 && errno == EINTR);
  // No wake-up went out (no eventfd): let the next poke try again; the
  // loop's timer still finds the posted work meanwhile.
  if (w != ssize_t(sizeof one)) poked_.store(false);
}

// ---- deferred sends -------------------------------------------------------------------

bool RpcServer::DeferSend(RpcConnection *conn) {
  // The thread test first: deferSends_ is the RPC thread's own.
  if (!OnRpcThread() || !deferSends_) return false;
  if (!conn->sendDeferred_) {
    conn->sendDeferred_ = true;
    deferredSends_.push_back(conn);
  }
  return true;
}

void RpcServer::FlushDeferredSends() {
  // Completions that run while flushing send at once: nothing joins the list.
  deferSends_ = false;
  for (RpcConnection *c : deferredSends_) {
    c->sendDeferred_ = false;
    // A connection closed meanwhile has given its frame back; one waiting
    // for buffer space resumes on its write event.
    if (c->xmitQ_ && c->sock_ >= 0 && !c->writeNotifyEnabled_) c->SendOne();
  }
  deferredSends_.clear();
}

// ---- the loops ------------------------------------------------------------------------

void RpcServer::Run(bool) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  GlobalDispatch::SetRpcWake(PokeHook);
  if (separateRpcThread_) {
    if (pthread_create(&mytid_, nullptr, Thread, this) != 0) {
      perror("RPC thread");
      return;
    }
    g_Dispatch.Dispatch(true);
    return;
  }
  mytid_ = pthread_self();
  Thread(this);
}

void *RpcServer::Thread(void *server) {
  RpcServer *s = static_cast<RpcServer *>(server);
  if (separateAcceptThread_) pthread_create(&s->acceptTid_, nullptr, AcceptThread, s);
  s->Runner();
  return nullptr;
}

void *RpcServer::AcceptThread(void *server) {
  static_cast<RpcServer *>(server)->AcceptRequests();
  return nullptr;
}

void RpcServer::Runner() {
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
  RpcBinding::RpcSlabInit();
  RpcBinding::StartCallTimer();
  epoll_event events[MaxEvents];
  uint64_t lastSec = 0;
  LoopFilters mine;
  for (;;) {
    TakeOverAcceptSubnets(RpcLoop, &mine);
    deferSends_ = true;
    bool more = g_Dispatch.Dispatch(false);
    FlushDeferredSends();
    // A completion run by the flush may have posted to this queue.
    if (!more && g_Dispatch.HasLocalWork()) more = true;
    int timeoutMs = -1;
    if (more) {
      timeoutMs = 0;
    } else {
      timeval sleepTv, now;
      if (g_Dispatch.TimeTillFirstEvent(&sleepTv, &now)) {
        timeoutMs = int(sleepTv.tv_sec * 1000 + sleepTv.tv_usec / 1000) + 10;
        lastSec = uint64_t(now.tv_sec);
      }
    }
    RpcBinding::RecycleUnusables(lastSec);
    int n = epoll_wait(epollFd_, events, MaxEvents, timeoutMs);
    closedSinceWait_.clear();
    g_Dispatch.MarkInDispatch();
    deferSends_ = true;
    if (n < 0) {
      int e = errno;
      if (e != EINTR || trace() > 2) fprintf(stderr, "*** epoll failed %d, error %d %s\n", n, e, strerror(e));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t ud = events[i].data.u64;
      if (ud == 0) continue;
      int sock = int(uint32_t(ud));
      // Closed while this batch was handled: the event is stale, and the
      // number may name another descriptor (of any thread) by now.
      if (ClosedSinceWait(sock)) continue;
      if (sock == wakeFd_) {
        // Cleared before the next dispatch pass, which sees every post made
        // before this point; a later post pokes again.
        poked_.store(false);
        continue;
      }
      uint16_t srcPort = uint16_t(ud >> 48);
      uint32_t ev = events[i].events;
      if (sock == otherListenFd_ && fdListenCallback_) {
        bool forget = (ev & EPOLLIN) && fdListenCallback_(sock) != 0;
        if (forget || (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP))) {
          // Forgotten before it is closed: the number may come back as a
          // connection's.
          otherListenFd_ = -1;
          fdListenCallback_ = nullptr;
          close(sock);
        }
        continue;
      }
      if ((ev & EPOLLIN) && !(ev & (EPOLLERR | EPOLLHUP)) &&
          (sock == sockONC_.load() || IsListenSocket(sock) >= 0)) {
        AcceptOn(sock, RpcLoop, &mine);
        continue;
      }
      uint16_t onc = portONC_.load();
      int isONC = onc != 0 && srcPort == onc;
      RpcConnection *conn = RpcBinding::LookupConnection(sock);
      if (conn && conn->connectState_ == RpcBinding::Connecting) {
        // The connect finished (or failed): settle it before reading.
        conn->NotifyReadyToWrite(0);
        conn = RpcBinding::LookupConnection(sock);
        if (!conn) continue;
      }
      if (ev & EPOLLIN) {
        // Read what is there first: a peer that sends and then hangs up
        // still has its last frames handled.
        if (trace() > 1) fprintf(stderr, "Data: sock %d, isONC %d\n", sock, isONC);
        MarkReadable(sock);
        if (DataArrived(sock, srcPort) < 0) continue;
        conn = RpcBinding::LookupConnection(sock);
      }
      if (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        if (trace() > 2)
          fprintf(stderr, "Pollerr: sock %d, event %x, epoll: err %x, hup %x, rdhup %x, out %x, in %x\n", sock, ev,
                  ev & EPOLLERR, ev & EPOLLHUP, ev & EPOLLRDHUP, ev & EPOLLOUT, ev & EPOLLIN);
        if (conn && conn->connectState_ == RpcBinding::Connecting) {
          conn->NotifyReadyToWrite(0);  // reads the connect error
          continue;
        }
        if (RpcCallContext *ctx = LookupContext(sock)) {
          // Data still waiting for its reader stays readable until asked
          // for; the reader then reads on to the hang-up.
          if (ctx->state == RpcCallContext::WaitingForDataRead && !(ev & (EPOLLERR | EPOLLHUP))) {
            ReadBufferFor(sock)->hungUp = true;
            continue;
          }
        }
        RemoveContextForSocket(sock);
        if (conn) {
          conn->CloseConnection(ECONNRESET);
        } else {
          DropReadBuffer(sock);
          close(sock);
        }
        continue;
      }
      if (ev & EPOLLOUT) {
        if (trace() > 1) fprintf(stderr, "Pollout: sock %d, isONC %d\n", sock, isONC);
        if (conn) {
          conn->NotifyReadyToWrite(0);
        } else {
          if (trace() > 2) fprintf(stderr, "No binding found for sock %d\n", sock);
          RemoveContextForSocket(sock);
          close(sock);
        }
      }
    }
  }
}

void RpcServer::AcceptRequests() {
  epoll_event events[MaxEvents];
  LoopFilters mine;
  for (;;) {
    TakeOverAcceptSubnets(AcceptLoop, &mine);
    int n = epoll_wait(epollAcceptFd_, events, MaxEvents, -1);
    if (n < 0) {
      if (errno != EINTR) fprintf(stderr, "*** epoll on accept thread failed %d, error %d %s\n", n, errno, strerror(errno));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      int ls = int(uint32_t(events[i].data.u64));
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        if (trace() > 2) fprintf(stderr, "Pollerr: sock %d, err %x\n", ls, events[i].events);
        ListenAgain(ls);
        continue;
      }
      if (events[i].events & EPOLLOUT) {
        if (trace() > 1) fprintf(stderr, "Pollout: sock %d, isONC %d\n", ls, int(ls == sockONC_.load()));
      }
      if (!(events[i].events & EPOLLIN)) continue;
      AcceptOn(ls, AcceptLoop, &mine);
    }
  }
}

}  // namespace fs
}  // namespace quor
