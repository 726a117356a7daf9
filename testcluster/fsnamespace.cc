// The file server's procedures over the model's namespace: each parses its
// request, checks that this server holds the container it names, changes or
// reads the namespace and answers the reply message the procedure names.
#include <cerrno>

#include "testcluster/services.h"

namespace quor {
namespace testcluster {

namespace {

// Fills `m` from the request bytes. Callers test the result in front of their has_ checks, so a
// message that does not parse and one that lacks a needed field get the same EINVAL.
template <typename Msg>
bool Parse(Msg *m, const void *msg, uint32_t len) {
  return m->ParseFromArray(msg, int(len));
}

// Hands the filled message over as its MessageLite base. release() gives up the typed pointer in
// the same expression, so exactly one owner is left and `m` is empty afterwards.
template <typename Msg>
ServiceReply Reply(std::unique_ptr<Msg> m) {
  return ServiceReply::Of(std::unique_ptr<google::protobuf::MessageLite>(m.release()));
}

// Stamps the status into the message and sends it. Fields set earlier stay in the message whatever
// the status is; the EEXIST answers rely on this to carry the existing entry beside the error.
template <typename Msg>
ServiceReply Status(std::unique_ptr<Msg> m, int status) {
  m->set_status(status);
  return Reply(std::move(m));
}

// Copies the (cid, cinum, uniq) triple, the same three numbers Resolve later looks a node up by.
void SetFid(const Node &n, fs::FidMsg *f) {
  f->set_cid(n.cid);
  f->set_cinum(n.cinum);
  f->set_uniq(n.uniq);
}

void SetTime(const FileTime &t, fs::FileTimeMsg *m) {
  m->set_sec(t.sec);
  m->set_husec(t.husec);
}

// The inverse of SetTime: both parts are copied without scaling or range checks.
FileTime TimeOf(const fs::FileTimeMsg &m) {
  FileTime t;
  t.sec = m.sec();
  t.husec = m.husec();
  return t;
}

// The owner of a new entry: the attributes the request asks for, else the
// identity the request acts for (on a secure cluster, its ticket's unless
// the ticket may act for others).
NewNode NewFrom(NodeType type, const fs::SetattrMsg &sattr, const CallerIdentity &who, const fs::CredentialsMsg &creds,
                uint32_t mode) {
  NewNode n;
  n.type = type;
  // The request's mode wins over the procedure's default. The mask keeps the permission, set-id
  // and sticky bits and drops file type bits: 0100644 becomes 0644, since the type travels
  // separately in n.type.
  n.mode = (sattr.has_mode() ? sattr.mode() : mode) & 07777;
  // The has_ flags go along with the values because an unset field reads as its default, which
  // alone could not be told from an id that was really sent.
  who.NewOwner(sattr.has_uid(), sattr.uid(), sattr.has_gid(), sattr.gid(), creds, &n.uid, &n.gid);
  // The flag is raised together with the value, so the namespace can tell a requested time from
  // one that was not sent.
  if (sattr.has_atime()) {
    n.hasAtime = true;
    n.atime = TimeOf(sattr.atime());
  }
  if (sattr.has_mtime()) {
    n.hasMtime = true;
    n.mtime = TimeOf(sattr.mtime());
  }
  // Without these fields the entry keeps the NewNode defaults; copying the unset protobuf values
  // would override them.
  if (sattr.has_chunksize()) n.chunkSize = sattr.chunksize();
  if (sattr.has_cancompress()) n.canCompress = sattr.cancompress();
  return n;
}

// Keys of a store as sortable bytes: unsigned keys big-endian, byte keys as they are.
bool EncodeKey(const fs::KvStoreKey &k, int storeType, std::string *out) {
  // A key must carry a type, and it must be the store's own: keys of different types encode to
  // different lengths and would not sort together.
  if (!k.has_type() || int(k.type()) != storeType) return false;
  out->clear();
  // Writes the most significant byte first, so comparing the strings orders the numbers. As 4
  // bytes, 1 is 00 00 00 01 and 256 is 00 00 01 00, which sorts after it; with the low byte first,
  // 256 would sort before 1.
  auto be = [out](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out->push_back(char((v >> (8 * i)) & 0xff));
  };
  switch (k.type()) {
    case fs::UintKey: be(k.intkey(), 4); return true;
    case fs::LongKey: be(k.longkey(), 8); return true;
    case fs::VarKey: *out = k.varkey(); return true;
    default: return false;
  }
}

// Turns stored key bytes back into a key message, undoing EncodeKey. The type comes from the
// store, as the bytes do not record it.
void DecodeKey(const std::string &bytes, int storeType, fs::KvStoreKey *k) {
  k->set_type(fs::FSKeyType(storeType));
  uint64_t v = 0;
  // Folds the bytes from the most significant down: 00 00 01 00 gives 256. The loop variable is
  // unsigned because a signed char of 0x80 or more would be sign-extended and spoil the upper
  // bits. For a byte key `v` is computed but not used.
  for (unsigned char c : bytes) v = (v << 8) | c;
  if (storeType == fs::UintKey) k->set_intkey(uint32_t(v));
  else if (storeType == fs::LongKey) k->set_longkey(v);
  else k->set_varkey(bytes);
}

}  // namespace

// Turns a request's fid into a node, or into an errno. The container is checked first, so a fid in
// a container that server `index` does not hold gives ENODEV whether or not the node exists;
// ESTALE means the container is here but the fid names nothing.
int FileServerService::Resolve(int index, const fs::FidMsg &fid, Node *out) const {
  if (!Holds(index, fid.cid())) return ENODEV;
  return model_->names().Get(fid.cid(), fid.cinum(), fid.uniq(), out) ? 0 : ESTALE;
}

// Builds the attribute message the replies share, from the node plus what the model knows of its
// container and volume. It works on the node copy it is given, so after a change the caller must
// pass a freshly read node.
void FileServerService::FillAttr(const Node &n, fs::AttrMsg *a) const {
  a->set_type(fs::FileType(int(n.type)));
  a->set_mode(n.mode);
  a->set_nlink(n.nlink);
  a->set_uid(n.uid);
  a->set_gid(n.gid);
  a->set_size(n.size);
  // Counts 8 KiB blocks, rounded up: size 0 gives 0, 1 and 8192 give 1, 8193 gives 2. It comes
  // from the size alone, so compressed pages and unwritten ranges make no difference.
  a->set_nblocks((n.size + 8191) / 8192);
  a->set_cancompress(n.canCompress);
  a->set_chunksize(n.chunkSize);
  SetTime(n.atime, a->mutable_atime());
  SetTime(n.mtime, a->mutable_mtime());
  SetTime(n.ctime, a->mutable_ctime());
  fs::FidMsg *p = a->mutable_parent();
  p->set_cid(n.parentCid);
  p->set_cinum(n.parentCinum);
  p->set_uniq(n.parentUniq);
  a->set_compressortype(n.compressorType);
  // Sent only when on; otherwise the field stays absent from the message.
  if (n.wireSecurityEnabled) a->set_wiresecurityenabled(true);
  // `c` is also read in the volume root case below. If the container is not known, the replica
  // count is left out and `c` keeps its defaults.
  ContainerEntry c;
  if (model_->GetContainer(n.cid, &c)) a->set_numreplicas(int32_t(c.replicas.size()));
  // A volume link reports the name of the volume it points to, taken from the node itself.
  if (n.type == NodeType::VolLink) {
    a->set_volname(n.volName);
    fs::VolLinkAttrMsg *v = a->mutable_vollinkattr();
    v->set_type(fs::VolLinkAttributeType(n.volLinkType));
    // Both flags are derived from the link type, so they cannot contradict it: at most one is
    // true, and any other type leaves both false.
    v->set_writable(n.volLinkType == fs::VolLinkAttrTypeWritable);
    v->set_mirror(n.volLinkType == fs::VolLinkAttrTypeMirror);
    if (n.hidden) v->set_hidden(true);
  } else if (n.cinum == Namespace::kRootCinum && n.uniq == Namespace::kRootUniq) {
    VolumeEntry v;
    // The root node does not supply its volume's name here; it is found through the container's
    // volume id and omitted when that id is unknown.
    if (model_->GetVolumeById(c.volumeId, &v)) a->set_volname(v.name);
  }
  if (n.type == NodeType::Kvstore) a->set_keytype(fs::FSKeyType(n.keyType));
  if (n.subType != 0) a->set_subtype(fs::FileSubType(n.subType));
}

ServiceReply FileServerService::Handle(int index, uint32_t proc, const void *msg, uint32_t len,
                                       const CallerIdentity &who) {
  // Picks the handler by procedure number. The SU variants run the same code as the plain ones.
  // Unlink and rmdir share Remove, which needs `proc` to choose the message types. `who` goes to
  // the handlers that set or change an owner. An unlisted number is rejected outright, as there is
  // no reply message to put a status in.
  switch (proc) {
    case fs::GetattrProc: return Getattr(index, msg, len);
    case fs::SetattrProc:
    case fs::SetattrSUProc: return Setattr(index, msg, len, who);
    case fs::ReaddirProc: return Readdir(index, msg, len);
    case fs::CreateProc: return Create(index, msg, len, who);
    case fs::MkdirProc:
    case fs::MkdirSUProc: return Mkdir(index, msg, len, who);
    case fs::UnlinkProc:
    case fs::RmdirProc: return Remove(index, proc, msg, len);
    case fs::RenameProc: return Rename(index, msg, len);
    case fs::SymlinkProc: return Symlink(index, msg, len, who);
    case fs::ReadlinkProc: return Readlink(index, msg, len);
    case fs::GetPathForFidProc: return PathForFid(index, msg, len);
    case fs::PathWalkPlusProc: return PathWalkPlus(index, msg, len);
    case fs::CreateKvstoreProc: return CreateKvstore(index, msg, len, who);
    case fs::KvstoreLookupProc: return KvLookup(index, msg, len);
    case fs::KvstoreScanProc: return KvScan(index, msg, len);
    case fs::CreateDanglingWithTimeoutProc: return CreateDangling(index, msg, len, who);
    case fs::GetRootProc: return GetRoot(index, msg, len);
    case fs::ContainerStatProc: return ContainerStat(index, msg, len);
    case fs::SnapVolumeV2Proc: return SnapVolume(index, msg, len);
    case fs::VolMountProc: return VolMount(index, msg, len, who);
    case fs::VolUnmountProc: return VolUnmount(index, msg, len);
    case fs::VolLinkAddProc: return VolLinkAdd(index, msg, len, who);
    case fs::VolLinkRemoveProc: return VolLinkRemove(index, msg, len);
    default: return ServiceReply::Rejected();
  }
}

// ---- attributes -------------------------------------------------------------------------

ServiceReply FileServerService::Getattr(int index, const void *msg, uint32_t len) {
  fs::GetattrRequest req;
  auto resp = std::make_unique<fs::GetattrResponse>();
  if (!Parse(&req, msg, len) || !req.has_node()) return Status(std::move(resp), EINVAL);
  Node n;
  int err = Resolve(index, req.node(), &n);
  // Here a fid that names nothing is reported as ENOENT, while the other handlers let Resolve's
  // ESTALE through. ENODEV passes unchanged.
  if (err != 0) return Status(std::move(resp), err == ESTALE ? ENOENT : err);
  FillAttr(n, resp->mutable_attr());
  return Status(std::move(resp), 0);
}

// Works in three steps: check the ownership change, apply everything to the namespace in one call,
// then cut the stored data to the resulting size.
ServiceReply FileServerService::Setattr(int index, const void *msg, uint32_t len, const CallerIdentity &who) {
  fs::SetattrRequest req;
  auto resp = std::make_unique<fs::SetattrResponse>();
  if (!Parse(&req, msg, len) || !req.has_node()) return Status(std::move(resp), EINVAL);
  Node n;
  int err = Resolve(index, req.node(), &n);
  if (err != 0) return Status(std::move(resp), err);
  const fs::SetattrMsg &s = req.sattr();
  // Checked before anything is changed, so a refused owner or group change also leaves the mode,
  // size and times of the same request unapplied.
  if (!who.MayChown(s.has_uid(), s.uid(), s.has_gid(), s.gid())) return Status(std::move(resp), EPERM);
  // Each value is paired with a flag telling whether the request carried it. Values copied with
  // their flag off are only protobuf defaults and must not be applied.
  AttrChange c;
  c.setMode = s.has_mode();
  c.mode = s.mode();
  c.setUid = s.has_uid();
  c.uid = s.uid();
  c.setGid = s.has_gid();
  c.gid = s.gid();
  c.setSize = s.has_size64() || s.has_size();
  // size64 takes precedence when both sizes are sent; `size` is read only in its absence.
  c.size = s.has_size64() ? s.size64() : s.size();
  c.setAtime = s.has_atime();
  if (c.setAtime) c.atime = TimeOf(s.atime());
  c.setMtime = s.has_mtime();
  if (c.setMtime) c.mtime = TimeOf(s.mtime());
  // Both tests matter: a field sent as false counts the same as one not sent.
  c.setServerMtime = s.has_setservermtime() && s.setservermtime();
  c.setChunkSize = s.has_chunksize();
  c.chunkSize = s.chunksize();
  c.setCanCompress = s.has_cancompress();
  c.canCompress = s.cancompress();
  c.setCompressorType = s.has_compressortype();
  c.compressorType = s.compressortype();
  c.setWireSecurity = s.has_wiresecurityenabled();
  c.wireSecurityEnabled = s.wiresecurityenabled();
  Node after;
  // `after` receives the changed node. The truncate takes type, size and chunk size from it rather
  // than from `n`, which still holds the values from before the change.
  err = model_->names().SetAttr(n, c, &after);
  if (err != 0) return Status(std::move(resp), err);
  // A new size cuts the file's data: a truncate drops the chunks past it,
  // whose fids then name nothing.
  if (c.setSize && after.type == NodeType::Regular)
    model_->data().Truncate(Fid{after.cid, after.cinum, after.uniq}, after.size, after.chunkSize);
  FillAttr(after, resp->mutable_attr());
  return Status(std::move(resp), 0);
}

// ---- listing and walking ------------------------------------------------------------------

ServiceReply FileServerService::Readdir(int index, const void *msg, uint32_t len) {
  fs::ReaddirRequest req;
  auto resp = std::make_unique<fs::ReaddirResponse>();
  if (!Parse(&req, msg, len) || !req.has_parent()) return Status(std::move(resp), EINVAL);
  Node dir;
  int err = Resolve(index, req.parent(), &dir);
  if (err != 0) return Status(std::move(resp), err);
  std::vector<DirEntry> ents;
  bool eod = false;
  // Zero and absent both mean no limit from the caller, and then 16384 entries and 1048576 bytes
  // (1 MiB) apply.
  uint32_t maxEntries = req.dircount() ? req.dircount() : 16384;
  uint32_t maxBytes = req.bytecount() ? req.bytecount() : 1048576;
  // The namespace gets both limits too, but it works on its own entries; the exact size of the
  // encoded reply is enforced in the loop below.
  err = model_->names().ReadDir(dir, req.cookie(), maxEntries, maxBytes, req.showhidden(), &ents, &eod);
  if (err != 0) return Status(std::move(resp), err);
  // Filled before the size is measured, so the parent's attributes count against the byte limit.
  if (req.needrespattrsparent()) FillAttr(dir, resp->mutable_parentattr());
  // The page holds what fits in the caller's byte count, at least one entry.
  size_t bytes = resp->ByteSizeLong() + 16;
  for (const DirEntry &e : ents) {
    fs::ReaddirEnt *r = resp->add_ent();
    SetFid(e.node, r->mutable_node());
    r->set_name(e.name);
    r->set_cookie(e.cookie);
    if (req.needrespattrschild()) FillAttr(e.node, r->mutable_attr());
    // Measured once name, cookie and optional attributes are in, since the attributes change the
    // encoded size.
    size_t entBytes = r->ByteSizeLong() + 4;  // with its tag and length
    // The entry is added first and taken back if it does not fit: with a limit of 1000, 900 bytes
    // used and an entry of 150, 1050 is too much and it goes. The first entry stays even when
    // oversized; an empty page would give the caller no cookie to go on from.
    if (resp->ent_size() > 1 && bytes + entBytes > maxBytes) {
      resp->mutable_ent()->RemoveLast();
      // ReadDir may have reached the end of the directory, but entries were just dropped. Leaving
      // eod true would make the caller stop and miss them.
      eod = false;
      break;
    }
    bytes += entBytes;
  }
  resp->set_eod(eod);
  return Status(std::move(resp), 0);
}

// Walks several path components in one request. The reply has two results, the errno in status and
// how the walk ended in pstatus, so the early returns set both.
ServiceReply FileServerService::PathWalkPlus(int index, const void *msg, uint32_t len) {
  fs::PathWalkPlusRequest req;
  auto resp = std::make_unique<fs::PathWalkPlusResponse>();
  if (!Parse(&req, msg, len) || !req.has_parent()) {
    resp->set_pstatus(fs::WalkAbortedOnError);
    return Status(std::move(resp), EINVAL);
  }
  Node start;
  int err = Resolve(index, req.parent(), &start);
  if (err != 0) {
    resp->set_pstatus(fs::WalkAbortedOnError);
    return Status(std::move(resp), err);
  }
  std::vector<std::string> comps(req.pathcomponents().begin(), req.pathcomponents().end());
  // An empty path is walked as the single component ".", so Walk does not get an empty list.
  if (comps.empty()) comps.push_back(".");
  std::vector<Node> results;
  // Starts as an error, so this is what the reply says unless Walk sets another end.
  WalkEnd end = WalkEnd::OnError;
  err = model_->names().Walk(start, comps, &results, &end);
  // Sent even when Walk returned an error: the caller gets the nodes in `results` along with the
  // failure.
  for (const Node &n : results) {
    fs::PathWalkComponentResult *r = resp->add_presult();
    SetFid(n, r->mutable_node());
    FillAttr(n, r->mutable_attr());
  }
  // Converted by number, so the WalkEnd values must stay equal to those of fs::PathWalkStatus.
  resp->set_pstatus(fs::PathWalkStatus(int(end)));
  return Status(std::move(resp), err);
}

ServiceReply FileServerService::PathForFid(int index, const void *msg, uint32_t len) {
  fs::GetPathForFidRequest req;
  auto resp = std::make_unique<fs::GetPathForFidResponse>();
  if (!Parse(&req, msg, len) || !req.has_node()) return Status(std::move(resp), EINVAL);
  Node n;
  int err = Resolve(index, req.node(), &n);
  if (err != 0) return Status(std::move(resp), err);
  std::string path;
  err = model_->names().PathOf(n, &path);
  if (err != 0) return Status(std::move(resp), err);
  // Gives the volume and snapshot the path belongs to; the path itself comes from the namespace
  // alone.
  ContainerEntry c;
  model_->GetContainer(n.cid, &c);
  resp->set_pathname(path);
  resp->set_volid(c.volumeId);
  // Both snapshot fields are set together, and only for a container with a nonzero snapshot id;
  // for others they stay absent.
  if (c.snapshotId) {
    resp->set_snapid(c.snapshotId);
    resp->set_issnap(true);
  }
  return Status(std::move(resp), 0);
}

// ---- creating entries ---------------------------------------------------------------------

// The answer to a create or mkdir: the new (or, with 17, the existing)
// entry, its attributes when asked for or when it was there already, and the
// container's size when asked for.
template <typename Req, typename Resp>
ServiceReply FileServerService::CreatedReply(const Req &req, std::unique_ptr<Resp> resp, const Node &parent,
                                             const Node &child, int err) {
  // EEXIST is a full answer here, not a bare failure, so `child` must be filled for it just as for
  // 0. With any other error `child` is not read.
  if (err != 0 && err != EEXIST) return Status(std::move(resp), err);
  SetFid(child, resp->mutable_child());
  if (req.needrespattrs() || err == EEXIST) FillAttr(child, resp->mutable_postchildattr());
  if (req.needcontainersize()) {
    ContainerEntry c;
    model_->GetContainer(parent.cid, &c);
    // A block count recorded on the container wins; 0 means none is recorded, and the namespace's
    // own count is used. The container is the parent's.
    resp->set_containernumblocks(c.nblocks ? c.nblocks : model_->names().ContainerBlocks(parent.cid));
  }
  return Status(std::move(resp), err);
}

ServiceReply FileServerService::Create(int index, const void *msg, uint32_t len, const CallerIdentity &who) {
  fs::CreateRequest req;
  auto resp = std::make_unique<fs::CreateResponse>();
  if (!Parse(&req, msg, len) || !req.has_parent() || !req.has_name()) return Status(std::move(resp), EINVAL);
  Node parent;
  int err = Resolve(index, req.parent(), &parent);
  if (err != 0) return Status(std::move(resp), err);
  // A create that names a key type is asking for a key-value store, which this procedure does not
  // make; CreateKvstore does.
  if (req.sattr().has_keytype() && req.sattr().keytype() != fs::InvalidKey) return Status(std::move(resp), EINVAL);
  Node child;
  // The mode 0644 applies only if the request sends none. An existing name is not checked for
  // here: Create reports it as EEXIST and CreatedReply turns that into an answer.
  err = model_->names().Create(parent, req.name(), NewFrom(NodeType::Regular, req.sattr(), who, req.creds(), 0644),
                               &child);
  return CreatedReply(req, std::move(resp), parent, child, err);
}

ServiceReply FileServerService::Mkdir(int index, const void *msg, uint32_t len, const CallerIdentity &who) {
  fs::MkdirRequest req;
  auto resp = std::make_unique<fs::MkdirResponse>();
  if (!Parse(&req, msg, len) || !req.has_parent() || !req.has_name()) return Status(std::move(resp), EINVAL);
  Node parent;
  int err = Resolve(index, req.parent(), &parent);
  if (err != 0) return Status(std::move(resp), err);
  Node child;
  // The same path as for a file, differing in the node type and in the default mode 0755.
  err = model_->names().Create(parent, req.name(), NewFrom(NodeType::Directory, req.sattr(), who, req.creds(), 0755),
                               &child);
  return CreatedReply(req, std::move(resp), parent, child, err);
}

ServiceReply FileServerService::Symlink(int index, const void *msg, uint32_t len, const CallerIdentity &who) {
  fs::SymlinkRequest req;
  auto resp = std::make_unique<fs::SymlinkResponse>();
  if (!Parse(&req, msg, len) || !req.has_parent() || !req.has_name() || !req.has_symname())
    return Status(std::move(resp), EINVAL);
  Node parent;
  int err = Resolve(index, req.parent(), &parent);
  if (err != 0) return Status(std::move(resp), err);
  NewNode n = NewFrom(NodeType::Symlink, req.sattr(), who, req.creds(), 0777);
  // The target is stored as sent; it is neither resolved nor checked, so it may name something
  // that does not exist.
  n.target = req.symname();
  Node child;
  err = model_->names().Create(parent, req.name(), n, &child);
  if (err != 0 && err != EEXIST) return Status(std::move(resp), err);
  SetFid(child, resp->mutable_child());
  // Attributes are filled here without looking at any request flag, which is why this handler does
  // not go through CreatedReply.
  FillAttr(child, resp->mutable_postchildattr());
  return Status(std::move(resp), err);
}

ServiceReply FileServerService::Readlink(int index, const void *msg, uint32_t len) {
  fs::ReadlinkRequest req;
  auto resp = std::make_unique<fs::ReadlinkResponse>();
  if (!Parse(&req, msg, len) || !req.has_node()) return Status(std::move(resp), EINVAL);
  Node n;
  int err = Resolve(index, req.node(), &n);
  if (err != 0) return Status(std::move(resp), err);
  // Checked before the target is read, as other node types have no link text to return.
  if (n.type != NodeType::Symlink) return Status(std::move(resp), EINVAL);
  resp->set_symname(n.target);
  if (req.needrespattrs()) FillAttr(n, resp->mutable_attr());
  return Status(std::move(resp), 0);
}

// Makes a regular file in a given container without a name for it. The new fid in the reply is how
// the caller can refer to the file.
ServiceReply FileServerService::CreateDangling(int index, const void *msg, uint32_t len, const CallerIdentity &who) {
  fs::CreateDanglingWithTimeoutRequest req;
  auto resp = std::make_unique<fs::CreateDanglingWithTimeoutResponse>();
  if (!Parse(&req, msg, len) || !req.has_cid()) return Status(std::move(resp), EINVAL);
  // There is no fid to resolve yet, so the container check that Resolve would do is made directly.
  if (!Holds(index, req.cid())) return Status(std::move(resp), ENODEV);
  if (req.ftype() != fs::FTRegular) return Status(std::move(resp), EINVAL);
  Node parent;
  // The parent is optional. One that is sent but not found counts as no parent instead of failing
  // the request, and it is looked up without Holds, so it may lie in a container this server does
  // not have.
  bool hasParent = req.has_parent() &&
                   model_->names().Get(req.parent().cid(), req.parent().cinum(), req.parent().uniq(), &parent);
  Node child;
  int err = model_->names().CreateDangling(req.cid(), hasParent ? &parent : nullptr,
                                           NewFrom(NodeType::Regular, req.sattr(), who, req.creds(), 0666), &child);
  if (err != 0) return Status(std::move(resp), err);
  SetFid(child, resp->mutable_child());
  if (req.needrespattrs()) FillAttr(child, resp->mutable_postchildattr());
  return Status(std::move(resp), 0);
}

// ---- removing and renaming ----------------------------------------------------------------

ServiceReply FileServerService::Remove(int index, uint32_t proc, const void *msg, uint32_t len) {
  // The two request types differ, so the parent and name are copied out of them before they go out
  // of scope; the rest of the function then serves both procedures.
  fs::FidMsg parentFid;
  std::string name;
  bool ok;
  std::unique_ptr<google::protobuf::MessageLite> resp;
  if (proc == fs::UnlinkProc) {
    fs::UnlinkRequest req;
    // The copies below are made even when this is false; they then hold whatever the message has,
    // and `ok` keeps them from being used.
    ok = Parse(&req, msg, len) && req.has_parent() && req.has_name();
    parentFid = req.parent();
    name = req.name();
  } else {
    fs::RmdirRequest req;
    ok = Parse(&req, msg, len) && req.has_parent() && req.has_name();
    parentFid = req.parent();
    name = req.name();
  }
  int err = EINVAL;
  if (ok) {
    Node parent;
    err = Resolve(index, parentFid, &parent);
    Node gone;
    // The lookup has to come before the removal: afterwards the name no longer leads to the fid
    // whose data must go. A failed lookup only leaves `file` false; the error reported is the one
    // Remove returns.
    bool file = err == 0 && model_->names().Lookup(parent, name, &gone) == 0 && gone.type == NodeType::Regular;
    // The last argument tells the namespace whether a directory removal was asked for. The data is
    // dropped only after this succeeds, so a refused removal keeps the file's bytes.
    if (err == 0) err = model_->names().Remove(parent, name, proc == fs::RmdirProc);
    // A removed file's data goes with it.
    if (err == 0 && file) model_->data().Forget(Fid{gone.cid, gone.cinum, gone.uniq});
  }
  // The reply must have the type that belongs to the procedure, even for a request that did not
  // parse.
  if (proc == fs::UnlinkProc) return Status(std::make_unique<fs::UnlinkResponse>(), err);
  return Status(std::make_unique<fs::RmdirResponse>(), err);
}

ServiceReply FileServerService::Rename(int index, const void *msg, uint32_t len) {
  fs::RenameRequest req;
  auto resp = std::make_unique<fs::RenameResponse>();
  if (!Parse(&req, msg, len) || !req.has_srcparent() || !req.has_dstparent() || !req.has_srcname() ||
      !req.has_dstname())
    return Status(std::move(resp), EINVAL);
  Node src, dst;
  // The destination is resolved first, so when both parents are bad the caller sees the
  // destination's error.
  int err = Resolve(index, req.dstparent(), &dst);
  if (err == 0) err = Resolve(index, req.srcparent(), &src);
  if (err != 0) return Status(std::move(resp), err);
  // A cid of 0 after the call means no entry was replaced.
  Node replaced;
  err = model_->names().Rename(src, req.srcname(), dst, req.dstname(), &replaced);
  if (err != 0) return Status(std::move(resp), err);
  // A file the rename replaced goes with its data, as a removed one does.
  if (replaced.cid != 0 && replaced.type == NodeType::Regular)
    model_->data().Forget(Fid{replaced.cid, replaced.cinum, replaced.uniq});
  if (req.needrespattrs()) {
    Node after;
    // The parents are read again because `src` and `dst` are copies from before the rename and
    // would show the old attributes. A parent that can no longer be found is simply left out.
    if (model_->names().Get(src.cid, src.cinum, src.uniq, &after)) FillAttr(after, resp->mutable_postsrcparentattr());
    // Whether the destination parent's attributes are sent is a setting of the modelled cluster,
    // so callers have to cope with their absence.
    if (model_->Facts().renameSendsDstParentAttr && model_->names().Get(dst.cid, dst.cinum, dst.uniq, &after))
      FillAttr(after, resp->mutable_postdstparentattr());
  }
  return Status(std::move(resp), 0);
}

// ---- key-value stores ---------------------------------------------------------------------

ServiceReply FileServerService::CreateKvstore(int index, const void *msg, uint32_t len, const CallerIdentity &who) {
  fs::CreateKvstoreRequest req;
  auto resp = std::make_unique<fs::CreateKvstoreResponse>();
  if (!Parse(&req, msg, len) || !req.has_parent() || !req.has_name()) return Status(std::move(resp), EINVAL);
  Node parent;
  int err = Resolve(index, req.parent(), &parent);
  if (err != 0) return Status(std::move(resp), err);
  int keyType = req.sattr().keytype();
  // A range test by number: the key types from UintKey to VarKey are accepted. The type is fixed
  // on the node here, and later lookups and scans encode their keys by it.
  if (keyType < fs::UintKey || keyType > fs::VarKey) return Status(std::move(resp), EINVAL);
  NewNode n = NewFrom(NodeType::Kvstore, req.sattr(), who, req.creds(), 0644);
  n.keyType = keyType;
  Node child;
  err = model_->names().Create(parent, req.name(), n, &child);
  // An existing store's fid is returned too, with EEXIST as the status. Attributes are not sent in
  // either case.
  if (err == 0 || err == EEXIST) SetFid(child, resp->mutable_child());
  return Status(std::move(resp), err);
}

ServiceReply FileServerService::KvLookup(int index, const void *msg, uint32_t len) {
  fs::KvstoreLookupRequest req;
  auto resp = std::make_unique<fs::KvstoreLookupResponse>();
  if (!Parse(&req, msg, len) || !req.has_fid() || !req.has_key()) return Status(std::move(resp), EINVAL);
  Node store;
  int err = Resolve(index, req.fid(), &store);
  if (err != 0) return Status(std::move(resp), err);
  std::string key, value;
  // The node type is tested first, so keyType is used only on a real store. A key of another type
  // than the store's is EINVAL, not a missing key.
  if (store.type != NodeType::Kvstore || !EncodeKey(req.key(), store.keyType, &key))
    return Status(std::move(resp), EINVAL);
  err = model_->names().KvGet(store, key, &value);
  if (err != 0) return Status(std::move(resp), err);
  resp->set_value(value);
  if (req.needrespattrs()) FillAttr(store, resp->mutable_postattr());
  return Status(std::move(resp), 0);
}

// Returns one batch of entries in key order and, if more remain, the key to go on from as the
// cookie. No scan state is kept between requests: the caller sends the cookie back as the next
// start key.
ServiceReply FileServerService::KvScan(int index, const void *msg, uint32_t len) {
  fs::KvstoreScanRequest req;
  auto resp = std::make_unique<fs::KvstoreScanResponse>();
  if (!Parse(&req, msg, len) || !req.has_fid()) return Status(std::move(resp), EINVAL);
  Node store;
  int err = Resolve(index, req.fid(), &store);
  if (err != 0) return Status(std::move(resp), err);
  if (store.type != NodeType::Kvstore) return Status(std::move(resp), EINVAL);
  // Without a start key `start` stays empty, and the empty string sorts before every other key. A
  // missing end key needs its own flag in the KvScan call, as an empty `end` could also be a real
  // byte key.
  std::string start, end;
  if (req.has_startkey() && !EncodeKey(req.startkey(), store.keyType, &start)) return Status(std::move(resp), EINVAL);
  if (req.has_endkey() && !EncodeKey(req.endkey(), store.keyType, &end)) return Status(std::move(resp), EINVAL);
  uint32_t batch = model_->Facts().kvScanBatch;
  // With a batch of 0 the page would be empty and its cookie would be the first key again, so a
  // caller following the cookie would never advance.
  if (batch == 0) batch = 1;
  std::vector<std::pair<std::string, std::string>> got;
  bool more = false;
  // One entry past the batch is the key the next request starts from.
  err = model_->names().KvScan(store, start, req.has_endkey(), end, size_t(batch) + 1, &got, &more);
  if (err != 0) return Status(std::move(resp), err);
  // With a batch of 3 and keys a to e, four are fetched: d becomes the cookie, the page is cut to
  // a, b, c, and the next request starts at d. With exactly three keys left nothing is over, and
  // hasmore stays unset.
  if (got.size() > batch) {
    resp->set_hasmore(true);
    // Must come before the resize, which destroys the extra entry the cookie is taken from.
    DecodeKey(got[batch].first, store.keyType, resp->mutable_cookie());
    got.resize(batch);
  }
  for (const auto &kv : got) {
    fs::KvMsg *m = resp->add_kvmsg();
    DecodeKey(kv.first, store.keyType, m->mutable_key());
    if (!req.keysonly()) m->set_value(kv.second);
  }
  // On a cluster modelled this way a page with more to follow carries ENOSPC, yet its entries and
  // cookie are valid. A caller must read them before treating the status as a failure.
  int status = resp->hasmore() && model_->Facts().kvScanFullIsNoSpace ? ENOSPC : 0;
  return Status(std::move(resp), status);
}

// ---- containers, volumes, snapshots ---------------------------------------------------------

ServiceReply FileServerService::GetRoot(int index, const void *msg, uint32_t len) {
  fs::GetRootRequest req;
  auto resp = std::make_unique<fs::GetRootResponse>();
  if (!Parse(&req, msg, len) || !req.has_cid()) return Status(std::move(resp), EINVAL);
  // The root fid is put together from the container id and the fixed root numbers. The namespace
  // is not asked, so the answer does not prove that such a node exists.
  if (!Holds(index, req.cid())) return Status(std::move(resp), ENODEV);
  fs::FidMsg *f = resp->mutable_fid();
  f->set_cid(req.cid());
  f->set_cinum(kRootCinum);
  f->set_uniq(kRootUniq);
  return Status(std::move(resp), 0);
}

ServiceReply FileServerService::ContainerStat(int index, const void *msg, uint32_t len) {
  fs::ContainerStatRequest req;
  auto resp = std::make_unique<fs::ContainerStatResponse>();
  if (!Parse(&req, msg, len) || !req.has_cid()) return Status(std::move(resp), EINVAL);
  ContainerEntry c;
  // A container held elsewhere and one the model does not know give the same ENODEV.
  if (!Holds(index, req.cid()) || !model_->GetContainer(req.cid(), &c)) return Status(std::move(resp), ENODEV);
  resp->set_nblocks(c.nblocks ? c.nblocks : model_->names().ContainerBlocks(c.cid));
  if (req.needattr()) {
    fs::ContainerAttrMsg *a = resp->mutable_attr();
    // Snapshot and mirror are not stored as flags: a nonzero snapshot id or mirror source is what
    // marks them.
    a->set_issnapshot(c.snapshotId != 0);
    a->set_ismirror(c.mirrorOf != 0);
    a->set_volumeid(c.volumeId);
    a->set_snapid(c.snapshotId);
    VolumeEntry v;
    // The volume's root container, which may differ from the one asked about; omitted if the
    // volume is unknown.
    if (model_->GetVolumeById(c.volumeId, &v)) a->set_namecid(v.rootCid);
  }
  return Status(std::move(resp), 0);
}

ServiceReply FileServerService::SnapVolume(int index, const void *msg, uint32_t len) {
  fs::SnapVolumeV2Request req;
  auto resp = std::make_unique<fs::SnapVolumeResponse>();
  if (!Parse(&req, msg, len) || !req.has_snapname() || req.snapname().empty() || !req.has_volid())
    return Status(std::move(resp), EINVAL);
  VolumeEntry v;
  // The volume comes first because the later checks need its root container: the request must name
  // the same one, and this server must hold it.
  if (!model_->GetVolumeById(req.volid(), &v)) return Status(std::move(resp), ENOENT);
  if (req.rwrootcid() != v.rootCid) return Status(std::move(resp), EINVAL);
  if (!Holds(index, v.rootCid)) return Status(std::move(resp), ENODEV);
  SnapshotEntry s;
  int err = 0;
  // A snapshot name is unique within its volume. When the name is taken the request changes
  // nothing and `s` describes the existing snapshot.
  if (!model_->FindSnapshot(v.id, req.snapname(), &s)) {
    s.name = req.snapname();
    s.volumeId = v.id;
    s.rootCid = v.rootCid;
    s.verifier = req.verifier();
    s.mirror = req.ismirrorsnapshot();
    err = model_->CreateSnapshot(&s);
    // The name can be taken between the lookup and the creation. Reading the snapshot again makes
    // the reply describe the one that exists, not the one this request tried to make.
    if (err == EEXIST) model_->FindSnapshot(v.id, req.snapname(), &s);
  } else {
    err = EEXIST;
  }
  // Filled whatever `err` is, so an EEXIST answer carries the existing snapshot's id and verifier.
  fs::cldb::SnapshotInfo *info = resp->mutable_snapshotinfo();
  info->set_rwvolumeid(int32_t(v.id));
  info->set_rwvolumename(v.name);
  info->set_snapshotname(s.name);
  info->set_snapshotid(int32_t(s.id));
  info->set_rootcontainerid(int32_t(s.rootCid));
  info->set_ismirrorsnapshot(s.mirror);
  info->set_snapshotinprogress(s.inProgress);
  if (s.verifier) info->set_verifier(s.verifier);
  return Status(std::move(resp), err);
}

ServiceReply FileServerService::VolMount(int index, const void *msg, uint32_t len, const CallerIdentity &who) {
  fs::VolMountRequest req;
  auto resp = std::make_unique<fs::VolMountResponse>();
  if (!Parse(&req, msg, len) || !req.has_parent() || !req.has_name() || !req.has_volname())
    return Status(std::move(resp), EINVAL);
  Node parent;
  int err = Resolve(index, req.parent(), &parent);
  if (err != 0) return Status(std::move(resp), err);
  // Used only to work out mode and owner by the same rules as for a new directory; no node is
  // created from it here.
  NewNode owner = NewFrom(NodeType::Directory, req.sattr(), who, req.creds(), 0755);
  err = model_->MountVolume(req.volname(), Fid{parent.cid, parent.cinum, parent.uniq}, req.name(), owner.mode,
                            owner.uid, owner.gid, nullptr);
  if (err != 0) return Status(std::move(resp), err);
  VolumeEntry v;
  // The mount call is given no place to return a result, so the volume is read by name to learn
  // its root container.
  model_->GetVolume(req.volname(), &v);
  Node root;
  // The child in the reply is the root directory of the mounted volume, not an entry in the
  // parent. If that root is not found, the mount still succeeds and the reply has no child.
  if (model_->names().Get(v.rootCid, kRootCinum, kRootUniq, &root)) {
    SetFid(root, resp->mutable_child());
    if (req.needrespattrs()) FillAttr(root, resp->mutable_postchildattr());
  }
  return Status(std::move(resp), 0);
}

ServiceReply FileServerService::VolUnmount(int index, const void *msg, uint32_t len) {
  fs::VolUnmountRequest req;
  auto resp = std::make_unique<fs::VolUnmountResponse>();
  if (!Parse(&req, msg, len) || !req.has_parent() || !req.has_name()) return Status(std::move(resp), EINVAL);
  Node parent;
  int err = Resolve(index, req.parent(), &parent);
  if (err != 0) return Status(std::move(resp), err);
  // Addressed by parent and name, as the mount was; the volume is not named in the request.
  err = model_->UnmountVolume(Fid{parent.cid, parent.cinum, parent.uniq}, req.name());
  if (err != 0) return Status(std::move(resp), err);
  return Status(std::move(resp), 0);
}

ServiceReply FileServerService::VolLinkAdd(int index, const void *msg, uint32_t len, const CallerIdentity &who) {
  fs::VolLinkAddRequest req;
  auto resp = std::make_unique<fs::VolLinkAddResponse>();
  if (!Parse(&req, msg, len) || !req.has_parent() || !req.has_name() || !req.has_volname())
    return Status(std::move(resp), EINVAL);
  Node parent;
  int err = Resolve(index, req.parent(), &parent);
  if (err != 0) return Status(std::move(resp), err);
  NewNode n = NewFrom(NodeType::VolLink, req.sattr(), who, req.creds(), 0666);
  n.volName = req.volname();
  // A request without link attributes reads as the protobuf defaults here, so type and hidden need
  // no presence check.
  n.volLinkType = req.sattr().vollinkattr().type();
  n.hidden = req.sattr().vollinkattr().hidden();
  Node child;
  err = model_->names().Create(parent, req.name(), n, &child);
  if (err != 0 && err != EEXIST) return Status(std::move(resp), err);
  SetFid(child, resp->mutable_child());
  // The attributes go out on success and on EEXIST alike. With EEXIST they describe the entry
  // already under that name, so its type may not be the one asked for.
  FillAttr(child, resp->mutable_postchildattr());
  return Status(std::move(resp), err);
}

ServiceReply FileServerService::VolLinkRemove(int index, const void *msg, uint32_t len) {
  fs::VolLinkRemoveRequest req;
  auto resp = std::make_unique<fs::VolLinkRemoveResponse>();
  if (!Parse(&req, msg, len) || !req.has_parent() || !req.has_name()) return Status(std::move(resp), EINVAL);
  Node parent;
  int err = Resolve(index, req.parent(), &parent);
  if (err != 0) return Status(std::move(resp), err);
  // Uses the namespace's own call for links rather than Remove, and touches no stored data. Its
  // result goes out unchanged as the status.
  return Status(std::move(resp), model_->names().RemoveVolLink(parent, req.name()));
}

}  // namespace testcluster
}  // namespace quor
