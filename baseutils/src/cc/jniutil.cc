/*
 * Moves strings and arrays between the Java VM and native memory and converts between UTF-8 and
 * UTF-16. Text going to Java passes through DecodeUtf8 and then NewString; text coming from Java
 * is copied as UTF-16 units, encoded by EncodeUtf8 and returned in a new[] buffer that
 * ReleaseString frees. The array getters likewise return new[] copies, which must go back through
 * the matching release function. Getters clear the VM's error and return null, while functions
 * that create Java objects leave it pending.
 */
#include "baseutils/src/cc/jniutil.h"

#include <cstring>
#include <new>

#include "fs/common/secretwipe.h"

namespace quor {
namespace fs {

void ThrowJavaException(JNIEnv *env, const char *className, const char *message) {
  jclass cls = env->FindClass(className);
  if (!cls) return;  // the lookup's NoClassDefFoundError stays pending
  env->ThrowNew(cls, message);
  env->DeleteLocalRef(cls);
}

void DecodeUtf8(const char *text, size_t len, std::vector<uint16_t> *out, Utf8Bytes bytes) {
  const bool escape = bytes == Utf8Bytes::kEscape;
  out->clear();
  // Each byte yields at most one unit (four bytes make two), so the vector never has to grow.
  out->reserve(len);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0;
  while (i < len) {
    unsigned c = p[i];
    if (c < 0x80) {
      out->push_back(uint16_t(c));
      ++i;
      continue;
    }
    // need stays 0 for a stray continuation byte or a lead byte of 0xF8 and above, which marks it
    // malformed; min is the smallest code point that needs the chosen length.
    size_t need = 0;
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3, cp = c & 0x07, min = 0x10000;
    }
    bool ok = need > 0 && i + need < len;  // the continuation bytes are all there
    for (size_t k = 1; ok && k <= need; ++k) {
      unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    // min catches overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to 0xD800 and
    // fails as a surrogate.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out->push_back(escape ? uint16_t(0xDC00 + c) : uint16_t(0xFFFD));
      // Only the lead byte is consumed, so the following bytes are examined afresh: E2 82 41 gives
      // two replacements and then 'A'.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600; its top ten bits 0x3D give 0xD83D and its low ten bits 0x200 give
      // 0xDE00.
      cp -= 0x10000;
      out->push_back(uint16_t(0xD800 + (cp >> 10)));
      out->push_back(uint16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(uint16_t(cp));
    }
    i += need + 1;
  }
}

jstring NewJavaString(JNIEnv *env, const char *text, size_t len) {
  std::vector<uint16_t> utf16;
  DecodeUtf8(text, len, &utf16);
  // jsize is a signed 32-bit count, so longer text is cut rather than wrapping to a negative
  // length.
  if (utf16.size() > size_t(INT32_MAX)) utf16.resize(size_t(INT32_MAX));
  static_assert(sizeof(jchar) == sizeof(uint16_t), "jchar is 16 bits");
  return env->NewString(reinterpret_cast<const jchar *>(utf16.data()), jsize(utf16.size()));
}

jstring NewJavaString(JNIEnv *env, const char *text) { return NewJavaString(env, text, strlen(text)); }

bool EncodeUtf8(const uint16_t *units, size_t n, std::string *out, Utf8Bytes bytes) {
  const bool escape = bytes == Utf8Bytes::kEscape;
  out->clear();
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = units[i];
    // An embedded NUL would end the C string early and make it name something else.
    if (cp == 0) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= n || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra increment below skips
      // the low half just used.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(units[i + 1]) - 0xDC00);
      ++i;
    } else if (escape && cp >= 0xDC80 && cp <= 0xDCFF) {
      out->push_back(char(cp - 0xDC00));  // an escaped byte
      continue;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xC0 | (cp >> 6)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(char(0xE0 | (cp >> 12)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(char(0xF0 | (cp >> 18)));
      out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

const char *GetString(JNIEnv *env, jstring s, int *length) {
  *length = 0;
  if (!s) return nullptr;
  // Standard UTF-8 from the UTF-16 units, not the VM's modified form, so
  // that a name made from Java has the bytes a C caller uses for it.
  jsize n = env->GetStringLength(s);
  std::vector<uint16_t> units(size_t(n > 0 ? n : 0));
  static_assert(sizeof(jchar) == sizeof(uint16_t), "jchar is 16 bits");
  if (n > 0) env->GetStringRegion(s, 0, n, reinterpret_cast<jchar *>(units.data()));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  std::string text;
  // The default mode applies, so escape surrogates are refused here as well.
  if (!EncodeUtf8(units.data(), units.size(), &text) || text.size() > size_t(INT32_MAX)) return nullptr;
  char *copy = new (std::nothrow) char[text.size() + 1];
  if (!copy) return nullptr;
  // The extra byte carries the terminating NUL, which *length leaves out.
  memcpy(copy, text.c_str(), text.size() + 1);
  *length = int(text.size());
  return copy;
}

void ReleaseString(JNIEnv *, jstring, const char *chars) { delete[] chars; }

uint8_t *GetByteArrayPtrAndSize(JNIEnv *env, jbyteArray array, int *size) {
  *size = 0;
  if (!array) return nullptr;
  jsize n = env->GetArrayLength(array);
  if (n < 0) return nullptr;
  // One spare byte so that an empty array still has a buffer.
  uint8_t *copy = new (std::nothrow) uint8_t[size_t(n) + 1];
  if (!copy) return nullptr;
  env->GetByteArrayRegion(array, 0, n, reinterpret_cast<jbyte *>(copy));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    delete[] copy;
    return nullptr;
  }
  *size = int(n);
  return copy;
}

// The length is dropped, yet ReleaseByteArray needs it for copying back and wiping, so the caller
// must know it.
uint8_t *GetByteArrayPtr(JNIEnv *env, jbyteArray array) {
  int size = 0;
  return GetByteArrayPtrAndSize(env, array, &size);
}

void ReleaseByteArray(JNIEnv *env, jbyteArray array, uint8_t *copy, int size, bool copyBack) {
  if (!copy) return;
  if (copyBack && array && size > 0) {
    // Copying back must come before the wipe, or the array would receive the wiped bytes.
    env->SetByteArrayRegion(array, 0, size, reinterpret_cast<const jbyte *>(copy));
  }
  WipeBytes(copy, size_t(size));
  delete[] copy;
}

uint32_t *GetIntArrayPtrAndSize(JNIEnv *env, jintArray array, int *size) {
  *size = 0;
  if (!array) return nullptr;
  jsize n = env->GetArrayLength(array);
  if (n < 0) return nullptr;
  uint32_t *copy = new (std::nothrow) uint32_t[size_t(n) + 1];
  if (!copy) return nullptr;
  static_assert(sizeof(jint) == sizeof(uint32_t), "jint is 32 bits");
  env->GetIntArrayRegion(array, 0, n, reinterpret_cast<jint *>(copy));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    delete[] copy;
    return nullptr;
  }
  *size = int(n);
  return copy;
}

uint32_t *GetIntArrayPtr(JNIEnv *env, jintArray array) {
  int size = 0;
  return GetIntArrayPtrAndSize(env, array, &size);
}

void ReleaseIntArray(uint32_t *copy) { delete[] copy; }

jbyteArray NewJavaBytes(JNIEnv *env, const uint8_t *data, int len) {
  if (len < 0) len = 0;
  jbyteArray a = env->NewByteArray(len);
  if (!a) return nullptr;
  // With len 0 the data pointer is not read and may be null.
  if (len > 0) env->SetByteArrayRegion(a, 0, len, reinterpret_cast<const jbyte *>(data));
  return a;
}

}  // namespace fs
}  // namespace quor
