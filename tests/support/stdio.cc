/*
 * Reads streams to their end in pieces, and captures standard error by pointing descriptor 2 at an
 * unlinked temporary file while a callback runs.
 */
#include "tests/support/stdio.h"

#include <stdlib.h>
#include <unistd.h>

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

std::string CapturedStderr(const std::function<void()> &f) {
  // Text buffered earlier must go to the old descriptor, not into the capture.
  fflush(stderr);
  char path[] = "/tmp/captured-stderr-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    f();
    return "";
  }
  unlink(path);
  int saved = dup(2);
  dup2(fd, 2);
  f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  // Descriptor 2 shared this offset, so it stands behind the last byte written.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(r));
  close(fd);
  return text;
}

}  // namespace testsupport
}  // namespace quor
