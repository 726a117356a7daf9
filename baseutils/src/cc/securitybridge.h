// Shared pieces of the JNISecurity natives (jni_security*.cc): the size
// rules they check Java's arrays against before any buffer is made, and the
// error codes they hand to the Java error holder.
#pragma once

#include <jni.h>

#include <cstdint>

namespace quor {
namespace fs {

constexpr int kBridgeEINVAL = 22;
constexpr int kBridgeEBADMSG = 74;

// Size of the sealed form (IV, cipher text, tag) of `plain` bytes: plain +
// 32, 0 for 0. False when `plain` is negative or above what the cipher
// accepts (256 MiB), so that no size computed from it can overflow.
bool SealedSizeFor(int64_t plain, int *sealed);

// Size of the key-file text of `plain` bytes: 4 x ((sealed + 2) / 3). False
// as SealedSizeFor.
bool KeyFileTextSizeFor(int64_t plain, int *text);

// The data length that key-file text of `len` characters should decode to:
// three bytes per four characters, less one per trailing '=', less the 32
// bytes of IV and tag. May be negative (text too short for any data).
int64_t ExpectedKeyFileDataLength(const uint8_t *text, int len);

// Whether a key type from Java names one of the four key slots.
inline bool ValidBridgeKeyType(jint keyType) { return keyType >= 0 && keyType <= 3; }

// Raises java.lang.IllegalArgumentException with `message`.
void ThrowIllegalArgument(JNIEnv *env, const char *message);

}  // namespace fs
}  // namespace quor
