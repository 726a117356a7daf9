// Helpers for the transport fault tests: a watchdog that ends a hung test
// program, plain frames written and read by hand, a raw remote peer that
// answers this process's calls, a raw client socket for this process's own
// server, and a way to run work on the RPC thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpcheader.pb.h"

namespace quor {
namespace fs {
namespace testing_support {

// Aborts the test program when it is still armed after `seconds` of real
// time. A hung RPC thread cannot be stopped and would take every later test
// with it, so a hang is turned into a crash (a failure) instead of blocking
// the suite. Disarmed by destruction.
class Watchdog {
 public:
  Watchdog(std::string what, int seconds = 60);
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Runs `f` on the RPC thread (queue 1) and waits until it has run.
void RunOnRpcThread(const std::function<void()> &f);
// Waits until the RPC thread has run everything posted before.
void SyncWithRpcThread();

// One plain frame.
struct RawFrame {
  RpcHeader hdr;
  std::vector<uint8_t> msg;
  std::vector<uint8_t> data;
};

RpcHeader RequestHeader(uint16_t program, uint16_t procedure, uint64_t sequence, uint32_t callId,
                        bool doNotTimeout = false);
RpcHeader ReplyHeader(const RpcHeader &request);
// The bytes of a plain frame: 11-byte prefix, header, message, data.
std::vector<uint8_t> PlainFrame(const RpcHeader &hdr, const std::vector<uint8_t> &msg,
                                const std::vector<uint8_t> &data = {});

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

// A TCP connection to ip:port (host order); -1 on failure.
int ConnectTcp(uint32_t ip, uint16_t port);

// A remote peer on a raw socket, listening on every local address (so one
// port serves 127.0.0.1, 127.0.0.2 and the host's own addresses). One thread
// serves all its connections, one whole frame at a time.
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

}  // namespace testing_support
}  // namespace fs
}  // namespace quor
