/*
 * Runs programs with fork and exec in two ways: one call that collects the output and returns the
 * exit status, and an object that keeps both pipes open for a dialogue. Both children end in Exec,
 * which does not return, so no test code runs on in the child.
 */
#include "tests/support/childprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quor {
namespace testsupport {

namespace {
// In a forked child: becomes `args` (args[0] is the path), or ends with 127.
[[noreturn]] void Exec(const std::vector<std::string> &args) {
  // The pointers borrow from `args`, which outlives them here; execv needs the null entry as the
  // end of the list.
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}
}  // namespace

std::string ToolPath(const char *name) { return std::string(QUOR_BIN_DIR) + "/" + name; }

int RunTool(const std::vector<std::string> &args, std::string *output) {
  int p[2] = {-1, -1};
  if (output && pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (output) {
      dup2(p[1], 1);
      dup2(p[1], 2);
      close(p[0]);
    }
    Exec(args);
  }
  if (output) {
    // The read below sees the end of the output only once every write end is closed, this
    // process's copy included.
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) output->append(buf, size_t(n));
    close(p[0]);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A program that could not be executed shows up here as status 127, from Exec.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void RemoveFlatDir(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
  }
  // Fails and leaves the directory in place when something is still in it, such as a subdirectory.
  rmdir(dir.c_str());
}

bool PipedChild::Start(const std::vector<std::string> &args, const std::string &errFile, const Env &env) {
  errFile_ = errFile;
  int in[2], o[2];
  if (pipe(in) != 0) return false;
  if (pipe(o) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(o[1], 1);
    if (!errFile.empty()) {
      int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, 2);
    }
    // If the child kept this write end of its own input, closing stdinFd_ in the parent would not
    // end that input, and the destructor would wait forever.
    close(in[1]);
    close(o[0]);
    for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    Exec(args);
  }
  close(in[0]);
  close(o[1]);
  stdinFd_ = in[1];
  out_ = fdopen(o[0], "r");
  return pid_ > 0;
}

std::string PipedChild::ReadLine() {
  char buf[256];
  if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
  std::string l(buf);
  if (!l.empty() && l.back() == '\n') l.pop_back();
  return l;
}

bool PipedChild::Send(const std::string &text) {
  return stdinFd_ >= 0 && write(stdinFd_, text.data(), text.size()) == ssize_t(text.size());
}

std::string PipedChild::Stderr() const {
  std::ifstream f(errFile_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

PipedChild::~PipedChild() {
  if (stdinFd_ >= 0) close(stdinFd_);  // the child ends when its input ends
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  if (out_) fclose(out_);
}

}  // namespace testsupport
}  // namespace quor
