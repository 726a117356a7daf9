/*
 * Computes the sizes that sealing and key-file encoding produce, works back from key-file text to
 * its data length, and raises IllegalArgumentException for bad arguments.
 */
#include "baseutils/src/cc/securitybridge.h"

#include "baseutils/src/cc/jniutil.h"
#include "fs/common/security.h"

namespace quor {
namespace fs {

bool SealedSizeFor(int64_t plain, int *sealed) {
  if (plain < 0 || plain > Security::kMaxPlainTextSize) return false;
  *sealed = plain == 0 ? 0 : int(plain) + Security::kIVSize + Security::kTagSize;
  return true;
}

bool KeyFileTextSizeFor(int64_t plain, int *text) {
  int sealed = 0;
  if (!SealedSizeFor(plain, &sealed)) return false;
  *text = int(4 * ((int64_t(sealed) + 2) / 3));
  return true;
}

int64_t ExpectedKeyFileDataLength(const uint8_t *text, int len) {
  if (len <= 0) return -int64_t(Security::kIVSize + Security::kTagSize);
  // Two data bytes seal to 34 and encode to 48 characters ending in two '=': 36 - 2 - 32 gives
  // back 2.
  int64_t decoded = 3 * int64_t(len / 4);
  for (int i = len - 1; i >= 0 && text[i] == '='; --i) --decoded;
  return decoded - Security::kIVSize - Security::kTagSize;
}

void ThrowIllegalArgument(JNIEnv *env, const char *message) {
  ThrowJavaException(env, "java/lang/IllegalArgumentException", message);
}

}  // namespace fs
}  // namespace quor
