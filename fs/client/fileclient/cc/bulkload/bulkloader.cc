// The bulk loader's set-up, row admission into spills, the queues between
// the appending thread and the workers, the workers, and the end of a load.
// Write-out and import of a spill are in bulkspill.cc.
#include "fs/client/fileclient/cc/bulkload/bulkloader.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "fs/rpc/rpcbinding.h"

namespace quor {
namespace fs {

// Consulted with the worker's index before its thread is started; a non-zero result is handled
// like a failed thread start.
int (*BulkLoader::workerStartFault_)(uint32_t) = nullptr;

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC;
constexpr uint32_t kFullFlushSize = 2097152;
constexpr uint32_t kIncrFlushSize = 33554432;
constexpr uint32_t kFullSpillsPerImport = 16;
constexpr uint32_t kFullMaxFlushPending = 64;
constexpr int kBulkLoadCallTimeoutSeconds = 300;

std::string Printable(const StringRef &k) { return k.ToString(); }
}  // namespace

// ---- SpillList -----------------------------------------------------------------------------------

void SpillList::Append(BulkLoadSpill *s) {
  // The spill becomes the tail, so its link must end the chain whatever it held before.
  s->next_ = nullptr;
  if (tail_)
    tail_->next_ = s;
  else
    head_ = s;
  tail_ = s;
  ++count_;
}

void SpillList::AddToFront(BulkLoadSpill *s) {
  s->next_ = head_;
  head_ = s;
  if (!tail_) tail_ = s;
  ++count_;
}

BulkLoadSpill *SpillList::Remove() {
  BulkLoadSpill *s = head_;
  if (!s) return nullptr;
  head_ = s->next_;
  // Without this the next Append would link its spill behind one that has already left the list.
  if (!head_) tail_ = nullptr;
  s->next_ = nullptr;
  --count_;
  return s;
}

// Puts the other list, in its own order, ahead of this one: moving [a, b] onto [c, d] gives a, b,
// c, d. The other list ends up empty, so no spill is held by both.
void SpillList::MoveListToFront(SpillList *other) {
  if (!other->head_) return;
  other->tail_->next_ = head_;
  // An empty receiving list has no tail of its own, and the last spill moved in becomes it.
  if (!tail_) tail_ = other->tail_;
  head_ = other->head_;
  count_ += other->count_;
  other->Reset();
}

void SpillList::FreeAll() {
  while (BulkLoadSpill *s = Remove()) delete s;
}

// ---- BulkLoadSpill ---------------------------------------------------------------------------------

BulkLoadSpill::BulkLoadSpill(BulkLoader *loader, Inode *table, QuorClient *client, TabletEntry *entry,
                             const StringRef &key)
    : bulkLoader_(loader),
      table_(table),
      client_(client),
      spill_(loader->schemaFamilyIds().data(), int(loader->schemaFamilyIds().size()), this, true) {
  tabletFid_.CopyFrom(entry->fid_);
  // An incremental spill ends at the limit of the partition that holds the key, a full one at the
  // end of the tablet. The limit is kept as a string because the entry is a local of NewSpill and
  // is gone once the spill is in use.
  StringRef maxKey = loader->isIncrBulkLoad() ? entry->getPartnMax(key) : entry->endKey_;
  maxAllowedKey_ = maxKey.ToString();
  GTRACE_DEBUG(kFile, Module::BulkLoadClient, "maxKey=[%s] @ key=[%s] for tablet %llu.%llu.%llu during spill init.",
               maxAllowedKey_.c_str(), Printable(key).c_str(), tabletFid_.cid(), tabletFid_.cinum(),
               tabletFid_.uniq());
  for (int id : loader->schemaFamilyIds()) familyInfoBuilder_.AddFamily(id);
}

BulkLoadSpill::~BulkLoadSpill() { ReleaseMem(); }

// Writes out what the spill file's inode still buffers before giving the inode back. Clearing the
// pointer makes a second call harmless, which matters because the destructor calls this too.
void BulkLoadSpill::ReleaseMem() {
  if (spillInode_) {
    spillInode_->FlushBuffers(client_, 0, true);
    client_->inodeTab().Release(spillInode_);
    spillInode_ = nullptr;
  }
  spillWriter_.reset();
}

bool BulkLoadSpill::IsIncrBLSpill() const { return bulkLoader_->isIncrBulkLoad(); }

// A spill without rows gives an empty key, as does LastKey.
StringRef BulkLoadSpill::FirstKey() const {
  const IdxEntry *e = spill_.GetFirstEntry();
  return e ? e->key : StringRef();
}

StringRef BulkLoadSpill::LastKey() const {
  const IdxEntry *e = spill_.GetLastEntry();
  return e ? e->key : StringRef();
}

int BulkLoadSpill::AppendRow(const BulkLoadRow &row) {
  // Checked whole first, so a refused row leaves nothing half-added and no
  // record past the row's table is read.
  if (row.nFam < 0 || row.nFam > BulkLoadRow::kMaxFamilies) return EINVAL;
  for (int i = 0; i < row.nFam; ++i) {
    const BulkLoadRow::FamilyInfo &f = row.famInfos[i];
    // The spill knows just the family ids the loader read from the schema in Init, so a row naming
    // another family is refused.
    if (spill_.FindFamilyIndex(f.id) < 0) return EINVAL;
    if (f.data.size() > UINT32_MAX) return EINVAL;
  }
  spill_.StartRow(row.key.data(), row.key.size());
  for (int i = 0; i < row.nFam; ++i) {
    const BulkLoadRow::FamilyInfo &f = row.famInfos[i];
    int err = spill_.AddData(f.id, f.data.data(), f.data.size());
    if (err != 0) {
      spill_.StartRow(row.key.data(), row.key.size());  // drops the partial row
      return EINVAL;
    }
    familyInfoBuilder_.Widen(f.id, f.timeRange.mints_, f.timeRange.maxts_);
  }
  spill_.FinishRow(SpillRowMeta());
  return 0;
}

// The limit itself is outside: with "m" as the limit, "lzz" fits and "m" needs a new spill. An
// empty limit means no upper end. The lower end needs no test because BulkLoader::AppendRow
// accepts ascending keys only.
bool BulkLoadSpill::IsKeyInSpill(const StringRef &key) const {
  return maxAllowedKey_.empty() || key.Compare(StringRef(maxAllowedKey_.data(), maxAllowedKey_.size())) < 0;
}

// The result points at a member that the next call overwrites, so use it before asking for another
// family. Null means the look-up failed and was traced.
const SchemaFamily *BulkLoadSpill::FindFamily(int familyId) {
  TableSide *side = TableOf(table_);
  uint32_t err = side ? side->GetSchemaFamily(uint32_t(familyId), &schemaFamily_) : uint32_t(ENOENT);
  if (err != 0) {
    const FidMsg &f = side ? side->primaryFid() : tabletFid_;
    GTRACE_ERROR(kFile, Module::BulkLoadClient,
                 "GetSchemaFamily failed to get entry for table %s, error %lld for familyid %lld fid %llu.%llu.%llu",
                 TableName(table_), (long long)err, (long long)familyId, f.cid(), f.cinum(), f.uniq());
    return nullptr;
  }
  return &schemaFamily_;
}

// ---- BulkLoader --------------------------------------------------------------------------------------

BulkLoader::~BulkLoader() {
  // The workers use the lists and the spills, so they must be joined before ReleaseMem frees
  // anything. After FinishBulkLoad there are no threads left to join.
  StopWorkers();
  ReleaseMem();
}

// Sets a loader up for one load: decides between full and incremental, sizes the queues, reads the
// schema and starts the workers last. The isInited_ flag is set before the steps that can fail, so
// a loader whose Init failed cannot be initialised again.
int BulkLoader::Init(QuorClient *client, Inode *table) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (isInited_) return EINVAL;
    // This setting belongs to the RPC layer, not to this loader, and stays in force after the
    // load. It also stretches the soft bound of backoff.cc, to 300 * 3 + 2 = 902 seconds.
    RpcBinding::timeoutSeconds_.store(kBulkLoadCallTimeoutSeconds);
    isInited_ = true;
    gotFirstSpill_ = false;
  }
  perfStatsEnabled_ = (BLflags & 1) != 0;
  GTRACE_INFO(kFile, Module::BulkLoadClient, "Initializing the bulkloader client");
  TableSide *side = TableOf(table);
  if (!side) return EINVAL;
  const FidMsg &tfid = side->primaryFid();
  GetTableSchemaResponse attrResp;
  // Both results count: the call may succeed while the reply carries an error status.
  if (client->GetTableAttr(&tfid, &attrResp) != 0 || attrResp.status() != 0) {
    GTRACE_ERROR(kFile, Module::BulkLoadClient, "Get Table Attr failed for Bulk Load setup.%llu.%llu.%llu", tfid.cid(),
                 tfid.cinum(), tfid.uniq());
    return EINVAL;
  }
  // A reply without attributes counts as incremental, like a table whose bulk-load attribute is
  // off.
  const bool incremental = !(attrResp.has_attr() && attrResp.attr().bulkload());
  GTRACE_DEBUG(kFile, Module::BulkLoadClient, "Incremental BulkLoad is %s", incremental ? "enabled" : "disabled");

  // The queue size is held in 64 bits (MB x 2^20 cannot wrap), so a full
  // load always takes the one-worker row of the table; the eight-worker
  // setting stands for a queue size of 0, which no parameter gives.
  const uint64_t q = BLQueueSizeMB > 0 ? uint64_t(BLQueueSizeMB) : 0;
  // One unit is 2^26, twice the incremental flush size of 2^25. A q of 2^28 gives 4, hence four
  // workers and room for four waiting spills; a q below 2^26 gives 0, hence a list of one and the
  // default worker count.
  const uint64_t perQueue = q >> 26;
  uint32_t workers;
  if (incremental) {
    flushSize_ = kIncrFlushSize;
    // In an incremental load a spill is imported by itself, while a full load gathers up to 16 per
    // import.
    numSpillsToLoad_ = 1;
    MaxFlushPendingListSize_ = perQueue >= 1 ? uint32_t(perQueue > UINT32_MAX ? UINT32_MAX : perQueue) : 1;
    workers = perQueue >= 1 ? uint32_t(perQueue > kMaxBulkLoadWorkers ? kMaxBulkLoadWorkers : perQueue)
                            : kNumWorkerThreadsForIncrementalBulkLoad;
  } else {
    flushSize_ = kFullFlushSize;
    numSpillsToLoad_ = kFullSpillsPerImport;
    MaxFlushPendingListSize_ = kFullMaxFlushPending;
    workers = q != 0 ? kNumWorkerThreadsForIncrementalBulkLoad : kNumWorkerThreadsForFullBulkLoad;
  }
  if (workers > kMaxBulkLoadWorkers) workers = kMaxBulkLoadWorkers;
  GTRACE_INFO(kFile, Module::BulkLoadClient,
              "Bulkload parameter value to be used: SpillSz=%d PendListSz=%d numSpillperRPC=%d numThrd=%d\n",
              (long long)flushSize_, (long long)MaxFlushPendingListSize_, (long long)numSpillsToLoad_,
              (long long)workers);

  // Set before the first worker starts, since workers read table_ without the lock.
  client_ = client;
  table_ = table;
  client->AddCredentials(&creds_, nullptr, nullptr);
  // The family ids copied below shape each spill's layout, so the schema has to be loaded by now.
  if (!side->schemaLoaded()) {
    int err = side->UpdateSchema(client);
    if (err != 0) return EINVAL;
  }
  std::vector<unsigned int> ids;
  side->GetSchemaFamilyIds(&ids);
  schemaFamilyIds_.assign(ids.begin(), ids.end());
  schemaVersion_ = side->schemaVersion();
  {
    std::lock_guard<std::mutex> g(lock_);
    isIncrBulkLoad_ = incremental;
    isEndCalled_ = false;
    numCreates_ = totalCreateTimeMillis_ = numImportRpcs_ = totalImportRpcTimeMillis_ = 0;
    numImportSpills_ = numRetries_ = totalImportDataSize_ = 0;
    lastPrintTimeMillis_ = Clock::Get().MonotonicMs();
  }
  for (uint32_t i = 0; i < workers; ++i) {
    int err = workerStartFault_ ? workerStartFault_(i) : 0;
    if (err == 0) {
      try {
        workerTid_.emplace_back(&BulkLoader::WorkerThread, this, i);
      } catch (const std::system_error &e) {
        // An exception with code 0 must still count as a failure, or the loop would go on without
        // the thread.
        err = e.code().value() ? e.code().value() : EAGAIN;
      }
    }
    if (err != 0) {
      GTRACE_ERROR(kFile, Module::BulkLoadClient, "Failed to create bulkloader importsegment thread with error %d",
                   (long long)err);
      // The workers already running are told to stop and joined, so the
      // loader can be freed.
      UpdateSavedError(err);
      StopWorkers();
      return err;
    }
    numWorkerThreads_ = i + 1;
  }
  return 0;
}

// Tells the workers that no more spills will come and waits for them. Without a saved error they
// first work off both lists. The flag is set under the lock so that a worker between its test and
// its wait cannot miss the wake-up; the joins are done without the lock, which the workers need to
// finish. A second call finds no threads.
void BulkLoader::StopWorkers() {
  {
    std::lock_guard<std::mutex> g(lock_);
    isEndCalled_ = true;
    flushPendingListEmptyCV_.notify_all();
    flushPendingListFullCV_.notify_all();
  }
  for (std::thread &t : workerTid_)
    if (t.joinable()) t.join();
  workerTid_.clear();
}

int BulkLoader::GetSavedError() {
  std::lock_guard<std::mutex> g(lock_);
  return svderr_;
}

// The first error stays and later ones are dropped. Both conditions are signalled because workers
// wait on one and the appending thread on the other, and each must see the error to stop waiting.
void BulkLoader::UpdateSavedError(int err) {
  std::lock_guard<std::mutex> g(lock_);
  if (err != 0 && svderr_ == 0) svderr_ = err;
  flushPendingListEmptyCV_.notify_all();
  flushPendingListFullCV_.notify_all();
}

// Returns a spill owned by the caller, or null with *err set.
BulkLoadSpill *BulkLoader::NewSpill(const StringRef &key, int *err) {
  TabletEntry entry;
  *err = TableOf(table_)->GetTabletEntry(client_, key, &entry, isIncrBulkLoad_);
  if (*err != 0) return nullptr;
  // An incremental spill is bounded by a partition, so a tablet without partitions offers no limit
  // to work with.
  if (isIncrBulkLoad_ && !entry.hasPartitions()) {
    GTRACE_ERROR(kFile, Module::BulkLoadClient, "Invalid setup of destination table %s for incremental bulk load.",
                 TableName(table_));
    *err = EINVAL;
    return nullptr;
  }
  BulkLoadSpill *s = new BulkLoadSpill(this, table_, client_, &entry, key);
  if (s->InitStatus() != 0) {
    *err = s->InitStatus();
    delete s;
    return nullptr;
  }
  return s;
}

// Adds one row in three steps: under the lock it checks the key order and retires a full or
// out-of-range spill, without the lock it makes a new spill if needed, and under the lock again it
// adds the row. currentSpill_ may be null between the locked parts, so rows must come from a
// single thread.
int BulkLoader::AppendRow(const BulkLoadRow &row) {
  BulkLoadSpill *retired = nullptr;
  bool needSpill;
  {
    std::lock_guard<std::mutex> g(lock_);
    // After an error further rows are dropped and 0 is returned; the saved error reaches the
    // caller through FinishBulkLoad.
    if (svderr_ != 0) return 0;
    // A loader whose Init did not get to its table takes no rows.
    if (!client_ || !table_ || !TableOf(table_)) {
      svderr_ = EINVAL;
      return EINVAL;
    }
    StringRef prev(prevRowKey_.data(), prevRowKey_.size());
    // Keys must rise strictly, so a repeated key is refused as well. The error is saved and ends
    // the whole load, not just this row.
    if (hasPrevRowKey_ && row.key.Compare(prev) <= 0) {
      GTRACE_ERROR(kFile, Module::BulkLoadClient, "received out-of-order rows for table %s", TableName(table_));
      if (svderr_ == 0) svderr_ = EINVAL;
      flushPendingListEmptyCV_.notify_all();
      flushPendingListFullCV_.notify_all();
      return EINVAL;
    }
    prevRowKey_.assign(row.key.data(), row.key.size());
    hasPrevRowKey_ = true;
    // The size test is 64-bit: a spill far past the limit is still retired.
    if (currentSpill_ && (uint64_t(currentSpill_->Size()) > flushSize_ || !currentSpill_->IsKeyInSpill(row.key))) {
      retired = currentSpill_;
      currentSpill_ = nullptr;
    }
    needSpill = currentSpill_ == nullptr;
  }
  int err = 0;
  BulkLoadSpill *made = nullptr;
  if (needSpill) {
    // The tablet lookup is a request: it is made without the loader's lock.
    made = NewSpill(row.key, &err);
    if (!made) {
      UpdateSavedError(err);
      // The error is already saved at this point, so the call frees the retired spill instead of
      // queueing it.
      if (retired) AppendToFlushPendingList(retired);
      return err;
    }
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    if (made) {
      // Marks one spill per loader, the first one made.
      if (!gotFirstSpill_) {
        made->SetIsFirstSpill(true);
        gotFirstSpill_ = true;
      }
      currentSpill_ = made;
    }
    err = currentSpill_->AppendRow(row);
    if (err != 0 && svderr_ == 0) {
      svderr_ = err;
      flushPendingListEmptyCV_.notify_all();
      flushPendingListFullCV_.notify_all();
    }
  }
  // Queued after the lock is released, because the call takes the same lock and may wait there for
  // a worker.
  if (retired) AppendToFlushPendingList(retired);
  return err;
}

// Takes over the spill: it is either queued for a worker or freed here. A full list makes the
// appending thread wait, which limits how many filled spills pile up in memory.
void BulkLoader::AppendToFlushPendingList(BulkLoadSpill *spill) {
  std::unique_lock<std::mutex> g(lock_);
  // The test is repeated after each wake-up, since the signal may come without room in the list. A
  // saved error ends the wait because the workers then stop emptying the list.
  while (flushPendingList_.count_ >= MaxFlushPendingListSize_ && svderr_ == 0) {
    GTRACE_DEBUG(kFile, Module::BulkLoadClient, "WorkerThread %u waiting because flushpending list is full",
                 (long long)0);
    flushPendingListFullCV_.wait(g);
  }
  if (svderr_ != 0 || spill->NumRows() == 0) {
    if (svderr_ != 0)
      GTRACE_ERROR(kFile, Module::BulkLoadClient, "Freeing the bulkload spill %llu.%llu.%llu as the error is already set to %u.",
                   spill->GetTabletFid().cid(), spill->GetTabletFid().cinum(), spill->GetTabletFid().uniq(),
                   (long long)svderr_);
    // Freed without the lock, as the spill's destructor may flush a file.
    g.unlock();
    delete spill;
    return;
  }
  flushPendingList_.Append(spill);
  flushPendingListEmptyCV_.notify_one();
}

void BulkLoader::CountCreate(uint64_t ms) {
  std::lock_guard<std::mutex> g(lock_);
  ++numCreates_;
  totalCreateTimeMillis_ += ms;
}

// The caller must hold lock_. Prints when more than 1000 ms have passed since the last print, then
// zeroes the counters, so the averages cover one interval and not the whole load. A count of 0
// prints an average of 0 instead of dividing by it.
void BulkLoader::PrintStatsLocked() {
  if (!perfStatsEnabled_) return;
  uint64_t now = Clock::Get().MonotonicMs();
  if (now - lastPrintTimeMillis_ <= 1000) return;
  GTRACE_INFO(kFile, Module::BulkLoadClient,
              "numreates %llu, avgctime %llu(ms), numimportrpc %llu, avgimporttime %llu(ms), numspills %llu, "
              "numretriess %llu, totaldatasize %llu",
              numCreates_, numCreates_ ? totalCreateTimeMillis_ / numCreates_ : 0, numImportRpcs_,
              numImportRpcs_ ? totalImportRpcTimeMillis_ / numImportRpcs_ : 0, numImportSpills_, numRetries_,
              totalImportDataSize_);
  numCreates_ = totalCreateTimeMillis_ = numImportRpcs_ = totalImportRpcTimeMillis_ = 0;
  numImportSpills_ = numRetries_ = totalImportDataSize_ = 0;
  lastPrintTimeMillis_ = now;
}

// Moves spills through two stages: from the flush list into a file and on to the load list, then
// from there into an import request. The lock is held except while writing a file or importing.
// There is no fixed role per worker; each round may do both stages, and spills written by one
// worker may be imported by another.
void BulkLoader::WorkerThread(uint32_t index) {
  std::unique_lock<std::mutex> g(lock_);
  while (svderr_ == 0) {
    // Both lists must be empty: written spills still waiting for their import are work too.
    if (isEndCalled_ && flushPendingList_.count_ == 0 && loadPendingList_.count_ == 0) {
      GTRACE_DEBUG(kFile, Module::BulkLoadClient, "WorkerThread %u, exiting as there is no work and end is called",
                   (long long)index);
      return;
    }
    while (flushPendingList_.count_ == 0 && svderr_ == 0) {
      // Written spills are reason enough to stop waiting when they fill a batch, or when no import
      // is running. In a full load 5 written spills wait while an import is active, and are picked
      // up once numActiveRpcs_ falls to 0.
      if (loadPendingList_.count_ >= numSpillsToLoad_ || (loadPendingList_.count_ > 0 && numActiveRpcs_ == 0))
        break;
      if (isEndCalled_) break;
      GTRACE_DEBUG(kFile, Module::BulkLoadClient, "WorkerThread %u, waiting..., numActiveRpcs %u", (long long)index,
                   (long long)numActiveRpcs_);
      flushPendingListEmptyCV_.wait(g);
    }
    if (svderr_ != 0) break;
    // Writes up to one batch before looking at the imports. The lock is dropped during each write,
    // so other workers may take spills in between and the list may run empty early.
    for (uint32_t n = 0; n < numSpillsToLoad_; ++n) {
      BulkLoadSpill *s = flushPendingList_.Remove();
      // Wakes the appending thread, which may be waiting for room.
      flushPendingListFullCV_.notify_all();
      if (!s) break;
      const uint32_t numLoad = loadPendingList_.count_, numFlush = flushPendingList_.count_;
      g.unlock();
      GTRACE_DEBUG(kFile, Module::BulkLoadClient, "Thread %u, writing spill to spill file %llu.%llu.%llu numload=%lld flush=%lld",
                   (long long)index, s->GetTabletFid().cid(), s->GetTabletFid().cinum(), s->GetTabletFid().uniq(),
                   (long long)numLoad, (long long)numFlush);
      int err = s->WriteToFile();
      if (err != 0) {
        GTRACE_ERROR(kFile, Module::BulkLoadClient,
                     "Failed to write spillfile for table %s, with error %s(%lld) for spillfid %llu.%llu.%llu",
                     TableName(table_), STRERROR(err), (long long)err, s->GetSpillFid().cid(),
                     s->GetSpillFid().cinum(), s->GetSpillFid().uniq());
        // The spill is in neither list now, so this worker has to free it. UpdateSavedError takes
        // the lock itself, so it must be called before g is locked again.
        delete s;
        UpdateSavedError(err);
        return;
      }
      g.lock();
      loadPendingList_.Append(s);
    }
    // A short batch goes out when the load is ending or no other import is running; otherwise it
    // stays in the list to grow. With 5 written spills, a batch of 16 and one active import,
    // nothing is sent yet.
    if (loadPendingList_.count_ >= numSpillsToLoad_ || isEndCalled_ || numActiveRpcs_ == 0) {
      // Spills moved here under the lock belong to this worker alone, so the import can run
      // without the lock.
      SpillList mine;
      for (uint32_t n = 0; n < numSpillsToLoad_ && loadPendingList_.count_ > 0; ++n)
        mine.Append(loadPendingList_.Remove());
      if (mine.count_ > 0) {
        // Counted before the lock is released, so other workers see the import as running and hold
        // back short batches.
        ++numActiveRpcs_;
        g.unlock();
        GTRACE_DEBUG(kFile, Module::BulkLoadClient, "Thread %u, loading the import segment list, segment count %u",
                     (long long)index, (long long)mine.count_);
        ImportSpillsFromList(&mine);
        g.lock();
        PrintStatsLocked();
        --numActiveRpcs_;
        // Another worker may wait for the last import to end.
        flushPendingListEmptyCV_.notify_all();
      }
    }
  }
  GTRACE_ERROR(kFile, Module::BulkLoadClient, "WorkerThread %u, exiting as error is set %u", (long long)index,
               (long long)svderr_);
}

// Ends the load in a fixed order: queue the last spill, let the workers drain the lists, read the
// error, free what is left. Queueing must come before StopWorkers, because workers leave once the
// end is announced and both lists are empty.
int BulkLoader::FinishBulkLoad() {
  GTRACE_INFO(kFile, Module::BulkLoadClient, "Finish bulkload is called ...");
  BulkLoadSpill *cur;
  {
    std::lock_guard<std::mutex> g(lock_);
    cur = currentSpill_;
    currentSpill_ = nullptr;
  }
  if (cur) {
    // The keys are read before the hand-over, since afterwards a worker may have written and freed
    // the spill.
    StringRef a = cur->FirstKey(), b = cur->LastKey();
    GTRACE_INFO(kFile, Module::BulkLoadClient,
                "\"Finish bulkload flushing current spill\"tablet startkey=[%s], endkey=[%s]tablet %llu.%llu.%llu "
                "spillfid %llu.%llu.%llu, status %u",
                Printable(a).c_str(), Printable(b).c_str(), cur->GetTabletFid().cid(), cur->GetTabletFid().cinum(),
                cur->GetTabletFid().uniq(), cur->GetSpillFid().cid(), cur->GetSpillFid().cinum(),
                cur->GetSpillFid().uniq(), (long long)0);
    AppendToFlushPendingList(cur);
  }
  StopWorkers();
  // Read after the workers are joined, so an error from the last import is included.
  int err = GetSavedError();
  // 95 is EOPNOTSUPP on Linux.
  if (err == 95)
    GTRACE_ERROR(kFile, Module::BulkLoadClient,
                 "Bulkload operation for table %s failed with error %u. This is most likely because table is not put in "
                 "the bulkload mode. Retry the operation after putting the table in bulkload mode",
                 TableName(table_), (long long)err);
  // After an error the lists can still hold spills that no worker took.
  ReleaseMem();
  if (err != 0)
    GTRACE_ERROR(kFile, Module::BulkLoadClient, "finish bulk load for table_ %s failed with error %u",
                 TableName(table_), (long long)err);
  else
    GTRACE_DEBUG(kFile, Module::BulkLoadClient, "Successfully completed the bulk load for table %s", TableName(table_));
  GT.DumpAll(true);
  return err;
}

void BulkLoader::ReleaseMem() {
  SpillList flush, load;
  BulkLoadSpill *cur;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Copies the list heads, not the spills; the Reset calls below leave the copies as sole
    // owners. The spills are then freed outside the lock, since their destructors may flush files.
    flush = flushPendingList_;
    load = loadPendingList_;
    flushPendingList_.Reset();
    loadPendingList_.Reset();
    cur = currentSpill_;
    currentSpill_ = nullptr;
    // Forgets the last key, so the order check has nothing to compare the next row with.
    prevRowKey_.clear();
    hasPrevRowKey_ = false;
  }
  flush.FreeAll();
  load.FreeAll();
  delete cur;
}

}  // namespace fs
}  // namespace quor
