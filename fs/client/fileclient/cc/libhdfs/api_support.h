// The support layer under the C file-system API: connections made from the
// configuration reader, the process-wide working directory, the cluster of
// a path or "quorfs://" URI, paths into other clusters, the open-stream
// state InodePlus with its 128 KiB reads and writes, open and create, and
// the namespace operations (attributes, listings, directories, renames,
// removal, block hosts).
//
// libhdfs/ is the C API (hdfs.h, its entry points api.cc, namespace.cc) with this support
// code and the settings reader (fcclusterconf.h). It uses the file client
// (and may use table/ and bulkload/); nothing in the library uses it, and it
// does not use jni/.
//
// Locks: the connect mutex (connects, the client registry) is taken before
// the state mutex (current reader, working directory, writer threads, mount
// mode); neither is held across a namespace or data request.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/libhdfs/fcclusterconf.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

namespace quor {
namespace fs {
namespace hdfsapi {

constexpr size_t kPathBuf = 4096;
constexpr uint32_t kChunkBytes = 131072;  // one read or write request
constexpr int kMaxIov = 17;               // 8 KiB-aligned pieces of one chunk
constexpr int kMaxClusterHops = 4;         // paths followed into other clusters

// Attribute bits of QuorClntFileAttr::mask.
enum BitMask {
  UserBit = 1, GroupBit = 2, MtimeBit = 4, AtimeBit = 8, ModeBit = 16, ReplBit = 32, CompressBit = 64,
  ChunkSizeBit = 128, TruncateBit = 256,
};

// ---- connections ----
// Reads a new configuration and makes it current: 0; the reason the cluster
// file could not be read (ENOENT when it is missing; traced with the file's
// path; errno untouched), 12 out of memory; or -1 with errno from the
// working directory's reset.
int init();
// A client for a cluster-directory host ("default": the default cluster),
// or for a cluster named in the configuration; null when none can be made.
// Clients are kept for the life of the process and shared by connects to
// the same cluster with the same addresses and switches.
QuorClient *connectCluster(const char *host, tPort port, bool newInstance);
QuorClient *connectCluster(const char *cluster);
// A client for the cluster of an absolute path ("/quor/NAME/..." or the
// default cluster) or of a "quorfs://" URI; null (errno EINVAL for a null
// or empty text) when none can be made.
QuorClient *hdfsConnectPath(const char *uri);
// What hdfsConnectPath connects to, without connecting: false for a text
// that is neither an absolute path nor a "quorfs" URI; else a host and port
// (port 0 in the URI: the default), or an empty host and *path the cluster
// path (pointing into `uri`) whose cluster is meant. `uri` not null.
bool ParseConnectTarget(const char *uri, std::string *host, tPort *port, const char **path);
// The entry's client, made on first use; null when none can be made.
QuorClient *GetClient(FCClusterConfParser *reader, FCClusterConfEntry *cce);

// ---- paths ----
// The cluster named by a path (malloc'ed copy), or null.
char *parseClusterName(const char *uri);
std::string getDefaultClusterName();
// The path part of a C API path or URI (pointing into `uri`), or null.
const char *parsePath(const char *uri);
// Whether the host and port of a "quorfs://HOST[:PORT]/..." path name
// `client`'s cluster: 0 (also for any text without a host), or EINVAL for
// another cluster's host, a port that is not a number in 1..65535, or an
// authority with user information. The host matches when it is
//  - without a port, "default" or a cluster name of the configuration
//    whose entry is the client's cluster (its name, or one of its
//    cluster-directory addresses);
//  - the client's cluster name, or "HOST:PORT" equal to it (entries made
//    for a host, such as the settings' fs.default.name, are named so);
//  - a host spec of an entry of the client's cluster (by its name, or by
//    address for a dotted quad), on its port;
//  - one of the client's own cluster-directory addresses, on its port.
// Host names are compared as text, never resolved. No port (or port 0)
// matches any port of a matching host.
int CheckUriAuthority(QuorClient *client, const char *uri);
// The absolute form of a parsed path: 0, or ENAMETOOLONG when it would not
// fit 4095 characters (never cut into another path).
int ResolvePath(const char *parsed, std::string *out);
// `client`, when given, must be named by a URI's host (CheckUriAuthority).
int setWorkingDirectory(const char *path, QuorClient *client = nullptr);
std::string GetWorkingDirectory();
int getModeBits(int mode);
// Whether the current configuration gave a block size, and that size.
bool ConfiguredBlockSize(uint64_t *size);
// Writer threads and mount mode for later connects (see hdfsSetThreads,
// hdfsSetRpcTimeout).
int SetNumWriterThreads(int threads);
void SetNeedHardMount(bool on);

// A path into another cluster: on 136 with the trail `trail` (consumed),
// replaces *client by a client of the trail's cluster and *path by the
// trail's path there. Only clusters named in the cluster file are followed,
// never a host a link names, and at most kMaxClusterHops times per
// operation (*hops counts). 0 to try again, or 136 / ELOOP.
int FollowTrail(QuorClient **client, char *trail, std::string *path, int *hops);

// QuorClient::Open of *path, following paths into other clusters (moving
// *client and *path along as FollowTrail does). The inode, one reference
// held on the final *client, or nullptr with *err the positive error.
Inode *OpenFollowingTrails(QuorClient **client, std::string *path, bool failIfNotRegular,
                           AccessCheckType access, int *err);

// ---- streams ----
// Cuts [startOff, startOff + length) of `buf` at the file's 8 KiB
// boundaries into at most numIov vectors; the number made.
int fillIov(iovec *iov, int numIov, uint8_t *buf, uint64_t startOff, tSize length);

// One open stream. Ownership: holds one inode reference of `client_` (the
// client of the cluster the file lies in) until Close. Threading: one
// thread at a time; no lock.
class InodePlus {
 public:
  InodePlus(QuorClient *client, Inode *inode) : client_(client), inode_(inode) {}
  InodePlus(const InodePlus &) = delete;
  InodePlus &operator=(const InodePlus &) = delete;

  // Bytes moved, 0 at end of file, or -1 (errno the request's error; an
  // invalid inode and a short write leave errno alone).
  tSize read(uint8_t *buf, uint64_t position, tSize length);
  tSize write(const uint8_t *buf, uint64_t position, tSize length);
  // Sends every buffered write and waits: 0, or the first write error of
  // the stream (positive errno).
  int Flush();
  // Closes the inode (QuorClient::Close: buffered writes sent and waited
  // for, the reference given back). A write stream gets 0 or its first
  // write error (positive errno), a read stream 0. The stream is unusable
  // afterwards.
  int Close(bool writer);

  QuorClient *client_;
  Inode *inode_;
  uint64_t curPos_ = 0;
  SecondaryFid sfid_;
  uint64_t totalBytesRead_ = 0;
  uint64_t localBytesRead_ = 0;
  int writeErr_ = 0;  // the first write failure seen by this stream
};

// `name` absolute. The new stream, or null; *perr always written (0, a
// positive errno, 17 for an existing file create may not overwrite).
InodePlus *open(QuorClient *client, bool read, const char *name, int *perr);
InodePlus *create(QuorClient *client, const char *name, int mask, int mode, bool overwrite, short replication,
                  uint64_t blockSize, int *perr, uint64_t *nameSizeInBytes);

// ---- namespace (absolute paths; 0 or a positive errno) ----
int lookupattr(QuorClient *client, const char *name, bool needSlashQuor, QuorClntFileAttr *fattr, FidMsg *fid);
int lookupattr(QuorClient *client, const char *name, bool needSlashQuor);
// A new entry (release with hdfsFreeFileInfo(p, 1)), or null.
hdfsFileInfo *getattr(QuorClient *client, const char *name, bool needSlashQuor, int *perr);
hdfsFileInfo *createHdfsFileInfo(QuorClient *clnt, const char *name, const QuorClntFileAttr *fattr, char *sympath,
                                 bool needSlashQuor);
int setattr(QuorClient *client, const char *name, int mask, const char *user, const char *group, uint64_t mtime,
            uint64_t atime, int mode, short replication, bool canCompress, uint64_t chunkSize);
int mkdirs(QuorClient *client, const char *name, int mask, int mode, bool compress, uint64_t chunkSize,
           uint64_t *nameSizeInBytes);
int rename(QuorClient *client, const char *srcp, const char *dstp);
int remove(QuorClient *client, const char *name, bool recursive);
// The entries (release with hdfsFreeFileInfo(p, *numEntries)); null with
// *numEntries 0 for an empty directory (*perr 0) and on failure (*perr set).
hdfsFileInfo *readdirplus(QuorClient *client, const char *name, bool showVols, bool needSlashQuor, bool showHidden,
                          int *numEntries, int *perr);
// One host list per block; null when there is none or on failure (*perr).
char ***getBlockInfo(QuorClient *client, const char *name, long start, long len, bool usePrimaryFid, int *perr);
// The size, or 0 with *perr (when given) a positive errno.
uint64_t getNameContainerSize(QuorClient *client, const char *path, int *perr = nullptr);
const char *readlink(QuorClient *client, const char *path);

}  // namespace hdfsapi
}  // namespace fs
}  // namespace quor
