// Set-up and raw-socket helpers of the peer tests.
// The program ids come before the RPC server header (its Server() would hide
// the schema's message of that name).
#include "fs/proto/common.pb.h"
#include "tests/rpc/secure/peers/peers_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fs/common/clock.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcframe.h"

namespace quor {
namespace fs {
namespace peertest {

namespace {

using testsupport::RunTool;

// Sets up one process-wide set of keys and tickets with the RPC layer running on them, and offers
// two ways to reach an rpcpeer server started with the same server key. Echo calls go through a
// real binding; the other way builds a header, seals it into a frame by hand and sends it over a
// TCP socket, and answers are cut from the byte stream and opened with a user key. The key set-up
// runs at first use and must come before a binding to the peer is made.
std::string Bin(const char *name) { return testsupport::ToolPath(name); }
int Run(const std::vector<std::string> &args) { return RunTool(args); }

// Failures are recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
Keys *MakeKeys() {
  Keys *k = new Keys();
  char tmpl[] = "/tmp/peers_test_XXXXXX";
  k->dir = mkdtemp(tmpl);
  std::string kfk = k->dir + "/keyfilekey";
  {
    // The inner scope closes the stream, so the line is written out before the tool runs below.
    std::ofstream f(kfk);
    f << "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\n";
  }
  chmod(kfk.c_str(), 0600);
  setenv("QUOR_KEYFILE_KEY_FILE", kfk.c_str(), 1);
  k->serverKey = k->dir + "/server.key";
  k->ticketFile = k->dir + "/tickets";
  EXPECT_EQ(Run({Bin("quorticket"), "genkey", "--out", k->serverKey}), 0);
  EXPECT_EQ(Run({Bin("quorticket"), "create", "--cluster", kCluster, "--user", "victim", "--uid",
                 std::to_string(getuid()), "--gids", std::to_string(getgid()), "--server-key-file", k->serverKey,
                 "--out", k->ticketFile}),
            0);
  // A local instance reads the server key just to forge the second user's ticket; the process-wide
  // instance further down is given the cluster option but not this key.
  Security keys;
  Key serverKey;
  EXPECT_EQ(keys.SetKeyFile(ServerKey, k->serverKey.c_str()), 0);
  EXPECT_EQ(keys.GetKey(ServerKey, &serverKey), 0);
  // Microseconds to seconds; the attacker's ticket gets the times 10 s back and 3600 s ahead, so
  // it is already valid when used.
  uint64_t now = Clock::Get().WallUs() / 1000000;
  uint32_t gids[1] = {kAttackerUid};
  EXPECT_EQ(Security::GenerateTicketAndKeyUsingServerKey(
                ServerKey, reinterpret_cast<const uint8_t *>(serverKey.key().data()), uint32_t(serverKey.key().size()),
                "attacker", 8, kAttackerUid, gids, 1, now + 3600, now - 10, 0, true, &k->attacker),
            0);
  Security *sec = Security::GetSecurityInstance();
  // This user's ticket file, as a client process finds it.
  setenv("QUOR_TICKETFILE_LOCATION", k->ticketFile.c_str(), 1);
  EXPECT_EQ(sec->SetClusterOption(kCluster, "secure", "true"), 0);
  // Comes last, once the ticket file variable and the cluster option are in place.
  EXPECT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  return k;
}

}  // namespace

Keys &PeerKeys() {
  // Kept until the process ends (the RPC layer runs on); the files go then.
  static Keys *k = MakeKeys();
  // The static initializer registers the clean-up once, however often PeerKeys() is called. The
  // lambda can use k without a capture because k is static.
  static bool registered = [] { return std::atexit([] { testsupport::RemoveFlatDir(k->dir); }) == 0; }();
  (void)registered;
  return *k;
}

int LocalAddresses(uint32_t ips[5]) { return RpcThr::GetLocalIpAddresses(ips, 5); }

bool SecurePeer::Start(const std::vector<std::string> &extra) {
  Keys &k = PeerKeys();
  static int n = 0;
  // Port 0 lets the system choose, so peers do not collide; the extra arguments follow the fixed
  // ones.
  std::vector<std::string> args = {Bin("rpcpeer"), "serve",      "--port",  "0",     "--secure",
                                   "--server-key-file", k.serverKey, "--cluster", kCluster};
  args.insert(args.end(), extra.begin(), extra.end());
  // The counter gives each peer of this process its own error file: ".1.err", then ".2.err".
  if (!child.Start(args, k.dir + "/peer" + std::to_string(getpid()) + "." + std::to_string(++n) + ".err"))
    return false;
  unsigned p = 0;
  // Reading this line both learns the chosen port and holds the caller back until the peer reports
  // that it is listening.
  if (sscanf(child.ReadLine().c_str(), "listening on %u", &p) != 1) return false;
  port = uint16_t(p);
  return true;
}

RpcBinding *VictimBinding(uint32_t ip, uint16_t port) {
  return RpcBinding::GetBindingTo(1, &ip, port, uint16_t(ListenPort.load()), 0, false, kCluster, ServerKey, false,
                                  true);
}

namespace {
void TakeMsg(int len, uint8_t *bytes, void *arg) { static_cast<Bytes *>(arg)->assign(bytes, bytes + len); }
}  // namespace

// Returns the RPC error if the call failed, -1 if it was answered with different bytes, and 0 if
// the message came back intact. The salt sets apart calls of equal length: with salt 1 the bytes
// start 1, 14, 27 and wrap modulo 256.
int Echo(RpcBinding *b, size_t n, uint8_t salt) {
  Bytes msg(n), got;
  for (size_t i = 0; i < n; ++i) msg[i] = uint8_t(i * 13 + salt);
  int r = RpcThr::SendRawRequest(b, TestProgramId, 1, msg.data(), uint32_t(msg.size()), 0, nullptr, 0, nullptr,
                                 TakeMsg, nullptr, &got);
  if (r != 0) return r;
  return got == msg ? 0 : -1;
}

// The timeout is shared by all bindings, so the old value is kept and put back when the object
// leaves scope.
ShortCallTimeout::ShortCallTimeout(int seconds) : saved_(RpcBinding::timeoutSeconds_.load()) {
  RpcBinding::timeoutSeconds_.store(seconds);
}
ShortCallTimeout::~ShortCallTimeout() { RpcBinding::timeoutSeconds_.store(saved_); }

// ---- raw socket ---------------------------------------------------------------------------

RawSocket::~RawSocket() { Close(); }

void RawSocket::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second Close() harmless, as when the destructor runs after an explicit one.
  fd_ = -1;
}

bool RawSocket::Connect(uint32_t from, uint32_t to, uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(from);
  // The port is still zero here, so the kernel picks one; getsockname() then reads it back for
  // LocalPort().
  if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
  socklen_t l = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
  localPort_ = ntohs(a.sin_port);
  sockaddr_in t = {};
  t.sin_family = AF_INET;
  t.sin_addr.s_addr = htonl(to);
  t.sin_port = htons(port);
  if (connect(fd_, reinterpret_cast<sockaddr *>(&t), sizeof t) != 0) return false;
  // Non-blocking only from here on: connect() itself may wait, while Send() and ReadFrame() wait
  // in poll().
  return fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0;
}

bool RawSocket::Send(const Bytes &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a connection closed by the other side into a false return instead of a
    // SIGPIPE that would end the test process.
    ssize_t w = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EAGAIN) {
      pollfd p = {fd_, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

RawSocket::Got RawSocket::ReadFrame(bool securePrefix, Bytes *frame, int seconds) {
  const size_t prefix = securePrefix ? rpcframe::kSecurePrefixLen : rpcframe::kPlainPrefixLen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (buffered_.size() >= prefix) {
      // The length field does not count its own four bytes: a value of 60 means a frame of 64.
      // Bytes beyond the frame stay buffered for the next call.
      size_t len = size_t(rpcframe::GetBe32(buffered_.data())) + 4;
      if (buffered_.size() >= len) {
        frame->assign(buffered_.begin(), buffered_.begin() + long(len));
        buffered_.erase(buffered_.begin(), buffered_.begin() + long(len));
        return Got::Frame;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Got::Nothing;
    pollfd p = {fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline check decides.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    uint8_t buf[4096];
    ssize_t r = read(fd_, buf, sizeof buf);
    // A reset counts as the end just like an orderly close. Complete frames already buffered are
    // handed out first, since the buffer is checked before each read.
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return Got::End;
    if (r > 0) buffered_.insert(buffered_.end(), buf, buf + r);
  }
}

size_t RawSocket::Waiting() {
  int n = 0;
  if (ioctl(fd_, FIONREAD, &n) != 0) n = 0;
  // Counts bytes already taken into the buffer plus those unread in the kernel, without consuming
  // either.
  return buffered_.size() + size_t(n);
}

// ---- frames ----------------------------------------------------------------------------------

RpcHeader ClaimingHeader(bool request, uint32_t programId, uint32_t procedureId, const uint32_t *ips, int n,
                         uint16_t port) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(77);
  // The program goes in the upper 16 bits and the procedure in the lower: 4001 and 1 give
  // 0x0FA10001. A procedure above 65535 would spill into the program.
  h.set_program_proc(programId << 16 | procedureId);
  h.set_sequence(1);
  h.set_callid(1);
  h.set_request(request);
  h.set_connid(99);  // an id no connection of the claimed binding has
  h.set_port(port);
  for (int i = 0; i < n; ++i) h.add_ipaddr(ips[i]);
  return h;
}

Bytes MakeFrame(bool securePrefix, const RpcHeader &hdr, const Bytes &msg, const TicketAndKey *seal) {
  FrameParts parts;
  parts.secure = securePrefix;
  // The seal decides both encryption and ticket; the prefix form is chosen separately, so a secure
  // prefix can go with a plain frame.
  parts.encrypt = seal != nullptr;
  if (seal) {
    parts.ticket = &seal->encryptedticket();
    parts.key = &seal->userkey();
  }
  parts.hdr = &hdr;
  parts.hasRawMsg = true;
  parts.rawMsg = msg.data();
  parts.rawMsgLen = uint32_t(msg.size());
  uint8_t inlineBuf[512];
  FrameLayout out;
  long n = LayoutFrame(parts, inlineBuf, sizeof inlineBuf, &out);
  EXPECT_GT(n, 0);
  if (n <= 0) return {};
  // Copied before the release below, as the front may lie in the local buffer or on the heap.
  Bytes frame(out.front, out.front + out.frontLen);
  if (out.frontAllocated) delete[] out.front;
  return frame;
}

bool OpenFrame(const Bytes &frame, const Key &key, RpcHeader *hdr, Bytes *msg) {
  FramePrefix fp;
  if (frame.size() < rpcframe::kSecurePrefixLen ||
      DecodeFramePrefix(frame.data(), true, &fp) != PrefixResult::Ok || !fp.encrypted)
    return false;
  // The ticket sits between prefix and header and is skipped; the caller supplies the key that
  // goes with it.
  const uint8_t *p = frame.data() + rpcframe::kSecurePrefixLen + fp.ticketLen;
  uint8_t plain[4096];
  uint32_t n = 0;
  if (fp.hdrLen > sizeof plain || DecryptFramePart(key, p, fp.hdrLen, plain, sizeof plain, &n) != 0 ||
      !hdr->ParseFromArray(plain, int(n)))
    return false;
  msg->clear();
  // An empty message has no encrypted part, so there is nothing to decrypt and the frame counts as
  // opened.
  if (fp.msgLen == 0) return true;
  // The buffer can be reused because the header has already been parsed out of it.
  if (fp.msgLen > sizeof plain || DecryptFramePart(key, p + fp.hdrLen, fp.msgLen, plain, sizeof plain, &n) != 0)
    return false;
  msg->assign(plain, plain + n);
  return true;
}

}  // namespace peertest
}  // namespace fs
}  // namespace quor
