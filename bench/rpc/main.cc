// RPC round trips and throughput over loopback against `rpcpeer serve`, each
// next to a plain TCP echo (length-prefixed, one blocking connection per
// client thread, served by a thread per connection in a child process)
// measured in the same run, printed as a ratio to it.
//   bench_rpc [seconds per case, default 2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcthr.h"

namespace {

using Clock = std::chrono::steady_clock;

bool ReadN(int fd, void *p, size_t n) {
  uint8_t *b = static_cast<uint8_t *>(p);
  while (n) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteN(int fd, const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  while (n) {
    ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

void Tune(int s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int snd = 262144, rcv = 4194304;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
}

// Child process: echoes [u32 length][bytes] messages on every connection.
pid_t StartTcpEcho(uint16_t *port) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr *>(&a), &l);
  *port = ntohs(a.sin_port);
  listen(ls, 64);
  pid_t pid = fork();
  if (pid != 0) {
    close(ls);
    return pid;
  }
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    Tune(c);
    std::thread([c] {
      std::vector<uint8_t> buf;
      for (;;) {
        uint32_t len;
        if (!ReadN(c, &len, 4)) break;
        buf.resize(len);
        if (!ReadN(c, buf.data(), len) || !WriteN(c, &len, 4) || !WriteN(c, buf.data(), len)) break;
      }
      close(c);
    }).detach();
  }
}

pid_t StartRpcPeer(uint16_t *port) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::string bin = std::string(QUOR_BIN_DIR) + "/rpcpeer";
    execl(bin.c_str(), "rpcpeer", "serve", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(in[0]);  // in[1] stays open for the life of the benchmark
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  unsigned p = 0;
  sscanf(line.c_str(), "listening on %u", &p);
  *port = uint16_t(p);
  return pid;
}

struct Result {
  double opsPerSec;
  double mbPerSec;
  long failures;
};

template <class Op>
Result Run(int threads, double seconds, size_t bytesPerOp, Op op) {
  std::atomic<long> ops{0}, failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      auto state = op.Open(t);
      while (!stop.load(std::memory_order_relaxed)) {
        if (op.Once(state)) {
          ops.fetch_add(1, std::memory_order_relaxed);
        } else {
          failures.fetch_add(1);
        }
      }
      op.Close(state);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto &th : pool) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double n = double(ops.load());
  return {n / secs, n * double(bytesPerOp) * 2 / secs / 1e6, failures.load()};
}

struct TcpOp {
  uint16_t port;
  size_t msg, data;
  struct State {
    int fd;
    std::vector<uint8_t> out, in;
  };
  State Open(int) const {
    State s;
    s.fd = socket(AF_INET, SOCK_STREAM, 0);
    Tune(s.fd);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    s.out.assign(msg + data, 0x42);
    s.in.resize(msg + data);
    return s;
  }
  bool Once(State &s) const {
    uint32_t len = uint32_t(s.out.size()), back = 0;
    return WriteN(s.fd, &len, 4) && WriteN(s.fd, s.out.data(), len) && ReadN(s.fd, &back, 4) && back == len &&
           ReadN(s.fd, s.in.data(), len);
  }
  void Close(State &s) const { close(s.fd); }
};

void Ignore(int, uint8_t *, void *) {}

struct RpcOp {
  quor::fs::RpcBinding *binding;
  size_t msg, data;
  struct State {
    std::vector<uint8_t> m, d, back;
  };
  State Open(int) const { return State{std::vector<uint8_t>(msg, 0x42), std::vector<uint8_t>(data, 0x43), std::vector<uint8_t>(data)}; }
  bool Once(State &s) const {
    iovec in = {s.d.data(), s.d.size()}, out = {s.back.data(), s.back.size()};
    int n = data ? 1 : 0;
    return quor::fs::RpcThr::SendRawRequest(binding, quor::fs::TestProgramId, 1, s.m.data(), uint32_t(s.m.size()), n,
                                            n ? &in : nullptr, n, n ? &out : nullptr, Ignore, nullptr, nullptr) == 0;
  }
  void Close(State &) const {}
};

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  signal(SIGPIPE, SIG_IGN);
  uint16_t tcpPort = 0, rpcPort = 0;
  pid_t echo = StartTcpEcho(&tcpPort);
  pid_t peer = StartRpcPeer(&rpcPort);
  int lp = quor::fs::RpcThr::Initialize(0, nullptr, 0);
  if (lp <= 0 || rpcPort == 0) {
    fprintf(stderr, "bench_rpc: cannot start the RPC layer or rpcpeer\n");
    return 1;
  }
  uint32_t ip = INADDR_LOOPBACK;
  quor::fs::RpcBinding *b = quor::fs::RpcBinding::GetBindingTo(1, &ip, rpcPort, uint16_t(lp), 0, false, nullptr,
                                                               quor::fs::ServerKey, false, false);
  struct Case {
    const char *name;
    int threads;
    size_t msg, data;
  };
  const Case cases[] = {
      {"round trips, 64 B message, 1 thread", 1, 64, 0},
      {"round trips, 64 B message, 16 threads", 16, 64, 0},
      {"throughput, 64 KiB data, 1 thread", 1, 16, 64 << 10},
      {"throughput, 64 KiB data, 8 threads", 8, 16, 64 << 10},
      {"throughput, 1 MiB data, 1 thread", 1, 16, 1 << 20},
      {"throughput, 1 MiB data, 8 threads", 8, 16, 1 << 20},
  };
  printf("%-42s %14s %14s %10s %10s %7s\n", "case", "rpc ops/s", "tcp ops/s", "rpc MB/s", "tcp MB/s", "ratio");
  for (const Case &c : cases) {
    Result tcp = Run(c.threads, seconds, c.msg + c.data, TcpOp{tcpPort, c.msg, c.data});
    Result rpc = Run(c.threads, seconds, c.msg + c.data, RpcOp{b, c.msg, c.data});
    printf("%-42s %14.0f %14.0f %10.1f %10.1f %7.2f%s\n", c.name, rpc.opsPerSec, tcp.opsPerSec, rpc.mbPerSec,
           tcp.mbPerSec, tcp.opsPerSec > 0 ? rpc.opsPerSec / tcp.opsPerSec : 0.0,
           rpc.failures || tcp.failures ? "  (failures!)" : "");
    fflush(stdout);
  }
  kill(echo, SIGKILL);
  kill(peer, SIGKILL);
  waitpid(echo, nullptr, 0);
  waitpid(peer, nullptr, 0);
  _exit(0);
}
