/*
 * Exercises memory areas that a store keeps per thread: creating, finding and deleting them, and
 * their destruction when a thread ends, drops its areas in all stores, or the store itself is
 * deleted. Destr logs its calls under a lock and TakeDestroyed drains that log, so a check sees
 * the calls made since the previous drain. Tests with a second thread order events with join, or
 * with a stage variable as well.
 */
#include "fs/common/thrdlocal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace quor {
namespace fs {
namespace {

// Every destructor call, as (store tag, area) pairs.
std::mutex g_destrMtx;
std::vector<std::pair<int, void *>> g_destroyed;

// A destructor receives just the area pointer, so the tag is built into the function: Destr<1> and
// Destr<2> are separate functions, and their log entries tell which store made the call.
template <int Tag>
void Destr(void *area) {
  std::lock_guard<std::mutex> l(g_destrMtx);
  g_destroyed.push_back({Tag, area});
}

std::vector<std::pair<int, void *>> TakeDestroyed() {
  std::lock_guard<std::mutex> l(g_destrMtx);
  std::vector<std::pair<int, void *>> v;
  v.swap(g_destroyed);
  return v;
}

class ThreadLocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { TakeDestroyed(); }
};

TEST_F(ThreadLocalStoreTest, CreateGetDeleteOnOneThread) {
  ThreadLocalStore store(Destr<1>);
  EXPECT_EQ(store.getLocalStore(), nullptr);
  void *area = store.createLocalStore(100);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % 16, 0u);
  std::memset(area, 0xab, 100);
  EXPECT_EQ(store.getLocalStore(), area);

  store.deleteLocalStore();
  EXPECT_EQ(store.getLocalStore(), nullptr);
  store.deleteLocalStore();  // nothing left: no second destructor call
  EXPECT_EQ(TakeDestroyed(), (std::vector<std::pair<int, void *>>{{1, area}}));

  // A store without a destructor just frees; impossible sizes fail cleanly.
  ThreadLocalStore plain(nullptr);
  ASSERT_NE(plain.createLocalStore(0), nullptr);
  plain.deleteLocalStore();
  EXPECT_EQ(plain.getLocalStore(), nullptr);
  EXPECT_EQ(plain.createLocalStore(SIZE_MAX), nullptr);
  EXPECT_EQ(plain.getLocalStore(), nullptr);
  EXPECT_TRUE(TakeDestroyed().empty());
}

TEST_F(ThreadLocalStoreTest, AreasArePerThreadAndDieWithTheirThread) {
  ThreadLocalStore a(Destr<1>);
  ThreadLocalStore b(Destr<2>);
  void *mainArea = a.createLocalStore(8);
  void *seenA = nullptr;
  void *seenB = nullptr;
  // Starts non-null so that the later null check proves the thread stored its lookup result.
  void *otherSawMain = &seenA;
  std::thread t([&] {
    otherSawMain = a.getLocalStore();
    seenA = a.createLocalStore(16);
    seenB = b.createLocalStore(16);
  });
  // Thread-local cleanup finishes before join returns, so the log is complete from here on.
  t.join();
  EXPECT_EQ(otherSawMain, nullptr) << "the main thread's area leaked to another thread";
  ASSERT_NE(seenA, nullptr);
  ASSERT_NE(seenB, nullptr);
  std::vector<std::pair<int, void *>> got = TakeDestroyed();
  // The test does not fix which store's area dies first; sorting puts tag 1 before tag 2.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<int, void *>>{{1, seenA}, {2, seenB}}));
  EXPECT_EQ(a.getLocalStore(), mainArea);
  a.deleteLocalStore();
  EXPECT_EQ(TakeDestroyed(), (std::vector<std::pair<int, void *>>{{1, mainArea}}));
}

TEST_F(ThreadLocalStoreTest, DeleteAllForThreadTakesOnlyThisThreadsAreas) {
  ThreadLocalStore a(Destr<1>);
  ThreadLocalStore b(Destr<2>);
  ThreadLocalStore untouched(Destr<3>);
  void *areaA = a.createLocalStore(4);
  void *areaB = b.createLocalStore(4);

  std::mutex m;
  std::condition_variable cv;
  // Goes to 1 once the other thread has its area, then to 2 when that thread may exit. In between
  // it is parked in wait, so its tag 3 area is alive while the main thread deletes its own.
  int stage = 0;
  void *otherArea = nullptr;
  std::thread other([&] {
    otherArea = untouched.createLocalStore(4);
    std::unique_lock<std::mutex> l(m);
    stage = 1;
    cv.notify_all();
    cv.wait(l, [&] { return stage == 2; });
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return stage == 1; });
  }

  EXPECT_EQ(ThreadLocalStore::deleteAllLocalStoreForThread(), 0);
  EXPECT_EQ(a.getLocalStore(), nullptr);
  EXPECT_EQ(b.getLocalStore(), nullptr);
  std::vector<std::pair<int, void *>> got = TakeDestroyed();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<int, void *>>{{1, areaA}, {2, areaB}}));

  {
    std::lock_guard<std::mutex> l(m);
    stage = 2;
  }
  cv.notify_all();
  other.join();
  EXPECT_EQ(TakeDestroyed(), (std::vector<std::pair<int, void *>>{{3, otherArea}}));
  EXPECT_EQ(ThreadLocalStore::deleteAllLocalStoreForThread(), 0);  // nothing left
  EXPECT_TRUE(TakeDestroyed().empty());
}

TEST_F(ThreadLocalStoreTest, DestroyingTheStoreDestroysEveryThreadsAreaOnce) {
  auto *store = new ThreadLocalStore(Destr<4>);
  void *mine = store->createLocalStore(32);

  std::mutex m;
  std::condition_variable cv;
  int stage = 0;
  void *theirs = nullptr;
  std::thread other([&] {
    theirs = store->createLocalStore(32);
    std::unique_lock<std::mutex> l(m);
    stage = 1;
    cv.notify_all();
    cv.wait(l, [&] { return stage == 2; });
    // Exits after the store is gone: its slot must not be destroyed again.
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return stage == 1; });
  }
  // The other thread is still parked, so its area has to be destroyed by this delete and not by
  // thread exit.
  delete store;
  std::vector<std::pair<int, void *>> got = TakeDestroyed();
  std::sort(got.begin(), got.end());
  // theirs can be read before the join because it was written before stage became 1 under m. Both
  // tags are 4, so pairs sort by address and want needs the same sort as got.
  std::vector<std::pair<int, void *>> want{{4, mine}, {4, theirs}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  {
    std::lock_guard<std::mutex> l(m);
    stage = 2;
  }
  cv.notify_all();
  other.join();
  EXPECT_TRUE(TakeDestroyed().empty());
}

}  // namespace
}  // namespace fs
}  // namespace quor
