// A spill's write-out as a dangling spill file through the file client's
// buffered writes, and the import of a worker's list of written spills with
// its retries after 34, 116 and 77 (rewrite, or split at a split key).
#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/bulkload/bulkloader.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC;
// Unit in which written space is counted: WriteRun rounds each run out to whole blocks of this
// size, and those sums become the numLogicalBlocks of the import request.
constexpr uint64_t kLogicalBlock = 8192;
// A run has to begin on a multiple of this; WriteRun refuses any other start with EINVAL before it
// writes anything.
constexpr uint64_t kRunAlign = 65536;
// Only decides whether a finished import request is logged as slow. It is not a time-out and does
// not change how the reply is handled.
constexpr uint64_t kSlowImportMs = 60000;
// Initial capacity of the scratch string that SplitSpill lends to its row iterator; a starting
// size, not a limit on what the string can hold.
constexpr size_t kSplitBufSize = 4096;

std::string Text(const StringRef &k) { return k.ToString(); }

// Expands to three arguments, one for each number of a cid.cinum.uniq triple, so the format string
// needs three conversions at that place. The argument is evaluated three times and should be a
// plain pointer without side effects.
#define SPILL_FIDS(s) \
  (s)->GetSpillFid().cid(), (s)->GetSpillFid().cinum(), (s)->GetSpillFid().uniq()
#define TABLET_FIDS(s) \
  (s)->GetTabletFid().cid(), (s)->GetTabletFid().cinum(), (s)->GetTabletFid().uniq()
}  // namespace

// ---- write-out -------------------------------------------------------------------------------------

int BulkLoadSpill::WriteRun(uint64_t start, FixedIOVWriter *gather, const SpillWriteRegion &flags,
                            uint32_t *blocks) {
  const size_t len = gather->CurrentOffset();
  if (len == 0) return 0;
  // The length is passed to WriteBuffered as an int, so a longer run has to be refused here rather
  // than be cut by the cast.
  if (start % kRunAlign != 0 || len > size_t(INT32_MAX)) return EINVAL;
  int n = client_->WriteBuffered(spillInode_, start, int(len), gather->NVecsUsed(),
                                 const_cast<iovec *>(gather->vecs()), true, flags.canCompress, flags.compressorType,
                                 flags.markCompressFailed);
  // The end is rounded up and the start down to a block boundary. With start 65536 and len 10000
  // the end rounds up to block 10 and the start is block 8, so 2 blocks are covered.
  uint32_t covered = uint32_t((start + len + kLogicalBlock - 1) / kLogicalBlock - start / kLogicalBlock);
  GTRACE_DEBUG(kFile, Module::BulkLoadClient, "Writing to FID %llu.%llu.%llu offset %u, len %u, numiov %u, numLogicalBlocks %u %d",
               spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(), (long long)start, (long long)len,
               (long long)gather->NVecsUsed(), (long long)covered, (long long)n);
  gather->Init(kLogicalBlock);
  // WriteBuffered reports an error as a negative number and otherwise a byte count. The error is
  // turned positive, as this class returns it, and a short count becomes EIO because the spill
  // file would have a hole.
  if (n < 0) return -n;
  if (size_t(n) != len) return EIO;
  *blocks += covered;
  return 0;
}

// Pulls regions from the spill writer until it reports writeDone, joining neighbouring ones into
// runs that WriteRun sends. The file goes into the container of tabletFid_, so a caller retrying
// after a move must refresh the tablet first. On success the file stays open with its writes
// possibly still under way; FlushFile must follow before the file is imported.
int BulkLoadSpill::WriteToFile() {
  // The writer is kept after the write because AddSpillImportInfo later reads the spill map entry
  // from it. A rewrite finds it here and initialises it again instead of allocating another.
  if (!spillWriter_) spillWriter_.reset(new SpillWriter());
  SpillWriter *w = spillWriter_.get();
  const bool incr = IsIncrBLSpill();
  bool createNew = true;
  w->Init(&spill_, true, nullptr, 0, nullptr, 0, 0, &familyInfoBuilder_, false, false, incr, &createNew);

  const uint64_t t0 = Clock::Get().MonotonicMs();
  FidMsg parent;
  parent.CopyFrom(TableOf(table_)->primaryFid());
  // An incremental load writes a sorted bucket, a full load a spill; the file type chosen here has
  // to agree with the request kind that SendImportRequest picks later.
  int err = client_->CreateDanglingWithTimeout(tabletFid_.cid(), &parent, FTRegular,
                                               incr ? FSTRegSortedBucket : FSTRegSpill, bulkLoader_->creds(),
                                               &spillFid_);
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::BulkLoadClient,
                 "Failed to create dangling spill with error %s(%lld) for tablet fid %llu.%llu.%llu, incr=%lld",
                 STRERROR(err), (long long)err, tabletFid_.cid(), tabletFid_.cinum(), tabletFid_.uniq(),
                 (long long)incr);
    return err;
  }
  bulkLoader_->CountCreate(Clock::Get().MonotonicMs() - t0);
  // Init ran before the file existed, so the writer learns the fid here, ahead of the first
  // GetNextWriteRegion call.
  w->UpdateSpillFid(spillFid_);
  spillInode_ = client_->OpenFidWithParams(spillFid_, nullptr, 0, 0, 0, &err, NO_ACCESS_CHECK);
  if (!spillInode_) {
    GTRACE_ERROR(kFile, Module::BulkLoadClient,
                 "Failed to open dangling spill with error %s(%lld) for spillfid %llu.%llu.%llu tabletfid %llu.%llu.%llu",
                 STRERROR(err), (long long)err, SPILL_FIDS(this), TABLET_FIDS(this));
    // A null inode is a failure even when err was left at 0; EIO keeps the caller from taking the
    // spill as written.
    return err ? err : EIO;
  }

  totalNumLogicalBlocks_ = 0;
  FixedIOVWriter gather(kLogicalBlock);
  // State of the run being gathered: runStart is its file offset and runFlags the region that
  // opened it, whose compression settings go with the whole run. Both mean something only while
  // gather holds bytes. blocks counts what was written since the last flush point.
  uint64_t runStart = 0;
  SpillWriteRegion runFlags;
  uint32_t blocks = 0;
  // Common exit once the file is open: it flushes, drops the inode reference and clears
  // spillInode_, so that a later FlushFile sees no open file. The flush result is ignored because
  // the error passed in is the one to report.
  auto fail = [this](const char *fmt, int e) {
    GTRACE_ERROR(kFile, Module::BulkLoadClient, fmt, STRERROR(e), (long long)e, SPILL_FIDS(this), TABLET_FIDS(this));
    spillInode_->FlushBuffers(client_, 0, true);
    client_->inodeTab().Release(spillInode_);
    spillInode_ = nullptr;
    return e;
  };
  for (;;) {
    SpillWriteRegion r;
    err = w->GetNextWriteRegion(&r);
    // An entry too large for its room (E2BIG) or an out-of-order call: the
    // file cannot be completed.
    if (err != 0)
      return fail("Failed to write to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu tabletfid %llu.%llu.%llu",
                  err);
    GTRACE_DEBUG(kFile, Module::BulkLoadClient, "Spill state %s len=%lld off=%lld flush=%lld vw=%lld sr=%lld",
                 w->GetState(), (long long)r.len, (long long)r.offset, (long long)r.needFlush,
                 (long long)gather.CurrentOffset(), (long long)runStart);
    if (r.len > 0) {
      // A region joins the run only if it starts exactly where the run ends and has the same
      // compression settings, since one write carries one set of them. For example, 65536 bytes at
      // offset 0 followed by a like region at 65536 go out as one write of 131072 bytes; a gap or
      // another compressor starts a new run.
      bool joins = gather.CurrentOffset() > 0 && runStart + gather.CurrentOffset() == r.offset &&
                   runFlags.canCompress == r.canCompress && runFlags.compressorType == r.compressorType;
      if (!joins) {
        err = WriteRun(runStart, &gather, runFlags, &blocks);
        if (err != 0)
          return fail(
              "Failed to write to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu tabletfid %llu.%llu.%llu",
              err);
        runStart = r.offset;
        runFlags = r;
      }
      // r.len, not the sum of the vectors, says how much belongs to the region. With len 10000 and
      // vectors of 8192 and 4096 bytes, 8192 are taken from the first and 1808 from the second.
      uint32_t left = r.len;
      for (int i = 0; i < r.numIov && left > 0; ++i) {
        size_t take = r.iovs[i].iov_len < left ? r.iovs[i].iov_len : left;
        gather.CopyIn(r.iovs[i].iov_base, take);
        left -= uint32_t(take);
      }
    }
    // Tested after the region was copied in, so the flush includes it. A region of length 0 can
    // also ask for a flush.
    if (r.needFlush) {
      GTRACE_DEBUG(kFile, Module::BulkLoadClient, "Flushing to FID %llu.%llu.%llu offset %u, len %u, numiov %u, numLogicalBlocks %u",
                   SPILL_FIDS(this), (long long)runStart, (long long)gather.CurrentOffset(),
                   (long long)gather.NVecsUsed(), (long long)blocks);
      err = WriteRun(runStart, &gather, runFlags, &blocks);
      if (err != 0)
        return fail("Failed to flush to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu tabletfid %llu.%llu.%llu",
                    err);
      // The writer is told the blocks of every run since the last flush point, not just the run
      // written above: runs of 2 and 8 blocks give 10. It must hear this before the next
      // GetNextWriteRegion call, and blocks is then cleared so nothing is counted twice.
      w->AddSpillUsageNumBlocks(0, blocks);
      GTRACE_DEBUG(kFile, Module::BulkLoadClient, "Writing to FID %llu.%llu.%llu updating numLogicalBlocks %u",
                   SPILL_FIDS(this), (long long)blocks);
      totalNumLogicalBlocks_ += blocks;
      blocks = 0;
    }
    if (r.writeDone) {
      // The writer has to request a flush with or before its last region. Bytes still gathered
      // here would never reach the file, so this fails instead of reporting an incomplete spill as
      // written.
      if (gather.CurrentOffset() != 0)
        return fail("Failed to write to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu tabletfid %llu.%llu.%llu",
                    EINVAL);
      // Only starts the flush, which lets a worker go on to its next spill while this one is being
      // written. Errors of these writes surface in FlushFile.
      client_->FlushBuffersNoWait(spillInode_);
      GTRACE_DEBUG(kFile, Module::BulkLoadClient,
                   "Successfully completed write to spillfile with spillfid %llu.%llu.%llu tabletfid %llu.%llu.%llu "
                   "numLogicalBlocks %lu",
                   SPILL_FIDS(this), TABLET_FIDS(this), (long long)totalNumLogicalBlocks_);
      w->FreeMem();
      return 0;
    }
  }
}

// Used when the server asks for a rewrite without naming a split key. The old file must be closed
// first because WriteToFile overwrites both spillInode_ and spillFid_. The rows are still in
// spill_, so nothing is read back from the old file.
int BulkLoadSpill::ReWriteToFile() {
  int err = FlushFile();
  (void)err;  // the old file is given up either way
  return WriteToFile();
}

// Gives up the open file whether or not the flush succeeded, so a second call returns 0 at once.
// That is what lets a spill retried after 34 or 116 pass through SendImportRequest again with the
// file it already wrote.
int BulkLoadSpill::FlushFile() {
  if (!spillInode_) return 0;
  int err = spillInode_->FlushBuffers(client_, 0, true);
  // Accepts an error of either sign, so that callers can compare the result with positive errno
  // values.
  if (err < 0) err = -err;
  if (err != 0)
    GTRACE_ERROR(kFile, Module::BulkLoadClient,
                 "Failed to flush/close spillfile with error %s(%lld) for spillfid %llu.%llu.%llu tabletfid %llu.%llu.%llu",
                 STRERROR(err), (long long)err, SPILL_FIDS(this), TABLET_FIDS(this));
  client_->inodeTab().Release(spillInode_);
  spillInode_ = nullptr;
  return err;
}

// Describes the written file to the tablet server: its spill map entry, key range and block count.
// It needs a completed WriteToFile, which creates the writer and sets the block total; without a
// writer it returns EINVAL.
int BulkLoadSpill::AddSpillImportInfo(ImportSegment *seg) {
  if (!spillWriter_ || spillWriter_->GetSpillMapEntryExtn()) return EINVAL;
  SpillMapEntry *e = seg->mutable_smentry();
  e->CopyFrom(spillWriter_->GetSpillMapEntry());
  e->set_smesize(spillWriter_->GetSpillHeaderSmeSize());
  StringRef a = FirstKey(), b = LastKey();
  // A key without data may have a null pointer, which the protobuf setter must not be given even
  // with length 0; the empty literal stands in for it.
  seg->set_startkey(a.data() ? a.data() : "", a.size());
  seg->set_endkey(b.data() ? b.data() : "", b.size());
  seg->set_numlogicalblocks(int64_t(totalNumLogicalBlocks_));
  seg->set_isfirstsegment(isFirstSpill_);
  return 0;
}

void BulkLoadSpill::AddBucketImportInfo(ImportBucketRequest *req) {
  req->mutable_bucketfid()->CopyFrom(spillFid_);
  StringRef a = FirstKey(), b = LastKey();
  req->set_startkey(a.data() ? a.data() : "", a.size());
  req->set_endkey(b.data() ? b.data() : "", b.size());
  req->set_numlogicalblocks(int64_t(totalNumLogicalBlocks_));
}

// Finds the tablet that now holds the spill's first key. If the lookup already names another
// tablet than the spill's, that answer is newer and is taken as it is. If it names the same one,
// the entry is invalidated and looked up again. Getting the same tablet once more is not an error
// here, unlike in CheckStale: the spill is simply sent to it again.
int BulkLoadSpill::RefreshTablet() {
  TableSide *side = TableOf(table_);
  TabletEntry entry;
  int err = side->GetTabletEntry(client_, FirstKey(), &entry, IsIncrBLSpill());
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::BulkLoadClient, "Got err %lld for spillfid = %llu.%llu.%llu table %s", (long long)err,
                 SPILL_FIDS(this), TableName(table_));
    return err;
  }
  if (entry.fid_.cid() == tabletFid_.cid() && entry.fid_.cinum() == tabletFid_.cinum() &&
      entry.fid_.uniq() == tabletFid_.uniq()) {
    side->InvalidateTabletEntry(entry);
    err = side->GetTabletEntry(client_, FirstKey(), &entry, IsIncrBLSpill());
    if (err != 0) {
      GTRACE_ERROR(kFile, Module::BulkLoadClient,
                   "Failed refresh tablet for spillfile with error %s(%lld) for spillfid %llu.%llu.%llu", STRERROR(err),
                   (long long)err, SPILL_FIDS(this));
      return err;
    }
  }
  tabletFid_.CopyFrom(entry.fid_);
  GTRACE_DEBUG(kFile, Module::BulkLoadClient,
               "Refreshed the tablet for spillfile for spillfid %llu.%llu.%llu, tabletfid %llu.%llu.%llu",
               SPILL_FIDS(this), TABLET_FIDS(this));
  return 0;
}

// Handles a 116, which can mean a moved tablet or a stale one. The entry is invalidated
// unconditionally and looked up afresh: a different fid means the tablet moved, so the spill
// adopts it and 0 permits a retry; the same fid means that retrying would meet the same answer, so
// ESTALE is returned and ends the load.
int BulkLoadSpill::CheckStale() {
  TableSide *side = TableOf(table_);
  TabletEntry entry;
  int err = side->GetTabletEntry(client_, FirstKey(), &entry, IsIncrBLSpill());
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::BulkLoadClient, "Got err %lld for spillfid = %llu.%llu.%llu %s", (long long)err,
                 SPILL_FIDS(this), TableName(table_));
    return err;
  }
  side->InvalidateTabletEntry(entry);
  err = side->GetTabletEntry(client_, FirstKey(), &entry, IsIncrBLSpill());
  if (err != 0) return err;
  if (entry.fid_.cid() == tabletFid_.cid() && entry.fid_.cinum() == tabletFid_.cinum() &&
      entry.fid_.uniq() == tabletFid_.uniq())
    return ESTALE;
  tabletFid_.CopyFrom(entry.fid_);
  return 0;
}

// ---- import ------------------------------------------------------------------------------------------

int BulkLoader::SendImportRequest(SpillList *list, SpillList *sent, std::vector<int> *statuses,
                                  std::vector<std::string> *splitKeys) {
  ImportSegmentRequest segReq;
  ImportSegmentResponse segResp;
  ImportBucketRequest bucketReq;
  ImportBucketResponse bucketResp;
  // The list must not be empty. This spill moves to sent below and stays alive there, so the log
  // lines after the request can still use it.
  BulkLoadSpill *first = list->head_;
  const FidMsg tablet = first->GetTabletFid();
  auto sameTablet = [&tablet](const FidMsg &f) {
    return f.cid() == tablet.cid() && f.cinum() == tablet.cinum() && f.uniq() == tablet.uniq();
  };
  uint64_t bytes = 0;
  // Takes spills from the head only while they belong to the same tablet. With tablets A, A, B, A
  // the first request carries two spills and the last A waits for a later one, which keeps the
  // list's order.
  while (list->head_ && sameTablet(list->head_->GetTabletFid())) {
    // A bucket request has room for one file, so an incremental load sends one spill for each
    // request.
    if (isIncrBulkLoad_ && sent->count_ == 1) break;
    BulkLoadSpill *s = list->Remove();
    if (sent->count_ == 0) {
      segReq.mutable_tablet()->CopyFrom(tablet);
      segReq.mutable_creds()->CopyFrom(creds_);
      segReq.set_schemaversion(schemaVersion_);
      bucketReq.mutable_tablet()->CopyFrom(tablet);
      bucketReq.mutable_creds()->CopyFrom(creds_);
      bucketReq.set_schemaversion(schemaVersion_);
    }
    GTRACE_DEBUG(kFile, Module::BulkLoadClient,
                 "\"Sending import req for spill \"tablet startkey=[%s], endkey=[%s]tablet %llu.%llu.%llu spillfid "
                 "%llu.%llu.%llu",
                 Text(s->FirstKey()).c_str(), Text(s->LastKey()).c_str(), TABLET_FIDS(s), SPILL_FIDS(s));
    // Moved to sent before the steps that can fail: on an error return the caller frees sent, and
    // the spill is on no other list. The order in sent is also the order of the segments in the
    // request.
    sent->Append(s);
    bytes += s->Size();
    int err = 0;
    if (isIncrBulkLoad_)
      s->AddBucketImportInfo(&bucketReq);
    else
      err = s->AddSpillImportInfo(segReq.add_segments());
    // The file's writes must have finished before the server is asked to import it. WriteToFile
    // only started them, so this is where a write error is noticed, and then no request is sent.
    if (err == 0) err = s->FlushFile();
    if (err != 0) {
      GTRACE_ERROR(kFile, Module::BulkLoadClient,
                   "Failed to flush spill file for table %s, with error %s(%lld), spillfid, %llu.%llu.%llu",
                   TableName(table_), STRERROR(err), (long long)err, SPILL_FIDS(s));
      return err;
    }
  }
  GTRACE_DEBUG(kFile, Module::BulkLoadClient, "Sending the import segment/bucket req for table %s, to tablet %llu.%llu.%llu",
               TableName(table_), tablet.cid(), tablet.cinum(), tablet.uniq());
  const uint64_t t0 = Clock::Get().MonotonicMs();
  int r = isIncrBulkLoad_ ? client_->SendBucketImportRequest(&tablet, &bucketReq, &bucketResp)
                          : client_->SendSegmentImportRequest(&tablet, &segReq, &segResp);
  const uint64_t took = Clock::Get().MonotonicMs() - t0;
  {
    // The lock is held for the counters alone, after the request has returned, so other workers
    // are not held up by a slow import. Failed requests are counted too.
    std::lock_guard<std::mutex> g(lock_);
    ++numImportRpcs_;
    totalImportDataSize_ += bytes;
    totalImportRpcTimeMillis_ += took;
    numImportSpills_ += sent->count_;
  }
  if (took > kSlowImportMs)
    GTRACE_INFO(kFile, Module::BulkLoadClient,
                "Import segment/bucket req took longer time to complete, tablet startkey=[%s], endkey=[%s]tablet "
                "%llu.%llu.%llu spillfid %llu.%llu.%llu,  took %llu (ms), numelem in req %u, err %u",
                Text(first->FirstKey()).c_str(), Text(sent->tail_->LastKey()).c_str(), tablet.cid(), tablet.cinum(),
                tablet.uniq(), SPILL_FIDS(first), took, (long long)sent->count_, (long long)r);
  statuses->clear();
  splitKeys->clear();
  if (!isIncrBulkLoad_) {
    // A transport error takes precedence over the status in the reply, which is read only when the
    // call itself succeeded. Of the overall errors only 116 is retried here; 34 and 77 are
    // honoured for a segment load only as statuses of single segments.
    const int overall = r == ESTALE ? ESTALE : (r != 0 ? r : segResp.status());
    if (overall != 0 && overall != ESTALE) {
      GTRACE_ERROR(kFile, Module::BulkLoadClient, "import segment req for table %s, failed error %s(%lld) to tablet %llu.%llu.%llu",
                   TableName(table_), STRERROR(overall), (long long)overall, tablet.cid(), tablet.cinum(),
                   tablet.uniq());
      return overall;
    }
    if (overall == 0) {
      // One status per segment sent; a reply that does not match is not
      // taken as success for the segments it leaves out.
      if (uint32_t(segResp.segments_size()) != sent->count_) {
        GTRACE_ERROR(kFile, Module::BulkLoadClient, "import segment req for table %s, failed error %s(%lld) to tablet %llu.%llu.%llu",
                     TableName(table_), STRERROR(EPROTO), (long long)EPROTO, tablet.cid(), tablet.cinum(),
                     tablet.uniq());
        return EPROTO;
      }
      for (const ImportSegmentStatus &st : segResp.segments()) {
        statuses->push_back(st.status());
        splitKeys->push_back(st.has_splitkey() ? st.splitkey() : std::string());
      }
    } else {
      // An overall 116: every spill is checked and retried as for its own
      // 116; the request's 116 is not also saved as the load's error.
      statuses->assign(sent->count_, ESTALE);
      splitKeys->assign(sent->count_, std::string());
    }
    return 0;
  }
  // A bucket request has one spill, so the call's own result may serve as that spill's status. The
  // three retryable codes are passed on to the caller's retry logic; any other error ends the
  // import.
  if (r != 0 && r != ESTALE && r != 77 && r != 34) {
    GTRACE_ERROR(kFile, Module::BulkLoadClient,
                 "import bucket req for table %s, failed error %s(%lld) to tablet %llu.%llu.%llu spill %llu.%llu.%llu",
                 TableName(table_), STRERROR(r), (long long)r, tablet.cid(), tablet.cinum(), tablet.uniq(),
                 SPILL_FIDS(first));
    return r;
  }
  // The call's error wins when there is one, and the reply's status counts only after a successful
  // call. The split key is taken from the reply in both cases.
  int st = r;
  if (r != 0) {
    if (bucketResp.status() != 0 && bucketResp.status() != r)
      GTRACE_ERROR(kFile, Module::BulkLoadClient, "Mismatched error codes err=%lld resp=%lld %llu.%llu.%llu",
                   (long long)r, (long long)bucketResp.status(), SPILL_FIDS(first));
  } else {
    st = bucketResp.status();
  }
  statuses->push_back(st);
  splitKeys->push_back(bucketResp.has_splitkey() ? bucketResp.splitkey() : std::string());
  return 0;
}

// Sends the list in rounds. Each round moves one request's spills to sent, then deletes those
// imported and collects in retry those to be sent again, which go back to the front of the list.
// The spills must already be written with WriteToFile. The first error stops the rounds and is
// saved, which also ends the load for the other workers.
void BulkLoader::ImportSpillsFromList(SpillList *list) {
  SpillList sent, retry;
  std::vector<int> statuses;
  std::vector<std::string> splitKeys;
  int err = 0;
  while (err == 0 && list->head_) {
    // Checked before each request, so a failure in another worker or in the caller's thread stops
    // this one without sending the rest of its spills.
    if (GetSavedError() != 0) {
      err = GetSavedError();
      break;
    }
    err = SendImportRequest(list, &sent, &statuses, &splitKeys);
    if (err != 0) break;
    for (size_t i = 0; i < statuses.size() && err == 0; ++i) {
      // Takes spills from sent in the order they were added, which is how statuses[i] and
      // splitKeys[i] are matched to the right spill.
      BulkLoadSpill *s = sent.Remove();
      const int st = statuses[i];
      if (st == 0) {
        GTRACE_DEBUG(kFile, Module::BulkLoadClient,
                     "\"Successfully completed import segment/bucket for spill \"tablet startkey=[%s], endkey=[%s]tablet "
                     "%llu.%llu.%llu spillfid %llu.%llu.%llu",
                     Text(s->FirstKey()).c_str(), Text(s->LastKey()).c_str(), TABLET_FIDS(s), SPILL_FIDS(s));
        delete s;
        continue;
      }
      if (st != 34 && st != ESTALE && st != 77) {
        GTRACE_ERROR(kFile, Module::BulkLoadClient,
                     "\"Import segment/bucket failed,\" startkey=[%s], endkey=[%s]tablet %llu.%llu.%llu spillfid "
                     "%llu.%llu.%llu, err %u",
                     Text(s->FirstKey()).c_str(), Text(s->LastKey()).c_str(), TABLET_FIDS(s), SPILL_FIDS(s),
                     (long long)st);
        delete s;
        err = st;
        break;
      }
      GTRACE_INFO(kFile, Module::BulkLoadClient,
                  "\"Retrying the spill \" \"after refreshing tablet,\"tablet startkey=[%s], endkey=[%s]tablet "
                  "%llu.%llu.%llu spillfid %llu.%llu.%llu, status %u",
                  Text(s->FirstKey()).c_str(), Text(s->LastKey()).c_str(), TABLET_FIDS(s), SPILL_FIDS(s),
                  (long long)st);
      // A server that keeps answering moved, stale or rewrite cannot hold
      // the load for ever: the last status ends it.
      if (++s->retries_ > kMaxSpillImportRetries) {
        GTRACE_ERROR(kFile, Module::BulkLoadClient,
                     "\"Import segment/bucket failed,\" startkey=[%s], endkey=[%s]tablet %llu.%llu.%llu spillfid "
                     "%llu.%llu.%llu, err %u",
                     Text(s->FirstKey()).c_str(), Text(s->LastKey()).c_str(), TABLET_FIDS(s), SPILL_FIDS(s),
                     (long long)st);
        delete s;
        err = st;
        break;
      }
      // Both calls set the spill's tablet for the next attempt. This comes before the handling of
      // 77 because a rewrite creates its file in the container of that tablet.
      int e = st == ESTALE ? s->CheckStale() : s->RefreshTablet();
      if (e != 0) {
        if (st == 77)
          GTRACE_ERROR(kFile, Module::BulkLoadClient, "RefreshTablet ret error%lld spill%llu.%llu.%llu", (long long)e,
                       SPILL_FIDS(s));
        else
          GTRACE_ERROR(kFile, Module::BulkLoadClient, "Refresh/Check tablet ret error%lld spill%llu.%llu.%llu",
                       (long long)e, SPILL_FIDS(s));
        delete s;
        err = e;
        break;
      }
      // For 34 and 116 the file already written is sent again under the refreshed tablet; only 77
      // asks for new files.
      if (st != 77) {
        retry.Append(s);
        std::lock_guard<std::mutex> g(lock_);
        ++numRetries_;
        continue;
      }
      if (splitKeys[i].empty()) {
        e = s->ReWriteToFile();
        if (e != 0) {
          delete s;
          err = e;
          break;
        }
        retry.Append(s);
        std::lock_guard<std::mutex> g(lock_);
        ++numRetries_;
        continue;
      }
      GTRACE_INFO(kFile, Module::BulkLoadClient,
                  "Retrying the spill after refreshing @ splitKey=[%s] tablet %llu.%llu.%llu spillfid %llu.%llu.%llu",
                  splitKeys[i].c_str(), TABLET_FIDS(s), SPILL_FIDS(s));
      BulkLoadSpill *lower = nullptr, *upper = nullptr;
      e = SplitSpill(StringRef(splitKeys[i].data(), splitKeys[i].size()), s, &lower, &upper);
      // Read before the spill is deleted. Both halves inherit the count, so a server that keeps
      // asking for splits still runs into the retry limit.
      const int retries = s->retries_;
      delete s;
      if (e != 0) {
        err = e;
        break;
      }
      // Lower goes first to keep key order in the retry list. A half is null when every row fell
      // on the other side of the split key.
      for (BulkLoadSpill *half : {lower, upper}) {
        if (!half) continue;
        half->retries_ = retries;
        retry.Append(half);
        e = half->WriteToFile();
        if (e != 0) {
          GTRACE_ERROR(kFile, Module::BulkLoadClient,
                       "Failed to write to fill for spill %llu.%llu.%llu, tablet fid %llu.%llu.%llu error %u",
                       SPILL_FIDS(half), TABLET_FIDS(half), (long long)e);
          err = e;
          break;
        }
      }
      // Taken only now because the split looks up tablets and the writes go to the file system,
      // neither of which may happen under lock_. A split counts as one retry although it can yield
      // two spills.
      std::lock_guard<std::mutex> g(lock_);
      ++numRetries_;
    }
    // Retried spills go ahead of the untried ones, so those with lower keys are settled before the
    // list moves on.
    list->MoveListToFront(&retry);
  }
  if (err != 0) UpdateSavedError(err);
  list->FreeAll();
  sent.FreeAll();
  retry.FreeAll();
}

// Copies one row, family by family, from the entry the iterator is set to into dst. A failure can
// leave the row half built in dst, so the caller has to discard that spill, as SplitSpill does.
int BulkLoader::FillEntryInSpill(BulkLoadSpill *dst, const IdxEntry *entry, SpillKeyFamilyDataIterator *it) {
  if (it->SetSpillIdxEntry(entry) != 0) return EINVAL;
  Spill *sp = dst->GetSpill();
  sp->StartRow(entry->key.data(), entry->key.size());
  int id;
  const char *bytes;
  size_t len;
  while (it->GetNext(&id, &bytes, &len))
    if (sp->AddData(id, bytes, len) != 0) return EINVAL;
  sp->FinishRow(SpillRowMeta());
  return 0;
}

// Distributes the rows over two new spills by comparing keys: with rows a, c and f and split key
// c, lower gets a and upper gets c and f. The source keeps its rows and stays with the caller. On
// an error both results are null. The halves are not written yet; the caller does that.
int BulkLoader::SplitSpill(const StringRef &splitKey, BulkLoadSpill *spill, BulkLoadSpill **lower,
                           BulkLoadSpill **upper) {
  *lower = *upper = nullptr;
  std::string buf;
  buf.reserve(kSplitBufSize);
  SpillKeyFamilyDataIterator it(spill->GetSpill(), &buf);
  for (const IdxEntry *e = spill->GetSpill()->GetFirstEntry(); e; e = e->next) {
    BulkLoadSpill **half = e->key.Compare(splitKey) < 0 ? lower : upper;
    if (!*half) {
      int err = 0;
      *half = NewSpill(e->key, &err);
      if (!*half) {
        GTRACE_ERROR(kFile, Module::BulkLoadClient, "Failed to get the tablet entry for table %s, err %u",
                     TableName(table_), (long long)err);
        delete *lower;
        delete *upper;
        *lower = *upper = nullptr;
        return err;
      }
    }
    if (FillEntryInSpill(*half, e, &it) != 0) {
      delete *lower;
      delete *upper;
      *lower = *upper = nullptr;
      return EINVAL;
    }
  }
  // The rows were copied with empty row metadata, so the family information comes from the source
  // as a whole. Each half gets all of it, including what stems from rows in the other half.
  for (BulkLoadSpill *h : {*lower, *upper})
    if (h) h->UpdateTimeRangeInfo(spill->GetFamilyInfoBuilder());
  // The mark belongs to the spill with the lowest keys, so it passes to lower, or to upper if no
  // row was below the split key. AddSpillImportInfo sends it as isfirstsegment.
  if (spill->IsFirstSpill()) (*lower ? *lower : *upper)->SetIsFirstSpill(true);
  return 0;
}

}  // namespace fs
}  // namespace quor
