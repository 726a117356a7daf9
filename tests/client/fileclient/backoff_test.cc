/*
 * Runs each back-off function over a table of cases under a RecordingSleeper that notes the
 * seconds asked for. The sleeper is made inside the loop, before the call, so every case sees just
 * its own sleep. Comparing with a one-element list also fails a function that sleeps twice or not
 * at all.
 */
#include "fs/client/fileclient/cc/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/client/clienttest.h"

namespace quor {
namespace fs {
namespace {

using testing::RecordingSleeper;

// Hard mount waits as many seconds as there were tries, held to 0..90: 91 gives 90 and -3 gives 0,
// which is still recorded as a sleep of 0.
TEST(Backoff, RegularScheduleGrowsWithTriesUpTo90InHardMountAndIsOneSecondInSoft) {
  struct Case {
    int tries;
    bool hard;
    uint32_t seconds;
  } cases[] = {{0, true, 0},   {1, true, 1},   {9, true, 9},    {90, true, 90},
               {91, true, 90}, {500, true, 90}, {-3, true, 0},  {0, false, 1},
               {1, false, 1},  {500, false, 1}};
  for (const Case &c : cases) {
    RecordingSleeper sleeper;
    CldbBackoff(c.tries, c.hard);
    EXPECT_EQ(sleeper.Sleeps(), std::vector<uint32_t>{c.seconds}) << c.tries << " hard " << c.hard;
  }
}

// A count of 0 is treated like the first try, and from the third on the wait stays at 3.
TEST(Backoff, DecreasingScheduleIs15Then5Then3InHardMountAndOneSecondInSoft) {
  struct Case {
    int tries;
    bool hard;
    uint32_t seconds;
  } cases[] = {{1, true, 15}, {2, true, 5},  {3, true, 3},  {4, true, 3},  {10, true, 3},
               {11, true, 3}, {400, true, 3}, {0, true, 15}, {1, false, 1}, {2, false, 1}};
  for (const Case &c : cases) {
    RecordingSleeper sleeper;
    CldbBackoffDecreasing(c.tries, c.hard);
    EXPECT_EQ(sleeper.Sleeps(), std::vector<uint32_t>{c.seconds}) << c.tries << " hard " << c.hard;
  }
}

// While allChecked is false the tries do not matter: 200 in hard mount still waits 1 second,
// against 90 once it is true.
TEST(Backoff, FastBackoffSleepsOneSecondUntilTheRoundIsCompleteThenTheRegularOne) {
  struct Case {
    bool allChecked;
    int tries;
    bool hard;
    uint32_t seconds;
  } cases[] = {{false, 7, true, 1}, {false, 200, true, 1}, {true, 7, true, 7},
               {true, 200, true, 90}, {true, 7, false, 1}, {false, 0, false, 1}};
  for (const Case &c : cases) {
    RecordingSleeper sleeper;
    CldbFastBackoff(c.allChecked, c.tries, c.hard);
    EXPECT_EQ(sleeper.Sleeps(), std::vector<uint32_t>{c.seconds})
        << c.allChecked << " " << c.tries << " " << c.hard;
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
