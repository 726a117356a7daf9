// The binding address table: which kind of binding a lookup may hand out,
// and a binding that turns unusable leaving it under the table's lock.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"

namespace quor {
namespace fs {
namespace {

// Addresses no other test uses; each case takes the next.
uint32_t NextAddress() {
  static std::atomic<uint32_t> ip{0x0a7e0001};
  return ip++;
}

TEST(AddressTable, AnonymousAndOwnBindingsAreNeverHandedOutForEachOther) {
  struct Case {
    const char *name;
    bool firstAnon, secondAnon;
    bool same;
  };
  const Case cases[] = {
      {"a peer's binding found again for the peer", true, true, true},
      {"this process's binding found again", false, false, true},
      // A peer that claims a server's address must not hand its connection
      // to this process's calls to that server, nor the other way round.
      {"a peer's binding is not one of this process's", true, false, false},
      {"this process's binding is not a peer's", false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t ip = NextAddress();
    RpcBinding *first = RpcBinding::GetBindingTo(1, &ip, 9, 0, 0, c.firstAnon, nullptr, ServerKey, false, false);
    RpcBinding *second = RpcBinding::GetBindingTo(1, &ip, 9, 0, 0, c.secondAnon, nullptr, ServerKey, false, false);
    EXPECT_EQ(first == second, c.same);
    EXPECT_EQ(first->anon(), c.firstAnon);
    EXPECT_EQ(second->anon(), c.secondAnon);
  }
}

// Whether thread `tid` of this process is asleep in the kernel on a futex
// (waiting for a lock); false when that cannot be read.
bool InFutexWait(pid_t tid, bool *readable) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  *readable = bool(f >> nr);
  return *readable && nr == SYS_futex;
}

TEST(AddressTable, BindingTurnsUnusableOnlyUnderTheTableLock) {
  uint32_t ip = NextAddress();
  RpcBinding *b = RpcBinding::GetBindingTo(1, &ip, 9, 0, 0, true, nullptr, ServerKey, false, false);
  std::unique_lock<std::mutex> table(RpcBinding::wkBindingMtx);
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = pid_t(syscall(SYS_gettid));
    b->SetUnusable();
  });
  // Wait (a watchdog, not a condition of the test) until the thread is
  // blocked on the table lock.
  bool blocked = false, readable = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!blocked && readable && std::chrono::steady_clock::now() < deadline) {
    if (tid.load() != 0) blocked = InFutexWait(tid.load(), &readable);
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!readable) {
    table.unlock();
    t.join();
    GTEST_SKIP() << "/proc does not show what a thread waits for";
  }
  // Until the table lock is released, the binding is the table's and usable:
  // whoever finds it under the lock may use it.
  bool foundUnusable =
      RpcBinding::LookupWKBinding(ip, 9, 0, 0, nullptr) == b && b->connectState() == RpcBinding::Unusable;
  table.unlock();
  t.join();
  ASSERT_TRUE(blocked) << "the thread never waited for the table lock";
  EXPECT_FALSE(foundUnusable) << "an unusable binding was in the table under its lock";
  EXPECT_EQ(b->connectState(), RpcBinding::Unusable);
  std::lock_guard<std::mutex> g(RpcBinding::wkBindingMtx);
  EXPECT_EQ(RpcBinding::LookupWKBinding(ip, 9, 0, 0, nullptr), nullptr);
}

}  // namespace
}  // namespace fs
}  // namespace quor
