// Key order and key shortening of the spill key index: bytewise unsigned
// comparison (the shorter key first on a common prefix), and the separators
// and successors that keep index entries short.
#pragma once

#include <cstddef>
#include <string>

namespace quor {
namespace fs {

// <0, 0 or >0 as a orders before, equal to or after b.
int Compare(const char* a, size_t aLen, const char* b, size_t bLen);
inline int Compare(const std::string& a, const std::string& b) {
  return Compare(a.data(), a.size(), b.data(), b.size());
}

// Shortens *start to a key that is >= *start and < limit when one byte can
// do it; otherwise leaves it unchanged. Requires *start < limit.
void FindShortestSeparator(std::string* start, const char* limit, size_t limitLen);
// Shortens *key to a short key >= it: the first byte that is not 0xFF is
// incremented and the rest cut; a key of 0xFF bytes (or empty) is unchanged.
void FindShortSuccessor(std::string* key);

}  // namespace fs
}  // namespace quor
