// The bulk loader: rows appended in strictly increasing key order gather
// into spills (one per run of rows of one tablet, or of one partition in an
// incremental load, under a size limit); worker threads write each spill as
// a spill file into the tablet's container and have the tablet's table
// server import it, retrying spills whose tablet moved, went stale or asked
// for the file to be rewritten or split.
//
// bulkload/ uses the table client (table/) and the file client; nothing but
// the front ends (jni/, libhdfs/) uses it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/tabletentry.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/proto/protowrap.h"
#include "fs/server/db/familyinfobuilder.h"
#include "fs/server/db/spill.h"
#include "fs/server/db/spillwriter.h"
#include "fs/server/db/stringref.h"
#include "fs/server/db/tableschemabase.h"

namespace quor {
namespace fs {

class BulkLoader;
class Inode;
class QuorClient;

constexpr uint32_t kNumWorkerThreadsForFullBulkLoad = 8;
constexpr uint32_t kNumWorkerThreadsForIncrementalBulkLoad = 1;
constexpr uint32_t kMaxBulkLoadWorkers = 32;
// How often one spill is sent again after 34, 116 or 77 before the load
// fails with the last status: the put path's bound on moved tablets.
constexpr int kMaxSpillImportRetries = kMaxPutBatchRetries;

// One run of rows for one tablet (or partition) and, once written, its spill
// file. Ownership: exactly one of the loader's lists, its current-spill slot
// or one worker holds it at a time; it owns its rows, its writer and its
// open file. Not thread-safe. The table and client are borrowed from the
// loader and outlive it.
class BulkLoadSpill final : public TableSchemaBase {
 public:
  BulkLoadSpill(BulkLoader *loader, Inode *table, QuorClient *client, TabletEntry *entry, const StringRef &key);
  ~BulkLoadSpill();
  BulkLoadSpill(const BulkLoadSpill &) = delete;
  BulkLoadSpill &operator=(const BulkLoadSpill &) = delete;

  // 0, or the spill's set-up error (more than 64 families).
  int InitStatus() const { return spill_.InitStatus(); }
  // Adds one row. 0; EINVAL (nothing added) for a row with a negative or
  // more than 64 family records, or a family the table does not have.
  int AppendRow(const BulkLoadRow &row);
  bool IsKeyInSpill(const StringRef &key) const;
  size_t Size() const { return spill_.Size(); }
  int NumRows() const { return spill_.NumKeys(); }
  // Closes the file if open (its error is dropped: the spill is being
  // thrown away) and frees the writer.
  void ReleaseMem();
  const SchemaFamily *FindFamily(int familyId) override;
  void UpdateTimeRangeInfo(const FamilyInfoBuilder &other) { familyInfoBuilder_.Merge(other); }

  // ---- write-out and import (bulkspill.cc) ----
  // Creates a dangling file in the tablet's container and writes the spill
  // into it with buffered writes (the flush is started, not waited for).
  // 0 with spillFid_ and the open file set, or the error (the file, if any,
  // is released).
  int WriteToFile();
  // The same into a new file in the container of the present tablet.
  int ReWriteToFile();
  // Closes the open file, waiting for its writes. 0 or the write error.
  int FlushFile();
  // 0, or an error for an entry that cannot be sent (an extension entry).
  int AddSpillImportInfo(ImportSegment *seg);
  void AddBucketImportInfo(ImportBucketRequest *req);
  int RefreshTablet();
  int CheckStale();

  const FidMsg &GetTabletFid() const { return tabletFid_; }
  const FidMsg &GetSpillFid() const { return spillFid_; }
  Spill *GetSpill() { return &spill_; }
  const FamilyInfoBuilder &GetFamilyInfoBuilder() const { return familyInfoBuilder_; }
  bool IsIncrBLSpill() const;
  bool IsFirstSpill() const { return isFirstSpill_; }
  void SetIsFirstSpill(bool v) { isFirstSpill_ = v; }
  StringRef FirstKey() const;
  StringRef LastKey() const;

  BulkLoadSpill *next_ = nullptr;
  int retries_ = 0;  // imports sent again after 34, 116 or 77

 private:
  int WriteRun(uint64_t start, FixedIOVWriter *gather, const SpillWriteRegion &flags, uint32_t *blocks);

  BulkLoader *bulkLoader_;
  Inode *table_;
  QuorClient *client_;
  SchemaFamily schemaFamily_;  // before spill_, whose constructor asks for families
  Spill spill_;
  FidMsg tabletFid_;
  FidMsg spillFid_;
  Inode *spillInode_ = nullptr;
  bool isFirstSpill_ = false;
  std::string maxAllowedKey_;
  std::unique_ptr<SpillWriter> spillWriter_;  // about 530 KiB: made for a write
  uint32_t totalNumLogicalBlocks_ = 0;
  FamilyInfoBuilder familyInfoBuilder_;
};

// A singly linked list of spills through next_. Owns nothing by itself:
// whoever holds the list frees its spills.
struct SpillList {
  uint32_t count_ = 0;
  BulkLoadSpill *head_ = nullptr;
  BulkLoadSpill *tail_ = nullptr;

  void Append(BulkLoadSpill *s);
  void AddToFront(BulkLoadSpill *s);
  BulkLoadSpill *Remove();
  // Puts every spill of `other` before this list's; `other` ends empty.
  void MoveListToFront(SpillList *other);
  void Reset() { *this = SpillList(); }
  // Deletes every spill; the list ends empty.
  void FreeAll();
};

// Loads rows into one open table without the put path.
// Threading: one caller thread calls Init, AppendRow and FinishBulkLoad;
// the workers run on their own threads. lock_ guards the lists, the flags
// and the counters; no table-server request and no tablet lookup is made
// while it is held. The table and client are borrowed and must outlive the
// loader. Delete the loader only after FinishBulkLoad (or a failed Init,
// which stops its workers itself).
class BulkLoader {
 public:
  BulkLoader() = default;
  ~BulkLoader();
  BulkLoader(const BulkLoader &) = delete;
  BulkLoader &operator=(const BulkLoader &) = delete;

  // Once per loader (22 the second time; 22 when the table's attributes or
  // schema cannot be read). Sets the per-call RPC time-out to 300 seconds
  // for the rest of the process, chooses the mode from the table's
  // bulk-load attribute and starts the workers; when one cannot be
  // started, the ones started are stopped and joined and its error
  // returned.
  int Init(QuorClient *client, Inode *table);
  // Adds one row (the key and data are copied). 0, also when an error is
  // already saved (the row is dropped then); 22 for a row whose key is not
  // above the previous one or that the spill refuses, and for a loader
  // whose Init failed before it took the table; a tablet lookup's error.
  // Every error is saved and ends the load.
  int AppendRow(const BulkLoadRow &row);
  // Queues the current spill, waits for every worker and frees everything.
  // The load's first error, or 0.
  int FinishBulkLoad();
  void ReleaseMem();

  int GetSavedError();
  void UpdateSavedError(int err);

  bool isIncrBulkLoad() const { return isIncrBulkLoad_; }
  uint32_t numWorkerThreads() const { return numWorkerThreads_; }
  uint32_t flushSize() const { return flushSize_; }
  uint32_t numSpillsToLoad() const { return numSpillsToLoad_; }
  uint32_t maxFlushPendingListSize() const { return MaxFlushPendingListSize_; }

  // Test seam: when set, called before worker `index` is started; a
  // non-zero result is taken as that start's failure.
  static int (*workerStartFault_)(uint32_t index);

  // ---- for the spills (bulkspill.cc) ----
  const CredentialsMsg &creds() const { return creds_; }
  const std::vector<int> &schemaFamilyIds() const { return schemaFamilyIds_; }
  void CountCreate(uint64_t ms);
  // Imports every spill of `list` (a worker's own); frees them all.
  void ImportSpillsFromList(SpillList *list);

 private:
  void AppendToFlushPendingList(BulkLoadSpill *spill);
  void WorkerThread(uint32_t index);
  void StopWorkers();
  // REQUIRES: lock_ held.
  void PrintStatsLocked();
  // Imports one request's worth from the head of `list` into `sent`; the
  // statuses per spill in `statuses`. 0 or the error that ends the import.
  int SendImportRequest(SpillList *list, SpillList *sent, std::vector<int> *statuses,
                        std::vector<std::string> *splitKeys);
  int SplitSpill(const StringRef &splitKey, BulkLoadSpill *spill, BulkLoadSpill **lower, BulkLoadSpill **upper);
  int FillEntryInSpill(BulkLoadSpill *dst, const IdxEntry *entry, SpillKeyFamilyDataIterator *it);
  BulkLoadSpill *NewSpill(const StringRef &key, int *err);

  Inode *table_ = nullptr;
  QuorClient *client_ = nullptr;
  std::mutex lock_;
  bool isInited_ = false;
  bool gotFirstSpill_ = false;
  bool isEndCalled_ = false;
  bool isIncrBulkLoad_ = false;
  uint32_t numSpillsToLoad_ = 16;
  uint32_t flushSize_ = 2097152;
  uint32_t MaxFlushPendingListSize_ = 64;
  BulkLoadSpill *currentSpill_ = nullptr;
  SpillList flushPendingList_;
  SpillList loadPendingList_;
  CredentialsMsg creds_;
  std::string prevRowKey_;
  bool hasPrevRowKey_ = false;
  int svderr_ = 0;
  uint32_t numActiveRpcs_ = 0;
  uint32_t numWorkerThreads_ = 0;
  std::vector<std::thread> workerTid_;
  std::condition_variable flushPendingListEmptyCV_;
  std::condition_variable flushPendingListFullCV_;
  std::vector<int> schemaFamilyIds_;
  uint64_t schemaVersion_ = 0;
  bool perfStatsEnabled_ = false;
  // statistics, under lock_
  uint64_t numCreates_ = 0, totalCreateTimeMillis_ = 0, numImportRpcs_ = 0, totalImportRpcTimeMillis_ = 0;
  uint64_t numImportSpills_ = 0, numRetries_ = 0, totalImportDataSize_ = 0, lastPrintTimeMillis_ = 0;
};

}  // namespace fs
}  // namespace quor
