/*
 * Turns a small text file of hexadecimal digits into a binary key. LoadKeyFileKey takes the path
 * from KeyFileKeyPath, checks the opened file's type, mode and owner, reads it into a stack buffer
 * and decodes it digit by digit with HexValue. The key is built in a local array and reaches the
 * caller only once the digit count is right.
 */
#include "fs/common/keyfilekey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/common/securityglobals.h"

namespace quor {
namespace fs {

std::string KeyFileKeyPath() {
  const char *env = getenv("QUOR_KEYFILE_KEY_FILE");
  if (env && *env) return env;
  const char *home = getenv("QUOR_HOME");
  std::string path = home ? home : "/opt/quor";
  path += "/conf/quorkeyfilekey";
  return path;
}

namespace {

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Wipe(void *p, size_t n) {
  // Writing through volatile keeps the compiler from dropping the stores to a buffer that is never
  // read again.
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (n--) *v++ = 0;
}

}  // namespace

int LoadKeyFileKey(uint8_t key[kKeyFileKeySize]) {
  std::string path = KeyFileKeyPath();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building and logging the message may change errno.
    int err = errno;
    SecLog(kSecError, "Cannot open the key-file key setting %s, err %s (%d)\n", path.c_str(),
           strerror(err), err);
    return err;
  }
  struct stat st;
  // Checks the descriptor, not the path, so the file examined is the one read below even if the
  // path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    SecLog(kSecError, "Cannot stat the key-file key setting %s, err %s (%d)\n", path.c_str(),
           strerror(err), err);
    return err;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (st.st_uid != geteuid() && st.st_uid != 0)) {
    close(fd);
    SecLog(kSecError,
           "Refusing the key-file key setting %s: not a regular file owned by this user or "
           "root and writable by nobody else\n",
           path.c_str());
    return EACCES;
  }
  // 64 digits plus generous room for white space; anything longer is malformed.
  char text[1024];
  ssize_t got = 0;
  for (;;) {
    ssize_t n = read(fd, text + got, sizeof(text) - size_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      Wipe(text, sizeof(text));
      SecLog(kSecError, "Cannot read the key-file key setting %s, err %s (%d)\n", path.c_str(),
             strerror(err), err);
      return err;
    }
    if (n == 0) break;
    got += n;
    // A full buffer counts as too long, so at most 1023 bytes are accepted.
    if (size_t(got) == sizeof(text)) break;
  }
  close(fd);
  uint8_t out[kKeyFileKeySize];
  int digits = 0;
  bool ok = size_t(got) < sizeof(text);
  for (ssize_t i = 0; ok && i < got; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (isspace(c)) continue;
    int v = HexValue(c);
    // The count test also bounds the writes: a 65th digit stops here, before it could index
    // out[32].
    if (v < 0 || digits >= 2 * kKeyFileKeySize) {
      ok = false;
      break;
    }
    // The first digit of a pair overwrites the byte and the second fills its low half: a7 gives
    // 0xa0, then 0xa7.
    if (digits % 2 == 0) {
      out[digits / 2] = uint8_t(v << 4);
    } else {
      out[digits / 2] |= uint8_t(v);
    }
    ++digits;
  }
  Wipe(text, sizeof(text));
  if (!ok || digits != 2 * kKeyFileKeySize) {
    Wipe(out, sizeof(out));
    SecLog(kSecError, "The key-file key setting %s must hold exactly 64 hexadecimal digits\n",
           path.c_str());
    return EINVAL;
  }
  memcpy(key, out, sizeof(out));
  Wipe(out, sizeof(out));
  return 0;
}

}  // namespace fs
}  // namespace quor
