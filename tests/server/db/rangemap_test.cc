// RangeMap lookups, removals and insertions, against a model on random
// operations; the leak of a refused insertion is caught by the sanitizer build.
#include "fs/server/db/rangemap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>

namespace quor {
namespace fs {
namespace {

StringRef S(const std::string &s) { return StringRef(s.data(), s.size()); }

TEST(RangeMap, LookupEdgeCases) {
  const std::string b = "b", d = "d", e = "e", none;
  RangeMap<int> map;
  ASSERT_EQ(0, map.Insert(S(b), S(d), 1));     // [b, d)
  ASSERT_EQ(0, map.Insert(S(d), S(none), 2));  // [d, no bound)
  struct Case {
    std::string key;
    int want;  // 0: no range
  };
  const Case cases[] = {
      {"a", 0}, {"b", 1}, {"c", 1}, {std::string("c\xff\xff", 3), 1},
      {"d", 2}, {"zzz", 2}, {"\xff", 2}, {"", 0},
  };
  for (const Case &c : cases) {
    int *v = map.Lookup(S(c.key));
    EXPECT_EQ(c.want, v != nullptr ? *v : 0) << "key '" << c.key << "'";
  }

  RangeMap<int> only;
  ASSERT_EQ(0, only.Insert(S(b), S(d), 7));
  EXPECT_EQ(nullptr, only.Lookup(S(d)));  // the end is exclusive
  int *v = only.Lookup(S(std::string("b\0", 2)));
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(7, *v);

  // Only the range with the greatest start not above the key counts.
  const std::string a = "a", z = "z", c = "c";
  RangeMap<int> nested;
  ASSERT_EQ(0, nested.Insert(S(a), S(z), 1));
  ASSERT_EQ(0, nested.Insert(S(c), S(d), 2));
  EXPECT_EQ(nullptr, nested.Lookup(S(e)));
  ASSERT_NE(nullptr, nested.Lookup(S(c)));
  EXPECT_EQ(2, *nested.Lookup(S(c)));
}

TEST(RangeMap, RemoveNeedsTheSameEndKey) {
  const std::string b = "b", c = "c", d = "d", e = "e", none;
  RangeMap<int> map;
  ASSERT_EQ(0, map.Insert(S(b), S(d), 1));
  struct Step {
    std::string start, end;
    int removed;
    int sizeAfter;
  };
  const Step steps[] = {
      {"b", "e", 0, 1},  // other end key: kept
      {"a", "d", 0, 1},  // no range starts at or below "a"
      {"c", "d", 1, 0},  // found through the floor of "c": [b, d) goes
      {"c", "d", 0, 0},
  };
  for (const Step &s : steps) {
    EXPECT_EQ(s.removed, map.Remove(S(s.start), S(s.end))) << s.start << " " << s.end;
    EXPECT_EQ(s.sizeAfter, map.Size());
  }
  // Two empty end keys are equal.
  ASSERT_EQ(0, map.Insert(S(d), S(none), 2));
  EXPECT_EQ(0, map.Remove(S(d), S(e)));
  EXPECT_EQ(1, map.Remove(S(d), StringRef()));
  EXPECT_EQ(0, map.Size());
  EXPECT_EQ(0u, map.MemUsage());
}

// Inserting at a start key already present keeps the old range, and neither
// leaks a record nor changes the count.
TEST(RangeMap, InsertOfPresentStartKeyIsRefused) {
  const std::string b = "b", d = "d", x = "x";
  RangeMap<int> map;
  ASSERT_EQ(0, map.Insert(S(b), S(d), 1));
  size_t mem = map.MemUsage();
  EXPECT_EQ(EEXIST, map.Insert(S(b), S(x), 2));
  EXPECT_EQ(1, map.Size());
  EXPECT_EQ(mem, map.MemUsage());
  int *v = map.Lookup(S("c"));
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(1, *v);
  EXPECT_EQ(nullptr, map.Lookup(S("e")));  // still ends at d
  // Replacing takes a removal first.
  EXPECT_EQ(1, map.Remove(S(b), S(d)));
  EXPECT_EQ(0, map.Insert(S(b), S(x), 2));
  EXPECT_EQ(2, *map.Lookup(S("e")));
}

TEST(RangeMap, IteratesInStartKeyOrderBothWays) {
  const std::string k[] = {"m", "c", "x", "a"};
  const std::string ends[] = {"p", "d", "", "b"};
  RangeMap<int> map;
  for (int i = 0; i < 4; i++) ASSERT_EQ(0, map.Insert(S(k[i]), S(ends[i]), i));
  const char *fwd[] = {"a", "c", "m", "x"};
  const int fwdVal[] = {3, 1, 0, 2};
  RangeMap<int>::Iterator it(&map);
  for (int i = 0; i < 4; i++, it.Next()) {
    ASSERT_TRUE(it.IsValid());
    EXPECT_EQ(fwd[i], it.StartKey().ToString());
    EXPECT_EQ(fwdVal[i], it.Value());
  }
  EXPECT_FALSE(it.IsValid());
  RangeMap<int>::Iterator rev(&map, true);
  for (int i = 3; i >= 0; i--, rev.Next()) {
    ASSERT_TRUE(rev.IsValid());
    EXPECT_EQ(fwd[i], rev.StartKey().ToString());
  }
  EXPECT_FALSE(rev.IsValid());
}

// Random inserts, removals and lookups against a std::map model of
// start -> (end, value). The model owns the end-key bytes.
TEST(RangeMap, MatchesModelOnRandomOperations) {
  std::mt19937 rng(7);
  auto key = [&rng]() {
    static const char alphabet[] = {'\0', 'b', 'd', '\xff'};
    std::string k;
    int len = static_cast<int>(rng() % 3);
    for (int i = 0; i < len; i++) k.push_back(alphabet[rng() % sizeof(alphabet)]);
    return k;
  };
  // Node-stable storage for end keys: std::map nodes do not move.
  std::map<std::string, std::pair<std::string, int>> model;
  {
    RangeMap<int> map;
    for (int step = 0; step < 5000; step++) {
      std::string a = key(), b = key();
      int op = static_cast<int>(rng() % 4);
      SCOPED_TRACE("step " + std::to_string(step));
      if (op == 0) {
        bool present = model.count(a) == 1;
        // Insert first, then store the end in the model only when accepted,
        // keeping the end bytes alive as long as the range.
        if (present) {
          std::string tmpEnd = b;
          EXPECT_EQ(EEXIST, map.Insert(S(a), S(tmpEnd), step));
        } else {
          auto &slot = model[a];
          slot = {b, step};
          EXPECT_EQ(0, map.Insert(S(a), S(slot.first), step));
        }
      } else if (op == 1) {
        // Remove(a, b): the floor range of a, when its end equals b.
        auto it = model.upper_bound(a);
        int want = 0;
        if (it != model.begin()) {
          --it;
          if (it->second.first == b) want = 1;
        }
        // Remove from the map before the model frees the end bytes.
        EXPECT_EQ(want, map.Remove(S(a), S(b)));
        if (want == 1) model.erase(it);
      } else if (op == 2) {
        // Remove the exact range that starts at a, when there is one.
        auto it = model.find(a);
        if (it != model.end()) {
          EXPECT_EQ(1, map.Remove(S(a), S(it->second.first)));
          model.erase(it);
        }
      } else {
        auto it = model.upper_bound(a);
        int *v = map.Lookup(S(a));
        const std::pair<std::string, int> *want = nullptr;
        if (it != model.begin()) {
          --it;
          if (it->second.first.empty() || a < it->second.first) want = &it->second;
        }
        if (want == nullptr) {
          EXPECT_EQ(nullptr, v);
        } else {
          ASSERT_NE(nullptr, v);
          EXPECT_EQ(want->second, *v);
        }
      }
      ASSERT_EQ(static_cast<int>(model.size()), map.Size());
    }
  }  // the map frees its records; the model's end bytes outlive it
}

}  // namespace
}  // namespace fs
}  // namespace quor
