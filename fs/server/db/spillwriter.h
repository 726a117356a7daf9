// Turns one Spill into a spill file, region by region: the family data
// streams (from 512 KiB on, compressible families on 64 KiB boundaries), then
// the 12-byte header, the key index, the serialized spill map entry and, for
// incremental loads, the bloom filter. The writer does no I/O: its caller
// writes each region and reports the blocks written.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <optional>

#include "fs/proto/common.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/server/db/bloomfilter.h"
#include "fs/server/db/familyinfobuilder.h"
#include "fs/server/db/ldb/ldbtablebuilder.h"
#include "fs/server/db/ldb/ldbtablewriter.h"
#include "fs/server/db/spill.h"
#include "fs/server/db/spillwriteregion.h"

namespace quor {
namespace fs {

constexpr uint32_t SpillHeaderMagic = 0x4C495053;  // the bytes "SPIL"
constexpr uint32_t kSpillHeaderSize = 12;
constexpr uint32_t kSpillMapEntryRoom = 2016;
constexpr uint64_t kSpillFamilyDataStart = 524288;
constexpr uint64_t kSpillFamilyAlign = 65536;
constexpr uint32_t kSpillBloomBufSize = 524288;
constexpr uint32_t kSpillEntryBloomBytes = 1000;
constexpr uint32_t kSpillLocalCid = 0xFFFFFFFF;  // "the container that holds the file"

enum SpillWriterState {
  StateUpdateSpillFid = 0,
  StateGetFamily = 1,
  StateGetSpillHeader = 2,
  StateGetKeyIndex = 3,
  StateGetSpillMapEntry = 4,
  StateCreateBloomFilterInSortedBucket = 5,
  StateUpdateSpillMapEntry = 6,
  StateSpillWriteDone = 7,  // past the end: every further call is refused
};

// The spill's counters, copied into the entry's usage.
struct DBSpaceUsage {
  int64_t numLogicalBlocks_ = 0;
  int64_t numPhysicalBlocks_ = 0;
  int64_t numRows_ = 0;
  int64_t numRowsWithDelete_ = 0;
  bool hasValidRowsWithDelete_ = true;
};

// Borrows the spill and the time ranges given to Init; both must outlive the
// write. The regions point into the writer, the spill and the key index and
// stay valid until FreeMem or the next Init. Not thread-safe: one worker.
// The bloom buffer is part of the object (about 530 KiB in all), so a spill
// write allocates only stream chunks; keep writers on the heap, not the stack.
class SpillWriter {
 public:
  SpillWriter() = default;
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;

  // Sizes and fills the bloom filter, builds the key index and lays out the
  // file. segFid and oldSpillFid may be null (the bulk loader passes no
  // segment and no old spill, spill id 0, no splitting and no localizing).
  // Sets *createNewFile; when appending to the old file, the fid is taken
  // from it and UpdateSpillFid is not called again.
  void Init(Spill* spill, bool addHeader, const FidMsg* segFid, uint32_t spillId,
            const FidMsg* oldSpillFid, uint64_t oldKeyIdxEnd, uint64_t oldFamilyDataEnd,
            const FamilyInfoBuilder* timeRanges, bool canSplitSpillMapEntry,
            bool localizeSpillMapEntry, bool isSortedBucket, bool* createNewFile);
  // Records the file's fid and starts the entry. 0, or EINVAL when not
  // waiting for the fid.
  int UpdateSpillFid(const FidMsg& fid);
  // Produces the next region. 0; E2BIG when the spill map entry would not
  // fit its 2016 bytes (the file cannot be completed: nothing more is
  // produced); EINVAL when called out of order.
  int GetNextWriteRegion(SpillWriteRegion* region);
  void AddSpillUsageNumBlocks(int64_t physicalBlocks, int64_t logicalBlocks);

  const SpillMapEntry& GetSpillMapEntry() const { return spillEntry_; }
  // The extension entry, or null when the entry was not split.
  const SpillMapEntry* GetSpillMapEntryExtn() const {
    return spillEntryExtnValid_ ? &spillEntryExtn_ : nullptr;
  }
  uint32_t GetSpillHeaderSmeSize() const { return spillHdrSmeSize_; }
  // Releases the key index (after the file is written).
  void FreeMem();
  const char* GetState() const;

  // Bits per key and filter length for a spill of nRows rows.
  static void BloomSizing(uint64_t nRows, bool incremental, uint32_t* bitsPerKey,
                          uint32_t* length);

  // Layout, for the loader's traces and for tests.
  uint64_t KeyIndexOffset() const { return keyIndexOffset_; }
  uint64_t KeyIndexSize() const { return keyIndexSize_; }
  uint64_t FamilyDataStart() const { return familyDataStart_; }
  uint32_t BloomLength() const { return bloomLen_; }
  uint32_t BloomBitsPerKey() const { return bloomBitsPerKey_; }
  int BloomProbes() const { return bloom_.NumProbes(); }
  const uint8_t* BloomBytes() const { return bloomBuf_; }

 private:
  void SetFid(FidMsg* dst, const FidMsg& src, bool localize) const;
  int GetFamily(SpillWriteRegion* r);
  int GetSpillHeader(SpillWriteRegion* r);
  int GetKeyIndex(SpillWriteRegion* r);
  int GetSpillMapEntryRegion(SpillWriteRegion* r);
  int CreateBloomFilter(SpillWriteRegion* r);
  int UpdateSpillMapEntry(SpillWriteRegion* r);
  void SetBytes(SpillWriteRegion* r, uint64_t offset, struct iovec* iov, void* base, uint32_t len);

  FidMsg segFid_;
  bool hasSegFid_ = false;
  uint32_t spillId_ = 0;
  FamilyInfoBuilder familyInfoBuilder_;
  Spill* spill_ = nullptr;
  SpillWriterState state_ = StateUpdateSpillFid;
  SpillWriterState nextState_ = StateUpdateSpillFid;
  FidMsg spillFid_;
  DBSpaceUsage spillUsage_;
  int familyIdx_ = 0;
  bool canCompress_ = false;
  uint8_t compressorType_ = kSpillPlainCompressorType;
  char spillHdr_[kSpillHeaderSize] = {};
  uint32_t spillHdrSize_ = 0;
  uint32_t spillHdrSmeSize_ = 0;
  bool addSpillHeader_ = true;
  bool spillEntryExtnValid_ = false;
  bool canSplitSpillMapEntry_ = false;
  bool spillMapUsageUpdated_ = false;
  bool ldbWriterInitDone_ = false;
  bool shouldLocalizeSpillMapEntry_ = false;
  SpillMapEntry spillEntry_;
  SpillMapEntry spillEntryExtn_;
  uint8_t bloomBuf_[kSpillBloomBufSize];
  uint32_t bloomBitsPerKey_ = 0;
  BloomFilter bloom_;
  uint64_t bloomOffset_ = 0;
  uint32_t bloomLen_ = 0;
  uint64_t keyIndexOffset_ = 0;
  uint64_t keyIndexSize_ = 0;
  uint64_t keyIndexSizeWithHeader_ = 0;
  uint64_t familyDataStart_ = 0;
  uint64_t cfOffset_ = 0;
  uint64_t nextCfOffset_ = 0;
  std::optional<LDBTableBuilder> ldbTable_;
  LDBTableWriter ldbTableWriter_;
  BlockHandle idxHandle_;
  bool ldbWriteDone_ = false;
  char smeBuf_[kSpillMapEntryRoom];
  uint32_t smeLen_ = 0;
  struct iovec hdrIov_ = {nullptr, 0};
  struct iovec smeIov_ = {nullptr, 0};
  struct iovec bloomIov_ = {nullptr, 0};
  bool isSortedBucket_ = false;
};

}  // namespace fs
}  // namespace quor
