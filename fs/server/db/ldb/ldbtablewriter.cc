/*
 * Describes a finished LDBTableBuilder as two consecutive write regions, one for each
 * GetNextWriteRegion call. After Init the first call yields the index block and the second the
 * data stream, with offset_ moving on by each length. The regions point at the builder's iovec
 * arrays instead of copying bytes, so the builder's ReleaseMem must wait until they are written.
 */
#include "fs/server/db/ldb/ldbtablewriter.h"

#include "fs/common/gtrace.h"
#include "fs/server/db/dbcheck.h"

namespace quor {
namespace fs {

void LDBTableWriter::Init(const LDBTableBuilder* builder, uint32_t cid, uint32_t cinum,
                          uint32_t uniq, uint64_t offset, BlockHandle* idxHandle) {
  // Before the builder's Finish the restart arrays are not yet in the streams, and their lengths
  // could still change.
  QUOR_DB_CHECK(builder->IsFinished());
  tableBuilder_ = builder;
  fid_[0] = cid;
  fid_[1] = cinum;
  fid_[2] = uniq;
  offset_ = offset;
  idxHandle_ = idxHandle;
  state_ = StateGetIndexBlock;
  nextState_ = StateGetIndexBlock;
}

void LDBTableWriter::GetNextWriteRegion(SpillWriteRegion* region) {
  // state_ names the region handed out last and nextState_ the one to come, so IsDone is already
  // true while GetState still reports StateGetDataBlock.
  state_ = nextState_;
  switch (state_) {
    case StateGetIndexBlock: GetIndexBlock(region); break;
    case StateGetDataBlock: GetDataBlock(region); break;
    // A string literal is never null, so its negation is false and the check fails.
    default: QUOR_DB_CHECK(!"key index writer asked past its end");
  }
}

void LDBTableWriter::GetIndexBlock(SpillWriteRegion* region) {
  const FixedIOVWriter& idx = tableBuilder_->idxFiov();
  uint64_t len = idx.CurrentOffset();
  // BlockHandle holds 32-bit fields, so both values are checked before they are narrowed.
  QUOR_DB_CHECK(offset_ <= UINT32_MAX && len <= UINT32_MAX);
  if (idxHandle_ != nullptr) {
    idxHandle_->offset_ = static_cast<uint32_t>(offset_);
    idxHandle_->size_ = static_cast<uint32_t>(len);
  }
  region->Clear();
  region->offset = offset_;
  region->len = static_cast<uint32_t>(len);
  region->iovs = idx.vecs();
  region->numIov = idx.NVecsUsed();
  region->compressorType = kSpillPlainCompressorType;
  region->markCompressFailed = 1;
  GTRACE_DEBUG(FS_SERVER_DB_LDB_TABLEWRITER_CC, Module::Global,
               "Write Idx Block handle on %u.%u.%u as %u-%u", fid_[0], fid_[1], fid_[2],
               static_cast<uint32_t>(offset_), static_cast<uint32_t>(len));
  // The data stream follows without a gap: an index of 200 bytes at offset 4096 puts it at 4296.
  offset_ += len;
  nextState_ = StateGetDataBlock;
}

void LDBTableWriter::GetDataBlock(SpillWriteRegion* region) {
  const FixedIOVWriter& data = tableBuilder_->dataFiov();
  uint64_t len = data.CurrentOffset();
  QUOR_DB_CHECK(len <= UINT32_MAX);
  region->Clear();
  region->offset = offset_;
  region->len = static_cast<uint32_t>(len);
  region->iovs = data.vecs();
  region->numIov = data.NVecsUsed();
  region->compressorType = kSpillPlainCompressorType;
  region->markCompressFailed = 1;
  region->writeDone = 1;
  GTRACE_DEBUG(FS_SERVER_DB_LDB_TABLEWRITER_CC, Module::Global,
               "Write Data Block handle on %u.%u.%u as %u-%u", fid_[0], fid_[1], fid_[2],
               static_cast<uint32_t>(offset_), static_cast<uint32_t>(len));
  offset_ += len;
  nextState_ = StateLDBDone;
}

const char* LDBTableWriter::GetState() const {
  switch (state_) {
    case StateGetIndexBlock: return "StateGetIndexBlock";
    case StateGetDataBlock: return "StateGetDataBlock";
    case StateLDBDone: return "StateLDBDone";
  }
  return "Invalid";
}

}  // namespace fs
}  // namespace quor
