// RunReadParts on its own: at most the bound in flight, every part run once
// in a run that goes through, parts after one that wants no more skipped,
// and no return while a started part still runs.
#include "fs/client/fileclient/cc/readflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quor {
namespace fs {
namespace {

TEST(RunReadParts, RunsEachPartOnceWithAtMostTheBoundAtOnce) {
  for (int bound : {1, 2, kReadsInFlight}) {
    for (int n : {0, 1, 3, 64}) {
      std::vector<std::atomic<int>> runs(size_t(n > 0 ? n : 1));
      std::atomic<int> now{0}, most{0};
      RunReadParts(n, bound, [&](int i) {
        int in = ++now;
        int seen = most.load();
        while (in > seen && !most.compare_exchange_weak(seen, in)) {
        }
        for (volatile int spin = 0; spin < 20000; ++spin) {
        }
        runs[size_t(i)]++;
        --now;
        return true;
      });
      for (int i = 0; i < n; ++i) EXPECT_EQ(runs[size_t(i)].load(), 1) << "bound " << bound << " part " << i;
      EXPECT_LE(most.load(), bound) << n;
    }
  }
}

// Part 0 fails once parts 1 to 3 are out; they finish only when the test
// lets them. The call must not return before every part it started has.
TEST(RunReadParts, AStopWaitsForThePartsOut) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool go = false, returned = false;
  int finishedBeforeReturn = 0;
  std::vector<std::atomic<int>> ran(16);
  std::thread caller([&] {
    RunReadParts(16, kReadsInFlight, [&](int i) {
      ran[size_t(i)]++;
      std::unique_lock<std::mutex> l(mu);
      if (i == 0) {
        cv.wait(l, [&] { return started >= kReadsInFlight - 1; });
        return false;
      }
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return go; });
      if (!returned) ++finishedBeforeReturn;
      return true;
    });
    std::lock_guard<std::mutex> l(mu);
    returned = true;
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return started >= kReadsInFlight - 1; });
    go = true;
    cv.notify_all();
  }
  caller.join();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(finishedBeforeReturn, started);
  for (int i = 0; i < 16; ++i) EXPECT_LE(ran[size_t(i)].load(), 1) << i;
  for (int i = 0; i < kReadsInFlight; ++i) EXPECT_EQ(ran[size_t(i)].load(), 1) << i;
}

// A part that wants no more, run alone, keeps every later one from starting.
TEST(RunReadParts, PartsAfterAStopSeenInTimeAreSkipped) {
  std::vector<std::atomic<int>> ran(64);
  RunReadParts(64, 2, [&](int i) {
    ran[size_t(i)]++;
    return i != 0 && i != 1;  // both in flight stop: nothing else may start
  });
  for (int i = 2; i < 64; ++i) EXPECT_EQ(ran[size_t(i)].load(), 0) << i;
}

// Readers at once share the helpers; each still gets all its parts run.
TEST(RunReadParts, ManyCallersAtOnceEachFinish) {
  std::vector<std::thread> ts;
  std::atomic<int> total{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        RunReadParts(9, kReadsInFlight, [&](int) {
          total++;
          return true;
        });
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(total.load(), 8 * 50 * 9);
}

}  // namespace
}  // namespace fs
}  // namespace quor
