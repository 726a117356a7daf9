// The table request loop and the table data requests (put, scan, get,
// increment, check-and-put, append) with the receive callbacks that place
// get and scan row data, wire encryption of row data, and the tablet and
// partition lookups of the tablet cache.
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "fs/common/security.h"
#include "fs/common/trace.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "fs/server/db/arena.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC;
// Page size of the registered send buffers for encrypted put data. DBPutRPC rounds up to whole
// pages: 20000 encrypted bytes need (20000 + 8191) / 8192 = 3 pages, sent as 8192, 8192 and 3616
// bytes.
constexpr int kPage = 8192;
// A reply whose lengths do not add up to the data that came with it.
constexpr int kErrBadReply = EBADMSG;

JavaEnvAllocCallback *AsEnvCB(RpcIovSetupCallback *cb) {
  // Only the pointer's type changes, by way of a neutral function pointer type. TableRequest hands
  // the result to SendRequest together with recvArg, which the callbacks cast back to their own
  // argument struct.
  return reinterpret_cast<JavaEnvAllocCallback *>(reinterpret_cast<void (*)()>(cb));
}

void SlowTrace(const char *fmt, const char *table, const TableCall &c) {
  // A threshold of zero or less turns the trace off, and a call exactly at the threshold is
  // logged. The binding is tested because the address and port come from it.
  if (slowOpsTraceThreshold <= 0 || c.elapsedMs < uint64_t(slowOpsTraceThreshold) || !c.binding) return;
  uint32_t ip = c.binding->LowestPeerIp();
  // The format must take the table name, four address parts, the port and the milliseconds, in
  // this order.
  GTRACE_ERROR(kFile, Module::Client, fmt, table, QUOR_IPQ(ip), (long long)c.binding->port(),
               (long long)c.elapsedMs);
}

// Sums lengths as 64-bit values; false when the total exceeds what one
// reply can carry.
bool AddLen(uint64_t *sum, uint64_t n) {
  *sum += n;
  // The limit keeps an accepted sum within int, so callers may narrow it. With 2147483580 already
  // summed, adding 3 gives 2147483583 and passes, while adding 4 fails. Callers stop adding after
  // the first false.
  return *sum <= uint64_t(INT_MAX - 64);
}

// Whether a call that failed with transport error `rpcErr` may still have
// been carried out by the server: every failure except those that say the
// request was never handed to it (no connection, an unusable binding, a
// request too big to send, a refused ticket) or that it refused the call.
bool MayHaveReachedServer(int rpcErr) {
  // 0 is in the list because a reply did arrive: the failure is then a status from the server, and
  // TableRequest may repeat even a notRepeatable call. An error not named here, such as a
  // time-out, counts as possibly carried out, the cautious choice for an increment or append.
  switch (rpcErr) {
    case 0:
    case ENOTCONN:
    case ECONNREFUSED:
    case EADDRNOTAVAIL:
    case ENOSYS:
    case E2BIG:
    case 20020:
    case 20021:
      return false;
    default:
      return true;
  }
}
}  // namespace

// ---- the loop ----------------------------------------------------------------------------------

int QuorClient::TableRequest(TableCall *c) {
  int numTries = 0;
  int serverId = 0;
  // A local copy, since the loop may turn the call into a read; the caller's TableCall keeps its
  // first value.
  bool isUpdate = c->isUpdate;
  const uint32_t cid = c->fid->cid();
  for (;;) {
    // The binding is looked up again on each round, so a retry may go to another server than the
    // try before it.
    RpcBinding *b = cidCache_.GetBinding(cid, isUpdate, &serverId);
    if (!b) {
      // No server was found for the update, but a snapshot or mirror container may still be read
      // elsewhere. This branch can run once at most, because isUpdate is false from then on, and
      // it uses up no try.
      if (isUpdate && c->snapMirror && cidCache_.IsSnapOrMirror(cid)) {
        isUpdate = false;
        continue;
      }
      // noServer lets the callers log this case with their own message; -2 is the error they get
      // with it.
      c->noServer = true;
      return -2;
    }
    c->binding = b;
    // Must run before the send: the receive callback of an earlier try may have left lengths, a
    // bad-reply mark or a buffer address in the argument.
    if (c->beforeSend) c->beforeSend();
    // Started anew for each try, so elapsedMs leaves out failed tries and what was spent between
    // them.
    const uint64_t t0 = Clock::Get().MonotonicMs();
    int rpcErr = RpcThr::SendRequest(b, c->program, c->proc, c->req, c->niov, c->iov, c->resp, 0, nullptr,
                                     c->recvCB ? AsEnvCB(c->recvCB) : nullptr, c->recvArg);
    // Returned before HandleRpcReply sees it, so the call is neither counted as a try nor
    // repeated.
    if (rpcErr == ENOSYS && c->end38) return ENOSYS;
    // The response holds a usable status only when the transport succeeded; otherwise 0 stands in
    // and rpcErr alone describes the failure.
    int status = rpcErr ? 0 : c->status();
    // These statuses go to the caller as they are, without retry. elapsedMs is not set on this
    // path.
    if (rpcErr == 0 && c->end34or116 && (status == 34 || status == ESTALE)) return status;
    // Switches before HandleRpcReply is called, so that it and the next GetBinding both see the
    // call as a read.
    if (isUpdate && c->snapMirror && (rpcErr != 0 || status != 0) && cidCache_.IsSnapOrMirror(cid))
      isUpdate = false;
    // Turns transport error and status into one result. numTries is passed by address because the
    // loop never raises it itself; the limit below depends on this call doing so.
    int err = HandleRpcReply(rpcErr, status, c->program, c->proc, b, serverId, c->fid, isUpdate, &numTries);
    if (err == 0) {
      c->elapsedMs = Clock::Get().MonotonicMs() - t0;
      return 0;
    }
    // Checked before the try limit. An increment that timed out ends here with its error, while
    // one answered with a failing status has rpcErr 0 and may go round again.
    if (c->notRepeatable && MayHaveReachedServer(rpcErr)) return err;
    if (numTries < TryLimit()) continue;
    return err;
  }
}

// ---- receive callbacks (RPC thread) ------------------------------------------------------------

void SetupGetIovCB(void *argp, int numBytesPendingOnWire, int *niovs, iovec **iovp) {
  // Works from the response message, which must already be decoded when this runs: its announced
  // lengths decide how much room the data behind it gets.
  SetupGetIovArg *arg = static_cast<SetupGetIovArg *>(argp);
  const GetResponse &r = *arg->getResp;
  uint64_t sum = 0;
  bool ok = true;
  for (const GetResponse::Row &row : r.rows()) {
    // Rows with a non-zero status are not counted as having data. DBGetRPC skips the same rows
    // when it checks offsets, and the two must agree.
    if (row.row_status() != 0) continue;
    for (const FamilyValueIndex &v : row.values()) ok = ok && AddLen(&sum, v.length());
  }
  // With a key in the reply the data is encrypted, so the bytes on the wire must equal the
  // encrypted size of the sum and not the sum itself.
  int total = ok ? (r.has_getkey() ? Security::GetEncryptedSize(int(sum)) : int(sum)) : 0;
  // The match must be exact: plain families of 100 and 50 bytes need 150 pending bytes, and 149 or
  // 151 mark the reply bad. A total of zero is refused as well.
  if (!ok || total != numBytesPendingOnWire || total <= 0) {
    // The announced rows do not match the data: nothing is kept.
    arg->badReply = true;
    *niovs = 0;
    *iovp = nullptr;
    return;
  }
  // Kept apart from totalBytes because DBGetRPC needs the plain length to size its decryption
  // buffer.
  arg->unencryptedLen = int(sum);
  arg->totalBytes = total;
  // The memory belongs to the caller's arena and is not freed here; a retry that gets data takes
  // another block from it.
  arg->iov->iov_base = arg->allocator->Allocate(size_t(total));
  arg->iov->iov_len = size_t(total);
  *niovs = 1;
  *iovp = arg->iov;
}

void SetupScanIovCB(void *argp, int numBytesPendingOnWire, int *niovs, iovec **iovp) {
  SetupScanIovArg *arg = static_cast<SetupScanIovArg *>(argp);
  const ScanResponse &r = *arg->scanResp;
  uint64_t sum = 0;
  bool ok = true;
  for (const ScanRow &row : r.rows()) {
    // Unlike a get, scan data carries the row keys too: a key of 10 bytes with families of 30 and
    // 60 adds 100.
    ok = ok && AddLen(&sum, row.keylength());
    for (const FamilyValueIndex &v : row.values()) ok = ok && AddLen(&sum, v.length());
  }
  int total = ok ? (r.has_scankey() ? Security::GetEncryptedSize(int(sum)) : int(sum)) : 0;
  if (!ok || total != numBytesPendingOnWire || total <= 0) {
    arg->badReply = true;
    *niovs = 0;
    *iovp = nullptr;
    return;
  }
  arg->unencryptedLen = int(sum);
  arg->totalBytes = total;
  // The scanner's buffer is reused from reply to reply and replaced here only when too small.
  if (*arg->scanBufferSize < size_t(total)) {
    GTRACE_DEBUG(kFile, Module::Client,
                 "SetupScanIovArg: received %lld bytes from server which is more than %lld bytes previously "
                 "allocated; freeing buffer at (%p)",
                 (long long)total, (long long)*arg->scanBufferSize, *arg->scanBuffer);
    // The new buffer is made before the old one is deleted, so a failed allocation leaves the
    // scanner's pointer and size valid. The nothrow form turns that failure into a bad reply
    // instead of an exception on the RPC thread.
    char *nb = new (std::nothrow) char[size_t(total)];
    if (!nb) {
      GTRACE_ERROR(kFile, Module::Client, "SetupScanIovArg: failed to allocate memory to allocate %lld bytes",
                   (long long)total);
      arg->badReply = true;
      *niovs = 0;
      *iovp = nullptr;
      return;
    }
    delete[] *arg->scanBuffer;
    *arg->scanBuffer = nb;
    *arg->scanBufferSize = size_t(total);
  }
  arg->iov.iov_base = *arg->scanBuffer;
  arg->iov.iov_len = size_t(total);
  *niovs = 1;
  *iovp = &arg->iov;
}

// ---- data requests -----------------------------------------------------------------------------

int QuorClient::DBPutRPC(Inode *inode, const FidMsg *tablet, PutRequest *req, PutResponse *resp, int niov,
                         iovec *iov) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter DBPutRPC -- table %s, tablet%llu.%llu.%llu, rows = %lld",
               TableName(inode), tablet->cid(), tablet->cinum(), tablet->uniq(),
               (long long)req->compressedrows_size());
  req->mutable_tablet()->CopyFrom(*tablet);
  // Owns the iovec array for encrypted data and must outlive TableRequest, since sendIov points
  // into it. Without encryption it stays empty and the caller's iovecs are sent directly.
  std::vector<iovec> enc;
  int sendNiov = niov;
  iovec *sendIov = iov;
  // Row data is encrypted only when security is on for the client and the table asks for it.
  if (dataSecurityOn_ && inode->fattr_.wireSecurityEnabled) {
    uint64_t plain = 0;
    for (int i = 0; i < niov; ++i) plain += iov[i].iov_len;
    // Refused before the cast to int below, which could not hold a larger length.
    if (plain > uint64_t(INT_MAX - 64)) return E2BIG;
    int encSize = Security::GetEncryptedSize(int(plain));
    int enNumIov = (encSize + kPage - 1) / kPage;
    // A fresh key for each call: the binding's session key is state of the
    // RPC thread, and the request carries its data key anyway.
    Key key;
    Security::GenerateRandomKey(&key);
    // Tested before pages are allocated, so this return has nothing to release.
    if (key.key().empty()) {
      GTRACE_ERROR(kFile, Module::Client, "Key size of 0 is not valid");
      return EINVAL;
    }
    enc.resize(size_t(enNumIov > 0 ? enNumIov : 1));
    if (enNumIov > 0) AllocRegIov(enc.data(), enNumIov);
    int encryptedLength = 0;
    int r = enNumIov > 0 ? Security::Encrypt(&key, iov, niov, enc.data(), enNumIov, &encryptedLength) : 0;
    if (r != 0) {
      GTRACE_ERROR(kFile, Module::Client, "Encryption failed with return code %d", r);
      FreeRegIov(enc.data(), enNumIov);
      return r;
    }
    // The encrypted length and the key travel in the request message, so both must be set before
    // TableRequest sends it.
    req->set_encryptedlength(uint32_t(encryptedLength));
    req->mutable_putkey()->set_key(key.key());
    // Trims the page iovecs to the bytes really produced; without this the last page would be sent
    // at its full 8192 bytes.
    int rest = encryptedLength;
    for (int i = 0; i < enNumIov; ++i) {
      enc[size_t(i)].iov_len = size_t(rest < kPage ? rest : kPage);
      rest -= int(enc[size_t(i)].iov_len);
    }
    GTRACE_DEBUG(kFile, Module::Client,
                 "DBPutRPC: Sending encrypted data of length %lld in %lld iovecs, with encrypted length %lld, "
                 "using %lld iovecs, using a key of length %lld",
                 (long long)plain, (long long)niov, (long long)encryptedLength, (long long)enNumIov,
                 (long long)key.key().size());
    sendNiov = enNumIov;
    sendIov = enc.data();
  }
  TableCall c;
  c.proc = PutProc;
  c.fid = tablet;
  // A put must reach the server that takes updates, so it never falls back to a read binding.
  c.snapMirror = false;
  c.req = req;
  c.resp = resp;
  c.status = [resp] { return resp->status(); };
  c.niov = sendNiov;
  c.iov = sendIov;
  int err = TableRequest(&c);
  if (sendIov != iov) {
    // Trimming shortened the iovecs, so they get their full page length back before FreeRegIov
    // takes them, as AllocRegIov's pages were of that size.
    for (iovec &v : enc) v.iov_len = kPage;
    FreeRegIov(enc.data(), sendNiov);
  }
  if (c.noServer)
    GTRACE_ERROR(kFile, Module::Client, "DBPutRPC failed on table %s, no server found for cid %llu", TableName(inode),
                 tablet->cid());
  if (err == 0) SlowTrace("PutRPC for table %s, server %lld.%lld.%lld.%lld:%lld, took %lld ms", TableName(inode), c);
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit DBPutRPC -- table %s, error = %s(%lld), rows = %lld", TableName(inode),
               STRERROR(err), (long long)err, (long long)req->compressedrows_size());
  return err;
}

int QuorClient::DBGetRPC(Inode *inode, const FidMsg *tablet, GetRequest *req, GetResponse *resp, iovec *iov,
                         Arena *allocator, const CredentialsMsg *creds) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter DBGetRPC -- table %s", TableName(inode));
  req->mutable_tablet()->CopyFrom(*tablet);
  // Credentials given by the caller win; otherwise AddCredentials fills them in.
  if (creds) req->mutable_creds()->CopyFrom(*creds);
  else AddCredentials(req->mutable_creds(), nullptr, nullptr);
  SetupGetIovArg arg;
  arg.getReq = req;
  arg.getResp = resp;
  arg.allocator = allocator;
  arg.iov = iov;
  // isUpdate and snapMirror keep their defaults: a get first asks for the update binding and turns
  // to a read only for a snapshot or mirror container.
  TableCall c;
  c.proc = GetProc;
  c.fid = tablet;
  c.req = req;
  c.resp = resp;
  c.status = [resp] { return resp->status(); };
  c.recvCB = SetupGetIovCB;
  c.recvArg = &arg;
  // A mark left by a bad first reply would otherwise fail a good second one, and a reply without
  // data would show the earlier try's buffer. The captured argument lives on this stack, which is
  // enough because TableRequest finishes with it before returning.
  c.beforeSend = [&arg, iov] {
    arg.unencryptedLen = arg.totalBytes = 0;
    arg.badReply = false;
    iov->iov_base = nullptr;
    iov->iov_len = 0;
  };
  int err = TableRequest(&c);
  if (c.noServer)
    GTRACE_ERROR(kFile, Module::Client, "Get failed on table %s, no server found for cid %llu fid %llu.%llu.%llu",
                 TableName(inode), tablet->cid(), tablet->cid(), tablet->cinum(), tablet->uniq());
  // The callback can't return an error itself; it leaves a mark that becomes one here, after
  // transport and status both looked good.
  if (err == 0 && arg.badReply) err = kErrBadReply;
  if (err == 0 && resp->has_getkey() && arg.unencryptedLen > 0) {
    // The plain text gets its own arena block and iov is then pointed at it, so the caller finds
    // row data in the same place whether or not it was encrypted.
    char *plain = allocator->Allocate(size_t(arg.unencryptedLen));
    int got = 0;
    int r = Security::Decrypt(&resp->getkey(), static_cast<const uint8_t *>(iov->iov_base), int(iov->iov_len),
                              reinterpret_cast<uint8_t *>(plain), arg.unencryptedLen, &got);
    if (r != 0) {
      GTRACE_ERROR(kFile, Module::Client,
                   "DBGetRPC: Decryption failed with error %lld; iovec length %lld, buffer length %lld, returned "
                   "length %d",
                   (long long)r, (long long)iov->iov_len, (long long)arg.unencryptedLen, got);
      err = r;
    } else {
      if (got != arg.unencryptedLen)
        GTRACE_ERROR(kFile, Module::Client, "DBGetRPC: Decryption returned unexpected length; expected %d, received %d",
                     arg.unencryptedLen, got);
      iov->iov_base = plain;
      iov->iov_len = size_t(arg.unencryptedLen);
    }
  }
  if (err == 0) {
    // Every found row's families must lie inside the row data.
    for (const GetResponse::Row &row : resp->rows()) {
      if (row.row_status() != 0) continue;
      // Done after decryption, so offsets are compared with the plain length. A row at offset 100
      // with families of 40 and 20 bytes ends at 160: it fits 160 bytes of data and fails with
      // 159.
      uint64_t end = row.offset();
      for (const FamilyValueIndex &v : row.values()) end += v.length();
      if (end > iov->iov_len) {
        err = kErrBadReply;
        break;
      }
    }
  }
  if (err == 0) SlowTrace("GetRPC for table %s, server %lld.%lld.%lld.%lld:%lld, took %lld ms", TableName(inode), c);
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit DBGetRPC -- table %s, error = %s(%lld)", TableName(inode),
               STRERROR(err), (long long)err);
  return err;
}

int QuorClient::DBScanRPC(Inode *inode, const FidMsg *tablet, ScanRequest *req, ScanResponse *resp,
                          char **buffer, size_t *bufferSize, size_t *bytesCopied) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter DBScanRPC -- table %s", TableName(inode));
  req->mutable_tablet()->CopyFrom(*tablet);
  SetupScanIovArg arg;
  arg.scanReq = req;
  arg.scanResp = resp;
  // The callback works through these pointers on the scanner's own buffer and size, so a larger
  // buffer it makes is already the scanner's when the call returns.
  arg.scanBuffer = buffer;
  arg.scanBufferSize = bufferSize;
  TableCall c;
  c.proc = ScanProc;
  c.fid = tablet;
  c.req = req;
  c.resp = resp;
  c.status = [resp] { return resp->status(); };
  c.recvCB = SetupScanIovCB;
  c.recvArg = &arg;
  c.beforeSend = [&arg] {
    arg.unencryptedLen = arg.totalBytes = 0;
    arg.badReply = false;
    arg.iov = {nullptr, 0};
  };
  *bytesCopied = 0;
  int err = TableRequest(&c);
  if (c.noServer)
    GTRACE_ERROR(kFile, Module::Client, "Scan failed on table %s, no server found for cid %llu fid %llu.%llu.%llu",
                 TableName(inode), tablet->cid(), tablet->cid(), tablet->cinum(), tablet->uniq());
  if (err == 0 && arg.badReply) err = kErrBadReply;
  if (err == 0) {
    *bytesCopied = arg.iov.iov_len;
    if (arg.iov.iov_len > 0 && resp->has_scankey()) {
      // Decryption goes to a separate buffer because the scanner's buffer holds the encrypted
      // bytes being read.
      char *plain = new char[size_t(arg.unencryptedLen)];
      int got = 0;
      int r = Security::Decrypt(&resp->scankey(), reinterpret_cast<const uint8_t *>(arg.iov.iov_base),
                                int(arg.iov.iov_len), reinterpret_cast<uint8_t *>(plain), arg.unencryptedLen, &got);
      if (r != 0) {
        GTRACE_ERROR(kFile, Module::Client,
                     "DBScanRPC: Decryption failed with error %lld; iovec length %lld, buffer length %lld, returned "
                     "length %d for fid %llu.%llu.%llu",
                     (long long)r, (long long)arg.iov.iov_len, (long long)arg.unencryptedLen, got, tablet->cid(),
                     tablet->cinum(), tablet->uniq());
        // The scanner keeps its old buffer, which still holds encrypted bytes; bytesCopied of 0
        // tells it that there are no rows to parse.
        delete[] plain;
        *bytesCopied = 0;
        err = r;
      } else {
        if (got != arg.unencryptedLen)
          GTRACE_ERROR(kFile, Module::Client,
                       "DBScanRPC: Decryption returned unexpected length; expected %d, received %d for fid "
                       "%llu.%llu.%llu",
                       arg.unencryptedLen, got, tablet->cid(), tablet->cinum(), tablet->uniq());
        // The plain buffer takes the place of the encrypted one, and ownership passes to the
        // scanner. The recorded size becomes the plain length, so a larger later reply makes
        // SetupScanIovCB allocate again.
        delete[] *buffer;
        *buffer = plain;
        *bufferSize = size_t(arg.unencryptedLen);
        *bytesCopied = size_t(arg.unencryptedLen);
      }
    }
  }
  if (err == 0) SlowTrace("ScanRPC for table %s, server %lld.%lld.%lld.%lld:%lld, took %lld ms", TableName(inode), c);
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit DBScanRPC -- table %s, error = %s(%lld)", TableName(inode),
               STRERROR(err), (long long)err);
  return err;
}

namespace {
// The three update requests: messages only, 34 and 116 end at once.
template <typename Req, typename Resp>
int UpdateRequest(QuorClient *client, Inode *inode, const FidMsg *tablet, Req *req, Resp *resp, uint16_t proc,
                  const char *name) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter %s -- table %s", name, TableName(inode));
  req->mutable_tablet()->CopyFrom(*tablet);
  client->AddCredentials(req->mutable_creds(), nullptr, nullptr);
  TableCall c;
  c.proc = proc;
  c.fid = tablet;
  c.end34or116 = true;
  // Together with end34or116 this gives three outcomes: 34 and ESTALE return at once, a lost reply
  // returns its error, and other failures may be tried again up to the limit.
  c.notRepeatable = true;
  c.req = req;
  c.resp = resp;
  c.status = [resp] { return resp->status(); };
  int err = client->TableRequest(&c);
  if (c.noServer)
    GTRACE_ERROR(kFile, Module::Client, "Rpc failed, %lld.%lld, no server found for cid %llu",
                 (long long)DBServerProgramId, (long long)proc, tablet->cid());
  // 34 and ESTALE go back to the caller without an error line, as answers it is expected to
  // handle.
  if (err != 0 && err != 34 && err != ESTALE) {
    char *user = GetUserName(int(req->creds().uid()));
    // The access response, when the reply has one, lets the text name the denied action, user and
    // family. The text and the user name are separate buffers, both freed below after logging.
    char *text = ErrorString(inode, user, err, resp->has_accessresp() ? &resp->accessresp() : nullptr);
    const char *tn = TableName(inode);
    if (proc == IncrementProc)
      GTRACE_ERROR(kFile, Module::Client, "DBIncrementRPC failed for table %s, error = %s, pfid %llu.%llu.%llu", tn,
                   text, tablet->cid(), tablet->cinum(), tablet->uniq());
    else if (proc == CheckAndPutProc)
      GTRACE_ERROR(kFile, Module::Client, "DBCheckAndPutRPC failed for table %s, error: %s, pfid %llu.%llu.%llu", tn,
                   text, tablet->cid(), tablet->cinum(), tablet->uniq());
    else
      GTRACE_ERROR(kFile, Module::Client, "DBAppendRPC failed for table %s, error = %s, pfid %llu.%llu.%llu", tn, text,
                   tablet->cid(), tablet->cinum(), tablet->uniq());
    delete[] text;
    delete[] user;
  }
  if (proc == IncrementProc)
    GTRACE_DEBUG(kFile, Module::Client, "-- Exit DBIncrementRPC -- table %s, error = %s(%lld)", TableName(inode),
                 STRERROR(err), (long long)err);
  else if (proc == CheckAndPutProc)
    GTRACE_DEBUG(kFile, Module::Client, "-- Exit DBCheckAndPutRPC -- table %s, error = %s(%lld)", TableName(inode),
                 STRERROR(err), (long long)err);
  else
    GTRACE_DEBUG(kFile, Module::Client, "-- Exit DBAppendRPC -- table %s, error = %s(%lld)", TableName(inode),
                 STRERROR(err), (long long)err);
  return err;
}
}  // namespace

int QuorClient::DBIncrementRPC(Inode *inode, const FidMsg *tablet, IncrementRequest *req,
                               IncrementResponse *resp) {
  return UpdateRequest(this, inode, tablet, req, resp, IncrementProc, "DBIncrementRPC");
}

int QuorClient::DBCheckAndPutRPC(Inode *inode, const FidMsg *tablet, CheckAndPutRequest *req,
                                 CheckAndPutResponse *resp) {
  return UpdateRequest(this, inode, tablet, req, resp, CheckAndPutProc, "DBCheckAndPutRPC");
}

int QuorClient::DBAppendRPC(Inode *inode, const FidMsg *tablet, AppendRequest *req, AppendResponse *resp) {
  return UpdateRequest(this, inode, tablet, req, resp, AppendProc, "DBAppendRPC");
}

// ---- tablet and partition lookups --------------------------------------------------------------

int QuorClient::LookupTabletRPC(Inode *inode, const StringRef &key, TabletEntry *entry, bool isIncrBL) {
  TabletLookupRequest req;
  TabletLookupResponse resp;
  req.mutable_table()->CopyFrom(inode->primaryFid_);
  // A key without data becomes an empty string, since std::string must not be built from a null
  // pointer.
  req.set_key(key.data() ? std::string(key.data(), key.size()) : std::string());
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  TableCall c;
  c.proc = TabletLookupProc;
  // The table's primary fid picks the servers, as the tablet is not known yet. The lookup changes
  // nothing, so it starts as a read that any replica can answer.
  c.fid = &inode->primaryFid_;
  c.isUpdate = false;
  c.snapMirror = false;
  c.end38 = true;
  c.req = &req;
  c.resp = &resp;
  c.status = [&resp] { return resp.status(); };
  int err = TableRequest(&c);
  // A good reply names the tablet that holds the key.
  if (err == 0 && resp.desc_size() == 0) err = kErrBadReply;
  if (err == 0) {
    // Only the first descriptor is used. The entry is filled before the key check, so after an
    // error its fields may already have changed and the caller must go by the return value.
    entry->set_fields(resp.desc(0));
    if (!entry->Holds(key)) err = kErrBadReply;
  }
  if (err == 0) {
    // Set only once the tablet is known to hold the key.
    entry->inode_ = TableOf(inode);
    if (slowOpsTraceThreshold > 0 && c.elapsedMs >= uint64_t(slowOpsTraceThreshold))
      GTRACE_ERROR(kFile, Module::Client, "LookupTablet RPC for table %s took %lld ms", TableName(inode),
                   (long long)c.elapsedMs);
    // Needs the tablet fid that set_fields has just stored. A failure here is returned without the
    // lookup error below, because LookupPartitionRPC logs its own.
    if (isIncrBL) err = LookupPartitionRPC(inode, entry);
    return err;
  }
  char buf[64];
  GTRACE_ERROR(kFile, Module::Client,
               "LookupTabletRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = %lld",
               DumpPrintableString(key.data(), key.size(), buf, sizeof buf), TableName(inode),
               inode->primaryFid_.cid(), inode->primaryFid_.cinum(), inode->primaryFid_.uniq(), (long long)err);
  return err;
}

int QuorClient::LookupPartitionRPC(Inode *inode, TabletEntry *entry) {
  GetPartitionSplitsRequest req;
  GetPartitionSplitsResponse resp;
  // The entry must already name its tablet: the fid goes into the request and, through c.fid, also
  // picks the server.
  req.mutable_tablet()->CopyFrom(entry->fid_);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  TableCall c;
  c.proc = GetPartitionSplitsProc;
  c.fid = &entry->fid_;
  c.end38 = true;
  c.req = &req;
  c.resp = &resp;
  c.status = [&resp] { return resp.status(); };
  int err = TableRequest(&c);
  if (err == 0) {
    // The count is set before the keys are added, and the keys go in the order of the reply. An
    // empty list is a success with zero partitions.
    entry->setNumPartitions(resp.startkeys_size());
    for (int i = 0; i < resp.startkeys_size(); ++i) {
      char buf[64];
      GTRACE_DEBUG(kFile, Module::Client, "Partition %lld got key=[%s]", (long long)i,
                   DumpPrintableString(resp.startkeys(i).data(), resp.startkeys(i).size(), buf, sizeof buf));
      entry->addPartitionStartKeys(StringRef(resp.startkeys(i)));
    }
    if (slowOpsTraceThreshold > 0 && c.elapsedMs >= uint64_t(slowOpsTraceThreshold))
      GTRACE_ERROR(kFile, Module::Client, "LookupPartition RPC for table %s took %lld ms", TableName(inode),
                   (long long)c.elapsedMs);
    return 0;
  }
  GTRACE_ERROR(kFile, Module::Client,
               "LookupPartitionRPC failed for table name=%s, tablet fid = %llu.%llu.%llu, error = %lld",
               TableName(inode), entry->fid_.cid(), entry->fid_.cinum(), entry->fid_.uniq(), (long long)err);
  return err;
}

}  // namespace fs
}  // namespace quor
