// Support for secure-client tests: `quor-testcluster --secure` in a child
// process driven by text commands, and each client run in a fresh child
// process (the security state is the process's), under a deadline kept
// without threads so that the children fork from a single-threaded parent.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fs/common/clusterconf.h"
#include "fs/rpc/globaldispatch.h"

namespace quor {
namespace fs {
namespace securetest {

// `quor-testcluster --secure` as a child process, driven through its
// standard input; stopped (end of input) when destroyed. A client child
// forked later may send commands too (it inherits the pipes).
class ChildCluster {
 public:
  // `bindAddress` empty: the cluster's own default (loopback).
  explicit ChildCluster(const std::string &home, const std::string &bindAddress = "") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string bin = std::string(QUOR_BIN_DIR) + "/quor-testcluster";
      if (bindAddress.empty())
        execl(bin.c_str(), bin.c_str(), "--home", home.c_str(), "--secure", "--control", static_cast<char *>(nullptr));
      else
        execl(bin.c_str(), bin.c_str(), "--home", home.c_str(), "--secure", "--control", "--bind", bindAddress.c_str(),
              static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    std::string l;
    while (ReadLine(&l))
      if (l == "cluster ready") {
        ready_ = true;
        break;
      }
  }
  ~ChildCluster() {
    if (toChild_ >= 0) close(toChild_);
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (fromChild_ >= 0) close(fromChild_);
  }
  ChildCluster(const ChildCluster &) = delete;
  ChildCluster &operator=(const ChildCluster &) = delete;
  bool ready() const { return ready_; }
  // Sends one command; the lines before "ok", or {"error ..."} on failure.
  std::vector<std::string> Command(const std::string &cmd) {
    std::string line = cmd + "\n";
    std::vector<std::string> lines;
    if (write(toChild_, line.data(), line.size()) != ssize_t(line.size())) return {"error write"};
    std::string l;
    while (ReadLine(&l)) {
      if (l == "ok") return lines;
      if (l.rfind("error", 0) == 0) return {l};
      lines.push_back(l);
    }
    return {"error eof"};
  }
  // Calls of `program` and `procedure` summed over the servers.
  uint64_t Calls(int program, int procedure) {
    uint64_t total = 0;
    for (const std::string &line : Command("counters")) {
      std::istringstream is(line);
      std::vector<std::string> w;
      for (std::string t; is >> t;) w.push_back(t);
      if (w.size() >= 4 && w[w.size() - 3] == std::to_string(program) &&
          w[w.size() - 2] == std::to_string(procedure))
        total += strtoull(w.back().c_str(), nullptr, 10);
    }
    return total;
  }

 private:
  bool ReadLine(std::string *line) {
    line->clear();
    for (;;) {
      pollfd p = {fromChild_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return false;
      char ch;
      if (read(fromChild_, &ch, 1) != 1) return false;
      if (ch == '\n') return true;
      *line += ch;
    }
  }
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  bool ready_ = false;
};

// The default cluster of HOME's cluster file and its directory addresses
// (address << 32 | port).
inline std::vector<uint64_t> ConfAddresses(const std::string &home, std::string *cluster) {
  std::string conf = home + "/conf/quor-clusters.conf";
  ClusterConfParser parser(conf.c_str());
  std::vector<uint64_t> out;
  const char *name = parser.GetDefaultClusterName();
  if (!name) return out;
  *cluster = name;
  ClusterConfEntry *e = parser.FindEntry(name);
  for (const CLDBHost *h : e->GetHosts())
    for (int i = 0; i < h->GetNumIps(); ++i) out.push_back(uint64_t(h->GetIp(i)) << 32 | uint16_t(h->GetPort()));
  return out;
}

inline std::string ReadAll(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline volatile pid_t g_clientChild = 0;
inline const char *volatile g_deadlineWhat = "test";

// On expiry kills the running client child and ends the test program.
class ParentDeadline {
 public:
  ParentDeadline(unsigned seconds, const char *what) {
    g_deadlineWhat = what;
    struct sigaction sa = {};
    sa.sa_handler = &ParentDeadline::Expired;
    sigaction(SIGALRM, &sa, &saved_);
    alarm(seconds);
  }
  ~ParentDeadline() {
    alarm(0);
    sigaction(SIGALRM, &saved_, nullptr);
  }
  ParentDeadline(const ParentDeadline &) = delete;
  ParentDeadline &operator=(const ParentDeadline &) = delete;

 private:
  static void Expired(int) {
    if (g_clientChild > 0) kill(g_clientChild, SIGKILL);
    static const char kHead[] = "watchdog: ", kTail[] = " hung, failing\n";
    const char *what = g_deadlineWhat;
    if (write(2, kHead, sizeof kHead - 1) < 0 || write(2, what, strlen(what)) < 0 ||
        write(2, kTail, sizeof kTail - 1) < 0) {
    }
    _exit(3);
  }
  struct sigaction saved_;
};

// Runs `body` in a fresh child process; true when it reported no failure.
inline bool RunClientInChild(const std::function<void()> &body) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    body();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  g_clientChild = pid;
  int st = 0;
  pid_t got = waitpid(pid, &st, 0);
  g_clientChild = 0;
  return got == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs one no-op on the RPC thread and waits for it: everything posted there
// before has run.
inline void SyncWithRpcThread() {
  struct Sync {
    GlobalDispatchWA gwa = {};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } s;
  g_Dispatch.ExecuteAt(
      GlobalDispatch::CpuQ_Rpc,
      [](void *arg, int) {
        Sync *p = static_cast<Sync *>(arg);
        std::lock_guard<std::mutex> g(p->m);
        p->done = true;
        p->cv.notify_one();
      },
      &s, 0, 0, &s.gwa);
  std::unique_lock<std::mutex> g(s.m);
  s.cv.wait(g, [&] { return s.done; });
}

}  // namespace securetest
}  // namespace fs
}  // namespace quor
