// quor-testcluster: runs an in-memory test cluster until SIGTERM or SIGINT.
//
//   quor-testcluster --home DIR [--cldbs N] [--fileservers M] [--secure] [--bind ADDR] [--fs-port PORT]
//                    [--control]
//
// Writes DIR/conf/quor-clusters.conf (cluster "testcluster") and
// DIR/hadoop/hadoop-0.20.2/conf/core-site.xml (with --secure also the
// key-file key, conf/quorserverticket and conf/quorticket), starts the
// servers on 127.0.0.1 and prints "cluster ready". Standard input is left
// alone unless --control is given: then its lines are control commands
// (testcluster/control.h), each answered with "ok" or "error TEXT", and the
// end of standard input stops the cluster too (how tests drive a child).
// A home is held by one running cluster at a time (DIR/testcluster.lock).
// Exits 0 when stopped, 1 when the cluster cannot start, 2 on usage.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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

const char kUsage[] =
    "usage: quor-testcluster --home DIR [--cldbs N] [--fileservers M] [--secure] [--bind ADDR] [--fs-port PORT]\n"
    "       [--control]\n"
    "  --home DIR        the cluster's QUOR_HOME (made if missing); point QUOR_HOME at it to use the cluster\n"
    "  --cldbs N         cluster-directory servers, 1 to 12 (1)\n"
    "  --fileservers M   file servers, 0 to 64 (1)\n"
    "  --secure          tickets and encrypted connections; writes the key-file key and tickets under DIR/conf\n"
    "  --bind ADDR       the IPv4 address the servers listen on (127.0.0.1)\n"
    "  --fs-port PORT    the first file server's port (a free one)\n"
    "  --control         read control commands on standard input; its end stops the cluster\n"
    "Runs until SIGTERM or SIGINT (Ctrl-C).\n";

int Usage(FILE *to, int rc) {
  fputs(kUsage, to);
  return rc;
}

// A usage error: what is wrong, and where the whole usage is.
int BadUsage(const std::string &why) {
  fprintf(stderr, "quor-testcluster: %s\nTry 'quor-testcluster --help'.\n", why.c_str());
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

// What a start made in the home, to be taken away again when it fails.
struct MadeByStart {
  std::vector<std::string> dirs;  // made here, parents first
  std::string lock;               // the lock file, when made here
  bool homeIsNew() const { return !dirs.empty(); }
};

// Removes the tree under `path` (no link followed); errors are ignored.
void RemoveTree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      closedir(d);
      for (const std::string &n : names) RemoveTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// After a failed start: a home this start made goes whole (nothing else can
// be in it yet: it was made empty, and the lock kept other clusters out);
// in a home that was there, only a lock file this start made goes.
void Undo(const MadeByStart &made) {
  if (made.homeIsNew()) {
    RemoveTree(made.dirs.front());
  } else if (!made.lock.empty()) {
    unlink(made.lock.c_str());
  }
}

// Makes DIR (and its parents) and takes DIR/testcluster.lock for the life of
// the process, writing our pid into it; `made` tells what it made. Prints
// why and returns false when the home cannot be used or another cluster
// holds it.
bool LockHome(const std::string &home, MadeByStart *made) {
  std::string path;
  for (size_t i = 1; i <= home.size(); ++i) {
    if (i == home.size() || home[i] == '/') {
      path = home.substr(0, i);
      if (mkdir(path.c_str(), 0700) == 0) {
        made->dirs.push_back(path);
      } else if (errno != EEXIST) {
        fprintf(stderr, "quor-testcluster: cannot make the home %s: %s\n", path.c_str(), strerror(errno));
        Undo(*made);
        return false;
      }
    }
  }
  struct stat st;
  if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "quor-testcluster: the home %s is not a directory\n", home.c_str());
    return false;
  }
  std::string lock = home + "/testcluster.lock";
  int fd = -1;
  bool busy = false;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    bool created = true;
    fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0 && errno == ENOENT) continue;  // removed by a start that failed: again
    }
    if (fd < 0) {
      fprintf(stderr, "quor-testcluster: cannot use the home %s: %s: %s\n", home.c_str(), lock.c_str(),
              strerror(errno));
      Undo(*made);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      busy = true;
      break;
    }
    if (created) made->lock = lock;
    // A failed start removes the lock file it made while it holds it: a
    // lock taken on a file no longer in the home would be no lock.
    struct stat held, now;
    if (fstat(fd, &held) != 0 || stat(lock.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
        held.st_dev != now.st_dev) {
      close(fd);
      fd = -1;
      made->lock.clear();
    }
  }
  if (busy) {
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    long pid = n > 0 ? strtol(buf, nullptr, 10) : 0;
    if (pid > 0) {
      fprintf(stderr, "quor-testcluster: the home %s is in use by a running cluster (pid %ld); stop it or choose another --home\n",
              home.c_str(), pid);
    } else {
      fprintf(stderr, "quor-testcluster: the home %s is in use by a running cluster; stop it or choose another --home\n",
              home.c_str());
    }
    close(fd);
    return false;
  }
  if (fd < 0) {
    fprintf(stderr, "quor-testcluster: cannot take the lock %s\n", lock.c_str());
    Undo(*made);
    return false;
  }
  char pid[32];
  int len = snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, size_t(len), 0) != len) {
    fprintf(stderr, "quor-testcluster: cannot write %s: %s\n", lock.c_str(), strerror(errno));
    close(fd);
    Undo(*made);
    return false;
  }
  return true;  // the descriptor stays open: the lock lasts as long as we do
}

// Serves control commands until the end of standard input or a signal.
void ControlLoop(TestCluster &cluster) {
  std::string pending;
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of standard input
    pending.append(buf, size_t(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      std::vector<std::string> out;
      quor::testcluster::RunControlCommand(cluster, line, &out);
      Print(out);
    }
    if (pending.size() > 65536) {
      Print({"error line too long"});
      pending.clear();
    }
  }
}

// Waits for SIGTERM or SIGINT only; standard input is never read.
void WaitForSignal() {
  for (;;) {
    pollfd p = {stopPipe[0], POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p.revents) return;
  }
}

}  // namespace

int main(int argc, char **argv) {
  ClusterOptions opts;
  bool control = false;
  // The options that take a number: what they count and their range.
  struct Count {
    const char *option, *what;
    int min, max;
    int *out;
  };
  int port = 0;
  const Count counts[] = {{"--cldbs", "the number of cluster-directory servers", 1, 12, &opts.cldbs},
                          {"--fileservers", "the number of file servers", 0, 64, &opts.fileservers},
                          {"--fs-port", "the port", 1, 65535, &port}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    const Count *count = nullptr;
    for (const Count &c : counts) {
      if (a == c.option) count = &c;
    }
    if (a == "--help" || a == "-h") {
      return Usage(stdout, 0);
    } else if (a == "--secure") {
      opts.secure = true;
    } else if (a == "--control") {
      control = true;
    } else if (a == "--home" || a == "--bind" || count) {
      if (!hasValue) {
        return BadUsage(a + " needs a value: " +
                        (a == "--home" ? std::string("a directory")
                         : a == "--bind" ? std::string("an IPv4 address")
                                         : "a number, " + std::to_string(count->min) + " to " +
                                               std::to_string(count->max)));
      }
      const char *v = argv[++i];
      in_addr addr;
      if (a == "--home") {
        opts.home = v;
      } else if (a == "--bind") {
        if (inet_pton(AF_INET, v, &addr) != 1)
          return BadUsage(a + " " + v + ": not an IPv4 address (such as 127.0.0.1, or 0.0.0.0 for all)");
        opts.bindAddress = v;
      } else if (!ParseCount(v, count->min, count->max, count->out)) {
        return BadUsage(a + " " + v + ": " + count->what + " is " + std::to_string(count->min) + " to " +
                        std::to_string(count->max));
      }
    } else {
      return BadUsage("unknown option '" + a + "'");
    }
  }
  if (port != 0) opts.fileServerPort = uint16_t(port);
  if (opts.home.empty()) return BadUsage("--home DIR is needed: the cluster's QUOR_HOME");
  MadeByStart made;
  if (!LockHome(opts.home, &made)) return 1;

  if (pipe2(stopPipe, O_CLOEXEC) != 0) {
    perror("quor-testcluster: pipe");
    Undo(made);
    return 1;
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (!control) {
    // A background job that touches the terminal would be stopped; it has no
    // use for standard input anyway.
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) {
      dup2(devnull, 0);
      close(devnull);
    }
  }

  auto cluster = std::make_unique<TestCluster>(opts);
  int err = cluster->Start();
  if (err != 0) {
    if (err == EADDRINUSE && opts.fileServerPort != 0 && opts.fileservers > 0) {
      fprintf(stderr, "quor-testcluster: cannot start the cluster in %s: the file-server port %u on %s is in use (%s)\n",
              opts.home.c_str(), unsigned(opts.fileServerPort), opts.bindAddress.c_str(), strerror(err));
    } else if (err == EADDRNOTAVAIL) {
      fprintf(stderr, "quor-testcluster: cannot start the cluster in %s: cannot listen on %s, no address of this "
              "machine (%s)\n", opts.home.c_str(), opts.bindAddress.c_str(), strerror(err));
    } else {
      fprintf(stderr, "quor-testcluster: cannot start the cluster in %s (listening on %s): %s (%d)\n",
              opts.home.c_str(), opts.bindAddress.c_str(), strerror(err), err);
    }
    Undo(made);
    fflush(stderr);
    _exit(1);  // the RPC layer's threads may run: no static destructors under them
  }
  // Nothing here reads the recorded table requests back; kept, they would
  // hold every row put for the life of the process.
  cluster->tables().SetRecording(false);
  printf("cluster ready\n");
  if (!control) {
    printf("QUOR_HOME=%s; stop with Ctrl-C or kill %ld\n", cluster->Home().c_str(), long(getpid()));
  }
  fflush(stdout);

  if (control) {
    ControlLoop(*cluster);
  } else {
    WaitForSignal();
  }
  cluster.reset();
  fflush(stdout);
  // The RPC layer's threads run for the life of the process: leave without
  // running static destructors under them.
  _exit(0);
}
