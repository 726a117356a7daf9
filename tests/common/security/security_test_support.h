// Test fixtures for the security units: a private directory with its own
// key-file key setting, a wall clock the test sets, and small file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/common/clock.h"

namespace quor {
namespace fs {
namespace testing {

// A fixed 32-byte key-file key for tests: 00 01 02 ... 1f.
std::vector<uint8_t> TestKeyFileKey();

// Makes a fresh directory with a key-file key setting file (mode 0600, the
// key of TestKeyFileKey) and points QUOR_KEYFILE_KEY_FILE at it; removes the
// directory and restores the environment when destroyed.
class KeyFileKeyDir {
 public:
  KeyFileKeyDir();
  ~KeyFileKeyDir();
  KeyFileKeyDir(const KeyFileKeyDir &) = delete;
  KeyFileKeyDir &operator=(const KeyFileKeyDir &) = delete;

  const std::string &dir() const { return dir_; }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // Rewrites the setting file with `text` and `mode`.
  void WriteSetting(const std::string &text, unsigned mode = 0600) const;

 private:
  std::string dir_;
  std::string oldSetting_;
  bool hadSetting_;
};

// A clock whose wall time the test sets, in whole seconds; installed while
// the object lives.
class WallClock : public Clock {
 public:
  explicit WallClock(uint64_t seconds);
  ~WallClock() override;
  uint64_t MonotonicUs() override { return nowUs_; }
  uint64_t WallUs() override { return nowUs_; }
  void SleepUs(uint64_t us) override { nowUs_ += us; }
  void SetSeconds(uint64_t s) { nowUs_ = s * 1000000; }

 private:
  uint64_t nowUs_;
};

// OpenSSL's AES-256-GCM with a 16-byte IV: cipher text || tag.
std::vector<uint8_t> OsslSeal(const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv,
                              const std::vector<uint8_t> &plain);
// Opens IV || cipher text || tag with OpenSSL; false when the tag fails.
bool OsslOpen(const std::vector<uint8_t> &key, const std::vector<uint8_t> &sealed,
              std::vector<uint8_t> *plain);
// OpenSSL's Base64 (no line breaks).
std::string OsslBase64(const std::vector<uint8_t> &data);
// IV || OsslSeal(...): the key-file coding's layout made by OpenSSL.
std::vector<uint8_t> OsslSealWithIv(const std::vector<uint8_t> &key,
                                    const std::vector<uint8_t> &iv,
                                    const std::vector<uint8_t> &plain);

void WriteFile(const std::string &path, const std::string &text, unsigned mode = 0600);
std::string ReadFile(const std::string &path);
std::string Hex(const std::vector<uint8_t> &bytes);

}  // namespace testing
}  // namespace fs
}  // namespace quor
