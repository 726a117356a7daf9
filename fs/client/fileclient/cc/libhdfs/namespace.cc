// The C API's namespace operations: attributes, listings, set-attributes,
// directories, renames, removal, block hosts, name container sizes, links.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {
namespace hdfsapi {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_CC;
constexpr uint8_t kMod = Module::LibHdfsApiSupport;

// Client calls may report an error as a negative or a positive errno; this folds both into the
// positive form the rest of the code compares with, so -2 and 2 both become 2 and 0 stays 0.
int Positive(int err) { return err < 0 ? -err : err; }
// These two errors can come from a cached fid that no longer matches its path, so the loops below
// answer the first one by dropping the cached path and looking it up again. A name that really is
// missing gives the same error on the second pass, and that one is returned.
bool Stale(int err) { return err == ENOENT || err == ESTALE; }

// The directory part (without the last '/', "/" for a name below the root)
// and the last component of an absolute path.
void Split(const std::string &path, std::string *parent, std::string *leaf) {
  // "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and both "/a/" and "/" give an empty leaf.
  // Callers have to handle the empty leaf themselves: rename refuses it, while mkdirs passes a
  // null child.
  size_t s = path.rfind('/');
  if (s == std::string::npos) {
    *parent = "/";
    *leaf = path;
    return;
  }
  *parent = s == 0 ? "/" : path.substr(0, s);
  *leaf = path.substr(s + 1);
}

// Resolves `name`, following cross-cluster links, and runs `op(client, fid)`
// on the client that owns it; a stale cached fid gets one fresh lookup.
// Returns 0 when `op` succeeded, -1 when the lookup failed (the lookup's or
// the followed link's error is handed to `lookupFailed`), otherwise `op`'s
// last error as a positive errno.
template <typename Op, typename OnLookupError>
int RunOnFid(QuorClient *client, const char *name, Op op, OnLookupError lookupFailed) {
  // The path is copied and the client pointer is this function's own, because FollowTrail is given
  // the address of both and the next pass uses what it leaves there. The hop count and the retry
  // flag live outside the loop, so they cover the whole call and do not start again after a link.
  std::string path = name;
  int hops = 0;
  bool retried = false;
  for (;;) {
    char *trail = nullptr;
    FidMsg fid;
    int rc = Positive(client->LookupFid(path.c_str(), nullptr, &trail, &fid, false, nullptr, nullptr, nullptr));
    // On this error the trail is handed to FollowTrail and not touched here again; on every other
    // outcome this loop frees it. The other lookup loops that follow links keep the same split.
    if (rc == kErrCrossClusterSymlink) {
      rc = FollowTrail(&client, trail, &path, &hops);
      if (rc == 0) continue;
    } else {
      free(trail);
    }
    // Reached for a failed lookup and for a link that could not be followed. The -1 cannot be
    // mistaken for an error of the operation, since those have been through Positive.
    if (rc != 0) {
      lookupFailed(rc);
      return -1;
    }
    rc = Positive(op(client, fid));
    if (rc == 0) return 0;
    // Only the operation's own stale error earns a retry. The cached path must go before the next
    // pass, or the lookup could hand back the same fid and fail the same way.
    if (Stale(rc) && !retried) {
      retried = true;
      client->DeletePathFromCache(path.c_str());
      continue;
    }
    return rc;
  }
}

}  // namespace

// Fills the caller's attributes and fid for a path and returns 0 or a positive errno. It has its
// own loop rather than using RunOnFid because the lookup itself may already deliver the
// attributes.
int lookupattr(QuorClient *client, const char *name, bool needSlashQuor, QuorClntFileAttr *fattr, FidMsg *fid) {
  (void)needSlashQuor;
  std::string path = name;
  int hops = 0;
  bool retried = false;
  for (;;) {
    char *trail = nullptr;
    int rc = Positive(client->LookupFid(path.c_str(), nullptr, &trail, fid, false, nullptr, fattr, nullptr));
    if (rc == kErrCrossClusterSymlink) {
      rc = FollowTrail(&client, trail, &path, &hops);
      if (rc == 0) continue;
      return rc;
    }
    free(trail);
    if (rc != 0) {
      GTRACE_DEBUG(kFile, kMod, "lookupattr: File %s, LookupFid rpc error = %lld", name, (long long)rc);
      return rc;
    }
    // When the lookup brought attributes along, a second call to the servers is saved; otherwise
    // they are fetched by fid, and a stale fid at that point gets the one fresh lookup.
    if (fattr->valid) return 0;
    rc = Positive(client->GetAttr(*fid, fattr, nullptr));
    if (rc == 0) return 0;
    if (Stale(rc) && !retried) {
      retried = true;
      client->DeletePathFromCache(path.c_str());
      continue;
    }
    GTRACE_ERROR(kFile, kMod, "lookupattr failed for file %s, rpc error %s(%lld)", name, STRERROR(rc), (long long)rc);
    return rc;
  }
}

// For callers that need only the error code: the attributes and the fid are fetched into locals
// and dropped.
int lookupattr(QuorClient *client, const char *name, bool needSlashQuor) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs lookupattr -- %s", name);
  QuorClntFileAttr fattr;
  FidMsg fid;
  int rc = lookupattr(client, name, needSlashQuor, &fattr, &fid);
  GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs lookupattr -- %s", name);
  return rc;
}

// Returns a one-element new[] array, or null with errno ENOMEM. The strings inside have different
// origins: mName comes from strdup and needs free, while owner and group are released with
// delete[].
hdfsFileInfo *createHdfsFileInfo(QuorClient *clnt, const char *name, const QuorClntFileAttr *fattr, char *sympath,
                                 bool needSlashQuor) {
  (void)clnt;
  (void)sympath;
  (void)needSlashQuor;  // every caller gets the plain resolved path
  // Each allocation is tried only when the one before it succeeded, so a null mname stands for a
  // failure at any step. The cleanup can then delete all three pointers, because delete[] on null
  // does nothing.
  char *owner = GetUserName(fattr->uid);
  char *group = owner ? GetGroupName(fattr->gid) : nullptr;
  hdfsFileInfo *info = group ? new (std::nothrow) hdfsFileInfo[1] : nullptr;
  char *mname = info ? strdup(name) : nullptr;
  if (!mname) {
    delete[] owner;
    delete[] group;
    delete[] info;
    errno = ENOMEM;
    return nullptr;
  }
  info->mKind = fattr->fileType == FTDirectory ? kObjectKindDirectory : kObjectKindFile;
  info->mName = mname;
  // The attributes hold milliseconds and tTime holds seconds, so the fraction is cut off: 1999
  // becomes 1. The access time below is treated the same way.
  info->mLastMod = tTime(fattr->mtime / 1000);
  info->mSize = tOffset(fattr->fileSize);
  info->mReplication = short(fattr->replication);
  info->mBlockSize = tOffset(fattr->chunkSize);
  info->mOwner = owner;
  info->mGroup = group;
  info->mPermissions = short(fattr->mode & 0xffff);
  info->mLastAccess = tTime(fattr->atime / 1000);
  return info;
}

hdfsFileInfo *getattr(QuorClient *client, const char *name, bool needSlashQuor, int *perr) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs getattr -- %s", name);
  QuorClntFileAttr fattr;
  FidMsg fid;
  int rc = lookupattr(client, name, needSlashQuor, &fattr, &fid);
  // The caller's error is the lookup's alone. If the lookup worked but the record could not be
  // allocated, the result is null while *perr is 0, and errno holds ENOMEM.
  if (perr) *perr = rc;
  hdfsFileInfo *info = rc == 0 ? createHdfsFileInfo(client, name, &fattr, nullptr, needSlashQuor) : nullptr;
  GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs getattr -- %s", name);
  return info;
}

// Returns 0 or a positive errno. The mask goes to the server call as the caller gave it, next to
// all the values, and a mode of -1 stands for no mode change.
int setattr(QuorClient *client, const char *name, int mask, const char *user, const char *group, uint64_t mtime,
            uint64_t atime, int mode, short replication, bool canCompress, uint64_t chunkSize) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs setattr -- %s", name);
  int uid = -1, gid = -1;
  // Names are turned into ids before any path lookup, so an unknown user or group fails without
  // the file being touched. An id stays -1 when the caller names no user or group.
  if (user) {
    int rc = GetUid(user, &uid);
    if (rc != 0) return Positive(rc);
  }
  if (group) {
    int rc = GetGid(group, &gid, false);
    if (rc != 0) return Positive(rc);
  }
  QuorClntFileAttr attrs;
  attrs.mask = mask;
  attrs.keytype = 0;
  attrs.mtime = mtime;
  attrs.atime = atime;
  attrs.canCompress = canCompress;
  attrs.chunkSize = chunkSize;
  attrs.replication = replication;
  attrs.mode = mode;
  attrs.uid = uid;
  attrs.gid = gid;
  GTRACE_DEBUG(kFile, kMod, "setattr: File %s, mode %o", name, unsigned(mode));
  std::string path = name;
  int hops = 0;
  bool retried = false;
  for (;;) {
    char *trail = nullptr;
    FidMsg fid;
    // A mode change acts on a link's target, every other change on the link.
    int rc = Positive(client->LookupFid(path.c_str(), nullptr, &trail, &fid, mode != -1, nullptr, nullptr, nullptr));
    if (rc == kErrCrossClusterSymlink) {
      rc = FollowTrail(&client, trail, &path, &hops);
      if (rc == 0) continue;
      return rc;
    }
    free(trail);
    if (rc != 0) {
      GTRACE_DEBUG(kFile, kMod, "setattr: File %s, LookupFid rpc error = %lld", name, (long long)rc);
      return rc;
    }
    rc = Positive(client->SetAttr(fid, &attrs));
    if (rc == 0) {
      GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs setattr -- %s", name);
      return 0;
    }
    if (Stale(rc) && !retried) {
      retried = true;
      client->DeletePathFromCache(path.c_str());
      continue;
    }
    GTRACE_ERROR(kFile, kMod, "setattr failed for file %s, %s(%lld)", name, STRERROR(rc), (long long)rc);
    return rc;
  }
}

// Splits the path and lets one client call create the last component together with the parents
// leading to it. Returns 0 or a positive errno; nameSizeInBytes is passed straight through to that
// call.
int mkdirs(QuorClient *client, const char *name, int mask, int mode, bool compress, uint64_t chunkSize,
           uint64_t *nameSizeInBytes) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs mkdirs -- %s", name);
  std::string path = name;
  int hops = 0;
  bool retried = false;
  for (;;) {
    std::string parent, child;
    // Done again on every pass, because following a link rewrites the path and may change the
    // client.
    Split(path, &parent, &child);
    char *trail = nullptr;
    FidMsg fid;
    // With an empty child, as for "/a/b/", the parent string "/a/b" already is the whole path, and
    // the null tells the call that there is no further component.
    int rc = Positive(client->TraverseAndCreateDirs(parent.c_str(), child.empty() ? nullptr : child.c_str(), &trail,
                                                    mask, mode, &fid, compress, chunkSize, true, nameSizeInBytes));
    if (rc == kErrCrossClusterSymlink) {
      rc = FollowTrail(&client, trail, &path, &hops);
      if (rc == 0) {
        // The trail is the parent's place in the other cluster.
        if (!child.empty()) path = (path == "/" ? "" : path) + "/" + child;
        continue;
      }
      return rc;
    }
    free(trail);
    // The parent is what gets dropped from the cache, since it is the path this call resolves.
    if (Stale(rc) && !retried) {
      retried = true;
      client->DeletePathFromCache(parent.c_str());
      continue;
    }
    if (rc != 0) {
      GTRACE_ERROR(kFile, kMod, "mkdirs failed for %s, error %s(%lld)", name, STRERROR(rc), (long long)rc);
      return rc;
    }
    GTRACE_DEBUG(kFile, kMod, "mkdirs created %s, compress = %s, mode = %o, Fid=%llu.%llu.%llu", name,
                 compress ? "true" : "false", unsigned(mode), (unsigned long long)fid.cid(),
                 (unsigned long long)fid.cinum(), (unsigned long long)fid.uniq());
    GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs mkdirs -- %s", name);
    return 0;
  }
}

// Looks up the two parent directories and renames by parent fid and entry name. Returns 0 or a
// positive errno. Unlike the other operations it follows no cross-cluster link on the parents but
// ends with EXDEV.
int rename(QuorClient *client, const char *srcp, const char *dstp) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs rename -- %s <-> %s", srcp, dstp);
  std::string srcParentPath, srcName, dstParentPath, dstName;
  Split(srcp, &srcParentPath, &srcName);
  Split(dstp, &dstParentPath, &dstName);
  // An empty leaf means the path is the root or ends in '/', and neither names an entry that could
  // be renamed.
  if (srcName.empty() || dstName.empty()) return EINVAL;
  bool retried = false;
  for (;;) {
    char *trail = nullptr;
    FidMsg srcParentFid;
    int rc = Positive(
        client->LookupFid(srcParentPath.c_str(), nullptr, &trail, &srcParentFid, false, nullptr, nullptr, nullptr));
    free(trail);
    if (rc == kErrCrossClusterSymlink) return EXDEV;  // a rename never moves between clusters
    if (rc != 0) {
      GTRACE_DEBUG(kFile, kMod, "rename: File %s, LookupFid rpc error = %lld", srcp, (long long)rc);
      return rc;
    }
    FidMsg dstDirFid;
    std::string newName;
    QuorClntFileAttr dattr;
    FidMsg dstFid;
    // An existing directory as the destination receives the source under its own name: renaming
    // "/a/f" to "/d" gives "/d/f". With any other outcome, a failed lookup included, the last
    // component of the destination is the new name, and the lookup of its parent decides whether
    // the rename can go on.
    rc = Positive(client->LookupFid(dstp, nullptr, nullptr, &dstFid, true, nullptr, &dattr, nullptr));
    if (rc == 0 && dattr.fileType == FTDirectory) {
      dstDirFid = dstFid;
      newName = srcName;
    } else {
      rc = Positive(
          client->LookupFid(dstParentPath.c_str(), nullptr, nullptr, &dstDirFid, false, nullptr, nullptr, nullptr));
      if (rc == kErrCrossClusterSymlink) return EXDEV;
      if (rc != 0) {
        GTRACE_DEBUG(kFile, kMod, "rename: File %s, LookupFid rpc error = %lld", dstp, (long long)rc);
        return rc;
      }
      newName = dstName;
    }
    GTRACE_DEBUG(kFile, kMod, "rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu", srcp, dstp,
                 (unsigned long long)srcParentFid.cid(), (unsigned long long)srcParentFid.cinum(),
                 (unsigned long long)srcParentFid.uniq(), (unsigned long long)dstDirFid.cid(),
                 (unsigned long long)dstDirFid.cinum(), (unsigned long long)dstDirFid.uniq());
    rc = Positive(client->Rename(srcParentFid, dstDirFid, srcName.c_str(), newName.c_str()));
    if (rc == 0) {
      // Both names must leave the cache: the source no longer exists under its old path, and the
      // destination may have stood for another file until now.
      const char *paths[2] = {srcp, dstp};
      client->fidCache().PurgeFidCacheEntries(2, paths);
      GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs rename -- ");
      return 0;
    }
    if (Stale(rc) && !retried) {
      retried = true;
      client->DeletePathFromCache(srcp);
      continue;
    }
    GTRACE_DEBUG(kFile, kMod, "rename: file %s, errno %lld", srcp, (long long)rc);
    return rc;
  }
}

// Removes one entry through its parent's fid, as a directory or as a file according to its
// attributes. Returns 0 or a positive errno.
int remove(QuorClient *client, const char *name, bool recursive) {
  std::string path = name;
  int hops = 0;
  bool retried = false;
  for (;;) {
    // Unlike Split, this keeps the slash on the parent: "/a/b" gives "/a/" and "b", and "/b" gives
    // "/" and "b", so the root needs no case of its own.
    size_t s = path.rfind('/');
    std::string parentPath = s == std::string::npos ? "/" : path.substr(0, s + 1);
    std::string entry = s == std::string::npos ? path : path.substr(s + 1);
    // The root, a path ending in '/', "." and ".." name no entry of their
    // parent: removing "parent/.." recursively would empty the grandparent.
    if (entry.empty() || entry == "." || entry == "..") {
      GTRACE_ERROR(kFile, kMod, "remove: File %s, no entry to remove", name);
      return EINVAL;
    }
    char *trail = nullptr;
    FidMsg parentFid;
    int rc =
        Positive(client->LookupFid(parentPath.c_str(), nullptr, &trail, &parentFid, false, nullptr, nullptr, nullptr));
    if (rc == kErrCrossClusterSymlink) {
      // Only the parent was being resolved, so a copy of it goes to FollowTrail and the entry is
      // joined on afterwards. The next pass then splits the new path and checks the entry again.
      std::string p = parentPath;
      rc = FollowTrail(&client, trail, &p, &hops);
      if (rc == 0) {
        path = (p == "/" ? "" : p) + "/" + entry;
        continue;
      }
      return rc;
    }
    free(trail);
    if (rc != 0) {
      GTRACE_DEBUG(kFile, kMod, "remove: File %s, LookupFid rpc error = %lld", name, (long long)rc);
      return rc;
    }
    FidMsg fid;
    QuorClntFileAttr attrs;
    // The entry is looked up by its bare name relative to the parent's fid. The same argument that
    // setattr sets for mode changes is false here, so a link is examined and removed itself, not
    // its target.
    rc = Positive(client->LookupFid(entry.c_str(), nullptr, nullptr, &fid, false, &parentFid, &attrs, nullptr));
    // The file type picks the removal call below, so attributes that did not come with the lookup
    // must be fetched first. A first stale error here is deliberately let through to the shared
    // retry that follows.
    if (rc == 0 && !attrs.valid) {
      rc = Positive(client->GetAttr(fid, &attrs, nullptr));
      if (rc != 0 && !(Stale(rc) && !retried)) {
        GTRACE_ERROR(kFile, kMod, "remove failed for file %s, Getattr rpc error, %s(%lld)", name, STRERROR(rc),
                     (long long)rc);
        return rc;
      }
    }
    // Either the entry or its parent may have been cached with an old fid, so both paths are
    // dropped before the single retry.
    if (Stale(rc) && !retried) {
      retried = true;
      client->DeletePathFromCache(path.c_str());
      client->DeletePathFromCache(parentPath.c_str());
      continue;
    }
    if (rc != 0) {
      GTRACE_DEBUG(kFile, kMod, "remove: File %s, LookupFid rpc error = %s(%lld)", name, STRERROR(rc), (long long)rc);
      return rc;
    }
    if (attrs.fileType == FTDirectory) {
      if (recursive) {
        GTRACE_DEBUG(kFile, kMod, "remove: Dir %s, doing recursive rmdir", name);
        rc = Positive(client->Rmdirs(parentFid, entry.c_str(), path.c_str()));
      } else {
        GTRACE_DEBUG(kFile, kMod, "remove: Dir %s, doing non-recursive rmdir", name);
        rc = Positive(client->Rmdir(parentFid, entry.c_str()));
      }
    } else {
      GTRACE_DEBUG(kFile, kMod, "remove: File %s", name);
      rc = Positive(client->Unlink(parentFid, entry.c_str()));
    }
    // From here on nothing is retried: the result of the removal call is what the caller gets. The
    // cached path is purged only on success, while the parent's inode is invalidated either way.
    if (rc == 0) {
      const char *paths[1] = {path.c_str()};
      client->fidCache().PurgeFidCacheEntries(1, paths);
    } else {
      GTRACE_ERROR(kFile, kMod, "remove: File %s, rpc error, %s(%lld)", name, STRERROR(rc), (long long)rc);
    }
    client->inodeTab().Invalidate(parentFid, false);
    GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs remove -- %s", name);
    return rc;
  }
}

// Lists a directory into one new[] array and sets *numEntries to the records filled. An empty
// directory gives null, a count of 0 and *perr 0, so callers must look at *perr to tell it from a
// failure.
hdfsFileInfo *readdirplus(QuorClient *client, const char *name, bool showVols, bool needSlashQuor, bool showHidden,
                          int *numEntries, int *perr) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs readdirplus -- %s", name);
  if (numEntries) *numEntries = 0;
  std::string path = name;
  int hops = 0;
  bool retried = false;
  std::vector<QuorClntFileAttr *> attrs;
  int rc;
  for (;;) {
    char *trail = nullptr;
    FidMsg dirFid;
    rc = Positive(client->LookupFid(path.c_str(), nullptr, &trail, &dirFid, true, nullptr, nullptr, nullptr));
    if (rc == kErrCrossClusterSymlink) {
      rc = FollowTrail(&client, trail, &path, &hops);
      if (rc == 0) continue;
      break;
    }
    free(trail);
    if (rc != 0) {
      GTRACE_DEBUG(kFile, kMod, "readdirplus: LookupFid rpc failed for dir %s, error = %lld", name, (long long)rc);
      break;
    }
    // The entries belong to this function. Those left by an attempt that ended in a stale error
    // are freed here, or a retry would add a second set to them.
    for (QuorClntFileAttr *a : attrs) delete a;
    attrs.clear();
    rc = Positive(client->ReaddirPlus(dirFid, path.c_str(), &attrs, showVols, showHidden, false));
    if (Stale(rc) && !retried) {
      retried = true;
      client->DeletePathFromCache(path.c_str());
      continue;
    }
    if (rc != 0) {
      GTRACE_ERROR(kFile, kMod, "readdirplus failed for dir %s, error = %s(%lld)", name, STRERROR(rc), (long long)rc);
    }
    break;
  }
  hdfsFileInfo *out = nullptr;
  int filled = 0;
  if (rc == 0 && !attrs.empty()) {
    out = new (std::nothrow) hdfsFileInfo[attrs.size()];
    if (!out) {
      GTRACE_ERROR(kFile, kMod, "readdirplus failed, could not create new object array for dir %s", name);
      rc = ENOMEM;
    }
  }
  // Entries report the path the caller named.
  std::string base = name;
  if (base.empty() || base.back() != '/') base += '/';
  // Runs even when the listing failed or the array could not be allocated, because the attribute
  // objects still have to be deleted; without an array nothing else is done.
  for (QuorClntFileAttr *a : attrs) {
    if (out) {
      std::string full = base + a->name;
      GTRACE_DEBUG(kFile, kMod, "readdirplus: name = %s, type = %lld", full.c_str(), (long long)a->fileType);
      hdfsFileInfo *one = full.size() < kPathBuf ? createHdfsFileInfo(client, full.c_str(), a, nullptr, needSlashQuor)
                                                 : nullptr;
      if (one) {
        // The plain struct copy takes over the name, owner and group pointers, so only the outer
        // one-element array may be deleted here, not the strings.
        out[filled++] = *one;
        delete[] one;
      } else {
        GTRACE_ERROR(kFile, kMod, "readdirplus failed, could not create hdfsFileInfo object for %s", full.c_str());
      }
    }
    delete a;
  }
  if (out && filled == 0) {
    // Nothing to hand back: the caller frees nothing for zero entries.
    delete[] out;
    out = nullptr;
  }
  if (numEntries) *numEntries = filled;
  if (perr) *perr = rc;
  GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs readdirplus -- %s", name);
  return out;
}

// Returns one null-terminated host list for each block in the range, with a null after the last
// list. Null with *perr 0 means the range holds no block; null with *perr set means a failure.
char ***getBlockInfo(QuorClient *client, const char *name, long start, long len, bool usePrimaryFid, int *perr) {
  GTRACE_DEBUG(kFile, kMod, "-- Enter libhdfs getBlockInfo --  File %s, start %llu, len %lld, usePri %lld", name,
               (unsigned long long)start, (long long)len, (long long)usePrimaryFid);
  if (perr) *perr = 0;
  std::string path = name;
  int err = 0;
  // May repoint the client at the cluster that holds the file, so the release guard is built only
  // after this call and keeps that client. The guard gives the inode back on all the return paths
  // that follow.
  Inode *inode = OpenFollowingTrails(&client, &path, false, NO_ACCESS_CHECK, &err);
  if (!inode) {
    GTRACE_ERROR(kFile, kMod, "getBlockInfo failed, Could not open file %s", name);
    if (perr) *perr = err;
    return nullptr;
  }
  struct Release {
    QuorClient *c;
    Inode *i;
    ~Release() { c->inodeTab().Release(i); }
  } release{client, inode};

  const uint64_t chunkSize = inode->fattr_.chunkSize;
  const uint64_t fsize = inode->fattr_.fileSize;
  if (chunkSize < 65537) usePrimaryFid = true;
  uint64_t numChunks;
  if (inode->fattr_.fileType == FTRegular) {
    // The cast turns a negative start into a huge number, so it ends here like a start past the
    // end.
    if (fsize == 0 || uint64_t(start) >= fsize) return nullptr;
    numChunks = inode->NumChunks(uint64_t(start), uint64_t(len), usePrimaryFid);
  } else {
    numChunks = 1;
  }
  if (numChunks == 0) return nullptr;
  std::vector<char *> primaryHosts;
  std::vector<unsigned short> ports;
  FidMsg pfid;
  // The client's host names are strdup'ed copies (see CidCache).
  auto freeNames = [](std::vector<char *> *v) {
    for (char *h : *v) free(h);
    v->clear();
  };
  // The hosts for offset 0 are fetched once, before the loop. They serve the first block when it
  // starts at 0, and stand in for any block that has no location of its own.
  int rc = client->GetFidMap(inode, 0, &primaryHosts, &ports, nullptr, nullptr, &pfid);
  if (rc != 0) {
    GTRACE_ERROR(kFile, kMod, "getBlockInfo failed for file %s, could not get primary's fidmap", name);
    freeNames(&primaryHosts);
    if (perr) *perr = Positive(rc);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, kMod, "getBlockInfo: %s, numChunks %llu, fsize %llu", name, (unsigned long long)numChunks,
               (unsigned long long)fsize);
  // The extra slot is the closing null. The trailing () zeroes the array, so freeResult can skip
  // blocks that were not reached yet.
  char ***result = new (std::nothrow) char **[numChunks + 1]();
  if (!result) {
    GTRACE_ERROR(kFile, kMod, "getBlockInfo failed for file %s, could not allocate result array", name);
    freeNames(&primaryHosts);
    if (perr) *perr = ENOMEM;
    return nullptr;
  }
  auto freeResult = [&]() {
    for (uint64_t i = 0; i < numChunks; ++i) {
      if (!result[i]) continue;
      for (char **h = result[i]; *h; ++h) free(*h);
      delete[] result[i];
    }
    delete[] result;
  };
  // Here o is the current offset and r the bytes still wanted, cut at the end of the file; a
  // negative len means up to the end. Anything but a regular file has r 0 and gets a single entry.
  uint64_t o = uint64_t(start);
  uint64_t r = fsize > o ? fsize - o : 0;
  if (len >= 0 && uint64_t(len) < r) r = uint64_t(len);
  if (inode->fattr_.fileType != FTRegular) r = 0;
  for (uint64_t i = 0; i < numChunks; ++i) {
    uint64_t blockLen, reqOff = o;
    // The first 65536 bytes may count as a block of their own. For a file of 300000 bytes with
    // chunk size 131072, read from 0, usePrimaryFid gives blocks of 65536, 65536, 131072 and
    // 37856. Without it the first block is the full 131072, with its hosts asked for at offset
    // 65536, which leaves 131072, 131072 and 37856.
    if (fsize < 65537 || chunkSize == 0) {
      blockLen = r;
    } else if (o >= 65536) {
      // Runs to the end of the current chunk, so a start inside a chunk gives a short first block:
      // offset 200000 with chunk size 131072 gives 62144 and moves on to 262144.
      blockLen = chunkSize - (o % chunkSize);
    } else if (usePrimaryFid) {
      blockLen = 65536 - o;
    } else {
      blockLen = chunkSize - (o % chunkSize);
      reqOff = 65536;
    }
    if (blockLen > r) blockLen = r;
    GTRACE_DEBUG(kFile, kMod, "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu", name, (long long)i,
                 (unsigned long long)o, (unsigned long long)reqOff);
    std::vector<char *> hosts;
    std::vector<unsigned short> hports;
    FidMsg fid;
    rc = (i == 0 && reqOff == 0) ? 0 : client->GetFidMap(inode, reqOff, &hosts, &hports, nullptr, nullptr, &fid);
    if (i == 0 && reqOff == 0) {
      fid = pfid;
      // Copies are needed because hosts is freed at the end of each pass, while primaryHosts must
      // last for later blocks. A failed strdup leaves a null here, which the copy loop below
      // reports as out of memory.
      for (char *h : primaryHosts) hosts.push_back(strdup(h));
    }
    if (rc != 0) {
      GTRACE_ERROR(kFile, kMod, "getBlockInfo failed for file %s, could not get fidmap", name);
      freeNames(&hosts);
      freeNames(&primaryHosts);
      freeResult();
      if (perr) *perr = Positive(rc);
      return nullptr;
    }
    const std::vector<char *> *src = &hosts;
    // A block without hosts, or whose fid has cid 0, is listed with the primary's hosts.
    if (!hosts.empty() && fid.cid() != 0) {
      GTRACE_DEBUG(kFile, kMod, "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu", name, hosts[0],
                   (long long)(hports.empty() ? 0 : hports[0]), (long long)i, (unsigned long long)o);
    } else {
      GTRACE_DEBUG(kFile, kMod, "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to pfid's",
                   name, (long long)i, (unsigned long long)o);
      src = &primaryHosts;
    }
    char **list = new (std::nothrow) char *[src->size() + 1]();
    bool oom = !list;
    for (size_t k = 0; list && k < src->size(); ++k) {
      list[k] = (*src)[k] ? strdup((*src)[k]) : nullptr;
      if (!list[k]) oom = true;
    }
    freeNames(&hosts);
    result[i] = list;
    if (oom) {
      errno = ENOMEM;
      freeNames(&primaryHosts);
      freeResult();
      if (perr) *perr = ENOMEM;
      return nullptr;
    }
    o += blockLen;
    r -= blockLen;
  }
  result[numChunks] = nullptr;
  GTRACE_DEBUG(kFile, kMod, "-- Exit libhdfs getBlockInfo --  %s, start %llu, len %lld, usePri %lld", name,
               (unsigned long long)start, (long long)len, (long long)usePrimaryFid);
  freeNames(&primaryHosts);
  return result;
}

// Returns the size, or 0 on failure; as 0 alone does not say which, the caller has to check *perr.
uint64_t getNameContainerSize(QuorClient *client, const char *name, int *perr) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs getNameContainerSize -- File %s", name);
  uint64_t size = 0;
  int lookupErr = 0;
  // The operation uses the client it is handed, not the one passed in here, since a link may have
  // led to another cluster. RunOnFid answers a failed lookup with a bare -1, so the callback saves
  // the real error for *perr.
  int rc = RunOnFid(
      client, name, [&size](QuorClient *c, const FidMsg &fid) { return c->GetNameContainerSize(fid, &size); },
      [name, &lookupErr](int err) {
        lookupErr = err;
        GTRACE_DEBUG(kFile, kMod, "getNameContainerSize: Received LookupFid rpc error for file %s, error = %s(%lld)",
                     name, STRERROR(err), (long long)err);
      });
  if (perr) *perr = rc == 0 ? 0 : rc > 0 ? rc : lookupErr != 0 ? lookupErr : kErrCrossClusterSymlink;
  if (rc == 0) {
    GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs getNameContainerSize -- File %s, result %d", name, int(size));
    return size;
  }
  if (rc > 0) {
    GTRACE_ERROR(kFile, kMod, "getNameContainerSize failed for file %s, error %s(%lld)", name, STRERROR(rc),
                 (long long)rc);
  }
  return 0;
}

// Returns a strdup'ed copy of the link's target, to be released with free, or null. The reason for
// a failure goes only to the trace, as there is no error argument.
const char *readlink(QuorClient *client, const char *name) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs readlink -- File %s", name);
  std::vector<char> buf(kPathBuf, '\0');
  int rc = RunOnFid(
      client, name,
      [&buf](QuorClient *c, const FidMsg &fid) {
        // Cleared on each attempt, so that a retry leaves no text of the earlier one behind a
        // shorter target.
        std::fill(buf.begin(), buf.end(), '\0');
        return c->Readlink(fid, buf.data(), int(kPathBuf));
      },
      [name](int err) {
        GTRACE_DEBUG(kFile, kMod, "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)", name,
                     STRERROR(err), (long long)err);
      });
  if (rc == 0) {
    GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs readlink -- File %s", name);
    return strdup(buf.data());
  }
  if (rc > 0) {
    GTRACE_ERROR(kFile, kMod, "readlink failed for file %s, rpc error %s(%lld)", name, STRERROR(rc), (long long)rc);
  }
  return nullptr;
}

}  // namespace hdfsapi
}  // namespace fs
}  // namespace quor
