// `quor-testcluster` as a child process of a test or a benchmark: started
// with pipes on its standard input and output, its ready line read, control
// commands sent and answered line by line, stopped with SIGTERM and reaped.
// Every wait on the child has a bound, so a hung child fails the caller
// instead of blocking it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quor {
namespace testsupport {

// Threading: one thread drives an object. A child forked after Start (not
// exec'd) may send commands too: the pipes are plain descriptors and no
// line is buffered in this object between calls. Ownership: the object owns
// the child and both pipes; destroying it stops the child (bounded, then
// SIGKILL) and reaps it. Copying is deleted.
class ClusterProcess {
 public:
  ClusterProcess() = default;
  ~ClusterProcess();
  ClusterProcess(const ClusterProcess &) = delete;
  ClusterProcess &operator=(const ClusterProcess &) = delete;

  // Before Start: run it without --control, the way a user does.
  void NoControl() { control_ = false; }
  // Before Start: its standard error goes to the pipe of its output.
  void MergeStderr() { mergeStderr_ = true; }
  // Before Start: its standard error goes to `path` (created 0600, truncated).
  void StderrTo(const std::string &path) { stderrPath_ = path; }
  // Before Start: `name`=`value` in the child's environment.
  void SetEnv(const std::string &name, const std::string &value) { env_.emplace_back(name, value); }
  // How long one line of output may take before a read gives up (60 s unless set).
  void SetLineTimeoutMs(int ms) { lineTimeoutMs_ = ms; }

  // Starts `quor-testcluster [--control] ARGS`; true once it printed its
  // first line, which is put in `first`. False when it could not be started
  // or ended (or stayed silent) before a first line.
  bool Start(const std::vector<std::string> &args, std::string *first);
  // Starts it and reads until its "cluster ready" line; false when it ended
  // or stayed silent before that.
  bool StartReady(const std::vector<std::string> &args);

  // The next line of its output, without the newline; false at its end or
  // when none came within the line time-out.
  bool ReadLine(std::string *line);
  // Whatever whole lines it writes within `ms` milliseconds.
  std::vector<std::string> ReadFor(int ms);

  // Sends one command; the lines of its answer, the final "ok" or "error ..."
  // last. Without a final line the child ended or stayed silent.
  std::vector<std::string> Command(const std::string &cmd);
  // Sends one command; the lines before its "ok". `ok` (may be null) is true
  // only for an "ok" answer; otherwise the list ends with the "error ..."
  // line, or with "error: no answer" when none came.
  std::vector<std::string> Answer(const std::string &cmd, bool *ok = nullptr);
  // Requests counted for program/procedure over every server ("counters").
  uint64_t Calls(uint32_t program, uint32_t procedure);
  // "HOST:PORT" of a server as "ports" lists it ("cldb 0", "fs 0"); empty
  // when it is not listed.
  std::string Address(const std::string &server);

  void CloseInput();
  void Signal(int sig);
  int Input() const { return in_; }
  pid_t Pid() const { return pid_; }
  // Its exit status (or 128 + signal) once it ended within `seconds`, else -1
  // (it keeps running).
  int Wait(int seconds);
  // Ends its input and sends SIGTERM; its exit status as Wait gives it, or
  // -1 when it had to be killed after `seconds`. It is reaped either way.
  int Stop(int seconds);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool control_ = true;
  bool mergeStderr_ = false;
  std::string stderrPath_;
  std::vector<std::pair<std::string, std::string>> env_;
  int lineTimeoutMs_ = 60000;
};

}  // namespace testsupport
}  // namespace quor
