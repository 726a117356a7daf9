// The in-memory run of rows that becomes one spill file: per row its key and
// key entry (where each column family value lies: inline in the entry or in
// that family's data stream), the per-family streams, and an iterator that
// reads a row's values back. Family values are opaque bytes (cell encodings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fs/proto/dbserver.pb.h"
#include "fs/server/db/arena.h"
#include "fs/server/db/fixediovwriter.h"
#include "fs/server/db/spillkeyentry.h"
#include "fs/server/db/stringref.h"
#include "fs/server/db/tableschemabase.h"

namespace quor {
namespace fs {

// One row of a spill, in the spill's arena.
struct IdxEntry {
  StringRef key;
  StringRef data;  // the encoded key entry
  IdxEntry* next;
};

// The data stream of one column family and its per-row bookkeeping.
struct FamilyWriter {
  int id = 0;
  int autoInlineOff = -1;  // held-back value's offset in the auto-inline buffer
  int autoInlineIdx = -1;  // index of that value in the row's entry
  size_t sz = 0;           // bytes of all values of this family, inline or not
  FixedIOVWriter fiov{FixedIOVWriter::kDefaultChunkSize};
};

// What FinishRow needs to know about a row.
struct SpillRowMeta {
  bool hasDeletes_ = false;
};

// Owns its arena (keys, entries) and the family streams, all freed with it.
// The schema is borrowed and must outlive the spill. Rows must arrive in key
// order (the bulk loader checks). Not thread-safe: one worker at a time.
class Spill {
 public:
  static constexpr size_t kMaxInlineBytes = SpillKeyEntryDesc::kMaxInlineBytes;
  static constexpr size_t kMaxAutoInlineValue = 32;
  static constexpr int kMaxFamilies = 64;

  // familyIds: the table's families in id order (at most 64); fmtVersion2
  // selects the binary key entry (format 2) instead of the message (0).
  Spill(const int* familyIds, int count, TableSchemaBase* schema, bool fmtVersion2);
  ~Spill() = default;
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // 0, or EINVAL when the table had more than 64 families (nothing can be
  // added then).
  int InitStatus() const { return initStatus_; }

  // Starts a row; the key is copied. A row started and not finished is
  // dropped by the next StartRow.
  void StartRow(const char* key, size_t keyLen);
  // Adds one family value to the row (an empty value is ignored). EINVAL for
  // a family the spill does not have, E2BIG when the row already holds 64
  // values; the row is unchanged then.
  int AddData(int familyId, const char* bytes, size_t len);
  // Closes the row; a row without values is dropped.
  void FinishRow(const SpillRowMeta& meta);

  size_t Size() const { return totCFSize_ + totKeySize_; }
  int NumKeys() const { return nKeys_; }
  int NumKeysWithDelete() const { return nKeysWithDelete_; }
  const IdxEntry* GetFirstEntry() const { return firstEntry_; }
  const IdxEntry* GetLastEntry() const { return lastEntry_; }
  int GetFmtVersion() const { return fmtVersion_; }
  int GetNumFamilies() const { return nFamilies_; }
  FamilyWriter* GetFamilyWriter(int index) { return &families_[index]; }
  const FamilyWriter* GetFamilyWriter(int index) const { return &families_[index]; }
  // Index of a family id in the writer order, or -1.
  int FindFamilyIndex(int familyId) const;
  TableSchemaBase* GetSchema() const { return schema_; }
  size_t TotalFamilyBytes() const { return totCFSize_; }

 private:
  void PlaceInline(SpillKeyEntryDesc::FamilyValue* v, const char* bytes, size_t len);
  void PlaceInStream(SpillKeyEntryDesc::FamilyValue* v, FamilyWriter* fw, const char* bytes,
                     size_t len);

  Arena arena_;
  IdxEntry* firstEntry_ = nullptr;
  IdxEntry* lastEntry_ = nullptr;
  int nKeys_ = 0;
  int nKeysWithDelete_ = 0;
  size_t totCFSize_ = 0;
  size_t totKeySize_ = 0;
  std::unique_ptr<FamilyWriter[]> families_;
  int nFamilies_ = 0;
  IdxEntry* curEntry_ = nullptr;
  SpillKeyEntryDesc* curEntryData_ = nullptr;  // in the arena
  SpillKeyEntry v0EntryData_;
  char inlineBuffer_[kMaxInlineBytes];
  int inlineBufferLen_ = 0;
  char autoInlineBuffer_[kMaxInlineBytes];
  int autoInlineBufferLen_ = 0;
  TableSchemaBase* schema_;
  uint64_t inMemMask_ = 0;
  int fmtVersion_;
  int initStatus_ = 0;
};

// Reads back the values of one row of a format-2 spill. Borrows the spill and
// the caller's buffer (grown as needed); values are copied into it.
class SpillKeyFamilyDataIterator {
 public:
  SpillKeyFamilyDataIterator(const Spill* spill, std::string* buf) : spill_(spill), buf_(buf) {}

  // Starts at value 0 of entry; EINVAL when the entry does not parse.
  int SetSpillIdxEntry(const IdxEntry* entry);
  // The next value: true with its family id and bytes (valid until the next
  // call), false after the last one or when a value lies outside its stream.
  bool GetNext(int* familyId, const char** bytes, size_t* len);

 private:
  const Spill* spill_;
  const IdxEntry* idxEntry_ = nullptr;
  uint32_t familyIndex_ = 0;
  SpillKeyEntryDesc desc_;
  std::string inline_;
  std::string* buf_;
};

}  // namespace fs
}  // namespace quor
