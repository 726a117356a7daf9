// Trace log files: rotation limits, the size test's cadence, rotation over a
// fixed set of file names, owner-only permissions and the failure paths.
#include "fs/common/gtracelog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs/common/gtracelevel.h"
#include "fs/common/gtrace.h"
#include "fs/common/modules.h"
#include "tests/common/tracelog/tracelog_support.h"

namespace quor {
namespace fs {
namespace {

using testing_tracelog::FileSize;
using testing_tracelog::ReadFile;
using testing_tracelog::ScratchDir;
using testing_tracelog::WriteFile;

TEST(GTraceLogFileTest, RotationLimits) {
  struct Case {
    uint32_t maxLogSize;
    int files, perFile;
  };
  const std::vector<Case> cases = {
      {1024, 5, 204},     // the default: 1024 / 5
      {10240, 5, 2048},   // the largest total still spread over 5 files
      {10241, 5, 2048},   // above it files = total / 2048: 5 again
      {20480, 10, 2048},
      {30000, 14, 2142},  // 30000 / 2048 = 14 files; 30000 / 14 = 2142
      {4, 5, 1},          // a file holds at least 1 MiB
      {0, 5, 1},
  };
  for (const Case &c : cases) {
    int files = 0, perFile = 0;
    GTraceLogFile::RotationLimits(c.maxLogSize, &files, &perFile);
    EXPECT_EQ(c.files, files) << c.maxLogSize;
    EXPECT_EQ(c.perFile, perFile) << c.maxLogSize;
  }
}

mode_t Mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(GTraceLogFileTest, OpenAppendsWithOwnerOnlyPermissions) {
  ScratchDir dir;
  const std::string log = dir.File("trace.log");
  WriteFile(log, std::string("old\n"));
  chmod(log.c_str(), 0644);
  GTraceLogFile f;
  ASSERT_EQ(0, f.Open(log.c_str(), 1024, false));
  EXPECT_TRUE(f.ShouldRotateLog());
  EXPECT_EQ(0600u, Mode(log));
  fputs("new\n", f.Stream());
  f.Close();
  EXPECT_EQ("old\nnew\n", ReadFile(log));
  EXPECT_FALSE(f.ShouldRotateLog());
  EXPECT_EQ(nullptr, f.Stream());
}

TEST(GTraceLogFileTest, OpenFailures) {
  ScratchDir dir;
  GTraceLogFile f;
  EXPECT_EQ(22, f.Open(dir.File("no/such/dir/trace.log").c_str(), 1024, false));
  EXPECT_EQ(nullptr, f.Stream());
  EXPECT_FALSE(f.ShouldRotateLog());
  // A name longer than 1023 characters is refused, not shortened.
  std::string longName = dir.Path() + "/" + std::string(1024, 'n');
  EXPECT_EQ(22, f.Open(longName.c_str(), 1024, false));
  EXPECT_EQ(nullptr, f.Stream());
  EXPECT_EQ(22, f.Open(nullptr, 1024, false));
  EXPECT_EQ(22, f.Rotate(nullptr));  // nothing open to rotate
}

// The size is looked at on the first check after opening, then once every
// 10001 checks; a log below the per-file size never asks for rotation.
TEST(GTraceLogFileTest, SizeTestCadence) {
  ScratchDir dir;
  const std::string log = dir.File("trace.log");
  GTraceLogFile f;
  ASSERT_EQ(0, f.Open(log.c_str(), 5, false));  // 5 files of 1 MiB
  ASSERT_EQ(1, f.MaxSizePerLogFile());
  std::string block(1024 * 1024 - 1, 'x');
  fwrite(block.data(), 1, block.size(), f.Stream());
  fflush(f.Stream());
  EXPECT_FALSE(f.RotationDue());  // 1 byte short of 1 MiB
  fputc('y', f.Stream());
  fflush(f.Stream());
  // Full now, but the next 10000 checks only count.
  for (int i = 0; i < 10000; i++) ASSERT_FALSE(f.RotationDue()) << i;
  EXPECT_TRUE(f.RotationDue());
  // Reopening tests the size again at once.
  f.Close();
  ASSERT_EQ(0, f.Open(log.c_str(), 5, false));
  EXPECT_TRUE(f.RotationDue());
}

// Six rotations over a limit of 5 files: the log and copies .1 to .4 exist,
// each new log starts with the header, and the oldest content is dropped.
TEST(GTraceLogFileTest, RotationShiftsNumberedCopies) {
  ScratchDir dir;
  const std::string log = dir.File("t.log");
  GTraceLogFile f;
  ASSERT_EQ(0, f.Open(log.c_str(), 5, false));
  ASSERT_EQ(5, f.MaxNumOfLogFiles());
  auto header = [](FILE *out) { fputs("HEADER\n", out); };
  for (int round = 0; round < 6; round++) {
    fprintf(f.Stream(), "round %d\n", round);
    ASSERT_EQ(0, f.Rotate(header)) << round;
    ASSERT_NE(nullptr, f.Stream());
  }
  fputs("now\n", f.Stream());
  fflush(f.Stream());
  EXPECT_EQ((std::vector<std::string>{"t.log", "t.log.1", "t.log.2", "t.log.3", "t.log.4"}),
            dir.List());
  EXPECT_EQ("HEADER\nnow\n", ReadFile(log));
  EXPECT_EQ("HEADER\nround 5\n", ReadFile(log + ".1"));
  EXPECT_EQ("HEADER\nround 4\n", ReadFile(log + ".2"));
  EXPECT_EQ("HEADER\nround 3\n", ReadFile(log + ".3"));
  EXPECT_EQ("HEADER\nround 2\n", ReadFile(log + ".4"));
  EXPECT_EQ(0600u, Mode(log));
  EXPECT_TRUE(f.ShouldRotateLog());
  // A rotation due to size empties the log: the next check finds it small.
  std::string block(1024 * 1024, 'x');
  fwrite(block.data(), 1, block.size(), f.Stream());
  fflush(f.Stream());
  f.Close();
  ASSERT_EQ(0, f.Open(log.c_str(), 5, false));
  ASSERT_TRUE(f.RotationDue());
  ASSERT_EQ(0, f.Rotate(header));
  fflush(f.Stream());
  EXPECT_EQ(static_cast<long>(1024 * 1024 + 11), FileSize(log + ".1"));  // header, "now", block
  EXPECT_EQ(7, FileSize(log));
}

// The log vanished (renamed away by someone else): the rename fails, the
// failure is reported, and writing goes on in a log reopened for appending.
TEST(GTraceLogFileTest, FailedRenameReopensLog) {
  ScratchDir dir;
  const std::string log = dir.File("t.log");
  GTraceLogFile f;
  ASSERT_EQ(0, f.Open(log.c_str(), 1024, false));
  fputs("lost\n", f.Stream());
  fflush(f.Stream());
  ASSERT_EQ(0, unlink(log.c_str()));
  bool headerPrinted = false;
  EXPECT_EQ(ENOENT, f.Rotate([&](FILE *) { headerPrinted = true; }));
  EXPECT_FALSE(headerPrinted);
  ASSERT_NE(nullptr, f.Stream());
  EXPECT_TRUE(f.ShouldRotateLog());
  fputs("after\n", f.Stream());
  fflush(f.Stream());
  EXPECT_EQ("after\n", ReadFile(log));
  EXPECT_EQ((std::vector<std::string>{"t.log"}), dir.List());
}

// Level changes through the callback form.
TEST(GTraceSetTraceLevelTest, ReportsThroughCallback) {
  struct Result {
    int calls = 0;
    int status = 1;
  };
  auto cb = [](void *arg, int status) {
    auto *r = static_cast<Result *>(arg);
    r->calls++;
    r->status = status;
  };
  struct Case {
    int module, level, status;
  };
  const std::vector<Case> cases = {
      {Module::Client, Level::Info, 0}, {Module::Global, Level::Fatal, 0},
      {Module::ApiCommon, Level::Warn, 0}, {52, Level::Info, -22},
      {-1, Level::Info, -22}, {Module::Client, 5, -22}, {Module::Client, -1, -22}};
  for (const Case &c : cases) {
    ResetModuleLevels();
    Result r;
    GTraceSetTraceLevel(c.module, c.level, cb, &r);
    EXPECT_EQ(1, r.calls);
    EXPECT_EQ(c.status, r.status) << c.module << " " << c.level;
    if (c.status == 0) {
      EXPECT_EQ(c.level, int(ModuleInfo[c.module].level.load()));
    } else {
      EXPECT_EQ(ModuleInfo[Module::Client].defaultLevel, int(ModuleInfo[Module::Client].level.load()));
    }
  }
  GTraceSingleThread::debugTraceEnabled_ = false;
  Result r;
  GTraceSetTraceLevel(Module::Client, Level::Debug, cb, &r);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(GTraceSingleThread::debugTraceEnabled_);
  EXPECT_EQ(Level::Debug, int(ModuleInfo[Module::Client].level.load()));
  ResetModuleLevels();
  GTraceSingleThread::debugTraceEnabled_ = false;

  Result info;
  int unused = 0;
  GTraceGetTracingInfo(&unused, cb, &info);
  EXPECT_EQ(1, info.calls);
  EXPECT_EQ(0, info.status);
}

}  // namespace
}  // namespace fs
}  // namespace quor
