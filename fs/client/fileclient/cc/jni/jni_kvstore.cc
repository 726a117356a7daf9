// The key-value store natives: com.quor.kvstore.KvStoreClient (a client bound
// straight to one file server that creates, removes, inspects and pins
// stores) and the store readers of com.quor.fs.jni.QuorClient (scanKV,
// scankvgivenfid, lookupkv). Keys, fids and replies cross as serialized
// messages in Java byte arrays.
//
// Threading: any Java thread; the natives block on their caller's thread and
// keep no state of their own. Client handles are checked against the live
// handle table before use (a stale or made-up long is refused). None of these
// natives takes an identity object: each runs as the client's default
// identity.
#include <jni.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "baseutils/src/cc/jniutil.h"
#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/fidcache.h"
#include "fs/client/fileclient/cc/inode.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/common/export.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"

using namespace quor::fs;

namespace {

// Trace messages from the KvStoreClient natives, and from the helpers that serve them, carry
// kKvFile; those from the three QuorClient readers carry kFile.
constexpr uint16_t kKvFile = FS_CLIENT_FILECLIENT_CC_JNI_KVSTORECLIENT_CC;
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORCLIENT_CC;

// The file server a plain OpenClient binds to: 127.0.0.1:5660, root container 1.
constexpr uint32_t kLocalFsIp = 0x7f000001;
// The address above is in host byte order, the same form OpenClientWithCid gets through ntohl, so
// OpenBound receives one form from both callers.
constexpr uint32_t kLocalFsPort = 5660;
constexpr uint32_t kLocalRootCid = 1;

// Folds an error code of either sign to its positive value, so that -ENOENT and ENOENT pass the
// same comparison and Java is given a positive errno.
int Positive(int e) { return e < 0 ? -e : e; }

// Clears a pending Java exception and tells whether there was one. These natives report failure by
// return value or error field; an exception left pending would be thrown as soon as the native
// returns, and most JNI calls are not allowed until it is cleared.
bool ClearPending(JNIEnv *env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Parses a whole Java byte array as one message; a null array, one that
// could not be read, or bytes that are not one complete message give false.
// The array's own length bounds the read.
bool ParseBytes(const JavaBytes &bytes, google::protobuf::MessageLite *msg) {
  // A zero-length array passes this test even without a data pointer. It then parses as an empty
  // message, which succeeds only if the message type has no required fields.
  if (bytes.isNull() || bytes.size() < 0 || (bytes.size() > 0 && !bytes.data())) return false;
  return msg->ParseFromArray(bytes.data(), bytes.size());
}

// True when the array holds at least one byte (an absent or empty key is an
// open end of a range).
bool HasBytes(const JavaBytes &bytes) { return !bytes.isNull() && bytes.size() > 0; }

// A new Java byte array of a message; null when it is too large for Java or
// cannot be made (nothing pending is left behind).
jbyteArray SerializedToJava(JNIEnv *env, const google::protobuf::MessageLite &msg) {
  std::string bytes;
  // A Java array length is a signed 32-bit value, so a larger size would turn negative or be cut
  // in the jsize conversions below. The size is therefore tested before the first conversion.
  if (!msg.SerializeToString(&bytes) || bytes.size() > size_t(INT32_MAX)) return nullptr;
  jbyteArray out = env->NewByteArray(jsize(bytes.size()));
  if (!out) {
    ClearPending(env);
    return nullptr;
  }
  // The bytes are copied into the Java array, so the local string may go away on return.
  env->SetByteArrayRegion(out, 0, jsize(bytes.size()), reinterpret_cast<const jbyte *>(bytes.data()));
  if (ClearPending(env)) {
    env->DeleteLocalRef(out);
    return nullptr;
  }
  return out;
}

// An absolute path split at its last '/': the parent ("/" for a top-level
// name) and the last name. False for a path without '/', or one that ends in
// '/' (no name to make or remove).
bool SplitPath(const char *path, std::string *parent, std::string *name) {
  // With "/a/b/kv" the parent is "/a/b" and the name "kv"; with "/kv" they are "/" and "kv". "kv"
  // and "/a/" both give false, and then neither output is written.
  const char *slash = strrchr(path, '/');
  if (!slash || slash[1] == '\0') return false;
  *parent = slash == path ? std::string("/") : std::string(path, size_t(slash - path));
  *name = slash + 1;
  return true;
}

// The handle is the pointer's own value widened to a jlong. The natives do not cast it back
// themselves: they pass it to ClientFromHandle or UnregisterClientHandle, which answer null for a
// value that is not live.
jlong Handle(QuorClient *c) { return jlong(reinterpret_cast<uintptr_t>(c)); }

// A new client bound to one file server, registered as a live handle; 0 on
// failure.
jlong OpenBound(JNIEnv *env, jstring cluster, uint32_t rootCid, uint32_t ip, uint32_t port, const char *host) {
  JavaName name(env, cluster);
  // The jstring itself is tested first, to tell a cluster name that was not given from one that
  // could not be read. Only the second case ends the open with 0.
  if (!cluster) {
    // No cluster name: the client takes none.
  } else if (!name.get()) {
    ClearPending(env);
    GTRACE_ERROR(kKvFile, Module::JniCommon, "Failed to extract cluster name");
    return 0;
  }
  uint64_t none = 0;
  QuorClient *c = QuorClient::GetClient(env, name.get(), &none, 1, rootCid, ip, port, host, nullptr, false, nullptr);
  if (!c) return 0;
  // The client has to be in the handle table before its value goes to Java, because the other
  // natives look the handle up there and would refuse an unregistered one.
  RegisterClientHandle(c, nullptr);
  return Handle(c);
}

}  // namespace

extern "C" {

// ---- com.quor.kvstore.KvStoreClient -------------------------------------------------------

QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_kvstore_KvStoreClient_OpenClient(JNIEnv *env, jobject,
                                                                                 jstring cluster) {
  // Tracing is set up first, since OpenBound may already write a trace message.
  QuorClient::InitTracing();
  return OpenBound(env, cluster, kLocalRootCid, kLocalFsIp, kLocalFsPort, "localhost");
}

QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_kvstore_KvStoreClient_OpenClientWithCid(JNIEnv *env, jobject,
                                                                                        jstring cluster,
                                                                                        jint rootCid, jstring fsH,
                                                                                        jint fsPort) {
  QuorClient::InitTracing();
  if (!fsH) {
    GTRACE_ERROR(kKvFile, Module::JniCommon, "Invalid hostname\n");
    return 0;
  }
  JavaString host(env, fsH);
  if (!host.get()) {
    ClearPending(env);
    GTRACE_ERROR(kKvFile, Module::JniCommon, "Failed to extract hostname\n");
    return 0;
  }
  in_addr addr;
  if (inet_pton(AF_INET, host.get(), &addr) != 1) {
    GTRACE_ERROR(kKvFile, Module::JniCommon, "Could not get IP address for host %s", host.get());
    return 0;
  }
  // A port outside 1..65535 names no server; the binding would cut it.
  if (fsPort <= 0 || fsPort > 65535) {
    GTRACE_ERROR(kKvFile, Module::JniCommon, "Invalid port %lld for host %s", (long long)fsPort, host.get());
    return 0;
  }
  return OpenBound(env, cluster, uint32_t(rootCid), ntohl(addr.s_addr), uint32_t(fsPort), host.get());
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_kvstore_KvStoreClient_CloseClient(JNIEnv *env, jobject,
                                                                                 jlong clntPtr) {
  jstring authRef = nullptr;
  // Taking the handle out of the table comes first, so that later lookups of the same value are
  // refused while the client is being torn down. A second close gets null here and returns, which
  // keeps PutClient to one call per registered handle.
  QuorClient *c = UnregisterClientHandle(clntPtr, &authRef);
  if (!c) return;
  // The inode handles belonging to this client are dropped while the client is still held; after
  // PutClient the pointer must not be used.
  DropInodeHandles(c);
  QuorClient::PutClient(c);
  // A global reference keeps its Java object alive until it is deleted explicitly. It is let go
  // last, once the client has been given up.
  if (authRef) env->DeleteGlobalRef(authRef);
}

// Returns a positive EINVAL for a bad handle or path; otherwise the result of the client calls
// goes back with its sign unchanged, so a caller should test for nonzero.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_kvstore_KvStoreClient_create(JNIEnv *env, jobject, jlong cptr,
                                                                            jstring path, jint mode,
                                                                            jint keytype) {
  QuorClient *c = ClientFromHandle(cptr);
  if (!c) return EINVAL;
  JavaName p(env, path);
  if (!p.get()) {
    ClearPending(env);
    GTRACE_ERROR(kKvFile, Module::JniCommon, "Create failed, could not get path name");
    return EINVAL;
  }
  std::string parent, name;
  if (!SplitPath(p.get(), &parent, &name)) {
    GTRACE_ERROR(kKvFile, Module::JniCommon, "Create failed, invalid path %s", p.get());
    return EINVAL;
  }
  GTRACE_DEBUG(kKvFile, Module::JniCommon, "parent = %s child string = %s", parent.c_str(), name.c_str());
  // The identity stays in force until this object leaves scope, so it has to be declared ahead of
  // the first client call.
  ScopedThreadUser who(c);
  FidMsg parentFid;
  // Finds the parent directory, making missing ones, and fills in the fid that CreateKvStore
  // needs. The same mode serves for these directories and for the store. If creating the store
  // then fails, nothing here takes the new directories away again.
  int err = c->TraverseAndCreateDirs(parent.c_str(), nullptr, nullptr, 0, mode, &parentFid, true, 0, true, nullptr);
  if (err != 0) {
    GTRACE_ERROR(kKvFile, Module::JniCommon, "create failed for file %s, parent mkdir error %lld", p.get(),
                 (long long)err);
    return err;
  }
  // The key type set here is the attribute that gettype reads back. Compression is allowed for
  // every store made through this native.
  QuorClntFileAttr fattr;
  fattr.mode = mode;
  fattr.keytype = keytype;
  fattr.canCompress = true;
  return c->CreateKvStore(&parentFid, name.c_str(), &fattr);
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_kvstore_KvStoreClient_remove(JNIEnv *env, jobject, jlong clntPtr,
                                                                            jstring path) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return EINVAL;
  JavaName p(env, path);
  if (!p.get()) {
    ClearPending(env);
    GTRACE_ERROR(kKvFile, Module::JniCommon, "remove failed, could not get path name ");
    // This exit gives -1 where the other argument failures give EINVAL, so callers should test for
    // nonzero and not for one sign.
    return -1;
  }
  std::string parent, name;
  if (!SplitPath(p.get(), &parent, &name)) {
    GTRACE_ERROR(kKvFile, Module::JniCommon, "remove failed, invalid path %s", p.get());
    return EINVAL;
  }
  ScopedThreadUser who(c);
  bool retried = false;
  // Runs at most twice: the single continue needs retried to be false and sets it to true. A
  // failed lookup of the parent returns at once; only a failure on the store itself leads to the
  // second walk.
  for (;;) {
    FidMsg parentFid;
    // The parent is resolved by itself because Unlink and the inode invalidation below both work
    // on its fid. The store is then looked up by bare name beneath that fid.
    int err = c->LookupFid(parent.c_str(), nullptr, nullptr, &parentFid, true, nullptr, nullptr, nullptr);
    if (err != 0) {
      GTRACE_DEBUG(kKvFile, Module::JniCommon, "remove: File %s, LookupFid rpc error = %lld", p.get(),
                   (long long)err);
      return err;
    }
    FidMsg fid;
    QuorClntFileAttr fattr;
    err = c->LookupFid(name.c_str(), nullptr, nullptr, &fid, false, &parentFid, &fattr, nullptr);
    // The lookup can succeed without filling in valid attributes, and the type check below depends
    // on them. An error from this fetch joins the lookup error, so a stale fid first noticed here
    // also gets the retry.
    if (err == 0 && !fattr.valid) err = c->GetAttr(fid, &fattr, nullptr);
    if (err != 0) {
      if ((Positive(err) == ENOENT || Positive(err) == ESTALE) && !retried) {
        // A stale cached fid on the way: walk once more without it.
        retried = true;
        // Both paths are dropped because either cached fid may be the stale one. If the directory
        // was replaced, for example, the old parent fid makes the lookup of the name fail although
        // the store exists under the new one.
        c->DeletePathFromCache(p.get());
        c->DeletePathFromCache(parent.c_str());
        continue;
      }
      GTRACE_DEBUG(kKvFile, Module::JniCommon, "remove: File %s, LookupFid rpc error = %s(%lld)", p.get(),
                   STRERROR(err), (long long)err);
      return err;
    }
    // The type has to be tested before Unlink, which is given just a parent fid and a name and so
    // is not told to accept stores only.
    if (fattr.fileType != FTKvstore) {
      GTRACE_ERROR(kKvFile, Module::JniCommon, "remove failed for file %s, it is not a kvstore.", p.get());
      // Nothing removed: say so rather than report success.
      return EINVAL;
    }
    GTRACE_DEBUG(kKvFile, Module::JniCommon, "remove: File %s", p.get());
    err = c->Unlink(parentFid, name.c_str());
    if (err == 0) {
      // The path's cached fid is purged only after a successful unlink; after a failure the store
      // may still exist under it.
      const char *paths[] = {p.get()};
      c->fidCache().PurgeFidCacheEntries(1, paths);
    } else {
      GTRACE_ERROR(kKvFile, Module::JniCommon, "remove: File %s, rpc error, %s(%lld)", p.get(), STRERROR(err),
                   (long long)err);
    }
    // Done whether or not the unlink succeeded, so that the next use of the parent does not rely
    // on a cached inode from before the attempt.
    c->inodeTab().Invalidate(parentFid, false);
    return err;
  }
}

// Gives the key type from the attributes of the serialized fid. 0 is also the answer for a bad
// handle, an unparsable fid or a failed attribute fetch; the reason for the last two goes only to
// the trace.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_kvstore_KvStoreClient_gettype(JNIEnv *env, jobject, jlong clntPtr,
                                                                             jbyteArray fid) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return 0;
  JavaBytes bytes(env, fid);
  FidMsg f;
  if (!ParseBytes(bytes, &f)) {
    ClearPending(env);
    GTRACE_ERROR(kKvFile, Module::JniCommon, "Gettype failed, fid could not be parsed");
    return 0;
  }
  ScopedThreadUser who(c);
  QuorClntFileAttr fattr;
  int err = c->GetAttr(f, &fattr, nullptr);
  if (err != 0) {
    GTRACE_ERROR(kKvFile, Module::JniCommon, "Gettype failed, Getattr error %s(%lld)", STRERROR(err),
                 (long long)err);
    return 0;
  }
  return fattr.keytype;
}

// Turns a path into a serialized fid by opening it, copying the primary fid and releasing the
// inode again. Each failure gives null, and the error code from the open is not passed on to Java.
QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_kvstore_KvStoreClient_lookup(JNIEnv *env, jobject,
                                                                                  jlong clntPtr, jstring path) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return nullptr;
  JavaName p(env, path);
  if (!p.get()) {
    ClearPending(env);
    GTRACE_ERROR(kKvFile, Module::JniCommon, "Open failed, could not get path name");
    return nullptr;
  }
  ScopedThreadUser who(c);
  int err = 0;
  char *trail = nullptr;
  Inode *inode = c->Open(p.get(), &err, false, &trail, NO_ACCESS_CHECK);
  // The trail is not reported here, so it is freed at once on both outcomes; free accepts null
  // when none was set.
  free(trail);
  if (!inode) return nullptr;
  // The fid is copied while the inode is still held, because the inode must not be touched after
  // Release.
  FidMsg primary = inode->primaryFid_;
  c->inodeTab().Release(inode);
  return SerializedToJava(env, primary);
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_kvstore_KvStoreClient_setNoDelete(JNIEnv *, jobject,
                                                                                 jlong clntPtr, jint cid,
                                                                                 jboolean val) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return;
  // This changes a setting in this client's own container cache, so no thread identity is set up.
  // A jboolean is a byte, and anything other than JNI_TRUE counts as false.
  c->cidCache().setNoDelete(uint32_t(cid), val == JNI_TRUE);
}

// ---- key-value readers of com.quor.fs.jni.QuorClient ----------------------------------------

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_QuorClient_scanKV(JNIEnv *env, jobject, jlong clntPtr,
                                                                              jstring path, jbyteArray start,
                                                                              jbyteArray end, jint maxkeys,
                                                                              jobject errorValue) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  JavaName p(env, path);
  if (!p.get()) {
    ClearPending(env);
    GTRACE_ERROR(kFile, Module::JniCommon, "scankv failed: Could not get name");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  if (p.length() == 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "scankv failed, invalid path");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  // A negative count asks for nothing sensible; 0 is "no limit".
  if (maxkeys < 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "scankv failed, invalid maxkeys %lld", (long long)maxkeys);
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  FidMsg fid;
  // A name that itself spells a fid fills in fid directly. Such a scan skips the path lookup and
  // also the retry, since there is no cached path entry to drop.
  const bool fidPath = getFidFromName(p.get(), size_t(p.length()), &fid) == 1;
  KvStoreKey startKey, endKey;
  bool haveStart = false, haveEnd = false;
  {
    // The block ends the life of the array wrappers before the client calls, which need only the
    // parsed messages.
    JavaBytes s(env, start), e(env, end);
    // An absent or empty array leaves its flag false and reaches ScanKV as a null key. With no
    // start and a given end, the scan therefore begins at the first key. Bytes that are present
    // but do not parse are an error and not an open end.
    if (HasBytes(s)) {
      if (!ParseBytes(s, &startKey)) {
        GTRACE_ERROR(kFile, Module::JniCommon, "scankv failed, start key could not be parsed.");
        SetErrorField(env, errorValue, EINVAL);
        return nullptr;
      }
      haveStart = true;
    }
    if (HasBytes(e)) {
      if (!ParseBytes(e, &endKey)) {
        GTRACE_ERROR(kFile, Module::JniCommon, "scankv failed, end key could not be parsed.");
        SetErrorField(env, errorValue, EINVAL);
        return nullptr;
      }
      haveEnd = true;
    }
  }
  // Reading the arrays may have left an exception even where the code went on; it must not be
  // pending during the JNI calls that report errors below.
  ClearPending(env);
  ScopedThreadUser who(c);
  char *trail = nullptr;
  bool retried = false;
  for (;;) {
    if (!fidPath) {
      int err = c->LookupFid(p.get(), nullptr, &trail, &fid, true, nullptr, nullptr, nullptr);
      if (err != 0) {
        GTRACE_DEBUG(kFile, Module::JniCommon, "scankv: LookupFid rpc failed for dir %s, error = %lld", p.get(),
                     (long long)err);
        // The trail goes in by address, so the free that follows acts on whatever pointer the
        // helper leaves behind.
        FillErrorAndTrailPath(env, Positive(err), errorValue, &trail, nullptr);
        free(trail);
        return nullptr;
      }
    }
    // Declared inside the loop, so a second round starts with an empty list and cannot mix in keys
    // from the failed one.
    KvList list;
    int err = c->ScanKV(&fid, p.get(), haveStart ? &startKey : nullptr, haveEnd ? &endKey : nullptr, maxkeys, &list);
    if (err == 0) {
      free(trail);
      return SerializedToJava(env, list);
    }
    // ENOENT or ESTALE may only mean that the cached fid is out of date. The path is dropped from
    // the cache and looked up once more; a second such error is reported.
    if ((Positive(err) == ENOENT || Positive(err) == ESTALE) && !retried && !fidPath) {
      retried = true;
      c->DeletePathFromCache(p.get());
      free(trail);
      // The pointer is reset because the next round passes it to LookupFid again and the exits
      // free it; without this it could be freed twice.
      trail = nullptr;
      continue;
    }
    GTRACE_ERROR(kFile, Module::JniCommon, "scanKv failed for kvstore %s, error = %s(%lld)", p.get(), STRERROR(err),
                 (long long)err);
    FillErrorAndTrailPath(env, Positive(err), errorValue, &trail, nullptr);
    free(trail);
    return nullptr;
  }
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_QuorClient_scankvgivenfid(JNIEnv *env, jobject,
                                                                                      jlong clntPtr,
                                                                                      jbyteArray jfid,
                                                                                      jbyteArray jstkey,
                                                                                      jbyteArray jenkey,
                                                                                      jobject errorValue) {
  // Scans one batch by fid, without a path, so there is no cache entry to drop and no retry. The
  // start key array must be present, unlike in scanKV, while the end key may be absent or empty.
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  FidMsg fid;
  KvStoreKey startKey, endKey;
  bool haveEnd = false;
  {
    JavaBytes f(env, jfid), s(env, jstkey), e(env, jenkey);
    // Stays null while the checks pass; the first one that fails sets the message, and the single
    // exit below handles them all. The arrays are tested for being readable before they are
    // parsed, so the trace tells the two apart. The last check also sets haveEnd as it parses; an
    // absent or empty end key leaves it false without an error.
    const char *why = nullptr;
    if (f.isNull() || (f.size() > 0 && !f.data())) why = "ScanKV failed, could not get Fid.";
    else if (s.isNull() || (s.size() > 0 && !s.data())) why = "ScanKV failed, could not get start key ";
    else if (!ParseBytes(f, &fid)) why = "ScanKV failed, fid could not be parsed.";
    else if (!ParseBytes(s, &startKey)) why = "ScanKV failed, start key could not be parsed.";
    else if (HasBytes(e) && !(haveEnd = ParseBytes(e, &endKey))) why = "ScanKV failed, end key could not be parsed.";
    if (why) {
      ClearPending(env);
      GTRACE_ERROR(kFile, Module::JniCommon, "%s", why);
      SetErrorField(env, errorValue, EINVAL);
      return nullptr;
    }
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " --- Enter JNI ScanKV --%llu.%llu.%llu", (unsigned long long)fid.cid(),
               (unsigned long long)fid.cinum(), (unsigned long long)fid.uniq());
  ScopedThreadUser who(c);
  KvstoreScanResponse resp;
  // Failure can show in two places: the return value for the call and the status inside the reply.
  // Both have to be 0 or ENOSPC for the reply to be handed over.
  int err = c->ScanKVBatch(&fid, &startKey, haveEnd ? &endKey : nullptr, &resp);
  // 28: the reply is full; the caller goes on from its cookie.
  if ((err == 0 || err == ENOSPC) && (resp.status() == 0 || resp.status() == ENOSPC)) {
    jbyteArray out = SerializedToJava(env, resp);
    // A null result goes with an error code, so that Java can tell a reply that could not be
    // turned into an array from a successful scan.
    if (!out) SetErrorField(env, errorValue, ENOMEM);
    return out;
  }
  // The error of the call wins, and the status counts only when the call itself gave 0. With err 0
  // and status -22, Java gets 22.
  int code = err != 0 ? Positive(err) : Positive(resp.status());
  SetErrorField(env, errorValue, code);
  return nullptr;
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_QuorClient_lookupkv(JNIEnv *env, jobject,
                                                                                jlong clntPtr, jstring jpath,
                                                                                jbyteArray jkey,
                                                                                jobject errorValue) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  JavaName p(env, jpath);
  if (!p.get()) {
    ClearPending(env);
    GTRACE_ERROR(kFile, Module::JniCommon, "LookupKV failed, could not get path name ");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  KvStoreKey key;
  {
    JavaBytes k(env, jkey);
    // The key array is required here, where scanKV takes an absent one as an open end. A
    // zero-length array passes this test and is left to ParseBytes.
    if (k.isNull() || (k.size() > 0 && !k.data())) {
      ClearPending(env);
      GTRACE_ERROR(kFile, Module::JniCommon, "LookupKV failed, could not get key ");
      SetErrorField(env, errorValue, EINVAL);
      return nullptr;
    }
    if (!ParseBytes(k, &key)) {
      GTRACE_ERROR(kFile, Module::JniCommon, "LookupKV failed, KvStoreKey could not be parsed.");
      SetErrorField(env, errorValue, EINVAL);
      return nullptr;
    }
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " --- Enter JNI LookupKV -- %s", p.get());
  ScopedThreadUser who(c);
  // A key-value store is opened as what it is: OpenTable accepts only tables
  // and would refuse every store.
  int err = 0;
  char *trail = nullptr;
  // Opening the path yields the file type and subtype along with the fid, and the check below
  // needs all of them.
  Inode *inode = c->Open(p.get(), &err, false, &trail, NO_ACCESS_CHECK);
  if (!inode) {
    // If the open gives no inode but leaves err at 0, EINVAL is reported, so that Java does not
    // read the failure as success.
    FillErrorAndTrailPath(env, Positive(err != 0 ? err : EINVAL), errorValue, &trail, nullptr);
    free(trail);
    return nullptr;
  }
  free(trail);
  // Tables share the file type; only a plain store answers key lookups.
  const bool isStore = inode->fattr_.fileType == FTKvstore && inode->fattr_.filesubType != FSTKvTable;
  // The type result and the fid are both taken before Release, and the inode is not used after it.
  // Releasing ahead of the type check means that both ways out have already given the inode back,
  // and it is not held during the lookup call.
  FidMsg fid = inode->primaryFid_;
  c->inodeTab().Release(inode);
  if (!isStore) {
    GTRACE_ERROR(kFile, Module::JniCommon, "LookupKV failed, %s is not a kvstore", p.get());
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  KvstoreLookupResponse resp;
  err = c->LookupKV(&fid, &key, &resp);
  // Here too the call and the reply's status must both be 0. Otherwise the call's error is
  // reported first, and the status only when the call itself succeeded.
  if (err == 0 && resp.status() == 0) {
    jbyteArray out = SerializedToJava(env, resp);
    if (!out) SetErrorField(env, errorValue, ENOMEM);
    return out;
  }
  SetErrorField(env, errorValue, err != 0 ? Positive(err) : Positive(resp.status()));
  return nullptr;
}

}  // extern "C"
