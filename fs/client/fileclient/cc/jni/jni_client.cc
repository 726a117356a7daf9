// The natives of com.quor.fs.jni.QuorClient that make and release a client
// and answer questions about it, its user and its cluster.
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "baseutils/src/cc/jniutil.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/common/export.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"

using namespace quor::fs;

namespace {

constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORCLIENT_CC;

// Tells whether the JNI call just made left a Java exception, and removes it. JNI allows few
// further calls while one is pending, so the natives below clear it and report the failure through
// their return value or the error object instead.
bool ClearPending(JNIEnv *env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// GetUserInfo's ids, looked up once.
jfieldID userNameFid = nullptr;
jmethodID setUserIdMid = nullptr;
jmethodID setGroupIdListMid = nullptr;
jmethodID isImpersonatedUserMid = nullptr;
// Belongs to fsStatusClass; getStatus fills it on first use and takes clientInitMutex for that.
jmethodID fsStatusCtor = nullptr;

}  // namespace

extern "C" {

// Set once by initSpoofedUser; nothing here reads them. Exported for the
// host program, which reads them by name.
QUOR_EXPORT char *spoofUserName = nullptr;
QUOR_EXPORT char *spoofGroupName = nullptr;
// Once true, later initSpoofedUser calls return without copying, so the first call decides the
// names even when it left one of them null.
bool clientInitSpoofedUser = false;

// Turns the Java arguments into native ones, asks QuorClient::GetClient for a client and returns
// its address as the jlong handle that the other natives take. Each failure gives 0.
QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_QuorClient_OpenClient(JNIEnv *env, jobject, jstring cluster,
                                                                               jlongArray ips, jstring auth,
                                                                               jboolean dontCache,
                                                                               jobject jclientInitParams) {
  // Tracing is started and given its setting from the init parameters first, because the steps
  // below report their failures through it.
  QuorClient::InitTracing();
  auto params = std::make_unique<QuorClientInitParams>(env, jclientInitParams);
  QuorClient::SetTracing(params->allTrace.get());
  if (CacheAndRefClass(env) != 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "CacheAndRef failed during configuration init");
    UnRefClass(env);
    return 0;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI OpenClient -- ");
  JavaName name(env, cluster);
  // A null cluster is allowed and goes on as a null name. Only a string that was given but yields
  // no name ends the call, which is why both are tested.
  if (cluster && !name.get()) return 0;
  std::vector<uint64_t> addrs;
  if (ips) {
    jsize n = env->GetArrayLength(ips);
    addrs.resize(size_t(n));
    // jlong and uint64_t differ only in sign, so the copy keeps the bits: -1 from Java arrives as
    // 0xffffffffffffffff.
    if (n > 0) env->GetLongArrayRegion(ips, 0, n, reinterpret_cast<jlong *>(addrs.data()));
    if (ClearPending(env)) return 0;
  }
  jstring authRef = nullptr;
  if (auth) {
    // The local reference in auth ends when this native returns, so a global one is made that can
    // last until CloseClient. If that fails, the open goes on with a null auth.
    authRef = static_cast<jstring>(env->NewGlobalRef(auth));
    if (!authRef) ClearPending(env);
  }
  QuorClient *c = QuorClient::GetClient(env, name.get(), addrs.data(), int(addrs.size()), 0, 0, 0, nullptr, authRef,
                                        dontCache, params.get());
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI OpenClient -- ");
  if (!c) {
    // No handle was registered, so CloseClient will never get this reference back; it has to be
    // dropped here.
    if (authRef) env->DeleteGlobalRef(authRef);
    return 0;
  }
  // Keeps authRef beside the client, so that CloseClient gets it from UnregisterClientHandle and
  // can delete it.
  RegisterClientHandle(c, authRef);
  return jlong(reinterpret_cast<uintptr_t>(c));
}

// Unregistering comes first: a handle for which it gives null is ignored. After that the order is
// fixed: flush what is buffered, drop the inode handles, release the client, and delete the auth
// reference last.
QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_QuorClient_CloseClient(JNIEnv *env, jobject, jlong clntPtr) {
  jstring authRef = nullptr;
  QuorClient *c = UnregisterClientHandle(clntPtr, &authRef);
  if (!c) return;
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI CloseClient -- ");
  // Buffered writes and rows of files and tables Java still holds go out
  // (and are waited for) first: once the client is freed no queued buffer
  // may reach it, and a put that returned 0 must not be lost.
  int first = 0;
  for (Inode *inode : InodeHandlesOf(c)) {
    int rc;
    // A table's buffered rows are flushed through its TableSide, a plain file's bytes through the
    // inode itself, so each handle takes one of two paths.
    if (TableSide *t = TableOf(inode)) {
      rc = t->FlushPutBuffers(c);
    } else {
      rc = inode->FlushBuffers(c, 0, true);
      // A flush that returns 0 is not the whole answer: an error recorded in wbufErr_ counts as
      // well, and it is read after the flush so that one recorded meanwhile is seen.
      if (rc == 0) rc = inode->wbufErr_.load();
    }
    // The loop goes on after a failure, so one bad file does not keep the others from being
    // flushed. The first error is the one kept: results 0, 5, 0, 28 leave 5.
    if (rc != 0 && first == 0) first = rc;
  }
  // Java gets nothing back from a void method, so the loss is reported in the trace.
  if (first != 0)
    GTRACE_ERROR(kFile, Module::JniCommon, "CloseClient: buffered data of an open file or table was lost, error %lld",
                 (long long)first);
  // Has to come before PutClient, after which the inodes' client may be gone.
  DropInodeHandles(c);
  QuorClient::PutClient(c);
  if (authRef) env->DeleteGlobalRef(authRef);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI CloseClient -- ");
}

// Reads the user name and the impersonation flag from the Java object, lets the client build
// credentials from them, and writes the user and group ids back through the object's setters.
// Returns 0, the code AddCredentials gave, or -1 when a step on the Java side failed.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_GetUserInfo(JNIEnv *env, jobject, jlong clusterPtr,
                                                                             jobject userInfo) {
  QuorClient *c = ClientFromHandle(clusterPtr);
  if (!QuorClient::thrdStore || !c || !userInfo) return -1;
  jclass cls = env->GetObjectClass(userInfo);
  if (!cls) {
    ClearPending(env);
    GTRACE_ERROR(kFile, Module::JniCommon, "GetUserInfo: Unable to get the QuorUserInfo class from Java");
    return -1;
  }
  if (!userNameFid || !setUserIdMid || !setGroupIdListMid || !isImpersonatedUserMid) {
    std::lock_guard<std::mutex> g(clientInitMutex);
    // One row for each id. slot is a void pointer because it leads to a jfieldID or a jmethodID
    // variable; the field flag says which, and must agree with the variable, since the casts below
    // trust it.
    struct {
      const char *what;
      bool field;
      const char *name, *sig;
      void *slot;
    } ids[] = {
        {"userName field", true, "userName", "Ljava/lang/String;", &userNameFid},
        {"SetUserID method", false, "SetUserID", "(I)V", &setUserIdMid},
        {"SetGroupID method", false, "SetGroupIDList", "([I)V", &setGroupIdListMid},
        {"IsImpersonatedUser method", false, "IsImpersonatedUser", "()Z", &isImpersonatedUserMid},
    };
    for (auto &id : ids) {
      bool have = id.field ? *static_cast<jfieldID *>(id.slot) != nullptr : *static_cast<jmethodID *>(id.slot) != nullptr;
      // Ids found by an earlier call that failed half way are kept, so a later call looks up just
      // the rest.
      if (have) continue;
      bool ok;
      if (id.field) {
        jfieldID f = env->GetFieldID(cls, id.name, id.sig);
        ok = f != nullptr;
        *static_cast<jfieldID *>(id.slot) = f;
      } else {
        jmethodID m = env->GetMethodID(cls, id.name, id.sig);
        ok = m != nullptr;
        *static_cast<jmethodID *>(id.slot) = m;
      }
      if (!ok) {
        // A failed lookup leaves NoSuchFieldError or NoSuchMethodError pending; it is cleared
        // because the caller is to see -1.
        ClearPending(env);
        env->DeleteLocalRef(cls);
        GTRACE_ERROR(kFile, Module::JniCommon, "GetUserInfo: Unable to get the %s ID of the QuorUserInfo object from Java",
                     id.what);
        return -1;
      }
    }
  }
  env->DeleteLocalRef(cls);
  auto userName = static_cast<jstring>(env->GetObjectField(userInfo, userNameFid));
  // The name is required even for a user who is not impersonated, although it is then not passed
  // on.
  if (!userName) {
    GTRACE_ERROR(kFile, Module::JniCommon,
                 "GetUserInfo: Unable to get the value of the userName member field of the QuorUserInfo object from Java");
    return -1;
  }
  jboolean impersonated = env->CallBooleanMethod(userInfo, isImpersonatedUserMid);
  if (ClearPending(env)) return -1;
  CredentialsMsg creds;
  int rc;
  {
    // The inner block ends the life of name before userName, the reference it was built on, is
    // deleted below.
    JavaString name(env, userName);
    if (!name.get()) {
      GTRACE_ERROR(kFile, Module::JniCommon,
                   "GetUserInfo: Unable to get a character representation of the jstring value of userName");
      env->DeleteLocalRef(userName);
      return -1;
    }
    // Without impersonation a null name is passed, which leaves the choice of identity to
    // AddCredentials.
    rc = c->AddCredentials(&creds, impersonated ? name.get() : nullptr, nullptr);
  }
  env->DeleteLocalRef(userName);
  if (rc != 0) return rc;
  jintArray arr = nullptr;
  // With no groups arr stays null, and the setter below receives null, not an empty array.
  int n = creds.gids_size();
  if (n > 0) {
    arr = env->NewIntArray(n);
    if (!arr) {
      ClearPending(env);
      GTRACE_ERROR(kFile, Module::JniCommon, "GetUserInfo: Unable to get a jint array for group IDs");
      // Not a return: the user id is still set below, and the -1 tells the caller that the object
      // is incomplete.
      rc = -1;
    } else {
      std::vector<jint> g(creds.gids().begin(), creds.gids().end());
      env->SetIntArrayRegion(arr, 0, n, g.data());
      if (ClearPending(env)) {
        GTRACE_ERROR(kFile, Module::JniCommon,
                     "GetUserInfo: Unable to get jint array elements of the group IDs for populating the group IDs "
                     "in the QuorUserInfo object");
        rc = -1;
      }
    }
  }
  env->CallVoidMethod(userInfo, setUserIdMid, jint(creds.uid()));
  // Cleared before the next setter, because Java methods must not be called with an exception
  // pending. A failure here therefore does not keep the group list from being set.
  if (ClearPending(env)) rc = -1;
  env->CallVoidMethod(userInfo, setGroupIdListMid, arr);
  if (ClearPending(env)) rc = -1;
  if (arr) env->DeleteLocalRef(arr);
  return rc;
}

// Copies both names into strdup memory that is not freed here, so the exported pointers stay valid
// for the host program. A name that cannot be read leaves its pointer null, and the result is 0
// all the same.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_initSpoofedUser(JNIEnv *env, jclass,
                                                                                 jstring spoofedUser, jint,
                                                                                 jstring spoofedGroup, jint) {
  if (clientInitSpoofedUser) return 0;
  std::lock_guard<std::mutex> g(clientInitMutex);
  if (clientInitSpoofedUser) return 0;
  clientInitSpoofedUser = true;
  {
    JavaString u(env, spoofedUser);
    if (u.get()) spoofUserName = strdup(u.get());
  }
  {
    JavaString gr(env, spoofedGroup);
    if (gr.get()) spoofGroupName = strdup(gr.get());
  }
  return 0;
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_QuorClient_cleanup(JNIEnv *, jclass) {}

// Returns the string the client holds, after trying to renew it through cidCache unless cached is
// true. If the fetch gives null the held string is left in place, so Java gets the earlier value.
QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_fs_jni_QuorClient_getZkConnectString(JNIEnv *env, jclass,
                                                                                       jlong clntPtr, jboolean cached) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return nullptr;
  if (!cached) {
    char *fetched = c->cidCache().getZkConnectString();
    if (fetched) {
      // fetched belongs to this method and is freed on the next line, so the client must not keep
      // the pointer itself.
      c->SetZkConnectString(fetched);
      free(fetched);
    }
  }
  // A copy taken under the client's lock: a concurrent replacement cannot
  // free what is being turned into a Java string.
  char *zk = c->CopyZkConnectString();
  // A missing and an empty string both reach Java as null.
  jstring s = (zk && zk[0]) ? NewJString(env, zk) : nullptr;
  free(zk);
  return s;
}

// Builds a Java object from capacity, used and their difference: 1000 and 400 give a third value
// of 600. Both start at 0, so if getDiskStatus stores nothing, the object carries zeros.
QUOR_EXPORT JNIEXPORT jobject JNICALL Java_com_quor_fs_jni_QuorClient_getStatus(JNIEnv *env, jobject, jlong clntPtr) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return nullptr;
  uint64_t capacity = 0, used = 0;
  c->cidCache().getDiskStatus(&capacity, &used);
  // CacheAndRefClass treats this class as optional, so an open client does not prove that it was
  // found.
  if (!fsStatusClass) return nullptr;
  if (!fsStatusCtor) {
    std::lock_guard<std::mutex> g(clientInitMutex);
    if (!fsStatusCtor) {
      fsStatusCtor = env->GetMethodID(fsStatusClass, "<init>", "(JJJ)V");
      if (!fsStatusCtor) {
        ClearPending(env);
        GTRACE_ERROR(kFile, Module::JniCommon, "Could not find JNIFsStatus constructor");
        fputs("Could not find JNIFsStatus constructor", stderr);
        return nullptr;
      }
    }
  }
  // The jlong casts are needed: NewObject takes variable arguments and reads them as the signature
  // (JJJ)V says, converting nothing.
  jobject o = env->NewObject(fsStatusClass, fsStatusCtor, jlong(capacity), jlong(used), jlong(capacity - used));
  if (ClearPending(env)) return nullptr;
  return o;
}

// Hands the lookup reply to Java as serialized protobuf bytes, so that no Java object has to be
// filled field by field here. Refusals and lookup errors are stored in errValue, with null as the
// result.
QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_QuorClient_getContainerInfo(JNIEnv *env, jobject,
                                                                                        jlong clntPtr,
                                                                                        jintArray cidArray,
                                                                                        jobject errValue,
                                                                                        jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    // SetErrorField tests the object's class itself, so it writes nothing when errValue was the
    // reason for the refusal.
    SetErrorField(env, errValue, EINVAL);
    return nullptr;
  }
  // Must be built before the lookup and live until after it, so that the request is made under
  // userInfo's identity.
  ScopedThreadUser user(env, c, userInfo);
  if (user.rc() != 0) {
    SetErrorField(env, errValue, user.rc());
    return nullptr;
  }
  std::vector<uint32_t> cids;
  // A null array counts as an empty list; the lookup is still made, with a count of 0.
  if (cidArray) {
    jsize n = env->GetArrayLength(cidArray);
    cids.resize(size_t(n));
    if (n > 0) env->GetIntArrayRegion(cidArray, 0, n, reinterpret_cast<jint *>(cids.data()));
    if (ClearPending(env)) {
      SetErrorField(env, errValue, EINVAL);
      return nullptr;
    }
  }
  cldb::ContainerLookupResponse resp;
  int err = c->getContainerInfo(cids.data(), uint32_t(cids.size()), &resp);
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Failed to get the container info err %u", uint32_t(err));
    SetErrorField(env, errValue, err);
    return nullptr;
  }
  std::string bytes = resp.SerializeAsString();
  jbyteArray out = env->NewByteArray(jsize(bytes.size()));
  if (!out) {
    ClearPending(env);
    return nullptr;
  }
  env->SetByteArrayRegion(out, 0, jsize(bytes.size()), reinterpret_cast<const jbyte *>(bytes.data()));
  return out;
}

// Returns the servers known for cid as 64-bit values with their bits unchanged. An unknown handle
// and an empty list both give null, so Java never gets an array of length 0.
QUOR_EXPORT JNIEXPORT jlongArray JNICALL Java_com_quor_fs_jni_QuorClient_getFidServers(JNIEnv *env, jclass,
                                                                                     jlong clntPtr, jint cid) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return nullptr;
  std::vector<uint64_t> servers;
  c->cidCache().GetIpPortsForCid(uint32_t(cid), &servers);
  if (servers.empty()) return nullptr;
  jlongArray out = env->NewLongArray(jsize(servers.size()));
  if (!out) {
    ClearPending(env);
    GTRACE_ERROR(kFile, Module::JniCommon, "getFidServers failed for cid %lld, could not create Long array",
                 int64_t(cid));
    return nullptr;
  }
  env->SetLongArrayRegion(out, 0, jsize(servers.size()), reinterpret_cast<const jlong *>(servers.data()));
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI getFidServers -- cid = %lld, numHosts  = %lld", int64_t(cid),
               int64_t(servers.size()));
  return out;
}

// Answers with the master alone, as host and port: "node7" and 7000 become "node7:7000". The full
// lists are filled by the same call and serve no other purpose here than to be freed.
QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_fs_jni_QuorClient_getServerForCid(JNIEnv *env, jobject,
                                                                                    jlong clntPtr, jint cid,
                                                                                    jobject errorValue) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  std::vector<char *> hosts;
  std::vector<uint16_t> ports;
  const char *master = nullptr;
  uint16_t masterPort = 0;
  int rc = c->cidCache().GetHostsPortsForCid(uint32_t(cid), &hosts, &ports, &master, &masterPort);
  jstring out = nullptr;
  if (rc == 0 && master && master[0]) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s:%d", master, int(masterPort));
    out = NewJString(env, buf);
  } else {
    GTRACE_ERROR(kFile, Module::JniCommon, "getServerForCid Could not get server info for cid %lld", int64_t(cid));
    SetErrorField(env, errorValue, rc);
  }
  // The host strings are owned here. They are freed after the result was built, so master is no
  // longer needed even if it points into one of them.
  for (char *h : hosts) free(h);
  return out;
}

// Like getNumRAPages, this takes no client handle, because the numbers come from the shared shmem
// object and not from a client.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_getNumAvailRAPages(JNIEnv *, jclass) {
  return shmem.GetNumAvailRAPages();
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_getNumRAPages(JNIEnv *, jclass) {
  return shmem.GetNumRAPages();
}

}  // extern "C"
