// Builder of the spill key index: rows in key order go into prefix-compressed
// data blocks of about blockSize bytes (never fewer than 10 entries), each
// indexed by one entry of the single index block. The data stream ends with
// an empty block; there is no trailer, checksum or footer.
#pragma once

#include <cstdint>
#include <string>

#include "fs/server/db/fixediovwriter.h"
#include "fs/server/db/ldb/blockhandle.h"
#include "fs/server/db/ldb/ldbblockbuilder.h"

namespace quor {
namespace fs {

// Owns both streams (freed with the builder or by ReleaseMem). Keys must be
// strictly increasing; misuse is fatal. Not thread-safe.
class LDBTableBuilder {
 public:
  static constexpr int kMinBlockKeyEntries = 10;
  static constexpr uint32_t kDefaultBlockSize = 8192;

  explicit LDBTableBuilder(uint32_t blockSize = kDefaultBlockSize);
  LDBTableBuilder(const LDBTableBuilder&) = delete;
  LDBTableBuilder& operator=(const LDBTableBuilder&) = delete;

  void Add(const char* key, size_t keyLen, const char* value, size_t valueLen);
  void Add(const std::string& key, const std::string& value) {
    Add(key.data(), key.size(), value.data(), value.size());
  }
  // Completes both streams and returns the key index length (index block
  // plus data stream). Runs once.
  uint64_t Finish();

  uint32_t NumEntries() const { return numEntries_; }
  const FixedIOVWriter& idxFiov() const { return idxFiov_; }
  const FixedIOVWriter& dataFiov() const { return dataFiov_; }
  uint64_t GetLDBIndexLength() const { return idxFiov_.CurrentOffset(); }
  bool IsFinished() const { return finished_; }
  // Frees both streams once they are written.
  void ReleaseMem();

 private:
  void MoveToNextBlock();
  void AddIndexEntry(const std::string& key);

  uint32_t numEntries_ = 0;
  uint32_t blockSize_;
  std::string lastKey_;
  BlockHandle pendingHandle_;
  FixedIOVWriter idxFiov_;
  FixedIOVWriter dataFiov_;
  LDBBlockBuilder dataBlock_;
  LDBBlockBuilder idxBlock_;
  bool pending_index_entry = false;
  bool finished_ = false;
};

}  // namespace fs
}  // namespace quor
