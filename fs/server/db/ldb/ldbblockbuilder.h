// Builder of one prefix-compressed block of the spill key index. A block is
// a run of entries (varint32 shared, non_shared and value length, the key's
// unshared tail, the value), then the restart offsets and their count as
// little-endian uint32. Every fifth entry stores its key whole.
#pragma once

#include <cstdint>
#include <string>

#include "fs/server/db/fixediovwriter.h"
#include "fs/server/db/ldb/blockhandle.h"

namespace quor {
namespace fs {

// Appends to a FixedIOVWriter that it does not own (which must outlive it).
// Keys must be added in strictly increasing order; misuse is fatal. Not
// thread-safe.
class LDBBlockBuilder {
 public:
  static constexpr int kRestartInterval = 5;
  static constexpr uint32_t kLowRestarts = 16;

  LDBBlockBuilder() = default;
  ~LDBBlockBuilder();
  LDBBlockBuilder(const LDBBlockBuilder&) = delete;
  LDBBlockBuilder& operator=(const LDBBlockBuilder&) = delete;

  // Starts a block at the writer's current offset.
  void InitBlockBuilder(FixedIOVWriter* fiov);
  void Add(const char* key, size_t keyLen, const char* value, size_t valueLen);
  // The block's size if it were finished now.
  size_t CurrentSizeEstimate() const;
  bool IsEmpty() const;
  // Appends the restart array and count; fills handle (when given) with the
  // block's place in the stream.
  void Finish(BlockHandle* handle);

  int NumEntries() const { return numEntries_; }
  uint32_t NumRestarts() const { return nRestarts_; }
  // Capacity of the restart array in use (16 inline, then heap).
  uint32_t RestartCapacity() const { return kLowRestarts * restartMult_; }

 private:
  uint32_t* Restarts() { return sbrkRestarts_ ? sbrkRestarts_ : restarts_; }
  void AddRestart(uint32_t offset);

  int counter_ = 0;
  int numEntries_ = 0;
  bool finished_ = true;
  std::string last_key_;
  uint32_t restarts_[kLowRestarts] = {};
  uint32_t* sbrkRestarts_ = nullptr;
  uint32_t nRestarts_ = 0;
  uint32_t restartMult_ = 1;
  FixedIOVWriter* fiov_ = nullptr;
  uint32_t curStartOff_ = 0;
  int block_restart_interval_ = kRestartInterval;
};

}  // namespace fs
}  // namespace quor
