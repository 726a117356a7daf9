// The table server's reading of a spill file for an import: the header, the
// prefix-compressed key index with its blocks and restart points, every
// row's key entry, the family regions, the spill map entry and the bloom
// filter, all checked before anything is taken. Written from the file
// layout on its own, apart from the library's spill writer and reader, so a
// layout fault in one is not mirrored by the other. Internal to the test
// cluster.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/proto/protowrap.h"

namespace quor {
namespace testcluster {

// One row of a spill: its key and its values (family id, encoded cells) in
// the order of its key entry.
struct SpillRow {
  std::string key;
  std::vector<std::pair<int, std::string>> values;
};

// Reads `file` (the spill file's bytes). `given`: the spill map entry a
// segment import sends (null for a bucket import, whose entry and bloom
// filter are read from the file). `familyIds`: the table's families.
// Returns an empty string with `rows` filled when the file is sound, else
// what is wrong (rows unspecified).
std::string ReadSpillFile(const std::string &file, const fs::SpillMapEntry *given, const std::set<int> &familyIds,
                          std::vector<SpillRow> *rows);

// The 64-bit MurmurHash2 (MurmurHash64A) the spill bloom filter hashes
// keys with.
uint64_t SpillMurmur64A(const void *data, size_t len, uint64_t seed);

}  // namespace testcluster
}  // namespace quor
