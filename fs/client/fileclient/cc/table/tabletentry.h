// TabletEntry: where one tablet of a table lives (its fid and key range),
// with the partition start keys an incremental bulk load cuts it by. The
// record of the tablet cache (tabletcache.h) and of every caller's copy.
#pragma once

#include <cstdint>
#include <cstring>

#include "fs/proto/protowrap.h"
#include "fs/server/db/stringref.h"

namespace quor {
namespace fs {

class TableSide;

// Ownership: the entry owns the bytes of both keys and of every partition
// key. A cached entry belongs to its table's map; a copy handed to a caller
// (Copy) belongs to the caller and is never in a map or list.
// Threading: none of its own. A cached entry is guarded by its table's lock
// (map fields, valid_) and by Inode::gTabletMtx_ (links, lru_, used_).
class TabletEntry {
 public:
  TabletEntry() = default;
  ~TabletEntry() { Reset(); }
  TabletEntry(const TabletEntry &) = delete;
  TabletEntry &operator=(const TabletEntry &) = delete;

  // Frees both keys and the partitions; clears links and flags. The fid stays.
  void Reset() {
    FreeKey(&startKey_);
    FreeKey(&endKey_);
    FreePartitions();
    inode_ = nullptr;
    lru_ = used_ = valid_ = false;
    next_ = prev_ = nullptr;
  }
  // A deep copy of `o` (fid, keys, partitions); flags, links and table stay
  // cleared.
  void Copy(const TabletEntry &o) {
    Reset();
    fid_.CopyFrom(o.fid_);
    startKey_ = Dup(o.startKey_);
    endKey_ = Dup(o.endKey_);
    if (o.partitionStartKeys_) {
      setNumPartitions(o.numPartitions_);
      for (int i = 0; i < o.curIdx_; ++i) partitionStartKeys_[i] = Dup(o.partitionStartKeys_[i]);
      curIdx_ = o.curIdx_;
    }
    hintIdx_ = o.hintIdx_;
  }
  // From a lookup reply's description (absent fields give the defaults).
  void set_fields(const TabletDesc &d) {
    FreeKey(&startKey_);
    FreeKey(&endKey_);
    fid_.CopyFrom(d.fid());
    startKey_ = Dup(StringRef(d.startkey()));
    endKey_ = Dup(StringRef(d.endkey()));
  }
  void setNumPartitions(int n) {
    FreePartitions();
    if (n <= 0) return;
    partitionStartKeys_ = new StringRef[size_t(n)];
    numPartitions_ = n;
  }
  // Ignored once the array set by setNumPartitions is full.
  void addPartitionStartKeys(const StringRef &key) {
    if (!partitionStartKeys_ || curIdx_ >= numPartitions_) return;
    partitionStartKeys_[curIdx_++] = Dup(key);
  }
  const StringRef *getPartitionStartKeys() const { return partitionStartKeys_; }
  int getPartitionStartKeysIdx() const { return curIdx_; }
  bool hasPartitions() const { return partitionStartKeys_ != nullptr; }

  // The end of the partition holding `key`: partition key i where partition
  // i runs [key i-1 (startKey_ for i = 0), key i); the tablet's end key at or
  // above the last partition key; empty without partitions. The search
  // starts at the hint and leaves it at the partition found.
  StringRef getPartnMax(const StringRef &key) {
    if (curIdx_ == 0) return StringRef();
    int i = hintIdx_ < 0 ? 0 : (hintIdx_ >= curIdx_ ? curIdx_ - 1 : hintIdx_);
    if (key.Compare(partitionStartKeys_[i]) < 0) {
      while (i > 0 && key.Compare(partitionStartKeys_[i - 1]) < 0) --i;
    } else {
      while (i < curIdx_ && key.Compare(partitionStartKeys_[i]) >= 0) ++i;
    }
    if (i >= curIdx_) {
      hintIdx_ = curIdx_ - 1;
      return endKey_;
    }
    hintIdx_ = i;
    return partitionStartKeys_[i];
  }

  // Whether `key` lies in [startKey_, endKey_); an empty end has no bound.
  bool Holds(const StringRef &key) const {
    return startKey_.Compare(key) <= 0 && (endKey_.empty() || key.Compare(endKey_) < 0);
  }
  // Same range and fid.
  bool SameAs(const TabletEntry &o) const {
    return startKey_ == o.startKey_ && endKey_ == o.endKey_ && fid_.cid() == o.fid_.cid() &&
           fid_.cinum() == o.fid_.cinum() && fid_.uniq() == o.fid_.uniq();
  }

  FidMsg fid_;
  TabletEntry *next_ = nullptr;
  TabletEntry *prev_ = nullptr;
  StringRef startKey_;
  StringRef endKey_;
  bool valid_ = false;
  bool used_ = false;
  bool lru_ = false;
  TableSide *inode_ = nullptr;
  StringRef *partitionStartKeys_ = nullptr;
  int curIdx_ = 0;
  int hintIdx_ = 0;

 private:
  static StringRef Dup(const StringRef &s) {
    if (s.empty()) return StringRef();
    char *p = new char[s.size()];
    memcpy(p, s.data(), s.size());
    return StringRef(p, s.size());
  }
  static void FreeKey(StringRef *s) {
    delete[] s->data();
    s->Clear();
  }
  void FreePartitions() {
    if (partitionStartKeys_) {
      for (int i = 0; i < curIdx_; ++i) FreeKey(&partitionStartKeys_[i]);
      delete[] partitionStartKeys_;
    }
    partitionStartKeys_ = nullptr;
    numPartitions_ = 0;
    curIdx_ = hintIdx_ = 0;
  }
  int numPartitions_ = 0;
};

}  // namespace fs
}  // namespace quor
