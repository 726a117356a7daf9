// Opening files: by path (path cache, then the parent's entry, then a full
// walk), by a name below a directory fid, and by a known fid.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FILEOPS_CC;

// Supplies the wording for the error traces when an open is refused because of the file's type.
const char *TypeName(FileType t) {
  switch (t) {
    case FTRegular: return "regular file";
    case FTDirectory: return "directory";
    case FTSymlink: return "symbolic link";
    case FTVolLink: return "volume link";
    case FTKvstore: return "kvstore file";
    default: return "unknown";
  }
}

// strncpy adds no terminator when the name has kMaxNameLen characters or more, so the last byte is
// set by hand. Longer names are cut, which matters for Open because it passes a whole path.
void SetName(QuorClntFileAttr *a, const char *name) {
  strncpy(a->name, name, kMaxNameLen);
  a->name[kMaxNameLen] = '\0';
}
}  // namespace

// Returns an inode, or nullptr with an errno value in *ret; *ret is not written on success. A
// string left in *trailpath is heap memory that must be released with free.
Inode *QuorClient::Open(const char *file, int *ret, bool failIfNotRegular, char **trailpath,
                        AccessCheckType accessCheckType) {
  GTRACE_DEBUG(kFile, Module::Client, ">Open: file %s", file ? file : "");
  // The limit counts the terminator: a path of 4095 characters passes, one of 4096 is refused.
  if (!file || strlen(file) >= 4096) {
    *ret = EINVAL;
    return nullptr;
  }
  bool removedStaleEntry = false;
  // The path cache is consulted directly here only for the default identity. Any other identity
  // goes straight to the lookup of the full path.
  bool useCache = ActingAsDefaultIdentity(nullptr);
  for (;;) {
    // Declared inside the loop so that a retry starts with fresh attributes and a fresh fid, not
    // those of the stale entry.
    QuorClntFileAttr fattr;
    FidMsg fid;
    int rc = 0;
    bool resolved = false;
    if (useCache && fidCache_.GetFidFromCache(file, &fid)) {
      // Cached: the walk below serves it from the cache as well.
    } else {
      GTRACE_DEBUG(kFile, Module::Client, ">Open: file %s not found in cache", file);
      const char *slash = strrchr(file, '/');
      FidMsg pfid;
      // For "/a/b/c" the parent is "/a/b" and slash points at "/c". For "/c" the parent is empty,
      // and the full walk is used, as it is for a path without a slash.
      std::string parent = slash ? std::string(file, size_t(slash - file)) : std::string();
      if (slash && useCache && !parent.empty() && fidCache_.GetFidFromCache(parent.c_str(), &pfid)) {
        rc = LookupFid(parent.c_str(), nullptr, trailpath, &pfid, true, nullptr, nullptr, nullptr);
        if (rc != 0) {
          GTRACE_DEBUG(kFile, Module::Client, "Open failed for file %s, parent LookupFid error %s(%lld)", file,
                       STRERROR(rc), int64_t(rc));
          if (rc == kErrCrossClusterSymlink && trailpath && *trailpath) {
            // The parent's lookup stopped at a link into another cluster, so *trailpath lacks the
            // last component. If it holds "/x/b" and slash is "/c", the result is "/x/b/c". The
            // copy is made before the free because it reads the old string.
            std::string whole = std::string(*trailpath) + slash;
            free(*trailpath);
            *trailpath = strdup(whole.c_str());
          }
          *ret = rc;
          return nullptr;
        }
        rc = LookupFid(slash + 1, nullptr, trailpath, &fid, true, &pfid, &fattr, nullptr);
        // Stores the full path, so that the next open of the same file finds it directly.
        if (rc == 0) fidCache_.CreateFidCacheEntry(file, fid);
        // Set even if the lookup failed: the error is then handled below instead of being hidden
        // by a second, full walk.
        resolved = true;
      } else if (slash) {
        GTRACE_DEBUG(kFile, Module::Client, ">Open: parent dir %s not found in cache", parent.c_str());
      }
    }
    if (!resolved) rc = LookupFid(file, nullptr, trailpath, &fid, true, nullptr, &fattr, nullptr);
    if (rc != 0) {
      if (rc == kErrCrossClusterSymlink)
        GTRACE_DEBUG(kFile, Module::Client, "Open failed for file %s, LookupFid error %s(%lld)", file, STRERROR(rc),
                     int64_t(rc));
      else
        GTRACE_ERROR(kFile, Module::Client, "Open failed for file %s, LookupFid error %s(%lld)", file, STRERROR(rc),
                     int64_t(rc));
      *ret = rc;
      return nullptr;
    }
    // A lookup can succeed without delivering attributes, and the checks below need them, so they
    // are fetched separately.
    if (!fattr.valid) {
      GTRACE_DEBUG(kFile, Module::Client, ">Open: getattr for file %s", file);
      rc = GetAttr(fid, &fattr, nullptr);
      // The fid may come from an outdated cache entry, for instance after the file was deleted and
      // made again. The path is dropped from the cache and resolved anew, once; a second ENOENT or
      // ESTALE goes to the caller.
      if ((rc == ENOENT || rc == ESTALE) && !removedStaleEntry) {
        removedStaleEntry = true;
        DeletePathFromCache(file);
        continue;
      }
      if (rc != 0) {
        GTRACE_ERROR(kFile, Module::Client, "Open failed for file %s, GetAttr failed error %s(%lld)", file,
                     STRERROR(rc), int64_t(rc));
        *ret = rc;
        return nullptr;
      }
    }
    // Access is tested before the type, so a user without rights gets EACCES even for a directory.
    // OpenFid tests in the opposite order and would answer EINVAL.
    if (!CheckUserAccess(&fattr, accessCheckType)) {
      *ret = EACCES;
      GTRACE_ERROR(kFile, Module::Client, "User does not have access to open file %s", file);
      return nullptr;
    }
    // A symbolic link is let through here along with regular files; OpenFid accepts regular files
    // only.
    if (failIfNotRegular && fattr.fileType != FTRegular && fattr.fileType != FTSymlink) {
      *ret = EINVAL;
      GTRACE_ERROR(kFile, Module::Client, "Open failed for file %s, attempt to open a %s", file,
                   TypeName(fattr.fileType));
      return nullptr;
    }
    fattr.fid = fid;
    SetName(&fattr, file);
    Inode *inode = itab_.CreateOrUpdate(fid, &fattr, nullptr, true, false, false);
    if (!inode) {
      *ret = EMFILE;
      return nullptr;
    }
    GTRACE_DEBUG(kFile, Module::Client, "<Open: File %s, chunksize %llu, allocated inode %p", file,
                 uint64_t(fattr.chunkSize), static_cast<void *>(inode));
    return inode;
  }
}

// Opens a name directly below pfid, using the servers supplied by the caller. Unlike Open it has
// no retry after a stale fid: the first error is returned.
Inode *QuorClient::OpenFid(const FidMsg &pfid, const char *file, const uint64_t *ipPorts, int numIps, int *ret,
                           AccessCheckType accessCheckType) {
  GTRACE_DEBUG(kFile, Module::Client, ">OpenFid: file %s, pfid %llu.%llu.%llu, numIps %lld", file ? file : "",
               uint64_t(pfid.cid()), uint64_t(pfid.cinum()), uint64_t(pfid.uniq()), int64_t(numIps));
  if (!file) {
    *ret = EINVAL;
    return nullptr;
  }
  // Must be declared before the scope object, which holds its address: locals are destroyed in
  // reverse order, so the scope ends first. It covers both the lookup and GetAttr.
  CallerServers callers;
  AddIpsToCache(int(pfid.cid()), ipPorts, numIps, &callers);
  ScopedCallerServers scope(&callers);
  QuorClntFileAttr fattr;
  FidMsg fid;
  int rc = LookupFid(file, nullptr, nullptr, &fid, false, &pfid, &fattr, nullptr);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Client, "OpenFid failed for file %s, LookupFid error %s(%lld)", file, STRERROR(rc),
                 int64_t(rc));
    *ret = rc;
    return nullptr;
  }
  if (!fattr.valid) {
    rc = GetAttr(fid, &fattr, nullptr);
    if (rc != 0) {
      GTRACE_ERROR(kFile, Module::Client, "OpenFid failed for file %s, Gettatr failed error %s(%lld)", file,
                   STRERROR(rc), int64_t(rc));
      *ret = rc;
      return nullptr;
    }
  }
  if (fattr.fileType != FTRegular) {
    *ret = EINVAL;
    GTRACE_ERROR(kFile, Module::Client, "OpenFid failed for file %s, attempt to open a %s", file,
                 TypeName(fattr.fileType));
    return nullptr;
  }
  if (!CheckUserAccess(&fattr, accessCheckType)) {
    *ret = EACCES;
    GTRACE_ERROR(kFile, Module::Client, "User does not have access to open file %s", file);
    return nullptr;
  }
  fattr.fid = fid;
  Inode *inode = itab_.CreateOrUpdate(fid, &fattr, nullptr, true, false, false);
  if (!inode) {
    *ret = EMFILE;
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::Client, "<OpenFid: file %s, pfid %llu.%llu.%llu, allocated inode %p", file,
               uint64_t(pfid.cid()), uint64_t(pfid.cinum()), uint64_t(pfid.uniq()), static_cast<void *>(inode));
  return inode;
}

// Opens a known fid with the sizes given by the caller instead of asking for them. The caller must
// know that the fid is a regular file, because the type is filled in as such.
Inode *QuorClient::OpenFidWithParams(const FidMsg &fid, const uint64_t *ipPorts, int numIps, uint64_t chunkSize,
                                     uint64_t fileSize, int *ret, AccessCheckType accessCheckType) {
  GTRACE_DEBUG(kFile, Module::Client, ">OpenFid: Fid %llu.%llu.%llu, chunksize %llu, filesize %llu",
               uint64_t(fid.cid()), uint64_t(fid.cinum()), uint64_t(fid.uniq()), chunkSize, fileSize);
  CallerServers callers;
  AddIpsToCache(int(fid.cid()), ipPorts, numIps, &callers);
  // With NO_ACCESS_CHECK no attributes are fetched here at all. Otherwise they serve only the
  // access test: the sizes in seen are discarded and the caller's are used. The server scope ends
  // with this block.
  if (accessCheckType != NO_ACCESS_CHECK) {
    ScopedCallerServers scope(&callers);
    QuorClntFileAttr seen;
    int rc = GetAttr(fid, &seen, nullptr);
    if (rc != 0) {
      *ret = rc;
      return nullptr;
    }
    if (!CheckUserAccess(&seen, accessCheckType)) {
      *ret = EACCES;
      GTRACE_ERROR(kFile, Module::Client, "User does not have access to open fid %llu.%llu.%llu",
                   uint64_t(fid.cid()), uint64_t(fid.cinum()), uint64_t(fid.uniq()));
      return nullptr;
    }
  }
  QuorClntFileAttr fattr;
  fattr.chunkSize = chunkSize;
  fattr.fileSize = fileSize;
  fattr.fileType = FTRegular;
  fattr.fid = fid;
  Inode *inode = itab_.CreateOrUpdate(fid, &fattr, nullptr, true, false, true);
  // As in the other opens, a missing inode is reported as EMFILE.
  if (!inode) {
    *ret = EMFILE;
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::Client,
               "<OpenFid: Fid %llu.%llu.%llu, chunksize %llu,filszie %llu, allocated inode %p", uint64_t(fid.cid()),
               uint64_t(fid.cinum()), uint64_t(fid.uniq()), chunkSize, fileSize, static_cast<void *>(inode));
  return inode;
}

}  // namespace fs
}  // namespace quor
