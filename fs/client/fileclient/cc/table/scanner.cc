// The table scanner: batches of scan requests over a table's tablets with a
// growing fetch size, rows handed out in place, and the table API's scan
// entry points.
#include "fs/client/fileclient/cc/table/scanner.h"

#include <cstring>
#include <random>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "fs/common/rowfmt/rowcoldecoder.h"
#include "fs/server/db/arena.h"
#include "fs/server/db/stringref.h"

namespace quor {
namespace fs {

namespace {
// A scan is one request message whose start key moves on with each good reply. Next hands out rows
// of the current batch and calls FetchData when they run out, then lets RunAhead send further
// requests in the background. RunAhead keeps going over plain replies; anything else is left to
// CompleteFetch in the caller's thread, which handles moved tablets, filters and the end of the
// scan. The request, the held tablet and the fetch size belong to whichever side is fetching,
// while aheadMu_ guards the batch queue and its flags.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_SCANNER_CC;
constexpr int kFixedRowSlots = 4096;

uint64_t ElapsedMs(uint64_t startMs) { return Clock::Get().MonotonicMs() - startMs; }
// A threshold of 0 or less turns the slow traces off; with 100, an operation of exactly 100 ms
// already counts as slow.
bool Slow(uint64_t ms) { return slowOpsTraceThreshold > 0 && ms >= uint64_t(slowOpsTraceThreshold); }
}  // namespace

// Shared by all scanners of the process; 0 means that no random start has been set yet.
std::atomic<unsigned int> Scanner::globSeqNumber_{0};

// The low 16 bits come from a process-wide counter and are combined with the ScanaheadClientId
// bits. A counter of 65541 gives 5, so the low part repeats after 65536 ids.
uint64_t Scanner::NextClientId() {
  if (globSeqNumber_.load(std::memory_order_relaxed) == 0) {
    // A private generator: seeding the C library's would change the rand
    // sequence of the host program.
    std::random_device rd;
    std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd() ^ ScanaheadClientId);
    unsigned int first = unsigned(gen());
    unsigned int expected = 0;
    // When two threads both find 0, one exchange wins and the other's number is thrown away; both
    // then count on from the same start and still get different numbers.
    globSeqNumber_.compare_exchange_strong(expected, first);
  }
  unsigned int seq = globSeqNumber_.fetch_add(1) + 1;
  return uint64_t(seq % 65536) | ScanaheadClientId;
}

Scanner::~Scanner() { Close(); }

int Scanner::Init(QuorClient *client, Inode *inode, const char *startkey, int startKeySize, const char *stopkey,
                  int stopKeySize, const RowConstraint &constraint, bool shouldFlush) {
  clientId_ = NextClientId();
  inode_ = inode;
  client_ = client;
  numScans_ = 0;
  scannerPrefetchBytes_ = int(kFirstFetchBytes);
  // Running requests must be stopped and old buffers freed before the fields below are set again,
  // because a scanner may be initialized more than once.
  Close();
  bufferSize_ = kFirstFetchBytes;
  // FetchData takes a null buffer_ for a closed scanner, so a buffer must exist before the first
  // fetch. That fetch replaces it with the batch's own.
  buffer_ = new char[bufferSize_];
  scratchMem_ = new Arena(ArenaDbg::TagPrefetchScanner);

  scanReq_.Clear();
  // A null pointer or a size of 0 or less counts as no key, which leaves that side of the scan
  // open.
  const size_t startLen = startkey && startKeySize > 0 ? size_t(startKeySize) : 0;
  const size_t stopLen = stopkey && stopKeySize > 0 ? size_t(stopKeySize) : 0;
  scanReq_.set_startkey(startkey, startLen);
  if (stopLen != 0 && stopLen == startLen && memcmp(startkey, stopkey, startLen) == 0) {
    // A scan of one key: the end lies just behind it.
    std::string end(startkey, startLen);
    // The end is exclusive and the appended zero byte gives the next possible key: for "ab" the
    // range runs from "ab" up to but without "ab\0", which holds "ab" alone.
    end.push_back('\0');
    scanReq_.set_endkey(end);
  } else {
    scanReq_.set_endkey(stopkey, stopLen);
  }
  // An empty constraint is not sent: the server's default applies.
  if (constraint.ByteSizeLong() > 0) scanReq_.mutable_constraint()->CopyFrom(constraint);
  scanReq_.set_bufsz(uint32_t(kFirstFetchBytes));
  client_->AddCredentials(scanReq_.mutable_creds(), nullptr, nullptr);

  scanFinished_ = false;
  pendingError_ = 0;
  lastFetchFailed_ = false;
  totalRows_ = rowIterator_ = 0;
  shouldFlush_ = shouldFlush;
  rows_.clear();
  // The first batch is fetched here, so errors such as a bulk-load table show up in Init. filter_
  // is not reset above; it must be set before this call to be part of the first request. No rows
  // have been handed out yet, hence no buffer to save.
  return FetchData(false);
}

// Whatever the error was, the scan is closed and the caller gets -22; the real number appears only
// in the trace.
int Scanner::FailFetch(int err) {
  GTRACE_ERROR(kFile, Module::Client,
               "Failed scanner initialization for table %s, Unexpected error: %s(%lld) for fid %llu.%llu.%llu",
               TableName(inode_), STRERROR(err), (long long)err, tablet_.fid_.cid(), tablet_.fid_.cinum(),
               tablet_.fid_.uniq());
  scanFinished_ = true;
  return -22;
}

// CompleteFetch sets both pointers to null when it takes them over, so this frees memory only for
// batches that were never handed to the scanner.
Scanner::Batch::~Batch() {
  delete[] buffer;
  delete arena;
}

// Prepares a batch but sends nothing; the caller owns the result. It changes the shared request,
// so it may run only on the side that holds the fetch state.
Scanner::Batch *Scanner::BeginFetch() {
  const int n = numScans_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The size check makes this happen once: after the change scannerPrefetchBytes_ no longer equals
  // the first size.
  if (n >= kGrowAfterScans && scannerPrefetchBytes_ == int(kFirstFetchBytes)) {
    GTRACE_DEBUG(kFile, Module::Client, "Increase bufferSize in FetchData -- table %s scanner = %lld",
                 TableName(inode_), (long long)(intptr_t)this);
    scannerPrefetchBytes_ = int(kLaterFetchBytes);
    scanReq_.set_bufsz(uint32_t(kLaterFetchBytes));
  }
  Batch *b = new Batch();
  b->bufferSize = size_t(scannerPrefetchBytes_);
  b->buffer = TakeBuffer(b->bufferSize);
  b->arena = new Arena(ArenaDbg::TagPrefetchScanner);
  // Copied for every batch, because CompleteFetch merges filter parts from replies into filter_
  // and the next request must carry them.
  scanReq_.mutable_filter()->CopyFrom(filter_);
  scanReq_.set_clientid(clientId_);
  b->startMs = Clock::Get().MonotonicMs();
  return b;
}

// Makes the shared request ready for one send from the caller's thread. The start key is copied
// out because a good reply overwrites it in the request, while the checks of that reply still need
// the key that was sent.
void Scanner::PreparePass(TableSide *table, std::string *sentStart) {
  if (shouldFlush_) {
    GTRACE_DEBUG(kFile, Module::Client, "Scanner FetchData: Flush before fetch for table %s", TableName(inode_));
    (void)table->FlushPutBuffers(client_);
  }
  *sentStart = scanReq_.startkey();
  // A failed lookup keeps the tablet held before: it serves the request
  // while it still holds the start key and answers 34 otherwise.
  (void)table->GetTabletEntry(client_, StringRef(*sentStart), &tablet_, false);
  scanReq_.set_schemaversion(table->schemaVersion());
}

void Scanner::Send(Batch *b) {
  b->bytes = 0;
  b->resp.Clear();
  // The call gets the addresses of the buffer and its size and so can change both; later code must
  // read them from the batch. Errors are only stored here, and retries are left to CompleteFetch.
  b->err = client_->DBScanRPC(inode_, &tablet_.fid_, &scanReq_, &b->resp, &b->buffer, &b->bufferSize, &b->bytes);
}

namespace {
// The bytes the rows of a reply announce.
uint64_t AnnouncedBytes(const ScanResponse &r) {
  // A row with a 3-byte key and families of 10 and 20 bytes counts 33.
  uint64_t n = 0;
  for (const ScanRow &row : r.rows()) {
    n += row.keylength();
    for (const FamilyValueIndex &v : row.values()) n += v.length();
  }
  return n;
}

// Whether the rows of a reply (each row's bytes start with its key, rows
// one after the other in `buffer`, their lengths already checked against
// the bytes that came) rise strictly, lie in [start, end) (an empty end has
// no bound) and, with a next key, end below it. A reply that fails this
// would hand out rows again or out of order, or keep a scan going for ever.
bool RowsMoveOn(const ScanResponse &r, const char *buffer, const std::string &start, const std::string &end) {
  size_t offset = 0;
  StringRef last;
  for (int i = 0; i < r.rows_size(); i++) {
    const ScanRow &row = r.rows(i);
    StringRef key(buffer + offset, row.keylength());
    // The first row may equal the start key, later ones must be greater than the row before. From
    // start "b", the keys b, c pass, while b, b or a first key a fail.
    if (i == 0 ? key.Compare(StringRef(start)) < 0 : key.Compare(last) <= 0) return false;
    if (!end.empty() && key.Compare(StringRef(end)) >= 0) return false;
    offset += row.keylength();
    for (const FamilyValueIndex &v : row.values()) offset += v.length();
    last = key;
  }
  // A reply without rows passes here whatever its next key is; CompleteFetch checks that case
  // against the start key itself.
  return r.rows_size() == 0 || !r.has_nextkey() || StringRef(r.nextkey()).Compare(last) > 0;
}

// The batch's rows over its buffer, family arrays from its arena.
void BuildRows(const ScanResponse &r, char *buffer, Arena *arena, std::vector<ScannedRow> *rows) {
  // The rows are views: data points into the buffer and the family arrays lie in the arena, so
  // both must live as long as a row is in use.
  size_t offset = 0;
  rows->reserve(size_t(r.rows_size()));
  for (const ScanRow &row : r.rows()) {
    ScannedRow sr;
    sr.keyLength = row.keylength();
    sr.families = row.values_size();
    if (sr.families > 0) {
      sr.fIds = reinterpret_cast<int *>(arena->AllocateAligned(sizeof(int) * size_t(sr.families)));
      sr.fLengths = reinterpret_cast<int *>(arena->AllocateAligned(sizeof(int) * size_t(sr.families)));
    }
    size_t rowLength = 0;
    for (int i = 0; i < sr.families; i++) {
      sr.fIds[i] = row.values(i).id();
      sr.fLengths[i] = int(row.values(i).length());
      rowLength += row.values(i).length();
    }
    sr.rowLength = rowLength;
    // data points at the key with the families right behind it, and rowLength leaves the key out.
    // A 3-byte key with families of 10 and 20 bytes has rowLength 30, and the next row starts 33
    // bytes on.
    sr.data = buffer + offset;
    offset += sr.keyLength + rowLength;
    rows->push_back(sr);
  }
}
}  // namespace

// Accepts a reply only if it needs nothing from the caller's side: no error, schema reload, filter
// merge or end of scan. A refused reply leaves the scanner and its request untouched, so
// CompleteFetch can handle it from the beginning; an accepted one has already moved the start key.
bool Scanner::TakePlainReply(Batch *b) {
  const ScanResponse &r = b->resp;
  if (b->err != 0 || r.schemaversionold() || r.has_filter() || !r.has_nextkey() || r.rows_size() == 0 ||
      AnnouncedBytes(r) != b->bytes || !RowsMoveOn(r, b->buffer, b->sentStart, scanReq_.endkey()))
    return false;
  GTRACE_DEBUG(kFile, Module::Client, "Scanner FetchData: Scan of table %s received %lld rows", TableName(inode_),
               (long long)r.rows_size());
  BuildRows(r, b->buffer, b->arena, &b->rows);
  scanReq_.set_startkey(r.nextkey());
  b->plain = true;
  return true;
}

// Runs as the background task and sends one request per round, always for the newest batch in the
// queue.
void Scanner::RunAhead() {
  TableSide *table = TableOf(inode_);
  {
    std::lock_guard<std::mutex> l(aheadMu_);
    // From here on FetchData waits for the batch instead of taking the unsent request back.
    aheadStarted_ = true;
  }
  for (;;) {
    Batch *b;
    {
      std::lock_guard<std::mutex> l(aheadMu_);
      // The plain pointer stays good without the lock: FetchData removes only batches that are
      // done, and DropAhead clears the queue after stopping this task.
      b = aheadBatches_.back().get();
    }
    Send(b);
    const bool plain = TakePlainReply(b);
    // The lock is held until the next batch is queued or aheadRunning_ is cleared, so the caller
    // never sees a finished batch with the decision about the next one still open.
    std::lock_guard<std::mutex> l(aheadMu_);
    b->done = true;
    // The next request goes out from here only while the held tablet
    // serves its start key; a move needs the caller's lookup.
    const bool more = plain && !stopAhead_ && aheadBatches_.size() < kMaxAhead && table &&
                      InRange(tablet_.startKey_, tablet_.endKey_, StringRef(scanReq_.startkey()));
    if (more) {
      // Queued before the lock goes: while running ahead, the newest
      // batch is the one on its way, so the caller never sends past it.
      Batch *next = BeginFetch();
      // PreparePass is not needed in this place: the held tablet was just found to serve the start
      // key, and scans that flush never run ahead.
      next->sentStart = scanReq_.startkey();
      scanReq_.set_schemaversion(table->schemaVersion());
      aheadBatches_.emplace_back(next);
    } else {
      // From now on the fetch state is the caller's again. If the last reply was plain,
      // MaybeFetchAhead can start a new run with a fresh lookup.
      aheadRunning_ = false;
    }
    if (callerWaits_) aheadCv_.notify_one();
    if (!more) return;
  }
}

// The flag keeps RunAhead from queuing another batch after the one it is sending. The queue may be
// cleared only after Cancel, since that task works on a batch in it without the lock.
void Scanner::DropAhead() {
  {
    std::lock_guard<std::mutex> l(aheadMu_);
    stopAhead_ = true;
  }
  ahead_.Cancel();
  std::lock_guard<std::mutex> l(aheadMu_);
  aheadBatches_.clear();
  aheadRunning_ = false;
  stopAhead_ = false;
}

void Scanner::MaybeFetchAhead() {
  // Running ahead is limited to scans that are open, had no error in the last fetch and do not
  // flush before each request.
  if (scanFinished_ || pendingError_ != 0 || lastFetchFailed_ || shouldFlush_ || !buffer_) return;
  TableSide *table = TableOf(inode_);
  if (!table) return;
  {
    std::lock_guard<std::mutex> l(aheadMu_);
    // Running ahead already, full, or stopped at a reply only the caller
    // may handle.
    if (aheadRunning_ || aheadBatches_.size() >= kMaxAhead) return;
    // The newest reply was not plain, so the start key has not moved past it and a new request
    // would ask for the same rows.
    if (!aheadBatches_.empty() && !aheadBatches_.back()->plain) return;
  }
  ahead_.Finish();  // idle by now; the fetch state is the caller's
  std::unique_ptr<Batch> b(BeginFetch());
  // The tablet lookup is done here in the caller's thread, before the batch is queued and without
  // holding aheadMu_.
  PreparePass(table, &b->sentStart);
  {
    std::lock_guard<std::mutex> l(aheadMu_);
    aheadBatches_.push_back(std::move(b));
    aheadRunning_ = true;
    // Cleared before Start, so FetchData can tell a request still waiting for a thread from one
    // that is being sent.
    aheadStarted_ = false;
  }
  ahead_.Start([this] { RunAhead(); });
}

int Scanner::FetchData(bool saveBuffer) {
  TableSide *table = TableOf(inode_);
  GTRACE_DEBUG(kFile, Module::Client, " -- Enter Scanner FetchData -- table %s", TableName(inode_));
  int result;
  if (!table || !buffer_) {
    // The old rows are dropped, so a closed scanner or a handle that is not a table cannot hand
    // out rows again.
    rows_.clear();
    totalRows_ = rowIterator_ = 0;
    result = FailFetch(EINVAL);
  } else {
    std::unique_ptr<Batch> b;
    {
      std::unique_lock<std::mutex> l(aheadMu_);
      if (!aheadBatches_.empty()) {
        if (!aheadBatches_.front()->done && !aheadStarted_) {
          // No pool thread has taken the request yet (they may all wait on
          // other callers' servers): it goes out from here, alone.
          stopAhead_ = true;
          // RunAhead takes aheadMu_ itself, so the lock must be free while Finish runs it. With
          // stopAhead_ set it ends after this one request.
          l.unlock();
          ahead_.Finish();
          l.lock();
          stopAhead_ = false;
        }
        // The oldest batch fetched ahead is this fetch.
        callerWaits_ = true;
        aheadCv_.wait(l, [this] { return aheadBatches_.front()->done; });
        callerWaits_ = false;
        b = std::move(aheadBatches_.front());
        aheadBatches_.pop_front();
      }
    }
    if (!b) {
      // With no batch queued, the fetch state is needed here, so the background task must have
      // ended before the request is touched.
      ahead_.Finish();
      b.reset(BeginFetch());
      PreparePass(table, &b->sentStart);
      Send(b.get());
    } else if (!b->plain) {
      // A reply that is not plain ends what was fetched ahead: wait until
      // the fetch state is back before handling it.
      ahead_.Finish();
    }
    result = CompleteFetch(table, b.get(), saveBuffer);
  }
  // Keeps MaybeFetchAhead quiet after a failure, also after -27, which leaves the scan open.
  lastFetchFailed_ = result != 0;
  GTRACE_DEBUG(kFile, Module::Client, " -- Exit Scanner FetchData -- table %s, err %lld", TableName(inode_),
               (long long)result);
  return result;
}

int Scanner::CompleteFetch(TableSide *table, Batch *b, bool saveBuffer) {
  rows_.clear();
  totalRows_ = rowIterator_ = 0;
  // Rows that Next has just copied out still point into the current buffer and arena. These become
  // the old pair, and the pair before them, no longer in use, is released first.
  if (saveBuffer) {
    ClearOldBuffer();
    oldbuffer_ = buffer_;
    oldBufferSize_ = bufferSize_;
    oldscratchMem_ = scratchMem_;
  } else {
    GiveBuffer(buffer_, bufferSize_);
    delete scratchMem_;
  }
  buffer_ = b->buffer;
  bufferSize_ = b->bufferSize;
  scratchMem_ = b->arena;
  // Ownership has passed to the scanner; without these two lines the batch's destructor would free
  // the memory the rows point into.
  b->buffer = nullptr;
  b->arena = nullptr;
  // The reply was checked, its rows were built and the start key was moved in TakePlainReply, so
  // only the rows need to change hands.
  if (b->plain) {
    rows_.swap(b->rows);
    totalRows_ = uint32_t(rows_.size());
    // The time runs from BeginFetch to this point and so includes any wait in the queue.
    uint64_t took = ElapsedMs(b->startMs);
    if (Slow(took))
      GTRACE_ERROR(kFile, Module::Client, "Scanner FetchData for table %s took %lld ms", TableName(inode_),
                   (long long)took);
    return 0;
  }
  scanResp_.Swap(&b->resp);
  size_t bytesCopied = b->bytes;
  std::string sentStart = b->sentStart;
  int err = b->err;
  const uint64_t startMs = b->startMs;

  bool reloadSchema = false;
  // Passes that the tablet moved (34) or went stale (116): bounded, so a
  // server that keeps answering them cannot pin the caller.
  int movedPasses = 0;
  int result = 0;
  // The first pass judges the reply that came with the batch. Later passes send a request of their
  // own into the scanner's buffer, which the batch no longer owns.
  for (bool firstPass = true;; firstPass = false) {
    if (!firstPass) {
      PreparePass(table, &sentStart);
      scanResp_.Clear();
      bytesCopied = 0;
      err = client_->DBScanRPC(inode_, &tablet_.fid_, &scanReq_, &scanResp_, &buffer_, &bufferSize_,
                               &bytesCopied);
    }
    if (scanResp_.schemaversionold()) reloadSchema = true;

    if (err == 0) {
      if (scanResp_.has_filter()) filter_.MergeFrom(scanResp_.filter());
      GTRACE_DEBUG(kFile, Module::Client, "Scanner FetchData: Scan of table %s received %lld rows",
                   TableName(inode_), (long long)scanResp_.rows_size());
      // The rows must account for exactly the bytes that came, else they
      // would point past the buffer.
      const uint64_t announced = AnnouncedBytes(scanResp_);
      if (announced != bytesCopied) {
        GTRACE_ERROR(kFile, Module::Client,
                     "Scanner FetchData: rows of table %s announce %lld bytes but %lld came", TableName(inode_),
                     (long long)announced, (long long)bytesCopied);
        result = FailFetch(EBADMSG);
        break;
      }
      if (!RowsMoveOn(scanResp_, buffer_, sentStart, scanReq_.endkey())) {
        GTRACE_ERROR(kFile, Module::Client,
                     "Scanner FetchData: rows of table %s are out of order, outside the scan or do not move it on",
                     TableName(inode_));
        result = FailFetch(EBADMSG);
        break;
      }
      if (scanResp_.has_nextkey()) {
        // An empty batch must move the scan on, or it would never end.
        if (scanResp_.rows_size() == 0 && scanResp_.nextkey() <= sentStart) {
          GTRACE_ERROR(kFile, Module::Client, "Scanner FetchData: table %s, empty reply does not move the scan on",
                       TableName(inode_));
          result = FailFetch(EBADMSG);
          break;
        }
        scanReq_.set_startkey(scanResp_.nextkey());
      } else {
        GTRACE_DEBUG(kFile, Module::Client, "Scanner FetchData: Finished scanning for table %s", TableName(inode_));
        scanFinished_ = true;
      }
      if (scanResp_.rows_size() == 0 && !scanFinished_) {
        GTRACE_DEBUG(kFile, Module::Client,
                     "Scanner FetchData: No data returned from current tablet during scan for table %s, moving to "
                     "next one.",
                     TableName(inode_));
        // Such passes are not counted against the retry limit; each one has moved the start key
        // forward.
        continue;
      }
      BuildRows(scanResp_, buffer_, scratchMem_, &rows_);
      totalRows_ += uint32_t(rows_.size());
      result = 0;
      break;
    }
    if (err == 34 || err == 116) {
      // 34 and 116 share this count, which covers one fetch. The pass that exceeds
      // kMaxPutBatchRetries closes the scan with -22.
      if (++movedPasses > kMaxPutBatchRetries) {
        GTRACE_ERROR(kFile, Module::Client, "Scanner FetchData: table %s, tablet still moves after %lld tries",
                     TableName(inode_), (long long)kMaxPutBatchRetries);
        result = FailFetch(err);
        break;
      }
    }
    if (err == 34) {
      // No lookup is made here, as PreparePass does one at the start of the next pass.
      table->InvalidateTabletEntry(tablet_);
      GTRACE_DEBUG(kFile, Module::Client, "Scanner FetchData: ERANGE during scan for table %s, trying again",
                   TableName(inode_));
      continue;
    }
    if (err == 116) {
      FidMsg sent;
      sent.CopyFrom(tablet_.fid_);
      table->InvalidateTabletEntry(tablet_);
      // The lookup is made at once because its answer decides: an error or the same fid ends the
      // scan, a different fid allows another pass.
      int lerr = table->GetTabletEntry(client_, StringRef(sentStart), &tablet_, false);
      if (lerr != 0 || (tablet_.fid_.cid() == sent.cid() && tablet_.fid_.cinum() == sent.cinum() &&
                        tablet_.fid_.uniq() == sent.uniq())) {
        result = FailFetch(116);
        break;
      }
      GTRACE_DEBUG(kFile, Module::Client,
                   "Scanner FetchData: Got ESTALE during scan for table %s, trying again after refreshing tablet-map",
                   TableName(inode_));
      continue;
    }
    if (err == 22) {
      GTRACE_ERROR(kFile, Module::Client, "Invalid Scan Request for table %s. Terminating Scan on tablet %llu.%llu.%llu",
                   TableName(inode_), tablet_.fid_.cid(), tablet_.fid_.cinum(), tablet_.fid_.uniq());
      scanFinished_ = true;
      result = -22;
      break;
    }
    if (err == 95) {
      GTRACE_ERROR(kFile, Module::Client, "Scanner initialization failed since bulkload attribute is set on the table");
      scanFinished_ = true;
      result = -95;
      break;
    }
    if (err == 27) {
      result = -27;  // the scan stays open: the next Next asks again
      break;
    }
    result = FailFetch(err);
    break;
  }
  // Done once after the loop, however many replies asked for it, and also when the fetch failed.
  if (reloadSchema) (void)table->UpdateSchema(client_);
  if (result == 0) {
    uint64_t took = ElapsedMs(startMs);
    if (Slow(took))
      GTRACE_ERROR(kFile, Module::Client, "Scanner FetchData for table %s took %lld ms", TableName(inode_),
                   (long long)took);
  }
  return result;
}

// Makes at most one fetch per call, so fewer than numRows rows can come back before the end. The
// rows are views into the scanner's buffers and may become invalid with the following call of Next
// or Close.
int Scanner::Next(int numRows, ScannedRow *srows, int *retRows) {
  GTRACE_DEBUG(kFile, Module::Client, " -- Enter Scanner Next -- table %s, numRows = %lld", TableName(inode_),
               (long long)numRows);
  int copied = 0;
  int err = 0;
  auto take = [&] {
    while (copied < numRows && rowIterator_ < totalRows_) srows[copied++] = rows_[rowIterator_++];
  };
  take();
  // A kept error goes out only when no rows are left to return, and it is handed out once.
  if (copied == 0 && pendingError_ != 0) {
    err = pendingError_;
    pendingError_ = 0;
  } else if (!scanFinished_ && (copied < numRows || rowIterator_ >= totalRows_)) {
    // Rows copied above stay valid: their buffer becomes the old one.
    err = FetchData(copied > 0);
    take();
    if (err != 0 && copied > 0) {
      // The caller learns only the result, so rows copied before a failed
      // fetch would be lost: they go out now and the error with the next
      // call (a scan left open simply fetches again then).
      if (scanFinished_) pendingError_ = err;
      err = 0;
    }
  }
  // Must come after the rows and the error are settled: it reads pendingError_ and the result of
  // the last fetch to decide whether to run ahead.
  MaybeFetchAhead();
  *retRows = copied;
  GTRACE_DEBUG(kFile, Module::Client, " -- Exit Scanner Next -- table %s, Error = %s(%lld), numRows = %lld",
               TableName(inode_), STRERROR(err), (long long)err, (long long)copied);
  return err;
}

char *Scanner::TakeBuffer(size_t size) {
  {
    std::lock_guard<std::mutex> l(spareMu_);
    for (size_t i = 0; i < spares_.size(); i++) {
      // Only an exact size match is reused, so a batch's recorded size stays true for its buffer.
      if (spares_[i].second != size) continue;
      char *b = spares_[i].first;
      spares_.erase(spares_.begin() + long(i));
      return b;
    }
  }
  return new char[size];
}

// Takes over the buffer. Only the two regular fetch sizes are kept for reuse, up to kSpareBuffers
// of them; a buffer of another size is freed.
void Scanner::GiveBuffer(char *buffer, size_t size) {
  if (!buffer) return;
  {
    std::lock_guard<std::mutex> l(spareMu_);
    if (spares_.size() < kSpareBuffers && (size == kFirstFetchBytes || size == kLaterFetchBytes)) {
      spares_.emplace_back(buffer, size);
      return;
    }
  }
  delete[] buffer;
}

// Rows handed out from the old buffer are invalid after this.
void Scanner::ClearOldBuffer() {
  GiveBuffer(oldbuffer_, oldBufferSize_);
  oldbuffer_ = nullptr;
  oldBufferSize_ = 0;
  delete oldscratchMem_;
  oldscratchMem_ = nullptr;
}

int Scanner::Close() {
  // The background task uses the request, the spares and its batch, so it has to end before
  // anything is freed. All pointers are set to null below, which makes a second Close, such as the
  // destructor's, harmless.
  DropAhead();
  ClearOldBuffer();
  {
    std::lock_guard<std::mutex> l(spareMu_);
    for (auto &spare : spares_) delete[] spare.first;
    spares_.clear();
  }
  delete[] buffer_;
  buffer_ = nullptr;
  bufferSize_ = 0;
  delete scratchMem_;
  scratchMem_ = nullptr;
  rows_.clear();
  totalRows_ = rowIterator_ = 0;
  return 0;
}

// Returns a scanner whose first batch has already been fetched and which the caller then owns, or
// null on any failure, with the reason only in the traces.
Scanner *apiCommonGetScanner(ApiCommonScan *scan, Inode *table, QuorClient *client) {
  GTRACE_DEBUG(kFile, Module::ApiCommon, "-- Enter API GetScanner -- table %s", TableName(table));
  Scanner *scanner = new Scanner();
  RowConstraint constraint;
  ApiCommonRowConstraint *rc = scan->getRowConstraint();
  if (rc) {
    rc->encodeRowConstraintMsg(&constraint);
    scan->releaseRowConstraint(rc);
  }
  FilterMsg *filter = scan->getFilterMsg();
  // The scanner's filter is private; Init's first request carries it.
  FilterMsg wanted;
  if (filter) wanted.CopyFrom(*filter);
  scan->releaseFilterMsg(filter);
  StringRef *start = scan->getStartKey();
  StringRef *stop = scan->getStopKey();
  GTRACE_DEBUG(kFile, Module::ApiCommon, "GetScanner: table %s, startkeyLen = %lld, stopkeyLen = %lld",
               TableName(table), (long long)(start ? start->size() : 0), (long long)(stop ? stop->size() : 0));
  if (constraint.has_mintimestamp())
    GTRACE_DEBUG(kFile, Module::ApiCommon, "GetScanner: minTimestamp = %lld", (long long)constraint.mintimestamp());
  if (constraint.has_maxtimestamp())
    GTRACE_DEBUG(kFile, Module::ApiCommon, "GetScanner: maxTimestamp = %lld", (long long)constraint.maxtimestamp());
  // Must come before Init, which sends the first request with this filter.
  scanner->SetFilter(wanted);
  int err = scanner->Init(client, table, start ? start->data() : nullptr, start ? int(start->size()) : 0,
                          stop ? stop->data() : nullptr, stop ? int(stop->size()) : 0, constraint,
                          scan->getShouldFlush());
  // Init has copied both keys into its request, so they can be given back even though the scan
  // goes on.
  scan->releaseStartKey(start);
  scan->releaseStopKey(stop);
  if (err != 0) {
    if (err == -95)
      GTRACE_ERROR(kFile, Module::ApiCommon, "Cannot create scanner since the bulkload attribute is set on the table");
    GTRACE_ERROR(kFile, Module::ApiCommon, "Failed to init scanner for table %s, error = %s(%lld)", TableName(table),
                 STRERROR(err), (long long)err);
    scanner->Close();
    delete scanner;
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::ApiCommon, "-- Exit API GetScanner -- table %s, scanner %p", TableName(table),
               static_cast<void *>(scanner));
  return scanner;
}

int apiCommonScanNext(const std::vector<ApiCommonResult *> &results, Inode *table, Scanner *scanner, int *retRows) {
  const int n = int(results.size());
  ScannedRow fixed[kFixedRowSlots];
  std::vector<ScannedRow> allocated;
  ScannedRow *slots = fixed;
  // Up to kFixedRowSlots rows use the array on the stack; larger requests take a vector instead.
  if (n > kFixedRowSlots) {
    allocated.resize(size_t(n));
    slots = allocated.data();
  }
  RowColDecoder decoder(ParsedRowCallbacks());
  GTRACE_DEBUG(kFile, Module::ApiCommon, "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld",
               TableName(table), (long long)n, (long long)(intptr_t)scanner);
  *retRows = 0;
  int err = scanner->Next(n, slots, retRows);
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::ApiCommon, "Scanner failed to get %lld rows error = %lld", (long long)n,
                 (long long)err);
    return err;
  }
  const uint64_t startMs = Clock::Get().MonotonicMs();
  for (int i = 0; i < *retRows; i++) {
    // Parsing follows Next directly, since the slots point into buffers that a later Next may
    // release. Row i goes into results[i], and Next never returns more rows than there are
    // results.
    err = results[size_t(i)]->parseScannedRow(slots[i], &decoder);
    if (err != 0) {
      GTRACE_ERROR(kFile, Module::ApiCommon, "Decoder failed for table %s, row # %lld", TableName(table),
                   (long long)i);
      // *retRows keeps the count from Next: if row 2 of 5 fails, it stays 5, results 0 and 1 are
      // parsed, and the decoder's error is returned.
      break;
    }
  }
  uint64_t took = ElapsedMs(startMs);
  if (Slow(took))
    GTRACE_ERROR(kFile, Module::ApiCommon, "Scan() decoding for table %s, numRows %lld, took %lld ms",
                 TableName(table), (long long)*retRows, (long long)took);
  GTRACE_DEBUG(kFile, Module::ApiCommon,
               "-- Exit API ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld", TableName(table),
               (long long)*retRows, (long long)(intptr_t)scanner, (long long)err);
  return err;
}

}  // namespace fs
}  // namespace quor
