// RangeMap<T>: an ordered map from a range's start key to its end key and a
// value, on a heap RBTree keyed by start key. An empty end key means the range
// has no upper bound; the end is exclusive. Ranges are not checked for
// overlap: a lookup considers only the range with the greatest start key not
// above the key.
#pragma once

#include <cerrno>

#include "fs/server/db/rbtree.h"
#include "fs/server/db/stringref.h"

namespace quor {
namespace fs {

// Ownership: the map copies start keys and owns its RangeMapValue records;
// end-key bytes and the values T belong to the caller and must live as long
// as their range is in the map. Threading: none; callers serialise access.
template <typename T>
class RangeMap {
 public:
  struct RangeMapValue {
    StringRef endKey;
    T value;
  };

  RangeMap() : nElem_(0), tree_(nullptr) {}
  // Removes every range (the values and end-key bytes stay with their owners).
  ~RangeMap() {
    RBNode *n;
    while ((n = tree_.MinNode()) != nullptr) {
      RangeMapValue *rec = static_cast<RangeMapValue *>(n->value);
      tree_.Remove(n->key);
      delete rec;
    }
    nElem_ = 0;
  }
  RangeMap(const RangeMap &) = delete;
  RangeMap &operator=(const RangeMap &) = delete;

  // Adds the range [startKey, endKey) with `value`. 0, or EEXIST (17) when a
  // range with an equal start key is present: that range stays as it was and
  // nothing is allocated or counted (remove it first to replace it).
  int Insert(const StringRef &startKey, const StringRef &endKey, const T &value) {
    void **slot = nullptr;
    if (tree_.FindNode(startKey) != nullptr) return EEXIST;
    slot = tree_.GetOrInsert(startKey);
    *slot = new RangeMapValue{endKey, value};
    nElem_++;
    return 0;
  }

  // The address of the value of the range holding `key`, or null.
  T *Lookup(const StringRef &key) {
    RBNode *n = tree_.FloorNode(key);
    if (n == nullptr) return nullptr;
    RangeMapValue *rec = static_cast<RangeMapValue *>(n->value);
    if (rec == nullptr) return nullptr;
    if (!rec->endKey.empty() && key.Compare(rec->endKey) >= 0) return nullptr;
    return &rec->value;
  }

  // Removes the range with the greatest start key not above `startKey` when
  // its end key equals `endKey` byte for byte. 1 when removed, else 0.
  int Remove(const StringRef &startKey, const StringRef &endKey) {
    RBNode *n = tree_.FloorNode(startKey);
    if (n == nullptr) return 0;
    RangeMapValue *rec = static_cast<RangeMapValue *>(n->value);
    if (rec == nullptr || rec->endKey.Compare(endKey) != 0) return 0;
    tree_.Remove(n->key);
    delete rec;
    nElem_--;
    return 1;
  }

  int Size() const { return nElem_; }
  size_t MemUsage() const { return tree_.MemUsage(); }

  // Walks the ranges in start-key order, forwards or (isReverse) backwards.
  // Invalidated by changes to the map other than through the map's Remove of
  // a range other than the current one.
  class Iterator {
   public:
    explicit Iterator(RangeMap *rmap, bool isReverse = false)
        : rmap_(rmap), isReverse_(isReverse), it_(&rmap->tree_) {
      if (isReverse_) {
        it_.MaxSeek();
      } else {
        it_.MinSeek();
      }
    }
    bool IsValid() { return it_.IsValid(); }
    void Next() {
      if (isReverse_) {
        it_.Prev();
      } else {
        it_.Next();
      }
    }
    StringRef StartKey() { return it_.Key(); }
    StringRef EndKey() { return Record()->endKey; }
    T &Value() { return Record()->value; }

   private:
    RangeMapValue *Record() { return static_cast<RangeMapValue *>(it_.Value()); }
    RangeMap *rmap_;
    bool isReverse_;
    RBTree::RBTreeIterator it_;
  };

 private:
  int nElem_;
  RBTree tree_;
};

}  // namespace fs
}  // namespace quor
