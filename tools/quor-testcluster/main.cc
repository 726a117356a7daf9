// quor-testcluster: runs an in-memory test cluster until SIGTERM or the end of
// its standard input.
//
//   quor-testcluster --home DIR [--cldbs N] [--fileservers M] [--secure] [--bind ADDR]
//
// Writes DIR/conf/quor-clusters.conf (cluster "testcluster") and
// DIR/hadoop/hadoop-0.20.2/conf/core-site.xml (with --secure also the
// key-file key, conf/quorserverticket and conf/quorticket), starts the
// servers on 127.0.0.1 and prints "cluster ready". Lines on standard input
// are control commands (testcluster/control.h), each answered with "ok" or
// "error TEXT". Exits 0 when stopped that way.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testcluster/control.h"
#include "testcluster/testcluster.h"

namespace {

using quor::testcluster::ClusterOptions;
using quor::testcluster::TestCluster;

int stopPipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  (void)!write(stopPipe[1], "x", 1);
  errno = saved;
}

int Usage() {
  fprintf(stderr,
          "usage: quor-testcluster --home DIR [--cldbs N] [--fileservers M] [--secure] [--bind ADDR]"
          " [--fs-port PORT]\n");
  return 2;
}

bool ParseCount(const char *s, int min, int max, int *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < min || v > max) return false;
  *out = int(v);
  return true;
}

void Print(const std::vector<std::string> &lines) {
  for (const std::string &l : lines) printf("%s\n", l.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  ClusterOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--secure") {
      opts.secure = true;
    } else if (a == "--home" && hasValue) {
      opts.home = argv[++i];
    } else if (a == "--cldbs" && hasValue) {
      if (!ParseCount(argv[++i], 1, 12, &opts.cldbs)) return Usage();
    } else if (a == "--fileservers" && hasValue) {
      if (!ParseCount(argv[++i], 0, 64, &opts.fileservers)) return Usage();
    } else if (a == "--bind" && hasValue) {
      opts.bindAddress = argv[++i];
    } else if (a == "--fs-port" && hasValue) {
      int port = 0;
      if (!ParseCount(argv[++i], 1, 65535, &port)) return Usage();
      opts.fileServerPort = uint16_t(port);
    } else {
      return Usage();
    }
  }
  if (opts.home.empty()) return Usage();

  if (pipe(stopPipe) != 0) {
    perror("quor-testcluster: pipe");
    return 1;
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  auto cluster = std::make_unique<TestCluster>(opts);
  int err = cluster->Start();
  if (err != 0) {
    fprintf(stderr, "quor-testcluster: cannot start the cluster: %s (%d)\n", strerror(err), err);
    return 1;
  }
  printf("cluster ready\n");
  fflush(stdout);

  std::string pending;
  bool done = false;
  while (!done) {
    pollfd p[2] = {{0, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!p[0].revents) continue;
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of standard input
    pending.append(buf, size_t(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      std::vector<std::string> out;
      quor::testcluster::RunControlCommand(*cluster, line, &out);
      Print(out);
    }
    if (pending.size() > 65536) {
      Print({"error line too long"});
      pending.clear();
    }
  }
  cluster.reset();
  fflush(stdout);
  // The RPC layer's threads run for the life of the process: leave without
  // running static destructors under them.
  _exit(0);
}
