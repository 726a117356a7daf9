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

#include "bench/common/rpcecho.h"

namespace {

using quor::bench::Run;
using quor::bench::RunResult;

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

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  signal(SIGPIPE, SIG_IGN);
  uint16_t tcpPort = 0, rpcPort = 0;
  pid_t echo = StartTcpEcho(&tcpPort);
  pid_t peer = quor::bench::StartRpcPeer(&rpcPort);
  quor::fs::RpcBinding *b = quor::bench::EchoBinding(rpcPort);
  if (!b) {
    fprintf(stderr, "bench_rpc: cannot start the RPC layer or rpcpeer\n");
    return 1;
  }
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
    RunResult tcp = Run(c.threads, seconds, c.msg + c.data, TcpOp{tcpPort, c.msg, c.data});
    RunResult rpc = Run(c.threads, seconds, c.msg + c.data, quor::bench::RpcEchoOp{b, c.msg, c.data});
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
