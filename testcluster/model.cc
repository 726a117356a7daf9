/*
 * Keeps the state of a test cluster in memory: tables of file servers, containers, volumes and
 * snapshots, plus cluster facts and a blacklist. Methods that touch these tables take mu_ for
 * their whole run and hand out copies, so callers change an entry by reading it, editing the copy
 * and passing it back. Containers and volumes refer to each other by id, and containers refer to
 * file servers by index. Mounting and unmounting first change the name tree in names_, then record
 * the result in the volume's entry. Changes report 0 or an errno value.
 */
#include "testcluster/model.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quor {
namespace testcluster {

int Model::AddFileServer(uint32_t ip, uint16_t port, const std::string &hostname, const std::string &topology) {
  std::lock_guard<std::mutex> g(mu_);
  FileServerEntry f;
  // The index is the position in fileServers_ and is what containers store as replica or master,
  // so entries must not be reordered or erased. Index 2 gets serverId 0x5102.
  f.index = int(fileServers_.size());
  f.ip = ip;
  f.port = port;
  f.hostname = hostname;
  f.topology = topology;
  f.serverId = uint64_t(0x5100) + uint64_t(f.index);
  fileServers_.push_back(f);
  return f.index;
}

int Model::NumFileServers() const {
  std::lock_guard<std::mutex> g(mu_);
  return int(fileServers_.size());
}

bool Model::GetFileServer(int index, FileServerEntry *out) const {
  std::lock_guard<std::mutex> g(mu_);
  if (!ValidFsLocked(index)) return false;
  // A null `out` is allowed and turns the call into a test for existence.
  if (out) *out = fileServers_[size_t(index)];
  return true;
}

std::vector<FileServerEntry> Model::FileServers() const {
  std::lock_guard<std::mutex> g(mu_);
  return fileServers_;
}

int Model::SetFileServerAddress(int index, uint32_t ip, uint16_t port) {
  std::lock_guard<std::mutex> g(mu_);
  if (!ValidFsLocked(index)) return EINVAL;
  fileServers_[size_t(index)].ip = ip;
  fileServers_[size_t(index)].port = port;
  return 0;
}

int Model::SetFileServerUp(int index, bool up) {
  std::lock_guard<std::mutex> g(mu_);
  if (!ValidFsLocked(index)) return EINVAL;
  fileServers_[size_t(index)].up = up;
  // Going down changes only the flag. Containers keep the server as replica and master until
  // ReportFileServerFailure is called for them.
  if (!up) return 0;
  // A returning server rejoins the containers that had dropped it, at the end of the replica list.
  // It becomes master only where there is none: replicas {1}, failed {0}, master 1 turns into
  // replicas {1, 0}, still with master 1.
  for (auto &e : containers_) {
    auto &failed = e.failedReplicas;
    if (std::find(failed.begin(), failed.end(), index) == failed.end()) continue;
    failed.erase(std::remove(failed.begin(), failed.end(), index), failed.end());
    if (std::find(e.replicas.begin(), e.replicas.end(), index) == e.replicas.end()) e.replicas.push_back(index);
    if (e.master < 0) e.master = index;
  }
  return 0;
}

int Model::FindFileServer(uint32_t ip, uint16_t port) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const FileServerEntry &f : fileServers_)
    if (f.ip == ip && f.port == port) return f.index;
  return -1;
}

void Model::SetCldbAddresses(const std::vector<std::pair<uint32_t, uint16_t>> &addrs) {
  std::lock_guard<std::mutex> g(mu_);
  cldbs_ = addrs;
}

std::vector<std::pair<uint32_t, uint16_t>> Model::CldbAddresses() const {
  std::lock_guard<std::mutex> g(mu_);
  return cldbs_;
}

// ---- containers -------------------------------------------------------------------------

ContainerEntry *Model::FindContainerLocked(uint32_t cid) {
  // The pointer leads into containers_, so it holds only while mu_ is held and no container is
  // added or erased.
  for (ContainerEntry &c : containers_)
    if (c.cid == cid) return &c;
  return nullptr;
}

const ContainerEntry *Model::FindContainerLocked(uint32_t cid) const {
  for (const ContainerEntry &c : containers_)
    if (c.cid == cid) return &c;
  return nullptr;
}

int Model::AddContainer(const ContainerEntry &c) {
  std::lock_guard<std::mutex> g(mu_);
  // Container id 0 is refused with the same error as a duplicate.
  if (c.cid == 0 || FindContainerLocked(c.cid)) return EEXIST;
  for (int r : c.replicas)
    if (!ValidFsLocked(r)) return EINVAL;
  // A master of -1 means the container has none, so it skips the index check.
  if (c.master != -1 && !ValidFsLocked(c.master)) return EINVAL;
  containers_.push_back(c);
  // Keeps the counter beyond ids given by hand: adding container 40 when nextCid_ is 10 moves it
  // to 41.
  if (c.cid >= nextCid_) nextCid_ = c.cid + 1;
  return 0;
}

int Model::UpdateContainer(const ContainerEntry &c) {
  std::lock_guard<std::mutex> g(mu_);
  ContainerEntry *e = FindContainerLocked(c.cid);
  if (!e) return ENOENT;
  // Everything is checked before the entry is replaced, so a refused update leaves the old one
  // whole. The replacement covers all fields, failedReplicas included.
  for (int r : c.replicas)
    if (!ValidFsLocked(r)) return EINVAL;
  if (c.master != -1 && !ValidFsLocked(c.master)) return EINVAL;
  *e = c;
  return 0;
}

int Model::RemoveContainer(uint32_t cid) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(containers_.begin(), containers_.end(), [&](const ContainerEntry &c) { return c.cid == cid; });
  if (it == containers_.end()) return ENOENT;
  containers_.erase(it);
  return 0;
}

bool Model::GetContainer(uint32_t cid, ContainerEntry *out) const {
  std::lock_guard<std::mutex> g(mu_);
  const ContainerEntry *e = FindContainerLocked(cid);
  if (!e) return false;
  if (out) *out = *e;
  return true;
}

std::vector<ContainerEntry> Model::Containers() const {
  std::lock_guard<std::mutex> g(mu_);
  return containers_;
}

int Model::SetMaster(uint32_t cid, int fsIndex) {
  std::lock_guard<std::mutex> g(mu_);
  ContainerEntry *e = FindContainerLocked(cid);
  if (!e) return ENOENT;
  if (fsIndex != -1 && !ValidFsLocked(fsIndex)) return EINVAL;
  e->master = fsIndex;
  return 0;
}

int Model::SetReplicas(uint32_t cid, const std::vector<int> &replicas, int master) {
  std::lock_guard<std::mutex> g(mu_);
  ContainerEntry *e = FindContainerLocked(cid);
  if (!e) return ENOENT;
  for (int r : replicas)
    if (!ValidFsLocked(r)) return EINVAL;
  if (master != -1 && !ValidFsLocked(master)) return EINVAL;
  // The list of failed replicas is left as it was, so a server named there can still rejoin
  // through SetFileServerUp.
  e->replicas = replicas;
  e->master = master;
  return 0;
}

// Hands out an id without adding a container. The counter moves on at once, so a second call gives
// a different id even if the first was not used yet.
uint32_t Model::NewCid() {
  std::lock_guard<std::mutex> g(mu_);
  while (FindContainerLocked(nextCid_)) ++nextCid_;
  return nextCid_++;
}

// ---- volumes ----------------------------------------------------------------------------

int Model::AddVolume(const VolumeEntry &v) {
  std::lock_guard<std::mutex> g(mu_);
  for (const VolumeEntry &o : volumes_)
    if (o.name == v.name || o.id == v.id) return EEXIST;
  volumes_.push_back(v);
  if (v.id >= nextVolumeId_) nextVolumeId_ = v.id + 1;
  // A rootCid of 0 means the volume has no root container yet, and then there is no root to set in
  // the name tree.
  if (v.rootCid) names_.SetRoot(v.rootCid, v.rootMode, v.rootUid, v.rootGid);
  return 0;
}

int Model::UpdateVolume(const VolumeEntry &v) {
  std::lock_guard<std::mutex> g(mu_);
  for (VolumeEntry &o : volumes_) {
    if (o.id != v.id) continue;
    // A volume may keep its own name, so it is left out of the comparison; a name held by another
    // volume is refused before anything changes.
    for (const VolumeEntry &other : volumes_)
      if (&other != &o && other.name == v.name) return EEXIST;
    o = v;
    if (v.rootCid) names_.SetRoot(v.rootCid, v.rootMode, v.rootUid, v.rootGid);
    return 0;
  }
  return ENOENT;
}

int Model::RemoveVolume(const std::string &name) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(volumes_.begin(), volumes_.end(), [&](const VolumeEntry &v) { return v.name == name; });
  if (it == volumes_.end()) return ENOENT;
  // Only the volume's entry goes; its containers stay in containers_ until RemoveContainer.
  volumes_.erase(it);
  return 0;
}

bool Model::GetVolume(const std::string &name, VolumeEntry *out) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const VolumeEntry &v : volumes_) {
    if (v.name != name) continue;
    if (out) *out = v;
    return true;
  }
  return false;
}

bool Model::GetVolumeById(uint32_t id, VolumeEntry *out) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const VolumeEntry &v : volumes_) {
    if (v.id != id) continue;
    if (out) *out = v;
    return true;
  }
  return false;
}

std::vector<VolumeEntry> Model::Volumes() const {
  std::lock_guard<std::mutex> g(mu_);
  return volumes_;
}

// Creates a volume together with its name container under one lock, so no other thread sees one
// without the other. The checks come before ids are taken or entries added, so a refused call
// changes neither table. Both output pointers may be null.
int Model::CreateVolume(const std::string &name, const std::vector<int> &replicas, int master, uint32_t *volumeId,
                        uint32_t *rootCid) {
  std::lock_guard<std::mutex> g(mu_);
  for (const VolumeEntry &o : volumes_)
    if (o.name == name) return EEXIST;
  for (int r : replicas)
    if (!ValidFsLocked(r)) return EINVAL;
  if (master != -1 && !ValidFsLocked(master)) return EINVAL;
  while (FindContainerLocked(nextCid_)) ++nextCid_;
  ContainerEntry c;
  c.cid = nextCid_++;
  c.replicas = replicas;
  c.master = master;
  c.nameContainer = true;
  VolumeEntry v;
  bool idTaken = true;
  // Each step past a taken id needs a fresh scan, as the next id may be taken too. With ids 1 and
  // 2 in use and the counter at 1, the third pass finds 3 free.
  while (idTaken) {
    idTaken = false;
    for (const VolumeEntry &o : volumes_)
      if (o.id == nextVolumeId_) idTaken = true;
    if (idTaken) ++nextVolumeId_;
  }
  v.id = nextVolumeId_++;
  v.name = name;
  v.rootCid = c.cid;
  // The root volume sits at "/"; a volume named "data" gets "/data".
  v.mountDir = name == kRootVolumeName ? "/" : "/" + name;
  // The link back can be set only now that the volume id is known, and must be set before the
  // container is copied into the table.
  c.volumeId = v.id;
  containers_.push_back(c);
  volumes_.push_back(v);
  names_.SetRoot(v.rootCid, v.rootMode, v.rootUid, v.rootGid);
  if (volumeId) *volumeId = v.id;
  if (rootCid) *rootCid = c.cid;
  return 0;
}

// ---- snapshots and facts -------------------------------------------------------------------

int Model::AddSnapshot(const SnapshotEntry &s) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the id is compared here, and nextSnapshotId_ stays put; CreateSnapshot steps over ids
  // added this way.
  for (const SnapshotEntry &o : snapshots_)
    if (o.id == s.id) return EEXIST;
  snapshots_.push_back(s);
  return 0;
}

int Model::RemoveSnapshot(uint32_t id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(snapshots_.begin(), snapshots_.end(), [&](const SnapshotEntry &s) { return s.id == id; });
  if (it == snapshots_.end()) return ENOENT;
  snapshots_.erase(it);
  return 0;
}

bool Model::HasSnapshot(uint32_t id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const SnapshotEntry &s : snapshots_)
    if (s.id == id) return true;
  return false;
}

bool Model::FindSnapshot(uint32_t volumeId, const std::string &name, SnapshotEntry *out) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const SnapshotEntry &s : snapshots_) {
    if (s.volumeId != volumeId || s.name != name) continue;
    if (out) *out = s;
    return true;
  }
  return false;
}

int Model::CreateSnapshot(SnapshotEntry *s) {
  std::lock_guard<std::mutex> g(mu_);
  // Names must be unique within one volume; two volumes may each have a snapshot of the same name.
  for (const SnapshotEntry &o : snapshots_)
    if (o.volumeId == s->volumeId && o.name == s->name) return EEXIST;
  bool taken = true;
  while (taken) {
    taken = false;
    for (const SnapshotEntry &o : snapshots_)
      if (o.id == nextSnapshotId_) taken = true;
    if (taken) ++nextSnapshotId_;
  }
  // The id is written into the caller's entry first, so the stored copy carries it too.
  s->id = nextSnapshotId_++;
  snapshots_.push_back(*s);
  return 0;
}

// Takes no lock itself: GetVolume, GetContainer, GetVolumeById and UpdateVolume each lock mu_,
// which is not recursive, so holding it here would deadlock.
int Model::MountVolume(const std::string &volume, const Fid &parentFid, const std::string &name, uint32_t mode,
                       uint32_t uid, uint32_t gid, Node *mountPoint) {
  VolumeEntry v;
  if (!GetVolume(volume, &v)) return ENOENT;
  // A volume is busy only if its mount point is recorded. One marked as mounted with an empty
  // mountDirFid can still be mounted here.
  if (v.mounted && !(v.mountDirFid == Fid())) return EBUSY;
  Node parent;
  if (!names_.Get(parentFid.cid, parentFid.cinum, parentFid.uniq, &parent)) return ESTALE;
  Node m;
  // The name tree comes first, since its new node supplies the fid stored below; if it refuses,
  // the volume's entry is untouched.
  int err = names_.Mount(parent, name, v.rootCid, mode, uid, gid, &m);
  if (err != 0) return err;
  ContainerEntry pc;
  GetContainer(parent.cid, &pc);
  v.mounted = true;
  v.mountDirFid = Fid{m.cid, m.cinum, m.uniq};
  v.parentFid = parentFid;
  v.parentVolumeId = pc.volumeId;
  std::string parentPath;
  if (names_.PathOf(parent, &parentPath) == 0) {
    VolumeEntry pv;
    std::string prefix;
    // The parent path is relative to its own volume, so the parent volume's mount directory goes
    // in front. Parent volume at "/data", path "/a" and name "x" give "/data/a/x"; directly under
    // the root volume's "/" the result is "/x".
    if (GetVolumeById(pc.volumeId, &pv) && pv.name != kRootVolumeName) prefix = pv.mountDir;
    v.mountDir = prefix + (parentPath == "/" ? "" : parentPath) + "/" + name;
  }
  UpdateVolume(v);
  if (mountPoint) *mountPoint = m;
  return 0;
}

int Model::UnmountVolume(const Fid &parentFid, const std::string &name) {
  Node parent;
  if (!names_.Get(parentFid.cid, parentFid.cinum, parentFid.uniq, &parent)) return ESTALE;
  uint32_t rootCid = 0;
  int err = names_.Unmount(parent, name, &rootCid);
  if (err != 0) return err;
  // The name tree reports only the root container, so the volume is found by that id. Volumes()
  // returns a copy, which lets UpdateVolume lock mu_ and write the table during the loop.
  for (VolumeEntry v : Volumes()) {
    if (v.rootCid != rootCid) continue;
    v.mounted = false;
    v.mountDir.clear();
    v.mountDirFid = Fid();
    v.parentFid = Fid();
    v.parentVolumeId = 0;
    UpdateVolume(v);
  }
  return 0;
}

ClusterFacts Model::Facts() const {
  std::lock_guard<std::mutex> g(mu_);
  return facts_;
}

ClusterFacts Model::MeasuredFacts() const {
  ClusterFacts f = Facts();
  // Rounds up to whole megabytes, so a single stored byte counts as 1 and 1048577 bytes as 2.
  // Values other than kMeasured pass through unchanged.
  if (f.usedMB == ClusterFacts::kMeasured) f.usedMB = (data_.StoredBytes() + (1u << 20) - 1) >> 20;
  if (f.capacityMB == ClusterFacts::kMeasured) {
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    // Capacity is the host's physical memory: 262144 pages of 4096 bytes give 1024. It is 0 if the
    // system cannot tell.
    f.capacityMB = pages > 0 && pageSize > 0 ? (uint64_t(pages) * uint64_t(pageSize)) >> 20 : 0;
  }
  return f;
}

void Model::SetFacts(const ClusterFacts &f) {
  std::lock_guard<std::mutex> g(mu_);
  facts_ = f;
}

void Model::AddBlacklisted(uint32_t uid, uint64_t timeMs) {
  std::lock_guard<std::mutex> g(mu_);
  blacklist_.push_back({uid, timeMs});
}

std::vector<BlacklistEntry> Model::Blacklist() const {
  std::lock_guard<std::mutex> g(mu_);
  return blacklist_;
}

int Model::ReportFileServerFailure(uint32_t cid, int fsIndex, ContainerEntry *after) {
  std::lock_guard<std::mutex> g(mu_);
  ContainerEntry *e = FindContainerLocked(cid);
  if (!e) return ENOENT;
  bool listed = std::find(e->replicas.begin(), e->replicas.end(), fsIndex) != e->replicas.end();
  // A report counts only if the server is marked down. Otherwise the container stays as it is, and
  // the caller still gets 0 and the current entry.
  bool down = ValidFsLocked(fsIndex) && !fileServers_[size_t(fsIndex)].up;
  if (down && (listed || e->master == fsIndex)) {
    e->replicas.erase(std::remove(e->replicas.begin(), e->replicas.end(), fsIndex), e->replicas.end());
    // The server is noted once, so that SetFileServerUp can bring it back later.
    if (std::find(e->failedReplicas.begin(), e->failedReplicas.end(), fsIndex) == e->failedReplicas.end())
      e->failedReplicas.push_back(fsIndex);
    if (e->master == fsIndex) {
      e->master = -1;
      // The first replica that is up takes over, in list order. With replicas {0, 1, 2}, master 0
      // and servers 0 and 1 down, reporting 0 leaves {1, 2} with master 2. If none is up, master
      // stays -1 until a failed replica returns or one is set.
      for (int r : e->replicas) {
        if (fileServers_[size_t(r)].up) {
          e->master = r;
          break;
        }
      }
    }
  }
  if (after) *after = *e;
  return 0;
}

}  // namespace testcluster
}  // namespace quor
