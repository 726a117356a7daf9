// Tables of cases shared by the schema tests: messages built in code with
// the bytes worked out by hand for them, and bytes with whether the message
// under test takes them.
#pragma once

#include <functional>
#include <string>

namespace quor {
namespace fs {
namespace prototest {

struct GoldenCase {
  const char* what;
  std::function<std::string()> build;  // serialized message under test
  std::string golden;
};

struct ParseCase {
  const char* what;
  std::string bytes;
  std::function<bool(const std::string&)> parse;  // true: parsed and values hold
  bool parses;
};

// True when `b` parses as a T with every required field.
template <class T>
bool Parses(const std::string& b) {
  T m;
  return m.ParseFromString(b);
}

}  // namespace prototest
}  // namespace fs
}  // namespace quor
