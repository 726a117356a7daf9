// Bounds on what an incoming peer owes: a connection must bring a whole
// first frame within kFirstFrameSeconds of its accept, and the data a frame
// announces within the RPC time-out; until its first frame, a connection
// counts against its peer's limits from its accept, so that silent ones
// give way to a newcomer. Over loopback and over the host's own address.
// The process runs on a fake clock: every bound passes by ticks the test
// makes, and each step is checked on either side of its bound.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcaccepted.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/echoprogram.h"
#include "tests/support/fakeclock.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

using namespace testsupport;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kEchoProgram = 4921;
constexpr uint16_t kReaderProgram = 4922;

// Reads a call's data into a buffer of its size, then answers with the
// read's result as text ("read 0", "read 110", ...). Runs on the RPC thread.
class DataReader : public RpcProgram {
 public:
  DataReader() : RpcProgram(kReaderProgram, GlobalDispatch::CpuQ_Rpc) {}
  void RequestArrived(RpcBinding *b, RpcCallContext *ctx, uint16_t, uint32_t, void *) override {
    Call *c = new Call();
    c->b = b;
    c->ctx = ctx;
    c->data.resize(size_t(RpcBinding::GetGetdataLen(ctx)));
    c->iov = {c->data.data(), c->data.size()};
    b->GetData(ctx, 1, &c->iov, ReadDone, c, &c->wa);
  }

 private:
  struct Call {
    RpcWorkArea wa;
    RpcBinding *b = nullptr;
    RpcCallContext *ctx = nullptr;
    std::vector<uint8_t> data;
    iovec iov = {};
    std::string answer;
  };
  static void ReadDone(void *arg, int err) {
    Call *c = static_cast<Call *>(arg);
    c->answer = "read " + std::to_string(err);
    c->b->SendRawReply(c->ctx, reinterpret_cast<const uint8_t *>(c->answer.data()), uint32_t(c->answer.size()), 0,
                       nullptr,
                       [](void *a, int) {
                         Call *call = static_cast<Call *>(a);
                         call->wa.FreeFrameBuffers();
                         delete call;
                       },
                       c, &c->wa);
  }
};

uint16_t Start() {
  StartRpcLayerOnFakeClock();
  static bool exported = [] {
    Server()->ExportProgram(new EchoProgram(kEchoProgram), GlobalDispatch::CpuQ_Rpc);
    Server()->ExportProgram(new DataReader(), GlobalDispatch::CpuQ_Rpc);
    return true;
  }();
  (void)exported;
  return uint16_t(ListenPort.load());
}

std::vector<uint32_t> Sources() {
  std::vector<uint32_t> v = {kLoopback};
  if (uint32_t host = HostAddress()) v.push_back(host);
  return v;
}

// Nothing came on fd: no bytes, no hang-up.
bool Quiet(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// Waits (bounded) until `pred` holds (the accept thread takes connections
// in its own time), then until the RPC thread has read what it had to.
template <class F>
bool Settled(F pred) {
  bool ok = testsupport::Eventually(pred);
  SyncWithRpcThread();
  return ok;
}

// Waits (bounded) until everything written on fd has reached its peer's
// socket (none of it is held back nor unacknowledged), then lets the RPC
// thread read it.
bool Delivered(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // nothing held back for the next write
  return Settled([&] {
    int queued = -1;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
  });
}

bool Echoed(int fd, uint32_t callId) {
  const std::vector<uint8_t> msg = {uint8_t(callId), 2, 3};
  RawFrame reply;
  return WriteFully(fd, PlainFrame(RequestHeader(kEchoProgram, 1, callId, callId), msg)) &&
         ReadPlainFrame(fd, &reply) && reply.hdr.callid() == callId && reply.msg == msg;
}

struct Limits {
  Limits(int perPeer, int total) { RpcBinding::SetAnonBindingLimits(perPeer, total); }
  ~Limits() { RpcBinding::SetAnonBindingLimits(RpcBinding::DefaultMaxAnonPerPeer, RpcBinding::DefaultMaxAnonTotal); }
};

TEST(PeerBounds, ConnectionWithoutAWholeFirstFrameIsClosedAtItsBound) {
  uint16_t port = Start();
  const std::vector<uint8_t> frame = PlainFrame(RequestHeader(kEchoProgram, 1, 1, 1), {1, 2, 3});
  struct Case {
    const char *name;
    size_t bytes;  // of the frame sent before the peer falls silent
  };
  const Case cases[] = {{"nothing sent", 0}, {"part of the prefix", 5}, {"the prefix and part of the header", 14}};
  for (uint32_t src : Sources()) {
    for (const Case &c : cases) {
      SCOPED_TRACE(IpText(src) + ", " + c.name);
      Watchdog dog(60, c.name);
      const int base = AcceptedSockets::CountFor(src);
      int fd = ConnectTcp(src, port, src);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(WriteFully(fd, frame.data(), c.bytes));
      ASSERT_TRUE(Settled([&] { return AcceptedSockets::CountFor(src) == base + 1; }));
      for (int i = 0; i + 1 < RpcServer::kFirstFrameSeconds; ++i) TickCallTimer();
      EXPECT_TRUE(Quiet(fd)) << "closed before its bound";
      for (int i = 0; i < 3 && Quiet(fd); ++i) TickCallTimer();
      EXPECT_TRUE(SeesHangUp(fd)) << "still open past its bound";
      EXPECT_EQ(AcceptedSockets::CountFor(src), base);
      close(fd);
    }
    // One that brought its frame is a binding's connection: it stays.
    int fd = ConnectTcp(src, port, src);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Echoed(fd, 1));
    for (int i = 0; i < RpcServer::kFirstFrameSeconds + 2; ++i) TickCallTimer();
    EXPECT_TRUE(Quiet(fd));
    EXPECT_TRUE(Echoed(fd, 2));
    close(fd);
  }
}

// Limits of 3 per peer, or 3 in all: three silent connections fill them; a
// fourth makes the oldest give way, and a client's request is served in the
// place of the next oldest.
TEST(PeerBounds, SilentConnectionsCountAgainstTheirPeerFromTheirAccept) {
  uint16_t port = Start();
  struct Case {
    const char *name;
    int perPeer, total;
    std::vector<uint32_t> silent;  // where the silent ones come from
    uint32_t newcomer;
  };
  const Case cases[] = {
      {"per peer", 3, 1000, {0x7f000002, 0x7f000002, 0x7f000002}, 0x7f000002},
      {"in all", 1000, 3, {0x7f000003, 0x7f000004, 0x7f000005}, 0x7f000006},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(60, c.name);
    ASSERT_TRUE(Settled([] { return AcceptedSockets::Count() == 0 && RpcBinding::AnonBindingCount() == 0; }));
    Limits limits(c.perPeer, c.total);
    std::vector<int> fds;
    for (uint32_t src : c.silent) {
      int fd = ConnectTcp(kLoopback, port, src);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_TRUE(Settled([&] { return AcceptedSockets::Count() == int(fds.size()); }));
    }
    int fourth = ConnectTcp(kLoopback, port, c.newcomer);
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(SeesHangUp(fds[0])) << "the oldest silent connection did not give way";
    ASSERT_TRUE(Settled([&] { return AcceptedSockets::Count() == 3; }));
    EXPECT_TRUE(Quiet(fds[1]));
    EXPECT_TRUE(Quiet(fourth));
    int client = ConnectTcp(kLoopback, port, c.newcomer);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(Echoed(client, 1)) << "the client was refused";
    EXPECT_TRUE(SeesHangUp(fds[1]));
    EXPECT_TRUE(Quiet(fds[2]));
    EXPECT_TRUE(Quiet(fourth));
    for (int fd : fds) close(fd);
    close(fourth);
    close(client);
    ASSERT_TRUE(Settled([] { return AcceptedSockets::Count() == 0 && RpcBinding::AnonBindingCount() == 0; }));
  }
}

// Waits (bounded) until every anonymous binding has gone back to the pool.
bool NoPeerBindingsLeft() {
  return Settled([] { return RpcBinding::AnonBindingCount() == 0; });
}

TEST(PeerBounds, DataAnnouncedAndNeverSentEndsItsConnectionWithinTheRpcTimeOut) {
  uint16_t port = Start();
  const int saved = RpcBinding::timeoutSeconds_.load();
  struct Restore {
    int t;
    ~Restore() { RpcBinding::timeoutSeconds_.store(t); }
  } restore{saved};
  constexpr int kTimeout = 3;
  RpcBinding::timeoutSeconds_.store(kTimeout);
  RpcTraceRequest level;
  level.set_level(-1);
  const std::string levelMsg = level.SerializeAsString();
  struct Program {
    const char *name;
    uint16_t program;
    // Ticks by which the connection must be gone: a data read times out
    // after one time-out, and what it left is owed within another.
    int ticks;
    bool answeredAtOnce;
  };
  const Program programs[] = {
      {"a program that answers without reading the data", RpcAdminServerProgramId, kTimeout + 2, true},
      {"a program that reads the data", kReaderProgram, 2 * kTimeout + 3, false},
  };
  const std::vector<uint8_t> data(65536, 0x5a);
  for (uint32_t src : Sources()) {
    for (const Program &p : programs) {
      SCOPED_TRACE(IpText(src) + ", " + p.name);
      Watchdog dog(60, p.name);
      ASSERT_TRUE(NoPeerBindingsLeft());
      int fd = ConnectTcp(src, port, src);
      ASSERT_GE(fd, 0);
      std::vector<uint8_t> frame = PlainFrame(RequestHeader(p.program, TraceLevelProc, 1, 1),
                                              std::vector<uint8_t>(levelMsg.begin(), levelMsg.end()), data);
      ASSERT_TRUE(WriteFully(fd, frame.data(), frame.size() - data.size()));
      RawFrame reply;
      if (p.answeredAtOnce) {
        ASSERT_TRUE(ReadPlainFrame(fd, &reply));
      }
      ASSERT_TRUE(Settled([] { return RpcBinding::AnonBindingCount() == 1; }));
      for (int i = 0; i + 1 < kTimeout; ++i) TickCallTimer();
      EXPECT_TRUE(Quiet(fd)) << "closed before its time-out";
      int ticks = kTimeout - 1;
      if (!p.answeredAtOnce) {
        // The read fails with the time-out, and its program says so; the
        // connection stays for the rest, owed within another time-out.
        for (; ticks < kTimeout + 2 && Quiet(fd); ++ticks) TickCallTimer();
        ASSERT_TRUE(ReadPlainFrame(fd, &reply));
        EXPECT_EQ(std::string(reply.msg.begin(), reply.msg.end()), "read " + std::to_string(ETIMEDOUT));
      }
      for (; ticks < p.ticks && Quiet(fd); ++ticks) TickCallTimer();
      EXPECT_TRUE(SeesHangUp(fd)) << "still open after " << ticks << " ticks";
      close(fd);
      EXPECT_TRUE(NoPeerBindingsLeft()) << "the binding is still held";
      // Nothing else was disturbed.
      int next = ConnectTcp(src, port, src);
      ASSERT_GE(next, 0);
      EXPECT_TRUE(Echoed(next, 2));
      close(next);
    }
  }
  // A peer that keeps sending, only slowly, is not cut off: the bound
  // counts from its last bytes.
  for (uint32_t src : Sources()) {
    SCOPED_TRACE(IpText(src) + ", a slow peer");
    Watchdog dog(60, "a slow peer");
    int fd = ConnectTcp(src, port, src);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> frame = PlainFrame(RequestHeader(RpcAdminServerProgramId, TraceLevelProc, 1, 1),
                                            std::vector<uint8_t>(levelMsg.begin(), levelMsg.end()), data);
    size_t sent = frame.size() - data.size();
    ASSERT_TRUE(WriteFully(fd, frame.data(), sent));
    RawFrame reply;
    ASSERT_TRUE(ReadPlainFrame(fd, &reply));
    for (int piece = 0; piece < 4; ++piece) {
      ASSERT_TRUE(WriteFully(fd, frame.data() + sent, 1000));
      sent += 1000;
      ASSERT_TRUE(Delivered(fd));
      for (int i = 0; i + 1 < kTimeout; ++i) TickCallTimer();
      ASSERT_TRUE(Quiet(fd)) << "cut off after piece " << piece;
    }
    ASSERT_TRUE(WriteFully(fd, frame.data() + sent, frame.size() - sent));
    EXPECT_TRUE(Echoed(fd, 3));
    close(fd);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
