// The transport's small-call path: replies read ahead and parsed out of one
// read, or split at any byte over many; frames queued on a connection that
// leave in one writev, also when the socket takes only part of it; a
// connection that closes with frames gathered on it; calls that time out
// while gathered or queued; and many threads waking the RPC thread at once.
// Peers are raw sockets driven by the test, so every stall is made on
// purpose and observed on the RPC thread, never waited out. The process runs
// on a fake clock: time-outs come from ticks the test makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/clock.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcframe.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/fakeclock.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

using namespace testsupport;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kLoopback2 = 0x7f000002;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed * 131 + i * 7 + (i >> 8));
  return v;
}

// A fresh binding (its own port each time, so nothing carries over).
RpcBinding *BindTo(std::vector<uint32_t> ips, uint16_t port) {
  return RpcBinding::GetBindingTo(int(ips.size()), ips.data(), port, uint16_t(ListenPort.load()), 0, false, nullptr,
                                  ServerKey, false, false);
}

struct ReplyBytes {
  std::vector<uint8_t> msg;
};

void TakeReplyMsg(int len, uint8_t *bytes, void *arg) {
  static_cast<ReplyBytes *>(arg)->msg.assign(bytes, bytes + len);
}

// One echo call whose message starts with the 4-byte tag: 0 when message
// and data came back unchanged, -1 for a wrong echo, else the call's error.
int EchoCall(RpcBinding *b, uint32_t tag, size_t msgLen, size_t dataLen) {
  std::vector<uint8_t> msg = Pattern(msgLen < 4 ? 4 : msgLen, tag), data = Pattern(dataLen, tag * 7 + 1),
                       back(dataLen);
  memcpy(msg.data(), &tag, 4);
  ReplyBytes r;
  iovec in = {data.data(), data.size()}, out = {back.data(), back.size()};
  int n = dataLen ? 1 : 0;
  int e = RpcThr::SendRawRequest(b, TestProgramId, 1, msg.data(), uint32_t(msg.size()), n, n ? &in : nullptr, n,
                                 n ? &out : nullptr, TakeReplyMsg, nullptr, &r);
  if (e) return e;
  return r.msg == msg && back == data ? 0 : -1;
}

// A frame as an echo peer checks it: its message starts with the tag, and
// message and data hold the patterns EchoCall made for that tag.
bool WellFormedEchoRequest(const RawFrame &f) {
  if (f.msg.size() < 4) return false;
  uint32_t tag;
  memcpy(&tag, f.msg.data(), 4);
  std::vector<uint8_t> msg = Pattern(f.msg.size(), tag), data = Pattern(f.data.size(), tag * 7 + 1);
  memcpy(msg.data(), &tag, 4);
  return f.msg == msg && f.data == data;
}

std::vector<uint8_t> EchoReply(const RawFrame &req) { return PlainFrame(ReplyHeader(req.hdr), req.msg, req.data); }

// A listening raw socket on every local address (127.0.0.1, 127.0.0.2 and
// the host's own), its receive buffer made small when asked so that this
// process's sends stall as soon as the test stops reading.
class Listener {
 public:
  explicit Listener(int rcvbuf = 0) { fd_ = ListenTcp(INADDR_ANY, &port_, 16, rcvbuf); }
  ~Listener() { close(fd_); }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  uint16_t port() const { return port_; }
  // The next connection, -1 when none came within timeoutMs (or stop was set);
  // *localIp (host order) is the address it came in on.
  int Accept(int timeoutMs = 20000, uint32_t *localIp = nullptr, const std::atomic<bool> *stop = nullptr) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      if (stop && stop->load()) return -1;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (localIp) {
        sockaddr_in a = {};
        socklen_t l = sizeof a;
        getsockname(c, reinterpret_cast<sockaddr *>(&a), &l);
        *localIp = ntohl(a.sin_addr.s_addr);
      }
      return c;
    }
    return -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Reads `n` frames from fd (after the bytes already taken from it, `head`)
// and answers each with its echo; counts frames that are not well formed
// and sequence numbers that do not grow.
struct EchoServing {
  std::atomic<int> bad{0}, served{0};
  std::thread thread;
  void Start(int fd, int n, std::vector<uint8_t> head = {}) {
    thread = std::thread([this, fd, n, head] {
      size_t used = 0;
      auto read = [&](uint8_t *p, size_t len) {
        size_t k = std::min(len, head.size() - used);
        if (k) memcpy(p, head.data() + used, k);
        used += k;
        return k == len || ReadFully(fd, p + k, len - k);
      };
      uint64_t lastSeq = 0;
      for (int i = 0; i < n; ++i) {
        uint8_t prefix[11];
        if (!read(prefix, sizeof prefix)) {
          ++bad;
          return;
        }
        uint32_t total = rpcframe::GetBe32(prefix), hl = rpcframe::GetBe16(prefix + 4),
                 ml = rpcframe::GetLe24(prefix + 6);
        RawFrame f;
        std::vector<uint8_t> rest(total >= 7 + hl + ml ? total - 7 : 0);
        if (rest.empty() || !read(rest.data(), rest.size()) || !f.hdr.ParseFromArray(rest.data(), int(hl))) {
          ++bad;
          return;
        }
        f.msg.assign(rest.begin() + hl, rest.begin() + hl + ml);
        f.data.assign(rest.begin() + hl + ml, rest.end());
        if (!WellFormedEchoRequest(f) || f.hdr.sequence() <= lastSeq) ++bad;
        lastSeq = f.hdr.sequence();
        if (!WriteFully(fd, EchoReply(f))) return;
        ++served;
      }
    });
  }
  ~EchoServing() {
    if (thread.joinable()) thread.join();
  }
};

// ---- what the RPC thread holds for a binding ----------------------------------------------

struct SendState {
  bool stalled = false;   // waits for a write event
  bool sending = false;   // has a frame on the wire
  int gathered = 0;       // frames behind it in the same writev
};

struct BindingSendState {
  SendState conn[RpcBinding::MaxIps];
  int queued = 0;  // frames waiting for an idle connection
};

BindingSendState Inspect(RpcBinding *b) {
  BindingSendState s;
  RunOnRpcThread([&] {
    for (int i = 0; i < b->numIps_.load(); ++i) {
      RpcConnection *c = b->peer(i);
      s.conn[i].stalled = c->writeNotifyEnabled_;
      s.conn[i].sending = c->xmitQ_ != nullptr;
      for (RpcWorkArea *g = c->gatherHead_; g; g = g->next_) ++s.conn[i].gathered;
    }
    for (RpcWorkArea *w = b->xmitHead_; w; w = w->next_) ++s.queued;
  });
  return s;
}

std::string Describe(const BindingSendState &s) {
  std::string d = "queued " + std::to_string(s.queued);
  for (int i = 0; i < 2; ++i)
    d += ", conn " + std::to_string(i) + ": stalled " + std::to_string(s.conn[i].stalled) + " sending " +
         std::to_string(s.conn[i].sending) + " gathered " + std::to_string(s.conn[i].gathered);
  return d;
}

// Syncs with the RPC thread until `ready` holds for the binding's state;
// false (with the state printed) when it still does not after a long time,
// so a wrong expectation fails instead of hanging.
bool WaitFor(RpcBinding *b, const std::function<bool(const BindingSendState &)> &ready) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    BindingSendState s = Inspect(b);
    if (ready(s)) return true;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the RPC thread never got there: " << Describe(s);
      return false;
    }
    std::this_thread::yield();
  }
}

#define ASSERT_REACHES(b, ...) ASSERT_TRUE(WaitFor(b, __VA_ARGS__))

// The peer end `fd` of connection `idx` reads 64 KiB at a time (appended to
// *taken) until that connection has frames gathered behind the stalled one
// and has stalled again. The write event comes only once the socket has
// room enough, so how much must be read depends on the kernel's buffers.
bool NudgeUntilGathered(RpcBinding *b, int idx, int fd, std::vector<uint8_t> *taken) {
  for (int i = 0; i < 48; ++i) {
    for (int k = 0; k < 20; ++k) {
      BindingSendState s = Inspect(b);
      if (s.conn[idx].stalled && s.conn[idx].gathered >= 1) return true;
    }
    size_t at = taken->size();
    taken->resize(at + (64 << 10));
    if (!ReadFully(fd, taken->data() + at, 64 << 10)) break;
  }
  ADD_FAILURE() << "no frames gathered: " << Describe(Inspect(b));
  return false;
}

// Calls running on their own threads; results by call number.
struct CallsInFlight {
  std::vector<std::thread> threads;
  std::vector<int> results;
  explicit CallsInFlight(int n) : results(size_t(n), 1000) {}
  void Start(int i, const std::function<int()> &call) {
    threads.emplace_back([this, i, call] { results[size_t(i)] = call(); });
  }
  void Join() {
    for (auto &t : threads) t.join();
    threads.clear();
  }
};

// ---- replies split and joined ----------------------------------------------------------------

// An echo peer that reads `batch` requests per connection, then writes their
// replies as one byte stream in the chosen shape.
class ShapedEchoPeer {
 public:
  enum Shape { OneFrameAtATime, AllInOneWrite, ByteByByte, RaggedChunks };
  ShapedEchoPeer(Shape shape, int batch) : shape_(shape), batch_(batch) {
    acceptThread_ = std::thread([this] {
      while (!stop_.load()) {
        int c = listener_.Accept(100000000, nullptr, &stop_);
        if (c < 0) break;
        std::lock_guard<std::mutex> g(m_);
        fds_.push_back(c);
        serveThreads_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~ShapedEchoPeer() {
    stop_.store(true);
    acceptThread_.join();
    std::lock_guard<std::mutex> g(m_);
    for (int c : fds_) shutdown(c, SHUT_RDWR);
    for (auto &t : serveThreads_) t.join();
    for (int c : fds_) close(c);
  }
  uint16_t port() const { return listener_.port(); }
  int bad() const { return bad_.load(); }

 private:
  void Serve(int c) {
    for (;;) {
      std::vector<uint8_t> stream;
      std::vector<std::vector<uint8_t>> replies;
      for (int i = 0; i < batch_; ++i) {
        RawFrame f;
        if (!ReadPlainFrame(c, &f, 60000)) return;
        if (!WellFormedEchoRequest(f)) ++bad_;
        replies.push_back(EchoReply(f));
      }
      // One write of several frames answers out of order, too.
      if (shape_ == AllInOneWrite) std::reverse(replies.begin(), replies.end());
      for (auto &r : replies) stream.insert(stream.end(), r.begin(), r.end());
      if (shape_ == OneFrameAtATime) {
        for (auto &r : replies)
          if (!WriteFully(c, r)) return;
        continue;
      }
      size_t pos = 0, k = 0;
      static const size_t kRagged[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 7, 11};
      while (pos < stream.size()) {
        size_t n = shape_ == AllInOneWrite ? stream.size()
                   : shape_ == ByteByByte ? 1
                                          : kRagged[k++ % (sizeof kRagged / sizeof kRagged[0])];
        if (n > stream.size() - pos) n = stream.size() - pos;
        if (!WriteFully(c, stream.data() + pos, n)) return;
        pos += n;
      }
    }
  }

  Shape shape_;
  int batch_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> bad_{0};
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> serveThreads_;
  std::thread acceptThread_;
};

std::vector<uint32_t> ClientAddresses() {
  std::vector<uint32_t> v = {kLoopback};
  if (uint32_t h = HostAddress()) v.push_back(h);
  return v;
}

TEST(SmallCallPath, RepliesSplitAndJoinedAcrossReadsAllMatch) {
  StartRpcLayerOnFakeClock();
  struct ShapeCase {
    const char *name;
    ShapedEchoPeer::Shape shape;
    int batch;
    size_t maxLen;  // writing byte by byte is slow: small frames only
  };
  const ShapeCase shapes[] = {
      {"one frame per write", ShapedEchoPeer::OneFrameAtATime, 1, 1 << 20},
      {"all replies of a batch in one write", ShapedEchoPeer::AllInOneWrite, 8, 1 << 20},
      {"byte by byte", ShapedEchoPeer::ByteByByte, 8, 700},
      {"ragged chunks across frame edges", ShapedEchoPeer::RaggedChunks, 8, 1 << 20},
  };
  // Messages in the inline area and past it; no data, data inside the
  // read-ahead buffer and data larger than it.
  const size_t msgLens[] = {4, 13, 200, 511, 600, 3000};
  const size_t dataLens[] = {0, 1, 100, 5000, 40000, 70000};
  constexpr int kThreads = 8, kRounds = 6;
  for (uint32_t ip : ClientAddresses()) {
    for (const ShapeCase &sc : shapes) {
      std::string name = IpText(ip) + ", " + sc.name;
      SCOPED_TRACE(name);
      Watchdog dog(120, name);
      ShapedEchoPeer peer(sc.shape, sc.batch);
      RpcBinding *b = BindTo({ip}, peer.port());
      CallsInFlight calls(kThreads * kRounds);
      for (int t = 0; t < kThreads; ++t) {
        calls.threads.emplace_back([&, t] {
          for (int r = 0; r < kRounds; ++r) {
            size_t m = msgLens[size_t(t + r) % 6], d = dataLens[size_t(t * 5 + r) % 6];
            if (m > sc.maxLen) m = sc.maxLen;
            if (d > sc.maxLen) d = sc.maxLen;
            calls.results[size_t(t * kRounds + r)] = EchoCall(b, uint32_t(1000 * t + r + 1), m, d);
          }
        });
      }
      calls.Join();
      for (size_t i = 0; i < calls.results.size(); ++i) EXPECT_EQ(calls.results[i], 0) << "call " << i;
      EXPECT_EQ(peer.bad(), 0) << "requests that reached the peer torn";
    }
  }
}

// ---- gathered frames and partial writes ----------------------------------------------------

// Many frames queue behind one that stalls; when the peer reads again they
// leave gathered, the socket taking only part of each writev, and every
// byte arrives in order.
TEST(SmallCallPath, GatheredFramesSurviveWritesThatStopHalfWay) {
  StartRpcLayerOnFakeClock();
  constexpr int kCalls = 12;
  // Larger than the socket buffers: the first frame always stalls half way.
  constexpr size_t kData = 2 << 20;
  for (uint32_t ip : ClientAddresses()) {
    SCOPED_TRACE(IpText(ip));
    Watchdog dog(120, "gathered frames over " + IpText(ip));
    Listener l(4096);
    RpcBinding *b = BindTo({ip}, l.port());
    CallsInFlight calls(kCalls);
    calls.Start(0, [&] { return EchoCall(b, 1, 100, kData); });
    int c = l.Accept();
    ASSERT_GE(c, 0);
    ASSERT_REACHES(b, [](const BindingSendState &s) { return s.conn[0].stalled; });
    for (int i = 1; i < kCalls; ++i) calls.Start(i, [&, i] { return EchoCall(b, uint32_t(i + 1), 100 + i, kData); });
    ASSERT_REACHES(b, [](const BindingSendState &s) { return s.queued == kCalls - 1; });
    // Some room: the stalled frame goes on and takes the queue with it.
    std::vector<uint8_t> first;
    ASSERT_TRUE(NudgeUntilGathered(b, 0, c, &first));
    // The peer now reads everything (the 64 KiB it took first included).
    EchoServing serving;
    serving.Start(c, kCalls, first);
    calls.Join();
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls.results[size_t(i)], 0) << "call " << i;
    serving.thread.join();
    EXPECT_EQ(serving.served.load(), kCalls);
    EXPECT_EQ(serving.bad.load(), 0) << "frames torn, out of order or with repeated sequence numbers";
    close(c);
  }
}

// ---- a connection that closes with frames gathered on it ------------------------------------

TEST(SmallCallPath, ConnectionClosingWithGatheredFramesGivesThemToTheOtherConnection) {
  StartRpcLayerOnFakeClock();
  constexpr int kCalls = 8;
  // Larger than the socket buffers on both sides: no frame is ever sent
  // whole on a stalled connection, so every frame on the one that closes
  // goes out again on the other.
  constexpr size_t kData = 2 << 20;
  Watchdog dog(120, "connection closing with gathered frames");
  Listener l(4096);
  RpcBinding *b = BindTo({kLoopback, kLoopback2}, l.port());
  CallsInFlight calls(kCalls);
  for (int i = 0; i < kCalls; ++i) calls.Start(i, [&, i] { return EchoCall(b, uint32_t(i + 1), 50 + i, kData); });
  uint32_t ipA = 0, ipB = 0;
  int a = l.Accept(20000, &ipA);
  int c2 = l.Accept(20000, &ipB);
  ASSERT_GE(a, 0);
  ASSERT_GE(c2, 0);
  if (ipA != kLoopback) {
    std::swap(a, c2);
    std::swap(ipA, ipB);
  }
  ASSERT_EQ(ipA, kLoopback);
  // Entry 0 is 127.0.0.1 (socket a), entry 1 127.0.0.2 (socket c2).
  ASSERT_REACHES(b, [](const BindingSendState &s) {
    return s.conn[0].stalled && s.conn[1].stalled && s.queued + s.conn[0].gathered + s.conn[1].gathered == kCalls - 2;
  });
  std::vector<uint8_t> some;
  ASSERT_TRUE(NudgeUntilGathered(b, 0, a, &some));
  // The peer resets the first connection with all that on it.
  linger lg = {1, 0};
  setsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(a);
  EchoServing serving;
  serving.Start(c2, kCalls);
  calls.Join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls.results[size_t(i)], 0) << "call " << i;
  serving.thread.join();
  EXPECT_EQ(serving.served.load(), kCalls);
  EXPECT_EQ(serving.bad.load(), 0) << "frames torn, out of order or with repeated sequence numbers";
  close(c2);
}

// ---- calls that time out while gathered or queued ------------------------------------------

TEST(SmallCallPath, CallsTimingOutWhileGatheredOrQueuedEndWithTimeOut) {
  StartRpcLayerOnFakeClock();
  const int savedTimeout = RpcBinding::timeoutSeconds_.load();
  constexpr size_t kData = 2 << 20;
  // Frames gathered behind the stalled one, and frames still waiting for
  // an idle connection.
  for (bool gathered : {true, false}) {
    SCOPED_TRACE(gathered ? "gathered" : "queued");
    Watchdog dog(120, "time-outs while queued");
    Listener l(4096);
    RpcBinding *b = BindTo({kLoopback}, l.port());
    constexpr int kCalls = 6;
    CallsInFlight calls(kCalls);
    // The frame on the wire times out last, so the gathered ones go first.
    RpcBinding::timeoutSeconds_.store(3);
    calls.Start(0, [&] { return EchoCall(b, 1, 10, kData); });
    int c = l.Accept();
    ASSERT_GE(c, 0);
    ASSERT_REACHES(b, [](const BindingSendState &s) { return s.conn[0].stalled; });
    RpcBinding::timeoutSeconds_.store(1);
    for (int i = 1; i < kCalls; ++i) calls.Start(i, [&, i] { return EchoCall(b, uint32_t(i + 1), 10, kData); });
    ASSERT_REACHES(b, [](const BindingSendState &s) { return s.queued == kCalls - 1; });
    if (gathered) {
      std::vector<uint8_t> some;
      ASSERT_TRUE(NudgeUntilGathered(b, 0, c, &some));
    }
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
      calls.Join();
      joined.store(true);
    });
    for (int i = 0; i < 5 && !joined.load(); ++i) TickCallTimer();
    while (!joined.load()) SyncWithRpcThread();
    joiner.join();
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls.results[size_t(i)], ETIMEDOUT) << "call " << i;
    EXPECT_TRUE(SeesHangUp(c)) << "the connection with a frame half sent is closed";
    close(c);
    // The binding connects again and answers a fresh call.
    RpcBinding::timeoutSeconds_.store(savedTimeout);
    CallsInFlight fresh(1);
    fresh.Start(0, [&] { return EchoCall(b, 99, 10, 10); });
    int c2 = l.Accept();
    ASSERT_GE(c2, 0);
    EchoServing serving;
    serving.Start(c2, 1);
    fresh.Join();
    EXPECT_EQ(fresh.results[0], 0);
    serving.thread.join();
    close(c2);
  }
  RpcBinding::timeoutSeconds_.store(savedTimeout);
}

// ---- many threads waking the RPC thread -------------------------------------------------------

TEST(SmallCallPath, ManyPostersWakeTheRpcThreadAndEveryCallbackRuns) {
  StartRpcLayerOnFakeClock();
  Watchdog dog(120, "many posters");
  constexpr int kPosters = 32, kPosts = 2000;
  struct Post {
    GlobalDispatchWA gwa = {};
    std::atomic<bool> ran{false};
  };
  std::atomic<long> ran{0};
  static std::atomic<long> *counter;
  counter = &ran;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([p] {
      // Half the posters wait for each callback (a wake-up per post), half
      // post in bursts of 16 records before waiting (one wake-up for many).
      const int burst = p % 2 ? 16 : 1;
      std::vector<Post> recs(static_cast<size_t>(burst));
      for (int i = 0; i < kPosts; i += burst) {
        for (Post &r : recs) {
          r.ran.store(false);
          g_Dispatch.ExecuteAt(
              GlobalDispatch::CpuQ_Rpc,
              [](void *arg, int) {
                counter->fetch_add(1);
                static_cast<Post *>(arg)->ran.store(true, std::memory_order_release);
              },
              &r, 0, 0, &r.gwa);
        }
        for (Post &r : recs)
          while (!r.ran.load(std::memory_order_acquire)) std::this_thread::yield();
      }
    });
  }
  for (auto &t : posters) t.join();
  EXPECT_EQ(ran.load(), long(kPosters) * kPosts);
  // The loop still sleeps and wakes for one more post.
  SyncWithRpcThread();
}

}  // namespace
}  // namespace fs
}  // namespace quor
