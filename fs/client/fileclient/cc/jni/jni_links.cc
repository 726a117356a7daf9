// The natives of com.quor.fs.jni.QuorClient for symbolic links, fid-to-path,
// mount points, volume links and snapshots. A user name passed here is
// honoured only when the calling identity may act for that user: the client
// refuses any other with EPERM.
#include <jni.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baseutils/src/cc/jniutil.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/common/export.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"

using namespace quor::fs;

namespace {

// Trace id passed with each GTRACE call in this file. It names the QUORCLIENT_CC constant, so
// these lines appear in the trace under that id, not under one of this file's own.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORCLIENT_CC;
// Size of the buffer Readlink fills, terminator included: a link target comes back to Java with at
// most 4095 bytes.
constexpr int kPathBuf = 4096;
// Drops the sign of an error code, so that -ESTALE and ESTALE look alike to Retryable, which
// compares with the positive constants only.
int Abs(int e) { return e < 0 ? -e : e; }
// Errors that a stale cached path can cause: the fid found through the cache no longer names a
// live object. createSymlink and readlink answer them by dropping the path from the cache and
// trying once more. Expects a code without its sign.
bool Retryable(int e) { return e == ENOENT || e == ESTALE; }

// The name after the last '/' of `path`, or null when it has none.
const char *NameAfterSlash(const char *path) {
  // The result points into `path` and is valid only as long as that buffer. "/a/vol" gives "vol";
  // "/a/" gives an empty string, not null, so callers have to test for both.
  const char *s = strrchr(path, '/');
  return s ? s + 1 : nullptr;
}

}  // namespace

extern "C" {

// Splits the link path into parent and name, walks to the parent (createParent is handed to that
// walk) and creates the link there. The native returns nothing: Java learns the outcome from
// errorValue alone, so each way out has to fill it.
QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_QuorClient_createSymlink(
    JNIEnv *env, jobject, jlong clntPtr, jstring target, jstring src, jboolean createParent, jint mask, jint mode,
    jlong chunkSize, jobject errorValue, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  JavaName t(env, target);
  JavaName s(env, src);
  const char *why = nullptr;
  // The first failing test wins, and the order matters: get() is tested before length(), and a bad
  // handle is reported ahead of bad names. The target only has to be readable; it is neither split
  // nor looked up here.
  if (!c) why = "createsymlink failed, invalid client handle";
  else if (!t.get()) why = "Open failed, Could not get target name";
  else if (!s.get()) why = "Open failed, Could not get the character represention of the symlink name from Java";
  else if (s.length() == 0) why = "createsymlink failed, invalid path, path name length of 0";
  // Searched only when nothing has failed so far, because s.get() may be null otherwise and
  // strrchr must not be given null.
  const char *slash = why ? nullptr : strrchr(s.get(), '/');
  // Refuses a path without any '/' and one that ends in '/', such as "/a/b/", since neither leaves
  // a name for the link.
  if (!why && (!slash || slash[1] == '\0')) why = "createsymlink failed, path holds no link name";
  if (why) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s", why);
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI CreateSymlink -- %s -> %s", s.get(), t.get());
  // Must stay in scope across the client calls below, which run as the identity it sets for this
  // thread. A non-zero rc means that identity was not taken, so nothing may be sent.
  ScopedThreadUser user(env, c, userInfo);
  if (user.rc() != 0) {
    FillErrorAndTrailPath(env, user.rc(), errorValue, nullptr, nullptr);
    return;
  }
  // For "/a/b/link" the slash is at offset 4, giving parent "/a/b" and name "link". For "/link"
  // the parent is the empty string. `name` points into s, so s has to outlive the loop.
  std::string parent(s.get(), size_t(slash - s.get()));
  const char *name = slash + 1;
  GTRACE_DEBUG(kFile, Module::JniCommon, "start = %s, end = %s", parent.c_str(), name);
  char *trailpath = nullptr;
  int rc = 0;
  // At most two rounds: `tries` is 0 in the first, and only that one may continue. Each round
  // walks to the parent again, so the second does not reuse the fid that has just failed.
  for (int tries = 0;; ++tries) {
    // The previous round may have left a trail path; it is freed before the pointer is reset, or
    // it would leak. On the first round this is free(nullptr), which does nothing.
    free(trailpath);
    trailpath = nullptr;
    FidMsg parentFid;
    GTRACE_DEBUG(kFile, Module::JniCommon, "parent = %s, end = %s", parent.c_str(), name);
    rc = c->TraverseAndCreateDirs(parent.c_str(), nullptr, &trailpath, mask, mode, &parentFid, true,
                                  uint64_t(chunkSize), createParent, nullptr);
    if (rc != 0) {
      if (rc == kErrCrossClusterSymlink) {
        GTRACE_DEBUG(kFile, Module::JniCommon, "createsymlink: File %s, TraverseAndCreateDirs rpc error = %lld",
                     s.get(), int64_t(rc));
        // The walk was given only the parent, so its trail path lacks the link name. Appending
        // from the slash adds "/link" with its separator, and Java gets the whole remaining path
        // to follow in the other cluster.
        AppendToTrailPath(&trailpath, slash);
      } else {
        GTRACE_ERROR(kFile, Module::JniCommon, "createsymlink: File %s, TraverseAndCreateDirs rpc error = %lld",
                     s.get(), int64_t(rc));
      }
      // A failed walk is final here; only a failure of createSymlink itself leads to a second
      // round.
      break;
    }
    rc = c->createSymlink(parentFid, t.get(), name);
    if (rc == 0) break;
    // The sign is dropped for the comparison only; rc keeps its own for the trace and for
    // errorValue.
    if (Retryable(Abs(rc)) && tries == 0) {
      c->DeletePathFromCache(s.get());
      continue;
    }
    GTRACE_ERROR(kFile, Module::JniCommon, "createsymlink failed for file %s, rpc error %s(%lld)", s.get(),
                 STRERROR(rc), int64_t(rc));
    break;
  }
  // Reached on success too, with rc 0, so errorValue is written either way. The trail path is
  // passed by address and must be freed only after this call.
  FillErrorAndTrailPath(env, rc, errorValue, &trailpath, nullptr);
  free(trailpath);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI CreateSymlink -- ");
}

// Resolves the path to a fid, then reads the link's target by that fid. Null goes back on failure,
// with the reason in errorValue.
QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_fs_jni_QuorClient_readlink(JNIEnv *env, jobject, jlong clntPtr,
                                                                             jstring path, jobject errorValue) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  JavaName p(env, path);
  if (!c || !p.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "readlink failed, could not get path name");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  if (p.length() == 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "readlink failed, invalid path, path name length of 0");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI readlink -- %s", p.get());
  // No identity object: the call runs as the client's own identity, never as
  // whoever this thread acted for before.
  ScopedThreadUser user(c);
  jstring out = nullptr;
  char *trailpath = nullptr;
  int rc = 0;
  // As in createSymlink, one retry at most, and only when the call on the fid fails. An error from
  // LookupFid ends the loop at once.
  for (int tries = 0;; ++tries) {
    free(trailpath);
    trailpath = nullptr;
    FidMsg fid;
    rc = c->LookupFid(p.get(), nullptr, &trailpath, &fid, false, nullptr, nullptr, nullptr);
    if (rc != 0) {
      GTRACE_DEBUG(kFile, Module::JniCommon, "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)",
                   p.get(), STRERROR(rc), int64_t(rc));
      break;
    }
    // Zero-filled and new for each round, so nothing from a failed first read can show up in the
    // result.
    std::vector<char> buf(kPathBuf, '\0');
    rc = c->Readlink(fid, buf.data(), kPathBuf);
    if (rc == 0) {
      // Guarantees a terminator for NewJString even if all 4096 bytes were written; in that case
      // the last byte of the target is cut off.
      buf[kPathBuf - 1] = '\0';
      out = NewJString(env, buf.data());
      break;
    }
    if (Retryable(Abs(rc)) && tries == 0) {
      c->DeletePathFromCache(p.get());
      continue;
    }
    GTRACE_ERROR(kFile, Module::JniCommon, "readlink failed for file %s, rpc error %s(%lld)", p.get(), STRERROR(rc),
                 int64_t(rc));
    break;
  }
  FillErrorAndTrailPath(env, rc, errorValue, &trailpath, nullptr);
  free(trailpath);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI readlink -- ");
  return out;
}

// Fetches the fid's attributes to decide whether the path to ask for is its own or its parent's,
// then has the client build that path. There is no error object, so every failure is a plain null
// and the cause is at best in the trace.
QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_fs_jni_QuorClient_getPathFromFid(JNIEnv *env, jobject,
                                                                                   jlong clntPtr, jstring user,
                                                                                   jint pCid, jint pCinum, jint pUniq,
                                                                                   jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return nullptr;
  // The step through uint32_t stops sign extension: a Java int of -1 is traced as 4294967295,
  // which is also the value set in the fid below.
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI getPathFromFid -- %lld.%lld.%lld", int64_t(uint32_t(pCid)),
               int64_t(uint32_t(pCinum)), int64_t(uint32_t(pUniq)));
  ScopedThreadUser who(env, c, userInfo);
  if (who.rc() != 0) return nullptr;
  JavaName u(env, user);
  // A null user is allowed and passed on as null. A user that was given but could not be read is
  // an error; otherwise the call would go ahead as if no user had been named.
  if (user && !u.get()) return nullptr;
  FidMsg fid;
  fid.set_cid(uint32_t(pCid));
  fid.set_cinum(uint32_t(pCinum));
  fid.set_uniq(uint32_t(pUniq));
  QuorClntFileAttr fattr;
  int rc = c->GetAttr(fid, &fattr, nullptr);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "getAttr failed for fid:%llu.%llu.%llu, rpc error:%s", uint64_t(fid.cid()),
                 uint64_t(fid.cinum()), uint64_t(fid.uniq()), STRERROR(rc));
    return nullptr;
  }
  // `own` means the path of the fid itself is asked for, `parent` that of the fid's parent. The
  // two are never both set, and when neither is, the type has no path to offer and the call gives
  // up.
  bool own = false, parent = false;
  switch (fattr.fileType) {
    case FTDirectory:
    case FTFidmap:
    case FTDevice:
    case FTOverflow:
      own = true;
      break;
    // A regular file goes by its subtype: FSTInval has its own path, the bucket and spill subtypes
    // take the parent's, and any other subtype is refused.
    case FTRegular:
      own = fattr.filesubType == FSTInval;
      parent = fattr.filesubType == FSTRegBucket || fattr.filesubType == FSTRegSpill ||
               fattr.filesubType == FSTRegSortedBucket;
      break;
    case FTKvstore:
      own = fattr.filesubType == FSTKvTable;
      parent = fattr.filesubType >= 2 && fattr.filesubType <= 6;
      break;
    case FTFilelet:
      parent = true;
      break;
    default:
      break;
  }
  if (!own && !parent) {
    GTRACE_ERROR(kFile, Module::JniCommon,
                 "getPathFromFid failed for fid: %llu.%llu.%llu, Unsupported fileType %lld ,filesubType %lld",
                 uint64_t(fid.cid()), uint64_t(fid.cinum()), uint64_t(fid.uniq()), int64_t(fattr.fileType),
                 int64_t(fattr.filesubType));
    return nullptr;
  }
  FidMsg chosen = fid;
  if (parent) {
    chosen = fattr.parentFid;
    // A parent fid with this cid takes the container of the fid that was asked about. For
    // 2049.35.131 with parent 4294967295.34.130, the path looked up is that of 2049.34.130.
    if (chosen.cid() == 0xffffffffu) chosen.set_cid(fid.cid());
  }
  // The returned string belongs to this function: it is copied into a Java string and then freed.
  // Null means no path was found and is returned as null.
  char *mp = c->GetMountPath(chosen, u.get());
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI getPathFromFid -- %lld.%lld.%lld", int64_t(uint32_t(pCid)),
               int64_t(uint32_t(pCinum)), int64_t(uint32_t(pUniq)));
  jstring out = mp ? NewJString(env, mp) : nullptr;
  free(mp);
  return out;
}

// Looks up the directory that is to hold the mount point, then mounts the volume there under the
// last name of mName. The result is 0 or an error: EINVAL for a bad handle, -1 for a name that is
// unreadable or malformed, otherwise the code from the identity or the client.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_mountVolume(JNIEnv *env, jobject, jlong clntPtr,
                                                                             jstring vName, jstring mName,
                                                                             jstring user, jobject userInfo,
                                                                             jint mode) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return EINVAL;
  JavaName v(env, vName);
  if (!v.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "volume mount failed, could not get volume name");
    return -1;
  }
  JavaName m(env, mName);
  if (!m.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "mount failed for volume %s, could not get mount point name", v.get());
    return -1;
  }
  const char *slash = strrchr(m.get(), '/');
  // "/vol" passes, with the slash at offset 0; "vol" and "/a/" do not, as they lack a parent part
  // or a name.
  if (!slash || slash[1] == '\0') {
    GTRACE_ERROR(kFile, Module::JniCommon, "mount failed for volume %s, invalid mount point %s", v.get(), m.get());
    return -1;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI mountVolume -- %s", v.get());
  ScopedThreadUser who(env, c, userInfo);
  if (who.rc() != 0) return who.rc();
  JavaName u(env, user);
  if (user && !u.get()) return -1;
  FidMsg parentFid;
  // The slash marks where the parent part ends: for "/a/b/vol" the lookup covers "/a/b" and
  // parentFid receives that directory. "vol", at slash + 1, is used only in the mount call.
  int rc = c->LookupFid(m.get(), slash, nullptr, &parentFid, true, nullptr, nullptr, u.get());
  if (rc != 0) {
    GTRACE_DEBUG(kFile, Module::JniCommon, "mountVolume: LookupFid failed for %s, error = %lld", m.get(), int64_t(rc));
    return rc;
  }
  rc = c->MountVolume(parentFid, slash + 1, m.get(), v.get(), u.get(), mode);
  if (rc != 0)
    GTRACE_ERROR(kFile, Module::JniCommon, ": Could not mount volume %s at %s, error = %lld", v.get(), m.get(),
                 int64_t(rc));
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI mountVolume -- %s", v.get());
  return rc;
}

// Unlike mountVolume this does no lookup: Java supplies the fid of the directory holding the mount
// point, and mName is needed only for its last component. The caller must therefore pass a fid
// that matches the path.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_unmountVolume(JNIEnv *env, jobject, jlong clntPtr,
                                                                               jstring vName, jstring mName,
                                                                               jstring user, jint pCid, jint pCinum,
                                                                               jint pUniq, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return EINVAL;
  JavaName v(env, vName);
  if (!v.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "unmount volume failed, could not get volume name");
    return -1;
  }
  ScopedThreadUser who(env, c, userInfo);
  if (who.rc() != 0) return who.rc();
  JavaName m(env, mName);
  if (!m.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "unmount volume failed, could not get mount point name");
    return -1;
  }
  JavaName u(env, user);
  if (user && !u.get()) return -1;
  const char *name = NameAfterSlash(m.get());
  // Covers both results of NameAfterSlash that hold no name: null for a path without '/', and an
  // empty string for one that ends in '/'.
  if (!name || !*name) {
    GTRACE_ERROR(kFile, Module::JniCommon, "unmount volume failed, invalid mount point %s", m.get());
    return -1;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI unmountVolume -- %s (path %s)", v.get(), m.get());
  FidMsg parentFid;
  // Java has no unsigned int, so the three parts arrive as signed values; the casts restore the
  // same 32 bits as unsigned numbers.
  parentFid.set_cid(uint32_t(pCid));
  parentFid.set_cinum(uint32_t(pCinum));
  parentFid.set_uniq(uint32_t(pUniq));
  int rc = c->UnmountVolume(parentFid, name, v.get(), u.get());
  if (rc != 0)
    GTRACE_ERROR(kFile, Module::JniCommon, "unmount volume failed, could not unmount volume at %serror %s(%lld)",
                 m.get(), STRERROR(rc), int64_t(rc));
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI unmountVolume -- %s", v.get());
  return rc;
}

// Creates a link to the volume at the path volLink, in a directory that must already exist: the
// parent is only looked up, never made. Returns the same kinds of codes as mountVolume.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_createVolLink(JNIEnv *env, jobject, jlong clntPtr,
                                                                               jstring volName, jstring volLink,
                                                                               jboolean writeable, jboolean hidden,
                                                                               jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return EINVAL;
  JavaName v(env, volName);
  if (!v.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "createVolLink failed, could not extract volume name");
    return -1;
  }
  JavaName l(env, volLink);
  if (!l.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "createVolLink failed for volume %s, could not extract volLink", v.get());
    return -1;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI createVolLink -- volume %s, volLink %s", v.get(), l.get());
  // The slash points into l's buffer and is used both as the end of the parent part and, one
  // further on, as the link's name, so l must live until the last client call.
  const char *slash = strrchr(l.get(), '/');
  if (!slash || slash[1] == '\0') {
    GTRACE_ERROR(kFile, Module::JniCommon, "createVolLink failed for volume %s, Invalid path", v.get());
    return -1;
  }
  // Taken only after the arguments have passed, but before the lookup, so that the lookup and the
  // creation run as the same identity.
  ScopedThreadUser who(env, c, userInfo);
  if (who.rc() != 0) return who.rc();
  FidMsg parentFid;
  int rc = c->LookupFid(l.get(), slash, nullptr, &parentFid, true, nullptr, nullptr, nullptr);
  if (rc != 0) {
    GTRACE_DEBUG(kFile, Module::JniCommon, "createVolLink: LookupFid failed for %s, error = %lld", l.get(),
                 int64_t(rc));
    return rc;
  }
  rc = c->createVolLink(v.get(), parentFid, slash + 1, writeable, hidden);
  if (rc != 0)
    GTRACE_ERROR(kFile, Module::JniCommon, "createVolLink failed for link %s, error %s(%lld)", l.get(), STRERROR(rc),
                 int64_t(rc));
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI createVolLink  -- volume %s ", v.get());
  return rc;
}

// Finds the directory that holds the link and removes the link from it by name. The path is split
// as in createVolLink, so the link itself is not resolved.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_deleteVolLink(JNIEnv *env, jobject, jlong clntPtr,
                                                                               jstring volLink, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return EINVAL;
  JavaName l(env, volLink);
  if (!l.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "deleteVolLink failed, could not extract volume name");
    return -1;
  }
  const char *slash = strrchr(l.get(), '/');
  if (!slash || slash[1] == '\0') return -1;
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI deleteVolLink -- volLink %s", l.get());
  ScopedThreadUser who(env, c, userInfo);
  if (who.rc() != 0) return who.rc();
  FidMsg parentFid;
  int rc = c->LookupFid(l.get(), slash, nullptr, &parentFid, true, nullptr, nullptr, nullptr);
  if (rc != 0) {
    GTRACE_DEBUG(kFile, Module::JniCommon, "deleteLink: LookupFid failed for %s, error = %lld", l.get(), int64_t(rc));
    // Any lookup error reaches Java as -1; the actual code is only in the trace. An error from the
    // removal itself is returned unchanged.
    return -1;
  }
  rc = c->deleteVolLink(parentFid, slash + 1);
  if (rc != 0)
    GTRACE_ERROR(kFile, Module::JniCommon, "deleteVolLink failed for volumeLink %s, error %lld", l.get(), int64_t(rc));
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI deleteVolLink  -- volLink %s", l.get());
  return rc;
}

// Passes the request on with no path handling: both names must be readable, while the user may be
// null. volId and rootCid go to the client as Java gave them, without a check here.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_createSnapshot(JNIEnv *env, jobject, jlong clntPtr,
                                                                                jstring volName, jint volId,
                                                                                jint rootCid, jstring snapshot,
                                                                                jboolean mirrorSnapshot, jstring user,
                                                                                jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c) return EINVAL;
  JavaName sn(env, snapshot);
  if (!sn.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "create snapshot failed, could not get snapshot name");
    return -1;
  }
  JavaName v(env, volName);
  if (!v.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "create snapshot failed, could not get volume name");
    return -1;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI createSnapshot -- volume %s, snapshot %s", v.get(), sn.get());
  ScopedThreadUser who(env, c, userInfo);
  if (who.rc() != 0) return who.rc();
  JavaName u(env, user);
  // Keeps a user name that could not be read from being taken for no user at all, as in the mount
  // natives.
  if (user && !u.get()) return -1;
  int rc = c->createSnapshot(v.get(), volId, rootCid, sn.get(), mirrorSnapshot, u.get());
  if (rc != 0)
    GTRACE_ERROR(kFile, Module::JniCommon, "create snapshot failed for snapshot %s error %s(%lld)", sn.get(),
                 STRERROR(rc), int64_t(rc));
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI createSnapshot -- ");
  return rc;
}

}  // extern "C"
