// Book-keeping of the fault soak: the run's seed and settings, the
// per-thread log of recent operations, the list of broken promises, and the
// watchdog that ends a run whose operation hangs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace soak {

inline uint64_t NowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// A generator of its own per thread, seeded from the run's seed and the
// thread's number, so a run can be replayed as closely as threads allow.
inline uint64_t DeriveSeed(uint64_t seed, uint64_t stream) {
  uint64_t z = seed + 0x9e3779b97f4a7c15ull * (stream + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  // Uniform in [lo, hi].
  uint64_t Range(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(gen_); }
  bool Chance(int percent) { return Range(0, 99) < uint64_t(percent); }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    size_t i = 0;
    while (i < n) {
      uint64_t v = gen_();
      for (int b = 0; b < 8 && i < n; ++b, ++i) s[i] = char(v >> (8 * b));
    }
    return s;
  }

 private:
  std::mt19937_64 gen_;
};

// What one worker thread is doing and did last. Begin/End on the worker,
// everything else from any thread.
class OpLog {
 public:
  static constexpr size_t kKeep = 40;
  explicit OpLog(std::string name) : name_(std::move(name)) {}
  const std::string &name() const { return name_; }

  void Begin(const std::string &what) {
    std::lock_guard<std::mutex> g(mu_);
    current_ = what;
    Push("begin " + what);
    startMs_.store(NowMs());
  }
  void End(int err) {
    uint64_t took = NowMs() - startMs_.load();
    std::lock_guard<std::mutex> g(mu_);
    Push("end   " + current_ + " -> " + (err == 0 ? std::string("ok") : "error " + std::to_string(err)) + " (" +
         std::to_string(took) + " ms)");
    std::string kind = current_.substr(0, current_.find(' '));
    (err == 0 ? ok_[kind] : failed_[kind])++;
    startMs_.store(0);
  }
  void Note(const std::string &what) {
    std::lock_guard<std::mutex> g(mu_);
    Push("note  " + what);
  }
  // Milliseconds the running operation has taken so far; 0 when idle.
  uint64_t RunningMs() const {
    uint64_t s = startMs_.load();
    return s == 0 ? 0 : NowMs() - s;
  }
  std::string Current() const {
    std::lock_guard<std::mutex> g(mu_);
    return current_;
  }
  std::string Dump() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out = "last operations of " + name_ + ":\n";
    for (const std::string &l : last_) out += "  " + l + "\n";
    return out;
  }
  std::string Summary() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out = name_ + ":";
    std::map<std::string, int> kinds;
    for (const auto &k : ok_) kinds[k.first] = 0;
    for (const auto &k : failed_) kinds[k.first] = 0;
    for (const auto &k : kinds) {
      auto o = ok_.find(k.first);
      auto f = failed_.find(k.first);
      out += " " + k.first + " " + std::to_string(o == ok_.end() ? 0 : o->second) + "/" +
             std::to_string(f == failed_.end() ? 0 : f->second);
    }
    return out + " (ok/failed)";
  }

 private:
  void Push(std::string line) {
    last_.push_back(std::move(line));
    if (last_.size() > kKeep) last_.pop_front();
  }

  std::string name_;
  mutable std::mutex mu_;
  std::string current_;
  std::deque<std::string> last_;
  std::map<std::string, int> ok_, failed_;
  std::atomic<uint64_t> startMs_{0};
};

// Broken promises found by any thread: an operation that reported success
// without having done it, data that does not read back, an error without
// its errno.
class Findings {
 public:
  void Add(const std::string &who, const std::string &what) {
    std::lock_guard<std::mutex> g(mu_);
    if (list_.size() < 200) list_.push_back(who + ": " + what);
    fprintf(stderr, "soak finding: %s: %s\n", who.c_str(), what.c_str());
  }
  std::vector<std::string> List() const {
    std::lock_guard<std::mutex> g(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

// Aborts the process, after printing the seed and every thread's recent
// operations, when one operation runs past `deadlineMs`: a hang fails the
// run instead of blocking it.
class OpWatchdog {
 public:
  OpWatchdog(uint64_t seed, uint64_t deadlineMs, std::vector<const OpLog *> logs)
      : seed_(seed), deadlineMs_(deadlineMs), logs_(std::move(logs)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~OpWatchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(mu_);
    while (!cv_.wait_for(g, std::chrono::milliseconds(500), [this] { return done_; })) {
      for (const OpLog *l : logs_) {
        if (l->RunningMs() <= deadlineMs_) continue;
        fprintf(stderr, "soak watchdog: %s hung in \"%s\" for more than %llu ms; seed %llu (replay with QUOR_SOAK_SEED=%llu)\n",
                l->name().c_str(), l->Current().c_str(), (unsigned long long)deadlineMs_,
                (unsigned long long)seed_, (unsigned long long)seed_);
        for (const OpLog *o : logs_) fprintf(stderr, "%s", o->Dump().c_str());
        fflush(stderr);
        PrintStacks();
        abort();
      }
    }
  }

  // Every thread's stack, when gdb is at hand, to show where it hangs.
  static void PrintStacks() {
    if (access("/usr/bin/gdb", X_OK) != 0) return;
    std::string cmd = "timeout 120 /usr/bin/gdb -batch -nx -p " + std::to_string(getpid()) +
                      " -ex 'thread apply all bt' 1>&2 2>/dev/null";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "soak watchdog: no stacks\n");
  }

  uint64_t seed_;
  uint64_t deadlineMs_;
  std::vector<const OpLog *> logs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace soak
}  // namespace quor
