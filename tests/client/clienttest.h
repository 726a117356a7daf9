// Helpers shared by the client's test programs: a recording back-off
// sleeper, a wall clock shifted by the test, and a watchdog that fails a
// hung test instead of blocking the suite.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/common/clock.h"
#include "fs/common/clusteroptions.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace testing {

// Records every back-off instead of sleeping; installed while it lives.
class RecordingSleeper : public ClientSleeper {
 public:
  RecordingSleeper() { ClientSleeper::Install(this); }
  ~RecordingSleeper() override { ClientSleeper::Install(nullptr); }
  void SleepSeconds(uint32_t seconds) override {
    std::lock_guard<std::mutex> g(m_);
    sleeps_.push_back(seconds);
  }
  std::vector<uint32_t> Sleeps() {
    std::lock_guard<std::mutex> g(m_);
    return sleeps_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    sleeps_.clear();
  }

 private:
  std::mutex m_;
  std::vector<uint32_t> sleeps_;
};

// The real clock with the wall time moved by the test (monotonic time and
// sleeps are real). Installed while it lives.
class ShiftedWallClock : public Clock {
 public:
  ShiftedWallClock() : real_(Clock::Get()) { Clock::Install(this); }
  ~ShiftedWallClock() override { Clock::Install(nullptr); }
  uint64_t MonotonicUs() override { return real_.MonotonicUs(); }
  uint64_t WallUs() override { return real_.WallUs() + offsetUs_; }
  void SleepUs(uint64_t us) override { real_.SleepUs(us); }
  void AddSeconds(uint64_t s) { offsetUs_ += s * 1000000; }

 private:
  Clock &real_;
  std::atomic<uint64_t> offsetUs_{0};
};

using Watchdog = testsupport::Watchdog;

// A client bound straight to a file server that is never contacted: its
// container cache works without any network (misses cannot be filled).
// Starts the RPC layer on first use. The caller releases it with PutClient.
inline QuorClient *MakeLocalClient(const char *clusterName) {
  SetClusterConfParsingDone();  // no configuration file: every cluster is plain
  return QuorClient::GetClient(nullptr, clusterName, nullptr, 0, 1, 0x7f000001, 5660, "localhost",
                               nullptr, false, nullptr);
}

// Sets an environment variable (null: unsets it) until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A fresh directory removed (with its contents) when destroyed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorclienttest.XXXXXX";
    const char *d = mkdtemp(tmpl);
    path_ = d ? d : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testing
}  // namespace fs
}  // namespace quor
