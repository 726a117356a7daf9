/*
 * Builds a small cluster inside the calling process and gives tests the handles to inspect and
 * disturb it. The constructor fills the in-memory model with volumes and servers that have no
 * ports yet. Start then makes the keys and tickets, brings up the RPC layer, opens the ports,
 * copies them into the model, writes the client files and probes each server. Most other members
 * forward to the shared ClusterCore or walk its model by path. Members that need live servers or
 * secrets test started_ and secrets_ first, so the order is construct, Start, use, destroy.
 */
#include "testcluster/testcluster.h"

// The message headers (through wire.h) come before the RPC layer's: its
// function Server() would hide the message class of that name.
#include "testcluster/wire.h"

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fs/common/clock.h"
#include "fs/common/secretwipe.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "testcluster/homefiles.h"

namespace quor {
namespace testcluster {

// Allocated by Start in secure mode and absent otherwise, so a null secrets_ is how
// WriteTicketFile and BlacklistUser recognise a plain cluster. The keys have to stay here after
// Start because later ticket files are sealed with serverKey and coded with keyFileKey.
struct TestCluster::Secrets {
  uint8_t keyFileKey[32] = {};
  fs::Key cldbKey;
  fs::Key serverKey;
  fs::TicketAndKey serverTicket;  // sealed with the CLDB key
  fs::TicketAndKey userTicket;    // sealed with the server key

  ~Secrets() { memset(keyFileKey, 0, sizeof keyFileKey); }
};

namespace {

// 14 days is 1209600 seconds, added to the wall clock in seconds when Start makes the ticket.
constexpr uint64_t kUserTicketSeconds = 14 * 24 * 3600;
constexpr uint64_t kServerTicketSeconds = 365 * 24 * 3600;

// A nonzero return would end the nftw walk, so an entry that cannot be removed yields 0 as well
// and the remaining entries still get their turn.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path) == 0 ? 0 : 0; }

// FTW_DEPTH visits a directory after its contents, which remove needs because it fails on a
// directory that is not empty. FTW_PHYS keeps the walk from following symbolic links, so a link is
// removed but its target stays. The walk holds at most 16 descriptors open.
void RemoveTree(const std::string &dir) { nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string HostPort(uint32_t ip, uint16_t port) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, unsigned(port));
  return buf;
}

// A TCP connect (bounded) to ip:port: the server's port takes connections.
int Probe(uint32_t ip, uint16_t port) {
  // Non-blocking, so that connect returns at once and the wait can be limited by poll instead of
  // the system's own connect timeout.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return errno;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  int err = 0;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p = {fd, POLLOUT, 0};
      // Waits up to 10 seconds for the connect to finish; anything but one ready descriptor counts
      // as a timeout.
      if (poll(&p, 1, 10000) != 1) {
        err = ETIMEDOUT;
      } else {
        // A socket turns writable when a connect fails as well as when it succeeds, so the outcome
        // comes from SO_ERROR. It replaces the EINPROGRESS in err, with 0 on success.
        socklen_t l = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
      }
    }
  }
  close(fd);
  return err;
}

}  // namespace

// A constructor has no error to return, so negative counts become 0 here and Start later answers
// EINVAL from the untouched opts_. The model is usable before Start, which lets tests add entries
// before any server runs.
TestCluster::TestCluster(ClusterOptions opts) : opts_(std::move(opts)) {
  int cldbs = opts_.cldbs < 0 ? 0 : opts_.cldbs;
  int fss = opts_.fileservers < 0 ? 0 : opts_.fileservers;
  core_ = std::make_shared<ClusterCore>(cldbs, fss);
  Model &m = core_->model;
  // Port 0 and the default address are placeholders. Start overwrites them by index once the ports
  // are bound, so the order of these entries has to match the file server indexes.
  for (int i = 0; i < fss; ++i)
    m.AddFileServer(advertisedIp_, 0, "localhost", "/default-rack/fs" + std::to_string(i));
  std::vector<int> replicas;
  for (int i = 0; i < fss && i < 3; ++i) replicas.push_back(i);
  uint32_t volId = 0, rootCid = 0;
  m.CreateVolume(kRootVolumeName, replicas, fss > 0 ? 0 : -1, &volId, &rootCid);
  // GetVolume fills a local entry; the changes below reach the model through UpdateVolume.
  VolumeEntry root;
  m.GetVolume(kRootVolumeName, &root);
  root.mountDirFid = Fid{rootCid, kRootCinum, kRootUniq};
  // The root volume is mounted nowhere, so its parent is its own root directory.
  root.parentFid = root.mountDirFid;
  root.rootUid = uint32_t(getuid());
  root.rootGid = uint32_t(getgid());
  m.UpdateVolume(root);
  // Has to follow UpdateVolume, because the second volume is mounted in the directory that
  // root.mountDirFid names.
  if (fss > 0) AddSecondVolume(fss);
}

// Needs at least one file server: replicas.front() has no meaning on an empty list, and the
// constructor calls this for fss > 0.
void TestCluster::AddSecondVolume(int fss) {
  Model &m = core_->model;
  std::vector<int> replicas;
  // Counts down from the last server: 5 servers give replicas 4, 3, 2 with master 4, and 2 servers
  // give 1, 0. With several servers the master thus differs from the root volume's, which is
  // server 0.
  for (int i = fss - 1; i >= 0 && i >= fss - 3; --i) replicas.push_back(i);
  uint32_t volId = 0, rootCid = 0;
  if (m.CreateVolume(kSecondVolume, replicas, replicas.front(), &volId, &rootCid) != 0) return;
  VolumeEntry v;
  m.GetVolume(kSecondVolume, &v);
  v.rootUid = uint32_t(getuid());
  v.rootGid = uint32_t(getgid());
  m.UpdateVolume(v);
  VolumeEntry root;
  m.GetVolume(kRootVolumeName, &root);
  m.MountVolume(kSecondVolume, root.mountDirFid, "vol2", 0755, v.rootUid, v.rootGid, nullptr);
  // A second container for the same volume, on the same servers as its root container. It has to
  // be in the model before a directory is placed in it.
  ContainerEntry data;
  data.cid = m.NewCid();
  data.volumeId = volId;
  data.replicas = replicas;
  data.master = replicas.front();
  m.AddContainer(data);
  Node volRoot;
  m.names().Get(rootCid, kRootCinum, kRootUniq, &volRoot);
  NewNode edge;
  edge.type = NodeType::Directory;
  edge.mode = 0755;
  edge.uid = v.rootUid;
  edge.gid = v.rootGid;
  // Naming another container than the parent's is what places "edge" across a container boundary;
  // the name itself is still entered in the volume's root directory.
  edge.cid = data.cid;
  m.names().Create(volRoot, "edge", edge, nullptr);
}

// The servers stop before the directory goes. A home given in the options has ownsHome_ false and
// is left in place.
TestCluster::~TestCluster() {
  core_->Shutdown();
  if (ownsHome_ && !home_.empty()) RemoveTree(home_);
}

// Brings up the process-wide RPC layer in the mode this cluster wants, or answers EBUSY when the
// process is already committed to the other one. The mode is checked before Initialize because the
// layer and the security object are shared by all clusters of the process.
int TestCluster::StartLayer() {
  fs::Security *sec = fs::Security::GetSecurityInstance();
  bool layerRuns = fs::RpcThr::IsInitialized();
  fs::QuorClusterOptions *options = sec->GetClusterOptions();
  if (!opts_.secure) {
    // Two signs of the secure mode: a layer already running securely, or parsed options that name
    // this cluster as secure even though the layer has not started.
    if ((layerRuns && fs::partOfSecureCluster) ||
        (options->IsParsingDone() && options->IsSecurityEnabled(kClusterName)))
      return EBUSY;
    int r = fs::RpcThr::Initialize(0, nullptr, 0);
    return r > 0 ? 0 : -r;
  }
  if (layerRuns && !fs::partOfSecureCluster) return EBUSY;
  // As the cluster line "testcluster secure=true ..." would: the process's
  // bindings to the cluster and the connections it accepts are secure.
  if (!(options->IsParsingDone() && options->IsSecurityEnabled(kClusterName))) {
    // Skipped when an earlier secure cluster of this process has already set the option and closed
    // the parsing.
    if (sec->SetClusterOption(kClusterName, "secure", "true") != 0) return EBUSY;
    sec->SetParsingDone();
  }
  if (!options->IsSecurityEnabled(kClusterName)) return EBUSY;
  // The servers of this process open tickets with these keys.
  int err = sec->SetKey(fs::CldbKey, &secrets_->cldbKey);
  // Both keys are installed before Initialize: the CLDB key opens the server ticket, the server
  // key opens user tickets.
  if (err == 0) err = sec->SetKey(fs::ServerKey, &secrets_->serverKey);
  if (err != 0) return err;
  int r = fs::RpcThr::Initialize(0, kClusterName, 0);
  if (r <= 0) return -r;
  // Initialize can succeed and yet leave the process in plain mode, so the result is checked
  // against the flag.
  return fs::partOfSecureCluster ? 0 : EBUSY;
}

// Runs after Start has put the bound ports into the model, since the cluster line lists the CLDB
// addresses found there. Each step is skipped once err is set, so the first error is the one
// returned.
int TestCluster::WriteFiles() {
  int err = MakeDirs(home_ + "/conf", 0755);
  if (err == 0) err = MakeDirs(home_ + "/hadoop/hadoop-0.20.2/conf", 0755);
  if (err != 0) return err;
  std::vector<std::pair<uint32_t, uint16_t>> cldbs = core_->model.CldbAddresses();
  if (opts_.secure) {
    // Secrets go only into a directory of our own that nobody else can change.
    err = CheckPrivateDir(home_ + "/conf");
    if (err != 0) return err;
    // The key-file key first: every other secret file is coded with it.
    err = ReplaceFile(KeyFileKeyPath(), KeyFileKeyText(secrets_->keyFileKey), 0600);
    std::string text;
    if (err == 0) err = EncodeForKeyFile(secrets_->keyFileKey, secrets_->serverTicket.SerializeAsString(), &text);
    // A ticket file is one line: the cluster name, a space, the encoded ticket and a newline.
    if (err == 0) err = ReplaceFile(ServerTicketPath(), std::string(kClusterName) + " " + text + "\n", 0600);
    if (err == 0) err = EncodeForKeyFile(secrets_->keyFileKey, secrets_->userTicket.SerializeAsString(), &text);
    if (err == 0) err = ReplaceFile(UserTicketPath(), std::string(kClusterName) + " " + text + "\n", 0600);
    if (err != 0) return err;
  } else if (CheckPrivateDir(home_ + "/conf") == 0) {
    // A plain cluster leaves no secrets of an earlier secure one behind.
    unlink(ServerTicketPath().c_str());
    // Results of unlink are ignored, as a home that never held a secure cluster has no such files.
    unlink(UserTicketPath().c_str());
    unlink(KeyFileKeyPath().c_str());
  }
  err = ReplaceFile(ClusterConfPath(), ClusterConfLine(kClusterName, opts_.secure, cldbs), 0644);
  if (err == 0) err = ReplaceFile(CoreSitePath(), CoreSiteXml(), 0644);
  return err;
}

// The order matters: keys before the RPC layer, the layer before the ports, the ports before the
// model's addresses, and those before the files. started_ is set last, so after a failure the
// guarded members still answer as if nothing had started.
int TestCluster::Start() {
  if (started_) return EALREADY;
  if (opts_.cldbs < 1 || opts_.cldbs > 12 || opts_.fileservers < 0 || opts_.fileservers > 64) return EINVAL;
  in_addr bind = {};
  if (inet_pton(AF_INET, opts_.bindAddress.c_str(), &bind) != 1) return EINVAL;
  uint32_t bindIp = ntohl(bind.s_addr);
  advertisedIp_ = bindIp == 0 ? 0x7f000001 : bindIp;

  // After a failed Start home_ is already set, so a further call goes on with the same directory
  // instead of making another.
  if (home_.empty()) {
    if (!opts_.home.empty()) {
      home_ = opts_.home;
    } else {
      const char *tmp = getenv("TMPDIR");
      std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quor-testcluster-XXXXXX";
      // mkdtemp writes the final name over the X characters, so it needs a writable,
      // null-terminated copy of the template.
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      if (!mkdtemp(buf.data())) return errno;
      home_ = buf.data();
      ownsHome_ = true;
    }
  }
  int err = MakeDirs(home_, 0700);
  if (err != 0) return err;

  if (opts_.secure) {
    secrets_ = std::make_unique<Secrets>();
    fs::Security::GenerateRandomBlock(secrets_->keyFileKey, 32);
    fs::Security::GenerateRandomKey(&secrets_->cldbKey);
    fs::Security::GenerateRandomKey(&secrets_->serverKey);
    UserIdentity user = CallingUser();
    // The clock counts microseconds; ticket expiry is in seconds.
    uint64_t now = fs::Clock::Get().WallUs() / 1000000;
    err = MakeTicket(fs::CldbKey, secrets_->cldbKey, user, now + kServerTicketSeconds, &secrets_->serverTicket);
    if (err == 0) err = MakeTicket(fs::ServerKey, secrets_->serverKey, user, now + kUserTicketSeconds,
                                   &secrets_->userTicket);
    if (err != 0) return err;
  }
  err = StartLayer();
  if (err != 0) return err;

  Model &m = core_->model;
  // PresetPort has no effect once the core is open, so it comes before Open.
  if (opts_.fileServerPort != 0 && opts_.fileservers > 0)
    core_->PresetPort({ServerRef::FileServer, 0}, opts_.fileServerPort);
  err = core_->Open(core_, opts_.bindAddress);
  if (err != 0) return err;
  // Ports picked by Open can be read back only now; these calls replace the constructor's
  // placeholders.
  std::vector<std::pair<uint32_t, uint16_t>> cldbs;
  for (int i = 0; i < opts_.cldbs; ++i) cldbs.push_back({advertisedIp_, core_->Port({ServerRef::Cldb, i})});
  m.SetCldbAddresses(cldbs);
  for (int i = 0; i < opts_.fileservers; ++i)
    m.SetFileServerAddress(i, advertisedIp_, core_->Port({ServerRef::FileServer, i}));
  if (opts_.secure) {
    ClusterSecrets s;
    s.secure = true;
    s.serverKey = secrets_->serverKey;
    // The user key carried inside the server ticket, not one of the two sealing keys.
    s.serverTicketUserKey = secrets_->serverTicket.userkey().key();
    core_->cldb.SetSecrets(s);
    core_->fileData.SetSecure(true);
    core_->tables.SetSecure(true);
  }
  err = WriteFiles();
  // The first pass probes the cluster directories, the second the file servers. A failed
  // WriteFiles or probe ends both loops and leaves its error in err.
  for (int k = 0; err == 0 && k < 2; ++k) {
    ServerRef::Kind kind = k == 0 ? ServerRef::Cldb : ServerRef::FileServer;
    for (int i = 0; err == 0 && i < core_->NumServers(kind); ++i) err = Probe(advertisedIp_, core_->Port({kind, i}));
  }
  // The core cannot be opened a second time, so another try needs a new TestCluster.
  if (err != 0) {
    core_->Shutdown();
    return err;
  }
  // The RPC thread takes work: the servers answer from here on.
  RunOnRpcThread([] {});
  started_ = true;
  return 0;
}

std::string TestCluster::ClusterConfPath() const { return HomeLayout::ClusterConf(home_); }
std::string TestCluster::CoreSitePath() const { return HomeLayout::CoreSite(home_); }
std::string TestCluster::KeyFileKeyPath() const { return HomeLayout::KeyFileKey(home_); }
std::string TestCluster::ServerTicketPath() const { return HomeLayout::ServerTicket(home_); }
std::string TestCluster::UserTicketPath() const { return HomeLayout::UserTicket(home_); }

std::vector<std::string> TestCluster::CldbHostPorts() const {
  std::vector<std::string> out;
  for (const auto &a : core_->model.CldbAddresses()) out.push_back(HostPort(a.first, a.second));
  return out;
}

std::vector<uint64_t> TestCluster::CldbAddresses() const {
  std::vector<uint64_t> out;
  for (const auto &a : core_->model.CldbAddresses()) out.push_back(uint64_t(a.first) << 32 | a.second);
  return out;
}

uint16_t TestCluster::Port(ServerRef s) const { return started_ ? core_->Port(s) : 0; }
void TestCluster::StopServer(ServerRef s) { core_->Stop(s); }
int TestCluster::RestartServer(ServerRef s) { return started_ ? core_->Restart(s) : EINVAL; }
bool TestCluster::Running(ServerRef s) const { return started_ && core_->Running(s); }
AcceptCounts TestCluster::Accepts() const { return started_ ? core_->Accepts() : AcceptCounts(); }
void TestCluster::SetMasterCldb(int index) { core_->cldb.SetMaster(index); }
void TestCluster::PromoteCldb(int index, int answer3Calls) { core_->cldb.Promote(index, answer3Calls); }
int TestCluster::MasterCldb() const { return core_->cldb.Master(); }

std::vector<std::string> TestCluster::CldbRequests(uint32_t proc) const {
  return core_ ? core_->cldb.Requests(proc) : std::vector<std::string>();
}
void TestCluster::ClearCldbRequests() {
  if (core_) core_->cldb.ClearRequests();
}
Model &TestCluster::model() { return core_->model; }
Faults &TestCluster::faults() { return core_->faults; }
TableService &TestCluster::tables() { return core_->tables; }

// ---- file data --------------------------------------------------------------------------

int TestCluster::ResolvePath(const std::string &path, Fid *fid) const {
  VolumeEntry root;
  if (!core_->model.GetVolume(kRootVolumeName, &root)) return ENOENT;
  Node n;
  if (!core_->model.names().Get(root.mountDirFid.cid, root.mountDirFid.cinum, root.mountDirFid.uniq, &n))
    return ENOENT;
  // Empty parts are skipped, so leading, doubled and trailing slashes do not matter and "" or "/"
  // gives the root. For "/vol2/edge" the slash at 0 yields nothing, then i=1, j=5 gives "vol2" and
  // i=6, j=10 gives "edge"; i=11 is past the size of 10 and ends the loop.
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      Node child;
      int err = core_->model.names().Lookup(n, path.substr(i, j - i), &child);
      if (err != 0) return err;
      // A mount point stands for the root of the volume mounted on it.
      if (child.mountedCid != 0 &&
          !core_->model.names().Get(child.mountedCid, kRootCinum, kRootUniq, &child))
        return ENOENT;
      n = child;
    }
    i = j + 1;
  }
  *fid = Fid{n.cid, n.cinum, n.uniq};
  return 0;
}

int TestCluster::FileContents(const std::string &path, std::string *bytes, uint64_t *size) const {
  Fid f;
  int err = ResolvePath(path, &f);
  if (err != 0) return err;
  return core_->fileData.FileBytes(f, bytes, size);
}

int TestCluster::FileContentsOf(const Fid &fid, std::string *bytes, uint64_t *size) const {
  return core_->fileData.FileBytes(fid, bytes, size);
}

int TestCluster::FileSize(const std::string &path, uint64_t *size) const {
  Fid f;
  int err = ResolvePath(path, &f);
  if (err != 0) return err;
  Node n;
  // The node is read again by fid, so a file removed since the path was resolved gives ENOENT.
  if (!core_->model.names().Get(f.cid, f.cinum, f.uniq, &n)) return ENOENT;
  *size = n.size;
  return 0;
}

int TestCluster::KvPut(const std::string &path, const std::string &key, const std::string &value) {
  Fid f;
  int err = ResolvePath(path, &f);
  if (err != 0) return err;
  Node n;
  if (!core_->model.names().Get(f.cid, f.cinum, f.uniq, &n)) return ENOENT;
  // Checked here so that a path to a file or directory is refused before anything is stored.
  if (n.type != NodeType::Kvstore) return EINVAL;
  return core_->model.names().KvPut(n, key, value);
}

DataBytes TestCluster::DataBytesMoved() const {
  // The counters are read one after another, so figures taken while transfers run need not belong
  // to one instant.
  const DataCounters &c = core_->fileData.counters();
  DataBytes d;
  d.writtenRemote = c.writtenRemote;
  d.writtenShm = c.writtenShm;
  d.readRemote = c.readRemote;
  d.readShm = c.readShm;
  d.adviceCalls = c.advice;
  return d;
}

void TestCluster::AttachedSegments(int *count, uint64_t *bytes) {
  std::shared_ptr<ClusterCore> core = core_;
  // The connections are the transport's: only the RPC thread can look.
  if (started_ && fs::Server()) RunOnRpcThread([&] { core->fileData.SweepSegments(); });
  // Before Start there is no sweep and the count is taken as it stands. RunOnRpcThread waits for
  // the sweep, so afterwards the count reflects it.
  core->fileData.AttachedSegments(count, bytes);
}

void TestCluster::ResetDataBytes() {
  DataCounters &c = core_->fileData.counters();
  c.writtenRemote = c.writtenShm = c.readRemote = c.readShm = c.advice = 0;
}

uint64_t TestCluster::Calls(ServerRef s, uint32_t program, uint32_t procedure) const {
  return core_->counters.Calls(s, program, procedure);
}
uint64_t TestCluster::TotalCalls(uint32_t program, uint32_t procedure) const {
  return core_->counters.TotalCalls(program, procedure);
}
void TestCluster::ResetCounters() { core_->counters.Reset(); }
std::vector<CallCounters::Line> TestCluster::Counters() const { return core_->counters.Snapshot(); }

// Polls once per millisecond and tests the count before the deadline, so a timeout of 0 still
// gives true when enough calls have come. A call is counted on arrival, so true does not mean that
// it has been answered.
bool TestCluster::WaitForCalls(ServerRef s, uint32_t program, uint32_t procedure, uint64_t atLeast,
                               int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Calls(s, program, procedure) < atLeast) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The replies are posted to the RPC thread, so some may still be unsent when this returns.
int TestCluster::ReleaseHeldReplies() { return core_->ReleaseHeld(); }
int TestCluster::HeldReplies() const { return core_->NumHeld(); }

// ---- secure clusters: tickets, the blacklist and relays ------------------------------------

int TestCluster::WriteUserTicket(const std::string &name, int64_t expiryDelta, bool external, std::string *path) {
  return WriteTicketFile(name, expiryDelta, external, CallingUser(), path);
}

int TestCluster::WriteUserTicketFor(const std::string &name, int64_t expiryDelta, uint32_t uid, std::string *path) {
  UserIdentity user;
  user.uid = uid;
  user.name = std::to_string(uid);
  user.gids = {uid};
  return WriteTicketFile(name, expiryDelta, false, user, path);
}

int TestCluster::WriteTicketFile(const std::string &name, int64_t expiryDelta, bool external, const UserIdentity &user,
                                 std::string *path) {
  if (!started_ || !secrets_) return EINVAL;
  // Without a slash or a leading dot the name cannot lead out of HOME/conf, and "." and ".." are
  // refused too.
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return EINVAL;
  int64_t now = int64_t(fs::Clock::Get().WallUs() / 1000000);
  int64_t expiry = now + expiryDelta;
  // The expiry is passed on unsigned, where -1 would become 18446744073709551615 and the ticket
  // would practically never expire. A delta of -60 at time 1000 gives 940, which is accepted and
  // already past.
  if (expiry < 0) return EINVAL;
  fs::TicketAndKey t;
  int err = fs::Security::GenerateTicketAndKeyUsingServerKey(
      fs::ServerKey, &secrets_->serverKey, user.name.data(), uint32_t(user.name.size()), user.uid, user.gids.data(),
      uint32_t(user.gids.size()), uint64_t(expiry), 0, external, &t);
  std::string record, text;
  if (err == 0) record = t.SerializeAsString();
  if (err == 0) err = EncodeForKeyFile(secrets_->keyFileKey, record, &text);
  // The record holds the user key: wipe the copies once written.
  fs::WipeSecret(&t);
  fs::WipeString(&record);
  std::string file = home_ + "/conf/" + name;
  if (err == 0) err = ReplaceFile(file, std::string(kClusterName) + " " + text + "\n", 0600);
  // Wiped after ReplaceFile has used it, and also when an earlier step failed.
  fs::WipeString(&text);
  if (err == 0 && path) *path = file;
  return err;
}

int TestCluster::BlacklistUser(uint32_t uid) {
  if (!started_ || !secrets_) return EINVAL;
  uint64_t nowMs = fs::Clock::Get().WallUs() / 1000;
  core_->model.AddBlacklisted(uid, nowMs);
  // The work area must outlive the completion, which the RPC layer posts to
  // the RPC thread after the closing pass.
  struct Request {
    fs::BlacklistWA wa;
    uint32_t uid;
    uint64_t timeMs;
  };
  // On the heap because the work area points at uid and timeMs inside the same object; the
  // completion callback frees all of it together.
  Request *r = new Request();
  r->uid = uid;
  r->timeMs = nowMs;
  r->wa.uids = &r->uid;
  r->wa.blacklistTimes = &r->timeMs;
  r->wa.numUids = 1;
  r->wa.srcCpuQid = fs::GlobalDispatch::CpuQ_Rpc;
  r->wa.cbarg = r;
  r->wa.cb = [](void *arg, int) { delete static_cast<Request *>(arg); };
  // Waits until the RPC thread has made the call, not for the completion, so r must not be touched
  // after this line.
  RunOnRpcThread([r] { fs::RpcBinding::BlacklistAndClose(&r->wa); });
  return 0;
}

int TestCluster::AdvertisePort(ServerRef s, uint16_t port) {
  if (!started_) return EINVAL;
  if (s.kind == ServerRef::FileServer)
    return core_->model.SetFileServerAddress(s.index, advertisedIp_, port) == 0 ? 0 : EINVAL;
  // The model takes the list as a whole, so one entry is changed in a copy and the copy is set.
  std::vector<std::pair<uint32_t, uint16_t>> cldbs = core_->model.CldbAddresses();
  // The sign is tested first, since a negative index would turn into a huge size_t.
  if (s.index < 0 || size_t(s.index) >= cldbs.size()) return EINVAL;
  cldbs[size_t(s.index)] = {advertisedIp_, port};
  core_->model.SetCldbAddresses(cldbs);
  return 0;
}

int TestCluster::SetWireSecurity(const std::string &path) {
  Fid f;
  int err = ResolvePath(path, &f);
  if (err != 0) return err;
  Node n;
  if (!core_->model.names().Get(f.cid, f.cinum, f.uniq, &n)) return ENOENT;
  AttrChange ch;
  // One field marks the attribute as part of the change and the other carries its new value; both
  // are needed to turn it on.
  ch.setWireSecurity = true;
  ch.wireSecurityEnabled = true;
  return core_->model.names().SetAttr(n, ch, nullptr);
}

}  // namespace testcluster
}  // namespace quor
