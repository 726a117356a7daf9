#include "tests/support/stdio.h"

namespace quor {
namespace testsupport {

std::string RestOf(FILE *f) {
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  return s;
}

std::string WholeStream(FILE *f) {
  fflush(f);
  rewind(f);
  std::string s = RestOf(f);
  fseek(f, 0, SEEK_END);
  return s;
}

}  // namespace testsupport
}  // namespace quor
