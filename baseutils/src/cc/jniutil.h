// JNI helpers of the security natives: raising a Java exception, Java
// strings read as standard UTF-8 for one call, Java strings made from C
// text that need not be valid UTF-8 (passwd entries, paths), and the
// contents of Java arrays copied in and out.
//
// Every helper runs on the calling Java thread with its own JNIEnv and keeps
// nothing between calls. Array contents are copied into native memory rather
// than pinned, so that key and ticket bytes can be wiped before that memory
// is freed.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor {
namespace fs {

// Raises a new `className` (a JNI class path) with `message`. When the class
// cannot be found, the error of that lookup stays pending instead. The
// native must return at once afterwards.
void ThrowJavaException(JNIEnv *env, const char *className, const char *message);

// What DecodeUtf8 makes of a byte that starts no well-formed sequence, and
// what EncodeUtf8 makes of the lone surrogates U+DC80..U+DCFF.
enum class Utf8Bytes {
  kReplace,  // decode: U+FFFD; encode: refused like any lone surrogate
  kEscape,   // decode: U+DC00 + the byte; encode: that byte again
};

// UTF-16 of `len` bytes of UTF-8 text: characters beyond U+FFFF become
// surrogate pairs; a malformed, overlong or surrogate sequence becomes one
// U+FFFD (or escape, `bytes`) per offending byte. Never fails.
void DecodeUtf8(const char *text, size_t len, std::vector<uint16_t> *out,
                Utf8Bytes bytes = Utf8Bytes::kReplace);

// A Java string made from `len` bytes of UTF-8 text; malformed bytes become
// U+FFFD instead of reaching the VM. Null (with an exception pending) only
// when the VM cannot make the string.
jstring NewJavaString(JNIEnv *env, const char *text, size_t len);
jstring NewJavaString(JNIEnv *env, const char *text);

// UTF-8 of `n` UTF-16 units; false for a NUL or a lone surrogate that is
// not an escape (`bytes`) (*out is then incomplete).
bool EncodeUtf8(const uint16_t *units, size_t n, std::string *out,
                Utf8Bytes bytes = Utf8Bytes::kReplace);

// Standard UTF-8 of a Java string (a copy) and its length in bytes, to be
// given back with ReleaseString. Null for a null string, for a string
// holding a NUL or a lone surrogate (no C name can stand for it), and when
// the VM cannot give the text (its error is then cleared: the caller
// reports its own).
const char *GetString(JNIEnv *env, jstring s, int *length);
void ReleaseString(JNIEnv *env, jstring s, const char *chars);

// A copy of a Java byte array's contents in native memory (new[]), with its
// length; null for a null array and when the copy cannot be made (the VM's
// error cleared). An empty array gives a non-null pointer and size 0.
// ReleaseByteArray copies the bytes back into the array when `copyBack` is
// set, then wipes and frees the copy.
uint8_t *GetByteArrayPtrAndSize(JNIEnv *env, jbyteArray array, int *size);
uint8_t *GetByteArrayPtr(JNIEnv *env, jbyteArray array);
void ReleaseByteArray(JNIEnv *env, jbyteArray array, uint8_t *copy, int size, bool copyBack);

// The same for int arrays (not wiped: they hold ids, never secrets).
uint32_t *GetIntArrayPtrAndSize(JNIEnv *env, jintArray array, int *size);
uint32_t *GetIntArrayPtr(JNIEnv *env, jintArray array);
void ReleaseIntArray(uint32_t *copy);

// Scoped forms of the above for one native call. Not copyable.
class JavaString {
 public:
  JavaString(JNIEnv *env, jstring s) : env_(env), s_(s), chars_(GetString(env, s, &length_)) {}
  ~JavaString() { ReleaseString(env_, s_, chars_); }
  JavaString(const JavaString &) = delete;
  JavaString &operator=(const JavaString &) = delete;
  bool isNull() const { return s_ == nullptr; }
  const char *get() const { return chars_; }
  int length() const { return length_; }

 private:
  JNIEnv *env_;
  jstring s_;
  int length_ = 0;
  const char *chars_;
};

class JavaBytes {
 public:
  JavaBytes(JNIEnv *env, jbyteArray a) : env_(env), a_(a), data_(GetByteArrayPtrAndSize(env, a, &size_)) {}
  ~JavaBytes() { ReleaseByteArray(env_, a_, data_, size_, false); }
  JavaBytes(const JavaBytes &) = delete;
  JavaBytes &operator=(const JavaBytes &) = delete;
  bool isNull() const { return a_ == nullptr; }
  const uint8_t *data() const { return data_; }
  int size() const { return size_; }

 private:
  JNIEnv *env_;
  jbyteArray a_;
  int size_ = 0;
  uint8_t *data_;
};

class JavaInts {
 public:
  JavaInts(JNIEnv *env, jintArray a) : a_(a), data_(GetIntArrayPtrAndSize(env, a, &size_)) {}
  ~JavaInts() { ReleaseIntArray(data_); }
  JavaInts(const JavaInts &) = delete;
  JavaInts &operator=(const JavaInts &) = delete;
  bool isNull() const { return a_ == nullptr; }
  const uint32_t *data() const { return data_; }
  int size() const { return size_; }

 private:
  jintArray a_;
  int size_ = 0;
  uint32_t *data_;
};

// A new Java byte array holding `len` bytes; null (with the VM's error
// pending) when it cannot be made.
jbyteArray NewJavaBytes(JNIEnv *env, const uint8_t *data, int len);

}  // namespace fs
}  // namespace quor
