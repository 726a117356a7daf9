// JNI natives of com.quor.security.JNISecurity for the per-cluster security
// options, the user ticket file's location, the user blacklist and the
// server key. Argument errors raise java.lang.IllegalArgumentException and
// leave the security state untouched.
#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "baseutils/src/cc/jniutil.h"
#include "baseutils/src/cc/securityhelper.h"
#include "baseutils/src/cc/securitybridge.h"
#include "fs/common/export.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcbinding.h"

namespace quor {
namespace fs {
namespace {

// Size in bytes of the stack buffers that receive option values; it is passed along with the
// buffer so that the getter knows its room.
constexpr int kOptionBufSize = 4096;

// Fetches the options through the security instance on each call, so nothing here keeps its own
// pointer to them. The caller does not own the result.
QuorClusterOptions *Options() { return Security::GetSecurityInstance()->GetClusterOptions(); }

// The getters' common test: false (with the exception raised) for a null
// argument or when the options are not marked parsed yet.
bool OptionArgsUsable(JNIEnv *env, bool anyNull, const char *nullMessage, const char *notParsedMessage) {
  // The null test comes first, so a null argument is reported as such even when parsing is also
  // unfinished, and only one exception is raised. After false, the native must return at once: the
  // exception is pending, and Java sees that instead of the returned value.
  if (anyNull) {
    ThrowIllegalArgument(env, nullMessage);
    return false;
  }
  if (!Options()->IsParsingDone()) {
    ThrowIllegalArgument(env, notParsedMessage);
    return false;
  }
  return true;
}

// A string the VM could not hand over counts as a failed call: false with
// IllegalArgumentException raised.
bool Readable(JNIEnv *env, const JavaString &s, const char *message) {
  // Callers rule out a null Java string first, so a null get() here means that the characters
  // could not be obtained. The message is the caller's null-argument text, so both cases look
  // alike in Java.
  if (s.get()) return true;
  ThrowIllegalArgument(env, message);
  return false;
}

}  // namespace
}  // namespace fs
}  // namespace quor

using namespace quor::fs;

extern "C" {

// The instance pointer is dropped because only the effect of asking for it is wanted. The result
// is 0 in every case that returns.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_security_JNISecurity_Initialize(JNIEnv *, jclass) {
  Security::GetSecurityInstance();
  return 0;
}

// The option getters that go through OptionArgsUsable raise an exception until the options report
// parsing as done. Code that loads options should therefore make its SetClusterOption calls first
// and this call last.
QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_security_JNISecurity_SetParsingDone(JNIEnv *, jclass) {
  Security::GetSecurityInstance()->SetParsingDone();
}

// Can be called at any stage and raises nothing itself, so Java can use it to test whether the
// getters are ready.
QUOR_EXPORT JNIEXPORT jboolean JNICALL Java_com_quor_security_JNISecurity_IsParsingDone(JNIEnv *, jclass) {
  return Options()->IsParsingDone() ? JNI_TRUE : JNI_FALSE;
}

// Follows the pattern of the per-cluster getters: test the arguments and the parsing state,
// convert the name, then ask the options. JNI_FALSE is also returned on the failing paths, but
// there an exception is pending, so Java does not take it for an answer.
QUOR_EXPORT JNIEXPORT jboolean JNICALL Java_com_quor_security_JNISecurity_IsSecurityEnabled(JNIEnv *env, jclass,
                                                                                          jstring cluster) {
  static const char kNull[] = "JNISecurity_IsSecurityEnabled: NULL cluster name argument";
  if (!OptionArgsUsable(env, !cluster, kNull, "JNISecurity_IsSecurityEnabled: called before Parsing Done")) {
    return JNI_FALSE;
  }
  JavaString name(env, cluster);
  if (!Readable(env, name, kNull)) return JNI_FALSE;
  return Options()->IsSecurityEnabled(name.get()) ? JNI_TRUE : JNI_FALSE;
}

QUOR_EXPORT JNIEXPORT jboolean JNICALL Java_com_quor_security_JNISecurity_IsKerberosEnabled(JNIEnv *env, jclass,
                                                                                          jstring cluster) {
  static const char kNull[] = "JNISecurity_IsKerberosEnabled: NULL cluster name argument";
  if (!OptionArgsUsable(env, !cluster, kNull, "JNISecurity_IsKerberosEnabled: called before Parsing Done")) {
    return JNI_FALSE;
  }
  JavaString name(env, cluster);
  if (!Readable(env, name, kNull)) return JNI_FALSE;
  return Options()->IsUseKerberoseEnabled(name.get()) ? JNI_TRUE : JNI_FALSE;
}

QUOR_EXPORT JNIEXPORT jboolean JNICALL Java_com_quor_security_JNISecurity_IsReplayDetectionDisabled(
    JNIEnv *env, jclass, jstring cluster) {
  static const char kNull[] = "JNISecurity_IsReplayDetectionDisabled: NULL cluster name argument";
  if (!OptionArgsUsable(env, !cluster, kNull,
                        "JNISecurity_IsReplayDetectionDisabled: called before Parsing Done")) {
    return JNI_FALSE;
  }
  JavaString name(env, cluster);
  if (!Readable(env, name, kNull)) return JNI_FALSE;
  return Options()->IsReplayDetectionDisabled(name.get()) ? JNI_TRUE : JNI_FALSE;
}

// On the argument errors -1 is only a filler beside the pending exception. Otherwise the lookup's
// own result is passed on unchanged.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_security_JNISecurity_GetCldbHttpsPort(JNIEnv *env, jclass,
                                                                                     jstring cluster) {
  static const char kNull[] = "JNISecurity_GetCldbHttpsPort: NULL cluster name argument";
  if (!OptionArgsUsable(env, !cluster, kNull, "JNISecurity_GetCldbHttpsPort: called before Parsing Done")) {
    return -1;
  }
  JavaString name(env, cluster);
  if (!Readable(env, name, kNull)) return -1;
  return Options()->GetCldbHttpsPort(name.get());
}

QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_security_JNISecurity_GetCldbPrincipal(JNIEnv *env, jclass,
                                                                                        jstring cluster) {
  static const char kNull[] = "JNISecurity_GetCldbPrincipal: NULL cluster name argument";
  if (!OptionArgsUsable(env, !cluster, kNull, "JNISecurity_GetCldbPrincipal: called before Parsing Done")) {
    return nullptr;
  }
  JavaString name(env, cluster);
  if (!Readable(env, name, kNull)) return nullptr;
  char value[kOptionBufSize];
  // A lookup that fails gives a plain null with no exception, unlike a bad argument. Java callers
  // must handle both. The buffer is read only after a result of 0, since it starts out
  // uninitialised.
  if (Options()->GetCldbPrincipal(name.get(), value, int(sizeof value)) != 0) return nullptr;
  return NewJavaString(env, value);
}

QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_security_JNISecurity_GetClusterOption(JNIEnv *env, jclass,
                                                                                        jstring cluster,
                                                                                        jstring key) {
  static const char kNull[] = "JNISecurity_GetClusterOption: NULL cluster name argument";
  // A null key is reported with the same message as a null cluster, because both tests are folded
  // into one flag.
  if (!OptionArgsUsable(env, !cluster || !key, kNull, "JNISecurity_GetClusterOption: called before Parsing Done")) {
    return nullptr;
  }
  JavaString name(env, cluster);
  JavaString option(env, key);
  // The || stops at the first string that cannot be read, so at most one exception is raised by
  // this line.
  if (!Readable(env, name, kNull) || !Readable(env, option, kNull)) return nullptr;
  char value[kOptionBufSize];
  if (Options()->GetClusterOption(name.get(), option.get(), value, int(sizeof value)) != 0) return nullptr;
  return NewJavaString(env, value);
}

// Does not test the parsing state, unlike the getters, because options have to be settable before
// parsing is marked done. A result of -1 with an exception pending is an argument error; otherwise
// the code comes straight from the security instance.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_security_JNISecurity_SetClusterOption(JNIEnv *env, jclass,
                                                                                     jstring cluster, jstring key,
                                                                                     jstring value) {
  static const char kNull[] = "JNISecurity_SetClusterOption: NULL cluster name argument";
  if (!cluster || !key || !value) {
    ThrowIllegalArgument(env, kNull);
    return -1;
  }
  JavaString name(env, cluster);
  JavaString option(env, key);
  JavaString text(env, value);
  if (!Readable(env, name, kNull) || !Readable(env, option, kNull) || !Readable(env, text, kNull)) return -1;
  return Security::GetSecurityInstance()->SetClusterOption(name.get(), option.get(), text.get());
}

QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_security_JNISecurity_GetUserTicketAndKeyFileLocation(JNIEnv *env,
                                                                                                       jclass) {
  uint8_t path[Security::kUserTicketPathMax];
  // The path is written as bytes into a stack buffer of the size the security class declares for
  // it. Any nonzero result becomes null without an exception.
  if (Security::GetSecurityInstance()->GetUserTicketAndKeyFileLocation(path, int(sizeof path)) != 0) {
    return nullptr;
  }
  return NewJavaString(env, reinterpret_cast<const char *>(path));
}

// The two arrays are parallel: entry i of the times belongs to entry i of the user ids. Everything
// is checked and copied before the RPC layer is called, so a bad argument changes nothing in the
// blacklist.
QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_security_JNISecurity_BlacklistAndCloseConnections(
    JNIEnv *env, jclass, jintArray uids, jlongArray blacklistTimes, jboolean reinitBlacklist) {
  // A null array counts as length 0, so null and empty share one error and GetArrayLength is never
  // called on null.
  jsize numUids = uids ? env->GetArrayLength(uids) : 0;
  if (numUids <= 0) {
    ThrowIllegalArgument(env, "JNISecurity_BlacklistAndCloseConnections: No user ids to be blacklisted.");
    return;
  }
  jsize numTimes = blacklistTimes ? env->GetArrayLength(blacklistTimes) : 0;
  if (numTimes <= 0) {
    ThrowIllegalArgument(env, "JNISecurity_BlacklistAndCloseConnections: No blacklisting times specified.");
    return;
  }
  // Both vectors and both copies below use numUids, so unequal arrays must stop here. With 3 ids
  // and 2 times, the copy of the times would ask for an entry that does not exist.
  if (numUids != numTimes) {
    ThrowIllegalArgument(env,
                         "JNISecurity_BlacklistAndCloseConnections: Number of user ids does not equal number of "
                         "blacklist times passed");
    return;
  }
  std::vector<uint32_t> ids(static_cast<size_t>(numUids));
  std::vector<uint64_t> times(static_cast<size_t>(numUids));
  static_assert(sizeof(jint) == sizeof(uint32_t) && sizeof(jlong) == sizeof(uint64_t), "JNI widths");
  // Java has no unsigned int, so the bits are copied as they are and read as unsigned: an id of -1
  // in Java arrives as 4294967295. The assertion above guarantees that the element widths match.
  env->GetIntArrayRegion(uids, 0, numUids, reinterpret_cast<jint *>(ids.data()));
  env->GetLongArrayRegion(blacklistTimes, 0, numUids, reinterpret_cast<jlong *>(times.data()));
  // A failed region copy leaves a Java exception pending and the vectors incomplete, so the
  // blacklist must not be touched.
  if (env->ExceptionCheck()) return;
  RpcBinding::BlacklistUsersAndCloseConnections(ids.data(), times.data(), int(numUids), reinitBlacklist == JNI_TRUE);
}

// Takes ids alone, without times. As above, null and empty arrays are the same error, and the ids
// are passed on only after the copy has succeeded.
QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_security_JNISecurity_RemoveFromBlacklist(JNIEnv *env, jclass,
                                                                                        jintArray uids) {
  jsize numUids = uids ? env->GetArrayLength(uids) : 0;
  if (numUids <= 0) {
    ThrowIllegalArgument(env, "JNISecurity_RemoveFromBlacklist: No user ids to be removed from the blacklist.");
    return;
  }
  std::vector<uint32_t> ids(static_cast<size_t>(numUids));
  env->GetIntArrayRegion(uids, 0, numUids, reinterpret_cast<jint *>(ids.data()));
  if (env->ExceptionCheck()) return;
  RpcBinding::RemoveFromBlacklist(ids.data(), int(numUids));
}

// Fails in two ways: missing arguments give -1 with an exception pending, while later failures
// give a positive errno value and raise nothing from here.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_security_JNISecurity_PopulateServerKeyAndTicket(JNIEnv *env, jclass,
                                                                                               jlongArray bindings,
                                                                                               jstring cluster) {
  if (!cluster) {
    ThrowIllegalArgument(env, "JNISecurity_PopulateServerKeyAndTicket: NULL cluster name argument");
    return -1;
  }
  jsize count = bindings ? env->GetArrayLength(bindings) : 0;
  if (count <= 0) {
    ThrowIllegalArgument(env, "JNISecurity_PopulateServerKeyAndTicket: No Bindings passed in argument");
    return -1;
  }
  std::vector<jlong> handles(static_cast<size_t>(count));
  env->GetLongArrayRegion(bindings, 0, count, handles.data());
  if (env->ExceptionCheck()) return -1;
  std::vector<quor::fs::RpcBinding *> bs;
  // Each Java long carries a native pointer. Only zero can be recognised as bad, so the caller
  // must pass handles of bindings that are still alive and keep them alive until the call returns.
  // One zero among them refuses the whole list before any binding is used.
  for (jlong h : handles) {
    if (h == 0) return EINVAL;  // not a binding the RPC bridge made
    bs.push_back(reinterpret_cast<quor::fs::RpcBinding *>(static_cast<intptr_t>(h)));
  }
  int nameLen = 0;
  // The name is acquired last, after all other checks, so none of the early returns above has to
  // release it.
  const char *name = quor::fs::GetString(env, cluster, &nameLen);
  if (!name) return ENOMEM;
  int rc = quor::fs::SecurityHelper::PopulateQuorServerKeyAwait(bs.data(), int(bs.size()), name);
  // Must follow the helper call, which reads the name, and runs whether that call succeeded or
  // not. The result is held in rc for this reason.
  quor::fs::ReleaseString(env, cluster, name);
  return rc;
}

}  // extern "C"
