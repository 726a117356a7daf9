// Replies and the connection their request came in on. A client that
// reaches one server over two connections from one address (a remote host
// reaching a server over two of its addresses) has two connections in the
// server's binding for it, and spreads its calls over them. Its side takes
// a reply only on the connection the request went out on; the server must
// answer there, also while that connection is busy with a large transfer,
// and a reply whose connection is gone fails with it instead of going out
// on the other. Client and server are this process, over the machine's own
// non-loopback address (two connections from loopback would get an
// anonymous binding each, so the case cannot arise there).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

using testsupport::RunOnRpcThread;
using testsupport::SyncWithRpcThread;

constexpr uint16_t kRouteProgram = 4321;
constexpr uint16_t kBigProc = 1, kSmallProc = 2;
// Far more than the socket buffers hold: the reply stalls while its caller
// does not read the data.
constexpr size_t kBig = 16 << 20;

// What the server did with one reply (RPC thread only).
struct ServedReply {
  RpcConnection *in = nullptr;  // the connection the request came in on
  RpcWorkArea wa;               // wa.conn: where the reply went or waits
  RpcTraceResponse resp;
  iovec data = {};
  bool done = false;
  int err = 0;
};

// Procedure 1 answers with kBig bytes of data, procedure 2 with none; each
// answer echoes the request's level, which the test makes unique.
class RouteProgram : public RpcProgram {
 public:
  RouteProgram() : RpcProgram(kRouteProgram, 0), big_(kBig, 0x5c) {}
  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t proc, uint32_t msgLen, void *msg) override {
    RpcTraceRequest req;
    req.ParseFromArray(msg, int(msgLen));
    auto s = std::make_unique<ServedReply>();
    ServedReply *p = s.get();
    served_[req.level()] = std::move(s);
    p->in = ctx->conn;
    p->resp.set_status(0);
    p->resp.set_level(req.level());
    p->data = {big_.data(), big_.size()};
    bool big = proc == kBigProc;
    r->SendReply(ctx, &p->resp, -1, nullptr, big ? 1 : 0, big ? &p->data : nullptr, Sent, p, &p->wa);
  }
  // RPC thread: the reply to the call of `level`, null before its request came.
  ServedReply *Served(int level) {
    auto it = served_.find(level);
    return it == served_.end() ? nullptr : it->second.get();
  }

 private:
  static void Sent(void *arg, int err) {
    ServedReply *p = static_cast<ServedReply *>(arg);
    p->done = true;
    p->err = err;
    p->wa.FreeFrameBuffers();
  }
  std::vector<uint8_t> big_;
  std::map<int, std::unique_ptr<ServedReply>> served_;
};

RouteProgram *Program() {
  static RouteProgram *p = [] {
    RouteProgram *r = new RouteProgram();
    Server()->ExportProgram(r, GlobalDispatch::CpuQ_Rpc);
    return r;
  }();
  return p;
}

// One call of the client, started and completed on the RPC thread. A reply
// with data keeps its context until the test reads the data.
struct Call {
  RpcWorkArea wa;
  RpcTraceRequest req;
  RpcTraceResponse resp;
  bool done = false;
  int err = -1;
  RpcCallContext *ctx = nullptr;  // the reply's data, still on its socket
  uint32_t dataLen = 0;
  // The data read of a big reply.
  RpcWorkArea dataWA;
  std::vector<uint8_t> data;
  iovec dataIov = {};
  bool dataDone = false;
  int dataErr = -1;

  static void Done(void *arg, int err) {
    Call *c = static_cast<Call *>(arg);
    c->done = true;
    c->err = err;
    if (c->wa.moreToRead > 0 && c->wa.context) {
      c->ctx = c->wa.context;
      c->dataLen = c->wa.moreToRead;
    }
  }
  static void DataDone(void *arg, int err) {
    Call *c = static_cast<Call *>(arg);
    c->dataDone = true;
    c->dataErr = err;
  }
  // RPC thread: starts the call of `level` to procedure `proc` on `b`;
  // returns the connection it went out on.
  RpcConnection *Start(RpcBinding *b, uint16_t proc, int level) {
    req.set_level(level);
    wa.programId = kRouteProgram;
    wa.procedureId = proc;
    wa.requestMsg = &req;
    wa.replyMsg = &resp;
    wa.hasRawMsg = false;
    wa.rawReply = false;
    wa.envCB = nullptr;
    wa.iovSetupCB = nullptr;
    wa.iovlen = 0;
    wa.iov = nullptr;
    wa.sendfileFd_ = -1;
    wa.isAuthRequest_ = false;
    wa.encryptMsg_ = false;
    wa.relCB_ = nullptr;
    wa.doneCB_ = Done;
    wa.cbarg_ = this;
    wa.srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
    wa.timeoutSeconds_ = RpcBinding::MaxTimeout;
    b->NewCall(&wa);
    return wa.conn;
  }
  // RPC thread: reads the reply's data (or gives the context back).
  void ReadData(RpcBinding *b) {
    data.assign(dataLen, 0);
    dataIov = {data.data(), data.size()};
    b->GetData(ctx, 1, &dataIov, DataDone, this, &dataWA);
  }
};

// Runs `ready` on the RPC thread until it holds (false after a minute).
bool Reaches(const std::function<bool()> &ready) {
  return testsupport::Eventually([&] { return testsupport::RunOnRpcThread(ready); }, 60);
}

// The set-up of each test: a listen port of the server's own, a client
// binding with two connections to it from the host's address, both up, and
// on it a big call whose reply stalls on its connection, a small call on
// the other connection, and a small call behind the big one.
class ReplyRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
    uint32_t host = testsupport::HostAddress();
    if (!host) GTEST_SKIP() << "no address besides loopback";
    dog_.reset(new testsupport::Watchdog(120, "a reply on a busy connection"));
    Program();
    int p = RunOnRpcThread([] { return Server()->ListenOn(0, false); });
    ASSERT_GT(p, 0);
    uint32_t ips[2] = {host, host};
    client = RpcBinding::GetBindingTo(2, ips, uint16_t(p), uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey,
                                      false, false);
    ASSERT_EQ(client->numIps(), 2);
    // Calls go round robin: a few bring both connections up.
    for (int i = 0; i < 100 && !BothUp(); ++i) {
      RpcTraceRequest req;
      RpcTraceResponse resp;
      req.set_level(-1 - i);
      ASSERT_EQ(RpcThr::SendRequest(client, kRouteProgram, kSmallProc, &req, 0, nullptr, &resp, 0, nullptr, nullptr,
                                    nullptr),
                0);
    }
    ASSERT_TRUE(BothUp());
    static int tests = 0;
    level = 100 * ++tests;
    StartBusy();
  }
  void TearDown() override {
    if (!client) return;
    // Whatever happened, no call of the test stays with the transport.
    RpcBinding *b = client;
    RunOnRpcThread([b] { b->CloseAllConnections(ECONNABORTED); });
    EXPECT_TRUE(Reaches([this] { return (!big.wa.callBinding || big.done) && (!behind.wa.callBinding || behind.done); }));
  }

  bool BothUp() {
    RpcBinding *b = client;
    return RunOnRpcThread([b] {
      return b->peer(0)->connectState_ == RpcBinding::Connected && b->peer(1)->connectState_ == RpcBinding::Connected;
    });
  }
  // Starts the big call of `level` and waits until the server's connection
  // of that call is stuck in the reply's data; then a small call of
  // `level + 1` on the client's other connection and one of `level + 2` on
  // the busy one (calls go round robin), and waits until the server has
  // that one's reply in hand.
  void StartBusy() {
    RpcBinding *b = client;
    busy = RunOnRpcThread([&] { return big.Start(b, kBigProc, level); });
    ASSERT_TRUE(busy == b->peer(0) || busy == b->peer(1));
    free = busy == b->peer(0) ? b->peer(1) : b->peer(0);
    RouteProgram *prog = Program();
    ASSERT_TRUE(Reaches([&] {
      ServedReply *s = prog->Served(level);
      return big.done && s && s->in && s->in->xmitQ_ == &s->wa && s->in->writeNotifyEnabled_;
    })) << "the big reply never stalled";
    ASSERT_EQ(big.err, 0);
    ASSERT_EQ(big.dataLen, kBig);
    RpcConnection *on = RunOnRpcThread([&] { return other.Start(b, kSmallProc, level + 1); });
    ASSERT_EQ(on, free) << "the calls did not go round robin";
    ASSERT_TRUE(Reaches([&] { return other.done; }));
    EXPECT_EQ(other.err, 0);
    on = RunOnRpcThread([&] { return behind.Start(b, kSmallProc, level + 2); });
    ASSERT_EQ(on, busy) << "the calls did not go round robin";
    ASSERT_TRUE(Reaches([&] {
      ServedReply *s = prog->Served(level + 2);
      return s && (s->done || s->wa.state_ == RpcWorkArea::WaitingToXmit);
    })) << "the server never answered the call behind the big one";
  }

  std::unique_ptr<testsupport::Watchdog> dog_;
  RpcBinding *client = nullptr;
  RpcConnection *busy = nullptr, *free = nullptr;  // the client's connections
  int level = 0;
  Call big, other, behind;
};

TEST_F(ReplyRouting, AReplyWaitsForItsOwnBusyConnectionAndArrives) {
  RpcBinding *b = client;
  // The reply waits on the connection its request came in on.
  const int lv = level;
  bool sameConn = RunOnRpcThread([lv] {
    ServedReply *s = Program()->Served(lv + 2);
    return s->wa.conn == s->in;
  });
  EXPECT_TRUE(sameConn) << "the reply went out on another connection of the binding";
  // The client reads the big reply's data: the connection is free again.
  RunOnRpcThread([&] { big.ReadData(b); });
  ASSERT_TRUE(Reaches([&] { return big.dataDone; }));
  EXPECT_EQ(big.dataErr, 0);
  EXPECT_EQ(big.data, std::vector<uint8_t>(kBig, 0x5c));
  // One call on each connection: their replies come after everything the
  // server sent before, so the call behind the big one has been answered.
  Call sync1, sync2;
  EXPECT_EQ(RunOnRpcThread([&] { return sync1.Start(b, kSmallProc, lv + 3); }), free);
  EXPECT_EQ(RunOnRpcThread([&] { return sync2.Start(b, kSmallProc, lv + 4); }), busy);
  ASSERT_TRUE(Reaches([&] { return sync1.done && sync2.done; }));
  bool answered = RunOnRpcThread([&] { return behind.done; });
  EXPECT_TRUE(answered) << "its reply was dropped: the call waits for its time-out";
  if (answered) {
    EXPECT_EQ(behind.err, 0);
    EXPECT_EQ(behind.resp.level(), lv + 2);
  }
}

TEST_F(ReplyRouting, AReplyWhoseConnectionGoesFailsWithItAndTheCallerRetries) {
  RpcBinding *b = client;
  const int lv = level;
  // The server's connection of the busy pair goes.
  RunOnRpcThread([lv] { Program()->Served(lv + 2)->in->CloseConnection(ECONNRESET); });
  // Its replies fail with it, where they were: none went out elsewhere.
  // (Their completions are posted to the RPC thread's queue: two passes
  // later they have run.)
  SyncWithRpcThread();
  SyncWithRpcThread();
  RunOnRpcThread([lv] {
    for (int l : {lv, lv + 2}) {
      ServedReply *s = Program()->Served(l);
      EXPECT_TRUE(s->done) << l;
      EXPECT_EQ(s->err, ECONNRESET) << l;
      EXPECT_EQ(s->wa.conn, s->in) << l;
    }
  });
  // The client reads what came of the big reply's data and meets the end
  // of the stream: its connection closes, and the call waiting on it fails
  // at once with the connection's error, not at its time-out.
  RunOnRpcThread([&] { big.ReadData(b); });
  ASSERT_TRUE(Reaches([&] { return big.dataDone; }));
  EXPECT_NE(big.dataErr, 0);
  RpcConnection *gone = busy;
  ASSERT_TRUE(Reaches([gone] { return gone->sock_ < 0; }));
  SyncWithRpcThread();
  SyncWithRpcThread();
  bool failed = RunOnRpcThread([&] { return behind.done; });
  EXPECT_TRUE(failed) << "the call waits for a reply that cannot come";
  if (failed) {
    EXPECT_EQ(behind.err, big.dataErr);
  }
  // A retry goes out on the connection still up, or a new one, and is answered.
  for (int i = 0; i < 4; ++i) {
    RpcTraceRequest req;
    RpcTraceResponse resp;
    req.set_level(lv + 10 + i);
    EXPECT_EQ(RpcThr::SendRequest(b, kRouteProgram, kSmallProc, &req, 0, nullptr, &resp, 0, nullptr, nullptr,
                                  nullptr),
              0);
    EXPECT_EQ(resp.level(), lv + 10 + i);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
