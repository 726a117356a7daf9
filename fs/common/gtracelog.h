// The log file of a trace buffer: opened for appending with owner-only
// permissions, tested for size now and then, and rotated so that at most a
// fixed number of files ("log", "log.1" .. "log.N-1") exist.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace quor {
namespace fs {

// One buffer's log-file state. The owner writes to Stream(); after Rotate()
// it must take Stream() again, as the stream is replaced.
// Threading: REQUIRES external synchronization (the trace buffer's mutex).
// Copying is disallowed (owns the stream).
class GTraceLogFile {
 public:
  static constexpr uint32_t kFlushBufferSize = 4096;
  static constexpr size_t kMaxNameLength = 1023;

  GTraceLogFile() = default;
  ~GTraceLogFile();
  GTraceLogFile(const GTraceLogFile &) = delete;
  GTraceLogFile &operator=(const GTraceLogFile &) = delete;

  // Rotation limits for a total of `maxLogSize` MB: 5 files when it is at
  // most 10240, else maxLogSize / 2048; each file holds maxLogSize / files
  // MiB, at least 1.
  static void RotationLimits(uint32_t maxLogSize, int *maxNumOfLogFiles, int *maxSizePerLogFile);

  // Opens `name` for appending (created with permissions 0600, and set to
  // 0600 when it exists; a failure to set them is reported and ignored),
  // fully buffered with 4096 bytes, and turns rotation on. Returns 0, or 22
  // after reporting "Failed to create log file" on standard error when the
  // file cannot be opened or the name is longer than 1023 characters; no
  // stream is open then. `useStdOut` picks the stream used should a later
  // rotation find no log to write to. Closes a log opened before.
  int Open(const char *name, uint32_t maxLogSize, bool useStdOut);

  // The stream to write to: the log, or standard error (standard output
  // with `useStdOut`) once rotation gave up; null before Open.
  FILE *Stream() const { return stream_; }
  bool ShouldRotateLog() const { return shouldRotateLog_; }
  int MaxNumOfLogFiles() const { return maxNumOfLogFiles_; }
  int MaxSizePerLogFile() const { return maxSizePerLogFile_; }
  const char *Name() const { return logFileName_.c_str(); }

  // The rotation check, run on each rebuild of a trace line's time text:
  // the size is looked at only on the first call after Open and then once
  // per 10001 calls. True when rotation is on and the log has reached
  // MaxSizePerLogFile() whole MiB.
  bool RotationDue();

  // Rotates: closes the log, shifts "log.i" to "log.i+1" for i from
  // MaxNumOfLogFiles() - 2 down to 1, renames the log to "log.1", opens a
  // new log (0600) and calls `printHeader` on it. Returns 0; or the error
  // number when the log could not be renamed (reported on standard error;
  // the log is reopened for appending, without a header). When no log can
  // be opened at all it reports so, turns rotation off, writes to standard
  // error (or output) from then on and returns that error number. Returns 22
  // without an open log.
  int Rotate(const std::function<void(FILE *)> &printHeader);

  // Flushes and closes the log (not a standard stream); rotation off.
  void Close();

 private:
  FILE *OpenLog(bool append);
  void FallBackToStd();

  std::string logFileName_;
  bool shouldRotateLog_ = false;
  bool useStdOut_ = false;
  bool ownsStream_ = false;
  int lineCount_ = 0;
  int maxSizePerLogFile_ = 0;
  int maxNumOfLogFiles_ = 0;
  FILE *stream_ = nullptr;
};

}  // namespace fs
}  // namespace quor
