/*
 * Forks and execs the cluster program with a pipe each way and talks to it in lines. Start builds
 * the arguments and environment, forks and waits for the first line; Command then writes one line
 * and gathers the answer through ReadLine, and Answer, Calls and Address build on that. A positive
 * pid_ means a child not yet reaped: Wait and Stop set it to -1 after reaping, so no later signal
 * can reach a reused process id.
 */
#include "tests/support/clusterprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char **environ;

namespace quor {
namespace testsupport {

ClusterProcess::~ClusterProcess() {
  if (pid_ > 0) Stop(30);
  // Still open only when Stop did not run; CloseInput sets in_ to -1, which prevents a second
  // close here.
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool ClusterProcess::Start(const std::vector<std::string> &args, std::string *first) {
  first->clear();
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs the test starts. The dup2 copies in the
  // child do not carry the flag, so they survive its exec.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  // Everything the child needs is made before the fork: a test process has
  // other threads, and the child must not allocate before it execs.
  std::string bin = std::string(QUOR_BIN_DIR) + "/quor-testcluster";
  std::vector<std::string> argStore = {"quor-testcluster"};
  if (control_) argStore.push_back("--control");
  argStore.insert(argStore.end(), args.begin(), args.end());
  // Taken only after argStore is complete, since adding to it could move the strings these
  // pointers refer to.
  std::vector<char *> argv;
  for (std::string &a : argStore) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char **e = environ; e && *e; ++e) {
    bool replaced = false;
    // The '=' check compares whole names: setting AB drops "AB=1" but keeps "ABC=1".
    for (const auto &kv : env_)
      replaced = replaced || (strncmp(*e, kv.first.c_str(), kv.first.size()) == 0 && (*e)[kv.first.size()] == '=');
    if (!replaced) envStore.push_back(*e);
  }
  for (const auto &kv : env_) envStore.push_back(kv.first + "=" + kv.second);
  std::vector<char *> envp;
  for (std::string &e : envStore) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const char *errPath = stderrPath_.empty() ? nullptr : stderrPath_.c_str();

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (mergeStderr_) dup2(out[1], 2);
    // Comes after the merge, so a file wins when both were asked for.
    if (errPath) {
      int err = open(errPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) dup2(err, 2);
    }
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (pid_ < 0) return false;
  return ReadLine(first);
}

bool ClusterProcess::StartReady(const std::vector<std::string> &args) {
  std::string line;
  if (!Start(args, &line)) return false;
  while (line != "cluster ready")
    if (!ReadLine(&line)) return false;
  return true;
}

bool ClusterProcess::ReadLine(std::string *line) {
  line->clear();
  if (out_ < 0) return false;
  for (;;) {
    pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, lineTimeoutMs_) != 1) return false;
    char c;
    // One byte at a time, so nothing past the newline leaves the pipe and the next reader, even in
    // a forked process, starts at a line's beginning.
    if (read(out_, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

std::vector<std::string> ClusterProcess::ReadFor(int ms) {
  std::vector<std::string> lines;
  std::string l;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out_ >= 0 && std::chrono::steady_clock::now() < end) {
    pollfd pf = {out_, POLLIN, 0};
    // Short waits let the loop check the deadline at least about every 50 ms while the child is
    // silent.
    if (poll(&pf, 1, 50) <= 0) continue;
    char c;
    if (read(out_, &c, 1) != 1) break;
    if (c == '\n') {
      lines.push_back(l);
      l.clear();
    } else {
      l += c;
    }
  }
  // Characters of a line still unfinished at the deadline are dropped with `l`.
  return lines;
}

std::vector<std::string> ClusterProcess::Command(const std::string &cmd) {
  std::vector<std::string> lines;
  std::string s = cmd + "\n";
  if (in_ < 0 || write(in_, s.data(), s.size()) != ssize_t(s.size())) return lines;
  std::string l;
  while (ReadLine(&l)) {
    lines.push_back(l);
    // Reading past the final line would wait out the whole time-out, as the child then waits for
    // the next command.
    if (l == "ok" || l.compare(0, 6, "error ") == 0) break;
  }
  return lines;
}

std::vector<std::string> ClusterProcess::Answer(const std::string &cmd, bool *ok) {
  std::vector<std::string> lines = Command(cmd);
  bool answered = !lines.empty() && (lines.back() == "ok" || lines.back().compare(0, 6, "error ") == 0);
  if (ok) *ok = answered && lines.back() == "ok";
  if (!answered) lines.push_back("error: no answer");
  else if (lines.back() == "ok") lines.pop_back();
  return lines;
}

uint64_t ClusterProcess::Calls(uint32_t program, uint32_t procedure) {
  uint64_t total = 0;
  for (const std::string &line : Answer("counters")) {
    // "<kind> <index> <program> <procedure> <calls>"
    std::istringstream is(line);
    std::vector<std::string> w;
    for (std::string t; is >> t;) w.push_back(t);
    // Lines of another shape, such as "error: no answer" with its three words, add nothing.
    if (w.size() == 5 && w[2] == std::to_string(program) && w[3] == std::to_string(procedure))
      total += strtoull(w[4].c_str(), nullptr, 10);
  }
  return total;
}

std::string ClusterProcess::Address(const std::string &server) {
  for (const std::string &line : Answer("ports"))
    if (line.rfind(server + " ", 0) == 0) return line.substr(server.size() + 1);
  return "";
}

void ClusterProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ClusterProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ClusterProcess::Wait(int seconds) {
  if (pid_ <= 0) return -1;
  // A hundred checks of 10 ms make a second, so 30 seconds are 3000 checks; 0 makes none.
  for (int i = 0; i < seconds * 100; ++i) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child ended by SIGTERM, signal 15, gives 143.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (r < 0) break;
    usleep(10000);
  }
  return -1;
}

int ClusterProcess::Stop(int seconds) {
  if (pid_ <= 0) return -1;
  CloseInput();
  Signal(SIGTERM);
  int status = Wait(seconds);
  // Wait did not reap it. SIGKILL cannot be caught or ignored, so the unbounded waitpid is
  // acceptable here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return status;
}

}  // namespace testsupport
}  // namespace quor
