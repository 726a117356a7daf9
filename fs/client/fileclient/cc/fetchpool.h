// Requests sent ahead of their caller: a small process-wide set of threads
// that run blocking sends while the caller goes on (the parts of a large
// read, a scanner's next batch, the per-tablet requests of a batched get).
// One pool serves them all, so a process never holds more than kMaxThreads
// such threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace quor {
namespace fs {

// One send run ahead. Ownership: the caller's (usually a member or a stack
// object); it must stay alive until Finish returned, which the owner's
// close or destructor guarantees. Threading: Start, Finish and done are
// for the owner's thread; `work` runs on a pool thread or, when the owner
// reaches the job before a pool thread took it, on the owner's thread
// inside Finish. `work` must not block on its owner.
class FetchJob {
 public:
  FetchJob() = default;
  FetchJob(const FetchJob &) = delete;
  FetchJob &operator=(const FetchJob &) = delete;
  ~FetchJob() { Finish(); }

  // Queues `work` for a pool thread. The job must be idle (never started,
  // or finished).
  void Start(std::function<void()> work);
  // Waits for the work (or runs it here when no pool thread took it yet);
  // afterwards everything the work wrote is visible to the owner. Returns
  // at once for an idle job. Bounded by the work itself.
  void Finish();
  // Like Finish, except that work no pool thread took yet is dropped
  // instead of run. Whether the work ran.
  bool Cancel();
  // Whether a Start has not been matched by Finish or Cancel yet.
  bool inFlight() const { return started_; }

 private:
  friend class FetchPool;
  enum State { kIdle, kQueued, kRunning, kDone };
  void Run();  // pool or owner thread, with the job taken off the queue
  bool End(bool runQueued);

  std::function<void()> work_;
  bool started_ = false;  // owner's thread only
  std::mutex mu_;
  std::condition_variable doneCv_;
  State state_ = kIdle;  // guarded by mu_
  bool waiting_ = false; // guarded by mu_: the owner sleeps in Finish
  FetchJob *next_ = nullptr;  // the pool's queue, under the pool's lock
};

// The threads that run FetchJobs: started on demand up to kMaxThreads and
// kept for the process's life (the pool is never destroyed, so a thread
// never outlives it). Jobs run in the order queued. A thread that cannot be
// started leaves its job queued for the owner, who runs it in Finish (or
// drops it in Cancel). Lock order: the pool's lock before a job's.
class FetchPool {
 public:
  static constexpr int kMaxThreads = 16;
  static FetchPool &Get();

  void Submit(FetchJob *job);
  // Takes a job off the queue when no thread took it yet: true, and the
  // caller runs it itself.
  bool TakeBack(FetchJob *job);

 private:
  FetchPool() = default;
  void Loop();

  std::mutex mu_;
  std::condition_variable workCv_;
  FetchJob *head_ = nullptr;  // guarded by mu_
  FetchJob *tail_ = nullptr;
  int threads_ = 0;
  int idle_ = 0;       // threads waiting for work
  int signalled_ = 0;  // of those, woken for a job not yet taken
};

}  // namespace fs
}  // namespace quor
