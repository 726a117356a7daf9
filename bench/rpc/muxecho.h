// The single-connection echo: the baseline with the RPC layer's shape. All
// client threads share one TCP connection; each request is tagged with the
// caller's slot, a single server thread answers them in arrival order, and
// one client reader thread hands each reply to the caller waiting for it.
// Frames are [u32 payload length][u32 slot][payload], host byte order (both
// ends are this process and its child).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quor {
namespace bench {

namespace muxecho {

inline void Tune(int s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int snd = 262144, rcv = 4194304;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
}

inline bool WriteAll(int fd, iovec *v, int n) {
  while (n > 0) {
    ssize_t r = writev(fd, v, n);
    if (r <= 0) return false;
    size_t left = size_t(r);
    while (n > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<uint8_t *>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

// Server loop of the child: one thread, one connection at a time. Reads as
// much as there is, answers every complete request, and writes all answers
// of one read in one go.
[[noreturn]] inline void Serve(int ls) {
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    Tune(c);
    std::vector<uint8_t> in(1 << 16);
    size_t have = 0;
    for (;;) {
      if (have == in.size()) in.resize(in.size() * 2);
      ssize_t r = read(c, in.data() + have, in.size() - have);
      if (r <= 0) break;
      have += size_t(r);
      size_t pos = 0;
      // A request echoes as itself: the answered prefix is written back as is.
      while (have - pos >= 8) {
        uint32_t len;
        memcpy(&len, in.data() + pos, 4);
        if (have - pos < 8 + size_t(len)) {
          if (in.size() < 8 + size_t(len)) in.resize(8 + size_t(len));
          break;
        }
        pos += 8 + len;
      }
      if (pos) {
        iovec v = {in.data(), pos};
        if (!WriteAll(c, &v, 1)) break;
        memmove(in.data(), in.data() + pos, have - pos);
        have -= pos;
      }
    }
    close(c);
  }
}

}  // namespace muxecho

// Child process serving the single-connection echo on loopback; sets *port.
inline pid_t StartMuxEcho(uint16_t *port) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr *>(&a), &l);
  *port = ntohs(a.sin_port);
  listen(ls, 4);
  pid_t pid = fork();
  if (pid != 0) {
    close(ls);
    return pid;
  }
  muxecho::Serve(ls);
}

// The client end: one connection, a reader thread, one slot per caller.
// Threading: Call may run on any number of threads, each with its own slot;
// one caller at a time writes the queued requests; the reader thread alone
// reads. Ownership: the caller's buffers stay the caller's; the reader
// copies a reply straight into the buffer its caller waits with.
class MuxEchoClient {
 public:
  MuxEchoClient(uint16_t port, int slots) : slots_(size_t(slots)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    muxecho::Tune(fd_);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    for (auto &s : slots_) s.reset(new Slot());
    if (ok_) reader_ = std::thread([this] { ReadLoop(); });
  }
  ~MuxEchoClient() {
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  MuxEchoClient(const MuxEchoClient &) = delete;
  MuxEchoClient &operator=(const MuxEchoClient &) = delete;

  // Sends `out` tagged with `slot` and waits until its echo is in `back`
  // (of the same size). False when the connection failed. Callers queue
  // their request; the one that finds no writer at work writes every queued
  // request in one writev (the others only wait for their reply).
  bool Call(int slot, const std::vector<uint8_t> &out, std::vector<uint8_t> *back) {
    Slot &s = *slots_[size_t(slot)];
    {
      std::lock_guard<std::mutex> g(s.mtx);
      s.done = false;
      s.dest = back->data();
      s.cap = back->size();
    }
    s.hdr[0] = uint32_t(out.size());
    s.hdr[1] = uint32_t(slot);
    std::unique_lock<std::mutex> q(queueMtx_);
    if (!ok_) return false;
    queued_.push_back({s.hdr, sizeof s.hdr});
    queued_.push_back({const_cast<uint8_t *>(out.data()), out.size()});
    if (!writing_) {
      writing_ = true;
      std::vector<iovec> batch;
      while (!queued_.empty()) {
        batch.swap(queued_);
        q.unlock();
        bool wrote = true;
        for (size_t i = 0; i < batch.size() && wrote; i += 1024)
          wrote = muxecho::WriteAll(fd_, batch.data() + i, int(std::min<size_t>(1024, batch.size() - i)));
        batch.clear();
        q.lock();
        if (!wrote) ok_ = false;
      }
      writing_ = false;
    }
    q.unlock();
    std::unique_lock<std::mutex> l(s.mtx);
    s.cond.wait(l, [&] { return s.done; });
    return s.good;
  }

 private:
  struct Slot {
    std::mutex mtx;
    std::condition_variable cond;
    bool done = false, good = false;
    uint8_t *dest = nullptr;
    size_t cap = 0;
    uint32_t hdr[2] = {};  // the request's frame header, sent from here
  };

  void ReadLoop() {
    std::vector<uint8_t> buf(1 << 16);
    size_t have = 0, pos = 0;
    for (;;) {
      while (have - pos < 8) {
        memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
        pos = 0;
        ssize_t r = read(fd_, buf.data() + have, buf.size() - have);
        if (r <= 0) return FailAll();
        have += size_t(r);
      }
      uint32_t hdr[2];
      memcpy(hdr, buf.data() + pos, 8);
      pos += 8;
      if (hdr[1] >= slots_.size()) return FailAll();
      Slot &s = *slots_[hdr[1]];
      size_t len = hdr[0];
      uint8_t *dest;
      bool fits;
      {
        std::lock_guard<std::mutex> g(s.mtx);
        dest = s.dest;
        fits = len == s.cap;
      }
      size_t got = have - pos < len ? have - pos : len;
      if (fits) memcpy(dest, buf.data() + pos, got);
      pos += got;
      // The rest of a large payload goes straight into the caller's buffer.
      while (got < len) {
        ssize_t r = fits ? read(fd_, dest + got, len - got) : read(fd_, buf.data(), std::min(buf.size(), len - got));
        if (r <= 0) return FailAll();
        got += size_t(r);
      }
      {
        std::lock_guard<std::mutex> g(s.mtx);
        s.done = true;
        s.good = fits;
      }
      s.cond.notify_one();
    }
  }

  void FailAll() {
    {
      std::lock_guard<std::mutex> g(queueMtx_);
      ok_ = false;
    }
    for (auto &sp : slots_) {
      std::lock_guard<std::mutex> g(sp->mtx);
      sp->done = true;
      sp->good = false;
      sp->cond.notify_one();
    }
  }

  int fd_ = -1;
  std::mutex queueMtx_;  // guards ok_ (once the reader runs), queued_, writing_
  bool ok_ = false;
  bool writing_ = false;
  std::vector<iovec> queued_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::thread reader_;
};

// Run()'s operation over a shared MuxEchoClient: thread t uses slot t.
struct MuxEchoOp {
  MuxEchoClient *client;
  size_t bytes;
  struct State {
    int slot;
    std::vector<uint8_t> out, back;
  };
  State Open(int t) const { return State{t, std::vector<uint8_t>(bytes, 0x42), std::vector<uint8_t>(bytes)}; }
  bool Once(State &s) const { return client->Call(s.slot, s.out, &s.back); }
  void Close(State &) const {}
};

}  // namespace bench
}  // namespace quor
