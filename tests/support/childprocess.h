// Programs of this build run from a test: a tool run to its end, and a
// child that takes commands on its standard input and answers line by line
// on its standard output, with its standard error kept in a file.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quor {
namespace testsupport {

// The path of the program `name` this build made.
std::string ToolPath(const char *name);

// Runs `args` (args[0] is the program's path) and waits for it; its exit
// status, or -1 when it did not exit normally (or no pipe could be made).
// With `output`, what it writes to its standard output and error is
// appended there. Blocks the calling thread.
int RunTool(const std::vector<std::string> &args, std::string *output = nullptr);

// Removes the files in `dir` (not below it), then `dir`. Errors are ignored.
void RemoveFlatDir(const std::string &dir);

// A child program with a pipe to its standard input and one from its
// standard output. Closing its input ends it: destruction does that, then
// waits for the child. One thread drives an object; not copyable.
class PipedChild {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  PipedChild() = default;
  ~PipedChild();
  PipedChild(const PipedChild &) = delete;
  PipedChild &operator=(const PipedChild &) = delete;

  // Starts `args` (args[0] is the path) with `env` added to its environment;
  // its standard error goes to `errFile` (made mode 0600) unless that is
  // empty. False when the pipes or the fork failed.
  bool Start(const std::vector<std::string> &args, const std::string &errFile = "", const Env &env = {});
  // The next line of its output without the newline; "" at its end. Waits
  // as long as the child takes.
  std::string ReadLine();
  // Writes `text` to its input; false when not all of it went.
  bool Send(const std::string &text);
  // What it wrote to its standard error file so far.
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  FILE *out_ = nullptr;
  std::string errFile_;
};

}  // namespace testsupport
}  // namespace quor
