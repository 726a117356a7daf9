// Batched gets over the get record interface: gathering of the caller's
// rows per tablet, the tablets' requests in flight together with tablet
// refreshes between rounds, per-row statuses with re-requests, and the
// call's arena.
#include "fs/client/fileclient/cc/table/batchedget.h"

#include <cerrno>
#include <map>
#include <string>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/fetchpool.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "fs/server/db/arena.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_API_COMMON_CC;

// Row statuses of a get reply.
constexpr int kRowFound = 0;
constexpr int kRowNotFound = 2;
constexpr int kRowInvalid = 22;
constexpr int kRowTooBig = 27;
constexpr int kRowOutsideTablet = 34;

bool SlowSince(uint64_t startMs, uint64_t *tookMs) {
  if (slowOpsTraceThreshold <= 0) return false;
  *tookMs = Clock::Get().MonotonicMs() - startMs;
  return *tookMs >= uint64_t(slowOpsTraceThreshold);
}

bool KeyInTablet(const TabletEntry &t, const std::string &key) {
  return InRange(t.startKey_, t.endKey_, StringRef(key.data(), key.size()));
}

bool SameFid(const FidMsg &a, const FidMsg &b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// The requests of one call, in order; frees what is left when it ends.
class GetBatches {
 public:
  GetBatches() = default;
  GetBatches(const GetBatches &) = delete;
  GetBatches &operator=(const GetBatches &) = delete;
  ~GetBatches() {
    while (head_) delete PopHead();
  }
  BatchedGetOp *head() const { return head_; }
  BatchedGetOp *tail() const { return tail_; }
  void Append(BatchedGetOp *op) {
    op->next = nullptr;
    if (tail_) tail_->next = op;
    else head_ = op;
    tail_ = op;
  }
  BatchedGetOp *PopHead() {
    BatchedGetOp *op = head_;
    head_ = op->next;
    if (!head_) tail_ = nullptr;
    return op;
  }

 private:
  BatchedGetOp *head_ = nullptr;
  BatchedGetOp *tail_ = nullptr;
};

void AddRow(BatchedGetOp *op, int callerRow, const StringRef &key, ApiCommonRowConstraint *rc,
            const FilterMsg *filter) {
  op->rowIndex.push_back(callerRow);
  GetRequest::Row *row = op->getReq.add_keys();
  row->set_key(key.data(), key.size());
  rc->encodeRowConstraintMsg(row->mutable_constraint());
  if (filter) row->mutable_filter()->CopyFrom(*filter);
}

// One send of a request (any thread): its result and schema flag land in
// the request. The request's schema version is set by the caller.
void SendOnce(QuorClient *client, Inode *table, BatchedGetOp *op, Arena *arena, const CredentialsMsg *creds) {
  op->getResp.Clear();
  op->sendErr = client->DBGetRPC(table, &op->tablet.fid_, &op->getReq, &op->getResp, &op->iov, arena, creds);
  op->schemaOld = op->getResp.schemaversionold();
}

// After a send that failed: for 116 the tablet is refreshed and true comes
// back when the request should go again; otherwise *err = the request's
// error (with its traces). Caller's thread.
bool RetryAfterStale(QuorClient *client, Inode *table, TableSide *t, BatchedGetOp *op, int *err) {
  const int sent = op->sendErr;
  *err = sent;
  if (sent == ESTALE) {
    const FidMsg sentTo = op->tablet.fid_;
    t->InvalidateTabletEntry(op->tablet);
    const std::string &first = op->getReq.keys(0).key();
    int lr = t->GetTabletEntry(client, StringRef(first.data(), first.size()), &op->tablet, false);
    if (lr != 0) {
      *err = lr;
      return false;
    }
    // Bounded as the put path is: tablets that keep moving end the request.
    if (!SameFid(op->tablet.fid_, sentTo) && ++op->refreshes <= kMaxPutBatchRetries) {
      GTRACE_DEBUG(kFile, Module::ApiCommon,
                   "Got ESTALE during Get for table %s, trying again after refreshing tablet-map", TableName(table));
      return true;
    }
  } else if (sent == 95) {
    GTRACE_ERROR(kFile, Module::ApiCommon,
                 "Cannot perform get operation since the bulkload attribute is set on the table");
  }
  GTRACE_ERROR(kFile, Module::ApiCommon, "Error in DBGetRPC for table %s, error: %s(%lld)", TableName(table),
               STRERROR(sent), (long long)sent);
  return false;
}

// The requests of one round that go to one tablet, sent one after the
// other by one job into an arena of their own (the call's arena is not
// shared between threads).
struct TabletSends {
  std::vector<BatchedGetOp *> ops;
  Arena arena;
  FetchJob job;
};

// Hands out the rows of an answered request and queues re-requests of the
// rows the server could not serve from it. 0 or the call's error.
int HandOut(QuorClient *client, Inode *table, TableSide *t, const std::vector<ApiCommonGet *> &gets,
            BatchedGetOp *op, RowColDecoder *decoder, GetBatches *batches, bool *resultFailed) {
  const int n = op->getReq.keys_size();
  if (op->getResp.rows_size() != n) {
    GTRACE_ERROR(kFile, Module::ApiCommon,
                 "Invalid response size from server for table %s. Requested %lld rows, but received %lld responses",
                 TableName(table), (long long)n, (long long)op->getResp.rows_size());
    return -22;
  }
  int tooBig = 0;
  for (const GetResponse::Row &row : op->getResp.rows())
    if (row.row_status() == kRowTooBig) tooBig++;
  if (n > 0 && tooBig == n) {
    GTRACE_ERROR(kFile, Module::ApiCommon, "Row too big to fit in single request for table %s. Requested rows %lld",
                 TableName(table), (long long)n);
    return -27;
  }
  GTRACE_DEBUG(kFile, Module::ApiCommon, "Got rows  = %lld", (long long)n);
  BatchedGetOp *retry = nullptr;  // holds consecutive rows only
  for (int j = 0; j < n; j++) {
    const GetResponse::Row &row = op->getResp.rows(j);
    const int st = row.row_status();
    const int callerRow = op->rowIndex[size_t(j)];
    if (st == kRowTooBig || st == kRowOutsideTablet) {
      GTRACE_DEBUG(kFile, Module::ApiCommon, "Got ERANGE/EFBIG for table %s, row = %lld, status = %lld",
                   TableName(table), (long long)callerRow, (long long)st);
      if (op->retryRound >= kMaxPutBatchRetries) {
        // The server keeps refusing this row: its status is final.
        GTRACE_ERROR(kFile, Module::ApiCommon, "Error in DBGetRPC for table %s, error: %s(%lld)", TableName(table),
                     STRERROR(st), (long long)st);
        return st == kRowTooBig ? -27 : st;
      }
      const GetRequest::Row &sent = op->getReq.keys(j);
      if (!retry || !KeyInTablet(retry->tablet, sent.key())) {
        BatchedGetOp *r = new BatchedGetOp();
        r->startRow = callerRow;
        r->retryRound = op->retryRound + 1;
        if (st == kRowOutsideTablet) {
          t->InvalidateTabletEntry(op->tablet);
          int lr = t->GetTabletEntry(client, StringRef(sent.key().data(), sent.key().size()), &r->tablet, false);
          if (lr != 0) {
            delete r;
            return lr;
          }
        } else {
          r->tablet.Copy(op->tablet);
        }
        batches->Append(r);
        retry = r;
      }
      retry->getReq.add_keys()->CopyFrom(sent);
      retry->rowIndex.push_back(callerRow);
      continue;
    }
    retry = nullptr;
    switch (st) {
      case kRowFound: {
        int r = gets[size_t(callerRow)]->setResult(op, row, decoder);
        if (r != 0) {
          *resultFailed = true;
          return r;
        }
        break;
      }
      case kRowNotFound:
        break;
      case kRowInvalid:
        GTRACE_ERROR(kFile, Module::ApiCommon, "Invalid Get Request for table %s, Row = %lld. Ignoring",
                     TableName(table), (long long)callerRow);
        break;
      default:
        GTRACE_ERROR(kFile, Module::ApiCommon, "Bad status sent by dbserver for table %s, row = %lld, status = %lld",
                     TableName(table), (long long)callerRow, (long long)st);
        return -st;
    }
  }
  return 0;
}
}  // namespace

namespace {
// Sends every request of the list once: the requests of one tablet in one
// job, the jobs in flight together (the caller runs the first and any the
// pool has not taken yet). The requests are taken off the list into
// *round, in list order; their row data ends in `arena`.
void SendRound(QuorClient *client, Inode *table, TableSide *t, GetBatches *batches, Arena *arena,
               const CredentialsMsg *creds, std::vector<BatchedGetOp *> *round) {
  std::vector<std::unique_ptr<TabletSends>> sends;
  std::map<std::string, size_t> byTablet;  // tablet fid -> index in sends
  const uint64_t version = t->schemaVersion();
  while (batches->head()) {
    BatchedGetOp *op = batches->PopHead();
    op->getReq.set_schemaversion(version);
    round->push_back(op);
    const FidMsg &f = op->tablet.fid_;
    std::string fid = std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
    auto it = byTablet.find(fid);
    if (it == byTablet.end()) {
      it = byTablet.emplace(fid, sends.size()).first;
      sends.emplace_back(new TabletSends());
    }
    sends[it->second]->ops.push_back(op);
  }
  if (sends.size() == 1) {
    for (BatchedGetOp *op : sends[0]->ops) SendOnce(client, table, op, arena, creds);
    return;
  }
  for (size_t i = 1; i < sends.size(); i++) {
    TabletSends *ts = sends[i].get();
    ts->job.Start([client, table, creds, ts] {
      for (BatchedGetOp *op : ts->ops) SendOnce(client, table, op, &ts->arena, creds);
    });
  }
  for (BatchedGetOp *op : sends[0]->ops) SendOnce(client, table, op, arena, creds);
  for (size_t i = 1; i < sends.size(); i++) {
    sends[i]->job.Finish();
    arena->TakeBlocks(&sends[i]->arena);
  }
}
}  // namespace

int apiCommonGet(const std::vector<ApiCommonGet *> &gets, bool shouldFlush, Inode *table, QuorClient *client) {
  GTRACE_DEBUG(kFile, Module::ApiCommon, "-- Enter API get == table %s, numRows = %lld", TableName(table),
               (long long)gets.size());
  TableSide *t = TableOf(table);
  if (!t) return EINVAL;
  if (gets.empty()) {
    GTRACE_DEBUG(kFile, Module::ApiCommon, "-- Exit API Get -- table %s, error = %lld", TableName(table), 0LL);
    return 0;
  }
  RowColDecoder decoder;
  decoder.Init(ParsedRowCallbacks());
  Arena *arena = nullptr;
  GetBatches batches;
  bool reload = false;
  int err = 0;
  // The caller's identity, for requests sent on other threads.
  CredentialsMsg creds;
  client->AddCredentials(&creds, nullptr, nullptr);

  uint64_t startMs = Clock::Get().MonotonicMs();
  // The request still taking rows for each tablet, by the tablet's start
  // key (tablets do not overlap, so the one at or before a key is the only
  // candidate).
  std::map<std::string, BatchedGetOp *> open;
  auto openFor = [&open](const StringRef &key) -> BatchedGetOp * {
    auto it = open.upper_bound(std::string(key.data(), key.size()));
    if (it == open.begin()) return nullptr;
    --it;
    BatchedGetOp *op = it->second;
    return InRange(op->tablet.startKey_, op->tablet.endKey_, key) ? op : nullptr;
  };
  for (size_t i = 0; i < gets.size() && err == 0; i++) {
    ApiCommonGet *g = gets[i];
    if (i == 0) {
      arena = new Arena();
      GTRACE_DEBUG(kFile, Module::ApiCommon, "Allocated Arena addr: %p", static_cast<void *>(arena));
      g->setAllocator(reinterpret_cast<long>(arena));
    }
    FilterMsg *filter = g->getFilterMsg();
    StringRef *key = g->getKey();
    if (shouldFlush) t->FlushRange(client, *key);
    ApiCommonRowConstraint *rc = g->getRowConstraint();
    BatchedGetOp *into = openFor(*key);
    if (!into) {
      BatchedGetOp *op = new BatchedGetOp();
      op->startRow = int(i);
      err = t->GetTabletEntry(client, *key, &op->tablet, false);
      if (err == 0) {
        batches.Append(op);
        open[std::string(op->tablet.startKey_.data(), op->tablet.startKey_.size())] = op;
        into = op;
      } else {
        delete op;
      }
    }
    if (into) {
      AddRow(into, int(i), *key, rc, filter);
      if (into->getReq.keys_size() >= BatchedGetOp::kMaxRows) {
        // Full: the tablet's next row opens a request of its own.
        auto it = open.find(std::string(into->tablet.startKey_.data(), into->tablet.startKey_.size()));
        if (it != open.end() && it->second == into) open.erase(it);
      }
    }
    g->releaseRowConstraint(rc);
    g->releaseFilterMsg(filter);
    g->releaseKey(key);
  }
  uint64_t took = 0;
  if (SlowSince(startMs, &took))
    GTRACE_ERROR(kFile, Module::ApiCommon, "Get() batching for table %s took %lld ms", TableName(table),
                 (long long)took);

  // Rounds: every request of the list goes out once; what comes back is
  // handed out in list order, and requests sent again (116) and re-requests
  // (27, 34) make the next round.
  bool stop = err != 0;
  while (!stop && batches.head()) {
    std::vector<BatchedGetOp *> round;
    SendRound(client, table, t, &batches, arena, &creds, &round);
    for (size_t k = 0; k < round.size(); k++) {
      std::unique_ptr<BatchedGetOp> op(round[k]);
      round[k] = nullptr;
      if (op->schemaOld) reload = true;
      if (stop) continue;
      if (op->sendErr != 0) {
        int opErr = 0;
        if (RetryAfterStale(client, table, t, op.get(), &opErr)) {
          batches.Append(op.release());
          continue;
        }
        if (err == 0) err = opErr;
        continue;
      }
      startMs = Clock::Get().MonotonicMs();
      bool resultFailed = false;
      int r = HandOut(client, table, t, gets, op.get(), &decoder, &batches, &resultFailed);
      if (r != 0 && err == 0) err = r;
      if (resultFailed) stop = true;
      if (SlowSince(startMs, &took))
        GTRACE_ERROR(kFile, Module::ApiCommon, "Get() decoding for table %s, numRows %lld, took %lld ms",
                     TableName(table), (long long)op->getReq.keys_size(), (long long)took);
    }
  }

  if (err != 0) delete arena;  // the first get's address is dead now
  if (reload) t->UpdateSchema(client);
  GTRACE_DEBUG(kFile, Module::ApiCommon, "-- Exit API Get -- table %s, error = %lld", TableName(table),
               (long long)err);
  return err;
}

}  // namespace fs
}  // namespace quor
