// Byte strings in tests: written as a list of numbers (golden bytes worked
// out by hand), and shown as spaced hex in failure messages. Pure functions,
// safe from any thread.
#pragma once

#include <initializer_list>
#include <string>

namespace quor {
namespace testsupport {

// The bytes given as numbers, in order (each taken modulo 256).
std::string Bytes(std::initializer_list<int> bytes);

// "0a 1f ..." for failure messages.
std::string SpacedHex(const std::string &bytes);

}  // namespace testsupport
}  // namespace quor
