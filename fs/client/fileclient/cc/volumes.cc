// Volumes from a client: volume links, mounts, snapshots with their
// verifier, a container's size, and a fid's full path across mounts.
#include <cerrno>
#include <cstring>
#include <string>

#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
// Volume requests are built as protobuf messages, given the caller's credentials and sent through
// FsCall, which also takes the fid the call is made for. Changing calls pass true as FsCall's
// modify argument and reads pass false. A request repeated after a lost reply can meet its own
// earlier result, so snapshot creation recognises its work by a verifier, and the link calls use
// the resent flag FsCall reports. Unmounting, incomplete-snapshot removal and the path walk also
// work with the shared cidCache_. Integer results are 0 or an error number, while the path walk
// returns an allocated string or null.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FILEOPS_CC;

// Sets the container id alone and leaves the other two fid fields unset. That is enough for
// createSnapshot, whose call concerns a container and not one file in it.
FidMsg CidOnly(uint32_t cid) {
  FidMsg f;
  f.set_cid(cid);
  return f;
}
}  // namespace

// Resolves userName into credentials once and hands them to the overload below, which uses them
// both to create the snapshot and to delete an incomplete one. If the credentials cannot be built,
// that error is returned and nothing is sent.
int QuorClient::createSnapshot(const char *vName, int volId, int rootCid, const char *sName, bool mirrorSnapshot,
                               const char *userName) {
  CredentialsMsg creds;
  int rc = AddRequestCredentials(&creds, userName, nullptr);
  if (rc != 0) return rc;
  return createSnapshot(vName, volId, rootCid, sName, mirrorSnapshot, creds);
}

// EEXIST is ambiguous here: the snapshot may belong to someone else or be the result of an earlier
// send of this same call. The verifier in the request is compared with the one in the reply to
// tell the two apart.
int QuorClient::createSnapshot(const char *vName, int volId, int rootCid, const char *sName, bool mirrorSnapshot,
                               const CredentialsMsg &userCreds) {
  uint32_t sec = 0, husec = 0;
  GetTime(&sec, &husec);
  // The cast comes before the shift, because a 32-bit shift would drop the high bits of the
  // seconds. For sec = 2 and husec = 5 the value is 4294967296 + 5 = 4294967301. It is computed
  // once, before the loop, so that later rounds still recognise what the first one made.
  uint64_t verifier = (uint64_t(sec) << 31) + husec;
  SnapVolumeV2Request req;
  req.set_snapname(sName);
  req.set_volid(uint32_t(volId));
  req.set_rwrootcid(uint32_t(rootCid));
  req.set_ismirrorsnapshot(mirrorSnapshot);
  // For other snapshots the field stays unset, which protobuf can tell apart from an explicit
  // false if the field tracks presence.
  if (mirrorSnapshot) req.set_matchfeaturelist(false);
  req.set_verifier(verifier);
  *req.mutable_creds() = userCreds;
  FidMsg where = CidOnly(uint32_t(rootCid));
  SnapVolumeResponse resp;
  // The header has no end condition. Only a successful cleanup repeats the loop, and only while
  // round is below 3, so there are at most four creation requests with three deletions between
  // them.
  for (int round = 0;; ++round) {
    int rc = FsCall(this, SnapVolumeV2Proc, "SnapVolumeV2Proc", req, &resp, where, true);
    if (rc == 0) return 0;
    if (rc == EEXIST) {
      const cldb::SnapshotInfo &si = resp.snapshotinfo();
      // Without a verifier in the reply nothing shows who made the snapshot, so it is left alone
      // and EEXIST goes back to the caller.
      if (!resp.has_snapshotinfo() || !si.has_verifier()) {
        GTRACE_DEBUG(kFile, Module::Client, "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier missing",
                     vName, sName);
      } else if (si.verifier() != verifier) {
        // A different verifier means that another call made a snapshot of this name. It must not
        // be deleted or reported as this call's success.
        GTRACE_DEBUG(kFile, Module::Client,
                     "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier mismatches", vName, sName);
      } else if (!si.snapshotinprogress()) {
        GTRACE_DEBUG(kFile, Module::Client,
                     "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier matches. Treating this "
                     "as successful",
                     vName, sName);
        // The earlier send finished the work and only its reply was missed, so EEXIST becomes
        // success.
        return 0;
      } else if (round < 3) {
        // Half made by an earlier try of this call: remove it and make it again.
        GTRACE_INFO(kFile, Module::Client,
                    "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier matches, but snapshot "
                    "create is incomplete. Deleting snapshot and retrying",
                    vName, sName);
        // The id comes from the reply that carried the matching verifier, so the deletion concerns
        // this call's own leftover. ENOENT counts as done, since the aim is only that the snapshot
        // be gone.
        int d = cidCache_.DeleteSnapshot(uint32_t(si.snapshotid()), userCreds);
        if (d == 0 || d == ENOENT) {
          // Clears this round's snapshot info so that none of it is left when the next reply is
          // judged.
          resp.Clear();
          continue;
        }
        GTRACE_ERROR(kFile, Module::Client,
                     "createSnapshot volume %s snapshot %s : failed with EEXIST, and deletion of incomplete snapshot "
                     "failed %lld",
                     vName, sName, int64_t(EEXIST));
      }
    }
    // Reached by errors other than EEXIST and by the EEXIST cases not settled above. In the latter
    // rc is still EEXIST, also when the cleanup failed or the rounds ran out.
    GTRACE_ERROR(kFile, Module::Client, "Snapshot create failed for Volume %s, snapshot %s, error %lld", vName, sName,
                 int64_t(rc));
    return rc;
  }
}

// Turns a block count into bytes by shifting left 13, that is, times 8192: 3 blocks give 24576.
// *size is written on failure too, as 0, so size must not be null, and a zero must be read
// together with the return code.
int QuorClient::GetNameContainerSize(const FidMsg &fid, uint64_t *size) {
  GTRACE_DEBUG(kFile, Module::Client, ">GetNameContainerSize: fid %llu.%llu.%llu", uint64_t(fid.cid()),
               uint64_t(fid.cinum()), uint64_t(fid.uniq()));
  ContainerStatRequest req;
  req.set_cid(fid.cid());
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  ContainerStatResponse resp;
  int rc = FsCall(this, ContainerStatProc, "ContainerStatProc", req, &resp, fid, false);
  *size = (rc == 0 && resp.status() == 0) ? resp.nblocks() << 13 : 0;
  return rc;
}

// ENOENT turns into success only when FsCall says the request was resent. On a first and only send
// it means the name was not there, and the caller gets that error.
int QuorClient::deleteVolLink(const FidMsg &parent, const char *name) {
  VolLinkRemoveRequest req;
  *req.mutable_parent() = parent;
  req.set_name(name);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  VolLinkRemoveResponse resp;
  bool resent = false;
  int rc = FsCall(this, VolLinkRemoveProc, "VolLinkRemoveProc", req, &resp, parent, true, nullptr, &resent);
  if (rc == ENOENT && resent) rc = 0;  // the lost try removed it
  if (rc != 0)
    GTRACE_ERROR(kFile, Module::Client, "deleteVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu",
                 name, STRERROR(rc), int64_t(rc), uint64_t(parent.cid()), uint64_t(parent.cinum()),
                 uint64_t(parent.uniq()));
  return rc;
}

// A null volume or link name gives EINVAL before strlen or the request can touch it. EEXIST after
// a resend is checked by a lookup, because the name may have been taken by something other than
// this call.
int QuorClient::createVolLink(const char *vName, const FidMsg &parent, const char *name, bool writeable, bool hidden) {
  if (!vName || !name) return EINVAL;
  // The length is counted in bytes without the terminator, and a name of exactly kMaxNameLen bytes
  // is accepted. The check precedes the request, so a name that is too long costs no call.
  if (strlen(name) > kMaxNameLen) {
    GTRACE_ERROR(kFile, Module::Client, "createVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu",
                 name, STRERROR(ENAMETOOLONG), int64_t(ENAMETOOLONG), uint64_t(parent.cid()),
                 uint64_t(parent.cinum()), uint64_t(parent.uniq()));
    return ENAMETOOLONG;
  }
  VolLinkAddRequest req;
  *req.mutable_parent() = parent;
  req.set_name(name);
  req.set_volname(vName);
  req.set_needrespattrs(true);
  SetattrMsg *sa = req.mutable_sattr();
  sa->set_mode(0666);
  // These owner values go in before AddCredentials receives sa, so anything it stores there comes
  // last.
  sa->set_uid(clientUid);
  sa->set_gid(clientGid);
  sa->mutable_vollinkattr()->set_type(writeable ? VolLinkAttrTypeWritable : VolLinkAttrTypeMirror);
  sa->mutable_vollinkattr()->set_hidden(hidden);
  // The link belongs to the acting user.
  AddCredentials(req.mutable_creds(), nullptr, sa);
  VolLinkAddResponse resp;
  bool resent = false;
  int rc = FsCall(this, VolLinkAddProc, "VolLinkAddProc", req, &resp, parent, true, nullptr, &resent);
  if (rc == EEXIST && resent) {
    // Done by the lost try when the name is a link to this volume.
    // One walk step stops at the link and describes it.
    PathWalkPlusRequest one;
    *one.mutable_parent() = parent;
    // With a single component the walk has just this name to resolve, relative to the same parent
    // the link was added to.
    one.add_pathcomponents(name);
    AddCredentials(one.mutable_creds(), nullptr, nullptr);
    PathWalkPlusResponse r1;
    // The size test guards the index below: with no results, size minus one would be -1. If the
    // walk fails, rc keeps EEXIST.
    if (FsCall(this, PathWalkPlusProc, "PathWalkPlusProc", one, &r1, parent, false) == 0 && r1.presult_size() > 0) {
      const AttrMsg &la = r1.presult(r1.presult_size() - 1).attr();
      // Both conditions are needed. The status shows that the name is a volume link and not a
      // plain file or directory, and the volume name shows that it leads to the requested volume.
      if (r1.pstatus() == WalkAbortedAtVolLink && la.volname() == vName) rc = 0;
    }
  }
  if (rc != 0)
    GTRACE_ERROR(kFile, Module::Client, "createVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu",
                 name, STRERROR(rc), int64_t(rc), uint64_t(parent.cid()), uint64_t(parent.cinum()),
                 uint64_t(parent.uniq()));
  return rc;
}

// volName may be null, in which case the server still unmounts but no cache entry is dropped.
// Credentials that cannot be built end the call before anything is sent.
int QuorClient::UnmountVolume(const FidMsg &parent, const char *name, const char *volName, const char *userName) {
  VolUnmountRequest req;
  *req.mutable_parent() = parent;
  req.set_name(name);
  int rc = AddRequestCredentials(req.mutable_creds(), userName, nullptr);
  if (rc != 0) return rc;
  VolUnmountResponse resp;
  rc = FsCall(this, VolUnmountProc, "VolUnmountProc", req, &resp, parent, true);
  if (rc == 0) {
    // The cached volume goes only after the server has confirmed the unmount. After a failure the
    // mount may still be in place, so the entry is kept.
    if (volName) cidCache_.RemoveVolume(volName);
  } else {
    GTRACE_ERROR(kFile, Module::Client,
                 "Unmount volume failed, could not unmount volume DirEntry %s, error %s(%lld), for parent fid "
                 "%llu.%llu.%llu",
                 name, STRERROR(rc), int64_t(rc), uint64_t(parent.cid()), uint64_t(parent.cinum()),
                 uint64_t(parent.uniq()));
  }
  return rc;
}

// mountPath may be null and is then sent as an empty string, while name and volName are required.
// The new entry gets the given mode and is owned by the user the credentials resolve to.
int QuorClient::MountVolume(const FidMsg &parent, const char *name, const char *mountPath, const char *volName,
                            const char *userName, int mode) {
  if (!name || !volName) return EINVAL;
  if (strlen(name) > kMaxNameLen) {
    GTRACE_ERROR(kFile, Module::Client,
                 "Volume mount failed for volume %s, Path %s, error %lld, for parent fid %llu.%llu.%llu", volName,
                 mountPath ? mountPath : "", int64_t(ENAMETOOLONG), uint64_t(parent.cid()), uint64_t(parent.cinum()),
                 uint64_t(parent.uniq()));
    return ENAMETOOLONG;
  }
  VolMountRequest req;
  *req.mutable_parent() = parent;
  req.set_name(name);
  req.set_volname(volName);
  req.set_pathname(mountPath ? mountPath : "");
  req.set_needrespattrs(true);
  SetattrMsg *sa = req.mutable_sattr();
  sa->set_mode(uint32_t(mode));
  int rc = AddRequestCredentials(req.mutable_creds(), userName, sa);
  if (rc != 0) return rc;
  // Must follow AddRequestCredentials, which fills in the uid and gids read here. The first gid
  // becomes the group, and with an empty list the gid in sa stays as that call left it.
  sa->set_uid(req.creds().uid());
  if (req.creds().gids_size() > 0) sa->set_gid(req.creds().gids(0));
  VolMountResponse resp;
  rc = FsCall(this, VolMountProc, "VolMountProc", req, &resp, parent, true);
  if (rc != 0)
    GTRACE_ERROR(kFile, Module::Client, "Volume mount failed for volume %s, Path %s, error %lld, for parent fid %llu.%llu.%llu",
                 volName, mountPath ? mountPath : "", int64_t(rc), uint64_t(parent.cid()), uint64_t(parent.cinum()),
                 uint64_t(parent.uniq()));
  return rc;
}

// Climbs from the fid to the root volume: each hop asks for the path inside the current volume,
// puts it before the text so far and moves to the fid where that volume is mounted. If the first
// hop gives /b and the mount point gives /a, the result is /a/b. The caller owns the returned
// string and releases it with free(). Null stands for any failure.
char *QuorClient::GetMountPath(const FidMsg &fid, const char *userName) {
  FidMsg cur = fid;
  // One request serves the whole walk: the credentials are filled in once and only the node
  // changes from hop to hop.
  GetPathForFidRequest req;
  if (AddRequestCredentials(req.mutable_creds(), userName, nullptr) != 0) return nullptr;
  // Built from its end: each hop's piece goes just before the text so far.
  char buf[4096];
  // The lower limit for prepend, which returns null when the next piece does not fit above it.
  char *const sentinel = buf;
  // Starts on the last byte, which holds the terminator, so at most 4095 characters can stand
  // before it.
  char *path = buf + sizeof(buf) - 1;
  *path = '\0';
  // The hop limit is needed besides the buffer limit: a loop of mounts whose pieces are empty
  // would never fill the buffer.
  for (int hops = 0; hops < 1024; ++hops) {
    GTRACE_DEBUG(kFile, Module::Client, "GetMountPath cid %llu cnum %lld uniq %lld fid = %llu.%llu.%llu",
                 uint64_t(cur.cid()), int64_t(cur.cinum()), int64_t(cur.uniq()), uint64_t(cur.cid()),
                 uint64_t(cur.cinum()), uint64_t(cur.uniq()));
    *req.mutable_node() = cur;
    GetPathForFidResponse resp;
    // The call is made for cur, not for the original fid, since after the first hop the walk is at
    // the mount point of another volume.
    int rc = FsCall(this, GetPathForFidProc, "GetPathForFidProc", req, &resp, cur, false);
    GTRACE_DEBUG(kFile, Module::Client, "MakeRpcCall returns: %lld", int64_t(rc));
    if (rc != 0) return nullptr;
    // The piece has to be copied into buf in this round, because resp and its string end with the
    // loop body.
    path = prepend(path, resp.pathname().c_str(), sentinel);
    if (path == nullptr) {
      GTRACE_ERROR(kFile, Module::Client, "mount path longer than %lld characters", int64_t(4096));
      return nullptr;
    }
    GTRACE_DEBUG(kFile, Module::Client, "Calling GetVolumeMountPoint: mntPath=%s, volid=%llu", path,
                 uint64_t(resp.volid()));
    FidMsg mnt;
    bool isRoot = false;
    // Maps the volume just left to the fid it is mounted on. isRoot tells that there is nothing
    // above it, and mnt is used only when isRoot is false.
    rc = cidCache_.GetVolumeMountPoint(resp.volid(), &mnt, &isRoot);
    GTRACE_DEBUG(kFile, Module::Client, "GetVolumeMountPoint returns: %lld", int64_t(rc));
    if (rc != 0) {
      GTRACE_ERROR(kFile, Module::Client, "could not get mount-point of volid %llu, status %lld fid %llu.%llu.%llu",
                   uint64_t(resp.volid()), int64_t(rc), uint64_t(cur.cid()), uint64_t(cur.cinum()),
                   uint64_t(cur.uniq()));
      return nullptr;
    }
    // buf lives on this stack frame, so the text is copied to the heap. If strdup has no memory
    // the caller sees null, as for other failures.
    if (isRoot) return strdup(path);
    cur = mnt;
  }
  return nullptr;  // a mount loop
}

}  // namespace fs
}  // namespace quor
