// Trace facility: line format, entry layout, level gating, the ring's dump
// rules, the modes and the small helpers.
#include "fs/common/gtrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/clock.h"

namespace quor {
namespace fs {
namespace {

// FakeClock's wall time is 1700000000 s (2023-11-14 22:13:20 UTC) plus its
// start; 123456 us gives the fraction 1234 (tenths of a millisecond).
constexpr uint64_t kStartUs = 123456;
const char kStamp[] = "2023-11-14 22:13:20,1234";

// Tests on this fixture share the process-wide GT, the module levels and the installed clock, so
// SetUp and TearDown both put the levels and GT back to a known state. What the tracer writes goes
// to out_ and is read back through Output().
class GTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stamps are compared as text, so the zone is fixed to UTC; tzset makes the C library take
    // up the new TZ value. In another zone the hour in kStamp would not match.
    setenv("TZ", "UTC", 1);
    tzset();
    Clock::Install(&clock_);
    ResetModuleLevels();
    // One ring in buffered mode: an admitted INFO entry waits in memory until an ERROR or FATAL
    // entry, a full ring, a mode switch or a dump prints it.
    ASSERT_EQ(0, GT.Initialize(kGTraceDefaultBufSize, kBuffered, true, nullptr, 1024, 1));
    Use(GT.Buffer(0));
  }
  // GoogleTest runs this even when SetUp stopped at a failed ASSERT, hence the null test on out_.
  // GT is set up afresh while the stream is still open, and the clock is uninstalled before
  // clock_, a member of this fixture, is destroyed.
  void TearDown() override {
    ResetModuleLevels();
    GT.Initialize(kGTraceDefaultBufSize, kBuffered, true, nullptr, 1024, 1);
    Clock::Install(nullptr);
    if (out_ != nullptr) fclose(out_);
  }
  // A failed ASSERT returns from this function alone, not from the test that called it. A test
  // that initialises GT again has to call this again to catch the output.
  void Use(GTraceSingleThread *buf) {
    out_ = tmpfile();
    ASSERT_NE(nullptr, out_);
    buf->SetFile(out_);
  }
  // Everything written so far (flushes the stream first).
  std::string Output() {
    // The flush moves buffered text into the file, so ftell at the end of the stream gives the
    // full length. Nothing is consumed: a later call returns the old text plus the new, which is
    // why tests grow an expected string or cut with substr.
    fflush(out_);
    long end = ftell(out_);
    std::string s(static_cast<size_t>(end), '\0');
    rewind(out_);
    size_t n = fread(&s[0], 1, s.size(), out_);
    s.resize(n);
    // Going back to the end makes the next trace line append. The C library also wants a
    // reposition between reading a stream and writing to it.
    fseek(out_, 0, SEEK_END);
    return s;
  }

  // Time stands still unless a test calls AdvanceUs, so entries recorded in a row carry the same
  // stamp.
  FakeClock clock_{kStartUs};
  FILE *out_ = nullptr;
};

// A client-module ERROR entry is printed at once; each line is written here
// by hand from the line format "%s %s %s %s:%u " + "Thread: %ld " + message.
TEST_F(GTraceTest, ErrorLineFormatByteForByte) {
  // 70 characters, longer than the 64 bytes a string takes in an entry; with the terminator that
  // leaves 63, so the text is cut after its seventh "012".
  const char *longStr = "0123456789012345678901234567890123456789012345678901234567890123456789";
  struct Case {
    std::string name;
    // A plain function pointer takes captureless lambdas only. That is why longStr comes in as a
    // parameter, while file and mod can be used directly as integer constants.
    void (*record)(const char *longStr);
    std::string message;
  };
  const uint16_t file = FS_CLIENT_FILECLIENT_CC_CLIENT_CC;
  const uint8_t mod = Module::Client;
  // The message column is what follows "Thread: 4242 ". In the first case no arguments are given
  // and the text is not run through the formatter, so "%%" stays doubled.
  std::vector<Case> cases = {
      {"no arguments prints the format as it stands",
       [](const char *) { GT.Gtrace(file, 77, mod, Level::Err, 4242, "plain %% text"); },
       "plain %% text"},
      {"numbers, signed and unsigned, 64-bit",
       [](const char *) {
         // The arguments differ in width and sign, yet the format uses long conversions
         // throughout: arguments are widened to 64-bit slots, and -5 keeps its sign on the way.
         GT.Gtrace(file, 77, mod, Level::Err, 4242, "a=%ld b=%lu c=%lx", -5, 7u, 0xabcdefULL);
       },
       "a=-5 b=7 c=abcdef"},
      {"one string then numbers",
       [](const char *) { GT.Gtrace(file, 77, mod, Level::Err, 4242, "op %s rc %ld", "open", 2); },
       "op open rc 2"},
      {"two strings then a number",
       [](const char *) {
         GT.Gtrace(file, 77, mod, Level::Err, 4242, "%s -> %s (%ld)", "/a", "/b", 17);
       },
       "/a -> /b (17)"},
      {"numbers then one string",
       [](const char *) {
         GT.Gtrace(file, 77, mod, Level::Err, 4242, "fid %lu.%lu.%lu name %s", 2049u, 16u, 2u,
                   "f1");
       },
       "fid 2049.16.2 name f1"},
      {"numbers then two strings",
       [](const char *) { GT.Gtrace(file, 77, mod, Level::Err, 4242, "%ld %s %s", 9, "x", "y"); },
       "9 x y"},
      {"three strings", [](const char *) { GT.Gtrace(file, 77, mod, Level::Err, 4242, "%s|%s|%s", "a", "b", "c"); },
       "a|b|c"},
      {"four strings, one null",
       [](const char *) {
         // The null goes through a typed variable so that it is passed as a const char*; a bare
         // nullptr would have a type of its own. It prints as "(nil)".
         const char *none = nullptr;
         GT.Gtrace(file, 77, mod, Level::Err, 4242, "%s|%s|%s|%s", "a", none, "c", "d");
       },
       "a|(nil)|c|d"},
      {"a string keeps its first 63 characters",
       [](const char *s) { GT.Gtrace(file, 77, mod, Level::Err, 4242, "[%s]", s); },
       "[012345678901234567890123456789012345678901234567890123456789012]"},
      {"sixteen numbers",
       [](const char *) {
         GT.Gtrace(file, 77, mod, Level::Err, 4242,
                   "%ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", 1, 2, 3, 4,
                   5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
       },
       "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
  };
  std::string expected;
  for (const Case &c : cases) {
    // These are ERROR entries, so they reach the file during the call although the ring is in
    // buffered mode. The expected text grows along with the cumulative Output().
    c.record(longStr);
    expected += std::string(kStamp) +
                " ERROR Client fs/client/fileclient/cc/client.cc:77 Thread: 4242 " + c.message +
                "\n";
    EXPECT_EQ(expected, Output()) << c.name;
  }
  // Every forced entry printed and emptied the ring.
  EXPECT_EQ(0u, GT.Buffer(0)->Current());
}

TEST_F(GTraceTest, ModuleLevelGatesRecording) {
  GTraceSingleThread *buf = GT.Buffer(0);
  // A client module (ERROR by default) drops INFO and DEBUG: nothing changes.
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC, 5, Module::Cidcache, Level::Info, 1, "x");
  GTRACE_DEBUG(FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC, Module::Cidcache, "y %ld", 1);
  EXPECT_EQ(0u, buf->Current());
  EXPECT_EQ("", Output());

  // BulkLoadClient (INFO by default) keeps INFO in the ring, unprinted ...
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 10, Module::BulkLoadClient, Level::Info, 7,
            "loaded %ld", 3);
  // 48 bytes of entry header plus one 8-byte slot for the number 3.
  EXPECT_EQ(48u + 8u, buf->Current());
  EXPECT_EQ("", Output());
  // ... until the next ERROR entry prints the whole ring in order.
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 11, Module::BulkLoadClient, Level::Err, 7,
            "failed");
  EXPECT_EQ(std::string(kStamp) +
                " INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:10 Thread: 7 loaded 3\n" +
                kStamp +
                " ERROR BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:11 Thread: 7 failed\n",
            Output());

  // Raising the level by name admits DEBUG.
  ASSERT_EQ(0, SetModuleLevelByName("cidcache", "debug"));
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC, 6, Module::Cidcache, Level::Debug, 1, "z");
  EXPECT_EQ(48u, buf->Current());
  // An explicit dump prints it and empties the ring.
  buf->Dump(true);
  EXPECT_EQ(0u, buf->Current());
  // A search is used because Output() still holds the two lines printed earlier in this test.
  EXPECT_NE(std::string::npos,
            Output().find(" DEBUG Cidcache fs/client/fileclient/cc/cidcache.cc:6 Thread: 1 z\n"));
}

// The entry header and slots as they lie in the ring (machine order, which
// is little-endian here): worked out from the field table.
TEST_F(GTraceTest, EntryLayoutGoldenBytes) {
  // The entry stores the address of the format, not its text, so a format must outlive the entries
  // that use it. The static array gives a fixed address whose bytes can be compared below.
  static const char fmt[] = "%s %ld";
  // BulkLoadClient admits INFO without printing it, so both entries are still in the ring when
  // Data() is read.
  GT.Gtrace(0x1234, 0x5678, Module::BulkLoadClient, Level::Info, 0x1122334455667788ULL, fmt,
            "ab", -2);
  GT.Gtrace(0x0102, 0x0304, Module::BulkLoadClient, Level::Info, 1, "second");
  const uint8_t *b = GT.Buffer(0)->Data();
  ASSERT_NE(nullptr, b);
  const uint64_t sec = 1700000000ull, usec = kStartUs;
  const uintptr_t f = reinterpret_cast<uintptr_t>(fmt);
  // The header adds up to 48 bytes: 4 single bytes, two 16-bit source fields, two 32-bit offsets,
  // then seconds, microseconds, user id and format address at 8 bytes apiece. The string takes 8
  // slots and the number 1, which gives 9.
  std::vector<uint8_t> want = {
      3,    50, 9, 17,  // level INFO, module 50, 9 slots (string + number), type 17
      0x34, 0x12,       // fileId 0x1234
      0x78, 0x56,       // lineNo 0x5678
      120,  0,    0, 0,  // nextEntry = 48 + 9 * 8
      0,    0,    0, 0,  // prevEntry: first entry
  };
  // Shifting by 8 * i takes the lowest byte first, which matches the ring only on a little-endian
  // machine.
  for (int i = 0; i < 8; i++) want.push_back(static_cast<uint8_t>(sec >> (8 * i)));
  for (int i = 0; i < 8; i++) want.push_back(static_cast<uint8_t>(usec >> (8 * i)));
  const uint8_t id[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  want.insert(want.end(), id, id + 8);
  for (int i = 0; i < 8; i++) want.push_back(static_cast<uint8_t>(uint64_t(f) >> (8 * i)));
  // Slots 0-7: "ab", then zeros to 64 bytes; slot 8: -2 as 64 bits.
  want.push_back('a');
  want.push_back('b');
  // The unused part of the string area has to be zero, so leftovers of older entries do not stay
  // behind the text.
  want.insert(want.end(), 62, 0);
  const uint8_t minus2[8] = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  want.insert(want.end(), minus2, minus2 + 8);
  // Second entry at 120: no slots, type 0, next 120 + 48 = 168, prev 0 (the
  // first entry's offset).
  const uint8_t second[16] = {3, 50, 0, 0, 0x02, 0x01, 0x04, 0x03, 168, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), second, second + 16);
  // This is asserted before the ring is copied: want holds 120 + 16 = 136 bytes, which must lie
  // within the 168 in use.
  ASSERT_EQ(120u + 48u, GT.Buffer(0)->Current());
  EXPECT_EQ(want, std::vector<uint8_t>(b, b + want.size()));
  // Prev() is the offset of the newest entry, the value the next entry would store as its back
  // link.
  EXPECT_EQ(120u, GT.Buffer(0)->Prev());
}

// The minimum ring of 1024 bytes takes 48-byte entries at 0, 48, ..., 960
// (960 + 48 = 1008 < 1024); the 22nd would reach 1056, so it first prints the
// 21 and then goes to offset 0.
TEST_F(GTraceTest, FullRingIsPrintedBeforeReuse) {
  // The requested 100 bytes are raised to the minimum of 1024. Output is attached again
  // afterwards, since the ring has been set up anew.
  ASSERT_EQ(0, GT.Initialize(100, kBuffered, true, nullptr, 1024, 1));
  Use(GT.Buffer(0));
  GTraceSingleThread *buf = GT.Buffer(0);
  EXPECT_EQ(1024u, buf->BufSize());
  for (int i = 0; i < 21; i++) {
    // The loop index serves as the source line number, so a lost, repeated or misplaced entry
    // shows up in the printed text.
    GT.Gtrace(FS_COMMON_GTRACE_CC, static_cast<uint16_t>(i), Module::Global, Level::Info, 0, "e");
  }
  EXPECT_EQ(1008u, buf->Current());
  EXPECT_EQ("", Output());
  GT.Gtrace(FS_COMMON_GTRACE_CC, 21, Module::Global, Level::Info, 0, "e");
  // Only the 22nd entry is now in the ring, at offset 0; it has not been printed yet.
  EXPECT_EQ(48u, buf->Current());
  EXPECT_EQ(0u, buf->Prev());
  // Global prints the server identifier, which is empty for id 0.
  std::string want;
  for (int i = 0; i < 21; i++) {
    want += std::string(kStamp) + " INFO Global fs/common/gtrace.cc:" + std::to_string(i) + " e\n";
  }
  std::string out = Output();
  EXPECT_EQ(want, out);

  // In continuous mode a full ring is just reused: each entry was printed.
  buf->SetMode(kContinuous);
  out = Output();
  for (int i = 0; i < 21; i++) {
    GT.Gtrace(FS_COMMON_GTRACE_CC, 100, Module::Global, Level::Info, 0, "c");
  }
  // Printed entries still take ring space in this mode: 21 * 48 = 1008, counted from an empty
  // ring.
  EXPECT_EQ(1008u, buf->Current());
  std::string lineC = std::string(kStamp) + " INFO Global fs/common/gtrace.cc:100 c\n";
  EXPECT_EQ(21 * lineC.size(), Output().size() - out.size());
}

TEST_F(GTraceTest, ModeSwitchPrintsNoticeHeaderAndBufferedEntries) {
  GTraceSingleThread *buf = GT.Buffer(0);
  GTraceSingleThread::Header h;
  h.program = "fileclient";
  h.startTime.sec = 1700000000;  // the start of tracing: 22:13:20,0000
  h.startTime.usec = 0;
  buf->SetHeader(&h);
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 3, Module::BulkLoadClient, Level::Info, 5,
            "queued %ld", 1);
  // The order of output matters to a reader of the log: first the notice, then the header, then
  // the entries that were waiting in the ring.
  buf->SetMode(kContinuous);
  const std::string header =
      "2023-11-14 22:13:20,0000 Program: fileclient on Host: NULL IP: 0.0.0.0, Port: 0, PID: 0\n";
  const std::string queued = std::string(kStamp) +
                             " INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:3 "
                             "Thread: 5 queued 1\n";
  EXPECT_EQ("Setting continuous mode\n" + header + queued, Output());

  // Switching to the mode already set prints nothing.
  buf->SetMode(kContinuous);
  EXPECT_EQ("Setting continuous mode\n" + header + queued, Output());

  // In mode 1 every admitted entry is printed as it is recorded.
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 4, Module::BulkLoadClient, Level::Info, 5,
            "now");
  // FlushOutput adds no text of its own; the expected output grows by the one entry alone.
  buf->FlushOutput();
  EXPECT_EQ("Setting continuous mode\n" + header + queued + kStamp +
                " INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:4 Thread: 5 now\n",
            Output());
  size_t before = Output().size();
  // Going back to buffered mode prints the notice alone. The header is not repeated, nor are
  // entries that were printed before.
  buf->SetMode(kBuffered);
  EXPECT_EQ("Unsetting continuous mode\n", Output().substr(before));
}

TEST_F(GTraceTest, ShortModePrintsTimeOncePerSecond) {
  GTraceSingleThread *buf = GT.Buffer(0);
  buf->SetMode(kContinuousShort);
  // The length before the first entry is kept, so the final comparison can leave out the mode
  // notice.
  size_t start = Output().size();
  EXPECT_EQ("Setting continuous short mode\n", Output());  // no header set
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 1, Module::BulkLoadClient, Level::Info, 5,
            "one");
  // The fraction goes from 123456 to 623456 us, so the second is unchanged and the next line
  // carries no time. The later step reaches 1123456 us, which is a new second.
  clock_.AdvanceUs(500000);  // same second
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 2, Module::BulkLoadClient, Level::Info, 5,
            "two %ld", 2);
  clock_.AdvanceUs(500000);  // 22:13:21
  // An ERROR entry looks like the others here: short lines leave out the level, the module name
  // and the thread id.
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 3, Module::BulkLoadClient, Level::Err, 5,
            "three");
  EXPECT_EQ(
      "22:13:20 fs/client/fileclient/cc/bulkloader.cc:1 one\n"
      "fs/client/fileclient/cc/bulkloader.cc:2 two 2\n"
      "22:13:21 fs/client/fileclient/cc/bulkloader.cc:3 three\n",
      Output().substr(start));
}

TEST_F(GTraceTest, CustomMessageReplacesModuleName) {
  GTraceSingleThread::Header h;
  // The text takes the place of "Client" in the line; level, source and thread id are unaffected.
  // Setting the header prints nothing by itself.
  h.custmsg = "mytool";
  GT.Buffer(0)->SetHeader(&h);
  GT.Gtrace(FS_CLIENT_FILECLIENT_CC_CLIENT_CC, 9, Module::Client, Level::Fatal, 3, "bye");
  EXPECT_EQ(std::string(kStamp) + " FATAL mytool fs/client/fileclient/cc/client.cc:9 Thread: 3 bye\n",
            Output());
}

// The two-step form, and entry types or lengths the printer cannot lay out:
// the line keeps its prefix and newline but prints no message.
TEST_F(GTraceTest, TwoStepRecordingAndUnprintableEntries) {
  GTraceSingleThread *buf = GT.Buffer(0);
  struct Case {
    uint8_t type;
    uint8_t slots;
    const char *message;
  };
  // The type tells the printer how to read the slots: 2 is two numbers, 17 a string before
  // numbers, 21 numbers before a string. A string fills 8 slots and up to 16 numbers may go with
  // it, hence the limit of 24.
  const Case cases[] = {
      {2, 2, "7 8"},    // two numbers
      {17, 9, "s 8"},   // string then one number
      {21, 9, "8 s"},   // number then the string
      {23, 0, ""},      // no such type
      {17, 25, ""},     // type 17 takes 8..24 slots
      {21, 8, ""},      // type 21 needs at least one number
  };
  std::string expected;
  for (const Case &c : cases) {
    uint64_t *data = nullptr;
    // AllocEntry reserves the header and the slots and points data at the first slot. The caller
    // fills in both and then hands them to FlushEntry; Gtrace does these steps in one call.
    GTraceEntry *e = buf->AllocEntry(c.slots, &data);
    ASSERT_NE(nullptr, e);
    e->level = Level::Err;
    e->module = Module::Client;
    e->type = c.type;
    e->source.fileId = FS_CLIENT_FILECLIENT_CC_CLIENT_CC;
    e->source.lineNo = 1;
    // The time is written by hand, with the values the fake clock would give, so the usual stamp
    // can be expected.
    e->timestamp.sec = 1700000000;
    e->timestamp.usec = kStartUs;
    e->userDefID = 2;
    e->fmt = c.type == 2 ? "%ld %ld" : (c.type == 21 ? "%ld %s" : "%s %ld");
    if (c.type == 2) {
      data[0] = 7;
      data[1] = 8;
    } else if (c.slots >= 9) {
      // Two bytes copy the letter and its terminator. The string sits in slots 0-7 and the number
      // in slot 8 for type 21 as well, although its format prints the number first: storage order
      // does not follow the format.
      memcpy(data, "s", 2);
      data[8] = 8;
    }
    buf->FlushEntry(e, data, true);
    expected += std::string(kStamp) + " ERROR Client fs/client/fileclient/cc/client.cc:1 Thread: 2 " +
                c.message + "\n";
    EXPECT_EQ(expected, Output()) << int(c.type) << "/" << int(c.slots);
  }
}

TEST_F(GTraceTest, ThreadsWriteWholeLines) {
  GT.Buffer(0)->SetMode(kContinuous);
  size_t start = Output().size();
  const int kThreads = 4, kPer = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while the thread may still be starting.
    // The four threads write through the same single ring.
    threads.emplace_back([t] {
      for (int i = 0; i < kPer; i++) {
        GT.Gtrace(FS_CLIENT_FILECLIENT_CC_CLIENT_CC, 1, Module::Client, Level::Err,
                  static_cast<uint64_t>(t), "msg %ld %s", i, "tail");
      }
    });
  }
  // The threads are joined before Output() runs, since it moves the position of the stream they
  // write to.
  for (auto &th : threads) th.join();
  std::string out = Output().substr(start);
  std::vector<int> seen(kThreads, 0);
  size_t pos = 0, lines = 0;
  const std::string prefix = std::string(kStamp) + " ERROR Client fs/client/fileclient/cc/client.cc:1 Thread: ";
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(std::string::npos, nl);
    std::string line = out.substr(pos, nl - pos);
    // Text from another thread in the middle of a line would break the prefix or the numbers that
    // follow it.
    ASSERT_EQ(0u, line.find(prefix)) << line;
    int t = -1, i = -1;
    ASSERT_EQ(2, sscanf(line.c_str() + prefix.size(), "%d msg %d tail", &t, &i)) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // seen[t] is both the number of lines read from thread t and the index its next line must
    // carry, so a lost, doubled or reordered entry fails here.
    EXPECT_EQ(seen[t], i) << "entries of one thread keep their order";
    seen[t]++;
    lines++;
    pos = nl + 1;
  }
  EXPECT_EQ(size_t(kThreads * kPer), lines);
}

TEST(GTraceInit, RefusesWhatIsNotBuiltAndNeverRecordsUninitialised) {
  GTraceSingleThread buf;
  uint64_t *data = nullptr;
  // Before Initialize there is no ring to take space from, so the result is null; callers have to
  // check for it.
  EXPECT_EQ(nullptr, buf.AllocEntry(1, &data));
  // The directory does not exist, so the log cannot be opened. The call returns 22 and the object
  // stays uninitialised, but it can still be initialised later, as shown below.
  EXPECT_EQ(22, buf.Initialize(1024u, kBuffered, false, "/nonexistent-dir/trace.log", 1024));
  EXPECT_FALSE(buf.Initialized());
  EXPECT_EQ(22, GT.Initialize(4096, 0, true, nullptr, 1024, 4));
  EXPECT_EQ(1, GT.ThrCount());
  EXPECT_EQ(0, buf.Initialize());
  EXPECT_EQ(kGTraceDefaultBufSize, buf.BufSize());
  // The entry at index Total carries the name "Total", so a file id added to the enum but not to
  // the name table, or the reverse, is noticed here.
  EXPECT_EQ(std::string("Total"), FileIdInfo[Total]);
  EXPECT_EQ(12, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);
  EXPECT_EQ(std::string("fs/client/fileclient/cc/client.cc"), FileIdName(12));
  // An id beyond the table gets a fixed name instead of an out-of-range read.
  EXPECT_EQ(std::string("Unknown"), FileIdName(5000));
}

TEST(GTraceIds, PrintersInBothForms) {
  struct Case {
    const char *name;
    PrintIDFunc stream;
    PrintIDBufFunc buffer;
    uint64_t id;
    const char *want;
  };
  // Both printer forms must give the same text, trailing space included, as the message follows
  // directly. The server form prints a peer only when the top two bits are 01 and otherwise yields
  // an empty string.
  const Case cases[] = {
      {"client: signed thread id", FCPrintID, FCPrintIDBuf, 12345, "Thread: 12345 "},
      {"client: negative", FCPrintID, FCPrintIDBuf, uint64_t(-1), "Thread: -1 "},
      // 0x0A000001 in the top bytes, 0xdeadbeef below.
      {"nfs", NFSPrintID, NFSPrintIDBuf, 0x0A000001DEADBEEFULL, "10.0.0.1[0xdeadbeef] "},
      // top bits 01, port 0x1C26 = 7206 in bits 32-47, IPv4 192.168.1.9.
      {"server: peer", QSRVPrintID, QSRVPrintIDBuf, 0x40001C26C0A80109ULL, "192.168.1.9:7206 "},
      {"server: top bits 00", QSRVPrintID, QSRVPrintIDBuf, 0x00001C26C0A80109ULL, ""},
      {"server: top bits 11", QSRVPrintID, QSRVPrintIDBuf, 0xC0001C26C0A80109ULL, ""},
      {"server: top bits 10", QSRVPrintID, QSRVPrintIDBuf, 0x80001C26C0A80109ULL, ""},
  };
  for (const Case &c : cases) {
    char buf[64];
    // The filler makes a wrong length visible: if n were too large, a terminator or filler bytes
    // would enter the comparison.
    memset(buf, 'x', sizeof(buf));
    int n = c.buffer(buf, sizeof(buf), c.id);
    EXPECT_EQ(std::string(c.want), std::string(buf, static_cast<size_t>(n))) << c.name;
    FILE *f = tmpfile();
    ASSERT_NE(nullptr, f);
    c.stream(f, c.id);
    fflush(f);
    long len = ftell(f);
    rewind(f);
    std::string s(static_cast<size_t>(len), '\0');
    EXPECT_EQ(s.size(), fread(&s[0], 1, s.size(), f));
    fclose(f);
    EXPECT_EQ(std::string(c.want), s) << c.name;
  }
  // A short buffer is cut and terminated.
  char small[6];
  // The result is the number of characters stored, 6 - 1 = 5. It is not the full length of 14 that
  // snprintf would report, so it can be used directly as an offset.
  EXPECT_EQ(5, FCPrintIDBuf(small, sizeof(small), 12345));
  EXPECT_STREQ("Threa", small);
}

TEST(GTraceModules, TableAndLevelNames) {
  ResetModuleLevels();
  EXPECT_STREQ("Global", ModuleInfo[Module::Global].name);
  EXPECT_STREQ("ApiCommon", ModuleInfo[Module::ApiCommon].name);
  EXPECT_STREQ("NFSD", ModuleInfo[33].name);
  // Modules whose default is INFO; the rest default to ERROR. A change to the module table has to
  // be repeated here.
  const int infoModules[] = {0, 3, 4, 7, 12, 14, 15, 16, 18, 20, 22, 23, 25,
                             27, 28, 29, 32, 33, 46, 47, 48, 50};
  for (int m = 0; m < Module::Total; m++) {
    bool info = std::find(std::begin(infoModules), std::end(infoModules), m) != std::end(infoModules);
    int wantDefault = info ? Level::Info : Level::Err;
    // Hoststats is singled out because its level after a reset is expected to be ERROR whatever
    // its default level says.
    int wantLevel = m == Module::Hoststats ? int(Level::Err) : wantDefault;
    EXPECT_EQ(wantDefault, ModuleInfo[m].defaultLevel) << m;
    EXPECT_EQ(wantLevel, int(ModuleInfo[m].level.load())) << m;
    // The printer follows the module number: 33 uses the NFS form, 0-32 with 46 and 47 the server
    // form, and the others the client thread form.
    PrintIDFunc want = m == 33 ? NFSPrintID : ((m <= 32 || m == 46 || m == 47) ? QSRVPrintID : FCPrintID);
    EXPECT_EQ(want, ModuleInfo[m].printID) << m;
  }

  struct LevelCase {
    const char *name;
    int level;
  };
  // Higher numbers admit more. Case is ignored but abbreviations are not accepted, so "ERR" gives
  // -1, as do an empty and a null name.
  const LevelCase levels[] = {{"FATAL", 0}, {"error", 1}, {"Warn", 2},  {"INFO", 3},
                              {"debug", 4}, {"DEFAULT", 5}, {"ERR", -1}, {"", -1},
                              {nullptr, -1}};
  for (const LevelCase &c : levels) EXPECT_EQ(c.level, LevelFromName(c.name)) << (c.name ? c.name : "null");

  EXPECT_EQ(35, ModuleFromName("client"));
  EXPECT_EQ(1, ModuleFromName("RPC"));
  EXPECT_EQ(-1, ModuleFromName("Nope"));
  EXPECT_EQ(22, SetModuleLevelByName("Nope", "INFO"));
  EXPECT_EQ(22, SetModuleLevelByName("Client", "LOUD"));
  // The refused call with an unknown level name left the level as it was.
  EXPECT_EQ(Level::Err, int(ModuleInfo[Module::Client].level.load()));
  EXPECT_EQ(0, SetModuleLevelByName("Client", "DEFAULT"));
  // DEFAULT is stored as the number 5, not replaced by the module's own default of ERROR. Since
  // DEBUG is 4, the module then admits DEBUG too.
  EXPECT_EQ(5, int(ModuleInfo[Module::Client].level.load()));
  EXPECT_TRUE(TraceEnabled(Module::Client, Level::Debug));
  EXPECT_EQ(22, SetModuleLevel(52, 1));
  EXPECT_EQ(22, SetModuleLevel(1, 6));
  // A module number that SetModuleLevel refuses is also never enabled, even for FATAL, the lowest
  // level number.
  EXPECT_FALSE(TraceEnabled(52, Level::Fatal));
  ResetModuleLevels();
  EXPECT_EQ(Level::Err, int(ModuleInfo[Module::Client].level.load()));
}

TEST(DumpPrintableString, RendersBytes) {
  struct Case {
    const char *name;
    std::string src;
    // A std::string cannot stand for a null pointer, so a flag asks for one.
    bool nullSrc;
    // The room counts the terminator: with 4, "abcdef" becomes "abc". An escape takes 4 characters
    // and goes in whole or not at all: "ab", the escape and the terminator need 7, so room 6 gives
    // "ab".
    size_t room;
    const char *want;
  };
  const Case cases[] = {
      {"printable as is", "key-1", false, 64, "key-1"},
      {"backslash is escaped", "a\\b", false, 64, "a\\x5cb"},
      {"line feed and high bytes", std::string("\n\xff\x00", 3), false, 64, "\\x0a\\xff\\x00"},
      {"cut at the room, still terminated", "abcdef", false, 4, "abc"},
      {"an escape that does not fit is left out", "ab\n", false, 6, "ab"},
      {"empty source", "", false, 64, "(nil)"},
      {"null source", "", true, 64, "(nil)"},
      {"(nil) cut to the room", "", true, 3, "(n"},
  };
  for (const Case &c : cases) {
    char dst[64];
    // The filler leaves no zero byte in dst, so a missing terminator would show up in the
    // comparison.
    memset(dst, 'z', sizeof(dst));
    char *r = DumpPrintableString(c.nullSrc ? nullptr : c.src.data(), c.src.size(), dst, c.room);
    EXPECT_EQ(dst, r);
    EXPECT_STREQ(c.want, dst) << c.name;
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
