// The table request loop that every table-server (and table-creation
// file-server) request goes through, the receive arguments of get and scan
// replies, and the table API's forwarders (api_common).
//
// table/ is the table client: this request loop, the tablet and schema
// caches (tableinode.h), put buffers and their flush, the records, the
// scanner, batched gets and single-row updates. It uses the file client
// (the top folder) and nothing of bulkload/, jni/ or libhdfs/.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "fs/proto/protowrap.h"
#include "fs/rpc/rpcworkarea.h"

namespace quor {
namespace fs {

class Arena;
class QuorClient;
class RpcBinding;
class StringRef;
class Inode;
struct QuorClntFileAttr;

// What one request asks of the table request loop. Lives on the requester's
// stack for one call; the loop never keeps it.
struct TableCall {
  uint16_t program = DBServerProgramId;
  uint16_t proc = 0;
  const FidMsg *fid = nullptr;  // its container picks the servers
  bool isUpdate = true;         // first value: the master, else any replica
  bool snapMirror = true;       // an update on a snapshot or mirror is retried as a read
  bool end38 = false;           // a transport 38 ends the call at once
  bool end34or116 = false;      // status 34 or 116 ends the call at once
  // The update must not be carried out twice (increment, append,
  // check-and-put): a try whose request may have reached the server but
  // whose reply did not come (time-out, connection lost) ends the call with
  // its error, since the server may have carried it out.
  bool notRepeatable = false;
  const google::protobuf::MessageLite *req = nullptr;
  google::protobuf::MessageLite *resp = nullptr;
  std::function<int()> status;  // the reply's status
  int niov = 0;                 // request data behind the message
  iovec *iov = nullptr;
  RpcIovSetupCallback *recvCB = nullptr;  // places reply data (RPC thread)
  void *recvArg = nullptr;
  std::function<void()> beforeSend;  // resets the receive argument for a try
  // Filled by the loop: the binding of the last try and the milliseconds of
  // the successful one.
  RpcBinding *binding = nullptr;
  uint64_t elapsedMs = 0;
  bool noServer = false;  // the call ended because no server was found
};

// The argument of SetupGetIovCB for one DBGetRPC (requester's stack).
struct SetupGetIovArg {
  GetRequest *getReq = nullptr;
  GetResponse *getResp = nullptr;
  Arena *allocator = nullptr;
  iovec *iov = nullptr;
  int unencryptedLen = 0;
  int totalBytes = 0;
  bool badReply = false;  // the reply's lengths do not add up to its data
};

// The argument of SetupScanIovCB for one DBScanRPC.
struct SetupScanIovArg {
  ScanRequest *scanReq = nullptr;
  ScanResponse *scanResp = nullptr;
  char **scanBuffer = nullptr;  // the scanner's buffer (new[]), may be replaced
  size_t *scanBufferSize = nullptr;
  iovec iov = {nullptr, 0};
  int unencryptedLen = 0;
  int totalBytes = 0;
  bool badReply = false;
};

// Receive callbacks (RPC thread): one iovec that takes all the row data the
// reply message announces. A reply whose announced lengths overflow or do
// not match the data that follows is marked bad and its data is not kept.
void SetupGetIovCB(void *arg, int numBytesPendingOnWire, int *niovs, iovec **iovp);
void SetupScanIovCB(void *arg, int numBytesPendingOnWire, int *niovs, iovec **iovp);

// The text of a table error: "Permission denied(13), action=..., user=...,
// family=NAME:QUALIFIER" with an access response, else "TEXT(err)". A new[]
// buffer the caller frees.
char *ErrorString(Inode *inode, const char *user, int err, const AccessResponse *accessResponse);

// ---- the table API's forwarders (api_common.cc) ----
Inode *apiCommonOpenTable(QuorClient *client, const char *path, char **trailPath, int *err);
int apiCommonCreateTable(QuorClient *client, const char *path, FidMsg *fid, const char *user, int mode,
                         TableAttr *attr, TableAces *aces, StringRef *splitKeys, uint32_t nSplits);
int apiCommonCreateColumnFamily(QuorClient *client, const FidMsg *fid, const char *cfName,
                                ColumnFamilyAttr *schFamily);
int apiCommonModifyColumnFamily(QuorClient *client, const FidMsg *fid, const char *cfName,
                                ColumnFamilyAttr *schFamily);
int apiCommonDeleteColumnFamily(QuorClient *client, const FidMsg *fid, const char *cfName);

}  // namespace fs
}  // namespace quor
