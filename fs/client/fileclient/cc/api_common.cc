// The table API's entry points over the client: opening and creating tables
// by path and the column-family forwarders.
#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/dbclient.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC;
}  // namespace

Inode *apiCommonOpenTable(QuorClient *client, const char *path, char **trailPath, int *err) {
  return client->OpenTable(path, trailPath, err);
}

// Resolves the parent directory first, because both create calls take the parent's fid and the
// bare table name, not the path. An error from GetParentFid goes back unchanged; a parent that is
// no directory, an empty name or too large a split count gives EINVAL before a create request is
// sent.
int apiCommonCreateTable(QuorClient *client, const char *path, FidMsg *fid, const char *user, int mode,
                         TableAttr *attr, TableAces *aces, StringRef *splitKeys, uint32_t nSplits) {
  FidMsg pfid;
  QuorClntFileAttr pattr;
  int err = client->GetParentFid(path, &pfid, &pattr);
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::ApiCommon, "CreateTable failed to get Parent fid for path %s, fid = %llu.%llu.%llu",
                 path, pfid.cid(), pfid.cinum(), pfid.uniq());
    return err;
  }
  if (pattr.fileType != FTDirectory) {
    GTRACE_ERROR(kFile, Module::ApiCommon,
                 "CreateTable failed invalid parent path not a directory %s, fid = %llu.%llu.%llu", path, pfid.cid(),
                 pfid.cinum(), pfid.uniq());
    return EINVAL;
  }
  // Points into the caller's path, which must contain a '/'. "/a/t" gives "t"; "/a/" gives an
  // empty name, which the next test refuses.
  const char *name = strrchr(path, '/') + 1;
  if (!*name) {
    GTRACE_ERROR(kFile, Module::ApiCommon, "CreateTable failed, Cannot set name for the table %s, fid = %llu.%llu.%llu",
                 path, pfid.cid(), pfid.cinum(), pfid.uniq());
    return EINVAL;
  }
  // The pre-split call takes the count as an int, and 2147483648 would not fit the cast below. The
  // test also applies when splitKeys is null.
  if (nSplits > uint32_t(INT32_MAX)) return EINVAL;
  // The pointer picks the request, not the count: non-null splitKeys with nSplits 0 still takes
  // the pre-split call.
  if (splitKeys)
    return client->CreatePreSplitTableRPC(name, &pfid, user, mode, attr, aces, splitKeys, int(nSplits), fid);
  return client->CreateTableRPC(name, &pfid, user, mode, attr, aces, fid);
}

int apiCommonCreateColumnFamily(QuorClient *client, const FidMsg *fid, const char *cfName,
                                ColumnFamilyAttr *schFamily) {
  return client->CreateColumnFamily(fid, cfName, schFamily);
}

int apiCommonModifyColumnFamily(QuorClient *client, const FidMsg *fid, const char *cfName,
                                ColumnFamilyAttr *schFamily) {
  return client->ModifyColumnFamily(fid, cfName, schFamily);
}

int apiCommonDeleteColumnFamily(QuorClient *client, const FidMsg *fid, const char *cfName) {
  return client->DeleteColumnFamily(fid, cfName);
}

}  // namespace fs
}  // namespace quor
