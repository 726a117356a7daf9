// Parts of one read in flight at once, and the helper threads that run them.
#include "fs/client/fileclient/cc/readflight.h"

#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/common/trace.h"

namespace quor {
namespace fs {

namespace {

// One call of RunReadParts. mu guards the counters; the caller waits on
// `idle` until no part runs once it has closed the job.
struct ReadJob {
  std::mutex mu;
  std::condition_variable idle;
  const std::function<bool(int)> *part = nullptr;  // valid until the job closes
  int n = 0;
  int next = 0;         // the next part to claim
  int stop = INT_MAX;   // the lowest part that wanted no more after it
  int running = 0;      // parts being run now
  bool closed = false;  // the caller is done: a late helper claims nothing

  bool Claim(int *i) {
    std::lock_guard<std::mutex> l(mu);
    if (closed || next >= n || next > stop) return false;
    *i = next++;
    ++running;
    return true;
  }
  void Finish(int i, bool more) {
    std::lock_guard<std::mutex> l(mu);
    if (!more && i < stop) stop = i;
    if (--running == 0) idle.notify_all();
  }
  void Work() {
    int i;
    while (Claim(&i)) Finish(i, (*part)(i));
  }
};

// The process-wide helpers. Threads start when work is posted and none is
// idle, up to kMaxHelpers, and then wait for work for the life of the
// process (the pool is never destroyed, so exit never joins a helper).
// mu guards the queue and the counts; a job is queued once per helper it
// may use, and a helper that takes a finished job just drops it.
class ReadHelpers {
 public:
  static ReadHelpers &Get() {
    static ReadHelpers *pool = new ReadHelpers();
    return *pool;
  }

  void Post(const std::shared_ptr<ReadJob> &job, int copies) {
    std::unique_lock<std::mutex> l(mu_);
    for (int k = 0; k < copies; ++k) queue_.push_back(job);
    while (idle_ < int(queue_.size()) && threads_ < kMaxHelpers) {
      try {
        std::thread(&ReadHelpers::Loop, this).detach();
      } catch (const std::system_error &) {
        break;  // the caller runs the parts a helper would have
      }
      ++threads_;
      ++idle_;
    }
    l.unlock();
    if (copies == 1) wake_.notify_one();
    else wake_.notify_all();
  }

  // Takes back the copies of `job` no helper has picked up.
  void Withdraw(const ReadJob *job) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->get() == job) it = queue_.erase(it);
      else ++it;
    }
  }

 private:
  // Enough for two readers at once with every part out.
  static constexpr int kMaxHelpers = 2 * (kReadsInFlight - 1);

  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      wake_.wait(l, [this] { return !queue_.empty(); });
      std::shared_ptr<ReadJob> job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      l.unlock();
      job->Work();
      job.reset();
      l.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<ReadJob>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

void RunReadParts(int n, int maxInFlight, const std::function<bool(int)> &part) {
  if (n <= 0) return;
  if (n == 1 || maxInFlight <= 1) {
    for (int i = 0; i < n; ++i)
      if (!part(i)) return;
    return;
  }
  auto job = std::make_shared<ReadJob>();
  job->part = &part;
  job->n = n;
  const int helpers = (n < maxInFlight ? n : maxInFlight) - 1;
  ReadHelpers::Get().Post(job, helpers);
  job->Work();
  ReadHelpers::Get().Withdraw(job.get());
  std::unique_lock<std::mutex> l(job->mu);
  job->closed = true;
  job->idle.wait(l, [&] { return job->running == 0; });
}

ReadCallerContext::ReadCallerContext(QuorClient *client)
    : client_(client), callerThread_(GetMyThreadId()), callers_(ScopedCallerServers::Current()) {
  CredentialsMsg c;
  client_->AddCredentials(&c, nullptr, nullptr);
  uid_ = c.uid();
  for (int i = 0; i < c.gids_size(); ++i) gids_.push_back(gid_t(c.gids(i)));
}

void ReadCallerContext::Run(const std::function<void()> &fn) const {
  if (GetMyThreadId() == callerThread_) {
    fn();
    return;
  }
  // The helper acts as the caller for the part and as nobody after it.
  client_->SetThreadLocalUserInfo(uid_t(uid_), gids_.data(), int(gids_.size()));
  {
    ScopedCallerServers scope(callers_);
    fn();
  }
  client_->RestoreThreadLocalUserInfo(nullptr);
}

}  // namespace fs
}  // namespace quor
