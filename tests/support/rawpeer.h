// Peers on raw sockets for the transport tests: plain frames written and read
// by hand, blocking socket I/O with a bound on every wait, and a raw remote
// peer that answers this process's calls. Nothing here goes through the RPC
// layer, so a test decides every byte its peer sends. Each function is safe
// to call from any thread; sockets belong to the caller unless said.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpcheader.pb.h"

namespace quor {
namespace testsupport {

// One plain frame.
struct RawFrame {
  fs::RpcHeader hdr;
  std::vector<uint8_t> msg;
  std::vector<uint8_t> data;
};

// A request header as this process's RPC layer would send it (version 1,
// epoch 0x1234, connection 1).
fs::RpcHeader RequestHeader(uint16_t program, uint16_t procedure, uint64_t sequence, uint32_t callId,
                            bool doNotTimeout = false);
// The header of the reply to `request`.
fs::RpcHeader ReplyHeader(const fs::RpcHeader &request);
// The bytes of a plain frame: 11-byte prefix, header, message, data.
std::vector<uint8_t> PlainFrame(const fs::RpcHeader &hdr, const std::vector<uint8_t> &msg,
                                const std::vector<uint8_t> &data = {});
// The same from header bytes of the caller's (which may be anything); the
// prefix's lengths and check bytes are right for what is given.
std::vector<uint8_t> FrameFromParts(const std::vector<uint8_t> &hdr, const std::vector<uint8_t> &msg,
                                    const std::vector<uint8_t> &data = {});
// The header's bytes, also when required fields are missing.
std::vector<uint8_t> HeaderBytes(const fs::RpcHeader &hdr);

// Blocking socket I/O bounded by `timeoutMs` of real time per wait; false on
// end of stream, error or time-out.
bool ReadFully(int fd, void *p, size_t n, int timeoutMs = 20000);
bool WriteFully(int fd, const void *p, size_t n);
inline bool WriteFully(int fd, const std::vector<uint8_t> &v) { return WriteFully(fd, v.data(), v.size()); }
// Reads one whole plain frame.
bool ReadPlainFrame(int fd, RawFrame *f, int timeoutMs = 20000);
// True when the peer closed the connection (end of stream or reset) within
// `timeoutMs`, after any bytes still queued.
bool SeesHangUp(int fd, int timeoutMs = 20000);

// A blocking TCP connection to ip:port from `from` (0: the system's choice),
// all host order; -1 on failure. The caller closes it.
int ConnectTcp(uint32_t ip, uint16_t port, uint32_t from = 0);
// A listening TCP socket on ip (host order; 0 for every local address) at a
// port the system picks, written to *port; -1 on failure. A non-zero
// `rcvbuf` sets the receive buffer of the connections it accepts. The caller
// closes it.
int ListenTcp(uint32_t ip, uint16_t *port, int backlog = 16, int rcvbuf = 0);

// A remote peer on a raw socket, listening on every local address (so one
// port serves 127.0.0.1, 127.0.0.2 and the host's own addresses). One thread
// serves all its connections, one whole frame at a time; the handler runs on
// that thread. Destruction stops the thread and closes every connection.
class RawServer {
 public:
  enum Action { Reply, HangUp };
  // Decides what to do with one request; for Reply, fills *replyMsg.
  using Handler = std::function<Action(const RawFrame &request, std::vector<uint8_t> *replyMsg)>;

  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer &) = delete;
  RawServer &operator=(const RawServer &) = delete;

  uint16_t port() const { return port_; }
  // How many distinct connections got at least one reply; how many were hung up on.
  int connectionsAnswered();
  int hangUps() { return hangUps_.load(); }

 private:
  void Serve();

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hangUps_{0};
  std::mutex m_;
  std::set<uint64_t> answered_;  // connection serial numbers
  std::thread thread_;
};

// The process's first non-loopback IPv4 address (host order), or 0.
uint32_t HostAddress();
// "a.b.c.d" for an address in host order.
std::string IpText(uint32_t ip);

}  // namespace testsupport
}  // namespace quor
