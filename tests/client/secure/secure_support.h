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
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fs/common/clusterconf.h"
#include "fs/rpc/globaldispatch.h"
#include "tests/client/clienttest.h"
#include "tests/support/clusterprocess.h"
#include "tests/support/files.h"
#include "tests/support/rpcthread.h"

namespace quor {
namespace fs {
namespace securetest {

// `quor-testcluster --secure` as a child process, driven through its
// standard input; stopped when destroyed. A client child forked later may
// send commands too (it inherits the pipes).
class ChildCluster {
 public:
  // `bindAddress` empty: the cluster's own default (loopback).
  explicit ChildCluster(const std::string &home, const std::string &bindAddress = "") {
    std::vector<std::string> args = {"--home", home, "--secure"};
    if (!bindAddress.empty()) {
      args.push_back("--bind");
      args.push_back(bindAddress);
    }
    ready_ = process_.StartReady(args);
  }
  ChildCluster(const ChildCluster &) = delete;
  ChildCluster &operator=(const ChildCluster &) = delete;
  bool ready() const { return ready_; }
  // Sends one command; the lines before "ok", ending with an "error ..."
  // line on failure.
  std::vector<std::string> Command(const std::string &cmd) { return process_.Answer(cmd); }
  // Calls of `program` and `procedure` summed over the servers.
  uint64_t Calls(int program, int procedure) { return process_.Calls(uint32_t(program), uint32_t(procedure)); }

 private:
  testsupport::ClusterProcess process_;
  bool ready_ = false;
};

// A fixture base (`Base` is ::testing::Test or a ::testing::TestWithParam)
// with `quor-testcluster --secure` in a private home, and the key-file key
// of that home named in QUOR_KEYFILE_KEY_FILE while the test runs.
template <class Base>
class SecureClusterFixture : public Base {
 protected:
  // Starts the cluster (`bindAddress` empty: loopback); a start that fails
  // fails the test.
  void StartCluster(const std::string &bindAddress = "") {
    cluster_.reset(new ChildCluster(home_.path(), bindAddress));
    ASSERT_TRUE(cluster_->ready()) << "quor-testcluster --secure did not start";
    keyFile_.reset(
        new testing::ScopedEnv("QUOR_KEYFILE_KEY_FILE", (home_.path() + "/conf/quorkeyfilekey").c_str()));
  }

  testing::TempDir home_;
  std::unique_ptr<ChildCluster> cluster_;
  std::unique_ptr<testing::ScopedEnv> keyFile_;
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

using testsupport::ReadFile;

// What a client child of the cluster's home sets up first: QUOR_HOME at
// that home, the user's ticket looked for where there is none (below
// `elsewhere`, a fresh directory), and the default cluster's name and
// directory addresses from the home's cluster file. Lives on the child's
// stack for the client's run; the settings are undone when it ends.
struct ClientOfHome {
  explicit ClientOfHome(const std::string &clusterHome)
      : home("QUOR_HOME", clusterHome.c_str()),
        noUserTicket("QUOR_TICKETFILE_LOCATION", (elsewhere.path() + "/none").c_str()) {
    ips = ConfAddresses(clusterHome, &cluster);
  }
  testing::TempDir elsewhere;  // before the settings that name it
  testing::ScopedEnv home, noUserTicket;
  std::string cluster;
  std::vector<uint64_t> ips;
};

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

using testsupport::SyncWithRpcThread;

}  // namespace securetest
}  // namespace fs
}  // namespace quor
