// Work run on the RPC thread from a test thread. The RPC thread owns binding
// and connection state, and its loop runs the call timer; a test reads or
// changes that state, or lets the loop make a pass, only through these.
#pragma once

#include <future>
#include <type_traits>

#include "fs/rpc/globaldispatch.h"

namespace quor {
namespace testsupport {

// Runs `f` on the RPC thread (its dispatch queue) and waits until it has run;
// returns what `f` returns. The RPC layer must be running. Never call it on
// the RPC thread itself (it would wait for ever). `f` must not throw.
template <typename F>
auto RunOnRpcThread(F f) -> decltype(f()) {
  using R = decltype(f());
  struct Job {
    fs::GlobalDispatchWA gwa = {};
    F *f;
    std::promise<R> done;
  } job;
  job.f = &f;
  fs::g_Dispatch.ExecuteAt(
      fs::GlobalDispatch::CpuQ_Rpc,
      [](void *a, int) {
        Job *j = static_cast<Job *>(a);
        if constexpr (std::is_void<R>::value) {
          (*j->f)();
          j->done.set_value();
        } else {
          j->done.set_value((*j->f)());
        }
      },
      &job, 0, 0, &job.gwa);
  return job.done.get_future().get();
}

// Waits until the RPC thread has run everything this thread posted before:
// its loop has then made a pass and run every timer that was due.
inline void SyncWithRpcThread() {
  RunOnRpcThread([] {});
}

}  // namespace testsupport
}  // namespace quor
