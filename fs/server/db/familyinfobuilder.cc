/*
 * Keeps a small unsorted table of column families and grows each one's time range as cells are
 * reported. Families must be added first, because Widen and Merge never create one.
 */
#include "fs/server/db/familyinfobuilder.h"

namespace quor {
namespace fs {

// Self-assignment must leave early, since Clear would empty the source. Adding in order keeps
// index i the same on both sides.
FamilyInfoBuilder& FamilyInfoBuilder::operator=(const FamilyInfoBuilder& other) {
  if (this == &other) return *this;
  Clear();
  for (int i = 0; i < other.nFamilies_; i++) {
    AddFamily(other.families_[i].familyId);
    families_[i].timeRange = other.families_[i].timeRange;
  }
  return *this;
}

void FamilyInfoBuilder::Clear() {
  heap_.reset();
  families_ = inline_;
  capacity_ = kNumInlineFamilies;
  nFamilies_ = 0;
  hint_ = 0;
}

void FamilyInfoBuilder::AddFamily(int familyId) {
  if (Find(familyId) >= 0) return;
  if (nFamilies_ == capacity_) {
    std::unique_ptr<Info[]> grown(new Info[capacity_ * 2]);
    // Copied before heap_ is replaced, which frees the old array. Growth also invalidates pointers
    // obtained from Get.
    for (int i = 0; i < nFamilies_; i++) grown[i] = families_[i];
    heap_ = std::move(grown);
    families_ = heap_.get();
    capacity_ *= 2;
  }
  families_[nFamilies_] = Info();
  families_[nFamilies_].familyId = familyId;
  nFamilies_++;
}

// Starts just past the last hit, so lookups in table order succeed at once. Const lookups write
// hint_ too, so they must not run concurrently.
int FamilyInfoBuilder::Find(int familyId) const {
  for (int n = 0; n < nFamilies_; n++) {
    int i = (hint_ + n) % nFamilies_;
    if (families_[i].familyId == familyId) {
      hint_ = i + 1;
      return i;
    }
  }
  return -1;
}

FamilyInfoBuilder::Info* FamilyInfoBuilder::Get(int familyId) {
  int i = Find(familyId);
  return i < 0 ? nullptr : &families_[i];
}

const FamilyInfoBuilder::Info* FamilyInfoBuilder::Get(int familyId) const {
  int i = Find(familyId);
  return i < 0 ? nullptr : &families_[i];
}

bool FamilyInfoBuilder::Widen(int familyId, int64_t minTS, int64_t maxTS) {
  Info* info = Get(familyId);
  if (info == nullptr) return false;
  // Without this, [9, 3] would alter a range it should leave alone.
  if (minTS > maxTS) return true;
  if (minTS < info->timeRange.minTS) info->timeRange.minTS = minTS;
  if (maxTS > info->timeRange.maxTS) info->timeRange.maxTS = maxTS;
  return true;
}

void FamilyInfoBuilder::Merge(const FamilyInfoBuilder& other) {
  for (int i = 0; i < other.nFamilies_; i++) {
    const Info& o = other.families_[i];
    Widen(o.familyId, o.timeRange.minTS, o.timeRange.maxTS);
  }
}

}  // namespace fs
}  // namespace quor
