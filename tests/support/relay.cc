/*
 * A background thread accepts a loopback connection, opens a second one to the target port and
 * copies bytes both ways until either end closes, then accepts the next. Each chunk is recorded
 * under the mutex before it is written on, so a recording can hold bytes whose forwarding failed.
 * Bytes from the target go on as they come, while client bytes collect until a frame is whole. To
 * stop, the flag is set first, then the listening socket is shut down, and it is closed only after
 * the join.
 */
#include "tests/support/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fs/rpc/rpcframe.h"
#include "tests/support/rawpeer.h"

namespace quor {
namespace testsupport {

namespace {
constexpr uint32_t kLoopback = 0x7f000001;

bool WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}
}  // namespace

Relay::Relay(uint16_t target, int replayFrame) : target_(target), replayFrame_(replayFrame) {
  listen_ = ListenTcp(kLoopback, &port_, 4);
  thread_ = std::thread([this] { Loop(); });
}

Relay::~Relay() {
  stop_ = true;
  // Wakes the thread when it is blocked in accept, where it cannot look at the flag. The
  // descriptor stays open until the join so that its number is not reused under the thread.
  shutdown(listen_, SHUT_RDWR);
  thread_.join();
  close(listen_);
}

std::vector<uint8_t> Relay::ToServer() {
  std::lock_guard<std::mutex> g(mtx_);
  return toServer_;
}

std::vector<uint8_t> Relay::ToClient() {
  std::lock_guard<std::mutex> g(mtx_);
  return toClient_;
}

bool Relay::WaitServerClosed() {
  std::unique_lock<std::mutex> g(mtx_);
  return cv_.wait_for(g, std::chrono::seconds(60), [this] { return serverClosed_; });
}

void Relay::Loop() {
  while (!stop_) {
    int c = accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    int s = ConnectTcp(kLoopback, target_);
    if (s >= 0) {
      Pump(c, s);
      close(s);
    }
    close(c);
  }
}

// Relays one connection until either side ends it.
void Relay::Pump(int c, int s) {
  std::vector<uint8_t> pending;  // client bytes of the frame being cut out
  int frameIdx = 0;
  for (;;) {
    pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    // The 200 ms limit lets an idle connection notice the stop flag.
    if (poll(p, 2, 200) < 0) return;
    if (stop_) return;
    uint8_t buf[65536];
    if (p[1].revents) {
      ssize_t r = read(s, buf, sizeof buf);
      if (r <= 0) {
        std::lock_guard<std::mutex> g(mtx_);
        serverClosed_ = true;
        cv_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> g(mtx_);
        toClient_.insert(toClient_.end(), buf, buf + r);
      }
      if (!WriteAll(c, buf, size_t(r))) return;
    }
    if (p[0].revents) {
      ssize_t r = read(c, buf, sizeof buf);
      if (r <= 0) return;
      {
        std::lock_guard<std::mutex> g(mtx_);
        toServer_.insert(toServer_.end(), buf, buf + r);
      }
      pending.insert(pending.end(), buf, buf + r);
      // Forward whole frames so that one can be sent twice.
      for (;;) {
        if (pending.size() < 4) break;
        // The length word leaves out its own four bytes: a word of 100 makes a frame of 104.
        size_t len = size_t(fs::rpcframe::GetBe32(pending.data())) + 4;
        if (pending.size() < len) break;
        if (!WriteAll(s, pending.data(), len)) return;
        if (frameIdx == replayFrame_ && !replayed_) {
          replayed_ = true;
          if (!WriteAll(s, pending.data(), len)) return;
        }
        ++frameIdx;
        pending.erase(pending.begin(), pending.begin() + long(len));
      }
    }
  }
}

}  // namespace testsupport
}  // namespace quor
