// A small pool of threads that answers the cluster's data and table calls
// off the RPC thread. Calls that share an order key run one at a time in the
// order they were submitted (a write and a later read of one file, a put and
// a later get of one tablet); calls with different keys run side by side.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quor {
namespace testcluster {

// Threading: Submit and Stop may be called from any thread; tasks run on the
// pool's threads and must not call Stop. Ownership: the pool owns submitted
// tasks until it has called them exactly once.
class CallPool {
 public:
  // `run` is true when the task is to do its work, false when the pool is
  // stopping and drops it (the task then only lets go of what it holds).
  using Task = std::function<void(bool run)>;

  explicit CallPool(int threads) : numThreads_(threads) {}
  ~CallPool();  // stops the pool
  CallPool(const CallPool &) = delete;
  CallPool &operator=(const CallPool &) = delete;

  void Start();
  // Queues `task` behind the unfinished tasks of `key`. Once the pool is
  // stopping the task is called at once with false, on the caller's thread.
  void Submit(const std::string &key, Task task);
  // Calls `fn` at once on the caller's thread and returns true when `key`
  // has no task queued or running; tasks of `key` submitted meanwhile wait
  // behind it. Returns false without calling `fn` otherwise, or when the
  // pool is not running. For short calls: it saves two thread hand-offs.
  bool RunIfIdle(const std::string &key, const std::function<void()> &fn);
  // Waits for the tasks that are running, calls the queued ones with false
  // and joins the threads. Idempotent.
  void Stop();
  // Whether Stop has begun.
  bool Stopping();

 private:
  // The tasks of one key; it is in the map while it has tasks or one of
  // them (or a RunIfIdle call) runs, and in ready_ while it waits for a
  // thread.
  struct Strand {
    std::deque<Task> tasks;
  };
  void Loop();

  const int numThreads_;
  std::mutex mu_;  // a leaf: tasks run without it
  std::condition_variable cv_;
  bool stopping_ = false;
  std::unordered_map<std::string, Strand> strands_;
  std::deque<std::string> ready_;
  std::vector<std::thread> threads_;
};

}  // namespace testcluster
}  // namespace quor
