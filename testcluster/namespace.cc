/*
 * Keeps directory trees in memory as inodes keyed by container, inode number and generation, with
 * directory entries and key-value data in separate maps under the same keys. A Node passed in
 * serves only as a handle: the methods take mu_, find the stored inode by its key, and copy
 * results out. Entries are added and dropped through AddEntryLocked and DropEntryLocked, which
 * keep a directory's two indexes, link count, size and times in step. A volume's tree begins with
 * SetRoot, which must run before Mount can attach that root. Walk and ReadDir then show the
 * mounted root in place of the mount point.
 */
#include "testcluster/namespace.h"

#include <cerrno>

#include "fs/common/clock.h"

namespace quor {
namespace testcluster {

namespace {

// Splits wall-clock microseconds into seconds and hundreds of microseconds: 1234567 us becomes sec
// 1, husec 2345, the last 67 us being dropped.
FileTime Now() {
  uint64_t us = fs::Clock::Get().WallUs();
  FileTime t;
  t.sec = uint32_t(us / 1000000);
  t.husec = uint32_t((us % 1000000) / 100);
  return t;
}

// True for the root of any container, mounted or not. NewInodeLocked starts numbering above
// kRootCinum, so ordinary inodes do not match.
bool IsRoot(const Node &n) { return n.cinum == Namespace::kRootCinum && n.uniq == Namespace::kRootUniq; }

}  // namespace

// The pointer leads into the map and may be used only while mu_ is held. Inserting or erasing
// other inodes leaves it valid, which Create and Rename rely on when they hold a parent across
// such changes.
const Node *Namespace::FindLocked(const Key &k) const {
  auto it = nodes_.find(k);
  return it == nodes_.end() ? nullptr : &it->second;
}

Node *Namespace::FindLocked(const Key &k) {
  auto it = nodes_.find(k);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Calling it again for the same container changes only mode and owner; entries, times and link
// count stay.
void Namespace::SetRoot(uint32_t cid, uint32_t mode, uint32_t uid, uint32_t gid) {
  std::lock_guard<std::mutex> g(mu_);
  Key k(cid, kRootCinum, kRootUniq);
  Node &n = nodes_[k];
  // operator[] has just made a default Node if cid is still 0, so this tells a new root from an
  // existing one.
  if (n.cid == 0) {
    n.cid = cid;
    n.cinum = kRootCinum;
    n.uniq = kRootUniq;
    n.type = NodeType::Directory;
    n.nlink = 2;
    // A root starts as its own parent, so ".." stays put until Mount points it at the directory
    // holding the mount.
    n.atime = n.mtime = n.ctime = Now();
    n.parentCid = cid;
    n.parentCinum = kRootCinum;
    n.parentUniq = kRootUniq;
    dirs_[k];
  }
  n.mode = mode;
  n.uid = uid;
  n.gid = gid;
}

bool Namespace::Get(uint32_t cid, uint32_t cinum, uint32_t uniq, Node *out) const {
  std::lock_guard<std::mutex> g(mu_);
  const Node *n = FindLocked(Key(cid, cinum, uniq));
  if (!n) return false;
  if (out) *out = *n;
  return true;
}

// One step is enough, since Mount sets mountedCid only on the inode it has just made, not on a
// volume root. Null comes back for a null `n` or when the mounted root is not stored, so callers
// must check.
const Node *Namespace::ShownLocked(const Node *n) const {
  if (!n || n->mountedCid == 0) return n;
  return FindLocked(Key(n->mountedCid, kRootCinum, kRootUniq));
}

// Works on the stored directory, not the caller's copy, which may be out of date. A mount point
// comes back as its own inode; callers that want the mounted root pass the result through
// ShownLocked.
int Namespace::LookupLocked(const Node &dirIn, const std::string &name, const Node **child) const {
  const Node *dir = FindLocked(KeyOf(dirIn));
  if (!dir) return ESTALE;
  if (dir->type != NodeType::Directory) return ENOTDIR;
  if (name == "." || name.empty()) {
    *child = dir;
    return 0;
  }
  if (name == "..") {
    // When the recorded parent no longer exists, ".." falls back to the directory itself rather
    // than failing.
    const Node *p = FindLocked(Key(dir->parentCid, dir->parentCinum, dir->parentUniq));
    *child = p ? p : dir;
    return 0;
  }
  auto d = dirs_.find(KeyOf(*dir));
  if (d == dirs_.end()) return ENOENT;
  auto it = d->second.byName.find(name);
  if (it == d->second.byName.end()) return ENOENT;
  // at() throws if a name's cookie has no entry in byCookie, so both indexes must be changed
  // together.
  const Node *c = FindLocked(d->second.byCookie.at(it->second).second);
  if (!c) return ENOENT;
  *child = c;
  return 0;
}

// Gives a mount point's own inode, with mountedCid set, where Walk would give the mounted root.
int Namespace::Lookup(const Node &dir, const std::string &name, Node *child) const {
  std::lock_guard<std::mutex> g(mu_);
  const Node *c = nullptr;
  int err = LookupLocked(dir, name, &c);
  if (err == 0 && child) *child = *c;
  return err;
}

// `results` is appended to, not cleared. A link stops the walk even as the last component, so Done
// means that no component ended at a link or in another container. With no components, the result
// is Done and nothing is added.
int Namespace::Walk(const Node &start, const std::vector<std::string> &components, std::vector<Node> *results,
                    WalkEnd *end) const {
  std::lock_guard<std::mutex> g(mu_);
  const Node *cur = FindLocked(KeyOf(start));
  *end = WalkEnd::OnError;
  if (!cur) return ESTALE;
  for (const std::string &comp : components) {
    const Node *c = cur;
    // "." names the inode itself, whatever it is: a walk that stopped at the
    // edge of a container goes on from there with ".".
    if (comp != "." && !comp.empty()) {
      int err = LookupLocked(*cur, comp, &c);
      if (err != 0) return err;
    }
    // Replacing a mount point by its volume's root changes the container, so crossing a mount ends
    // the walk just below with AtContainer. So does ".." from a mounted root to a parent in
    // another container.
    const Node *shown = ShownLocked(c);
    if (!shown) return ENOENT;
    results->push_back(*shown);
    if (shown->cid != cur->cid) {
      *end = WalkEnd::AtContainer;
      return 0;
    }
    if (shown->type == NodeType::Symlink) {
      *end = WalkEnd::AtSymlink;
      return 0;
    }
    if (shown->type == NodeType::VolLink) {
      *end = WalkEnd::AtVolLink;
      return 0;
    }
    cur = shown;
  }
  *end = WalkEnd::Done;
  return 0;
}

// Inode numbers count up per container from 17, while generations come from one counter shared by
// all containers, starting at 3. The first inodes made in containers 2049 and 2050 are thus (2049,
// 17, 3) and (2050, 17, 4). Neither counter goes back when an inode is removed, so a stale fid
// does not match a later inode.
Node *Namespace::NewInodeLocked(uint32_t cid) {
  uint32_t &next = nextCinum_[cid];
  if (next <= kRootCinum) next = kRootCinum + 1;
  Key k(cid, next++, nextUniq_++);
  Node &n = nodes_[k];
  n.cid = cid;
  n.cinum = std::get<1>(k);
  n.uniq = std::get<2>(k);
  return &n;
}

// A directory's size is its number of entries, so this must run after the entry maps have changed.
void Namespace::TouchLocked(Node *dir) {
  dir->mtime = dir->ctime = Now();
  auto d = dirs_.find(KeyOf(*dir));
  dir->size = d == dirs_.end() ? 0 : d->second.byName.size();
}

// Does not check for an existing `name`; callers look it up first. The child's name and parent are
// overwritten, so after Link or Rename PathOf follows the newest entry.
void Namespace::AddEntryLocked(Node *dir, const std::string &name, Node *child) {
  Dir &d = dirs_[KeyOf(*dir)];
  // Cookies rise and are not reused within a directory, which lets ReadDir resume after a cookie
  // even if that entry has since been removed.
  uint64_t cookie = d.nextCookie++;
  d.byName[name] = cookie;
  d.byCookie[cookie] = {name, KeyOf(*child)};
  child->name = name;
  child->parentCid = dir->cid;
  child->parentCinum = dir->cinum;
  child->parentUniq = dir->uniq;
  // Each subdirectory's ".." counts as a link to its parent: an empty directory has 2, one with
  // three subdirectories has 5.
  if (child->type == NodeType::Directory) ++dir->nlink;
  TouchLocked(dir);
}

// Removes only the entry; the caller erases the inode or gives it a new entry.
void Namespace::DropEntryLocked(Node *dir, const std::string &name) {
  Dir &d = dirs_[KeyOf(*dir)];
  auto it = d.byName.find(name);
  if (it == d.byName.end()) return;
  const Node *c = FindLocked(d.byCookie[it->second].second);
  // The child's type decides the link count, so its inode must still be stored here: callers drop
  // the entry first and erase the node afterwards.
  if (c && c->type == NodeType::Directory && dir->nlink > 2) --dir->nlink;
  d.byCookie.erase(it->second);
  d.byName.erase(it);
  TouchLocked(dir);
}

int Namespace::Create(const Node &parentIn, const std::string &name, const NewNode &n, Node *out) {
  std::lock_guard<std::mutex> g(mu_);
  // Checked before the lookup, which resolves "", "." and ".." to existing directories and would
  // turn these into EEXIST.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
  Node *parent = FindLocked(KeyOf(parentIn));
  if (!parent) return ESTALE;
  if (parent->type != NodeType::Directory) return ENOTDIR;
  const Node *existing = nullptr;
  if (LookupLocked(*parent, name, &existing) == 0) {
    // For a mount point this gives the root of the mounted volume, not the mount point's own
    // inode.
    if (out) *out = *ShownLocked(existing);
    return EEXIST;
  }
  // With `n.cid` set, the inode lives in another container than its parent, and a walk through it
  // ends with AtContainer.
  Node *c = NewInodeLocked(n.cid ? n.cid : parent->cid);
  c->type = n.type;
  c->mode = n.mode;
  c->uid = n.uid;
  c->gid = n.gid;
  FileTime now = Now();
  c->atime = n.hasAtime ? n.atime : now;
  c->mtime = n.hasMtime ? n.mtime : now;
  c->ctime = now;
  c->chunkSize = n.chunkSize;
  c->canCompress = n.canCompress;
  c->target = n.target;
  c->volName = n.volName;
  c->volLinkType = n.volLinkType;
  c->hidden = n.hidden;
  c->keyType = n.keyType;
  c->subType = n.subType;
  // Wire security holds for a whole tree, as a volume's setting would.
  c->wireSecurityEnabled = parent->wireSecurityEnabled;
  if (n.type == NodeType::Directory) {
    c->nlink = 2;
    dirs_[KeyOf(*c)];
  }
  if (n.type == NodeType::Symlink) c->size = n.target.size();
  // Makes an empty store at once; KvPut and the other key-value calls answer EINVAL for an inode
  // without one.
  if (n.type == NodeType::Kvstore) kv_[KeyOf(*c)];
  AddEntryLocked(parent, name, c);
  if (out) *out = *c;
  return 0;
}

// The inode can be reached by fid but no directory lists it until Link gives it an entry. `parent`
// is only recorded, not looked up.
int Namespace::CreateDangling(uint32_t cid, const Node *parent, const NewNode &n, Node *out) {
  std::lock_guard<std::mutex> g(mu_);
  if (cid == 0) return EINVAL;
  Node *c = NewInodeLocked(cid);
  c->type = n.type;
  c->mode = n.mode;
  c->uid = n.uid;
  c->gid = n.gid;
  c->atime = c->mtime = c->ctime = Now();
  c->chunkSize = n.chunkSize;
  c->canCompress = n.canCompress;
  c->subType = n.subType;
  if (n.type == NodeType::Kvstore) kv_[KeyOf(*c)];
  if (parent) {
    c->parentCid = parent->cid;
    c->parentCinum = parent->cinum;
    c->parentUniq = parent->uniq;
  }
  if (out) *out = *c;
  return 0;
}

int Namespace::Link(const Node &parentIn, const std::string &name, const Node &childIn) {
  std::lock_guard<std::mutex> g(mu_);
  Node *parent = FindLocked(KeyOf(parentIn));
  Node *child = FindLocked(KeyOf(childIn));
  if (!parent || !child) return ESTALE;
  if (parent->type != NodeType::Directory) return ENOTDIR;
  // Directories are refused because an inode records a single parent, which ".." and the ancestor
  // check in Rename follow.
  if (name.empty() || name == "." || name == ".." || child->type == NodeType::Directory) return EINVAL;
  const Node *existing = nullptr;
  if (LookupLocked(*parent, name, &existing) == 0) return EEXIST;
  AddEntryLocked(parent, name, child);
  return 0;
}

int Namespace::Remove(const Node &parentIn, const std::string &name, bool wantDir) {
  std::lock_guard<std::mutex> g(mu_);
  Node *parent = FindLocked(KeyOf(parentIn));
  if (!parent) return ESTALE;
  if (name == "." || name == ".." || name.empty()) return EINVAL;
  const Node *c = nullptr;
  int err = LookupLocked(*parent, name, &c);
  if (err != 0) return err;
  // A mounted volume is taken away only by unmounting it.
  if (c->mountedCid != 0) return EBUSY;
  if (wantDir) {
    if (c->type == NodeType::VolLink) return EBUSY;
    if (c->type != NodeType::Directory) return ENOTDIR;
    auto d = dirs_.find(KeyOf(*c));
    if (d != dirs_.end() && !d->second.byName.empty()) return ENOTEMPTY;
  } else {
    if (c->type == NodeType::Directory) return EISDIR;
    if (c->type == NodeType::VolLink) return EINVAL;
  }
  // The key is copied because `c` points into the node about to be erased.
  Key k = KeyOf(*c);
  DropEntryLocked(parent, name);
  nodes_.erase(k);
  dirs_.erase(k);
  kv_.erase(k);
  return 0;
}

int Namespace::RemoveVolLink(const Node &parentIn, const std::string &name) {
  std::lock_guard<std::mutex> g(mu_);
  Node *parent = FindLocked(KeyOf(parentIn));
  if (!parent) return ESTALE;
  const Node *c = nullptr;
  int err = LookupLocked(*parent, name, &c);
  if (err != 0) return err;
  if (c->type != NodeType::VolLink) return EINVAL;
  Key k = KeyOf(*c);
  DropEntryLocked(parent, name);
  nodes_.erase(k);
  return 0;
}

// The inode keeps its fid: only its entry, name and parent change, so open handles and the
// contents of a moved directory stay reachable. All checks come before the first change, so an
// error leaves both directories as they were.
int Namespace::Rename(const Node &srcIn, const std::string &srcName, const Node &dstIn, const std::string &dstName,
                      Node *replaced) {
  std::lock_guard<std::mutex> g(mu_);
  if (replaced) *replaced = Node();
  Node *src = FindLocked(KeyOf(srcIn));
  Node *dst = FindLocked(KeyOf(dstIn));
  if (!src || !dst) return ESTALE;
  if (src->type != NodeType::Directory || dst->type != NodeType::Directory) return ENOTDIR;
  if (srcName.empty() || srcName == "." || srcName == ".." || dstName.empty() || dstName == "." ||
      dstName == ".." || dstName.find('/') != std::string::npos)
    return EINVAL;
  // The container is part of the fid, so a move between directories of different containers is
  // refused.
  if (src->cid != dst->cid) return EXDEV;
  const Node *moving = nullptr;
  int err = LookupLocked(*src, srcName, &moving);
  if (err != 0) return err;
  if (moving->mountedCid != 0) return EBUSY;
  Key movingKey = KeyOf(*moving);
  // A directory cannot move below itself.
  if (moving->type == NodeType::Directory) {
    // Climbs from the destination towards the root. Moving /a into /a/b meets /a on the way up and
    // fails; otherwise the moved tree would be cut off from the root.
    for (const Node *p = dst; p;) {
      if (KeyOf(*p) == movingKey) return EINVAL;
      if (IsRoot(*p)) break;
      Key pk(p->parentCid, p->parentCinum, p->parentUniq);
      if (pk == KeyOf(*p)) break;
      p = FindLocked(pk);
    }
  }
  const Node *existing = nullptr;
  if (LookupLocked(*dst, dstName, &existing) == 0) {
    // Both names already lead to the same inode. Going on would erase it as the replaced entry
    // before it could be moved.
    if (KeyOf(*existing) == movingKey) return 0;
    if (existing->mountedCid != 0) return EBUSY;
    bool movingDir = moving->type == NodeType::Directory;
    bool existingDir = existing->type == NodeType::Directory;
    if (movingDir && !existingDir) return ENOTDIR;
    if (!movingDir && existingDir) return EISDIR;
    Key ek = KeyOf(*existing);
    if (existingDir) {
      auto d = dirs_.find(ek);
      if (d != dirs_.end() && !d->second.byName.empty()) return ENOTEMPTY;
    }
    if (replaced) *replaced = *existing;
    DropEntryLocked(dst, dstName);
    nodes_.erase(ek);
    dirs_.erase(ek);
    kv_.erase(ek);
  }
  DropEntryLocked(src, srcName);
  Node *m = FindLocked(movingKey);
  AddEntryLocked(dst, dstName, m);
  m->ctime = Now();
  return 0;
}

int Namespace::GrowSize(uint32_t cid, uint32_t cinum, uint32_t uniq, uint64_t end, Node *after) {
  std::lock_guard<std::mutex> g(mu_);
  Node *n = FindLocked(Key(cid, cinum, uniq));
  if (!n) return ESTALE;
  if (n->type != NodeType::Regular) return EISDIR;
  // Only ever grows: with size 10000, a write ending at 8192 leaves 10000, yet still updates the
  // times.
  if (n->size < end) n->size = end;
  n->mtime = n->ctime = Now();
  if (after) *after = *n;
  return 0;
}

int Namespace::SetAttr(const Node &nIn, const AttrChange &c, Node *after) {
  std::lock_guard<std::mutex> g(mu_);
  Node *n = FindLocked(KeyOf(nIn));
  if (!n) return ESTALE;
  if (c.setSize && n->type == NodeType::Directory) return EISDIR;
  FileTime now = Now();
  // Keeps the permission, set-id and sticky bits; the file type lives in `type`, not in the mode.
  if (c.setMode) n->mode = c.mode & 07777;
  if (c.setUid) n->uid = c.uid;
  if (c.setGid) n->gid = c.gid;
  if (c.setSize) n->size = c.size;
  if (c.setAtime) n->atime = c.atime;
  if (c.setMtime) n->mtime = c.mtime;
  // Comes after setMtime, so the server's time wins when both are set.
  if (c.setServerMtime) n->mtime = now;
  if (c.setChunkSize) n->chunkSize = c.chunkSize;
  if (c.setCanCompress) n->canCompress = c.canCompress;
  if (c.setCompressorType) n->compressorType = c.compressorType;
  if (c.setWireSecurity) n->wireSecurityEnabled = c.wireSecurityEnabled;
  // Every successful call moves ctime to now, whichever fields were chosen.
  n->ctime = now;
  if (after) *after = *n;
  return 0;
}

// `mode`, `uid` and `gid` go to the mount point's own inode; the mounted root keeps those SetRoot
// gave it.
int Namespace::Mount(const Node &parentIn, const std::string &name, uint32_t rootCid, uint32_t mode, uint32_t uid,
                     uint32_t gid, Node *out) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // This lock ends with its block because Create takes mu_ itself, and std::mutex cannot be
    // locked twice by one thread.
    if (!FindLocked(Key(rootCid, kRootCinum, kRootUniq))) return ENOENT;
  }
  NewNode nn;
  nn.type = NodeType::Directory;
  nn.mode = mode;
  nn.uid = uid;
  nn.gid = gid;
  Node made;
  int err = Create(parentIn, name, nn, &made);
  if (err != 0) return err;
  std::lock_guard<std::mutex> g(mu_);
  Node *m = FindLocked(KeyOf(made));
  // The lock was free after Create, so another thread may have removed the new directory.
  if (!m) return ESTALE;
  m->mountedCid = rootCid;
  Node *root = FindLocked(Key(rootCid, kRootCinum, kRootUniq));
  if (root) {
    // ".." of the mounted root leads back to the directory that holds the mount.
    root->parentCid = m->parentCid;
    root->parentCinum = m->parentCinum;
    root->parentUniq = m->parentUniq;
  }
  if (out) *out = *m;
  return 0;
}

// Only the mount point goes; the volume's root and everything below it stay stored and can be
// mounted again.
int Namespace::Unmount(const Node &parentIn, const std::string &name, uint32_t *rootCid) {
  std::lock_guard<std::mutex> g(mu_);
  Node *parent = FindLocked(KeyOf(parentIn));
  if (!parent) return ESTALE;
  const Node *c = nullptr;
  int err = LookupLocked(*parent, name, &c);
  if (err != 0) return err;
  if (c->mountedCid == 0) return EINVAL;
  if (rootCid) *rootCid = c->mountedCid;
  Key k = KeyOf(*c);
  DropEntryLocked(parent, name);
  nodes_.erase(k);
  dirs_.erase(k);
  return 0;
}

// Pass 0 to start, then the cookie of the last entry received. `out` should be empty, as its size
// counts against the limits.
int Namespace::ReadDir(const Node &dirIn, uint64_t cookie, uint32_t maxEntries, uint32_t maxBytes, bool showHidden,
                       std::vector<DirEntry> *out, bool *eod) const {
  std::lock_guard<std::mutex> g(mu_);
  *eod = false;
  const Node *dir = FindLocked(KeyOf(dirIn));
  if (!dir) return ESTALE;
  if (dir->type != NodeType::Directory) return ENOTDIR;
  if (maxEntries == 0) maxEntries = 1;
  // Roughly what an entry costs on the wire with its attributes.
  auto cost = [](const std::string &name) { return uint64_t(name.size()) + 96; };
  uint64_t bytes = 0;
  auto full = [&](const std::string &name) {
    // The first entry is let through whatever its size, so a small `maxBytes` cannot stall a
    // listing. With maxBytes 200, "." and ".." cost 97 + 98 = 195; a further entry "a" would make
    // 292 and waits for the next call.
    return out->size() >= maxEntries || (!out->empty() && bytes + cost(name) > maxBytes);
  };
  const Node *dotdot = FindLocked(Key(dir->parentCid, dir->parentCinum, dir->parentUniq));
  const std::pair<const char *, const Node *> dots[] = {{".", dir}, {"..", dotdot ? dotdot : dir}};
  for (uint64_t i = 0; i < 2; ++i) {
    if (cookie >= i + 1) continue;
    if (full(dots[i].first)) return 0;
    out->push_back({dots[i].first, i + 1, *dots[i].second});
    bytes += cost(dots[i].first);
  }
  auto d = dirs_.find(KeyOf(*dir));
  if (d == dirs_.end()) {
    *eod = true;
    return 0;
  }
  for (auto it = d->second.byCookie.upper_bound(cookie); it != d->second.byCookie.end(); ++it) {
    const Node *c = FindLocked(it->second.second);
    const Node *shown = ShownLocked(c);
    if (!shown) continue;
    // Skipped entries are passed over before the limit is tested, so hidden ones left at the end
    // do not hold back `eod`. The flag is read from the entry's own inode, not from a mounted
    // root.
    if (c->hidden && !showHidden) continue;
    if (full(it->second.first)) return 0;
    out->push_back({it->second.first, it->first, *shown});
    bytes += cost(it->second.first);
  }
  *eod = true;
  return 0;
}

int Namespace::PathOf(const Node &nIn, std::string *path) const {
  std::lock_guard<std::mutex> g(mu_);
  const Node *n = FindLocked(KeyOf(nIn));
  if (!n) return ESTALE;
  std::string p;
  for (int depth = 0; !IsRoot(*n); ++depth) {
    // Bounds the climb in case the parent links form a loop that does not pass a root.
    if (depth > 4096) return ELOOP;
    // Built from the leaf upwards: "/b" first, then "/a/b".
    p = "/" + n->name + p;
    const Node *up = FindLocked(Key(n->parentCid, n->parentCinum, n->parentUniq));
    if (!up) return ESTALE;
    n = up;
  }
  *path = p.empty() ? "/" : p;
  return 0;
}

int Namespace::KvPut(const Node &store, const std::string &key, const std::string &value) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = kv_.find(KeyOf(store));
  // Tells an inode that is no key-value store (EINVAL) from a fid that does not exist (ESTALE).
  if (it == kv_.end()) return FindLocked(KeyOf(store)) ? EINVAL : ESTALE;
  it->second[key] = value;
  return 0;
}

int Namespace::KvGet(const Node &store, const std::string &key, std::string *value) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = kv_.find(KeyOf(store));
  if (it == kv_.end()) return FindLocked(KeyOf(store)) ? EINVAL : ESTALE;
  auto e = it->second.find(key);
  if (e == it->second.end()) return ENOENT;
  *value = e->second;
  return 0;
}

// `start` is inclusive, so a caller that continues from the last key it received gets that key
// again.
int Namespace::KvScan(const Node &store, const std::string &start, bool hasEnd, const std::string &end, size_t max,
                      std::vector<std::pair<std::string, std::string>> *out, bool *more) const {
  std::lock_guard<std::mutex> g(mu_);
  *more = false;
  auto it = kv_.find(KeyOf(store));
  if (it == kv_.end()) return FindLocked(KeyOf(store)) ? EINVAL : ESTALE;
  for (auto e = it->second.lower_bound(start); e != it->second.end(); ++e) {
    // The end is tested before the limit, so `more` is set only if another entry lies in the
    // range. With keys a, b, c and end "c", max 2 gives a and b with `more` false; max 1 gives a
    // with `more` true.
    if (hasEnd && e->first >= end) break;
    if (out->size() >= max) {
      *more = true;
      break;
    }
    out->push_back(*e);
  }
  return 0;
}

uint64_t Namespace::ContainerBlocks(uint32_t cid) const {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t blocks = 0;
  // Keys sort by container first, so a container's inodes are adjacent and the scan stops at the
  // next cid. Each inode counts one block, and a regular file adds its size rounded up to blocks:
  // a root directory and a 10000-byte file give 1 + (1 + 2) = 4.
  for (auto it = nodes_.lower_bound(Key(cid, 0, 0)); it != nodes_.end() && std::get<0>(it->first) == cid; ++it)
    blocks += 1 + (it->second.type == NodeType::Regular ? (it->second.size + 8191) / 8192 : 0);
  return blocks;
}

}  // namespace testcluster
}  // namespace quor
