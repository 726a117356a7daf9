// Sorted map from byte strings to untyped pointers: a red-black tree with
// parent links behind the abstract GTree interface. Nodes and key copies come
// from an arena (freed with it) or from the heap (freed on removal).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/server/db/arena.h"
#include "fs/server/db/stringref.h"

namespace quor {
namespace fs {

// Abstract sorted map; keys in StringRef order.
class GTree {
 public:
  class GTreeIterator {
   public:
    virtual ~GTreeIterator() = default;
    virtual void Begin(const StringRef &key) = 0;
    virtual void Seek(const StringRef &key) = 0;
    virtual void NSeek(const StringRef &key) = 0;
    virtual void MinSeek() = 0;
    virtual void MaxSeek() = 0;
    virtual void *Next() = 0;
    virtual void *Prev() = 0;
    virtual StringRef Key() = 0;
    virtual void *Value() = 0;
    virtual bool IsValid() = 0;
  };

  virtual ~GTree() = default;
  virtual void *Head() = 0;
  virtual void *Get(const StringRef &key) = 0;
  virtual void *NGet(StringRef *key) = 0;
  virtual void *PGet(StringRef *key) = 0;
  virtual void **GetOrInsert(const StringRef &key) = 0;
  virtual StringRef Min() = 0;
  virtual void Put(const StringRef &key, void *value) = 0;
  virtual void Remove(const StringRef &key) = 0;
};

// One tree node (56 bytes): links and colour, the owned key copy, the value.
struct RBNode {
  struct {
    RBNode *rbe_left;
    RBNode *rbe_right;
    RBNode *rbe_parent;
    int rbe_color;  // red 1, black 0
  } entry;
  StringRef key;
  void *value;
};

// The root holder that iterators attach to.
struct RBType {
  RBNode *rbh_root = nullptr;
};

// Ownership: the tree owns its nodes and key copies (in `arena_` when given,
// which must outlive the tree); values are the caller's. Threading: none;
// one thread at a time. Failure: allocation failure follows the process's.
class RBTree : public GTree {
 public:
  static constexpr size_t kNodeSize = 56;

  explicit RBTree(Arena *arena = nullptr) : arena_(arena) {}
  // A heap tree frees its remaining nodes; an arena tree leaves them to the
  // arena.
  ~RBTree() override;
  RBTree(const RBTree &) = delete;
  RBTree &operator=(const RBTree &) = delete;

  void *Head() override { return &head_; }
  // The value under a key equal to `key`, or null.
  void *Get(const StringRef &key) override;
  // The value of the smallest key not below *key, setting *key to that
  // stored key (the tree's copy); null and *key unchanged when none.
  void *NGet(StringRef *key) override;
  // The value of the largest key not above *key, likewise.
  void *PGet(StringRef *key) override;
  // The address of the value slot of `key`, inserting it with a null value
  // when absent.
  void **GetOrInsert(const StringRef &key) override;
  // The smallest key (the tree's copy); the empty key for an empty tree.
  StringRef Min() override;
  // Inserts a copy of `key` with `value` when no equal key is present; an
  // existing key keeps its value and nothing is counted for it.
  void Put(const StringRef &key, void *value) override;
  // Removes the node of `key` (nothing when absent). A heap tree frees the
  // node and its key copy and lowers MemUsage; an arena tree keeps it.
  void Remove(const StringRef &key) override;

  // Bytes taken: key length + 56 per inserted node.
  size_t MemUsage() const { return memUsage; }
  size_t Size() const { return count_; }
  Arena *GetArena() const { return arena_; }

  class RBTreeIterator : public GTree::GTreeIterator {
   public:
    RBTreeIterator() = default;
    explicit RBTreeIterator(RBTree *tree) { TreeAssign(tree); }
    // Attaches to `tree`; the iterator starts not positioned.
    void TreeAssign(RBTree *tree);

    void Begin(const StringRef &key) override { Seek(key); }
    void Seek(const StringRef &key) override;
    void NSeek(const StringRef &key) override;
    void MinSeek() override;
    void MaxSeek() override;
    // Moves to the next larger (smaller) key and returns its value; at the
    // end the iterator is no longer positioned and null comes back. Require a
    // positioned iterator.
    void *Next() override;
    void *Prev() override;
    // The current key and value; the empty key and null when not positioned.
    StringRef Key() override { return treenode_ != nullptr ? treenode_->key : StringRef(); }
    void *Value() override { return treenode_ != nullptr ? treenode_->value : nullptr; }
    bool IsValid() override { return treenode_ != nullptr; }

   private:
    RBTree *tree_ = nullptr;
    RBNode *treenode_ = nullptr;
    RBType *head_ = nullptr;
  };

  // Tree primitives over raw nodes, shared by the iterator and RangeMap.
  RBNode *FindNode(const StringRef &key) const;
  RBNode *CeilNode(const StringRef &key) const;   // smallest >= key
  RBNode *FloorNode(const StringRef &key) const;  // largest <= key
  RBNode *MinNode() const;
  RBNode *MaxNode() const;
  static RBNode *NextNode(RBNode *n);
  static RBNode *PrevNode(RBNode *n);

 private:
  RBNode *AllocateRBNode(const StringRef &key, void *value);
  void FreeNode(RBNode *n);
  // Links `n` in; returns the existing node with an equal key instead (and
  // leaves the tree unchanged) when there is one.
  RBNode *InsertNode(RBNode *n);
  RBNode *InsertPosition(const StringRef &key, RBNode **parent, int *cmp) const;
  void LinkAndBalance(RBNode *n, RBNode *parent, int cmp);
  void RemoveNode(RBNode *n);
  void RotateLeft(RBNode *n);
  void RotateRight(RBNode *n);
  void InsertFixup(RBNode *n);
  void RemoveFixup(RBNode *n, RBNode *parent);

  size_t memUsage = 0;
  size_t count_ = 0;
  Arena *arena_;
  RBType head_;
};

}  // namespace fs
}  // namespace quor
