// The table scanner: reads a table's rows in key order from a start key up
// to a stop key, tablet after tablet, one scan request per batch, into a row
// buffer whose rows are handed out without copying.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/fetchpool.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/client/fileclient/cc/table/tabletentry.h"
#include "fs/proto/protowrap.h"

class ApiCommonScan;
class ApiCommonResult;

namespace quor {
namespace fs {

class Arena;
class Inode;
class QuorClient;
class TableSide;

// Ownership: made by apiCommonGetScanner and owned by its caller, who ends
// it with Close and then deletes it. The row buffers (new[]) and arenas
// belong to the scanner; rows handed out by Next point into them and stay
// valid until the next Next call that fetches a batch, or ClearOldBuffer.
// Threading: one thread at a time (the owner serializes); only the
// process-wide sequence of client ids is shared, changed by atomic adds.
// A Next that leaves the scan open sends the request of the following
// batch ahead on a fetch-pool thread (the same request that the next fetch
// would send), so the caller decodes while it travels. While a reply ahead
// is plain (rows, a next key inside the tablet held, no filter, a current
// schema) that thread sends the request after it at once, at most
// kMaxAhead batches ahead; any other reply stops there and is handled by
// the caller. A batch ahead, or its failure, is taken up only when a Next
// reaches it, in order; a Next that reaches a batch no pool thread has
// taken yet sends it on its own thread, so a busy pool never holds a scan
// up. A reply whose rows do not rise, leave the scan's range or do not end
// below its next key fails the fetch (-22). Tablet lookups after a move, the schema, filters
// and every error stay on the caller's thread. Close waits for a request
// on the wire or drops one not sent yet. A scan that flushes puts before
// every batch is never fetched ahead (puts made between steps must reach
// the server before the batch is asked).
class Scanner {
 public:
  static constexpr size_t kFirstFetchBytes = 65536;
  static constexpr size_t kLaterFetchBytes = 131072;
  // FetchData calls from which on the larger size is asked.
  static constexpr int kGrowAfterScans = 4;
  // Batches fetched ahead of the caller at most: one answered while one
  // more travels keeps the wire busy across the caller's decoding, for
  // two more buffers.
  static constexpr size_t kMaxAhead = 2;

  Scanner() = default;
  ~Scanner();  // Close, if the owner did not
  Scanner(const Scanner &) = delete;
  Scanner &operator=(const Scanner &) = delete;

  // Sets the scan up and fetches the first batch. The keys and the
  // constraint are copied. Equal non-empty start and stop keys scan that
  // one row; an empty stop key has no upper bound. Returns FetchData's
  // result.
  int Init(QuorClient *client, Inode *inode, const char *startkey, int startKeySize, const char *stopkey,
           int stopKeySize, const RowConstraint &constraint, bool shouldFlush);
  // Fetches the next batch (after the table's buffered puts, when asked).
  // With saveBuffer the current buffer and arena are kept as the old ones
  // (the batch before them is freed), so rows already handed out stay
  // valid. 0, -22, -27 or -95.
  int FetchData(bool saveBuffer);
  // Copies up to numRows rows into srows (caller-owned, numRows slots),
  // fetching the next batch when this one is used up; *retRows = rows
  // copied. 0 or a FetchData error; after the end, 0 with no rows. A fetch
  // that fails after rows were copied in the same call returns those rows
  // with 0; an error that ended the scan is then the next call's result.
  int Next(int numRows, ScannedRow *srows, int *retRows);
  // Frees the previous batch's buffer and arena.
  void ClearOldBuffer();
  // Frees both buffers and both arenas. 0. The object itself stays.
  int Close();

  // The scan's filter (copied); every reply's filter is merged into it.
  void SetFilter(const FilterMsg &filter) { filter_.CopyFrom(filter); }
  bool finished() const { return scanFinished_; }
  uint64_t clientId() const { return clientId_; }
  size_t bufferSize() const { return bufferSize_; }
  int numScans() const { return numScans_.load(std::memory_order_relaxed); }

  // The next scan's client id: the sequence number (mod 65536) OR the
  // process's scan-ahead client id. The sequence starts at a value from a
  // generator of its own (the process's rand state is left alone).
  static uint64_t NextClientId();

 private:
  // Ends a fetch as an unexpected error: ERROR trace, finished, -22.
  int FailFetch(int err);
  // One fetch begun: its buffer (new[]), arena, reply and first pass.
  struct Batch {
    char *buffer = nullptr;
    size_t bufferSize = 0;
    Arena *arena = nullptr;
    ScanResponse resp;
    std::string sentStart;
    size_t bytes = 0;
    int err = 0;
    uint64_t startMs = 0;
    // Handled where it arrived: its rows are built and the request moved
    // on to its next key (only for plain replies).
    bool plain = false;
    std::vector<ScannedRow> rows;
    bool done = false;  // guarded by aheadMu_ while fetched ahead
    ~Batch();
  };
  // The steps of a fetch before its first pass: count, growth of the
  // asked size, a new target buffer and arena, the request's filter and
  // client id. By the holder of the fetch state.
  Batch *BeginFetch();
  // Before a pass's send: flush when asked, the tablet of the start key,
  // the schema version. *sentStart = the start key sent.
  void PreparePass(TableSide *table, std::string *sentStart);
  // The first pass's send into the batch's buffer (any thread).
  void Send(Batch *b);
  // A plain reply is handled at once (rows built, request moved on): true.
  bool TakePlainReply(Batch *b);
  // Takes the batch as the current one (the previous one kept as the old
  // one with saveBuffer) and, unless it was plain, handles the first
  // pass's result with further passes as needed. The fetch's result.
  int CompleteFetch(TableSide *table, Batch *b, bool saveBuffer);
  // The fetch-pool side: sends the newest batch ahead and, while replies
  // are plain and there is room, the next ones.
  void RunAhead();
  // At the end of a Next: sends the next batch's request ahead when the
  // scan goes on and nothing is on its way.
  void MaybeFetchAhead();
  // Row buffers are recycled: a batch's buffer of one of the two asked
  // sizes goes back to a few spares instead of the allocator, which would
  // map and fault in fresh pages for every batch. Any thread.
  char *TakeBuffer(size_t size);
  void GiveBuffer(char *buffer, size_t size);
  // Stops fetching ahead (waiting for a request on the wire) and frees
  // every batch fetched ahead.
  void DropAhead();

  QuorClient *client_ = nullptr;
  Inode *inode_ = nullptr;
  char *buffer_ = nullptr;  // new[]; DBScanRPC may replace it
  size_t bufferSize_ = 0;
  char *oldbuffer_ = nullptr;
  size_t oldBufferSize_ = 0;
  Arena *scratchMem_ = nullptr;
  Arena *oldscratchMem_ = nullptr;
  std::vector<ScannedRow> rows_;
  ScanRequest scanReq_;
  ScanResponse scanResp_;
  bool scanFinished_ = false;
  int pendingError_ = 0;  // a fetch failed after rows went out: the next Next's result
  std::atomic<int> numScans_{0};
  int scannerPrefetchBytes_ = int(kFirstFetchBytes);
  uint64_t clientId_ = 0;
  uint32_t totalRows_ = 0;
  uint32_t rowIterator_ = 0;
  TabletEntry tablet_;
  FilterMsg filter_;  // the scan's filter, updated from every reply
  bool shouldFlush_ = false;
  bool lastFetchFailed_ = false;

  // Batches fetched ahead, oldest first (guarded by aheadMu_). While
  // aheadRunning_ the fetch-pool side holds the fetch state (scanReq_,
  // scanResp_, tablet_, filter_, scannerPrefetchBytes_); the caller takes
  // it back only after ahead_ finished. While aheadRunning_, the newest
  // batch is the one on its way. Lock order: aheadMu_, then the table's
  // lock (the schema version is read under it).
  std::mutex aheadMu_;
  std::condition_variable aheadCv_;
  std::deque<std::unique_ptr<Batch>> aheadBatches_;
  bool aheadRunning_ = false;
  bool stopAhead_ = false;
  bool callerWaits_ = false;
  // RunAhead began on some thread; until then a fetch that needs the batch
  // runs the job itself instead of waiting for a free pool thread.
  bool aheadStarted_ = false;
  FetchJob ahead_;
  static constexpr size_t kSpareBuffers = 3;
  std::mutex spareMu_;  // a leaf lock
  std::vector<std::pair<char *, size_t>> spares_;  // new[], guarded by spareMu_

  static std::atomic<unsigned int> globSeqNumber_;
};

// Makes a scanner from the caller's scan object (whose getters and releases
// are each called once here) and fetches the first batch. The scanner or
// null when the first batch failed (the error is traced only). The caller
// ends a scanner with `scanner->Close(); delete scanner;`.
Scanner *apiCommonGetScanner(ApiCommonScan *scan, Inode *table, QuorClient *client);
// Hands the next rows to the result objects, one row each, in order:
// *retRows = rows taken from the scanner (0 once the scan is done). 0, a
// negative scanner error (no row is parsed then), or the first failing
// parseScannedRow result (parsing stops at that row). Up to 4096 results
// need no allocation for the row slots.
int apiCommonScanNext(const std::vector<ApiCommonResult *> &results, Inode *table, Scanner *scanner, int *retRows);

}  // namespace fs
}  // namespace quor
