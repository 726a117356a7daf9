// Sending a put buffer on a write-queue thread: the batch loop with per-row
// statuses, re-batching of refused runs, tablet refreshes, the callbacks
// of callback rows, and the end of the buffer; the hand-over to the write
// queue and the per-client periodic flusher.
#include <cerrno>
#include <unistd.h>

#include <cstdio>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/slowop.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/client/fileclient/cc/writequeue.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
// Sends a filled put buffer to the servers and ends it. EnqueueFlush queues the buffer, a queue
// thread enters through FlushWrite, and FlushPut encodes the rows once and then works through a
// growing list of batches: each batch is a run of sorted rows whose iovecs point into the shared
// pages, and refused rows come back as new batches at the end of the list. The result reaches
// callback rows, flushError_ and, for background flushes, the table. PeriodicFlusher feeds the
// same path with buffers that have been filling too long.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_PUTBUFFER_CC;
// Waits between tries of a busy batch grow by this step up to the maximum: 100 ms, 200 ms and so
// on to 1 s. A batch that stays busy through 30 retries sleeps 5.5 s over the first ten and 20 s
// over the rest.
constexpr uint64_t kBackoffStepUs = 100000;
constexpr uint64_t kBackoffMaxUs = 1000000;

// One put request in preparation: a run of the buffer's sorted rows that
// goes to one tablet. Owned by the flush.
struct BatchedPutOp {
  // Rows are indexes into the sorted quorPutVec_ and offsets are positions in the encoded byte
  // stream. Both ranges exclude their end.
  int startRow = 0, endRow = 0;
  size_t startOffset = 0, endOffset = 0;
  TabletEntry tablet;
  // These point into the buffer's pages and own nothing, so the pages must stay until the batch
  // has been sent.
  std::vector<iovec> iovs;
  PutRequest putReq;
  PutResponse putResp;
};

// The iovecs over bytes [from, to) of the buffer's pages.
void MapIovs(const DbClntPutBuffer &b, size_t from, size_t to, std::vector<iovec> *out) {
  // Example with two pages of 8192 bytes: the range 8000 to 9000 becomes 192 bytes at offset 8000
  // of the first page and 808 bytes at the start of the second. pos is the stream offset at which
  // page i begins; empty pieces are left out.
  out->clear();
  size_t pos = 0;
  for (int i = 0; i < b.nsiov_ && pos < to; i++) {
    size_t len = b.sendIov_[i].iov_len;
    size_t s = from > pos ? from - pos : 0;
    size_t e = to - pos < len ? to - pos : len;
    if (s < e) out->push_back({static_cast<char *>(b.sendIov_[i].iov_base) + s, e - s});
    pos += len;
  }
}

const FidMsg &FidOf(const TabletEntry &t) { return t.fid_; }
}  // namespace

void DbClntPutBuffer::AddToGlobalList(QuorClient *client, DbClntPutBuffer *b) {
  std::lock_guard<std::mutex> g(availMtx_);
  b->next_ = nullptr;
  // Appending at the tail keeps the buffer listed longest at the head, which is the one
  // PeriodicFlusher looks at.
  b->prev_ = client->pbTail_;
  if (client->pbTail_) client->pbTail_->next_ = b;
  else client->pbHead_ = b;
  client->pbTail_ = b;
}

void DbClntPutBuffer::RemoveFromGlobalList(QuorClient *client, DbClntPutBuffer *b) {
  std::lock_guard<std::mutex> g(availMtx_);
  // A listed buffer is either the head or has a predecessor. Removing one that is not listed does
  // nothing; this relies on prev_ being null then, which the reset of both links below ensures.
  bool listed = client->pbHead_ == b || b->prev_ != nullptr;
  if (!listed) return;
  if (b->prev_) b->prev_->next_ = b->next_;
  else client->pbHead_ = b->next_;
  if (b->next_) b->next_->prev_ = b->prev_;
  else client->pbTail_ = b->prev_;
  b->next_ = b->prev_ = nullptr;
}

int DbClntPutBuffer::EnqueueFlush(QuorClient *client, bool *mustWait, bool) {
  // Set before the hand-over, because a queue thread may pick the buffer up at once and FlushWrite
  // reads client_.
  client_ = client;
  *mustWait = g_WriteQueue.Enq(this);
  return 0;
}

// *envp belongs to the calling thread's loop and is filled on the first attach, so later buffers
// handed the same pointer skip it. The attach is a daemon one, which does not keep the VM from
// shutting down.
int DbClntPutBuffer::FlushWrite(JNIEnv **envp) {
  // Only a process with a Java VM attaches; C++ callers flush without one.
  if (*envp == nullptr && jvm != nullptr) {
    int rc = jvm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(envp), nullptr);
    if (rc != JNI_OK) {
      fprintf(stderr, "Failed to attach to JVM, error %d\n", rc);
      // No environment of this thread: the rows must not use their
      // admitting thread's (they give up their references instead).
      for (ApiCommonPut *row : quorPutVec_) row->setEnv(nullptr);
      flushError_ = uint32_t(EIO);
      // A queued flush has no caller waiting for its result, so the error is left with the table.
      // The buffer must be ended here as well, since FlushPut is not reached.
      if (table_) {
        table_->set_periodic_flush_failed(EIO);
        table_->MarkPutBufferClean(this);
      }
      return EIO;
    }
  }
  // Queued buffers are flushed with periodicFlush true, which makes FlushPut store a failure with
  // the table.
  return FlushPut(client_, true, *envp);
}

// Runs in fixed stages: take on the user and environment, encode, send the batches, report, clean
// up. Errors set result and break out instead of returning, so the later stages, which free the
// batches, restore the user and end the buffer, are reached in every case.
int DbClntPutBuffer::FlushPut(QuorClient *client, bool periodicFlush, void *env) {
  const uint64_t startMs = SlowOpStart();
  TableSide *t = table_;
  // The text of a refused put, naming the buffer's user (new[]: the caller
  // frees it).
  auto ErrorText = [this](int err, const PutResponse &resp) {
    char *user = GetUserName(int(creds_.uid()));
    char *text = ErrorString(inode_, user, err, resp.has_accessresp() ? &resp.accessresp() : nullptr);
    delete[] user;
    return text;
  };
  auto TraceSplitEnd = [this](const BatchedPutOp *run) {
    GTRACE_DEBUG(kFile, Module::Client, "FlushPut: Table %s, tablet %llu.%llu.%llu, splitop end: op=%p, endrow = %lld, "
                 "endoff = %lld",
                 Name(), run->tablet.fid_.cid(), run->tablet.fid_.cinum(), run->tablet.fid_.uniq(), run,
                 (long long)run->endRow, (long long)run->endOffset);
  };
  GTRACE_DEBUG(kFile, Module::Client,
               " -- Enter FlushPut -- table %s, pbufptr = %p, nsiov_ = %lld, pageSize = %lld, periodicFlush = %lld",
               Name(), this, (long long)nsiov_, (long long)pbufPageSize_, (long long)periodicFlush);
  void *savedUser = nullptr;
  bool impersonated = false;
  // The calls below run as the user who admitted the rows. The thread's own identity is saved
  // first and put back before the buffer ends, because the thread goes on to other work.
  if (client && client->impersonationEnabled()) {
    savedUser = client->SaveThreadLocalUserInfo(creds_.uid());
    std::vector<gid_t> gids(creds_.gids().begin(), creds_.gids().end());
    client->SetThreadLocalUserInfo(creds_.uid(), gids.data(), int(gids.size()));
    impersonated = true;
  }
  // Every row takes this thread's environment before anything of it is
  // used, also the rows after one that fails to encode: a row's own
  // environment belongs to the thread that admitted it.
  if (env != nullptr || jvm == nullptr)
    for (ApiCommonPut *row : quorPutVec_) row->setEnv(env);
  int result = 0;
  bool failed = false;  // a failure to store as the table's background error
  bool reloadSchema = false;
  std::vector<BatchedPutOp *> batches;
  if (bytesUsed_ > 0 && t && client) {
    BatchedPutOp *first = new BatchedPutOp();
    batches.push_back(first);
    // Lends the header objects of the last flush to the first batch, the one that carries all
    // rows; they are swapped back at the end.
    first->putReq.mutable_compressedrows()->Swap(&rowCache_);
    int r = PreparePutRequest(&first->putReq, env);
    if (r != 0) {
      GTRACE_ERROR(kFile, Module::Client, "Failed to prepare put request for table %s", Name());
      result = r;
      failed = true;
    } else if (t->check_and_clear_periodic_flush() != 0) {
      // An earlier background failure is pending: this buffer is not sent and fails with 5. failed
      // stays false, so the error just cleared is not stored with the table a second time.
      result = 5;
    } else {
      first->startRow = 0;
      first->endRow = first->putReq.compressedrows_size();
      first->startOffset = 0;
      first->endOffset = bytesCopied_;
      first->tablet.Copy(tablet_);
      MapIovs(*this, 0, bytesCopied_, &first->iovs);
      GTRACE_DEBUG(kFile, Module::Client,
                   "FlushPut: Sending PutRPC: pbufptr=%p, bytescopied = %lld, currentiov = %lld, currentoff = %lld, "
                   "rows = %lld fid = %llu.%llu.%llu",
                   this, (long long)bytesCopied_, (long long)currentIov_, (long long)currentOffset_,
                   (long long)first->endRow, tablet_.fid_.cid(), tablet_.fid_.cinum(), tablet_.fid_.uniq());
      // Uses an index because splitting a batch appends to the vector during the loop, which would
      // invalidate iterators. The batches are separate heap objects, so op stays valid.
      for (size_t bi = 0; bi < batches.size() && result == 0; bi++) {
        BatchedPutOp *op = batches[bi];
        uint64_t delay = kBackoffStepUs;
        // Counts 116 answers and refusals of the whole batch together. Batches split off later
        // start with counts and delays of their own.
        int tries = 0;
        for (;;) {
          GTRACE_DEBUG(kFile, Module::Client, "FlushPut: Sending putrequest op = %p, tablet %llu.%llu.%llu, rows = %lld",
                       op, op->tablet.fid_.cid(), op->tablet.fid_.cinum(), op->tablet.fid_.uniq(),
                       (long long)(op->endRow - op->startRow));
          op->putReq.mutable_creds()->CopyFrom(creds_);
          op->putReq.set_schemaversion(t->schemaVersion());
          op->putResp.Clear();
          // A copy, because a refresh overwrites op->tablet while the traces below still have to
          // name the tablet that was asked.
          FidMsg sentTo = FidOf(op->tablet);
          r = client->DBPutRPC(inode_, &sentTo, &op->putReq, &op->putResp, int(op->iovs.size()), op->iovs.data());
          // Only noted here. One reload after all batches is enough, however many answers carry
          // the flag.
          if (op->putResp.schemaversionold()) reloadSchema = true;
          // 116 is ESTALE on Linux: the tablet entry is out of date, so it is refreshed with the
          // batch's first key and the batch is sent again at once. When the retries are used up,
          // the condition fails and 116 is handled below like any other error.
          if (r == 116 && ++tries <= kMaxPutBatchRetries) {
            StringRef key = *quorPutVec_[size_t(op->startRow)]->getKey();
            int lr = t->RefreshTabletEntry(client, key, &op->tablet, false);
            if (lr != 0) {
              result = lr;
              break;
            }
            GTRACE_DEBUG(kFile, Module::Client,
                         "FlushPut: Table %s, old tablet %llu.%llu.%llu, Retrying op again with updated tablet"
                         "%llu.%llu.%llu",
                         Name(), sentTo.cid(), sentTo.cinum(), sentTo.uniq(), op->tablet.fid_.cid(),
                         op->tablet.fid_.cinum(), op->tablet.fid_.uniq());
            continue;
          }
          if (r == 95)
            GTRACE_ERROR(kFile, Module::Client,
                         "Cannot perform put operation since the bulkload attribute is set on the table");
          if (r != 0) {
            char *text = ErrorText(r, op->putResp);
            GTRACE_ERROR(kFile, Module::Client,
                         "Error in PutRPC for table %s, error = %s, tablet %llu.%llu.%llu, periodicFlush = %lld", Name(),
                         text, sentTo.cid(), sentTo.cinum(), sentTo.uniq(), (long long)periodicFlush);
            delete[] text;
            result = r;
            break;
          }
          int rows = op->endRow - op->startRow;
          // Checked before the statuses are read by row index; a response with too few or too many
          // of them fails the flush.
          if (op->putResp.row_status_size() != rows) {
            GTRACE_ERROR(kFile, Module::Client,
                         "Invalid put response for table %s, tablet %llu.%llu.%llu, rows  = %lld, acks = %lld", Name(),
                         sentTo.cid(), sentTo.cinum(), sentTo.uniq(), (long long)rows,
                         (long long)op->putResp.row_status_size());
            result = -22;
            break;
          }
          // The first pass only counts, so that the whole answer is known before anything is sent
          // again. A status other than 0, 11 or 34 fails the flush, even though other rows of the
          // batch may already be stored.
          int ok = 0, busy = 0, moved = 0;
          for (int i = 0; i < rows && result == 0; i++) {
            int st = op->putResp.row_status(i);
            if (st == 0) {
              ok++;
            } else if (st == 11) {
              busy++;
            } else if (st == 34) {
              moved++;
            } else if (st == 13) {
              char *text = ErrorText(13, op->putResp);
              GTRACE_ERROR(kFile, Module::Client,
                           "Put Request failed for table %s, error = %s, tablet %llu.%llu.%llu, Row # ", Name(), text,
                           sentTo.cid(), sentTo.cinum(), sentTo.uniq());
              delete[] text;
              result = 13;
            } else if (st == 22) {
              GTRACE_ERROR(kFile, Module::Client, "Invalid Put request for table %s,  tablet %llu.%llu.%llu, Row = %lld.",
                           Name(), sentTo.cid(), sentTo.cinum(), sentTo.uniq(), (long long)(op->startRow + i));
              result = 22;
            } else {
              GTRACE_ERROR(kFile, Module::Client,
                           "Table %s, tablet %llu.%llu.%llu, unknown status %lld received for row #%lld", Name(),
                           sentTo.cid(), sentTo.cinum(), sentTo.uniq(), (long long)st, (long long)(op->startRow + i));
              result = 22;
            }
          }
          if (result != 0) {
            GTRACE_ERROR(kFile, Module::Client, "FlushPut: FATAL error for table %s, tablet %llu.%llu.%llu, error = %lld",
                         Name(), sentTo.cid(), sentTo.cinum(), sentTo.uniq(), (long long)result);
            break;
          }
          if (ok == rows) {
            GTRACE_DEBUG(kFile, Module::Client, "FlushPut: Table %s, tablet %llu.%llu.%llu, SUCCESS rows = %lld", Name(),
                         sentTo.cid(), sentTo.cinum(), sentTo.uniq(), (long long)rows);
            break;
          }
          // The short circuit matters: tries goes up only when all rows were refused alike, not
          // for a mixed answer. The 31st refusal ends the flush.
          if ((busy == rows || moved == rows) && ++tries > kMaxPutBatchRetries) {
            // Bounded: the last status is the flush's result.
            result = busy == rows ? 11 : 34;
            break;
          }
          if (busy == rows) {
            GTRACE_DEBUG(kFile, Module::Client,
                         "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again backing off %lld", Name(),
                         sentTo.cid(), sentTo.cinum(), sentTo.uniq(), (long long)delay);
            Clock::Get().SleepUs(delay);
            // The wait grows after the sleep, so the first retry waits one step: from 900000 the
            // next value is 1000000, where it stays.
            delay = delay + kBackoffStepUs < kBackoffMaxUs ? delay + kBackoffStepUs : kBackoffMaxUs;
            continue;
          }
          if (moved == rows) {
            GTRACE_DEBUG(kFile, Module::Client,
                         "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again with updated tablet", Name(),
                         sentTo.cid(), sentTo.cinum(), sentTo.uniq());
            StringRef key = *quorPutVec_[size_t(op->startRow)]->getKey();
            // The cached entry is dropped first so that the lookup does not find the tablet that
            // just refused the rows. There is no sleep on this path.
            t->InvalidateTabletEntry(op->tablet);
            int lr = t->GetTabletEntry(client, key, &op->tablet, false);
            if (lr != 0) {
              result = lr;
              break;
            }
            continue;
          }
          // A mix: each run of refused rows becomes a batch of its own.
          GTRACE_DEBUG(kFile, Module::Client,
                       "FlushPut: table %s, tablet %llu.%llu.%llu, ERANGE /+ EAGAIN [success = %lld, retry = %lld, "
                       "erange = %lld ] rows = %lld, rstatus = %lld",
                       Name(), sentTo.cid(), sentTo.cinum(), sentTo.uniq(), (long long)ok, (long long)busy,
                       (long long)moved, (long long)rows, (long long)op->putResp.row_status_size());
          // Runs along the encoded stream. It moves past every row, stored or refused, because the
          // pages still hold them all.
          size_t off = op->startOffset;
          BatchedPutOp *run = nullptr;
          // Example with five rows of different keys, 100 bytes each, and statuses 0, 11, 34, 0,
          // 11: the first run takes rows 1 and 2 (bytes 100 to 300), and the second takes row 4
          // (bytes 400 to 500). Nothing is encoded again; a run reuses the headers, checksums and
          // page bytes of its rows.
          for (int i = 0; i < rows && result == 0; i++) {
            int st = op->putResp.row_status(i);
            const CompressedRow &cr = op->putReq.compressedrows(i);
            // Rows of one key sit next to each other in put order. One that
            // was stored after a refused row of its key goes again behind
            // it, or the refused (older) row would land last.
            if (st == 0 && run && i > 0 &&
                *quorPutVec_[size_t(op->startRow + i)]->getKey() ==
                    *quorPutVec_[size_t(op->startRow + i - 1)]->getKey())
              st = 11;
            if (st == 0) {
              if (run) {
                // Row i itself was stored, so it is the exclusive end, and off still points at its
                // first byte.
                run->endRow = op->startRow + i;
                run->endOffset = off;
                MapIovs(*this, run->startOffset, run->endOffset, &run->iovs);
                TraceSplitEnd(run);
                run = nullptr;
              }
            } else {
              if (!run) {
                run = new BatchedPutOp();
                batches.push_back(run);
                run->startRow = op->startRow + i;
                run->startOffset = off;
                GTRACE_DEBUG(kFile, Module::Client,
                             "splitop start for table %s, tablet %llu.%llu.%llu, op=%p, startrow = %lld, startoff = %lld, "
                             "rstatus = %lld",
                             Name(), sentTo.cid(), sentTo.cinum(), sentTo.uniq(), run, (long long)run->startRow,
                             (long long)run->startOffset, (long long)st);
                // The status of the first row in the run picks the tablet for the whole run: 34
                // looks it up anew by that row's key, anything else keeps the present one.
                if (st == 34) {
                  t->InvalidateTabletEntry(op->tablet);
                  int lr = t->GetTabletEntry(client, *quorPutVec_[size_t(run->startRow)]->getKey(), &run->tablet,
                                             false);
                  if (lr != 0) result = lr;
                } else {
                  run->tablet.Copy(op->tablet);
                }
              }
              *run->putReq.add_compressedrows() = cr;
            }
            off += cr.payloadlength();
          }
          // A run that reaches the last row has met no stored row to close it, so it is closed
          // here.
          if (run) {
            run->endRow = op->endRow;
            run->endOffset = off;
            MapIovs(*this, run->startOffset, run->endOffset, &run->iovs);
            TraceSplitEnd(run);
          }
          // This batch is finished: its stored rows are done and its refused ones are in later
          // batches of the list.
          break;
        }
      }
      if (result != 0) failed = true;
    }
  }
  // Kept for a later flush, which collects it through check_and_clear_periodic_flush. A direct
  // caller of FlushPut gets the result by return value instead.
  if (failed && periodicFlush && t) {
    GTRACE_ERROR(kFile, Module::Client, "Marking Flush-failed for table %s", Name());
    t->set_periodic_flush_failed(result);
  }
  // Callback rows hear the result; without a Java VM (C++ callers) there is
  // no environment, and they are called all the same.
  if (hasAsyncRequest_ && (env != nullptr || jvm == nullptr)) {
    ApiCommonPut *firstAsync = nullptr, *prev = nullptr;
    for (ApiCommonPut *row : quorPutVec_) {
      if (row->getType() != kRowPutCallback) continue;
      // Links the callback rows in sorted order and skips the others: rows P, C1, P, C2 give C1,
      // C2, end. The explicit null on the last row cuts any older link, and a single callBack on
      // the first row passes the result on.
      if (prev) prev->setNext(row);
      else firstAsync = row;
      prev = row;
    }
    if (prev) prev->setNext(nullptr);
    if (firstAsync) {
      long long n = 0;
      for (ApiCommonPut *row : quorPutVec_) n += row->getType() == kRowPutCallback;
      GTRACE_DEBUG(kFile, Module::Client, "FlushPut: Table %s, Found %lld async rows issuing callbacks", Name(), n);
      firstAsync->callBack(result);
    }
    for (ApiCommonPut *row : quorPutVec_)
      if (row->getType() == kRowPutCallback) row->releaseInternalReference();
  }
  // The outcome of the reload is ignored; the rows have had their result, and a failed fetch
  // leaves the cached schema in place.
  if (reloadSchema && t && client) t->UpdateSchema(client);
  // Only the first batch has headers for all rows. Above the limit they are freed with the batch,
  // so one huge flush does not leave its memory tied to a pooled buffer.
  if (!batches.empty() && batches[0]->putReq.compressedrows_size() <= kMaxCachedPutRows)
    rowCache_.Swap(batches[0]->putReq.mutable_compressedrows());
  for (BatchedPutOp *op : batches) delete op;
  if (impersonated) client->RestoreThreadLocalUserInfo(savedUser);
  flushError_ = uint32_t(result);
  GTRACE_DEBUG(kFile, Module::Client, " -- Exit FlushPut -- table %s, pbufptr = %p, periodicFlush = %lld, err = %lld",
               Name(), this, (long long)periodicFlush, (long long)result);
  long long took;
  if (result == 0 && SlowOpTook(startMs, &took))
    GTRACE_ERROR(kFile, Module::Client, "FlushPut for table %s took %lld ms", Name(), took);
  // Comes last because it ends the buffer, which may then be reused. Only the local result is used
  // afterwards.
  if (t) t->MarkPutBufferClean(this);
  return result;
}

void *DbClntPutBuffer::PeriodicFlusher(void *arg) {
  QuorClient *client = static_cast<QuorClient *>(arg);
  // Passes are a period apart on the process clock (so a test's fake clock
  // drives them); between passes the thread polls briefly in real time so
  // that the client's destruction never waits a whole period.
  uint64_t nextPassUs = 0;
  while (!client->closing()) {
    uint64_t nowUs = Clock::Get().WallUs();
    if (nowUs < nextPassUs) {
      usleep(20000);
      continue;
    }
    // The next pass is reckoned from the start of this one, so the time spent flushing counts
    // towards the period.
    nextPassUs = nowUs + uint64_t(PUT_BUFFER_PERIODIC_FLUSH_INTERVAL) * 1000000;
    long now = long(nowUs / 1000000);
    DbClntPutBuffer *oldest = nullptr;
    TableSide *table = nullptr;
    {
      std::lock_guard<std::mutex> g(availMtx_);
      DbClntPutBuffer *head = client->pbHead_;
      GTRACE_DEBUG(kFile, Module::Client, "PeriodicFlusher : start=%p, current_time = %lld, start->ctime() = %lld", head,
                   (long long)now, (long long)(head ? head->ctime_ : 0));
      // Only the head is checked, so a pass flushes at most one buffer. Later entries joined the
      // list after it and get their turn in later passes.
      if (head && now - head->ctime_ >= PUT_BUFFER_PERIODIC_FLUSH_INTERVAL) {
        oldest = head;
        table = head->table_;
      }
    }
    // availMtx_ is already released here. It is the last in the lock order, so the table's and the
    // buffer's locks must not be taken while holding it.
    if (oldest && table) {
      bool mustWait = false;
      // FlushPutBufferWithLocks checks again that the buffer still fills
      // for this table and client: it may have been reused meanwhile.
      GTRACE_DEBUG(kFile, Module::Client, "PeriodicFlusher flushing PutBuffer %p", oldest);
      table->FlushPutBufferWithLocks(client, oldest, &mustWait, true);
    }
  }
  GTRACE_DEBUG(kFile, Module::Client, "PeriodicFlusher terminating");
  return nullptr;
}

namespace {
// Sets the client's function pointer during static initialization; the comma expression makes the
// assignment part of initializing a constant. The client code can thus start the flusher without
// naming this class.
const bool flusherInstalled = (QuorClient::periodicFlusherFn = &DbClntPutBuffer::PeriodicFlusher, true);
}  // namespace

}  // namespace fs
}  // namespace quor
