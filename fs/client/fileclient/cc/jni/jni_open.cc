// The open and create natives of com.quor.fs.jni.QuorClient: by path and by
// fid. Each hands Java an inode holding one reference, recorded in the
// handle table, which the file-data natives take back when Java closes it.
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

// The same trace id constant that jni_links.cc uses, so the trace does not tell the two files
// apart by it.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORCLIENT_CC;

// Results are put through this before they are compared with ENOENT, EEXIST and the like, so both
// -ENOENT and ENOENT are recognised.
int Positive(int e) { return e < 0 ? -e : e; }

// The servers Java names for a container (address << 32 | port each).
bool ReadIps(JNIEnv *env, jlongArray arr, std::vector<uint64_t> *out) {
  // No array is a valid request and leaves *out empty; the open natives then pass a null pointer
  // and a count of 0.
  if (!arr) return true;
  jsize n = env->GetArrayLength(arr);
  out->resize(size_t(n));
  // Copies the elements, so there is no array to release afterwards. The 64 bits are kept as they
  // are: an address with its top bit set, such as 0xC0A80001, makes Java's long negative but reads
  // correctly as uint64_t.
  if (n > 0) env->GetLongArrayRegion(arr, 0, n, reinterpret_cast<jlong *>(out->data()));
  // A pending exception has to be cleared before further JNI calls are made. The caller reports
  // the failure through errorValue instead, and must not use *out, which is already resized.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  return true;
}

// A new handle of `inode` with the access its open checked, for the
// identity the calling thread acts as (the one the check was made for);
// 0, with the inode's reference given back, when none can be made.
jlong NewHandle(QuorClient *c, Inode *inode, HandleAccess access) {
  // Lets callers pass the result of a failed open straight in: there is no reference to give back
  // and 0 means no handle.
  if (!inode) return 0;
  // CallerIdentity depends on whom the thread acts for at this moment, so the native's
  // ScopedThreadUser must still be alive. On success the inode's reference belongs to the handle.
  jlong handle = AddInodeHandle(c, inode, access, CallerIdentity(c));
  if (handle == 0) {
    // Traced before Release, because the inode may be gone once its reference is given back.
    GTRACE_ERROR(kFile, Module::JniCommon, "Could not make a handle for %s", inode->fattr_.name);
    c->inodeTab().Release(inode);
  }
  return handle;
}

// The InodeAttributes of an inode handed to Java (NewHandle); on failure
// the inode's reference is given back.
jobject HandOut(JNIEnv *env, QuorClient *c, Inode *inode, HandleAccess access) {
  jlong handle = NewHandle(c, inode, access);
  // NewHandle has already released the inode in this case; releasing it here as well would drop a
  // reference that is not ours.
  if (handle == 0) return nullptr;
  jobject o = createInodeAttr(env, inodeAttrClass, inode, handle);
  if (!o) {
    // Java never received the handle, so it is withdrawn first and the reference dropped after. In
    // the other order the table would for a moment hold a handle to a released inode.
    TakeInodeHandle(c, handle);
    c->inodeTab().Release(inode);
  }
  return o;
}

// Gives back the reference of an inode that never got a handle. Null is accepted, so error paths
// need not know whether the client returned one.
void CloseInode(QuorClient *c, Inode *inode) {
  if (inode) c->inodeTab().Release(inode);
}

}  // namespace

extern "C" {

// Opens by path and returns an attributes object carrying the handle, or null. Errors from the
// arguments, the identity and the open itself are put in errorValue.
QUOR_EXPORT JNIEXPORT jobject JNICALL Java_com_quor_fs_jni_QuorClient_open(JNIEnv *env, jobject, jlong clntPtr,
                                                                         jstring path, jint read_write,
                                                                         jobject errorValue, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  JavaName p(env, path);
  if (!p.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Open failed, could not get path name ");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  if (p.length() == 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Open failed, invalid path, path name length of 0");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI Open -- %s", p.get());
  ScopedThreadUser user(env, c, userInfo);
  if (user.rc() != 0) {
    FillErrorAndTrailPath(env, Positive(user.rc()), errorValue, nullptr, nullptr);
    return nullptr;
  }
  int err = 0;
  char *trailpath = nullptr;
  // Any non-zero read_write asks for write access. The same choice is made again for the handle at
  // the end, and the two must agree: a handle marked kWrite after only a read check would grant
  // more than was verified.
  Inode *inode = c->Open(p.get(), &err, true, &trailpath, read_write ? WRITE_ACCESS_CHECK : READ_ACCESS_CHECK);
  err = Positive(err);
  // errorValue is filled only on failure here, and before the trail path it refers to is freed.
  if (err != 0) FillErrorAndTrailPath(env, err, errorValue, &trailpath, nullptr);
  free(trailpath);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI Open -- %s, inode %p, err %lld", p.get(), inode, int64_t(err));
  // The return value is computed before `user` is destroyed, so the handle is still made for the
  // identity that the access check used.
  return HandOut(env, c, inode, read_write ? HandleAccess::kWrite : HandleAccess::kRead);
}

// Creates a file, or opens an existing one when overwrite or append allows it. A new file gives a
// handle and leaves errorValue alone; an opened existing file gives a handle and EEXIST;
// everything else gives 0 and an error. Java must therefore look at the handle, not just at the
// error.
QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_QuorClient_create(
    JNIEnv *env, jobject, jlong cptr, jstring path, jint mask, jint mode, jboolean, jboolean append,
    jboolean overwrite, jshort replication, jlong blockSize, jboolean createParent, jobject errorValue,
    jobject userInfo) {
  QuorClient *c = ClientFromHandle(cptr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return 0;
  }
  JavaName p(env, path);
  if (!p.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Create failed, could not get path name");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return 0;
  }
  // An empty path skips the search and falls into the same refusal as a path without a usable
  // name.
  const char *slash = p.length() > 0 ? strrchr(p.get(), '/') : nullptr;
  if (!slash || slash[1] == '\0') {
    // Empty, without a '/', or naming no file after the last '/'.
    GTRACE_ERROR(kFile, Module::JniCommon, "Create failed, invalid path, NULL string");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return 0;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI Create -- %s", p.get());
  // Attributes for the new file, built once and reused unchanged if the creation is tried again.
  QuorClntFileAttr fattr;
  fattr.mask = mask;
  fattr.replication = replication;
  fattr.chunkSize = uint64_t(blockSize);
  fattr.mode = mode;
  fattr.keytype = 0;
  fattr.canCompress = true;
  // "/a/b/f" has its last slash at offset 4, giving parent "/a/b" and name "f". The name points
  // into p, which lives until the native returns.
  std::string parent(p.get(), size_t(slash - p.get()));
  const char *name = slash + 1;
  GTRACE_DEBUG(kFile, Module::JniCommon, "start = %s, end = %s", parent.c_str(), name);

  ScopedThreadUser user(env, c, userInfo);
  if (user.rc() != 0) {
    FillErrorAndTrailPath(env, user.rc(), errorValue, nullptr, nullptr);
    return 0;
  }
  // Separate counters, so a retry of the walk does not use up the retry of the creation. Over
  // both, the walk runs at most three times and Create at most twice.
  int parentRetries = 0, createRetries = 0;
  for (;;) {
    FidMsg parentFid;
    char *trailpath = nullptr;
    GTRACE_DEBUG(kFile, Module::JniCommon, "parent = %s, end = %s", parent.c_str(), name);
    int rc = Positive(c->TraverseAndCreateDirs(parent.c_str(), nullptr, &trailpath, mask, mode, &parentFid, true,
                                               uint64_t(blockSize), createParent, nullptr));
    // The counter is raised only when the error is ENOENT, and only the first such failure
    // continues. The trail path is freed first because the next round declares a new pointer.
    if (rc == ENOENT && parentRetries++ == 0) {
      free(trailpath);
      c->DeletePathFromCache(parent.c_str());
      continue;
    }
    if (rc != 0) {
      if (rc == EACCES || rc == kErrCrossClusterSymlink)
        GTRACE_DEBUG(kFile, Module::JniCommon, "create failed, parent mkdir error = %lld", int64_t(rc));
      else
        GTRACE_ERROR(kFile, Module::JniCommon, "create failed, parent mkdir error = %lld", int64_t(rc));
      // The walk saw only the parent, so "/f" is added to let Java follow the complete path in the
      // other cluster.
      if (rc == kErrCrossClusterSymlink) AppendToTrailPath(&trailpath, slash);
      FillErrorAndTrailPath(env, rc, errorValue, &trailpath, nullptr);
      free(trailpath);
      return 0;
    }
    free(trailpath);
    int err = 0;
    QuorClntFileAttr resp;
    // On EEXIST the code below relies on `resp` describing the object that already holds the name,
    // and on the returned inode, if any, being that object with a reference to give back.
    Inode *inode = c->Create(parentFid, name, &fattr, p.get(), &err, &resp, nullptr);
    err = Positive(err);
    if (err == 0 && inode) {
      GTRACE_DEBUG(kFile, Module::JniCommon, "<QuorClient::create %s, inode %p", p.get(), inode);
      GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI Create -- %s", p.get());
      // The creator gets a write handle. If none can be made, NewHandle has released the inode and
      // ENOMEM is reported, but the file itself has been created and stays.
      jlong h = NewHandle(c, inode, HandleAccess::kWrite);
      if (h == 0) FillErrorAndTrailPath(env, ENOMEM, errorValue, nullptr, nullptr);
      return h;
    }
    if (err == EEXIST && inode) {
      bool regular = resp.fileType == FTRegular;
      // Only a regular file can be reused. A directory, or a file when neither flag is set, falls
      // through to the plain EEXIST refusal.
      if (regular && (overwrite || append)) {
        // The existing file is opened for writing: the caller needs the right
        // to write it, as an open for writing by path would.
        if (!c->CheckUserAccess(&resp, WRITE_ACCESS_CHECK)) {
          GTRACE_ERROR(kFile, Module::JniCommon, "Create failed for file %s, no write access", p.get());
          CloseInode(c, inode);
          FillErrorAndTrailPath(env, EACCES, errorValue, nullptr, nullptr);
          return 0;
        }
        // Comes after the access check, so a caller without write access cannot empty the file.
        // With append alone the contents stay; when both flags are set, overwrite decides and the
        // file is truncated.
        if (overwrite) {
          QuorClntFileAttr trunc;
          // The mask holds TruncateBit alone, unlike the mask of `fattr`, which is the one Java
          // passed for a new file.
          trunc.mask = TruncateBit;
          trunc.canCompress = false;
          int trc = Positive(c->SetAttr(inode->primaryFid_, &trunc));
          if (trc != 0) {
            GTRACE_ERROR(kFile, Module::JniCommon, "Create failed for file %s, truncation error %lld", p.get(),
                         int64_t(trc));
            CloseInode(c, inode);
            FillErrorAndTrailPath(env, trc, errorValue, nullptr, nullptr);
            return 0;
          }
        }
        // Tells Java that the file was already there, although a handle follows. It is written
        // before NewHandle so that ENOMEM can replace it if no handle can be made.
        FillErrorAndTrailPath(env, EEXIST, errorValue, nullptr, nullptr);
        GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI Create -- %s", p.get());
        jlong h = NewHandle(c, inode, HandleAccess::kWrite);
        if (h == 0) FillErrorAndTrailPath(env, ENOMEM, errorValue, nullptr, nullptr);
        return h;
      }
      GTRACE_ERROR(kFile, Module::JniCommon, "Create failed for file %s, it already exists %s", p.get(),
                   resp.fileType == FTDirectory ? "as a directory" : "");
      CloseInode(c, inode);
      FillErrorAndTrailPath(env, EEXIST, errorValue, nullptr, nullptr);
      return 0;
    }
    // Has to come before the retry: continuing would lose the only pointer to an inode returned
    // along with the error, and its reference with it.
    CloseInode(c, inode);
    // The parent's fid may have come from a stale cache entry, so the parent path is dropped and
    // walked again, once.
    if ((err == ENOENT || err == ESTALE) && createRetries++ == 0) {
      c->DeletePathFromCache(parent.c_str());
      continue;
    }
    // No error but also no inode becomes EIO, so that Java does not get 0 without a reason.
    FillErrorAndTrailPath(env, err == 0 ? EIO : err, errorValue, nullptr, nullptr);
    GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI Create -- %s", p.get());
    return 0;
  }
}

}  // extern "C"

namespace {

// Walks the directories of `names` below `parentFid` ('/'-separated; every
// component but the last is a directory, made when missing), leaving the
// fid of the last directory in *parentFid and the rest in *last. 0, or the
// error that ended the walk: a name held by something other than a
// directory gives ENOTDIR. *lastExisted: the last directory was there.
int WalkDirs(QuorClient *c, const char *names, bool lastIsDir, int mask, int mode, bool compress, uint64_t chunkSize,
             FidMsg *parentFid, std::string *last, bool *lastExisted) {
  // For "a/b/c" with lastIsDir false, "a" and "b" are made in turn and *last is "c". For "a/b/"
  // with lastIsDir true, both are made and *last is left empty.
  const char *p = names;
  *lastExisted = false;
  for (;;) {
    const char *slash = strchr(p, '/');
    if (!slash && !lastIsDir) {
      *last = p;
      return 0;
    }
    std::string comp = slash ? std::string(p, size_t(slash - p)) : std::string(p);
    // Empty components are skipped, so "/a//b" walks the same way as "a/b".
    if (!comp.empty()) {
      FidMsg child;
      // Mkdir is issued without looking first; EEXIST then counts as success, since it comes with
      // the fid of the directory already there. Other errors stop the walk, and directories made
      // so far remain.
      int rc = c->Mkdir(*parentFid, comp.c_str(), mask, mode, &child, compress, chunkSize, nullptr, nullptr);
      rc = rc < 0 ? -rc : rc;
      if (rc != 0 && rc != EEXIST) return rc;
      // Must be tested before the child becomes the parent, or the next Mkdir would be sent under
      // an empty fid.
      if (!child.has_cid()) return ENOTDIR;
      *lastExisted = rc == EEXIST;
      *parentFid = child;
    }
    if (!slash) {
      last->clear();
      return 0;
    }
    p = slash + 1;
    // A trailing '/' ends the walk here: the component before it has just been handled as a
    // directory and nothing is left for *last.
    if (*p == '\0') {
      last->clear();
      return 0;
    }
  }
}

}  // namespace

extern "C" {

// Creates a file, or just directories when filename ends in '/', relative to a parent given as a
// fid string. A file yields a write handle. Directories always yield 0, so Java has to read
// errorValue to tell success from failure. Unlike create, an existing file is never opened: EEXIST
// ends in an error.
QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_QuorClient_createFid(JNIEnv *env, jobject, jlong clntPtr,
                                                                            jstring pfidname, jstring filename,
                                                                            jint mask, jint mode, jlong chunkSize,
                                                                            jobject errorValue, jobject userInfo) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    SetErrorField(env, errorValue, EINVAL);
    return 0;
  }
  JavaName pf(env, pfidname);
  JavaName fn(env, filename);
  const char *why = nullptr;
  if (!pf.get()) why = "createFid failed, could not extract parent fid";
  else if (!fn.get()) why = "createFid failed, could not extract filename";
  else if (pf.length() == 0) why = "createFid failed, invalid fid, FID name length of 0";
  else if (fn.length() == 0) why = "createFid failed, invalid file, file name length of 0";
  if (why) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s", why);
    SetErrorField(env, errorValue, EINVAL);
    return 0;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI createFid -- parent fid = %s, file = %s", pf.get(), fn.get());
  ScopedThreadUser user(env, c, userInfo);
  FidMsg parentFid;
  // Each later step runs only while err is 0, so an identity that was not taken stops both the
  // parsing of the fid and every call to the client.
  int err = Positive(user.rc());
  if (err == 0) err = createFidFromStr(pf.get(), &parentFid);
  Inode *inode = nullptr;
  if (err == 0) {
    size_t len = strlen(fn.get());
    // The empty filename was refused above; with a length of 0, len - 1 would wrap round to a huge
    // index.
    bool endsInSlash = fn.get()[len - 1] == '/';
    std::string last;
    bool lastExisted = false;
    // parentFid is both input and output: it enters as the fid Java named and leaves as the
    // directory in which `last` is to be created.
    err = WalkDirs(c, fn.get(), endsInSlash, mask, mode, true, uint64_t(chunkSize), &parentFid, &last, &lastExisted);
    if (err == 0 && endsInSlash) {
      // Only the last directory counts. For "a/b/", an existing "a" with a new "b" sets no error,
      // while an existing "b" sets EEXIST.
      if (lastExisted) SetErrorField(env, errorValue, EEXIST);
      GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI createFid -- parent fid %s, file %s, inode %p, err %lld",
                   pf.get(), fn.get(), nullptr, int64_t(lastExisted ? EEXIST : 0));
      return 0;
    }
    if (err == 0) {
      QuorClntFileAttr fattr;
      fattr.mask = mask;
      fattr.mode = mode;
      fattr.chunkSize = uint64_t(chunkSize);
      fattr.keytype = 0;
      fattr.canCompress = true;
      fattr.replication = 0;
      QuorClntFileAttr resp;
      // Null stands where create passes the full path: here only the parent fid and the name are
      // known.
      inode = c->Create(parentFid, last.c_str(), &fattr, nullptr, &err, &resp, nullptr);
      err = Positive(err);
    }
  }
  jlong handle = 0;
  if (err == 0 && inode) {
    handle = NewHandle(c, inode, HandleAccess::kWrite);
    if (handle == 0) {
      err = ENOMEM;
      SetErrorField(env, errorValue, err);
    }
  } else {
    // Reached with err 0 when Create reported success but returned no inode; EIO keeps the failure
    // visible to Java.
    if (err == 0) err = EIO;
    GTRACE_ERROR(kFile, Module::JniCommon, "createFid failed for pfid %s, file %s", pf.get(), fn.get());
    SetErrorField(env, errorValue, err);
    // The inode may be null here or may come with an error such as EEXIST; in the second case its
    // reference is given back.
    CloseInode(c, inode);
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI createFid -- parent fid %s, file %s, inode %p, err %lld",
               pf.get(), fn.get(), reinterpret_cast<void *>(handle), int64_t(err));
  return handle;
}

// Opens a file for reading from its parent's fid and its name, with optional server addresses from
// Java. The result is an attributes object whose handle allows reading only, or null.
QUOR_EXPORT JNIEXPORT jobject JNICALL Java_com_quor_fs_jni_QuorClient_openFid(JNIEnv *env, jobject, jlong clntPtr,
                                                                            jstring pfidname, jstring filename,
                                                                            jlongArray ipsArr, jobject errorValue,
                                                                            jobject userInfo) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  JavaName pf(env, pfidname);
  JavaName fn(env, filename);
  const char *why = nullptr;
  if (!pf.get()) why = "openFid failed, could not extract parent fid";
  else if (!fn.get()) why = "openFid failed, could not extract filename";
  else if (pf.length() == 0) why = "openFid failed, invalid fid, FID name length of 0";
  else if (fn.length() == 0) why = "openFid failed, invalid file, file name length of 0";
  std::vector<uint64_t> ips;
  // The addresses are read only once the names have passed, and an array that cannot be read is
  // refused rather than treated as an absent one.
  if (!why && !ReadIps(env, ipsArr, &ips)) why = "openFid failed, could not read the server addresses";
  if (why) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s", why);
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI openFid -- parent fid = %s, file = %s, numIPs = %lld",
               pf.get(), fn.get(), int64_t(ips.size()));
  ScopedThreadUser user(env, c, userInfo);
  FidMsg parentFid;
  int err = Positive(user.rc());
  if (err == 0) err = createFidFromStr(pf.get(), &parentFid);
  Inode *inode = nullptr;
  if (err == 0) {
    // Access is checked like an open by path for reading.
    inode = c->OpenFid(parentFid, fn.get(), ips.empty() ? nullptr : ips.data(), int(ips.size()), &err,
                       READ_ACCESS_CHECK);
    err = Positive(err);
  }
  // Written before HandOut, which returns null for a null inode without touching errorValue.
  if (err != 0) SetErrorField(env, errorValue, err);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI openFid -- parent fid %s, file %s, numIPs %lld, inode %p, err %lld",
               pf.get(), fn.get(), int64_t(ips.size()), inode, int64_t(err));
  return HandOut(env, c, inode, HandleAccess::kRead);
}

// Opens a file by its own fid, with no parent or name, and takes chunk size and file size from
// Java. As with openFid, the handle is for reading only.
QUOR_EXPORT JNIEXPORT jobject JNICALL Java_com_quor_fs_jni_QuorClient_openFidWithParams(
    JNIEnv *env, jobject, jlong clntPtr, jstring fidname, jlongArray ipsArr, jlong chunkSize, jlong fileSize,
    jobject errorValue, jobject userInfo) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  JavaName f(env, fidname);
  const char *why = nullptr;
  // Negative sizes are refused because both are passed on as uint64_t, where -1 would become
  // 18446744073709551615.
  if (!f.get()) why = "openFidWithParams failed, could not extract fid";
  else if (f.length() == 0) why = "openFidWithParams failed, invalid fid, FID name length of 0";
  else if (chunkSize < 0 || fileSize < 0) why = "openFidWithParams failed, negative chunk or file size";
  if (why) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s", why);
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI openFidWithParams -- fid = %s", f.get());
  ScopedThreadUser user(env, c, userInfo);
  FidMsg fid;
  int err = Positive(user.rc());
  if (err == 0) err = createFidFromStr(f.get(), &fid);
  std::vector<uint64_t> ips;
  // Read only after the identity and the fid have been accepted; a failure here becomes EINVAL and
  // skips the open.
  if (err == 0 && !ReadIps(env, ipsArr, &ips)) err = EINVAL;
  Inode *inode = nullptr;
  if (err == 0) {
    // Access is checked like an open by path for reading (the attributes are
    // fetched for it when the inode table has none fresh).
    inode = c->OpenFidWithParams(fid, ips.empty() ? nullptr : ips.data(), int(ips.size()), uint64_t(chunkSize),
                                 uint64_t(fileSize), &err, READ_ACCESS_CHECK);
    err = Positive(err);
  }
  if (err != 0) SetErrorField(env, errorValue, err);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI openFidWithParams -- %s, inode %p, err %lld", f.get(), inode,
               int64_t(err));
  // Also covers the failure paths: inode is still null when a step above failed, and HandOut then
  // returns null.
  return HandOut(env, c, inode, HandleAccess::kRead);
}

}  // extern "C"
