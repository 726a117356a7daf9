// Call time-outs driven by a fake clock: the one-second call timer ticks only
// when the test moves the clock, so even the default 99-second time-out is
// checked without waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fs/common/clock.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/fakeclock.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"

namespace quor {
namespace fs {
namespace {

using testsupport::SyncWithRpcThread;

void Tick(FakeClock &clock) { testsupport::TickCallTimer(clock); }

TEST(RpcCallTimer, SilentPeerTimesOutAfterItsTimeOutInTicks) {
  // The RPC threads read the clock for the rest of the process: never freed.
  FakeClock &clock = *new FakeClock();
  Clock::Install(&clock);
  ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  // A peer that reads the request and never answers.
  uint16_t peerPort = 0;
  int ls = testsupport::ListenTcp(INADDR_LOOPBACK, &peerPort, 4);
  ASSERT_GE(ls, 0);
  std::atomic<bool> requestSeen{false}, stop{false};
  std::thread peer([&] {
    int c = accept(ls, nullptr, nullptr);
    char buf[4096];
    pollfd p = {c, POLLIN, 0};
    while (!stop.load() && poll(&p, 1, 10) >= 0) {
      if ((p.revents & POLLIN) && read(c, buf, sizeof buf) > 0) requestSeen.store(true);
    }
    close(c);
  });
  // A call that tells the server never to time it out, but is timed on this
  // side all the same (a shared-memory transfer), ends like any other.
  const uint16_t clientTimed = RpcBinding::kProcNoTimeout | RpcBinding::kProcClientTimed;
  struct Case {
    int timeout;
    uint16_t procBits;
  } cases[] = {{0, 0}, {3, 0}, {99, 0}, {3, clientTimed}, {99, clientTimed}};
  for (const Case &c : cases) {
    const int timeout = c.timeout;
    SCOPED_TRACE(testing::Message() << timeout << " bits " << c.procBits);
    requestSeen.store(false);
    RpcBinding::timeoutSeconds_.store(timeout);
    uint32_t ip = INADDR_LOOPBACK;
    RpcBinding *b = RpcBinding::GetBindingTo(1, &ip, peerPort, uint16_t(ListenPort.load()), 0, false,
                                             nullptr, ServerKey, false, false);
    std::atomic<int> result{-1};
    std::thread caller([&] {
      RpcTraceRequest req;
      RpcTraceResponse resp;
      req.set_level(1);
      result.store(RpcThr::SendRequest(b, TestProgramId, uint16_t(1 | c.procBits), &req, 0, nullptr, &resp, 0,
                                       nullptr, nullptr, nullptr));
    });
    while (!requestSeen.load()) SyncWithRpcThread();  // the call is on the wire
    // A call started between ticks e-1 and e is due at tick e + timeout,
    // the (timeout + 1)-th tick from now.
    for (int i = 0; i < timeout; ++i) Tick(clock);
    EXPECT_EQ(result.load(), -1) << "timed out early";
    Tick(clock);
    caller.join();
    EXPECT_EQ(result.load(), ETIMEDOUT);
  }
  // Without the client-timed bit such a call waits for ever; only the end
  // of its connection ends it.
  {
    requestSeen.store(false);
    RpcBinding::timeoutSeconds_.store(3);
    uint32_t ip = INADDR_LOOPBACK;
    RpcBinding *b = RpcBinding::GetBindingTo(1, &ip, peerPort, uint16_t(ListenPort.load()), 0, false,
                                             nullptr, ServerKey, false, false);
    std::atomic<int> result{-1};
    std::thread caller([&] {
      RpcTraceRequest req;
      RpcTraceResponse resp;
      req.set_level(1);
      result.store(RpcThr::SendRequest(b, TestProgramId, uint16_t(1 | RpcBinding::kProcNoTimeout), &req, 0, nullptr,
                                       &resp, 0, nullptr, nullptr, nullptr));
    });
    while (!requestSeen.load()) SyncWithRpcThread();
    for (int i = 0; i < 10; ++i) Tick(clock);
    EXPECT_EQ(result.load(), -1) << "a never-timed call timed out";
    stop.store(true);
    peer.join();
    caller.join();
    EXPECT_NE(result.load(), 0);
    EXPECT_NE(result.load(), ETIMEDOUT);
  }
  close(ls);
}

}  // namespace
}  // namespace fs
}  // namespace quor
