// The flusher of per-queue buffers and their log names.
#include "fs/common/gtraceflusher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {
namespace {

TEST(GTraceFlusherTest, BufferLogNames) {
  std::string name;
  ASSERT_TRUE(GTraceBufferLogName("/var/log/trace", 3, &name));
  EXPECT_EQ("/var/log/trace-3", name);
  const std::string base(253, 'a');
  ASSERT_TRUE(GTraceBufferLogName(base.c_str(), 7, &name));  // 255 characters
  EXPECT_EQ(base + "-7", name);
  EXPECT_FALSE(GTraceBufferLogName(base.c_str(), 10, &name));  // 256
  EXPECT_FALSE(GTraceBufferLogName(nullptr, 0, &name));
}

// A clock whose sleeps are counted; the third one asks the loop to stop.
class CountingClock : public FakeClock {
 public:
  void SleepUs(uint64_t us) override {
    slept.push_back(us);
    if (slept.size() == 3) stop = true;
  }
  std::vector<uint64_t> slept;
  volatile bool stop = false;
};

TEST(GTraceFlusherTest, DumpsEveryPeriodUntilShutdown) {
  CountingClock clock;
  Clock::Install(&clock);
  ResetModuleLevels();
  ASSERT_EQ(0, GT.Initialize(4096, kBuffered, true, nullptr, 1024, 1));
  FILE *out = tmpfile();
  GT.Buffer(0)->SetFile(out);
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 1, Module::BulkLoadClient, Level::Info, 1,
            "pending");
  ASSERT_NE(0u, GT.Buffer(0)->Current());
  GTraceFlusherLoop(&GT, &clock.stop);
  EXPECT_EQ((std::vector<uint64_t>{60000000, 60000000, 60000000}), clock.slept);
  EXPECT_EQ(0u, GT.Buffer(0)->Current());  // printed and emptied
  EXPECT_GT(ftell(out), 0L);
  // With the flag already set the loop does nothing.
  clock.slept.clear();
  GTraceFlusherLoop(&GT, &clock.stop);
  EXPECT_TRUE(clock.slept.empty());
  GT.Initialize(kGTraceDefaultBufSize, kBuffered, true, nullptr, 1024, 1);
  fclose(out);
  Clock::Install(nullptr);
}

}  // namespace
}  // namespace fs
}  // namespace quor
