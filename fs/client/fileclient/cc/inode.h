// The client's inode table: one Inode per file id that is open (one
// reference per handle) or whose attributes were fetched in the last two
// seconds, recycled through an LRU list and never freed while the table
// lives. Also the conversion of a server attribute message into the
// client's attribute record.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "fs/client/fileclient/cc/fileattr.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

class QuorClient;
class QuorClntWriteBuffer;
class TableSide;

// Copies every attribute the message carries into `fattr` (others stay),
// then marks it valid. The fid is not taken from the message.
void GetAttrFromMsg(const AttrMsg &msg, QuorClntFileAttr *fattr);
// Copies every field of `src` into `dst`, a deep copy of the volume-link
// details included.
void CopyFileAttr(const QuorClntFileAttr &src, QuorClntFileAttr *dst);

// One file of the client. Ownership: the inode table owns every inode; a
// caller holding a reference (from CreateOrUpdate with getRef) may use the
// inode until it hands the reference back with InodeTab::Release.
// Threading: the hash and LRU links, the reference word, lastTouched_ and
// fattr_ change only under the table's mutex; an open inode's fid and
// attributes that stay put, such as chunkSize, may be read without it (a
// reply that repeats a value does not store it again). What a write reply or
// a buffered write may change meanwhile (mode, size, compression, wire
// security) the I/O paths read through InodeTab::IoAttrs.
class Inode {
 public:
  static constexpr uint32_t kMaxRef = 0x7fff;  // the 15-bit reference count

  Inode() = default;
  Inode(const Inode &) = delete;
  Inode &operator=(const Inode &) = delete;

  // Pieces (primary fid and chunks) that a range of `length` bytes from
  // `start` touches; see inode.cc. Requires start <= the last byte of a
  // non-empty file; beyond it the result is 0.
  uint64_t NumChunks(uint64_t start, uint64_t length, bool usePrimaryFid) const;

  bool IsTable() const { return fattr_.fileType == FTKvstore && fattr_.filesubType == FSTKvTable; }
  // The table client's reset of its per-table caches (null until it
  // exists). Runs with the inode table's mutex held.
  static void (*resetTableHook)(Inode *inode);
  void ResetTable() {
    if (resetTableHook) resetTableHook(this);
  }
  // The table client's part of closing an open table (null until it exists):
  // its buffered rows go out, and a table dropped while open has its caches
  // emptied. 0 or the first put error. Runs before the inode is released.
  static int (*closeTableHook)(QuorClient *client, Inode *inode);

  // ---- write buffers (writebuf.cc) ----
  // Lock order: the inode's flush-wait lock (GetFWLock of the primary fid)
  // guards wbuf_, the flush list (wMin_ .. wMax_), wbufWaiters_ and every
  // buffer's links and waiters; it is taken before the page pool's and the
  // write queue's mutexes. wbufErr_ and wbufCount_ are also read without it.

  // Takes one cluster (`len` bytes at `off` within `fid`, file offset
  // `fileOff`, in the first vectors of `iov`) into the open buffer or a new
  // one, sending buffers that must go, and throttles the writer. 0, the
  // file's latched error (negative errno; nothing is buffered then), or a
  // negative errno when the cluster could not be buffered. Any thread; no
  // lock held by the caller.
  int AddClusterToBuffer(QuorClient *client, uint64_t fileOff, const FidMsg &fid, int niov, const iovec *iov,
                         uint64_t off, uint32_t len, uint64_t lenLeft, bool useInCompressType, bool canCompress,
                         uint8_t compressorType, bool markCompressFailed);
  // REQUIRES: flush-wait lock held. Inserts by start position.
  void AddBufferToFlushList(QuorClntWriteBuffer *b);
  // REQUIRES: flush-wait lock held. Drops `b` from flushIndex_ (if there).
  void UnindexBuffer(QuorClntWriteBuffer *b);
  // REQUIRES: flush-wait lock held through `lock`; waits (releasing it)
  // while a buffer of the flush list overlaps `b`.
  void CheckOverlapAndFlush(QuorClient *client, QuorClntWriteBuffer *b, std::unique_lock<std::mutex> &lock);
  // A buffer's send is over: uncounts and unlinks it and hands its waiters
  // on (or wakes them). Takes the flush-wait lock.
  void MarkBufferClean(QuorClntWriteBuffer *b);
  // Sends the open buffer (when it lies below `flushToPos`; 0: everything)
  // and, with `wait`, on this thread, then waits until every buffer below the
  // limit has finished. 0, the inline send's error, or the latched error of
  // an earlier background send (never 0 after lost data). No lock held.
  int FlushBuffers(QuorClient *client, uint64_t flushToPos, bool wait);

  uint32_t ref() const { return ref_; }
  bool valid() const { return valid_; }
  bool inlru() const { return inlru_; }

  FidMsg primaryFid_;
  QuorClntFileAttr fattr_;
  QuorClntWriteBuffer *wbuf_ = nullptr;
  QuorClntWriteBuffer *wMin_ = nullptr;
  QuorClntWriteBuffer *wMax_ = nullptr;
  // The flush list by start position, so that an overlap check or an
  // insertion looks only at a buffer's neighbours instead of walking the
  // backlog. Same guard as the list; it holds exactly the list's buffers.
  std::multimap<uint64_t, QuorClntWriteBuffer *> flushIndex_;
  std::atomic<int32_t> wbufErr_{0};  // first failed background send, negative errno
  Inode *hashNext_ = nullptr;
  Inode *lruPrev_ = nullptr;
  Inode *lruNext_ = nullptr;
  uint32_t ref_ : 15;
  uint32_t valid_ : 1;
  uint32_t inlru_ : 1;
  // Buffers made and not yet finished (the open one included). While it is
  // non-zero the server's view of the size may lag behind the writes.
  std::atomic<uint32_t> wbufCount_{0};
  uint32_t wbufWaiters_ = 0;
  uint32_t pbufCount_ = 0, pbufWaiters_ = 0, memFullWaiters_ = 0;
  uint64_t lastTouched_ = 0;  // seconds of the process clock's monotonic time
  std::condition_variable memFullCv_;
  // The table client's side of an open table (tableinode.h); set by
  // OpenTable, reset through resetTableHook.
  std::shared_ptr<TableSide> tableSide_;

 private:
  Inode *allNext_ = nullptr;
  friend class InodeTab;
  void Reinit(const FidMsg &fid);
};

// The attributes the read and write paths act on, as one consistent copy.
struct InodeIoAttrs {
  int32_t mode = 0;
  uint64_t chunkSize = 0;
  uint64_t fileSize = 0;
  bool canCompress = false;
  uint8_t compressorType = 0;
  bool wireSecurityEnabled = false;
};

// Threading: every public operation takes itabMtx_ for its whole duration
// and never makes an RPC. Lock order: the path-to-fid cache's mutex before
// itabMtx_. Failure: lookups that miss give null or false; a misuse of
// Release is refused and changes nothing.
class InodeTab {
 public:
  static constexpr uint32_t ITabSz = 4097;
  static constexpr int32_t LruSz = 12288;
  static constexpr uint64_t kFreshSeconds = 2;

  InodeTab();
  ~InodeTab();
  InodeTab(const InodeTab &) = delete;
  InodeTab &operator=(const InodeTab &) = delete;

  static uint32_t HashFid(const FidMsg &fid);

  // The fid's inode, made when missing (attributes from `attrMsg`, else a
  // copy of `fattr`; with updateIfCreated only a new inode takes them).
  // getRef adds a reference for the caller; null only when the inode already
  // holds kMaxRef references (nothing is changed then). While the inode has
  // buffered writes unfinished, a smaller size from the server (a re-walk,
  // a listing, a stale reply) never lowers the size the writes raised.
  Inode *CreateOrUpdate(const FidMsg &fid, const QuorClntFileAttr *fattr, const AttrMsg *attrMsg,
                        bool getRef, bool touch, bool updateIfCreated);
  // Raises the file size to `end` when it is below (a buffered write); under
  // the table's mutex.
  void RaiseFileSize(Inode *inode, uint64_t end);
  // Stores the attributes a write reply gave for the written fid (its size,
  // block count and type are never taken; an older mtime is ignored) and
  // touches the inode.
  void StoreWriteAttrs(Inode *inode, const AttrMsg &attr);
  // A copy of the attributes the I/O paths use. Write replies and buffered
  // writes change them on other threads, so those paths read them here
  // rather than from fattr_.
  InodeIoAttrs IoAttrs(Inode *inode);

  // Drops one reference; the last one drops the inode's cached attributes.
  // False (nothing changed) for an inode without references.
  bool Release(Inode *inode);
  // Sends every inode's open write buffer and waits until no buffer of any
  // inode is being sent (flushers work on the inode and the client until a
  // buffer is finished). Called by the client's destructor before the table
  // goes; no other thread may use the client then. Blocks; takes itabMtx_
  // only to list the inodes, never while it waits.
  void FinishBufferedWrites(QuorClient *client);
  // Drops the fid's inode from the table when unreferenced, or always with
  // `force` (its holders keep a working, unhashed inode).
  void Invalidate(const FidMsg &fid, bool force);
  // True with a copy of the attributes (when `fattr` is given) for an open
  // inode or one touched at most two seconds ago; a stale one is dropped.
  bool FillFattrFromInodeCache(const FidMsg &fid, QuorClntFileAttr *fattr);

  // For tests and statistics.
  int32_t numInodes();
  // The referenced count of the fid's inode, or -1 when it is not hashed.
  int RefCount(const FidMsg &fid);

 private:
  static uint64_t Now();
  // REQUIRES: itabMtx_ held.
  Inode *Find(const FidMsg &fid);
  Inode *RemoveFromHash(const FidMsg &fid);
  void LruPop(Inode *i);
  void LruPushHead(Inode *i);
  void LruPushTail(Inode *i);
  Inode *LruPopHead();
  void DropFromHash(Inode *i);

  int32_t numInodes_ = 0;
  Inode *lruHead_ = nullptr;
  Inode *lruTail_ = nullptr;
  Inode *itab_[ITabSz];
  Inode *allInodes_ = nullptr;  // every inode ever made, chained by allNext_
  std::mutex itabMtx_;
};

}  // namespace fs
}  // namespace quor
