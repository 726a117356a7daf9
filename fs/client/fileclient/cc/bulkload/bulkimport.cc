// The two bulk-load import requests of the table-server program: segment
// imports (spill files of one tablet) and bucket imports (one sorted bucket
// file). They only deliver the caller's request and bring the reply back;
// the bulk loader builds the request and reads the reply.
#include <cerrno>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
// Traced under the table request unit, whose requests these are.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC;

template <typename Req, typename Resp>
int ImportRequest(QuorClient *client, uint16_t proc, const FidMsg *fid, Req *req, Resp *resp) {
  TableCall c;
  c.proc = proc;
  c.fid = fid;
  // 34 and 116 go back to the loader, which looks the tablet up again
  // and rebuilds the request; a transport 38 is an error like any other.
  c.end34or116 = true;
  c.req = req;
  c.resp = resp;
  c.status = [resp] { return resp->status(); };
  int err = client->TableRequest(&c);
  if (c.noServer)
    GTRACE_ERROR(kFile, Module::Client, "Rpc failed, %lld.%lld, no server found for cid %llu",
                 (long long)DBServerProgramId, (long long)proc, (unsigned long long)fid->cid());
  return err;
}
}  // namespace

int QuorClient::SendSegmentImportRequest(const FidMsg *fid, ImportSegmentRequest *req, ImportSegmentResponse *resp) {
  int err = ImportRequest(this, ImportSegmentProc, fid, req, resp);
  if (err != 0)
    GTRACE_ERROR(kFile, Module::Client, "ImportSegmentProc failed with error %s(%lld) for fid %llu.%llu.%llu",
                 STRERROR(err), (long long)err, fid->cid(), fid->cinum(), fid->uniq());
  return err;
}

int QuorClient::SendBucketImportRequest(const FidMsg *fid, ImportBucketRequest *req, ImportBucketResponse *resp) {
  return ImportRequest(this, ImportBucketProc, fid, req, resp);
}

}  // namespace fs
}  // namespace quor
