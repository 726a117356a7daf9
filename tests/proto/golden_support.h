// Byte-string helpers shared by the schema golden-byte tests.
#pragma once

#include <initializer_list>
#include <string>

namespace quor {
namespace fs {
namespace testing_support {

// The bytes given as numbers, in order.
inline std::string Bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned v : b) s.push_back(static_cast<char>(v));
  return s;
}

// "0a 1f ..." for failure messages.
inline std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace testing_support
}  // namespace fs
}  // namespace quor
