/*
 * Runs tasks on worker threads, one at a time per key. A key's presence in strands_ marks it busy,
 * and ready_ lists the keys waiting for a worker. Submit fills both, Loop takes one task per turn
 * and requeues or erases the key, and Stop hands back what never ran. All of this state is guarded
 * by mu_, which is released around every task.
 */
#include "testcluster/callpool.h"

namespace quor {
namespace testcluster {

CallPool::~CallPool() { Stop(); }

void CallPool::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (stopping_ || !threads_.empty()) return;
  for (int i = 0; i < numThreads_; ++i) threads_.emplace_back([this] { Loop(); });
}

void CallPool::Submit(const std::string &key, Task task) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!stopping_ && !threads_.empty()) {
      auto ins = strands_.try_emplace(key);
      ins.first->second.tasks.push_back(std::move(task));
      // A strand that is already queued or running picks the task up itself.
      if (ins.second) {
        ready_.push_back(key);
        cv_.notify_one();
      }
      return;
    }
  }
  task(false);
}

bool CallPool::RunIfIdle(const std::string &key, const std::function<void()> &fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Inserting an empty strand claims the key: a Submit during fn finds it present, adds its task
    // there and leaves ready_ alone.
    if (stopping_ || threads_.empty() || !strands_.try_emplace(key).second) return false;
  }
  fn();
  std::lock_guard<std::mutex> g(mu_);
  auto it = strands_.find(key);
  if (it == strands_.end()) return true;  // Stop took the strand and its tasks
  if (it->second.tasks.empty()) {
    strands_.erase(it);
  } else if (!stopping_) {
    // Tasks that arrived during fn were not announced to any worker, so the key has to be queued
    // here or they would never run.
    ready_.push_back(key);
    cv_.notify_one();
  }
  return true;
}

void CallPool::Loop() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    cv_.wait(g, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    Task task = std::move(strands_[key].tasks.front());
    strands_[key].tasks.pop_front();
    g.unlock();
    task(true);
    task = nullptr;  // what it holds goes before the next one starts
    g.lock();
    auto it = strands_.find(key);
    if (it->second.tasks.empty()) {
      strands_.erase(it);
    } else {
      // One task per turn, so a busy key does not starve the others.
      ready_.push_back(std::move(key));
      cv_.notify_one();
    }
  }
}

bool CallPool::Stopping() {
  std::lock_guard<std::mutex> g(mu_);
  return stopping_;
}

void CallPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    threads.swap(threads_);
    cv_.notify_all();
  }
  // Joined without mu_, since a worker has to retake it after its task before it can see stopping_
  // and return.
  for (std::thread &t : threads) t.join();
  std::vector<Task> dropped;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &s : strands_)
      for (Task &t : s.second.tasks) dropped.push_back(std::move(t));
    strands_.clear();
    ready_.clear();
  }
  // Called outside the lock, so a dropped task may call Submit or Stopping without deadlock.
  for (Task &t : dropped) t(false);
}

}  // namespace testcluster
}  // namespace quor
