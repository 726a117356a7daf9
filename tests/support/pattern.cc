/*
 * Fills a string from a 32-bit sequence that wraps on overflow.
 */
#include "tests/support/pattern.h"

namespace quor {
namespace testsupport {

std::string ScatteredBytes(size_t n, uint32_t seed, uint32_t salt) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + salt;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the lowest bits of such a sequence repeat after short periods.
    s[i] = char(x >> 16);
  }
  return s;
}

}  // namespace testsupport
}  // namespace quor
