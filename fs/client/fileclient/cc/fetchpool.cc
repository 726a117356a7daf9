// The fetch pool's threads and the hand-over of one job between a pool
// thread and its owner.
#include "fs/client/fileclient/cc/fetchpool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace quor {
namespace fs {

void FetchJob::Start(std::function<void()> work) {
  work_ = std::move(work);
  {
    std::lock_guard<std::mutex> l(mu_);
    state_ = kQueued;
    waiting_ = false;
  }
  started_ = true;
  FetchPool::Get().Submit(this);
}

void FetchJob::Run() {
  {
    std::lock_guard<std::mutex> l(mu_);
    state_ = kRunning;
  }
  work_();
  bool wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    state_ = kDone;
    wake = waiting_;
    // Notify under the lock: once the owner sees kDone it may free the job.
    if (wake) doneCv_.notify_one();
  }
}

void FetchJob::Finish() { End(true); }

bool FetchJob::Cancel() { return End(false); }

bool FetchJob::End(bool runQueued) {
  if (!started_) return false;
  bool ran = true;
  if (FetchPool::Get().TakeBack(this)) {
    if (runQueued) Run();
    else ran = false;
  } else {
    std::unique_lock<std::mutex> l(mu_);
    if (state_ != kDone) {
      // The pool thread wakes the owner only when it sleeps here, so a job
      // that finished while the owner worked costs no wake-up.
      waiting_ = true;
      doneCv_.wait(l, [this] { return state_ == kDone; });
      waiting_ = false;
    }
  }
  work_ = nullptr;
  started_ = false;
  std::lock_guard<std::mutex> l(mu_);
  state_ = kIdle;
  return ran;
}

FetchPool &FetchPool::Get() {
  // Never destroyed: its threads run until the process ends.
  static FetchPool *pool = new FetchPool();
  return *pool;
}

void FetchPool::Submit(FetchJob *job) {
  bool spawn = false, notify = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    job->next_ = nullptr;
    if (tail_) tail_->next_ = job;
    else head_ = job;
    tail_ = job;
    // Each idle thread is woken for one job at most, so a burst of jobs
    // spreads over threads instead of queueing behind one.
    if (idle_ > signalled_) {
      signalled_++;
      notify = true;
    } else if (threads_ < kMaxThreads) {
      threads_++;
      spawn = true;
    }
  }
  if (spawn) {
    try {
      std::thread(&FetchPool::Loop, this).detach();
    } catch (const std::system_error &) {
      std::lock_guard<std::mutex> l(mu_);
      threads_--;  // the job stays queued; its owner takes it back
    }
  }
  if (notify) workCv_.notify_one();
}

bool FetchPool::TakeBack(FetchJob *job) {
  std::lock_guard<std::mutex> l(mu_);
  FetchJob *prev = nullptr;
  for (FetchJob *j = head_; j; prev = j, j = j->next_) {
    if (j != job) continue;
    if (prev) prev->next_ = j->next_;
    else head_ = j->next_;
    if (tail_ == j) tail_ = prev;
    j->next_ = nullptr;
    return true;
  }
  return false;
}

void FetchPool::Loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    while (!head_) {
      idle_++;
      workCv_.wait(l);
      idle_--;
      if (signalled_ > 0) signalled_--;
    }
    FetchJob *job = head_;
    head_ = job->next_;
    if (!head_) tail_ = nullptr;
    job->next_ = nullptr;
    // Marked running before the pool's lock is let go, so TakeBack and
    // this thread never both run it.
    {
      std::lock_guard<std::mutex> jl(job->mu_);
      job->state_ = FetchJob::kRunning;
    }
    l.unlock();
    job->Run();
    l.lock();
  }
}

}  // namespace fs
}  // namespace quor
