/*
 * Gives the trace log tests a temporary directory, whole-file reads and writes, and argument bytes
 * laid out as in a trace entry. A ScratchDir owns its directory from construction to destruction,
 * and its List serves both the tests and the cleanup.
 */
#include "tests/common/tracelog/tracelog_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "tests/support/stdio.h"

namespace quor {
namespace fs {
namespace testing_tracelog {

ScratchDir::ScratchDir() {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tracelogXXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable copy ending in zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  // rmdir removes only an empty directory, so the files go first; a subdirectory would stay.
  for (const std::string &n : List()) unlink(File(n).c_str());
  rmdir(path_.c_str());
}

std::vector<std::string> ScratchDir::List() const {
  std::vector<std::string> names;
  DIR *d = opendir(path_.c_str());
  if (d == nullptr) return names;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  // readdir gives no fixed order, and tests compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  // Lets a test tell a missing file from an empty one.
  if (f == nullptr) return "<missing>";
  std::string s = testsupport::RestOf(f);
  fclose(f);
  return s;
}

void WriteFile(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &data) {
  WriteFile(path, std::string(data.begin(), data.end()));
}

long FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::vector<uint8_t> Slots(const std::vector<SlotArg> &args) {
  std::vector<uint8_t> out;
  for (const SlotArg &a : args) {
    if (a.isStr) {
      std::vector<uint8_t> s(64, 0);
      // At most 63 characters are copied, so the 64 bytes always end in zero.
      memcpy(s.data(), a.str.data(), std::min<size_t>(a.str.size(), 63));
      out.insert(out.end(), s.begin(), s.end());
    } else {
      // Lowest byte first: 0x1234 becomes 34 12 and six zeros.
      for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(a.num >> (8 * i)));
    }
  }
  return out;
}

void UseUtc() {
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the changed TZ.
  tzset();
}

}  // namespace testing_tracelog
}  // namespace fs
}  // namespace quor
