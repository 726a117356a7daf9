/* quorfs: a small file-system command over the public C API (hdfs.h only).
 *
 *   quorfs [-c CLUSTER] ls PATH | stat PATH | mkdir [-p] PATH | put LOCAL PATH |
 *          get PATH LOCAL | cat PATH | rm [-r] PATH | mv SRC DST | chmod MODE PATH | df
 *
 * The cluster is the default one of QUOR_HOME's configuration unless -c names
 * another. Exits 0 on success, 1 with the errno text on failure, 2 on usage. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

#define BUF_SIZE (1024 * 1024)
#define PROGRESS_MIN (4 * 1024 * 1024)

static const char *prog = "quorfs";

static int fail(const char *what, const char *path) {
  int e = errno;
  fprintf(stderr, "%s: %s %s: %s\n", prog, what, path ? path : "", strerror(e ? e : EIO));
  return 1;
}

static void usage(void) {
  fprintf(stderr,
          "usage: %s [-c CLUSTER] ls PATH | stat PATH | mkdir [-p] PATH | put LOCAL PATH |\n"
          "       get PATH LOCAL | cat PATH | rm [-r] PATH | mv SRC DST | chmod MODE PATH | df\n",
          prog);
}

static void mode_string(const hdfsFileInfo *f, char out[11]) {
  static const char rwx[] = "rwxrwxrwx";
  int i;
  out[0] = f->mKind == kObjectKindDirectory ? 'd' : '-';
  for (i = 0; i < 9; ++i) out[i + 1] = (f->mPermissions & (0400 >> i)) ? rwx[i] : '-';
  out[10] = '\0';
}

static const char *base_name(const char *p) {
  const char *s = strrchr(p, '/');
  return s && s[1] ? s + 1 : p;
}

static void print_long(const hdfsFileInfo *f, int full) {
  char mode[11], when[32];
  struct tm tm;
  time_t t = f->mLastMod;
  mode_string(f, mode);
  localtime_r(&t, &tm);
  strftime(when, sizeof(when), "%Y-%m-%d %H:%M", &tm);
  printf("%s %3d %-8s %-8s %12lld %s %s\n", mode, f->mReplication, f->mOwner ? f->mOwner : "?",
         f->mGroup ? f->mGroup : "?", (long long)f->mSize, when, full ? f->mName : base_name(f->mName));
}

/* A progress bar on standard error, only when it is a terminal and the
   transfer is large. */
static void progress(long long done, long long total, int *shown) {
  int width = 40, filled, i;
  if (total < PROGRESS_MIN || !isatty(STDERR_FILENO)) return;
  filled = (int)(done * width / (total ? total : 1));
  fprintf(stderr, "\r[");
  for (i = 0; i < width; ++i) fputc(i < filled ? '#' : ' ', stderr);
  fprintf(stderr, "] %3d%% %lld/%lld", (int)(done * 100 / (total ? total : 1)), done, total);
  if (done >= total) fputc('\n', stderr);
  *shown = 1;
}

static int cmd_ls(hdfsFS fs, const char *path) {
  hdfsFileInfo *info = hdfsGetPathInfo(fs, path), *list;
  int n = 0, i;
  if (!info) {
    if (errno == 0) errno = ENOENT;
    return fail("ls", path);
  }
  if (info->mKind != kObjectKindDirectory) {
    print_long(info, 1);
    hdfsFreeFileInfo(info, 1);
    return 0;
  }
  hdfsFreeFileInfo(info, 1);
  errno = 0;
  list = hdfsListDirectory(fs, path, &n);
  if (!list && errno != 0) return fail("ls", path);
  for (i = 0; i < n; ++i) print_long(&list[i], 0);
  if (list) hdfsFreeFileInfo(list, n);
  return 0;
}

static int cmd_stat(hdfsFS fs, const char *path) {
  char mode[11];
  hdfsFileInfo *f = hdfsGetPathInfo(fs, path);
  if (!f) {
    if (errno == 0) errno = ENOENT;
    return fail("stat", path);
  }
  mode_string(f, mode);
  printf("  Path: %s\n  Type: %s\n  Size: %lld\n Block: %lld\n  Mode: %04o (%s)\n Owner: %s\n Group: %s\n"
         "Modify: %lld\nAccess: %lld\n",
         f->mName, f->mKind == kObjectKindDirectory ? "directory" : "file", (long long)f->mSize,
         (long long)f->mBlockSize, f->mPermissions & 07777, mode, f->mOwner, f->mGroup, (long long)f->mLastMod,
         (long long)f->mLastAccess);
  hdfsFreeFileInfo(f, 1);
  return 0;
}

static int cmd_mkdir(hdfsFS fs, const char *path, int parents) {
  if (!parents) {
    /* Without -p the parent must exist and the directory must not. */
    char parent[4096];
    const char *s = strrchr(path, '/');
    if (hdfsExists(fs, path) == 0) {
      errno = EEXIST;
      return fail("mkdir", path);
    }
    if (s && s != path && (size_t)(s - path) < sizeof(parent)) {
      memcpy(parent, path, (size_t)(s - path));
      parent[s - path] = '\0';
      if (hdfsExists(fs, parent) != 0) {
        errno = ENOENT;
        return fail("mkdir", path);
      }
    }
  }
  if (hdfsCreateDirectory(fs, path) != 0) return fail("mkdir", path);
  return 0;
}

static int cmd_put(hdfsFS fs, const char *local, const char *path) {
  struct stat st;
  char *buf;
  long long done = 0;
  int shown = 0, rc = 0;
  FILE *in = fopen(local, "rb");
  hdfsFile out;
  if (!in) return fail("put", local);
  if (fstat(fileno(in), &st) != 0) {
    fclose(in);
    return fail("put", local);
  }
  out = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  if (!out) {
    fclose(in);
    return fail("put", path);
  }
  buf = malloc(BUF_SIZE);
  if (!buf) {
    errno = ENOMEM;
    rc = fail("put", path);
  }
  while (rc == 0) {
    size_t n = fread(buf, 1, BUF_SIZE, in);
    if (n == 0) {
      if (ferror(in)) rc = fail("put", local);
      break;
    }
    if (hdfsWrite(fs, out, buf, (tSize)n) != (tSize)n) {
      rc = fail("put", path);
      break;
    }
    done += (long long)n;
    progress(done, (long long)st.st_size, &shown);
  }
  free(buf);
  fclose(in);
  if (hdfsCloseFile(fs, out) != 0 && rc == 0) rc = fail("put", path);
  return rc;
}

static int copy_out(hdfsFS fs, const char *path, FILE *out, const char *what) {
  char *buf;
  long long done = 0, total = 0;
  int shown = 0, rc = 0;
  hdfsFileInfo *f = hdfsGetPathInfo(fs, path);
  hdfsFile in;
  if (f) {
    total = f->mSize;
    hdfsFreeFileInfo(f, 1);
  }
  in = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  if (!in) return fail(what, path);
  buf = malloc(BUF_SIZE);
  if (!buf) {
    errno = ENOMEM;
    rc = fail(what, path);
  }
  while (rc == 0) {
    tSize n = hdfsRead(fs, in, buf, BUF_SIZE);
    if (n < 0) {
      rc = fail(what, path);
      break;
    }
    if (n == 0) break;
    if (fwrite(buf, 1, (size_t)n, out) != (size_t)n) {
      rc = fail(what, "(output)");
      break;
    }
    done += n;
    if (out != stdout) progress(done, total, &shown);
  }
  free(buf);
  hdfsCloseFile(fs, in);
  return rc;
}

static int cmd_get(hdfsFS fs, const char *path, const char *local) {
  int rc;
  FILE *out = fopen(local, "wb");
  if (!out) return fail("get", local);
  rc = copy_out(fs, path, out, "get");
  if (fclose(out) != 0 && rc == 0) rc = fail("get", local);
  return rc;
}

static int cmd_df(hdfsFS fs) {
  tOffset cap = hdfsGetCapacity(fs), used = hdfsGetUsed(fs);
  if (cap < 0 || used < 0) {
    if (errno == 0) errno = EIO;
    return fail("df", "");
  }
  printf("%-16s %16s %16s %16s %5s\n", "Filesystem", "Size", "Used", "Available", "Use%");
  printf("%-16s %16lld %16lld %16lld %4lld%%\n", "quorfs", (long long)cap, (long long)used,
         (long long)(cap > used ? cap - used : 0), (long long)(cap > 0 ? used * 100 / cap : 0));
  return 0;
}

int main(int argc, char **argv) {
  const char *cluster = NULL, *cmd;
  hdfsFS fs;
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "-c") == 0) {
    cluster = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    usage();
    return 2;
  }
  cmd = argv[i++];
  argc -= i;
  argv += i;
  if (cluster) {
    /* A cluster of the configuration by name (or a cluster-directory host). */
    struct hdfsBuilder *b = hdfsNewBuilder();
    fs = NULL;
    if (b) {
      hdfsBuilderSetNameNode(b, cluster);
      fs = hdfsBuilderConnect(b);
      hdfsFreeBuilder(b);
    }
  } else {
    fs = hdfsConnect("default", 0);
  }
  if (!fs) return fail("connect", cluster ? cluster : "default");

  if (strcmp(cmd, "ls") == 0 && argc == 1) return cmd_ls(fs, argv[0]);
  if (strcmp(cmd, "stat") == 0 && argc == 1) return cmd_stat(fs, argv[0]);
  if (strcmp(cmd, "mkdir") == 0 && argc == 2 && strcmp(argv[0], "-p") == 0) return cmd_mkdir(fs, argv[1], 1);
  if (strcmp(cmd, "mkdir") == 0 && argc == 1) return cmd_mkdir(fs, argv[0], 0);
  if (strcmp(cmd, "put") == 0 && argc == 2) return cmd_put(fs, argv[0], argv[1]);
  if (strcmp(cmd, "get") == 0 && argc == 2) return cmd_get(fs, argv[0], argv[1]);
  if (strcmp(cmd, "cat") == 0 && argc == 1) return copy_out(fs, argv[0], stdout, "cat");
  if (strcmp(cmd, "rm") == 0 && argc == 2 && strcmp(argv[0], "-r") == 0) {
    return hdfsDelete(fs, argv[1], 1) == 0 ? 0 : fail("rm", argv[1]);
  }
  if (strcmp(cmd, "rm") == 0 && argc == 1) return hdfsDelete(fs, argv[0], 0) == 0 ? 0 : fail("rm", argv[0]);
  if (strcmp(cmd, "mv") == 0 && argc == 2) return hdfsRename(fs, argv[0], argv[1]) == 0 ? 0 : fail("mv", argv[0]);
  if (strcmp(cmd, "chmod") == 0 && argc == 2) {
    char *end = NULL;
    long mode = strtol(argv[0], &end, 8);
    if (!end || *end || mode < 0 || mode > 07777) {
      fprintf(stderr, "%s: chmod: bad mode %s\n", prog, argv[0]);
      return 2;
    }
    return hdfsChmod(fs, argv[1], (short)mode) == 0 ? 0 : fail("chmod", argv[1]);
  }
  if (strcmp(cmd, "df") == 0 && argc == 0) return cmd_df(fs);
  usage();
  return 2;
}
