// The secure transport end to end over loopback: this process is the client
// (tickets for several clusters), `rpcpeer serve --secure` the server, and a
// relay in between shows the bytes on the socket and can replay a frame.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/clock.h"
#include "fs/common/security.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcframe.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/childprocess.h"
#include "tests/support/relay.h"
#include "tests/support/rpcthread.h"

namespace quor {
namespace fs {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kExternalUid = 4242;

using testsupport::RunTool;

std::string Bin(const char *name) { return testsupport::ToolPath(name); }
int Run(const std::vector<std::string> &args) { return RunTool(args); }

// Keys, ticket files and the security settings of this process, made once:
// a key-file key of its own, a server key (and a second, foreign one),
// tickets for "sec.test" (good), "bad.test" (sealed with the foreign key),
// "ext.test" (an external user that can be blacklisted), "exp.test"
// (expired) and none for "none.test". All five clusters are secure.
struct SecureSetup {
  std::string dir, serverKey, ticketFile;

  SecureSetup() {
    char tmpl[] = "/tmp/securerpc_test_XXXXXX";
    dir = mkdtemp(tmpl);
    std::string kfk = dir + "/keyfilekey";
    {
      std::ofstream f(kfk);
      f << "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
    }
    chmod(kfk.c_str(), 0600);
    setenv("QUOR_KEYFILE_KEY_FILE", kfk.c_str(), 1);
    serverKey = dir + "/server.key";
    std::string foreignKey = dir + "/foreign.key";
    ticketFile = dir + "/tickets";
    std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    EXPECT_EQ(Run({Bin("quorticket"), "genkey", "--out", serverKey}), 0);
    EXPECT_EQ(Run({Bin("quorticket"), "genkey", "--out", foreignKey}), 0);
    EXPECT_EQ(Run({Bin("quorticket"), "create", "--cluster", "sec.test", "--user", "me", "--uid", uid, "--gids", gid,
                   "--server-key-file", serverKey, "--out", ticketFile}),
              0);
    EXPECT_EQ(Run({Bin("quorticket"), "create", "--cluster", "bad.test", "--user", "me", "--uid", uid, "--gids", gid,
                   "--server-key-file", foreignKey, "--out", ticketFile}),
              0);
    Security *sec = Security::GetSecurityInstance();
    // Tickets made here with the server key: external and expired ones.
    Security keys;
    Key k;
    EXPECT_EQ(keys.SetKeyFile(ServerKey, serverKey.c_str()), 0);
    EXPECT_EQ(keys.GetKey(ServerKey, &k), 0);
    uint64_t now = Clock::Get().WallUs() / 1000000;
    uint32_t gids[1] = {uint32_t(getgid())};
    TicketAndKey ext, exp;
    EXPECT_EQ(Security::GenerateTicketAndKeyUsingServerKey(ServerKey, reinterpret_cast<const uint8_t *>(k.key().data()),
                                                           uint32_t(k.key().size()), "ext", 3, kExternalUid, gids, 1,
                                                           now + 3600, now - 10, 0, true, &ext),
              0);
    EXPECT_EQ(Security::GenerateTicketAndKeyUsingServerKey(ServerKey, reinterpret_cast<const uint8_t *>(k.key().data()),
                                                           uint32_t(k.key().size()), "exp", 3, uint32_t(getuid()),
                                                           gids, 1, now - 5, now - 100, 0, false, &exp),
              0);
    EXPECT_EQ(sec->SetTicketAndKey(ServerKey, "ext.test", &ext), 0);
    EXPECT_EQ(sec->SetTicketAndKey(ServerKey, "exp.test", &exp), 0);
    EXPECT_EQ(sec->AddNewQuorServerTicketEntries(ticketFile.c_str()), 0);
    for (const char *c : {"sec.test", "bad.test", "ext.test", "exp.test", "none.test"})
      EXPECT_EQ(sec->SetClusterOption(c, "secure", "true"), 0);
    EXPECT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  }
};

SecureSetup &Keys() {
  // Kept until the process ends (the RPC layer runs on); the keys go then.
  static SecureSetup *s = new SecureSetup();
  static bool registered = [] { return std::atexit([] { testsupport::RemoveFlatDir(Keys().dir); }) == 0; }();
  (void)registered;
  return *s;
}

// A `rpcpeer serve --secure` child: commands go to its standard input, its
// answers come back line by line, its standard error goes to a file.
struct SecurePeer {
  testsupport::PipedChild child;
  uint16_t port = 0;

  bool Start(const std::vector<std::string> &extra, const char *trace = nullptr) {
    SecureSetup &s = Keys();
    static int n = 0;
    std::vector<std::string> args = {Bin("rpcpeer"), "serve", "--port", "0", "--secure", "--server-key-file",
                                     s.serverKey, "--cluster", "sec.test"};
    args.insert(args.end(), extra.begin(), extra.end());
    testsupport::PipedChild::Env env;
    if (trace) env.push_back({"QUOR_RPCTRACE", trace});
    if (!child.Start(args, s.dir + "/peer" + std::to_string(++n) + ".err", env)) return false;
    unsigned p = 0;
    if (sscanf(ReadLine().c_str(), "listening on %u", &p) != 1) return false;
    port = uint16_t(p);
    return true;
  }
  std::string ReadLine() { return child.ReadLine(); }
  void Send(const std::string &cmd) { ASSERT_TRUE(child.Send(cmd)); }
  std::string Stderr() const { return child.Stderr(); }
};

using testsupport::Relay;

RpcBinding *SecureBinding(uint16_t port, const char *cluster) {
  uint32_t ip = kLoopback;
  return RpcBinding::GetBindingTo(1, &ip, port, uint16_t(ListenPort.load()), 0, false, cluster, ServerKey, false,
                                  true);
}

void TakeMsg(int len, uint8_t *bytes, void *arg) { static_cast<Bytes *>(arg)->assign(bytes, bytes + len); }

// One echo call; 0 only when message and data come back unchanged.
int Echo(RpcBinding *b, const Bytes &msg, const Bytes &data) {
  Bytes gotMsg, back(data.size());
  Bytes in = data;
  iovec iv = {in.data(), in.size()};
  iovec ov = {back.data(), back.size()};
  bool hasData = !data.empty();
  int r = RpcThr::SendRawRequest(b, TestProgramId, 1, msg.data(), uint32_t(msg.size()), hasData ? 1 : 0,
                                 hasData ? &iv : nullptr, hasData ? 1 : 0, hasData ? &ov : nullptr, TakeMsg, nullptr,
                                 &gotMsg);
  if (r != 0) return r;
  return gotMsg == msg && back == data ? 0 : -1;
}

Bytes Marked(size_t n, uint8_t salt) {
  std::string m = "PLAIN-MARKER-";
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = i < m.size() ? uint8_t(m[i]) : uint8_t(i * 7 + salt);
  return b;
}

using testsupport::RunOnRpcThread;

struct WireFrame {
  uint8_t encryptMsg;
  uint32_t ticketLen, hdrLen, msgLen;
  uint8_t hdrXor, msgXor;
};

// Cuts a recorded stream into frames by their 15-byte secure prefix.
std::vector<WireFrame> Frames(const Bytes &s) {
  std::vector<WireFrame> out;
  size_t off = 0;
  while (off + 15 <= s.size()) {
    const uint8_t *p = s.data() + off;
    out.push_back({p[4], rpcframe::GetLe24(p + 5), rpcframe::GetBe16(p + 8), rpcframe::GetLe24(p + 10), p[13], p[14]});
    off += size_t(rpcframe::GetBe32(p)) + 4;
  }
  EXPECT_EQ(off, s.size()) << "the stream ends on a frame boundary";
  return out;
}

bool Contains(const Bytes &hay, const std::string &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(SecureRpc, CallsGoEncryptedOnTheWire) {
  Keys();
  SecurePeer peer;
  ASSERT_TRUE(peer.Start({}));
  Relay relay(peer.port);
  RpcBinding *b = SecureBinding(relay.port(), "sec.test");
  ASSERT_TRUE(b->secure());
  const int kCalls = 5;
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(Echo(b, Marked(300, uint8_t(i)), Bytes(100, uint8_t(i))), 0) << i;
  std::vector<WireFrame> up = Frames(relay.ToServer()), down = Frames(relay.ToClient());
  // The authentication request, then the calls; an answer for each.
  ASSERT_EQ(up.size(), size_t(kCalls + 1));
  ASSERT_EQ(down.size(), size_t(kCalls + 1));
  for (size_t i = 0; i < up.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(up[i].encryptMsg, 1);
    EXPECT_EQ(down[i].encryptMsg, 1);
    EXPECT_EQ(up[i].hdrXor | up[i].msgXor | down[i].hdrXor | down[i].msgXor, 0);
    // Only the authentication request carries the ticket.
    EXPECT_EQ(up[i].ticketLen > 0, i == 0);
    EXPECT_EQ(down[i].ticketLen, 0u);
    if (i > 0) {
      EXPECT_EQ(up[i].msgLen, 300u + 32);
      EXPECT_EQ(down[i].msgLen, 300u + 32);
    }
  }
  EXPECT_FALSE(Contains(relay.ToServer(), "PLAIN-MARKER-"));
  EXPECT_FALSE(Contains(relay.ToClient(), "PLAIN-MARKER-"));
}

TEST(SecureRpc, RefusedTicketsGiveTheirCodes) {
  Keys();
  SecurePeer peer;
  ASSERT_TRUE(peer.Start({}));
  struct Case {
    const char *cluster;
    int want;
  };
  // No ticket: the call fails before connecting. A ticket the server cannot
  // open, or an expired one, is refused when presented.
  for (Case c : {Case{"none.test", 20020}, Case{"bad.test", 20021}, Case{"exp.test", 20021}}) {
    SCOPED_TRACE(c.cluster);
    Relay relay(peer.port);  // a binding of its own for each cluster
    RpcBinding *b = SecureBinding(relay.port(), c.cluster);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Echo(b, Marked(40, 1), {}), c.want);
    if (c.want == 20020) {
      EXPECT_TRUE(relay.ToServer().empty());
    }
  }
  // The server still serves a good ticket.
  Relay relay(peer.port);
  EXPECT_EQ(Echo(SecureBinding(relay.port(), "sec.test"), Marked(40, 2), Bytes(10, 3)), 0);
}

TEST(SecureRpc, ReplayedRequestClosesTheConnection) {
  Keys();
  SecurePeer peer;
  ASSERT_TRUE(peer.Start({}, "2"));
  // Frame 0 authenticates, frame 1 is the first call, frame 2 the second.
  Relay relay(peer.port, 2);
  RpcBinding *b = SecureBinding(relay.port(), "sec.test");
  ASSERT_EQ(Echo(b, Marked(50, 1), {}), 0);
  Echo(b, Marked(50, 2), {});
  ASSERT_TRUE(relay.WaitServerClosed());
  EXPECT_NE(peer.Stderr().find("Sequence number of request went back in time"), std::string::npos);
  // The binding reconnects and authenticates anew.
  int r = Echo(b, Marked(50, 3), {});
  if (r != 0) r = Echo(b, Marked(50, 4), {});
  EXPECT_EQ(r, 0);
}

TEST(SecureRpc, BlacklistedUserIsCutOffAndRefused) {
  Keys();
  SecurePeer peer;
  ASSERT_TRUE(peer.Start({}));
  Relay relay(peer.port);
  RpcBinding *b = SecureBinding(relay.port(), "ext.test");
  ASSERT_EQ(Echo(b, Marked(60, 1), {}), 0);
  peer.Send("blacklist " + std::to_string(kExternalUid) + "\n");
  ASSERT_EQ(peer.ReadLine(), "blacklisted " + std::to_string(kExternalUid));
  // The live connection is closed by the server ...
  ASSERT_TRUE(relay.WaitServerClosed());
  // ... and a new one is refused; no call gets through.
  std::vector<int> results;
  for (int i = 0; i < 3; ++i) results.push_back(Echo(b, Marked(60, uint8_t(i)), {}));
  EXPECT_EQ(std::count(results.begin(), results.end(), 0), 0);
  EXPECT_NE(std::find(results.begin(), results.end(), 20021), results.end());
  // Another user's ticket still works.
  Relay other(peer.port);
  EXPECT_EQ(Echo(SecureBinding(other.port(), "sec.test"), Marked(60, 9), {}), 0);
}

TEST(SecureRpc, SessionKeysRotateWithoutFailedCalls) {
  Keys();
  SecurePeer peer;
  // The server offers a new key with every answer.
  ASSERT_TRUE(peer.Start({"--key-renewal", "0"}));
  Relay relay(peer.port);
  RpcBinding *b = SecureBinding(relay.port(), "sec.test");
  const int kThreads = 4, kCalls = 60;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i)
        if (Echo(b, Marked(size_t(100 + i), uint8_t(t)), Bytes(size_t(i), uint8_t(i))) != 0) ++failed;
    });
  for (std::thread &t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  uint32_t keyNum = RunOnRpcThread([b] { return b->keyNum_; });
  EXPECT_GE(keyNum, uint32_t(kCalls / 2));
  // One connection did it all: the keys changed under way, not by reconnecting.
  std::vector<WireFrame> up = Frames(relay.ToServer());
  EXPECT_EQ(std::count_if(up.begin(), up.end(), [](const WireFrame &f) { return f.ticketLen > 0; }), 1);
}

TEST(SecureRpc, AdminAcceptsOwnUserAuthenticatedFromAnyAddress) {
  Keys();
  uint32_t ips[5];
  int n = RpcThr::GetLocalIpAddresses(ips, 5);
  if (n == 0) GTEST_SKIP() << "no address besides loopback";
  struct Case {
    const char *cluster;
    int want;
  };
  // This user's ticket may administer over a non-loopback address; another
  // user's ticket is refused (a reject of kind 2), though its calls work.
  for (Case c : {Case{"sec.test", 0}, Case{"ext.test", ENOSYS}}) {
    SCOPED_TRACE(c.cluster);
    SecurePeer peer;  // a peer (so a binding) of its own for each case
    ASSERT_TRUE(peer.Start({}));
    RpcBinding *b = RpcBinding::GetBindingTo(1, &ips[0], peer.port, uint16_t(ListenPort.load()), 0, false,
                                             c.cluster, ServerKey, false, true);
    RpcTraceRequest req;
    RpcTraceResponse resp;
    req.set_level(0);
    EXPECT_EQ(RpcThr::SendRequest(b, RpcAdminServerProgramId, TraceLevelProc, &req, 0, nullptr, &resp, 0, nullptr,
                                  nullptr, nullptr),
              c.want);
    if (c.want == 0) {
      EXPECT_EQ(resp.status(), 0);
    }
    EXPECT_EQ(Echo(b, Marked(20, 1), {}), 0);
  }
}

TEST(SecureRpc, FurtherConnectionJoinsTheSessionWithTicketAndSessionKey) {
  Keys();
  uint32_t ips[5];
  if (RpcThr::GetLocalIpAddresses(ips, 5) == 0) GTEST_SKIP() << "no address besides loopback";
  SecurePeer peer;
  ASSERT_TRUE(peer.Start({}, "2"));
  // Two connections to one address: the first authenticates, the second's
  // first request carries the ticket and the session key in its header.
  uint32_t twice[2] = {ips[0], ips[0]};
  RpcBinding *b = RpcBinding::GetBindingTo(2, twice, peer.port, uint16_t(ListenPort.load()), 0, false, "sec.test",
                                           ServerKey, false, true);
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (Echo(b, Marked(50, uint8_t(t)), Bytes(size_t(i), 1)) != 0) ++failed;
    });
  for (std::thread &t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  int connected = RunOnRpcThread([b] {
    int n = 0;
    for (int i = 0; i < b->numIps(); ++i) n += b->peer(i)->connectState_ == RpcBinding::Connected;
    return n;
  });
  EXPECT_EQ(connected, 2);
  std::string err = peer.Stderr();
  EXPECT_EQ(err.find("Closing connection"), std::string::npos) << err.substr(0, 2000);
  // One authentication exchange served both.
  int auths = 0;
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);)
    if (l.find(">NewCall") != std::string::npos && l.find(" 4001.1 e:") != std::string::npos) ++auths;
  EXPECT_EQ(auths, 1) << err.substr(0, 2000);
}

}  // namespace
}  // namespace fs
}  // namespace quor
