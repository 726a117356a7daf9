/*
 * Orders keys as unsigned bytes and shortens them by raising one byte and cutting the rest.
 */
#include "fs/server/db/ldb/ldbcomparator.h"

#include <cstring>

namespace quor {
namespace fs {

int Compare(const char* a, size_t aLen, const char* b, size_t bLen) {
  size_t n = aLen < bLen ? aLen : bLen;
  int r = n == 0 ? 0 : std::memcmp(a, b, n);
  if (r != 0) return r;
  if (aLen < bLen) return -1;
  return aLen > bLen ? 1 : 0;
}

void FindShortestSeparator(std::string* start, const char* limit, size_t limitLen) {
  size_t n = start->size() < limitLen ? start->size() : limitLen;
  size_t i = 0;
  while (i < n && (*start)[i] == limit[i]) i++;
  if (i >= n) return;  // one is a prefix of the other
  uint8_t s = static_cast<uint8_t>((*start)[i]);
  uint8_t l = static_cast<uint8_t>(limit[i]);
  // The raised byte must stay below limit's: "abcx" with limit "abf" becomes "abd", but with limit
  // "abd" it stays whole.
  if (s < 0xff && s + 1 < l) {
    (*start)[i] = static_cast<char>(s + 1);
    start->resize(i + 1);
  }
}

void FindShortSuccessor(std::string* key) {
  for (size_t i = 0; i < key->size(); i++) {
    uint8_t b = static_cast<uint8_t>((*key)[i]);
    // Raising 0xFF would wrap to 0 and sort lower, so it is kept: FF 41 42 becomes FF 42.
    if (b != 0xff) {
      (*key)[i] = static_cast<char>(b + 1);
      key->resize(i + 1);
      return;
    }
  }
}

}  // namespace fs
}  // namespace quor
