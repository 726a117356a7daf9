// Namespace changes by directory fid and name: rename, unlink, rmdir,
// recursive removal, symbolic links, set-attributes and a container's root.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FILEOPS_CC;

// Bits of QuorClntFileAttr::mask. SetAttr sends a field only when its bit is set, so a mask of 5
// (UserBit + MtimeBit) changes the owner and the mtime and leaves the rest alone. The value 32 has
// no name here and no effect in SetAttr.
enum : int {
  UserBit = 1, GroupBit = 2, MtimeBit = 4, AtimeBit = 8, ModeBit = 16, CompressBit = 64, ChunkSizeBit = 128,
  TruncateBit = 256, CompressorTypeBit = 512, ServerMtimeBit = 1024, ServerCtimeBit = 2048, WireSecureBit = 4096,
};

// Splits milliseconds into whole seconds and a remainder counted in units of 100 microseconds:
// 1234567 ms gives sec 1234 and husec 5670, since the remaining 567 ms is ten times as many units.
void ToTime(uint64_t ms, FileTimeMsg *t) {
  t->set_sec(uint32_t(ms / 1000));
  t->set_husec(uint32_t((ms % 1000) * 10));
}
}  // namespace

// Returns 0 or an errno value. The cached attributes of both parents are touched only after
// success: they are refreshed from the reply when it carries them and invalidated otherwise.
int QuorClient::Rename(const FidMsg &srcParentFid, const FidMsg &dstParentFid, const char *src, const char *dst) {
  if (!src || !dst) return EINVAL;
  // Only the new name is held to the limit: renaming is how a longer name
  // someone else made gets a usable one.
  if (strlen(dst) > kMaxNameLen) {
    GTRACE_ERROR(kFile, Module::Client, "Rename failed for new name %s, error %s(%lld)", dst, STRERROR(ENAMETOOLONG),
                 int64_t(ENAMETOOLONG));
    return ENAMETOOLONG;
  }
  RenameRequest req;
  *req.mutable_srcparent() = srcParentFid;
  *req.mutable_dstparent() = dstParentFid;
  req.set_srcname(src);
  req.set_dstname(dst);
  // Asks for the parents' new attributes in the reply, which lets the inode table be updated below
  // instead of losing its entries.
  req.set_needrespattrs(true);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  RenameResponse resp;
  bool resent = false;
  int rc = FsCall(this, RenameProc, "RenameProc", req, &resp, dstParentFid, true, nullptr, &resent);
  // After a resend, ENOENT is ambiguous: the source may never have existed, or the first try may
  // have renamed it and its answer was lost. Only the second case counts as success, so both names
  // are looked up. Without a resend, ENOENT is returned as it is.
  if (rc == ENOENT && resent) {
    // Done by the lost try when the source name is gone and the new one is there.
    FidMsg f;
    if (LookupFid(src, nullptr, nullptr, &f, false, &srcParentFid, nullptr, nullptr) == ENOENT &&
        LookupFid(dst, nullptr, nullptr, &f, false, &dstParentFid, nullptr, nullptr) == 0) {
      rc = 0;
      // The reply belongs to the failed second try. Clearing it makes both has_post checks below
      // false, so both parents are invalidated and read afresh later.
      resp.Clear();
    }
  }
  GTRACE_DEBUG(kFile, Module::Client,
               "Rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu, err %llu", src, dst,
               uint64_t(srcParentFid.cid()), uint64_t(srcParentFid.cinum()), uint64_t(srcParentFid.uniq()),
               uint64_t(dstParentFid.cid()), uint64_t(dstParentFid.cinum()), uint64_t(dstParentFid.uniq()),
               uint64_t(rc));
  if (rc != 0) return rc;
  // When source and destination share one parent, both blocks act on the same fid, the second
  // repeating the first.
  if (resp.has_postsrcparentattr())
    itab_.CreateOrUpdate(srcParentFid, nullptr, &resp.postsrcparentattr(), false, true, false);
  else
    itab_.Invalidate(srcParentFid, true);
  if (resp.has_postdstparentattr())
    itab_.CreateOrUpdate(dstParentFid, nullptr, &resp.postdstparentattr(), false, true, false);
  else
    itab_.Invalidate(dstParentFid, true);
  return 0;
}

// Removes one name below parentFid and returns 0 or an errno value. The name must not be null.
// ENOENT becomes success only if the request was resent; on a single send it reaches the caller.
int QuorClient::Unlink(const FidMsg &parentFid, const char *name) {
  UnlinkRequest req;
  *req.mutable_parent() = parentFid;
  req.set_name(name);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  UnlinkResponse resp;
  bool resent = false;
  int rc = FsCall(this, UnlinkProc, "UnlinkProc", req, &resp, parentFid, true, nullptr, &resent);
  if (rc == ENOENT && resent) rc = 0;  // the lost try removed it
  if (rc == 0)
    GTRACE_DEBUG(kFile, Module::Client, "Unlink: File %s, Success", name);
  else
    GTRACE_ERROR(kFile, Module::Client, "Unlink failed for file %s, error %s(%lld)", name, STRERROR(rc),
                 int64_t(rc));
  return rc;
}

// Removes a single directory entry, with the same resend rule as Unlink. It does not empty the
// directory: Rmdirs does that first and calls this last.
int QuorClient::Rmdir(const FidMsg &parent, const char *name) {
  GTRACE_DEBUG(kFile, Module::Client, "removing dir %s", name);
  RmdirRequest req;
  *req.mutable_parent() = parent;
  req.set_name(name);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  RmdirResponse resp;
  bool resent = false;
  int rc = FsCall(this, RmdirProc, "RmdirProc", req, &resp, parent, true, nullptr, &resent);
  if (rc == ENOENT && resent) rc = 0;  // the lost try removed it
  if (rc == 0)
    GTRACE_DEBUG(kFile, Module::Client, "Rmdir: Dir %s, err %lld", name, int64_t(rc));
  else
    GTRACE_ERROR(kFile, Module::Client, "Rmdir failed for dir %s, error %s(%lld)", name, STRERROR(rc), int64_t(rc));
  return rc;
}

// Removes a tree depth first and stops at the first error, leaving what is already gone removed.
// With a null name, parentFid itself is the directory to empty, and it is kept. The path is
// optional: it serves the listing and the path cache, while each removal goes by fid and name.
int QuorClient::Rmdirs(const FidMsg &parentFid, const char *name, const char *path) {
  GTRACE_DEBUG(kFile, Module::Client, "rmdirs : Dir %s, ParentFid %llu.%llu.%llu", name ? name : "",
               uint64_t(parentFid.cid()), uint64_t(parentFid.cinum()), uint64_t(parentFid.uniq()));
  bool removedStaleEntry = false;
  // Holds owning raw pointers filled by ReaddirPlus. Each way out after the listing has to delete
  // them, including the retry and the early stop.
  std::vector<QuorClntFileAttr *> list;
  std::vector<LongNamedEntry> longNamed;
  FidMsg dir;
  // Finds the directory and lists it. A second pass happens only after a listing fails with ENOENT
  // or ESTALE, which suggests that the fid came from an outdated cache entry.
  for (;;) {
    if (name) {
      int rc = LookupFid(name, nullptr, nullptr, &dir, true, &parentFid, nullptr, nullptr);
      if (rc != 0) {
        GTRACE_ERROR(kFile, Module::Client, "Rmdirs failed for dir %s, Lookup rpc error %s(%lld) fid %llu.%llu.%llu",
                     name, STRERROR(rc), int64_t(rc), uint64_t(parentFid.cid()), uint64_t(parentFid.cinum()),
                     uint64_t(parentFid.uniq()));
        return rc;
      }
      // A volume mounted here is not this directory's content: its mount
      // point's removal answers for it.
      if (dir.cid() != parentFid.cid() && dir.cinum() == 16 && dir.uniq() == 2) return Rmdir(parentFid, name);
    } else {
      dir = parentFid;
    }
    int rc = ReaddirPlus(dir, path ? path : name, &list, true, false, true, &longNamed);
    if (rc == 0) break;
    // Drops whatever the failed listing left, so that a second pass starts with empty lists and no
    // record is leaked.
    for (QuorClntFileAttr *a : list) delete a;
    list.clear();
    longNamed.clear();
    // Retrying needs a name, because only then can the lookup yield another fid; a fid given by
    // the caller would stay the same. The flag limits this to one retry, so a directory that keeps
    // vanishing ends in an error and not in an endless loop.
    if (name && (rc == ENOENT || rc == ESTALE) && !removedStaleEntry) {
      removedStaleEntry = true;
      // The cache is keyed by whole paths: a bare name would match nothing.
      if (path) DeletePathFromCache(path);
      continue;
    }
    GTRACE_ERROR(kFile, Module::Client, "Rmdirs failed for dir %s,Readdirplus rpc error %s(%lld) fid %llu.%llu.%llu",
                 name ? name : "", STRERROR(rc), int64_t(rc), uint64_t(dir.cid()), uint64_t(dir.cinum()),
                 uint64_t(dir.uniq()));
    return rc;
  }
  int rc = 0;
  // Declared outside the loop so the cleanup after it knows where to go on. With five entries and
  // a failure at index 1, entries 0 and 1 are deleted inside the loop, k ends at 2, and the
  // cleanup frees 2 to 4.
  size_t k = 0;
  for (; k < list.size() && rc == 0; ++k) {
    QuorClntFileAttr *a = list[k];
    if (a->fileType == FTDirectory) {
      // Extends the path by one level: "/a/b" and entry "c" give "/a/b/c". If the path is null it
      // stays null all the way down, so that no partial path is used as a cache key.
      std::string child = path ? std::string(path) + "/" + a->name : std::string();
      rc = Rmdirs(dir, a->name, path ? child.c_str() : nullptr);
    } else if (a->fileType == FTVolLink) {
      // Only the link goes; the volume it names is left alone.
      rc = Unlink(dir, a->name);
    } else {
      GTRACE_DEBUG(kFile, Module::Client, "Unlink: File %s in fid %llu.%llu.%llu", a->name, uint64_t(dir.cid()),
                   uint64_t(dir.cinum()), uint64_t(dir.uniq()));
      // Symbolic links come here too: the link's own name is removed and its target is not
      // visited.
      rc = Unlink(dir, a->name);
    }
    if (rc != 0)
      GTRACE_ERROR(kFile, Module::Client, "Rmdirs failed for dir/file %s, rpc error %lld fid %llu.%llu.%llu", a->name,
                   int64_t(rc), uint64_t(dir.cid()), uint64_t(dir.cinum()), uint64_t(dir.uniq()));
    // Must come after the trace above, which still reads a->name.
    delete a;
  }
  for (; k < list.size(); ++k) delete list[k];
  // Entries another client made with names too long for a record are
  // removed by their whole names.
  for (size_t j = 0; j < longNamed.size() && rc == 0; ++j) {
    const LongNamedEntry &e = longNamed[j];
    // Only directories are descended into. A volume link with a long name takes the other branch
    // and is unlinked, just as in the first loop.
    if (e.type == FTDirectory) {
      std::string child = path ? std::string(path) + "/" + e.name : std::string();
      rc = Rmdirs(dir, e.name.c_str(), path ? child.c_str() : nullptr);
    } else {
      rc = Unlink(dir, e.name.c_str());
    }
    if (rc != 0)
      GTRACE_ERROR(kFile, Module::Client, "Rmdirs failed for dir/file %s, rpc error %lld fid %llu.%llu.%llu",
                   e.name.c_str(), int64_t(rc), uint64_t(dir.cid()), uint64_t(dir.cinum()), uint64_t(dir.uniq()));
  }
  // The directory itself goes last, and only if each entry was removed.
  if (rc != 0) return rc;
  return name ? Rmdir(parentFid, name) : 0;
}

// Makes the link fname below ParentFid, pointing to target. The target is stored as text and is
// not checked for existence; only the link's own name is held to kMaxNameLen.
int QuorClient::createSymlink(const FidMsg &ParentFid, const char *target, const char *fname) {
  if (!target || !fname) return EINVAL;
  if (strlen(fname) > kMaxNameLen) {
    GTRACE_DEBUG(kFile, Module::Client, "createSymlink: Target = %s, File = %s, Err = %lld", target, fname,
                 int64_t(ENAMETOOLONG));
    return ENAMETOOLONG;
  }
  SymlinkRequest req;
  *req.mutable_parent() = ParentFid;
  req.set_name(fname);
  req.set_symname(target);
  SetattrMsg *sa = req.mutable_sattr();
  sa->set_mode(0777);
  sa->set_uid(clientUid);
  sa->set_gid(clientGid);
  // The link belongs to the acting user.
  AddCredentials(req.mutable_creds(), nullptr, sa);
  SymlinkResponse resp;
  bool resent = false;
  int rc = FsCall(this, SymlinkProc, "SymlinkProc", req, &resp, ParentFid, true, nullptr, &resent);
  // EEXIST after a resend may mean that the lost try made the link, or that the name was already
  // taken. Type and target are compared to tell these apart: a regular file, or a link to
  // somewhere else, keeps EEXIST.
  if (rc == EEXIST && resent) {
    // Done by the lost try when the name is a link with this target.
    FidMsg f;
    QuorClntFileAttr a;
    char text[4096] = {0};
    if (LookupFid(fname, nullptr, nullptr, &f, false, &ParentFid, &a, nullptr) == 0 && a.fileType == FTSymlink &&
        Readlink(f, text, sizeof text) == 0 && strcmp(text, target) == 0)
      rc = 0;
  }
  GTRACE_DEBUG(kFile, Module::Client, "createSymlink: Target = %s, File = %s, Err = %lld", target, fname, int64_t(rc));
  if (rc == 0 && resp.has_child()) {
    const FidMsg &c = resp.child();
    GTRACE_DEBUG(kFile, Module::Client, "createSymlink: resp fid %llu cnum %lld fid %llu.%llu.%llu", uint64_t(c.cid()),
                 int64_t(c.cinum()), uint64_t(c.cid()), uint64_t(c.cinum()), uint64_t(c.uniq()));
  }
  return rc;
}

// Changes the attributes selected by fattr->mask, then stores the server's answer in the inode
// table. The fattr pointer must not be null, and fields whose bits are clear are ignored.
int QuorClient::SetAttr(const FidMsg &fid, const QuorClntFileAttr *fattr) {
  int m = fattr->mask;
  // Here -1 stands for "not set". Cast to uint32_t below it would be sent as 4294967295, so it is
  // refused, but only where the matching bit asks for that field.
  if (((m & ModeBit) && fattr->mode == -1) || ((m & UserBit) && fattr->uid == -1) ||
      ((m & GroupBit) && fattr->gid == -1))
    return EINVAL;
  SetattrRequest req;
  *req.mutable_node() = fid;
  SetattrMsg *sa = req.mutable_sattr();
  if (m & ModeBit) sa->set_mode(uint32_t(fattr->mode));
  if (m & UserBit) sa->set_uid(uint32_t(fattr->uid));
  if (m & GroupBit) sa->set_gid(uint32_t(fattr->gid));
  if (m & MtimeBit) ToTime(fattr->mtime, sa->mutable_mtime());
  if (m & AtimeBit) ToTime(fattr->atime, sa->mutable_atime());
  // For the two server time bits only a flag is sent; no time is taken from fattr.
  if (m & ServerMtimeBit) sa->set_setservermtime(true);
  if (m & ServerCtimeBit) sa->set_setserverctime(true);
  if (m & WireSecureBit) sa->set_wiresecurityenabled(fattr->wireSecurityEnabled);
  if (m & CompressBit) sa->set_cancompress(fattr->canCompress);
  if (m & ChunkSizeBit) sa->set_chunksize(fattr->chunkSize);
  if (m & CompressorTypeBit) sa->set_compressortype(fattr->compressorType);
  // Truncation is always to length zero; the size in fattr is not consulted.
  if (m & TruncateBit) sa->set_size64(0);
  req.set_needrespattrs(true);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  SetattrResponse resp;
  // Chooses the procedure and its matching trace name together. The request and response are the
  // same for both.
  bool su = useSUProc();
  int rc = FsCall(this, su ? SetattrSUProc : SetattrProc, su ? "SetattrSUProc" : "SetattrProc", req, &resp, fid, true);
  // The inode table update below needs the returned attributes, so a reply without them is
  // reported as EINVAL.
  if (rc == 0 && !resp.has_attr()) rc = EINVAL;
  if (rc == 0) {
    itab_.CreateOrUpdate(fid, nullptr, &resp.attr(), false, true, false);
    // A truncate gives the file new chunks: the cached ones are stale.
    if (m & TruncateBit) fidmap_.ClearAllEntriesForFid(fid);
  } else {
    GTRACE_ERROR(kFile, Module::Client, "Setattr failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(rc),
                 int64_t(rc), uint64_t(fid.cid()), uint64_t(fid.cinum()), uint64_t(fid.uniq()));
  }
  GTRACE_DEBUG(kFile, Module::Client, "Setattr: exit %lld", int64_t(rc));
  return rc;
}

// The argument is both input and output: its cid picks the container, and on success the whole fid
// is replaced by that of the root. On failure it keeps its old value.
int QuorClient::GetRootInfo(FidMsg *f) {
  GetRootRequest req;
  req.set_cid(f->cid());
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  GetRootResponse resp;
  int rc = FsCall(this, GetRootProc, "GetRootProc", req, &resp, *f, false);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Client, "GetRoot rpc failed, error %lld for fid %llu.%llu.%llu", int64_t(rc),
                 uint64_t(f->cid()), uint64_t(f->cinum()), uint64_t(f->uniq()));
    return rc;
  }
  *f = resp.fid();
  GTRACE_DEBUG(kFile, Module::Client, "root fid : %llu.%llu.%llu", uint64_t(f->cid()), uint64_t(f->cinum()),
               uint64_t(f->uniq()));
  return 0;
}

}  // namespace fs
}  // namespace quor
