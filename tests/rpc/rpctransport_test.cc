// The transport end to end over loopback: this process runs the RPC layer as
// a client; its peers are `rpcpeer serve` or a raw-socket fake peer that
// answers with hand-made frames.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/security.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcframe.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"

namespace quor {
namespace fs {
namespace {


// Runs calls through a binding and compares the returned code and bytes with what the peer must
// have sent. StartLayer comes first in the tests because the bindings are built with ListenPort,
// which is the port of the running layer. EchoCall is the blocking path to a forked peer that
// echoes message and data; CallFake sends one request to a thread that answers with chosen bytes.
// The later tests turn the direction round or stay inside the process. The RPC layer is started
// once per process, so programs exported by one test are still there for the next.
constexpr uint32_t kLoopback = 0x7f000001;

// Asks for port 0 and returns the port the layer really listens on. Calling it again in the same
// process is fine: a repeated Initialize hands back the running port. The check is non-fatal, so a
// failed start shows up here first and then in the test's later calls.
int StartLayer() {
  int port = RpcThr::Initialize(0, nullptr, 0);
  EXPECT_GT(port, 0);
  return port;
}

// The address is in host byte order, 0x7f000001 for 127.0.0.1. Call this after StartLayer, since
// ListenPort is read here. The last argument is the secure flag; false keeps these calls free of
// the ticket and keys that a secure binding demands.
RpcBinding *BindTo(uint16_t port, uint32_t ip = kLoopback) {
  return RpcBinding::GetBindingTo(1, &ip, port, uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey, false,
                                  false);
}

// A `rpcpeer serve` child; its standard input is a pipe, closing it ends it.
struct PeerProcess {
  pid_t pid = -1;
  int stdinFd = -1;
  uint16_t port = 0;

  // Forks the peer and returns once it has announced its port, so a caller may connect straight
  // away. With wantPort 0 the port is known only from the peer's first output line; a fixed
  // wantPort serves to bring a peer back where an older one was. On false after the fork, pid and
  // stdinFd stay set and the destructor cleans up.
  bool Start(uint16_t wantPort = 0) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child has to drop its copy of the write end, or its own standard input would never
      // reach end of file when the parent closes stdinFd.
      close(in[1]);
      close(out[0]);
      std::string bin = std::string(QUOR_BIN_DIR) + "/rpcpeer";
      std::string portArg = std::to_string(wantPort);
      execl(bin.c_str(), "rpcpeer", "serve", "--port", portArg.c_str(), static_cast<char *>(nullptr));
      // Reached only if execl failed. _exit leaves without running the exit handlers and buffered
      // output inherited from the test process; the parent then reads end of file instead of a
      // port line.
      _exit(127);
    }
    close(in[0]);
    // With the parent's copy of the write end closed, a child that dies early gives end of file;
    // otherwise the read loop below would wait forever.
    close(out[1]);
    stdinFd = in[1];
    std::string line;
    // Reading byte by byte blocks until the newline and takes nothing beyond it. If the output
    // ends early, the partial line fails the sscanf and Start returns false.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    unsigned p = 0;
    if (sscanf(line.c_str(), "listening on %u", &p) != 1) return false;
    port = uint16_t(p);
    return true;
  }
  // SIGKILL gives the peer no chance to shut down in order. Waiting for it means its process is
  // gone before the caller goes on, and pid = -1 keeps the destructor from waiting for it again.
  void Kill() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // The pipe is closed before the wait: the peer runs until its input ends, so the other order
  // would block forever. After Kill only the close is left to do.
  ~PeerProcess() {
    if (stdinFd >= 0) close(stdinFd);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

// ---- calls to rpcpeer serve ------------------------------------------------------------------

struct Received {
  std::vector<uint8_t> msg;
};

// The arg must point to a Received. The bytes are copied, so the test can look at them after the
// callback has returned; assign replaces what an earlier call left there.
void TakeMsg(int len, uint8_t *bytes, void *arg) {
  static_cast<Received *>(arg)->msg.assign(bytes, bytes + len);
}

// Sends msg and data to procedure 1 of the test program and blocks for the echo. The caller sizes
// back to the length it expects, since it is the buffer the returned data goes into. Empty data
// means a count of 0 and a null iovec in both directions, not one iovec of length 0. The result is
// the transport's code, 0 for success; comparing the contents is left to the caller.
int EchoCall(RpcBinding *b, const std::vector<uint8_t> &msg, std::vector<uint8_t> *data, std::vector<uint8_t> *back,
             Received *got) {
  iovec in = {data->data(), data->size()};
  iovec out = {back->data(), back->size()};
  bool hasData = !data->empty();
  return RpcThr::SendRawRequest(b, TestProgramId, 1, msg.data(), uint32_t(msg.size()), hasData ? 1 : 0,
                                hasData ? &in : nullptr, hasData ? 1 : 0, hasData ? &out : nullptr, TakeMsg, nullptr,
                                got);
}

TEST(RpcTransport, ManyLargeCallsFromManyThreadsAllMatch) {
  StartLayer();
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  RpcBinding *b = BindTo(peer.port);
  // All eight threads share one binding, so their calls overlap on it. 10000 calls of 1 MiB move
  // close to 10 GiB in each direction.
  constexpr int kThreads = 8, kCalls = 10000;
  constexpr size_t kData = 1 << 20;
  std::atomic<int> next{0}, matched{0};
  std::atomic<int> firstErr{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> data(kData), back(kData);
      // The fill depends on the thread: byte 0 is 0 in thread 0 and 2 in thread 2, so data from
      // another thread's call differs throughout and not just in the call number.
      for (size_t i = 0; i < kData; ++i) data[i] = uint8_t(i * 31 + t);
      for (;;) {
        // fetch_add gives each number from 0 to 9999 to exactly one thread. Each thread then draws
        // one number past the end and stops, which leaves next at 10008.
        int c = next.fetch_add(1);
        if (c >= kCalls) return;
        // The call number sits in the message and at both ends of the data,
        // so a reply given to the wrong call cannot match.
        std::vector<uint8_t> msg(16);
        memcpy(msg.data(), &c, sizeof c);
        memcpy(data.data(), &c, sizeof c);
        memcpy(data.data() + kData - sizeof c, &c, sizeof c);
        Received got;
        int r = EchoCall(b, msg, &data, &back, &got);
        if (r == 0 && got.msg == msg && back == data) {
          ++matched;
        } else {
          int zero = 0;
          // Keeps only the first failure: the exchange succeeds while firstErr is still 0. A call
          // that returned 0 but brought wrong bytes is recorded as -1. A failed exchange
          // overwrites zero, hence a fresh local each time.
          firstErr.compare_exchange_strong(zero, r ? r : -1);
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(firstErr.load(), 0);
  EXPECT_EQ(matched.load(), kCalls);
}

TEST(RpcTransport, MessageAndDataShapes) {
  StartLayer();
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  RpcBinding *b = BindTo(peer.port);
  // Sizes around the receiver's staging limits (1536 bytes after the prefix).
  const std::pair<size_t, size_t> shapes[] = {{0, 0},    {1, 0},     {0, 1},      {100, 1400}, {100, 1500},
                                              {1536, 0}, {1600, 10}, {70000, 3}, {0, 200000}, {5, 65536}};
  // The pairs are message plus data length. 100+1400 is 1500 bytes and 100+1500 is 1600, one on
  // each side of 1536 before the header is counted; 1600+10 has a message that is too long by
  // itself, and 70000+3 one that exceeds 65535.
  for (const auto &s : shapes) {
    SCOPED_TRACE(std::to_string(s.first) + "+" + std::to_string(s.second));
    std::vector<uint8_t> msg(s.first), data(s.second), back(s.second);
    // Message and data follow different patterns, starting at 1 and 2, so bytes that slip from one
    // part into the other are noticed. back starts as zeros, so data that was never written is
    // noticed too.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 3 + 1);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 5 + 2);
    Received got;
    ASSERT_EQ(EchoCall(b, msg, &data, &back, &got), 0);
    EXPECT_EQ(got.msg, msg);
    EXPECT_EQ(back, data);
  }
}

TEST(RpcTransport, KilledPeerGivesConnectionErrors) {
  StartLayer();
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  RpcBinding *b = BindTo(peer.port);
  std::vector<uint8_t> msg(10, 1), data, back;
  Received got;
  // This call has to succeed before the kill: it sets up the connection whose loss the next call
  // must report.
  ASSERT_EQ(EchoCall(b, msg, &data, &back, &got), 0);
  peer.Kill();
  // Whether the hang-up is seen before or while the next call is sent, the
  // call ends with a connection error (end of stream 1, EPIPE, reset, or
  // refused on the reconnect) and never succeeds.
  int r = EchoCall(b, msg, &data, &back, &got);
  EXPECT_TRUE(r == 1 || r == EPIPE || r == ECONNRESET || r == ECONNREFUSED) << r;
  // Nobody listens any more: a fresh connect is refused.
  EXPECT_EQ(EchoCall(b, msg, &data, &back, &got), ECONNREFUSED);
}

TEST(RpcTransport, BindingReconnectsToARestartedPeerAndUsesAllItsAddresses) {
  StartLayer();
  uint32_t ips[2] = {kLoopback, 0};
  // Slot 0 is loopback and at most one further local address is added, so n is 1 or 2. On a
  // machine with only loopback the test still runs, with a single address.
  int n = 1 + RpcThr::GetLocalIpAddresses(&ips[1], 1);
  PeerProcess first;
  ASSERT_TRUE(first.Start());
  uint16_t port = first.port;
  RpcBinding *b = RpcBinding::GetBindingTo(n, ips, port, uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey,
                                           false, false);
  EXPECT_EQ(b->numIps(), n);
  // Four threads make calls/4 calls each, so pass a multiple of 4: 200 gives 50 per thread.
  // Returns how many came back with code 0 and the right bytes; failures are only left out of the
  // count.
  auto callMany = [&](int calls) {
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < calls / 4; ++i) {
          std::vector<uint8_t> msg(8, uint8_t(t)), data(3000, uint8_t(i)), back(3000);
          Received got;
          if (EchoCall(b, msg, &data, &back, &got) == 0 && got.msg == msg && back == data) ++good;
        }
      });
    for (auto &t : ts) t.join();
    return good.load();
  };
  EXPECT_EQ(callMany(200), 200);
  first.Kill();
  std::vector<uint8_t> msg(8, 1), none, back;
  Received got;
  // Calls fail while nobody listens (their error is checked elsewhere) ...
  for (int i = 0; i < 3 && EchoCall(b, msg, &none, &back, &got) != ECONNREFUSED; ++i) {
  }
  // Up to three calls before this one may end with the errors of connections that died with the
  // peer. By now a call has to attempt a new connect and be refused.
  EXPECT_EQ(EchoCall(b, msg, &none, &back, &got), ECONNREFUSED);
  // ... and the same binding connects anew once a peer is back on the port.
  PeerProcess second;
  // The binding keeps the port it was created with, so the second peer must listen on exactly that
  // one.
  ASSERT_TRUE(second.Start(port));
  EXPECT_EQ(callMany(200), 200);
}

// ---- the admin program -------------------------------------------------------------------------

TEST(RpcTransport, AdminProgram) {
  StartLayer();
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  RpcBinding *b = BindTo(peer.port);
  struct TraceCase {
    int level, expect;
  };
  // The cases depend on their order, because the peer keeps its level between calls. -1 reads it
  // without changing it (0 at first), 16385 leaves it at 1, the next -1 confirms that, and 0 puts
  // it back.
  for (TraceCase c : {TraceCase{-1, 0}, TraceCase{16385, 1}, TraceCase{-1, 1}, TraceCase{0, 0}}) {
    SCOPED_TRACE(c.level);
    RpcTraceRequest req;
    RpcTraceResponse resp;
    req.set_level(c.level);
    ASSERT_EQ(RpcThr::SendRequest(b, RpcAdminServerProgramId, TraceLevelProc, &req, 0, nullptr, &resp, 0, nullptr,
                                  nullptr, nullptr),
              0);
    EXPECT_EQ(resp.status(), 0);
    EXPECT_EQ(resp.level(), c.expect);
  }
  QueryBindingsRequest q;
  QueryBindingsResponse list;
  ASSERT_EQ(RpcThr::SendRequest(b, RpcAdminServerProgramId, QueryBindingProc, &q, 0, nullptr, &list, 0, nullptr,
                                nullptr, nullptr),
            0);
  EXPECT_EQ(list.status(), 0);
  bool sawUs = false;  // the peer lists our connection as an anonymous one
  // Other connections may be listed as well, so one match anywhere is enough.
  for (const RpcConnectionInfo &c : list.connections()) sawUs |= c.anon() && c.state() == RpcBinding::Connected;
  EXPECT_TRUE(sawUs);
  QueryBindingsResponse again;
  // The transport returns 0 here although the listing is refused: the call itself worked, and the
  // program's own verdict travels in the response's status. The two results are checked separately
  // throughout this test.
  ASSERT_EQ(RpcThr::SendRequest(b, RpcAdminServerProgramId, QueryBindingProc, &q, 0, nullptr, &again, 0, nullptr,
                                nullptr, nullptr),
            0);
  EXPECT_EQ(again.status(), EAGAIN);  // one listing at a time
  RemoveBindingRequest rm;
  RemoveBindingResponse rmResp;
  rm.set_host(int32_t(0x0a090807));
  ASSERT_EQ(RpcThr::SendRequest(b, RpcAdminServerProgramId, RemoveIpFromBindingProc, &rm, 0, nullptr, &rmResp, 0,
                                nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(rmResp.status(), ENOENT);
  // A request without its required host does not parse: status 22. Sent as
  // raw message bytes (an empty message).
  RemoveBindingResponse bad;
  // With no field set this serializes to zero bytes, which makes it usable as the empty message
  // for a procedure that expects another type.
  RpcTraceRequest empty;
  ASSERT_EQ(RpcThr::SendRequest(b, RpcAdminServerProgramId, RemoveIpFromBindingProc, &empty, 0, nullptr, &bad, 0,
                                nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(bad.status(), EINVAL);
  // A request whose data the program never reads: the data is discarded
  // from the socket and the next call on the connection is read normally.
  {
    RpcTraceRequest lvl;
    lvl.set_level(-1);
    std::string bytes = lvl.SerializeAsString();
    std::vector<uint8_t> junk(5000, 0x77);
    // Level -1 only reads, so the 5000 extra bytes are the one unusual thing about this request.
    // The raw call is used because it takes data along with prepared message bytes; its reply
    // arrives unparsed through TakeMsg and is parsed by hand below.
    iovec in = {junk.data(), junk.size()};
    Received reply;
    ASSERT_EQ(RpcThr::SendRawRequest(b, RpcAdminServerProgramId, TraceLevelProc,
                                     reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()), 1, &in, 0,
                                     nullptr, TakeMsg, nullptr, &reply),
              0);
    RpcTraceResponse r;
    ASSERT_TRUE(r.ParseFromArray(reply.msg.data(), int(reply.msg.size())));
    EXPECT_EQ(r.status(), 0);
    // If the 5000 bytes were still in the stream, the peer would take them for the start of this
    // frame. An intact echo shows that the frame boundary was kept.
    std::vector<uint8_t> msg(33, 3), data(100, 4), back(100);
    Received got;
    EXPECT_EQ(EchoCall(b, msg, &data, &back, &got), 0);
    EXPECT_EQ(back, data);
  }
  // An unknown procedure is rejected.
  EXPECT_EQ(RpcThr::SendRequest(b, RpcAdminServerProgramId, 9, &empty, 0, nullptr, &bad, 0, nullptr, nullptr, nullptr),
            ENOSYS);
}

TEST(RpcTransport, AdminRefusesPeersThatAreNotLoopback) {
  StartLayer();
  uint32_t ips[5];
  int n = RpcThr::GetLocalIpAddresses(ips, 5);
  // ips[0] is filled only when n is at least 1, so the test must leave here before using it.
  if (n == 0) GTEST_SKIP() << "no address besides loopback";
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  RpcBinding *b = BindTo(peer.port, ips[0]);
  RpcTraceRequest req;
  RpcTraceResponse resp;
  req.set_level(3);
  EXPECT_EQ(RpcThr::SendRequest(b, RpcAdminServerProgramId, TraceLevelProc, &req, 0, nullptr, &resp, 0, nullptr,
                                nullptr, nullptr),
            ENOSYS);
  // The test program still answers that peer.
  std::vector<uint8_t> msg(4, 9), data, back;
  Received got;
  EXPECT_EQ(EchoCall(b, msg, &data, &back, &got), 0);
}

TEST(RpcTransport, InitializeTwiceReportsTheRunningPort) {
  int port = StartLayer();
  // The requested 5000 is ignored while the layer runs, and ListenPort stays as it was.
  EXPECT_EQ(RpcThr::Initialize(5000, nullptr, 0), port);
  EXPECT_EQ(int(ListenPort.load()), port);
}

TEST(RpcTransport, SameProcessCallToOwnAdminProgram) {
  StartLayer();
  RpcServer *srv = Server();
  ASSERT_NE(srv, nullptr);
  // The list ends at the first zero entry and holds at most 5 addresses; the loop below stops at
  // whichever comes first, so a full list is not read past its end.
  const uint32_t *ips = srv->LocalIps();
  int n = 0;
  while (n < 5 && ips[n]) ++n;
  RpcBinding *self = RpcBinding::GetBindingTo(n, ips, 0, uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey,
                                              false, false);
  // The binding is recognised as this process at creation, so no connect is needed. The assertion
  // comes before the calls because over a socket they would test something else.
  ASSERT_EQ(self->connectState(), RpcBinding::Local);
  RpcTraceRequest req;
  RpcTraceResponse resp;
  req.set_level(-1);
  EXPECT_EQ(RpcThr::SendRequest(self, RpcAdminServerProgramId, TraceLevelProc, &req, 0, nullptr, &resp, 0, nullptr,
                                nullptr, nullptr),
            0);
  EXPECT_EQ(resp.status(), 0);
  // A program this process does not serve.
  EXPECT_EQ(RpcThr::SendRequest(self, 4242, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr), ENOSYS);
}

TEST(RpcTransport, BlacklistUpdatesReachTheSecurityObject) {
  StartLayer();
  Security *sec = Security::GetSecurityInstance();
  const uint32_t uids[] = {5001, 5002};
  const uint64_t times[] = {1700000000123ull, 1700000000456ull};
  RpcBinding::BlacklistUsersAndCloseConnections(uids, times, 2, false);
  // The update is carried out on the RPC thread. Without this wait the reads below could run first
  // and still see the old times.
  testsupport::SyncWithRpcThread();
  EXPECT_EQ(sec->GetBlacklistTime(5001), times[0]);
  EXPECT_EQ(sec->GetBlacklistTime(5002), times[1]);
  // A count of 1 takes only the first entry, 5001. 5002 has to keep its time, while a user without
  // an entry reads as 0.
  RpcBinding::RemoveFromBlacklist(uids, 1);
  testsupport::SyncWithRpcThread();
  EXPECT_EQ(sec->GetBlacklistTime(5001), 0u);
  EXPECT_EQ(sec->GetBlacklistTime(5002), times[1]);
}

// An asynchronous call started on the RPC thread, whose data part is sent
// from a file with sendfile; the echo comes back and is read with GetData.
TEST(RpcTransport, DataSentFromAFile) {
  StartLayer();
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  RpcBinding *b = BindTo(peer.port);
  char path[] = "/tmp/rpcsendfileXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor and the mapping keep the contents alive without a name, so no file is left
  // in /tmp even when an assertion ends the test early.
  unlink(path);
  constexpr size_t kLen = 3 << 20;
  std::vector<uint8_t> content(kLen);
  for (size_t i = 0; i < kLen; ++i) content[i] = uint8_t(i * 13 + 5);
  ASSERT_EQ(write(fd, content.data(), kLen), ssize_t(kLen));
  uint8_t *map = static_cast<uint8_t *>(mmap(nullptr, kLen, PROT_READ, MAP_SHARED, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  // Holds everything the callbacks touch, since they run after the function that started the call
  // has returned. It may live on this test's stack only because the test does not leave before
  // done is set.
  struct Call {
    RpcBinding *b;
    RpcWorkArea wa;
    GlobalDispatchWA start = {};
    RpcTraceRequest req;
    Received got;
    iovec in[2];
    std::vector<uint8_t> back;
    iovec out;
    int fd;
    uint8_t *map;
    std::mutex m;
    std::condition_variable cv;
    int err = -1;
    bool done = false;
    void Finish(int e) {
      // The notify happens with the mutex held. The waiting test can't go on, return and destroy
      // this object until the lock is released, so cv still exists while it is being notified.
      std::lock_guard<std::mutex> g(m);
      err = e;
      done = true;
      cv.notify_one();
    }
  } c;
  c.b = b;
  c.fd = fd;
  c.map = map;
  c.req.set_level(42);
  // Two pieces of the mapping, not in file order.
  c.in[0] = {map + (2 << 20), 1 << 20};
  c.in[1] = {map + 100, 777};
  c.back.resize((1 << 20) + 777);
  c.out = {c.back.data(), c.back.size()};
  g_Dispatch.ExecuteAt(
      GlobalDispatch::CpuQ_Rpc,
      [](void *arg, int) {
        Call *p = static_cast<Call *>(arg);
        // These fields have to be set before SendRequest. With rawReply and no response object,
        // the message part of the reply goes to TakeMsg as bytes.
        p->wa.envCB = TakeMsg;
        p->wa.envCBArg = &p->got;
        p->wa.rawReply = true;
        p->b->SendRequest(TestProgramId, 1, &p->req, p->fd, p->map, 2, p->in, 5, nullptr, nullptr,
                          [](void *a, int err) {
                            // Finish runs once on each path: with the error if the call failed,
                            // with -2 if the reply announced no data, so that a lost echo can't
                            // pass as success, and otherwise when GetData completes. The data is
                            // not delivered with the reply; q->wa.context is what lets GetData
                            // fetch it.
                            Call *q = static_cast<Call *>(a);
                            if (err || q->wa.moreToRead == 0) return q->Finish(err ? err : -2);
                            q->wa.moreToRead = 0;
                            q->b->GetData(q->wa.context, 1, &q->out,
                                          [](void *a2, int e2) { static_cast<Call *>(a2)->Finish(e2); }, q, &q->wa);
                          },
                          p, &p->wa);
      },
      &c, 0, 0, &c.start);
  std::unique_lock<std::mutex> g(c.m);
  // The predicate covers a call that finishes before this thread starts to wait, as well as
  // wake-ups without cause.
  c.cv.wait(g, [&] { return c.done; });
  EXPECT_EQ(c.err, 0);
  // The protobuf encoding of level 42: tag 0x08 is field 1 as a varint, followed by the value.
  EXPECT_EQ(c.got.msg, std::vector<uint8_t>({0x08, 42}));
  // The data must come back in the order of the pieces, not of the file: first the third MiB, then
  // the 777 bytes from offset 100 up to, but not including, 877.
  std::vector<uint8_t> expect(content.begin() + (2 << 20), content.begin() + (3 << 20));
  expect.insert(expect.end(), content.begin() + 100, content.begin() + 877);
  EXPECT_TRUE(c.back == expect);
  munmap(map, kLen);
  close(fd);
}

// Records what a call brought and answers with the message it got.
class RecordingProgram : public RpcProgram {
 public:
  RecordingProgram() : RpcProgram(4242, 0) {}
  // The reply is sent from copy and wa, which are members because sending may go on after this
  // method returns. Both are shared between calls, so only one request may be in progress at a
  // time.
  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t, uint32_t msgLen, void *msg) override {
    lastMsgLen = msgLen;
    lastDataLen = RpcBinding::GetGetdataLen(ctx);
    copy.assign(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + msgLen);
    r->SendRawReply(ctx, copy.data(), uint32_t(copy.size()), 0, nullptr, [](void *, int) {}, nullptr, &wa);
  }
  // Atomic because the program's queue writes them while the test thread reads them.
  std::atomic<uint32_t> lastMsgLen{0};
  std::atomic<uint64_t> lastDataLen{0};
  std::vector<uint8_t> copy;
  RpcWorkArea wa;
};

TEST(RpcTransport, SameProcessCallsFlattenTheirBuffers) {
  StartLayer();
  auto *prog = new RecordingProgram();
  // The program is neither removed nor deleted afterwards. SameProcessCallToOwnAdminProgram
  // expects 4242 to be unserved, so when both run in one process it has to come before this test.
  Server()->ExportProgram(prog, GlobalDispatch::CpuQ_Rpc);
  RpcBinding *local = RpcBinding::GetLocalBindingTo(prog);
  ASSERT_EQ(local->connectState(), RpcBinding::Program);
  // Without a message, three buffers reach the program as one message of
  // 60 bytes and no data; the reply's bytes come back through the callback.
  std::vector<uint8_t> a(10, 'a'), b(20, 'b'), c(30, 'c');
  iovec v[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  Received got;
  EXPECT_EQ(RpcThr::SendRequest(local, 4242, 1, nullptr, 3, v, nullptr, 0, nullptr, TakeMsg, &got), 0);
  EXPECT_EQ(prog->lastMsgLen.load(), 60u);
  EXPECT_EQ(prog->lastDataLen.load(), 0u);
  // The comparison also fixes the order: 10 bytes of a, then 20 of b, then 30 of c.
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  EXPECT_EQ(got.msg, all);
}

// ---- a raw fake peer --------------------------------------------------------------------------

using Frame = testsupport::RawFrame;

// A plain frame from explicit parts; the check bytes are right unless a
// case breaks them afterwards.
std::vector<uint8_t> BuildFrame(const std::vector<uint8_t> &hdr, const std::vector<uint8_t> &msg, size_t dataLen) {
  return testsupport::FrameFromParts(hdr, msg, std::vector<uint8_t>(dataLen, 0x5a));
}

// Listening starts in the constructor, so a client may connect before the thread reaches accept.
// Use ServeOnce once per object, as assigning to a thread that is still joinable ends the process.
// It also needs a client that connects, because the destructor waits for the thread, and the
// thread waits in accept.
class FakePeer {
 public:
  FakePeer() {
    fd_ = testsupport::ListenTcp(kLoopback, &port_, 8);
  }
  ~FakePeer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Serves one connection: reads one request, then runs `answer` on it.
  template <class F>
  void ServeOnce(F answer) {
    // answer is captured by value because the thread outlives this call; this stays valid because
    // the destructor joins first.
    thread_ = std::thread([this, answer] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Frame req;
      if (testsupport::ReadPlainFrame(c, &req)) answer(c, req);
      // Hang up, then wait (bounded) for our side to drop the connection.
      shutdown(c, SHUT_WR);
      // Reading until the other side closes also empties the receive buffer. A close with unread
      // bytes can send a reset, which might destroy the answer before the client has read it. The
      // wait is 20 seconds per poll, after which the loop gives up.
      pollfd p = {c, POLLIN, 0};
      char buf[4096];
      while (poll(&p, 1, 20000) > 0 && read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    });
  }
  void Join() { thread_.join(); }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// Blocks until the fake peer's answer has been handled and returns the transport's code. The peer
// must already be serving. Without a response of its own the caller still gets the reply parsed,
// into a local object.
int CallFake(FakePeer &fake, google::protobuf::MessageLite *response = nullptr) {
  RpcBinding *b = BindTo(fake.port());
  RpcTraceRequest req;
  req.set_level(1);
  RpcTraceResponse resp;
  return RpcThr::SendRequest(b, TestProgramId, 7, &req, 0, nullptr, response ? response : &resp, 0, nullptr, nullptr,
                             nullptr);
}

TEST(RpcTransport, BadFramesFromPeerCloseWithTheirCodes) {
  StartLayer();
  struct Case {
    const char *name;
    // Builds the bytes the fake peer answers with.
    std::vector<uint8_t> (*answer)(const Frame &req);
    int expect;
  };
  // Static storage lets the lambdas below use it without a capture, and only captureless lambdas
  // convert to the function pointer in Case.
  static const std::vector<uint8_t> kOkMsg = {0x08, 0x00, 0x10, 0x05};  // status 0, level 5
  // The short literal answers are an 11-byte prefix: bytes 0 to 3 hold the total length, high byte
  // first, so 0, 0, 0, 40 is 40, and bytes 4 and 5 the header length, so 0, 151 is 151. Bytes 9
  // and 10 are the check bytes of header and message. Other answers start from a correct reply to
  // the request just read and change one thing, so that only this can cause the error.
  const std::vector<Case> cases = {
      {"good reply", [](const Frame &r) { return BuildFrame(testsupport::HeaderBytes(testsupport::ReplyHeader(r.hdr)), kOkMsg, 0); }, 0},
      {"totalLen 11",
       [](const Frame &) { return std::vector<uint8_t>{0, 0, 0, 11, 0, 10, 0, 0, 0, 0, 0}; }, E2BIG},
      {"totalLen over the maximum",
       [](const Frame &) { return std::vector<uint8_t>{0x82, 0x01, 0x00, 0x08, 0, 10, 0, 0, 0, 0, 0}; }, E2BIG},
      {"hdrLen 9", [](const Frame &) { return std::vector<uint8_t>{0, 0, 0, 40, 0, 9, 0, 0, 0, 0, 0}; }, E2BIG},
      {"hdrLen 151", [](const Frame &) { return std::vector<uint8_t>{0, 0, 0, 200, 0, 151, 0, 0, 0, 0, 0}; }, E2BIG},
      // totalLen 20 holds header 10 + message 5 only if counted from the
      // length field; counted from the prefix it is short.
      {"parts do not fit", [](const Frame &) { return std::vector<uint8_t>{0, 0, 0, 20, 0, 10, 5, 0, 0, 0, 0}; },
       E2BIG},
      {"header xor",
       [](const Frame &r) {
         std::vector<uint8_t> f = BuildFrame(testsupport::HeaderBytes(testsupport::ReplyHeader(r.hdr)), kOkMsg, 0);
         // One flipped bit in the header's check byte; the header itself stays correct.
         f[9] ^= 0x01;
         return f;
       },
       EFAULT},
      {"header does not parse",
       [](const Frame &) { return BuildFrame(std::vector<uint8_t>(12, 0xff), {}, 0); }, EFAULT},
      {"header lacks callid",
       [](const Frame &r) {
         // The check bytes are computed after the change, so they are right and it is the missing
         // field that is refused.
         RpcHeader h = testsupport::ReplyHeader(r.hdr);
         h.clear_callid();
         return BuildFrame(testsupport::HeaderBytes(h), kOkMsg, 0);
       },
       EFAULT},
      {"version 2",
       [](const Frame &r) {
         RpcHeader h = testsupport::ReplyHeader(r.hdr);
         h.set_version(2);
         return BuildFrame(testsupport::HeaderBytes(h), kOkMsg, 0);
       },
       EFAULT},
      {"message xor",
       [](const Frame &r) {
         std::vector<uint8_t> f = BuildFrame(testsupport::HeaderBytes(testsupport::ReplyHeader(r.hdr)), kOkMsg, 0);
         f[10] ^= 0x80;
         return f;
       },
       EFAULT},
      {"request for a program this process does not serve",
       [](const Frame &r) {
         RpcHeader h = testsupport::ReplyHeader(r.hdr);
         h.set_request(true);
         // The program sits in the upper 16 bits and the procedure in the lower: 999 and 1 give
         // 65470465. The code for the refused request also ends the call that was waiting on this
         // connection.
         h.set_program_proc(999u << 16 | 1);
         return BuildFrame(testsupport::HeaderBytes(h), {}, 0);
       },
       ENOSYS},
      {"wrong sequence",
       [](const Frame &r) {
         RpcHeader h = testsupport::ReplyHeader(r.hdr);
         // The call id still matches the waiting call, so the sequence number alone gives the
         // reply away.
         h.set_sequence(r.hdr.sequence() + 1);
         return BuildFrame(testsupport::HeaderBytes(h), kOkMsg, 0);
       },
       EPROTO},
      {"reject of kind 2",
       [](const Frame &r) {
         RpcHeader h = testsupport::ReplyHeader(r.hdr);
         // In a reply header, 1 in the upper half marks a reject and the lower half gives its
         // kind: 65538 is kind 2, 65539 kind 3. The kind decides which code the caller sees.
         h.set_program_proc(1u << 16 | 2);
         return BuildFrame(testsupport::HeaderBytes(h), {}, 0);
       },
       ENOSYS},
      {"reject of kind 3",
       [](const Frame &r) {
         RpcHeader h = testsupport::ReplyHeader(r.hdr);
         h.set_program_proc(1u << 16 | 3);
         return BuildFrame(testsupport::HeaderBytes(h), {}, 0);
       },
       20021},
      {"message does not parse",
       [](const Frame &r) { return BuildFrame(testsupport::HeaderBytes(testsupport::ReplyHeader(r.hdr)), {0xff, 0xff}, 0); }, EPROTO},
      // A reply whose call is gone (timed out) is dropped with its 5000 data
      // bytes, read in pieces; the frame after it is read normally.
      {"reply without call then good reply",
       [](const Frame &r) {
         RpcHeader gone = testsupport::ReplyHeader(r.hdr);
         // No call has this id. The good reply follows in the same write, so skipping too few or
         // too many of the 5000 bytes would misread its prefix.
         gone.set_callid(r.hdr.callid() + 100);
         std::vector<uint8_t> f = BuildFrame(testsupport::HeaderBytes(gone), kOkMsg, 5000);
         std::vector<uint8_t> g = BuildFrame(testsupport::HeaderBytes(testsupport::ReplyHeader(r.hdr)), kOkMsg, 0);
         f.insert(f.end(), g.begin(), g.end());
         return f;
       },
       0},
      // A reply for an old connection's epoch is dropped with its data; the
      // real reply after it completes the call.
      {"stale epoch then good reply",
       [](const Frame &r) {
         RpcHeader old = testsupport::ReplyHeader(r.hdr);
         // The call id is that of the waiting call; only the epoch tells this reply from the real
         // one.
         old.set_epoch(r.hdr.epoch() + 7);
         std::vector<uint8_t> f = BuildFrame(testsupport::HeaderBytes(old), kOkMsg, 5000);
         std::vector<uint8_t> g = BuildFrame(testsupport::HeaderBytes(testsupport::ReplyHeader(r.hdr)), kOkMsg, 0);
         f.insert(f.end(), g.begin(), g.end());
         return f;
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer per case means its own listening socket and connection, so a connection closed by
    // one bad frame has no effect on the next case. Its destructor waits for the serving thread at
    // the end of the iteration.
    FakePeer fake;
    auto answer = c.answer;
    fake.ServeOnce([answer](int fd, const Frame &req) { testsupport::WriteFully(fd, answer(req)); });
    EXPECT_EQ(CallFake(fake), c.expect);
  }
}

TEST(RpcTransport, EncryptingCallOnBindingWithoutKeysNeverGoesOut) {
  StartLayer();
  uint16_t port = 0;
  // The kernel completes connections into the backlog without an accept, so a single accept at the
  // end would reveal an attempt made by either call.
  int ls = testsupport::ListenTcp(kLoopback, &port, 4);
  ASSERT_GE(ls, 0);
  fcntl(ls, F_SETFL, fcntl(ls, F_GETFL) | O_NONBLOCK);  // accept below must not wait
  uint32_t ip = kLoopback;
  RpcBinding *secure = RpcBinding::GetBindingTo(1, &ip, port, uint16_t(ListenPort.load()), 0, false,
                                                nullptr, ServerKey, false, /*isSecure=*/true);
  ASSERT_TRUE(secure->secure());
  RpcTraceRequest req;
  RpcTraceResponse resp;
  req.set_level(1);
  // The bridge asks for encryption on every call; without a ticket and keys
  // it fails with 20020 before any connection is made.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(RpcThr::SendRequest(secure, TestProgramId, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr),
              20020);
  EXPECT_LT(accept(ls, nullptr, nullptr), 0);  // nobody ever connected
  close(ls);
}

// `rpcpeer call` against this process, as a child whose output is read back.
struct PeerCall {
  pid_t pid = -1;
  int out = -1;
  // args is passed as one argument and followed by "1", so it must be a single option name:
  // "--calls" becomes --calls 1. The function returns void because ASSERT_EQ needs that.
  void Start(const std::string &args) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      close(p[0]);
      std::string to = "127.0.0.1:" + std::to_string(ListenPort.load());
      std::string bin = std::string(QUOR_BIN_DIR) + "/rpcpeer";
      execl(bin.c_str(), "rpcpeer", "call", "--to", to.c_str(), args.c_str(), "1", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(p[1]);
    out = p[0];
  }
  // Reads to end of file before waiting, as a child blocked on a full pipe would never exit.
  // Without kill9 this lasts until the peer's calls have ended by themselves.
  std::string Finish(bool kill9) {
    if (kill9) kill(pid, SIGKILL);
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    close(out);
    waitpid(pid, nullptr, 0);
    return s;
  }
};

TEST(RpcTransport, RejectCallReportsItsResult) {
  StartLayer();
  // The test program now lives in this process, and its calls are picked up with JavaFetchNewCall
  // instead of by a handler.
  RpcThr::ExportProgram(new RpcProgram(TestProgramId, 0));
  struct Case {
    const char *name;
    bool peerGoneFirst;
    int expect;
  };
  for (Case c : {Case{"reject reaches the caller", false, 0}, Case{"caller gone before the reject", true, ESTALE}}) {
    SCOPED_TRACE(c.name);
    PeerCall call;
    call.Start("--calls");
    RpcBinding *b = nullptr;
    int prog = 0, proc = 0, len = 0;
    uint8_t *msg = nullptr;
    // Waits for the child's request and fills in where it came from and what it asks. b and ctx
    // together name the call that RejectCall must answer.
    RpcCallContext *ctx = RpcThr::JavaFetchNewCall(&b, &prog, &proc, &len, &msg);
    EXPECT_EQ(prog, int(TestProgramId));
    std::string out;
    // The peer is killed only after the fetch, so the call is already held here when its
    // connection goes. Rejecting before the hang-up was noticed could still report 0 instead of
    // ESTALE, which is why the state is polled.
    if (c.peerGoneFirst) {
      out = call.Finish(true);
      // Wait until the RPC thread has seen the hang-up.
      while (b->connectState() != RpcBinding::Unusable) usleep(1000);
    }
    EXPECT_EQ(RpcThr::RejectCall(b, ctx), c.expect);
    // The child is blocked in its call until the reject arrives, so its output can be collected
    // only now; doing it before RejectCall would leave both sides waiting.
    if (!c.peerGoneFirst) {
      out = call.Finish(false);
      EXPECT_NE(out.find("calls 1 ok 0 failed 1"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
