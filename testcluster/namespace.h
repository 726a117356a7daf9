// The file servers' namespace of the test cluster: directories, files,
// symbolic links, volume links, mount points and key-value stores, held per
// container as inodes named by fid. Plain records behind one mutex; it knows
// nothing of the wire, so the file server reads it and tests build trees in
// it directly.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quor {
namespace testcluster {

// An inode's name on the wire: container, inode number, generation.
struct Fid {
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
  bool operator==(const Fid &o) const { return cid == o.cid && cinum == o.cinum && uniq == o.uniq; }
};

// The numbers are the file types of the wire.
enum class NodeType : int { Regular = 1, Directory = 2, Symlink = 3, VolLink = 4, Kvstore = 5 };

struct FileTime {
  uint32_t sec = 0;
  uint32_t husec = 0;  // hundreds of microseconds
  bool operator==(const FileTime &o) const { return sec == o.sec && husec == o.husec; }
};

// One inode's attributes (a directory's entries are kept apart).
struct Node {
  uint32_t cid = 0, cinum = 0, uniq = 0;
  NodeType type = NodeType::Regular;
  uint32_t mode = 0644;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nlink = 1;
  uint64_t size = 0;
  FileTime atime, mtime, ctime;
  uint32_t parentCid = 0, parentCinum = 0, parentUniq = 0;
  std::string name;  // the entry that names it in its parent ("" for a root)
  uint64_t chunkSize = 268435456;
  bool canCompress = true;
  uint32_t compressorType = 2;
  bool wireSecurityEnabled = false;
  std::string target;      // a symbolic link's content
  std::string volName;     // a volume link's volume
  int volLinkType = 0;     // VolLinkAttributeType of the wire
  bool hidden = false;     // a hidden volume link: listed only on request
  uint32_t mountedCid = 0; // a mount point: the root container of the volume mounted here
  int keyType = 0;         // a key-value store's key type (FSKeyType of the wire)
  int subType = 0;         // FileSubType of the wire (a table: a key-value node of subtype 1)
};

// What a new inode gets. `cid` 0: the parent's container.
struct NewNode {
  NodeType type = NodeType::Regular;
  uint32_t mode = 0644;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool hasAtime = false, hasMtime = false;
  FileTime atime, mtime;
  uint64_t chunkSize = 268435456;
  bool canCompress = true;
  std::string target;
  std::string volName;
  int volLinkType = 0;
  bool hidden = false;
  int keyType = 0;
  int subType = 0;
  uint32_t cid = 0;
};

struct DirEntry {
  std::string name;
  uint64_t cookie = 0;
  Node node;  // what the entry names; for a mount point, the mounted volume's root
};

// How a walk ended (the numbers of the wire's walk status).
enum class WalkEnd : int { Done = 1, AtSymlink = 2, AtVolLink = 3, AtContainer = 4, OnError = 5 };

// Attribute changes; each `set*` selects its field.
struct AttrChange {
  bool setMode = false, setUid = false, setGid = false, setSize = false, setAtime = false, setMtime = false;
  bool setServerMtime = false, setServerCtime = false, setChunkSize = false, setCanCompress = false;
  bool setCompressorType = false, setWireSecurity = false;
  uint32_t mode = 0, uid = 0, gid = 0;
  uint64_t size = 0;
  FileTime atime, mtime;
  uint64_t chunkSize = 0;
  bool canCompress = true;
  uint32_t compressorType = 0;
  bool wireSecurityEnabled = false;
};

// Ownership: plain values; every accessor hands out copies. Threading: every
// member is safe from any thread (one internal mutex, a leaf lock; the model
// may call in while holding its own). Failure: int results are 0 or an errno
// (ENOENT an unknown name, ESTALE an unknown fid, ENOTDIR a parent that is no
// directory, EEXIST a name that exists, ...); a failed change changes nothing.
class Namespace {
 public:
  static constexpr uint32_t kRootCinum = 16;
  static constexpr uint32_t kRootUniq = 2;
  static constexpr uint64_t kFirstCookie = 3;  // "." is 1, ".." is 2

  Namespace() = default;
  Namespace(const Namespace &) = delete;
  Namespace &operator=(const Namespace &) = delete;

  // The root directory (cid, 16, 2) of a volume's root container: made when
  // missing, else its mode and owner are set.
  void SetRoot(uint32_t cid, uint32_t mode, uint32_t uid, uint32_t gid);

  bool Get(uint32_t cid, uint32_t cinum, uint32_t uniq, Node *out) const;
  // The child `name` of a directory ("." and ".." included).
  int Lookup(const Node &dir, const std::string &name, Node *child) const;

  // Resolves `components` below `start`, one result per component resolved;
  // stops after a symbolic link, a volume link or the first inode of another
  // container. 0 with `end` Done/At*, or an errno with `end` OnError (the
  // results so far stay).
  int Walk(const Node &start, const std::vector<std::string> &components, std::vector<Node> *results,
           WalkEnd *end) const;

  // A new entry `name` in `parent`. EEXIST leaves `out` the existing inode.
  int Create(const Node &parent, const std::string &name, const NewNode &n, Node *out);
  // An inode of no directory in container `cid`, `parent` recorded as its parent.
  int CreateDangling(uint32_t cid, const Node *parent, const NewNode &n, Node *out);
  // Names the existing inode `child` (no directory, e.g. a dangling table)
  // by a new entry `name` in `parent`.
  int Link(const Node &parent, const std::string &name, const Node &child);
  // Removes an entry: `wantDir` a directory (empty, no mount point), else
  // anything but a directory; volume links and mount points only by their
  // own removals below.
  int Remove(const Node &parent, const std::string &name, bool wantDir);
  int RemoveVolLink(const Node &parent, const std::string &name);
  // Moves entry `srcName` of `srcParent` to `dstName` of `dstParent`; an
  // entry already there is replaced, and `replaced` (may be null) gets the
  // inode that went with it (cid 0 when none did).
  int Rename(const Node &srcParent, const std::string &srcName, const Node &dstParent, const std::string &dstName,
             Node *replaced = nullptr);
  int SetAttr(const Node &n, const AttrChange &c, Node *after);
  // A write ended at `end`: the size becomes at least `end`, mtime and ctime
  // now. ESTALE unknown fid, EISDIR not a regular file.
  int GrowSize(uint32_t cid, uint32_t cinum, uint32_t uniq, uint64_t end, Node *after);

  // A mount point `name` in `parent` on the root container `rootCid`.
  int Mount(const Node &parent, const std::string &name, uint32_t rootCid, uint32_t mode, uint32_t uid,
            uint32_t gid, Node *out);
  // Removes the mount point; `rootCid` (may be null) gets what was mounted.
  int Unmount(const Node &parent, const std::string &name, uint32_t *rootCid);

  // Entries after `cookie` ("." and ".." first), at most `maxEntries` and
  // about `maxBytes`; `eod` true when the last one is in.
  int ReadDir(const Node &dir, uint64_t cookie, uint32_t maxEntries, uint32_t maxBytes, bool showHidden,
              std::vector<DirEntry> *out, bool *eod) const;
  // The path of an inode inside its volume ("/" for the root; a mount point
  // ends a volume).
  int PathOf(const Node &n, std::string *path) const;

  // ---- key-value stores: keys are byte strings in byte order ----
  int KvPut(const Node &store, const std::string &key, const std::string &value);
  int KvGet(const Node &store, const std::string &key, std::string *value) const;
  // Entries from `start` (inclusive) to `end` (exclusive; `hasEnd` false: no
  // end), at most `max`; `more` says entries remain after them.
  int KvScan(const Node &store, const std::string &start, bool hasEnd, const std::string &end, size_t max,
             std::vector<std::pair<std::string, std::string>> *out, bool *more) const;

  // Blocks of a container's inodes (8192 bytes each), as a stat reports them.
  uint64_t ContainerBlocks(uint32_t cid) const;

 private:
  using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
  struct Dir {
    std::map<std::string, uint64_t> byName;
    std::map<uint64_t, std::pair<std::string, Key>> byCookie;
    uint64_t nextCookie = kFirstCookie;
  };
  static Key KeyOf(const Node &n) { return Key(n.cid, n.cinum, n.uniq); }
  const Node *FindLocked(const Key &k) const;
  Node *FindLocked(const Key &k);
  int LookupLocked(const Node &dir, const std::string &name, const Node **child) const;
  Node *NewInodeLocked(uint32_t cid);
  void TouchLocked(Node *dir);
  void AddEntryLocked(Node *dir, const std::string &name, Node *child);
  void DropEntryLocked(Node *dir, const std::string &name);
  // The node a walk or a listing shows for `n`: the mounted root for a mount point.
  const Node *ShownLocked(const Node *n) const;

  mutable std::mutex mu_;
  std::map<Key, Node> nodes_;
  std::map<Key, Dir> dirs_;
  std::map<Key, std::map<std::string, std::string>> kv_;
  std::map<uint32_t, uint32_t> nextCinum_;
  uint32_t nextUniq_ = 3;
};

}  // namespace testcluster
}  // namespace quor
