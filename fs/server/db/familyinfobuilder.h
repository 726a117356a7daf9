// Per-family time ranges of a spill: the least and greatest cell time stamp
// seen for each column family, looked up by family id.
#pragma once

#include <cstdint>
#include <memory>

namespace quor {
namespace fs {

// Owns its heap array (past four families). Not thread-safe.
class FamilyInfoBuilder {
 public:
  static constexpr int kNumInlineFamilies = 4;

  struct TimeRange {
    int64_t minTS = INT64_MAX;  // a new range is empty: min above max
    int64_t maxTS = INT64_MIN;
    bool IsEmpty() const { return minTS > maxTS; }
  };
  struct Info {
    int familyId = 0;
    TimeRange timeRange;
  };

  FamilyInfoBuilder() = default;
  FamilyInfoBuilder(const FamilyInfoBuilder& other) { *this = other; }
  FamilyInfoBuilder& operator=(const FamilyInfoBuilder& other);

  // Drops every family.
  void Clear();
  // Adds a family with an empty range (no effect when it is already there).
  void AddFamily(int familyId);
  // The family's record, or null. Searches circularly from the last hit.
  Info* Get(int familyId);
  const Info* Get(int familyId) const;
  // Widens the family's range to include [minTS, maxTS] (an empty range
  // widens nothing); false for an unknown family.
  bool Widen(int familyId, int64_t minTS, int64_t maxTS);
  // Widens each family of other that this builder has.
  void Merge(const FamilyInfoBuilder& other);

  int NumFamilies() const { return nFamilies_; }
  const Info& At(int i) const { return families_[i]; }

 private:
  int Find(int familyId) const;

  Info inline_[kNumInlineFamilies];
  std::unique_ptr<Info[]> heap_;
  Info* families_ = inline_;
  int capacity_ = kNumInlineFamilies;
  int nFamilies_ = 0;
  mutable int hint_ = 0;
};

}  // namespace fs
}  // namespace quor
