// The 53 entry points of the C file-system API: argument checks, path
// resolution, one support operation each, and the C way of failing (errno
// and -1 or NULL).
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/clientsetup.h"
#include "fs/common/gtrace.h"

// Connection parameters. The strings are the caller's; the option nodes are
// the builder's and go with hdfsFreeBuilder.
struct hdfsBuilderConfOpt {
  hdfsBuilderConfOpt *next;
  // The pointer is kept as given and the text is not copied, so the caller's string has to stay
  // alive as long as the node may be read. The same holds for val.
  const char *key;
  const char *val;
};
struct hdfsBuilder {
  // 0 from the calloc in hdfsNewBuilder, 1 once hdfsBuilderSetForceNewInstance has run.
  int forceNewInstance;
  // Borrowed from the caller and read in hdfsBuilderConnect, so the string must still be valid
  // then. If it was never set it is NULL, and the connect fails with EINVAL.
  const char *nn;
  tPort port;
  const char *kerbTicketCachePath;
  const char *userName;
  hdfsBuilderConfOpt *opts;
};
// An open stream: `file` is the stream's InodePlus.
struct hdfsFile_internal {
  // Owned by the handle: hdfsOpenFile2 stores the stream here as its last step and hdfsCloseFile
  // deletes it together with the handle.
  void *file;
  // Fixed at open. CheckedStream compares it before each read or write, and hdfsCloseFile uses it
  // to decide whether write errors are reported.
  hdfsStreamType type;
  int flags;
};

namespace {
using quor::fs::QuorClient;
using quor::fs::hdfsapi::InodePlus;
namespace api = quor::fs::hdfsapi;

constexpr uint16_t kFile = quor::fs::FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_CC;
constexpr uint8_t kMod = quor::fs::Module::LibHdfsApi;
// 256 * 1024 * 1024 bytes, the answer whenever no block size can be taken from a path.
constexpr tOffset kDefaultBlockSize = 268435456;

// The handle is the client's own address under another type, so the cast needs no lookup. It
// cannot tell a bad handle from a good one, which is why the entry points test fs for NULL before
// they use the result.
QuorClient *Client(hdfsFS fs) { return reinterpret_cast<QuorClient *>(fs); }

// T comes from the second argument, so callers pass a typed null or tOffset(-1) to get the return
// type they need. errno is set after the trace, so nothing the trace does can overwrite it.
template <typename T>
T Fail(const char *msg, T result) {
  GTRACE_ERROR(kFile, kMod, "%s", msg);
  errno = EINVAL;
  return result;
}

// The absolute path of a path argument, or false with the check's trace
// and errno.
bool PathArg(hdfsFS fs, const char *path, std::string *out) {
  if (!path || !*path) return Fail("NULL or Invalid path", false);
  const char *parsed = api::parsePath(path);
  if (!parsed || !*parsed) return Fail("Failed to parse uri", false);
  // A URI naming another cluster's host must not reach this handle's one.
  if (api::CheckUriAuthority(Client(fs), path) != 0) return Fail("uri names another cluster", false);
  // A relative path gets the working directory in front. ResolvePath returns its error code
  // without setting errno, so that is done here.
  int rc = api::ResolvePath(parsed, out);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return true;
}

// A NULL handle and a handle without a stream both come out as nullptr, so callers need one test
// for the two cases.
InodePlus *Stream(hdfsFile f) { return f ? static_cast<InodePlus *>(f->file) : nullptr; }

// Turns a positive error code from the support layer into the C convention. The int -1 also widens
// correctly where the caller returns tOffset.
int SetErr(int err) {
  errno = err;
  return -1;
}

// The stream of a read (INPUT_STREAM) or write (OUTPUT_STREAM) call once its
// arguments pass, or nullptr with the check's trace and errno EINVAL.
InodePlus *CheckedStream(hdfsFS fs, hdfsFile file, hdfsStreamType type, const void *buffer, tSize length) {
  if (!fs) return Fail("NULL fs", static_cast<InodePlus *>(nullptr));
  InodePlus *s = Stream(file);
  if (!s) return Fail("Invalid file object", static_cast<InodePlus *>(nullptr));
  // This has to come after the stream test, which also proves that file itself is not NULL.
  if (file->type != type) {
    return Fail(type == INPUT_STREAM ? "For a read operation, file->type should be INPUT_STREAM"
                                     : "For a write operation, file->type should be OUTPUT_STREAM",
                static_cast<InodePlus *>(nullptr));
  }
  if (!buffer) return Fail("NULL buffer", static_cast<InodePlus *>(nullptr));
  if (length < 0) return Fail("length cannot be negative", static_cast<InodePlus *>(nullptr));
  return s;
}

// The calls this library leaves to the standard libhdfs.
int NotHere(const char *call) {
  // The errno is EOPNOTSUPP and not the EINVAL of Fail, so a caller can tell a call that is not
  // offered from a bad argument.
  GTRACE_ERROR(kFile, kMod, "%s is not supported by this library; use the standard libhdfs for it", call);
  return SetErr(EOPNOTSUPP);
}
}  // namespace

extern "C" {

// ---- connections -------------------------------------------------------------------

hdfsFS hdfsConnect(const char *host, tPort port) {
  return reinterpret_cast<hdfsFS>(api::connectCluster(host, port, false));
}

// connectCluster ignores the flag, so this too returns the shared client of the cluster. Two
// handles from here can be the same pointer.
hdfsFS hdfsConnectNewInstance(const char *host, tPort port) {
  return reinterpret_cast<hdfsFS>(api::connectCluster(host, port, true));
}

// A user name never chooses the identity: requests carry the process's own
// (or its ticket's), so no caller gets another user's rights by naming them.
hdfsFS hdfsConnectAsUser(const char *host, tPort port, const char *user) {
  (void)user;
  return hdfsConnect(host, port);
}

hdfsFS hdfsConnectAsUserNewInstance(const char *host, tPort port, const char *user) {
  (void)user;
  return hdfsConnectNewInstance(host, port);
}

// Releases nothing. The client may be behind other handles as well and lives until the process
// ends, so the handle still works after this call.
int hdfsDisconnect(hdfsFS fs) {
  if (!fs) return Fail("NULL fs", -1);
  return 0;
}

struct hdfsBuilder *hdfsNewBuilder(void) {
  // Zeroed memory is the valid starting state: no name node, port 0, no forced instance and an
  // empty option list.
  hdfsBuilder *b = static_cast<hdfsBuilder *>(calloc(1, sizeof(hdfsBuilder)));
  if (!b) errno = ENOMEM;
  return b;
}

void hdfsFreeBuilder(struct hdfsBuilder *bld) {
  if (!bld) return;
  for (hdfsBuilderConfOpt *o = bld->opts; o;) {
    // The link is read before the node is freed, because o->next is gone afterwards. key and val
    // are not freed, as they belong to the caller.
    hdfsBuilderConfOpt *next = o->next;
    free(o);
    o = next;
  }
  free(bld);
}

void hdfsBuilderSetForceNewInstance(struct hdfsBuilder *bld) {
  if (bld) bld->forceNewInstance = 1;
}
void hdfsBuilderSetNameNode(struct hdfsBuilder *bld, const char *nn) {
  if (bld) bld->nn = nn;
}
void hdfsBuilderSetNameNodePort(struct hdfsBuilder *bld, tPort port) {
  if (bld) bld->port = port;
}
void hdfsBuilderSetUserName(struct hdfsBuilder *bld, const char *userName) {
  (void)bld;  // ignored, as hdfsConnectAsUser's user
  (void)userName;
}
void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder *bld, const char *kerbTicketCachePath) {
  (void)bld;
  (void)kerbTicketCachePath;
}

// Failure has two values, -1 without a builder and -ENOMEM without memory, with errno set in both
// cases. Test the result for non-zero, not for -1.
int hdfsBuilderConfSetStr(struct hdfsBuilder *bld, const char *key, const char *val) {
  if (!bld) return Fail("NULL builder", -1);
  hdfsBuilderConfOpt *o = static_cast<hdfsBuilderConfOpt *>(calloc(1, sizeof(hdfsBuilderConfOpt)));
  if (!o) {
    errno = ENOMEM;
    return -ENOMEM;
  }
  o->key = key;
  o->val = val;
  // The new node goes to the head, so the list runs from newest to oldest. A key set twice has two
  // nodes, the later one first.
  o->next = bld->opts;
  bld->opts = o;
  return 0;
}

// The builder stays allocated whether or not the connect succeeds, and the caller still has to
// pass it to hdfsFreeBuilder.
hdfsFS hdfsBuilderConnect(struct hdfsBuilder *bld) {
  if (!bld) return Fail("NULL builder", hdfsFS(nullptr));
  return reinterpret_cast<hdfsFS>(api::connectCluster(bld->nn, bld->port, bld->forceNewInstance == 1));
}

// ---- file streams ----------------------------------------------------------------

hdfsFile hdfsOpenFile2(hdfsFS fs, const char *path, int flags, int bufferSize, short replication, tSize blocksize,
                       tSize *nameSizeInBytes) {
  (void)bufferSize;
  if (!fs) return Fail("NULL fs", hdfsFile(nullptr));
  if (!path || !*path) return Fail("NULL or Invalid path", hdfsFile(nullptr));
  // O_RDWR (libhdfs refuses it too) must not open for writing and truncate,
  // nor silently for reading.
  const int access = flags & O_ACCMODE;
  // The access mode is a value under O_ACCMODE and not a set of bits: O_RDONLY is 0 and cannot be
  // tested with an and. Other bits such as O_APPEND are masked off before this comparison.
  if (access != O_RDONLY && access != O_WRONLY)
    return Fail("flags should open for reading (O_RDONLY) or for writing (O_WRONLY)", hdfsFile(nullptr));
  if (blocksize < 0) return Fail("blocksize cannot be negative", hdfsFile(nullptr));
  // 131072 passes as 2 * 65536, while 100000 leaves 34464 and is refused. 0 means that the caller
  // picks no size.
  if (blocksize != 0 && blocksize % 65536 != 0)
    return Fail("blocksize should be either 0 or a multiple of 65536", hdfsFile(nullptr));
  std::string abs;
  // Resolving comes before the allocation, so a bad path returns with nothing to free.
  if (!PathArg(fs, path, &abs)) return nullptr;
  hdfsFile f = static_cast<hdfsFile>(calloc(1, sizeof(hdfsFile_internal)));
  if (!f) {
    errno = ENOMEM;
    return nullptr;
  }
  QuorClient *client = Client(fs);
  InodePlus *s = nullptr;
  int err = 0;
  if (access == O_RDONLY) {
    f->type = INPUT_STREAM;
    s = api::open(client, true, abs.c_str(), &err);
  } else {
    f->type = OUTPUT_STREAM;
    // With O_APPEND an existing file must keep its contents. Without it, create truncates an
    // existing regular file.
    bool overwrite = !(flags & O_APPEND);
    uint64_t bs = uint64_t(blocksize), conf = 0;
    int mask = 0;
    // The caller's non-zero size wins over the configured one, which fills in for 0. With neither,
    // the mask stays 0 and no chunk size is requested.
    if (api::ConfiguredBlockSize(&conf)) {
      mask = api::ChunkSizeBit;
      if (bs == 0) bs = uint32_t(conf);
    } else if (bs != 0) {
      mask = api::ChunkSizeBit;
    }
    uint64_t nameSize = 0;
    s = api::create(client, abs.c_str(), mask, api::getModeBits(0777), overwrite, replication, bs, &err,
                    nameSizeInBytes ? &nameSize : nullptr);
    if (nameSizeInBytes) *nameSizeInBytes = tSize(nameSize);
    // EEXIST without a stream means that create left the existing file alone, as it does for
    // O_APPEND, so the file is opened for writing instead. A directory also gets here and is then
    // refused by open, which accepts regular files only.
    if (!s && err == EEXIST) s = api::open(client, false, abs.c_str(), &err);
    // The append position is the file size known at open time. It is taken once, and later writes
    // go on from curPos_.
    if (s && (flags & O_APPEND)) s->curPos_ = s->inode_->fattr_.fileSize;
  }
  // EEXIST together with a stream is a success: create reports it for an existing file that it has
  // truncated. EEXIST without a stream is still a failure.
  if ((err != 0 && err != EEXIST) || !s) {
    if (s) s->Close(false);
    delete s;
    free(f);
    // Set last, since closing and freeing may change errno. A missing stream with no error code is
    // reported as EIO, so NULL always comes with a reason.
    errno = err != 0 ? err : EIO;
    return nullptr;
  }
  f->file = s;
  return f;
}

hdfsFile hdfsOpenFile(hdfsFS fs, const char *path, int flags, int bufferSize, short replication, tSize blocksize) {
  return hdfsOpenFile2(fs, path, flags, bufferSize, replication, blocksize, nullptr);
}

int hdfsCloseFile(hdfsFS fs, hdfsFile file) {
  if (!fs) return Fail("NULL fs", -1);
  InodePlus *s = Stream(file);
  if (!s) return Fail("Invalid file object", -1);
  // For a writer this returns the first write error of the stream's life, if there was one. Stream
  // and handle are freed even then, so a failed close must not be repeated.
  int err = s->Close(file->type == OUTPUT_STREAM);
  delete s;
  free(file);
  return err != 0 ? SetErr(err) : 0;
}

tSize hdfsRead(hdfsFS fs, hdfsFile file, void *buffer, tSize length) {
  InodePlus *s = CheckedStream(fs, file, INPUT_STREAM, buffer, length);
  if (!s) return -1;
  // The read starts at the stream's position, and InodePlus::read moves that position by the bytes
  // it got. 0 means end of file or a length of 0.
  return s->read(static_cast<uint8_t *>(buffer), s->curPos_, length);
}

tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void *buffer, tSize length) {
  InodePlus *s = CheckedStream(fs, file, INPUT_STREAM, buffer, length);
  if (!s) return -1;
  if (position < 0) return Fail("position cannot be negative", -1);
  // InodePlus::read moves curPos_, but a positioned read must leave it as it was. It is put back
  // after a failure too.
  uint64_t saved = s->curPos_;
  tSize n = s->read(static_cast<uint8_t *>(buffer), uint64_t(position), length);
  s->curPos_ = saved;
  return n;
}

tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void *buffer, tSize length) {
  InodePlus *s = CheckedStream(fs, file, OUTPUT_STREAM, buffer, length);
  if (!s) return -1;
  // The result is the full length or -1, not a partial count. The data may still sit in the
  // client's buffers, so call hdfsFlush or hdfsCloseFile to learn whether it was stored.
  return s->write(static_cast<const uint8_t *>(buffer), s->curPos_, length);
}

tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void *buffer, tSize length) {
  InodePlus *s = CheckedStream(fs, file, OUTPUT_STREAM, buffer, length);
  if (!s) return -1;
  if (position < 0) return Fail("position cannot be negative", -1);
  // Same save and restore as in hdfsPread, because InodePlus::write also moves curPos_.
  uint64_t saved = s->curPos_;
  tSize n = s->write(static_cast<const uint8_t *>(buffer), uint64_t(position), length);
  s->curPos_ = saved;
  return n;
}

int hdfsFlush(hdfsFS fs, hdfsFile file) {
  if (!fs) return Fail("NULL fs", -1);
  InodePlus *s = Stream(file);
  if (!s) return Fail("Invalid file object", -1);
  if (file->type != OUTPUT_STREAM) return Fail("For a flush operation, file->type should be OUTPUT_STREAM", -1);
  // The result includes an error kept from an earlier write, so once a write has failed each later
  // flush of this stream fails as well.
  int err = s->Flush();
  return err != 0 ? SetErr(err) : 0;
}

int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos) {
  if (!fs) return Fail("NULL fs", -1);
  InodePlus *s = Stream(file);
  if (!s) return Fail("Invalid file object", -1);
  if (desiredPos < 0) return Fail("desiredPos cannot be negative", -1);
  // Only the number changes: no request is sent and the position is not compared with the file
  // size. Streams of both types may seek.
  s->curPos_ = uint64_t(desiredPos);
  return 0;
}

tOffset hdfsTell(hdfsFS fs, hdfsFile file) {
  if (!fs) return Fail("NULL fs", tOffset(-1));
  InodePlus *s = Stream(file);
  if (!s) return Fail("Invalid file object", tOffset(-1));
  return tOffset(s->curPos_);
}

int hdfsAvailable(hdfsFS fs, hdfsFile file) {
  if (!fs) return Fail("NULL fs", -1);
  InodePlus *s = Stream(file);
  if (!s) return Fail("Invalid file object", -1);
  uint64_t size = s->inode_->fattr_.fileSize;
  // The return type is int, so larger sizes are capped: a file of 3221225472 bytes gives
  // 2147483647.
  return size > uint64_t(INT_MAX) ? INT_MAX : int(size);
}

int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics **stats) {
  InodePlus *s = Stream(file);
  if (!s || !stats) {
    errno = EINVAL;
    return -1;
  }
  // The caller owns the result and gives it back through hdfsFileFreeReadStatistics, which uses
  // free to match this malloc.
  hdfsReadStatistics *r = static_cast<hdfsReadStatistics *>(malloc(sizeof(hdfsReadStatistics)));
  if (!r) return SetErr(ENOMEM);
  r->totalBytesRead = s->totalBytesRead_;
  r->totalLocalBytesRead = s->localBytesRead_;
  // The stream counts just total and local bytes, so the two figures below are fixed at 0.
  r->totalShortCircuitBytesRead = 0;
  r->totalZeroCopyBytesRead = 0;
  *stats = r;
  return 0;
}

void hdfsFileFreeReadStatistics(struct hdfsReadStatistics *stats) { free(stats); }

int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics *stats) {
  if (!stats) return Fail("NULL stats", int64_t(-1));
  // Whatever was not read locally counts as remote: 1000 bytes in total with 300 local gives 700.
  return int64_t(stats->totalBytesRead - stats->totalLocalBytesRead);
}

// ---- namespace -------------------------------------------------------------------

int hdfsExists(hdfsFS fs, const char *path) {
  if (!fs) return Fail("NULL fs", -1);
  std::string abs;
  if (!PathArg(fs, path, &abs)) return -1;
  // A missing path says so in errno, as every other failure.
  int rc = api::lookupattr(Client(fs), abs.c_str(), false);
  return rc != 0 ? SetErr(rc) : 0;
}

hdfsFileInfo *hdfsGetPathInfo(hdfsFS fs, const char *path) {
  if (!fs) return Fail("NULL fs", static_cast<hdfsFileInfo *>(nullptr));
  std::string abs;
  if (!PathArg(fs, path, &abs)) return nullptr;
  // A failed lookup sets errno: a null result always carries its reason.
  int err = 0;
  // The flag says whether the path starts with "/quor/": true for "/quor/c1", false for "/quor",
  // which lacks the sixth character.
  hdfsFileInfo *info = api::getattr(Client(fs), abs.c_str(), abs.compare(0, 6, "/quor/") == 0, &err);
  if (!info) errno = err != 0 ? err : ENOMEM;
  return info;
}

hdfsFileInfo *hdfsListDirectory(hdfsFS fs, const char *path, int *numEntries) {
  // Cleared ahead of all checks, so the count is 0 after any early return.
  if (numEntries) *numEntries = 0;
  if (!fs) return Fail("NULL fs", static_cast<hdfsFileInfo *>(nullptr));
  std::string abs;
  if (!PathArg(fs, path, &abs)) return nullptr;
  int err = 0, n = 0;
  hdfsFileInfo *r = api::readdirplus(Client(fs), abs.c_str(), false, false, false, &n, &err);
  if (numEntries) *numEntries = n;
  // Set on success as well. An empty directory gives NULL too, and errno 0 is how the caller tells
  // it from a failure.
  errno = err;
  return r;
}

// numEntries must be the count that came with the array, or 1 for a result of hdfsGetPathInfo. The
// entries hold memory from two allocators: mName goes to free, while the owner, the group and the
// array itself go to delete[].
void hdfsFreeFileInfo(hdfsFileInfo *hdfsInfo, int numEntries) {
  if (!hdfsInfo) {
    Fail("NULL hdfsInfo", 0);
    return;
  }
  if (numEntries <= 0) {
    Fail("numEntries should be greater than 0", 0);
    return;
  }
  for (int i = 0; i < numEntries; ++i) {
    free(hdfsInfo[i].mName);
    delete[] hdfsInfo[i].mOwner;
    delete[] hdfsInfo[i].mGroup;
  }
  delete[] hdfsInfo;
}

int hdfsCreateDirectory2(hdfsFS fs, const char *path, tSize *nameSizeInBytes) {
  if (!fs) return Fail("NULL fs", -1);
  std::string abs;
  if (!PathArg(fs, path, &abs)) return -1;
  uint64_t conf = 0, nameSize = 0;
  // conf stays 0 without a configured block size, and the mask passed below is then 0 too, so the
  // size is not applied.
  bool haveConf = api::ConfiguredBlockSize(&conf);
  int rc = api::mkdirs(Client(fs), abs.c_str(), haveConf ? api::ChunkSizeBit : 0, api::getModeBits(0777), true,
                       conf, nameSizeInBytes ? &nameSize : nullptr);
  if (nameSizeInBytes) *nameSizeInBytes = tSize(nameSize);
  return rc != 0 ? SetErr(rc) : 0;
}

int hdfsCreateDirectory(hdfsFS fs, const char *path) { return hdfsCreateDirectory2(fs, path, nullptr); }

int hdfsRename(hdfsFS fs, const char *oldPath, const char *newPath) {
  if (!fs) return Fail("NULL fs", -1);
  if (!oldPath || !*oldPath || !newPath || !*newPath) return Fail("Either oldPath or newPath is invalid", -1);
  // Both go through the path parsing (and the URI's host check) of every
  // other call: a "quorfs://" text is a URI, never a relative path.
  std::string src, dst;
  // The second path is not looked at when the first one fails, so errno belongs to the first bad
  // path.
  if (!PathArg(fs, oldPath, &src) || !PathArg(fs, newPath, &dst)) return -1;
  int rc = api::rename(Client(fs), src.c_str(), dst.c_str());
  return rc != 0 ? SetErr(rc) : 0;
}

int hdfsDelete(hdfsFS fs, const char *path, int recursive) {
  if (!fs) return Fail("NULL fs", -1);
  std::string abs;
  if (!PathArg(fs, path, &abs)) return -1;
  // One trailing slash is dropped, so "/a/b/" removes "/a/b" and the last component is not empty.
  if (!abs.empty() && abs.back() == '/') abs.pop_back();
  int rc = api::remove(Client(fs), abs.c_str(), recursive != 0);
  return rc != 0 ? SetErr(rc) : 0;
}

int hdfsChmod(hdfsFS fs, const char *path, short mode) {
  if (!fs) return Fail("NULL fs", -1);
  std::string abs;
  if (!PathArg(fs, path, &abs)) return -1;
  // ModeBit selects the one attribute to change. The nulls and zeros are fillers for fields that
  // the mask leaves out.
  int rc = api::setattr(Client(fs), abs.c_str(), api::ModeBit, nullptr, nullptr, 0, 0, mode, 0, true, 0);
  return rc != 0 ? SetErr(rc) : 0;
}

int hdfsChown(hdfsFS fs, const char *path, const char *owner, const char *group) {
  if (!fs) return Fail("NULL fs", -1);
  if (!path || !*path) return Fail("NULL or Invalid path", -1);
  if (!owner && !group) return SetErr(EINVAL);
  std::string abs;
  if (!PathArg(fs, path, &abs)) return -1;
  // A NULL owner or group means "leave it": with owner "ann" and no group only UserBit is set.
  // Both NULL was refused above, since the mask would be empty.
  int mask = (owner ? api::UserBit : 0) | (group ? api::GroupBit : 0);
  int rc = api::setattr(Client(fs), abs.c_str(), mask, owner, group, 0, 0, -1, 0, true, 0);
  return rc != 0 ? SetErr(rc) : 0;
}

int hdfsUtime(hdfsFS fs, const char *path, tTime mtime, tTime atime) {
  if (!fs) return Fail("NULL fs", -1);
  if (!path || !*path) return Fail("NULL or Invalid path", -1);
  // 0 stands for "do not change", so two zeros ask for nothing and are refused. It also means that
  // a time of 0 cannot be set through this call.
  if (mtime == 0 && atime == 0) return SetErr(EINVAL);
  std::string abs;
  if (!PathArg(fs, path, &abs)) return -1;
  int mask = (mtime != 0 ? api::MtimeBit : 0) | (atime != 0 ? api::AtimeBit : 0);
  // Times are sent in units a thousand times finer than tTime: 1700000000 goes out as
  // 1700000000000.
  int rc = api::setattr(Client(fs), abs.c_str(), mask, nullptr, nullptr, uint64_t(mtime) * 1000,
                        uint64_t(atime) * 1000, -1, 0, true, 0);
  return rc != 0 ? SetErr(rc) : 0;
}

char ***hdfsGetHosts(hdfsFS fs, const char *path, tOffset start, tOffset length) {
  if (!fs) return Fail("NULL fs", static_cast<char ***>(nullptr));
  if (!path || !*path) return Fail("NULL or Invalid path", static_cast<char ***>(nullptr));
  if (start < 0) return Fail("start offset cannot be negative", static_cast<char ***>(nullptr));
  if (length < 0) return Fail("length cannot be negative", static_cast<char ***>(nullptr));
  std::string abs;
  if (!PathArg(fs, path, &abs)) return nullptr;
  int err = 0;
  char ***r = api::getBlockInfo(Client(fs), abs.c_str(), long(start), long(length), false, &err);
  // As for an empty listing: no block in the range is NULL with errno 0.
  if (!r) errno = err;
  return r;
}

void hdfsFreeHosts(char ***blockHosts) {
  if (!blockHosts) {
    Fail("NULL blockHosts", 0);
    return;
  }
  // Two levels of arrays, each ended by a null pointer, so no count is needed. The host strings go
  // to free and the arrays to delete[].
  for (char ***b = blockHosts; *b; ++b) {
    for (char **h = *b; *h; ++h) free(*h);
    delete[] *b;
  }
  delete[] blockHosts;
}

char *hdfsGetWorkingDirectory(hdfsFS fs, char *buffer, size_t bufferSize) {
  if (!fs) return Fail("NULL fs", static_cast<char *>(nullptr));
  if (!buffer) return Fail("NULL buffer", static_cast<char *>(nullptr));
  if (bufferSize == 0) return Fail("bufferSize should be greater than 0", static_cast<char *>(nullptr));
  std::string wd = api::GetWorkingDirectory();
  // Cuts a directory that does not fit and does not fail: "/user/ann" in a buffer of 5 comes back
  // as "/use". bufferSize - 1 cannot wrap, since 0 was refused above.
  size_t n = wd.size() < bufferSize - 1 ? wd.size() : bufferSize - 1;
  memcpy(buffer, wd.data(), n);
  buffer[n] = '\0';
  return buffer;
}

int hdfsSetWorkingDirectory(hdfsFS fs, const char *path) {
  if (!fs) return Fail("NULL fs", -1);
  // One directory is shared by the whole process, not kept per handle. The support call sets errno
  // itself, and it does not ask the cluster whether the directory exists.
  return api::setWorkingDirectory(path, Client(fs));
}

// ---- cluster and process settings ---------------------------------------------------

tOffset hdfsGetDefaultBlockSize(hdfsFS fs) {
  if (!fs) return Fail("NULL fs", tOffset(-1));
  return kDefaultBlockSize;
}

tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char *path) {
  if (!fs) return Fail("NULL fs", tOffset(-1));
  if (!path) return Fail("NULL path", tOffset(-1));
  // The path, then the path cut at its last '/', while something is left.
  std::string p = path;
  // For "/a/b/c" the tries are "/a/b/c", "/a/b" and "/a", then the text is empty and the default
  // is returned. This way a file not yet created gets the block size of its nearest existing
  // parent.
  while (!p.empty()) {
    // Failed tries are expected here, so the errno they leave is undone and the caller's value
    // survives.
    int saved = errno;
    hdfsFileInfo *info = hdfsGetPathInfo(fs, p.c_str());
    errno = saved;
    if (info) {
      tOffset bs = info->mBlockSize;
      hdfsFreeFileInfo(info, 1);
      return bs;
    }
    size_t s = p.rfind('/');
    if (s == std::string::npos) break;
    p.resize(s);
  }
  return kDefaultBlockSize;
}

tOffset hdfsGetCapacity(hdfsFS fs) {
  if (!fs) return Fail("NULL fs", tOffset(-1));
  // Marks "no figure": if getDiskStatus leaves the variable alone, the value is still there and
  // the call fails with EIO.
  uint64_t cap = UINT64_MAX;
  Client(fs)->cidCache().getDiskStatus(&cap, nullptr);
  return cap == UINT64_MAX ? SetErr(EIO) : tOffset(cap);
}

tOffset hdfsGetUsed(hdfsFS fs) {
  if (!fs) return Fail("NULL fs", tOffset(-1));
  uint64_t used = UINT64_MAX;
  Client(fs)->cidCache().getDiskStatus(nullptr, &used);
  return used == UINT64_MAX ? SetErr(EIO) : tOffset(used);
}

tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char *path) {
  if (!fs) return Fail("NULL fs", -1);
  std::string abs;
  if (!PathArg(fs, path, &abs)) return -1;
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs hdfsGetNameContainerSizeBytes, path = %s", abs.c_str());
  int err = 0;
  tSize n = tSize(api::getNameContainerSize(Client(fs), abs.c_str(), &err));
  GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs hdfsGetNameContainerSizeBytes, path = %s, nameSize = %d", abs.c_str(),
               n);
  // A size that cannot be had is -1 with errno, never a size of 0.
  return err != 0 ? SetErr(err) : n;
}

int hdfsSetRpcTimeout(int seconds) {
  GTRACE_DEBUG(kFile, kMod, " -- Enter libhdfs SetRpcTimeout -- %d seconds", seconds);
  int ret;
  // 0 turns hard mounting on and sets no timeout. The flag is read by init and GetClient, so it
  // acts on later connects and not on clients that already exist.
  if (seconds == 0) {
    api::SetNeedHardMount(true);
    ret = 0;
  } else {
    // Kept by the process set-up of a later first connect.
    ret = quor::fs::RpcTimeoutSetup::Process().ApplyCaller(seconds);
    // Hard mounting is switched off only after the timeout was accepted, so a refused value leaves
    // the earlier setting in force.
    if (ret == 0) api::SetNeedHardMount(false);
    else errno = EINVAL;  // also above 904, which the client leaves errno alone for
  }
  GTRACE_DEBUG(kFile, kMod, " -- Exit libhdfs SetRpcTimeout -- %d seconds, ret = %d", seconds, ret);
  return ret;
}

int hdfsSetThreads(int threads) {
  if (threads <= 0) return Fail("number of threads should be greater than 0", -1);
  // Returns the previous number, which is 0 if none was set yet. The new one is picked up by the
  // next connect.
  return api::SetNumWriterThreads(threads);
}

// ---- not supported -----------------------------------------------------------------

int hdfsSetReplication(hdfsFS fs, const char *path, int16_t replication) {
  (void)fs;
  (void)path;
  (void)replication;
  GTRACE_ERROR(kFile, kMod,
               "Quor-FS does not allow setting replication on a file.         Please use `quorcli volume modify` "
               "to set replication on a volume");
  // Set after the trace so that the trace cannot change it. The arguments are not checked, as the
  // answer is the same for all of them.
  errno = EOPNOTSUPP;
  return -1;
}

int hdfsMove(hdfsFS srcFS, const char *src, hdfsFS dstFS, const char *dst) {
  (void)srcFS;
  (void)src;
  (void)dstFS;
  (void)dst;
  return NotHere("hdfsMove");
}

int hdfsCopy(hdfsFS srcFS, const char *src, hdfsFS dstFS, const char *dst) {
  (void)srcFS;
  (void)src;
  (void)dstFS;
  (void)dst;
  return NotHere("hdfsCopy");
}

}  // extern "C"
