// Fuzzes what the client accepts on an authenticated (secure) binding: the
// reply frame to an attribute fetch from a file server of a secure test
// cluster. A relay in this process sits in front of the file server (the
// cluster directory names the relay's port); it passes everything through
// except the one reply it is armed for, which it replaces by a frame built
// from the input: the real reply's header (decrypted) merged with or
// replaced by the input's, the input's message and data, sealed under the
// binding's session key, a wrong key, or not at all; or the input's bytes
// as they are. The real reply follows a built frame, so a frame the client
// rightly ignores does not leave the call waiting; raw bytes are followed
// by the end of the connection.
//
// Input: byte 0 mode (bit 0 seal, bit 1 under a wrong key, bit 2 raw, bit 3
// header replaced instead of merged), then u16 header length H (LE), H bytes
// of header, u16 message length M (LE), M bytes of message, the data. Raw:
// everything after byte 0 is the frame.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/common/clusterconf.h"
#include "fs/common/modules.h"
#include "fs/proto/protowrap.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcframe.h"
#include "fuzz/scratchdir.h"
#include "testcluster/testcluster.h"
#include "testcluster/wire.h"

#include <google/protobuf/stubs/logging.h>

namespace {

using quor::fs::FidMsg;
using quor::fs::Key;
using quor::fs::QuorClient;
using quor::fs::RpcBinding;
using quor::fs::RpcHeader;
using quor::testcluster::ServerRef;
using quor::testcluster::TestCluster;

class NoSleep : public quor::fs::ClientSleeper {
 public:
  void SleepSeconds(uint32_t) override {}
};

bool WriteAll(int fd, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

// The relay. Threading: its own thread pumps every connection; Arm and
// Armed may be called from any thread (one mutex, a leaf lock).
class FrameRelay {
 public:
  explicit FrameRelay(uint16_t target) : target_(target) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 16) != 0) abort();
    socklen_t l = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  uint16_t port() const { return port_; }
  void SetBinding(RpcBinding *b) { binding_.store(b); }

  // The next reply of (program, proc) under the session key is replaced.
  void Arm(const uint8_t *data, size_t size, uint32_t programProc) {
    std::lock_guard<std::mutex> g(mu_);
    input_.assign(reinterpret_cast<const char *>(data), size);
    programProc_ = programProc;
    armed_ = true;
  }
  void Disarm() {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = false;
  }

 private:
  struct Pair {
    int client, server;
    std::string fromServer;
  };

  void Loop() {
    std::vector<Pair> pairs;
    for (;;) {
      std::vector<pollfd> pfds;
      pfds.push_back({listen_, POLLIN, 0});
      for (const Pair &p : pairs) {
        pfds.push_back({p.client, POLLIN, 0});
        pfds.push_back({p.server, POLLIN, 0});
      }
      if (poll(pfds.data(), nfds_t(pfds.size()), 1000) < 0) continue;
      const size_t polled = pairs.size();
      std::vector<size_t> dead;
      for (size_t i = 0; i < polled; ++i) {
        Pair &p = pairs[i];
        bool ok = true;
        if (pfds[1 + 2 * i].revents) ok = Forward(p.client, p.server);
        if (ok && pfds[2 + 2 * i].revents) ok = FromServer(&p);
        if (!ok) dead.push_back(i);
      }
      for (size_t k = dead.size(); k-- > 0;) {
        close(pairs[dead[k]].client);
        close(pairs[dead[k]].server);
        pairs.erase(pairs.begin() + long(dead[k]));
      }
      if (pfds[0].revents & POLLIN) Accept(&pairs);
    }
  }

  void Accept(std::vector<Pair> *pairs) {
    int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(c);
      close(s);
      return;
    }
    pairs->push_back({c, s, std::string()});
  }

  static bool Forward(int from, int to) {
    char buf[65536];
    ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    return WriteAll(to, buf, size_t(n));
  }

  bool FromServer(Pair *p) {
    char buf[65536];
    ssize_t n = recv(p->server, buf, sizeof buf, 0);
    if (n <= 0) return false;
    p->fromServer.append(buf, size_t(n));
    for (;;) {
      std::string &b = p->fromServer;
      if (b.size() < 4) return true;
      const uint8_t *u = reinterpret_cast<const uint8_t *>(b.data());
      uint64_t frameLen = 4 + uint64_t(quor::fs::rpcframe::GetBe32(u));
      if (b.size() < frameLen) return true;
      std::string frame = b.substr(0, size_t(frameLen));
      b.erase(0, size_t(frameLen));
      if (!Pass(p->client, frame)) return false;
    }
  }

  // The session key of the client's binding, read on the RPC thread that owns it.
  bool SessionKey(Key *key) {
    RpcBinding *b = binding_.load();
    if (!b) return false;
    bool have = false;
    quor::testcluster::RunOnRpcThread([&] {
      if (b->sessionKey_) {
        *key = *b->sessionKey_;
        have = true;
      }
    });
    return have;
  }

  // One whole frame from the server: passed on, or replaced when armed.
  bool Pass(int client, const std::string &frame) {
    std::string input;
    uint32_t want;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!armed_) return WriteAll(client, frame.data(), frame.size());
      input = input_;
      want = programProc_;
    }
    quor::fs::FramePrefix pre;
    const uint8_t *u = reinterpret_cast<const uint8_t *>(frame.data());
    Key key;
    RpcHeader hdr;
    if (frame.size() < quor::fs::rpcframe::kSecurePrefixLen ||
        quor::fs::DecodeFramePrefix(u, true, &pre) != quor::fs::PrefixResult::Ok || !pre.encrypted ||
        !SessionKey(&key) || !Header(key, u, frame.size(), pre, &hdr) || hdr.request() || hdr.program_proc() != want)
      return WriteAll(client, frame.data(), frame.size());
    Disarm();
    if (input.empty()) return WriteAll(client, frame.data(), frame.size());
    const uint8_t mode = uint8_t(input[0]);
    if (mode & 4) {
      WriteAll(client, input.data() + 1, input.size() - 1);
      return false;  // the end of the connection follows raw bytes
    }
    std::string built;
    if (Build(mode, input, key, &hdr, &built) && !WriteAll(client, built.data(), built.size())) return false;
    return WriteAll(client, frame.data(), frame.size());
  }

  static bool Header(const Key &key, const uint8_t *u, size_t len, const quor::fs::FramePrefix &pre, RpcHeader *hdr) {
    size_t at = quor::fs::rpcframe::kSecurePrefixLen + pre.ticketLen;
    if (at + pre.hdrLen > len) return false;
    std::vector<uint8_t> plain(pre.hdrLen);
    uint32_t plainLen = 0;
    if (quor::fs::DecryptFramePart(key, u + at, pre.hdrLen, plain.data(), plain.size(), &plainLen) != 0) return false;
    return hdr->ParsePartialFromArray(plain.data(), int(plainLen));
  }

  static std::string Take16(const std::string &in, size_t *at) {
    if (*at + 2 > in.size()) {
      *at = in.size();
      return "";
    }
    size_t n = size_t(uint8_t(in[*at])) | size_t(uint8_t(in[*at + 1])) << 8;
    *at += 2;
    if (n > in.size() - *at) n = in.size() - *at;
    std::string out = in.substr(*at, n);
    *at += n;
    return out;
  }

  static bool Build(uint8_t mode, const std::string &input, const Key &sessionKey, RpcHeader *hdr, std::string *out) {
    size_t at = 1;
    std::string hdrBytes = Take16(input, &at);
    std::string msg = Take16(input, &at);
    std::string data = input.substr(at);
    if (mode & 8) hdr->Clear();
    {
      RpcHeader patch;
      if (patch.ParsePartialFromString(hdrBytes)) hdr->MergeFrom(patch);
    }
    // The library never sends a header without its required fields, and
    // cannot seal one (serializing it fails).
    if ((mode & 1) && !hdr->IsInitialized()) return false;
    Key wrong = sessionKey;
    std::string k = wrong.key();
    if (!k.empty()) k[0] = char(k[0] ^ 1);
    wrong.set_key(k);
    quor::fs::FrameParts parts;
    parts.secure = true;
    parts.encrypt = (mode & 1) != 0;
    parts.hdr = hdr;
    parts.rawMsg = reinterpret_cast<const uint8_t *>(msg.data());
    parts.rawMsgLen = uint32_t(msg.size());
    parts.hasRawMsg = true;
    iovec iov = {&data[0], data.size()};
    parts.iovlen = data.empty() ? 0 : 1;
    parts.iov = data.empty() ? nullptr : &iov;
    parts.key = (mode & 2) ? &wrong : &sessionKey;
    uint8_t inlineBuf[512];
    quor::fs::FrameLayout layout;
    long n = quor::fs::LayoutFrame(parts, inlineBuf, sizeof inlineBuf, &layout);
    if (n < 0) return false;
    out->assign(reinterpret_cast<const char *>(layout.front), layout.frontLen);
    if (layout.frontAllocated) delete[] layout.front;
    if (!layout.iovIsMessage) out->append(data);
    return true;
  }

  const uint16_t target_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<RpcBinding *> binding_{nullptr};
  std::mutex mu_;
  bool armed_ = false;
  std::string input_;
  uint32_t programProc_ = 0;
};

// The secure cluster, the relay and the client; made once, never freed.
struct Setup {
  Setup() {
    signal(SIGPIPE, SIG_IGN);
    for (int m = 0; m < 52; ++m) quor::fs::SetModuleLevel(m, 0);
    google::protobuf::SetLogHandler(nullptr);
    quor::fs::ClientSleeper::Install(new NoSleep());
    quor::testcluster::ClusterOptions o;
    o.fileservers = 1;
    o.secure = true;
    tc = new TestCluster(o);
    if (tc->Start() != 0) Fail("secure cluster");
    quor::fuzz::RemoveAtExit(tc->Home());
    setenv("QUOR_KEYFILE_KEY_FILE", tc->KeyFileKeyPath().c_str(), 1);
    setenv("QUOR_TICKETFILE_LOCATION", tc->UserTicketPath().c_str(), 1);
    setenv("QUOR_HOME", tc->Home().c_str(), 1);
    ServerRef fs0{ServerRef::FileServer, 0};
    relay = new FrameRelay(tc->Port(fs0));
    if (tc->AdvertisePort(fs0, relay->port()) != 0) Fail("relay");
    quor::fs::DisableHardMount(true);
    quor::fs::ClusterConfParser parser(tc->ClusterConfPath().c_str());
    std::vector<uint64_t> ips;
    quor::fs::ClusterConfEntry *e = parser.FindEntry(TestCluster::kClusterName);
    if (!e) Fail("cluster entry");
    for (const quor::fs::CLDBHost *h : e->GetHosts())
      for (int i = 0; i < h->GetNumIps(); ++i) ips.push_back(uint64_t(h->GetIp(i)) << 32 | uint16_t(h->GetPort()));
    client = QuorClient::GetClient(nullptr, TestCluster::kClusterName, ips.data(), int(ips.size()), 0, 0, 0, nullptr,
                                   nullptr, false, nullptr);
    if (!client) Fail("client");
    // A frame the client waits on for ever would hold the input this long at most.
    RpcBinding::timeoutSeconds_.store(3);
    client->GetRootFid(&root);
    quor::fs::QuorClntFileAttr attr;
    if (client->GetAttr(root, &attr, nullptr) != 0) Fail("first call");
    int slot = 0;
    relay->SetBinding(client->cidCache().GetBinding(root.cid(), false, &slot));
  }
  [[noreturn]] static void Fail(const char *what) {
    fprintf(stderr, "fuzz set-up failed: %s\n", what);
    abort();
  }
  TestCluster *tc = nullptr;
  FrameRelay *relay = nullptr;
  QuorClient *client = nullptr;
  FidMsg root;
};

}  // namespace

// The plain schedule, for the reason clientfuzz.h gives.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  static std::vector<char *> args(*argv, *argv + *argc);
  static char flag[] = "-entropic=0";
  args.push_back(flag);
  args.push_back(nullptr);
  *argc = int(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup *s = new Setup();
  FidMsg fid = s->root;
  fid.set_cinum(fid.cinum() + 1000);  // never in the inode table: the call goes out
  s->relay->Arm(data, size, uint32_t(quor::fs::FileServerProgramId) << 16 | quor::fs::GetattrProc);
  quor::fs::QuorClntFileAttr attr;
  (void)s->client->GetAttr(fid, &attr, nullptr);
  s->relay->Disarm();
  s->client->inodeTab().Invalidate(fid, true);
  return 0;
}
