// Shared helpers of the trace log, print and decode tests: a scratch
// directory, whole-file reads and slot building.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor {
namespace fs {
namespace testing_tracelog {

// A fresh directory under TMPDIR (or /tmp), removed with its files.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &Path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }
  // Names of the files in the directory, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &data);
void WriteFile(const std::string &path, const std::vector<uint8_t> &data);
long FileSize(const std::string &path);  // -1 when missing

// One argument of an entry: a string (64 bytes) or a number (8 bytes, little-endian).
struct SlotArg {
  SlotArg(const char *s) : isStr(true), str(s) {}  // NOLINT: implicit by design
  SlotArg(uint64_t n) : isStr(false), num(n) {}    // NOLINT
  SlotArg(int n) : isStr(false), num(static_cast<uint64_t>(static_cast<int64_t>(n))) {}  // NOLINT
  bool isStr;
  std::string str;
  uint64_t num = 0;
};
std::vector<uint8_t> Slots(const std::vector<SlotArg> &args);

// Forces the local time zone to UTC so time texts are fixed.
void UseUtc();

}  // namespace testing_tracelog
}  // namespace fs
}  // namespace quor
