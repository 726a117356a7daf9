/* C programs of the C API tests: they include only the public header and
   run as any C caller's code would. Each check returns NULL when it passed,
   else a text saying what went wrong. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "tests/capi/capi_checks.h"

/* Calls the C API on a connected handle and stops at the first result that differs from what is
   expected. The two argument checks gather calls in a table of rows through macros and compare
   them at the end; the others run a sequence in which later steps use the files and directories
   made by earlier ones. A failure is formatted into this one static buffer and its address
   returned, so the text lasts until the next failure, and checks must not run side by side. Some
   checks change the handle's working directory or process settings and leave them changed. */
static char msg[2048];

/* Returns from the function it is used in, so it fits just functions that return a string. The
   do-while makes it one statement, which lets it follow an if without braces. Text beyond the
   buffer is cut off. */
#define FAILF(...)                               \
  do {                                           \
    snprintf(msg, sizeof(msg), __VA_ARGS__);     \
    return msg;                                  \
  } while (0)

/* One row: what was called, its result and errno, and what they must be. */
struct Row {
  const char *call;
  /* Wide enough for int results and for 64-bit sizes and offsets; pointers are stored as 0 or 1
     through PTR. */
  long long got, want;
  int gotErrno, wantErrno;
};

/* Uses the caller's `rows` and `n`. The value 12345 is put into errno first, so a call that leaves
   errno alone can be told from one that sets it. The index is not checked against the array, so a
   check that gets more rows must keep them within its 128. */
#define ROW(expr, wantv, wanterr)                                    \
  do {                                                               \
    errno = 12345;                                                   \
    long long g_ = (long long)(expr);                                \
    rows[n].call = #expr;                                            \
    rows[n].got = g_;                                                \
    rows[n].want = (wantv);                                          \
    rows[n].gotErrno = errno;                                        \
    rows[n].wantErrno = (wanterr);                                   \
    ++n;                                                             \
  } while (0)
/* Reduces a returned pointer to null or not null, since its value cannot be known beforehand. */
#define PTR(expr) ((expr) == NULL ? 0 : 1)

const char *capi_check_arguments(hdfsFS fs, const char *file, const char *dir) {
  struct Row rows[128];
  int n = 0, i;
  char buf[64];
  tSize ns = 0;
  /* A real open stream, so that the rows with a null file system fail for that reason and not for
     a bad stream. */
  hdfsFile rf = hdfsOpenFile(fs, file, O_RDONLY, 0, 0, 0);
  struct hdfsReadStatistics *st = NULL;
  if (!rf) FAILF("open %s for reading: errno %d", file, errno);

  /* null handles: "NULL fs", EINVAL, -1 or NULL */
  ROW(hdfsDisconnect(NULL), -1, EINVAL);
  ROW(PTR(hdfsOpenFile(NULL, file, O_RDONLY, 0, 0, 0)), 0, EINVAL);
  ROW(PTR(hdfsOpenFile2(NULL, file, O_RDONLY, 0, 0, 0, &ns)), 0, EINVAL);
  /* Later rows go on using rf, so this refused close must leave the stream open. */
  ROW(hdfsCloseFile(NULL, rf), -1, EINVAL);
  ROW(hdfsRead(NULL, rf, buf, 1), -1, EINVAL);
  ROW(hdfsPread(NULL, rf, 0, buf, 1), -1, EINVAL);
  ROW(hdfsWrite(NULL, rf, buf, 1), -1, EINVAL);
  ROW(hdfsPwrite(NULL, rf, 0, buf, 1), -1, EINVAL);
  ROW(hdfsFlush(NULL, rf), -1, EINVAL);
  ROW(hdfsSeek(NULL, rf, 0), -1, EINVAL);
  ROW(hdfsTell(NULL, rf), -1, EINVAL);
  ROW(hdfsAvailable(NULL, rf), -1, EINVAL);
  ROW(hdfsExists(NULL, file), -1, EINVAL);
  ROW(PTR(hdfsGetPathInfo(NULL, file)), 0, EINVAL);
  ROW(PTR(hdfsListDirectory(NULL, dir, &i)), 0, EINVAL);
  ROW(hdfsCreateDirectory(NULL, dir), -1, EINVAL);
  ROW(hdfsCreateDirectory2(NULL, dir, &ns), -1, EINVAL);
  ROW(hdfsRename(NULL, file, dir), -1, EINVAL);
  ROW(hdfsDelete(NULL, file, 0), -1, EINVAL);
  ROW(hdfsChmod(NULL, file, 0644), -1, EINVAL);
  ROW(hdfsChown(NULL, file, "root", NULL), -1, EINVAL);
  ROW(hdfsUtime(NULL, file, 10, 0), -1, EINVAL);
  ROW(PTR(hdfsGetHosts(NULL, file, 0, 1)), 0, EINVAL);
  ROW(PTR(hdfsGetWorkingDirectory(NULL, buf, sizeof(buf))), 0, EINVAL);
  ROW(hdfsSetWorkingDirectory(NULL, "/"), -1, EINVAL);
  ROW(hdfsGetDefaultBlockSize(NULL), -1, EINVAL);
  ROW(hdfsGetDefaultBlockSizeAtPath(NULL, file), -1, EINVAL);
  ROW(hdfsGetCapacity(NULL), -1, EINVAL);
  ROW(hdfsGetUsed(NULL), -1, EINVAL);
  ROW(hdfsGetNameContainerSizeBytes(NULL, file), -1, EINVAL);

  /* null, empty and unparsable paths */
  ROW(PTR(hdfsOpenFile(fs, NULL, O_RDONLY, 0, 0, 0)), 0, EINVAL);
  ROW(PTR(hdfsOpenFile(fs, "", O_RDONLY, 0, 0, 0)), 0, EINVAL);
  ROW(PTR(hdfsOpenFile(fs, "hdfs://x/y", O_RDONLY, 0, 0, 0)), 0, EINVAL);
  ROW(PTR(hdfsOpenFile(fs, "quorfs://h:7222", O_RDONLY, 0, 0, 0)), 0, EINVAL);
  ROW(hdfsExists(fs, NULL), -1, EINVAL);
  ROW(hdfsExists(fs, ""), -1, EINVAL);
  ROW(PTR(hdfsGetPathInfo(fs, NULL)), 0, EINVAL);
  ROW(PTR(hdfsListDirectory(fs, "", &i)), 0, EINVAL);
  ROW(hdfsCreateDirectory(fs, NULL), -1, EINVAL);
  ROW(hdfsRename(fs, NULL, dir), -1, EINVAL);
  ROW(hdfsRename(fs, file, ""), -1, EINVAL);
  ROW(hdfsDelete(fs, "", 1), -1, EINVAL);
  /* The root is refused even with the recursive flag set. */
  ROW(hdfsDelete(fs, "/", 1), -1, EINVAL);
  ROW(hdfsChmod(fs, NULL, 0644), -1, EINVAL);
  ROW(hdfsChown(fs, NULL, "root", NULL), -1, EINVAL);
  /* With neither owner nor group there is nothing to change, and that counts as an error, not as a
     success. */
  ROW(hdfsChown(fs, file, NULL, NULL), -1, EINVAL);
  ROW(hdfsUtime(fs, "", 10, 0), -1, EINVAL);
  /* Two zero times are refused, while 10 and 0 are valid and set the modification time in
     capi_check_namespace. */
  ROW(hdfsUtime(fs, file, 0, 0), -1, EINVAL);
  ROW(PTR(hdfsGetHosts(fs, NULL, 0, 1)), 0, EINVAL);
  ROW(PTR(hdfsGetHosts(fs, file, -1, 1)), 0, EINVAL);
  ROW(PTR(hdfsGetHosts(fs, file, 0, -1)), 0, EINVAL);
  ROW(PTR(hdfsGetHosts(fs, "hdfs://x/y", 0, 1)), 0, EINVAL);
  ROW(hdfsSetWorkingDirectory(fs, NULL), -1, EINVAL);
  ROW(hdfsSetWorkingDirectory(fs, ""), -1, EINVAL);
  ROW(hdfsSetWorkingDirectory(fs, "hdfs://x/y"), -1, EINVAL);
  ROW(hdfsGetDefaultBlockSizeAtPath(fs, NULL), -1, EINVAL);
  ROW(hdfsGetNameContainerSizeBytes(fs, ""), -1, EINVAL);

  /* block sizes */
  ROW(PTR(hdfsOpenFile(fs, file, O_WRONLY, 0, 0, -65536)), 0, EINVAL);
  /* 65537 is one byte over 65536, and 1000 in the next row lies far below it. Both are refused,
     while 131072, twice 65536, is accepted in capi_check_namespace. */
  ROW(PTR(hdfsOpenFile(fs, file, O_WRONLY, 0, 0, 65537)), 0, EINVAL);
  ROW(PTR(hdfsOpenFile2(fs, file, O_WRONLY, 0, 0, 1000, &ns)), 0, EINVAL);

  /* streams */
  ROW(hdfsRead(fs, NULL, buf, 1), -1, EINVAL);
  ROW(hdfsWrite(fs, rf, buf, 1), -1, EINVAL);   /* a read stream */
  ROW(hdfsPwrite(fs, rf, 0, buf, 1), -1, EINVAL);
  ROW(hdfsFlush(fs, rf), -1, EINVAL);
  ROW(hdfsRead(fs, rf, NULL, 1), -1, EINVAL);
  ROW(hdfsRead(fs, rf, buf, -1), -1, EINVAL);
  /* The offset, the buffer and the length are each made bad in a row of their own, with the other
     arguments valid, so a missing test of one shows. */
  ROW(hdfsPread(fs, rf, -1, buf, 1), -1, EINVAL);
  ROW(hdfsPread(fs, rf, 0, NULL, 1), -1, EINVAL);
  ROW(hdfsSeek(fs, rf, -1), -1, EINVAL);
  ROW(hdfsSeek(fs, NULL, 0), -1, EINVAL);
  ROW(hdfsTell(fs, NULL), -1, EINVAL);
  ROW(hdfsAvailable(fs, NULL), -1, EINVAL);
  ROW(hdfsCloseFile(fs, NULL), -1, EINVAL);
  ROW(hdfsRead(fs, rf, buf, 0), 0, 12345);       /* length 0: nothing happens */
  ROW(hdfsFileGetReadStatistics(NULL, &st), -1, EINVAL);
  ROW(hdfsFileGetReadStatistics(rf, NULL), -1, EINVAL);

  /* release functions: a null argument is refused with EINVAL */
  ROW((hdfsFreeHosts(NULL), 0), 0, EINVAL);
  /* The release functions return nothing, so the comma expression supplies a 0 and errno alone is
     tested. The extra parentheses keep the preprocessor from taking the comma as the end of the
     macro argument. */
  ROW((hdfsFreeFileInfo(NULL, 1), 0), 0, EINVAL);
  /* Unlike the two above, freeing a null builder is allowed and leaves errno alone. */
  ROW((hdfsFreeBuilder(NULL), 0), 0, 12345);

  /* connects without a host */
  ROW(PTR(hdfsConnect(NULL, 0)), 0, -2);
  /* The errno is left open here with -2; capi_check_failures_set_errno asks for EINVAL from the
     same call. */
  ROW(PTR(hdfsConnectAsUser(NULL, 0, "root")), 0, -2);

  /* builder */
  ROW(PTR(hdfsBuilderConnect(NULL)), 0, EINVAL);
  ROW(hdfsBuilderConfSetStr(NULL, "k", "v"), -1, EINVAL);

  /* process settings */
  ROW(hdfsSetThreads(0), -1, EINVAL);
  ROW(hdfsSetThreads(-3), -1, EINVAL);
  ROW(hdfsSetRpcTimeout(29), -1, EINVAL);
  ROW(hdfsSetRpcTimeout(905), -1, EINVAL);
  /* The highest value accepted, one below the 905 refused above. At the lower end 29 is already
     too small. */
  ROW(hdfsSetRpcTimeout(904), 0, 12345);
  /* The setting outlives this check, so the last call leaves 300 behind and not the extreme 904. */
  ROW(hdfsSetRpcTimeout(300), 0, 12345);

  /* the working directory: size 0 writes nothing */
  buf[0] = 'x';
  ROW(PTR(hdfsGetWorkingDirectory(fs, buf, 0)), 0, EINVAL);
  /* Reads the byte set before the call: it must still be 'x'. The errno of a plain read means
     nothing, hence -2. */
  ROW(buf[0], 'x', -2);
  ROW(PTR(hdfsGetWorkingDirectory(fs, NULL, 10)), 0, EINVAL);

  /* not supported */
  ROW(hdfsSetReplication(fs, file, 3), -1, EOPNOTSUPP);
  ROW(hdfsMove(fs, file, fs, dir), -1, EOPNOTSUPP);
  ROW(hdfsCopy(fs, file, fs, dir), -1, EOPNOTSUPP);
  /* Even with a null handle the answer is EOPNOTSUPP and not EINVAL, so the lack of support is
     reported ahead of bad arguments. */
  ROW(hdfsSetReplication(NULL, NULL, 3), -1, EOPNOTSUPP);

  /* Closed before the rows are judged, because FAILF returns from inside the loop. */
  hdfsCloseFile(fs, rf);
  for (i = 0; i < n; ++i) {
    /* wantErrno 12345: errno untouched; -2: any errno */
    if (rows[i].got != rows[i].want || (rows[i].wantErrno != -2 && rows[i].gotErrno != rows[i].wantErrno)) {
      FAILF("%s: got %lld errno %d, want %lld errno %d", rows[i].call, rows[i].got, rows[i].gotErrno, rows[i].want,
            rows[i].wantErrno);
    }
  }
  return NULL;
}

/* Every failure of every one of the 53 functions sets errno: one or more
   failing calls of each (errno cleared first); ANY: any errno but 0. The
   functions that cannot fail (the builder setters, hdfsFreeBuilder,
   hdfsFileFreeReadStatistics) have no row; hdfsNewBuilder fails only out
   of memory. `file` an existing regular file, `dir` an existing directory
   that holds no `missing`. */
#define ANY (-3)
/* Like ROW, but errno starts at 0, so a call that fails without setting it shows up as 0 and
   breaks both an exact value and ANY. */
#define EROW(expr, wantv, wanterr)                                   \
  do {                                                               \
    errno = 0;                                                       \
    long long g_ = (long long)(expr);                                \
    rows[n].call = #expr;                                            \
    rows[n].got = g_;                                                \
    rows[n].want = (wantv);                                          \
    rows[n].gotErrno = errno;                                        \
    rows[n].wantErrno = (wanterr);                                   \
    ++n;                                                             \
  } while (0)

const char *capi_check_failures_set_errno(hdfsFS fs, const char *file, const char *dir) {
  struct Row rows[128];
  int n = 0, i, num = 0;
  char buf[64], missing[512], below[512], wrote[512];
  tSize ns = 0;
  hdfsFile rf, wf;
  struct hdfsBuilder *b = hdfsNewBuilder();
  struct hdfsReadStatistics *st = NULL;
  snprintf(missing, sizeof(missing), "%s/missing", dir);
  /* A name under a regular file: no such path can exist, which is what the ENOTDIR rows need. */
  snprintf(below, sizeof(below), "%s/below", file);
  snprintf(wrote, sizeof(wrote), "%s/errnowrite", dir);
  rf = hdfsOpenFile(fs, file, O_RDONLY, 0, 0, 0);
  /* Creates `errnowrite` in `dir`. The stream serves the rows where a read on a write stream must
     fail. */
  wf = hdfsOpenFile(fs, wrote, O_WRONLY, 0, 0, 0);
  if (!rf || !wf || !b) FAILF("set-up: errno %d", errno);

  /* connections and the builder (a builder without a name node) */
  EROW(PTR(hdfsConnect(NULL, 0)), 0, EINVAL);
  EROW(PTR(hdfsConnectNewInstance(NULL, 0)), 0, EINVAL);
  EROW(PTR(hdfsConnectAsUser(NULL, 0, "root")), 0, EINVAL);
  EROW(PTR(hdfsConnectAsUserNewInstance(NULL, 0, "root")), 0, EINVAL);
  EROW(hdfsDisconnect(NULL), -1, EINVAL);
  EROW(hdfsBuilderConfSetStr(NULL, "k", "v"), -1, EINVAL);
  EROW(PTR(hdfsBuilderConnect(NULL)), 0, EINVAL);
  EROW(PTR(hdfsBuilderConnect(b)), 0, EINVAL);

  /* streams */
  EROW(PTR(hdfsOpenFile(fs, missing, O_RDONLY, 0, 0, 0)), 0, ENOENT);
  EROW(PTR(hdfsOpenFile(fs, below, O_WRONLY, 0, 0, 0)), 0, ENOTDIR);
  EROW(PTR(hdfsOpenFile2(fs, file, O_RDWR, 0, 0, 0, &ns)), 0, EINVAL);
  EROW(hdfsCloseFile(fs, NULL), -1, EINVAL);
  EROW(hdfsRead(fs, wf, buf, 1), -1, EINVAL);
  EROW(hdfsPread(fs, rf, -1, buf, 1), -1, EINVAL);
  EROW(hdfsWrite(fs, rf, buf, 1), -1, EINVAL);
  /* Takes the write stream, so the negative offset is the cause of the refusal and not the kind of
     stream. */
  EROW(hdfsPwrite(fs, wf, -1, buf, 1), -1, EINVAL);
  EROW(hdfsFlush(fs, rf), -1, EINVAL);
  EROW(hdfsSeek(fs, rf, -1), -1, EINVAL);
  EROW(hdfsTell(fs, NULL), -1, EINVAL);
  EROW(hdfsAvailable(fs, NULL), -1, EINVAL);
  EROW(hdfsFileGetReadStatistics(NULL, &st), -1, EINVAL);
  EROW(hdfsReadStatisticsGetRemoteBytesRead(NULL), -1, EINVAL);

  /* namespace: missing paths, paths that lead nowhere, other clusters' URIs */
  EROW(hdfsExists(fs, missing), -1, ENOENT);
  /* A scheme that merely starts like the real one must not be accepted as it. The errno may be any
     but 0 here. */
  EROW(hdfsExists(fs, "quorfsX:/p3"), -1, ANY);
  EROW(hdfsExists(fs, "/quor//testcluster/p3"), -1, ANY);
  EROW(hdfsExists(fs, "/quor/testcluster/../../p3"), -1, ANY);
  /* A URI that names another host is refused with EINVAL and not looked up as /p3 on this cluster. */
  EROW(hdfsExists(fs, "quorfs://evil.example:1/p3"), -1, EINVAL);
  EROW(hdfsExists(fs, "quorfs://127.0.0.1:99999999999/p3"), -1, EINVAL);
  EROW(PTR(hdfsGetPathInfo(fs, missing)), 0, ENOENT);
  EROW(PTR(hdfsListDirectory(fs, missing, &num)), 0, ENOENT);
  EROW((hdfsFreeFileInfo(NULL, 1), 0), 0, EINVAL);
  /* The path is taken by a regular file, so creating a directory there gives EEXIST. */
  EROW(hdfsCreateDirectory(fs, file), -1, EEXIST);
  EROW(hdfsCreateDirectory2(fs, below, &ns), -1, ENOTDIR);
  EROW(hdfsRename(fs, missing, wrote), -1, ENOENT);
  EROW(hdfsDelete(fs, missing, 1), -1, ENOENT);
  EROW(hdfsChmod(fs, missing, 0644), -1, ENOENT);
  EROW(hdfsChown(fs, file, "no-such-user-here", NULL), -1, ANY);
  EROW(hdfsUtime(fs, missing, 10, 0), -1, ENOENT);
  EROW(PTR(hdfsGetHosts(fs, missing, 0, 1)), 0, ENOENT);
  EROW((hdfsFreeHosts(NULL), 0), 0, EINVAL);
  EROW(PTR(hdfsGetWorkingDirectory(fs, buf, 0)), 0, EINVAL);
  EROW(hdfsSetWorkingDirectory(fs, "quorfs://evil.example:1/x"), -1, EINVAL);

  /* cluster and process settings */
  EROW(hdfsGetDefaultBlockSize(NULL), -1, EINVAL);
  EROW(hdfsGetDefaultBlockSizeAtPath(fs, NULL), -1, EINVAL);
  EROW(hdfsGetCapacity(NULL), -1, EINVAL);
  EROW(hdfsGetUsed(NULL), -1, EINVAL);
  /* A missing path is an error here, whereas hdfsGetDefaultBlockSizeAtPath goes up to the nearest
     ancestor that exists. */
  EROW(hdfsGetNameContainerSizeBytes(fs, missing), -1, ENOENT);
  EROW(hdfsSetRpcTimeout(905), -1, EINVAL);
  EROW(hdfsSetRpcTimeout(29), -1, EINVAL);
  EROW(hdfsSetThreads(0), -1, EINVAL);

  /* not supported */
  EROW(hdfsSetReplication(fs, file, 3), -1, EOPNOTSUPP);
  EROW(hdfsMove(fs, file, fs, dir), -1, EOPNOTSUPP);
  EROW(hdfsCopy(fs, file, fs, dir), -1, EOPNOTSUPP);

  hdfsCloseFile(fs, rf);
  hdfsCloseFile(fs, wf);
  hdfsFreeBuilder(b);
  for (i = 0; i < n; ++i) {
    /* ANY still demands a non-zero errno, which makes it stricter than the -2 of
       capi_check_arguments, where 0 passes too. */
    int errnoOk = rows[i].wantErrno == ANY ? rows[i].gotErrno != 0 : rows[i].gotErrno == rows[i].wantErrno;
    if (rows[i].got != rows[i].want || !errnoOk) {
      FAILF("%s: got %lld errno %d, want %lld errno %d", rows[i].call, rows[i].got, rows[i].gotErrno, rows[i].want,
            rows[i].wantErrno);
    }
  }
  return NULL;
}

/* hdfsOpenFile with O_RDWR, alone or with O_WRONLY, is EINVAL and neither
   truncates `file` (which holds data) nor creates `absent`. */
const char *capi_check_rdwr_refused(hdfsFS fs, const char *file, const char *absent) {
  static const int flags[] = {O_RDWR, O_RDWR | O_WRONLY, O_RDWR | O_APPEND, O_RDWR | O_CREAT | O_TRUNC};
  hdfsFileInfo *info = hdfsGetPathInfo(fs, file);
  tOffset size;
  size_t k;
  /* An empty file could not show a truncation, so the check insists on data. */
  if (!info || info->mSize == 0) FAILF("%s should hold data", file);
  /* Copied out because the info is freed on the next line, while the size is compared after every
     open. */
  size = info->mSize;
  hdfsFreeFileInfo(info, 1);
  for (k = 0; k < sizeof(flags) / sizeof(flags[0]); ++k) {
    errno = 0;
    if (hdfsOpenFile(fs, file, flags[k], 0, 0, 0) != NULL || errno != EINVAL) {
      FAILF("flags %#x on %s: errno %d", flags[k], file, errno);
    }
    errno = 0;
    if (hdfsOpenFile(fs, absent, flags[k], 0, 0, 0) != NULL || errno != EINVAL) {
      FAILF("flags %#x on %s: errno %d", flags[k], absent, errno);
    }
    /* Looked at inside the loop, so the message names the flags that did the damage. */
    info = hdfsGetPathInfo(fs, file);
    if (!info || info->mSize != size) FAILF("flags %#x changed %s", flags[k], file);
    hdfsFreeFileInfo(info, 1);
    /* hdfsExists gives 0 for a path that exists, so 0 is the failure here. */
    if (hdfsExists(fs, absent) == 0) FAILF("flags %#x created %s", flags[k], absent);
  }
  return NULL;
}

/* The namespace part of a typical libhdfs test program. */
const char *capi_check_namespace(hdfsFS fs, const char *base) {
  char path[512], path2[512], wd[512];
  hdfsFileInfo *info;
  int num = -1;
  hdfsFile f;
  /* Neither tdir nor sub needs to exist: one call makes both levels, and the listing further down
     counts on tdir holding sub. */
  snprintf(path, sizeof(path), "%s/tdir/sub", base);
  if (hdfsCreateDirectory(fs, path) != 0) FAILF("mkdir %s: errno %d", path, errno);
  if (hdfsExists(fs, path) != 0) FAILF("exists %s after mkdir", path);
  info = hdfsGetPathInfo(fs, path);
  if (!info) FAILF("path info %s: errno %d", path, errno);
  /* The mask drops type and special bits, so just the nine permission bits are compared. The name
     must come back as the full path that was asked for. */
  if (info->mKind != kObjectKindDirectory || strcmp(info->mName, path) != 0 || (info->mPermissions & 0777) != 0755) {
    FAILF("path info %s: kind %c name %s mode %o", path, info->mKind, info->mName, info->mPermissions);
  }
  if (!info->mOwner || !info->mGroup) FAILF("path info without owner or group");
  hdfsFreeFileInfo(info, 1);

  if (hdfsChmod(fs, path, 0700) != 0) FAILF("chmod: errno %d", errno);
  info = hdfsGetPathInfo(fs, path);
  if (!info || (info->mPermissions & 0777) != 0700) FAILF("chmod did not take");
  hdfsFreeFileInfo(info, 1);
  /* Sets the modification time to 10; the 0 is the access time. */
  if (hdfsUtime(fs, path, 10, 0) != 0) FAILF("utime: errno %d", errno);
  info = hdfsGetPathInfo(fs, path);
  if (!info || info->mLastMod != 10) FAILF("utime did not set mtime 10: %lld", info ? (long long)info->mLastMod : -1LL);
  hdfsFreeFileInfo(info, 1);

  /* an empty file from a write stream closed at once */
  snprintf(path2, sizeof(path2), "%s/tdir/empty", base);
  /* The unusual block size is read back from the file here and serves the two ancestor look-ups
     below. */
  f = hdfsOpenFile(fs, path2, O_WRONLY, 0, 0, 131072);
  if (!f) FAILF("create %s: errno %d", path2, errno);
  if (hdfsTell(fs, f) != 0) FAILF("tell of a new file");
  if (hdfsCloseFile(fs, f) != 0) FAILF("close of an empty write stream: errno %d", errno);
  info = hdfsGetPathInfo(fs, path2);
  if (!info || info->mKind != kObjectKindFile || info->mSize != 0 || info->mBlockSize != 131072) {
    FAILF("new file info: kind %c size %lld block %lld", info ? info->mKind : '?', info ? (long long)info->mSize : -1LL,
          info ? (long long)info->mBlockSize : -1LL);
  }
  hdfsFreeFileInfo(info, 1);
  snprintf(path2, sizeof(path2), "%s/tdir", base);
  info = hdfsListDirectory(fs, path2, &num);
  /* The two entries are `sub` and `empty`, so this must run before the renames. */
  if (!info || num != 2) FAILF("list %s: %d entries, errno %d", path2, num, errno);
  hdfsFreeFileInfo(info, num);
  /* opening an existing directory for reading or writing: EINVAL */
  errno = 0;
  if (hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0) || errno != EINVAL) FAILF("read-open of a directory: errno %d", errno);
  /* The test cluster refuses a create over a directory with ENOTDIR rather
     than reporting the name as existing. */
  errno = 0;
  if (hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0) || (errno != EINVAL && errno != ENOTDIR)) {
    FAILF("write-open of a directory: errno %d", errno);
  }


  /* the block size of a path, or of its nearest existing ancestor */
  snprintf(path2, sizeof(path2), "%s/tdir/empty", base);
  if (hdfsGetDefaultBlockSizeAtPath(fs, path2) != 131072) FAILF("block size at %s", path2);
  snprintf(path2, sizeof(path2), "%s/tdir/empty/x/y", base);
  /* x and y do not exist and the search ends at the file `empty`. Its 131072 differs from the
     default 268435456, so falling back to the default would show. */
  if (hdfsGetDefaultBlockSizeAtPath(fs, path2) != 131072) FAILF("block size below a file");
  if (hdfsGetDefaultBlockSize(fs) != 268435456) FAILF("default block size");
  if (hdfsGetCapacity(fs) < 0 || hdfsGetUsed(fs) < 0) FAILF("capacity %lld used %lld", (long long)hdfsGetCapacity(fs),
                                                            (long long)hdfsGetUsed(fs));

  /* rename onto an existing directory moves into it; onto a new name renames */
  snprintf(path2, sizeof(path2), "%s/tdir/moved", base);
  /* `moved` does not exist yet, so `sub` takes that name. */
  if (hdfsRename(fs, path, path2) != 0) FAILF("rename: errno %d", errno);
  if (hdfsExists(fs, path) == 0 || hdfsExists(fs, path2) != 0) FAILF("rename did not move");
  snprintf(path, sizeof(path), "%s/tdir/empty", base);
  /* Now `moved` is a directory, so `empty` lands inside it as moved/empty. That also fills the
     directory for the delete tests that follow. */
  if (hdfsRename(fs, path, path2) != 0) FAILF("rename into a directory: errno %d", errno);
  snprintf(path, sizeof(path), "%s/tdir/moved/empty", base);
  if (hdfsExists(fs, path) != 0) FAILF("rename into a directory: %s missing", path);

  /* delete: a non-empty directory needs recursive */
  if (hdfsDelete(fs, path2, 0) == 0) FAILF("non-recursive delete of a full directory succeeded");
  /* Removes `moved` together with the `empty` inside it. */
  if (hdfsDelete(fs, path2, 1) != 0) FAILF("recursive delete: errno %d", errno);
  if (hdfsExists(fs, path2) == 0) FAILF("deleted directory still exists");
  errno = 0;
  if (hdfsExists(fs, path2) != -1) FAILF("exists of a missing path");

  if (!hdfsGetWorkingDirectory(fs, wd, sizeof(wd))) FAILF("working directory");
  /* The handle keeps this directory after the check returns. `base` has to be absolute and without
     a trailing slash, because the text read back is compared with it exactly. */
  if (hdfsSetWorkingDirectory(fs, base) != 0) FAILF("set working directory: errno %d", errno);
  if (!hdfsGetWorkingDirectory(fs, wd, sizeof(wd)) || strcmp(wd, base) != 0) FAILF("working directory %s", wd);
  return NULL;
}

/* Relative paths go below the working directory; hdfsDelete of a/b/ removes
   the working directory's a/b, never a shorter path. */
const char *capi_check_relative(hdfsFS fs, const char *base) {
  char wd[256], abs[512];
  hdfsFileInfo *info;
  snprintf(wd, sizeof(wd), "%s/w", base);
  if (hdfsCreateDirectory(fs, wd) != 0) FAILF("mkdir %s: errno %d", wd, errno);
  if (hdfsSetWorkingDirectory(fs, wd) != 0) FAILF("cd %s", wd);
  /* Creates `a` as well as `b`, relative to the working directory set just before; the absolute
     name then proves where they landed. */
  if (hdfsCreateDirectory(fs, "a/b") != 0) FAILF("mkdir a/b: errno %d", errno);
  snprintf(abs, sizeof(abs), "%s/a/b", wd);
  if (hdfsExists(fs, abs) != 0) FAILF("%s missing", abs);
  /* A scheme without "//" leaves a relative path, so it resolves like plain a/b. */
  if (hdfsExists(fs, "quorfs:a/b") != 0) FAILF("quorfs:a/b not found");
  info = hdfsGetPathInfo(fs, "a/b");
  /* Asked by a relative name, the info still reports the absolute one. */
  if (!info || strcmp(info->mName, abs) != 0) FAILF("relative path info name %s", info ? info->mName : "(none)");
  hdfsFreeFileInfo(info, 1);
  if (hdfsRename(fs, "a/b", "a/c") != 0) FAILF("relative rename: errno %d", errno);
  /* The trailing slash must not change the target: c goes, and its parent `a` has to be there
     afterwards. The delete is not recursive, which is enough because c is empty. */
  if (hdfsDelete(fs, "a/c/", 0) != 0) FAILF("delete a/c/: errno %d", errno);
  snprintf(abs, sizeof(abs), "%s/a", wd);
  if (hdfsExists(fs, abs) != 0) FAILF("delete of a/c/ removed %s", abs);
  if (hdfsSetWorkingDirectory(fs, "a") != 0) FAILF("cd a");
  /* Overwrites wd with the new directory. The expected value, the old wd plus "/a", was saved in
     abs beforehand. */
  hdfsGetWorkingDirectory(fs, wd, sizeof(wd));
  if (strcmp(wd, abs) != 0) FAILF("relative cd gives %s, want %s", wd, abs);
  return NULL;
}

/* An empty directory lists as NULL, 0 entries and errno 0; a failed listing
   sets errno. */
const char *capi_check_listings(hdfsFS fs, const char *base) {
  char path[512];
  /* Starts at -1, so a 0 afterwards shows that the call set the count. */
  int num = -1;
  hdfsFileInfo *info;
  snprintf(path, sizeof(path), "%s/emptydir", base);
  if (hdfsCreateDirectory(fs, path) != 0) FAILF("mkdir: errno %d", errno);
  /* Empty and failed listings both return NULL, so errno is what tells them apart. Starting from
     1234 shows that success with no entries clears it. */
  errno = 1234;
  info = hdfsListDirectory(fs, path, &num);
  if (info != NULL || num != 0 || errno != 0) FAILF("empty listing: %p, %d entries, errno %d", (void *)info, num, errno);
  snprintf(path, sizeof(path), "%s/missing", base);
  errno = 0;
  num = -1;
  info = hdfsListDirectory(fs, path, &num);
  /* The count is set to 0 on failure too, so a loop over the entries does nothing. */
  if (info != NULL || num != 0 || errno != ENOENT) FAILF("missing listing: %p, %d, errno %d", (void *)info, num, errno);
  return NULL;
}

/* Writes `size` bytes of a pattern in pieces of `piece` bytes, then reads
   them back with reads and preads that cross 128 KiB edges. */
const char *capi_check_stream(hdfsFS fs, const char *path, int size, int piece) {
  unsigned char *data = malloc((size_t)size), *back = malloc((size_t)size);
  int i, off;
  hdfsFile f;
  tOffset before;
  if (!data || !back) FAILF("out of memory");
  /* The product alone repeats every 256 bytes, so blocks that changed places would look alike. The
     second term breaks that: byte 0 is 0, while byte 131072 is 31. */
  for (i = 0; i < size; ++i) data[i] = (unsigned char)(i * 7 + i / 4099);
  f = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  if (!f) FAILF("create %s: errno %d", path, errno);
  for (off = 0; off < size; off += piece) {
    /* The last piece is the remainder: size 10 in pieces of 4 gives 4, 4 and 2. `piece` must be
       above 0 or the loop would not advance. */
    int len = size - off < piece ? size - off : piece;
    tSize w = hdfsWrite(fs, f, data + off, len);
    if (w != len) FAILF("write at %d: %d, errno %d", off, w, errno);
  }
  /* Asked before the flush, so the position has to count bytes that were accepted but perhaps not
     sent yet. */
  if (hdfsTell(fs, f) != size) FAILF("tell after writes %lld", (long long)hdfsTell(fs, f));
  if (hdfsFlush(fs, f) != 0) FAILF("flush: errno %d", errno);
  if (hdfsCloseFile(fs, f) != 0) FAILF("close: errno %d", errno);

  f = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  if (!f) FAILF("open: errno %d", errno);
  if (hdfsAvailable(fs, f) != size) FAILF("available %d", hdfsAvailable(fs, f));
  memset(back, 0, (size_t)size);
  for (off = 0; off < size;) {
    tSize r = hdfsRead(fs, f, back + off, 300000);
    /* A read may return less than asked, so the loop goes on by r. A 0 before `size` bytes have
       arrived means that the file is too short and counts as a failure. */
    if (r <= 0) FAILF("read at %d: %d errno %d", off, r, errno);
    off += r;
  }
  if (memcmp(back, data, (size_t)size) != 0) FAILF("data read back differs");
  /* The end of the file is reported as 0 bytes, not as an error. */
  if (hdfsRead(fs, f, back, 10) != 0) FAILF("read at the end is not 0");
  before = hdfsTell(fs, f);
  memset(back, 0, (size_t)size);
  /* Runs just when the file reaches past the edge by more than ten bytes. The range covers 131067
     to 131076, five bytes on each side. */
  if (size > 131072 + 10) {
    if (hdfsPread(fs, f, 131072 - 5, back, 10) != 10) FAILF("pread across 128 KiB: errno %d", errno);
    if (memcmp(back, data + 131072 - 5, 10) != 0) FAILF("pread across 128 KiB differs");
  }
  /* A pread has its own offset and must leave the position for plain reads where it was. */
  if (hdfsTell(fs, f) != before) FAILF("pread moved the position");
  if (hdfsSeek(fs, f, 10000) != 0 || hdfsTell(fs, f) != 10000) FAILF("seek");
  /* Needs a file of at least 10100 bytes, so `size` may not be smaller. */
  if (hdfsRead(fs, f, back, 100) != 100 || memcmp(back, data + 10000, 100) != 0) FAILF("read after seek");
  /* Five bytes are left at that offset, so 100 asked for gives 5, a short count and not an error. */
  if (hdfsPread(fs, f, size - 5, back, 100) != 5) FAILF("pread across the end");
  hdfsCloseFile(fs, f);

  /* block hosts: one list per chunk, each with a host */
  {
    char ***hosts = hdfsGetHosts(fs, path, 0, size);
    if (!hosts || !hosts[0] || !hosts[0][0]) FAILF("hosts of %s: errno %d", path, errno);
    hdfsFreeHosts(hosts);
    errno = 0;
    /* The offset equals the size, one past the last byte, so there is no chunk to list. */
    if (hdfsGetHosts(fs, path, size, 1) != NULL) FAILF("hosts at the end of the file");
  }

  /* append keeps the data and writes at the end */
  f = hdfsOpenFile(fs, path, O_WRONLY | O_APPEND, 0, 0, 0);
  /* Right after the open the position is already at the end of the old data, not at 0. */
  if (!f || hdfsTell(fs, f) != size) FAILF("append-open position %lld", f ? (long long)hdfsTell(fs, f) : -1LL);
  if (hdfsWrite(fs, f, "tail", 4) != 4 || hdfsCloseFile(fs, f) != 0) FAILF("append write: errno %d", errno);
  /* a write stream on an existing file truncates it */
  f = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  /* No O_TRUNC is given: O_WRONLY without O_APPEND is enough to empty the file, which held size +
     4 bytes after the append. */
  if (!f || hdfsCloseFile(fs, f) != 0) FAILF("overwrite: errno %d", errno);
  {
    hdfsFileInfo *info = hdfsGetPathInfo(fs, path);
    if (!info || info->mSize != 0) FAILF("overwrite left size %lld", info ? (long long)info->mSize : -1LL);
    hdfsFreeFileInfo(info, 1);
  }
  free(data);
  free(back);
  return NULL;
}
