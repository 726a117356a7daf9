// A remote peer as the RPC server meets it: a connection from the machine's
// own non-loopback address (a loopback peer always gets a fresh binding of
// its own, so only from another address do the claims of a header lead
// anywhere). A header that advertises port 0, one address that is not the
// sender's (address translation), several that are not, and an operator's
// removal of an address through the admin program. Every step that could
// hang the RPC thread runs under a watchdog; the process runs on a fake
// clock, so nothing here times out unless a test ticks.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/echoprogram.h"
#include "tests/support/fakeclock.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/stdio.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

using namespace testsupport;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kEchoProgram = 4911;
// Addresses no interface of this machine has: what a peer may claim.
constexpr uint32_t kClaimedA = 0x0a6e0001, kClaimedB = 0x0a6e0002;

uint16_t Start() {
  StartRpcLayerOnFakeClock();
  static bool exported = [] {
    Server()->ExportProgram(new EchoProgram(kEchoProgram), GlobalDispatch::CpuQ_Rpc);
    return true;
  }();
  (void)exported;
  return uint16_t(ListenPort.load());
}

// A plain request whose header advertises `ips` and `port`, as a peer's RPC
// layer would describe itself.
std::vector<uint8_t> Claiming(uint16_t program, uint16_t proc, const std::vector<uint32_t> &ips, uint16_t port,
                              uint32_t callId, const std::string &msg) {
  RpcHeader h = RequestHeader(program, proc, 1, callId);
  for (uint32_t ip : ips) h.add_ipaddr(ip);
  h.set_port(port);
  return PlainFrame(h, std::vector<uint8_t>(msg.begin(), msg.end()));
}

// The binding layer's listing of this process (what the admin program's
// listing is made of), of every connection (host 0) or of the bindings
// that have one to `host`.
QueryBindingsResponse Listing(uint32_t host) {
  struct Job {
    RpcWorkArea wa;
    QueryBindingsResponse resp;
    std::promise<int> done;
  } job;
  RunOnRpcThread([&] {
    RpcBinding::QueryBindings(
        &job.resp, host, [](void *a, int err) { static_cast<Job *>(a)->done.set_value(err); }, &job, &job.wa);
  });
  EXPECT_EQ(job.done.get_future().get(), 0);
  return job.resp;
}

// The listing's connections to `ip` on `port`, each once (the listing
// writes a peer's connection once from the address table and once from the
// socket table, and a binding's connections again for each of them that
// matches a host).
std::vector<RpcConnectionInfo> Entries(const QueryBindingsResponse &list, uint32_t ip, int port) {
  std::vector<RpcConnectionInfo> out;
  std::vector<std::string> seen;
  for (const RpcConnectionInfo &c : list.connections()) {
    if (uint32_t(c.ip()) != ip || c.port() != port) continue;
    std::string key = c.SerializeAsString();
    bool dup = false;
    for (const std::string &k : seen) dup |= k == key;
    if (dup) continue;
    seen.push_back(key);
    out.push_back(c);
  }
  return out;
}

// Waits (bounded) until the RPC thread has handed every closed anonymous
// binding back to the pool.
bool BindingsBackTo(int anonBase, int activeBase) {
  for (int i = 0; i < 20000; ++i) {
    SyncWithRpcThread();
    int active = 0;
    RpcBinding::PoolCounts(&active, nullptr);
    if (RpcBinding::AnonBindingCount() <= anonBase && active <= activeBase) return true;
    usleep(1000);
  }
  return false;
}

// One echo request on `fd`; whether the answer came back whole.
bool Echoed(int fd, const std::vector<uint32_t> &ips, uint16_t port, uint32_t callId) {
  const std::string msg = "echo " + std::to_string(callId);
  RawFrame reply;
  return WriteFully(fd, Claiming(kEchoProgram, 1, ips, port, callId, msg)) && ReadPlainFrame(fd, &reply) &&
         reply.hdr.callid() == callId && std::string(reply.msg.begin(), reply.msg.end()) == msg;
}

int EchoCall(RpcBinding *b) {
  RpcTraceRequest req;
  RpcTraceResponse resp;
  req.set_level(-1);
  return RpcThr::SendRequest(b, kEchoProgram, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr);
}

RpcBinding *ClientBinding(uint32_t ip, uint16_t port) {
  return RpcBinding::GetBindingTo(1, &ip, port, uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey, false,
                                  false);
}

// A peer that advertises port 0 (it has no server) and its own address:
// its binding goes into the address table under the same chain as this
// process's binding to itself (also port 0). Closed and recycled, the
// binding must leave the table, or its reused record cuts the chain and
// then closes it into a loop the RPC thread never leaves.
TEST(RemotePeer, PortZeroInAHeaderLeavesTheAddressTableWhole) {
  uint16_t port = Start();
  uint32_t host = HostAddress();
  if (!host) GTEST_SKIP() << "no address besides loopback";
  Watchdog dog(120, "connections claiming port 0");
  int anonBase = RpcBinding::AnonBindingCount(), activeBase = 0;
  RpcBinding::PoolCounts(&activeBase, nullptr);
  RpcTraceRequest level;
  level.set_level(-1);
  for (uint16_t program : {uint16_t(RpcAdminServerProgramId), kEchoProgram}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("program " + std::to_string(program) + ", round " + std::to_string(round));
      int fd = ConnectTcp(host, port, host);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(WriteFully(fd, Claiming(program, TraceLevelProc, {host}, 0, 7, level.SerializeAsString())));
      // Answered (the admin program rejects a peer that is not local).
      RawFrame reply;
      ASSERT_TRUE(ReadPlainFrame(fd, &reply));
      EXPECT_EQ(reply.hdr.callid(), 7u);
      close(fd);
      ASSERT_TRUE(BindingsBackTo(anonBase, activeBase)) << "the peer's binding was not recycled";
    }
  }
  // This process's binding to itself is still found in the table, under
  // every local address with its port 0.
  QueryBindingsResponse list = Listing(0);
  std::vector<RpcConnectionInfo> own = Entries(list, host, 0);
  ASSERT_EQ(own.size(), 1u) << "the binding to itself under " << IpText(host) << " is gone";
  EXPECT_FALSE(own[0].anon());
  EXPECT_TRUE(own[0].wkconnection());
  std::vector<RpcConnectionInfo> ownLoop = Entries(list, kLoopback, 0);
  ASSERT_EQ(ownLoop.size(), 1u);
  EXPECT_EQ(ownLoop[0].binding(), own[0].binding());
  // And calls are served: a raw peer's, and a library client's from both
  // addresses.
  int fd = ConnectTcp(host, port, host);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Echoed(fd, {host}, 0, 8));
  close(fd);
  EXPECT_EQ(EchoCall(ClientBinding(host, port)), 0);
  EXPECT_EQ(EchoCall(ClientBinding(kLoopback, port)), 0);
}

// A peer behind address translation advertises the one address it knows
// itself by; its connections come from another. It is bound by the
// address it advertised, and its further connections join that binding.
TEST(RemotePeer, OneAdvertisedAddressThatIsNotTheSendersIsTakenAsTranslated) {
  uint16_t port = Start();
  uint32_t host = HostAddress();
  if (!host) GTEST_SKIP() << "no address besides loopback";
  Watchdog dog(120, "a translated peer");
  constexpr uint16_t kPeerPort = 31001;
  int first = ConnectTcp(host, port, host);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(Echoed(first, {kClaimedA}, kPeerPort, 1));
  std::vector<RpcConnectionInfo> e = Entries(Listing(kClaimedA), kClaimedA, kPeerPort);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].anon());
  EXPECT_TRUE(e[0].wkconnection());
  EXPECT_EQ(e[0].state(), int(RpcBinding::Connected));
  RpcBinding *b = reinterpret_cast<RpcBinding *>(uintptr_t(e[0].binding()));
  // The real address is kept to match the peer's connections by.
  EXPECT_EQ(RunOnRpcThread([&] { return b->natIp_; }), host);
  // A second connection while the first is live: the same binding, an
  // entry of its own for the same address.
  int second = ConnectTcp(host, port, host);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(Echoed(second, {kClaimedA}, kPeerPort, 2));
  e = Entries(Listing(kClaimedA), kClaimedA, kPeerPort);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].binding(), e[1].binding());
  EXPECT_NE(e[0].sock(), e[1].sock());
  // Both still carry calls.
  EXPECT_TRUE(Echoed(first, {kClaimedA}, kPeerPort, 3));
  EXPECT_TRUE(Echoed(second, {kClaimedA}, kPeerPort, 4));
  // Another port is another peer.
  int other = ConnectTcp(host, port, host);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(Echoed(other, {kClaimedA}, kPeerPort + 1, 5));
  std::vector<RpcConnectionInfo> o = Entries(Listing(kClaimedA), kClaimedA, kPeerPort + 1);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_NE(o[0].binding(), e[0].binding());
  close(first);
  close(second);
  close(other);
}

// Several advertised addresses, none of them the one the connection came
// from: the claim is refused and the connection closed. One that lists
// the sender's address among others is bound by all of them.
TEST(RemotePeer, SeveralAdvertisedAddressesWithoutTheSendersAreRefused) {
  uint16_t port = Start();
  uint32_t host = HostAddress();
  if (!host) GTEST_SKIP() << "no address besides loopback";
  Watchdog dog(120, "a peer advertising other addresses");
  constexpr uint16_t kPeerPort = 31011;
  int fd = -1;
  std::string err = CapturedStderr([&] {
    fd = ConnectTcp(host, port, host);
    if (fd < 0) return;
    if (WriteFully(fd, Claiming(kEchoProgram, 1, {kClaimedA, kClaimedB}, kPeerPort, 1, "x"))) {
      RawFrame reply;
      EXPECT_FALSE(ReadPlainFrame(fd, &reply)) << "a refused claim was answered";
    }
  });
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SeesHangUp(fd));
  close(fd);
  std::string note = "came on " + IpText(host) + ". But, peer " + IpText(kClaimedA) + ":" +
                     std::to_string(kPeerPort) + " did not advertise this ip";
  EXPECT_NE(err.find(note), std::string::npos) << err;
  EXPECT_TRUE(Entries(Listing(kClaimedA), kClaimedA, kPeerPort).empty());
  // The sender's own address among the advertised ones.
  fd = ConnectTcp(host, port, host);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Echoed(fd, {kClaimedB, host}, kPeerPort, 2));
  QueryBindingsResponse list = Listing(host);
  std::vector<RpcConnectionInfo> b = Entries(list, kClaimedB, kPeerPort), h = Entries(list, host, kPeerPort);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(b[0].binding(), h[0].binding());
  EXPECT_GE(h[0].sock(), 0) << "the connection is the entry of the address it came from";
  EXPECT_LT(b[0].sock(), 0);
  close(fd);
}

// The admin program's removal of an address (asked over loopback, as an
// operator's tool would): every connection to or from it is closed, and
// every binding's entry for it, this process's binding to itself too, is
// blacklisted so that it is never connected again.
TEST(RemotePeer, RemovingAnAddressClosesItsConnectionsAndBlacklistsItsEntries) {
  uint16_t port = Start();
  uint32_t host = HostAddress();
  if (!host) GTEST_SKIP() << "no address besides loopback";
  Watchdog dog(120, "removing an address");
  // A peer connected from the address, and a binding of this process to a
  // server there.
  int peer = ConnectTcp(host, port, host);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(Echoed(peer, {host}, 31021, 1));
  // The server answers at once, but a call that never times out only when
  // the test lets it: such a call waits on the connection when it goes.
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  RawServer server([released](const RawFrame &req, std::vector<uint8_t> *reply) {
    if (req.hdr.donottimeout()) released.wait_for(std::chrono::seconds(60));
    reply->clear();
    return RawServer::Reply;
  });
  RpcBinding *client = ClientBinding(host, server.port());
  ASSERT_EQ(EchoCall(client), 0);
  std::future<int> waiting = std::async(std::launch::async, [&] {
    RpcTraceRequest req;
    RpcTraceResponse resp;
    return RpcThr::SendRequest(client, kEchoProgram, 1 | RpcBinding::kProcNoTimeout, &req, 0, nullptr, &resp, 0,
                               nullptr, nullptr, nullptr);
  });
  ASSERT_TRUE(Eventually([&] { return server.connectionsAnswered() == 1 && RunOnRpcThread([&] {
                                          return client->peer(0)->sequence_ >= 2;
                                        }); }));
  auto remove = [&](uint32_t address) {
    RemoveBindingRequest req;
    req.set_host(int32_t(address));
    int fd = ConnectTcp(kLoopback, port);
    EXPECT_GE(fd, 0);
    RawFrame reply;
    RemoveBindingResponse resp;
    std::string m = req.SerializeAsString();
    if (fd >= 0 &&
        WriteFully(fd, PlainFrame(RequestHeader(RpcAdminServerProgramId, RemoveIpFromBindingProc, 1, 3),
                                  std::vector<uint8_t>(m.begin(), m.end()))) &&
        ReadPlainFrame(fd, &reply)) {
      EXPECT_TRUE(resp.ParseFromArray(reply.msg.data(), int(reply.msg.size())));
    }
    if (fd >= 0) close(fd);
    return resp.has_status() ? resp.status() : -1;
  };
  EXPECT_EQ(remove(host), 0);
  // The call on the removed connection ends with the removal's error.
  EXPECT_EQ(waiting.get(), ECONNREFUSED);
  letGo.set_value();
  EXPECT_TRUE(SeesHangUp(peer)) << "the peer's connection from the address stays";
  close(peer);
  QueryBindingsResponse list = Listing(0);
  std::vector<RpcConnectionInfo> own = Entries(list, host, 0);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].state(), int(RpcBinding::BlackList));
  std::vector<RpcConnectionInfo> mine = Entries(list, host, server.port());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].state(), int(RpcBinding::BlackList));
  EXPECT_LT(mine[0].sock(), 0);
  // The binding whose only address went fails at once, without connecting.
  EXPECT_EQ(EchoCall(client), ENOTCONN);
  // An address nobody has.
  EXPECT_EQ(remove(kClaimedB), ENOENT);
  // The server still answers, from loopback.
  int fd = ConnectTcp(kLoopback, port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Echoed(fd, {}, 0, 9));
  close(fd);
}

}  // namespace
}  // namespace fs
}  // namespace quor
