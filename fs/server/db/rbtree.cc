// Red-black tree with parent links: search, insertion, removal, stepping.
#include "fs/server/db/rbtree.h"

#include <new>

namespace quor {
namespace fs {

namespace {
constexpr int kRed = 1;
constexpr int kBlack = 0;

// A missing child counts as black, which lets the fix-ups test uncles and nephews without null
// checks.
inline bool IsRed(const RBNode *n) { return n != nullptr && n->entry.rbe_color == kRed; }
}  // namespace

// AllocateRBNode adds kNodeSize to memUsage for a node and Remove takes it off, so the constant
// must match the real size.
static_assert(sizeof(RBNode) == RBTree::kNodeSize, "node size is part of the memory accounting");

RBTree::~RBTree() {
  if (arena_ != nullptr) return;  // the arena frees nodes and keys
  // Post-order walk without recursion, freeing leaves upwards.
  RBNode *n = head_.rbh_root;
  while (n != nullptr) {
    if (n->entry.rbe_left != nullptr) {
      n = n->entry.rbe_left;
    } else if (n->entry.rbe_right != nullptr) {
      n = n->entry.rbe_right;
    } else {
      RBNode *parent = n->entry.rbe_parent;
      // Clearing the parent's link lets the walk end: the parent next descends to its other child
      // or, having none, is freed itself.
      if (parent != nullptr) {
        if (parent->entry.rbe_left == n) {
          parent->entry.rbe_left = nullptr;
        } else {
          parent->entry.rbe_right = nullptr;
        }
      }
      FreeNode(n);
      n = parent;
    }
  }
  head_.rbh_root = nullptr;
}

// Copies the key, so the caller's bytes need not outlive the call. Key and node come from the same
// source, arena or heap, as FreeNode and the destructor expect. The node is not linked yet.
RBNode *RBTree::AllocateRBNode(const StringRef &key, void *value) {
  RBNode *n;
  StringRef copy;
  if (arena_ != nullptr) {
    copy.CopyMem(key, arena_);
    n = new (arena_->AllocateAligned(sizeof(RBNode))) RBNode();
  } else {
    copy.CopyMem(key, nullptr);
    n = new RBNode();
  }
  n->key = copy;
  n->value = value;
  memUsage += key.size() + kNodeSize;
  return n;
}

void RBTree::FreeNode(RBNode *n) {
  if (arena_ != nullptr) return;
  n->key.FreeHeapCopy();
  delete n;
}

RBNode *RBTree::FindNode(const StringRef &key) const {
  RBNode *n = head_.rbh_root;
  while (n != nullptr) {
    int c = key.Compare(n->key);
    if (c < 0) {
      n = n->entry.rbe_left;
    } else if (c > 0) {
      n = n->entry.rbe_right;
    } else {
      return n;
    }
  }
  return nullptr;
}

// Finds the smallest key not below the given one. Each left turn records a candidate, and later
// ones are closer: among 10, 20 and 30, a search for 15 gives 20.
RBNode *RBTree::CeilNode(const StringRef &key) const {
  RBNode *n = head_.rbh_root;
  RBNode *candidate = nullptr;
  while (n != nullptr) {
    int c = key.Compare(n->key);
    if (c < 0) {
      candidate = n;
      n = n->entry.rbe_left;
    } else if (c > 0) {
      n = n->entry.rbe_right;
    } else {
      return n;
    }
  }
  return candidate;
}

// Finds the greatest key not above the given one, recording a candidate at each right turn: among
// 10, 20 and 30, a search for 25 gives 20. Below the least key the result is null.
RBNode *RBTree::FloorNode(const StringRef &key) const {
  RBNode *n = head_.rbh_root;
  RBNode *candidate = nullptr;
  while (n != nullptr) {
    int c = key.Compare(n->key);
    if (c > 0) {
      candidate = n;
      n = n->entry.rbe_right;
    } else if (c < 0) {
      n = n->entry.rbe_left;
    } else {
      return n;
    }
  }
  return candidate;
}

RBNode *RBTree::MinNode() const {
  RBNode *n = head_.rbh_root;
  while (n != nullptr && n->entry.rbe_left != nullptr) n = n->entry.rbe_left;
  return n;
}

RBNode *RBTree::MaxNode() const {
  RBNode *n = head_.rbh_root;
  while (n != nullptr && n->entry.rbe_right != nullptr) n = n->entry.rbe_right;
  return n;
}

// The in-order successor is the leftmost node of the right subtree, if there is one.
RBNode *RBTree::NextNode(RBNode *n) {
  if (n->entry.rbe_right != nullptr) {
    n = n->entry.rbe_right;
    while (n->entry.rbe_left != nullptr) n = n->entry.rbe_left;
    return n;
  }
  RBNode *parent = n->entry.rbe_parent;
  // Otherwise climb while coming from a right child; the first ancestor reached from its left side
  // is next, and null means n was the last.
  while (parent != nullptr && n == parent->entry.rbe_right) {
    n = parent;
    parent = parent->entry.rbe_parent;
  }
  return parent;
}

// Mirror of NextNode: the rightmost node of the left subtree, or the first ancestor reached from
// its right side.
RBNode *RBTree::PrevNode(RBNode *n) {
  if (n->entry.rbe_left != nullptr) {
    n = n->entry.rbe_left;
    while (n->entry.rbe_right != nullptr) n = n->entry.rbe_right;
    return n;
  }
  RBNode *parent = n->entry.rbe_parent;
  while (parent != nullptr && n == parent->entry.rbe_left) {
    n = parent;
    parent = parent->entry.rbe_parent;
  }
  return parent;
}

// Lifts x's right child, which must not be null, into x's place and makes x its left child. Key
// order is kept; colours are left to the caller.
void RBTree::RotateLeft(RBNode *x) {
  RBNode *y = x->entry.rbe_right;
  x->entry.rbe_right = y->entry.rbe_left;
  if (y->entry.rbe_left != nullptr) y->entry.rbe_left->entry.rbe_parent = x;
  y->entry.rbe_parent = x->entry.rbe_parent;
  if (x->entry.rbe_parent == nullptr) {
    head_.rbh_root = y;
  } else if (x == x->entry.rbe_parent->entry.rbe_left) {
    x->entry.rbe_parent->entry.rbe_left = y;
  } else {
    x->entry.rbe_parent->entry.rbe_right = y;
  }
  y->entry.rbe_left = x;
  x->entry.rbe_parent = y;
}

// Mirror of RotateLeft; x's left child must not be null.
void RBTree::RotateRight(RBNode *x) {
  RBNode *y = x->entry.rbe_left;
  x->entry.rbe_left = y->entry.rbe_right;
  if (y->entry.rbe_right != nullptr) y->entry.rbe_right->entry.rbe_parent = x;
  y->entry.rbe_parent = x->entry.rbe_parent;
  if (x->entry.rbe_parent == nullptr) {
    head_.rbh_root = y;
  } else if (x == x->entry.rbe_parent->entry.rbe_right) {
    x->entry.rbe_parent->entry.rbe_right = y;
  } else {
    x->entry.rbe_parent->entry.rbe_left = y;
  }
  y->entry.rbe_right = x;
  x->entry.rbe_parent = y;
}

// Returns the node with an equal key, or null with *parent and *cmp telling where a new node
// belongs. In an empty tree *parent is null and *cmp is 0.
RBNode *RBTree::InsertPosition(const StringRef &key, RBNode **parent, int *cmp) const {
  RBNode *n = head_.rbh_root;
  *parent = nullptr;
  *cmp = 0;
  while (n != nullptr) {
    *parent = n;
    *cmp = key.Compare(n->key);
    if (*cmp < 0) {
      n = n->entry.rbe_left;
    } else if (*cmp > 0) {
      n = n->entry.rbe_right;
    } else {
      return n;
    }
  }
  return nullptr;
}

// Takes parent and cmp from InsertPosition, so the tree must not change between the two calls.
void RBTree::LinkAndBalance(RBNode *n, RBNode *parent, int cmp) {
  n->entry.rbe_parent = parent;
  n->entry.rbe_left = n->entry.rbe_right = nullptr;
  // A red node leaves the number of blacks on every path unchanged; only a red parent then needs
  // repair.
  n->entry.rbe_color = kRed;
  if (parent == nullptr) {
    head_.rbh_root = n;
  } else if (cmp < 0) {
    parent->entry.rbe_left = n;
  } else {
    parent->entry.rbe_right = n;
  }
  InsertFixup(n);
  count_++;
}

// Links a node made by the caller. If the key is present, that node is returned and n stays
// unlinked with the caller; memUsage is not touched here.
RBNode *RBTree::InsertNode(RBNode *n) {
  RBNode *parent;
  int cmp;
  RBNode *existing = InsertPosition(n->key, &parent, &cmp);
  if (existing != nullptr) return existing;
  LinkAndBalance(n, parent, cmp);
  return nullptr;
}

void RBTree::InsertFixup(RBNode *n) {
  RBNode *parent;
  while ((parent = n->entry.rbe_parent) != nullptr && IsRed(parent)) {
    // The root is black between operations, so a red parent is not the root and the grandparent
    // exists.
    RBNode *gparent = parent->entry.rbe_parent;
    if (parent == gparent->entry.rbe_left) {
      RBNode *uncle = gparent->entry.rbe_right;
      // With a red uncle, recolouring is enough here, but the grandparent turns red and may clash
      // with its own parent, so the loop goes on from there.
      if (IsRed(uncle)) {
        uncle->entry.rbe_color = kBlack;
        parent->entry.rbe_color = kBlack;
        gparent->entry.rbe_color = kRed;
        n = gparent;
        continue;
      }
      // An inner child is first rotated to the outside; swapping the names keeps parent as the
      // upper of the two.
      if (parent->entry.rbe_right == n) {
        RotateLeft(parent);
        RBNode *tmp = parent;
        parent = n;
        n = tmp;
      }
      parent->entry.rbe_color = kBlack;
      gparent->entry.rbe_color = kRed;
      RotateRight(gparent);
    } else {
      RBNode *uncle = gparent->entry.rbe_left;
      if (IsRed(uncle)) {
        uncle->entry.rbe_color = kBlack;
        parent->entry.rbe_color = kBlack;
        gparent->entry.rbe_color = kRed;
        n = gparent;
        continue;
      }
      if (parent->entry.rbe_left == n) {
        RotateRight(parent);
        RBNode *tmp = parent;
        parent = n;
        n = tmp;
      }
      // Inserting 1, 2, 3 ends here: 2 turns black, 1 turns red, and the rotation makes 2 the
      // root. The parent is now black, so the loop stops.
      parent->entry.rbe_color = kBlack;
      gparent->entry.rbe_color = kRed;
      RotateLeft(gparent);
    }
  }
  // The loop can leave the root red, after a first insertion or after recolouring up to the top.
  head_.rbh_root->entry.rbe_color = kBlack;
}

// Unlinks elm and rebalances, but frees nothing and leaves memUsage to the caller.
void RBTree::RemoveNode(RBNode *elm) {
  RBNode *child;
  RBNode *parent;
  int color;
  if (elm->entry.rbe_left == nullptr) {
    child = elm->entry.rbe_right;
  } else if (elm->entry.rbe_right == nullptr) {
    child = elm->entry.rbe_left;
  } else {
    // Two children: the in-order successor takes the node's place.
    RBNode *old = elm;
    elm = elm->entry.rbe_right;
    while (elm->entry.rbe_left != nullptr) elm = elm->entry.rbe_left;
    // The successor has no left child, so at most its right child needs a new parent.
    child = elm->entry.rbe_right;
    parent = elm->entry.rbe_parent;
    // The successor takes over the removed node's colour below, so the colour lost to the tree is
    // the one it has now.
    color = elm->entry.rbe_color;
    if (child != nullptr) child->entry.rbe_parent = parent;
    if (parent != nullptr) {
      if (parent->entry.rbe_left == elm) {
        parent->entry.rbe_left = child;
      } else {
        parent->entry.rbe_right = child;
      }
    } else {
      head_.rbh_root = child;
    }
    // If the successor was old's own right child, parent still names old, which is leaving the
    // tree; the successor itself is then the child's parent.
    if (elm->entry.rbe_parent == old) parent = elm;
    // Moves links and colour but not key or value, so pointers to the successor node and its value
    // slot stay good.
    elm->entry = old->entry;
    if (old->entry.rbe_parent != nullptr) {
      if (old->entry.rbe_parent->entry.rbe_left == old) {
        old->entry.rbe_parent->entry.rbe_left = elm;
      } else {
        old->entry.rbe_parent->entry.rbe_right = elm;
      }
    } else {
      head_.rbh_root = elm;
    }
    old->entry.rbe_left->entry.rbe_parent = elm;
    // The right link is null when the successor was old's right child and had no child of its own.
    if (old->entry.rbe_right != nullptr) old->entry.rbe_right->entry.rbe_parent = elm;
    if (color == kBlack) RemoveFixup(child, parent);
    count_--;
    return;
  }
  parent = elm->entry.rbe_parent;
  color = elm->entry.rbe_color;
  if (child != nullptr) child->entry.rbe_parent = parent;
  if (parent != nullptr) {
    if (parent->entry.rbe_left == elm) {
      parent->entry.rbe_left = child;
    } else {
      parent->entry.rbe_right = child;
    }
  } else {
    head_.rbh_root = child;
  }
  // Losing a red node changes no black count, so only a black one calls for repair.
  if (color == kBlack) RemoveFixup(child, parent);
  count_--;
}

// Paths through elm are one black short on entry. The parent is passed separately because elm may
// be null and then has no parent link to follow.
void RBTree::RemoveFixup(RBNode *elm, RBNode *parent) {
  while (!IsRed(elm) && elm != head_.rbh_root) {
    if (parent->entry.rbe_left == elm) {
      RBNode *tmp = parent->entry.rbe_right;
      // A red sibling is rotated above the parent, which gives elm a black sibling for the cases
      // below.
      if (IsRed(tmp)) {
        tmp->entry.rbe_color = kBlack;
        parent->entry.rbe_color = kRed;
        RotateLeft(parent);
        tmp = parent->entry.rbe_right;
      }
      // With two black nephews the sibling turns red, so both sides are equally short and the
      // shortage moves up to the parent.
      if (!IsRed(tmp->entry.rbe_left) && !IsRed(tmp->entry.rbe_right)) {
        tmp->entry.rbe_color = kRed;
        elm = parent;
        parent = elm->entry.rbe_parent;
      } else {
        // If only the near nephew is red, a rotation at the sibling puts a red node on the far
        // side, as the last step needs.
        if (!IsRed(tmp->entry.rbe_right)) {
          tmp->entry.rbe_left->entry.rbe_color = kBlack;
          tmp->entry.rbe_color = kRed;
          RotateRight(tmp);
          tmp = parent->entry.rbe_right;
        }
        // The sibling takes the parent's colour and place, while the parent and far nephew turn
        // black; this restores the missing black and ends the repair.
        tmp->entry.rbe_color = parent->entry.rbe_color;
        parent->entry.rbe_color = kBlack;
        if (tmp->entry.rbe_right != nullptr) tmp->entry.rbe_right->entry.rbe_color = kBlack;
        RotateLeft(parent);
        elm = head_.rbh_root;
        break;
      }
    } else {
      // Mirror of the branch above, with left and right exchanged.
      RBNode *tmp = parent->entry.rbe_left;
      if (IsRed(tmp)) {
        tmp->entry.rbe_color = kBlack;
        parent->entry.rbe_color = kRed;
        RotateRight(parent);
        tmp = parent->entry.rbe_left;
      }
      if (!IsRed(tmp->entry.rbe_left) && !IsRed(tmp->entry.rbe_right)) {
        tmp->entry.rbe_color = kRed;
        elm = parent;
        parent = elm->entry.rbe_parent;
      } else {
        if (!IsRed(tmp->entry.rbe_left)) {
          tmp->entry.rbe_right->entry.rbe_color = kBlack;
          tmp->entry.rbe_color = kRed;
          RotateLeft(tmp);
          tmp = parent->entry.rbe_left;
        }
        tmp->entry.rbe_color = parent->entry.rbe_color;
        parent->entry.rbe_color = kBlack;
        if (tmp->entry.rbe_left != nullptr) tmp->entry.rbe_left->entry.rbe_color = kBlack;
        RotateRight(parent);
        elm = head_.rbh_root;
        break;
      }
    }
  }
  // A red elm makes up the missing black by turning black; elm is null when the last node was
  // removed.
  if (elm != nullptr) elm->entry.rbe_color = kBlack;
}

void *RBTree::Get(const StringRef &key) {
  RBNode *n = FindNode(key);
  return n != nullptr ? n->value : nullptr;
}

// Replaces *key with the key found, or leaves it alone when there is none. A stored null value
// also returns null.
void *RBTree::NGet(StringRef *key) {
  RBNode *n = CeilNode(*key);
  if (n == nullptr) return nullptr;
  *key = n->key;
  return n->value;
}

void *RBTree::PGet(StringRef *key) {
  RBNode *n = FloorNode(*key);
  if (n == nullptr) return nullptr;
  *key = n->key;
  return n->value;
}

// A new slot holds null until the caller fills it. The address stays good until this key is
// removed, since removing others relinks nodes without moving values.
void **RBTree::GetOrInsert(const StringRef &key) {
  RBNode *parent;
  int cmp;
  RBNode *n = InsertPosition(key, &parent, &cmp);
  if (n == nullptr) {
    n = AllocateRBNode(key, nullptr);
    LinkAndBalance(n, parent, cmp);
  }
  return &n->value;
}

StringRef RBTree::Min() {
  RBNode *n = MinNode();
  return n != nullptr ? n->key : StringRef();
}

void RBTree::Put(const StringRef &key, void *value) {
  RBNode *parent;
  int cmp;
  // A present key keeps its value; no node is made and nothing is counted.
  if (InsertPosition(key, &parent, &cmp) != nullptr) return;
  LinkAndBalance(AllocateRBNode(key, value), parent, cmp);
}

// The key may be the node's own, as when RangeMap passes n->key, so it must not be read after
// FreeNode.
void RBTree::Remove(const StringRef &key) {
  RBNode *n = FindNode(key);
  if (n == nullptr) return;
  RemoveNode(n);
  // Arena nodes are only unlinked: their memory stays with the arena and their bytes stay counted
  // in memUsage.
  if (arena_ == nullptr) {
    memUsage -= n->key.size() + kNodeSize;
    FreeNode(n);
  }
}

// ---- iterator ------------------------------------------------------------------

void RBTree::RBTreeIterator::TreeAssign(RBTree *tree) {
  tree_ = tree;
  head_ = tree != nullptr ? static_cast<RBType *>(tree->Head()) : nullptr;
  // The iterator has no position until one of the seek calls sets it.
  treenode_ = nullptr;
}

void RBTree::RBTreeIterator::Seek(const StringRef &key) {
  treenode_ = tree_ != nullptr ? tree_->FindNode(key) : nullptr;
}

void RBTree::RBTreeIterator::NSeek(const StringRef &key) {
  treenode_ = tree_ != nullptr ? tree_->CeilNode(key) : nullptr;
}

void RBTree::RBTreeIterator::MinSeek() { treenode_ = tree_ != nullptr ? tree_->MinNode() : nullptr; }

void RBTree::RBTreeIterator::MaxSeek() { treenode_ = tree_ != nullptr ? tree_->MaxNode() : nullptr; }

// The current node must still be in the tree, because its links lead to the next. Past the end the
// position stays null, and further calls do not wrap round.
void *RBTree::RBTreeIterator::Next() {
  if (treenode_ == nullptr) return nullptr;
  treenode_ = NextNode(treenode_);
  return treenode_ != nullptr ? treenode_->value : nullptr;
}

void *RBTree::RBTreeIterator::Prev() {
  if (treenode_ == nullptr) return nullptr;
  treenode_ = PrevNode(treenode_);
  return treenode_ != nullptr ? treenode_->value : nullptr;
}

}  // namespace fs
}  // namespace quor
