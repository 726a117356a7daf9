/*
 * Writes prefix-compressed entries straight into a borrowed FixedIOVWriter, so a block is just the
 * span of that stream starting at curStartOff_. InitBlockBuilder opens the span, Add appends
 * entries and notes restart offsets, and Finish appends those offsets and closes the block. The
 * same object can then be initialised for the next block.
 */
#include "fs/server/db/ldb/ldbblockbuilder.h"

#include <cstring>

#include "fs/server/db/coding.h"
#include "fs/server/db/dbcheck.h"
#include "fs/server/db/ldb/ldbcomparator.h"

namespace quor {
namespace fs {

LDBBlockBuilder::~LDBBlockBuilder() { delete[] sbrkRestarts_; }

void LDBBlockBuilder::InitBlockBuilder(FixedIOVWriter* fiov) {
  QUOR_DB_CHECK(sbrkRestarts_ == nullptr);
  fiov_ = fiov;
  size_t off = fiov->CurrentOffset();
  QUOR_DB_CHECK(off <= UINT32_MAX);
  curStartOff_ = static_cast<uint32_t>(off);
  counter_ = 0;
  numEntries_ = 0;
  finished_ = false;
  last_key_.clear();
  restarts_[0] = 0;
  nRestarts_ = 1;
  restartMult_ = 1;
}

void LDBBlockBuilder::AddRestart(uint32_t offset) {
  // The array grows by 16 when full: the inline 16 move to a heap array of 32, then 48. The old
  // array is freed only after the copy, since Restarts() may point to it.
  if (nRestarts_ == kLowRestarts * restartMult_) {
    uint32_t* grown = new uint32_t[kLowRestarts * restartMult_ + kLowRestarts];
    std::memcpy(grown, Restarts(), sizeof(uint32_t) * nRestarts_);
    delete[] sbrkRestarts_;
    sbrkRestarts_ = grown;
    restartMult_++;
  }
  Restarts()[nRestarts_++] = offset;
}

void LDBBlockBuilder::Add(const char* key, size_t keyLen, const char* value, size_t valueLen) {
  QUOR_DB_CHECK(!finished_);
  QUOR_DB_CHECK(counter_ <= block_restart_interval_);
  QUOR_DB_CHECK(keyLen <= UINT32_MAX && valueLen <= UINT32_MAX);
  if (numEntries_ > 0) {
    QUOR_DB_CHECK(Compare(key, keyLen, last_key_.data(), last_key_.size()) > 0);
  }
  size_t shared = 0;
  if (counter_ < block_restart_interval_) {
    size_t n = keyLen < last_key_.size() ? keyLen : last_key_.size();
    while (shared < n && last_key_[shared] == key[shared]) shared++;
  } else {
    // Offsets count from the block's start, not the stream's. With shared left at 0, entries 5, 10
    // and so on can be decoded without their predecessors.
    AddRestart(static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_));
    counter_ = 0;
  }
  // After "apple", the key "apply" is stored as shared 4, non-shared 1, the value length and the
  // tail "y".
  PutVarint32(fiov_, static_cast<uint32_t>(shared));
  PutVarint32(fiov_, static_cast<uint32_t>(keyLen - shared));
  PutVarint32(fiov_, static_cast<uint32_t>(valueLen));
  fiov_->CopyIn(key + shared, keyLen - shared);
  fiov_->CopyIn(value, valueLen);
  last_key_.assign(key, keyLen);
  counter_++;
  numEntries_++;
}

size_t LDBBlockBuilder::CurrentSizeEstimate() const {
  return (fiov_->CurrentOffset() - curStartOff_) + 4 * static_cast<size_t>(nRestarts_) + 4;
}

bool LDBBlockBuilder::IsEmpty() const { return fiov_->CurrentOffset() == curStartOff_; }

void LDBBlockBuilder::Finish(BlockHandle* handle) {
  QUOR_DB_CHECK(!finished_);
  const uint32_t* restarts = Restarts();
  for (uint32_t i = 0; i < nRestarts_; i++) PutFixed32(fiov_, restarts[i]);
  PutFixed32(fiov_, nRestarts_);
  finished_ = true;
  if (handle != nullptr) {
    handle->offset_ = curStartOff_;
    handle->size_ = static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_);
  }
  // InitBlockBuilder insists on a null pointer here before it starts another block.
  delete[] sbrkRestarts_;
  sbrkRestarts_ = nullptr;
}

}  // namespace fs
}  // namespace quor
