// Temporary directories of the fuzz targets: removed with everything in
// them when the target exits normally (the end of a timed or counted run),
// so that runs leave nothing behind in /tmp. A crash leaves them for
// whoever looks into it.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quor {
namespace fuzz {

namespace scratchdetail {
inline int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}
// Never freed: the exit handler reads it after static destructors may have run.
inline std::vector<std::string> &Dirs() {
  static std::vector<std::string> *dirs = new std::vector<std::string>();
  return *dirs;
}
inline void RemoveAll() {
  for (const std::string &d : Dirs()) nftw(d.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace scratchdetail

// Removes `dir` and what it holds when the process exits. Threading: the
// fuzzing thread (set-up code) only.
inline void RemoveAtExit(const std::string &dir) {
  static const bool registered = atexit(scratchdetail::RemoveAll) == 0;
  (void)registered;
  scratchdetail::Dirs().push_back(dir);
}

}  // namespace fuzz
}  // namespace quor
