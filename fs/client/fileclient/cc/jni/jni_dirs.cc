// The natives of com.quor.fs.jni.QuorClient that change the namespace:
// mkdirs, mkdirsFid, remove, removeFid and rename.
#include <jni.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORCLIENT_CC;
// Folds negative error codes onto the positive errno values, so that -ENOENT and ENOENT compare
// alike. Retryable and the comparisons with EEXIST test positive values only, so a code that may
// be negative has to pass through here first.
int Abs(int e) { return e < 0 ? -e : e; }
// The errors that a stale cached path or fid can cause. Callers drop the cached path and repeat
// the lookup once; a second such error is taken as the true answer. Expects a positive code.
bool Retryable(int e) { return e == ENOENT || e == ESTALE; }

}  // namespace

extern "C" {

// Splits the path at its last '/', and has the client traverse the parent and create the last name
// under it. Returns 0 or the error, which also goes into errorValue. Argument errors come back as
// positive EINVAL, while a refused identity returns the code of SetThreadUser unchanged, which is
// negative (-13 for a refused user).
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_mkdirs(JNIEnv *env, jobject, jlong clntPtr,
                                                                        jstring path, jint mask, jint mode,
                                                                        jboolean compress, jlong chunkSize,
                                                                        jobject errorValue, jboolean needFid,
                                                                        jboolean createParent, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  JavaName p(env, path);
  // The tests run from the client handle to the text of the path, and the first that fails picks
  // the message. A null `why` afterwards proves that both the client and the path bytes can be
  // used.
  const char *why = nullptr;
  if (!c) why = "mkdirs failed, invalid client handle";
  else if (!p.get()) why = "mkdirs failed, could not get name";
  else if (p.length() == 0) why = "mkdirs failed, invalid path, path name length of 0";
  // Points into the bytes owned by `p`, as does `name` below, so `p` must outlive both. It stays
  // null when an earlier test has failed, because p.get() may then be null.
  const char *slash = why ? nullptr : strrchr(p.get(), '/');
  // The path needs a '/' with something after it: "dir" and "/a/" are both refused, "/a" is
  // accepted.
  if (!why && (!slash || slash[1] == '\0')) why = "mkdirs failed, path holds no directory name";
  if (why) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s", why);
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return EINVAL;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI mkdirs -- %s", p.get());
  // For "/a/b" the parent is "/a". For "/a" the last slash is also the first, and the cut would
  // leave an empty string, so the root is named explicitly.
  std::string parent = slash == p.get() ? "/" : std::string(p.get(), size_t(slash - p.get()));
  const char *name = slash + 1;
  // Must stand before any client call that acts for the user. Its destructor puts the default
  // identity back on every return below, the early one included.
  ScopedThreadUser user(env, c, userInfo);
  if (user.rc() != 0) {
    FillErrorAndTrailPath(env, user.rc(), errorValue, nullptr, nullptr);
    return user.rc();
  }
  FidMsg fid;
  char *trailpath = nullptr;
  int rc = 0;
  // Runs at most twice: only the first pass may end in `continue`.
  for (int tries = 0;; ++tries) {
    // A failed first pass may have left a trail path and a partly filled fid. Both are cleared so
    // that the string does not leak and the second pass reports only its own result.
    free(trailpath);
    trailpath = nullptr;
    fid.Clear();
    rc = Abs(c->TraverseAndCreateDirs(parent.c_str(), name, &trailpath, mask, mode, &fid, compress,
                                      uint64_t(chunkSize), createParent, nullptr));
    if (rc == 0) {
      GTRACE_DEBUG(kFile, Module::JniCommon,
                   "mkdirs created %s, compress = %s, mask = %o mode = %o, Fid = %llu.%llu.%llu, chunkSize = %llu",
                   p.get(), compress ? "true" : "false", unsigned(mask), unsigned(mode), uint64_t(fid.cid()),
                   uint64_t(fid.cinum()), uint64_t(fid.uniq()), uint64_t(chunkSize));
      break;
    }
    // ENOENT or ESTALE may come from an outdated cache entry for the parent. With the entry
    // dropped, the second pass resolves the parent anew.
    if (Retryable(rc) && tries == 0) {
      c->DeletePathFromCache(parent.c_str());
      continue;
    }
    if (rc == kErrCrossClusterSymlink) {
      GTRACE_DEBUG(kFile, Module::JniCommon, "mkdirs failed for %s, error %lld", p.get(), int64_t(rc));
      // Only the parent was given as the path to traverse, so the last component is added here.
      // `slash` still includes the '/': for "/a/b" it appends "/b".
      AppendToTrailPath(&trailpath, slash);
    } else {
      GTRACE_ERROR(kFile, Module::JniCommon, "mkdirs failed for %s, error %lld", p.get(), int64_t(rc));
    }
    break;
  }
  // The fid is written whatever the error, so it is passed only when Java asked for it and the
  // client really set it.
  FillErrorAndTrailPath(env, rc, errorValue, &trailpath, (needFid && fid.has_cid()) ? &fid : nullptr);
  // FillErrorAndTrailPath clears the pointer when it has used up the string, so this frees only
  // what is left; freeing null does nothing.
  free(trailpath);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI mkdirs -- %s", p.get());
  return rc;
}

// Creates a chain of directories below a parent given as fid text, one Mkdir for each component,
// and returns the last directory's fid as text. On failure it returns null with the code in the
// `error` field; directories made before the failing component are not removed again.
QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_fs_jni_QuorClient_mkdirsFid(JNIEnv *env, jobject, jlong clntPtr,
                                                                              jstring pfidname, jstring dirname,
                                                                              jint mask, jint mode, jboolean compress,
                                                                              jlong chunkSize, jobject errorValue,
                                                                              jobject userInfo) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  JavaName pf(env, pfidname);
  JavaName dn(env, dirname);
  const char *why = nullptr;
  if (!c) why = "mkdirsFid failed, invalid client handle";
  else if (!pf.get()) why = "mkdirsFid failed, could not extract parent fid";
  else if (!dn.get()) why = "mkdirsFid failed, could not extract dirname";
  else if (pf.length() == 0) why = "mkdirsFid failed, invalid fid, FID name length of 0";
  else if (dn.length() == 0) why = "mkdirsFid failed, invalid directory, directory name length of 0";
  if (why) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s", why);
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI mkdirsFid -- parent fid = %s, dir = %s", pf.get(), dn.get());
  ScopedThreadUser user(env, c, userInfo);
  // From here on rc gates each step: a refused identity or a malformed fid text skips the loop and
  // falls through to the common error report.
  int rc = Abs(user.rc());
  FidMsg fid;
  if (rc == 0) rc = createFidFromStr(pf.get(), &fid);
  const char *p = dn.get();
  // Walks `dirname` from left to right with `fid` as the current parent. For "a//b/" it creates
  // "a", skips the empty piece, creates "b" inside "a", and stops at the end of the text. A name
  // of only slashes creates nothing and returns the parent's own fid.
  while (rc == 0 && *p) {
    const char *slash = strchr(p, '/');
    std::string comp = slash ? std::string(p, size_t(slash - p)) : std::string(p);
    if (!comp.empty()) {
      FidMsg child;
      rc = Abs(c->Mkdir(fid, comp.c_str(), mask, mode, &child, compress, uint64_t(chunkSize), nullptr, nullptr));
      // A directory that is already there counts as success, so the walk can pass through existing
      // levels and repeating the call does no harm.
      if (rc == EEXIST) rc = 0;
      // A name held by something other than a directory leaves no fid to go on with.
      if (rc == 0 && !child.has_cid()) rc = ENOTDIR;
      // The next component is created inside the directory just made or found.
      if (rc == 0) fid = child;
    }
    if (!slash) break;
    p = slash + 1;
  }
  jstring out = nullptr;
  if (rc == 0) {
    out = NewJString(env, FidText(fid).c_str());
  } else {
    if (rc == kErrCrossClusterSymlink)
      GTRACE_DEBUG(kFile, Module::JniCommon, "mkdirsFid failed for fid %s, dir %s, error %lld", pf.get(), dn.get(),
                   int64_t(rc));
    else
      GTRACE_ERROR(kFile, Module::JniCommon, "mkdirsFid failed for fid %s, dir %s, error %lld", pf.get(), dn.get(),
                   int64_t(rc));
    SetErrorField(env, errorValue, rc);
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI mkdirsFid -- parent fid %s, dir %s, err %lld", pf.get(),
               dn.get(), int64_t(rc));
  return out;
}

// Removes one file or directory by path: resolves the parent, looks the name up inside it, and
// lets the file type choose between Unlink, Rmdir and Rmdirs. `recursive` matters only for
// directories.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_remove(JNIEnv *env, jobject, jlong clntPtr,
                                                                        jstring path, jboolean recursive,
                                                                        jobject errorValue, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  JavaName p(env, path);
  // This case returns -1 while the `error` field receives EINVAL; a path without a last name,
  // tested next, gives EINVAL in both places.
  if (!c || !p.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "remove failed, could not get path name ");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return -1;
  }
  const char *slash = p.length() > 0 ? strrchr(p.get(), '/') : nullptr;
  if (!slash || slash[1] == '\0') {
    GTRACE_ERROR(kFile, Module::JniCommon, "remove failed, invalid path, path name length of 0");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return EINVAL;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI remove -- %s", p.get());
  ScopedThreadUser user(env, c, userInfo);
  if (user.rc() != 0) {
    FillErrorAndTrailPath(env, user.rc(), errorValue, nullptr, nullptr);
    return user.rc();
  }
  const char *name = slash + 1;
  // Empty for an entry directly under the root, such as "/a"; the cache call below replaces it
  // with "/".
  std::string parentPath(p.get(), size_t(slash - p.get()));
  FidMsg parentFid, fid;
  QuorClntFileAttr fattr;
  char *trailpath = nullptr;
  int rc = 0;
  // Each counter allows one repeat for its own step, so the loop makes at most three passes: for
  // example ENOENT from the lookup, then ESTALE from GetAttr, then a last pass whose error is
  // final. The removal itself is not repeated.
  int lookupRetries = 0, attrRetries = 0;
  for (;;) {
    free(trailpath);
    trailpath = nullptr;
    // Passing `slash` ends the lookup before the last component, so this yields the parent's fid.
    // An error here ends the loop without a retry.
    rc = c->LookupFid(p.get(), slash, &trailpath, &parentFid, false, nullptr, nullptr, nullptr);
    if (rc != 0) {
      GTRACE_DEBUG(kFile, Module::JniCommon, "remove: File %s, LookupFid rpc error = %lld", p.get(), int64_t(rc));
      if (rc == kErrCrossClusterSymlink) AppendToTrailPath(&trailpath, slash);
      break;
    }
    // Reset on each pass, so that attributes from an earlier pass cannot decide the file type in
    // this one.
    fattr = QuorClntFileAttr();
    rc = c->LookupFid(name, nullptr, nullptr, &fid, false, &parentFid, &fattr, nullptr);
    if (rc != 0) {
      // The counter moves only for a retryable error, because && stops before it otherwise. Both
      // the entry and its parent leave the cache, since either may be what was outdated.
      if (Retryable(Abs(rc)) && lookupRetries++ == 0) {
        c->DeletePathFromCache(p.get());
        c->DeletePathFromCache(parentPath.empty() ? "/" : parentPath.c_str());
        continue;
      }
      GTRACE_DEBUG(kFile, Module::JniCommon, "remove: File %s, LookupFid rpc error = %s(%lld)", p.get(), STRERROR(rc),
                   int64_t(rc));
      break;
    }
    // The lookup may succeed without delivering attributes. The type is needed to choose the
    // removal call, so it is then fetched separately.
    if (!fattr.valid) {
      rc = c->GetAttr(fid, &fattr, nullptr);
      if (rc != 0) {
        if (Retryable(Abs(rc)) && attrRetries++ == 0) {
          c->DeletePathFromCache(p.get());
          continue;
        }
        GTRACE_ERROR(kFile, Module::JniCommon, "remove failed for file %s, Getattr rpc error, %s(%lld)", p.get(),
                     STRERROR(rc), int64_t(rc));
        break;
      }
    }
    if (fattr.fileType == FTDirectory) {
      if (recursive) {
        GTRACE_DEBUG(kFile, Module::JniCommon, "remove: Dir %s, doing recursive rmdir", p.get());
        rc = c->Rmdirs(parentFid, name, p.get());
      } else {
        GTRACE_DEBUG(kFile, Module::JniCommon, "remove: Dir %s, doing non-recursive rmdir", p.get());
        rc = c->Rmdir(parentFid, name);
      }
    } else {
      GTRACE_DEBUG(kFile, Module::JniCommon, "remove: File %s", p.get());
      rc = c->Unlink(parentFid, name);
    }
    if (rc == 0) {
      const char *paths[1] = {p.get()};
      // After a removal the path must no longer resolve to the old fid from the cache.
      c->fidCache().PurgeFidCacheEntries(1, paths);
    } else {
      GTRACE_ERROR(kFile, Module::JniCommon, "remove: File %s, rpc error, %s(%lld)", p.get(), STRERROR(rc),
                   int64_t(rc));
    }
    // Done after a failed removal too, so that later reads do not rely on a cached state of the
    // parent from before the attempt.
    c->inodeTab().Invalidate(parentFid, false);
    break;
  }
  FillErrorAndTrailPath(env, rc, errorValue, &trailpath, nullptr);
  free(trailpath);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI remove -- %s", p.get());
  return rc;
}

// Removes `dirname` below the directory given as fid text through Rmdirs. Unlike `remove`, it
// looks up no type and never retries.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_removeFid(JNIEnv *env, jobject, jlong clntPtr,
                                                                           jstring pfidname, jstring dirname,
                                                                           jobject errorValue, jobject userInfo) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  JavaName pf(env, pfidname);
  JavaName dn(env, dirname);
  const char *why = nullptr;
  if (!c) why = "removeFid failed, invalid client handle";
  else if (!pf.get()) why = "removeFid failed, could not extract parent fid";
  else if (dirname && !dn.get()) why = "removeFid failed, could not extract dirname";
  else if (pf.length() == 0) why = "removeFid failed, invalid parent fid, FID name length of 0";
  else if (dirname && dn.length() == 0) why = "removeFid failed, invalid directory, directory name length of 0";
  if (why) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s", why);
    SetErrorField(env, errorValue, EINVAL);
    return EINVAL;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI removeFid -- parent fid = %s", pf.get());
  ScopedThreadUser user(env, c, userInfo);
  int rc = Abs(user.rc());
  FidMsg parentFid;
  if (rc == 0) rc = createFidFromStr(pf.get(), &parentFid);
  if (rc == 0) rc = Abs(c->Rmdirs(parentFid, dirname ? dn.get() : nullptr));
  if (rc != 0) {
    if (rc == kErrCrossClusterSymlink)
      GTRACE_DEBUG(kFile, Module::JniCommon, "removeFid failed for %s, error %lld", pf.get(), int64_t(rc));
    else
      GTRACE_ERROR(kFile, Module::JniCommon, "removeFid failed for %s, error %lld", pf.get(), int64_t(rc));
    SetErrorField(env, errorValue, rc);
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI removeFid -- parent fid %s, err %lld", pf.get(), int64_t(rc));
  return rc;
}

// Resolves both parents to fids and renames between them. A destination that is an existing
// directory receives the source under its own name; any other destination is split into parent and
// new name.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_rename(JNIEnv *env, jobject, jlong clntPtr,
                                                                        jstring src, jstring dst, jobject errorValue,
                                                                        jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  JavaName s(env, src);
  JavaName d(env, dst);
  if (!c || !s.get() || !d.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "rename failed, could not get name");
    FillErrorAndTrailPath(env, -1, errorValue, nullptr, nullptr);
    return -1;
  }
  const char *sslash = s.length() > 0 ? strrchr(s.get(), '/') : nullptr;
  const char *dslash = d.length() > 0 ? strrchr(d.get(), '/') : nullptr;
  // The source must end in a name, but the destination may end in '/', because it may be an
  // existing directory. Whether that holds is known only after the lookup below.
  if (!sslash || sslash[1] == '\0' || !dslash) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s",
                 (!sslash || sslash[1] == '\0') ? "rename failed, invalid source, NULL source path name"
                                                : "rename failed, invalid destination, NULL destination path name");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return EINVAL;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI rename -- %s <-> %s", s.get(), d.get());
  ScopedThreadUser user(env, c, userInfo);
  if (user.rc() != 0) {
    FillErrorAndTrailPath(env, user.rc(), errorValue, nullptr, nullptr);
    return user.rc();
  }
  const char *srcName = sslash + 1;
  char *trailpath = nullptr;
  int rc = 0;
  for (int tries = 0;; ++tries) {
    free(trailpath);
    trailpath = nullptr;
    // Declared inside the loop, so the second pass starts with empty fids.
    FidMsg srcParent, dstParent;
    rc = c->LookupFid(s.get(), sslash, &trailpath, &srcParent, false, nullptr, nullptr, nullptr);
    if (rc != 0) {
      GTRACE_DEBUG(kFile, Module::JniCommon, "rename: File %s, LookupFid rpc error = %lld", s.get(), int64_t(rc));
      if (rc == kErrCrossClusterSymlink) AppendToTrailPath(&trailpath, sslash);
      break;
    }
    QuorClntFileAttr fattr;
    std::string newName;
    // With "/a/x" as source and "/b" as destination, an existing directory "/b" gives "/b/x". The
    // error of this lookup is dropped on purpose: a missing destination is normal, and the branch
    // below then resolves its parent.
    if (c->LookupFid(d.get(), nullptr, nullptr, &dstParent, true, nullptr, &fattr, nullptr) == 0 && fattr.valid &&
        fattr.fileType == FTDirectory) {
      newName = srcName;
    } else {
      // "/b/" is not an existing directory here and has no text after the last slash, so there is
      // no new name to use.
      if (dslash[1] == '\0') {
        rc = EINVAL;
        break;
      }
      // Overwrites `dstParent`, which the first lookup may have filled with the fid of an existing
      // file at the destination.
      rc = c->LookupFid(d.get(), dslash, &trailpath, &dstParent, false, nullptr, nullptr, nullptr);
      if (rc != 0) {
        if (rc == kErrCrossClusterSymlink)
          GTRACE_DEBUG(kFile, Module::JniCommon, "rename: File %s, LookupFid rpc error = %lld", d.get(), int64_t(rc));
        else
          GTRACE_ERROR(kFile, Module::JniCommon, "rename: File %s, LookupFid rpc error = %lld", d.get(), int64_t(rc));
        break;
      }
      newName = dslash + 1;
    }
    GTRACE_DEBUG(kFile, Module::JniCommon,
                 "rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu", s.get(), d.get(),
                 uint64_t(srcParent.cid()), uint64_t(srcParent.cinum()), uint64_t(srcParent.uniq()),
                 uint64_t(dstParent.cid()), uint64_t(dstParent.cinum()), uint64_t(dstParent.uniq()));
    rc = c->Rename(srcParent, dstParent, srcName, newName.c_str());
    if (rc == 0) {
      const char *paths[2] = {s.get(), d.get()};
      // Both paths changed their meaning: the source is gone, and the destination may have been
      // cached as something else.
      c->fidCache().PurgeFidCacheEntries(2, paths);
      break;
    }
    // Only an error of Rename itself leads here; failed lookups have already left the loop. The
    // second pass repeats all lookups, because the fids used may have been outdated.
    if (Retryable(Abs(rc)) && tries == 0) {
      c->DeletePathFromCache(s.get());
      continue;
    }
    GTRACE_DEBUG(kFile, Module::JniCommon, "rename: file %s, errno %lld", s.get(), int64_t(rc));
    break;
  }
  FillErrorAndTrailPath(env, rc, errorValue, &trailpath, nullptr);
  free(trailpath);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI rename -- ");
  return rc;
}

}  // extern "C"
