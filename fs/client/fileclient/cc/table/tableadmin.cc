// Column families, table attributes and schema refresh; tablet
// administration (stat, merge, pack, split, paged tablet lists). Each is one
// table-server request through the table request loop on the caller's
// thread; none keeps state between calls.
#include <cerrno>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/common/gtrace.h"
#include "fs/common/trace.h"
#include "fs/rpc/rpcbinding.h"

namespace quor {
namespace fs {

namespace {
// Every trace in this file is filed under this id, which is dbclient's and not one named after
// tableadmin, so look there when filtering trace output.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC;
// Used only in the text of CreateColumnFamily's E2BIG trace. Nothing here counts families against
// it, so changing the number changes the message and not the limit.
constexpr int kMaxColumnFamilies = 64;

// The administration request pattern: fid and credentials set by the
// caller, the loop with the transport-38 variant, the no-server and slow
// traces.
template <typename Resp>
int AdminRequest(QuorClient *client, uint16_t proc, const FidMsg *fid, bool isUpdate,
                 const google::protobuf::MessageLite *req, Resp *resp) {
  // The call holds bare pointers to the caller's fid, request and reply, so all three must outlive
  // TableRequest. Here they do, because the callers keep them on their own stack or get them from
  // their caller, and the call returns before those go away.
  TableCall c;
  c.proc = proc;
  c.fid = fid;
  c.isUpdate = isUpdate;
  // Both flags follow the one bool, so a caller that passes isUpdate false also gets a call
  // without snapMirror.
  c.snapMirror = isUpdate;
  c.end38 = true;
  c.req = req;
  c.resp = resp;
  // Resp is a template parameter because MessageLite has no status(). The lambda captures the
  // reply's address, not its status, so it reads the value the reply holds when it is called,
  // after the reply has been filled in. Any new reply type used here needs a status() that
  // converts to what TableCall expects.
  c.status = [resp] { return resp->status(); };
  int err = client->TableRequest(&c);
  // Only adds a trace: err goes back to the caller as it is. The cid is printed twice, once as the
  // cid searched for and once as the first part of the fid, so fid must not be null.
  if (c.noServer)
    GTRACE_ERROR(kFile, Module::Client, "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu",
                 (long long)c.program, (long long)proc, fid->cid(), fid->cid(), fid->cinum(), fid->uniq());
  // Only successful calls are timed here, as a failed one is traced by its caller. A threshold of
  // 0 or less turns the trace off; without that test, 0 would trace every call. With a threshold
  // of 500, a call of 500 ms is traced and one of 499 ms is not.
  if (err == 0 && c.binding && slowOpsTraceThreshold > 0 && c.elapsedMs >= uint64_t(slowOpsTraceThreshold)) {
    uint32_t ip = c.binding->LowestPeerIp();
    // Written at ERROR level although the call succeeded. QUOR_IPQ has to supply four arguments,
    // one for each part of the dotted address; otherwise port and time would land on the wrong
    // conversions.
    GTRACE_ERROR(kFile, Module::Client, "RPC %lld.%lld to server %lld.%lld.%lld.%lld:%lld took %lld ms",
                 (long long)c.program, (long long)proc, QUOR_IPQ(ip), (long long)c.binding->port(),
                 (long long)c.elapsedMs);
  }
  // Errors are positive errno values, which is why callers can compare the result directly with
  // E2BIG or EINVAL.
  return err;
}
}  // namespace

// Sends the family's schema twice, on its own and inside the full attributes, and puts cfname into
// both copies. schFamily itself is only read. cfname must not be null, since it goes to %s and to
// the string setters.
int QuorClient::CreateColumnFamily(const FidMsg *tFid, const char *cfname, ColumnFamilyAttr *schFamily) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
               tFid->cid(), tFid->cinum(), tFid->uniq());
  ColumnFamilyCreateRequest req;
  ColumnFamilyCreateResponse resp;
  req.mutable_table()->CopyFrom(*tFid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  req.mutable_schfamily()->CopyFrom(schFamily->schfamily());
  // Has to follow the CopyFrom, which would overwrite the name. If schFamily carries the name "a"
  // and cfname is "b", the request says "b" here and in cfattr below.
  req.mutable_schfamily()->set_name(cfname);
  req.mutable_cfattr()->CopyFrom(*schFamily);
  req.mutable_cfattr()->mutable_schfamily()->set_name(cfname);
  int err = AdminRequest(this, ColumnFamilyCreateProc, tFid, true, &req, &resp);
  if (err == E2BIG) {
    GTRACE_ERROR(kFile, Module::Client,
                 "ColumnFamilyCreate failed for column family %s, number of column families exceeds the maximum "
                 "supported value (%lld) for fid %llu.%llu.%llu",
                 cfname, (long long)kMaxColumnFamilies, tFid->cid(), tFid->cinum(), tFid->uniq());
    // The caller sees too many families as a plain EINVAL and cannot tell it from any other
    // EINVAL; only the trace above keeps the real cause.
    err = EINVAL;
  } else if (err != 0) {
    GTRACE_ERROR(kFile, Module::Client, "ColumnFamilyCreate failed for column family %s, error %s(%lld) for fid %llu.%llu.%llu",
                 cfname, STRERROR(err), (long long)err, tFid->cid(), tFid->cinum(), tFid->uniq());
  } else {
    GTRACE_DEBUG(kFile, Module::Client, "ColumnFamilyCreate: cfname %s, success", cfname);
  }
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
               tFid->cid(), tFid->cinum(), tFid->uniq());
  return err;
}

// The family to change is picked by cfname in a field of its own. Unlike CreateColumnFamily, the
// name inside schFamily is not overwritten, so it is sent just as the caller left it and may
// differ from cfname.
int QuorClient::ModifyColumnFamily(const FidMsg *tFid, const char *cfname, ColumnFamilyAttr *schFamily) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
               tFid->cid(), tFid->cinum(), tFid->uniq());
  ColumnFamilyModifyRequest req;
  ColumnFamilyModifyResponse resp;
  req.mutable_table()->CopyFrom(*tFid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  req.set_cfname(cfname);
  req.mutable_schfamily()->CopyFrom(schFamily->schfamily());
  req.mutable_cfattr()->CopyFrom(*schFamily);
  int err = AdminRequest(this, ColumnFamilyModifyProc, tFid, true, &req, &resp);
  if (err != 0)
    GTRACE_ERROR(kFile, Module::Client, "ColumnFamilyModify failed for column family %s, error %s(%lld) for fid %llu.%llu.%llu",
                 cfname, STRERROR(err), (long long)err, tFid->cid(), tFid->cinum(), tFid->uniq());
  else
    GTRACE_DEBUG(kFile, Module::Client, "ColumnFamilyModify: cfname %s, success", cfname);
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
               tFid->cid(), tFid->cinum(), tFid->uniq());
  return err;
}

// The request carries just the table's fid, the family name and the credentials; the error, if
// any, is returned unchanged.
int QuorClient::DeleteColumnFamily(const FidMsg *tFid, const char *cfname) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter DeleteColumnFamily name %s, table %llu.%llu.%llu", cfname,
               tFid->cid(), tFid->cinum(), tFid->uniq());
  ColumnFamilyDeleteRequest req;
  ColumnFamilyDeleteResponse resp;
  req.mutable_table()->CopyFrom(*tFid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  req.set_cfname(cfname);
  int err = AdminRequest(this, ColumnFamilyDeleteProc, tFid, true, &req, &resp);
  if (err != 0)
    GTRACE_ERROR(kFile, Module::Client, "ColumnFamilyDelete failed for name %s, error %s(%lld) for fid %llu.%llu.%llu",
                 cfname, STRERROR(err), (long long)err, tFid->cid(), tFid->cinum(), tFid->uniq());
  else
    GTRACE_DEBUG(kFile, Module::Client, "ColumnFamilyDelete: Column %s, success", cfname);
  return err;
}

// The reply is parsed straight into the caller's scanResp, which is then completed in place on
// success, so that callers can read the families from cfattrlist alone.
int QuorClient::ListColumnFamily(const FidMsg *tFid, bool wantAces, ColumnFamilyScanResponse *scanResp) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter ListColumnFamily -- table %llu.%llu.%llu", tFid->cid(),
               tFid->cinum(), tFid->uniq());
  ColumnFamilyScanRequest req;
  req.mutable_table()->CopyFrom(*tFid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  req.set_wantaces(wantAces);
  int err = AdminRequest(this, ColumnFamilyScanProc, tFid, true, &req, scanResp);
  if (err == 0) {
    // Runs only when the reply has plain schemas and no attribute entries. Three entries in sflist
    // and none in cfattrlist give three attribute entries in the same order, each with nothing but
    // schfamily set. One existing cfattrlist entry is enough to leave the reply untouched. The
    // loop appends to a different list from the one it walks, so its iterators stay valid.
    if (scanResp->sflist_size() > 0 && scanResp->cfattrlist_size() == 0)
      for (const SchemaFamily &f : scanResp->sflist()) scanResp->add_cfattrlist()->mutable_schfamily()->CopyFrom(f);
    GTRACE_DEBUG(kFile, Module::Client, "ColumnFamilyScan: success");
  } else {
    GTRACE_ERROR(kFile, Module::Client, "ColumnFamilyScan failed, error %s(%lld)", STRERROR(err), (long long)err);
  }
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit ListColumnFamily -- table %llu.%llu.%llu", tFid->cid(),
               tFid->cinum(), tFid->uniq());
  return err;
}

int QuorClient::GetTableAttr(const FidMsg *tFid, GetTableSchemaResponse *schemaResp) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter GetTableAttr -- table %llu.%llu.%llu", tFid->cid(), tFid->cinum(),
               tFid->uniq());
  GetTableSchemaRequest req;
  req.mutable_table()->CopyFrom(*tFid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  // Asks for attributes and aces but not the column families; ListColumnFamily is the call that
  // fetches those.
  req.set_wantcfs(false);
  req.set_wantattr(true);
  req.set_wantaces(true);
  // Sent as a read: isUpdate false also leaves snapMirror off.
  int err = AdminRequest(this, GetTableSchemaProc, tFid, false, &req, schemaResp);
  if (err != 0)
    GTRACE_ERROR(kFile, Module::Client, "GetTableAttr failed for table error %s(%lld) for fid %llu.%llu.%llu",
                 STRERROR(err), (long long)err, tFid->cid(), tFid->cinum(), tFid->uniq());
  else
    GTRACE_DEBUG(kFile, Module::Client, "GetTableAttr: success");
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit GetTableAttr -- table %llu.%llu.%llu", tFid->cid(), tFid->cinum(),
               tFid->uniq());
  return err;
}

// attr, aces and vnp must all be non-null. *vnp receives the version number from the reply only on
// success; after an error it keeps its old value, so check the result before using it.
int QuorClient::ModifyTableAttr(const FidMsg *tFid, TableAttr *attr, TableAces *aces, uint64_t *vnp) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter ModifyTableAttr -- table %llu.%llu.%llu", tFid->cid(),
               tFid->cinum(), tFid->uniq());
  AttrModifyRequest req;
  AttrModifyResponse resp;
  req.mutable_table()->CopyFrom(*tFid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  req.mutable_attr()->CopyFrom(*attr);
  // With both lists empty the tableaces field is left unset instead of being sent as an empty
  // message. Entries in either list alone are enough to send the whole object.
  if (aces->aces_size() > 0 || aces->defaultcolumnfamilyaces_size() > 0) req.mutable_tableaces()->CopyFrom(*aces);
  int err = AdminRequest(this, AttrModifyProc, tFid, true, &req, &resp);
  if (err == 0) {
    *vnp = resp.vn();
    GTRACE_DEBUG(kFile, Module::Client, "ModifyTableAttr success");
  } else {
    GTRACE_ERROR(kFile, Module::Client, "ModifyTableAttr failed, error %s(%lld) for fid %llu.%llu.%llu",
                 STRERROR(err), (long long)err, tFid->cid(), tFid->cinum(), tFid->uniq());
  }
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit ModifyTableAttr -- table %llu.%llu.%llu", tFid->cid(),
               tFid->cinum(), tFid->uniq());
  return err;
}

// Works on a single tablet, not a table: the tablet's fid goes into the request and also directs
// the call. vn is passed on unchecked, and the error is all that comes back.
int QuorClient::SchemaRefresh(const FidMsg *tablet, uint64_t vn) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter SchemaRefresh -- region %llu.%llu.%llu", tablet->cid(),
               tablet->cinum(), tablet->uniq());
  SchemaRefreshRequest req;
  SchemaRefreshResponse resp;
  req.mutable_tablet()->CopyFrom(*tablet);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  req.set_vn(vn);
  int err = AdminRequest(this, SchemaRefreshProc, tablet, true, &req, &resp);
  if (err != 0)
    GTRACE_ERROR(kFile, Module::Client, "SchemaRefresh failed, error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err),
                 (long long)err, tablet->cid(), tablet->cinum(), tablet->uniq());
  else
    GTRACE_DEBUG(kFile, Module::Client, "SchemaRefresh: success");
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter SchemaRefresh -- region %llu.%llu.%llu", tablet->cid(),
               tablet->cinum(), tablet->uniq());
  return err;
}

// ---- tablet administration ---------------------------------------------------------------------

int QuorClient::TabletStat(const FidMsg *tFid, TabletStatResponse *statResp) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter TabletStat -- table %llu.%llu.%llu", tFid->cid(), tFid->cinum(),
               tFid->uniq());
  TabletStatRequest req;
  // The fid passed in is a tablet's, despite the word table in the traces: it fills the request's
  // tablet field and is the fid AdminRequest works with.
  req.mutable_tablet()->CopyFrom(*tFid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int err = AdminRequest(this, TabletStatProc, tFid, true, &req, statResp);
  if (err != 0)
    GTRACE_ERROR(kFile, Module::Client, "TabletStat failed, error %s(%lld), tablet %llu.%llu.%llu", STRERROR(err),
                 (long long)err, tFid->cid(), tFid->cinum(), tFid->uniq());
  else
    GTRACE_DEBUG(kFile, Module::Client, "TabletStat: success");
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit TabletStat -- table %llu.%llu.%llu", tFid->cid(), tFid->cinum(),
               tFid->uniq());
  return err;
}

// The caller names one region only; the request has no field set for a partner to merge with.
// Nothing from the reply is handed back except its error.
int QuorClient::MergeTableRegion(const FidMsg *tFid) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter MergeTableRegion -- region %llu.%llu.%llu", tFid->cid(),
               tFid->cinum(), tFid->uniq());
  TabletMergeRequest req;
  TabletMergeResponse resp;
  req.mutable_tablet()->CopyFrom(*tFid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int err = AdminRequest(this, TabletMergeProc, tFid, true, &req, &resp);
  if (err != 0)
    GTRACE_ERROR(kFile, Module::Client, "MergeTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
                 STRERROR(err), (long long)err, tFid->cid(), tFid->cinum(), tFid->uniq());
  else
    GTRACE_DEBUG(kFile, Module::Client, "MergeTableRegion success");
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit MergeTableRegion -- region %llu.%llu.%llu", tFid->cid(),
               tFid->cinum(), tFid->uniq());
  return err;
}

// comtype arrives as a plain int and must be a value of ForcedCompactionType. The check comes
// first, so a bad value costs no request.
int QuorClient::PackTableRegion(const FidMsg *tFid, int comtype) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter PackTableRegion -- region %llu.%llu.%llu", tFid->cid(),
               tFid->cinum(), tFid->uniq());
  int err = 0;
  // The cast below would accept any int without complaint, so unknown values are stopped here.
  // They still pass through the shared failure trace and come back as EINVAL.
  if (!ForcedCompactionType_IsValid(comtype)) {
    err = EINVAL;
  } else {
    TabletCompactRequest req;
    TabletCompactResponse resp;
    req.mutable_tablet()->CopyFrom(*tFid);
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    req.set_type(ForcedCompactionType(comtype));
    err = AdminRequest(this, TabletCompactProc, tFid, true, &req, &resp);
  }
  if (err != 0)
    GTRACE_ERROR(kFile, Module::Client, "PackTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
                 STRERROR(err), (long long)err, tFid->cid(), tFid->cinum(), tFid->uniq());
  else
    GTRACE_DEBUG(kFile, Module::Client, "PackTableRegion success");
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit PackTableRegion -- region %llu.%llu.%llu", tFid->cid(),
               tFid->cinum(), tFid->uniq());
  return err;
}

// With ignoreRegionTooSmallError, a result of 0 can mean either that the split was accepted or
// that the region was too small and nothing was split. Callers that must know the difference
// should pass false.
int QuorClient::SplitTableRegion(const FidMsg *tFid, bool ignoreRegionTooSmallError) {
  GTRACE_DEBUG(kFile, Module::Client, "-- Enter SplitTableRegion -- region %llu.%llu.%llu", tFid->cid(),
               tFid->cinum(), tFid->uniq());
  TabletSplitRequest req;
  TabletSplitResponse resp;
  req.mutable_tablet()->CopyFrom(*tFid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int err = AdminRequest(this, TabletSplitProc, tFid, true, &req, &resp);
  // EINVAL alone can have other causes, so the reply must also say that the region was too small.
  // This relies on the reply's fields being readable even when its status is an error. If the flag
  // is absent or false, EINVAL is reported as a failure below.
  if (err == EINVAL && ignoreRegionTooSmallError && resp.has_regiontoosmall() && resp.regiontoosmall()) {
    GTRACE_DEBUG(kFile, Module::Client,
                 "SplitTableRegion failed because region is too small for region %llu.%llu.%llu. Ignoring the "
                 "error as caller passed flag to ignore region too small error.",
                 tFid->cid(), tFid->cinum(), tFid->uniq());
    err = 0;
  } else if (err != 0) {
    GTRACE_ERROR(kFile, Module::Client, "SplitTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
                 STRERROR(err), (long long)err, tFid->cid(), tFid->cinum(), tFid->uniq());
  } else {
    GTRACE_DEBUG(kFile, Module::Client, "SplitTableRegion success");
  }
  GTRACE_DEBUG(kFile, Module::Client, "-- Exit SplitTableRegion -- region %llu.%llu.%llu", tFid->cid(),
               tFid->cinum(), tFid->uniq());
  return err;
}

int QuorClient::GetTabletsRPC(Inode *table, const StringRef &key, int numFids,
                              TabletLookupResponse *lookupResp) {
  char buf[64];
  // A reference into the inode, used for the request, the call and the traces, so the inode has to
  // stay alive until this method returns.
  const FidMsg &f = table->primaryFid_;
  // Row keys can hold unprintable bytes, so the traces use this bounded copy. The request takes
  // the key itself, not buf.
  DumpPrintableString(key.data(), key.size(), buf, sizeof buf);
  GTRACE_DEBUG(kFile, Module::Client, " -- Enter GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu",
               buf, TableName(table), f.cid(), f.cinum(), f.uniq());
  TabletLookupRequest req;
  req.mutable_table()->CopyFrom(f);
  // The explicit size keeps zero bytes inside the key: the three bytes a, 0, b stay three bytes. A
  // null data pointer is sent as an empty key, because std::string must not be built from a null
  // pointer with a length.
  req.set_key(key.data() ? std::string(key.data(), key.size()) : std::string());
  // numFids must not be negative: the cast would turn -1 into 4294967295.
  req.set_numfids(uint32_t(numFids));
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  // The lookup is a read and is directed by the table's primary fid, as no tablet is known yet.
  // The tablets land directly in the caller's lookupResp.
  int err = AdminRequest(this, TabletLookupProc, &f, false, &req, lookupResp);
  if (err != 0)
    GTRACE_ERROR(kFile, Module::Client,
                 "GetTabletsRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = %lld", buf,
                 TableName(table), f.cid(), f.cinum(), f.uniq(), (long long)err);
  GTRACE_DEBUG(kFile, Module::Client,
               " -- Exit GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = %lld", buf,
               TableName(table), f.cid(), f.cinum(), f.uniq(), (long long)err);
  return err;
}

}  // namespace fs
}  // namespace quor
