// Path resolution: the walk over PathWalkPlusProc across directories,
// containers, symbolic links and volume links, and reading a link.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FILEOPS_CC;
// The limit counts a terminating zero, so the longest path or rewritten path accepted is 4095
// bytes; the link target buffer has the same size.
constexpr size_t kPathMax = 4096;
// Symbolic links and volume links are each counted against this over a whole walk, not per
// component: 31 are let through and the 32nd ends it with ELOOP.
constexpr uint32_t kLinkLimit = 31;
// Container edges of one walk, bounded like the links: a server that keeps
// answering "aborted at container" must not keep the caller walking.
constexpr uint32_t kContainerEdgeLimit = 31;

// Splits on slashes and drops empty pieces, so "/a//b/" gives "a", "b". An empty path or "/" gives
// ".", which means a request built here has at least one component. "." and ".." in the text are
// passed on as they are, not folded.
void GetPathComponents(const std::string &path, PathWalkPlusRequest *req) {
  req->clear_pathcomponents();
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) req->add_pathcomponents(path.substr(i, j - i));
    i = j;
  }
  if (req->pathcomponents_size() == 0) req->add_pathcomponents(".");
}

// The components not yet resolved, or "." when all were.
void InitWithUnresolvedPath(PathWalkPlusRequest *req, const PathWalkPlusResponse &resp) {
  // The components are copied out first because clearing the request destroys them.
  std::vector<std::string> sent(req->pathcomponents().begin(), req->pathcomponents().end());
  req->clear_pathcomponents();
  // One result stands for one component consumed: with "a", "b", "c" sent and two results back,
  // only "c" is left to ask for.
  size_t rcvd = size_t(resp.presult_size());
  if (rcvd >= sent.size()) {
    req->add_pathcomponents(".");
    return;
  }
  for (size_t k = rcvd; k < sent.size(); ++k) req->add_pathcomponents(sent[k]);
}

// Builds the text kept in `walked`, which has no leading slash; an empty side adds no separator.
std::string Join(const std::string &a, const std::string &b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

bool SameFid(const FidMsg &a, const FidMsg &b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

}  // namespace

// Decides whether the path cache may be used, since its entries are looked up by path text alone
// and not by user. A given username counts as another identity even if it names the same user; a
// thread without its own block acts as the default one.
bool QuorClient::ActingAsDefaultIdentity(const char *username) {
  if (username) return false;
  QuorClientThrdStore *t = ThreadBlock(false);
  return !t || t->userInfo.userID == clientUid;
}

// Runs PathWalk with a request and response of its own, for callers that need only the fid, the
// attributes and the trail path.
int QuorClient::LookupFid(const char *start, const char *end, char **trailpath, FidMsg *returnFid,
                          bool resolve_last, const FidMsg *startFid, QuorClntFileAttr *fattr,
                          const char *username) {
  GTRACE_DEBUG(kFile, Module::Client, "Lookupfid : start = %s, end = %s", start ? start : "",
               end ? end : "(null)");
  PathWalkPlusRequest req;
  PathWalkPlusResponse resp;
  return PathWalk(start, end, trailpath, returnFid, resolve_last, &req, &resp, startFid, fattr, username);
}

// Returns the call's error or else the status in the reply. The buffer is written only when the
// reply carries a target and len is positive; otherwise it keeps what it held, so a caller should
// clear it beforehand.
int QuorClient::Readlink(const FidMsg &fid, char *path, int len) {
  ReadlinkRequest req;
  *req.mutable_node() = fid;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  ReadlinkResponse resp;
  int rc = FsCall(this, ReadlinkProc, "ReadlinkProc", req, &resp, fid, false);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Client, "Readlink failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(rc),
                 int64_t(rc), uint64_t(fid.cid()), uint64_t(fid.cinum()), uint64_t(fid.uniq()));
    return rc;
  }
  GTRACE_DEBUG(kFile, Module::Client, "Readlink: resp status %lld for fid %llu.%llu.%llu", int64_t(resp.status()),
               uint64_t(fid.cid()), uint64_t(fid.cinum()), uint64_t(fid.uniq()));
  if (resp.has_symname() && len > 0) {
    size_t n = resp.symname().size();
    // One byte is kept for the terminator: with len 4, a target "abcdef" is stored as "abc".
    if (n > size_t(len - 1)) n = size_t(len - 1);
    memcpy(path, resp.symname().data(), n);
    path[n] = '\0';
    GTRACE_DEBUG(kFile, Module::Client, "Readlink: resp target %s", path);
  }
  return resp.status();
}

// Each pass of the loop sends the unresolved components with the directory to start from, then
// acts on the status: a finished walk returns, while a link or container edge rewrites the
// request's components and parent for the next pass. Errors come back as positive codes. The
// caller's request and response are overwritten and hold the last exchange afterwards.
int QuorClient::PathWalk(const char *start, const char *end, char **trailpath, FidMsg *returnFid,
                         bool resolve_last, PathWalkPlusRequest *req, PathWalkPlusResponse *resp,
                         const FidMsg *startFid, QuorClntFileAttr *fattr, const char *username) {
  if (!start || !returnFid || !req || !resp) return EINVAL;
  // `end` points at the last character, not past it, so end == start is a path of one character.
  size_t len = end ? size_t(end - start + 1) : strlen(start);
  // An end before the start means an empty path; without this the subtraction could wrap to a huge
  // length.
  if (end && end < start) len = 0;
  if (len >= kPathMax) return EINVAL;
  std::string path(start, len);
  // Cleared up front so that a reused structure does not show a volume link from an earlier
  // lookup.
  if (fattr) fattr->volAttr.reset();
  // Makes "/a/" and "/a" share one cache key, while "/" itself stays. It also means that a
  // trailing slash does not force a final link to be followed.
  if (path.size() > 1 && path.back() == '/') path.pop_back();

  // A path relative to startFid has no meaning as a cache key without that fid, so such walks
  // neither read nor fill the cache.
  bool useCache = !startFid && ActingAsDefaultIdentity(username);
  if (useCache) {
    FidMsg cached;
    if (fidCache_.GetFidFromCache(path.c_str(), &cached)) {
      GTRACE_DEBUG(kFile, Module::Client, "Path %s fid:%llu.%llu.%llu found in fidcache", path.c_str(),
                   uint64_t(cached.cid()), uint64_t(cached.cinum()), uint64_t(cached.uniq()));
      *returnFid = cached;
      if (!fattr) return 0;
      // If the attributes of the cached fid can't be fetched, the entry is not relied on: it is
      // dropped below and the path is walked afresh.
      if (GetAttr(cached, fattr, username) == 0) return 0;
    }
    DeletePathFromCache(path.c_str());
  }

  CredentialsMsg creds;
  int crc = AddRequestCredentials(&creds, username, nullptr);
  if (crc != 0) return crc;
  req->Clear();
  GetPathComponents(path, req);
  if (startFid) {
    *req->mutable_parent() = *startFid;
  } else {
    GetRootFid(req->mutable_parent());
  }
  *req->mutable_creds() = creds;
  // `walked`: the text of the path from the walk's start to the request's
  // parent; with the unresolved components it is the rewritten path.
  std::string walked;
  // Taken from the path as first given; it is not updated when a link target replaces part of the
  // path.
  const uint32_t numComponents = uint32_t(req->pathcomponents_size());
  uint32_t numSymlinks = 0, numVollinks = 0, numCompRcvd = 0, numContainerEdges = 0;
  // Held here until the walk is done, so a walk that fails later leaves the caller's volAttr
  // empty.
  std::unique_ptr<QuorClntVolAttr> volAttr;

  for (;;) {
    GTRACE_DEBUG(kFile, Module::Client, "Pathwalk of %s started, pfid %llu.%llu.%llu", path.c_str(),
                 uint64_t(req->parent().cid()), uint64_t(req->parent().cinum()), uint64_t(req->parent().uniq()));
    uint32_t numSentEntries = uint32_t(req->pathcomponents_size());
    // A copy, because the cases below overwrite the request's parent but still need the directory
    // this exchange started from.
    FidMsg parent = req->parent();
    int rc = FsCall(this, PathWalkPlusProc, "PathWalkPlusProc", *req, resp, parent, false);
    if (rc != 0) return rc;
    uint32_t numRcvdEntries = uint32_t(resp->presult_size());
    numCompRcvd += numRcvdEntries;
    GTRACE_DEBUG(kFile, Module::Client,
                 "PathWalk: File %s, resp status %lld, PathWalk status %lld, number of components %u "
                 "numRcvdEntries = %lld, number of components received %u",
                 path.c_str(), int64_t(resp->status()), int64_t(resp->pstatus()), numComponents,
                 int64_t(numRcvdEntries), numCompRcvd);
    // Must come before the last result is taken, as an empty list would give index -1.
    if (numRcvdEntries == 0) return EINVAL;
    const PathWalkComponentResult &pw = resp->presult(int(numRcvdEntries - 1));
    // Copied for the same reason as the parent: the components are replaced while the old ones are
    // still being read.
    std::vector<std::string> sent(req->pathcomponents().begin(), req->pathcomponents().end());
    switch (resp->pstatus()) {
      case WalkDone: {
        *returnFid = pw.node();
        itab_.CreateOrUpdate(*returnFid, nullptr, &pw.attr(), false, true, false);
        if (fattr) {
          GetAttrFromMsg(pw.attr(), fattr);
          fattr->fid = *returnFid;
          fattr->volAttr = std::move(volAttr);
        }
        if (useCache) {
          GTRACE_DEBUG(kFile, Module::Client, "PathWalk: Adding %s Fid %llu.%llu.%llu to Fidcache", path.c_str(),
                       uint64_t(returnFid->cid()), uint64_t(returnFid->cinum()), uint64_t(returnFid->uniq()));
          // The key is the path after link targets were put in. A lookup through "/l" that leads
          // to "/d" is stored as "/d", so a later lookup of "/l" with resolve_last off can still
          // return the link itself.
          fidCache_.CreateFidCacheEntry(path.c_str(), *returnFid);
        }
        GTRACE_DEBUG(kFile, Module::Client, "PathWalk: WalkDone File %s, resp fid %llu.%llu.%llu", path.c_str(),
                     uint64_t(returnFid->cid()), uint64_t(returnFid->cinum()), uint64_t(returnFid->uniq()));
        return 0;
      }
      case WalkAbortedAtSymlink: {
        if (++numSymlinks > kLinkLimit) return ELOOP;
        // Only a link in the last place can be returned unfollowed. With "a", "b", "c" sent and
        // two results, the link is "b" and is followed whatever resolve_last says.
        if (!resolve_last && numSentEntries <= numRcvdEntries) {
          *returnFid = pw.node();
          itab_.CreateOrUpdate(*returnFid, nullptr, &pw.attr(), false, true, false);
          if (fattr) {
            GetAttrFromMsg(pw.attr(), fattr);
            fattr->fid = *returnFid;
          }
          return 0;
        }
        // Follows the link: the walk goes on from its target, or ends with
        // the trail path into another cluster.
        int serr = [&]() -> int {
          // Zero-filled because Readlink may leave the buffer alone; the target then reads as
          // empty and resolves to the link's directory.
          std::vector<char> target(kPathMax, '\0');
          rc = Readlink(pw.node(), target.data(), int(kPathMax));
          if (rc != 0) return rc;
          std::string t(target.data());
          std::vector<std::string> rest;
          for (uint32_t k = numRcvdEntries; k < numSentEntries && k < sent.size(); ++k) rest.push_back(sent[k]);
          std::string restText;
          for (const std::string &c : rest) restText += "/" + c;
          const std::string quorPrefix = "/quor/";
          bool stays = true;
          std::string newWalked;  // where the target is resolved from
          FidMsg newParent;
          if (t.compare(0, quorPrefix.size(), quorPrefix) == 0) {
            std::string after = t.substr(quorPrefix.size());
            std::string me = clusterName_ ? clusterName_.get() : "";
            // The character after the name must end it. For a cluster "c1", "/quor/c1/x" becomes
            // "/x" from the root and "/quor/c1" becomes the root, but "/quor/c12/x" belongs to
            // another cluster.
            if (after.compare(0, me.size(), me) == 0 && (after.size() == me.size() || after[me.size()] == '/')) {
              t = after.substr(me.size());
              GetRootFid(&newParent);
            } else {
              stays = false;
            }
          } else if (t.compare(0, 9, "quorfs://") == 0) {
            stays = false;
          } else if (!t.empty() && t[0] == '/') {
            GetRootFid(&newParent);
          } else {
            // A relative target names a place beside the link: resolve it from
            // the directory that holds the link.
            newParent = numRcvdEntries >= 2 ? resp->presult(int(numRcvdEntries - 2)).node() : parent;
            newWalked = walked;
            // Leaves out the link's own name: with walked "v" and "a", "b", "l" received, the
            // target is resolved from "v/a/b", whose fid is the result before the last. With one
            // result the link lies in the request's parent.
            for (uint32_t k = 0; k + 1 < numRcvdEntries && k < sent.size(); ++k) newWalked = Join(newWalked, sent[k]);
          }
          if (!stays) {
            // The components after the link are kept, so target "/quor/c2/d" with "x" left gives
            // "/quor/c2/d/x". The string is allocated with strdup and is the caller's to free.
            std::string trail = t + restText;
            GTRACE_DEBUG(kFile, Module::Client, "AddTrailPath: path = %s, rcvd = %lld, sent = %lld, req.size = %lld",
                         t.c_str(), int64_t(numRcvdEntries), int64_t(numSentEntries), int64_t(sent.size()));
            if (trailpath) {
              *trailpath = strdup(trail.c_str());
              GTRACE_DEBUG(kFile, Module::Client, "AddTrailPath: trailpath %s", trail.c_str());
            }
            return kErrCrossClusterSymlink;
          }
          std::string rewritten = (newWalked.empty() ? "" : "/" + newWalked) + (t.empty() || t[0] == '/' ? t : "/" + t) + restText;
          // Checked on each link, since every target can lengthen the path.
          if (rewritten.size() >= kPathMax) return EINVAL;
          path = rewritten.empty() ? "/" : rewritten;
          // Must change together with the request's parent, as it is the text that leads there;
          // the target's own components are still unresolved.
          walked = newWalked;
          // This clears the old components, so the remaining ones are added after it. An empty
          // target gives "." followed by them.
          GetPathComponents(t, req);
          for (const std::string &c : rest) req->add_pathcomponents(c);
          *req->mutable_parent() = newParent;
          GTRACE_DEBUG(kFile, Module::Client, "ProcessSymLinkInResponse: path = %s, rcvd = %lld, sent = %lld",
                       path.c_str(), int64_t(numRcvdEntries), int64_t(numSentEntries));
          return 0;
        }();
        GTRACE_DEBUG(kFile, Module::Client, "PathWalk: WalkAbortedAtSymlink File %s, Processed symlink, err %lld",
                     path.c_str(), int64_t(serr));
        if (serr != 0) return serr;
        break;
      }
      case WalkAbortedAtVolLink: {
        if (++numVollinks > kLinkLimit) return ELOOP;
        const AttrMsg &la = pw.attr();
        VolLinkAttributeType vtype = la.vollinkattr().type();
        GTRACE_DEBUG(kFile, Module::Client, "PathWalk: crossing volume %s vtype %llu", la.volname().c_str(),
                     uint64_t(vtype));
        uint32_t volCid = 0;
        rc = cidCache_.GetCidForVolume(la.volname().c_str(), vtype, &volCid, &parent, false, false);
        GTRACE_DEBUG(kFile, Module::Client, "PathWalk: WalkAbortedAtVolLink File %s, Processed volLink, err %lld",
                     path.c_str(), int64_t(rc));
        if (rc != 0) return rc;
        // True when the volume link ends the path, as for "/a/v" with two results. The link's own
        // fid is noted here because the walk goes on into the volume and returns a fid from there.
        if (numCompRcvd == numComponents && fattr) {
          volAttr.reset(new QuorClntVolAttr());
          volAttr->volName = la.volname();
          volAttr->volLinkAttrType = vtype;
          volAttr->cid = pw.node().cid();
          volAttr->cinum = pw.node().cinum();
          volAttr->uniq = pw.node().uniq();
        }
        // Unlike a symbolic link, a volume link stays in the path text, so its name is joined too.
        for (uint32_t k = 0; k < numRcvdEntries && k < sent.size(); ++k) walked = Join(walked, sent[k]);
        InitWithUnresolvedPath(req, *resp);
        FidMsg *p = req->mutable_parent();
        p->set_cid(volCid);
        p->set_cinum(16);
        p->set_uniq(2);
        break;
      }
      case WalkAbortedAtContainer:
        if (++numContainerEdges > kContainerEdgeLimit) return ELOOP;
        // An edge back to the directory the walk asked from moves nothing:
        // the next exchange would be this one again.
        if (SameFid(pw.node(), parent)) {
          GTRACE_ERROR(kFile, Module::Client,
                       "PathWalk: File %s, container edge at %llu.%llu.%llu does not move the walk", path.c_str(),
                       uint64_t(parent.cid()), uint64_t(parent.cinum()), uint64_t(parent.uniq()));
          return EIO;
        }
        for (uint32_t k = 0; k < numRcvdEntries && k < sent.size(); ++k) walked = Join(walked, sent[k]);
        // The last component received is already resolved to the edge's node, so only those after
        // it are asked for from there, or "." if none are left.
        InitWithUnresolvedPath(req, *resp);
        *req->mutable_parent() = pw.node();
        break;
      // A status not handled above ends the walk, because repeating the unchanged request would
      // not advance it.
      default:
        GTRACE_ERROR(kFile, Module::Client, "PathWalk failed with unknown status %lld for fid %llu.%llu.%llu",
                     int64_t(resp->pstatus()), uint64_t(parent.cid()), uint64_t(parent.cinum()),
                     uint64_t(parent.uniq()));
        return EINVAL;
    }
  }
}

}  // namespace fs
}  // namespace quor
