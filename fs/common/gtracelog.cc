// Trace log files with size-based rotation.
#include "fs/common/gtracelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quor {
namespace fs {

namespace {

// The size test runs when the count has passed this, then restarts at 0.
constexpr int kLinesBetweenSizeTests = 9999;
constexpr uint64_t kMiB = 1024 * 1024;

void ReportCreateFailure(int err, const char *name) {
  fprintf(stderr, "ERROR(%s) Failed to create log file %s for trace buffer\n", strerror(err), name);
  fflush(stderr);
}

std::string Numbered(const std::string &log, int i) { return log + "." + std::to_string(i); }

}  // namespace

GTraceLogFile::~GTraceLogFile() { Close(); }

void GTraceLogFile::RotationLimits(uint32_t maxLogSize, int *maxNumOfLogFiles,
                                   int *maxSizePerLogFile) {
  // Both branches give at least 5 files (10241 / 2048 is 5), so the next division never meets
  // zero. A total of 1000 gives 5 files of 200 MiB, 20480 gives 10 of 2048, and 3 gives 0, which
  // is raised to 1.
  int files = maxLogSize <= 10240 ? 5 : static_cast<int>(maxLogSize / 2048);
  int perFile = static_cast<int>(maxLogSize / static_cast<uint32_t>(files));
  *maxNumOfLogFiles = files;
  *maxSizePerLogFile = perFile < 1 ? 1 : perFile;
}

FILE *GTraceLogFile::OpenLog(bool append) {
  // Created owner-only, so the log is never readable by others even briefly.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = open(logFileName_.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  // open applies its mode only to a file it creates; a log that already exists gets its
  // permissions here.
  if (fchmod(fd, 0600) != 0) {
    int err = errno;
    fprintf(stderr, "Failed to set permissions to file %s, err %s %d\n", logFileName_.c_str(),
            strerror(err), err);
  }
  FILE *f = fdopen(fd, append ? "a" : "w");
  if (f == nullptr) {
    // close may change errno, which the callers report, so the value left by fdopen is kept and
    // put back.
    int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  setvbuf(f, nullptr, _IOFBF, kFlushBufferSize);
  return f;
}

void GTraceLogFile::FallBackToStd() {
  shouldRotateLog_ = false;
  // Makes Close flush the standard stream rather than close it, and a later Rotate return 22.
  ownsStream_ = false;
  stream_ = useStdOut_ ? stdout : stderr;
  setvbuf(stream_, nullptr, _IOFBF, kFlushBufferSize);
}

int GTraceLogFile::Open(const char *name, uint32_t maxLogSize, bool useStdOut) {
  Close();
  useStdOut_ = useStdOut;
  if (name == nullptr) return 22;
  if (strlen(name) > kMaxNameLength) {
    // A shortened name would write to some other file.
    ReportCreateFailure(ENAMETOOLONG, name);
    return 22;
  }
  logFileName_ = name;
  FILE *f = OpenLog(true);
  if (f == nullptr) {
    ReportCreateFailure(errno, name);
    logFileName_.clear();
    return 22;
  }
  stream_ = f;
  ownsStream_ = true;
  lineCount_ = kLinesBetweenSizeTests + 1;  // test the size at the first rebuild
  RotationLimits(maxLogSize, &maxNumOfLogFiles_, &maxSizePerLogFile_);
  shouldRotateLog_ = true;
  return 0;
}

bool GTraceLogFile::RotationDue() {
  if (!shouldRotateLog_ || stream_ == nullptr) return false;
  if (lineCount_ <= kLinesBetweenSizeTests) {
    lineCount_++;
    return false;
  }
  // From 0 the count lets 10000 calls pass (0 to 9999) before the next one looks at the size
  // again.
  lineCount_ = 0;
  int fd = fileno(stream_);
  struct stat st;
  if (fd <= 0 || fstat(fd, &st) != 0) return false;
  // Whole MiB are compared: with a limit of 200 the log is due from 209715200 bytes on, not one
  // byte earlier.
  return static_cast<uint64_t>(st.st_size) / kMiB >= static_cast<uint64_t>(maxSizePerLogFile_);
}

int GTraceLogFile::Rotate(const std::function<void(FILE *)> &printHeader) {
  if (!ownsStream_ || stream_ == nullptr) return 22;
  fflush(stream_);
  fclose(stream_);
  stream_ = nullptr;
  ownsStream_ = false;
  // Missing copies are normal (fewer rotations so far): those renames fail
  // harmlessly.
  for (int i = maxNumOfLogFiles_ - 2; i >= 1; i--) {
    // Highest number first, so that each name is vacated before the next copy moves onto it. With
    // 5 files, log.3 replaces log.4 (the oldest), then log.2 becomes log.3 and log.1 becomes
    // log.2.
    rename(Numbered(logFileName_, i).c_str(), Numbered(logFileName_, i + 1).c_str());
  }
  const std::string first = Numbered(logFileName_, 1);
  int rc = 0;
  FILE *f = nullptr;
  if (rename(logFileName_.c_str(), first.c_str()) != 0) {
    rc = errno;
    fprintf(stderr, "ERROR (%s) Failed to rotate logfile %s to new logfile %s\n", strerror(rc),
            logFileName_.c_str(), first.c_str());
    fflush(stdout);
    fflush(stderr);
    // The old log still has its name, so it is appended to; truncating would lose its lines.
    f = OpenLog(true);
  } else {
    f = OpenLog(false);
    if (f != nullptr && printHeader) printHeader(f);
  }
  if (f == nullptr) {
    // Saved before the report, whose own output calls may change errno.
    int err = errno;
    ReportCreateFailure(err, logFileName_.c_str());
    FallBackToStd();
    // When both the rename and the open failed, the rename's error is the one returned.
    return rc != 0 ? rc : err;
  }
  stream_ = f;
  ownsStream_ = true;
  return rc;
}

void GTraceLogFile::Close() {
  if (stream_ != nullptr) {
    if (ownsStream_) {
      fclose(stream_);
    } else {
      fflush(stream_);
    }
  }
  stream_ = nullptr;
  ownsStream_ = false;
  shouldRotateLog_ = false;
}

}  // namespace fs
}  // namespace quor
