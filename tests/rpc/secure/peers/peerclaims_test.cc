// A peer that claims another peer's addresses and listen port in its frame
// header, tried as an attacker would over the machine's non-loopback
// address: this process is the victim (a secure client of `rpcpeer serve
// --secure` with its own ticket), a raw socket of this process with another
// user's ticket is the attacker. The attacker must never learn the victim's
// session key, change it, or take a share of the victim's frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcframe.h"
#include "tests/rpc/secure/peers/peers_support.h"

namespace quor {
namespace fs {
namespace peertest {
namespace {

using Got = RawSocket::Got;

Bytes Serialize(const google::protobuf::MessageLite &m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

struct VictimState {
  std::string key;
  uint32_t keyNum;
  uint32_t epoch;
};

VictimState StateOf(RpcBinding *b) {
  return RunOnRpcThread([b] {
    return VictimState{b->sessionKey_ ? b->sessionKey_->key() : std::string(), b->keyNum_, b->epoch_};
  });
}

// The victim's calls after an attack: all answered, on the same session.
void ExpectVictimUndisturbed(RpcBinding *b, const VictimState &before) {
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Echo(b, size_t(40 + i), uint8_t(i)), 0) << "call " << i;
  VictimState after = StateOf(b);
  EXPECT_EQ(after.key, before.key);
  EXPECT_EQ(after.keyNum, before.keyNum);
  EXPECT_EQ(after.epoch, before.epoch) << "the victim had to connect anew";
}

TEST(PeerClaims, AnotherUsersAuthenticationNeverCarriesTheVictimsKey) {
  Keys &k = PeerKeys();
  uint32_t ips[5];
  int n = LocalAddresses(ips);
  if (n == 0) GTEST_SKIP() << "no address besides loopback";
  ShortCallTimeout shortCalls(5);
  SecurePeer peer;
  ASSERT_TRUE(peer.Start({}));
  RpcBinding *victim = VictimBinding(ips[0], peer.port);
  ASSERT_EQ(Echo(victim, 40, 1), 0);
  VictimState before = StateOf(victim);
  ASSERT_EQ(before.key.size(), 32u);

  // Same source address, same advertised addresses and listen port as the
  // victim; the attacker's own, valid ticket.
  RawSocket attacker;
  ASSERT_TRUE(attacker.Connect(ips[0], ips[0], peer.port));
  AuthenticationReq req;
  req.set_challenge(0x1122334455667788ull);
  RpcHeader h = ClaimingHeader(true, SecureServerProgramId, 1, ips, n, uint16_t(ListenPort.load()));
  ASSERT_TRUE(attacker.Send(MakeFrame(true, h, Serialize(req), &k.attacker)));
  Bytes frame;
  ASSERT_EQ(attacker.ReadFrame(true, &frame, 20), Got::Frame);
  RpcHeader rh;
  Bytes rm;
  ASSERT_TRUE(OpenFrame(frame, k.attacker.userkey(), &rh, &rm));
  AuthenticationResp resp;
  ASSERT_TRUE(resp.ParseFromArray(rm.data(), int(rm.size())));
  // Its authentication succeeds, with a session of its own.
  EXPECT_EQ(resp.status(), 0);
  EXPECT_EQ(resp.challengeresponse(), 0x1122334455667789ull);
  ASSERT_TRUE(resp.has_sessionkey());
  EXPECT_NE(resp.sessionkey().key(), before.key);

  ExpectVictimUndisturbed(victim, before);
  EXPECT_EQ(attacker.Waiting(), 0u) << "the attacker's socket got frames of the victim";
}

TEST(PeerClaims, TicketInAReplyIsRefused) {
  Keys &k = PeerKeys();
  uint32_t ips[5];
  int n = LocalAddresses(ips);
  if (n == 0) GTEST_SKIP() << "no address besides loopback";
  ShortCallTimeout shortCalls(5);
  SecurePeer peer;
  ASSERT_TRUE(peer.Start({}));
  RpcBinding *victim = VictimBinding(ips[0], peer.port);
  ASSERT_EQ(Echo(victim, 40, 1), 0);
  VictimState before = StateOf(victim);

  // A reply that opens with the attacker's own ticket and offers a next
  // session key of the attacker's choosing, with a key number ahead of any.
  RawSocket attacker;
  ASSERT_TRUE(attacker.Connect(ips[0], ips[0], peer.port));
  RpcHeader h = ClaimingHeader(false, TestProgramId, 1, ips, n, uint16_t(ListenPort.load()));
  h.mutable_nextsessionkey()->set_key(std::string(32, 'A'));
  h.set_keynum(1000);
  ASSERT_TRUE(attacker.Send(MakeFrame(true, h, Bytes{1, 2, 3}, &k.attacker)));
  Bytes frame;
  EXPECT_EQ(attacker.ReadFrame(true, &frame, 20), Got::End) << "the connection stays open";

  ExpectVictimUndisturbed(victim, before);
}

// Finds, on this process, the socket that accepted `from`:`port` and waits
// until the frame on it has been given a connection; that connection, or
// null when none came in time.
RpcConnection *AcceptedConnection(uint32_t from, uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_in a = {};
      socklen_t l = sizeof a;
      if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &l) != 0 || a.sin_family != AF_INET) continue;
      if (ntohl(a.sin_addr.s_addr) != from || ntohs(a.sin_port) != port) continue;
      if (RpcConnection *c = RunOnRpcThread([fd] { return RpcBinding::LookupConnection(fd); })) return c;
    }
    usleep(10000);
  }
  return nullptr;
}

// A call of this process to itself, served in-process; it never times out,
// so a watchdog closes `attacker` (which ends a call sent into it) when the
// call has not come back in time.
int CallSelf(RpcBinding *self, RawSocket *attacker) {
  auto call = std::async(std::launch::async, [self] {
    RpcTraceRequest req;
    RpcTraceResponse resp;
    req.set_level(-1);
    return RpcThr::SendRequest(self, RpcAdminServerProgramId, TraceLevelProc, &req, 0, nullptr, &resp, 0, nullptr,
                               nullptr, nullptr);
  });
  if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the call to this process itself hangs";
    attacker->Close();
  }
  return call.get();
}

TEST(PeerClaims, PlainFrameClaimingAnotherBindingJoinsNothing) {
  Keys &k = PeerKeys();
  uint32_t ips[5];
  int n = LocalAddresses(ips);
  if (n == 0) GTEST_SKIP() << "no address besides loopback";
  ShortCallTimeout shortCalls(5);
  SecurePeer peer;
  ASSERT_TRUE(peer.Start({}));
  RpcBinding *victim = VictimBinding(ips[0], peer.port);
  ASSERT_EQ(Echo(victim, 40, 1), 0);
  RpcServer *srv = Server();
  const uint32_t *own = srv->LocalIps();
  int nOwn = 0;
  while (nOwn < 5 && own[nOwn]) ++nOwn;
  RpcBinding *self = RpcBinding::GetBindingTo(nOwn, own, 0, uint16_t(ListenPort.load()), 0, false, nullptr,
                                              ServerKey, false, false);
  ASSERT_EQ(self->connectState(), RpcBinding::Local);

  enum Target { AtPeer, AtThisProcess };
  struct Case {
    const char *name;
    Target target;
    uint16_t claimedPort;  // with the addresses of this machine
    uint16_t kind;         // of the plain reject reply
  };
  const Case cases[] = {
      {"the peer's binding of this process, reject of kind 2", AtPeer, uint16_t(ListenPort.load()), 2},
      {"the peer's binding of this process, reject of kind 3", AtPeer, uint16_t(ListenPort.load()), 3},
      {"this process's binding to the peer", AtThisProcess, peer.port, 2},
      {"this process's own binding", AtThisProcess, 0, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VictimState before = StateOf(victim);
    RawSocket attacker;
    bool atPeer = c.target == AtPeer;
    ASSERT_TRUE(attacker.Connect(ips[0], ips[0], atPeer ? peer.port : uint16_t(ListenPort.load())));
    // No ticket, no encryption; the prefix the receiver expects (the peer is
    // part of a secure cluster, this process is not).
    RpcHeader h = ClaimingHeader(false, rpcframe::kRejectProgram, c.kind, ips, n, c.claimedPort);
    ASSERT_TRUE(attacker.Send(MakeFrame(atPeer, h, {}, nullptr)));
    if (atPeer) {
      // An authentication request behind it shows whether the connection
      // was kept: the plain reply must have closed it, unanswered.
      AuthenticationReq req;
      req.set_challenge(7);
      RpcHeader ah = ClaimingHeader(true, SecureServerProgramId, 1, ips, n, c.claimedPort);
      attacker.Send(MakeFrame(true, ah, Serialize(req), &k.attacker));
      Bytes frame;
      EXPECT_EQ(attacker.ReadFrame(true, &frame, 20), Got::End);
    } else {
      RpcConnection *conn = AcceptedConnection(ips[0], attacker.LocalPort());
      ASSERT_NE(conn, nullptr) << "the frame was never read";
      RpcBinding *got = RunOnRpcThread([conn] { return conn->binding_; });
      EXPECT_TRUE(got->anon());
      EXPECT_NE(got, victim);
      EXPECT_NE(got, self);
      EXPECT_EQ(self->connectState(), RpcBinding::Local);
      EXPECT_EQ(CallSelf(self, &attacker), 0);
    }
    ExpectVictimUndisturbed(victim, before);
    if (!atPeer) {
      EXPECT_EQ(attacker.Waiting(), 0u) << "the attacker's socket got frames";
    }
  }
}

}  // namespace
}  // namespace peertest
}  // namespace fs
}  // namespace quor
