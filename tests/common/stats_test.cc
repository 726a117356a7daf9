/*
 * Checks how shared-memory segments are created and attached by key, and that the counters read
 * from serverStats start at zero and the struct fits the maximum segment size. Tests take a key
 * from the fixture, hand mappings to Keep, and look the key up again with shmget to compare ids,
 * sizes and modes. TearDown then detaches the kept mappings before it removes the segments, which
 * would otherwise outlive the process.
 */
#include "fs/common/stats.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace quor {
namespace fs {
namespace {

// Keys unique to this test process, removed again after each test.
class StatsShmTest : public ::testing::Test {
 protected:
  int NewKey() {
    // The static counter carries on across tests, so a key differs from earlier ones until 256
    // calls wrap the low byte. With pid 0x1234 the third call gives 0x5a000000 | 0x123400 | 2 =
    // 0x5a123402.
    static int n = 0;
    int key = 0x5a000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    keys_.push_back(key);
    return key;
  }
  void TearDown() override {
    for (void *a : attached_) shmdt(a);
    for (int key : keys_) {
      // Size 0 without IPC_CREAT makes this a pure lookup: a key that has no segment gives -1 and
      // is skipped.
      int id = shmget(key, 0, 0);
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
  }
  void *Keep(void *addr) {
    if (addr) attached_.push_back(addr);
    return addr;
  }
  // Makes the segment in a child process, as another program would.
  static int MakeInOtherProcess(int key, size_t size, int mode) {
    pid_t pid = fork();
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent. IPC_EXCL turns a key already in use into an error, which the caller gets as -1. The
    // segment stays after the child is gone.
    if (pid == 0) _exit(shmget(key, size, IPC_CREAT | IPC_EXCL | mode) >= 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return shmget(key, 0, 0);
  }
  static shmid_ds Stat(int id) {
    shmid_ds ds;
    std::memset(&ds, 0, sizeof ds);
    shmctl(id, IPC_STAT, &ds);
    return ds;
  }

  std::vector<int> keys_;
  std::vector<void *> attached_;
};

TEST_F(StatsShmTest, CreatesOwnerOnlySegmentThatAttachSees) {
  int key = NewKey();
  char *a = static_cast<char *>(Keep(Stats::CreateShm(key, Stats::MaxStatsSize)));
  ASSERT_NE(a, nullptr);
  int id = shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  shmid_ds ds = Stat(id);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.shm_perm.uid, geteuid());
  EXPECT_EQ(ds.shm_segsz, Stats::MaxStatsSize);

  std::strcpy(a, "counted");
  char *b = static_cast<char *>(Keep(Stats::AttachShm(key, Stats::MaxStatsSize)));
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b, "counted");
  // Creating again with a size that fits reuses the same segment.
  char *c = static_cast<char *>(Keep(Stats::CreateShm(key, 1024)));
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "counted");
  EXPECT_EQ(shmget(key, 0, 0), id);
}

TEST_F(StatsShmTest, ReplacesOnlyItsOwnMisfitSegment) {
  int key = NewKey();
  ASSERT_NE(Keep(Stats::CreateShm(key, 4096)), nullptr);
  int first = shmget(key, 0, 0);
  // 8192 bytes cannot fit in the 4096-byte segment, so a new id must stand behind the key.
  void *bigger = Keep(Stats::CreateShm(key, 8192));
  ASSERT_NE(bigger, nullptr);
  int second = shmget(key, 0, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(Stat(second).shm_segsz, 8192u);
  EXPECT_EQ(Stat(second).shm_perm.mode & 0777, 0600u);
}

TEST_F(StatsShmTest, NeverRemovesOrSharesAnotherProcesssSegment) {
  // The child runs as the same user, so what sets these segments apart is the creating process.
  // The third row fits exactly, 4096 in 4096, and is refused on its mode 0666 alone.
  struct Case {
    const char *name;
    int mode;
    size_t theirSize;
    size_t askSize;
    bool wantAttached;
  } cases[] = {
      {"theirs, owner-only, fits: reused", 0600, 8192, 4096, true},
      {"theirs, too small", 0600, 4096, 8192, false},
      {"theirs, writable by all", 0666, 4096, 4096, false},
      {"theirs, readable by group, too small", 0640, 4096, 8192, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int key = NewKey();
    int theirs = MakeInOtherProcess(key, c.theirSize, c.mode);
    ASSERT_GE(theirs, 0);
    testing::internal::CaptureStdout();
    void *addr = Keep(Stats::CreateShm(key, c.askSize));
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(addr != nullptr, c.wantAttached);
    // A failure is the trace's to tell, never the host program's output.
    EXPECT_EQ(out, "");
    EXPECT_EQ(shmget(key, 0, 0), theirs) << "another process's segment was replaced";
    EXPECT_EQ(Stat(theirs).shm_segsz, c.theirSize);
  }
}

TEST_F(StatsShmTest, AttachToMissingSegmentFails) {
  int key = NewKey();
  testing::internal::CaptureStdout();
  void *addr = Stats::AttachShm(key, 4096);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(out, "") << "the failure went to standard output";
  EXPECT_LT(shmget(key, 0, 0), 0) << "attach must not create";
}

TEST(Stats, ProcessBlockIsZeroedAndFits) {
  ASSERT_NE(serverStats, nullptr);
  EXPECT_EQ(serverStats->rpc.pokes, 0u);
  EXPECT_EQ(serverStats->rpc.callsMade, 0u);
  EXPECT_LE(sizeof(Stats), Stats::MaxStatsSize);
}

}  // namespace
}  // namespace fs
}  // namespace quor
