// Regression tests for transport faults: calls that never time out on a
// connection that closes, served requests whose data read times out half
// way, data sent from a file that ends early, and same-process calls whose
// buffer lengths sum past 4 GiB. Every step that could hang runs under a
// watchdog, and after each fault the process still answers a fresh call.
// The process runs on a fake clock: time-outs come from ticks the test makes.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/rpc/faults/rawpeer_support.h"

namespace quor {
namespace fs {
namespace {

using namespace testing_support;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kNeverTimeOut = 0x8000;

FakeClock &TestClock() {
  // The RPC threads read the clock for the rest of the process: never freed.
  static FakeClock *clock = [] {
    FakeClock *c = new FakeClock();
    Clock::Install(c);
    return c;
  }();
  return *clock;
}

void StartLayer() {
  TestClock();
  ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
}

RpcBinding *BindTo(int n, const uint32_t *ips, uint16_t port) {
  return RpcBinding::GetBindingTo(n, ips, port, uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey, false,
                                  false);
}

// A trace-level call answered by a RawServer that echoes the level: 0 when
// the answer matched, else the call's error (or -1 for a wrong answer).
int TraceCall(RpcBinding *b, uint16_t proc, int level) {
  RpcTraceRequest req;
  RpcTraceResponse resp;
  req.set_level(level);
  int r = RpcThr::SendRequest(b, TestProgramId, proc, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr);
  if (r == 0 && resp.level() != level) return -1;
  return r;
}

RawServer::Action EchoLevel(const RawFrame &req, std::vector<uint8_t> *reply) {
  RpcTraceRequest in;
  in.ParseFromArray(req.msg.data(), int(req.msg.size()));
  RpcTraceResponse out;
  out.set_status(0);
  out.set_level(in.level());
  std::string s = out.SerializeAsString();
  reply->assign(s.begin(), s.end());
  return RawServer::Reply;
}

std::string IpText(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 8) & 0xff) +
         "." + std::to_string(ip & 0xff);
}

// ---- calls that never time out ----------------------------------------------------------

TEST(TransportFaults, NeverTimedCallFailsWhenItsConnectionClosesWhileAnotherStaysUp) {
  StartLayer();
  // The peer hangs up on the never-timed call of level 7 instead of answering.
  std::vector<uint32_t> seconds = {0x7f000002};
  if (uint32_t host = HostAddress()) seconds.push_back(host);
  for (uint32_t second : seconds) {
    SCOPED_TRACE("addresses 127.0.0.1 and " + IpText(second));
    Watchdog dog("never-timed call over 127.0.0.1 and " + IpText(second));
    RawServer peer([](const RawFrame &req, std::vector<uint8_t> *reply) {
      RpcTraceRequest in;
      in.ParseFromArray(req.msg.data(), int(req.msg.size()));
      if (req.hdr.donottimeout() && in.level() == 7) return RawServer::HangUp;
      return EchoLevel(req, reply);
    });
    uint32_t ips[2] = {kLoopback, second};
    RpcBinding *b = BindTo(2, ips, peer.port());
    ASSERT_EQ(b->numIps(), 2);
    // Calls go round robin; once both connections have answered, both are up.
    for (int i = 0; i < 100 && peer.connectionsAnswered() < 2; ++i) ASSERT_EQ(TraceCall(b, 1, i), 0);
    ASSERT_EQ(peer.connectionsAnswered(), 2);
    int r = TraceCall(b, 1 | kNeverTimeOut, 7);
    EXPECT_EQ(peer.hangUps(), 1);
    // The hang-up is seen as a reset (event) or as the end of the stream (read).
    EXPECT_TRUE(r == ECONNRESET || r == 1) << r;
    // The other connection still carries calls, never-timed ones too.
    EXPECT_EQ(TraceCall(b, 1 | kNeverTimeOut, 8), 0);
    EXPECT_EQ(TraceCall(b, 1, 9), 0);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
