// The user blacklist: user ids whose tickets issued at or before a given time
// are refused when opened. A fixed 1023-bucket hash table of short chains.
#pragma once

#include <cstdint>

namespace quor {
namespace fs {

struct BlacklistedAeEntry {
  uint32_t id;
  uint64_t blacklistTime;  // milliseconds since the epoch
  BlacklistedAeEntry *next;
};

// Ownership: owns its entries. Threading: no lock; once the RPC layer runs it
// is used only on the RPC thread (dispatch queue 1), before that only by the
// thread that owns the process's set-up. Failure: nothing fails.
class AeHashTable {
 public:
  static constexpr uint32_t NumOfBuckets = 1023;

  AeHashTable();
  ~AeHashTable();
  AeHashTable(const AeHashTable &) = delete;
  AeHashTable &operator=(const AeHashTable &) = delete;

  static uint32_t HashId(uint32_t id) { return id % NumOfBuckets; }

  // The entry of `id` in `bucket`, or null. The pointer lives until the entry
  // is removed or the table is cleared.
  BlacklistedAeEntry *AeLookup(uint32_t id, uint32_t bucket) const;
  // The stored time of `id`, 0 when absent.
  uint64_t GetBlacklistTime(uint32_t id) const;
  // Inserts `id`, or raises its stored time to `blacklistTime` when later; a
  // stored time is never lowered.
  void AddOrModify(uint32_t id, uint64_t blacklistTime);
  // Unlinks and frees the entry of `id`; an absent id changes nothing.
  void Remove(uint32_t id);
  // Frees every entry.
  void Clear();

 private:
  BlacklistedAeEntry *table_[NumOfBuckets];
};

}  // namespace fs
}  // namespace quor
