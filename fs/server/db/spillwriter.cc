/*
 * Runs a state machine that the caller pulls. Init fixes the layout up front, UpdateSpillFid
 * starts the map entry, and each GetNextWriteRegion call runs one step, which fills a region and
 * may set nextState_. Family streams come first because the entry collects their offsets and
 * lengths as they go out, and the header needs the entry's size. Some steps return a region with
 * no bytes, so the caller keeps asking until writeDone. Blocks written have to be reported through
 * AddSpillUsageNumBlocks before that last step, which copies them into the entry.
 */
#include "fs/server/db/spillwriter.h"

#include <cerrno>
#include <cstring>

#include "fs/common/gtrace.h"
#include "fs/server/db/coding.h"
#include "fs/server/db/dbcheck.h"

namespace quor {
namespace fs {

namespace {

uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

constexpr uint32_t kBloomBitsIncremental = 7;
constexpr uint32_t kBloomBitsFull = 8000;
constexpr uint64_t kMaxAppendedFamilyData = 4194304;
constexpr uint32_t kSplitEntryLimit = 2015;

bool IsCompressible(const SchemaFamily* sf) {
  return sf != nullptr && sf->has_compression() && sf->compression() != FCT_OFF;
}

}  // namespace

void SpillWriter::Init(Spill* spill, bool addHeader, const FidMsg* segFid, uint32_t spillId,
                       const FidMsg* oldSpillFid, uint64_t oldKeyIdxEnd,
                       uint64_t oldFamilyDataEnd, const FamilyInfoBuilder* timeRanges,
                       bool canSplitSpillMapEntry, bool localizeSpillMapEntry,
                       bool isSortedBucket, bool* createNewFile) {
  spill_ = spill;
  addSpillHeader_ = addHeader;
  hasSegFid_ = segFid != nullptr;
  if (hasSegFid_) {
    segFid_ = *segFid;
  } else {
    segFid_.Clear();
  }
  spillId_ = spillId;
  if (timeRanges != nullptr) {
    familyInfoBuilder_ = *timeRanges;
  } else {
    familyInfoBuilder_.Clear();
  }
  canSplitSpillMapEntry_ = canSplitSpillMapEntry;
  shouldLocalizeSpillMapEntry_ = localizeSpillMapEntry;
  isSortedBucket_ = isSortedBucket;
  spillUsage_ = DBSpaceUsage();
  spillEntryExtnValid_ = false;
  spillMapUsageUpdated_ = false;
  ldbWriterInitDone_ = false;
  ldbWriteDone_ = false;
  familyIdx_ = 0;
  canCompress_ = false;
  compressorType_ = kSpillPlainCompressorType;
  spillEntry_.Clear();
  spillEntryExtn_.Clear();
  spillFid_.Clear();
  std::memset(spillHdr_, 0, sizeof(spillHdr_));
  EncodeFixed32(spillHdr_, SpillHeaderMagic);
  spillHdrSmeSize_ = 0;
  smeLen_ = 0;

  // Bloom filter over the row keys.
  BloomSizing(static_cast<uint64_t>(spill->NumKeys()), isSortedBucket_, &bloomBitsPerKey_,
              &bloomLen_);
  bloom_.Init(bloomBuf_, bloomLen_, bloomBitsPerKey_, true);

  // The key index, built in place.
  ldbTable_.reset();
  ldbTable_.emplace(LDBTableBuilder::kDefaultBlockSize);
  // One pass feeds both the filter and the index, so they hold the same keys. The index is
  // finished before any region goes out because the layout below depends on its size.
  for (const IdxEntry* e = spill->GetFirstEntry(); e != nullptr; e = e->next) {
    bloom_.Add(e->key.data(), e->key.size());
    ldbTable_->Add(e->key.data(), e->key.size(), e->data.data(), e->data.size());
  }
  keyIndexSize_ = ldbTable_->Finish();
  if (addSpillHeader_) {
    spillHdrSize_ = kSpillHeaderSize;
    // The entry's size is not known yet, so its full room is counted: an index of 100000 bytes
    // takes 100000 + 12 + 2016 = 102028, plus the filter for an incremental load.
    keyIndexSizeWithHeader_ = keyIndexSize_ + kSpillHeaderSize + kSpillMapEntryRoom;
  } else {
    spillHdrSize_ = 0;
    keyIndexSizeWithHeader_ = keyIndexSize_;
  }
  if (isSortedBucket_) keyIndexSizeWithHeader_ += bloomLen_;

  state_ = StateUpdateSpillFid;
  nextState_ = StateUpdateSpillFid;
  *createNewFile = true;
  if (hasSegFid_) {
    GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB,
                 "Init writing the spill for segfid %u.%u.%u, spillId %u", segFid_.cid(),
                 segFid_.cinum(), segFid_.uniq(), spillId_);
  }

  // Appending needs an old file in the segment's own container and a spill id other than 1. Say
  // its family data ends at 600000 and its index at 20000: new data would start at 655360 and the
  // new header at 24576. The append goes ahead if 655360 plus the new family bytes is at most
  // 4194304 and the new index area ends by 524288.
  if (oldSpillFid != nullptr && spillId_ != 1 && hasSegFid_ &&
      oldSpillFid->cid() == segFid_.cid()) {
    uint64_t cfStart = RoundUp(oldFamilyDataEnd, kSpillFamilyAlign);
    // An old file without family data gives 0, which would put the streams on top of the key
    // indexes.
    if (cfStart == 0) cfStart = kSpillFamilyDataStart;
    uint64_t idxStart = RoundUp(oldKeyIdxEnd, 8192);
    if (RoundUp(oldFamilyDataEnd, kSpillFamilyAlign) + spill->TotalFamilyBytes() <=
            kMaxAppendedFamilyData &&
        idxStart + keyIndexSizeWithHeader_ <= kSpillFamilyDataStart) {
      keyIndexOffset_ = idxStart + spillHdrSize_;
      familyDataStart_ = cfStart;
      cfOffset_ = cfStart;
      *createNewFile = false;
      // Has to come after keyIndexOffset_ is set, because that offset is copied into the entry
      // there.
      UpdateSpillFid(*oldSpillFid);
      return;
    }
  }
  keyIndexOffset_ = spillHdrSize_;
  // A small index area leaves the family data at 512 KiB; a larger one pushes it to the next 64
  // KiB boundary, so 600000 bytes give 655360.
  familyDataStart_ = keyIndexSizeWithHeader_ < kSpillFamilyDataStart
                         ? kSpillFamilyDataStart
                         : RoundUp(keyIndexSizeWithHeader_, kSpillFamilyAlign);
  cfOffset_ = familyDataStart_;
}

// Incremental filters grow with the rows at 7 bits each: 100000 rows give 700000 / 8 = 87500
// bytes. Full loads keep 1000 bytes and divide the bits instead, so 100 rows get 80 bits each; 0
// or 1 row takes all 8000, which also avoids dividing by zero.
void SpillWriter::BloomSizing(uint64_t n, bool incremental, uint32_t* bitsPerKey,
                              uint32_t* length) {
  if (incremental) {
    *bitsPerKey = kBloomBitsIncremental;
    uint64_t len = kBloomBitsIncremental * n / 8;
    // The floor also lets UpdateSpillMapEntry copy 1000 filter bytes whatever the row count; the
    // cap below is the size of bloomBuf_.
    if (len < kSpillEntryBloomBytes) len = kSpillEntryBloomBytes;
    if (len > kSpillBloomBufSize) len = kSpillBloomBufSize;
    *length = static_cast<uint32_t>(len);
  } else {
    // A fixed 8000-bit filter, whatever the row count.
    *bitsPerKey = n <= 1 ? kBloomBitsFull : static_cast<uint32_t>(kBloomBitsFull / n);
    *length = kSpillEntryBloomBytes;
  }
}

void SpillWriter::SetFid(FidMsg* dst, const FidMsg& src, bool localize) const {
  *dst = src;
  if (localize) dst->set_cid(kSpillLocalCid);
}

int SpillWriter::UpdateSpillFid(const FidMsg& fid) {
  // nextState_ changes at the end, so a second fid for the same spill is refused, including after
  // an append, where Init has already supplied one.
  if (state_ != StateUpdateSpillFid || nextState_ != StateUpdateSpillFid) return EINVAL;
  spillFid_ = fid;
  if (hasSegFid_) {
    GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB,
                 "Updating the spillfid %u.%u.%u for segfid %u.%u.%u", fid.cid(), fid.cinum(),
                 fid.uniq(), segFid_.cid(), segFid_.cinum(), segFid_.uniq());
  }
  spillEntry_.Clear();
  *spillEntry_.mutable_fid() = fid;
  spillEntry_.set_bloombitsperkey(bloomBitsPerKey_);
  spillEntry_.set_keyidxoffset(static_cast<uint32_t>(keyIndexOffset_));
  spillEntry_.set_keyidxlength(static_cast<uint32_t>(keyIndexSize_));
  spillEntry_.set_ldbidxlength(static_cast<uint32_t>(ldbTable_->GetLDBIndexLength()));
  spillEntry_.set_keyidxfmtversion(static_cast<uint32_t>(spill_->GetFmtVersion()));
  if (isSortedBucket_) {
    spillEntry_.set_bloomlength(bloomLen_);
    // Provisional: the serialized entry goes between the index and the filter, so GetSpillHeader
    // moves this offset once it has the entry's size.
    spillEntry_.set_bloomoffset(static_cast<int32_t>(keyIndexOffset_ + keyIndexSize_));
  }
  familyIdx_ = 0;
  nextState_ = StateGetFamily;
  return 0;
}

// The region keeps the iovec's address, not a copy, so each caller passes a member of its own that
// outlives the call.
void SpillWriter::SetBytes(SpillWriteRegion* r, uint64_t offset, struct iovec* iov, void* base,
                           uint32_t len) {
  iov->iov_base = base;
  iov->iov_len = len;
  r->offset = offset;
  r->len = len;
  r->iovs = iov;
  r->numIov = 1;
  r->markCompressFailed = 1;
  r->compressorType = kSpillPlainCompressorType;
}

int SpillWriter::GetNextWriteRegion(SpillWriteRegion* region) {
  region->Clear();
  // state_ names the step that runs now and nextState_ the one after. A step that leaves
  // nextState_ alone is run again, which is how the families and the index come out one region per
  // call.
  state_ = nextState_;
  switch (state_) {
    case StateGetFamily: return GetFamily(region);
    case StateGetSpillHeader: return GetSpillHeader(region);
    case StateGetKeyIndex: return GetKeyIndex(region);
    case StateGetSpillMapEntry: return GetSpillMapEntryRegion(region);
    case StateCreateBloomFilterInSortedBucket: return CreateBloomFilter(region);
    case StateUpdateSpillMapEntry: return UpdateSpillMapEntry(region);
    default: return EINVAL;  // no fid yet, or the file is complete
  }
}

int SpillWriter::GetFamily(SpillWriteRegion* r) {
  const int nFamilies = spill_->GetNumFamilies();
  for (; familyIdx_ < nFamilies; familyIdx_++) {
    FamilyWriter* fw = spill_->GetFamilyWriter(familyIdx_);
    if (fw->sz == 0) continue;
    SpillMapEntry_FamilyEntry* fe = spillEntry_.add_families();
    fe->set_id(fw->id);
    if (spill_->GetFmtVersion() > 0) {
      const FamilyInfoBuilder::Info* info = familyInfoBuilder_.Get(fw->id);
      // A family whose cells all carry the default version has no range; it
      // is left without one, which readers take as overlapping every read.
      if (info != nullptr && !info->timeRange.IsEmpty()) {
        fe->mutable_timerange()->set_mints(info->timeRange.minTS);
        fe->mutable_timerange()->set_maxts(info->timeRange.maxTS);
        GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB,
                     "Set time range %lld %lld for famId %d %u.%u.%u",
                     static_cast<long long>(info->timeRange.minTS),
                     static_cast<long long>(info->timeRange.maxTS), fw->id, spillFid_.cid(),
                     spillFid_.cinum(), spillFid_.uniq());
      }
    }
    const uint64_t streamLen = fw->fiov.CurrentOffset();
    if (streamLen == 0) continue;  // all inline: an entry, no region

    const SchemaFamily* sf = spill_->GetSchema() ? spill_->GetSchema()->FindFamily(fw->id) : nullptr;
    canCompress_ = IsCompressible(sf);
    compressorType_ = canCompress_ ? static_cast<uint8_t>(sf->compression())
                                   : kSpillPlainCompressorType;
    if (canCompress_) cfOffset_ = RoundUp(cfOffset_, kSpillFamilyAlign);
    // Offsets and lengths are stored in 32 bits. The first test keeps the subtraction in the
    // second from wrapping.
    if (cfOffset_ > UINT32_MAX || streamLen > UINT32_MAX - cfOffset_) return EFBIG;
    fe->set_offset(static_cast<uint32_t>(cfOffset_));
    fe->set_length(static_cast<uint32_t>(streamLen));
    uint64_t end = cfOffset_ + streamLen;
    // A compressible stream of 100000 bytes at 524288 ends at 624288 and is padded by 31072 to
    // 655360; an uncompressed one has no padding, and the next stream may start right behind it.
    // The stored length leaves the padding out.
    nextCfOffset_ = canCompress_ ? RoundUp(end, kSpillFamilyAlign) : end;

    r->offset = cfOffset_;
    r->len = static_cast<uint32_t>(streamLen);
    r->padLen = static_cast<uint32_t>(nextCfOffset_ - end);
    r->iovs = fw->fiov.vecs();
    r->numIov = fw->fiov.NVecsUsed();
    r->compressorType = compressorType_;
    r->canCompress = canCompress_ ? 1 : 0;
    r->markCompressFailed = canCompress_ ? 0 : 1;
    GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB,
                 "SpillWrite: fid %u.%u.%u off 0x%llx, len %u, padLen %u", spillFid_.cid(),
                 spillFid_.cinum(), spillFid_.uniq(), static_cast<unsigned long long>(r->offset),
                 r->len, r->padLen);
    familyIdx_++;
    cfOffset_ = nextCfOffset_;
    return 0;
  }
  // No families are left: this region has no bytes and only asks for a flush, between the family
  // data and the header and index that refer to it.
  r->needFlush = 1;
  GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB, "SpillWrite: fid %u.%u.%u family write done",
               spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq());
  nextState_ = StateGetSpillHeader;
  return 0;
}

int SpillWriter::GetSpillHeader(SpillWriteRegion* r) {
  // This step uses the local cid only when the file is in the segment's own container; a file
  // elsewhere keeps its real cid unless the load is incremental.
  if (shouldLocalizeSpillMapEntry_ && hasSegFid_ && spillEntry_.fid().cid() == segFid_.cid()) {
    spillEntry_.mutable_fid()->set_cid(kSpillLocalCid);
  }
  size_t size = spillEntry_.ByteSizeLong();
  if (isSortedBucket_) {
    spillEntry_.mutable_fid()->set_cid(kSpillLocalCid);
    // Changing the cid can change the encoded size, so the entry is measured again before the
    // filter is placed behind it.
    size = spillEntry_.ByteSizeLong();
    bloomOffset_ = keyIndexOffset_ + keyIndexSize_ + size;
    spillEntry_.set_bloomoffset(static_cast<int32_t>(bloomOffset_));
  }
  if (addSpillHeader_) {
    // The layout reserves 2016 bytes; a larger entry would overwrite what
    // follows it, so the file cannot be made.
    if (size > kSpillMapEntryRoom) {
      GTRACE_ERROR(FS_SERVER_DB_SPILLWRITER_CC, Module::DB,
                   "SpillWrite: spillMapEntry of %u bytes exceeds %u for fid %u.%u.%u",
                   static_cast<uint32_t>(size), kSpillMapEntryRoom, spillFid_.cid(),
                   spillFid_.cinum(), spillFid_.uniq());
      nextState_ = StateSpillWriteDone;
      return E2BIG;
    }
    spillHdrSmeSize_ = static_cast<uint32_t>(size) & 0xffff;
    EncodeFixed32(spillHdr_ + 4, static_cast<uint32_t>(keyIndexSize_));
    // Only the low 8 bits of the spill id are kept, so id 261 is stored as 5. The size is at most
    // 2016 here and loses nothing to the 16-bit mask.
    EncodeFixed32(spillHdr_ + 8, (spillId_ & 0xff) | spillHdrSmeSize_ << 8);
    // The bytes are fixed here and written after the index. The usage and inline bloom that
    // UpdateSpillMapEntry adds later are therefore not in the file's copy.
    spillEntry_.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(smeBuf_));
    smeLen_ = static_cast<uint32_t>(size);
    SetBytes(r, keyIndexOffset_ - kSpillHeaderSize, &hdrIov_, spillHdr_, kSpillHeaderSize);
    GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB,
                 "SpillWrite Spill header fid %u.%u.%u off 0x%x, len %u", spillFid_.cid(),
                 spillFid_.cinum(), spillFid_.uniq(), static_cast<uint32_t>(r->offset), r->len);
  }
  ldbTableWriter_.Init(&*ldbTable_, spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
                       keyIndexOffset_, &idxHandle_);
  ldbWriterInitDone_ = true;
  nextState_ = StateGetKeyIndex;
  return 0;
}

int SpillWriter::GetKeyIndex(SpillWriteRegion* r) {
  if (!ldbTableWriter_.IsDone()) {
    ldbTableWriter_.GetNextWriteRegion(r);
    // Both flags are cleared because the index is not the end of the file: the entry and the
    // filter may still follow.
    r->needFlush = 0;
    r->writeDone = 0;
    GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB,
                 "SpillWrite key index fid %u.%u.%u off 0x%x, len %u, padLen %u", spillFid_.cid(),
                 spillFid_.cinum(), spillFid_.uniq(), static_cast<uint32_t>(r->offset), r->len,
                 r->padLen);
    return 0;
  }
  GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB,
               "SpillWrite done writing keyindex fid %u.%u.%u", spillFid_.cid(), spillFid_.cinum(),
               spillFid_.uniq());
  ldbWriteDone_ = true;
  nextState_ = StateGetSpillMapEntry;
  return 0;
}

int SpillWriter::GetSpillMapEntryRegion(SpillWriteRegion* r) {
  if (addSpillHeader_) {
    SetBytes(r, keyIndexOffset_ + keyIndexSize_, &smeIov_, smeBuf_, smeLen_);
    GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB,
                 "SpillWrite SpillMapEntry fid %u.%u.%u off 0x%x, len %u, padLen %u",
                 spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
                 static_cast<uint32_t>(r->offset), r->len, r->padLen);
  }
  nextState_ = StateCreateBloomFilterInSortedBucket;
  return 0;
}

int SpillWriter::CreateBloomFilter(SpillWriteRegion* r) {
  if (isSortedBucket_) {
    SetBytes(r, bloomOffset_, &bloomIov_, bloomBuf_, bloomLen_);
    GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB, "BloomWrite: %u.%u.%u off 0x%x len %lu",
                 spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
                 static_cast<uint32_t>(bloomOffset_), static_cast<unsigned long>(bloomLen_));
  }
  r->needFlush = 1;
  nextState_ = StateUpdateSpillMapEntry;
  return 0;
}

int SpillWriter::UpdateSpillMapEntry(SpillWriteRegion* r) {
  spillUsage_.numRows_ += spill_->NumKeys();
  spillUsage_.numRowsWithDelete_ += spill_->NumKeysWithDelete();
  SpaceUsage* usage = spillEntry_.mutable_usage();
  // The usage goes in first because it counts towards the size tested for the split below.
  usage->set_numlogicalblocks(spillUsage_.numLogicalBlocks_);
  usage->set_numphysicalblocks(spillUsage_.numPhysicalBlocks_);
  usage->set_numrows(spillUsage_.numRows_);
  if (spillUsage_.hasValidRowsWithDelete_) {
    usage->set_numrowswithdelete(spillUsage_.numRowsWithDelete_);
  }
  const char* bloomBytes = reinterpret_cast<const char*>(bloomBuf_);
  // The entry stays whole while its size plus the 1000 bloom bytes is at most 2015: 1015 bytes
  // keep the bloom inside, 1016 send it to an extension.
  if (spill_->GetFmtVersion() > 0 && canSplitSpillMapEntry_ &&
      spillEntry_.ByteSizeLong() + kSpillEntryBloomBytes > kSplitEntryLimit) {
    spillEntryExtn_.Clear();
    SetFid(spillEntryExtn_.mutable_fid(), spillFid_, shouldLocalizeSpillMapEntry_);
    spillEntryExtn_.set_bloom(bloomBytes, kSpillEntryBloomBytes);
    spillEntryExtnValid_ = true;
    GTRACE_DEBUG(FS_SERVER_DB_SPILLWRITER_CC, Module::DB,
                 "splitting spillMapEntry %d spillFid %u.%u.%u size %d", static_cast<int>(spillId_),
                 spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
                 static_cast<int>(spillEntry_.ByteSizeLong()));
  } else {
    spillEntry_.set_bloom(bloomBytes, kSpillEntryBloomBytes);
  }
  r->writeDone = 1;
  nextState_ = StateSpillWriteDone;
  return 0;
}

void SpillWriter::AddSpillUsageNumBlocks(int64_t physicalBlocks, int64_t logicalBlocks) {
  spillUsage_.numPhysicalBlocks_ += physicalBlocks;
  spillUsage_.numLogicalBlocks_ += logicalBlocks;
  spillMapUsageUpdated_ = true;
}

// UpdateSpillFid and the index regions both use the table, so it has to stay until the last index
// block is written; Init builds a new one.
void SpillWriter::FreeMem() { ldbTable_.reset(); }

const char* SpillWriter::GetState() const {
  // This is the step that ran last, not the one that comes next.
  switch (state_) {
    case StateUpdateSpillFid: return "StateUpdateSpillFid";
    case StateGetFamily: return "StateGetFamily";
    case StateGetSpillHeader: return "StateGetSpillHeader";
    case StateGetKeyIndex: return "StateGetKeyIndex";
    case StateGetSpillMapEntry: return "StateGetSpillMapEntry";
    case StateCreateBloomFilterInSortedBucket: return "StateCreateBloomFilterInSortedBucket";
    case StateUpdateSpillMapEntry: return "StateUpdateSpillMapEntry";
    default: return "Invalid";
  }
}

}  // namespace fs
}  // namespace quor
