// Offline decoding: a hand-built saved buffer decodes to hand-written lines,
// a buffer recorded by the live facility decodes back, and corrupt,
// truncated or out-of-range input is refused.
#include "fs/common/gtracedecode.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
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

using testing_tracelog::ReadFile;
using testing_tracelog::ScratchDir;
using testing_tracelog::WriteFile;

// Two entries worked out by hand from the entry layout (little-endian):
//  offset 0: INFO, module 50 BulkLoadClient, 9 slots, type 17 (a string then
//    numbers), file 8 (bulkloader.cc), line 258, next 48 + 9 * 8 = 120, prev 0,
//    1700000000 s (0x6553F100) 123456 us (0x1E240), id 7, format 0x1000;
//    slots: "ab" padded to 64 bytes, then -2.
//  offset 120: ERROR, module 1 RPC, 2 slots, type 2, file 40 (rpcbinding.cc),
//    line 77, next 120 + 48 + 16 = 184, prev 0, 1700000001 s 5000 us (0x1388),
//    id 0x40001F900A000001 (top bits 01: 10.0.0.1 port 0x1F90 = 8080),
//    format 0x2000; slots 3 and 110.
// The file is 256 bytes; what lies past 184 (current) is never read.
std::vector<uint8_t> GoldenBuffer() {
  std::vector<uint8_t> b = {
      0x03, 0x32, 0x09, 0x11, 0x08, 0x00, 0x02, 0x01,  // level, module, length, type, file, line
      0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // next 120, prev 0
      0x00, 0xF1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00,  // seconds
      0x40, 0xE2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // microseconds
      0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // id
      0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // format address
      'a',  'b',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // string slots 0-7 ...
  };
  b.insert(b.end(), 56, 0x00);  // ... the rest of the 64 bytes
  const uint8_t rest[] = {
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // slot 8: -2
      0x01, 0x01, 0x02, 0x02, 0x28, 0x00, 0x4D, 0x00,  // ERROR, RPC, 2 slots, type 2, file 40, line 77
      0xB8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // next 184, prev 0
      0x01, 0xF1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00,  // seconds
      0x88, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // microseconds
      0x01, 0x00, 0x00, 0x0A, 0x90, 0x1F, 0x00, 0x40,  // id
      0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // format address
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 3
      0x6E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 110
  };
  b.insert(b.end(), rest, rest + sizeof(rest));
  b.resize(256, 0xEE);
  return b;
}

const char kGoldenFormats[] = "0x1000 op %s rc %ld\n0x2000 peer %lu gone err %d\n";
const char kLine1[] =
    "2023-11-14 22:13:20,1234 INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:258 "
    "Thread: 7 op ab rc -2\n";
const char kLine2[] =
    "2023-11-14 22:13:21,0050 ERROR RPC fs/rpc/rpcbinding.cc:77 10.0.0.1:8080 peer 3 gone err 110\n";

class GTraceDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_tracelog::UseUtc();
    out_ = tmpfile();
    ASSERT_NE(nullptr, out_);
    bufFile_ = dir_.File("trace.buf");
    fmtFile_ = dir_.File("trace.fmt");
    WriteFile(bufFile_, GoldenBuffer());
    WriteFile(fmtFile_, std::string(kGoldenFormats));
  }
  void TearDown() override { fclose(out_); }
  std::string Output() { return testsupport::WholeStream(out_); }

  ScratchDir dir_;
  FILE *out_ = nullptr;
  std::string bufFile_;
  std::string fmtFile_;
};

TEST_F(GTraceDecodeTest, HandBuiltBufferDecodesToExpectedLines) {
  GTraceDecoder d(out_);
  ASSERT_EQ(0, d.SetBuffer(bufFile_.c_str(), 256, 184, 0, 120, 0));
  ASSERT_EQ(0, d.Dump(fmtFile_.c_str(), 2));
  EXPECT_EQ(std::string(kLine1) + kLine2, Output());
  // The table's order does not matter, and a second dump prints the same.
  WriteFile(fmtFile_, std::string("0x2000 peer %lu gone err %d\n\n0x1000 op %s rc %ld\n"));
  ASSERT_EQ(0, d.Dump(fmtFile_.c_str(), 3));
  EXPECT_EQ(std::string(kLine1) + kLine2 + kLine1 + kLine2, Output());
}

TEST_F(GTraceDecodeTest, AddressWithoutRecordPrintsTableAndStops) {
  GTraceDecoder d(out_);
  ASSERT_EQ(0, d.SetBuffer(bufFile_.c_str(), 256, 184, 0, 120, 0));
  WriteFile(fmtFile_, std::string("0x1000 op %s rc %ld\n\n"));
  ASSERT_EQ(0, d.Dump(fmtFile_.c_str(), 2));
  EXPECT_EQ(std::string(kLine1) +
                "No fmt string found for 0x2000\n"
                "-------- Format String Dump --------\n"
                "0x1000 op %s rc %ld\n"
                "(nil) \n",
            Output());
}

// A format text that does not fit its entry's arguments is printed as it
// stands, never applied: here "%s" would take the number 3 as a pointer.
TEST_F(GTraceDecodeTest, FormatThatDoesNotFitIsNotApplied) {
  GTraceDecoder d(out_);
  ASSERT_EQ(0, d.SetBuffer(bufFile_.c_str(), 256, 184, 0, 120, 0));
  WriteFile(fmtFile_, std::string("0x1000 %n%s %ld\n0x2000 %s at %s\n"));
  ASSERT_EQ(0, d.Dump(fmtFile_.c_str(), 2));
  std::string out = Output();
  EXPECT_NE(std::string::npos, out.find("Thread: 7 %n%s %ld\n")) << out;
  EXPECT_NE(std::string::npos, out.find("10.0.0.1:8080 %s at %s\n")) << out;
}

// Entries recorded by the live facility, saved and decoded. The table holds
// texts that differ from the recorded literals: the decoder must take the
// table's text, never read the address.
TEST_F(GTraceDecodeTest, LiveBufferRoundTrip) {
  static const char kFmtA[] = "live %ld %s";
  static const char kFmtB[] = "%s and %s";
  static const char kFmtC[] = "no args";
  FakeClock clock(250000);  // 1700000000 s + 250000 us: fraction 2500
  Clock::Install(&clock);
  ResetModuleLevels();
  ASSERT_EQ(0, GT.Initialize(4096, kBuffered, true, nullptr, 1024, 1));
  FILE *sink = tmpfile();
  GT.Buffer(0)->SetFile(sink);
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 11, Module::BulkLoadClient, Level::Info, 99,
            kFmtA, 42, "spill");
  clock.AdvanceUs(1000000);
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 12, Module::BulkLoadClient, Level::Info, 99,
            kFmtB, "x", "y");
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 13, Module::BulkLoadClient, Level::Warn, 100,
            kFmtC);
  const GTraceSingleThread *buf = GT.Buffer(0);
  const uint32_t used = buf->Current();
  ASSERT_EQ(120u + 176u + 48u, used);  // 48 + 9 * 8, 48 + 16 * 8, 48
  WriteFile(bufFile_, std::vector<uint8_t>(buf->Data(), buf->Data() + used));
  char table[512];
  snprintf(table, sizeof(table), "%p TABLE %%ld %%s\n%p %%s+%%s\n%p none\n",
           static_cast<const void *>(kFmtA), static_cast<const void *>(kFmtB),
           static_cast<const void *>(kFmtC));
  WriteFile(fmtFile_, std::string(table));
  GTraceDecoder d(out_);
  ASSERT_EQ(0, d.SetBuffer(bufFile_.c_str(), used, used, 0, buf->Prev(), 0));
  ASSERT_EQ(0, d.Dump(fmtFile_.c_str(), 3));
  EXPECT_EQ(
      "2023-11-14 22:13:20,2500 INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:11 "
      "Thread: 99 TABLE 42 spill\n"
      "2023-11-14 22:13:21,2500 INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:12 "
      "Thread: 99 x+y\n"
      "2023-11-14 22:13:21,2500 WARN BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:13 "
      "Thread: 100 none\n",
      Output());
  GT.Initialize(kGTraceDefaultBufSize, kBuffered, true, nullptr, 1024, 1);
  fclose(sink);
  Clock::Install(nullptr);
}

// Every offset and link is checked against the bytes read.
TEST_F(GTraceDecodeTest, RefusesCorruptTruncatedAndOutOfRangeInput) {
  struct Case {
    const char *name;
    std::vector<std::pair<size_t, uint8_t>> patch;  // bytes changed in the golden buffer
    size_t fileBytes;                               // bytes written to the file
    uint32_t fileSize, current, next, prev, lastEntry;
    int setRc, dumpRc;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"file shorter than the size given", {}, 200, 256, 184, 0, 120, 0, 22, -1,
       "ERROR in reading trace data. Failed to read 256 bytes. instead read 200 bytes\n"},
      {"size 0", {}, 256, 0, 0, 0, 0, 0, 22, -1, ""},
      {"current beyond the file", {}, 256, 256, 257, 0, 0, 0, 22, -1,
       "ERROR in reading trace data. Bad offset current 257 for 256 bytes read\n"},
      {"next beyond the file", {}, 256, 256, 184, 300, 120, 0, 22, -1,
       "ERROR in reading trace data. Bad offset next 300 for 256 bytes read\n"},
      {"prev not below current", {}, 256, 256, 184, 0, 184, 0, 22, -1,
       "ERROR in reading trace data. Bad offset prev 184 for 256 bytes read\n"},
      {"last entry beyond the file", {}, 256, 256, 184, 0, 120, 256, 22, -1,
       "ERROR in reading trace data. Bad offset lastEntry 256 for 256 bytes read\n"},
      {"more than 32 slots", {{2, 33}}, 256, 256, 184, 0, 120, 0, 0, 22,
       "ERROR in dumping trace data. Corrupt entry at offset 0\n"},
      {"link back to itself", {{8, 0}}, 256, 256, 184, 0, 120, 0, 0, 22,
       "ERROR in dumping trace data. Corrupt entry at offset 0\n"},
      {"link far beyond the file", {{11, 0xFF}}, 256, 256, 184, 0, 120, 0, 0, 22,
       "ERROR in dumping trace data. Corrupt entry at offset 0\n"},
      {"slots past the used part", {{122, 9}}, 256, 256, 184, 0, 120, 0, 0, 22,
       "ERROR in dumping trace data. Corrupt entry at offset 120\n"},
      {"used part ends inside a header", {}, 256, 256, 150, 0, 120, 0, 0, 22,
       "ERROR in dumping trace data. Corrupt entry at offset 120\n"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> b = GoldenBuffer();
    for (const auto &p : c.patch) b[p.first] = p.second;
    b.resize(c.fileBytes);
    WriteFile(bufFile_, b);
    FILE *out = tmpfile();
    GTraceDecoder d(out);
    EXPECT_EQ(c.setRc, d.SetBuffer(bufFile_.c_str(), c.fileSize, c.current, c.next, c.prev,
                                   c.lastEntry))
        << c.name;
    if (c.dumpRc >= 0) {
      EXPECT_EQ(c.dumpRc, d.Dump(fmtFile_.c_str(), 2)) << c.name;
    }
    // A refused buffer is not kept: a later dump has nothing to print.
    if (c.setRc != 0) {
      EXPECT_EQ(22, d.Dump(fmtFile_.c_str(), 2)) << c.name;
    }
    fflush(out);
    rewind(out);
    char text[1024] = {0};
    size_t n = fread(text, 1, sizeof(text) - 1, out);
    std::string got(text, n);
    fclose(out);
    EXPECT_EQ(0u, got.find(c.message)) << c.name << ": " << got;
    EXPECT_EQ(std::string::npos, got.find("Thread:")) << c.name << ": nothing decoded";
  }
}

TEST_F(GTraceDecodeTest, RefusesMissingOrBadFiles) {
  const std::string missing = dir_.File("nope");
  {
    GTraceDecoder d(out_);
    EXPECT_EQ(22, d.SetBuffer(missing.c_str(), 256, 184, 0, 120, 0));
    EXPECT_EQ(22, d.SetBuffer(nullptr, 256, 184, 0, 120, 0));
    EXPECT_EQ("ERROR in reading trace data. Invalid file : " + missing + "\n", Output());
  }
  struct Case {
    const char *name;
    std::string formats;  // written to the format file; "<none>" for no file
    uint32_t lines;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no format file", "<none>", 2,
       "ERROR in dumping trace data. Invalid format string file : " + missing + "\n"},
      {"fewer lines than asked", kGoldenFormats, 3,
       "ERROR in dumping trace data. Failed to read 3 lines instead read 2 lines : " + fmtFile_ +
           "\n"},
      {"line without an address", "op %s rc %ld\n0x2000 x\n", 2,
       "ERROR in dumping trace data. Bad format string line 1 : " + fmtFile_ + "\n"},
      {"address not followed by a blank", "0x1000 a\n0x2000:x\n", 2,
       "ERROR in dumping trace data. Bad format string line 2 : " + fmtFile_ + "\n"},
  };
  for (const Case &c : cases) {
    const std::string path = c.formats == "<none>" ? missing : fmtFile_;
    if (c.formats != "<none>") WriteFile(fmtFile_, c.formats);
    FILE *out = tmpfile();
    GTraceDecoder d(out);
    ASSERT_EQ(0, d.SetBuffer(bufFile_.c_str(), 256, 184, 0, 120, 0)) << c.name;
    EXPECT_EQ(22, d.Dump(path.c_str(), c.lines)) << c.name;
    fflush(out);
    rewind(out);
    char text[2048] = {0};
    size_t n = fread(text, 1, sizeof(text) - 1, out);
    fclose(out);
    EXPECT_EQ(c.message, std::string(text, n)) << c.name;
  }
}

// The tool maps its arguments onto the decoder and exits 0 or 1.
TEST_F(GTraceDecodeTest, ToolDecodesAndRefuses) {
  const std::string tool = std::string(QUOR_BIN_DIR) + "/gtracedecode";
  struct Case {
    std::string args;
    int exitCode;
    std::string out;
  };
  const std::vector<Case> cases = {
      {bufFile_ + " 256 184 0 120 0 " + fmtFile_ + " 2", 0, std::string(kLine1) + kLine2},
      {bufFile_ + " 0x100 0xb8 0 0x78 0 " + fmtFile_ + " 2", 0, std::string(kLine1) + kLine2},
      {bufFile_ + " 0256 0184 0 0120 0 " + fmtFile_ + " 02", 0, std::string(kLine1) + kLine2},
      {bufFile_ + " 512 184 0 120 0 " + fmtFile_ + " 2", 1,
       "ERROR in reading trace data. Failed to read 512 bytes. instead read 256 bytes\n"},
      {bufFile_ + " 256 -1 0 120 0 " + fmtFile_ + " 2", 2, ""},
      {bufFile_ + " 256 184 0 120 0 " + fmtFile_, 2, ""},
  };
  for (const Case &c : cases) {
    std::string cmd = "TZ=UTC " + tool + " " + c.args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string got = testsupport::RestOf(p);
    int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(c.exitCode, WEXITSTATUS(status)) << c.args;
    EXPECT_EQ(c.out, got) << c.args;
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
