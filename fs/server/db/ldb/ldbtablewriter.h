// Hands a finished spill key index to the spill writer as two write regions:
// the index block at the given file offset, then the data stream behind it.
#pragma once

#include <cstdint>

#include "fs/server/db/ldb/blockhandle.h"
#include "fs/server/db/ldb/ldbtablebuilder.h"
#include "fs/server/db/spillwriteregion.h"

namespace quor {
namespace fs {

enum LDBTableWriterState {
  StateGetIndexBlock = 0,
  StateGetDataBlock = 1,
  StateLDBDone = 2,  // both regions handed out
};

// Borrows the builder (which must be finished and outlive the regions). Not
// thread-safe.
class LDBTableWriter {
 public:
  LDBTableWriter() = default;

  // fid: the spill file's, for traces; idxHandle is filled with the index
  // block's place {file offset, index length}.
  void Init(const LDBTableBuilder* builder, uint32_t cid, uint32_t cinum, uint32_t uniq,
            uint64_t offset, BlockHandle* idxHandle);
  // Produces the next region; the data stream's region carries writeDone.
  void GetNextWriteRegion(SpillWriteRegion* region);
  bool IsDone() const { return nextState_ == StateLDBDone; }
  void FreeMem() {}
  const char* GetState() const;

 private:
  void GetIndexBlock(SpillWriteRegion* region);
  void GetDataBlock(SpillWriteRegion* region);

  const LDBTableBuilder* tableBuilder_ = nullptr;
  LDBTableWriterState state_ = StateGetIndexBlock;
  LDBTableWriterState nextState_ = StateGetIndexBlock;
  uint64_t offset_ = 0;
  uint32_t fid_[3] = {0, 0, 0};
  BlockHandle* idxHandle_ = nullptr;
};

}  // namespace fs
}  // namespace quor
