// The RPC transport's echo rate: an `rpcpeer serve` child answers every
// request with its message and data parts, and client threads send requests
// to it through RpcThr for a fixed time. Header only; the closed-loop runner
// `Run` also drives other per-thread operations (the plain TCP echo).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fs/proto/protowrap.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"

namespace quor {
namespace bench {

// Starts `rpcpeer serve` (with `extra` arguments) with its standard input
// kept open (it ends when the benchmark process does) and sets *port to the
// port it listens on (0 when it did not say). The child's pid, or -1.
inline pid_t StartRpcPeer(uint16_t *port, const std::vector<std::string> &extra = {}) {
  int out[2], in[2];
  *port = 0;
  if (pipe(out) != 0 || pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::string bin = std::string(QUOR_BIN_DIR) + "/rpcpeer";
    std::vector<std::string> args = {"rpcpeer", "serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);  // in[1] stays open for the life of the benchmark
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  unsigned p = 0;
  sscanf(line.c_str(), "listening on %u", &p);
  *port = uint16_t(p);
  return pid;
}

// A binding of this process's RPC layer (started here when nothing started
// it yet) to the peer on loopback `port`; null when the layer cannot start.
// With `secureCluster` the binding is a secure one of that cluster (the
// caller has set up the ticket file and the cluster option). Bindings live
// for the life of the process.
inline fs::RpcBinding *EchoBinding(uint16_t port, const char *secureCluster = nullptr) {
  int lp = fs::RpcThr::Initialize(0, nullptr, 0);
  if (lp <= 0 || port == 0) return nullptr;
  uint32_t ip = INADDR_LOOPBACK;
  return fs::RpcBinding::GetBindingTo(1, &ip, port, uint16_t(lp), 0, false, secureCluster, fs::ServerKey, false,
                                      secureCluster != nullptr);
}

struct RunResult {
  double opsPerSec;
  double mbPerSec;  // bytesPerOp each way, both ways counted
  long failures;
};

// Runs `threads` closed loops of op.Once for `seconds`. Op has
// State Open(int thread), bool Once(State&), void Close(State&), all called
// on the loop's own thread.
template <class Op>
RunResult Run(int threads, double seconds, size_t bytesPerOp, Op op) {
  using Clock = std::chrono::steady_clock;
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

inline void IgnoreEchoReply(int, uint8_t *, void *) {}

// One echo request of `msg` message bytes and `data` data bytes, the reply's
// data received into a buffer of the same size.
struct RpcEchoOp {
  fs::RpcBinding *binding;
  size_t msg, data;
  struct State {
    std::vector<uint8_t> m, d, back;
  };
  State Open(int) const {
    return State{std::vector<uint8_t>(msg, 0x42), std::vector<uint8_t>(data, 0x43), std::vector<uint8_t>(data)};
  }
  bool Once(State &s) const {
    iovec in = {s.d.data(), s.d.size()}, out = {s.back.data(), s.back.size()};
    int n = data ? 1 : 0;
    return fs::RpcThr::SendRawRequest(binding, fs::TestProgramId, 1, s.m.data(), uint32_t(s.m.size()), n,
                                      n ? &in : nullptr, n, n ? &out : nullptr, IgnoreEchoReply, nullptr,
                                      nullptr) == 0;
  }
  void Close(State &) const {}
};

}  // namespace bench
}  // namespace quor
