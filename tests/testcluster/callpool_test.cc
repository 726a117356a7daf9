// The worker pool the cluster answers data and table calls on: calls of one
// key in order and one at a time, other keys side by side, and a stop that
// waits for what runs and drops what waits.
#include "testcluster/callpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testcluster/clustertest.h"

namespace quor {
namespace testcluster {
namespace {

// A gate a task waits at until the test opens it, and a log of what ran.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  std::vector<std::string> log;

  void Log(const std::string &s) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(s);
    cv.notify_all();
  }
  void Gate() {
    std::unique_lock<std::mutex> g(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
  void WaitFor(size_t entries, int gated) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return log.size() >= entries && waiting >= gated; });
  }
};

TEST(CallPool, OneKeyRunsInOrderWhileOtherKeysPass) {
  test::Watchdog dog(60);
  Board b;
  CallPool pool(2);
  pool.Start();
  pool.Submit("a", [&](bool run) {
    b.Log(run ? "a1 start" : "a1 dropped");
    b.Gate();
    b.Log("a1 end");
  });
  pool.Submit("a", [&](bool run) { b.Log(run ? "a2" : "a2 dropped"); });
  b.WaitFor(1, 1);
  // With a1 held, the other key still runs: several keys add up. a2 waits.
  for (int i = 0; i < 5; ++i) pool.Submit("b", [&, i](bool run) { b.Log((run ? "b" : "dropped b") + std::to_string(i)); });
  b.WaitFor(6, 1);
  {
    std::lock_guard<std::mutex> g(b.mu);
    EXPECT_EQ(b.log, (std::vector<std::string>{"a1 start", "b0", "b1", "b2", "b3", "b4"}));
  }
  b.Open();
  b.WaitFor(8, 1);
  pool.Stop();
  std::vector<std::string> tail(b.log.end() - 2, b.log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"a1 end", "a2"}));
}

TEST(CallPool, StopWaitsForRunningTasksAndDropsQueuedOnes) {
  test::Watchdog dog(60);
  Board b;
  CallPool pool(1);
  pool.Start();
  pool.Submit("a", [&](bool run) {
    b.Log(run ? "a1" : "a1 dropped");
    b.Gate();
  });
  pool.Submit("a", [&](bool run) { b.Log(run ? "a2" : "a2 dropped"); });
  pool.Submit("c", [&](bool run) { b.Log(run ? "c1" : "c1 dropped"); });
  b.WaitFor(1, 1);
  std::thread stopper([&] {
    pool.Stop();
    b.Log("stopped");
  });
  while (!pool.Stopping()) std::this_thread::yield();
  // The stop cannot end while a1 runs; a1 ends only once the gate opens.
  {
    std::lock_guard<std::mutex> g(b.mu);
    EXPECT_EQ(b.log, std::vector<std::string>{"a1"});
  }
  b.Open();
  stopper.join();
  pool.Submit("d", [&](bool run) { b.Log(run ? "d1" : "d1 dropped"); });
  std::lock_guard<std::mutex> g(b.mu);
  ASSERT_EQ(b.log.size(), 5u);
  EXPECT_EQ(b.log[0], "a1");
  // Queued tasks are called once, to let go, before Stop returns.
  std::vector<std::string> dropped(b.log.begin() + 1, b.log.begin() + 3);
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"a2 dropped", "c1 dropped"}));
  EXPECT_EQ(b.log[3], "stopped");
  EXPECT_EQ(b.log[4], "d1 dropped");
}

// A call run on the caller's thread only when its key is idle, and what is
// submitted for the key meanwhile waits behind it.
TEST(CallPool, RunIfIdleRunsOnlyAnIdleKeyAndHoldsLaterTasksBehindIt) {
  test::Watchdog dog(60);
  Board b;
  CallPool pool(2);
  EXPECT_FALSE(pool.RunIfIdle("a", [&] { b.Log("before start"); }));
  pool.Start();
  pool.Submit("a", [&](bool run) {
    b.Log(run ? "a1" : "a1 dropped");
    b.Gate();
  });
  b.WaitFor(1, 1);
  EXPECT_FALSE(pool.RunIfIdle("a", [&] { b.Log("a busy"); }));
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id ranOn;
  EXPECT_TRUE(pool.RunIfIdle("b", [&] {
    ranOn = std::this_thread::get_id();
    // Submitted while this runs: it must not start until this returns.
    pool.Submit("b", [&](bool run) { b.Log(run ? "b2" : "b2 dropped"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.Log("b1");
  }));
  EXPECT_EQ(ranOn, me);
  b.WaitFor(3, 1);
  b.Open();
  pool.Stop();
  std::lock_guard<std::mutex> g(b.mu);
  EXPECT_EQ(b.log, (std::vector<std::string>{"a1", "b1", "b2"}));
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
