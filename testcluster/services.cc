/*
 * Answers calls to the cluster directory by reading or changing the shared model and turning its
 * entries into protobuf replies. Handle records each call, rejects procedures it does not serve,
 * lets only the current master go on and then passes the raw bytes to one handler. The handlers
 * here parse them, ask the model, fill the reply and report failures in its status field instead
 * of rejecting the call. One mutex guards the role, the countdown after a promotion and the
 * secrets. The ownership rules for callers bound to a ticket and the file server's placement check
 * are here too.
 */
#include "testcluster/services.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace quor {
namespace testcluster {

namespace cldb = fs::cldb;

// Sets both outputs from the request first and corrects them afterwards for a bound caller. With
// ticket groups 100 and 200, asking for group 200 keeps it, while asking for 300 falls back to 100
// without an error. The fallback for an identity with no groups is gid 0.
void CallerIdentity::NewOwner(bool hasUid, uint32_t uid, bool hasGid, uint32_t gid, const fs::CredentialsMsg &claimed,
                              uint32_t *outUid, uint32_t *outGid) const {
  const fs::CredentialsMsg &c = ActingCreds(claimed);
  uint32_t firstGroup = c.gids_size() ? c.gids(0) : 0;
  *outUid = hasUid ? uid : c.uid();
  *outGid = hasGid ? gid : firstGroup;
  if (!BoundToTicket()) return;
  *outUid = c.uid();
  if (!MayChown(false, 0, true, *outGid)) *outGid = firstGroup;
}

// Only the parts flagged as set are checked, and both must pass. A bound caller whose ticket has
// no groups can set no gid.
bool CallerIdentity::MayChown(bool setUid, uint32_t uid, bool setGid, uint32_t gid) const {
  if (!BoundToTicket()) return true;
  if (setUid && uid != creds.uid()) return false;
  if (!setGid) return true;
  for (int i = 0; i < creds.gids_size(); ++i)
    if (creds.gids(i) == gid) return true;
  return false;
}

ServiceReply ServiceReply::Of(std::unique_ptr<google::protobuf::MessageLite> m) {
  ServiceReply r;
  r.kind = Message;
  r.msg = std::move(m);
  return r;
}

ServiceReply ServiceReply::StatusOnly(int status) {
  ServiceReply r;
  r.kind = Raw;
  r.raw.push_back(char(0x08));  // field 1, varint
  // An int32 goes as the varint of its 64-bit sign extension.
  uint64_t v = uint64_t(int64_t(status));
  // Seven bits go out at a time, lowest first, with the top bit set while more follow: 30 is the
  // byte 1e, 300 is ac 02, and a negative status takes ten bytes. The test comes last so that 0
  // still writes one byte.
  do {
    uint8_t b = uint8_t(v & 0x7f);
    v >>= 7;
    if (v) b |= 0x80;
    r.raw.push_back(char(b));
  } while (v);
  return r;
}

namespace {

// Protobuf parsing also fails when a required field is absent, so handlers answer that with EINVAL
// just like broken bytes.
template <typename Msg>
bool ParseRequest(Msg *m, const void *msg, uint32_t len) {
  return m->ParseFromArray(msg, int(len));
}

// Leaves the handler's pointer empty, so the status and all other fields must be set before this
// call.
template <typename Msg>
ServiceReply Answer(std::unique_ptr<Msg> m) {
  return ServiceReply::Of(std::unique_ptr<google::protobuf::MessageLite>(m.release()));
}

void FillServer(const FileServerEntry &f, fs::Server *s) {
  s->set_serverid(f.serverId);
  fs::IPAddress *a = s->add_ips();
  // The wire field is signed, so an address such as 0xc0a80001 goes out negative; FileServerFail
  // undoes this by casting the host back to uint32_t.
  a->set_host(int32_t(f.ip));
  a->set_port(int32_t(f.port));
  if (!f.hostname.empty()) {
    a->set_hostname(f.hostname);
    s->set_hostname(f.hostname);
  }
  if (!f.topology.empty()) s->set_topology(f.topology);
}

void FillFid(const Fid &f, fs::FidMsg *out) {
  out->set_cid(f.cid);
  out->set_cinum(f.cinum);
  out->set_uniq(f.uniq);
}

// Empty or zero optional values are left unset, so a reader sees an absent field. The two fids are
// written even when they are zero.
void FillVolumeProperties(const VolumeEntry &v, cldb::VolumeProperties *p) {
  p->set_volumename(v.name);
  p->set_volumeid(int32_t(v.id));
  p->set_rootcontainerid(int32_t(v.rootCid));
  p->set_mounted(v.mounted);
  if (!v.mountDir.empty()) p->set_mountdir(v.mountDir);
  FillFid(v.mountDirFid, p->mutable_mountdirfid());
  FillFid(v.parentFid, p->mutable_parentfid());
  if (v.parentVolumeId) p->set_parentvolumeid(int32_t(v.parentVolumeId));
  if (v.isMirror) p->set_ismirrorvol(true);
  p->set_rootdirperms(int32_t(v.rootMode));
  if (!v.topologyRestricted.empty()) p->mutable_topology()->set_topologyrestricted(v.topologyRestricted);
  if (v.mirrorSnapTimeMs) p->mutable_mirrorinfo()->set_datasrcsnapcreatetimemillis(v.mirrorSnapTimeMs);
}

}  // namespace

void FillContainerInfo(const Model &model, const ContainerEntry &c, cldb::ContainerInfo *out) {
  out->set_containerid(int32_t(c.cid));
  out->set_volumeid(int32_t(c.volumeId));
  if (c.snapshotId) out->set_snapshotid(int32_t(c.snapshotId));
  if (c.mirrorOf) out->set_mirrorcontainer(int32_t(c.mirrorOf));
  if (c.nameContainer) out->set_namecontainer(true);
  FileServerEntry f;
  // A negative master index means there is none, and the field then stays unset. Servers the model
  // cannot find are skipped, so the reply may list fewer replicas than the container has.
  if (c.master >= 0 && model.GetFileServer(c.master, &f)) FillServer(f, out->mutable_mserver());
  for (int r : c.replicas)
    if (model.GetFileServer(r, &f)) FillServer(f, out->add_aservers());
}

// ---- the cluster directory -------------------------------------------------------------

void CldbService::SetSecrets(const ClusterSecrets &s) {
  std::lock_guard<std::mutex> g(mu_);
  secrets_ = s;
}

void CldbService::SetMaster(int index) {
  std::lock_guard<std::mutex> g(mu_);
  master_ = index;
  // Drops what is left of an earlier promotion's countdown, so the new master serves at once.
  answer3Left_ = 0;
}

// With a count of 2, CLDB `index` answers ESRCH to two calls and serves the third. A negative
// count is taken as 0.
void CldbService::Promote(int index, int answer3Calls) {
  std::lock_guard<std::mutex> g(mu_);
  master_ = index;
  answer3Left_ = answer3Calls > 0 ? answer3Calls : 0;
}

int CldbService::Master() const {
  std::lock_guard<std::mutex> g(mu_);
  return master_;
}

ServiceReply CldbService::Handle(int index, uint32_t proc, const void *msg, uint32_t len, const CallerIdentity &who) {
  // Comes before the checks, so calls that end up rejected or answered with 30 are recorded too.
  Record(proc, msg, len);
  switch (proc) {
    case cldb::ContainerLookupProc:
    case cldb::ContainerRootLookupProc:
    case cldb::ContainerOnFileServerFailProc:
    case cldb::VolumePropertiesLookupProc:
    case cldb::SnapshotRemoveProc:
    case cldb::ClusterInfoProc:
      break;
    case cldb::GetServerKeyProc:
    case cldb::GetServerTicketProc: {
      std::lock_guard<std::mutex> g(mu_);
      // Tested before the role: on a cluster that is not secure, master or not, the call is
      // rejected and does not use up the promotion countdown.
      if (!secrets_.secure) return ServiceReply::Rejected();
      break;
    }
    default:
      return ServiceReply::Rejected();
  }
  {
    // This scope must end before the handlers run, because ServerKey locks mu_ again and
    // std::mutex is not recursive. A role change after the check does not stop a call already let
    // through.
    std::lock_guard<std::mutex> g(mu_);
    if (index != master_) return ServiceReply::StatusOnly(30);
    if (answer3Left_ > 0) {
      --answer3Left_;
      return ServiceReply::StatusOnly(ESRCH);
    }
  }
  switch (proc) {
    case cldb::ContainerLookupProc: return ContainerLookup(msg, len);
    case cldb::ContainerRootLookupProc: return ContainerRootLookup(msg, len);
    case cldb::ContainerOnFileServerFailProc: return FileServerFail(msg, len);
    case cldb::VolumePropertiesLookupProc: return VolumeProperties(msg, len);
    case cldb::SnapshotRemoveProc: return SnapshotRemove(msg, len);
    case cldb::ClusterInfoProc: return ClusterInfo(msg, len);
    case cldb::GetServerTicketProc: return ServerTicket(msg, len, who);
    // Only GetServerKeyProc gets here, as the first switch turned away the rest. A procedure added
    // there needs its own case here, or it would be answered as a key request.
    default: return ServerKey(msg, len, who);
  }
}

ServiceReply CldbService::ContainerLookup(const void *msg, uint32_t len) {
  cldb::ContainerLookupRequest req;
  auto resp = std::make_unique<cldb::ContainerLookupResponse>();
  if (!ParseRequest(&req, msg, len) || req.containerid_size() == 0) {
    resp->set_status(EINVAL);
    return Answer(std::move(resp));
  }
  int limit = req.maxcontainers() > 0 ? req.maxcontainers() : 0;
  // The limit counts containers found, not ids asked for: with a limit of 1, an unknown id
  // followed by a known one still yields the known one. Unknown ids are skipped silently, and a
  // limit of 0 or less finds nothing and so ends in ENOENT.
  for (int i = 0; i < req.containerid_size() && resp->containers_size() < limit; ++i) {
    ContainerEntry c;
    if (model_->GetContainer(uint32_t(req.containerid(i)), &c)) FillContainerInfo(*model_, c, resp->add_containers());
  }
  resp->set_status(resp->containers_size() > 0 ? 0 : ENOENT);
  return Answer(std::move(resp));
}

ServiceReply CldbService::ContainerRootLookup(const void *msg, uint32_t len) {
  cldb::ContainerRootLookupRequest req;
  auto resp = std::make_unique<cldb::ContainerRootLookupResponse>();
  if (!ParseRequest(&req, msg, len) || !req.has_rootpath()) {
    resp->set_status(EINVAL);
    return Answer(std::move(resp));
  }
  VolumeEntry v;
  ContainerEntry root;
  if (!model_->GetVolume(req.rootpath(), &v) || !model_->GetContainer(v.rootCid, &root)) {
    resp->set_status(ENOENT);
    return Answer(std::move(resp));
  }
  FillContainerInfo(*model_, root, resp->mutable_container());
  if (req.wantmirror()) {
    for (uint32_t cid : v.mirrorCids) {
      ContainerEntry m;
      if (!model_->GetContainer(cid, &m)) continue;
      FillContainerInfo(*model_, m, resp->add_mirrorcontainers());
      VolumeEntry mv;
      // Falls back to the asked-for volume's properties, so that each mirror container keeps a
      // properties entry at the same position in the other list.
      if (!model_->GetVolumeById(m.volumeId, &mv)) mv = v;
      FillVolumeProperties(mv, resp->add_mirrorvolprops());
    }
  }
  // A volume that is itself a mirror reports its own source cluster, which takes precedence over
  // the name sent in the request.
  if (v.isMirror) {
    resp->set_ismirror(true);
    if (!v.srcClusterName.empty()) resp->set_srcclustername(v.srcClusterName);
  } else if (req.wantmirror() && !req.srcclustername().empty() && resp->mirrorcontainers_size() > 0) {
    // Mirrors asked for on behalf of another cluster's namespace hold that
    // cluster's data.
    resp->set_ismirror(true);
    resp->set_srcclustername(req.srcclustername());
  }
  ClusterFacts facts = model_->Facts();
  if (req.needzkinfo()) resp->set_zkconnectstring(facts.zkConnectString);
  if (req.wantclienttopo()) resp->set_clienttopo(facts.clientTopology);
  if (req.wantcldbips()) {
    for (const auto &a : model_->CldbAddresses()) {
      // Each address gets an entry of its own with a single host, so every host keeps its own
      // port.
      fs::IPPort *p = resp->add_ipports();
      p->add_hosts(int32_t(a.first));
      p->set_port(int32_t(a.second));
    }
  }
  resp->set_status(0);
  return Answer(std::move(resp));
}

ServiceReply CldbService::FileServerFail(const void *msg, uint32_t len) {
  cldb::ContainerOnFileServerFailRequest req;
  auto resp = std::make_unique<cldb::ContainerOnFileServerFailResponse>();
  if (!ParseRequest(&req, msg, len) || !req.has_containerid() || !req.has_fileserver()) {
    resp->set_status(EINVAL);
    return Answer(std::move(resp));
  }
  uint32_t cid = uint32_t(req.containerid());
  int fsIndex = model_->FindFileServer(uint32_t(req.fileserver().host()), uint16_t(req.fileserver().port()));
  ContainerEntry after;
  // The model's error code becomes the status unchanged. On success the reply describes the
  // container as it is after the report, so the caller needs no second lookup.
  int err = model_->ReportFileServerFailure(cid, fsIndex, &after);
  if (err != 0) {
    resp->set_status(err);
    return Answer(std::move(resp));
  }
  FillContainerInfo(*model_, after, resp->mutable_container());
  resp->set_status(0);
  return Answer(std::move(resp));
}

ServiceReply CldbService::VolumeProperties(const void *msg, uint32_t len) {
  cldb::VolumePropertiesLookupRequest req;
  auto resp = std::make_unique<cldb::VolumePropertiesLookupResponse>();
  // Tests presence, not value: a missing id is EINVAL, while an id of 0 that was sent is looked up
  // like any other.
  if (!ParseRequest(&req, msg, len) || !req.has_volumeid()) {
    resp->set_status(EINVAL);
    return Answer(std::move(resp));
  }
  VolumeEntry v;
  if (!model_->GetVolumeById(uint32_t(req.volumeid()), &v)) {
    resp->set_status(ENOENT);
    return Answer(std::move(resp));
  }
  FillVolumeProperties(v, resp->mutable_volproperties());
  resp->set_status(0);
  return Answer(std::move(resp));
}

ServiceReply CldbService::SnapshotRemove(const void *msg, uint32_t len) {
  cldb::SnapshotRemoveRequest req;
  auto resp = std::make_unique<cldb::SnapshotRemoveResponse>();
  if (!ParseRequest(&req, msg, len) || (!req.has_snapshotid() && req.snapshotids_size() == 0)) {
    resp->set_status(EINVAL);
    return Answer(std::move(resp));
  }
  std::vector<uint32_t> ids;
  if (req.has_snapshotid()) ids.push_back(uint32_t(req.snapshotid()));
  for (int i = 0; i < req.snapshotids_size(); ++i) ids.push_back(uint32_t(req.snapshotids(i)));
  int status = 0;
  // One failure does not stop the loop; the remaining ids are still tried, and any failure code
  // turns into ENOENT. An id given in both fields is tried twice.
  for (uint32_t id : ids)
    if (model_->RemoveSnapshot(id) != 0) status = ENOENT;
  resp->set_status(status);
  return Answer(std::move(resp));
}

ServiceReply CldbService::ClusterInfo(const void *msg, uint32_t len) {
  cldb::ClusterInfoRequest req;
  auto resp = std::make_unique<cldb::ClusterInfoResponse>();
  if (!ParseRequest(&req, msg, len)) {
    resp->set_status(EINVAL);
    return Answer(std::move(resp));
  }
  ClusterFacts facts = model_->MeasuredFacts();
  uint32_t live = 0, dead = 0;
  for (const FileServerEntry &f : model_->FileServers()) (f.up ? live : dead)++;
  resp->set_status(0);
  resp->set_clustercapacitysizemb(facts.capacityMB);
  resp->set_clusteroccupiedsizemb(facts.usedMB);
  // Usage above capacity is reported as 0 free: 100 against 120 gives 0, not a negative or wrapped
  // difference.
  resp->set_clusterfreesizemb(facts.capacityMB > facts.usedMB ? facts.capacityMB - facts.usedMB : 0);
  resp->set_clusternumlivefileservers(live);
  resp->set_clusternumdeadfileservers(dead);
  // This is the number given at construction, not a count of servers found running.
  resp->set_clusternumlivecldbservers(uint32_t(numCldbs_));
  resp->set_zkconnectstring(facts.zkConnectString);
  resp->set_buildversion(facts.buildVersion);
  std::string list;
  for (const auto &a : model_->CldbAddresses()) {
    if (!list.empty()) list += ",";
    uint32_t ip = a.first;
    list += std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 8) & 0xff) +
            "." + std::to_string(ip & 0xff) + ":" + std::to_string(a.second);
  }
  resp->set_cldblist(list);
  return Answer(std::move(resp));
}

ServiceReply CldbService::ServerKey(const void *msg, uint32_t len, const CallerIdentity &who) {
  cldb::GetServerKeyRequest req;
  auto resp = std::make_unique<cldb::GetServerKeyResponse>();
  if (!ParseRequest(&req, msg, len)) {
    resp->set_status(EINVAL);
    return Answer(std::move(resp));
  }
  // A copy taken under the lock lets the check and the reply use the same secrets even if
  // SetSecrets runs meanwhile, and keeps mu_ free during the blacklist query.
  ClusterSecrets s;
  {
    std::lock_guard<std::mutex> g(mu_);
    s = secrets_;
  }
  // Only a caller that authenticated with the cluster's server ticket gets the
  // key; the credentials inside the request prove nothing.
  if (!who.authenticated || s.serverTicketUserKey.empty() || who.ticketUserKey != s.serverTicketUserKey) {
    // An unset ticket key refuses every caller; without that test, a caller whose own key is empty
    // would match it.
    resp->set_status(EPERM);
    return Answer(std::move(resp));
  }
  resp->set_status(0);
  *resp->mutable_serverkey() = s.serverKey;
  if (req.sendblacklistinfo()) {
    for (const BlacklistEntry &b : model_->Blacklist()) {
      cldb::BlacklistedAeMsg *m = resp->add_blacklistedaes();
      m->set_id(b.uid);
      m->set_blacklisttime(b.timeMs);
    }
  }
  return Answer(std::move(resp));
}

// ---- the file server -------------------------------------------------------------------

FileServerService::FileServerService(Model *model) : model_(model), bootTime_(uint32_t(time(nullptr))) {}

// Goes by the replica list alone, so being named master is not enough. A container the model does
// not know is held by no server.
bool FileServerService::Holds(int index, uint32_t cid) const {
  ContainerEntry c;
  if (!model_->GetContainer(cid, &c)) return false;
  return std::find(c.replicas.begin(), c.replicas.end(), index) != c.replicas.end();
}

}  // namespace testcluster
}  // namespace quor
