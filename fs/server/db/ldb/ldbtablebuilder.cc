/*
 * Turns sorted rows into two streams: data blocks, and an index block mapping a separator key to
 * each block's handle. A closed block's index entry waits in pendingHandle_ until the next key
 * arrives or Finish runs, because the separator depends on what follows.
 */
#include "fs/server/db/ldb/ldbtablebuilder.h"

#include "fs/server/db/dbcheck.h"
#include "fs/server/db/ldb/ldbcomparator.h"

namespace quor {
namespace fs {

LDBTableBuilder::LDBTableBuilder(uint32_t blockSize)
    : blockSize_(blockSize),
      idxFiov_(FixedIOVWriter::kDefaultChunkSize),
      dataFiov_(FixedIOVWriter::kDefaultChunkSize) {
  idxBlock_.InitBlockBuilder(&idxFiov_);
  dataBlock_.InitBlockBuilder(&dataFiov_);
}

void LDBTableBuilder::AddIndexEntry(const std::string& key) {
  std::string handle;
  pendingHandle_.EncodeTo(&handle);
  idxBlock_.Add(key.data(), key.size(), handle.data(), handle.size());
  pending_index_entry = false;
}

void LDBTableBuilder::Add(const char* key, size_t keyLen, const char* value, size_t valueLen) {
  QUOR_DB_CHECK(!finished_);
  if (numEntries_ > 0) {
    QUOR_DB_CHECK(Compare(key, keyLen, lastKey_.data(), lastKey_.size()) > 0);
  }
  if (pending_index_entry) {
    // lastKey_ may be shortened in place only because the order check is done and the new key
    // replaces it below.
    FindShortestSeparator(&lastKey_, key, keyLen);
    AddIndexEntry(lastKey_);
  }
  lastKey_.assign(key, keyLen);
  numEntries_++;
  dataBlock_.Add(key, keyLen, value, valueLen);
  if (dataBlock_.CurrentSizeEstimate() >= blockSize_ &&
      dataBlock_.NumEntries() >= kMinBlockKeyEntries) {
    MoveToNextBlock();
  }
}

void LDBTableBuilder::MoveToNextBlock() {
  // Without this return, a Finish right after a block was closed would overwrite pendingHandle_
  // with the empty block's place.
  if (dataBlock_.IsEmpty()) return;
  dataBlock_.Finish(&pendingHandle_);
  dataBlock_.InitBlockBuilder(&dataFiov_);
  pending_index_entry = true;
}

uint64_t LDBTableBuilder::Finish() {
  QUOR_DB_CHECK(!finished_);
  MoveToNextBlock();
  finished_ = true;
  if (pending_index_entry) {
    // No later key bounds the last separator, so any key not below lastKey_ will do.
    FindShortSuccessor(&lastKey_);
    AddIndexEntry(lastKey_);
  }
  // The fresh block after the last one becomes the 8-byte empty block.
  dataBlock_.Finish(nullptr);
  idxBlock_.Finish(nullptr);
  return idxFiov_.CurrentOffset() + dataFiov_.CurrentOffset();
}

void LDBTableBuilder::ReleaseMem() {
  idxFiov_.ReleaseMem();
  dataFiov_.ReleaseMem();
}

}  // namespace fs
}  // namespace quor
