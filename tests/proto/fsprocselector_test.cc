// The twin procedure numbers of reads, writes, mkdir and setattr.
#include "fs/proto/fsprocselector.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {
namespace {

// Checks how a selector chooses between two procedure numbers for the same operation, starting
// from the higher one. A refusal goes in through OnCallFailed, requests are counted through
// StartReadWrite, and the getters then show which number the next call would use. Reads and writes
// share one switch, which turns back on after 8192 counted requests; mkdir and setattr share
// another, which that count leaves off. The refusal has to come before the counting, because
// requests counted while the newer pair is on change nothing. 38 is ENOSYS on Linux, the one error
// treated here as a refusal.
constexpr int kENOSYS = 38;

TEST(FsProcSelector, StartsWithTheNewerNumbers) {
  FsProcSelector s;
  EXPECT_EQ(s.ReadProc(), 122u);
  EXPECT_EQ(s.WriteProc(FCT_LZF), 123u);
  EXPECT_EQ(s.WriteProc(FCT_ZLIB), 123u);
  EXPECT_EQ(s.MkdirProc(), 124u);
  EXPECT_EQ(s.SetattrProc(), 125u);
  EXPECT_FALSE(s.PreferLzfWrites());
  // Counting happens only while the newer pair is off.
  for (int i = 0; i < 3 * FsProcSelector::kOldCallsBeforeRetry; ++i) s.StartReadWrite();
  EXPECT_EQ(s.ReadProc(), 122u);
}

TEST(FsProcSelector, WhatAFailureRepeatsWith) {
  // One failed call on a fresh selector: what was sent, how it failed, the number to repeat it
  // with, and the numbers offered afterwards.
  struct Case {
    const char* what;
    uint32_t proc;
    int err;
    // Decides the answer to a refused 123: the two LZF types can be repeated as 23, LZ4 and ZLIB
    // cannot. Rows for other procedures pass 0.
    uint32_t compressorType;
    uint32_t repeatWith;  // 0: not repeated
    // writeZlibAfter is 123 in every row, since a ZLIB write keeps that number even while the pair
    // is off.
    uint32_t readAfter, writeLzfAfter, writeZlibAfter, mkdirAfter, setattrAfter;
  };
  const Case cases[] = {
      {"read refused", 122, kENOSYS, 0, 22, 22, 23, 123, 124, 125},
      {"local read refused", 0x8000 | 122, kENOSYS, 0, 22, 22, 23, 123, 124, 125},
      {"LZF write refused", 123, kENOSYS, FCT_LZF, 23, 22, 23, 123, 124, 125},
      {"old-LZF write refused", 123, kENOSYS, FCT_OLDLZF, 23, 22, 23, 123, 124, 125},
      {"LZ4 write refused", 123, kENOSYS, FCT_LZ4, 0, 22, 23, 123, 124, 125},
      // 123 is the only number for a ZLIB write: repeating it cannot help.
      {"ZLIB write refused", 123, kENOSYS, FCT_ZLIB, 0, 22, 23, 123, 124, 125},
      {"mkdir refused", 124, kENOSYS, 0, 12, 122, 123, 123, 12, 2},
      {"setattr refused", 125, kENOSYS, 0, 2, 122, 123, 123, 12, 2},
      {"read failed otherwise", 122, 5, 0, 0, 122, 123, 123, 124, 125},
      {"read timed out", 122, 110, 0, 0, 122, 123, 123, 124, 125},
      {"older read refused", 22, kENOSYS, 0, 0, 122, 123, 123, 124, 125},
      {"other procedure refused", 1, kENOSYS, 0, 0, 122, 123, 123, 124, 125},
  };
  for (const auto& c : cases) {
    FsProcSelector s;
    // This call both answers and changes the state, so it runs before the getters. A refused 125
    // returns 2 and also moves mkdir to 12, while reads stay at 122.
    EXPECT_EQ(s.OnCallFailed(c.proc, c.err, c.compressorType), c.repeatWith) << c.what;
    EXPECT_EQ(s.ReadProc(), c.readAfter) << c.what;
    EXPECT_EQ(s.WriteProc(FCT_LZF), c.writeLzfAfter) << c.what;
    EXPECT_EQ(s.WriteProc(FCT_ZLIB), c.writeZlibAfter) << c.what;
    EXPECT_EQ(s.MkdirProc(), c.mkdirAfter) << c.what;
    EXPECT_EQ(s.SetattrProc(), c.setattrAfter) << c.what;
    // The preference follows the read/write switch alone: a refused mkdir or setattr leaves it
    // false.
    EXPECT_EQ(s.PreferLzfWrites(), c.readAfter == 22) << c.what;
  }
}

TEST(FsProcSelector, NewerReadWriteComesBackAfter8192Requests) {
  FsProcSelector s;
  ASSERT_EQ(s.OnCallFailed(122, kENOSYS, 0), 22u);
  // The repetition of the failed call is not a new request: no StartReadWrite.
  for (int i = 1; i <= 8192; ++i) {
    // Count first, then ask: request 8192 still gets 22, and only request 8193 gets 122.
    s.StartReadWrite();
    ASSERT_EQ(s.ReadProc(), 22u) << "request " << i;
  }
  s.StartReadWrite();  // request 8193
  EXPECT_EQ(s.ReadProc(), 122u);
  EXPECT_EQ(s.WriteProc(FCT_LZF), 123u);

  // A second refusal starts a fresh count.
  ASSERT_EQ(s.OnCallFailed(123, kENOSYS, FCT_LZF), 23u);
  for (int i = 1; i <= 8192; ++i) s.StartReadWrite();
  EXPECT_EQ(s.WriteProc(FCT_LZF), 23u);
  EXPECT_EQ(s.WriteProc(FCT_OLDLZF), 23u);
  EXPECT_EQ(s.WriteProc(FCT_LZ4), 123u);
  s.StartReadWrite();
  EXPECT_EQ(s.WriteProc(FCT_LZF), 123u);
}

TEST(FsProcSelector, MkdirAndSetattrNeverComeBack) {
  FsProcSelector s;
  ASSERT_EQ(s.OnCallFailed(125, kENOSYS, 0), 2u);
  ASSERT_EQ(s.OnCallFailed(122, kENOSYS, 0), 22u);
  // Runs from 0 to 8192 inclusive, so 8193 requests: enough to bring reads back, while the other
  // switch must not move.
  for (int i = 0; i <= 8192; ++i) s.StartReadWrite();
  EXPECT_EQ(s.ReadProc(), 122u);
  EXPECT_EQ(s.MkdirProc(), 12u);
  EXPECT_EQ(s.SetattrProc(), 2u);
}

TEST(FsProcSelector, MaxCompressorTypeRidesOnlyOnTheNewerRead) {
  EXPECT_TRUE(FsProcSelector::ReadCarriesMaxCompressorType(122));
  EXPECT_TRUE(FsProcSelector::ReadCarriesMaxCompressorType(0x8000 | 122));
  EXPECT_FALSE(FsProcSelector::ReadCarriesMaxCompressorType(22));
  EXPECT_FALSE(FsProcSelector::ReadCarriesMaxCompressorType(4));
  EXPECT_EQ(FsProcSelector::kMaxCompressorTypeMC, static_cast<uint32_t>(FCT_ZLIB));
}

// Requests counted from several threads at once are all counted: after
// exactly 8192 the pair is still off, one more turns it on.
TEST(FsProcSelector, CountsFromManyThreads) {
  FsProcSelector s;
  ASSERT_EQ(s.OnCallFailed(122, kENOSYS, 0), 22u);
  const int kThreads = 8;
  // 8192 / 8 = 1024 calls per thread. The thread count must divide the limit evenly, or the total
  // would fall short and the last check would fail.
  const int kPerThread = FsProcSelector::kOldCallsBeforeRetry / kThreads;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // The calls after this one mix in other accesses; neither a read of the number nor a
        // refusal of the older 22 may advance or restart the count.
        s.StartReadWrite();
        (void)s.ReadProc();
        (void)s.OnCallFailed(22, kENOSYS, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // A request counted twice would show here as 122; a lost one shows after the extra call below,
  // as a pair that is still off.
  EXPECT_EQ(s.ReadProc(), 22u);
  s.StartReadWrite();
  EXPECT_EQ(s.ReadProc(), 122u);
}

}  // namespace
}  // namespace fs
}  // namespace quor
