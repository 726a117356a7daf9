// File attributes through the inode table and GetattrProc, and the root
// directory of the cluster and of a volume.
#include <cstring>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_INODE_CC;

void SetFid(FidMsg *f, uint32_t cid, uint32_t cinum, uint32_t uniq) {
  f->set_cid(cid);
  f->set_cinum(cinum);
  f->set_uniq(uniq);
}
}  // namespace

int QuorClient::GetAttr(const FidMsg &fid, QuorClntFileAttr *fattr, const char *userName) {
  GetattrRequest req;
  *req.mutable_node() = fid;
  // Credentials come before the cache look-up, so a failure to build them is returned even when
  // the attributes are cached.
  int crc = AddRequestCredentials(req.mutable_creds(), userName, nullptr);
  if (crc != 0) return crc;
  if (itab_.FillFattrFromInodeCache(fid, fattr)) return 0;
  GetattrResponse resp;
  int rc = FsCall(this, GetattrProc, "GetattrProc", req, &resp, fid, false);
  if (rc != 0) {
    GTRACE_DEBUG(kFile, Module::Client, "GetAttr failed, error %lld, fid %llu.%llu.%llu", int64_t(rc),
                 uint64_t(fid.cid()), uint64_t(fid.cinum()), uint64_t(fid.uniq()));
    return rc;
  }
  QuorClntFileAttr got;
  // Starting from the caller's values lets fields that GetAttrFromMsg does not set keep them.
  // Working on a local also gives the inode table its update when fattr is null.
  if (fattr) CopyFileAttr(*fattr, &got);
  GetAttrFromMsg(resp.attr(), &got);
  got.fid = fid;
  itab_.CreateOrUpdate(fid, &got, nullptr, false, true, false);
  if (fattr) CopyFileAttr(got, fattr);
  return 0;
}

int QuorClient::GetVolumeRootFidAndAttr(const char *volName, VolLinkAttributeType vtype, FidMsg *fid,
                                        QuorClntFileAttr *fattr, const FidMsg *parentFid) {
  uint32_t cid = 0;
  int rc = cidCache_.GetCidForVolume(volName, vtype, &cid, parentFid, false, false);
  if (rc != 0) return rc;
  // The look-up yields just the cid; the root is addressed as cinum 16, uniq 2, as in GetRootFid.
  // fid is filled before GetAttr runs, so it is set even when that fails.
  SetFid(fid, cid, 16, 2);
  return fattr ? GetAttr(*fid, fattr, nullptr) : 0;
}

// Has no error to return: with dontCache_ a failed look-up leaves *fid as the caller had it,
// otherwise the last known rootCid_ is used.
void QuorClient::GetRootFid(FidMsg *fid) {
  if (dontCache_) {
    FidMsg f;
    if (GetVolumeRootFidAndAttr(rootVolumeName_.get(), VolLinkAttrTypeMirror, &f, nullptr, nullptr) == 0)
      *fid = f;
    return;
  }
  uint32_t exp = expireCidCacheInSecs.load();
  uint32_t now = CidCacheNowSeconds();
  // An interval of 0 turns the refresh off. Last refreshed at 1000 with an interval of 300, the
  // cid is looked up again from 1301 on. A failed look-up leaves the time stamp, so the next call
  // tries again.
  if (exp != 0 && rootVolumeName_ && rootCidLastRefreshed_ + exp < now) {
    FidMsg f;
    if (GetVolumeRootFidAndAttr(rootVolumeName_.get(), VolLinkAttrTypeMirror, &f, nullptr, nullptr) == 0) {
      rootCid_ = f.cid();
      rootCidLastRefreshed_ = now;
    }
  }
  SetFid(fid, rootCid_, 16, 2);
}

}  // namespace fs
}  // namespace quor
