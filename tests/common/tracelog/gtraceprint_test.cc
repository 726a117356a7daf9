// Checked message expansion, and printing a ring newest-first into memory.
#include "fs/common/gtraceprint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "tests/common/tracelog/tracelog_support.h"

namespace quor {
namespace fs {
namespace {

using testing_tracelog::SlotArg;
using testing_tracelog::Slots;

// Each row packs its arguments into slots, appends the expanded message to a prefix, and checks
// the return value, the fitted flag and the text. In these rows types 1, 2, 3 and 6 mean that many
// numbers, 17 and 21 one string plus numbers, 18 and 22 two strings plus numbers, 20 three strings
// and 19 four. A string takes 8 slots, so type 17 with two numbers has only 2 slots and is
// refused.
TEST(GTraceMessageTest, ExpandsOnlyWhatFitsTheArguments) {
  struct Case {
    const char *name;
    const char *fmt;
    uint8_t type;
    std::vector<SlotArg> args;
    bool laidOut;  // the type/length pair is valid
    // False when a conversion does not match its argument or is not supported; the format is then
    // appended unexpanded.
    bool fitted;
    std::string want;
  };
  // Bit 32 is set above a low half of 5, so %d must print 5 and not 4294967301.
  const uint64_t big = 0x100000005ull;
  const std::vector<Case> cases = {
      {"type 0 keeps the text", "100%% %s", 0, {}, true, true, "100%% %s"},
      {"flags, width, precision, modifiers", "%5.2s|%-4d|%#lx|%c|%%|%hhd|%p|%05lu", 17,
       {"abc", 7, 255, 65, 0x1ff, 0x1000, 42}, true, true, "   ab|7   |0xff|A|%|-1|0x1000|00042"},
      {"int conversions take the low 32 bits", "%d %u %ld %lu %zx %llX", 6,
       {big, -1, -1, -1, 255, 255}, true, true,
       "5 4294967295 -1 18446744073709551615 ff FF"},
      {"numbers then a string (string in the first slots)", "%ld:%ld %s", 21, {"tail", 1, 2}, true, true, "1:2 tail"},
      {"numbers then two strings", "%lu %s/%s", 22, {"a", "b", 9}, true, true, "9 a/b"},
      {"three strings", "%s|%s|%s", 20, {"a", "b", "c"}, true, true, "a|b|c"},
      {"four strings", "%s%s%s%s", 19, {"w", "x", "y", "z"}, true, true, "wxyz"},
      {"unused arguments are ignored", "only %ld", 3, {1, 2, 3}, true, true, "only 1"},
      {"%s on a number", "%s", 1, {0x1234}, true, false, "%s"},
      {"a number conversion on a string", "%ld", 17, {"s"}, true, false, "%ld"},
      {"%n", "x%n", 1, {0}, true, false, "x%n"},
      {"floating point", "%f", 1, {0}, true, false, "%f"},
      {"argument width", "%*d", 2, {5, 1}, true, false, "%*d"},
      {"positional argument", "%1$ld", 1, {1}, true, false, "%1$ld"},
      {"huge width", "%2000ld", 1, {1}, true, false, "%2000ld"},
      {"more conversions than arguments", "%ld %ld", 1, {1}, true, false, "%ld %ld"},
      {"wide string", "%ls", 17, {"s"}, true, false, "%ls"},
      {"conversion cut by the end", "abc %l", 1, {1}, true, false, "abc %l"},
      {"type beyond 22", "%ld", 23, {1}, false, true, ""},
      {"type 17 with too few slots", "%s", 17, {1, 2}, false, true, ""},
      {"type 21 without a number", "%s", 21, {"s"}, false, true, ""},
      {"type 22 with 17 numbers", "%s", 22,
       {"a", "b", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, false, true, ""},
      {"type 18 with 17 numbers", "%s", 18,
       {"a", "b", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, false, true, ""},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> slots = Slots(c.args);
    // The prefix proves that text is appended, and that a refused row leaves the string as it was.
    std::string out = "<";
    // Starts true because the refused rows expect it to be true after the call.
    bool fitted = true;
    EXPECT_EQ(c.laidOut, GTraceAppendMessage(&out, c.fmt, c.type,
                                             static_cast<uint8_t>(slots.size() / 8),
                                             slots.data(), &fitted))
        << c.name;
    EXPECT_EQ(c.fitted, fitted) << c.name;
    EXPECT_EQ("<" + c.want, out) << c.name;
  }
}

// Slots past an entry's length read as zero or empty, never beyond it.
TEST(GTraceMessageTest, ShortEntryReadsNothingPastItsSlots) {
  // Type 3 wants three numbers but the vector holds 8 bytes, one slot, so the second and third
  // must come out as 0.
  std::vector<uint8_t> slots = Slots({7});
  std::string out;
  EXPECT_TRUE(GTraceAppendMessage(&out, "%ld %ld %ld", 3, 1, slots.data()));
  EXPECT_EQ("7 0 0", out);
  out.clear();
  // One string fills 8 of the 24 slots that three strings need; the other two come out empty.
  std::vector<uint8_t> strs = Slots({"a"});
  EXPECT_TRUE(GTraceAppendMessage(&out, "[%s][%s][%s]", 20, 8, strs.data()));
  EXPECT_EQ("[a][][]", out);
}

// Records into buffer 0 of the global GT under a fake clock, so that the expected lines can be
// fixed strings. GT outlives each test, which is why TearDown has to put back the default buffer
// and the clock.
class GTracePrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_tracelog::UseUtc();
    Clock::Install(&clock_);
    ResetModuleLevels();
    ASSERT_EQ(0, GT.Initialize(8192, kBuffered, true, nullptr, 1024, 1));
    sink_ = tmpfile();
    GT.Buffer(0)->SetFile(sink_);
    header_.program = "fileclient";
    // 1700000000 is 2023-11-14 22:13:20 UTC, the time kHeaderLine starts with.
    header_.startTime.sec = 1700000000;
  }
  void TearDown() override {
    // Comes before fclose, so the stream is still open for anything the buffer writes to it during
    // this call.
    GT.Initialize(kGTraceDefaultBufSize, kBuffered, true, nullptr, 1024, 1);
    fclose(sink_);
    // clock_ is a member of the fixture, so the installed pointer must not outlive it.
    Clock::Install(nullptr);
  }
  // Describes the ring by pointer and offsets without copying it, so a view has to be taken after
  // recording. lastEntry keeps its default because these few entries never wrap an 8192-byte ring.
  GTraceRingView Live() {
    const GTraceSingleThread *b = GT.Buffer(0);
    GTraceRingView v;
    v.data = b->Data();
    v.size = b->BufSize();
    v.current = b->Current();
    v.prev = b->Prev();
    return v;
  }
  // The log prints four decimals of a second, so each step of 100 microseconds raises the fraction
  // by one: 0000, 0001, 0002. The line numbers 1 to 3 give the order of recording.
  void RecordThree() {
    GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 1, Module::BulkLoadClient, Level::Info, 5,
              "one");
    clock_.AdvanceUs(100);
    GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 2, Module::BulkLoadClient, Level::Info, 5,
              "two %ld", 2);
    clock_.AdvanceUs(100);
    GT.Gtrace(FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC, 3, Module::BulkLoadClient, Level::Info, 5,
              "three %s", "x");
  }

  FakeClock clock_{0};
  FILE *sink_ = nullptr;
  GTraceSingleThread::Header header_;
};

const char kHeaderLine[] =
    "2023-11-14 22:13:20,0000 Program: fileclient on Host: NULL IP: 0.0.0.0, Port: 0, PID: 0\n";
const char kNewestFirst[] =
    "2023-11-14 22:13:20,0002 INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:3 "
    "Thread: 5 three x\n"
    "2023-11-14 22:13:20,0001 INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:2 "
    "Thread: 5 two 2\n"
    "2023-11-14 22:13:20,0000 INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:1 "
    "Thread: 5 one\n";

TEST_F(GTracePrintTest, HeaderThenEntriesNewestFirst) {
  RecordThree();
  const uint32_t current = GT.Buffer(0)->Current();
  const std::string all = std::string(kHeaderLine) + kNewestFirst;
  char out[1024];
  // The return value counts the characters written without the closing zero.
  EXPECT_EQ(static_cast<int>(all.size()), GTracePrint(&header_, Live(), nullptr, out, sizeof(out)));
  EXPECT_EQ(all, out);
  // Printing leaves the ring as it was.
  EXPECT_EQ(current, GT.Buffer(0)->Current());
  // Without a header, only the entries; with a custom text, it replaces the
  // module name.
  EXPECT_EQ(strlen(kNewestFirst), static_cast<size_t>(GTracePrint(nullptr, Live(), nullptr, out,
                                                                   sizeof(out))));
  EXPECT_EQ(kNewestFirst, std::string(out));
  header_.custmsg = "job-7";
  GTracePrint(&header_, Live(), nullptr, out, sizeof(out));
  EXPECT_NE(std::string::npos, std::string(out).find(" INFO job-7 fs/client/fileclient/cc/bulkloader.cc:3 "));
}

TEST_F(GTracePrintTest, LineThatDoesNotFitIsCut) {
  RecordThree();
  const std::string all = std::string(kHeaderLine) + kNewestFirst;
  const int n = static_cast<int>(all.size());
  struct Case {
    // Room in bytes, including the closing zero.
    int length;
    // The text length if everything fits, otherwise the whole room. With n bytes of room only n -
    // 1 characters fit, yet n is returned, so a result equal to the length means the text was cut.
    int rc;
    std::string text;
  };
  const std::vector<Case> cases = {
      {n + 1, n, all},                                          // exactly room for the zero
      {n, n, all.substr(0, all.size() - 1)},                    // the last newline is cut
      {static_cast<int>(strlen(kHeaderLine)) + 10, static_cast<int>(strlen(kHeaderLine)) + 10,
       std::string(kHeaderLine) + all.substr(strlen(kHeaderLine), 9)},
      {1, 1, ""},
  };
  for (const Case &c : cases) {
    // Eight guard bytes follow the room; the first of them, at index length, must still be 'Z'
    // after the call.
    std::vector<char> out(static_cast<size_t>(c.length) + 8, 'Z');
    EXPECT_EQ(c.rc, GTracePrint(&header_, Live(), nullptr, out.data(), c.length)) << c.length;
    EXPECT_EQ(c.text, std::string(out.data())) << c.length;
    EXPECT_EQ('Z', out[static_cast<size_t>(c.length)]) << "wrote past the room";
  }
  // With no room at all, not even the closing zero may be written.
  char none = 'Z';
  EXPECT_EQ(0, GTracePrint(&header_, Live(), nullptr, &none, 0));
  EXPECT_EQ('Z', none);
}

TEST_F(GTracePrintTest, EmptyRingPrintsHeaderOnly) {
  char out[256];
  // A default view stands for a ring without entries.
  GTraceRingView empty;
  EXPECT_EQ(static_cast<int>(strlen(kHeaderLine)), GTracePrint(&header_, empty, nullptr, out, sizeof(out)));
  EXPECT_EQ(kHeaderLine, std::string(out));
}

// A loaded ring that wrapped: this round's entries below `current`, then
// what survives of the round before from `lastEntry` back. The links of the
// old round lead into overwritten bytes; the walk stops there.
TEST(GTracePrintRingTest, WrappedRingAndOldRing) {
  testing_tracelog::UseUtc();
  static const char kA[] = "A %ld";
  static const char kB[] = "B %ld";
  static const char kOld[] = "old";
  static const char kResized[] = "resized";
  struct Placed {
    // Offsets in the ring: where the entry starts, where the next one starts, and where the one
    // before it starts. An entry is 48 bytes plus 8 per slot, so A at 0 with one slot ends at 56.
    uint32_t off, next, prev;
    const char *fmt;
    uint8_t slots;
  };
  // This round: A at 0 (56 bytes), B at 56, current 112. Old round: entries
  // of 48 bytes at 144, 192, 240 linked back to 96, which now lies inside B.
  const std::vector<Placed> placed = {
      {0, 56, 0, kA, 1}, {56, 112, 0, kB, 1}, {144, 192, 96, kOld, 0},
      {192, 240, 144, kOld, 0}, {240, 288, 192, kOld, 0}};
  // Fields the loop leaves alone stay 0, which is why the fraction of each time prints as 0000.
  std::vector<uint8_t> ring(400, 0);
  // Serves as both line number and argument, so the printed order 2, 1, 5, 4, 3 shows the path of
  // the walk.
  uint16_t line = 1;
  for (const Placed &s : placed) {
    uint8_t *p = ring.data() + s.off;
    p[0] = Level::Info;
    p[1] = Module::BulkLoadClient;
    // Message type and slot count are the same here: 1 is one number in one slot, 0 is plain text
    // without slots.
    p[2] = s.slots;
    p[3] = s.slots;
    const uint16_t file = FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC;
    memcpy(p + 4, &file, 2);
    memcpy(p + 6, &line, 2);
    memcpy(p + 8, &s.next, 4);
    memcpy(p + 12, &s.prev, 4);
    const uint64_t sec = 1700000000, id = 1;
    memcpy(p + 16, &sec, 8);
    memcpy(p + 32, &id, 8);
    // The entry holds the address of the format and not its text, so the format strings must stay
    // alive until the ring is printed.
    const uint64_t fmt = reinterpret_cast<uintptr_t>(s.fmt);
    memcpy(p + 40, &fmt, 8);
    const uint64_t arg = line;
    if (s.slots == 1) memcpy(p + 48, &arg, 8);
    line++;
  }
  GTraceRingView cur;
  cur.data = ring.data();
  cur.size = static_cast<uint32_t>(ring.size());
  cur.current = 112;
  // The newest entry, B, where the walk starts; its link leads to A at offset 0, the end of this
  // round.
  cur.prev = 56;
  // From here the links lead 240, 192, 144 and then 96. That offset is below current, 112, where B
  // has overwritten the old round, so 144 is the last old entry printed.
  cur.lastEntry = 240;
  // The replaced ring holds one 48-byte entry at offset 0. Its time, file, line and thread stay 0,
  // hence the 1970 date, table.cc:0 and thread 0 in the expected line.
  std::vector<uint8_t> oldBytes(64, 0);
  {
    uint8_t *p = oldBytes.data();
    p[0] = Level::Warn;
    p[1] = Module::BulkLoadClient;
    const uint32_t next = 48;
    memcpy(p + 8, &next, 4);
    const uint64_t fmt = reinterpret_cast<uintptr_t>(kResized);
    memcpy(p + 40, &fmt, 8);
  }
  GTraceRingView old;
  old.data = oldBytes.data();
  old.size = 64;
  old.current = 48;
  const std::string pre = "2023-11-14 22:13:20,0000 INFO BulkLoadClient fs/client/fileclient/cc/bulkloader.cc:";
  char out[2048];
  // The old ring is passed separately and must come last, after both rounds of the current one.
  GTracePrint(nullptr, cur, &old, out, sizeof(out));
  EXPECT_EQ(pre + "2 Thread: 1 B 2\n" + pre + "1 Thread: 1 A 1\n" + pre + "5 Thread: 1 old\n" + pre +
                "4 Thread: 1 old\n" + pre + "3 Thread: 1 old\n" +
                "1970-01-01 00:00:00,0000 WARN BulkLoadClient fs/client/fileclient/cc/table.cc:0 "
                "Thread: 0 resized\n",
            std::string(out));
}

}  // namespace
}  // namespace fs
}  // namespace quor
