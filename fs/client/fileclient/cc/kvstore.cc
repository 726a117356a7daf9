// Key-value store operations: create a store, look a key up, and scan a
// key range in one batch or batch after batch.
#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/common/gtrace.h"
#include "fs/rpc/rpcbinding.h"

namespace quor {
namespace fs {

namespace {
// Builds key-value store requests, sends them to the server that serves the store's cid, and turns
// the outcome into an error number. Creation and lookup leave sending to FsCall, while the two
// scans run their own send loops, since for them a kFullReply status carries data and must not
// count as a failure. ScanKVBatch hands one reply to its caller; ScanKV keeps asking from the
// returned cookie until the range or the key limit is exhausted.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_KVSPEC_CC;
constexpr int kFullReply = ENOSPC;  // the server filled its reply; more follow
}  // namespace

int QuorClient::CreateKvStore(const FidMsg *parent, const char *file, const QuorClntFileAttr *fattr) {
  if (!parent || !file || !fattr) return EINVAL;
  if (strlen(file) > kMaxNameLen) {
    GTRACE_ERROR(kFile, Module::Client, "CreateKvstore failed for file %s, error %s(%lld)", file,
                 STRERROR(ENAMETOOLONG), int64_t(ENAMETOOLONG));
    return ENAMETOOLONG;
  }
  CreateKvstoreRequest req;
  req.set_name(file);
  *req.mutable_parent() = *parent;
  SetattrMsg *sa = req.mutable_sattr();
  sa->set_mode(uint32_t(fattr->mode));
  sa->set_uid(clientUid);
  sa->set_gid(clientGid);
  // Key type 0 leaves the field unset in the request; another value must be a known FSKeyType, or
  // the call ends with EINVAL before anything is sent.
  if (fattr->keytype != 0) {
    if (!FSKeyType_IsValid(fattr->keytype)) return EINVAL;
    sa->set_keytype(FSKeyType(fattr->keytype));
  }
  // This time is both the store's mtime and the mark by which a resent create recognises its own
  // work below, so it is taken once, outside any retry.
  uint32_t sec = 0, husec = 0;
  GetTime(&sec, &husec);
  GTRACE_DEBUG(kFile, Module::Client, "sec = %llu husec = %llu", uint64_t(sec), uint64_t(husec));
  sa->mutable_mtime()->set_sec(sec);
  sa->mutable_mtime()->set_husec(husec);
  // The store belongs to the acting user: the credentials set its owner.
  AddCredentials(req.mutable_creds(), nullptr, sa);
  CreateKvstoreResponse resp;
  bool resent = false;
  int rc = FsCall(this, CreateKvstoreProc, "CreateKvstoreProc", req, &resp, *parent, true, nullptr, &resent);
  // EEXIST without a resend means the name was already taken, and the caller gets that error.
  if (rc == EEXIST && resent) {
    // The lost try made it when the name is a store stamped with our time.
    FidMsg f;
    QuorClntFileAttr a;
    // The attribute's mtime is in milliseconds and husec counts tenths of one: sec 5 and husec
    // 1234 give 5000 + 123 = 5123. Widening sec first keeps the product from wrapping at 32 bits.
    if (LookupFid(file, nullptr, nullptr, &f, false, parent, &a, nullptr) == 0 && a.fileType == FTKvstore &&
        a.mtime == uint64_t(sec) * 1000 + uint64_t(husec) / 10)
      rc = 0;
  }
  GTRACE_DEBUG(kFile, Module::Client, "CreateKvstore: File %s, resp status %lld", file, int64_t(rc));
  if (rc == 0 && resp.has_child())
    GTRACE_DEBUG(kFile, Module::Client, "CreateKvstore: File %s, resp fid %llu.%llu.%llu", file,
                 uint64_t(resp.child().cid()), uint64_t(resp.child().cinum()), uint64_t(resp.child().uniq()));
  return rc;
}

// Needs non-null fid and key, which are copied into the request; the answer goes into the caller's
// lookupResp.
int QuorClient::LookupKV(const FidMsg *fid, const KvStoreKey *key, KvstoreLookupResponse *lookupResp) {
  GTRACE_DEBUG(kFile, Module::Client, " -- Enter LookupKV for fid %llu.%llu.%llu", uint64_t(fid->cid()),
               uint64_t(fid->cinum()), uint64_t(fid->uniq()));
  KvstoreLookupRequest req;
  *req.mutable_fid() = *fid;
  *req.mutable_key() = *key;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int rc = FsCall(this, KvstoreLookupProc, "KvstoreLookupProc", req, lookupResp, *fid, false);
  if (rc == 0)
    GTRACE_DEBUG(kFile, Module::Client, "LookupKV: success");
  else
    GTRACE_ERROR(kFile, Module::Client, "LookupKV failed with error %s(%lld) for fid %llu.%llu.%llu", STRERROR(rc),
                 int64_t(rc), uint64_t(fid->cid()), uint64_t(fid->cinum()), uint64_t(fid->uniq()));
  return rc;
}

// Fetches one batch from stKey on; a null enKey leaves the end of the range unset. Both 0 and
// kFullReply leave a usable scanResp, and after kFullReply the caller has to ask for the rest
// itself.
int QuorClient::ScanKVBatch(const FidMsg *fid, const KvStoreKey *stKey, const KvStoreKey *enKey,
                            KvstoreScanResponse *scanResp) {
  GTRACE_DEBUG(kFile, Module::Client, " -- Enter ScanKVBatch for fid %llu.%llu.%llu", uint64_t(fid->cid()),
               uint64_t(fid->cinum()), uint64_t(fid->uniq()));
  if (!stKey) return EINVAL;
  KvstoreScanRequest req;
  *req.mutable_fid() = *fid;
  *req.mutable_startkey() = *stKey;
  if (enKey) *req.mutable_endkey() = *enKey;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int tries = 0;
  int rc = 0;
  for (;;) {
    int slot = 0;
    RpcBinding *b = cidCache_.GetBinding(fid->cid(), false, &slot);
    if (!b) {
      TraceNoServer(KvstoreScanProc, *fid);
      return kErrNoServer;
    }
    TraceFsSend("KvstoreScanProc", b, *fid);
    scanResp->Clear();
    int err = FsTransport::Get().Send(b, KvstoreScanProc, req, scanResp);
    if (err == 0 && scanResp->status() == kFullReply) {
      rc = kFullReply;  // a full reply is an answer, not a failure to retry
      break;
    }
    // The status is read only when the transport succeeded; otherwise 0 is passed beside the
    // error. Only this call can advance tries, which bounds the loop.
    rc = HandleRpcReply(err, err == 0 ? scanResp->status() : 0, FileServerProgramId, KvstoreScanProc, b, slot, fid,
                        false, &tries);
    if (rc == 0 || tries >= TryLimit()) break;
  }
  if (rc == 0)
    GTRACE_DEBUG(kFile, Module::Client, "ScanKVBatch: success");
  else
    GTRACE_ERROR(kFile, Module::Client, "ScanKVBatch failed with error %s(%lld) for fid %llu.%llu.%llu", STRERROR(rc),
                 int64_t(rc), uint64_t(fid->cid()), uint64_t(fid->cinum()), uint64_t(fid->uniq()));
  return rc;
}

// A maxKeys of 0 means no limit. A failure after some batches returns the error with the entries
// gathered so far still in kvlist.
int QuorClient::ScanKV(const FidMsg *kvfid, const char *name, const KvStoreKey *startKey, const KvStoreKey *endKey,
                       int maxKeys, KvList *kvlist) {
  kvlist->Clear();
  KvstoreScanRequest req;
  *req.mutable_fid() = *kvfid;
  if (startKey) *req.mutable_startkey() = *startKey;
  if (endKey) *req.mutable_endkey() = *endKey;
  req.set_keysonly(false);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  KvstoreScanResponse resp;
  int tries = 0;  // one counter over the whole scan
  for (;;) {
    int slot = 0;
    RpcBinding *b = cidCache_.GetBinding(kvfid->cid(), true, &slot);
    if (!b) {
      // No master left that could answer: a hard mount ends here too.
      GTRACE_ERROR(kFile, Module::Client, "Scan failed on kvstore %s, no server found for cid %llu", name ? name : "",
                   uint64_t(kvfid->cid()));
      return -1;
    }
    resp.Clear();
    int err = FsTransport::Get().Send(b, KvstoreScanProc, req, &resp);
    int status = 0;
    if (err != 0) {
      GTRACE_ERROR(kFile, Module::Client, "KvstoreScan RPC failed with an error %lld", int64_t(err));
    } else {
      // A full reply is passed on as success, so its entries are kept; hasmore then decides
      // whether to go on.
      status = resp.status() == kFullReply ? 0 : resp.status();
      if (status != 0) GTRACE_ERROR(kFile, Module::Client, "Kvstore rpc status is non zero %lld", int64_t(status));
    }
    int rc = HandleRpcReply(err, status, FileServerProgramId, KvstoreScanProc, b, slot, kvfid, false, &tries);
    if (rc != 0) {
      // The retry sends the same request, whose start key is still the last cookie, and nothing of
      // the failed batch was added, so no entry is doubled.
      if (tries < TryLimit()) continue;
      return rc;
    }
    bool full = false;
    for (const KvMsg &m : resp.kvmsg()) {
      // With maxKeys 5 and batches of 3, the second batch adds two entries and stops at its third.
      if (maxKeys != 0 && kvlist->entries_size() >= maxKeys) {
        full = true;
        break;
      }
      *kvlist->add_entries() = m;
    }
    // Catches a batch that ends exactly at the limit, which the loop leaves unmarked; without it
    // one more request would be sent and its entries dropped.
    if (maxKeys != 0 && kvlist->entries_size() >= maxKeys) full = true;
    if (!resp.hasmore()) return 0;
    *req.mutable_startkey() = resp.cookie();
    if (full) return 0;
  }
}

}  // namespace fs
}  // namespace quor
