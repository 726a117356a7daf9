// RBTree against std::map on random operations, the red-black invariants,
// the memory accounting and the edge cases of the key order.
#include "fs/server/db/rbtree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quor {
namespace fs {
namespace {

StringRef S(const std::string &s) { return StringRef(s.data(), s.size()); }
void *V(intptr_t v) { return reinterpret_cast<void *>(v); }
intptr_t I(void *p) { return reinterpret_cast<intptr_t>(p); }

// Checks links, order and colours below `n`; returns the black height, or -1.
int CheckSubtree(const RBNode *n, const RBNode *parent, std::string *why) {
  if (n == nullptr) return 1;
  if (n->entry.rbe_parent != parent) {
    *why = "bad parent link";
    return -1;
  }
  if (n->entry.rbe_color == 1) {
    for (const RBNode *c : {n->entry.rbe_left, n->entry.rbe_right}) {
      if (c != nullptr && c->entry.rbe_color == 1) {
        *why = "red node with red child";
        return -1;
      }
    }
  }
  if (n->entry.rbe_left != nullptr && !(n->entry.rbe_left->key < n->key)) {
    *why = "left child not smaller";
    return -1;
  }
  if (n->entry.rbe_right != nullptr && !(n->key < n->entry.rbe_right->key)) {
    *why = "right child not larger";
    return -1;
  }
  int l = CheckSubtree(n->entry.rbe_left, n, why);
  int r = CheckSubtree(n->entry.rbe_right, n, why);
  if (l < 0 || r < 0) return -1;
  if (l != r) {
    *why = "black heights differ";
    return -1;
  }
  return l + (n->entry.rbe_color == 0 ? 1 : 0);
}

::testing::AssertionResult ValidTree(RBTree &t) {
  const RBNode *root = static_cast<RBType *>(t.Head())->rbh_root;
  if (root != nullptr && root->entry.rbe_color != 0) return ::testing::AssertionFailure() << "red root";
  std::string why;
  if (CheckSubtree(root, nullptr, &why) < 0) return ::testing::AssertionFailure() << why;
  return ::testing::AssertionSuccess();
}

// Keys from a small alphabet (with 0x00 and 0xFF) and lengths 0..3, so that
// random operations hit present keys, prefixes and the empty key often.
std::string RandomKey(std::mt19937 &rng) {
  static const char alphabet[] = {'\0', 'a', 'b', '\x7f', '\xff'};
  int len = static_cast<int>(rng() % 4);
  std::string k;
  for (int i = 0; i < len; i++) k.push_back(alphabet[rng() % sizeof(alphabet)]);
  return k;
}

// std::string compares chars through char_traits<char>, which is unsigned
// comparison (memcmp), the same order as StringRef.
using Model = std::map<std::string, intptr_t>;

void RandomOps(RBTree &tree, bool arenaBacked, uint32_t seed) {
  std::mt19937 rng(seed);
  Model model;
  size_t expectMem = 0;
  for (int step = 0; step < 6000; step++) {
    std::string k = RandomKey(rng);
    int op = static_cast<int>(rng() % 9);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    switch (op) {
      case 0:
      case 1: {  // Put keeps the first value
        intptr_t v = step + 1;
        bool fresh = model.count(k) == 0;
        tree.Put(S(k), V(v));
        if (fresh) {
          model[k] = v;
          expectMem += k.size() + RBTree::kNodeSize;
        }
        break;
      }
      case 2: {  // GetOrInsert
        void **slot = tree.GetOrInsert(S(k));
        ASSERT_NE(nullptr, slot);
        auto it = model.find(k);
        if (it == model.end()) {
          EXPECT_EQ(nullptr, *slot);
          *slot = V(-(step + 1));
          model[k] = -(step + 1);
          expectMem += k.size() + RBTree::kNodeSize;
        } else {
          EXPECT_EQ(it->second, I(*slot));
        }
        break;
      }
      case 3:
      case 4: {  // Remove
        bool present = model.erase(k) > 0;
        tree.Remove(S(k));
        if (present && !arenaBacked) expectMem -= k.size() + RBTree::kNodeSize;
        break;
      }
      case 5: {  // Get
        auto it = model.find(k);
        EXPECT_EQ(it == model.end() ? 0 : it->second, I(tree.Get(S(k))));
        break;
      }
      case 6: {  // NGet: smallest key not below
        StringRef key = S(k);
        void *v = tree.NGet(&key);
        auto it = model.lower_bound(k);
        if (it == model.end()) {
          EXPECT_EQ(nullptr, v);
          EXPECT_EQ(k, key.ToString());
        } else {
          EXPECT_EQ(it->second, I(v));
          EXPECT_EQ(it->first, key.ToString());
        }
        break;
      }
      case 7: {  // PGet: largest key not above
        StringRef key = S(k);
        void *v = tree.PGet(&key);
        auto it = model.upper_bound(k);
        if (it == model.begin()) {
          EXPECT_EQ(nullptr, v);
          EXPECT_EQ(k, key.ToString());
        } else {
          --it;
          EXPECT_EQ(it->second, I(v));
          EXPECT_EQ(it->first, key.ToString());
        }
        break;
      }
      case 8: {  // iterator from NSeek forwards, from Seek backwards
        RBTree::RBTreeIterator iter(&tree);
        EXPECT_FALSE(iter.IsValid());
        iter.NSeek(S(k));
        auto it = model.lower_bound(k);
        for (int n = 0; n < 5 && it != model.end(); n++, ++it) {
          ASSERT_TRUE(iter.IsValid());
          EXPECT_EQ(it->first, iter.Key().ToString());
          EXPECT_EQ(it->second, I(iter.Value()));
          void *next = iter.Next();
          auto after = std::next(it);
          EXPECT_EQ(after == model.end() ? 0 : after->second, I(next));
        }
        if (it == model.end()) {
          EXPECT_FALSE(iter.IsValid());
        }
        iter.Seek(S(k));
        EXPECT_EQ(model.count(k) == 1, iter.IsValid());
        if (iter.IsValid()) {
          void *prev = iter.Prev();
          auto at = model.find(k);
          EXPECT_EQ(at == model.begin() ? 0 : std::prev(at)->second, I(prev));
        }
        break;
      }
    }
    ASSERT_EQ(model.size(), tree.Size());
    ASSERT_EQ(expectMem, tree.MemUsage());
    if (step % 97 == 0) {
      ASSERT_TRUE(ValidTree(tree));
      EXPECT_EQ(model.empty() ? std::string() : model.begin()->first, tree.Min().ToString());
    }
  }
  ASSERT_TRUE(ValidTree(tree));
  // A full walk both ways matches the model.
  RBTree::RBTreeIterator iter(&tree);
  iter.MinSeek();
  for (auto &kv : model) {
    ASSERT_TRUE(iter.IsValid());
    EXPECT_EQ(kv.first, iter.Key().ToString());
    iter.Next();
  }
  EXPECT_FALSE(iter.IsValid());
  iter.MaxSeek();
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    ASSERT_TRUE(iter.IsValid());
    EXPECT_EQ(it->first, iter.Key().ToString());
    iter.Prev();
  }
  EXPECT_FALSE(iter.IsValid());
}

TEST(RBTree, MatchesStdMapOnRandomOperations) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    {
      RBTree heap;  // removals free nodes; the destructor frees the rest
      RandomOps(heap, false, seed);
    }
    Arena arena;
    RBTree inArena(&arena);
    RandomOps(inArena, true, seed);
    EXPECT_GT(arena.MemoryUsage(), 0u);
  }
}

// Ascending and descending inserts force every rotation case; removing in
// another order exercises the removal repairs.
TEST(RBTree, StaysBalancedOnSortedInserts) {
  RBTree tree;
  const int n = 1000;
  std::vector<std::string> keys;
  for (int i = 0; i < n; i++) {
    char buf[8];
    snprintf(buf, sizeof(buf), "%04d", i);
    keys.push_back(buf);
  }
  for (int i = 0; i < n; i++) tree.Put(S(keys[static_cast<size_t>(i)]), V(i + 1));
  for (int i = n - 1; i >= 0; i -= 2) tree.Remove(S(keys[static_cast<size_t>(i)]));
  ASSERT_TRUE(ValidTree(tree));
  EXPECT_EQ(size_t(n / 2), tree.Size());
  // Black height bounds the depth: at most 2 log2(n + 1).
  int depth = 0;
  for (const RBNode *p = static_cast<RBType *>(tree.Head())->rbh_root; p; p = p->entry.rbe_left) depth++;
  EXPECT_LE(depth, 20);
}

TEST(RBTree, EdgeCases) {
  RBTree tree;
  EXPECT_EQ(0u, tree.Min().size());  // empty tree: empty key
  tree.Remove(S("absent"));          // nothing changes
  EXPECT_EQ(0u, tree.MemUsage());

  const std::string keys[] = {"a", std::string("a\0", 2), "b", "\x7f", "\xff", ""};
  for (size_t i = 0; i < 6; i++) tree.Put(S(keys[i]), V(intptr_t(i) + 1));
  // Order: "" < "a" < "a\0" < "b" < 0x7f < 0xff.
  const std::string order[] = {"", "a", std::string("a\0", 2), "b", "\x7f", "\xff"};
  RBTree::RBTreeIterator it(&tree);
  it.MinSeek();
  for (const std::string &k : order) {
    ASSERT_TRUE(it.IsValid());
    EXPECT_EQ(k, it.Key().ToString());
    it.Next();
  }
  EXPECT_FALSE(it.IsValid());
  EXPECT_EQ(nullptr, it.Next());  // stepping an unpositioned iterator is harmless
  EXPECT_EQ(0u, it.Key().size());

  struct Case {
    const char *what;
    bool ceiling;
    std::string key;
    intptr_t value;
    std::string found;
  };
  const Case cases[] = {
      {"NGet of a stored key gives it", true, "b", 3, "b"},
      {"NGet between keys", true, std::string("a\0\0", 3), 3, "b"},
      {"NGet above all keys: null, key unchanged", true, "\xff\xff", 0, "\xff\xff"},
      {"PGet below all keys except the empty one", false, std::string("\0", 1), 6, ""},
      {"PGet of a stored key gives it", false, "\x7f", 4, "\x7f"},
      {"PGet between keys", false, "az", 2, std::string("a\0", 2)},
  };
  for (const Case &c : cases) {
    StringRef k = S(c.key);
    void *v = c.ceiling ? tree.NGet(&k) : tree.PGet(&k);
    EXPECT_EQ(c.value, I(v)) << c.what;
    EXPECT_EQ(c.found, k.ToString()) << c.what;
  }
  tree.Remove(S(""));
  StringRef low("\0", 1);
  EXPECT_EQ(nullptr, tree.PGet(&low));  // below all keys
  EXPECT_EQ(std::string("\0", 1), low.ToString());
}

// A Put of a present key keeps the first value and counts nothing for it.
TEST(RBTree, PutOfPresentKeyCountsNothing) {
  Arena arena;
  RBTree inArena(&arena);
  RBTree heap;
  for (RBTree *t : {&inArena, &heap}) {
    t->Put(S("key"), V(1));
    size_t mem = t->MemUsage();
    size_t arenaBytes = arena.MemoryUsage();
    size_t left = arena.BytesLeftInBlock();
    EXPECT_EQ(3u + RBTree::kNodeSize, mem);
    t->Put(S("key"), V(2));
    t->GetOrInsert(S("key"));
    EXPECT_EQ(mem, t->MemUsage());
    EXPECT_EQ(1u, t->Size());
    EXPECT_EQ(1, I(t->Get(S("key"))));
    EXPECT_EQ(arenaBytes, arena.MemoryUsage());
    EXPECT_EQ(left, arena.BytesLeftInBlock()) << "no arena memory taken for a present key";
  }
  // Arena trees keep MemUsage on removal; heap trees give it back.
  inArena.Remove(S("key"));
  heap.Remove(S("key"));
  EXPECT_EQ(3u + RBTree::kNodeSize, inArena.MemUsage());
  EXPECT_EQ(0u, heap.MemUsage());
  EXPECT_EQ(0u, inArena.Size());
}

}  // namespace
}  // namespace fs
}  // namespace quor
