/*
 * Turns numbers into byte strings and byte strings into lowercase hex pairs.
 */
#include "tests/support/bytes.h"

namespace quor {
namespace testsupport {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string SpacedHex(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so byte 0xff gives indexes 15 and 15 rather than a negative one.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace testsupport
}  // namespace quor
