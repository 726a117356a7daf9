// Increment, append and check-and-put: one request each, sent under the
// shared rule for tablets that moved (34: refresh and resend; 116: the same,
// but the same stale fid again is final; everything else ends the call).
#include "fs/client/fileclient/cc/table/rowupdates.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/client/fileclient/cc/table/tabletentry.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
// Each entry point fills one request message, flushes the row's buffered puts when asked, looks up
// the tablet of the key and hands a send lambda to SendUnderRetryRule. That loop decides whether
// to refresh the tablet and send again; the lambda sets the schema version, clears the reply and
// makes the call. The replies are used once the loop has ended: counters or cells are updated, or
// the row's status is set. A reply that reports an old schema version is remembered during the
// loop and leads to one schema reload at the end.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_API_COMMON_CC;

// Selects the wording of the traces in SendUnderRetryRule and nothing else; the retry decisions
// are the same for the three operations.
enum class RowOp { Increment, Append, CheckAndPut };

// Two fids name the same tablet only when all three parts agree. SendUnderRetryRule uses this to
// see whether a refresh after 116 brought anything new.
bool SameFid(const FidMsg &a, const FidMsg &b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// The check-and-put checksum: the put rows' checksum over the key followed
// by the encoded families (the key alone when there are none).
uint32_t PutCrc(const StringRef &key, const std::string &data) {
  // iovec has no const form, hence the casts; the bytes are only meant to be read for the
  // checksum.
  iovec iovs[2] = {{const_cast<char *>(key.data()), key.size()},
                   {const_cast<char *>(data.data()), data.size()}};
  // The end of the range is given as the last vector's index and its length. With a 3-byte key and
  // 10 bytes of data that is index 1 and length 10; with no data, index 0 and length 3, so the
  // empty second vector stays out.
  int niov = data.empty() ? 1 : 2;
  return ComputeCRC(0, 0, niov - 1, iovs[niov - 1].iov_len, iovs, niov);
}

// Sends the request (send(fid) -> the request loop's result) under the
// retry rule. `tablet` holds the key's tablet on entry and the last one
// used on return. `errorTrace(err)` writes the operation's error trace;
// it is called here for 95 and the other final statuses, not for lookup
// errors or the final 116, which has a trace of its own. Refreshes after
// 34 and 116 together are bounded by kMaxPutBatchRetries: the last status
// then ends the call.
template <typename Send, typename ErrorTrace>
int SendUnderRetryRule(RowOp op, QuorClient *client, TableSide *t, const StringRef &key, TabletEntry *tablet,
                       Send send, ErrorTrace errorTrace) {
  // The count goes up with each refresh, so at most kMaxPutBatchRetries + 1 requests are sent.
  // There is no wait between them.
  for (int refreshes = 0;; refreshes++) {
    FidMsg sentTo;
    // A copy is needed because the lookup below overwrites *tablet, and the 116 case must still
    // compare with the fid that was really used.
    sentTo.CopyFrom(tablet->fid_);
    int err = send(sentTo);
    if (err == 0) return 0;
    // The bound is part of this condition on purpose: once the refreshes are used up, a further 34
    // or 116 skips the block and reaches errorTrace and the return at the bottom like any other
    // final status.
    if ((err == 34 || err == ESTALE) && refreshes < kMaxPutBatchRetries) {
      if (err == 34) {
        if (op == RowOp::Increment)
          GTRACE_DEBUG(kFile, Module::ApiCommon, "Table %s, ERANGE in increment operation. Retrying with new tablet.",
                       t->name());
        else if (op == RowOp::Append)
          GTRACE_DEBUG(kFile, Module::ApiCommon, "ERANGE in append operation. Retrying with new tablet.");
        else
          GTRACE_DEBUG(kFile, Module::ApiCommon,
                       "Table %s, ERANGE in checkAndPutOrDelete operation. Retrying with new tablet.", t->name());
      }
      // The held entry is dropped from the cache before the lookup; otherwise the lookup could be
      // answered with the entry the server has just refused.
      t->InvalidateTabletEntry(*tablet);
      int lr = t->GetTabletEntry(client, key, tablet, false);
      // The lookup's error replaces the 34 or 116 that led to it, so the caller sees why no
      // further request went out.
      if (lr != 0) return lr;
      // After 34 the new fid is not compared: the same tablet may be tried again, and only the
      // refresh count ends such a series.
      if (err == 34) continue;
      // A fresh lookup that gives the fid just reported as stale leaves nothing else to try, so
      // 116 is returned at once, even with refreshes left.
      if (SameFid(tablet->fid_, sentTo)) {
        if (op == RowOp::Increment) {
          GTRACE_ERROR(kFile, Module::ApiCommon, "Error in increment operation for table %s, error: %s(%lld)",
                       t->name(), STRERROR(err), (long long)err);
        } else if (op == RowOp::Append) {
          const FidMsg &p = t->primaryFid();
          GTRACE_ERROR(kFile, Module::ApiCommon, "Error in append operation table %s, fid = %llu.%llu.%llu, error  = %lld",
                       t->name(), (unsigned long long)p.cid(), (unsigned long long)p.cinum(),
                       (unsigned long long)p.uniq(), (long long)err);
        } else {
          GTRACE_ERROR(kFile, Module::ApiCommon, "Error in checkAndPutOrDelete operation for table %s, error %s(%lld)",
                       t->name(), STRERROR(err), (long long)err);
        }
        return err;
      }
      if (op == RowOp::Increment)
        GTRACE_DEBUG(kFile, Module::ApiCommon, "Table %s, ESTALE in increment operation. Retrying with new tablet.",
                     t->name());
      else if (op == RowOp::Append)
        GTRACE_DEBUG(kFile, Module::ApiCommon, "Table %s, ESTALE in append operation. Retrying with new tablet.",
                     t->name());
      else
        GTRACE_DEBUG(kFile, Module::ApiCommon,
                     "Table %s, ESTALE in checkAndPutOrDelete operation. Retrying with new tablet.", t->name());
      continue;
    }
    // This trace comes in addition to errorTrace below, so 95 leaves two traces: the cause and the
    // operation's general one.
    if (err == 95) {
      if (op == RowOp::Increment)
        GTRACE_ERROR(kFile, Module::ApiCommon, "Cannot perform IncrementRPC since the bulkload attribute is set on the table");
      else if (op == RowOp::Append)
        GTRACE_ERROR(kFile, Module::ApiCommon, "Cannot perform append since the bulkload attribute is set on the table");
      else
        GTRACE_ERROR(kFile, Module::ApiCommon,
                     "Cannot perform checkAndPutOrDelete since the bulkload attributeis set on the table");
    }
    errorTrace(err);
    return err;
  }
}

// The fid traced is the table's primary fid, not that of the tablet the request went to. It serves
// both the refusal of a wrong row type and the final errors of the retry loop.
void TraceAppendError(TableSide *t, int err) {
  const FidMsg &p = t->primaryFid();
  GTRACE_ERROR(kFile, Module::ApiCommon, "Error in append operation on table %s, fid = %llu.%llu.%llu, error  = %lld",
               t->name(), (unsigned long long)p.cid(), (unsigned long long)p.cinum(), (unsigned long long)p.uniq(),
               (long long)err);
}
}  // namespace

int apiCommonIncrement(ApiCommonIncrement *inc, Inode *table, QuorClient *client, bool shouldFlush) {
  TableSide *t = TableOf(table);
  // Nothing has been borrowed from the object yet, so this return has no key to release. The later
  // paths all run through the release at the end.
  if (!inc || !t || !client) return EINVAL;
  IncrementRequest req;
  IncrementResponse resp;
  inc->encodeRowConstraintMsg(req.mutable_constraint());
  inc->encodeIncDeltas(&req);
  StringRef *keyp = inc->getKey();
  StringRef key = keyp ? *keyp : StringRef();
  // A null data pointer never reaches the std::string constructor; such a key is sent as an empty
  // string.
  req.set_key(key.data() ? std::string(key.data(), key.size()) : std::string());
  bool reloadSchema = false;
  int err = 0;
  // Flushing comes before the lookup and the request so that the row's buffered puts go out ahead
  // of the increment. Its result is dropped: the increment is sent whatever the flush returned.
  if (shouldFlush) (void)t->FlushRange(client, key);
  TabletEntry tablet;
  err = t->GetTabletEntry(client, key, &tablet, false);
  if (err == 0) {
    GTRACE_DEBUG(kFile, Module::ApiCommon, "IncrementRPC: table %s, keySize = %lld, numColumns = %lld", t->name(),
                 (long long)key.size(), (long long)inc->getNumColumns());
    auto traceError = [t](int e) {
      GTRACE_ERROR(kFile, Module::ApiCommon, "Error in increment operation for table %s, error: %s(%lld)", t->name(),
                   STRERROR(e), (long long)e);
    };
    err = SendUnderRetryRule(
        RowOp::Increment, client, t, key, &tablet,
        [&](const FidMsg &fid) {
          // Set anew for every try, since the table's schema version may have changed since the
          // last one. Clearing the reply keeps fields of a refused try from being read as part of
          // the next.
          req.set_schemaversion(t->schemaVersion());
          resp.Clear();
          int r = client->DBIncrementRPC(table, &fid, &req, &resp);
          // The flag is never reset, so an old-schema note from a first try that ended in 34 still
          // leads to the reload after a second try that succeeded.
          if (resp.schemaversionold()) reloadSchema = true;
          return r;
        },
        traceError);
    // An error from processResponse becomes the call's result although the request itself returned
    // 0; the increment is not sent again for it.
    if (err == 0) {
      err = inc->processResponse(&resp);
      if (err != 0) traceError(err);
    }
  }
  // The key is released only here because the lookup, the flush and every retry work with it.
  inc->releaseKey(keyp);
  if (reloadSchema) (void)t->UpdateSchema(client);
  return err;
}

// The request's values and the row's cells are matched by position: readKeyValues fills the
// values, and the reply's value i goes back into cell i. Past the argument check, every path
// releases the key and the cells at the end, including the refusal of a wrong row type.
int apiCommonAppend(ApiCommonPut *row, Inode *table, QuorClient *client, bool shouldFlush, bool needResult) {
  TableSide *t = TableOf(table);
  if (!row || !t || !client) return EINVAL;
  StringRef *keyp = row->getKey();
  StringRef key = keyp ? *keyp : StringRef();
  AppendRequest req;
  AppendResponse resp;
  bool reloadSchema = false;
  int err = 0;
  if (row->getType() != kRowPut) {
    // Only cells of the first form can be appended to.
    err = EINVAL;
    TraceAppendError(t, err);
  } else {
    // One call fills both the constraint and the values of the request; its error skips the flush
    // and the request.
    err = row->readKeyValues(req.mutable_constraint(), &req);
    if (err != 0) GTRACE_ERROR(kFile, Module::ApiCommon, "Error in reading KeyValues from QuorPut");
  }
  if (err == 0) {
    req.set_needresults(needResult);
    req.set_key(key.data() ? std::string(key.data(), key.size()) : std::string());
    if (shouldFlush) (void)t->FlushRange(client, key);
    TabletEntry tablet;
    err = t->GetTabletEntry(client, key, &tablet, false);
    if (err == 0)
      err = SendUnderRetryRule(
          RowOp::Append, client, t, key, &tablet,
          [&](const FidMsg &fid) {
            req.set_schemaversion(t->schemaVersion());
            resp.Clear();
            int r = client->DBAppendRPC(table, &fid, &req, &resp);
            if (resp.schemaversionold()) reloadSchema = true;
            return r;
          },
          [t](int e) { TraceAppendError(t, e); });
    if (err == 0 && needResult) {
      // Position is the only link between reply and cells, so the counts must agree before the
      // first cell is touched. With 3 values sent and 2 returned, neither timestamp nor cells
      // change and the result is -22, negative unlike the EINVAL of the argument check.
      if (resp.newvalues_size() == req.values_size()) {
        row->setTimeStamp(long(resp.timestamp()));
        for (int i = 0; i < resp.newvalues_size(); i++) {
          // Each cell taken here is given back in the same round; a null cell is passed over and
          // the following positions still match.
          ApiCommonKeyValue *kv = row->getKeyValue(i);
          if (!kv) continue;
          kv->updateValue(resp.newvalues(i));
          row->releaseKeyValue(kv);
        }
      } else {
        GTRACE_ERROR(kFile, Module::ApiCommon, "Invalid response for append requested (%lld), returned (%lld)",
                     (long long)req.values_size(), (long long)resp.newvalues_size());
        err = -22;
      }
    }
  }
  row->releaseKey();
  row->releaseAllKeyValues();
  if (reloadSchema) (void)t->UpdateSchema(client);
  return err;
}

int apiCommonCheckAndPutOrDeleteRPC(ApiCommonPut *row, Inode *table, QuorClient *client, bool shouldFlush,
                                    StringRef *key, int familyId, StringRef *column, StringRef *value, bool useCf) {
  TableSide *t = TableOf(table);
  // This trace runs before the argument check, which is why a null t is replaced by zeros here.
  GTRACE_DEBUG(kFile, Module::ApiCommon, "-- Enter API CheckAndPutOrDeleteRPC -- table %s, fid = %llu.%llu.%llu",
               TableName(table), (unsigned long long)(t ? t->primaryFid().cid() : 0),
               (unsigned long long)(t ? t->primaryFid().cinum() : 0),
               (unsigned long long)(t ? t->primaryFid().uniq() : 0));
  if (!row || !t || !client || !key) return EINVAL;
  CheckAndPutRequest req;
  CheckAndPutResponse resp;
  req.set_key(key->ToString());
  // Optional parts are left unset rather than sent empty, so the server can tell a missing value
  // (the cell must be absent) from an empty one.
  if (useCf) req.set_family(familyId);
  if (column) req.set_qualifier(column->ToString());
  if (value) req.set_value(value->ToString());
  int err = 0;
  // A whole-row delete carries no family data, so its checksum covers the key alone and no
  // encoding takes place.
  if (IsWholeRowDelete(row->getType())) {
    req.set_putisdelete(true);
    req.set_putcrc(PutCrc(*key, std::string()));
  } else {
    size_t estimate = RowSizeEstimate(row) + 32;
    // The buffer takes the families but not the key, which travels in its own field. An estimate
    // of 132 with a 20-byte key gives 112 bytes; an estimate no larger than the key gives 0, where
    // one byte is allocated but buf.len stays 0.
    size_t capacity = estimate > key->size() ? estimate - key->size() : 0;
    std::unique_ptr<char[]> bytes(new char[capacity ? capacity : 1]);
    TempBuf buf;
    buf.buffer = bytes.get();
    buf.len = capacity;
    RowColEncoder encoder;
    encoder.Init(CopyTempBytes, &buf);
    GTRACE_DEBUG(kFile, Module::ApiCommon,
                 "CheckAndPutOrDeleteRPC: table %s, numFamilies: %lld, payLoadLength = %llu, tempbuf.off = %llu, "
                 "tempbuf.length = %llu",
                 t->name(), (long long)row->getNumFamilies(), (unsigned long long)estimate,
                 (unsigned long long)buf.off, (unsigned long long)buf.len);
    int er = row->encodeRow(&encoder, &buf, &req);
    // The families' lengths must cover exactly what was written, or the
    // server would cut the row wrongly.
    uint64_t sum = 0;
    for (const FamilyValueIndex &f : req.putfamilies()) sum += f.length();
    // Any one of these ends the call before a flush, a lookup or a request: an encoder error, a
    // full buffer, an offset past the end, or family lengths that do not add up to the bytes
    // written.
    if (er != 0 || buf.overflow || buf.off > buf.len || sum != buf.off) {
      GTRACE_ERROR(kFile, Module::ApiCommon, "Invalid CheckAndPutOrDelete request for table %s", t->name());
      err = -22;
    } else {
      std::string data(buf.buffer, buf.off);
      // The checksum must be taken before the next line moves the string into the request and
      // leaves data without its contents.
      req.set_putcrc(PutCrc(*key, data));
      req.set_putdata(std::move(data));
      req.set_putisdelete(false);
    }
  }
  bool reloadSchema = false;
  // Kept across tries: if one reply says the put was executed and a later one does not, the row
  // still counts as executed.
  bool executed = false;
  if (err == 0) {
    if (shouldFlush) (void)t->FlushRange(client, *key);
    TabletEntry tablet;
    err = t->GetTabletEntry(client, *key, &tablet, false);
    if (err == 0)
      err = SendUnderRetryRule(
          RowOp::CheckAndPut, client, t, *key, &tablet,
          [&](const FidMsg &fid) {
            req.set_schemaversion(t->schemaVersion());
            resp.Clear();
            int r = client->DBCheckAndPutRPC(table, &fid, &req, &resp);
            if (resp.schemaversionold()) reloadSchema = true;
            if (resp.executedput()) executed = true;
            return r;
          },
          [&](int e) {
            GTRACE_ERROR(kFile, Module::ApiCommon,
                         "Error in checkAndPutOrDelete operation for table %s, error %s(%lld) putExecuted=%lld",
                         t->name(), STRERROR(e), (long long)e, (long long)executed);
          });
    // This does not depend on err, but it is reached only when the row could be encoded.
    if (executed) row->setStatus(1);
  }
  GTRACE_DEBUG(kFile, Module::ApiCommon, "-- Exit API CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu err=%lld",
               t->name(), (unsigned long long)t->primaryFid().cid(), (unsigned long long)t->primaryFid().cinum(),
               (unsigned long long)t->primaryFid().uniq(), (long long)err);
  // The reload's result is dropped, so it cannot change what the caller is told about the put
  // itself.
  if (reloadSchema) (void)t->UpdateSchema(client);
  return err;
}

}  // namespace fs
}  // namespace quor
