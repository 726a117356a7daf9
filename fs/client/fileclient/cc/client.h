// The client of one cluster (QuorClient): the object every file-system,
// volume, key-value and table operation of the process goes through, its
// one-time process set-up, its identity and credentials, and the one retry
// policy of all file-server requests.
//
// The file client is this folder's top level: set-up, identity, reply
// policy, caches, namespace, the data path, the write queue and shared
// memory. It uses fs/rpc, fs/common, fs/proto and baseutils, never the folders
// below it: table/ (the table client) and bulkload/ build on it, jni/ and
// libhdfs/ (the Java natives and the C API) use the clients. Where the
// file client must reach the table client (closing or dropping a table's
// inode), the table client installs a hook (Inode::resetTableHook,
// Inode::closeTableHook). scripts/check-layers.sh holds the rule.
//
// Lock order: clientInitMutex (process set-up, thread store creation,
// tracing set-up, the periodic flusher's start, lookup-buffer growth) is
// taken before any cache mutex of a client; the cache's own order is in
// cidcache.h. No client lock is held across an RPC or a back-off sleep.
#pragma once

#include <jni.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/fidcache.h"
#include "fs/client/fileclient/cc/fidmap.h"
#include "fs/client/fileclient/cc/fileattr.h"
#include "fs/client/fileclient/cc/inode.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

class RpcBinding;
class ThreadLocalStore;
class DbClntPutBuffer;  // the table client's put buffer
class Arena;
class StringRef;
class TabletEntry;
struct TableCall;

enum AccessCheckType {
  NO_ACCESS_CHECK = 0,
  EXECUTE_ACCESS_CHECK = 1,
  WRITE_ACCESS_CHECK = 2,
  READ_ACCESS_CHECK = 4,
};

// A thread's acting identity. The group list is C-allocated and owned by
// the record that holds it.
struct currentUserInfo {
  uint32_t userID = 0;
  int num_groups = 0;
  uint32_t *groupIDList = nullptr;
};
struct QuorClientThrdStore {
  currentUserInfo userInfo;
};

// The process-wide mutex of the one-time set-up (see the lock order above).
extern std::mutex clientInitMutex;

// Sets the per-call RPC time-out from an overall time-out of `seconds`
// (three tries of (seconds - 2) / 3 each). -1 with errno EINVAL below 30
// seconds; -1 (errno untouched) when a try would exceed 300 seconds; 0 on
// success. Any thread.
int SetRpcTimeout(int seconds);
// The page-pool size and read-ahead pages after QUOR_CLIENT_SHMEM and
// QUOR_CLIENT_RASHARE.
void getEnvShMemVariables(int defSize, int *finalSize, int *raSize);
// The current time as seconds and units of 100 microseconds.
void GetTime(uint32_t *sec, uint32_t *husec);
// Copies `src` to end just before `dest`; the new start, or null (nothing
// copied) when it would begin before `sentinel`.
char *prepend(char *dest, const char *src, const char *sentinel);

// User and group names and ids (the process's lookup buffer sizes grow as
// needed). The names are new[]-allocated, owned by the caller; an unknown
// id gives its decimal text.
char *GetUserName(int uid);
char *GetGroupName(int gid);
// 0 and the id; 22 for an unknown name, or the lookup's error. `locked`:
// the caller holds clientInitMutex.
int GetUid(const char *username, int *uid);
int GetGid(const char *groupname, int *gid, bool locked);

// Ownership: GetClient hands the caller a new client that the caller
// releases with PutClient; the client copies every string it is given.
// Threading: after GetClient returns, every operation may be called from
// any thread at once; the identity setters act on the calling thread only.
// Failure: int results are 0 or an error code (positive errno, 20020/20021,
// or a negative code where a function says so); a failed call leaves the
// client usable.
class QuorClient {
 public:
  // A new, initialised client, or null (traced; when initialisation failed,
  // errno holds its error, e.g. 20020 or 20021). `ips`: `numIps` cluster
  // directory addresses, each IPv4 << 32 | port. With `fsIpAddr` or
  // `rootCid` non-zero the client binds straight to that file server and
  // root container. `env` is null for C callers; `params` may be null and is
  // not kept. The first call sets the process up (RPC layer, client ids,
  // time-out); the first call that brings parameters applies them.
  static QuorClient *GetClient(JNIEnv *env, const char *clusterName, uint64_t *ips, int numIps,
                               uint32_t rootCid, uint32_t fsIpAddr, uint32_t fsPort,
                               const char *fsHostname, jstring authority, bool dontCache,
                               QuorClientInitParams *params);
  // Destroys a client from GetClient (null: nothing). Every table of the
  // client must have been closed first. Its files' buffered writes are
  // sent and waited for first (blocks).
  static void PutClient(QuorClient *client);

  // The constructor fixes the default identity (see identity.cc). Prefer
  // GetClient: a constructed client is usable only after Init returned 0.
  explicit QuorClient(const char *clusterName);
  ~QuorClient();
  QuorClient(const QuorClient &) = delete;
  QuorClient &operator=(const QuorClient &) = delete;

  // 0 or the error of the failing step; called by GetClient.
  int Init(uint64_t *ips, int numIps, uint32_t rootCid, uint32_t fsIpAddr, uint32_t fsPort,
           const char *fsHostname, jstring authority, bool dontCache);

  // Trace set-up once per process; 0 or the trace facility's error.
  static int InitTracing();
  // Applies a level name ("DEFAULT", "FATAL" ... "DEBUG", case ignored) to
  // the client's trace modules and makes tracing continuous; other names
  // and null change nothing.
  static void SetTracing(const char *trace);

  // Starts the put-buffer periodic flusher once (table client). The body is
  // the table client's (periodicFlusherFn, null until it exists); it ends
  // when it sees closing(). A client bound to one file server has none.
  void StartPeriodicFlusher();
  using PeriodicFlusherFn = void *(*)(void *client);
  static PeriodicFlusherFn periodicFlusherFn;
  bool closing() const { return closeInProgress.load(); }
  // Counts a call made with the older read or write procedure.
  void CheckIfNewRpcsEnabled();

  // ---- forwarding operations ----
  // Open servers given by a caller for one container (address << 32 | port
  // each). They serve only requests that pass `out` to the cache; the shared
  // container cache never sees them. Returns the number of usable servers
  // put into `out`, or `numIps` when nothing was given.
  int AddIpsToCache(int cid, const uint64_t *ipPorts, int numIps, CallerServers *out);
  int getContainerInfo(const uint32_t *cids, uint32_t n, cldb::ContainerLookupResponse *resp);
  // Compresses one block into `out` from byte `outPos` of its first vector
  // (the caller's vectors are not changed); the block compressor's result.
  int Compress(uint32_t compressorType, const uint8_t *in, int inSize, iovec *out, int outCount,
               int outPos, uint16_t *retLen, uint32_t *crc);
  // Drops the path from the path cache (and a fresh entry's inode).
  void DeletePathFromCache(const char *path);
  // Makes one binding per cluster-directory address and fetches the server
  // key of a secure cluster that holds no server ticket yet (on the RPC
  // thread, waiting). 0, or the error or cluster-directory status.
  static int PopulateServerTicketAndKey(uint64_t *ips, int numIps, const char *clusterName);

  // ---- identity and credentials ----
  int InitCreds();
  // Fills `c` (cleared first) with the named user's ids, or with the calling
  // thread's acting identity; also the owner fields of `sattr` when given.
  // -1 when the named user is unknown (`c` left empty: do not send it).
  int AddCredentials(CredentialsMsg *c, const char *userNameIn, SetattrMsg *sattr);
  void SetThreadLocalUserInfo(uid_t userID, const gid_t *groupIDList, int num_groups);
  void SetThreadLocalDefaultUserInfo();
  // Saves the thread's identity before it changes to `uid`; null when the
  // thread has none. Restore consumes the record (null: the thread acts as
  // the default identity again).
  void *SaveThreadLocalUserInfo(uid_t uid);
  void RestoreThreadLocalUserInfo(void *saved);
  // Recomputes whether this client may act as other users, for the process
  // user `userName`, from QUOR_IMPERSONATION_ENABLED and the proxy-user
  // directory.
  void CheckImpersonation(const char *userName);
  bool UserValidForOperation(uid_t userID, const char *userName);
  // Non-zero (4, 2 or 1) when the thread's acting identity has the right on
  // the file, 0 when not.
  int CheckUserAccess(const QuorClntFileAttr *fattr, AccessCheckType type);
  static void threadStoreDestr(void *block);

  // ---- reply handling ----
  // Decides the next step of a file-server or table-server request after a
  // try (see replypolicy.cc): 0 success; otherwise the loop tries again while
  // the result is non-zero and *numTries is below TryLimit().
  int HandleRpcReply(int err, int status, int progId, int procId, RpcBinding *binding,
                     int serverId, const FidMsg *fid, bool isUpdate, int *numTries);
  // 10 in hard-mount mode, else 3 (read anew at every call).
  int TryLimit();

  // ---- inodes, attributes and the namespace ----
  // AddCredentials for a file-server request on behalf of `userName` (null:
  // the thread's acting identity): EPERM when the caller may not act for
  // that user, -1 when the user is unknown, else 0.
  int AddRequestCredentials(CredentialsMsg *c, const char *userName, SetattrMsg *sattr);
  // Attributes of `fid` into `fattr`: from the inode table while fresh, else
  // GetattrProc (the reply is cached). 0, 113 (kErrNoServer) with no server
  // for the container, or the reply policy's error (`fattr` unchanged then).
  int GetAttr(const FidMsg &fid, QuorClntFileAttr *fattr, const char *userName);
  // The root directory of a volume, (root cid, 16, 2), and its attributes
  // when `fattr` is given. 0 or the volume lookup's / GetAttr's error.
  int GetVolumeRootFidAndAttr(const char *volName, VolLinkAttributeType vtype, FidMsg *fid,
                              QuorClntFileAttr *fattr, const FidMsg *parentFid);
  // The cluster's root directory (re-resolved when the no-cache switch is
  // on or the remembered root container expired). Never fails: on a lookup
  // failure the previous value stays.
  void GetRootFid(FidMsg *fid);
  InodeTab &inodeTab() { return itab_; }

  // The fid of the path `start` (up to and including `end` when given), or
  // of that path below the directory `startFid`; its attributes into
  // `fattr` when given. `resolve_last`: follow a symbolic link at the end.
  // 0; 136 for a link out of this cluster (*trailpath, when given, gets a
  // malloc'ed path to go on with, freed by the caller); 40 at the 32nd
  // link of one kind; 22 for a path that does not fit 4095 bytes or an
  // unusable reply; 113 with no server; else the server's or the reply
  // policy's error. Walks below `startFid` use no path cache.
  int LookupFid(const char *start, const char *end, char **trailpath, FidMsg *returnFid, bool resolve_last,
                const FidMsg *startFid, QuorClntFileAttr *fattr, const char *username);
  // The same with the caller's request and reply, which keep the last
  // exchange (the reply's partial results after an error).
  int PathWalk(const char *start, const char *end, char **trailpath, FidMsg *returnFid, bool resolve_last,
               PathWalkPlusRequest *req, PathWalkPlusResponse *resp, const FidMsg *startFid,
               QuorClntFileAttr *fattr, const char *username);
  // The target of the symbolic link `fid` into `path` (at most len - 1
  // bytes and a NUL). 0 or the request's error (`path` unchanged then).
  int Readlink(const FidMsg &fid, char *path, int len);
  // Open by path: a referenced inode (released with InodeTab::Release) or
  // null with the error in *ret (136 and *trailpath as LookupFid; 13 when
  // the caller lacks `accessCheckType`; 22 for a non-regular file with
  // failIfNotRegular). Uses the path cache for the path, then its parent.
  Inode *Open(const char *file, int *ret, bool failIfNotRegular, char **trailpath,
              AccessCheckType accessCheckType);
  // Open of the regular file `file` below directory `pfid` (a link at the
  // end is not followed); `ipPorts` name servers of pfid's container for
  // this call. Access is checked as `accessCheckType` asks (READ by default).
  Inode *OpenFid(const FidMsg &pfid, const char *file, const uint64_t *ipPorts, int numIps, int *ret,
                 AccessCheckType accessCheckType = READ_ACCESS_CHECK);
  // An inode for a fid the caller knows, with the given sizes. The access
  // check fetches the attributes (GetAttr, fresh ones from the inode
  // table); only the library's own files it just made (spill files) pass
  // NO_ACCESS_CHECK, which sends nothing. Null with *ret set on failure.
  Inode *OpenFidWithParams(const FidMsg &fid, const uint64_t *ipPorts, int numIps, uint64_t chunkSize,
                           uint64_t fileSize, int *ret, AccessCheckType accessCheckType = READ_ACCESS_CHECK);

  // An entry a listing cannot hand out as a record: its whole name, longer
  // than kMaxNameLen (made by another client), and its type when listed.
  struct LongNamedEntry {
    std::string name;
    FileType type = FTRegular;
  };
  // Lists the directory `dirFid` (path `dirname`) page by page, appending
  // one new record per entry to `fattrs` (owned by the caller, also those
  // appended before an error). Volume links read as their volume's root
  // (with showVols: type FTVolLink and the link in volAttr). An entry whose
  // name no record can carry is left out with an ERROR trace naming the
  // directory; one that is only too long goes to `longNamed` when given.
  // 0, 113 with no server, the reply policy's error, or EIO for a server
  // that does not end the listing (pages that do not move forward, or more
  // than the bound of readdir.h: entries beyond what the directory's cached
  // size leaves room for, else beyond 16 Mi entries or 2 GiB held).
  int ReaddirPlus(const FidMsg &dirFid, const char *dirname, std::vector<QuorClntFileAttr *> *fattrs,
                  bool showVols, bool showHidden, bool dontCacheFids,
                  std::vector<LongNamedEntry> *longNamed = nullptr);

  // Creates `file` in `parent` (mode, and the chunk size when ChunkSizeBit
  // is in fattr->mask). The referenced inode of the new file, or of the
  // existing one with *perror 17; 0 also when a retry met the file its own
  // lost try made. Null on failure. *perror is always written.
  Inode *Create(const FidMsg &parent, const char *file, const QuorClntFileAttr *fattr, const char *parent_path,
                int *perror, QuorClntFileAttr *respFattr, uint64_t *nameSizeInBytes);
  // A file without a directory entry in container `cid`, deleted by the
  // server after 7200 s unless used. 0 with *retfid, 22 for bad arguments,
  // 113 with no server, or the request's error.
  int CreateDanglingWithTimeout(uint32_t cid, const FidMsg *parent, FileType ft, FileSubType fst,
                                const CredentialsMsg &creds, FidMsg *retfid);
  // One directory. 0 with *childFid; 17 with *childFid for an existing
  // directory; for an existing link the fid it leads to (resolved from
  // parentFid); 17 without a fid for anything else in the way.
  int Mkdir(const FidMsg &parentFid, const char *name, int mask, int mode, FidMsg *childFid, bool compress,
            uint64_t chunkSize, char **trailpath, uint64_t *nameSizeInBytes);
  // `mkdir -p`-like: the directory parentName (/childName), making missing
  // ones on the way with createIntermediate. 0 with *returnFid; ENOTDIR when
  // something other than a directory is in the way; 22 past 4095 bytes.
  int TraverseAndCreateDirs(const char *parentName, const char *childName, char **trailpath, int mask, int mode,
                            FidMsg *returnFid, bool compress, uint64_t chunkSize, bool createIntermediate,
                            uint64_t *nameSizeInBytes);

  // Namespace changes by directory fid and name. 0, 113 with no server, or
  // the server's / reply policy's error. An update sent again after a lost
  // reply reports success when its first try had done the change. A new
  // name (rename's dst, a link's name, as in Create and Mkdir) longer than
  // kMaxNameLen is ENAMETOOLONG, sent nowhere.
  int Rename(const FidMsg &srcParentFid, const FidMsg &dstParentFid, const char *src, const char *dst);
  int Unlink(const FidMsg &parentFid, const char *name);
  int Rmdir(const FidMsg &parent, const char *name);
  // Removes `name` below parentFid with everything in it (without a name:
  // empties parentFid), entries with names too long to list included.
  // Never descends into a volume mounted below: the
  // mount point's removal error ends it. Stops at the first failure.
  // `path` (may be null): the full path of what is removed, so that a
  // stale cached entry of it can be dropped.
  int Rmdirs(const FidMsg &parentFid, const char *name, const char *path = nullptr);
  int createSymlink(const FidMsg &ParentFid, const char *target, const char *fname);
  // Sets what fattr->mask selects; 22 for a selected mode/uid/gid of -1.
  int SetAttr(const FidMsg &fid, const QuorClntFileAttr *fattr);
  // The root fid of the container of f.cid into f.
  int GetRootInfo(FidMsg *f);

  // ---- file data (read.cc, write.cc, writebuf.cc) ----
  // Reads [startOff, startOff + reqLength) into `iov` (one vector per 8 KiB
  // page of the file the range touches, in file order; vector 0 starts at
  // startOff). Without an inode the read goes to `dirFid` (by `file` below
  // it when given; *retInode then gets the inode made from the reply).
  // *eofp: fewer bytes came than asked; *localBytesReadp: bytes that came
  // through shared memory. The bytes read, or a negated error: -113 with no
  // server, -5 after a second checksum failure, -116 after the one refresh,
  // the negated reply-policy or decryption error. Calling thread; blocks.
  int ReadRPC(Inode *inode, uint64_t startOff, uint32_t reqLength, uint64_t intendReadTillOffset, int iovlen,
              iovec *iov, bool *eofp, SecondaryFid *sfid, uint64_t *localBytesReadp, FidMsg *dirFid,
              const char *file, uint64_t dirChunkSize, Inode **retInode);
  // The fids of chunks chunkIndex .. chunkIndex + nChunks - 1 into fids[i]
  // (bit i of *bitmap set for each one the server gave). 0, 113 with no
  // server, or the request's error. Called by the chunk fid map only.
  int FetchFidsForChunks(Inode *inode, uint64_t chunkIndex, int nChunks, FidMsg *fids, uint32_t *bitmap);
  // The fid of the chunk holding `start`, and its container's servers
  // (names strdup-allocated, freed by the caller with free). 0 with the lists empty for
  // a chunk never written.
  int GetFidMap(Inode *inode, uint64_t start, std::vector<char *> *hostnames, std::vector<unsigned short> *ports,
                const char **master, unsigned short *masterPort, FidMsg *fid);
  // A hint for a range (length 0: to the end of the file); sent once per
  // piece, failures only traced. Always 0.
  int AdviseFile(Inode *inode, AdviseFileType type, uint64_t startOff, uint64_t length);
  // Takes [startOff, startOff + length) from `iov` (no vector crosses an
  // 8 KiB boundary of the file) into the file's write buffers and raises
  // the cached file size. `length`, 0 for an empty range, or a negative
  // error (the file's latched write error among them).
  int WriteBuffered(Inode *inode, uint64_t startOff, int length, int numIov, iovec *iov, bool useInCompressType,
                    bool canCompress, uint8_t compressorType, bool markCompressFailed);
  // Sends one prepared write request to the master of its fid's container.
  // 0, a positive error code of the reply policy (13 at once), 52 for data
  // the server found corrupt, -113 with no server. Any thread, no lock held.
  int DoWriteRPC(Inode *inode, WriteFileRequest *wreq, bool allpagesFromShm, int niov, iovec *iov);
  // A new fid for chunk `chunkIndex`. 0, 113 with no server, 71 for a fid
  // without container, or the request's error. Called by the chunk fid map.
  int AllocateFid(Inode *inode, uint64_t chunkIndex, FidMsg *newFid);
  // Whether every block of the request matches its checksum over `iov`.
  bool VerifyCRCWriteReq(WriteFileRequest *wreq, int niov, iovec *iov);
  // Queues every buffered write of the file without waiting. Always 0.
  int FlushBuffersNoWait(Inode *inode);
  // Gives back one reference of an inode from Open, Create, OpenFid or
  // OpenTable: sends the file's buffered writes and waits for them, sends a
  // table's buffered rows, then releases the reference (also on failure).
  // 0; the negative errno of a write that failed, in the background too;
  // else the put-buffer flush's error (a row of the table was lost). The
  // inode may be reused once this returns. Calling thread; blocks.
  int Close(Inode *inode);
  Fidmap &fidmap() { return fidmap_; }

  // Key-value stores. CreateKvStore makes `file` in `parent`, owned by the
  // acting user. LookupKV and ScanKVBatch leave the reply with the caller
  // (ScanKVBatch gives 28 unretried for a full reply). ScanKV gathers
  // batches into kvlist (maxKeys 0: no limit); -1 with no server. Other
  // results: 0, 113 with no server, or the reply policy's error.
  int CreateKvStore(const FidMsg *parent, const char *file, const QuorClntFileAttr *fattr);
  int LookupKV(const FidMsg *fid, const KvStoreKey *key, KvstoreLookupResponse *lookupResp);
  int ScanKVBatch(const FidMsg *fid, const KvStoreKey *stKey, const KvStoreKey *enKey,
                  KvstoreScanResponse *scanResp);
  int ScanKV(const FidMsg *kvfid, const char *name, const KvStoreKey *startKey, const KvStoreKey *endKey,
             int maxKeys, KvList *kvlist);

  // Volumes, links, mounts and snapshots. A named user is used only when the
  // caller may act for it (EPERM otherwise; -1 for an unknown user). A
  // snapshot retried after a lost reply is recognised by its verifier.
  int createSnapshot(const char *vName, int volId, int rootCid, const char *sName, bool mirrorSnapshot,
                     const CredentialsMsg &userCreds);
  int createSnapshot(const char *vName, int volId, int rootCid, const char *sName, bool mirrorSnapshot,
                     const char *userName);
  int GetNameContainerSize(const FidMsg &fid, uint64_t *size);
  int deleteVolLink(const FidMsg &parent, const char *name);
  int createVolLink(const char *vName, const FidMsg &parent, const char *name, bool writeable, bool hidden);
  int UnmountVolume(const FidMsg &parent, const char *name, const char *volName, const char *userName);
  int MountVolume(const FidMsg &parent, const char *name, const char *mountPath, const char *volName,
                  const char *userName, int mode);
  // The fid's full path across mount points (strdup'ed, freed by the
  // caller), or null on any failure.
  char *GetMountPath(const FidMsg &fid, const char *userName);

  // Whether the calling thread acts as the client's default identity; only
  // then are paths cached and served from the path cache, so that no
  // identity skips the server's access checks on a path another resolved.
  bool ActingAsDefaultIdentity(const char *username);

  // ---- table client (dbclient.cc, tableadmin.cc; see dbclient.h) ----
  // Every table-server request goes through TableRequest (the table request
  // loop). Results: 0, a positive errno or table-server status, 38 where a
  // request ends on the transport's 38, -2 when no server of the container
  // is known. All block the calling thread; none holds a lock across a send.
  int TableRequest(TableCall *call);
  int DBPutRPC(Inode *inode, const FidMsg *tablet, PutRequest *req, PutResponse *resp, int niov,
               iovec *iov);
  int DBScanRPC(Inode *inode, const FidMsg *tablet, ScanRequest *req, ScanResponse *resp,
                char **buffer, size_t *bufferSize, size_t *bytesCopied);
  // With `creds` the request carries those instead of the calling thread's
  // identity (a get sent on another thread for its caller).
  int DBGetRPC(Inode *inode, const FidMsg *tablet, GetRequest *req, GetResponse *resp, iovec *iov,
               Arena *allocator, const CredentialsMsg *creds = nullptr);
  int DBIncrementRPC(Inode *inode, const FidMsg *tablet, IncrementRequest *req,
                     IncrementResponse *resp);
  int DBCheckAndPutRPC(Inode *inode, const FidMsg *tablet, CheckAndPutRequest *req,
                       CheckAndPutResponse *resp);
  int DBAppendRPC(Inode *inode, const FidMsg *tablet, AppendRequest *req, AppendResponse *resp);
  int LookupTabletRPC(Inode *inode, const StringRef &key, TabletEntry *entry, bool isIncrBL);
  int LookupPartitionRPC(Inode *inode, TabletEntry *entry);
  int CreateColumnFamily(const FidMsg *tFid, const char *cfname, ColumnFamilyAttr *schFamily);
  int ModifyColumnFamily(const FidMsg *tFid, const char *cfname, ColumnFamilyAttr *schFamily);
  int DeleteColumnFamily(const FidMsg *tFid, const char *cfname);
  int ListColumnFamily(const FidMsg *tFid, bool wantAces, ColumnFamilyScanResponse *scanResp);
  int GetTableAttr(const FidMsg *tFid, GetTableSchemaResponse *schemaResp);
  int ModifyTableAttr(const FidMsg *tFid, TableAttr *attr, TableAces *aces, uint64_t *vnp);
  int SchemaRefresh(const FidMsg *tablet, uint64_t vn);
  int TabletStat(const FidMsg *tFid, TabletStatResponse *statResp);
  int MergeTableRegion(const FidMsg *tFid);
  int PackTableRegion(const FidMsg *tFid, int comtype);
  int SplitTableRegion(const FidMsg *tFid, bool ignoreRegionTooSmallError);
  int GetTabletsRPC(Inode *table, const StringRef &key, int numFids, TabletLookupResponse *lookupResp);
  // Bulk-load imports (bulkimport.cc): deliver the caller's request (sent
  // unchanged on every try) to a server of the tablet's container and keep
  // the last reply in `resp`. A reply status of 34 or 116 ends the call at
  // once with it; other statuses and transport errors go to the reply
  // policy. 0, 34, 116, the final error, or -2 with no server. Any thread;
  // no state of their own.
  int SendSegmentImportRequest(const FidMsg *fid, ImportSegmentRequest *req, ImportSegmentResponse *resp);
  int SendBucketImportRequest(const FidMsg *fid, ImportBucketRequest *req, ImportBucketResponse *resp);
  // Opens the table at `file` (resolved like any path: path cache, links,
  // volume links): the table's inode from the inode table with a new
  // reference and its table side attached (TableOf), or null with *ret set
  // (136 and *trailpath, freed by the caller, for a path into another
  // cluster; 22 for something that is not a table). Give the reference back
  // with CloseTable.
  Inode *OpenTable(const char *file, char **trailpath, int *ret);
  // Close of a table inode.
  int CloseTable(Inode *table) { return Close(table); }
  int GetParentFid(const char *path, FidMsg *pfid, QuorClntFileAttr *fattr);
  int CreateTableRPC(const char *name, const FidMsg *pfid, const char *user, int mode, TableAttr *attr,
                     TableAces *aces, FidMsg *fid);
  int CreatePreSplitTableRPC(const char *name, const FidMsg *pfid, const char *user, int mode,
                             TableAttr *attr, TableAces *aces, StringRef *splitKeys, int nsplits,
                             FidMsg *fid);
  bool dataSecurityOn() const { return dataSecurityOn_; }
  void setDataSecurityOn(bool on) { dataSecurityOn_ = on; }

  // ---- accessors ----
  const char *clusterName() const { return clusterName_.get(); }
  const char *clusterPath() const { return clusterPath_.get(); }
  const char *rootVolumeName() const { return rootVolumeName_.get(); }
  uint32_t rootCid() const { return rootCid_; }
  CidCache &cidCache() { return cidCache_; }
  FidCache &fidCache() { return fidCache_; }
  bool securityEnabled() const { return securityEnabled_; }
  bool useMCProc() const { return useMCProc_.load(); }
  bool useSUProc() const { return useSUProc_.load(); }
  bool impersonationEnabled() const { return impersonationEnabled_.load(); }
  int numCldbIps() const { return numCldbIps_; }
  // The cluster-directory addresses given to Init (address << 32 | port),
  // numCldbIps() of them; fixed once Init succeeded.
  const uint64_t *cldbIps() const { return cldbIps_.get(); }
  // Replaces the ZooKeeper connect string (volume lookups); a copy of it,
  // strdup-allocated and owned by the caller, or null.
  void SetZkConnectString(const std::string &zk);
  char *CopyZkConnectString();

  // The client's default identity; fixed by the constructor (a secure client
  // without a ticket takes it from the ticket that Init fetches).
  bool PerformImpersonationCheck = true;
  uint32_t clientUid = 0, eclientUid = 0, clientGid = 0, clientEgid = 0;
  std::vector<uint32_t> clientGids;
  int numGroups = 0;

  // The process's store of per-thread identities; made by the first Init.
  static ThreadLocalStore *thrdStore;

 private:
  // Calls from the path-fid cache into the inode table: a purged path's
  // inode leaves the table unless it is open (under the cache mutex, before
  // the table's). Forcing an open inode out would give the next open of the
  // fid a second inode with its own buffers, size and latched error.
  class FidCacheHook : public FidCacheClient {
   public:
    explicit FidCacheHook(InodeTab *itab) : itab_(itab) {}
    void InvalidateInode(const FidMsg &fid) override;

   private:
    InodeTab *itab_;
  };

  // Takes the identity from this process's ticket for the secure cluster:
  // 0, or 20020 when there is none, 20021 when it names no user.
  int TakeTicketIdentity();
  int FetchServerTicket(uint64_t *ips, int numIps);
  QuorClientThrdStore *ThreadBlock(bool create);

  std::unique_ptr<uint64_t[]> cldbIps_;
  int numCldbIps_ = 0;
  jstring authority_ = nullptr;  // not owned
  std::unique_ptr<char[]> clusterName_;
  std::unique_ptr<char[]> clusterPath_;
  std::unique_ptr<char[]> clusterPathSlash_;
  std::unique_ptr<char[]> rootVolumeName_;
  // The root container and when it was looked up (seconds). GetRootFid
  // refreshes them from any thread once they expire, so each is atomic; a
  // reader may pair a new container with the old time, which only makes
  // the next refresh come early.
  std::atomic<uint32_t> rootCid_{0};
  std::atomic<uint32_t> rootCidLastRefreshed_{0};
  bool dontCache_ = false;
  CidCache cidCache_;
  // The inode table, then the chunk fid map, then the path cache.
  InodeTab itab_;
  Fidmap fidmap_;
  FidCacheHook fidCacheHook_{&itab_};
  FidCache fidCache_;
  std::mutex zkMtx_;  // guards zkConnectString_
  char *zkConnectString_ = nullptr;  // C allocation
  std::atomic<int> numOldRWProc_{0};
  std::atomic<bool> useMCProc_{true};
  std::atomic<bool> useSUProc_{true};
  pthread_t periodicFlusher_{};
  DbClntPutBuffer *pbHead_ = nullptr;
  DbClntPutBuffer *pbTail_ = nullptr;
  bool periodicFlusherStarted = false;
  bool securityEnabled_ = false;
  bool dataSecurityOn_ = false;
  std::atomic<bool> closeInProgress{false};
  // Whether this client may act as other users, and when the proxy-user
  // directory was last examined for it. Per client: a secure client's
  // tickets never open impersonation for the process's other clients.
  std::atomic<bool> impersonationEnabled_{false};
  std::atomic<uint32_t> lastImpersonationCheck_{0};
  // Non-zero (20020 or 20021) for a secure client whose default identity is
  // not known yet (no usable ticket when it was made); Init takes it from
  // the ticket it fetches, or fails with this error.
  int ticketIdentityError_ = 0;

  friend class CidCache;
  friend class DbClntPutBuffer;  // its buffer list (pbHead_, pbTail_) under availMtx_
};

}  // namespace fs
}  // namespace quor
