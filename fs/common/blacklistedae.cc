/*
 * Keeps one time per id in chains hung from a fixed bucket array. Reads and inserts share the walk
 * in AeLookup, while Remove does its own so that it can relink. Entries are allocated on insert
 * and freed by Remove or Clear.
 */
#include "fs/common/blacklistedae.h"

namespace quor {
namespace fs {

AeHashTable::AeHashTable() {
  for (auto &head : table_) head = nullptr;
}

AeHashTable::~AeHashTable() { Clear(); }

void AeHashTable::Clear() {
  for (auto &head : table_) {
    while (head) {
      BlacklistedAeEntry *e = head;
      head = e->next;
      delete e;
    }
  }
}

BlacklistedAeEntry *AeHashTable::AeLookup(uint32_t id, uint32_t bucket) const {
  if (bucket >= NumOfBuckets) return nullptr;
  for (BlacklistedAeEntry *e = table_[bucket]; e; e = e->next) {
    if (e->id == id) return e;
  }
  return nullptr;
}

uint64_t AeHashTable::GetBlacklistTime(uint32_t id) const {
  const BlacklistedAeEntry *e = AeLookup(id, HashId(id));
  return e ? e->blacklistTime : 0;
}

void AeHashTable::AddOrModify(uint32_t id, uint64_t blacklistTime) {
  uint32_t bucket = HashId(id);
  BlacklistedAeEntry *e = AeLookup(id, bucket);
  if (e) {
    if (blacklistTime > e->blacklistTime) e->blacklistTime = blacklistTime;
    return;
  }
  // The new entry goes in front of its chain: ids 5 and 1028 share bucket 5.
  table_[bucket] = new BlacklistedAeEntry{id, blacklistTime, table_[bucket]};
}

void AeHashTable::Remove(uint32_t id) {
  // Following the links instead of the entries makes unlinking the head the same store as
  // unlinking a later entry.
  BlacklistedAeEntry **link = &table_[HashId(id)];
  while (*link) {
    if ((*link)->id == id) {
      BlacklistedAeEntry *e = *link;
      *link = e->next;
      delete e;
      return;
    }
    link = &(*link)->next;
  }
}

}  // namespace fs
}  // namespace quor
