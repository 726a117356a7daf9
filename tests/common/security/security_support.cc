#include "security_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quor {
namespace fs {
namespace testing {

std::vector<uint8_t> TestKeyFileKey() {
  std::vector<uint8_t> k(32);
  for (int i = 0; i < 32; ++i) k[i] = uint8_t(i);
  return k;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

void WriteFile(const std::string &path, const std::string &text, unsigned mode) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  if (write(fd, text.data(), text.size()) != ssize_t(text.size())) {
    close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  fchmod(fd, mode);  // not narrowed by the umask
  close(fd);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

KeyFileKeyDir::KeyFileKeyDir() {
  char tmpl[] = "/tmp/quorsec_XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const char *old = getenv("QUOR_KEYFILE_KEY_FILE");
  hadSetting_ = old != nullptr;
  if (old) oldSetting_ = old;
  // Digits split over lines and blanks: white space is ignored.
  std::string hex = Hex(TestKeyFileKey());
  WriteSetting(hex.substr(0, 32) + "\n  " + hex.substr(32) + "\n");
  setenv("QUOR_KEYFILE_KEY_FILE", Path("keyfilekey").c_str(), 1);
}

KeyFileKeyDir::~KeyFileKeyDir() {
  if (hadSetting_) {
    setenv("QUOR_KEYFILE_KEY_FILE", oldSetting_.c_str(), 1);
  } else {
    unsetenv("QUOR_KEYFILE_KEY_FILE");
  }
  // The directory is flat: remove its files, then itself.
  if (DIR *d = opendir(dir_.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") unlink(Path(name).c_str());
    }
    closedir(d);
  }
  rmdir(dir_.c_str());
}

void KeyFileKeyDir::WriteSetting(const std::string &text, unsigned mode) const {
  WriteFile(Path("keyfilekey"), text, mode);
}

WallClock::WallClock(uint64_t seconds) : nowUs_(seconds * 1000000) { Clock::Install(this); }

WallClock::~WallClock() { Clock::Install(nullptr); }

}  // namespace testing
}  // namespace fs
}  // namespace quor
