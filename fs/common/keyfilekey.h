// The key that protects ticket, server-ticket and key files: a deployment
// setting read from a file (QUOR_KEYFILE_KEY_FILE, else conf/quorkeyfilekey
// under QUOR_HOME) holding 32 bytes as 64 hexadecimal digits. No built-in key.
#pragma once

#include <cstdint>
#include <string>

namespace quor {
namespace fs {

constexpr int kKeyFileKeySize = 32;

// The path of the key-file key setting, from the environment.
std::string KeyFileKeyPath();

// Reads the key-file key into `key` (32 bytes). Every call reads the file, so
// a changed setting applies at once. Thread-safe.
// Failure (nothing written to `key`): ENOENT (2) the file is missing, EACCES
// (13) it can be written by group or others or belongs to another user, EINVAL
// (22) it is not exactly 64 hexadecimal digits (white space ignored), or the
// open/read errno. A clear message (path, never the key) goes to standard
// error.
int LoadKeyFileKey(uint8_t key[kKeyFileKeySize]);

}  // namespace fs
}  // namespace quor
