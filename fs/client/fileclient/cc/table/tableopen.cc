// Opening tables by path, the parent directory of a path, and table
// creation (plain and pre-split). A table path is resolved like any other
// (path cache, symbolic and volume links, 136 with the trail path for a path
// into another cluster); an open table is the table's inode from the
// client's inode table, with its table side attached here and reset by the
// inode table through Inode::resetTableHook.
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/common/gtrace.h"
#include "fs/server/db/stringref.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC;

// Guards every inode's tableSide_ pointer: OpenTable attaches under it, the
// reset hook (under the inode table's mutex) reads it under it. Taken after
// the inode table's mutex and before any table lock.
std::mutex &AttachMutex() {
  static std::mutex m;
  return m;
}

// The inode table's reset of a table inode (it drops, invalidates or
// recycles it): empty the caches and mark the side, so that holders of a
// forcibly invalidated inode keep a working side and the inode's next life
// starts from a fresh one.
void ResetTableSide(Inode *inode) {
  std::lock_guard<std::mutex> g(AttachMutex());
  TableSide *t = inode->tableSide_.get();
  if (!t) return;
  t->ResetTable();
  t->MarkDropped();
}

// A table's close: its rows go out first. One dropped from the inode table
// while open (a forced invalidation) is released without the reset hook, so
// its caches are emptied here and none of its tablets stays in the
// process-wide LRU.
int CloseTableSide(QuorClient *client, Inode *inode) {
  TableSide *t = TableOf(inode);
  if (!t) return 0;
  int err = t->FlushPutBuffers(client);
  if (t->dropped()) t->ResetTable();
  return err;
}

const bool hookInstalled =
    (Inode::resetTableHook = &ResetTableSide, Inode::closeTableHook = &CloseTableSide, true);

bool SameFid(const FidMsg &a, const FidMsg &b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// Gives `inode` (just opened, referenced) the table side of its current
// life. A side made for another fid is left from an earlier life of the
// inode (the fid changes only when the inode is reused), so nobody uses it
// any more and it is replaced. A dropped side of this fid is emptied again
// in place (its holders, if a forced invalidation raced with this open, may
// still use it) and taken into the new life.
void AttachTableSide(Inode *inode, const FidMsg &fid, const char *path) {
  (void)hookInstalled;
  std::shared_ptr<TableSide> old;  // destroyed after the mutex is released
  std::lock_guard<std::mutex> g(AttachMutex());
  TableSide *t = inode->tableSide_.get();
  if (t && SameFid(t->primaryFid(), fid)) {
    if (t->dropped()) {
      t->ResetTable();
      t->ClearDropped();
    }
    return;
  }
  old = std::move(inode->tableSide_);
  inode->tableSide_ = std::make_shared<TableSide>(inode, fid, path);
}

const char *TypeName(FileType t) {
  switch (t) {
    case FTRegular:
      return "regular file";
    case FTDirectory:
      return "directory";
    case FTSymlink:
      return "symbolic link";
    case FTVolLink:
      return "volume link";
    case FTKvstore:
      return "kvstore file";
    default:
      return "unknown";
  }
}

// The fid and attributes of the path from `path` to `end` (inclusive; null:
// the whole path): the walk, then the attributes when the walk gave none,
// walking once more after a stale path cache entry (2 or 116 from the
// attribute fetch). `what` and `trace` report a failure of either step.
int ResolveTablePath(QuorClient *client, const char *path, const char *end, char **trailpath, FidMsg *fid,
                     QuorClntFileAttr *fattr, const std::function<void(int, bool)> &trace) {
  for (int attempt = 0;; ++attempt) {
    QuorClntFileAttr fresh;
    CopyFileAttr(fresh, fattr);
    int err = client->LookupFid(path, end, trailpath, fid, true, nullptr, fattr, nullptr);
    if (err != 0) {
      trace(err, true);
      return err;
    }
    if (fattr->valid) return 0;
    err = client->GetAttr(*fid, fattr, nullptr);
    if (err == 0) return 0;
    if ((err == ENOENT || err == ESTALE) && attempt == 0) {
      client->DeletePathFromCache(path);
      continue;
    }
    trace(err, false);
    return err;
  }
}
}  // namespace

TableSide *TableOf(const Inode *inode) { return inode ? inode->tableSide_.get() : nullptr; }

const char *TableName(const Inode *inode) {
  TableSide *t = TableOf(inode);
  return t ? t->name() : inode ? inode->fattr_.name : "";
}

// ---- open and close ---------------------------------------------------------------------------

Inode *QuorClient::OpenTable(const char *file, char **trailpath, int *ret) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter OpenTable -- path %s", file);
  StartPeriodicFlusher();
  FidMsg fid;
  QuorClntFileAttr fattr;
  int err = ResolveTablePath(this, file, nullptr, trailpath, &fid, &fattr, [&](int e, bool walk) {
    if (walk && e == kErrCrossClusterSymlink)
      GTRACE_DEBUG(kFile, Module::Client, "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
                   file, STRERROR(e), (long long)e, fid.cid(), fid.cinum(), fid.uniq());
    else if (walk)
      GTRACE_ERROR(kFile, Module::Client, "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
                   file, STRERROR(e), (long long)e, fid.cid(), fid.cinum(), fid.uniq());
    else
      GTRACE_ERROR(kFile, Module::Client, "OpenTable failed for path %s, Gettatr failed error %s(%lld) for fid %llu.%llu.%llu",
                   file, STRERROR(e), (long long)e, fid.cid(), fid.cinum(), fid.uniq());
  });
  if (err != 0) {
    *ret = err;
    return nullptr;
  }
  if (fattr.fileType != FTKvstore || fattr.filesubType != FSTKvTable) {
    GTRACE_ERROR(kFile, Module::Client, "OpenTable failed for file %s, attempt to open a %s for fid %llu.%llu.%llu", file,
                 TypeName(fattr.fileType), fid.cid(), fid.cinum(), fid.uniq());
    *ret = EINVAL;
    return nullptr;
  }
  // The name goes in with the attributes, under the inode table's mutex.
  fattr.fid = fid;
  strncpy(fattr.name, file, 254);
  fattr.name[254] = '\0';
  Inode *inode = itab_.CreateOrUpdate(fid, &fattr, nullptr, true, false, false);
  if (!inode) {
    *ret = EMFILE;  // the inode holds all the references it can count
    return nullptr;
  }
  AttachTableSide(inode, fid, file);
  err = TableOf(inode)->UpdateSchema(this);
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::Client,
                 "Failed to retrieve columnfamily information for table name=%s,            fid = %llu.%llu.%llu, error = %lld",
                 file, fid.cid(), fid.cinum(), fid.uniq(), (long long)err);
    (void)Close(inode);
    *ret = err;
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit OpenTable -- %s, allocated inode %p", file, inode);
  *ret = 0;
  return inode;
}

int QuorClient::GetParentFid(const char *path, FidMsg *pfid, QuorClntFileAttr *fattr) {
  const char *slash = path ? strrchr(path, '/') : nullptr;
  if (!slash) return EINVAL;
  GTRACE_DEBUG(kFile, Module::Client, "-- GetParentFid  %s", path);
  return ResolveTablePath(this, path, slash, nullptr, pfid, fattr, [&](int e, bool walk) {
    if (walk)
      GTRACE_ERROR(kFile, Module::Client, "GetParentFid failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
                   path, STRERROR(e), (long long)e, pfid->cid(), pfid->cinum(), pfid->uniq());
    else
      GTRACE_ERROR(kFile, Module::Client, "GetParentFid failed for path %s, Gettatr failed error %s(%lld)for fid %llu.%llu.%llu",
                   path, STRERROR(e), (long long)e, pfid->cid(), pfid->cinum(), pfid->uniq());
  });
}

// ---- creation ----------------------------------------------------------------------------------

namespace {
// Credentials for a creation: the named user only when the calling identity
// may act for that user (it is that user, or this client may impersonate).
int CreationCredentials(QuorClient *client, const char *user, CredentialsMsg *creds, SetattrMsg *sattr) {
  if (!user) return client->AddCredentials(creds, nullptr, sattr) == 0 ? 0 : EINVAL;
  int uid = 0;
  int r = GetUid(user, &uid);
  if (r != 0) return r;
  CredentialsMsg acting;
  client->AddCredentials(&acting, nullptr, nullptr);
  bool allowed = acting.uid() == uint32_t(uid) ||
                 (acting.uid() == client->clientUid && client->impersonationEnabled() &&
                  client->UserValidForOperation(uid_t(uid), user));
  if (!allowed) {
    GTRACE_ERROR(kFile, Module::Client, "CreateTable: user %lld may not create a table for user %s",
                 (long long)acting.uid(), user);
    return EPERM;
  }
  return client->AddCredentials(creds, user, sattr) == 0 ? 0 : EINVAL;
}

// A table is an entry of its directory: its name fits an entry record
// (ENAMETOOLONG otherwise, before anything is sent; 22 for no name).
int CheckTableName(const char *name, const FidMsg *pfid) {
  if (!name || !pfid) return EINVAL;
  if (strlen(name) <= kMaxNameLen) return 0;
  GTRACE_ERROR(kFile, Module::Client, "CreateTable failed for table %s, error %s(%lld) for fid %llu.%llu.%llu", name,
               STRERROR(ENAMETOOLONG), (long long)ENAMETOOLONG, pfid->cid(), pfid->cinum(), pfid->uniq());
  return ENAMETOOLONG;
}

int CreationRequest(QuorClient *client, uint16_t program, uint16_t proc, const FidMsg *pfid,
                    const google::protobuf::MessageLite *req, google::protobuf::MessageLite *resp,
                    std::function<int()> status) {
  TableCall c;
  c.program = program;
  c.proc = proc;
  c.fid = pfid;
  c.end38 = true;
  c.req = req;
  c.resp = resp;
  c.status = std::move(status);
  int err = client->TableRequest(&c);
  if (c.noServer)
    GTRACE_ERROR(kFile, Module::Client, "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu",
                 (long long)program, (long long)proc, pfid->cid(), pfid->cid(), pfid->cinum(), pfid->uniq());
  return err;
}
}  // namespace

int QuorClient::CreateTableRPC(const char *name, const FidMsg *pfid, const char *user, int mode, TableAttr *attr,
                               TableAces *aces, FidMsg *fid) {
  int nameErr = CheckTableName(name, pfid);
  if (nameErr != 0) return nameErr;
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter CreateTable -- table %s, pfid %llu.%llu.%llu", name, pfid->cid(),
               pfid->cinum(), pfid->uniq());
  TableCreateRequest req;
  TableCreateResponse resp;
  req.mutable_parent()->CopyFrom(*pfid);
  req.set_name(name);
  req.mutable_tattr()->CopyFrom(*attr);
  req.mutable_tableaces()->CopyFrom(*aces);
  req.mutable_sattr()->set_mode(uint32_t(mode));
  int err = CreationCredentials(this, user, req.mutable_creds(), req.mutable_sattr());
  if (err == 0)
    err = CreationRequest(this, DBServerProgramId, TableCreateProc, pfid, &req, &resp,
                          [&resp] { return resp.status(); });
  if (err == 0) {
    fid->CopyFrom(resp.child());
  } else {
    GTRACE_ERROR(kFile, Module::Client, "CreateTable failed for table %s, error %s(%lld) for fid %llu.%llu.%llu", name,
                 STRERROR(err), (long long)err, pfid->cid(), pfid->cinum(), pfid->uniq());
  }
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit CreateTable -- table %s, pfid %llu.%llu.%llu, error = %lld", name,
               pfid->cid(), pfid->cinum(), pfid->uniq(), (long long)err);
  return err;
}

int QuorClient::CreatePreSplitTableRPC(const char *name, const FidMsg *pfid, const char *user, int mode,
                                       TableAttr *attr, TableAces *aces, StringRef *splitKeys, int nsplits,
                                       FidMsg *fid) {
  int err = CheckTableName(name, pfid);
  if (err != 0) return err;
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu", name,
               pfid->cid(), pfid->cinum(), pfid->uniq());
  for (int i = 1; i < nsplits; ++i) {
    if (splitKeys[i - 1].Compare(splitKeys[i]) >= 0) {
      GTRACE_ERROR(kFile, Module::Client,
                   "CreatePreSplitTable name %s, pfid %llu.%llu.%llu splitKeys not sorted, key at idx %lld <= key at idx %lld",
                   name, pfid->cid(), pfid->cinum(), pfid->uniq(), (long long)i, (long long)(i - 1));
      return EINVAL;
    }
  }
  if (nsplits < 0) return EINVAL;
  FidMsg table;
  uint32_t prevCid = 0;
  {
    TableCreateRequest req;
    TableCreateResponse resp;
    req.mutable_parent()->CopyFrom(*pfid);
    req.set_skipdirconnect(true);
    req.mutable_tattr()->CopyFrom(*attr);
    req.mutable_tableaces()->CopyFrom(*aces);
    if (nsplits > 0) req.set_endkeyforinitialtablet(splitKeys[0].ToString());
    req.mutable_sattr()->set_mode(uint32_t(mode));
    err = CreationCredentials(this, user, req.mutable_creds(), req.mutable_sattr());
    if (err == 0)
      err = CreationRequest(this, DBServerProgramId, TableCreateProc, pfid, &req, &resp,
                            [&resp] { return resp.status(); });
    if (err != 0) {
      GTRACE_ERROR(kFile, Module::Client, "CreateTable failed name %s, pfid %llu.%llu.%llu, error = %lld", name,
                   pfid->cid(), pfid->cinum(), pfid->uniq(), (long long)err);
      return err;
    }
    table.CopyFrom(resp.child());
    prevCid = resp.tablet().cid();
  }
  TabletCraftRequest craft;
  craft.mutable_table()->CopyFrom(table);
  err = CreationCredentials(this, user, craft.mutable_creds(), nullptr);
  if (err != 0) return err;
  for (int k = 0; k < nsplits; ++k) {
    GTRACE_DEBUG(kFile, Module::Client, "Creating tablet for split %lld", (long long)k);
    craft.set_startkey(splitKeys[k].ToString());
    if (k + 1 < nsplits) craft.set_endkey(splitKeys[k + 1].ToString());
    else craft.clear_endkey();
    craft.set_prevcid(prevCid);
    TabletCraftResponse resp;
    err = CreationRequest(this, DBServerProgramId, TabletCraftProc, pfid, &craft, &resp,
                          [&resp] { return resp.status(); });
    if (err != 0) {
      GTRACE_ERROR(kFile, Module::Client, "CreateTablet failed name %s, pfid %llu.%llu.%llu, error = %lld", name,
                   pfid->cid(), pfid->cinum(), pfid->uniq(), (long long)err);
      return err;
    }
    prevCid = resp.tablet().cid();
  }
  DirConnectRequest link;
  DirConnectResponse linkResp;
  link.mutable_parent()->CopyFrom(*pfid);
  link.mutable_child()->CopyFrom(table);
  link.set_name(name);
  err = CreationCredentials(this, user, link.mutable_creds(), nullptr);
  if (err == 0)
    err = CreationRequest(this, FileServerProgramId, DirConnectProc, pfid, &link, &linkResp,
                          [&linkResp] { return linkResp.status(); });
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::Client, "DirConnect failed for table %s, pfid %llu.%llu.%llu, error = %lld", name,
                 pfid->cid(), pfid->cinum(), pfid->uniq(), (long long)err);
    return err;
  }
  fid->CopyFrom(table);
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu, error = %lld",
               name, pfid->cid(), pfid->cinum(), pfid->uniq(), 0LL);
  return 0;
}

}  // namespace fs
}  // namespace quor
