// A TCP relay between a client under test and its server, on loopback: it
// records what crosses the wire in both directions and can send one client
// frame twice (a replay). Tests read the recorded bytes to check that no
// plain text travels, and that a replayed frame is refused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quor {
namespace testsupport {

// Listens on 127.0.0.1 at a port of its own and relays each connection to
// 127.0.0.1:target, one connection at a time, on a thread of its own. Client
// bytes are passed on as whole frames (by the frame's 4-byte length), so
// that frame `replayFrame` of a connection (counting from 0; -1: none) can
// be sent twice, once in the relay's life. The accessors are safe from any thread; the relay stops
// and joins its thread when destroyed.
class Relay {
 public:
  explicit Relay(uint16_t target, int replayFrame = -1);
  ~Relay();
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  uint16_t port() const { return port_; }
  // Copies of what went to the server and to the client so far.
  std::vector<uint8_t> ToServer();
  std::vector<uint8_t> ToClient();
  // Waits (60 s at most) until the server has closed a relayed connection;
  // false when it did not.
  bool WaitServerClosed();

 private:
  void Loop();
  void Pump(int client, int server);

  uint16_t target_;
  int replayFrame_;
  bool replayed_ = false;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mtx_;  // guards the recordings and serverClosed_
  std::condition_variable cv_;
  std::vector<uint8_t> toServer_, toClient_;
  bool serverClosed_ = false;
};

}  // namespace testsupport
}  // namespace quor
