// Helpers shared by the Java table record adapters: key copies and the
// filter of a get or scan, read from a byte-array field of a Java record.
// Threading: the calling thread's env only.
#pragma once

#include <jni.h>

#include "fs/proto/protowrap.h"
#include "fs/server/db/stringref.h"

namespace quor {
namespace fs {

// Copies the byte-array field into a new[] buffer with one NUL behind the
// bytes; a null array gives an empty key. The caller frees it with
// jniReleaseKey (the StringRef form: delete[] key->data()).
void jniGetKey(JNIEnv *env, jobject obj, jfieldID field, StringRef *key);
StringRef *jniGetKey(JNIEnv *env, jobject obj, jfieldID field);
void jniReleaseKey(StringRef *key);
// A new FilterMsg parsed from the byte-array field (empty for a null or
// empty array), or null when the bytes do not parse. The caller deletes it.
FilterMsg *jniGetFilterMsg(JNIEnv *env, jobject obj, jfieldID field);

}  // namespace fs
}  // namespace quor
