// The inode table: hash buckets, the LRU list of unreferenced inodes, the
// two-second attribute freshness and the attribute conversion.
#include "fs/client/fileclient/cc/inode.h"

#include <cstring>
#include <vector>

#include "fs/common/clock.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
// Keeps one cached record per file id. CreateOrUpdate finds it in its hash bucket or takes a
// record from LruPopHead, resets it with Reinit and hashes it. A record is hashed exactly while
// valid_ is set, and one with references is not on the LRU list. Release, Invalidate and a stale
// hit in FillFattrFromInodeCache unhash records through DropFromHash; those without references go
// to the head of the list, where they are reused first, while valid unreferenced ones wait at the
// tail.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_INODE_CC;

// Converts to milliseconds, with the second field counted in units of 100 microseconds and the
// remainder cut off. Example: 5 seconds and 1234 units give 5000 + 123 = 5123.
uint64_t TimeMs(const FileTimeMsg &t) { return uint64_t(t.sec()) * 1000 + uint64_t(t.husec()) * 100 / 1000; }

bool SameFid(const FidMsg &a, const FidMsg &b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// Stores a value only when it differs: an open inode's attributes are read
// without the table's mutex (the write path reads the mode and compression
// settings), and every write reply repeats most of them unchanged.
template <typename T, typename V>
void StoreIfChanged(T *field, V value) {
  if (!(*field == T(value))) *field = T(value);
}
}  // namespace

void (*Inode::resetTableHook)(Inode *) = nullptr;
int (*Inode::closeTableHook)(QuorClient *, Inode *) = nullptr;

// A field missing from the message leaves the old value in place. StoreWriteAttrs relies on this
// when it clears the fields that must not be taken.
void GetAttrFromMsg(const AttrMsg &m, QuorClntFileAttr *f) {
  if (m.has_type()) StoreIfChanged(&f->fileType, m.type());
  if (m.has_subtype()) StoreIfChanged(&f->filesubType, m.subtype());
  if (m.has_parent()) f->parentFid = m.parent();
  if (m.has_mode()) StoreIfChanged(&f->mode, int32_t(m.mode()));
  if (m.has_uid()) StoreIfChanged(&f->uid, int32_t(m.uid()));
  if (m.has_gid()) StoreIfChanged(&f->gid, int32_t(m.gid()));
  if (m.has_size()) StoreIfChanged(&f->fileSize, m.size());
  if (m.has_keytype()) StoreIfChanged(&f->keytype, m.keytype());
  if (m.has_cancompress()) StoreIfChanged(&f->canCompress, m.cancompress());
  if (m.has_compressortype()) StoreIfChanged(&f->compressorType, uint8_t(m.compressortype()));
  if (m.has_wiresecurityenabled()) StoreIfChanged(&f->wireSecurityEnabled, m.wiresecurityenabled());
  if (m.has_chunksize()) StoreIfChanged(&f->chunkSize, m.chunksize());
  if (m.has_numreplicas()) StoreIfChanged(&f->replication, m.numreplicas());
  if (m.has_nblocks()) StoreIfChanged(&f->nblocks, m.nblocks());
  if (m.has_mtime()) StoreIfChanged(&f->mtime, TimeMs(m.mtime()));
  if (m.has_atime()) StoreIfChanged(&f->atime, TimeMs(m.atime()));
  StoreIfChanged(&f->valid, 1);
}

// A field added to QuorClntFileAttr has to be added here too; otherwise Reinit would leave the
// previous file's value in a reused inode.
void CopyFileAttr(const QuorClntFileAttr &s, QuorClntFileAttr *d) {
  // memcpy must not be given overlapping areas, so copying a record onto itself ends here.
  if (&s == d) return;
  d->mask = s.mask;
  d->replication = s.replication;
  d->chunkSize = s.chunkSize;
  d->mode = s.mode;
  d->keytype = s.keytype;
  d->uid = s.uid;
  d->gid = s.gid;
  d->mtime = s.mtime;
  d->atime = s.atime;
  d->fileSize = s.fileSize;
  memcpy(d->name, s.name, sizeof d->name);
  d->volAttr.reset(s.volAttr ? new QuorClntVolAttr(*s.volAttr) : nullptr);
  d->fileType = s.fileType;
  d->filesubType = s.filesubType;
  d->fid = s.fid;
  d->parentFid = s.parentFid;
  d->canCompress = s.canCompress;
  d->compressorType = s.compressorType;
  d->valid = s.valid;
  d->nblocks = s.nblocks;
  d->wireSecurityEnabled = s.wireSecurityEnabled;
}

// Example with 1 MiB chunks and a 3 MiB file: start 0 and length 2 MiB give end = 2097151, so
// 2097151 / 1048576 + 1 = 2. With usePrimaryFid the range also crosses byte 65536, where the
// primary fid's part ends, and the result is 3. A length of 0 counts as the single position
// `start`.
uint64_t Inode::NumChunks(uint64_t start, uint64_t length, bool usePrimaryFid) const {
  uint64_t end = length == 0 ? start : start + length - 1;
  uint64_t last = fattr_.fileSize == 0 ? 0 : fattr_.fileSize - 1;
  if (end > last) end = last;
  // Must come before the division below.
  if (fattr_.chunkSize == 0) return 1;
  if (start > end) return 0;  // nothing of the file lies in the range
  uint64_t n = (end - start) / fattr_.chunkSize + 1;
  if (usePrimaryFid && fattr_.chunkSize > 65536 && start < 65536 && end > 65535) ++n;
  return n;
}

// Makes a record ready for another file. It clears inlru_ without touching the list's links, so
// the inode must already be off the LRU list, as LruPopHead leaves it. The hash link and allNext_
// stay as they are; CreateOrUpdate sets the former.
void Inode::Reinit(const FidMsg &fid) {
  primaryFid_ = fid;
  QuorClntFileAttr fresh;
  CopyFileAttr(fresh, &fattr_);
  fattr_.fileType = FTRegular;
  fattr_.filesubType = FSTInval;
  fattr_.nblocks = 0;
  wbuf_ = wMin_ = wMax_ = nullptr;
  flushIndex_.clear();
  wbufErr_ = 0;
  wbufCount_ = wbufWaiters_ = 0;
  pbufCount_ = pbufWaiters_ = memFullWaiters_ = 0;
  lastTouched_ = 0;
  inlru_ = 0;
  ref_ = 0;
  valid_ = 1;
}

InodeTab::InodeTab() { memset(itab_, 0, sizeof itab_); }

InodeTab::~InodeTab() {
  std::lock_guard<std::mutex> g(itabMtx_);
  memset(itab_, 0, sizeof itab_);
  // Walks the chain of all inodes, because one that was forced out while open is in neither a hash
  // bucket nor the LRU list.
  while (allInodes_) {
    Inode *i = allInodes_;
    allInodes_ = i->allNext_;
    if (i->ref_ != 0)
      GTRACE_ERROR(kFile, Module::Inode, "inode %llu.%llu.%llu freed with %lld references",
                   uint64_t(i->primaryFid_.cid()), uint64_t(i->primaryFid_.cinum()),
                   uint64_t(i->primaryFid_.uniq()), int64_t(i->ref_));
    delete i;
  }
  lruHead_ = lruTail_ = nullptr;
}

// Monotonic time, so setting the system clock neither prolongs nor ends the freshness of
// attributes.
uint64_t InodeTab::Now() { return Clock::Get().MonotonicUs() / 1000000; }

// Example: cinum 16, uniq 100 and cid 2049 give 16 + 100 + 4098 = 4214, and 4214 % 4097 = bucket
// 117. Different fids can share a bucket, so Find compares all three parts.
uint32_t InodeTab::HashFid(const FidMsg &fid) {
  uint32_t sum = fid.cinum() + fid.uniq() + 2u * fid.cid();
  return sum % ITabSz;
}

Inode *InodeTab::Find(const FidMsg &fid) {
  for (Inode *i = itab_[HashFid(fid)]; i; i = i->hashNext_)
    if (SameFid(i->primaryFid_, fid)) return i;
  return nullptr;
}

Inode *InodeTab::RemoveFromHash(const FidMsg &fid) {
  // Holding the address of the link lets the first inode of a bucket be unlinked in the same way
  // as a later one.
  Inode **pp = &itab_[HashFid(fid)];
  for (; *pp; pp = &(*pp)->hashNext_) {
    if (SameFid((*pp)->primaryFid_, fid)) {
      Inode *i = *pp;
      *pp = i->hashNext_;
      i->hashNext_ = nullptr;
      return i;
    }
  }
  return nullptr;
}

// Call this only for a valid inode. The removal goes by fid, so for one already unhashed it could
// take out a newer inode of the same file.
void InodeTab::DropFromHash(Inode *i) {
  RemoveFromHash(i->primaryFid_);
  // The table test reads the file type from fattr_, so it has to run before the inode is
  // reinitialized for another file.
  if (i->IsTable()) i->ResetTable();
  i->valid_ = 0;
}

void InodeTab::LruPop(Inode *i) {
  // The flag is needed because the only inode on the list has two null links, just like one that
  // is not on it.
  if (!i->inlru_) return;
  if (i->lruPrev_) i->lruPrev_->lruNext_ = i->lruNext_; else lruHead_ = i->lruNext_;
  if (i->lruNext_) i->lruNext_->lruPrev_ = i->lruPrev_; else lruTail_ = i->lruPrev_;
  i->lruPrev_ = i->lruNext_ = nullptr;
  i->inlru_ = 0;
}

void InodeTab::LruPushHead(Inode *i) {
  if (i->inlru_) return;
  i->lruPrev_ = nullptr;
  i->lruNext_ = lruHead_;
  if (lruHead_) lruHead_->lruPrev_ = i; else lruTail_ = i;
  lruHead_ = i;
  i->inlru_ = 1;
}

void InodeTab::LruPushTail(Inode *i) {
  if (i->inlru_) return;
  i->lruNext_ = nullptr;
  i->lruPrev_ = lruTail_;
  if (lruTail_) lruTail_->lruNext_ = i; else lruHead_ = i;
  lruTail_ = i;
  i->inlru_ = 1;
}

// Returns an inode that is off the list. An invalid one is reused first; a look at the head is
// enough, since invalid inodes are pushed only there. Otherwise a new one is made below the limit
// or when the list is empty, and failing that the longest-waiting cached inode is given up.
Inode *InodeTab::LruPopHead() {
  if (lruHead_ && !lruHead_->valid_) {
    Inode *i = lruHead_;
    LruPop(i);
    return i;
  }
  if (numInodes_ < LruSz || !lruHead_) {
    // The limit bounds cached inodes: with every inode open, make another.
    Inode *i = new Inode();
    i->ref_ = 0;
    // Tells CreateOrUpdate that there is no old hash entry to drop.
    i->valid_ = 0;
    i->inlru_ = 0;
    i->allNext_ = allInodes_;
    allInodes_ = i;
    ++numInodes_;
    return i;
  }
  Inode *i = lruHead_;
  LruPop(i);
  return i;
}

Inode *InodeTab::CreateOrUpdate(const FidMsg &fid, const QuorClntFileAttr *fattr, const AttrMsg *attrMsg,
                                bool getRef, bool touch, bool updateIfCreated) {
  std::lock_guard<std::mutex> g(itabMtx_);
  bool created = false;
  Inode *i = Find(fid);
  if (i) {
    // Checked before the inode leaves the LRU list, so a refusal changes nothing. One more than
    // 32767 would wrap the 15-bit count to 0.
    if (getRef && i->ref_ >= Inode::kMaxRef) {
      GTRACE_ERROR(kFile, Module::Inode, "inode %llu.%llu.%llu has the most references it can count",
                   uint64_t(fid.cid()), uint64_t(fid.cinum()), uint64_t(fid.uniq()));
      return nullptr;
    }
    // Taken off in both cases: a referenced inode may not be on the list, and an unreferenced one
    // goes back in at the tail below, as the most recently used.
    LruPop(i);
  } else {
    i = LruPopHead();
    if (i->valid_) DropFromHash(i);
    i->Reinit(fid);
    uint32_t b = HashFid(fid);
    i->hashNext_ = itab_[b];
    itab_[b] = i;
    created = true;
  }
  if (!updateIfCreated || created) {
    // The server learns of buffered data only when it is sent.
    const uint64_t keptSize = i->wbufCount_.load() != 0 ? i->fattr_.fileSize : 0;
    if (attrMsg) {
      GetAttrFromMsg(*attrMsg, &i->fattr_);
      if (touch) i->lastTouched_ = Now();
    } else if (fattr) {
      CopyFileAttr(*fattr, &i->fattr_);
      if (touch) i->lastTouched_ = Now();
    }
    if (i->fattr_.fileSize < keptSize) i->fattr_.fileSize = keptSize;
  }
  if (getRef)
    i->ref_ = i->ref_ + 1;
  else if (i->ref_ == 0)
    LruPushTail(i);
  return i;
}

void InodeTab::RaiseFileSize(Inode *i, uint64_t end) {
  std::lock_guard<std::mutex> g(itabMtx_);
  if (i->fattr_.fileSize < end) i->fattr_.fileSize = end;
}

void InodeTab::StoreWriteAttrs(Inode *i, const AttrMsg &attr) {
  AttrMsg a(attr);
  // The attributes are the written fid's, not the whole file's.
  a.clear_size();
  a.clear_nblocks();
  a.clear_type();
  std::lock_guard<std::mutex> g(itabMtx_);
  // Replies may arrive out of order, so the modification time only moves forward.
  if (a.has_mtime() && TimeMs(a.mtime()) < i->fattr_.mtime) a.clear_mtime();
  GetAttrFromMsg(a, &i->fattr_);
  i->lastTouched_ = Now();
}

InodeIoAttrs InodeTab::IoAttrs(Inode *i) {
  std::lock_guard<std::mutex> g(itabMtx_);
  InodeIoAttrs a;
  a.mode = i->fattr_.mode;
  a.chunkSize = i->fattr_.chunkSize;
  a.fileSize = i->fattr_.fileSize;
  a.canCompress = i->fattr_.canCompress;
  a.compressorType = i->fattr_.compressorType;
  a.wireSecurityEnabled = i->fattr_.wireSecurityEnabled;
  return a;
}

bool InodeTab::Release(Inode *i) {
  std::lock_guard<std::mutex> g(itabMtx_);
  if (!i || i->ref_ == 0 || i->inlru_) {
    GTRACE_ERROR(kFile, Module::Inode, "release of an inode without references refused");
    return false;
  }
  i->ref_ = i->ref_ - 1;
  if (i->ref_ == 0) {
    // An inode forced out by Invalidate is already unhashed, and its fid may belong to a newer
    // inode by now, so it is not dropped a second time.
    if (i->valid_) DropFromHash(i);
    LruPushHead(i);
  }
  return true;
}

void InodeTab::FinishBufferedWrites(QuorClient *client) {
  std::vector<Inode *> busy;
  {
    std::lock_guard<std::mutex> g(itabMtx_);
    // Released and forced-out inodes too: a reference may go before its
    // file's buffers are finished.
    for (Inode *i = allInodes_; i; i = i->allNext_)
      if (i->wbufCount_.load() != 0) busy.push_back(i);
  }
  // The sends take itabMtx_ for the reply's attributes.
  for (Inode *i : busy) {
    // The arguments ask for everything to be sent and waited for. The list's pointers stay usable
    // without the mutex, since inodes are deleted only in the table's destructor. No caller is
    // left to receive an error, so it is logged.
    int rc = i->FlushBuffers(client, 0, true);
    if (rc != 0)
      GTRACE_ERROR(kFile, Module::Inode, "buffered writes of %s lost when the client was destroyed, error %lld",
                   i->fattr_.name, int64_t(rc));
  }
}

void InodeTab::Invalidate(const FidMsg &fid, bool force) {
  std::lock_guard<std::mutex> g(itabMtx_);
  Inode *i = Find(fid);
  if (!i || !(force || i->ref_ == 0)) return;
  DropFromHash(i);
  LruPop(i);
  // With references left, the inode stays off the list until the last Release puts it there.
  if (i->ref_ == 0) LruPushHead(i);
}

bool InodeTab::FillFattrFromInodeCache(const FidMsg &fid, QuorClntFileAttr *fattr) {
  std::lock_guard<std::mutex> g(itabMtx_);
  Inode *i = Find(fid);
  if (!i) return false;
  // Only unreferenced inodes grow stale; an open one is served at any age. Example: attributes
  // touched at second 100 are still given at 102 and dropped at 103.
  if (i->ref_ == 0 && i->lastTouched_ + kFreshSeconds < Now()) {
    DropFromHash(i);
    LruPop(i);
    LruPushHead(i);
    return false;
  }
  if (fattr) CopyFileAttr(i->fattr_, fattr);
  return true;
}

// Counts the inodes ever made, free ones included, so the number does not go down.
int32_t InodeTab::numInodes() {
  std::lock_guard<std::mutex> g(itabMtx_);
  return numInodes_;
}

int InodeTab::RefCount(const FidMsg &fid) {
  std::lock_guard<std::mutex> g(itabMtx_);
  Inode *i = Find(fid);
  return i ? int(i->ref_) : -1;
}

}  // namespace fs
}  // namespace quor
