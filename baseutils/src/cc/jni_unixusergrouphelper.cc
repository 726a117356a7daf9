// JNI natives of com.quor.security.UnixUserGroupHelper. They keep no client
// and trace nothing; every failure raises java.lang.SecurityException with a
// fixed message and the native returns its failure value at once.
#include <jni.h>

#include <string>
#include <vector>

#include "baseutils/src/cc/jniutil.h"
#include "baseutils/src/cc/unixusergroup.h"
#include "fs/common/export.h"

namespace quor {
namespace fs {
namespace {

// The exception only becomes pending and control comes back here, so callers still have to return
// by themselves.
void throwSecurityException(JNIEnv *env, const char *message) {
  ThrowJavaException(env, "java/lang/SecurityException", message);
}

// Reads the Java name and looks it up: 0 with uid and gid filled (each only
// when asked for), -1 when the string cannot be read, -2 when the name is
// unknown or the lookup fails.
int getUserId(JNIEnv *env, jstring user, uid_t *uid, gid_t *gid) {
  // A null reference, an embedded NUL and a lone surrogate all leave get() null, so all three come
  // back as -1. The copy lives until the return, after the lookup has used it.
  JavaString name(env, user);
  if (!name.get()) return -1;
  return LookupUser(name.get(), uid, gid) == 0 ? 0 : -2;
}

}  // namespace
}  // namespace fs
}  // namespace quor

using namespace quor::fs;

extern "C" {

QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_security_UnixUserGroupHelper_getUsername(JNIEnv *env, jobject,
                                                                                           jint uid) {
  std::string name;
  // Java has no unsigned int, so the cast keeps the 32 bits: a jint of -2 looks up uid 4294967294.
  if (LookupUserName(uid_t(uint32_t(uid)), &name) != 0) {
    throwSecurityException(env, "Unknown uid");
    return nullptr;
  }
  return NewJavaString(env, name.data(), name.size());
}

QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_security_UnixUserGroupHelper_getGroupname(JNIEnv *env, jobject,
                                                                                            jint gid) {
  std::string name;
  if (LookupGroupName(gid_t(uint32_t(gid)), &name) != 0) {
    throwSecurityException(env, "Unknown gid");
    return nullptr;
  }
  return NewJavaString(env, name.data(), name.size());
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_security_UnixUserGroupHelper_getUserId(JNIEnv *env, jobject,
                                                                                      jstring user) {
  uid_t uid = 0;
  int r = getUserId(env, user, &uid, nullptr);
  if (r == -1) {
    throwSecurityException(env, "Missing username");
    return -1;
  }
  if (r != 0) {
    throwSecurityException(env, "Unknown username");
    return -1;
  }
  // A uid above 2147483647 comes back negative, and 4294967295 equals the failure value -1; only
  // the pending exception tells a failure apart.
  return jint(uid);
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_security_UnixUserGroupHelper_getGroupId(JNIEnv *env, jobject,
                                                                                       jstring group) {
  gid_t gid = 0;
  int r;
  {
    JavaString name(env, group);
    if (!name.get()) {
      // The early return destroys name while the exception is pending, which JNI permits because
      // ReleaseString makes no JNI call.
      throwSecurityException(env, "Missing groupname");
      return -1;
    }
    r = LookupGroupId(name.get(), &gid);
  }
  if (r != 0) {
    throwSecurityException(env, "Unknown groupname");
    return -1;
  }
  return jint(gid);
}

QUOR_EXPORT JNIEXPORT jintArray JNICALL Java_com_quor_security_UnixUserGroupHelper_getGroups(JNIEnv *env, jobject,
                                                                                           jstring user) {
  std::vector<gid_t> groups;
  bool found;
  {
    JavaString name(env, user);
    if (!name.get()) {
      throwSecurityException(env, "Missing username");
      return nullptr;
    }
    gid_t gid = 0;
    // The first lookup supplies the primary gid that the group lookup takes as input, so the order
    // matters, and && skips the second call after a failure. Either failure is reported as an
    // unknown username.
    found = LookupUser(name.get(), nullptr, &gid) == 0 && LookupUserGroups(name.get(), gid, &groups) == 0;
  }
  if (!found) {
    throwSecurityException(env, "Unknown username");
    return nullptr;
  }
  // An empty group list gives an empty array, not null.
  jintArray out = env->NewIntArray(jsize(groups.size()));
  // The VM's own error is pending here, so no SecurityException is raised over it.
  if (!out) return nullptr;
  // SetIntArrayRegion needs jint elements; the range constructor converts each gid, and large ones
  // turn negative as in getGroupId.
  std::vector<jint> ids(groups.begin(), groups.end());
  env->SetIntArrayRegion(out, 0, jsize(ids.size()), ids.data());
  return out;
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_security_UnixUserGroupHelper_setUID(JNIEnv *env, jobject,
                                                                                   jstring user) {
  SetUserResult r;
  {
    JavaString name(env, user);
    if (!name.get()) {
      throwSecurityException(env, "Missing username");
      return;
    }
    r = SetProcessUser(name.get(), SystemIdentityOps());
  }
  // Only an unknown name gets its own message; every other result than kSetUserDone shares one.
  if (r == kSetUserUnknown) {
    throwSecurityException(env, "Unknown username");
  } else if (r != kSetUserDone) {
    throwSecurityException(env, "Cannot setuid for the process");
  }
}

QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_security_UnixUserGroupHelper_getLoggedinUsername(JNIEnv *env,
                                                                                                   jobject) {
  std::string name = LoggedinUsername();
  return NewJavaString(env, name.data(), name.size());
}

}  // extern "C"
