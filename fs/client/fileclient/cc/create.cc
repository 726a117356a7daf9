// Making files and directories: create (with its lost-reply check),
// dangling files, mkdir, and mkdir of a whole path.
#include <cerrno>
#include <cstring>
#include <string>

#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
// Builds the requests that make files and directories, sends them through FsCall and turns the
// replies into fids, or into an inode for a named file. For named entries EEXIST is not simply a
// failure: the reply is inspected, because the entry may be the caller's own or a directory that
// serves as well. Whole paths are made by walking to the deepest existing directory and then
// calling Mkdir once for each missing name, handing each new fid on as the next parent. Paths go
// into the fid cache, which these operations share, only while the client acts as its default
// identity. Directories made before a later step fails are left in place.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FILEOPS_CC;
// Bits of the caller's attribute mask. Mkdir tests both, so a mask of 192 sends the compress flag
// and the chunk size, while 64 sends only the flag.
constexpr int kCompressBit = 64;
constexpr int kChunkSizeBit = 128;

bool SameTime(const FileTimeMsg &a, uint32_t sec, uint32_t husec) { return a.sec() == sec && a.husec() == husec; }

}  // namespace

// Returns the inode of the new file, or null with the error in *perror. A non-null result alone
// does not mean the file was created: when the name already existed and the reply described it,
// the inode comes back with *perror set to EEXIST. perror is written on every path and must not be
// null; parent_path, respFattr and nameSizeInBytes may be.
Inode *QuorClient::Create(const FidMsg &parent, const char *file, const QuorClntFileAttr *fattr,
                          const char *parent_path, int *perror, QuorClntFileAttr *respFattr,
                          uint64_t *nameSizeInBytes) {
  GTRACE_DEBUG(kFile, Module::Client, ">Create: File %s, ppath %s, pfid %llu.%llu.%llu", file ? file : "",
               parent_path ? parent_path : "", uint64_t(parent.cid()), uint64_t(parent.cinum()),
               uint64_t(parent.uniq()));
  // Must come before strlen and the reads of fattr below. The parent_path is optional and only
  // used for tracing and the cache.
  if (!file || !fattr || fattr->keytype != 0) {
    *perror = EINVAL;
    return nullptr;
  }
  if (strlen(file) > kMaxNameLen) {
    GTRACE_ERROR(kFile, Module::Client, "Create failed for file %s, error %s(%lld) fid %llu.%llu.%llu", file,
                 STRERROR(ENAMETOOLONG), int64_t(ENAMETOOLONG), uint64_t(parent.cid()), uint64_t(parent.cinum()),
                 uint64_t(parent.uniq()));
    *perror = ENAMETOOLONG;
    return nullptr;
  }
  CreateRequest req;
  *req.mutable_parent() = parent;
  req.set_name(file);
  req.set_needrespattrs(true);
  if (nameSizeInBytes) req.set_needcontainersize(true);
  SetattrMsg *sa = req.mutable_sattr();
  sa->set_mode(uint32_t(fattr->mode));
  sa->set_uid(clientUid);
  sa->set_gid(clientGid);
  if (fattr->mask & kChunkSizeBit) sa->set_chunksize(fattr->chunkSize);
  // Read once, before the call, and kept in locals: the same pair goes into the request and is
  // later compared with the file's times to recognise an earlier try of this very request.
  uint32_t sec = 0, husec = 0;
  GetTime(&sec, &husec);
  sa->mutable_mtime()->set_sec(sec);
  sa->mutable_mtime()->set_husec(husec);
  sa->mutable_atime()->set_sec(sec);
  sa->mutable_atime()->set_husec(husec);
  AddCredentials(req.mutable_creds(), nullptr, sa);
  CreateResponse resp;
  int rc = FsCall(this, CreateProc, "CreateProc", req, &resp, parent, true);
  // EEXIST goes on, since its reply can carry the existing file's fid and attributes, which the
  // lost-reply check needs.
  if (rc != 0 && rc != EEXIST) {
    GTRACE_ERROR(kFile, Module::Client, "Create failed for file %s, error %s(%lld) fid %llu.%llu.%llu", file,
                 STRERROR(rc), int64_t(rc), uint64_t(parent.cid()), uint64_t(parent.cinum()),
                 uint64_t(parent.uniq()));
    *perror = rc;
    return nullptr;
  }
  // An EEXIST reply without these details stays EEXIST; a success without them cannot yield an
  // inode and becomes EINVAL.
  if (!resp.has_postchildattr() || !resp.has_child()) {
    GTRACE_ERROR(kFile, Module::Client,
                 "Create failed for file %s, No attributes returned in response. fid %llu.%llu.%llu", file,
                 uint64_t(parent.cid()), uint64_t(parent.cinum()), uint64_t(parent.uniq()));
    *perror = rc == EEXIST ? EEXIST : EINVAL;
    return nullptr;
  }
  const AttrMsg &a = resp.postchildattr();
  Inode *inode = itab_.CreateOrUpdate(resp.child(), nullptr, &a, true, true, false);
  if (!inode) {
    *perror = EMFILE;
    return nullptr;
  }
  inode->fattr_.fid = resp.child();
  // A name of exactly kMaxNameLen bytes passes the length check, and strncpy then writes no
  // terminator, so the next line adds it. The name array therefore needs kMaxNameLen + 1 bytes.
  strncpy(inode->fattr_.name, file, kMaxNameLen);
  inode->fattr_.name[kMaxNameLen] = '\0';
  // Copied only after the fid and name are filled in, so the caller's copy has them too.
  if (respFattr) CopyFileAttr(inode->fattr_, respFattr);
  GTRACE_DEBUG(kFile, Module::Client, "Create: File %s using chunkSize %llu", file,
               uint64_t(inode->fattr_.chunkSize));
  if (inode->fattr_.chunkSize == 0) GTRACE_DEBUG(kFile, Module::Client, "Create: File %s, No fidmap for the file", file);
  // Size zero and both times must match. If either time differs, or the file already holds data,
  // it counts as someone else's and EEXIST stands.
  if (rc == EEXIST) {
    // Our own earlier try whose reply was lost left an empty file stamped
    // with exactly this request's times.
    if (a.size() == 0 && a.has_mtime() && a.has_atime() && SameTime(a.mtime(), sec, husec) &&
        SameTime(a.atime(), sec, husec))
      rc = 0;
  }
  const FidMsg &c = resp.child();
  if (c.cid() >= 0x80000000u || c.cinum() >= 0x80000000u || c.uniq() >= 0x80000000u)
    GTRACE_ERROR(kFile, Module::Client, "INVALID_FID: fid %llu.%llu.%llu for the file %s, ppath %s is invalid",
                 uint64_t(c.cid()), uint64_t(c.cinum()), uint64_t(c.uniq()), file, parent_path ? parent_path : "");
  // Also done for EEXIST, as the fid is then that of the entry really at this path.
  if (parent_path && ActingAsDefaultIdentity(nullptr)) fidCache_.CreateFidCacheEntry(parent_path, c);
  // The count is in blocks of 8192 bytes: 3 blocks give 24576. Without a count in the reply the
  // caller's value is left untouched.
  if (nameSizeInBytes && resp.has_containernumblocks()) *nameSizeInBytes = resp.containernumblocks() << 13;
  GTRACE_DEBUG(kFile, Module::Client, "<Create: File %s, ppath %s, pfid %llu.%llu.%llu", file,
               parent_path ? parent_path : "", uint64_t(parent.cid()), uint64_t(parent.cinum()),
               uint64_t(parent.uniq()));
  *perror = rc;
  return inode;
}

// Makes a file that has no name, with a delete time of 7200 seconds in the request. The owner
// comes from the creds passed in, not from the client's own uid and gid as in Create. *retfid is
// written only on success.
int QuorClient::CreateDanglingWithTimeout(uint32_t cid, const FidMsg *parent, FileType ft, FileSubType fst,
                                          const CredentialsMsg &creds, FidMsg *retfid) {
  // At least one gid is required because the first becomes the file's group below.
  if (ft != FTRegular || creds.gids_size() < 1) return EINVAL;
  CreateDanglingWithTimeoutRequest req;
  req.set_cid(cid);
  req.set_ftype(FTRegular);
  req.set_fsubtype(fst);
  SetattrMsg *sa = req.mutable_sattr();
  sa->set_mode(0666);
  sa->set_uid(creds.uid());
  sa->set_gid(creds.gids(0));
  sa->set_cancompress(true);
  sa->set_chunksize(0);
  sa->set_compressortype(2);
  req.set_deleteaftersecs(7200);
  req.set_needrespattrs(false);
  *req.mutable_creds() = creds;
  req.set_deleteflags(DeleteTypeMe);
  if (parent) {
    *req.mutable_parent() = *parent;
    GTRACE_DEBUG(kFile, Module::Client, "CreateDanglingWithTimeout: parent %llu.%llu.%llu", uint64_t(parent->cid()),
                 uint64_t(parent->cinum()), uint64_t(parent->uniq()));
  }
  // The parent is optional, so the call is directed by the container id alone, with the other two
  // parts of the fid zero.
  FidMsg where;
  where.set_cid(cid);
  where.set_cinum(0);
  where.set_uniq(0);
  CreateDanglingWithTimeoutResponse resp;
  int rc = FsCall(this, CreateDanglingWithTimeoutProc, "CreateDanglingWithTimeoutProc", req, &resp, where, true);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Client, "CreateDanglingWithTimeoutProc failed with error %s(%lld) for fid %llu.%llu.%llu",
                 STRERROR(rc), int64_t(rc), uint64_t(cid), uint64_t(0), uint64_t(0));
    return rc;
  }
  *retfid = resp.child();
  return 0;
}

// Makes one directory. On EEXIST the result also depends on *childFid: it is set when a directory
// is already there and left alone when something else, such as a regular file, holds the name.
// Callers that accept existing directories must pass in an empty fid to tell the two apart.
int QuorClient::Mkdir(const FidMsg &parentFid, const char *name, int mask, int mode, FidMsg *childFid,
                      bool compress, uint64_t chunkSize, char **trailpath, uint64_t *nameSizeInBytes) {
  if (!name) return EINVAL;
  if (strlen(name) > kMaxNameLen) {
    GTRACE_ERROR(kFile, Module::Client, "Mkdir failed for %s, error %s(%lld) in fid %llu.%llu.%llu", name,
                 STRERROR(ENAMETOOLONG), int64_t(ENAMETOOLONG), uint64_t(parentFid.cid()),
                 uint64_t(parentFid.cinum()), uint64_t(parentFid.uniq()));
    return ENAMETOOLONG;
  }
  MkdirRequest req;
  *req.mutable_parent() = parentFid;
  req.set_name(name);
  req.set_needrespattrs(true);
  if (nameSizeInBytes) req.set_needcontainersize(true);
  SetattrMsg *sa = req.mutable_sattr();
  sa->set_mode(uint32_t(mode));
  sa->set_uid(clientUid);
  sa->set_gid(clientGid);
  // Without its mask bit a field stays unset in the request, which differs from sending false or
  // zero.
  if (mask & kCompressBit) sa->set_cancompress(compress);
  if (mask & kChunkSizeBit) sa->set_chunksize(chunkSize);
  AddCredentials(req.mutable_creds(), nullptr, sa);
  MkdirResponse resp;
  // Asked once, so the procedure called and the name given for it always agree.
  bool su = useSUProc();
  int rc = FsCall(this, su ? MkdirSUProc : MkdirProc, su ? "MkdirSUProc" : "MkdirProc", req, &resp, parentFid,
                  true);
  if (rc == 0) {
    if (!resp.has_child()) {
      GTRACE_ERROR(kFile, Module::Client, "Mkdir failed for %s in fid %llu.%llu.%llu, child not found in response",
                   name, uint64_t(parentFid.cid()), uint64_t(parentFid.cinum()), uint64_t(parentFid.uniq()));
      return EINVAL;
    }
    *childFid = resp.child();
  } else if (rc == EEXIST) {
    if (!resp.has_child() || !resp.has_postchildattr()) {
      GTRACE_ERROR(kFile, Module::Client,
                   "Mkdir failed for %s in fid %llu.%llu.%llu, child/attrs not found in response", name,
                   uint64_t(parentFid.cid()), uint64_t(parentFid.cinum()), uint64_t(parentFid.uniq()));
      return EINVAL;
    }
    const AttrMsg &a = resp.postchildattr();
    // A directory keeps EEXIST but yields its fid. The two link cases replace rc with the outcome
    // of resolving the link, so a link to a directory ends as 0 and a failed lookup as that
    // lookup's error.
    switch (a.type()) {
      case FTDirectory:
        *childFid = resp.child();
        break;
      case FTSymlink:
        GTRACE_DEBUG(kFile, Module::Client, "Mkdir: symlink encountered for %s", name);
        {
          // The link is an entry of parentFid: resolve it from there. Only
          // a directory at its end stands for the directory asked for.
          FidMsg to;
          QuorClntFileAttr ta;
          rc = LookupFid(name, nullptr, trailpath, &to, true, &parentFid, &ta, nullptr);
          // Leaves childFid unset for a link to a non-directory, which makes it look like any
          // other entry in the way.
          if (rc == 0 && ta.fileType != FTDirectory) rc = EEXIST;
          if (rc == 0) *childFid = to;
        }
        break;
      case FTVolLink:
        GTRACE_DEBUG(kFile, Module::Client, "Mkdir: vol link encountered for %s", name);
        // The volume's root directory stands in for the link, so childFid receives the root's fid
        // and not that of the link.
        rc = GetVolumeRootFidAndAttr(a.volname().c_str(), a.vollinkattr().type(), childFid, nullptr, nullptr);
        break;
      default:
        break;
    }
  }
  if (nameSizeInBytes && resp.has_containernumblocks()) *nameSizeInBytes = resp.containernumblocks() << 13;
  GTRACE_DEBUG(kFile, Module::Client, "Mkdir: Dir %s, resp status %lld", name, int64_t(rc));
  // For links this traces the fid of the link itself, which can differ from *childFid.
  if (rc == 0 || rc == EEXIST)
    GTRACE_DEBUG(kFile, Module::Client, "Mkdir: Dir %s, resp fid %llu.%llu.%llu", name, uint64_t(resp.child().cid()),
                 uint64_t(resp.child().cinum()), uint64_t(resp.child().uniq()));
  return rc;
}

// Tries the cheap way first: with the parent's fid in the cache, one Mkdir is enough. Otherwise,
// or when that fid proves stale, it walks the parent path, makes missing directories if
// createIntermediate is set, and then makes the child. A null childName asks for the parent path
// alone. Directories that already exist count as success.
int QuorClient::TraverseAndCreateDirs(const char *parentName, const char *childName, char **trailpath, int mask,
                                      int mode, FidMsg *returnFid, bool compress, uint64_t chunkSize,
                                      bool createIntermediate, uint64_t *nameSizeInBytes) {
  GTRACE_DEBUG(kFile, Module::Client, ">TraverseAndCreateDirs: parentName %s, child %s", parentName ? parentName : "",
               childName ? childName : "");
  if (!parentName || !returnFid) return EINVAL;
  // The extra 1 is the slash between the two. A parent of 4000 bytes with a child of 94 gives 4095
  // and passes; a child of 95 is refused.
  size_t len = strlen(parentName) + (childName ? strlen(childName) + 1 : 0);
  if (len > 4095) {
    GTRACE_ERROR(kFile, Module::Client, "mkdirs failed, path length %lld greater than %lld or less than minimum",
                 int64_t(len + 1), int64_t(4096));
    return EINVAL;
  }
  bool cache = ActingAsDefaultIdentity(nullptr);
  // A directory made or met on the way: 17 counts only when a directory is
  // there (Mkdir sets the fid only then, or for a link leading somewhere,
  // which must be a directory too). Something else in the way is EEXIST for
  // the child asked for (as mkdir says) and ENOTDIR on the way to it.
  auto makeDir = [&](const FidMsg &in, const char *name, FidMsg *out, bool isChild) -> int {
    // Fresh for each call, so has_cid below tells what this Mkdir found and nothing earlier.
    FidMsg made;
    // trailpath and nameSizeInBytes are shared by all levels, so the last level that reports a
    // size decides the value returned.
    int r = Mkdir(in, name, mask, mode, &made, compress, chunkSize, trailpath, nameSizeInBytes);
    if (r != 0 && r != EEXIST) return r;
    if (!made.has_cid()) return isChild ? EEXIST : ENOTDIR;
    *out = made;
    return 0;
  };
  auto cachePath = [&](const std::string &p, const FidMsg &f) {
    if (!cache) return;
    GTRACE_DEBUG(kFile, Module::Client, ">TraverseAndCreateDirs: adding entry %s-->%llu.%llu.%llu to fid cache",
                 p.c_str(), uint64_t(f.cid()), uint64_t(f.cinum()), uint64_t(f.uniq()));
    fidCache_.CreateFidCacheEntry(p.c_str(), f);
  };
  std::string path = parentName;
  FidMsg pfid;
  if (cache && fidCache_.GetFidFromCache(parentName, &pfid)) {
    GTRACE_DEBUG(kFile, Module::Client, "TraverseAndCreateDirs: Path %s fid:%llu.%llu.%llu found in fidcache",
                 parentName, uint64_t(pfid.cid()), uint64_t(pfid.cinum()), uint64_t(pfid.uniq()));
    // Answered from the cache alone, without asking a server whether the directory still exists.
    if (!childName) {
      *returnFid = pfid;
      return 0;
    }
    int rc = makeDir(pfid, childName, returnFid, true);
    if (rc == 0) {
      cachePath(path + "/" + childName, *returnFid);
      return 0;
    }
    // Only ESTALE leads on to the walk, as it blames the cached parent fid. Other errors would not
    // be cured by a new lookup.
    if (rc != ESTALE) {
      GTRACE_ERROR(kFile, Module::Client,
                   "TraverseAndCreateDirs failed, could not create %s, error %s(%lld), parentFid %llu.%llu.%llu",
                   childName, STRERROR(rc), int64_t(rc), uint64_t(pfid.cid()), uint64_t(pfid.cinum()),
                   uint64_t(pfid.uniq()));
      return rc;
    }
    GTRACE_DEBUG(kFile, Module::Client, ">TraverseAndCreateDirs:%s stale fid, doing lookup again", parentName);
    DeletePathFromCache(parentName);
  } else {
    GTRACE_DEBUG(kFile, Module::Client, ">TraverseAndCreateDirs:%s path not found in fidcache", parentName);
  }
  PathWalkPlusRequest req;
  PathWalkPlusResponse resp;
  int rc = PathWalk(parentName, nullptr, trailpath, &pfid, true, &req, &resp, nullptr, nullptr, nullptr);
  // ENOENT alone is not enough: the reply must also show a walk that stopped part way, since its
  // results and the request's names are used to carry on from there.
  if (rc == ENOENT && resp.pstatus() == WalkAbortedOnError && createIntermediate) {
    int n = resp.presult_size();
    int m = req.pathcomponents_size();
    // Starts at the deepest entry found, or at the request's own parent when not even the first
    // name was resolved.
    FidMsg cur = n > 0 ? resp.presult(n - 1).node() : req.parent();
    if (n > 0 && resp.presult(n - 1).attr().has_type() && resp.presult(n - 1).attr().type() != FTDirectory)
      return ENOTDIR;  // the deepest existing entry cannot hold directories
    GTRACE_DEBUG(kFile, Module::Client,
                 "TraverseAndCreateDirs: Intermediate dirs don't exist for parentName %s, namesLeft %lld", parentName,
                 int64_t(m - n));
    // For names a, b, c with only a found, n is 1 and m is 3: b is made in a, then c in b. A
    // directory another client makes meanwhile is accepted by makeDir.
    for (int k = n; k < m; ++k) {
      const std::string &name = req.pathcomponents(k);
      GTRACE_DEBUG(kFile, Module::Client, "TraverseAndCreateDirs: creating %s in Fid %llu.%llu.%llu", name.c_str(),
                   uint64_t(cur.cid()), uint64_t(cur.cinum()), uint64_t(cur.uniq()));
      FidMsg next;
      rc = makeDir(cur, name.c_str(), &next, false);
      if (rc != 0) {
        if (rc == EACCES)
          GTRACE_DEBUG(kFile, Module::Client, "TraverseAndCreateDirs failed, could not create %s in Fid %llu.%llu.%llu",
                       name.c_str(), uint64_t(cur.cid()), uint64_t(cur.cinum()), uint64_t(cur.uniq()));
        else
          GTRACE_ERROR(kFile, Module::Client, "TraverseAndCreateDirs failed, could not create %s in Fid %llu.%llu.%llu",
                       name.c_str(), uint64_t(cur.cid()), uint64_t(cur.cinum()), uint64_t(cur.uniq()));
        return rc;
      }
      cur = next;
    }
    // Only the full path is known for certain (the last request may start
    // after a link or container edge), so only it is cached.
    pfid = cur;
    rc = 0;
  } else if (rc != 0) {
    // A missing parent ends here with ENOENT when createIntermediate is false.
    return rc;
  } else {
    // The walk found it: it must be a directory to hold the child.
    QuorClntFileAttr a;
    int ar = GetAttr(pfid, &a, nullptr);
    if (ar != 0) return ar;
    if (a.fileType != FTDirectory) return ENOTDIR;
  }
  // Cached before the child is attempted, so the parent's fid is kept even if making the child
  // fails.
  cachePath(path, pfid);
  if (!childName) {
    *returnFid = pfid;
    return 0;
  }
  GTRACE_DEBUG(kFile, Module::Client, "TraverseAndCreateDirs: creating %s in Fid %llu.%llu.%llu", childName,
               uint64_t(pfid.cid()), uint64_t(pfid.cinum()), uint64_t(pfid.uniq()));
  rc = makeDir(pfid, childName, returnFid, true);
  if (rc == 0) cachePath(path + "/" + childName, *returnFid);
  GTRACE_DEBUG(kFile, Module::Client, "<TraverseAndCreateDirs: parentName %s, childName %s, err %lld", parentName,
               childName, int64_t(rc));
  return rc;
}

}  // namespace fs
}  // namespace quor
