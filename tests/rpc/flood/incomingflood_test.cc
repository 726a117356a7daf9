// Incoming connections as a flood would bring them: thousands of peers that
// connect, send one request and hang up, over loopback and over the host's
// own address, with and without advertised addresses. Their bindings go back
// to the pool as soon as nothing refers to them, so the process stays flat;
// at the limits per peer address and in all an idle binding gives way to a
// newcomer, and only what nothing can make room for is refused; and what
// the peers do wrong never floods the host's standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcaccepted.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcframe.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/procstats.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/sanitizers.h"
#include "tests/support/stdio.h"

namespace quor {
namespace fs {
namespace {

using testsupport::CapturedStderr;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kEchoProgram = 4907;    // procedure 1 echoes, 2 is held until released, 3 reads its data first
constexpr uint16_t kUnknownProgram = 4908; // nobody serves it

// Answers procedure 1 at once with the request's message; keeps procedure 2
// until the test releases it. Runs on the RPC thread.
class EchoProgram : public RpcProgram {
 public:
  EchoProgram() : RpcProgram(kEchoProgram, GlobalDispatch::CpuQ_Rpc) {}
  static EchoProgram &Get() {
    // Exported programs live as long as the process.
    static EchoProgram *p = [] {
      EchoProgram *e = new EchoProgram();
      Server()->ExportProgram(e, GlobalDispatch::CpuQ_Rpc);
      return e;
    }();
    return *p;
  }

  void RequestArrived(RpcBinding *b, RpcCallContext *ctx, uint16_t proc, uint32_t len, void *msg) override {
    Pending *p = new Pending();
    p->binding = b;
    p->ctx = ctx;
    if (proc == 2) {
      std::lock_guard<std::mutex> g(mu_);
      held_.push_back(p);
      return;
    }
    p->msg.assign(static_cast<const uint8_t *>(msg), static_cast<const uint8_t *>(msg) + len);
    if (proc == 3 && RpcBinding::GetGetdataLen(ctx) > 0) {
      p->data.resize(size_t(RpcBinding::GetGetdataLen(ctx)));
      p->dataIov = {p->data.data(), p->data.size()};
      b->GetData(ctx, 1, &p->dataIov, DataRead, p, &p->wa);
      return;
    }
    b->SendRawReply(ctx, p->msg.data(), uint32_t(p->msg.size()), 0, nullptr, Done, p, &p->wa);
  }

  size_t NumHeld() {
    std::lock_guard<std::mutex> g(mu_);
    return held_.size();
  }
  // Gives every held call up without an answer (any thread).
  void ReleaseHeld() {
    std::vector<Pending *> out;
    {
      std::lock_guard<std::mutex> g(mu_);
      out.swap(held_);
    }
    for (Pending *p : out) p->binding->ReleaseResources(p->ctx, Done, p, &p->wa);
  }

 private:
  struct Pending {
    RpcWorkArea wa;
    RpcBinding *binding = nullptr;
    RpcCallContext *ctx = nullptr;
    std::vector<uint8_t> msg;
    std::vector<uint8_t> data;
    iovec dataIov = {};
  };
  static void DataRead(void *arg, int) {
    Pending *p = static_cast<Pending *>(arg);
    p->binding->SendRawReply(p->ctx, p->msg.data(), uint32_t(p->msg.size()), 0, nullptr, Done, p, &p->wa);
  }
  static void Done(void *arg, int) {
    Pending *p = static_cast<Pending *>(arg);
    p->wa.FreeFrameBuffers();
    delete p;
  }
  std::mutex mu_;
  std::vector<Pending *> held_;
};

uint16_t StartLayer() {
  int port = RpcThr::Initialize(0, nullptr, 0);
  EXPECT_GT(port, 0);
  EchoProgram::Get();
  return uint16_t(port);
}

using testsupport::HostAddress;
using testsupport::ResidentKiB;
using testsupport::WriteFully;

// A plain request frame of one message; `advertise` puts this address and
// port into the header, as a peer's RPC layer does.
std::vector<uint8_t> Request(uint16_t program, uint16_t proc, const std::string &msg, uint32_t advertiseIp,
                             uint16_t advertisePort) {
  RpcHeader h = testsupport::RequestHeader(program, proc, 1, 7);
  h.set_epoch(0x2345);
  if (advertiseIp) {
    h.add_ipaddr(advertiseIp);
    h.set_port(advertisePort);
  }
  return testsupport::PlainFrame(h, std::vector<uint8_t>(msg.begin(), msg.end()));
}

// A blocking connection from `from` (0: the system's choice) to to:port.
int Connect(uint32_t from, uint32_t to, uint16_t port) { return testsupport::ConnectTcp(to, port, from); }

// 1 when a whole reply frame came, 0 when the peer hung up first, -1 when
// nothing happened within 20 s.
int AwaitReply(int fd) {
  std::vector<uint8_t> got;
  for (;;) {
    if (got.size() >= 4 && got.size() >= 4 + size_t(rpcframe::GetBe32(got.data()))) return 1;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return -1;
    uint8_t buf[4096];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return 0;
    got.insert(got.end(), buf, buf + r);
  }
}

// One short peer: connect, one request, its answer, hang up.
int OneShot(uint32_t from, uint32_t to, uint16_t port, uint32_t advertiseIp, uint16_t advertisePort) {
  int fd = Connect(from, to, port);
  if (fd < 0) return -1;
  int r = WriteFully(fd, Request(kEchoProgram, 1, "ping", advertiseIp, advertisePort)) ? AwaitReply(fd) : -1;
  close(fd);
  return r;
}

// Waits (bounded) until `pred` holds; the RPC thread handles hang-ups in
// its own time.
template <class F>
bool Eventually(F pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Source {
  const char *name;
  uint32_t from;       // the peer's address
  bool advertise;      // the header names the peer's address and a port
};

std::vector<Source> Sources() {
  std::vector<Source> s = {{"loopback", kLoopback, false}, {"loopback advertising", kLoopback, true}};
  if (uint32_t host = HostAddress()) {
    s.push_back({"host address", host, false});
    s.push_back({"host address advertising", host, true});
  }
  return s;
}

TEST(IncomingFlood, ShortConnectionsLeaveNoBindingsBehind) {
  uint16_t port = StartLayer();
  int baseActive = 0, baseFree = 0;
  RpcBinding::PoolCounts(&baseActive, &baseFree);
  const int baseAnon = RpcBinding::AnonBindingCount();
  const long baseRss = ResidentKiB();
  constexpr int kPerSource = 1500;
  int total = 0;
  for (const Source &s : Sources()) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < kPerSource; ++i) {
      // Every advertising peer claims a port of its own, as many peers would.
      int r = OneShot(s.from, s.from, port, s.advertise ? s.from : 0, uint16_t(20000 + i));
      ASSERT_EQ(r, 1) << "connection " << i << " was not answered";
    }
    total += kPerSource;
    ASSERT_TRUE(Eventually([&] { return RpcBinding::AnonBindingCount() <= baseAnon; }))
        << RpcBinding::AnonBindingCount() << " bindings still live after " << total << " short connections";
  }
  int active = 0, avail = 0;
  ASSERT_TRUE(Eventually([&] {
    RpcBinding::PoolCounts(&active, &avail);
    return active <= baseActive;
  })) << active << " bindings in use, " << baseActive << " before";
  // The free list holds what was in use at once, not one per connection.
  EXPECT_LE(avail, baseFree + 16) << "after " << total << " connections";
  long rss = ResidentKiB();
  printf("%d short connections: bindings in use %d -> %d, free %d -> %d, resident %ld -> %ld KiB\n", total,
         baseActive, active, baseFree, avail, baseRss, rss);
  RecordProperty("ResidentGrowthKiB", std::to_string(rss - baseRss));
}

TEST(IncomingFlood, HeldCallKeepsItsBindingUntilReleased) {
  uint16_t port = StartLayer();
  const int base = RpcBinding::AnonBindingCount();
  for (const Source &s : Sources()) {
    SCOPED_TRACE(s.name);
    int fd = Connect(s.from, s.from, port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteFully(fd, Request(kEchoProgram, 2, "hold", s.advertise ? s.from : 0, 31000)));
    ASSERT_TRUE(Eventually([] { return EchoProgram::Get().NumHeld() == 1; }));
    close(fd);
    // The program may still answer through the binding: it stays counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(RpcBinding::AnonBindingCount(), base + 1);
    EchoProgram::Get().ReleaseHeld();
    EXPECT_TRUE(Eventually([&] { return RpcBinding::AnonBindingCount() == base; }));
    // And the process still serves.
    EXPECT_EQ(OneShot(s.from, s.from, port, 0, 0), 1);
  }
}

// Sends one request of `proc` on fd; for procedure 1 waits for its answer.
bool Ask(int fd, uint16_t proc, const Source &s, uint16_t advertisePort) {
  if (!WriteFully(fd, Request(kEchoProgram, proc, "ping", s.advertise ? s.from : 0, advertisePort))) return false;
  return proc != 1 || AwaitReply(fd) == 1;
}

// At a limit the idle binding that was active longest ago gives its place
// to the new connection (its connection is closed); a binding whose call a
// program still holds keeps its place, and with none idle the new
// connection is refused.
TEST(IncomingFlood, AtALimitTheLeastRecentlyActiveIdleBindingGivesWay) {
  uint16_t port = StartLayer();
  ASSERT_TRUE(Eventually([] { return RpcBinding::AnonBindingCount() == 0; }));
  struct Restore {
    ~Restore() { RpcBinding::SetAnonBindingLimits(RpcBinding::DefaultMaxAnonPerPeer, RpcBinding::DefaultMaxAnonTotal); }
  } restore;
  struct Case {
    const char *name;
    int perPeer, total;
    int open;  // connections that fit
  };
  const Case cases[] = {{"per peer", 3, 1000, 3}, {"in all", 1000, 3, 3}};
  uint16_t nextPort = 32000;  // every advertising connection claims a port of its own
  for (const Case &c : cases) {
    for (const Source &s : Sources()) {
      SCOPED_TRACE(std::string(c.name) + ", " + s.name);
      RpcBinding::SetAnonBindingLimits(c.perPeer, c.total);
      std::vector<int> live;
      for (int i = 0; i < c.open; ++i) {
        int fd = Connect(s.from, s.from, port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Ask(fd, 1, s, nextPort++)) << "connection " << i << " within the limit";
        live.push_back(fd);
      }
      EXPECT_EQ(RpcBinding::AnonBindingCountFor(s.from), c.open);
      // The first one is used again: the second is now the one active
      // longest ago, and goes for the next newcomer; then the third.
      ASSERT_TRUE(Ask(live[0], 1, s, 0));
      for (int victim : {1, 2}) {
        int fd = Connect(s.from, s.from, port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(Ask(fd, 1, s, nextPort++)) << "a newcomer at the limit is served";
        EXPECT_TRUE(testsupport::SeesHangUp(live[victim])) << "connection " << victim << " was not closed";
        close(live[victim]);
        live[victim] = fd;
        EXPECT_EQ(RpcBinding::AnonBindingCount(), c.open);
      }
      EXPECT_TRUE(Ask(live[0], 1, s, 0)) << "the recently active one stays";
      // Calls held by the program keep every binding: the newcomer is refused.
      for (int fd : live) ASSERT_TRUE(Ask(fd, 2, s, 0));
      ASSERT_TRUE(Eventually([&] { return EchoProgram::Get().NumHeld() == size_t(c.open); }));
      EXPECT_EQ(OneShot(s.from, s.from, port, s.advertise ? s.from : 0, nextPort++), 0);
      EXPECT_EQ(RpcBinding::AnonBindingCount(), c.open);
      EchoProgram::Get().ReleaseHeld();
      testsupport::SyncWithRpcThread();  // the releases have run
      // Idle again: room for the newcomer.
      EXPECT_EQ(OneShot(s.from, s.from, port, s.advertise ? s.from : 0, nextPort++), 1);
      for (int fd : live) close(fd);
      ASSERT_TRUE(Eventually([] { return RpcBinding::AnonBindingCount() == 0; }));
    }
  }
}

// What one local process could do before: fill the limit of its own peer
// address with connections that each sent one good request and stay open.
// A new client from that same address is still served, and the bindings
// stay within the limit.
TEST(IncomingFlood, HeldConnectionsFromTheClientsAddressDoNotLockItOut) {
  uint16_t port = StartLayer();
  ASSERT_TRUE(Eventually([] { return RpcBinding::AnonBindingCount() == 0; }));
  const int flood = RpcBinding::DefaultMaxAnonPerPeer + 6;
  for (const Source &s : Sources()) {
    SCOPED_TRACE(s.name);
    std::vector<int> held;
    for (int i = 0; i < flood; ++i) {
      int fd = Connect(s.from, s.from, port);
      ASSERT_GE(fd, 0) << "connection " << i;
      ASSERT_TRUE(WriteFully(fd, Request(kEchoProgram, 1, "ping", s.advertise ? s.from : 0, uint16_t(20000 + i))));
      held.push_back(fd);
    }
    for (int fd : held) AwaitReply(fd);  // answered, or closed to make room
    EXPECT_LE(RpcBinding::AnonBindingCountFor(s.from), RpcBinding::DefaultMaxAnonPerPeer);
    EXPECT_EQ(OneShot(s.from, s.from, port, s.advertise ? s.from : 0, 30000), 1) << "the new client was refused";
    for (int fd : held) close(fd);
    ASSERT_TRUE(Eventually([] { return RpcBinding::AnonBindingCount() == 0; }));
  }
}

// Connections from the address every local client shares, each sending one
// request whose prefix announces 64 KiB of data, and then nothing: past its
// limit, and from 8 addresses that fill the limit in all. Calls that wait
// only for their peer's data hold no place: a new client is served.
TEST(IncomingFlood, CallsWhoseAnnouncedDataNeverComesDoNotLockClientsOut) {
  uint16_t port = StartLayer();
  ASSERT_TRUE(Eventually([] { return RpcBinding::AnonBindingCount() == 0; }));
  struct Restore {
    ~Restore() { RpcBinding::SetAnonBindingLimits(RpcBinding::DefaultMaxAnonPerPeer, RpcBinding::DefaultMaxAnonTotal); }
  } restore;
  RpcTraceRequest level;
  level.set_level(-1);
  const std::string levelMsg = level.SerializeAsString();
  const std::vector<uint8_t> data(65536, 0x42);
  struct Kind {
    const char *name;
    uint16_t program, proc;
  };
  const Kind kinds[] = {{"answered without its data being read", RpcAdminServerProgramId, TraceLevelProc},
                        {"whose program reads the data", kEchoProgram, 3}};
  struct Flood {
    const char *name;
    int perPeer, total;
    std::vector<uint32_t> from;  // one connection from each
    uint32_t newcomer;
  };
  std::vector<uint32_t> shared(RpcBinding::DefaultMaxAnonPerPeer + 6, kLoopback);
  std::vector<uint32_t> eight;
  for (uint32_t a = 0; a < 8; ++a)
    for (int i = 0; i < 5; ++i) eight.push_back(0x7f000101 + a);  // 127.0.1.1 and on, one past the limit each
  const Flood floods[] = {
      {"one address past its limit", RpcBinding::DefaultMaxAnonPerPeer, RpcBinding::DefaultMaxAnonTotal, shared,
       kLoopback},
      {"eight addresses filling the limit in all", 4, 32, eight, 0x7f000109},
  };
  for (const Flood &f : floods) {
    for (const Kind &k : kinds) {
      SCOPED_TRACE(std::string(f.name) + ", calls " + k.name);
      RpcBinding::SetAnonBindingLimits(f.perPeer, f.total);
      std::vector<int> held;
      for (uint32_t from : f.from) {
        int fd = Connect(from, kLoopback, port);
        ASSERT_GE(fd, 0);
        RpcHeader h = testsupport::RequestHeader(k.program, k.proc, 1, 7);
        std::vector<uint8_t> frame =
            testsupport::PlainFrame(h, std::vector<uint8_t>(levelMsg.begin(), levelMsg.end()), data);
        ASSERT_TRUE(WriteFully(fd, frame.data(), frame.size() - data.size()));
        held.push_back(fd);
      }
      // Every frame has been read: the bindings fill the limits (but for a
      // few that came past a limit and gave way before their frame was read).
      std::set<uint32_t> addresses(f.from.begin(), f.from.end());
      const int full = std::min(f.total, f.perPeer * int(addresses.size()));
      ASSERT_TRUE(Eventually([&] {
        return AcceptedSockets::Count() == 0 && RpcBinding::AnonBindingCount() >= full - 8;
      })) << RpcBinding::AnonBindingCount() << " bindings";
      // And the programs have had each call (dispatch, then the answer or
      // the data read it posts): every binding waits on its peer alone.
      for (int pass = 0; pass < 3; ++pass) testsupport::SyncWithRpcThread();
      EXPECT_EQ(OneShot(f.newcomer, kLoopback, port, 0, 0), 1) << "the new client was refused";
      EXPECT_EQ(OneShot(f.from[0], kLoopback, port, 0, 0), 1) << "a new client of a flooding address was refused";
      EXPECT_LE(RpcBinding::AnonBindingCount(), f.total);
      for (int fd : held) close(fd);
      ASSERT_TRUE(Eventually([] { return RpcBinding::AnonBindingCount() == 0; }));
    }
  }
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(IncomingFlood, UnknownProgramsAndRefusedPeersDoNotFloodStandardError) {
  uint16_t port = StartLayer();
  if (RpcTrace() > 0) GTEST_SKIP() << "RPC trace is on: every line is printed";
  constexpr int kPeers = 200;
  std::string err = CapturedStderr([&] {
    for (int i = 0; i < kPeers; ++i) {
      int fd = Connect(0, kLoopback, port);
      if (fd < 0) continue;
      // Unauthenticated, and for a program this process does not serve.
      if (WriteFully(fd, Request(kUnknownProgram, uint16_t(i), "x", 0, 0))) AwaitReply(fd);
      close(fd);
    }
    // Past the limits too: the one binding holds a call, so nothing gives way.
    RpcBinding::SetAnonBindingLimits(1, 0);
    int keep = Connect(0, kLoopback, port);
    if (keep >= 0 && WriteFully(keep, Request(kEchoProgram, 2, "hold", 0, 0)))
      Eventually([] { return EchoProgram::Get().NumHeld() == 1; });
    for (int i = 0; i < kPeers; ++i) OneShot(0, kLoopback, port, 0, 0);
    EchoProgram::Get().ReleaseHeld();
    if (keep >= 0) close(keep);
    RpcBinding::SetAnonBindingLimits(RpcBinding::DefaultMaxAnonPerPeer, 0);
  });
  size_t lines = Count(err, "\n");
  EXPECT_LE(lines, size_t(kPeerNotesPerMinute)) << "stderr had " << Count(err, "RpcProgram not found")
                                                << " lines of unknown programs:\n"
                                                << err.substr(0, 2000);
  // The process still answers.
  EXPECT_EQ(OneShot(0, kLoopback, port, 0, 0), 1);
}

// A flood of connections that each sent one request and stay open, from
// several local addresses up to their limits: while they are held the
// process grows by what each one costs; once they are closed it gives that
// back, so a second flood of the same size does not add to it.
TEST(IncomingFlood, MemoryOfHeldConnectionsComesBackWhenTheyClose) {
  // A sanitizer's allocator keeps freed blocks in quarantine and adds its
  // shadow: resident size says nothing about what the library gave back.
  if (testsupport::kSanitized) GTEST_SKIP() << "resident size is not the library's under a sanitizer";
  uint16_t port = StartLayer();
  ASSERT_TRUE(Eventually([] { return RpcBinding::AnonBindingCount() == 0; }));
  constexpr int kAddresses = 4;
  const int perAddress = RpcBinding::DefaultMaxAnonPerPeer;
  auto flood = [&](long *heldKiB) {
    std::vector<int> held;
    for (int a = 0; a < kAddresses; ++a) {
      uint32_t from = kLoopback + 1 + uint32_t(a);  // 127.0.0.2 and on
      for (int i = 0; i < perAddress; ++i) {
        int fd = Connect(from, kLoopback, port);
        if (fd < 0) break;
        if (WriteFully(fd, Request(kEchoProgram, 1, "ping", 0, 0))) held.push_back(fd);
      }
    }
    for (int fd : held) AwaitReply(fd);
    *heldKiB = ResidentKiB();
    int live = RpcBinding::AnonBindingCount();
    for (int fd : held) close(fd);
    EXPECT_TRUE(Eventually([] { return RpcBinding::AnonBindingCount() == 0; }));
    testsupport::SyncWithRpcThread();
    return live;
  };
  const long before = ResidentKiB();
  long held1 = 0, held2 = 0;
  int live = flood(&held1);
  const long after1 = ResidentKiB();
  flood(&held2);
  const long after2 = ResidentKiB();
  printf("%d held connections: resident %ld KiB before, %ld held, %ld closed; again %ld held, %ld closed\n", live,
         before, held1, after1, held2, after2);
  EXPECT_GE(live, kAddresses * perAddress / 2) << "the flood did not take";
  // What the bindings keep in their pool is small; the rest comes back.
  const long perConnection = live > 0 ? (held1 - before) / live : 0;
  EXPECT_LE(after1 - before, long(live) * 8) << perConnection << " KiB per held connection";
  EXPECT_LE(after2 - after1, long(live) * 2) << "the second flood added to the first";
}

// Any local process may raise the RPC trace level through the admin
// program; the lines a peer can cause stay under their limit even then.
TEST(IncomingFlood, PeerNotesStayLimitedWhateverTheTraceLevel) {
  uint16_t port = StartLayer();
  const int saved = RpcTrace();
  struct Restore {
    int level;
    ~Restore() { Server()->SetTrace(level); }
  } restore{saved};
  // The admin program's trace-level procedure, asked as a local peer would.
  int admin = Connect(0, kLoopback, port);
  ASSERT_GE(admin, 0);
  ASSERT_TRUE(WriteFully(admin, Request(RpcAdminServerProgramId, 1, std::string("\x08\x01", 2), 0, 0)));
  ASSERT_EQ(AwaitReply(admin), 1);
  close(admin);
  ASSERT_EQ(RpcTrace(), 1);
  constexpr int kTimes = 200;
  struct Case {
    const char *name;
    const char *line;
    std::function<void()> cause;
  };
  const Case cases[] = {
      {"unknown programs", "RpcProgram not found",
       [&] {
         for (int i = 0; i < kTimes; ++i) {
           int fd = Connect(0, kLoopback, port);
           if (fd < 0) continue;
           if (WriteFully(fd, Request(kUnknownProgram, uint16_t(i), "x", 0, 0))) AwaitReply(fd);
           close(fd);
         }
       }},
      {"sockets gone before their peer was read", "getpeername: error",
       [] {
         for (int i = 0; i < kTimes; ++i) {
           int fd = socket(AF_INET, SOCK_STREAM, 0);  // never connected
           RpcBinding::GetPeerIp(fd);
           close(fd);
         }
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = CapturedStderr(c.cause);
    EXPECT_LE(Count(err, c.line), size_t(kPeerNotesPerMinute)) << err.substr(0, 2000);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
