// The C API's support layer: connections, paths, streams, open and create.
#include "fs/client/fileclient/cc/libhdfs/api_support.h"

#include <strings.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/readflight.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {
namespace hdfsapi {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_CC;
constexpr uint8_t kMod = Module::LibHdfsApiSupport;
// Used when a URI names a host but no port.
constexpr int kDefaultUriPort = 7222;

// Connects and the client registry. Clients live until the process ends:
// handles given out stay valid, and a connect to a cluster already
// connected with the same addresses and switches shares its client, so
// connecting again and again does not pile up clients.
std::mutex gConnectMutex;
// Guarded by gConnectMutex and keyed by the text that GetClient builds from the cluster name, the
// switches and the addresses. It is on the heap and not deleted, so exit does not destroy it under
// running threads.
std::map<std::string, QuorClient *> *gClients = new std::map<std::string, QuorClient *>();

// The current reader, the working directory and the switches for later
// connects (all under gStateMutex).
std::mutex gStateMutex;
// Never destroyed, like gClients: another thread of the caller may still be
// inside a call when one thread exits the process.
std::shared_ptr<FCClusterConfParser> &gReader = *new std::shared_ptr<FCClusterConfParser>;
// An absolute path with "$USERNAME" already replaced. Empty until the first init or
// setWorkingDirectory succeeds.
std::string &gWorkingDir = *new std::string;
// 0 means not chosen yet. The first init then takes the configuration's number, and
// SetNumWriterThreads can replace it at any time.
int hdfsNumWriterThreads = 0;
bool needHardMount = false;
char *globalUsername = nullptr;  // the process user's name, looked up once

// Returns a counted copy and not a reference: another thread's init may replace gReader at any
// moment, and the copy keeps this caller's reader alive.
std::shared_ptr<FCClusterConfParser> CurrentReader() {
  std::lock_guard<std::mutex> g(gStateMutex);
  return gReader;
}

// Client calls may report errors with either sign, and the code in this layer compares positive
// errno values.
int Positive(int err) { return err < 0 ? -err : err; }

const char *LastSlash(const char *p) { return strrchr(p, '/'); }
}  // namespace

// ---- connections -------------------------------------------------------------------

int init() {
  // Each connect builds a new reader, so changes to the configuration are seen without a restart.
  // If that fails, the previous reader and working directory stay in place.
  std::shared_ptr<FCClusterConfParser> reader(new (std::nothrow) FCClusterConfParser());
  if (!reader) return ENOMEM;
  if (!reader->initSuccess) {
    // The caller learns why (ENOENT for a missing file) and which file.
    int err = reader->clusterFileError != 0 ? reader->clusterFileError : ENOENT;
    GTRACE_ERROR(kFile, kMod, "Unable to initialize cluster config parser object");
    GTRACE_ERROR(kFile, kMod, "cluster configuration file %s: %s(%lld)", reader->clusterFilePath.c_str(),
                 STRERROR(err), (long long)err);
    return err;
  }
  std::string wd;
  {
    std::lock_guard<std::mutex> g(gStateMutex);
    // The first number wins: with 8 set before the first connect, 8 is written over the
    // configuration's value, and later configurations do not change it.
    if (hdfsNumWriterThreads == 0) hdfsNumWriterThreads = reader->clientInitParams->numWriters;
    reader->clientInitParams->numWriters = hdfsNumWriterThreads;
    DisableHardMount(!needHardMount);
    gReader = reader;  // the previous reader goes when its last user lets go
    // Copied out because setWorkingDirectory locks gStateMutex itself. Calling it inside this
    // block would deadlock, as std::mutex is not recursive.
    wd = reader->workingDir ? reader->workingDir.get() : "/user/$USERNAME";
  }
  // Each connect therefore sets the working directory back to the configured one. Failure here is
  // -1 with errno already set, while the returns above are positive codes, which is why callers of
  // init test rc > 0.
  return setWorkingDirectory(wd.c_str());
}

QuorClient *GetClient(FCClusterConfParser *reader, FCClusterConfEntry *cce) {
  if (!reader || !cce) {
    errno = EINVAL;  // no such cluster in the configuration
    return nullptr;
  }
  // The fast path: a client already stored in this reader for the entry needs neither the
  // addresses nor the registry.
  if (QuorClient *c = reader->GetEntryClient(cce)) return c;
  uint64_t *ips = nullptr;
  int n = reader->GetClusterHostPorts(cce, &ips);
  // The address array is handed over to this function, and the holder frees it on each way out.
  std::unique_ptr<uint64_t[]> hold(ips);
  if (n <= 0) {
    // Running out of memory is passed on as it is. Any other failure to get an address is reported
    // as a bad cluster argument.
    if (errno != ENOMEM) errno = EINVAL;
    return nullptr;
  }
  bool hard;
  {
    std::lock_guard<std::mutex> g(gStateMutex);
    hard = needHardMount;
  }
  // Cluster "c1" with the name cache on, no hard mount and address words 1 and 2 gives
  // "c1|c|s|1|2". Clients with different switches get different keys and are not shared, and
  // neither are lists in another order.
  std::string key = std::string(cce->name()) + (reader->disableNameCache ? "|nc" : "|c") + (hard ? "|h" : "|s");
  for (int i = 0; i < n; ++i) key += "|" + std::to_string(ips[i]);
  QuorClient *client = nullptr;
  {
    // Held during the set-up as well, so two threads connecting to one cluster cannot both miss
    // and create a client each. The price is that a slow set-up makes other connects wait here.
    std::lock_guard<std::mutex> g(gConnectMutex);
    auto it = gClients->find(key);
    if (it != gClients->end()) {
      client = it->second;
    } else {
      // Cleared first so that a value left from an earlier call is not taken for the reason of
      // this failure.
      errno = 0;
      client = QuorClient::GetClient(nullptr, cce->name(), ips, n, 0, 0, 0, nullptr, nullptr,
                                     reader->disableNameCache, reader->clientInitParams.get());
      if (client) (*gClients)[key] = client;
      else if (errno == 0) errno = EIO;  // the set-up failed without saying why
    }
  }
  if (client) reader->SetClient(cce, client);
  return client;
}

QuorClient *connectCluster(const char *host, tPort port, bool newInstance) {
  (void)newInstance;  // connects to one cluster share their client
  if (!host) {
    errno = EINVAL;
    return nullptr;
  }
  if (int rc = init()) {
    // A negative rc means that setWorkingDirectory has already put the reason in errno.
    if (rc > 0) errno = rc;
    return nullptr;
  }
  // Must stay in scope until GetClient returns, because the entry below is a plain pointer
  // obtained from this reader.
  std::shared_ptr<FCClusterConfParser> reader = CurrentReader();
  FCClusterConfEntry *cce;
  // Compared without regard to case, and the port is ignored for it.
  if (strcasecmp(host, "default") == 0) {
    cce = reader->GetDefaultClusterEntry();
  } else {
    cce = reader->LookupCluster(host, port);
    // Without a port a cluster's own name selects it too, before the text
    // is taken for a host name to resolve.
    if (!cce && port == 0) cce = reader->LookupCluster(host);
    // The last resort accepts a host that the configuration does not list. If this gives nothing
    // either, GetClient fails with EINVAL on the null entry.
    if (!cce) cce = reader->AddCluster(host, port);
  }
  return GetClient(reader.get(), cce);
}

QuorClient *connectCluster(const char *cluster) {
  if (!cluster || !*cluster) {
    errno = EINVAL;
    return nullptr;
  }
  if (int rc = init()) {
    if (rc > 0) errno = rc;
    return nullptr;
  }
  std::shared_ptr<FCClusterConfParser> reader = CurrentReader();
  // Unlike the overload with a port, this one adds no cluster: an unknown name gives a null entry
  // and so EINVAL.
  return GetClient(reader.get(), reader->LookupCluster(cluster));
}

std::string getDefaultClusterName() {
  std::shared_ptr<FCClusterConfParser> reader = CurrentReader();
  // Before the first successful init there is no reader, and the empty string says that no default
  // is known.
  if (!reader) return "";
  const char *n = reader->GetDefaultClusterName();
  return n ? n : "";
}

// The caller releases the result with free. "/quor/c1/dir" and "/quor//c1" both give "c1", and a
// path outside "/quor/" gives the default cluster's name.
char *parseClusterName(const char *uri) {
  std::string name;
  if (uri && strncmp(uri, "/quor/", 6) == 0) {
    const char *p = uri + 6;
    while (*p == '/') ++p;
    const char *e = strchr(p, '/');
    name.assign(p, e ? size_t(e - p) : strlen(p));
  } else {
    name = getDefaultClusterName();
  }
  if (name.empty()) return nullptr;
  char *c = strdup(name.c_str());
  if (!c) errno = ENOMEM;
  return c;
}

// Has two kinds of success. With a host, host and port are filled and path stays null; without
// one, host is empty and path points into uri. The uri must not be null.
bool ParseConnectTarget(const char *uri, std::string *host, tPort *port, const char **path) {
  host->clear();
  *port = 0;
  *path = nullptr;
  if (uri[0] == '/') {
    *path = uri;
    return true;
  }
  UriParserStateA state;
  UriUriA u;
  state.uri = &u;
  if (uriParseUriA(&state, uri) != URI_SUCCESS) {
    // uriparser wants the members released after a failed parse too.
    uriFreeUriMembersA(&u);
    return false;
  }
  // The parser marks pieces by a first and an afterLast pointer into the text, without a
  // terminator, and first is null for a missing piece. Lengths come from the difference, and
  // strtol below gets a terminated copy.
  size_t schemeLen = u.scheme.first ? size_t(u.scheme.afterLast - u.scheme.first) : 0;
  if (schemeLen < 6 || strncasecmp(u.scheme.first, "quorfs", 6) != 0) {
    uriFreeUriMembersA(&u);
    return false;
  }
  *host = u.hostText.first ? std::string(u.hostText.first, u.hostText.afterLast) : "";
  long portNum = u.portText.first ? strtol(std::string(u.portText.first, u.portText.afterLast).c_str(), nullptr, 10) : 0;
  uriFreeUriMembersA(&u);
  if (host->empty()) {
    *path = strlen(uri) > 9 ? uri + 9 : "";
    return true;
  }
  portNum &= 0xffff;
  if (portNum <= 0) portNum = kDefaultUriPort;
  *port = tPort(portNum);
  return true;
}

QuorClient *hdfsConnectPath(const char *uri) {
  if (!uri || !*uri) {
    GTRACE_ERROR(kFile, kMod, "NULL uri");
    errno = EINVAL;
    return nullptr;
  }
  std::string host;
  tPort port = 0;
  const char *path = nullptr;
  if (!ParseConnectTarget(uri, &host, &port, &path)) return nullptr;
  if (host.empty()) {
    // The default cluster's name is known only after a configuration was read.
    if (strncmp(path, "/quor/", 6) != 0) {
      // This init only makes the default name available to parseClusterName. connectCluster runs
      // it again for the connect itself, and a "/quor/" path skips it because the name is in the
      // path.
      if (int rc = init()) {
        if (rc > 0) errno = rc;
        return nullptr;
      }
    }
    std::unique_ptr<char, decltype(&free)> name(parseClusterName(path), &free);
    if (!name) return nullptr;
    return connectCluster(name.get());
  }
  return connectCluster(host.c_str(), port, false);
}

// Takes over trail and frees it on each return. On success client and path are both switched to
// the other cluster; on failure both keep their values, so the caller can still report the path it
// had.
int FollowTrail(QuorClient **client, char *trail, std::string *path, int *hops) {
  std::unique_ptr<char, decltype(&free)> hold(trail, &free);
  if (!trail) return kErrCrossClusterSymlink;
  // The counter belongs to the caller and runs over one whole open or create, so links that lead
  // back and forth between clusters end in ELOOP and do not loop forever.
  if (++*hops > kMaxClusterHops) {
    GTRACE_ERROR(kFile, kMod, "path %s: more than %d hops into other clusters", path->c_str(), kMaxClusterHops);
    return ELOOP;
  }
  // Only "/quor/NAME/..." of a cluster the cluster file names: a link never
  // picks a host to connect to.
  if (strncmp(trail, "/quor/", 6) != 0) {
    GTRACE_ERROR(kFile, kMod, "path %s: link into %s not followed, no cluster of the cluster file", path->c_str(),
                 trail);
    return kErrCrossClusterSymlink;
  }
  const char *p = trail + 6;
  while (*p == '/') ++p;
  // For "/quor/c2/dir/f" the name is "c2" and the new path "/dir/f". For "/quor/c2" there is no
  // slash, so the path becomes "/".
  const char *e = strchr(p, '/');
  std::string name(p, e ? size_t(e - p) : strlen(p));
  std::shared_ptr<FCClusterConfParser> reader = CurrentReader();
  FCClusterConfEntry *cce = reader ? reader->LookupCluster(name.c_str()) : nullptr;
  // An entry in the reader is not enough. It must also have come from the cluster file, so one
  // that got in another way is refused like an unknown name.
  if (!cce || !cce->fromClusterFile()) {
    GTRACE_ERROR(kFile, kMod, "path %s: cluster %s of %s is not in the cluster file", path->c_str(), name.c_str(),
                 trail);
    return kErrCrossClusterSymlink;
  }
  QuorClient *c = GetClient(reader.get(), cce);
  // The reason is folded into the cross-cluster error, which the callers treat as final.
  if (!c) return kErrCrossClusterSymlink;
  *client = c;
  *path = e ? e : "/";
  GTRACE_DEBUG(kFile, kMod, "following into cluster %s: %s", name.c_str(), path->c_str());
  return 0;
}

// On return *client is the client of the cluster where the inode was opened, maybe not the one
// passed in. The inode must be released through that client.
Inode *OpenFollowingTrails(QuorClient **client, std::string *path, bool failIfNotRegular,
                           AccessCheckType access, int *err) {
  int hops = 0;
  for (;;) {
    // Reset for each round, since FollowTrail has freed the previous one.
    char *trail = nullptr;
    Inode *inode = (*client)->Open(path->c_str(), err, failIfNotRegular, &trail, access);
    *err = Positive(*err);
    if (!inode && *err == kErrCrossClusterSymlink) {
      *err = FollowTrail(client, trail, path, &hops);
      if (*err == 0) continue;
    } else {
      // On any other result the trail is still ours to free. It is usually null, which free
      // accepts.
      free(trail);
    }
    return inode;
  }
}

// ---- paths ------------------------------------------------------------------------

const char *parsePath(const char *uri) {
  if (!uri) return nullptr;
  if (uri[0] == '/') return uri;
  // Has to come before the "quorfs:" test, which also matches this form and would return "//h1/a"
  // with the host still in it.
  if (strncasecmp(uri, "quorfs://", 9) == 0) return strchr(uri + 9, '/');
  if (strncasecmp(uri, "quorfs:", 7) == 0) return uri + 7;
  if (strstr(uri, "://")) return nullptr;
  return uri;
}

int CheckUriAuthority(QuorClient *client, const char *uri) {
  // Plain paths and "quorfs:/path" name no host, and without a client there is nothing to compare
  // with, so all of these pass.
  if (!client || !uri || strncasecmp(uri, "quorfs://", 9) != 0) return 0;
  const char *start = uri + 9;
  const char *end = strchr(start, '/');
  std::string authority(start, end ? size_t(end - start) : strlen(start));
  if (authority.empty()) return 0;  // quorfs:///path
  auto refuse = [&](const char *why) {
    GTRACE_ERROR(kFile, kMod, "uri %s: %s", uri, why);
    return EINVAL;
  };
  if (authority.find_first_of("@[]") != std::string::npos) return refuse("user information or an IPv6 host");
  std::string host = authority;
  uint16_t port = 0;
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    std::string digits = authority.substr(colon + 1);
    // strtoul would accept signs and spaces, so the text is checked first. Five digits also keep
    // the value small: "70000" gets through here and is refused by the limit below.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return refuse("port out of range");
    }
    // "h1:" with nothing after the colon counts as no port.
    unsigned long v = digits.empty() ? 0 : strtoul(digits.c_str(), nullptr, 10);
    if (v > 65535) return refuse("port out of range");
    port = uint16_t(v);
  }
  if (host.empty()) return refuse("no host");
  const char *cluster = client->clusterName();
  std::shared_ptr<FCClusterConfParser> reader = CurrentReader();
  // Compares whole words, so address and port must both agree.
  auto ownAddress = [client](uint64_t w) {
    for (int i = 0; i < client->numCldbIps(); ++i) {
      if (client->cldbIps()[i] == w) return true;
    }
    return false;
  };
  // A name is looked up only without a port, since a port marks the text as a host.
  if (port == 0 && reader) {
    // "default" or a cluster's name: that entry must be this cluster.
    FCClusterConfEntry *e = strcasecmp(host.c_str(), "default") == 0 ? reader->GetDefaultClusterEntry()
                                                                      : reader->LookupCluster(host.c_str());
    if (e && cluster && e->name() && strcasecmp(e->name(), cluster) == 0) return 0;
    uint64_t *ips = nullptr;
    // The entry may carry another name and still be the connected cluster. One address in common
    // with the client is enough to accept it.
    int n = e ? reader->GetClusterHostPorts(e, &ips) : 0;
    std::unique_ptr<uint64_t[]> hold(ips);
    for (int i = 0; ips && i < n; ++i) {
      if (ownAddress(ips[i])) return 0;
    }
  }
  if (cluster) {
    if (port == 0 && strcasecmp(host.c_str(), cluster) == 0) return 0;
    // A cluster's own name can have the form "h1:7222", so the joined text is compared with it as
    // well.
    if (port != 0 && strcasecmp((host + ":" + std::to_string(port)).c_str(), cluster) == 0) return 0;
    if (reader && reader->ClusterHasHost(cluster, host.c_str(), port)) return 0;
  }
  uint32_t ip = 0;
  if (ConvertIP(host.c_str(), &ip)) {
    for (int i = 0; i < client->numCldbIps(); ++i) {
      uint64_t w = client->cldbIps()[i];
      // The upper 32 bits of a word hold the address and the lowest 16 the port. A URI without a
      // port matches on the address alone.
      if (uint32_t(w >> 32) == ip && (port == 0 || uint16_t(w & 0xffff) == port)) return 0;
    }
  }
  // Refusal is the default: a host passes only if one of the comparisons above accepted it.
  return refuse("the host is not a cluster-directory host of the connected cluster");
}

int ResolvePath(const char *parsed, std::string *out) {
  // With the working directory "/user/ann", "x" becomes "/user/ann/x", while an absolute path is
  // taken unchanged. Parts such as ".." are not resolved here.
  if (parsed[0] == '/') {
    *out = parsed;
  } else {
    *out = GetWorkingDirectory() + "/" + parsed;
  }
  // A length equal to kPathBuf is refused too, which leaves room for a terminating null in a
  // buffer of that size.
  if (out->size() >= kPathBuf) {
    GTRACE_ERROR(kFile, kMod, "path of %zu characters is too long", out->size());
    return ENAMETOOLONG;
  }
  return 0;
}

std::string GetWorkingDirectory() {
  // The string is copied under the lock, so the caller's copy does not change when another thread
  // sets the directory.
  std::lock_guard<std::mutex> g(gStateMutex);
  return gWorkingDir;
}

int setWorkingDirectory(const char *path, QuorClient *client) {
  if (!path || !*path) {
    GTRACE_ERROR(kFile, kMod, "NULL or Invalid path");
    errno = EINVAL;
    return -1;
  }
  GTRACE_DEBUG(kFile, kMod, "-- Enter setWorkingDirectory -- origpath: %s", path);
  const char *parsed = parsePath(path);
  if (!parsed || !*parsed || CheckUriAuthority(client, path) != 0) {
    errno = EINVAL;
    return -1;
  }
  GTRACE_DEBUG(kFile, kMod, "-- setWorkingDirectory -- origpath: %s, adjustedpath #1: %s", path, parsed);
  std::string resolved;
  // A relative path is joined to the current working directory. This and the host check above lock
  // gStateMutex for themselves, so the lock below must not be taken any earlier.
  if (ResolvePath(parsed, &resolved) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  GTRACE_DEBUG(kFile, kMod, "-- setWorkingDirectory -- origpath: %s, adjustedpath #2: %s", path, resolved.c_str());
  std::lock_guard<std::mutex> g(gStateMutex);
  // Looked up on first use and kept for the rest of the process, so a later change of the user id
  // does not change the name.
  if (!globalUsername) globalUsername = GetUserName(int(getuid()));
  if (!globalUsername) {
    errno = ENOMEM;
    return -1;
  }
  std::string out;
  const std::string var = "$USERNAME";
  size_t pos = 0;
  for (;;) {
    size_t hit = resolved.find(var, pos);
    if (hit == std::string::npos) break;
    out.append(resolved, pos, hit - pos);
    out += globalUsername;
    // The search goes on behind the variable in the source text, so an inserted name is not
    // searched itself. "/user/$USERNAME/x" becomes "/user/ann/x" for the user "ann".
    pos = hit + var.size();
  }
  out.append(resolved, pos, std::string::npos);
  // Checked a second time, because a user name longer than the nine characters of "$USERNAME"
  // makes the path grow.
  if (out.size() >= kPathBuf) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The one assignment comes after all checks, so a failed call leaves the old directory in force.
  gWorkingDir = out;
  GTRACE_DEBUG(kFile, kMod, "-- Exit setWorkingDirectory -- origpath: %s, workingDir: %s", path, out.c_str());
  return 0;
}

// Clears the umask's bits: 0777 with a umask of 022 gives 0755.
int getModeBits(int mode) { return mode & ~FCClusterConfParser::globalUmask.load(); }

bool ConfiguredBlockSize(uint64_t *size) {
  std::shared_ptr<FCClusterConfParser> reader = CurrentReader();
  // *size is not touched in this case, so callers set their own default beforehand.
  if (!reader || !reader->chunkSizePresentInConf) return false;
  *size = reader->chunkSize;
  return true;
}

int SetNumWriterThreads(int threads) {
  std::lock_guard<std::mutex> g(gStateMutex);
  int old = hdfsNumWriterThreads;
  // Read by the next init, which copies it into the parameters of a new client. Clients that exist
  // already are not changed here.
  hdfsNumWriterThreads = threads;
  return old;
}

void SetNeedHardMount(bool on) {
  std::lock_guard<std::mutex> g(gStateMutex);
  needHardMount = on;
}

// ---- streams -----------------------------------------------------------------------

int fillIov(iovec *iov, int numIov, uint8_t *buf, uint64_t startOff, tSize length) {
  GTRACE_DEBUG(kFile, kMod, "libhdfs fillIov: numIov: %lld, startOff: %llu, length: %lld", (long long)numIov,
               (unsigned long long)startOff, (long long)length);
  int n = 0;
  uint64_t done = 0, total = length > 0 ? uint64_t(length) : 0;
  uint64_t off = startOff;
  while (done < total && n < numIov) {
    // Pieces end at multiples of 8192 in the file, not in the buffer. Offset 8000 with length 9000
    // gives 192, 8192 and 616 bytes.
    uint64_t piece = 8192 - (off % 8192);
    if (piece > total - done) piece = total - done;
    iov[n].iov_base = buf + done;
    iov[n].iov_len = piece;
    ++n;
    done += piece;
    off += piece;
  }
  // The loop also stops when the vectors run out, leaving the rest uncovered, so numIov must be
  // large enough. A 128 KiB request needs 16 vectors, or 17 if it does not start on a boundary.
  return n;
}

namespace {
// Sends the inode's buffered writes below `toPos` (0: all) and, with `wait`,
// waits for them. 0 or the write error (positive), also one latched by an
// earlier background send.
int FlushInode(QuorClient *client, Inode *inode, uint64_t toPos, bool wait) {
  return Positive(inode->FlushBuffers(client, toPos, wait));
}

// Hands `inode` (one reference of `client`, or nullptr) to a new stream; on
// allocation failure the reference is released and *perr set to ENOMEM.
InodePlus *WrapInode(QuorClient *client, Inode *inode, int *perr) {
  if (!inode) return nullptr;
  InodePlus *ip = new (std::nothrow) InodePlus(client, inode);
  if (!ip) {
    // The stream would have owned this reference, so without a stream it has to be given back
    // here.
    client->inodeTab().Release(inode);
    if (perr) *perr = ENOMEM;
  }
  return ip;
}
}  // namespace

tSize InodePlus::read(uint8_t *buf, uint64_t position, tSize length) {
  const char *fname = inode_->fattr_.name;
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs read -- File %s, startOff: %llu, length: %lld", fname,
               (unsigned long long)position, (long long)length);
  // This early return also protects the hint below, where length - 1 would go wrong for 0.
  if (length == 0) return 0;
  if (!inode_->valid()) {
    GTRACE_ERROR(kFile, kMod, "read failed for file %s, startOff: %llu, length: %lld, error: Invalid inode ", fname,
                 (unsigned long long)position, (long long)length);
    errno = ESTALE;  // the file went away under the stream
    return -1;
  }
  curPos_ = position;
  // The last byte of the whole read, and the same for each part: position 0 and length 300000 give
  // 299999.
  const uint64_t hint = position + uint64_t(length) - 1;
  // The range's buffered writes go out before any of its requests does.
  int ferr = FlushInode(client_, inode_, position + uint64_t(length), true);
  // The failed flush does not fail this read. It is kept for Flush and Close of the same stream,
  // and an earlier error is not overwritten.
  if (ferr != 0 && writeErr_ == 0) writeErr_ = ferr;
  // One request per 128 KiB, a few of them in flight; their results count
  // in file order and stop at the first error or short one.
  struct Part {
    // Bytes read, or a negative error code.
    int n = 0;
    bool eof = false;
    uint64_t localBytes = 0;
    // Each part works on its own copy, since several parts may be in flight and ReadRPC gets a
    // pointer through which it can change it.
    SecondaryFid sfid;
  };
  // Rounds up: 300000 bytes make 3 parts of 131072, 131072 and 37856 bytes.
  const int nParts = int((uint64_t(length) + kChunkBytes - 1) / kChunkBytes);
  std::vector<Part> parts(static_cast<size_t>(nParts));
  for (Part &p : parts) p.sfid = sfid_;
  ReadCallerContext caller(client_);
  RunReadParts(nParts, kReadsInFlight, [&](int i) {
    Part &p = parts[size_t(i)];
    const uint64_t at = uint64_t(i) * kChunkBytes;
    const uint32_t chunk = uint32_t(uint64_t(length) - at < kChunkBytes ? uint64_t(length) - at : kChunkBytes);
    iovec iov[kMaxIov];
    int count = fillIov(iov, kMaxIov, buf + at, position + at, tSize(chunk));
    caller.Run([&] {
      p.n = client_->ReadRPC(inode_, position + at, chunk, hint, count, iov, &p.eof, &p.sfid, &p.localBytes,
                             nullptr, nullptr, 0, nullptr);
    });
    // Tells RunReadParts whether this part was complete. An error, the end of the file or a short
    // count gives false.
    return p.n >= 0 && !p.eof && uint32_t(p.n) == chunk;
  });
  uint64_t offset = position, remaining = uint64_t(length), total = 0, localTotal = 0;
  for (const Part &p : parts) {
    if (p.n < 0) {
      GTRACE_ERROR(kFile, kMod, "Read failed for file %s, error: %s(%lld), startOff: %llu, length: %lld", fname,
                   STRERROR(-p.n), (long long)-p.n, (unsigned long long)position, (long long)remaining);
      // One failed part fails the whole call, even if parts before it delivered data. The byte
      // statistics below are then not updated.
      errno = -p.n;
      return -1;
    }
    GTRACE_DEBUG(kFile, kMod, "libhdfs read: File %s, bytesRead: %d", fname, p.n);
    // Carried over to the next read, whose parts all start from it.
    sfid_ = p.sfid;
    total += uint64_t(p.n);
    localTotal += p.localBytes;
    offset += uint64_t(p.n);
    curPos_ = offset;
    remaining -= uint64_t(p.n);
    if (p.eof || p.n == 0) break;
  }
  GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs read -- File %s, startOff: %llu, length: %llu, bytesRead: %d", fname,
               (unsigned long long)position, (unsigned long long)length, int(total));
  if (total > 0) {
    totalBytesRead_ += total;
    localBytesRead_ += localTotal;
  }
  return tSize(total);
}

tSize InodePlus::write(const uint8_t *buf, uint64_t position, tSize length) {
  const char *fname = inode_->fattr_.name;
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs write -- File %s, startOff: %llu, length: %llu", fname,
               (unsigned long long)position, (unsigned long long)length);
  if (length == 0) return 0;
  if (!inode_->valid()) {
    GTRACE_ERROR(kFile, kMod, "write failed for file %s, startOff: %llu, length: %llu, error: Invalid inode ", fname,
                 (unsigned long long)position, (unsigned long long)length);
    errno = ESTALE;
    return -1;
  }
  curPos_ = position;
  uint64_t offset = position, remaining = uint64_t(length), total = 0;
  // Chunks go one after the other, unlike the parts of a read, so a failure leaves no later chunk
  // written.
  while (remaining > 0) {
    uint32_t chunk = uint32_t(remaining < kChunkBytes ? remaining : kChunkBytes);
    iovec iov[kMaxIov];
    // The client only reads from the vectors.
    int count = fillIov(iov, kMaxIov, const_cast<uint8_t *>(buf) + total, offset, tSize(chunk));
    // The data is handed to the client's buffers, so an error in sending it can show up later, in
    // Flush, in Close or in a read that flushes.
    int n = client_->WriteBuffered(inode_, offset, int(chunk), count, iov, false, false, 0, false);
    if (n < 0) {
      GTRACE_ERROR(kFile, kMod, "write failed, file %s, error: %s(%lld)", fname, STRERROR(-n), (long long)-n);
      // Kept even though this call fails too, so that Close still reports it to a caller who did
      // not check the write. The first error stays.
      if (writeErr_ == 0) writeErr_ = -n;
      errno = -n;
      return -1;
    }
    // A short count is treated as an error, so the caller never has to continue a partial write.
    if (uint32_t(n) != chunk) {
      GTRACE_ERROR(kFile, kMod, "write failed, file %s, toWrite = %lld, wrote = %lld bytes", fname, (long long)chunk,
                   (long long)n);
      if (writeErr_ == 0) writeErr_ = EIO;
      errno = EIO;
      return -1;
    }
    GTRACE_DEBUG(kFile, kMod, "libhdfs write: File %s, bytesWritten: %d", fname, n);
    total += chunk;
    offset += chunk;
    curPos_ = offset;
    remaining -= chunk;
  }
  GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs write -- File %s, startOff: %llu, length: %llu, bytesWritten: %d",
               fname, (unsigned long long)position, (unsigned long long)length, int(total));
  return tSize(total);
}

int InodePlus::Flush() {
  // The 0 asks for all buffered data, and the call waits until it has been sent.
  int err = FlushInode(client_, inode_, 0, true);
  if (err != 0 && writeErr_ == 0) writeErr_ = err;
  // Returns the kept error and not just this flush's own, so a flush that went well cannot hide an
  // earlier loss.
  return writeErr_;
}

int InodePlus::Close(bool writer) {
  int err = Positive(client_->Close(inode_));
  // The reference went back with the Close above. read and write use inode_ without a null test,
  // so the stream must not be used after this.
  inode_ = nullptr;
  // A read stream does not answer for the writes of other streams of the file.
  if (!writer) return 0;
  // An earlier write error takes precedence over the result of the close, as it is the first
  // cause.
  return writeErr_ != 0 ? writeErr_ : err;
}

InodePlus *open(QuorClient *client, bool read, const char *name, int *perr) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs Open -- %s", name);
  std::string path = name;
  int err = 0;
  Inode *inode =
      OpenFollowingTrails(&client, &path, true, read ? READ_ACCESS_CHECK : WRITE_ACCESS_CHECK, &err);
  // An inode counts as success, whatever code came with it.
  if (inode) err = 0;
  if (perr) *perr = err;
  GTRACE_DEBUG(kFile, kMod, "-- Exit libhdfs Open -- %s, inode %p, err %lld", name, static_cast<void *>(inode),
               (long long)err);
  // client is this function's own copy and may have been switched by a followed link. The stream
  // must keep the switched one, since its inode belongs there. WrapInode runs after *perr was set
  // so that its ENOMEM is not overwritten.
  return WrapInode(client, inode, perr);
}

InodePlus *create(QuorClient *client, const char *name, int mask, int mode, bool overwrite, short replication,
                  uint64_t blockSize, int *perr, uint64_t *nameSizeInBytes) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs Create -- %s", name);
  QuorClntFileAttr attrs;
  attrs.mask = mask;
  attrs.replication = replication;
  attrs.chunkSize = blockSize;
  attrs.mode = mode;
  attrs.keytype = 0;
  std::string path = name;
  int hops = 0, err = 0;
  // Each kind of retry is allowed once for the whole call, so a parent that is really missing ends
  // in an error and not in a loop.
  bool parentRetried = false, createRetried = false;
  Inode *inode = nullptr;
  for (;;) {
    const char *slash = LastSlash(path.c_str());
    // "/a/b/f" splits into "/a/b" and "f". "/f" leaves the parent empty, which is passed on as
    // "/".
    std::string parent = slash ? path.substr(0, size_t(slash - path.c_str())) : "";
    std::string file = slash ? std::string(slash + 1) : path;
    GTRACE_DEBUG(kFile, kMod, "start = %s, end = %s", path.c_str(), slash ? slash : "");
    GTRACE_DEBUG(kFile, kMod, "parent = %s, end = %s", parent.c_str(), file.c_str());
    // A path that ends in a slash names a directory, not a file to create.
    if (file.empty()) {
      err = EISDIR;
      break;
    }
    char *trail = nullptr;
    FidMsg parentFid;
    // Creates the directories that are missing on the way and yields the parent's id, which Create
    // needs.
    err = Positive(client->TraverseAndCreateDirs(parent.empty() ? "/" : parent.c_str(), nullptr, &trail, mask, mode,
                                                 &parentFid, true, blockSize, true, nullptr));
    if (err == kErrCrossClusterSymlink) {
      err = FollowTrail(&client, trail, &path, &hops);
      // Only the parent was resolved, so the file name has to be added again: "/dir" and "f" give
      // "/dir/f", and "/" gives "/f".
      if (err == 0) {
        // The trail names the parent in the other cluster; the file goes below it.
        path = (path == "/" ? "" : path) + "/" + file;
        continue;
      }
      break;
    }
    free(trail);
    // The cached entry for the parent may be out of date, for example after the directory was
    // removed and made again. It is dropped and the walk repeated.
    if (err == ENOENT && !parentRetried) {
      parentRetried = true;
      client->DeletePathFromCache(parent.c_str());
      continue;
    }
    if (err != 0) {
      GTRACE_ERROR(kFile, kMod, "Create failed for file %s, parent mkdir error: %s(%lld)", name, STRERROR(err),
                   (long long)err);
      break;
    }
    QuorClntFileAttr respAttr;
    inode = client->Create(parentFid, file.c_str(), &attrs, path.c_str(), &err, &respAttr, nameSizeInBytes);
    err = Positive(err);
    if (err == 0 && inode) {
      GTRACE_DEBUG(kFile, kMod, "<QuorClient::create %s, inode %p", name, static_cast<void *>(inode));
      break;
    }
    if (err == EEXIST) {
      // An existing regular file is emptied and used as the new one. err stays EEXIST beside the
      // inode, so a caller must accept that pair as success, as hdfsOpenFile2 does.
      if (inode && overwrite && inode->fattr_.fileType == FTRegular) {
        QuorClntFileAttr trunc;
        trunc.mask = TruncateBit;
        int terr = Positive(client->SetAttr(inode->primaryFid_, &trunc));
        if (terr != 0) {
          GTRACE_ERROR(kFile, kMod, "Create failed for file %s, truncate error: %s(%lld)", name, STRERROR(terr),
                       (long long)terr);
          // Create returned a reference with the inode, so a failed truncate has to give it back.
          client->inodeTab().Release(inode);
          inode = nullptr;
          err = terr;
        } else {
          // The local attributes still hold the old length, which hdfsAvailable and an append
          // position would otherwise report.
          inode->fattr_.fileSize = 0;
        }
        break;
      }
      GTRACE_DEBUG(kFile, kMod, "Create failed for file %s, it already exists %s", name,
                   inode && inode->fattr_.fileType == FTDirectory ? "as a directory" : "");
      // Reached for an append, a directory or a missing inode. The caller gets EEXIST without a
      // stream and decides whether to open what is there.
      if (inode) client->inodeTab().Release(inode);
      inode = nullptr;
      break;
    }
    if (inode) {
      client->inodeTab().Release(inode);
      inode = nullptr;
    }
    // The parent's id may have gone stale between the walk and the create, so the next round walks
    // the path again with the cached entry dropped.
    if ((err == ENOENT || err == ESTALE) && !createRetried) {
      createRetried = true;
      client->DeletePathFromCache(parent.c_str());
      continue;
    }
    GTRACE_ERROR(kFile, kMod, "Create failed for file %s, error: %s(%lld)", name, STRERROR(err), (long long)err);
    break;
  }
  GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs Create -- %s", name);
  // Written before WrapInode, which replaces it with ENOMEM if there is no memory for the stream.
  if (perr) *perr = err;
  return WrapInode(client, inode, perr);
}

}  // namespace hdfsapi
}  // namespace fs
}  // namespace quor
