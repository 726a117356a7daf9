// JNI natives of com.quor.security.JNISecurity for server keys and tickets:
// install and fetch them, load ticket and key files, make, renew and open
// tickets. Records cross as serialized bytes; every copy of key or ticket
// material made here is wiped before its memory is freed, and none of it is
// ever traced or put into a message.
#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "baseutils/src/cc/jni_securityerr.h"
#include "baseutils/src/cc/jniutil.h"
#include "baseutils/src/cc/securitybridge.h"
#include "fs/common/export.h"
#include "fs/common/secretwipe.h"
#include "fs/common/security.h"
#include "fs/common/securityglobals.h"

namespace quor {
namespace fs {
namespace {

// The instance is shared by the natives here, and none of them owns or frees the pointer.
Security *Sec() { return Security::GetSecurityInstance(); }

// Reports `err` to the holder; the native then returns null.
jbyteArray Err(JNIEnv *env, jobject errobj, int err) {
  SetMutableInt(env, errobj, err);
  return nullptr;
}

// A new Java array holding the serialized record, or err 14 when it does not
// serialize. The native-side copy of the bytes is wiped.
jbyteArray SerializedToJava(JNIEnv *env, jobject errobj, const ::google::protobuf::MessageLite &msg) {
  WipedString bytes;
  // Two failures share one code: a message that does not serialize, and one longer than an int can
  // count. The second test has to precede the narrowing to int on the next line.
  if (!msg.SerializeToString(bytes.get()) || bytes->size() > size_t(INT32_MAX)) return Err(env, errobj, EFAULT);
  return NewJavaBytes(env, reinterpret_cast<const uint8_t *>(bytes->data()), int(bytes->size()));
}

// Parses a TicketAndKey from Java bytes: 0, 22 for a null array, 74 when the
// bytes are no such record.
int ParseTicketAndKey(JNIEnv *env, jbyteArray array, TicketAndKey *out) {
  JavaBytes bytes(env, array);
  // A null data() covers a null array as well as one whose bytes could not be read, so both give
  // the same code.
  if (!bytes.data()) return kBridgeEINVAL;
  // A failed parse can leave the record partly filled, so callers must return on a nonzero result
  // without using it.
  if (!out->ParseFromArray(bytes.data(), bytes.size())) return kBridgeEBADMSG;
  return 0;
}

// The Java group ids and user name of a ticket to make; false when a given
// array or string could not be read.
struct TicketOwner {
  // Holds both conversions together, and the pointers from name.get() and gids.data() belong to
  // these members. The owner must therefore outlive the call that makes the ticket.
  TicketOwner(JNIEnv *env, jstring userName, jintArray gidArray) : name(env, userName), gids(env, gidArray) {}
  // Null is allowed for either argument and is told apart from a failed read. A null user name
  // with a readable group array is usable, but a name that is not null and has no characters is
  // refused. Without this test, a failed read would look like a name that was left out.
  bool usable() const { return (name.isNull() || name.get()) && (gids.isNull() || gids.data()); }
  JavaString name;
  JavaInts gids;
};

}  // namespace
}  // namespace fs
}  // namespace quor

using namespace quor::fs;

extern "C" {

// The int natives for installing keys and tickets return the error code directly and take no
// holder. The key type is checked first, because the cast to ServerKeyType below accepts any int.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_security_JNISecurity_SetTicketAndKeyInternal(JNIEnv *env, jclass,
                                                                                            jint keyType,
                                                                                            jstring cluster,
                                                                                            jbyteArray ticket) {
  if (!ValidBridgeKeyType(keyType)) return kBridgeEINVAL;
  TicketAndKeyPtr tk(new TicketAndKey);
  int err = ParseTicketAndKey(env, ticket, tk.get());
  if (err != 0) return err;
  JavaString name(env, cluster);
  // A null cluster is let through and reaches the security instance as a null name; only a name
  // that was given but could not be read is an error.
  if (!name.isNull() && !name.get()) return kBridgeEINVAL;
  return Sec()->SetTicketAndKey(ServerKeyType(keyType), name.get(), tk.get());
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_security_JNISecurity_SetTicketAndKeyFileInternal(JNIEnv *env,
                                                                                                jclass,
                                                                                                jstring file) {
  JavaString path(env, file);
  if (!path.get()) return kBridgeEINVAL;
  // This native takes the mutex itself, because the function called next is the variant that
  // expects the lock to be held already. The path is converted before locking, so no JNI string
  // work is done under the mutex.
  std::lock_guard<std::mutex> lock(security_mtx);
  return Sec()->SetTicketAndKeyFileLockTaken(path.get());
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_security_JNISecurity_SetKeyInternal(JNIEnv *env, jclass,
                                                                                   jint keyType,
                                                                                   jbyteArray keyArray) {
  if (!ValidBridgeKeyType(keyType)) return kBridgeEINVAL;
  JavaBytes bytes(env, keyArray);
  if (!bytes.data()) return kBridgeEINVAL;
  KeyPtr key(new Key);
  // The protobuf setter copies the bytes, so key material now exists in both bytes and key. Both
  // are local and go away when the native returns.
  key->set_key(bytes.data(), size_t(bytes.size()));
  return Sec()->SetKey(ServerKeyType(keyType), key.get());
}

// Only the path crosses from Java here. A null path and an unreadable one are both refused, since
// there is no default to fall back on.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_security_JNISecurity_SetKeyFileInternal(JNIEnv *env, jclass,
                                                                                       jint keyType, jstring file) {
  if (!ValidBridgeKeyType(keyType)) return kBridgeEINVAL;
  JavaString path(env, file);
  if (!path.get()) return kBridgeEINVAL;
  return Sec()->SetKeyFile(ServerKeyType(keyType), path.get());
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_GetKeyInternal(JNIEnv *env, jclass,
                                                                                         jint keyType,
                                                                                         jobject errobj) {
  if (!ValidBridgeKeyType(keyType)) return Err(env, errobj, kBridgeEINVAL);
  KeyPtr key(new Key);
  int err = Sec()->GetKey(ServerKeyType(keyType), key.get());
  if (err != 0) return Err(env, errobj, err);
  // This refers to storage inside the Key record rather than to a copy, so key must stay alive
  // until the Java array has been filled.
  const std::string &bytes = key->key();
  // Guards the narrowing to int below; a larger size would turn into a wrong or negative length.
  if (bytes.size() > size_t(INT32_MAX)) return Err(env, errobj, kBridgeEINVAL);
  return NewJavaBytes(env, reinterpret_cast<const uint8_t *>(bytes.data()), int(bytes.size()));
}

// As in SetTicketAndKeyInternal, the cluster name may be null but must be readable when given. The
// record is fetched into a local and serialized only after a result of 0.
QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_GetTicketAndKeyForClusterInternal(
    JNIEnv *env, jclass, jint keyType, jstring cluster, jobject errobj) {
  if (!ValidBridgeKeyType(keyType)) return Err(env, errobj, kBridgeEINVAL);
  JavaString name(env, cluster);
  if (!name.isNull() && !name.get()) return Err(env, errobj, kBridgeEINVAL);
  TicketAndKeyPtr tk(new TicketAndKey);
  int err = Sec()->GetTicketAndKeyForCluster(ServerKeyType(keyType), name.get(), tk.get());
  if (err != 0) return Err(env, errobj, err);
  return SerializedToJava(env, errobj, *tk);
}

// Takes no key type. The bytes go to the security instance as they came, without being parsed
// here, and the result is a serialized Ticket rather than a TicketAndKey.
QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_DecryptTicketInternal(JNIEnv *env, jclass,
                                                                                                jbyteArray sealed,
                                                                                                jobject errobj) {
  JavaBytes bytes(env, sealed);
  if (!bytes.data()) return Err(env, errobj, kBridgeEINVAL);
  TicketPtr ticket(new Ticket);
  int err = Sec()->DecryptTicketAwait(bytes.data(), bytes.size(), ticket.get());
  if (err != 0) return Err(env, errobj, err);
  return SerializedToJava(env, errobj, *ticket);
}

// Works with two records: the parsed input and a separate output, of which only the output is sent
// back. A parse error and a renewal error both reach the holder through the same variable.
QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_RenewTicketAndKeyInternal(
    JNIEnv *env, jclass, jint keyType, jbyteArray ticket, jlong expiryTime, jobject errobj) {
  if (!ValidBridgeKeyType(keyType)) return Err(env, errobj, kBridgeEINVAL);
  TicketAndKeyPtr in(new TicketAndKey);
  int err = ParseTicketAndKey(env, ticket, in.get());
  if (err != 0) return Err(env, errobj, err);
  TicketAndKeyPtr out(new TicketAndKey);
  // The time is reinterpreted as unsigned, so a negative value from Java becomes a very large one:
  // -1 arrives as 18446744073709551615.
  err = Sec()->RenewTicketAndKey(ServerKeyType(keyType), in.get(), uint64_t(expiryTime), out.get());
  if (err != 0) return Err(env, errobj, err);
  return SerializedToJava(env, errobj, *out);
}

// Makes a ticket with a key supplied by the caller, through a static function, so the shared
// instance is not asked for here. GenerateTicketAndKeyInternal is the counterpart that takes no
// key and goes through the instance.
QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_GenerateTicketAndKeyUsingServerKeyInternal(
    JNIEnv *env, jclass, jint keyType, jbyteArray keyArray, jstring userName, jint uid, jintArray gidArray,
    jlong expiryTime, jlong maxRenewableTimeSec, jboolean isExternal, jobject errobj) {
  if (!ValidBridgeKeyType(keyType)) return Err(env, errobj, kBridgeEINVAL);
  JavaBytes key(env, keyArray);
  if (!key.data()) return Err(env, errobj, kBridgeEINVAL);
  TicketOwner owner(env, userName, gidArray);
  if (!owner.usable()) return Err(env, errobj, kBridgeEINVAL);
  TicketAndKeyPtr out(new TicketAndKey);
  // Name and group ids travel as pointer and length pairs into key and owner, which stay alive
  // until the function ends. The uid keeps its bits when made unsigned, so -2 in Java arrives as
  // 4294967294.
  int err = Security::GenerateTicketAndKeyUsingServerKey(
      ServerKeyType(keyType), key.data(), uint32_t(key.size()), owner.name.get(), uint32_t(owner.name.length()),
      uint32_t(uid), owner.gids.data(), uint32_t(owner.gids.size()), uint64_t(expiryTime),
      uint64_t(maxRenewableTimeSec), isExternal == JNI_TRUE, out.get());
  if (err != 0) return Err(env, errobj, err);
  return SerializedToJava(env, errobj, *out);
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_GenerateTicketAndKeyInternal(
    JNIEnv *env, jclass, jint keyType, jstring userName, jint uid, jintArray gidArray, jlong expiryTime,
    jlong maxRenewableTimeSec, jboolean isExternal, jobject errobj) {
  if (!ValidBridgeKeyType(keyType)) return Err(env, errobj, kBridgeEINVAL);
  TicketOwner owner(env, userName, gidArray);
  // Has to stay ahead of the call below, which would otherwise receive null pointers for arguments
  // that Java did supply.
  if (!owner.usable()) return Err(env, errobj, kBridgeEINVAL);
  TicketAndKeyPtr out(new TicketAndKey);
  int err = Sec()->GenerateTicketAndKey(ServerKeyType(keyType), owner.name.get(), uint32_t(owner.name.length()),
                                        uint32_t(uid), owner.gids.data(), uint32_t(owner.gids.size()),
                                        uint64_t(expiryTime), uint64_t(maxRenewableTimeSec), isExternal == JNI_TRUE,
                                        out.get());
  // The output record is sent to Java only on success; after an error it is dropped together with
  // anything already written to it.
  if (err != 0) return Err(env, errobj, err);
  return SerializedToJava(env, errobj, *out);
}

}  // extern "C"
