/*
 * Speaks the RPC frame format over plain sockets, as client and as server. FrameFromParts turns
 * header, message and data into bytes and ReadPlainFrame splits them again, while ReadFully and
 * WriteFully carry them across partial transfers. RawServer accepts connections and answers frames
 * on one thread of its own, where the handler runs too; answered_ is shared with callers under m_.
 */
#include "tests/support/rawpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "fs/rpc/rpcframe.h"
#include "fs/rpc/rpcthr.h"

namespace quor {
namespace testsupport {

using fs::RpcHeader;

RpcHeader RequestHeader(uint16_t program, uint16_t procedure, uint64_t sequence, uint32_t callId,
                        bool doNotTimeout) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(0x1234);
  // Program in the high half, procedure in the low: program 5, procedure 2 gives 0x00050002.
  h.set_program_proc(uint32_t(program) << 16 | procedure);
  h.set_sequence(sequence);
  h.set_callid(callId);
  h.set_request(true);
  h.set_connid(1);
  if (doNotTimeout) h.set_donottimeout(true);
  return h;
}

// Copies the fields that identify the call from the request, so the caller can match the reply to
// it.
RpcHeader ReplyHeader(const RpcHeader &req) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(req.epoch());
  h.set_program_proc(req.program_proc());
  h.set_sequence(req.sequence());
  h.set_callid(req.callid());
  h.set_request(false);
  h.set_connid(req.connid());
  if (req.has_donottimeout()) h.set_donottimeout(req.donottimeout());
  return h;
}

std::vector<uint8_t> PlainFrame(const RpcHeader &hdr, const std::vector<uint8_t> &msg,
                                const std::vector<uint8_t> &data) {
  std::string h = hdr.SerializeAsString();
  return FrameFromParts(std::vector<uint8_t>(h.begin(), h.end()), msg, data);
}

std::vector<uint8_t> HeaderBytes(const RpcHeader &hdr) {
  // The partial form skips the check for required fields, so a header that lacks some can still be
  // turned into bytes.
  std::string s = hdr.SerializePartialAsString();
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> FrameFromParts(const std::vector<uint8_t> &h, const std::vector<uint8_t> &msg,
                                    const std::vector<uint8_t> &data) {
  // The prefix is four bytes of total length, two of header length, three of message length and
  // two XOR bytes. The total leaves out its own four bytes, hence the 7: a 10-byte header and a
  // 3-byte message give 20, in a frame of 24 bytes.
  std::vector<uint8_t> f(11);
  fs::rpcframe::PutBe32(&f[0], uint32_t(7 + h.size() + msg.size() + data.size()));
  fs::rpcframe::PutBe16(&f[4], uint32_t(h.size()));
  fs::rpcframe::PutLe24(&f[6], uint32_t(msg.size()));
  f[9] = fs::ComputeXor(h.data(), h.size());
  f[10] = fs::ComputeXor(msg.data(), msg.size());
  f.insert(f.end(), h.begin(), h.end());
  f.insert(f.end(), msg.begin(), msg.end());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

bool ReadFully(int fd, void *p, size_t n, int timeoutMs) {
  uint8_t *b = static_cast<uint8_t *>(p);
  while (n) {
    pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, timeoutMs) <= 0) return false;
    ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all `n` bytes came.
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteFully(int fd, const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  while (n) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and could end the
    // test process.
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

bool ReadPlainFrame(int fd, RawFrame *f, int timeoutMs) {
  uint8_t p[11];
  if (!ReadFully(fd, p, sizeof p, timeoutMs)) return false;
  uint32_t total = fs::rpcframe::GetBe32(p), hl = fs::rpcframe::GetBe16(p + 4), ml = fs::rpcframe::GetLe24(p + 6);
  // Must precede the lines below: it keeps `total - 7` from wrapping and both splits inside
  // `rest`.
  if (total < 7 + hl + ml) return false;
  std::vector<uint8_t> rest(total - 7);
  if (!ReadFully(fd, rest.data(), rest.size(), timeoutMs)) return false;
  if (!f->hdr.ParseFromArray(rest.data(), int(hl))) return false;
  f->msg.assign(rest.begin() + hl, rest.begin() + hl + ml);
  // The data has no length field; it is whatever follows the message.
  f->data.assign(rest.begin() + hl + ml, rest.end());
  return true;
}

bool SeesHangUp(int fd, int timeoutMs) {
  uint8_t buf[4096];
  for (;;) {
    pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, timeoutMs) <= 0) return false;
    // Bytes still arriving are read and dropped, because the end of the stream shows only after
    // them.
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0) return false;
  }
}

int ConnectTcp(uint32_t ip, uint16_t port, uint32_t from) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  // The port is still 0 here, so the system picks the local one; the same structure then takes the
  // destination.
  if (from) {
    a.sin_addr.s_addr = htonl(from);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
  }
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int ListenTcp(uint32_t ip, uint16_t *port, int backlog, int rcvbuf) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, so that accepted connections inherit the size.
  if (rcvbuf) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  socklen_t l = sizeof a;
  // Binds to port 0, so the system chooses; getsockname writes the chosen port back into `a` for
  // the caller.
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) != 0 || listen(s, backlog) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ListenTcp(INADDR_ANY, &port_);
  // Started last, as Serve uses the listening socket at once.
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  stop_.store(true);
  // Joined before the close, because Serve polls the listening socket until it returns.
  thread_.join();
  close(listenFd_);
}

int RawServer::connectionsAnswered() {
  std::lock_guard<std::mutex> g(m_);
  return int(answered_.size());
}

void RawServer::Serve() {
  // The system reuses the numbers of closed sockets, so serial numbers tell connections apart.
  std::map<int, uint64_t> conns;  // socket -> serial number
  uint64_t serial = 0;
  while (!stop_.load()) {
    std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}};
    for (auto &c : conns) fds.push_back({c.first, POLLIN, 0});
    // The 10 ms limit lets an idle loop notice stop_ soon.
    if (poll(fds.data(), fds.size(), 10) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = accept(listenFd_, nullptr, nullptr);
      if (c >= 0) conns[c] = ++serial;
    }
    // Entry 0 is the listener. A connection accepted in this pass is not in `fds` yet and gets its
    // turn in the next.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int c = fds[i].fd;
      RawFrame req;
      std::vector<uint8_t> reply;
      bool keep = ReadPlainFrame(c, &req);
      if (keep && handler_(req, &reply) == Reply) {
        {
          std::lock_guard<std::mutex> g(m_);
          // Recorded before the reply is written, so a client that has its reply already finds its
          // connection counted.
          answered_.insert(conns[c]);
        }
        keep = WriteFully(c, PlainFrame(ReplyHeader(req.hdr), reply));
      } else if (keep) {
        ++hangUps_;
        keep = false;
      }
      if (!keep) {
        close(c);
        // Erasing is possible mid-loop because the loop walks `fds`, not `conns`.
        conns.erase(c);
      }
    }
  }
  for (auto &c : conns) close(c.first);
}

uint32_t HostAddress() {
  uint32_t ip = 0;
  return fs::RpcThr::GetLocalIpAddresses(&ip, 1) == 1 ? ip : 0;
}

std::string IpText(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 8) & 0xff) +
         "." + std::to_string(ip & 0xff);
}

}  // namespace testsupport
}  // namespace quor
