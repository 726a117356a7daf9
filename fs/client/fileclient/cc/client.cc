// The client object: construction with the default identity, Init against
// the cluster directory (or one file server), destruction, and the small
// forwarding operations the rest of the client shares.
#include "fs/client/fileclient/cc/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "baseutils/src/cc/securityhelper.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/compressor.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "fs/common/security.h"
#include "fs/common/thrdlocal.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_CLIENT_CC;
constexpr const char *kRootVolumeName = "quor.cluster.root";
constexpr const char *kClusterPathPrefix = "/quor/";
constexpr int kOldProcReenableCalls = 8192;
constexpr int kPathBufLen = 4096;

std::unique_ptr<char[]> CopyString(const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  std::unique_ptr<char[]> p(new char[n]);
  memcpy(p.get(), s, n);
  return p;
}

std::unique_ptr<char[]> Concat(const char *a, const char *b) {
  size_t na = strlen(a), nb = strlen(b);
  std::unique_ptr<char[]> p(new char[na + nb + 1]);
  memcpy(p.get(), a, na);
  memcpy(p.get() + na, b, nb + 1);
  return p;
}

uint32_t NowSeconds() { return uint32_t(Clock::Get().WallUs() / 1000000); }

// The user's ticket file, and why it gave no usable ticket (`err`: 20020
// none, 20021 one that names no user), in words short enough for a trace.
void UserTicketProblem(int err, char *file, int fileLen, std::string *why) {
  if (Security::GetSecurityInstance()->GetUserTicketAndKeyFileLocation(reinterpret_cast<uint8_t *>(file),
                                                                       fileLen) != 0) {
    snprintf(file, size_t(fileLen), "%s", "(path too long)");
  }
  struct stat st;
  if (stat(file, &st) != 0) {
    *why = errno == ENOENT ? "does not exist" : std::string("cannot be read: ") + strerror(errno);
  } else if (access(file, R_OK) != 0) {
    *why = std::string("cannot be read: ") + strerror(errno);
  } else {
    *why = err == kErrInvalidTicket ? "holds a ticket that names no user" : "holds no usable ticket for this cluster";
  }
}
}  // namespace

QuorClient::PeriodicFlusherFn QuorClient::periodicFlusherFn = nullptr;

QuorClient::QuorClient(const char *clusterName) : cidCache_(clusterName) {
  InitCreds();
  bool secure = false;
  if (clusterName) {
    clusterName_ = CopyString(clusterName);
    clusterPath_ = Concat(kClusterPathPrefix, clusterName);
    clusterPathSlash_ = Concat(clusterPath_.get(), "/");
    secure = Security::GetSecurityInstance()->GetClusterOptions()->IsSecurityEnabled(clusterName);
  }
  if (secure) {
    securityEnabled_ = dataSecurityOn_ = true;
    // This client's tickets decide whom it may act for; other clients of
    // the process keep their own decision.
    impersonationEnabled_.store(true);
    PerformImpersonationCheck = false;
    // Without a ticket the identity is not known yet: Init takes it from
    // the ticket it fetches, or fails. It never falls back to uid 0.
    ticketIdentityError_ = TakeTicketIdentity();
  } else {
    GTRACE_DEBUG(kFile, Module::Client, "Security not enabled");
    PerformImpersonationCheck = true;
    char *self = GetUserName(int(getuid()));
    CheckImpersonation(self);
    delete[] self;
  }
  if (clientUid != getuid()) configuredLocalIO.store(false);
  prefixLen = 6;
  uriLen = 9;
}

QuorClient::~QuorClient() {
  GTRACE_DEBUG(kFile, Module::Client, "QuorClient object destructor");
  closeInProgress.store(true);
  if (periodicFlusherStarted) pthread_join(periodicFlusher_, nullptr);
  // Flushers still sending a file's buffers use its inode and this client.
  itab_.FinishBufferedWrites(this);
  {
    std::lock_guard<std::mutex> g(zkMtx_);
    free(zkConnectString_);
    zkConnectString_ = nullptr;
  }
  GTRACE_DEBUG(kFile, Module::Client, "QuorClient object destroyed");
}

int QuorClient::Init(uint64_t *ips, int numIps, uint32_t rootCid, uint32_t fsIpAddr,
                     uint32_t fsPort, const char *fsHostname, jstring authority, bool dontCache) {
  uint64_t first = (ips && numIps > 0) ? ips[0] : 0;
  uint32_t firstIp = uint32_t(first >> 32);
  GTRACE_DEBUG(kFile, Module::Client, "Init: cluster %s pid %lld, CLDB %lld.%lld.%lld.%lld:%lld, numCLDBs %lld",
               clusterName_ ? clusterName_.get() : "(no-name)", int(getpid()), QUOR_IPQ(firstIp),
               first & 0xffff, numIps);
  if (!thrdStore) {
    std::lock_guard<std::mutex> g(clientInitMutex);
    if (!thrdStore) thrdStore = new ThreadLocalStore(threadStoreDestr);
  }
  numOldRWProc_.store(0);
  useMCProc_.store(true);
  useSUProc_.store(true);
  fidCache_.Init(&fidCacheHook_, dontCache);
  uint32_t rootCidOut = 0;
  int rc = 0;
  if (fsIpAddr != 0 || rootCid != 0) {
    rootVolumeName_.reset();
    dontCache_ = false;
    SetExpireCidCacheInSecs(0);
    if (ticketIdentityError_ != 0)
      GTRACE_ERROR(kFile, Module::Client, "Failed to get ticket Info %s(%ld)", STRERROR(ticketIdentityError_),
                   ticketIdentityError_);
    cidCache_.Init(rootCid, fsIpAddr, uint16_t(fsPort), fsHostname, &rootCidOut, this, false);
  } else {
    rootVolumeName_ = CopyString(kRootVolumeName);
    dontCache_ = dontCache;
    // A secure client gets its server key and ticket before its first
    // request to the cluster directory: that request must present it.
    if (securityEnabled_) rc = FetchServerTicket(ips, numIps);
    if (rc == 0) rc = cidCache_.Init(rootVolumeName_.get(), numIps, ips, &rootCidOut, this, dontCache);
  }
  if (rc != 0) {
    GTRACE_DEBUG(kFile, Module::Client,
                 "Init: Failed to initialize cidCache for cluster %s, CLDB %lld.%lld.%lld.%lld:%lld, "
                 "error %lld",
                 clusterName_ ? clusterName_.get() : "(no-name)", QUOR_IPQ(firstIp), first & 0xffff,
                 rc);
    return rc;
  }
  rootCid_ = rootCidOut;
  rootCidLastRefreshed_ = NowSeconds();
  authority_ = authority;
  if (ips && numIps > 0) {
    cldbIps_.reset(new uint64_t[size_t(numIps)]);
    memcpy(cldbIps_.get(), ips, sizeof(uint64_t) * size_t(numIps));
    numCldbIps_ = numIps;
  }
  GTRACE_DEBUG(kFile, Module::Client, "Init: cluster %s, CLDB %lld.%lld.%lld.%lld:%lld",
               clusterName_ ? clusterName_.get() : "(no-name)", QUOR_IPQ(firstIp), first & 0xffff);
  return 0;
}

// The server key and ticket of a secure cluster, then the default identity
// when the constructor found no usable ticket. 0; the constructor's ticket
// error (20020 none, 20021 one that names no user) when no server ticket of
// the cluster can be had either; or the error of the retrieval.
int QuorClient::FetchServerTicket(uint64_t *ips, int numIps) {
  // Which ticket the client goes with, and why, once per client: a missing
  // or unreadable ticket file of the user is no error while the cluster's
  // server ticket (readable by its administrators only) can stand in.
  if (ticketIdentityError_ != 0) {
    char userFile[kPathBufLen], serverFile[kPathBufLen];
    std::string why;
    UserTicketProblem(ticketIdentityError_, userFile, int(sizeof userFile), &why);
    if (!SecurityHelper::ServerTicketAvailable(clusterName_.get())) {
      GTRACE_ERROR(kFile, Module::Client, "Failed to get ticket Info %s(%ld)", STRERROR(ticketIdentityError_),
                   ticketIdentityError_);
      GTRACE_ERROR(kFile, Module::Client, "Cluster %s: the ticket file %s %s, and no server ticket stands in",
                   clusterName_.get(), userFile, why.c_str());
      GTRACE_ERROR(kFile, Module::Client, "Error %d returned during population of server ticket and key.",
                   ticketIdentityError_);
      return ticketIdentityError_;
    }
    if (SecurityHelper::GetServerTicketFileLocation(serverFile, int(sizeof serverFile)) != 0)
      snprintf(serverFile, sizeof serverFile, "%s", "(path too long)");
    GTRACE_INFO(kFile, Module::Client, "Cluster %s: the ticket file %s %s; using the server ticket %s",
                clusterName_.get(), userFile, why.c_str(), serverFile);
  } else {
    GTRACE_INFO(kFile, Module::Client, "Cluster %s: using the user's ticket (uid %lld)", clusterName_.get(),
                clientUid);
  }
  GTRACE_INFO(kFile, Module::Client, "Populating Server Ticket And Key");
  int rc = PopulateServerTicketAndKey(ips, numIps, clusterName_.get());
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Client, "Error %d returned during population of server ticket and key.", rc);
    return rc;
  }
  GTRACE_INFO(kFile, Module::Client, "Populated the server key and ticket successfully");
  if (ticketIdentityError_ != 0) {
    rc = TakeTicketIdentity();
    if (rc != 0) {
      GTRACE_ERROR(kFile, Module::Client, "Failed to get ticket Info %s(%ld)", STRERROR(rc), rc);
      return rc;
    }
    ticketIdentityError_ = 0;
    if (clientUid != getuid()) configuredLocalIO.store(false);
  }
  return 0;
}

int QuorClient::PopulateServerTicketAndKey(uint64_t *ips, int numIps, const char *clusterName) {
  return SecurityHelper::PopulateServerTicketAndKey(ips, numIps, clusterName);
}

void QuorClient::StartPeriodicFlusher() {
  if (!rootVolumeName_ || periodicFlusherStarted || !periodicFlusherFn) return;
  std::lock_guard<std::mutex> g(clientInitMutex);
  if (periodicFlusherStarted) return;
  int rc = pthread_create(&periodicFlusher_, nullptr, periodicFlusherFn, this);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Client, "StartPeriodicFlusher: Flusher start failed %s (%d)",
                 STRERROR(rc), rc);
    return;
  }
  periodicFlusherStarted = true;
  GTRACE_DEBUG(kFile, Module::Client, "StartPeriodicFlusher: Flusher started");
}

void QuorClient::CheckIfNewRpcsEnabled() {
  if (useMCProc_.load()) return;
  if (numOldRWProc_.fetch_add(1) + 1 > kOldProcReenableCalls) {
    numOldRWProc_.store(0);
    useMCProc_.store(true);
  }
}

int QuorClient::AddIpsToCache(int cid, const uint64_t *ipPorts, int numIps, CallerServers *out) {
  if (out) {
    out->cid = uint32_t(cid);
    out->count = 0;
  }
  if (numIps <= 0 || !ipPorts || !out) return numIps;
  std::vector<uint32_t> addrs(static_cast<size_t>(numIps));
  std::vector<uint16_t> ports(static_cast<size_t>(numIps));
  for (int i = 0; i < numIps; ++i) {
    addrs[size_t(i)] = uint32_t(ipPorts[i] >> 32);
    ports[size_t(i)] = uint16_t(ipPorts[i] & 0xffff);
  }
  return cidCache_.BindCallerServers(uint32_t(cid), numIps, addrs.data(), ports.data(), out);
}

int QuorClient::getContainerInfo(const uint32_t *cids, uint32_t n,
                                 cldb::ContainerLookupResponse *resp) {
  return cidCache_.getContainerInfo(cids, n, resp);
}

int QuorClient::Compress(uint32_t compressorType, const uint8_t *in, int inSize, iovec *out,
                         int outCount, int outPos, uint16_t *retLen, uint32_t *crc) {
  if (outCount < 1 || inSize < 0 || outPos < 0 || size_t(outPos) > out[0].iov_len) return -EINVAL;
  std::vector<iovec> v(out, out + outCount);
  v[0].iov_base = static_cast<uint8_t *>(v[0].iov_base) + outPos;
  v[0].iov_len -= size_t(outPos);
  return Compressor::Compress(compressorType, in, unsigned(inSize), v.data(), outCount, retLen, crc,
                              nullptr);
}

int QuorClient::Close(Inode *inode) {
  if (!inode) return 0;
  int err = inode->FlushBuffers(this, 0, true);
  if (err == 0) err = inode->wbufErr_.load();
  // A table's rows go out before the reference: once released the inode may
  // be reused.
  int putErr = Inode::closeTableHook ? Inode::closeTableHook(this, inode) : 0;
  itab_.Release(inode);
  return err != 0 ? err : putErr;
}

void QuorClient::FidCacheHook::InvalidateInode(const FidMsg &fid) { itab_->Invalidate(fid, false); }

void QuorClient::DeletePathFromCache(const char *path) {
  FidMsg fid;
  // A fresh entry's inode is forced out of the inode table, once it exists.
  if (fidCache_.DeleteFidCacheEntry(path, &fid)) itab_.Invalidate(fid, true);
}

void QuorClient::SetZkConnectString(const std::string &zk) {
  char *copy = strdup(zk.c_str());
  if (!copy) return;
  std::lock_guard<std::mutex> g(zkMtx_);
  free(zkConnectString_);
  zkConnectString_ = copy;
}

char *QuorClient::CopyZkConnectString() {
  std::lock_guard<std::mutex> g(zkMtx_);
  return zkConnectString_ ? strdup(zkConnectString_) : nullptr;
}

}  // namespace fs
}  // namespace quor
