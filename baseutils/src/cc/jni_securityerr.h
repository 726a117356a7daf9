// The Java security bridge's error holder, com.quor.security.JNISecurity$MutableErr:
// the global class reference that the JNI class cache takes and drops, and
// the call that hands an error code to a holder object.
//
// Threading: any Java thread. The class reference is taken and dropped under
// a mutex of this unit; the holder's method id is looked up once and kept.
#pragma once

#include <jni.h>

namespace quor {
namespace fs {

// Takes the global reference to the holder class when it is not held yet.
// 0 when it is held, 1 when the class cannot be found or referenced (traced;
// the class lookup's error is cleared).
int SecurityCacheAndRefClasses(JNIEnv *env);

// Drops the reference when held.
void SecurityUnRefClasses(JNIEnv *env);

// Calls the holder's SetValue(int) with `value`. A null holder gets nothing.
// A holder without SetValue "(I)V" is traced at ERROR and gets nothing; any
// exception that SetValue itself raises stays pending for the caller.
void SetMutableInt(JNIEnv *env, jobject errobj, int value);

}  // namespace fs
}  // namespace quor
