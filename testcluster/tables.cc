// The test cluster's table server over the file servers' namespace.
#include "testcluster/tables.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "fs/common/rowfmt/rowcoltypes.h"
#include "fs/common/security.h"
#include "fs/common/xorcrc.h"
#include "testcluster/tablewire.h"

namespace quor {
namespace testcluster {

namespace {

// Answers table and direct-connect requests from the table records in tables_, while names and
// container placement come from the shared model_. Handle logs a request, then Serve routes it by
// program. A put is decrypted, checked and decoded by PreparePut before mu_ is taken, and the
// other calls run under mu_ from the start. The request log has its own lock, recMu_. Methods
// ending in Locked expect the caller to hold mu_. Rows belong to the table rather than to a
// tablet, so splits, moves and merges change only ranges and fids. Cells stay in put order, which
// lets the later of two equal versions win.
template <typename Msg>
bool Parse(Msg *m, const void *msg, uint32_t len) {
  return ParseTableMsg(m, msg, len);
}
template <typename Msg>
ServiceReply Reply(std::unique_ptr<Msg> m) {
  return TableReply(std::move(m));
}
Fid FromMsg(const fs::FidMsg &m) { return FidFromMsg(m); }
void ToMsg(const Fid &f, fs::FidMsg *m) { FidToMsg(f, m); }

void FillDesc(const TabletRecord &t, fs::TabletDesc *d) {
  ToMsg(t.fid, d->mutable_fid());
  d->set_startkey(t.start);
  d->set_endkey(t.end);
}

// Empty parts are dropped, so "/a//b/" gives a and b. Both "/" and an empty path give no parts,
// which makes WalkLocked end at the root.
std::vector<std::string> Components(const std::string &path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// A container the model does not know counts as not held, so callers answer it with ENODEV just
// like one placed on other servers.
bool TableService::Holds(int fsIndex, uint32_t cid) const {
  ContainerEntry c;
  if (!model_->GetContainer(cid, &c)) return false;
  return std::find(c.replicas.begin(), c.replicas.end(), fsIndex) != c.replicas.end();
}

// The new container takes volume, replicas and master from likeCid, so a server that held the old
// tablet also passes Holds for the new one. Each tablet gets a container of its own, which is why
// callers can use 1 for both other parts of its fid.
uint32_t TableService::NewTabletCidLocked(uint32_t likeCid) {
  ContainerEntry like;
  model_->GetContainer(likeCid, &like);
  ContainerEntry c;
  c.cid = model_->NewCid();
  c.volumeId = like.volumeId;
  c.replicas = like.replicas;
  c.master = like.master;
  model_->AddContainer(c);
  return c.cid;
}

TableRecord *TableService::TableLocked(const Fid &f) {
  auto it = tables_.find(KeyOf(f));
  return it == tables_.end() ? nullptr : &it->second;
}

// Searches the tablets of all tables one by one. index is written only when the fid is found, and
// both results hold only while mu_ is held and the tablet list is unchanged. A fid given up by a
// move or merge gives null, which the request handlers turn into ESTALE.
TableRecord *TableService::TableOfTabletLocked(const Fid &f, size_t *index) {
  for (auto &kv : tables_)
    for (size_t i = 0; i < kv.second.tablets.size(); ++i)
      if (kv.second.tablets[i].fid == f) {
        *index = i;
        return &kv.second;
      }
  return nullptr;
}

// Steps down from the root of the root volume, one component at a time. With create set, missing
// components become directories, the last one too, so MakeNode passes only the parent's path. out
// is written only on success, but directories made before a later step failed stay in place.
int TableService::WalkLocked(const std::string &path, bool create, Node *out) {
  VolumeEntry root;
  if (!model_->GetVolume(kRootVolumeName, &root)) return ENOENT;
  Namespace &names = model_->names();
  Node cur;
  if (!names.Get(root.rootCid, kRootCinum, kRootUniq, &cur)) return ENOENT;
  for (const std::string &c : Components(path)) {
    // Checked before each step down and not after the last one, so the final node may be of
    // another type. For "/a/f/x" with f a file, the step to x gives ENOTDIR.
    if (cur.type != NodeType::Directory) return ENOTDIR;
    Node next;
    int r = names.Lookup(cur, c, &next);
    // Only a missing name leads to a create. Other lookup errors go back to the caller unchanged.
    if (r == ENOENT && create) {
      NewNode d;
      d.type = NodeType::Directory;
      d.mode = 0755;
      r = names.Create(cur, c, d, &next);
    }
    if (r != 0) return r;
    cur = next;
  }
  *out = cur;
  return 0;
}

// ---- test controls ------------------------------------------------------------------------------

int TableService::MakeDirectory(const std::string &path, Fid *out) {
  std::lock_guard<std::mutex> g(mu_);
  Node n;
  int r = WalkLocked(path, true, &n);
  // WalkLocked checks only the nodes it steps through, so an existing file at the full path is
  // caught here.
  if (r == 0 && n.type != NodeType::Directory) r = ENOTDIR;
  if (r == 0 && out) *out = Fid{n.cid, n.cinum, n.uniq};
  return r;
}

int TableService::MakeNode(const std::string &path, fs::FileType type, fs::FileSubType subType, Fid *out) {
  size_t slash = path.rfind('/');
  // The path needs a slash with a name after it: "a" and "/a/" are refused. For "/a" the parent
  // path is empty, which WalkLocked resolves to the root.
  if (slash == std::string::npos || slash + 1 == path.size()) return EINVAL;
  std::lock_guard<std::mutex> g(mu_);
  Node parent;
  int r = WalkLocked(path.substr(0, slash), true, &parent);
  if (r != 0) return r;
  NewNode n;
  n.type = NodeType(int(type));
  n.subType = subType == fs::FSTInval ? 0 : int(subType);
  n.mode = 0644;
  Node made;
  r = model_->names().Create(parent, path.substr(slash + 1), n, &made);
  if (r == 0 && out) *out = Fid{made.cid, made.cinum, made.uniq};
  return r;
}

// Copies the whole record under the lock, rows included, so the caller holds a snapshot that later
// requests do not change.
bool TableService::GetTable(const Fid &table, TableRecord *out) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = tables_.find(KeyOf(table));
  if (it == tables_.end()) return false;
  *out = it->second;
  return true;
}

bool TableService::FindTable(const std::string &path, TableRecord *out) const {
  std::lock_guard<std::mutex> g(mu_);
  Node n;
  // WalkLocked is not const because it can create directories. With create false it changes
  // nothing, so the cast keeps the promise of this const method.
  if (const_cast<TableService *>(this)->WalkLocked(path, false, &n) != 0) return false;
  auto it = tables_.find(KeyOf(Fid{n.cid, n.cinum, n.uniq}));
  if (it == tables_.end()) return false;
  *out = it->second;
  return true;
}

int TableService::SplitTablet(const Fid &table, const std::string &key) {
  std::lock_guard<std::mutex> g(mu_);
  TableRecord *t = TableLocked(table);
  if (!t) return ENOENT;
  return SplitTabletLocked(t, key);
}

// The left part keeps the old fid and the right part gets a new one: a tablet from a to z split at
// m leaves a to m under the old fid and m to z under the new. A key equal to the tablet's start
// would leave the left part empty and gives EINVAL. A key that no tablet holds gives ENOENT.
int TableService::SplitTabletLocked(TableRecord *t, const std::string &key) {
  for (size_t i = 0; i < t->tablets.size(); ++i) {
    TabletRecord &cur = t->tablets[i];
    if (!cur.Holds(key)) continue;
    if (cur.start == key) return EINVAL;
    TabletRecord next;
    next.fid = Fid{NewTabletCidLocked(cur.fid.cid), 1, 1};
    next.start = key;
    // The old end must be taken before cur.end is overwritten. Both happen before the insert,
    // because cur refers into the vector and an insert may relocate its elements.
    next.end = cur.end;
    cur.end = key;
    t->tablets.insert(t->tablets.begin() + long(i) + 1, next);
    return 0;
  }
  return ENOENT;
}

// Only the fid changes. The range, armed split key and partition keys stay, and the rows are still
// found through the table. Requests that use the old fid then get ESTALE, as after a real move.
// index is the tablet's position in key order.
int TableService::MoveTablet(const Fid &table, int index, Fid *newFid) {
  std::lock_guard<std::mutex> g(mu_);
  TableRecord *t = TableLocked(table);
  if (!t || index < 0 || size_t(index) >= t->tablets.size()) return ENOENT;
  TabletRecord &tr = t->tablets[size_t(index)];
  tr.fid = Fid{NewTabletCidLocked(tr.fid.cid), 1, 1};
  if (newFid) *newFid = tr.fid;
  return 0;
}

// Changes nothing but the number that lookup, family scan and schema replies carry, so a client
// can be made to see its cached schema as outdated.
int TableService::BumpSchemaVersion(const Fid &table) {
  std::lock_guard<std::mutex> g(mu_);
  TableRecord *t = TableLocked(table);
  if (!t) return ENOENT;
  t->version++;
  return 0;
}

// The key is only stored here. Whether it lies inside the tablet is checked when the split request
// comes, so a key that does not fit shows up there as a refusal. An empty key disarms the tablet.
int TableService::ArmSplit(const Fid &tablet, const std::string &key) {
  std::lock_guard<std::mutex> g(mu_);
  size_t i = 0;
  TableRecord *t = TableOfTabletLocked(tablet, &i);
  if (!t) return ENOENT;
  t->tablets[i].armedSplitKey = key;
  return 0;
}

int TableService::SetPartitionKeys(const Fid &tablet, const std::vector<std::string> &keys) {
  std::lock_guard<std::mutex> g(mu_);
  size_t i = 0;
  TableRecord *t = TableOfTabletLocked(tablet, &i);
  if (!t) return ENOENT;
  t->tablets[i].partitionKeys = keys;
  return 0;
}

std::vector<RecordedRequest> TableService::Requests() const {
  std::lock_guard<std::mutex> g(recMu_);
  return requests_;
}

void TableService::ClearRequests() {
  std::lock_guard<std::mutex> g(recMu_);
  requests_.clear();
}

// Sets the tables that exist now and also the default that TableCreateProc copies into later ones,
// so the order of this call and table creation does not matter.
void TableService::KeepEveryPut(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  keepEveryPut_ = on;
  for (auto &t : tables_) t.second.keepEveryPut = on;
}

void TableService::SetRecording(bool on) {
  std::lock_guard<std::mutex> g(recMu_);
  recording_ = on;
  // Swapping with an empty vector gives the memory back, which clear need not do. Turning
  // recording off therefore also drops what was logged so far.
  if (!on) std::vector<RecordedRequest>().swap(requests_);
}

// ---- the wire side ------------------------------------------------------------------------------

bool TableService::ServesFileServerCall(uint32_t proc, const void *, uint32_t) {
  return proc == fs::DirConnectProc;
}

ServiceReply TableService::Handle(int fsIndex, uint32_t program, uint32_t proc, const void *msg, uint32_t len,
                                  const CallerIdentity &who, const std::string &data) {
  // Logged before it is served, so requests that are then refused appear in the log too. recMu_ is
  // released before Serve takes mu_, so the two locks are not nested here.
  Record(fsIndex, program, proc, msg, len, data);
  return Serve(fsIndex, program, proc, msg, len, who, data);
}

void TableService::Record(int fsIndex, uint32_t program, uint32_t proc, const void *msg, uint32_t len,
                          const std::string &data) {
  std::lock_guard<std::mutex> g(recMu_);
  if (!recording_) return;
  // The message and data bytes are copied, so the log does not depend on the caller's buffers
  // after the call.
  requests_.push_back(RecordedRequest{fsIndex, program, proc, std::string(static_cast<const char *>(msg), len), data});
}

ServiceReply TableService::Serve(int fsIndex, uint32_t program, uint32_t proc, const void *msg, uint32_t len,
                                 const CallerIdentity &who, const std::string &data) {
  if (program == fs::FileServerProgramId) return HandleFileServer(fsIndex, proc, msg, len);
  if (program == fs::DBServerProgramId) return HandleTable(fsIndex, proc, msg, len, data, who);
  return ServiceReply::Rejected();
}

ServiceReply TableService::HandleFileServer(int fsIndex, uint32_t proc, const void *msg, uint32_t len) {
  if (proc != fs::DirConnectProc) return ServiceReply::Rejected();
  std::lock_guard<std::mutex> g(mu_);
  fs::DirConnectRequest req;
  auto resp = std::make_unique<fs::DirConnectResponse>();
  Node parent, child;
  Namespace &names = model_->names();
  bool ok = Parse(&req, msg, len);
  // A message that does not parse gives EINVAL, while a parent fid that no longer resolves gives
  // ESTALE. The parse result is tested first so that the fields of a bad message are not looked
  // up.
  if (!ok || !names.Get(req.parent().cid(), req.parent().cinum(), req.parent().uniq(), &parent)) {
    resp->set_status(ok ? ESTALE : EINVAL);
    return Reply(std::move(resp));
  }
  // Only a table of this service is connected, by its fid.
  TableRecord *t = TableLocked(FromMsg(req.child()));
  if (!t || !names.Get(t->fid.cid, t->fid.cinum, t->fid.uniq, &child) || req.name().empty()) {
    resp->set_status(EINVAL);
  } else if (!Holds(fsIndex, parent.cid)) {
    resp->set_status(ENODEV);
  } else {
    int r = names.Link(parent, req.name(), child);
    // The record takes its new parent and name only after the namespace accepted the link, so the
    // two stay in step when Link fails, for example on a name already taken.
    if (r == 0) {
      t->parent = Fid{parent.cid, parent.cinum, parent.uniq};
      t->name = req.name();
    }
    resp->set_status(r);
  }
  return Reply(std::move(resp));
}

ServiceReply TableService::HandleTable(int fsIndex, uint32_t proc, const void *msg, uint32_t len,
                                       const std::string &data, const CallerIdentity &who) {
  if (proc == fs::PutProc) {
    // The rows are opened, checked and decoded before the lock: puts to
    // several tablets share only the short step that stores them.
    PreparedPut prepared;
    PreparePut(msg, len, data, &prepared);
    std::lock_guard<std::mutex> g(mu_);
    return HandlePutLocked(fsIndex, &prepared);
  }
  std::lock_guard<std::mutex> g(mu_);
  // The fid a request names and whether this server holds its container.
  auto served = [&](const fs::FidMsg &f) { return Holds(fsIndex, f.cid()); };

  // Requests on one tablet: an unknown (moved, merged) fid answers 116.
  auto tabletOf = [&](const fs::FidMsg &f, size_t *idx) -> TableRecord * {
    return TableOfTabletLocked(FromMsg(f), idx);
  };

  switch (proc) {
    case fs::TableCreateProc: {
      fs::TableCreateRequest req;
      auto resp = std::make_unique<fs::TableCreateResponse>();
      Namespace &names = model_->names();
      Node parent;
      bool ok = Parse(&req, msg, len);
      if (!ok || !names.Get(req.parent().cid(), req.parent().cinum(), req.parent().uniq(), &parent)) {
        resp->set_status(ENOENT);
        return Reply(std::move(resp));
      }
      if (parent.type != NodeType::Directory) {
        resp->set_status(ENOTDIR);
        return Reply(std::move(resp));
      }
      if (!served(req.parent())) {
        resp->set_status(ENODEV);
        return Reply(std::move(resp));
      }
      // With skipdirconnect set the table is made without a name through CreateDangling, and a
      // later DirConnectProc gives it one. Only the linked form needs a name in the request.
      bool link = !req.skipdirconnect();
      if (link && req.name().empty()) {
        resp->set_status(EINVAL);
        return Reply(std::move(resp));
      }
      NewNode n;
      n.type = NodeType::Kvstore;
      n.subType = fs::FSTKvTable;
      n.mode = req.sattr().mode();
      n.uid = req.sattr().uid();
      n.gid = req.sattr().gid();
      // The final owner has to be known before the node is created, since the node and the table
      // record both take it from n. Callers not bound to a ticket keep the ids sent in the
      // request.
      if (who.BoundToTicket()) who.NewOwner(true, n.uid, true, n.gid, req.creds(), &n.uid, &n.gid);
      Node made;
      int r = link ? names.Create(parent, req.name(), n, &made) : names.CreateDangling(parent.cid, &parent, n, &made);
      if (r != 0) {
        resp->set_status(r);
        return Reply(std::move(resp));
      }
      TableRecord t;
      t.fid = Fid{made.cid, made.cinum, made.uniq};
      t.parent = Fid{parent.cid, parent.cinum, parent.uniq};
      if (link) t.name = req.name();
      t.attr = req.tattr();
      t.aces = req.tableaces();
      t.mode = n.mode;
      t.uid = n.uid;
      t.gid = n.gid;
      t.keepEveryPut = keepEveryPut_;
      TabletRecord first;
      // Placed like the parent directory's container, so the server answering this request also
      // holds the first tablet.
      first.fid = Fid{NewTabletCidLocked(parent.cid), 1, 1};
      // The first tablet's start is left as it is and only its end is taken from the request. An
      // empty end means no upper bound. A given end leaves the keys from there on uncovered until
      // TabletCraftProc adds tablets for them.
      first.end = req.endkeyforinitialtablet();
      t.tablets.push_back(first);
      ToMsg(t.fid, resp->mutable_child());
      ToMsg(first.fid, resp->mutable_tablet());
      tables_[KeyOf(t.fid)] = t;
      resp->set_status(0);
      return Reply(std::move(resp));
    }
    case fs::TabletCraftProc: {
      fs::TabletCraftRequest req;
      auto resp = std::make_unique<fs::TabletCraftResponse>();
      // A message that does not parse and an unknown table both leave t null, so they share one
      // ENOENT answer. The table requests below follow the same pattern.
      TableRecord *t = Parse(&req, msg, len) ? TableLocked(FromMsg(req.table())) : nullptr;
      if (!t) {
        resp->set_status(ENOENT);
        return Reply(std::move(resp));
      }
      TabletRecord nt;
      nt.start = req.startkey();
      nt.end = req.endkey();
      // The new range must fit in a gap of the table's tablets.
      for (const TabletRecord &o : t->tablets) {
        // Ranges include their start and exclude their end, and an empty end is unbounded. Next to
        // a tablet from g to m, a new range m to t is fine because m < m is false. A range k to t
        // overlaps, since k < m and g < t.
        bool overlap = (o.end.empty() || nt.start < o.end) && (nt.end.empty() || o.start < nt.end);
        if (overlap || (!nt.end.empty() && nt.end <= nt.start)) {
          resp->set_status(EINVAL);
          return Reply(std::move(resp));
        }
      }
      // The container named in the request decides the placement. Without one, the tablet is
      // placed like the table itself.
      nt.fid = Fid{NewTabletCidLocked(req.prevcid() ? req.prevcid() : t->fid.cid), 1, 1};
      t->tablets.push_back(nt);
      // Keeps the tablets ordered by start key. Lookup returns neighbours in list order and merge
      // takes the next element as the right neighbour, so both rely on this.
      std::sort(t->tablets.begin(), t->tablets.end(),
                [](const TabletRecord &a, const TabletRecord &b) { return a.start < b.start; });
      ToMsg(nt.fid, resp->mutable_tablet());
      resp->set_status(0);
      return Reply(std::move(resp));
    }
    case fs::TabletLookupProc: {
      fs::TabletLookupRequest req;
      auto resp = std::make_unique<fs::TabletLookupResponse>();
      TableRecord *t = Parse(&req, msg, len) ? TableLocked(FromMsg(req.table())) : nullptr;
      if (!t) {
        resp->set_status(ENOENT);
        return Reply(std::move(resp));
      }
      // Tests the container of the table, not that of the tablet found. Lookups therefore go to a
      // server of the table, while tablet requests go to a server of the tablet.
      if (!served(req.table())) {
        resp->set_status(ENODEV);
        return Reply(std::move(resp));
      }
      size_t i = 0;
      while (i < t->tablets.size() && !t->tablets[i].Holds(req.key())) ++i;
      if (i == t->tablets.size()) {
        resp->set_status(ENOENT);
        return Reply(std::move(resp));
      }
      // Descriptors start at the tablet holding the key and continue in key order, with one as the
      // least. With five tablets, the key in the fourth and numfids 4, only two are left to
      // return, while numtotaltablets still says 5.
      uint32_t want = req.has_numfids() && req.numfids() > 0 ? req.numfids() : 1;
      for (; i < t->tablets.size() && want > 0; ++i, --want) FillDesc(t->tablets[i], resp->add_desc());
      resp->set_version(t->version);
      resp->set_numtotaltablets(uint32_t(t->tablets.size()));
      resp->set_status(0);
      return Reply(std::move(resp));
    }
    case fs::GetPartitionSplitsProc: {
      fs::GetPartitionSplitsRequest req;
      auto resp = std::make_unique<fs::GetPartitionSplitsResponse>();
      size_t i = 0;
      TableRecord *t = Parse(&req, msg, len) ? tabletOf(req.tablet(), &i) : nullptr;
      if (!t) {
        resp->set_status(ESTALE);
        return Reply(std::move(resp));
      }
      for (const std::string &k : t->tablets[i].partitionKeys) resp->add_startkeys(k);
      resp->set_status(0);
      return Reply(std::move(resp));
    }
    case fs::ColumnFamilyCreateProc:
    case fs::ColumnFamilyModifyProc:
    case fs::ColumnFamilyDeleteProc: {
      // The three requests are reduced to the same few values, so the table lookup, the search by
      // family name and the version step are written once for all of them.
      fs::FidMsg table;
      std::string name;
      fs::ColumnFamilyAttr attr;
      bool ok = false;
      if (proc == fs::ColumnFamilyCreateProc) {
        fs::ColumnFamilyCreateRequest req;
        ok = Parse(&req, msg, len);
        table = req.table();
        name = req.schfamily().name();
        attr = req.cfattr();
        *attr.mutable_schfamily() = req.schfamily();
      } else if (proc == fs::ColumnFamilyModifyProc) {
        fs::ColumnFamilyModifyRequest req;
        ok = Parse(&req, msg, len);
        table = req.table();
        name = req.cfname();
        attr = req.cfattr();
        *attr.mutable_schfamily() = req.schfamily();
      } else {
        fs::ColumnFamilyDeleteRequest req;
        ok = Parse(&req, msg, len);
        table = req.table();
        name = req.cfname();
      }
      auto resp = std::make_unique<fs::ColumnFamilyCreateResponse>();  // status 1 in all three
      TableRecord *t = ok ? TableLocked(FromMsg(table)) : nullptr;
      if (!t) {
        resp->set_status(ENOENT);
        return Reply(std::move(resp));
      }
      auto it = std::find_if(t->families.begin(), t->families.end(),
                             [&](const fs::ColumnFamilyAttr &a) { return a.schfamily().name() == name; });
      int status = 0;
      if (proc == fs::ColumnFamilyCreateProc) {
        if (name.empty()) status = EINVAL;
        else if (it != t->families.end()) status = EEXIST;
        else if (t->families.size() >= size_t(kMaxFamilies)) status = E2BIG;
        else {
          // The id comes from the table's counter and replaces whatever the client sent. Create
          // only counts upwards, so a new family does not take the id of a deleted one and inherit
          // cells still stored under it.
          attr.mutable_schfamily()->set_id(t->nextFamilyId++);
          t->families.push_back(attr);
        }
      } else if (it == t->families.end()) {
        status = ENOENT;
      } else if (proc == fs::ColumnFamilyModifyProc) {
        // The assignment below replaces the whole attribute, so the id is saved and put back.
        // Stored cells are filed by family id and would be lost to the family if it changed. The
        // name is restored only when the request leaves it out, so a request that has one renames
        // the family.
        int32_t id = it->schfamily().id();
        std::string keep = it->schfamily().name();
        *it = attr;
        it->mutable_schfamily()->set_id(id);
        if (!attr.schfamily().has_name()) it->mutable_schfamily()->set_name(keep);
      } else {
        t->families.erase(it);
      }
      // Only a change that took effect moves the version, so a refused request does not make
      // clients reload the schema.
      if (status == 0) t->version++;
      resp->set_status(status);
      return Reply(std::move(resp));
    }
    case fs::ColumnFamilyScanProc: {
      fs::ColumnFamilyScanRequest req;
      auto resp = std::make_unique<fs::ColumnFamilyScanResponse>();
      TableRecord *t = Parse(&req, msg, len) ? TableLocked(FromMsg(req.table())) : nullptr;
      if (!t) {
        resp->set_status(ENOENT);
        return Reply(std::move(resp));
      }
      resp->set_version(t->version);
      // Like a server that fills the attribute list only when asked for aces.
      for (const fs::ColumnFamilyAttr &a : t->families) {
        *resp->add_sflist() = a.schfamily();
        if (req.wantaces()) *resp->add_cfattrlist() = a;
      }
      resp->set_status(0);
      return Reply(std::move(resp));
    }
    case fs::GetTableSchemaProc: {
      fs::GetTableSchemaRequest req;
      auto resp = std::make_unique<fs::GetTableSchemaResponse>();
      TableRecord *t = Parse(&req, msg, len) ? TableLocked(FromMsg(req.table())) : nullptr;
      if (!t) {
        resp->set_status(ENOENT);
        return Reply(std::move(resp));
      }
      resp->set_version(t->version);
      // Families, attributes and aces are filled only when the request asks for them. Version,
      // mode and owner are in every successful reply.
      if (req.wantcfs())
        for (const fs::ColumnFamilyAttr &a : t->families) *resp->add_sflist() = a.schfamily();
      if (req.wantattr()) *resp->mutable_attr() = t->attr;
      if (req.wantaces()) *resp->mutable_tableaces() = t->aces;
      resp->set_mode(t->mode);
      resp->set_uid(t->uid);
      resp->set_gid(t->gid);
      resp->set_status(0);
      return Reply(std::move(resp));
    }
    case fs::AttrModifyProc: {
      fs::AttrModifyRequest req;
      auto resp = std::make_unique<fs::AttrModifyResponse>();
      TableRecord *t = Parse(&req, msg, len) ? TableLocked(FromMsg(req.table())) : nullptr;
      if (!t) {
        resp->set_status(ENOENT);
        return Reply(std::move(resp));
      }
      t->attr = req.attr();
      // The attributes are replaced as a whole on each call, but the aces only when the request
      // carries some, so changing attributes alone keeps the access rules.
      if (req.has_tableaces()) t->aces = req.tableaces();
      t->version++;
      resp->set_vn(t->version);
      resp->set_status(0);
      return Reply(std::move(resp));
    }
    case fs::SchemaRefreshProc:
    case fs::TabletStatProc:
    case fs::TabletCompactProc:
    case fs::TabletSplitProc:
    case fs::TabletMergeProc: {
      // All five name a tablet in field 1 and answer status in field 1.
      fs::TabletStatRequest req;  // tablet = 1
      size_t i = 0;
      TableRecord *t = Parse(&req, msg, len) ? tabletOf(req.tablet(), &i) : nullptr;
      if (!t) return ServiceReply::StatusOnly(ESTALE);
      // Asked after the tablet lookup, so an outdated fid gives ESTALE on any server and ENODEV is
      // left for a current tablet sent to the wrong one.
      if (!served(req.tablet())) return ServiceReply::StatusOnly(ENODEV);
      if (proc == fs::TabletStatProc) {
        auto resp = std::make_unique<fs::TabletStatResponse>();
        fs::SpaceUsage *u = resp->mutable_usage();
        // Usage is reported as zero whatever the table stores, so these numbers cannot serve to
        // check a load.
        u->set_numlogicalblocks(0);
        u->set_numphysicalblocks(0);
        u->set_numrows(0);
        u->set_numrowswithdelete(0);
        resp->set_status(0);
        return Reply(std::move(resp));
      }
      if (proc == fs::TabletSplitProc) {
        auto resp = std::make_unique<fs::TabletSplitResponse>();
        TabletRecord &cur = t->tablets[i];
        const std::string key = cur.armedSplitKey;
        // The split key comes from ArmSplit and not from the request. With none armed, or with one
        // not strictly inside the range, the tablet reports itself too small to split.
        if (key.empty() || !cur.Holds(key) || key == cur.start) {
          resp->set_status(EINVAL);
          resp->set_regiontoosmall(true);
          return Reply(std::move(resp));
        }
        TabletRecord next;
        next.fid = Fid{NewTabletCidLocked(cur.fid.cid), 1, 1};
        next.start = key;
        next.end = cur.end;
        cur.end = key;
        // An armed key serves for one split. Another split request is refused until the test arms
        // a new key.
        cur.armedSplitKey.clear();
        t->tablets.insert(t->tablets.begin() + long(i) + 1, next);
        resp->set_status(0);
        return Reply(std::move(resp));
      }
      if (proc == fs::TabletMergeProc) {
        // A tablet takes over the range of its right neighbour, so the last one has nothing to
        // merge with. The neighbour's fid disappears with its record and then answers ESTALE. Its
        // rows need no move.
        if (i + 1 >= t->tablets.size()) return ServiceReply::StatusOnly(EINVAL);
        t->tablets[i].end = t->tablets[i + 1].end;
        t->tablets.erase(t->tablets.begin() + long(i) + 1);
      }
      // Refresh and compact reach this point with nothing done: once the tablet is found and
      // served here, they simply succeed.
      return ServiceReply::StatusOnly(0);
    }
    case fs::ScanProc:
      return HandleScanLocked(fsIndex, msg, len);
    case fs::GetProc:
      return HandleGetLocked(fsIndex, msg, len);
    case fs::IncrementProc:
      return HandleIncrementLocked(fsIndex, msg, len);
    case fs::CheckAndPutProc:
      return HandleCheckAndPutLocked(fsIndex, msg, len);
    case fs::AppendProc:
      return HandleAppendLocked(fsIndex, msg, len);
    case fs::ImportSegmentProc:
    case fs::ImportBucketProc:
      return HandleImportLocked(fsIndex, proc, msg, len);
    default:
      return ServiceReply::Rejected();
  }
}

}  // namespace testcluster
}  // namespace quor

namespace quor {
namespace testcluster {

uint32_t RowChecksum(const std::string &bytes) {
  return fs::XorCrc32::ComputeAt(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0);
}

// Copies the family and applies the copy, so the caller's cells survive. The other overload moves
// them out.
void ApplyFamily(const StoredFamily &fam, std::vector<StoredCell> *stored) { ApplyFamily(StoredFamily(fam), stored); }

// Works through the cells in order, after a row delete has emptied the list. Deletes act at once
// on what is stored and leave no marker, so they do not affect later cells of the same family. Put
// a at 5, delete column a, put a at 7 leaves only a at 7.
void ApplyFamily(StoredFamily &&fam, std::vector<StoredCell> *stored) {
  if (fam.rowDelete) stored->clear();
  for (StoredCell &c : fam.cells) {
    // This type removes every stored version of the column, whereas the type tested next removes
    // only cells with exactly its own version.
    if (c.type == 1) {
      stored->erase(std::remove_if(stored->begin(), stored->end(),
                                   [&](const StoredCell &o) { return o.column == c.column; }),
                    stored->end());
      continue;
    }
    if (c.type == 20) {
      stored->erase(std::remove_if(stored->begin(), stored->end(),
                                   [&](const StoredCell &o) { return o.column == c.column && o.version == c.version; }),
                    stored->end());
      continue;
    }
    // c is moved from here, so the version test after it has to read the stored cell.
    stored->push_back(std::move(c));
    // A value put without a version gets the server's time, as a table
    // server stamps it; left at the default it would lie above every
    // constraint's upper bound and never be read.
    if (stored->back().version == fs::kRowColDefaultVersion) stored->back().version = ServerNowMs();
  }
}

// Keeps the newest maxVersions distinct versions of each column, and of equal versions the last
// one put. With maxVersions 2 and puts of 5, 7, 7, 3 the oldest kept version is 5, so the result
// is 5 and the second 7, still in put order. Zero or less keeps everything.
void KeepVersions(int maxVersions, std::vector<StoredCell> *cells) {
  if (maxVersions <= 0 || cells->size() < 2) return;
  std::map<std::string, std::set<int64_t, std::greater<int64_t>>> versions;
  for (const StoredCell &c : *cells) versions[c.column].insert(c.version);
  std::map<std::string, int64_t> oldestKept;
  for (const auto &v : versions) {
    auto it = v.second.begin();
    // The sets are sorted newest first, and the minimum keeps the step inside a short one:
    // versions 9 and 4 with a limit of 5 advance by one to 4. No set is empty, so the step is not
    // negative.
    std::advance(it, std::min(v.second.size(), size_t(maxVersions)) - 1);
    oldestKept[v.first] = *it;
  }
  std::set<std::pair<std::string, int64_t>> seen;
  std::vector<bool> keep(cells->size(), false);
  // Goes backwards so that the last put of a version is the first to enter seen. Earlier puts of
  // it then fail the insert and are dropped.
  for (size_t i = cells->size(); i-- > 0;) {
    const StoredCell &c = (*cells)[i];
    keep[i] = c.version >= oldestKept[c.column] && seen.insert({c.column, c.version}).second;
  }
  // Closes the gaps in place. out does not run ahead of i, so no cell is overwritten before it has
  // been looked at, and the test avoids moving a cell onto itself.
  size_t out = 0;
  for (size_t i = 0; i < cells->size(); i++)
    if (keep[i]) {
      if (out != i) (*cells)[out] = std::move((*cells)[i]);
      out++;
    }
  cells->resize(out);
}

// Picks what a read may see and encodes it per family id. Without a constraint that is the newest
// version of each column in all families. Families with no cell left are omitted instead of being
// returned empty.
std::vector<std::pair<int, std::string>> SelectFamilies(const std::map<int, std::vector<StoredCell>> &row,
                                                        const fs::RowConstraint *c) {
  std::vector<std::pair<int, std::string>> out;
  // The lower bound is included and the upper one excluded: with a range of 10 to 20, a cell at 10
  // is returned and one at 20 is not.
  const int64_t minTs = c && c->has_mintimestamp() ? c->mintimestamp() : INT64_MIN;
  const int64_t maxTs = c && c->has_maxtimestamp() ? c->maxtimestamp() : INT64_MAX;
  // A limit of 0 is read as 1, so a constraint cannot hide everything just by leaving out the
  // count.
  const int maxVersions = c ? std::max(1, int(c->maxversions())) : 1;
  for (const auto &fam : row) {
    const fs::Qualifier *named = nullptr;
    // Once a constraint lists families, the others are skipped. A listed family without column
    // names stands for all its columns.
    if (c && c->qualifiers_size() > 0) {
      for (const fs::Qualifier &q : c->qualifiers())
        if (q.family() == fam.first) named = &q;
      if (!named) continue;
    }
    auto wanted = [&](const std::string &column) {
      if (!named || named->qualifiers_size() == 0) return true;
      for (const std::string &q : named->qualifiers())
        if (q == column) return true;
      return false;
    };
    // Stored cells keep put order; a later put of the same version wins.
    std::map<std::string, std::map<int64_t, const StoredCell *, std::greater<int64_t>>> columns;
    for (const StoredCell &cell : fam.second)
      if (wanted(cell.column) && cell.version >= minTs && cell.version < maxTs)
        columns[cell.column][cell.version] = &cell;
    StoredFamily f;
    // Columns come out sorted by name and versions newest first, so the limit cuts off the oldest:
    // versions 9, 7 and 4 with a limit of 2 give 9 and 7.
    for (const auto &col : columns) {
      int n = 0;
      for (const auto &v : col.second) {
        if (n++ == maxVersions) break;
        f.cells.push_back(*v.second);
      }
    }
    if (!f.cells.empty()) out.emplace_back(fam.first, EncodeFamily(f));
  }
  return out;
}

// Wall clock time in milliseconds. Two values stamped within the same millisecond get equal
// versions, and then put order decides which one is read.
int64_t ServerNowMs() {
  return int64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Makes a new random key on each call and hands it back through key, which the receiver needs to
// open the data. data is replaced only on success; on EIO it still holds the plain bytes.
int EncryptReplyData(std::string *data, fs::Key *key) {
  fs::Security::GenerateRandomKey(key);
  std::string cipher(size_t(fs::Security::GetEncryptedSize(int(data->size()))), '\0');
  int elen = 0;
  int rc = fs::Security::Encrypt(key, reinterpret_cast<const uint8_t *>(data->data()), int(data->size()),
                                 reinterpret_cast<uint8_t *>(&cipher[0]), int(cipher.size()), &elen);
  if (rc != 0) return EIO;
  // The buffer was sized from GetEncryptedSize before encrypting, so it is cut to the length
  // actually written.
  cipher.resize(size_t(elen));
  data->swap(cipher);
  return 0;
}

bool TableService::TakesData(uint32_t proc) { return proc == fs::PutProc; }

// Works only on its arguments, which is what lets it run without mu_. Trouble with the whole put
// goes into fault and trouble with a single row into that row's why. HandlePutLocked later turns
// both into statuses, so one bad row does not stop the others.
void TableService::PreparePut(const void *msg, uint32_t len, const std::string &data, PreparedPut *p) {
  p->parsed = Parse(&p->req, msg, len);
  if (!p->parsed) return;
  const fs::PutRequest &req = p->req;
  // Encrypted rows are opened with the key they came with and then checked
  // and stored like plain ones.
  std::string plain;
  const std::string *rowsData = &data;
  // Either field marks the rows as encrypted. The stated length must then match the bytes that
  // came and the key must have 32 bytes, so sending one field without the other ends as a fault.
  if (req.has_encryptedlength() || req.has_putkey()) {
    if (data.size() != req.encryptedlength() || req.putkey().key().size() != 32) {
      p->fault = "encrypted length " + std::to_string(req.encryptedlength()) + " but " + std::to_string(data.size()) +
                 " bytes came, key of " + std::to_string(req.putkey().key().size()) + " bytes";
      return;
    }
    // The maximum with 0 keeps a negative size from turning into a huge unsigned one.
    plain.assign(size_t(std::max(0, fs::Security::GetDecryptedSize(int(data.size())))), '\0');
    int dlen = 0;
    int rc = fs::Security::Decrypt(&req.putkey(), reinterpret_cast<const uint8_t *>(data.data()), int(data.size()),
                                   reinterpret_cast<uint8_t *>(&plain[0]), int(plain.size()), &dlen);
    if (rc != 0) {
      p->fault = "encrypted rows do not open";
      return;
    }
    plain.resize(size_t(dlen));
    rowsData = &plain;
  }
  uint64_t sum = 0;
  for (const fs::CompressedRow &r : req.compressedrows()) sum += r.payloadlength();
  // An exact match is what allows the loop below to step through the buffer without checking its
  // end: rows of 10 and 20 bytes need exactly 30. Fewer or more bytes fail the whole put, since
  // the row borders could not be relied on.
  if (sum != rowsData->size()) {
    p->fault = "payload lengths add up to " + std::to_string(sum) + " but " + std::to_string(rowsData->size()) +
               " bytes came";
    return;
  }
  // One entry for each row of the request at the same index, bad rows included, because
  // HandlePutLocked walks both lists with one counter.
  p->rows.resize(size_t(req.compressedrows_size()));
  size_t off = 0;
  for (int i = 0; i < req.compressedrows_size(); i++) {
    const fs::CompressedRow &r = req.compressedrows(i);
    PreparedPut::Row &out = p->rows[size_t(i)];
    const char *row = rowsData->data() + off;
    const size_t rowLen = r.payloadlength();
    // Advanced before any check, so that a row given up early does not shift the rows after it.
    off += rowLen;
    std::string &why = out.why;
    // Tested first because the key is cut from the row by this length. The checksum covers the
    // whole payload, key and families together.
    if (r.compressedkeylength() > rowLen) {
      why = "key length past the row";
    } else if (fs::XorCrc32::ComputeAt(reinterpret_cast<const uint8_t *>(row), rowLen, 0) != r.crc()) {
      why = "row checksum";
    }
    if (!why.empty()) continue;
    out.key.assign(row, r.compressedkeylength());
    size_t foff = out.key.size();
    for (const fs::FamilyValueIndex &f : r.families()) {
      // foff does not pass rowLen, so the subtraction cannot wrap. In a row of 50 bytes with a key
      // of 10, a family of 25 fits and moves foff to 35; a second one of 20 exceeds the 15 bytes
      // left and is refused.
      if (f.length() > rowLen - foff) {
        why = "family lengths past the row";
        break;
      }
      StoredFamily fam;
      std::string bad;
      if (!DecodeFamily(row + foff, f.length(), &fam, &bad)) {
        why = "cell encoding: " + bad;
        break;
      }
      out.fams.emplace_back(f.id(), std::move(fam));
      foff += f.length();
    }
    // Bytes left after the last family also make the row bad, so key and families have to fill the
    // payload exactly.
    if (why.empty() && foff != rowLen) why = "family lengths do not add up to the payload";
    if (why.empty() && r.isdelete() && !r.families().empty()) why = "whole-row delete with families";
  }
}

// The checks run in a fixed order: unreadable message, unknown tablet, wrong server, scripted
// status for the whole put, then faults found while preparing. A scripted status thus hides a
// fault, which is then not recorded either. Past these checks the reply carries status 0 and the
// outcome of each row separately.
ServiceReply TableService::HandlePutLocked(int fsIndex, PreparedPut *p) {
  if (!p->parsed) return ServiceReply::StatusOnly(EINVAL);
  const fs::PutRequest &req = p->req;
  size_t idx = 0;
  TableRecord *t = TableOfTabletLocked(FromMsg(req.tablet()), &idx);
  if (!t) return ServiceReply::StatusOnly(ESTALE);
  if (!Holds(fsIndex, req.tablet().cid())) return ServiceReply::StatusOnly(ENODEV);
  const FidKey tk = KeyOf(FromMsg(req.tablet()));
  auto ps = putStatusScripts_.find(tk);
  if (ps != putStatusScripts_.end() && ps->second.second > 0) {
    int st = ps->second.first;
    // Counts down the puts the script still covers and removes it after the last, so the next put
    // is handled normally.
    if (--ps->second.second == 0) putStatusScripts_.erase(ps);
    return ServiceReply::StatusOnly(st);
  }
  if (!p->fault.empty()) {
    putFaults_.push_back(std::move(p->fault));
    return ServiceReply::StatusOnly(EINVAL);
  }
  std::unique_ptr<fs::PutResponse> resp(new fs::PutResponse());
  resp->set_status(0);
  std::vector<int> script;
  bool scripted = false;
  auto rs = rowScripts_.find(tk);
  if (rs != rowScripts_.end() && !rs->second.empty()) {
    // Each put that gets this far uses up one list of statuses from the front. An empty list still
    // counts as a script, and then no row is stored or answered.
    script = rs->second.front();
    rs->second.erase(rs->second.begin());
    scripted = true;
  }
  const TabletRecord &tablet = t->tablets[idx];
  for (int i = 0; i < req.compressedrows_size(); i++) {
    const fs::CompressedRow &r = req.compressedrows(i);
    PreparedPut::Row &row = p->rows[size_t(i)];
    int status = 0;
    if (!row.why.empty()) {
      putFaults_.push_back("row " + std::to_string(i) + ": " + row.why);
      status = EINVAL;
    } else if (!tablet.Holds(row.key)) {
      status = 34;  // the key is outside the addressed tablet
    }
    // A scripted reply stores only the rows it answers 0 for.
    bool answered = !scripted || size_t(i) < script.size();
    if (scripted && answered && script[size_t(i)] != 0 && status == 0) {
      status = script[size_t(i)];
      // A refusal for access says what was refused, as a server's does.
      if (status == EACCES && !resp->has_accessresp()) {
        resp->mutable_accessresp()->set_action(fs::AccessResponse::WRITE);
        if (!row.fams.empty()) resp->mutable_accessresp()->set_family(row.fams[0].first);
      }
    }
    if (status == 0 && answered) {
      auto &stored = t->rows[row.key];
      // Clears all families of the row. PreparePut refuses a delete that also carries families, so
      // nothing is applied after it.
      if (r.isdelete()) stored.clear();
      for (auto &f : row.fams) t->Apply(row.key, f.first, std::move(f.second));
      // Counts deletes as well as puts, over all tables, and is the number that armed splits wait
      // for.
      storedRows_++;
    }
    if (answered) resp->add_row_status(status);
  }
  if (scripted)
    for (size_t i = size_t(req.compressedrows_size()); i < script.size(); i++) resp->add_row_status(script[i]);
  // A split armed for the middle of a load takes effect after this put.
  for (auto it = pendingSplits_.begin(); it != pendingSplits_.end();) {
    if (storedRows_ >= it->atRows) {
      TableRecord *st = TableLocked(it->table);
      if (st) (void)SplitTabletLocked(st, it->key);
      it = pendingSplits_.erase(it);
    } else {
      ++it;
    }
  }
  return Reply(std::move(resp));
}

// Returns a copy, ordered by row key and then family id. An unknown table looks the same as one
// without rows.
std::map<std::string, std::map<int, std::vector<StoredCell>>> TableService::Rows(const Fid &table) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = tables_.find(KeyOf(table));
  if (it == tables_.end()) return {};
  return it->second.rows;
}

// Each inner list answers one put, and lists from several calls queue up in order. They are filed
// by tablet fid, so lists left when the tablet moves do not apply to its new fid.
void TableService::ScriptRowStatuses(const Fid &tablet, const std::vector<std::vector<int>> &statuses) {
  std::lock_guard<std::mutex> g(mu_);
  auto &q = rowScripts_[KeyOf(tablet)];
  q.insert(q.end(), statuses.begin(), statuses.end());
}

// Replaces an earlier script for the tablet instead of queueing behind it. A count of zero or less
// has no effect on puts.
void TableService::ScriptPutStatus(const Fid &tablet, int status, int times) {
  std::lock_guard<std::mutex> g(mu_);
  putStatusScripts_[KeyOf(tablet)] = {status, times};
}

void TableService::SplitAfterRows(const Fid &table, const std::string &key, uint64_t rows) {
  std::lock_guard<std::mutex> g(mu_);
  // The threshold is relative to the count at the time of the call. With 100 rows stored and rows
  // set to 50 it is 150, and a put that takes the count from 140 to 164 splits after all its rows
  // are stored.
  pendingSplits_.push_back(PendingSplit{table, key, storedRows_ + rows});
}

// The list only grows in the code here, so a test that checks one step should compare with what
// was there before it.
std::vector<std::string> TableService::PutFaults() const {
  std::lock_guard<std::mutex> g(mu_);
  return putFaults_;
}

void TableService::SetSecure(bool secure) {
  std::lock_guard<std::mutex> g(mu_);
  secure_ = secure;
}

// Needs both the switch for the whole service and the flag on the table's node. The node is read
// again on each call, so a changed flag counts at once, and a node that is gone means not secured.
bool TableService::WireSecureLocked(const TableRecord &t) const {
  if (!secure_) return false;
  Node n;
  return model_->names().Get(t.fid.cid, t.fid.cinum, t.fid.uniq, &n) && n.wireSecurityEnabled;
}

uint64_t TableService::StoredRows() const {
  std::lock_guard<std::mutex> g(mu_);
  return storedRows_;
}

}  // namespace testcluster
}  // namespace quor
