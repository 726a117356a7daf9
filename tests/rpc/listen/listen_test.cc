// The RPC server's listen side: the accept white-list (over loopback and the
// host's own address), the binding to the process itself that ListenOn
// makes as the admin program lists it, the socket registrations' texts, a
// listen socket that cannot be opened again after an error, and the pools
// the server and its thread make (work areas, keys, scratch space).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcauth.h"
#include "fs/rpc/rpcscratch.h"
#include "fs/rpc/rpcthr.h"
#include "fs/rpc/secureserver.h"
#include "fs/server/common/slab.h"
#include "tests/support/echoprogram.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/stdio.h"

namespace quor {
namespace fs {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kEcho = 4914;

using testsupport::ConnectTcp;
using testsupport::HostAddress;
using testsupport::IpText;
using testsupport::WriteFully;
using Bytes = std::vector<uint8_t>;

// The running layer's first port; the echo program is exported once.
uint16_t Layer() {
  static uint16_t port = [] {
    int p = RpcThr::Initialize(0, nullptr, 0);
    Server()->ExportProgram(new testsupport::EchoProgram(kEcho), GlobalDispatch::CpuQ_Rpc);
    return uint16_t(p > 0 ? p : 0);
  }();
  return port;
}

int Ask(uint32_t from, uint32_t to, uint16_t port) { return testsupport::AskEcho(from, to, port, kEcho); }

TEST(AcceptWhiteList, PeersOutsideItAreClosedAndLoopbackIsAlwaysTaken) {
  uint16_t port = Layer();
  ASSERT_GT(port, 0);
  uint32_t host = HostAddress();
  struct Case {
    std::string list;
    uint32_t from;
    bool served;
  };
  // An address next to the host's: a white-list without the host.
  std::string other = host ? IpText(host ^ 1) + "/32" : "10.250.0.1/32";
  std::vector<Case> cases = {{other, kLoopback, true}};
  if (host) {
    cases.push_back({other, host, false});
    cases.push_back({IpText(host) + "/32", host, true});
    cases.push_back({IpText(host & 0xffffff00u) + "/24," + other, host, true});
    cases.push_back({IpText(host) + "/32", kLoopback, true});
  }
  int oldTrace = Server()->trace();
  Server()->SetTrace(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list + " from " + IpText(c.from));
    Server()->InitWhiteList(c.list.c_str());
    int got = -1;
    std::string text = testsupport::CapturedStderr([&] { got = Ask(c.from, c.from, port); });
    EXPECT_EQ(got, c.served ? 1 : 0);
    std::string note = "Not in white-list, rejecting " + IpText(c.from) + "\n";
    EXPECT_EQ(text.find(note) != std::string::npos, !c.served) << text;
  }
  Server()->SetTrace(oldTrace);
  // The host stays served for whatever runs next in this process.
  if (host) Server()->InitWhiteList((IpText(host) + "/32").c_str());
}

// The admin program's listing (procedure 2) of this process, asked over
// loopback on a raw connection.
QueryBindingsResponse Listing(uint16_t port) {
  QueryBindingsResponse r;
  int fd = ConnectTcp(kLoopback, port);
  if (fd < 0) return r;
  std::string m = QueryBindingsRequest().SerializeAsString();
  testsupport::RawFrame f;
  if (WriteFully(fd, testsupport::PlainFrame(testsupport::RequestHeader(RpcAdminServerProgramId, QueryBindingProc, 1, 5),
                                             Bytes(m.begin(), m.end()))) &&
      testsupport::ReadPlainFrame(fd, &f))
    r.ParseFromArray(f.msg.data(), int(f.msg.size()));
  close(fd);
  return r;
}

TEST(ListenOn, TheBindingToItselfCarriesTheRequestedPortUnlessWellKnown) {
  uint16_t first = Layer();
  ASSERT_GT(first, 0);
  // A second port, well known: its binding carries the port it got.
  int wk = testsupport::RunOnRpcThread([] { return Server()->ListenOn(0, true); });
  ASSERT_GT(wk, 0);
  std::set<uint32_t> local;
  for (int i = 0; i < 5 && Server()->LocalIps()[i]; ++i) local.insert(Server()->LocalIps()[i]);
  QueryBindingsResponse list = Listing(first);
  ASSERT_EQ(list.status(), 0);
  // The non-anonymous bindings over every local address, by port.
  std::map<uint64_t, std::set<uint32_t>> ipsOf;
  std::map<uint64_t, int> portOf;
  for (const RpcConnectionInfo &c : list.connections()) {
    if (c.anon()) continue;
    ipsOf[c.binding()].insert(uint32_t(c.ip()));
    portOf[c.binding()] = c.port();
  }
  std::multiset<int> selfPorts;
  for (const auto &b : ipsOf)
    if (b.second == local) selfPorts.insert(portOf[b.first]);
  // The layer started on port 0 (not well known): its own binding says 0.
  EXPECT_EQ(selfPorts.count(0), 1u);
  EXPECT_EQ(selfPorts.count(wk), 1u);
  EXPECT_EQ(selfPorts.count(first), 0u);
  // Up to 4 ports; a fifth is refused with E2BIG and opens nothing.
  while (testsupport::RunOnRpcThread([] { return Server()->ListenOn(0, false); }) > 0) {
  }
  EXPECT_EQ(testsupport::RunOnRpcThread([] { return Server()->ListenOn(0, false); }), -E2BIG);
}

TEST(SocketRegistrations, FailuresPrintTheirTexts) {
  ASSERT_GT(Layer(), 0);
  struct Case {
    const char *name;
    void (*reg)(int sock);
    std::string text;
  };
  const std::vector<Case> cases = {
      {"udp socket", [](int s) { Server()->ListenOnUdpSocket(s); },
       "epoll-ctl-add pollin for RpcServer::ListenOnUdpSocket: "},
      {"ONC connection", [](int s) { Server()->AddOncSocketToListen(s); }, "error, O_NONBLOCK failed, 9\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = testsupport::CapturedStderr([&] { c.reg(-1); });
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
  // A listen socket that cannot be made non-blocking is refused, and Listen
  // with it: the error comes back, not success.
  int r = 0;
  std::string text0 = testsupport::CapturedStderr([&] { r = Server()->AddSocketToListen(-1); });
  EXPECT_EQ(r, -EBADF);
  EXPECT_NE(text0.find("error, O_NONBLOCK failed, 9\n"), std::string::npos) << text0;
  // A socket that can be added goes in without a word; the read pair
  // changes nothing.
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  std::string text = testsupport::CapturedStderr([&] {
    testsupport::RunOnRpcThread([udp] {
      Server()->ListenOnUdpSocket(udp);
      Server()->RemoveSocketFromRead(udp, 0);
      Server()->AddSocketToRead(udp, 0);
    });
  });
  EXPECT_EQ(text.find("epoll-ctl"), std::string::npos) << text;
  close(udp);
}

// This process's listening TCP socket on `port`, or -1.
int ListenSocketOf(uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t l = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l) != 0 || !listening) continue;
    sockaddr_in a = {};
    l = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

// Whether the text written to standard error (captured into a file at
// descriptor 2) holds `what` within 20 s; reading it takes no descriptor.
bool StderrShows(const std::string &what) {
  for (int i = 0; i < 20000; ++i) {
    char buf[65536];
    ssize_t n = pread(2, buf, sizeof buf, 0);
    if (n > 0 && std::string(buf, size_t(n)).find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ListenAgain, AFailedReopenIsReportedAndEmptiesItsSlot) {
  uint16_t first = Layer();
  ASSERT_GT(first, 0);
  // A listen port of its own, or (all four are open) another than the first.
  int port = testsupport::RunOnRpcThread([] { return Server()->ListenOn(0, false); });
  for (int fd = 0; port == -E2BIG && fd < 1024; ++fd) {
    sockaddr_in a = {};
    socklen_t l = sizeof a;
    if (testsupport::RunOnRpcThread([fd] { return Server()->IsListenSocket(fd); }) > 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) == 0)
      port = ntohs(a.sin_port);
  }
  ASSERT_GT(port, 0) << "no listen port to spare";
  const int ls = ListenSocketOf(uint16_t(port));
  ASSERT_GE(ls, 0);
  ASSERT_GT(testsupport::RunOnRpcThread([ls] { return Server()->IsListenSocket(ls); }), 0);
  // Every descriptor below the listen socket's is taken and none may be
  // made above it: once the accept thread has closed it after the error,
  // opening the new listen socket fails with EMFILE.
  std::vector<int> held;
  bool shown = false;
  rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string text = testsupport::CapturedStderr([&] {
    for (;;) {
      int d = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (d < 0) break;
      if (d > ls) {
        close(d);
        break;
      }
      held.push_back(d);
    }
    rlimit low = saved;
    low.rlim_cur = rlim_t(ls);
    setrlimit(RLIMIT_NOFILE, &low);
    shutdown(ls, SHUT_RDWR);  // an error event on the listen socket
    shown = StderrShows("socket: error 24\n");
    setrlimit(RLIMIT_NOFILE, &saved);
  });
  ASSERT_TRUE(shown) << text;
  EXPECT_NE(text.find("Listening again on port " + std::to_string(port) + " failed with 24"), std::string::npos)
      << text;
  EXPECT_EQ(testsupport::RunOnRpcThread([ls] { return Server()->IsListenSocket(ls); }), -1);
  // The next connection is given the closed listen socket's number: it is
  // read and answered like any other. (Descriptors freed meanwhile below
  // that number are taken again first.)
  for (;;) {
    int d = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (d < 0 || d >= ls) {
      if (d >= 0) close(d);
      break;
    }
    held.push_back(d);
  }
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(c, ls);
  int client = fcntl(c, F_DUPFD_CLOEXEC, ls + 1);
  close(c);
  ASSERT_GT(client, ls);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kLoopback);
  to.sin_port = htons(first);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  const Bytes msg = {4, 5, 6};
  ASSERT_TRUE(WriteFully(client, testsupport::PlainFrame(testsupport::RequestHeader(kEcho, 1, 1, 3), msg)));
  testsupport::RawFrame f;
  bool answered = testsupport::ReadPlainFrame(client, &f) && f.msg == msg;
  // The server's end is the listen socket's old number.
  sockaddr_in mine = {}, itsPeer = {};
  socklen_t l1 = sizeof mine, l2 = sizeof itsPeer;
  getsockname(client, reinterpret_cast<sockaddr *>(&mine), &l1);
  bool sameNumber = getpeername(ls, reinterpret_cast<sockaddr *>(&itsPeer), &l2) == 0 &&
                    itsPeer.sin_port == mine.sin_port;
  close(client);
  for (int d : held) close(d);
  ASSERT_TRUE(sameNumber) << "the accepted connection did not get the old number";
  EXPECT_TRUE(answered);
}

// What the other listen socket's callback saw: each call reads one byte,
// notes its thread and socket, and returns `result`.
struct OtherFdCalls {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  std::vector<pthread_t> threads;
  std::vector<int> fds;
  std::atomic<int> result{0};
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return calls >= n; });
  }
};
OtherFdCalls otherFdCalls;

int OnOtherFdReadable(int fd) {
  char c;
  if (read(fd, &c, 1) != 1) return 0;
  std::lock_guard<std::mutex> g(otherFdCalls.m);
  ++otherFdCalls.calls;
  otherFdCalls.threads.push_back(pthread_self());
  otherFdCalls.fds.push_back(fd);
  otherFdCalls.cv.notify_all();
  return otherFdCalls.result.load();
}

TEST(OtherListenSocket, ItsCallbackRunsOnTheRpcThreadWhileReadableUntilItSaysDone) {
  ASSERT_GT(Layer(), 0);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  const pthread_t rpcThread = testsupport::RunOnRpcThread([] { return pthread_self(); });
  testsupport::RunOnRpcThread([&p] { Server()->SetOtherListenFd(p[0], OnOtherFdReadable); });
  ASSERT_EQ(write(p[1], "ab", 2), 2);
  // Level-triggered: called again while a byte is left.
  ASSERT_TRUE(otherFdCalls.WaitFor(2));
  otherFdCalls.result.store(1);
  ASSERT_EQ(write(p[1], "c", 1), 1);
  ASSERT_TRUE(otherFdCalls.WaitFor(3));
  // Forgotten and closed at once: the writer sees no reader any more.
  testsupport::SyncWithRpcThread();
  errno = 0;
  EXPECT_EQ(write(p[1], "d", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
  std::lock_guard<std::mutex> g(otherFdCalls.m);
  EXPECT_EQ(otherFdCalls.calls, 3);
  for (size_t i = 0; i < otherFdCalls.fds.size(); ++i) {
    EXPECT_EQ(otherFdCalls.fds[i], p[0]);
    EXPECT_TRUE(pthread_equal(otherFdCalls.threads[i], rpcThread));
  }
}

// The pools registered under queue `qid` with `name`.
int PoolsNamed(unsigned qid, const char *name) {
  int n = 0;
  for (BaseSlab *s = BaseSlab::SlabHead(qid); s; s = s->Next()) n += strcmp(s->ObjName(), name) == 0;
  return n;
}
int PoolsNamedAnywhere(const char *name) {
  int n = 0;
  for (unsigned q = 0; q < unsigned(BaseSlab::NumQueues); ++q) n += PoolsNamed(q, name);
  return n;
}

TEST(RpcPools, TheServerMakesItsWorkAreaPoolOnce) {
  ASSERT_GT(Layer(), 0);
  EXPECT_EQ(testsupport::RunOnRpcThread([] { return PoolsNamedAnywhere("RpcWorkArea"); }), 1);
  testsupport::RunOnRpcThread([] { RpcBinding::QsrvSlabInit(); });
  EXPECT_EQ(testsupport::RunOnRpcThread([] { return PoolsNamedAnywhere("RpcWorkArea"); }), 1);
}

// The pool registered under queue `qid` with `name`, or null.
BaseSlab *PoolNamed(unsigned qid, const char *name) {
  for (BaseSlab *s = BaseSlab::SlabHead(qid); s; s = s->Next())
    if (strcmp(s->ObjName(), name) == 0) return s;
  return nullptr;
}

TEST(RpcPools, TheRpcThreadMakesItsPoolsAtItsStart) {
  // Nothing here authenticates, parks a key or answers a challenge: the
  // pools are there because the RPC thread made them when it started.
  ASSERT_GT(Layer(), 0);
  struct Pool {
    const char *name;
    size_t size;  // 0: the record's type is the transport's own
  };
  const Pool pools[] = {
      {"RpcConnectionWA", 0},
      {"AuthenticationWA", sizeof(AuthenticationWA)},
      {"ScratchSpace", sizeof(ScratchSpace)},
      {"SessionKeyHolder", sizeof(SessionKeyHolder)},
      {"SecureServerWA", sizeof(SecureServerWA)},
  };
  for (const Pool &p : pools) {
    SCOPED_TRACE(p.name);
    struct Seen {
      int onRpcQueue = 0, anywhere = 0, objSize = 0, maxFree = 0;
    };
    Seen s = testsupport::RunOnRpcThread([&p] {
      Seen x;
      x.onRpcQueue = PoolsNamed(GlobalDispatch::CpuQ_Rpc, p.name);
      x.anywhere = PoolsNamedAnywhere(p.name);
      if (BaseSlab *b = PoolNamed(GlobalDispatch::CpuQ_Rpc, p.name)) {
        x.objSize = b->ObjSize();
        x.maxFree = b->MaxFreeCount();
      }
      return x;
    });
    EXPECT_EQ(s.onRpcQueue, 1);
    EXPECT_EQ(s.anywhere, 1);
    if (p.size) {
      EXPECT_EQ(s.objSize, int(p.size));
    }
    ASSERT_GT(s.objSize, 0);
    EXPECT_EQ(s.maxFree, BaseSlab::DefaultMaxFreeSize / s.objSize);
  }
  // Asked again, the RPC thread makes nothing more.
  testsupport::RunOnRpcThread([] { RpcBinding::RpcSlabInit(); });
  for (const Pool &p : pools)
    EXPECT_EQ(testsupport::RunOnRpcThread([&p] { return PoolsNamedAnywhere(p.name); }), 1) << p.name;
}

TEST(RpcPools, ParkedSessionKeysTakeAndGiveBackHolderRecords) {
  ASSERT_GT(Layer(), 0);
  struct Counts {
    int active = -1, avail = -1;
  };
  struct Result {
    bool pool = false;
    Counts before, parked, kept, retired, parkedAgain, retiredAgain;
    bool keysMoved = false, nothingParked = false;
  };
  Result r = testsupport::RunOnRpcThread([] {
    Result x;
    BaseSlab *pool = PoolNamed(GlobalDispatch::CpuQ_Rpc, "SessionKeyHolder");
    if (!pool) return x;
    x.pool = true;
    auto counts = [pool] { return Counts{pool->ActiveCount(), pool->AvailCount()}; };
    // A binding nothing answers for; only its keys matter here.
    uint32_t ip = 0x0a7f2101;
    RpcBinding *b = RpcBinding::GetBindingTo(1, &ip, 9, uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey,
                                             false, false);
    auto giveKeys = [b] {
      b->sessionKey_.reset(new Key());
      b->sessionKey_->set_key(std::string(32, 's'));
      b->prevSessionKey_.reset(new Key());
      b->prevSessionKey_->set_key(std::string(32, 'p'));
    };
    // Parked in the timer's clock: from now on it counts the ticks.
    x.before = counts();
    giveKeys();
    uint64_t era = RpcBinding::RpcStartEra();
    b->DeInit();
    x.parked = counts();
    x.keysMoved = !b->sessionKey_ && !b->prevSessionKey_ && !b->unusedSessionKey_;
    // 900 ticks on, the keys are still kept; one more and they go.
    RpcBinding::FreeParkedSessionKeys(era + 900);
    x.kept = counts();
    RpcBinding::FreeParkedSessionKeys(era + 901);
    x.retired = counts();
    // A binding without keys parks nothing; the next one with keys reuses
    // the record given back.
    b->DeInit();
    x.nothingParked = pool->ActiveCount() == x.retired.active;
    giveKeys();
    b->DeInit();
    x.parkedAgain = counts();
    RpcBinding::FreeParkedSessionKeys(RpcBinding::RpcStartEra() + 901);
    x.retiredAgain = counts();
    return x;
  });
  ASSERT_TRUE(r.pool);
  EXPECT_EQ(r.parked.active, r.before.active + 1);
  EXPECT_TRUE(r.keysMoved);
  EXPECT_EQ(r.kept.active, r.parked.active);
  EXPECT_EQ(r.retired.active, r.before.active);
  EXPECT_EQ(r.retired.avail, r.parked.avail + 1);
  EXPECT_TRUE(r.nothingParked);
  EXPECT_EQ(r.parkedAgain.active, r.before.active + 1);
  EXPECT_EQ(r.parkedAgain.avail, r.retired.avail - 1);
  EXPECT_EQ(r.retiredAgain.active, r.before.active);
  EXPECT_EQ(r.retiredAgain.avail, r.retired.avail);
}

TEST(RpcPools, ScratchSpaceKeepsSmallRecordsAndFreesLargeOnes) {
  ASSERT_GT(Layer(), 0);
  struct Result {
    int pools = 0, objSize = 0;
    bool reused = false, writable = true;
    int activeAfterSmall = 0, availAfterSmall = 0, activeAfterLarge = 0, availAfterLarge = 0;
    int activeBefore = 0, availBefore = 0;
  };
  Result r = testsupport::RunOnRpcThread([] {
    Result x;
    x.pools = PoolsNamed(GlobalDispatch::CpuQ_Rpc, "ScratchSpace");
    BaseSlab *pool = ScratchSpacePool();
    if (!pool) return x;
    x.objSize = pool->ObjSize();
    x.activeBefore = pool->ActiveCount();
    x.availBefore = pool->AvailCount();
    uint8_t *a = AllocScratchSpace(100);
    memset(a, 0xa5, ScratchSpace::BufLen);  // every record holds 2,048 bytes
    ReleaseScratchSpace(a);
    uint8_t *b = AllocScratchSpace(ScratchSpace::BufLen);
    x.reused = a == b;
    ReleaseScratchSpace(b);
    x.activeAfterSmall = pool->ActiveCount();
    x.availAfterSmall = pool->AvailCount();
    uint8_t *big = AllocScratchSpace(ScratchSpace::BufLen + 1);
    memset(big, 0x5a, ScratchSpace::BufLen + 1);
    x.activeAfterLarge = pool->ActiveCount();
    ReleaseScratchSpace(big);  // freed, not pooled
    x.availAfterLarge = pool->AvailCount();
    ReleaseScratchSpace(nullptr);
    return x;
  });
  EXPECT_EQ(r.pools, 1);  // made by the RPC thread, once
  EXPECT_GE(r.objSize, int(ScratchSpace::BufLen));
  EXPECT_TRUE(r.reused);
  EXPECT_EQ(r.activeAfterSmall, r.activeBefore);
  EXPECT_EQ(r.availAfterSmall, r.availBefore > 0 ? r.availBefore : 1);
  EXPECT_EQ(r.activeAfterLarge, r.activeAfterSmall);
  EXPECT_EQ(r.availAfterLarge, r.availAfterSmall);
}

}  // namespace
}  // namespace fs
}  // namespace quor
