// Peers without a valid ticket against `rpcpeer serve --secure`, over
// loopback and over the machine's own address: a refused authentication is
// answered with its reject and the connection then closed, so that such
// peers, however many, hold no binding and lock no client out.
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcframe.h"
#include "tests/rpc/secure/peers/peers_support.h"

namespace quor {
namespace fs {
namespace peertest {
namespace {

using Got = RawSocket::Got;
constexpr uint32_t kLoopback = 0x7f000001;

std::string RandomBytes(size_t n) {
  static std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char &c : s) c = char(gen());
  return s;
}

// What the peer presents: a ticket the server cannot open (random bytes),
// or another user's good ticket with an authentication request the server
// refuses (no challenge).
struct Presented {
  const char *name;
  TicketAndKey seal;
  Bytes msg;
};

std::vector<Presented> Refused() {
  std::vector<Presented> out;
  Presented junk{"a ticket of random bytes", {}, {}};
  junk.seal.set_encryptedticket(RandomBytes(100));
  junk.seal.mutable_userkey()->set_key(RandomBytes(32));
  AuthenticationReq req;
  req.set_challenge(12345);
  std::string m = req.SerializeAsString();
  junk.msg.assign(m.begin(), m.end());
  out.push_back(junk);
  out.push_back({"another user's ticket without a challenge", PeerKeys().attacker, {}});
  return out;
}

std::vector<uint32_t> Sources() {
  std::vector<uint32_t> s = {kLoopback};
  uint32_t ips[5];
  if (LocalAddresses(ips) > 0) s.push_back(ips[0]);
  return s;
}

Bytes AuthenticationFrame(const Presented &p) {
  RpcHeader h = ClaimingHeader(true, SecureServerProgramId, 1, nullptr, 0, 0);
  h.clear_port();
  return MakeFrame(true, h, p.msg, &p.seal);
}

TEST(Unauthenticated, RefusedConnectionIsClosedAfterItsReject) {
  PeerKeys();
  SecurePeer peer;
  ASSERT_TRUE(peer.Start({}));
  for (const Presented &p : Refused()) {
    for (uint32_t from : Sources()) {
      SCOPED_TRACE(std::string(p.name) + " from " + std::to_string(from >> 24) + ".x");
      RawSocket s;
      ASSERT_TRUE(s.Connect(from, from, peer.port));
      ASSERT_TRUE(s.Send(AuthenticationFrame(p)));
      Bytes frame;
      ASSERT_EQ(s.ReadFrame(true, &frame, 20), Got::Frame) << "no reject";
      // A plain reject of kind 3 (program 1).
      FramePrefix fp;
      ASSERT_EQ(DecodeFramePrefix(frame.data(), true, &fp), PrefixResult::Ok);
      EXPECT_FALSE(fp.encrypted);
      RpcHeader h;
      ASSERT_TRUE(h.ParseFromArray(frame.data() + rpcframe::kSecurePrefixLen + fp.ticketLen, int(fp.hdrLen)));
      EXPECT_EQ(h.program_proc(), uint32_t(rpcframe::kRejectProgram) << 16 | rpcframe::kRejectAuth);
      EXPECT_EQ(s.ReadFrame(true, &frame, 20), Got::End) << "the connection stays open after its reject";
    }
  }
  // The peer still serves a good ticket.
  EXPECT_EQ(Echo(VictimBinding(kLoopback, peer.port), 40, 1), 0);
}

// More refused peers than the server keeps bindings for one address, all
// held open from the client's own address: the client is still served.
TEST(Unauthenticated, ManyRefusedPeersDoNotLockAClientOut) {
  PeerKeys();
  ShortCallTimeout shortCalls(10);
  SecurePeer peer;
  ASSERT_TRUE(peer.Start({}));
  const Presented p = Refused()[0];
  const int flood = RpcBinding::DefaultMaxAnonPerPeer + 6;
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < flood; ++i) {
    held.emplace_back(new RawSocket());
    ASSERT_TRUE(held.back()->Connect(kLoopback, kLoopback, peer.port)) << "connection " << i;
    ASSERT_TRUE(held.back()->Send(AuthenticationFrame(p)));
  }
  Bytes frame;
  for (auto &s : held) s->ReadFrame(true, &frame, 20);  // the reject (or nothing)
  EXPECT_EQ(Echo(VictimBinding(kLoopback, peer.port), 40, 2), 0) << "the client was refused";
}

}  // namespace
}  // namespace peertest
}  // namespace fs
}  // namespace quor
