/*
 * Checks a pool that hands out objects and keeps returned ones for reuse, up to a limit set by
 * object size. The pooled type counts its live instances, so the tests can tell an object kept by
 * the pool from one destroyed. Other tests cover the per-queue list that pools join while they
 * exist, and the fatal check on a return when nothing is out.
 */
#include "fs/server/common/slab.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/globaldispatch.h"

namespace quor {
namespace fs {
namespace {

// Pooled test objects that count how many of their kind are alive.
template <size_t Size>
struct Obj {
  Obj() { live++; }
  ~Obj() { live--; }
  Obj *next = nullptr;
  // Together with the pointer this fills the object to exactly Size bytes, so the limits below
  // follow from the template argument.
  char payload[Size - sizeof(Obj *)];
  static int live;
};
template <size_t Size>
int Obj<Size>::live = 0;

TEST(Slab, KeepsAtMostOneMiBOfFreeObjects) {
  // 1048576 / size, rounded down.
  EXPECT_EQ(Slab<Obj<16>>("a").MaxFreeCount(), 65536);
  EXPECT_EQ(Slab<Obj<24>>("b").MaxFreeCount(), 43690);
  EXPECT_EQ(Slab<Obj<2056>>("c").MaxFreeCount(), 510);
  EXPECT_EQ(Slab<Obj<65536>>("d").MaxFreeCount(), 16);
  // One object is already larger than 1 MiB, so the division gives 0.
  EXPECT_EQ(Slab<Obj<2097152>>("e").MaxFreeCount(), 0);
}

TEST(Slab, ReturnsBeyondTheLimitAreDestroyedAndShrinkEmpties) {
  using Big = Obj<65536>;
  Slab<Big> pool("Big");
  ASSERT_EQ(pool.MaxFreeCount(), 16);
  pool.Shrink();  // empty pool: nothing happens
  EXPECT_EQ(pool.AvailCount(), 0);

  std::vector<Big *> taken;
  for (int i = 0; i < 17; i++) taken.push_back(pool.Alloc());
  EXPECT_EQ(pool.ActiveCount(), 17);
  EXPECT_EQ(Big::live, 17);
  for (Big *o : taken) pool.Free(o);
  EXPECT_EQ(pool.ActiveCount(), 0);
  EXPECT_EQ(pool.AvailCount(), 16);
  EXPECT_EQ(Big::live, 16) << "the 17th return is destroyed, the rest kept";

  // Reuse pops the last kept object without making a new one.
  Big *again = pool.Alloc();
  // Objects went back in order 0 to 16 and the last was destroyed, so index 15 is on top.
  EXPECT_EQ(again, taken[15]);
  EXPECT_EQ(pool.AvailCount(), 15);
  EXPECT_EQ(Big::live, 16);
  pool.Free(again);

  pool.Shrink();
  EXPECT_EQ(pool.AvailCount(), 0);
  EXPECT_EQ(Big::live, 0);
  Big *fresh = pool.Alloc();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Big::live, 1);
  EXPECT_EQ(pool.AvailCount(), 0);
  pool.Free(fresh);  // kept; the pool's destructor frees it
}

TEST(Slab, NameSizeAndQueueAreRecordedAndRegistered) {
  std::string longName(100, 'n');
  const BaseSlab *seenHead = nullptr;
  int seenQid = -1;
  char seenName[BaseSlab::MaxSlabNameLen];
  std::thread t([&] {
    // Must come before the pool is built, which registers under the thread's queue id.
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Compress3);
    Slab<Obj<48>> pool(longName.c_str());
    seenHead = BaseSlab::SlabHead(GlobalDispatch::CpuQ_Compress3);
    EXPECT_EQ(seenHead, &pool);
    seenQid = pool.Qid();
    // Copied out because the pool dies with this lambda, before the checks after the join.
    std::memcpy(seenName, pool.ObjName(), sizeof seenName);
    EXPECT_EQ(pool.ObjSize(), 48);
  });
  t.join();
  EXPECT_EQ(seenQid, int(GlobalDispatch::CpuQ_Compress3));
  EXPECT_EQ(std::string(seenName), std::string(79, 'n'));
  EXPECT_EQ(seenName[79], '\0');
  EXPECT_EQ(BaseSlab::SlabHead(GlobalDispatch::CpuQ_Compress3), nullptr)
      << "a destroyed pool stays registered";

  Slab<Obj<16>> first("RpcWorkArea");
  Slab<Obj<16>> second("ScratchSpace");
  EXPECT_EQ(BaseSlab::SlabHead(0), &second);
  EXPECT_EQ(second.Next(), &first);
  // The initializer zeroes the rest of the array, so the comparison covers every byte after the
  // name too.
  char want[BaseSlab::MaxSlabNameLen] = "ScratchSpace";
  EXPECT_EQ(std::memcmp(second.ObjName(), want, sizeof want), 0) << "name not zero-filled";
  EXPECT_EQ(BaseSlab::SlabHead(BaseSlab::NumQueues), nullptr);
}

TEST(SlabDeathTest, FreeWithNoneOutIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Slab<Obj<16>> pool("Empty");
  Obj<16> *stray = new Obj<16>();
  EXPECT_DEATH(pool.Free(stray), "activeCount_ > 0");
  // The fatal call ran in a child process, so this process still owns the object.
  delete stray;
}

}  // namespace
}  // namespace fs
}  // namespace quor
