// An RPC server built with a separate RPC thread: Run starts that thread and
// the thread that called it goes on serving its own dispatch queue. The
// server is this program's only one, made by the test on a thread of its
// own (the RPC layer's usual start makes no separate thread).
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "fs/rpc/globaldispatch.h"
#include "fs/rpc/rpcserver.h"
#include "tests/support/echoprogram.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kEcho = 4915;

// A callback on the caller's queue: it notes its thread, then holds that
// queue until the test lets it go.
struct HeldCallback {
  GlobalDispatchWA gwa = {};
  std::promise<pthread_t> started;
  std::promise<void> release;
  static void Run(void *arg, int) {
    HeldCallback *h = static_cast<HeldCallback *>(arg);
    h->started.set_value(pthread_self());
    h->release.get_future().wait();
  }
};

TEST(SeparateRpcThread, ServesCallsFromItsOwnThreadWhileTheCallerDispatchesItsQueue) {
  testsupport::Watchdog dog(120, "the server with a separate RPC thread");
  struct Start {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    int port = 0;
    pthread_t caller = {};
  } st;
  // The caller: bound to a queue of its own, it builds the server, listens
  // and runs it; it never comes back from Run.
  std::thread([&st] {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS);
    RpcServer *s = new RpcServer(true, nullptr);
    s->ExportProgram(new testsupport::EchoProgram(kEcho), GlobalDispatch::CpuQ_Rpc);
    int port = s->ListenOn(0, false);
    {
      std::lock_guard<std::mutex> g(st.m);
      st.port = port;
      st.caller = pthread_self();
      st.ready = true;
    }
    st.cv.notify_all();
    if (port > 0) s->Run(true);
  }).detach();
  {
    std::unique_lock<std::mutex> g(st.m);
    ASSERT_TRUE(st.cv.wait_for(g, std::chrono::seconds(20), [&] { return st.ready; }));
  }
  ASSERT_GT(st.port, 0);
  const uint16_t port = uint16_t(st.port);
  // Queue 1 is served by a thread of the server's own.
  const pthread_t rpcThread = testsupport::RunOnRpcThread([] { return pthread_self(); });
  EXPECT_FALSE(pthread_equal(rpcThread, st.caller));
  EXPECT_FALSE(pthread_equal(rpcThread, pthread_self()));
  // The caller runs its queue; while a callback holds it, calls are served.
  HeldCallback held;
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, HeldCallback::Run, &held, 0, 0, &held.gwa);
  std::future<pthread_t> started = held.started.get_future();
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "nothing runs the caller's queue";
  EXPECT_TRUE(pthread_equal(started.get(), st.caller));
  EXPECT_EQ(testsupport::AskEcho(0, kLoopback, port, kEcho), 1);
  if (uint32_t host = testsupport::HostAddress()) {
    SCOPED_TRACE("from " + testsupport::IpText(host));
    EXPECT_EQ(testsupport::AskEcho(host, host, port, kEcho), 1);
  }
  held.release.set_value();
}

}  // namespace
}  // namespace fs
}  // namespace quor
