/*
 * Checks that STRERROR gives a code and its negative the same text, falls back to one text for
 * unknown codes, and returns pointers that stay readable after later calls.
 */
#include "fs/client/fileclient/cc/clienterror.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace quor {
namespace fs {
namespace {

// INT_MIN has no positive int counterpart, so plain negation would overflow; its row expects the
// fallback text.
TEST(Strerror, TextsOfTheSystemsOwnCodesAndOfErrnoValues) {
  struct Case {
    int code;
    const char *text;
  } cases[] = {
      {0, "Success"},
      {116, "Stale File handle"},
      {-116, "Stale File handle"},
      {136, "Path has symlinks to another cluster"},
      {-136, "Path has symlinks to another cluster"},
      {20020, "No ticket to communicate with the server"},
      {-20020, "No ticket to communicate with the server"},
      {20021, "Invalid ticket used to communicate with the server"},
      {2, "No such file or directory"},
      {-2, "No such file or directory"},
      {110, "Connection timed out"},
      {11, "Resource temporarily unavailable"},
      {INT_MIN, "Unknown error"},
      {99999, "Unknown error"},
  };
  for (const Case &c : cases) EXPECT_EQ(std::string(STRERROR(c.code)), c.text) << c.code;
}

TEST(Strerror, TextsAreConstantsThatOutliveLaterCalls) {
  const char *first = STRERROR(2);
  // If results shared one buffer, these calls would overwrite the text behind first and the
  // comparison below would fail.
  STRERROR(110);
  STRERROR(99999);
  EXPECT_EQ(std::string(first), "No such file or directory");
}

}  // namespace
}  // namespace fs
}  // namespace quor
