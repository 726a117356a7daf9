// The attribute and listing natives of com.quor.fs.jni.QuorClient: getattr,
// readdirplus and setattr, with the one builder of JNIFileStatus objects.
#include "fs/client/fileclient/cc/jni/jni_attr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baseutils/src/cc/jniutil.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/common/compressor.h"
#include "fs/common/export.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {
namespace {

// Serves Java calls that read or change file attributes, turning client records into Java objects
// and client errors into the caller's error object. Each native first checks the handle, the path
// and the user, then finds the file's fid and makes its call, dropping the cached path and trying
// once more when the fid may be out of date. getattr and readdirplus share one builder, which
// first copies the record into plain values and then makes the Java strings. The sole state kept
// between calls is the constructor id, filled on first use under clientInitMutex.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORCLIENT_CC;
constexpr int kPathBuf = 4096;
// A method id is no object reference, so it needs no global ref and may be used from other threads
// for as long as its class stays loaded.
jmethodID JNIFileStatusCtor = nullptr;

// JNI allows few calls while an exception is pending, so failures here are cleared and turned into
// null or an error code. True means there was one to clear.
bool ClearPending(JNIEnv *env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

}  // namespace

// Makes no JNI calls, so it needs no environment. Narrowing is done here, so that the builder's
// casts to Java types lose nothing more.
FileStatusArgs StatusArgsFromAttr(const QuorClntFileAttr &f) {
  FileStatusArgs a;
  a.length = int64_t(f.fileSize);
  a.isDir = f.fileType == FTDirectory;
  a.isTable = f.fileType == FTKvstore && f.filesubType == FSTKvTable;
  // Keeps the low 16 bits and then widens with the sign: 0x10003 gives 3, and 0xffff gives -1
  // rather than 65535.
  a.replication = int32_t(int16_t(uint16_t(uint32_t(f.replication) & 0xffff)));
  a.chunkSize = int64_t(f.chunkSize);
  a.mtime = int64_t(f.mtime);
  a.atime = int64_t(f.atime);
  // The Java parameter is a short, so a mode with bit 15 set turns negative: octal 100644 is 33188
  // and arrives as -32348. The bits are unchanged.
  a.mode = int16_t(uint16_t(uint32_t(f.mode) & 0xffff));
  a.compress = f.canCompress;
  a.compressorName = CompressionName(f.compressorType);
  a.cid = int32_t(f.fid.cid());
  a.cinum = int32_t(f.fid.cinum());
  a.uniq = int32_t(f.fid.uniq());
  // Set for records that carry volume data. Otherwise hasVolume stays false, the name reaches Java
  // as null and the four numbers as 0.
  if (f.volAttr) {
    a.hasVolume = true;
    a.volumeName = f.volAttr->volName;
    a.volCid = int32_t(f.volAttr->cid);
    a.volCinum = int32_t(f.volAttr->cinum);
    a.volUniq = int32_t(f.volAttr->uniq);
    a.volLinkType = int32_t(f.volAttr->volLinkAttrType);
  }
  a.wireSecure = f.wireSecurityEnabled;
  return a;
}

// Inverts CompressionName by trying ids 0 to 3, so both directions share one table of names. The
// comparison is case-sensitive. The output is zeroed first, so it is defined on failure too.
int CompressionIdFromName(const char *name, uint8_t *type) {
  *type = 0;
  if (!name) return -1;
  // The bound must grow with a new compression id, or its name will be refused here.
  for (uint8_t t = 0; t <= 3; ++t) {
    if (strcmp(name, CompressionName(t)) == 0) {
      *type = t;
      return 0;
    }
  }
  GTRACE_ERROR(kFile, Module::JniCommon, "get compressorType failed, invalid compression type");
  return -1;
}

// Returns a local reference that the caller must delete when it loops. Failures give null with a
// log line; no error object is filled here, and fattr must not be null.
jobject createJNIFileStatus(JNIEnv *env, QuorClient *client, jstring path, const QuorClntFileAttr *fattr,
                            jclass FileStatusClass, jstring sympath, bool needSlashQuor, const char *pathname,
                            const char *auth) {
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter createJNIFileStatus -- ");
  if (!FileStatusClass) return nullptr;
  if (!JNIFileStatusCtor) {
    std::lock_guard<std::mutex> g(clientInitMutex);
    // Checked again under the lock, because another thread may have stored the id while this one
    // waited.
    if (!JNIFileStatusCtor) {
      // The 24 types must match the Java constructor and the argument order of NewObject below.
      // NewObject is variadic, so the compiler catches no mismatch between them.
      JNIFileStatusCtor = env->GetMethodID(FileStatusClass, "<init>",
                                           "(JZZIJJJSLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/"
                                           "lang/String;Ljava/lang/String;ZLjava/lang/String;IIILjava/lang/"
                                           "String;IIIIZ)V");
      if (!JNIFileStatusCtor) {
        ClearPending(env);
        GTRACE_ERROR(kFile, Module::JniCommon, "Could not find JNIFileStatus constructor");
        fputs("Could not find JNIFileStatus constructor", stderr);
        return nullptr;
      }
    }
  }
  // Every string made here lives in this frame; only the result leaves it.
  if (env->PushLocalFrame(16) != 0) {
    // A failed push leaves an OutOfMemoryError pending and no frame to pop, so this exit must not
    // go through PopLocalFrame.
    ClearPending(env);
    return nullptr;
  }
  FileStatusArgs a = StatusArgsFromAttr(*fattr);
  jstring owner = GetUserName(env, fattr->uid);
  // A name that can't be found is logged and passed on as null; the object is still built. The
  // cast through 32 bits logs uid -1 as 4294967295 instead of a 20-digit number.
  if (!owner)
    GTRACE_ERROR(kFile, Module::JniCommon, "createJNIFileStatus failed, could not get uidstr for uid %llu",
                 uint64_t(uint32_t(fattr->uid)));
  jstring group = GetGroupName(env, fattr->gid);
  if (!group)
    GTRACE_ERROR(kFile, Module::JniCommon, "createJNIFileStatus failed, could not get gidstr for gid %llu",
                 uint64_t(uint32_t(fattr->gid)));
  jstring comp = NewJString(env, a.compressorName.c_str());
  if (!comp)
    GTRACE_ERROR(kFile, Module::JniCommon,
                 "createJNIFileStatus failed, could not get comrpessionTypeStr for compressionType %llu",
                 uint64_t(fattr->compressorType));
  jstring vol = a.hasVolume ? NewJString(env, a.volumeName.c_str()) : nullptr;
  jstring jpath = path;
  // Replaces the caller's string by one built from the cluster path and pathname. Without the flag
  // the very object passed in goes to the constructor.
  if (needSlashQuor) jpath = NewJString(env, SlashQuorPath(client->clusterPath(), pathname).c_str());
  jstring jauth = (auth && auth[0]) ? NewJString(env, auth) : ClientAuthority(client);
  // The casts give each variadic argument the width its signature letter promises. The five
  // strings in the middle are owner, group, authority, link target and path, in that order.
  jobject o = env->NewObject(FileStatusClass, JNIFileStatusCtor, jlong(a.length), jboolean(a.isDir),
                             jboolean(a.isTable), jint(a.replication), jlong(a.chunkSize), jlong(a.mtime),
                             jlong(a.atime), jshort(a.mode), owner, group, jauth, sympath, jpath, jboolean(a.compress),
                             comp, jint(a.cid), jint(a.cinum), jint(a.uniq), vol, jint(a.volCid), jint(a.volCinum),
                             jint(a.volUniq), jint(a.volLinkType), jboolean(a.wireSecure));
  // A constructor that threw gives no usable object, and the exception must be gone before the
  // frame is popped and Java code goes on.
  if (ClearPending(env)) o = nullptr;
  if (o) GTRACE_DEBUG(kFile, Module::JniCommon, "Created JNIFileStatus obj");
  // Frees the strings made since the push and returns a new reference to the result in the
  // caller's frame; the old one is dead afterwards. Null stays null.
  o = env->PopLocalFrame(o);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit createJNIFileStatus -- ");
  return o;
}

namespace {

// Reads a link's target. Null on failure, which callers pass on as a status without a target, so
// an unreadable link doesn't fail the whole call.
jstring addSympath(JNIEnv *env, QuorClient *client, const FidMsg &fid) {
  std::vector<char> buf(kPathBuf, '\0');
  if (client->Readlink(fid, buf.data(), kPathBuf) != 0) return nullptr;
  // Guarantees a terminator even if the buffer was filled, which limits the target to 4095 bytes.
  buf[kPathBuf - 1] = '\0';
  return NewJString(env, buf.data());
}

// Errors that a cached path pointing to a removed or replaced file can cause. Takes positive
// codes, hence the Abs at the call sites.
bool Retryable(int e) { return e == ENOENT || e == ESTALE; }
int Abs(int e) { return e < 0 ? -e : e; }

}  // namespace
}  // namespace fs
}  // namespace quor

using namespace quor::fs;

extern "C" {

// Looks the path up, completes the attributes if the lookup didn't bring them, and builds one
// status object. All codes are made positive before they are reported.
QUOR_EXPORT JNIEXPORT jobject JNICALL Java_com_quor_fs_jni_QuorClient_getattr(JNIEnv *env, jobject, jlong clntPtr,
                                                                            jstring path, jboolean needSlashQuor,
                                                                            jstring authority, jobject errorValue,
                                                                            jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  JavaName p(env, path);
  if (!p.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "getattr failed, could not get name");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  if (p.length() == 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "getattr failed, invalid path, path name length of 0");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI getattr -- %s", p.get());
  // Must be in place before the first client call and lives until the function returns, so the
  // lookups and the link read below fall within its scope.
  ScopedThreadUser user(env, c, userInfo);
  if (user.rc() != 0) {
    FillErrorAndTrailPath(env, Abs(user.rc()), errorValue, nullptr, nullptr);
    return nullptr;
  }
  QuorClntFileAttr fattr;
  FidMsg fid;
  for (int tries = 0;; ++tries) {
    char *trailpath = nullptr;
    // Cleared on each try, so the second one can't take the attributes or the valid flag of the
    // first for its own.
    fattr = QuorClntFileAttr();
    fid.Clear();
    int rc = Abs(c->LookupFid(p.get(), nullptr, &trailpath, &fid, false, nullptr, &fattr, nullptr));
    if (rc != 0) {
      GTRACE_DEBUG(kFile, Module::JniCommon, "getattr: File %s, LookupFid rpc error = %lld", p.get(), int64_t(rc));
      // The trail path has to be handed over before it is freed. Freeing null, when the lookup set
      // none, does nothing.
      FillErrorAndTrailPath(env, rc, errorValue, &trailpath, nullptr);
      free(trailpath);
      return nullptr;
    }
    free(trailpath);
    // The lookup may have delivered the attributes already, which saves the second call.
    if (fattr.valid) break;
    rc = Abs(c->GetAttr(fid, &fattr, nullptr));
    if (rc == 0) break;
    // One retry at most: on try 0 the cached path is dropped so that the lookup starts afresh, and
    // on try 1 the same error is reported.
    if (Retryable(rc) && tries == 0) {
      c->DeletePathFromCache(p.get());
      continue;
    }
    GTRACE_ERROR(kFile, Module::JniCommon, "getattr failed for file %s, rpc error %s(%lld)", p.get(), STRERROR(rc),
                 int64_t(rc));
    FillErrorAndTrailPath(env, rc, errorValue, nullptr, nullptr);
    return nullptr;
  }
  jstring target = fattr.fileType == FTSymlink ? addSympath(env, c, fid) : nullptr;
  JavaName auth(env, authority);
  // The builder takes cid, cinum and uniq from the record, so the fid found by the lookup is put
  // there first.
  fattr.fid = fid;
  jobject o = createJNIFileStatus(env, c, path, &fattr, JNIFileStatusClass, target, needSlashQuor, p.get(), auth.get());
  if (target) env->DeleteLocalRef(target);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI getattr -- %s", p.get());
  return o;
}

// Lists a directory as an array with one slot per entry. An empty directory gives an array of
// length 0, while null means failure.
QUOR_EXPORT JNIEXPORT jobjectArray JNICALL Java_com_quor_fs_jni_QuorClient_readdirplus(
    JNIEnv *env, jobject, jlong clntPtr, jstring path, jboolean showVols, jboolean needSlashQuor,
    jboolean showHidden, jstring authority, jobject errorValue, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  JavaName p(env, path);
  if (!p.get() || p.length() == 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s",
                 !p.get() ? "readdirplus failed: Could not get name"
                          : "readdirplus failed, invalid path, path name length of 0");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI readdirplus -- %s", p.get());
  ScopedThreadUser user(env, c, userInfo);
  if (user.rc() != 0) {
    FillErrorAndTrailPath(env, user.rc(), errorValue, nullptr, nullptr);
    return nullptr;
  }
  FidMsg dirFid;
  // The path may be the text of a fid instead of a name. Then no lookup is made, and a retry
  // repeats the listing with the same fid.
  bool byFid = getFidFromName(p.get(), size_t(p.length()), &dirFid) == 1;
  std::vector<QuorClntFileAttr *> entries;
  // The entries are owned here as raw pointers, so exits before the end of the loop must call
  // this. Slots already set to null are harmless to delete.
  auto freeEntries = [&]() {
    for (QuorClntFileAttr *e : entries) delete e;
    entries.clear();
  };
  for (int tries = 0;; ++tries) {
    if (!byFid) {
      char *trailpath = nullptr;
      int rc = c->LookupFid(p.get(), nullptr, &trailpath, &dirFid, true, nullptr, nullptr, nullptr);
      if (rc != 0) {
        GTRACE_DEBUG(kFile, Module::JniCommon, "readdirplus: LookupFid rpc failed for dir %s, error = %lld", p.get(),
                     int64_t(rc));
        FillErrorAndTrailPath(env, rc, errorValue, &trailpath, nullptr);
        free(trailpath);
        return nullptr;
      }
      free(trailpath);
    }
    int rc = c->ReaddirPlus(dirFid, p.get(), &entries, showVols, showHidden, true);
    if (rc == 0) break;
    // Drops whatever a failed listing had added; otherwise a second try would append to it and
    // list names twice.
    freeEntries();
    if (Retryable(Abs(rc)) && tries == 0) {
      c->DeletePathFromCache(p.get());
      continue;
    }
    GTRACE_ERROR(kFile, Module::JniCommon, "readdirplus failed for dir %s, error = %s(%lld)", p.get(), STRERROR(rc),
                 int64_t(rc));
    FillErrorAndTrailPath(env, rc, errorValue, nullptr, nullptr);
    return nullptr;
  }
  jobjectArray arr = env->NewObjectArray(jsize(entries.size()), JNIFileStatusClass, nullptr);
  if (!arr) {
    ClearPending(env);
    GTRACE_ERROR(kFile, Module::JniCommon, "readdirplus failed, could not create new object array for dir %s", p.get());
    freeEntries();
    return nullptr;
  }
  JavaName auth(env, authority);
  std::string dir = p.get();
  // Avoids a double slash: "/" and "f" give "/f", while "/a" and "f" give "/a/f". Reading back()
  // is valid because an empty path was refused above.
  const char *sep = dir.back() == '/' ? "" : "/";
  for (size_t i = 0; i < entries.size(); ++i) {
    QuorClntFileAttr *e = entries[i];
    std::string full = dir + sep + e->name;
    // One name that makes a path longer than 4095 bytes refuses the whole listing, not just that
    // entry. Earlier entries are already deleted and null, so freeEntries handles the rest.
    if (full.size() > size_t(kPathBuf - 1)) {
      freeEntries();
      env->DeleteLocalRef(arr);
      FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
      return nullptr;
    }
    jstring jfull = NewJString(env, full.c_str());
    GTRACE_DEBUG(kFile, Module::JniCommon, "readdirplus: name = %s, type = %lld, Creating JNIFileStatus obj",
                 e->name, int64_t(e->fileType));
    jstring target = nullptr;
    // Costs a lookup and a link read per symlink. If either fails, the entry is still listed, with
    // a null target.
    if (e->fileType == FTSymlink) {
      FidMsg lf;
      int lrc = c->LookupFid(full.c_str(), nullptr, nullptr, &lf, false, nullptr, nullptr, nullptr);
      if (lrc == 0)
        target = addSympath(env, c, lf);
      else
        GTRACE_DEBUG(kFile, Module::JniCommon, "readdirplus: LookupFid rpc failed for dir %s, error = %lld",
                     full.c_str(), int64_t(lrc));
    }
    jobject st = createJNIFileStatus(env, c, jfull, e, JNIFileStatusClass, target, needSlashQuor, full.c_str(),
                                     auth.get());
    // A status that couldn't be built leaves slot i null and the array at full length, so the Java
    // side has to expect null elements.
    if (st) {
      env->SetObjectArrayElement(arr, jsize(i), st);
      ClearPending(env);
      env->DeleteLocalRef(st);
    } else {
      GTRACE_ERROR(kFile, Module::JniCommon, "readdirplus failed, could not create JNIFileStatus object for %s",
                   full.c_str());
    }
    // References are dropped on each pass; otherwise a large directory would pile up local
    // references until the native returned.
    if (target) env->DeleteLocalRef(target);
    if (jfull) env->DeleteLocalRef(jfull);
    delete e;
    // Marks the entry as deleted, so that freeEntries can't delete it again if a later name is too
    // long.
    entries[i] = nullptr;
  }
  entries.clear();
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI readdirplus -- %s", p.get());
  return arr;
}

// The return value is the error code, 0 on success. All names are resolved to ids before the first
// SetAttr, so a bad user, group or compression name changes nothing.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_setattr(
    JNIEnv *env, jobject, jlong clntPtr, jstring path, jint mask, jstring user, jstring group, jlong mtime,
    jlong atime, jint mode, jshort replication, jboolean canCompress, jstring compressionName, jlong chunkSize,
    jboolean wireSecurityEnabled, jobject errorValue, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return EINVAL;
  }
  bool nameIsFid = (mask & ServerMtimeBit) != 0;
  // The bit tells this function that the path is fid text, and is taken out before the mask goes
  // to the client.
  int sendMask = mask & ~ServerMtimeBit;
  JavaName p(env, path);
  if (!p.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "setattr failed, could not get name");
    return -1;
  }
  if (p.length() == 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "setattr failed, invalid path, path name length of 0");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return EINVAL;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI setattr -- %s", p.get());
  ScopedThreadUser who(env, c, userInfo);
  if (who.rc() != 0) {
    FillErrorAndTrailPath(env, who.rc(), errorValue, nullptr, nullptr);
    return who.rc();
  }
  FidMsg fid;
  if (nameIsFid) {
    int rc = createFidFromStr(p.get(), &fid);
    if (rc != 0) {
      FillErrorAndTrailPath(env, rc, errorValue, nullptr, nullptr);
      return rc;
    }
  }
  QuorClntFileAttr fattr;
  int rc = 0;
  // -1 stands for a user or group that wasn't passed; a null Java string leaves it in place.
  fattr.uid = -1;
  fattr.gid = -1;
  if (user) rc = GetUid(env, user, &fattr.uid);
  // The rc checks form a chain: after the first failure the later names aren't looked up, and that
  // first error is reported.
  if (rc == 0 && group) rc = GetGid(env, group, &fattr.gid);
  if (rc == 0 && compressionName) {
    JavaName cn(env, compressionName);
    if (!cn.get()) {
      GTRACE_ERROR(kFile, Module::JniCommon, "GetCompressionId failed, could not get name from java string ");
      rc = -1;
    } else {
      rc = CompressionIdFromName(cn.get(), &fattr.compressorType);
    }
  }
  if (rc != 0) {
    FillErrorAndTrailPath(env, rc, errorValue, nullptr, nullptr);
    return rc;
  }
  fattr.keytype = 0;
  // Values are copied in whether or not the caller asked to change them; nothing here compares
  // them with the mask, which travels in the same record.
  fattr.mtime = uint64_t(mtime);
  fattr.atime = uint64_t(atime);
  fattr.canCompress = canCompress;
  fattr.wireSecurityEnabled = wireSecurityEnabled;
  fattr.chunkSize = uint64_t(chunkSize);
  fattr.replication = replication;
  fattr.mode = mode;
  fattr.mask = sendMask;
  GTRACE_DEBUG(kFile, Module::JniCommon, "setattr: File %s, mode %o", p.get(), unsigned(mode));
  // Declared outside the loop because the last lookup's trail path is still needed for the report
  // after it.
  char *trailpath = nullptr;
  for (int tries = 0;; ++tries) {
    if (!nameIsFid) {
      // Releases the first try's trail path before the second lookup overwrites the pointer.
      free(trailpath);
      trailpath = nullptr;
      rc = c->LookupFid(p.get(), nullptr, &trailpath, &fid, mode != -1, nullptr, nullptr, nullptr);
      if (rc != 0) {
        GTRACE_DEBUG(kFile, Module::JniCommon, "setattr: File %s, LookupFid rpc error = %lld", p.get(), int64_t(rc));
        break;
      }
    }
    rc = c->SetAttr(fid, &fattr);
    if (rc == 0) break;
    // A fid given as text is not retried, since there is no cached path whose removal could lead
    // to another fid.
    if (!nameIsFid && Retryable(Abs(rc)) && tries == 0) {
      c->DeletePathFromCache(p.get());
      continue;
    }
    GTRACE_ERROR(kFile, Module::JniCommon, "setattr failed for file %s, %s(%lld)", p.get(), STRERROR(rc),
                 int64_t(rc));
    break;
  }
  // Success and failure both end here, so the error object is filled with 0 as well. The trail
  // path must be freed after this, not before.
  FillErrorAndTrailPath(env, rc, errorValue, &trailpath, nullptr);
  free(trailpath);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI setattr -- %s", p.get());
  return rc;
}

}  // extern "C"
