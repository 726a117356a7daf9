#include "baseutils/src/cc/jni_securityerr.h"

#include <mutex>

#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"
#include "fs/common/modules.h"

namespace quor {
namespace fs {
namespace {

constexpr const char *kMutableErrClassName = "com/quor/security/JNISecurity$MutableErr";
constexpr uint16_t kFileId = FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC;

std::mutex classMtx;
jclass mutableErrClass = nullptr;  // global reference, guarded by classMtx

// The class SetValue's id was first taken from (a global reference never
// dropped, so the id stays valid) and the id itself; guarded by holderMtx.
std::mutex holderMtx;
jclass holderClass = nullptr;
jmethodID setValueId = nullptr;

void TraceNoSetValue() {
  GTRACE_ERROR(kFileId, Module::JniCommon, "Could not find JNI methodid for mutableIntSerValue method");
}

}  // namespace

int SecurityCacheAndRefClasses(JNIEnv *env) {
  std::lock_guard<std::mutex> lock(classMtx);
  if (mutableErrClass) return 0;
  jclass local = env->FindClass(kMutableErrClassName);
  if (!local) {
    env->ExceptionClear();
    GTRACE_ERROR(kFileId, Module::JniCommon, "Could not find Key class %s", kMutableErrClassName);
    return 1;
  }
  mutableErrClass = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (!mutableErrClass) {
    env->ExceptionClear();
    GTRACE_ERROR(kFileId, Module::JniCommon, "Could not get global ref for class %s", kMutableErrClassName);
    return 1;
  }
  return 0;
}

void SecurityUnRefClasses(JNIEnv *env) {
  std::lock_guard<std::mutex> lock(classMtx);
  if (mutableErrClass) {
    env->DeleteGlobalRef(mutableErrClass);
    mutableErrClass = nullptr;
  }
}

void SetMutableInt(JNIEnv *env, jobject errobj, int value) {
  if (!errobj) return;
  jmethodID id = nullptr;
  {
    std::lock_guard<std::mutex> lock(holderMtx);
    if (!setValueId) {
      jclass cls = env->GetObjectClass(errobj);
      jmethodID found = cls ? env->GetMethodID(cls, "SetValue", "(I)V") : nullptr;
      if (!found) {
        env->ExceptionClear();
        if (cls) env->DeleteLocalRef(cls);
        TraceNoSetValue();
        return;
      }
      holderClass = static_cast<jclass>(env->NewGlobalRef(cls));
      env->DeleteLocalRef(cls);
      if (!holderClass) {
        env->ExceptionClear();
        TraceNoSetValue();
        return;
      }
      setValueId = found;
    }
    // The kept id is valid only for objects of the class it came from.
    if (env->IsInstanceOf(errobj, holderClass)) id = setValueId;
  }
  if (id) {
    env->CallVoidMethod(errobj, id, jint(value));
    return;
  }
  // A holder of some other class: look SetValue up on that class for this call.
  jclass cls = env->GetObjectClass(errobj);
  jmethodID other = cls ? env->GetMethodID(cls, "SetValue", "(I)V") : nullptr;
  if (cls) env->DeleteLocalRef(cls);
  if (!other) {
    env->ExceptionClear();
    TraceNoSetValue();
    return;
  }
  env->CallVoidMethod(errobj, other, jint(value));
}

}  // namespace fs
}  // namespace quor
