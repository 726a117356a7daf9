/* The C file-system API of libquorclient: the libhdfs function set (names,
   types and parameter order of the functions the two share) and the
   system's own additions (hdfsOpenFile2, hdfsCreateDirectory2, hdfsPwrite,
   hdfsSetRpcTimeout, hdfsSetThreads, hdfsGetNameContainerSizeBytes).
   A plain C header: it compiles as C and as C++ and needs nothing but the
   C library.

   Failures: functions returning int or tOffset give -1 and those returning
   pointers give NULL, with errno set to the reason (EINVAL for a bad
   argument; EOPNOTSUPP for hdfsSetReplication, hdfsMove and hdfsCopy).
   Threading: every function may be called from any thread; one file
   handle is used by one thread at a time. The working directory is one
   for the whole process, shared by every handle. */
#ifndef QUOR_HDFS_H
#define QUOR_HDFS_H

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HDFS_API __attribute__((visibility("default")))

typedef int32_t tSize;   /* byte counts of one call */
typedef time_t tTime;    /* seconds since the epoch */
typedef int64_t tOffset; /* file offsets and sizes */
typedef uint16_t tPort;

typedef enum tObjectKind {
  kObjectKindFile = 'F',
  kObjectKindDirectory = 'D'
} tObjectKind;

typedef enum hdfsStreamType {
  UNINITIALIZED = 0,
  INPUT_STREAM = 1,
  OUTPUT_STREAM = 2
} hdfsStreamType;

/* A connection: valid until the process ends (hdfsDisconnect keeps it). */
struct hdfs_internal;
typedef struct hdfs_internal *hdfsFS;

/* An open file, from hdfsOpenFile until hdfsCloseFile. */
struct hdfsFile_internal;
typedef struct hdfsFile_internal *hdfsFile;

/* Connection parameters; see the hdfsBuilder* functions. */
struct hdfsBuilder;
typedef struct hdfsBuilder hdfsBuilder;

typedef struct hdfsFileInfo {
  tObjectKind mKind;
  char *mName;
  tTime mLastMod;
  tOffset mSize;
  short mReplication;
  tOffset mBlockSize;
  char *mOwner;
  char *mGroup;
  short mPermissions;
  tTime mLastAccess;
} hdfsFileInfo;

typedef struct hdfsReadStatistics {
  uint64_t totalBytesRead;
  uint64_t totalLocalBytesRead;
  uint64_t totalShortCircuitBytesRead;
  uint64_t totalZeroCopyBytesRead;
} hdfsReadStatistics;

/* ---- connections ----
   host "default" names the default cluster of the configuration (QUOR_HOME,
   its conf/quor-clusters.conf and hadoop/hadoop-0.20.2/conf/core-site.xml);
   any other host is a cluster-directory host. A user name given here does
   not change the identity requests carry: that is always the process's own
   (or its ticket's). */
HDFS_API hdfsFS hdfsConnect(const char *host, tPort port);
HDFS_API hdfsFS hdfsConnectNewInstance(const char *host, tPort port);
HDFS_API hdfsFS hdfsConnectAsUser(const char *host, tPort port, const char *user);
HDFS_API hdfsFS hdfsConnectAsUserNewInstance(const char *host, tPort port, const char *user);
HDFS_API int hdfsDisconnect(hdfsFS fs);

HDFS_API struct hdfsBuilder *hdfsNewBuilder(void);
HDFS_API void hdfsFreeBuilder(struct hdfsBuilder *bld);
HDFS_API void hdfsBuilderSetForceNewInstance(struct hdfsBuilder *bld);
HDFS_API void hdfsBuilderSetNameNode(struct hdfsBuilder *bld, const char *nn);
HDFS_API void hdfsBuilderSetNameNodePort(struct hdfsBuilder *bld, tPort port);
HDFS_API void hdfsBuilderSetUserName(struct hdfsBuilder *bld, const char *userName);
HDFS_API void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder *bld, const char *kerbTicketCachePath);
/* The builder keeps the pointers, not copies. 0, or -12 out of memory. */
HDFS_API int hdfsBuilderConfSetStr(struct hdfsBuilder *bld, const char *key, const char *val);
/* Does not free the builder. */
HDFS_API hdfsFS hdfsBuilderConnect(struct hdfsBuilder *bld);

/* ---- file streams ----
   flags: O_RDONLY reads, O_WRONLY writes (truncating an existing file
   unless O_APPEND is also given); any other access mode (O_RDWR among
   them) is EINVAL and touches no file. blocksize: 0 or a multiple of 65536.
   hdfsFlush and hdfsCloseFile of a write stream report a write that failed
   on the servers (-1 and errno); the data of a stream closed with 0 is on
   the servers. */
HDFS_API hdfsFile hdfsOpenFile2(hdfsFS fs, const char *path, int flags, int bufferSize, short replication,
                                tSize blocksize, tSize *nameSizeInBytes);
HDFS_API hdfsFile hdfsOpenFile(hdfsFS fs, const char *path, int flags, int bufferSize, short replication,
                               tSize blocksize);
HDFS_API int hdfsCloseFile(hdfsFS fs, hdfsFile file);
HDFS_API tSize hdfsRead(hdfsFS fs, hdfsFile file, void *buffer, tSize length);
HDFS_API tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void *buffer, tSize length);
HDFS_API tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void *buffer, tSize length);
HDFS_API tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void *buffer, tSize length);
HDFS_API int hdfsFlush(hdfsFS fs, hdfsFile file);
HDFS_API int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos);
HDFS_API tOffset hdfsTell(hdfsFS fs, hdfsFile file);
/* The file's size as the stream knows it (not the bytes after the
   position), at most INT32_MAX. */
HDFS_API int hdfsAvailable(hdfsFS fs, hdfsFile file);
HDFS_API int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics **stats);
HDFS_API void hdfsFileFreeReadStatistics(struct hdfsReadStatistics *stats);
HDFS_API int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics *stats);

/* ---- namespace ----
   Relative paths are resolved against the working directory. A
   "quorfs://HOST[:PORT]/path" URI must name the handle's own cluster, else
   EINVAL: HOST is "default" or a cluster name of the configuration for that
   cluster, the cluster's name ("HOST:PORT" for a cluster connected by
   host), or one of its cluster-directory hosts as the cluster file or the
   settings give them (names as text, never resolved; no PORT: any port).
   "quorfs:///path" and "quorfs:/path" name it always. Every failure sets
   errno. Listings and
   path information are released with hdfsFreeFileInfo; an empty directory
   lists as NULL with *numEntries 0 and errno 0. */
HDFS_API int hdfsExists(hdfsFS fs, const char *path);
HDFS_API hdfsFileInfo *hdfsGetPathInfo(hdfsFS fs, const char *path);
HDFS_API hdfsFileInfo *hdfsListDirectory(hdfsFS fs, const char *path, int *numEntries);
HDFS_API void hdfsFreeFileInfo(hdfsFileInfo *hdfsInfo, int numEntries);
HDFS_API int hdfsCreateDirectory2(hdfsFS fs, const char *path, tSize *nameSizeInBytes);
HDFS_API int hdfsCreateDirectory(hdfsFS fs, const char *path);
HDFS_API int hdfsRename(hdfsFS fs, const char *oldPath, const char *newPath);
HDFS_API int hdfsDelete(hdfsFS fs, const char *path, int recursive);
HDFS_API int hdfsChmod(hdfsFS fs, const char *path, short mode);
HDFS_API int hdfsChown(hdfsFS fs, const char *path, const char *owner, const char *group);
HDFS_API int hdfsUtime(hdfsFS fs, const char *path, tTime mtime, tTime atime);
/* One NULL-terminated host list per block of the range, the array ended by
   NULL; released with hdfsFreeHosts. No block in the range (an empty file,
   a start at or past the end): NULL with errno 0. */
HDFS_API char ***hdfsGetHosts(hdfsFS fs, const char *path, tOffset start, tOffset length);
HDFS_API void hdfsFreeHosts(char ***blockHosts);
/* bufferSize 0 gives NULL and EINVAL. */
HDFS_API char *hdfsGetWorkingDirectory(hdfsFS fs, char *buffer, size_t bufferSize);
HDFS_API int hdfsSetWorkingDirectory(hdfsFS fs, const char *path);

/* ---- cluster and process settings ---- */
HDFS_API tOffset hdfsGetDefaultBlockSize(hdfsFS fs);
HDFS_API tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char *path);
HDFS_API tOffset hdfsGetCapacity(hdfsFS fs);
HDFS_API tOffset hdfsGetUsed(hdfsFS fs);
/* -1 with errno when the size cannot be had. */
HDFS_API tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char *path);
/* 0: later connects make hard-mounted clients; 30..904: the overall RPC
   time-out in seconds, process-wide at once and kept by a later first
   connect; other values -1 and EINVAL. */
HDFS_API int hdfsSetRpcTimeout(int seconds);
/* Writer threads; counts only before the first connect. The previous value. */
HDFS_API int hdfsSetThreads(int threads);

/* ---- not supported (errno EOPNOTSUPP, -1) ---- */
HDFS_API int hdfsSetReplication(hdfsFS fs, const char *path, int16_t replication);
HDFS_API int hdfsMove(hdfsFS srcFS, const char *src, hdfsFS dstFS, const char *dst);
HDFS_API int hdfsCopy(hdfsFS srcFS, const char *src, hdfsFS dstFS, const char *dst);

#undef HDFS_API

#ifdef __cplusplus
}
#endif

#endif /* QUOR_HDFS_H */
