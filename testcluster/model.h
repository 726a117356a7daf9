// The test cluster's data: its file servers, volumes (the root volume first),
// containers with their master and replicas, snapshots, the file servers'
// namespace (namespace.h) and a few cluster-wide facts. Plain records behind one mutex; it knows nothing of the wire, so the
// servers read it and tests change it directly.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testcluster/filestore.h"
#include "testcluster/namespace.h"

namespace quor {
namespace testcluster {

constexpr const char *kRootVolumeName = "quor.cluster.root";
// A volume's root directory inside its root container.
constexpr uint32_t kRootCinum = 16;
constexpr uint32_t kRootUniq = 2;


struct FileServerEntry {
  int index = 0;
  uint32_t ip = 0;  // IPv4, host order
  uint16_t port = 0;
  std::string hostname;
  std::string topology;
  uint64_t serverId = 0;
  // False while the server is stopped: the directory moves containers off a
  // server reported failed only when it is really down.
  bool up = true;
};

struct ContainerEntry {
  uint32_t cid = 0;
  uint32_t volumeId = 0;
  std::vector<int> replicas;  // file-server indices, in the order lookups list them
  int master = -1;            // a file-server index, -1 none
  uint32_t snapshotId = 0;    // non-zero: a snapshot container
  uint32_t mirrorOf = 0;      // non-zero: a mirror container
  bool nameContainer = false;
  uint64_t nblocks = 0;       // non-zero: the block count a stat reports, else the namespace's
  // Replicas taken out by failure reports while their server was down; a
  // server that comes back reports its containers and is listed again.
  std::vector<int> failedReplicas;
};

struct VolumeEntry {
  uint32_t id = 0;
  std::string name;
  uint32_t rootCid = 0;
  bool mounted = true;
  std::string mountDir;
  Fid mountDirFid;  // the directory the volume is mounted on
  Fid parentFid;
  uint32_t parentVolumeId = 0;
  bool isMirror = false;
  std::string srcClusterName;
  std::vector<uint32_t> mirrorCids;  // offered to a lookup that asks for a mirror
  // As a mirror offered to a lookup: where its data is, and the creation
  // time of the source snapshot it holds (0: not known).
  std::string topologyRestricted;
  uint64_t mirrorSnapTimeMs = 0;
  // Attributes of the root directory.
  uint32_t rootMode = 0755;
  uint32_t rootUid = 0;
  uint32_t rootGid = 0;
};

struct SnapshotEntry {
  uint32_t id = 0;
  std::string name;
  uint32_t volumeId = 0;
  uint32_t rootCid = 0;
  uint64_t verifier = 0;     // what the creator sent; 0 none
  bool inProgress = false;   // a creation that has not finished
  bool mirror = false;
};

struct BlacklistEntry {
  uint32_t uid = 0;
  uint64_t timeMs = 0;
};

struct ClusterFacts {
  std::string zkConnectString = "127.0.0.1:5181";
  std::string clientTopology = "/default-rack/client";
  // kMeasured: the machine's memory (capacity) and the file bytes the
  // cluster holds (used), rounded up to whole MiB, as of each question.
  static constexpr uint64_t kMeasured = ~uint64_t(0);
  uint64_t capacityMB = kMeasured;
  uint64_t usedMB = kMeasured;
  std::string buildVersion = "testcluster";
  uint32_t kvScanBatch = 1024;  // entries a key-value scan reply holds at most
  // A full key-value scan reply (more entries follow) carries status 28
  // (ENOSPC) as well as its entries, as file servers may answer.
  bool kvScanFullIsNoSpace = false;
  // A rename reply carries the destination directory's attributes when
  // asked for them (false: only the source directory's, as servers may).
  bool renameSendsDstParentAttr = true;
};

// Ownership: plain values; every accessor hands out copies, except names(),
// which lives as long as the model. Threading: every member is safe from any
// thread (one internal mutex; the namespace's own lock is taken after it and
// is the innermost). Failure:
// int results are 0, ENOENT (2) for an unknown entry, EEXIST (17) for a
// duplicate id or name, EINVAL (22) for a file-server index out of range.
class Model {
 public:
  static constexpr uint32_t kFirstCid = 2049;

  Model() = default;
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;

  // ---- file servers ----
  int AddFileServer(uint32_t ip, uint16_t port, const std::string &hostname, const std::string &topology);
  int NumFileServers() const;
  bool GetFileServer(int index, FileServerEntry *out) const;
  std::vector<FileServerEntry> FileServers() const;
  int SetFileServerAddress(int index, uint32_t ip, uint16_t port);
  // A server that comes up again is listed again for the containers that
  // failure reports took it out of (master of those that have none).
  int SetFileServerUp(int index, bool up);
  // The index of the file server at ip:port, or -1.
  int FindFileServer(uint32_t ip, uint16_t port) const;

  // ---- cluster directory servers (their addresses, for the lookup that asks) ----
  void SetCldbAddresses(const std::vector<std::pair<uint32_t, uint16_t>> &addrs);
  std::vector<std::pair<uint32_t, uint16_t>> CldbAddresses() const;

  // ---- containers ----
  int AddContainer(const ContainerEntry &c);
  int UpdateContainer(const ContainerEntry &c);
  int RemoveContainer(uint32_t cid);
  bool GetContainer(uint32_t cid, ContainerEntry *out) const;
  std::vector<ContainerEntry> Containers() const;
  int SetMaster(uint32_t cid, int fsIndex);  // -1 clears the master
  int SetReplicas(uint32_t cid, const std::vector<int> &replicas, int master);
  // A container id not used yet.
  uint32_t NewCid();

  // ---- volumes ----
  int AddVolume(const VolumeEntry &v);
  int UpdateVolume(const VolumeEntry &v);
  int RemoveVolume(const std::string &name);
  bool GetVolume(const std::string &name, VolumeEntry *out) const;
  bool GetVolumeById(uint32_t id, VolumeEntry *out) const;
  // In the order they were added: the root volume first.
  std::vector<VolumeEntry> Volumes() const;
  // Makes a volume with a new id and a new root container on `replicas`
  // (`master` among them, or -1); `volumeId` gets the id when not null.
  int CreateVolume(const std::string &name, const std::vector<int> &replicas, int master, uint32_t *volumeId,
                   uint32_t *rootCid);

  // ---- snapshots ----
  int AddSnapshot(const SnapshotEntry &s);
  int RemoveSnapshot(uint32_t id);
  bool HasSnapshot(uint32_t id) const;
  bool FindSnapshot(uint32_t volumeId, const std::string &name, SnapshotEntry *out) const;
  // Adds `s` with a new id (written back into `s`); EEXIST for a name the volume has.
  int CreateSnapshot(SnapshotEntry *s);

  // ---- the file servers' namespace (volume roots follow the volumes) ----
  Namespace &names() { return names_; }
  const Namespace &names() const { return names_; }
  // The bytes of the files (its own lock, a leaf).
  FileStore &data() { return data_; }
  const FileStore &data() const { return data_; }
  // Mounts volume `volume` as the entry `name` of directory `parent` and
  // records the mount in the volume; `mountPoint` (may be null) gets the
  // entry's inode. ENOENT unknown volume, EBUSY a volume mounted elsewhere,
  // or the namespace's error.
  int MountVolume(const std::string &volume, const Fid &parent, const std::string &name, uint32_t mode,
                  uint32_t uid, uint32_t gid, Node *mountPoint);
  // Removes the mount point `name` of `parent` and marks its volume unmounted.
  int UnmountVolume(const Fid &parent, const std::string &name);

  // ---- cluster-wide facts ----
  // As set (kMeasured stays kMeasured), cheap.
  ClusterFacts Facts() const;
  // With kMeasured figures filled in (walks the stored data).
  ClusterFacts MeasuredFacts() const;
  void SetFacts(const ClusterFacts &f);
  void AddBlacklisted(uint32_t uid, uint64_t timeMs);
  std::vector<BlacklistEntry> Blacklist() const;

  // What the directory does when file server `fsIndex` is reported failed
  // for container `cid`: a server that is still up keeps everything; a down
  // one leaves the replicas, and when it was the master the first remaining
  // replica that is up becomes master (else none). ENOENT for an unknown
  // container; `after` (may be null) receives the container as it now is.
  int ReportFileServerFailure(uint32_t cid, int fsIndex, ContainerEntry *after);

 private:
  ContainerEntry *FindContainerLocked(uint32_t cid);
  const ContainerEntry *FindContainerLocked(uint32_t cid) const;
  bool ValidFsLocked(int index) const { return index >= 0 && size_t(index) < fileServers_.size(); }

  mutable std::mutex mu_;
  std::vector<FileServerEntry> fileServers_;
  std::vector<std::pair<uint32_t, uint16_t>> cldbs_;
  std::vector<ContainerEntry> containers_;
  std::vector<VolumeEntry> volumes_;
  std::vector<SnapshotEntry> snapshots_;
  std::vector<BlacklistEntry> blacklist_;
  ClusterFacts facts_;
  Namespace names_;  // its own lock, taken after mu_
  FileStore data_;   // its own lock, a leaf
  uint32_t nextSnapshotId_ = 256;
  uint32_t nextCid_ = kFirstCid;
  uint32_t nextVolumeId_ = 1;
};

}  // namespace testcluster
}  // namespace quor
