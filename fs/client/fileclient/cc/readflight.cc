// Parts of one read in flight at once, run by the caller and the fetch pool.
#include "fs/client/fileclient/cc/readflight.h"

#include <climits>
#include <memory>
#include <mutex>

#include "fs/client/fileclient/cc/fetchpool.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/common/trace.h"

namespace quor {
namespace fs {

namespace {

// One call of RunReadParts, on the caller's stack. mu guards the counters.
struct ReadJob {
  std::mutex mu;
  const std::function<bool(int)> *part = nullptr;
  int n = 0;
  int next = 0;        // the next part to claim
  int stop = INT_MAX;  // the lowest part that wanted no more after it

  bool Claim(int *i) {
    std::lock_guard<std::mutex> l(mu);
    if (next >= n || next > stop) return false;
    *i = next++;
    return true;
  }
  void Finish(int i, bool more) {
    std::lock_guard<std::mutex> l(mu);
    if (!more && i < stop) stop = i;
  }
  void Work() {
    int i;
    while (Claim(&i)) Finish(i, (*part)(i));
  }
};

}  // namespace

void RunReadParts(int n, int maxInFlight, const std::function<bool(int)> &part) {
  if (n <= 0) return;
  if (n == 1 || maxInFlight <= 1) {
    for (int i = 0; i < n; ++i)
      if (!part(i)) return;
    return;
  }
  ReadJob job;
  job.part = &part;
  job.n = n;
  const int helpers = (n < maxInFlight ? n : maxInFlight) - 1;
  std::unique_ptr<FetchJob[]> out(new FetchJob[size_t(helpers)]);
  for (int k = 0; k < helpers; ++k) out[k].Start([&job] { job.Work(); });
  job.Work();
  // Every part is claimed now: helpers no pool thread took are dropped, and
  // the parts still running are waited for.
  for (int k = 0; k < helpers; ++k) out[k].Cancel();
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
