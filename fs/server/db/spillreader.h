// Reader of spill files (the table servers' side, used by the test cluster):
// checks the header, parses the spill map entry and the key index, and gives
// each row's family values back. Every offset and length read from the file
// is checked against the bytes given: damage gives EINVAL, never an overrun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/server/db/ldb/ldbtablereader.h"

namespace quor {
namespace fs {

// Index of the family entry with familyId, searched circularly from *hint
// (updated to the entry after a hit); -1 when there is none.
int FindFamilyEntry(const SpillMapEntry& entry, int familyId, int* hint);

// Bit 31 of a stored record's integer key marks the extension of the entry
// with the same index (it carries the bloom filter that did not fit).
constexpr uint32_t kSpillMapEntryExtnBit = 0x80000000u;

// Takes one stored spill map record into *entry for entry number index: the
// record keyed index is the entry itself (it must parse, carry a fid and an
// id in every family entry); the record keyed index | bit 31 is its
// extension (it must parse and carry the entry's fid and a bloom filter) and
// is merged into the entry read before. 0; ENOENT for a record of another
// index; EINVAL for a record that breaks these rules (*entry is then left as
// it was).
int FillSpillMapEntry(const KvMsg& record, uint32_t index, SpillMapEntry* entry);

// Borrows the file's bytes for its whole life. Not thread-safe.
class SpillFileReader {
 public:
  typedef std::vector<std::pair<int, std::string>> Values;  // family id, bytes

  // file: the file's bytes from offset 0 (gaps read as zero). completed: the
  // entry sent with an import (it carries the bloom of a full load); null to
  // use the file's own. 0 or EINVAL.
  int Open(const char* file, size_t len, const SpillMapEntry* completed = nullptr);

  const SpillMapEntry& Entry() const { return entry_; }
  uint32_t HeaderKeyIndexLength() const { return keyIndexLength_; }
  uint32_t HeaderSmeSize() const { return smeSize_; }
  uint32_t HeaderSpillIndex() const { return spillIndex_; }

  // 0 with the row's values in entry order, ENOENT, or EINVAL on damage.
  int GetRow(const char* key, size_t keyLen, Values* values) const;
  // Every row in key order; stops at damage (EINVAL) or fn's non-zero result.
  int ForEachRow(const std::function<int(const std::string& key, const Values&)>& fn) const;
  // The bloom filter's answer for key (true when the spill has no filter).
  bool BloomMayContain(const char* key, size_t keyLen) const;

 private:
  int DecodeValues(const char* entry, size_t len, Values* values) const;

  const char* file_ = nullptr;
  size_t len_ = 0;
  uint32_t keyIndexLength_ = 0;
  uint32_t smeSize_ = 0;
  uint32_t spillIndex_ = 0;
  SpillMapEntry entry_;
  std::string bloom_;
  LDBTableReader keyIndex_;
};

}  // namespace fs
}  // namespace quor
