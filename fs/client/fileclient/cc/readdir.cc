// Directory listing: ReaddirProc pages by cookie, entries with their
// attributes, volume links replaced by the root of their volume.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FILEOPS_CC;
}

int QuorClient::ReaddirPlus(const FidMsg &dirFid, const char *dirname, std::vector<QuorClntFileAttr *> *fattrs,
                            bool showVols, bool showHidden, bool dontCacheFids) {
  ReaddirRequest req;
  *req.mutable_parent() = dirFid;
  req.set_cookie(0);
  req.set_needrespattrschild(true);
  req.set_dircount(16384);
  req.set_bytecount(1048576);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  if (showHidden) req.set_showhidden(true);
  bool cache = !dontCacheFids && dirname && ActingAsDefaultIdentity(nullptr);
  ReaddirResponse resp;
  for (;;) {
    int rc = FsCall(this, ReaddirProc, "ReaddirProc", req, &resp, dirFid, false);
    if (rc != 0) return rc;
    for (const ReaddirEnt &ent : resp.ent()) {
      if (ent.name() == "." || ent.name() == "..") {
        req.set_cookie(ent.cookie());
        continue;
      }
      std::unique_ptr<QuorClntFileAttr> rec(new QuorClntFileAttr());
      bool volLink = false;
      if (ent.has_attr()) {
        const AttrMsg &a = ent.attr();
        if (a.type() == FTVolLink) {
          volLink = true;
          VolLinkAttributeType vtype = a.vollinkattr().type();
          FidMsg root;
          rc = GetVolumeRootFidAndAttr(a.volname().c_str(), vtype, &root, rec.get(), &dirFid);
          if (rc != 0) {
            GTRACE_ERROR(kFile, Module::Client,
                         "Failed to fetch attributes for volume %s, error %lldfor fid %llu.%llu.%llu",
                         a.volname().c_str(), int64_t(rc), uint64_t(dirFid.cid()), uint64_t(dirFid.cinum()),
                         uint64_t(dirFid.uniq()));
            continue;
          }
          rec->fid = root;
          if (showVols) {
            rec->volAttr.reset(new QuorClntVolAttr());
            rec->volAttr->volName = a.volname();
            rec->volAttr->volLinkAttrType = vtype;
            rec->volAttr->cid = ent.node().cid();
            rec->volAttr->cinum = ent.node().cinum();
            rec->volAttr->uniq = ent.node().uniq();
            rec->fileType = FTVolLink;
          }
        } else {
          GetAttrFromMsg(a, rec.get());
          rec->fid = ent.node();
        }
      }
      strncpy(rec->name, ent.name().c_str(), 254);
      rec->name[254] = '\0';
      req.set_cookie(ent.cookie());
      if (cache && ent.has_attr() && !volLink) {
        std::string path = std::string(dirname) + "/" + ent.name();
        if (path.size() < 4096) {
          fidCache_.CreateFidCacheEntry(path.c_str(), rec->fid);
          itab_.CreateOrUpdate(rec->fid, rec.get(), nullptr, false, true, false);
        }
      }
      fattrs->push_back(rec.release());
    }
    if (resp.eod()) return 0;
    // A page that moves nothing forward would be asked for again forever.
    if (resp.ent_size() == 0) {
      GTRACE_ERROR(kFile, Module::Client, "Readdir of %llu.%llu.%llu: empty page without end of directory",
                   uint64_t(dirFid.cid()), uint64_t(dirFid.cinum()), uint64_t(dirFid.uniq()));
      return EIO;
    }
  }
}

}  // namespace fs
}  // namespace quor
