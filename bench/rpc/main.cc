// RPC round trips and throughput over loopback against `rpcpeer serve`, each
// next to two echoes measured in the same run and printed as ratios:
//  - tcp: a plain TCP echo, one blocking connection per client thread, served
//    by a thread per connection in a child process;
//  - 1conn: the RPC layer's own shape without its protocol: one connection
//    shared by every client thread, requests tagged with an id, one server
//    thread, one client reader thread handing replies to waiting callers.
// The secure cases run the same calls against `rpcpeer serve --secure`
// (every frame encrypted) and print their ratio to the plain case of the
// same size, measured right before them.
//   bench_rpc [seconds per case, default 2]
#include <arpa/inet.h>
#include <fcntl.h>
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

#include "bench/rpc/muxecho.h"
#include "bench/common/rpcecho.h"
#include "fs/common/security.h"

namespace {

using quor::bench::Run;
using quor::bench::RunResult;

// Loops because a stream read may return fewer bytes than asked for. False on end of stream or
// error, when the buffer may already hold part of the data; n == 0 succeeds without touching the
// socket.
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
    // MSG_NOSIGNAL turns a write to a closed connection into a failed send, and so a false return,
    // instead of a SIGPIPE.
    ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

void Tune(int s) {
  int one = 1;
  // The echo sends the 4-byte length and the payload in separate calls; without TCP_NODELAY the
  // second could wait for the acknowledgement of the first and distort the round-trip figures.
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
  // The port was left at 0 for bind, so the kernel picked a free one; this reads back which.
  getsockname(ls, reinterpret_cast<sockaddr *>(&a), &l);
  *port = ntohs(a.sin_port);
  // Listening before the fork lets the parent connect as soon as this function returns:
  // connections wait in the backlog until the child reaches accept.
  listen(ls, 64);
  pid_t pid = fork();
  if (pid != 0) {
    close(ls);
    return pid;
  }
  // Only the child gets here, and it never leaves the loop; main ends it with SIGKILL.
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
        // The whole message is read before any of it is sent back, which lets a client finish its
        // write before it starts reading.
        if (!ReadN(c, buf.data(), len) || !WriteN(c, &len, 4) || !WriteN(c, buf.data(), len)) break;
      }
      close(c);
    }).detach();
  }
}

// Operation for Run: each State owns a blocking connection, so no locking is needed. `msg` and
// `data` travel as one payload of msg + data bytes.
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
  // One round trip. The returned length is checked before the payload is read, because `in` was
  // sized in Open for exactly that many bytes; the contents are not compared.
  bool Once(State &s) const {
    uint32_t len = uint32_t(s.out.size()), back = 0;
    return WriteN(s.fd, &len, 4) && WriteN(s.fd, s.out.data(), len) && ReadN(s.fd, &back, 4) && back == len &&
           ReadN(s.fd, s.in.data(), len);
  }
  void Close(State &s) const { close(s.fd); }
};

// A secure cluster for the benchmark: a fresh key-file key, server key and
// user ticket in a private temporary directory (removed at the end). The
// child `rpcpeer serve --secure` and this process share them.
struct SecureSetup {
  std::string dir, serverKey, tickets;
  const char *cluster = "bench.secure";

  // Runs a program to completion and returns its exit status, or -1 if fork or wait failed or a
  // signal ended it. args[0] must be a path, since execv does not search PATH.
  static int Spawn(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char *> argv;
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit keeps the child from flushing stdio buffers and
      // running exit handlers copied from the parent.
      _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // The order matters: the key file and its environment variable must exist before quorticket is
  // spawned, as children inherit the environment, and `create` takes the server key that `genkey`
  // wrote. On failure `dir` stays set once the directory exists, so Remove can still clean up.
  bool Make() {
    char tmpl[] = "/tmp/bench_rpc_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    uint8_t raw[32];
    FILE *r = fopen("/dev/urandom", "rb");
    if (!r || fread(raw, 1, sizeof raw, r) != sizeof raw) {
      if (r) fclose(r);
      return false;
    }
    fclose(r);
    std::string kfk = dir + "/keyfilekey";
    // O_EXCL refuses a file that already exists, and mode 0600 keeps the key readable by its owner
    // only.
    int fd = open(kfk.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    // Two lowercase digits a byte, so byte 10 becomes "0a"; 32 bytes give 64 digits plus the
    // newline.
    std::string hex;
    for (uint8_t b : raw) {
      char h[3];
      snprintf(h, sizeof h, "%02x", b);
      hex += h;
    }
    hex += "\n";
    bool wrote = write(fd, hex.data(), hex.size()) == ssize_t(hex.size());
    close(fd);
    if (!wrote) return false;
    setenv("QUOR_KEYFILE_KEY_FILE", kfk.c_str(), 1);
    serverKey = dir + "/server.key";
    tickets = dir + "/tickets";
    std::string qt = std::string(QUOR_BIN_DIR) + "/quorticket";
    if (Spawn({qt, "genkey", "--out", serverKey}) != 0) return false;
    if (Spawn({qt, "create", "--cluster", cluster, "--user", "bench", "--uid", std::to_string(getuid()), "--gids",
               std::to_string(getgid()), "--server-key-file", serverKey, "--out", tickets}) != 0)
      return false;
    setenv("QUOR_TICKETFILE_LOCATION", tickets.c_str(), 1);
    return quor::fs::Security::GetSecurityInstance()->SetClusterOption(cluster, "secure", "true") == 0;
  }

  // The names must match those Make created, because rmdir removes only an empty directory. Files
  // that Make never got to simply fail to unlink.
  void Remove() {
    if (dir.empty()) return;
    for (const char *f : {"/keyfilekey", "/server.key", "/tickets"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
  }
};

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  // Set before the forks so the children inherit it. The mux echo writes with writev, which has no
  // MSG_NOSIGNAL flag, and relies on this to get an error instead of a signal.
  signal(SIGPIPE, SIG_IGN);
  SecureSetup secure;
  bool haveSecure = secure.Make();
  uint16_t tcpPort = 0, muxPort = 0, rpcPort = 0, securePort = 0;
  pid_t echo = StartTcpEcho(&tcpPort);
  pid_t mux = quor::bench::StartMuxEcho(&muxPort);
  pid_t peer = quor::bench::StartRpcPeer(&rpcPort);
  pid_t securePeer = -1;
  if (haveSecure)
    securePeer = quor::bench::StartRpcPeer(
        &securePort, {"--secure", "--server-key-file", secure.serverKey, "--cluster", secure.cluster});
  quor::fs::RpcBinding *b = quor::bench::EchoBinding(rpcPort);
  quor::fs::RpcBinding *sb = haveSecure && securePort ? quor::bench::EchoBinding(securePort, secure.cluster) : nullptr;
  if (!b) {
    fprintf(stderr, "bench_rpc: cannot start the RPC layer or rpcpeer\n");
    return 1;
  }
  if (!sb) fprintf(stderr, "bench_rpc: no secure peer; the secure cases are skipped\n");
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
  printf("%-42s %11s %11s %11s %9s %9s %9s %7s %7s\n", "case", "rpc ops/s", "tcp ops/s", "1conn ops/s", "rpc MB/s",
         "tcp MB/s", "1conn MB/s", "/tcp", "/1conn");
  for (const Case &c : cases) {
    RunResult tcp = Run(c.threads, seconds, c.msg + c.data, TcpOp{tcpPort, c.msg, c.data});
    RunResult one;
    {
      // The scope ends the client before the RPC case: its destructor shuts the socket down and
      // joins the reader. The mux server handles one connection at a time, so it can accept the
      // next case's client only after this one closes.
      quor::bench::MuxEchoClient client(muxPort, c.threads);
      one = Run(c.threads, seconds, c.msg + c.data, quor::bench::MuxEchoOp{&client, c.msg + c.data});
    }
    RunResult rpc = Run(c.threads, seconds, c.msg + c.data, quor::bench::RpcEchoOp{b, c.msg, c.data});
    // Ratios are RPC operations over echo operations: 50000 against 100000 prints 0.50. A baseline
    // with no operations prints 0.00 instead of dividing by zero.
    printf("%-42s %11.0f %11.0f %11.0f %9.1f %9.1f %9.1f %7.2f %7.2f%s\n", c.name, rpc.opsPerSec, tcp.opsPerSec,
           one.opsPerSec, rpc.mbPerSec, tcp.mbPerSec, one.mbPerSec, tcp.opsPerSec > 0 ? rpc.opsPerSec / tcp.opsPerSec : 0.0,
           one.opsPerSec > 0 ? rpc.opsPerSec / one.opsPerSec : 0.0,
           rpc.failures || tcp.failures || one.failures ? "  (failures!)" : "");
    // Needed for the output to survive when stdout is a file or pipe, since the final _exit does
    // not flush stdio.
    fflush(stdout);
  }
  if (sb) {
    const Case secureCases[] = {
        {"64 KiB data, 1 thread", 1, 16, 64 << 10},
        {"64 KiB data, 8 threads", 8, 16, 64 << 10},
        {"1 MiB data, 1 thread", 1, 16, 1 << 20},
        {"1 MiB data, 8 threads", 8, 16, 1 << 20},
    };
    printf("\n%-42s %11s %11s %9s %9s %7s\n", "encrypted frames", "secure ops/s", "plain ops/s", "sec MB/s",
           "plain MB/s", "ratio");
    for (const Case &c : secureCases) {
      RunResult plain = Run(c.threads, seconds, c.msg + c.data, quor::bench::RpcEchoOp{b, c.msg, c.data});
      RunResult sec = Run(c.threads, seconds, c.msg + c.data, quor::bench::RpcEchoOp{sb, c.msg, c.data});
      printf("%-42s %11.0f %11.0f %9.1f %9.1f %7.2f%s\n", c.name, sec.opsPerSec, plain.opsPerSec, sec.mbPerSec,
             plain.mbPerSec, plain.opsPerSec > 0 ? sec.opsPerSec / plain.opsPerSec : 0.0,
             sec.failures || plain.failures ? "  (failures!)" : "");
      fflush(stdout);
    }
  }
  for (pid_t p : {echo, mux, peer, securePeer}) {
    // Skips children that were not started or failed to fork. The test is essential: kill with -1
    // signals every process it may, and with 0 the whole process group.
    if (p <= 0) continue;
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  secure.Remove();
  // Ends the process without running static destructors or exit handlers.
  _exit(0);
}
