// The trace buffer's log file, resize and printing into memory, end to end
// through the facility.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "tests/common/tracelog/tracelog_support.h"
#include "tests/support/stdio.h"

namespace quor {
namespace fs {
namespace {

using testing_tracelog::FileSize;
using testing_tracelog::ReadFile;
using testing_tracelog::ScratchDir;
using testing_tracelog::WriteFile;

const char kStamp[] = "2023-11-14 22:13:20,1234";

class GTraceHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_tracelog::UseUtc();
    Clock::Install(&clock_);
    ResetModuleLevels();
  }
  void TearDown() override {
    ResetModuleLevels();
    GT.Initialize(kGTraceDefaultBufSize, kBuffered, true, nullptr, 1024, 1);
    Clock::Install(nullptr);
    if (out_ != nullptr) fclose(out_);
  }
  void UseTmpOutput() {
    out_ = tmpfile();
    GT.Buffer(0)->SetFile(out_);
  }
  std::string Output() { return testsupport::WholeStream(out_); }
  static void SetClientHeader() {
    GTraceSingleThread::Header h;
    h.program = "fileclient";
    GT.Buffer(0)->SetHeader(&h);
  }

  FakeClock clock_{123456};
  ScratchDir dir_;
  FILE *out_ = nullptr;
};

// A log already at its per-file size (1 MiB of a 5 MB total) rotates at the
// first line: the old content moves to ".1" and the new log starts with the
// header, printed with that line's time.
TEST_F(GTraceHooksTest, LogFileRotatesAtFirstLine) {
  const std::string log = dir_.File("client.log");
  WriteFile(log, std::string(1024 * 1024, 'o'));
  ASSERT_EQ(0, GT.Initialize(4096, kBuffered, true, log.c_str(), 5, 1));
  SetClientHeader();
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_CLIENT_CC, 9, Module::Client, Level::Err, 3, "bad %ld", 1);
  EXPECT_EQ(1024 * 1024, FileSize(log + ".1"));
  EXPECT_EQ(std::string(kStamp) +
                " Program: fileclient on Host: NULL IP: 0.0.0.0, Port: 0, PID: 0\n" + kStamp +
                " ERROR Client fs/client/fileclient/cc/client.cc:9 Thread: 3 bad 1\n",
            ReadFile(log));
  // Below the size nothing rotates: the next line is appended.
  clock_.AdvanceUs(1000000);
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_CLIENT_CC, 10, Module::Client, Level::Err, 3, "again");
  EXPECT_EQ((std::vector<std::string>{"client.log", "client.log.1"}), dir_.List());
  EXPECT_NE(std::string::npos, ReadFile(log).find(":10 Thread: 3 again\n"));
  EXPECT_EQ(22, GT.Initialize(4096, kBuffered, true, dir_.File("no/dir/x.log").c_str(), 5, 1));
}

TEST_F(GTraceHooksTest, ResizeKeepsOldEntriesForTheNextDump) {
  ASSERT_EQ(0, GT.Initialize(4096, kBuffered, true, nullptr, 1024, 1));
  UseTmpOutput();
  GTraceSingleThread *b = GT.Buffer(0);
  EXPECT_EQ(22, b->Resize(1023));
  EXPECT_EQ(0, b->Resize(4096));
  EXPECT_EQ("", Output());
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 1, Module::BulkLoadClient, Level::Info, 5, "old");
  ASSERT_EQ(0, b->Resize(2048));
  EXPECT_EQ("****** Resizing trace buffer new size is 2048 bytes.\n", Output());
  EXPECT_EQ(2048u, b->BufSize());
  EXPECT_EQ(0u, b->Current());
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 2, Module::BulkLoadClient, Level::Info, 5, "new");
  const std::string pre =
      std::string(kStamp) + " INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:";
  // In memory newest first: the new buffer, then the replaced one.
  SetClientHeader();
  char mem[1024];
  int n = b->Print(mem, sizeof(mem));
  const std::string header =
      "1970-01-01 00:00:00,0000 Program: fileclient on Host: NULL IP: 0.0.0.0, Port: 0, PID: 0\n";
  EXPECT_EQ(header + pre + "2 Thread: 5 new\n" + pre + "1 Thread: 5 old\n", std::string(mem));
  EXPECT_EQ(static_cast<int>(strlen(mem)), n);
  // A dump prints the replaced buffer first, then frees it.
  b->Dump(true);
  EXPECT_EQ("****** Resizing trace buffer new size is 2048 bytes.\n" + pre + "1 Thread: 5 old\n" + pre +
                "2 Thread: 5 new\n",
            Output());
  b->Print(mem, sizeof(mem));
  EXPECT_EQ(header, std::string(mem));
}

TEST_F(GTraceHooksTest, SeveralBuffersEachWithItsLog) {
  const std::string log = dir_.File("q");
  EXPECT_EQ(22, GT.Initialize(4096, kBuffered, false, nullptr, 1024, 2));
  ASSERT_EQ(0, GT.Initialize(4096, kBuffered, false, log.c_str(), 1024, 3));
  EXPECT_EQ(3, GT.ThrCount());
  EXPECT_EQ((std::vector<std::string>{"q-0", "q-1", "q-2"}), dir_.List());
  ASSERT_EQ(0, GT.Initialize(kGTraceDefaultBufSize, kBuffered, true, nullptr, 1024, 1));
  EXPECT_EQ(1, GT.ThrCount());
}

// The facility's own decoding entry points refuse what the decoder refuses.
TEST_F(GTraceHooksTest, OfflineDecodingEntryPoints) {
  GTraceSingleThread b;
  EXPECT_EQ(22, b.Dump(dir_.File("fmt").c_str(), 1));  // nothing loaded
  const std::string raw = dir_.File("raw");
  WriteFile(raw, std::string(48, '\0'));
  EXPECT_EQ(22, b.SetBuffer(raw.c_str(), 0, 0, 0, 0, 0));
  EXPECT_EQ(22, b.SetBuffer(raw.c_str(), 49, 0, 0, 0, 0));  // a short file
  ASSERT_EQ(0, b.SetBuffer(raw.c_str(), 48, 0, 0, 0, 0));
  WriteFile(dir_.File("fmt"), std::string(""));
  EXPECT_EQ(0, b.Dump(dir_.File("fmt").c_str(), 0));  // no entries below current 0
}

TEST_F(GTraceHooksTest, SetTraceLevelThroughTheFacility) {
  int status = 1;
  GTrace::SetTraceLevel(Module::Client, Level::Info, [](void *a, int s) { *static_cast<int *>(a) = s; },
                        &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(Level::Info, ModuleInfo[Module::Client].level);
  GTrace::SetTraceLevel(52, Level::Info, [](void *a, int s) { *static_cast<int *>(a) = s; }, &status);
  EXPECT_EQ(-22, status);
  status = 1;
  GTrace::GetTracingInfo(nullptr, [](void *a, int s) { *static_cast<int *>(a) = s; }, &status);
  EXPECT_EQ(0, status);
}

}  // namespace
}  // namespace fs
}  // namespace quor
