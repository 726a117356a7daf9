// Batched gets over the get record interface: batching of the caller's
// rows per tablet, the requests one after the other with tablet refreshes,
// per-row statuses with re-requests, and the call's arena.
#include "fs/client/fileclient/cc/table/batchedget.h"

#include <cerrno>
#include <string>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/clientparams.h"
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

void AddRow(BatchedGetOp *op, const StringRef &key, ApiCommonRowConstraint *rc, const FilterMsg *filter) {
  GetRequest::Row *row = op->getReq.add_keys();
  row->set_key(key.data(), key.size());
  rc->encodeRowConstraintMsg(row->mutable_constraint());
  if (filter) row->mutable_filter()->CopyFrom(*filter);
}

// Sends one request until it is answered; handles 116 by refreshing the
// tablet. 0 or the call's error.
int SendGet(QuorClient *client, Inode *table, TableSide *t, BatchedGetOp *op, Arena *arena, bool *reload) {
  int refreshes = 0;
  for (;;) {
    op->getReq.set_schemaversion(t->schemaVersion());
    op->getResp.Clear();
    const FidMsg sentTo = op->tablet.fid_;
    int err = client->DBGetRPC(table, &sentTo, &op->getReq, &op->getResp, &op->iov, arena);
    if (op->getResp.schemaversionold()) *reload = true;
    if (err == ESTALE) {
      t->InvalidateTabletEntry(op->tablet);
      const std::string &first = op->getReq.keys(0).key();
      int lr = t->GetTabletEntry(client, StringRef(first.data(), first.size()), &op->tablet, false);
      if (lr != 0) return lr;
      // Bounded as the put path is: tablets that keep moving end the call.
      if (SameFid(op->tablet.fid_, sentTo) || ++refreshes > kMaxPutBatchRetries) {
        GTRACE_ERROR(kFile, Module::ApiCommon, "Error in DBGetRPC for table %s, error: %s(%lld)", TableName(table),
                     STRERROR(err), (long long)err);
        return err;
      }
      GTRACE_DEBUG(kFile, Module::ApiCommon,
                   "Got ESTALE during Get for table %s, trying again after refreshing tablet-map", TableName(table));
      continue;
    }
    if (err != 0) {
      if (err == 95)
        GTRACE_ERROR(kFile, Module::ApiCommon,
                     "Cannot perform get operation since the bulkload attribute is set on the table");
      GTRACE_ERROR(kFile, Module::ApiCommon, "Error in DBGetRPC for table %s, error: %s(%lld)", TableName(table),
                   STRERROR(err), (long long)err);
    }
    return err;
  }
}

// Hands out the rows of an answered request and queues re-requests of the
// rows the server could not serve from it. 0 or the call's error.
int HandOut(QuorClient *client, Inode *table, TableSide *t, const std::vector<ApiCommonGet *> &gets,
            BatchedGetOp *op, RowColDecoder *decoder, GetBatches *batches) {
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
    const int callerRow = op->startRow + j;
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
      continue;
    }
    retry = nullptr;
    switch (st) {
      case kRowFound: {
        int r = gets[size_t(callerRow)]->setResult(op, row, decoder);
        if (r != 0) return r;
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

  uint64_t startMs = Clock::Get().MonotonicMs();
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
    BatchedGetOp *last = batches.tail();
    if (last && last->getReq.keys_size() < BatchedGetOp::kMaxRows &&
        InRange(last->tablet.startKey_, last->tablet.endKey_, *key)) {
      AddRow(last, *key, rc, filter);
    } else {
      BatchedGetOp *op = new BatchedGetOp();
      op->startRow = int(i);
      err = t->GetTabletEntry(client, *key, &op->tablet, false);
      if (err == 0) {
        AddRow(op, *key, rc, filter);
        batches.Append(op);
      } else {
        delete op;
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

  while (err == 0 && batches.head()) {
    BatchedGetOp *op = batches.head();
    err = SendGet(client, table, t, op, arena, &reload);
    if (err != 0) break;
    startMs = Clock::Get().MonotonicMs();
    err = HandOut(client, table, t, gets, op, &decoder, &batches);
    const int rows = op->getReq.keys_size();
    delete batches.PopHead();
    if (SlowSince(startMs, &took))
      GTRACE_ERROR(kFile, Module::ApiCommon, "Get() decoding for table %s, numRows %lld, took %lld ms",
                   TableName(table), (long long)rows, (long long)took);
  }

  if (err != 0) delete arena;  // the first get's address is dead now
  if (reload) t->UpdateSchema(client);
  GTRACE_DEBUG(kFile, Module::ApiCommon, "-- Exit API Get -- table %s, error = %lld", TableName(table),
               (long long)err);
  return err;
}

}  // namespace fs
}  // namespace quor
