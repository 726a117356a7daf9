// Opening tables by path, the parent directory of a path, and table
// creation (plain and pre-split). Until the client's namespace exists, table
// paths are resolved with the file server's path walk from the root
// directory, and open tables are kept in a registry of shared, counted
// TableInode objects per client and fid.
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/dbclient.h"
#include "fs/client/fileclient/cc/tableinode.h"
#include "fs/common/gtrace.h"
#include "fs/server/db/stringref.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC;

// Open tables of every client, by client and fid. Guarded by tablesMu; a
// table's object lives while references are held.
using TableKey = std::tuple<const QuorClient *, uint32_t, uint32_t, uint32_t>;
std::mutex tablesMu;
// The map is built on first use, so it is ready whenever the first table is opened. Callers must
// hold tablesMu for as long as they use the returned reference or a slot inside it.
std::map<TableKey, TableInode *> &OpenTables() {
  static std::map<TableKey, TableInode *> m;
  return m;
}
// The client pointer is part of the key, so two clients that open the same fid get separate
// TableInode objects. CloseTable rebuilds this key to find the entry, so both sides must form it
// the same way.
TableKey KeyOf(const QuorClient *c, const FidMsg &f) { return TableKey(c, f.cid(), f.cinum(), f.uniq()); }

// Sets valid to 1 last, which is how OpenTable and GetParentFid know that no separate attribute
// request is needed.
void FromAttr(const FidMsg &node, const AttrMsg &a, QuorClntFileAttr *fattr) {
  fattr->fid.CopyFrom(node);
  fattr->fileType = a.type();
  fattr->filesubType = a.subtype();
  fattr->mode = int32_t(a.mode());
  fattr->uid = int32_t(a.uid());
  fattr->gid = int32_t(a.gid());
  fattr->fileSize = a.size();
  fattr->chunkSize = a.chunksize();
  fattr->canCompress = a.cancompress();
  fattr->valid = 1;
}

const char *TypeName(FileType t, FileSubType st) {
  (void)st;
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
}  // namespace

// ---- path resolution for tables ---------------------------------------------------------------

int QuorClient::TableLookupFid(const char *path, size_t len, FidMsg *fid, QuorClntFileAttr *fattr) {
  std::string p(path, len);
  const char *prefix = clusterPath();
  if (prefix && *prefix) {
    size_t pl = strlen(prefix);
    // The cluster prefix is cut only at a component boundary. With the prefix /mnt/c1, the path
    // /mnt/c1/t becomes /t, while /mnt/c10/t stays whole because the character after the match is
    // not a slash.
    if (p.compare(0, pl, prefix) == 0 && (p.size() == pl || p[pl] == '/')) p.erase(0, pl);
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    // Empty components are skipped, so /a//b/ gives just a and b.
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  FidMsg root;
  root.set_cid(rootCid_);
  root.set_cinum(16);
  root.set_uniq(2);
  // An empty path, a lone slash or the bare cluster prefix names the root itself, and no request
  // is sent. The root's attributes are not known here, hence valid = 0.
  if (parts.empty()) {
    fid->CopyFrom(root);
    if (fattr) fattr->valid = 0;
    return 0;
  }
  PathWalkPlusRequest req;
  PathWalkPlusResponse resp;
  req.mutable_parent()->CopyFrom(root);
  for (const std::string &s : parts) req.add_pathcomponents(s);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  TableCall c;
  c.program = FileServerProgramId;
  c.proc = PathWalkPlusProc;
  c.fid = &root;
  c.isUpdate = false;
  c.snapMirror = false;
  c.req = &req;
  c.resp = &resp;
  // The lambda reads the status from resp when it is called, after the response has been filled.
  // It captures by reference, so resp must outlive the TableRequest call.
  c.status = [&resp] { return resp.status(); };
  int err = TableRequest(&c);
  if (err != 0) return err;
  // A walk that stopped early is reported as ENOENT: for /a/b/c, two results instead of three mean
  // that some component was not reached. parts is not empty here, so once the counts agree the
  // index of the last result is at least 0.
  if (resp.presult_size() != int(parts.size()) || !resp.presult(resp.presult_size() - 1).has_node()) return ENOENT;
  const PathWalkComponentResult &last = resp.presult(resp.presult_size() - 1);
  fid->CopyFrom(last.node());
  if (fattr) {
    if (last.has_attr()) FromAttr(last.node(), last.attr(), fattr);
    else fattr->valid = 0;
  }
  return 0;
}

// Fetches the attributes of a known fid. fattr is written only on success, so after an error it
// keeps what the caller put there.
int QuorClient::TableGetAttr(const FidMsg *fid, QuorClntFileAttr *fattr) {
  GetattrRequest req;
  GetattrResponse resp;
  req.mutable_node()->CopyFrom(*fid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  TableCall c;
  c.program = FileServerProgramId;
  c.proc = GetattrProc;
  c.fid = fid;
  c.isUpdate = false;
  c.snapMirror = false;
  c.req = &req;
  c.resp = &resp;
  c.status = [&resp] { return resp.status(); };
  int err = TableRequest(&c);
  if (err == 0) FromAttr(*fid, resp.attr(), fattr);
  return err;
}

// ---- open and close ---------------------------------------------------------------------------

TableInode *QuorClient::OpenTable(const char *file, char **trailpath, int *ret) {
  (void)trailpath;  // written only by a walk that crosses into another cluster
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter OpenTable -- path %s", file);
  StartPeriodicFlusher();
  FidMsg fid;
  QuorClntFileAttr fattr;
  // Runs at most twice. The second round happens only when the walk found a fid whose attributes
  // could then not be read because it was gone or stale.
  for (int attempt = 0;; ++attempt) {
    // Cleared each round so that nothing from a failed first attempt is taken for this attempt's
    // answer.
    fattr = QuorClntFileAttr();
    int err = TableLookupFid(file, strlen(file), &fid, &fattr);
    if (err != 0) {
      // Still a failure for the caller, with *ret set, but traced only at debug level, unlike the
      // other lookup errors.
      if (err == kErrCrossClusterSymlink)
        GTRACE_DEBUG(kFile, Module::Client, "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
                     file, STRERROR(err), (long long)err, fid.cid(), fid.cinum(), fid.uniq());
      else
        GTRACE_ERROR(kFile, Module::Client, "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
                     file, STRERROR(err), (long long)err, fid.cid(), fid.cinum(), fid.uniq());
      *ret = err;
      return nullptr;
    }
    if (fattr.valid) break;
    err = TableGetAttr(&fid, &fattr);
    if (err == 0) break;
    // The file may have been removed or replaced between the walk and this request. The path is
    // dropped from the cache and resolved once more; the same error on the second attempt goes to
    // the caller.
    if ((err == ENOENT || err == ESTALE) && attempt == 0) {
      DeletePathFromCache(file);
      continue;
    }
    GTRACE_ERROR(kFile, Module::Client, "OpenTable failed for path %s, Gettatr failed error %s(%lld) for fid %llu.%llu.%llu",
                 file, STRERROR(err), (long long)err, fid.cid(), fid.cinum(), fid.uniq());
    *ret = err;
    return nullptr;
  }
  // Checked before the registry is touched, so a directory, a plain file or another kind of
  // kvstore file never gets a TableInode.
  if (fattr.fileType != FTKvstore || fattr.filesubType != FSTKvTable) {
    GTRACE_ERROR(kFile, Module::Client, "OpenTable failed for file %s, attempt to open a %s for fid %llu.%llu.%llu", file,
                 TypeName(fattr.fileType, fattr.filesubType), fid.cid(), fid.cinum(), fid.uniq());
    *ret = EINVAL;
    return nullptr;
  }
  TableInode *t;
  {
    // Finding the object and counting the new reference happen under one lock. Otherwise a
    // CloseTable in between could drop the last reference and delete the object this call is about
    // to return.
    std::lock_guard<std::mutex> g(tablesMu);
    // For a fid not yet open, operator[] inserts a null pointer, and the reference lets the new
    // object be stored in place. A later open of the same fid finds the object and only adds to
    // its count.
    TableInode *&slot = OpenTables()[KeyOf(this, fid)];
    if (!slot) {
      // Named once: other holders read the name in their traces.
      slot = new TableInode(this, fid);
      slot->SetName(file);
      slot->setWireSecurityEnabled(fattr.wireSecurityEnabled);
    }
    t = slot;
    t->refs_++;
  }
  // Runs after tablesMu is released, so other opens and closes need not wait for it. The reference
  // taken above keeps t alive meanwhile.
  int err = t->UpdateSchema(this);
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::Client,
                 "Failed to retrieve columnfamily information for table name=%s,            fid = %llu.%llu.%llu, error = %lld",
                 file, fid.cid(), fid.cinum(), fid.uniq(), (long long)err);
    // Gives back the reference taken above. If no one else has the table open, this also removes
    // it from the registry and deletes it.
    CloseTable(t);
    *ret = err;
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit OpenTable -- %s, allocated inode %p", file, t);
  *ret = 0;
  return t;
}

// Gives back one reference from OpenTable; null is ignored. It must be called on the client that
// opened the table, since that client is part of the registry key.
void QuorClient::CloseTable(TableInode *table) {
  if (!table) return;
  TableInode *dead = nullptr;
  {
    std::lock_guard<std::mutex> g(tablesMu);
    // The count drops and the entry is erased in one critical section, so OpenTable can never find
    // an object that is about to be deleted. With two holders the first close leaves 1 and the
    // second leaves 0 and removes it.
    if (--table->refs_ <= 0) {
      OpenTables().erase(KeyOf(this, table->primaryFid()));
      dead = table;
    }
  }
  // Deleted outside the lock, as no lookup can reach the object any more. While references remain
  // dead is null, and deleting null does nothing.
  delete dead;  // resets its caches
}

// Resolves the part of the path before its last slash and makes sure that its attributes are
// filled on success. /a/t looks up /a, and /t looks up an empty path, which TableLookupFid takes
// as the root.
int QuorClient::GetParentFid(const char *path, FidMsg *pfid, QuorClntFileAttr *fattr) {
  const char *slash = path ? strrchr(path, '/') : nullptr;
  // A null path and a name without a slash both end here, since neither names a parent directory.
  if (!slash) return EINVAL;
  GTRACE_DEBUG(kFile, Module::Client, "-- GetParentFid  %s", path);
  for (int attempt = 0;; ++attempt) {
    *fattr = QuorClntFileAttr();
    int err = TableLookupFid(path, size_t(slash - path), pfid, fattr);
    if (err != 0) {
      GTRACE_ERROR(kFile, Module::Client, "GetParentFid failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
                   path, STRERROR(err), (long long)err, pfid->cid(), pfid->cinum(), pfid->uniq());
      return err;
    }
    // The root comes back from TableLookupFid with valid = 0, so a table directly under it takes
    // the attribute request below.
    if (fattr->valid) return 0;
    err = TableGetAttr(pfid, fattr);
    if (err == 0) return 0;
    // The same single retry as in OpenTable, for a directory that vanished between the walk and
    // the attribute request.
    if ((err == ENOENT || err == ESTALE) && attempt == 0) {
      DeletePathFromCache(path);
      continue;
    }
    GTRACE_ERROR(kFile, Module::Client, "GetParentFid failed for path %s, Gettatr failed error %s(%lld)for fid %llu.%llu.%llu",
                 path, STRERROR(err), (long long)err, pfid->cid(), pfid->cinum(), pfid->uniq());
    return err;
  }
}

// ---- creation ----------------------------------------------------------------------------------

namespace {
// Credentials for a creation: the named user only when the calling identity
// may act for that user (it is that user, or this client may impersonate).
int CreationCredentials(QuorClient *client, const char *user, CredentialsMsg *creds, SetattrMsg *sattr) {
  // Without a named user the client's own choice of credentials is used and no permission check is
  // needed here. Any failure to fill them is reported as EINVAL.
  if (!user) return client->AddCredentials(creds, nullptr, sattr) == 0 ? 0 : EINVAL;
  int uid = 0;
  int r = GetUid(user, &uid);
  if (r != 0) return r;
  // A scratch message, filled only to learn which uid this call acts as. creds stays untouched
  // until the check has passed.
  CredentialsMsg acting;
  client->AddCredentials(&acting, nullptr, nullptr);
  // Acting for oneself is enough. If uid 1000 asks for user 1001, then 1000 must be the client's
  // own uid, impersonation must be on, and the client must accept 1001 for that name; one failed
  // condition gives EPERM.
  bool allowed = acting.uid() == uint32_t(uid) ||
                 (acting.uid() == client->clientUid && client->impersonationEnabled() &&
                  client->UserValidForOperation(uid_t(uid), user));
  if (!allowed) {
    GTRACE_ERROR(kFile, Module::Client, "CreateTable: user %lld may not create a table for user %s",
                 (long long)acting.uid(), user);
    return EPERM;
  }
  // sattr may be null, as it is for the tablet and directory-link requests, which carry no
  // attributes to set.
  return client->AddCredentials(creds, user, sattr) == 0 ? 0 : EINVAL;
}

// The common sending step for table, tablet and link requests. All of them pass the parent
// directory's fid as the call's fid, even when the request is about a tablet.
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
  // Only adds a trace with the program and procedure; the error itself is returned unchanged.
  if (c.noServer)
    GTRACE_ERROR(kFile, Module::Client, "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu",
                 (long long)program, (long long)proc, pfid->cid(), pfid->cid(), pfid->cinum(), pfid->uniq());
  return err;
}
}  // namespace

// Creates a table and its directory entry with one request, as the name travels in it. *fid is
// written only on success.
int QuorClient::CreateTableRPC(const char *name, const FidMsg *pfid, const char *user, int mode, TableAttr *attr,
                               TableAces *aces, FidMsg *fid) {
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
  // Skipped when the credentials were refused, so an EPERM or an unknown user reaches the error
  // trace below without a request being sent.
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

// Works in three steps: create the table without a directory entry, add one tablet per split key,
// then link the table under its name. The link comes last so that the name does not appear before
// all tablets exist. n keys give n + 1 tablets: g and p give one up to g, one from g to p and one
// from p on.
int QuorClient::CreatePreSplitTableRPC(const char *name, const FidMsg *pfid, const char *user, int mode,
                                       TableAttr *attr, TableAces *aces, StringRef *splitKeys, int nsplits,
                                       FidMsg *fid) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu", name,
               pfid->cid(), pfid->cinum(), pfid->uniq());
  int err = 0;
  for (int i = 1; i < nsplits; ++i) {
    // Keys must rise strictly, so duplicates are refused too: a, c, c fails at i = 2. This is
    // checked before the first request, so bad keys create nothing.
    if (splitKeys[i - 1].Compare(splitKeys[i]) >= 0) {
      GTRACE_ERROR(kFile, Module::Client,
                   "CreatePreSplitTable name %s, pfid %llu.%llu.%llu splitKeys not sorted, key at idx %lld <= key at idx %lld",
                   name, pfid->cid(), pfid->cinum(), pfid->uniq(), (long long)i, (long long)(i - 1));
      return EINVAL;
    }
  }
  // A negative count passes through the loop above without a comparison and is stopped here. Zero
  // is allowed and gives a table with a single tablet.
  if (nsplits < 0) return EINVAL;
  FidMsg table;
  uint32_t prevCid = 0;
  {
    TableCreateRequest req;
    TableCreateResponse resp;
    req.mutable_parent()->CopyFrom(*pfid);
    // The request carries no name and asks for no directory entry; the link request at the end
    // supplies both.
    req.set_skipdirconnect(true);
    req.mutable_tattr()->CopyFrom(*attr);
    req.mutable_tableaces()->CopyFrom(*aces);
    // The first tablet ends where the first split begins. Without splits no end key is set and
    // this tablet covers the whole key range.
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
    // The container of the first tablet starts the chain that the loop below continues.
    prevCid = resp.tablet().cid();
  }
  // One message serves all splits: table and credentials are set once, and the loop replaces only
  // the keys and the previous container.
  TabletCraftRequest craft;
  craft.mutable_table()->CopyFrom(table);
  err = CreationCredentials(this, user, craft.mutable_creds(), nullptr);
  if (err != 0) return err;
  for (int k = 0; k < nsplits; ++k) {
    GTRACE_DEBUG(kFile, Module::Client, "Creating tablet for split %lld", (long long)k);
    craft.set_startkey(splitKeys[k].ToString());
    // The last tablet has no upper bound. Since the message is reused, its end key must be
    // cleared, or it would still hold the one from the round before.
    if (k + 1 < nsplits) craft.set_endkey(splitKeys[k + 1].ToString());
    else craft.clear_endkey();
    // Each tablet names the container of the tablet before it in key order, so the requests must
    // go out one after another.
    craft.set_prevcid(prevCid);
    TabletCraftResponse resp;
    err = CreationRequest(this, DBServerProgramId, TabletCraftProc, pfid, &craft, &resp,
                          [&resp] { return resp.status(); });
    if (err != 0) {
      GTRACE_ERROR(kFile, Module::Client, "CreateTablet failed name %s, pfid %llu.%llu.%llu, error = %lld", name,
                   pfid->cid(), pfid->cinum(), pfid->uniq(), (long long)err);
      // Ends before the link step, so the name stays unlinked and *fid is not written.
      return err;
    }
    prevCid = resp.tablet().cid();
  }
  DirConnectRequest link;
  DirConnectResponse linkResp;
  link.mutable_parent()->CopyFrom(*pfid);
  link.mutable_child()->CopyFrom(table);
  link.set_name(name);
  // Credentials are built anew because this is a separate message; the permission check runs again
  // with them.
  err = CreationCredentials(this, user, link.mutable_creds(), nullptr);
  if (err == 0)
    err = CreationRequest(this, FileServerProgramId, DirConnectProc, pfid, &link, &linkResp,
                          [&linkResp] { return linkResp.status(); });
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::Client, "DirConnect failed for table %s, pfid %llu.%llu.%llu, error = %lld", name,
                 pfid->cid(), pfid->cinum(), pfid->uniq(), (long long)err);
    return err;
  }
  // Set only now, so a caller never gets the fid of a table that is incomplete or unlinked.
  fid->CopyFrom(table);
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu, error = %lld",
               name, pfid->cid(), pfid->cinum(), pfid->uniq(), 0LL);
  return 0;
}

}  // namespace fs
}  // namespace quor
