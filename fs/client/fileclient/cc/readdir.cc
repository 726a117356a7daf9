// Directory listing: ReaddirProc pages by cookie, entries with their
// attributes, volume links replaced by the root of their volume.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/client/fileclient/cc/readdir.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FILEOPS_CC;

// A listed name must name one entry of this directory: a name with '/' or
// a NUL, or an empty one, would reach callers and the path cache as some
// other path ("../../x" below the directory).
bool NamesOneEntry(const std::string &name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// A record holds a name of up to kMaxNameLen bytes; a longer one would be
// cut into another name.
bool ListedNameIsSound(const std::string &name) { return name.size() <= kMaxNameLen && NamesOneEntry(name); }
}  // namespace

ListingBound ListingBoundFor(uint64_t dirSize) {
  ListingBound b;
  if (dirSize == 0) {
    b.maxBytes = kListingMaxBytes;
    return b;
  }
  uint64_t extra = dirSize > kListingSlack ? dirSize : kListingSlack;
  uint64_t room = dirSize > kListingMaxEntries ? kListingMaxEntries : dirSize + extra;
  if (room < b.maxEntries) b.maxEntries = room;
  return b;
}

uint64_t ListedRecordBytes(const QuorClntFileAttr &rec) {
  uint64_t n = sizeof(QuorClntFileAttr) + sizeof(QuorClntFileAttr *);
  if (rec.volAttr) n += sizeof(QuorClntVolAttr) + rec.volAttr->volName.capacity();
  return n;
}

int QuorClient::ReaddirPlus(const FidMsg &dirFid, const char *dirname, std::vector<QuorClntFileAttr *> *fattrs,
                            bool showVols, bool showHidden, bool dontCacheFids,
                            std::vector<LongNamedEntry> *longNamed) {
  ReaddirRequest req;
  *req.mutable_parent() = dirFid;
  req.set_cookie(0);
  req.set_needrespattrschild(true);
  req.set_dircount(16384);
  req.set_bytecount(1048576);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  if (showHidden) req.set_showhidden(true);
  bool cache = !dontCacheFids && dirname && ActingAsDefaultIdentity(nullptr);
  const char *dirText = dirname ? dirname : "";
  uint64_t dirSize = 0;
  {
    QuorClntFileAttr d;
    if (itab_.FillFattrFromInodeCache(dirFid, &d) && d.fileType == FTDirectory) dirSize = d.fileSize;
  }
  const ListingBound bound = ListingBoundFor(dirSize);
  // Entries the server listed (also those left out), and the bytes the
  // caller's lists hold.
  uint64_t entriesSeen = 0, bytesHeld = 0;
  auto boundMet = [&]() {
    if (entriesSeen > bound.maxEntries) {
      GTRACE_ERROR(kFile, Module::Client,
                   "Readdir of %s (%llu.%llu.%llu): the listing's bound of %llu entries was met (directory size "
                   "%llu), listing ended",
                   dirText, uint64_t(dirFid.cid()), uint64_t(dirFid.cinum()), uint64_t(dirFid.uniq()),
                   uint64_t(bound.maxEntries), uint64_t(dirSize));
      return true;
    }
    if (bound.maxBytes != 0 && bytesHeld > bound.maxBytes) {
      GTRACE_ERROR(kFile, Module::Client,
                   "Readdir of %s (%llu.%llu.%llu): the listing's bound of %llu bytes held was met after %llu "
                   "entries (directory size not known), listing ended",
                   dirText, uint64_t(dirFid.cid()), uint64_t(dirFid.cinum()), uint64_t(dirFid.uniq()),
                   uint64_t(bound.maxBytes), uint64_t(entriesSeen));
      return true;
    }
    return false;
  };
  ReaddirResponse resp;
  for (;;) {
    const uint64_t asked = req.cookie();
    int rc = FsCall(this, ReaddirProc, "ReaddirProc", req, &resp, dirFid, false);
    if (rc != 0) return rc;
    for (const ReaddirEnt &ent : resp.ent()) {
      // Every entry lies past the cookie asked for; one that does not is
      // a page served again, which is not handed out twice.
      if (ent.cookie() <= asked) {
        GTRACE_ERROR(kFile, Module::Client,
                     "Readdir of %llu.%llu.%llu: entry cookie %llu does not move past cookie %llu",
                     uint64_t(dirFid.cid()), uint64_t(dirFid.cinum()), uint64_t(dirFid.uniq()),
                     uint64_t(ent.cookie()), uint64_t(asked));
        return EIO;
      }
      if (ent.name() == "." || ent.name() == "..") {
        req.set_cookie(ent.cookie());
        continue;
      }
      if (++entriesSeen > bound.maxEntries && boundMet()) return EIO;
      // One entry that cannot be handed out (made by another client, or a
      // server's lie) is left out; the rest of the directory still lists.
      if (!ListedNameIsSound(ent.name())) {
        GTRACE_ERROR(kFile, Module::Client,
                     "Readdir of %s (%llu.%llu.%llu): entry name of %lld bytes cannot be handed out, left out",
                     dirText, uint64_t(dirFid.cid()), uint64_t(dirFid.cinum()), uint64_t(dirFid.uniq()),
                     int64_t(ent.name().size()));
        req.set_cookie(ent.cookie());
        if (longNamed && NamesOneEntry(ent.name())) {
          LongNamedEntry e;
          e.name = ent.name();
          if (ent.has_attr() && ent.attr().has_type()) e.type = ent.attr().type();
          bytesHeld += sizeof(LongNamedEntry) + e.name.capacity();
          longNamed->push_back(std::move(e));
          if (boundMet()) return EIO;
        }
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
      memcpy(rec->name, ent.name().data(), ent.name().size());
      rec->name[ent.name().size()] = '\0';
      req.set_cookie(ent.cookie());
      if (cache && ent.has_attr() && !volLink) {
        std::string path = std::string(dirname) + "/" + ent.name();
        if (path.size() < 4096) {
          fidCache_.CreateFidCacheEntry(path.c_str(), rec->fid);
          itab_.CreateOrUpdate(rec->fid, rec.get(), nullptr, false, true, false);
        }
      }
      bytesHeld += ListedRecordBytes(*rec);
      fattrs->push_back(rec.release());
      if (boundMet()) return EIO;
    }
    if (resp.eod()) return 0;
    // A page whose cookie does not move forward (an empty page, the same
    // page again, a page of only ".") would be asked for again forever.
    if (resp.ent_size() == 0 || req.cookie() <= asked) {
      GTRACE_ERROR(kFile, Module::Client,
                   "Readdir of %llu.%llu.%llu: page at cookie %llu does not move forward (next cookie %llu)",
                   uint64_t(dirFid.cid()), uint64_t(dirFid.cinum()), uint64_t(dirFid.uniq()),
                   uint64_t(asked), uint64_t(req.cookie()));
      return EIO;
    }
  }
}

}  // namespace fs
}  // namespace quor
