// JNI natives of com.quor.fs.jni.RpcNative: the raw RPC transport for Java.
// Bindings and call contexts cross into Java as long handles (the native
// addresses); messages cross as byte arrays that are never parsed here. All
// blocking work goes through the RPC thread bridge.
#include <dlfcn.h>
#include <jni.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "fs/common/export.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"

namespace quor {
namespace fs {
namespace {

constexpr int kTicketRefused = 20021;
constexpr int kTicketMissing = 20020;

RpcBinding *BindingOf(jlong handle) { return reinterpret_cast<RpcBinding *>(static_cast<intptr_t>(handle)); }
RpcCallContext *ContextOf(jlong handle) { return reinterpret_cast<RpcCallContext *>(static_cast<intptr_t>(handle)); }
jlong HandleOf(const void *p) { return static_cast<jlong>(reinterpret_cast<intptr_t>(p)); }

// A Java string as modified UTF-8 for the duration of one native call.
class JavaUtf {
 public:
  JavaUtf(JNIEnv *env, jstring s) : env_(env), s_(s), chars_(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
  ~JavaUtf() {
    if (chars_) env_->ReleaseStringUTFChars(s_, chars_);
  }
  JavaUtf(const JavaUtf &) = delete;
  JavaUtf &operator=(const JavaUtf &) = delete;
  const char *get() const { return chars_; }

 private:
  JNIEnv *env_;
  jstring s_;
  const char *chars_;
};

// ---- the RPC thread's Java environment ------------------------------------------------------

typedef jint JNICALL GetCreatedJavaVMsFunc(JavaVM **, jsize, jsize *);

// Looked up at run time so that C programs linking the library need no libjvm.
GetCreatedJavaVMsFunc *FindGetCreatedJavaVMs() {
  void *sym = dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs");
  if (!sym) {
    // A VM loaded with RTLD_LOCAL is still reachable through its own handle.
    if (void *h = dlopen("libjvm.so", RTLD_LAZY | RTLD_NOLOAD)) sym = dlsym(h, "JNI_GetCreatedJavaVMs");
  }
  return reinterpret_cast<GetCreatedJavaVMsFunc *>(sym);
}

std::atomic<JavaVM *> runningVm{nullptr};
// The RPC thread's environment: it attaches once and stays attached.
JNIEnv *rpcThreadEnv = nullptr;

// The JNIEnv of the calling thread (in practice the RPC thread), attaching it
// to the running VM on first use. Null, with the reason printed, when no VM
// can be had; the next reply tries again.
JNIEnv *ReplyThreadEnv() {
  bool onRpcThread = OnRpcThread();
  if (onRpcThread && rpcThreadEnv) return rpcThreadEnv;
  JavaVM *vm = runningVm.load();
  if (!vm) {
    jsize n = 0;
    GetCreatedJavaVMsFunc *get = FindGetCreatedJavaVMs();
    jint err = get ? get(&vm, 1, &n) : JNI_ERR;
    if (err != JNI_OK || n < 1 || !vm) {
      fprintf(stderr, "****Cannot retrieve JVM, error %d\n", int(err != JNI_OK ? err : JNI_EDETACHED));
      return nullptr;
    }
    runningVm.store(vm);
  }
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK || !env) {
    // As a daemon, so that the VM can still exit when the application's own
    // threads have ended: the RPC thread never detaches.
    jint err = vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), nullptr);
    if (err != JNI_OK || !env) {
      fprintf(stderr, "****Cannot attach thread to JVM, error %d\n", int(err));
      return nullptr;
    }
  }
  if (onRpcThread) rpcThreadEnv = env;
  return env;
}

// Where the reply-bytes callback leaves the reply: a global reference (the
// array outlives the RPC thread's local frame), or null.
struct ReplySlot {
  jbyteArray reply = nullptr;
};

// Runs on the RPC thread with the reply's message bytes, before the caller wakes.
void JavaReplyBytes(int len, uint8_t *bytes, void *arg) {
  ReplySlot *slot = static_cast<ReplySlot *>(arg);
  if (slot->reply) {
    if (JNIEnv *env = ReplyThreadEnv()) env->DeleteGlobalRef(slot->reply);
    slot->reply = nullptr;
  }
  if (len <= 0) return;  // an empty reply reaches Java as null
  JNIEnv *env = ReplyThreadEnv();
  if (!env) return;
  jbyteArray local = env->NewByteArray(len);
  if (!local) {
    env->ExceptionClear();  // out of memory: the request returns null
    return;
  }
  env->SetByteArrayRegion(local, 0, len, reinterpret_cast<const jbyte *>(bytes));
  slot->reply = static_cast<jbyteArray>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
}

void ThrowTicketError(JNIEnv *env, int err, RpcBinding *binding) {
  jclass cls = env->FindClass("com/quor/security/QuorSecurityException");
  if (!cls) {
    env->ExceptionClear();  // the class is not there: nothing is raised
    return;
  }
  uint64_t peer = binding->GetPeer();
  uint32_t ip = uint32_t(peer >> 32);
  int port = int(peer & 0xffff);
  const char *fmt = err == kTicketRefused
                        ? "Unable to communicate with %d.%d.%d.%d:%d. Retry after obtaining a new ticket using quorlogin"
                        : "You do not have a ticket to communicate with %d.%d.%d.%d:%d. Retry after obtaining a new "
                          "ticket using quorlogin";
  char text[512];
  snprintf(text, sizeof text, fmt, int(ip >> 24), int((ip >> 16) & 0xff), int((ip >> 8) & 0xff), int(ip & 0xff),
           port);
  env->ThrowNew(cls, text);
  env->DeleteLocalRef(cls);
}

jlong MakeBinding(JNIEnv *env, jintArray ipaddrs, jint port, jint srcPort, jstring clusterName, jint keyType) {
  if (!ipaddrs) return 0;
  jsize count = env->GetArrayLength(ipaddrs);
  jint *elems = env->GetIntArrayElements(ipaddrs, nullptr);
  if (!elems) {
    env->ExceptionClear();
    return 0;
  }
  RpcBinding *b = nullptr;
  if (count > 0) {
    uint32_t ips[RpcBinding::MaxIps];
    int n = count < RpcBinding::MaxIps ? int(count) : RpcBinding::MaxIps;
    for (int i = 0; i < n; ++i) ips[i] = uint32_t(elems[i]);
    JavaUtf name(env, clusterName);
    b = RpcBinding::GetBindingTo(n, ips, uint16_t(port), uint16_t(srcPort), 0, false, name.get(), int(keyType), true,
                                 false);
  }
  env->ReleaseIntArrayElements(ipaddrs, elems, 0);
  return HandleOf(b);
}

// ---- the call object filled by waitForRequest ----------------------------------------------

struct CallFields {
  jfieldID binding = nullptr;
  jfieldID context = nullptr;
  jfieldID peerIpPort = nullptr;
  jfieldID programId = nullptr;
  jfieldID procedureId = nullptr;
  jfieldID allowsImpersonation = nullptr;
  jfieldID isCrossClusterCall = nullptr;
  jfieldID credsArray = nullptr;
};

// Field ids belong to one class: they are remembered together with it, and an
// object of an unrelated class gets ids of its own class for that call only.
std::mutex callFieldsMtx;
CallFields callFields;
jclass callFieldsClass = nullptr;  // global reference; null until ids are known

bool LookUpFields(JNIEnv *env, jclass cls, CallFields *f) {
  f->binding = env->GetFieldID(cls, "binding", "J");
  if (f->binding) f->context = env->GetFieldID(cls, "context", "J");
  if (f->context) f->peerIpPort = env->GetFieldID(cls, "peerIpPort", "J");
  if (f->peerIpPort) f->programId = env->GetFieldID(cls, "programId", "I");
  if (f->programId) f->procedureId = env->GetFieldID(cls, "procedureId", "I");
  if (f->procedureId) f->allowsImpersonation = env->GetFieldID(cls, "allowsImpersonation", "Z");
  if (f->allowsImpersonation) f->isCrossClusterCall = env->GetFieldID(cls, "isCrossClusterCall", "Z");
  if (f->isCrossClusterCall) f->credsArray = env->GetFieldID(cls, "credsArray", "[B");
  if (f->credsArray) return true;
  env->ExceptionClear();  // NoSuchFieldError: the caller gets null instead
  return false;
}

bool FieldsFor(JNIEnv *env, jobject obj, CallFields *out) {
  std::lock_guard<std::mutex> g(callFieldsMtx);
  if (callFieldsClass && env->IsInstanceOf(obj, callFieldsClass)) {
    *out = callFields;
    return true;
  }
  jclass cls = env->GetObjectClass(obj);
  CallFields f;
  bool ok = LookUpFields(env, cls, &f);
  if (ok && !callFieldsClass) {
    callFieldsClass = static_cast<jclass>(env->NewGlobalRef(cls));
    if (callFieldsClass) callFields = f;
  }
  env->DeleteLocalRef(cls);
  if (ok) *out = f;
  return ok;
}

// The caller's credentials as a byte array; null when it proved none. A
// reused call object must never keep a previous caller's credentials.
jbyteArray CredentialsOf(JNIEnv *env, RpcCallContext *ctx) {
  if (!ctx->validCreds) return nullptr;
  std::string bytes;
  if (!ctx->creds.SerializeToString(&bytes)) return nullptr;
  jbyteArray a = env->NewByteArray(jsize(bytes.size()));
  if (!a) {
    env->ExceptionClear();
    return nullptr;
  }
  env->SetByteArrayRegion(a, 0, jsize(bytes.size()), reinterpret_cast<const jbyte *>(bytes.data()));
  return a;
}

}  // namespace
}  // namespace fs
}  // namespace quor

using quor::fs::BindingOf;
using quor::fs::ContextOf;
using quor::fs::HandleOf;
using quor::fs::JavaUtf;
using quor::fs::RpcBinding;
using quor::fs::RpcCallContext;
using quor::fs::RpcThr;

extern "C" {

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_RpcNative_init(JNIEnv *env, jclass, jint port,
                                                                       jstring clusterName) {
  JavaUtf name(env, clusterName);
  return RpcThr::Initialize(uint16_t(port), name.get(), 0);
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_RpcNative_initAndExport(JNIEnv *env, jclass, jint port,
                                                                                jstring clusterName,
                                                                                jintArray programIds) {
  JavaUtf name(env, clusterName);
  jsize count = programIds ? env->GetArrayLength(programIds) : 0;
  jint *ids = count > 0 ? env->GetIntArrayElements(programIds, nullptr) : nullptr;
  if (count > 0 && !ids) {
    env->ExceptionClear();
    count = 0;
  }
  static_assert(sizeof(jint) == sizeof(int), "program ids are passed as they are");
  int r = RpcThr::Initialize(uint16_t(port), name.get(), 0, int(count), reinterpret_cast<const int *>(ids));
  if (ids) env->ReleaseIntArrayElements(programIds, ids, 0);
  return r;
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_RpcNative_registerProgramId(JNIEnv *, jclass,
                                                                                    jint programId) {
  // Served for the life of the process; programs are never unregistered.
  RpcThr::ExportProgram(new quor::fs::RpcProgram(uint32_t(programId), 0));
}

QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_RpcNative_createBindingFor(JNIEnv *env, jclass, jint ip,
                                                                                    jint port, jstring clusterName,
                                                                                    jint keyType) {
  uint32_t addr = uint32_t(ip);
  JavaUtf name(env, clusterName);
  return HandleOf(RpcBinding::GetBindingTo(1, &addr, uint16_t(port), uint16_t(quor::fs::ListenPort.load()), 0, false,
                                           name.get(), int(keyType), true, false));
}

QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_RpcNative_createBindingForIps(JNIEnv *env, jclass,
                                                                                       jintArray ipaddrs, jint port,
                                                                                       jstring clusterName,
                                                                                       jint keyType) {
  return quor::fs::MakeBinding(env, ipaddrs, port, jint(quor::fs::ListenPort.load()), clusterName, keyType);
}

QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_RpcNative_createBindingForIpsWithSrcPort(
    JNIEnv *env, jclass, jintArray ipaddrs, jint port, jint srcPort, jstring clusterName, jint keyType) {
  return quor::fs::MakeBinding(env, ipaddrs, port, srcPort, clusterName, keyType);
}

QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_RpcNative_getIpPortFromBinding(JNIEnv *, jclass,
                                                                                        jlong binding) {
  RpcBinding *b = BindingOf(binding);
  if (!b) return 0;
  return jlong(b->GetPeer());
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_RpcNative_doNotTimeout(JNIEnv *, jclass, jlong binding) {
  if (RpcBinding *b = BindingOf(binding)) b->doNotTimeout_ = true;
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_RpcNative_setAllowImpersonation(JNIEnv *, jclass,
                                                                                         jlong binding) {
  if (RpcBinding *b = BindingOf(binding)) b->allowImpersonation_ = true;
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_RpcNative_sendRequest(JNIEnv *env, jclass,
                                                                                    jlong binding, jint progId,
                                                                                    jint procId, jbyteArray req) {
  RpcBinding *b = BindingOf(binding);
  if (!b || !req) return nullptr;  // 0 is what a failed createBinding* returned
  jsize len = env->GetArrayLength(req);
  jbyte *bytes = env->GetByteArrayElements(req, nullptr);
  if (!bytes) {
    env->ExceptionClear();
    return nullptr;
  }
  quor::fs::ReplySlot slot;
  iovec v = {bytes, size_t(len)};
  int err = RpcThr::SendRequest(b, uint16_t(progId), uint16_t(procId), nullptr, 1, &v, nullptr, 0, nullptr,
                                quor::fs::JavaReplyBytes, &slot);
  env->ReleaseByteArrayElements(req, bytes, 0);
  if (err == quor::fs::kTicketRefused || err == quor::fs::kTicketMissing) quor::fs::ThrowTicketError(env, err, b);
  if (!slot.reply) return nullptr;
  jbyteArray result = err == 0 ? static_cast<jbyteArray>(env->NewLocalRef(slot.reply)) : nullptr;
  env->DeleteGlobalRef(slot.reply);
  return result;
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_RpcNative_waitForRequest(JNIEnv *env, jclass,
                                                                                       jobject jContext) {
  quor::fs::CallFields f;
  if (!jContext || !quor::fs::FieldsFor(env, jContext, &f)) return nullptr;
  RpcBinding *b = nullptr;
  int progId = 0, procId = 0, msgLen = 0;
  uint8_t *msg = nullptr;
  RpcCallContext *ctx = RpcThr::JavaFetchNewCall(&b, &progId, &procId, &msgLen, &msg);
  env->SetLongField(jContext, f.binding, HandleOf(b));
  env->SetLongField(jContext, f.context, HandleOf(ctx));
  env->SetLongField(jContext, f.peerIpPort, jlong(b->GetPeer()));
  env->SetIntField(jContext, f.programId, progId);
  env->SetIntField(jContext, f.procedureId, procId);
  env->SetBooleanField(jContext, f.allowsImpersonation, ctx->allowImpersonation ? JNI_TRUE : JNI_FALSE);
  env->SetBooleanField(jContext, f.isCrossClusterCall, ctx->keyType == quor::fs::ClusterKey ? JNI_TRUE : JNI_FALSE);
  jbyteArray creds = quor::fs::CredentialsOf(env, ctx);
  env->SetObjectField(jContext, f.credsArray, creds);
  if (creds) env->DeleteLocalRef(creds);
  if (msgLen < 0 || (msgLen > 0 && !msg)) msgLen = 0;
  jbyteArray result = env->NewByteArray(msgLen);
  if (!result) {
    env->ExceptionClear();
    return nullptr;
  }
  if (msgLen > 0) env->SetByteArrayRegion(result, 0, msgLen, reinterpret_cast<const jbyte *>(msg));
  return result;
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_RpcNative_sendReply(JNIEnv *env, jclass, jlong binding,
                                                                            jlong context, jbyteArray reply) {
  RpcBinding *b = BindingOf(binding);
  RpcCallContext *ctx = ContextOf(context);
  if (!b || !ctx || !reply) return;
  jsize len = env->GetArrayLength(reply);
  jbyte *bytes = env->GetByteArrayElements(reply, nullptr);
  if (!bytes) {
    env->ExceptionClear();
    return;
  }
  iovec v = {bytes, size_t(len)};
  RpcThr::SendReply(b, ctx, nullptr, 1, &v);
  env->ReleaseByteArrayElements(reply, bytes, 0);
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_RpcNative_rejectCall(JNIEnv *, jclass, jlong binding,
                                                                             jlong context) {
  RpcBinding *b = BindingOf(binding);
  RpcCallContext *ctx = ContextOf(context);
  if (!b || !ctx) return;
  RpcThr::RejectCall(b, ctx);
}

}  // extern "C"
