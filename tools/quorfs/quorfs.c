/* quorfs: a small file-system command over the public C API (hdfs.h only).
 *
 *   quorfs [-c CLUSTER] COMMAND ARGS...      (quorfs --help lists the commands)
 *
 * The cluster is the default one (the first line) of the cluster file
 * $QUOR_HOME/conf/quor-clusters.conf unless -c names another. Before it
 * connects, quorfs checks its arguments and reads the cluster file itself, so
 * that a missing or malformed configuration is reported with the file and the
 * line, never answered by some other cluster. Exits 0 on success, 1 with a
 * message on failure, 2 on usage. */
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

#define BUF_SIZE (1024 * 1024)
#define PROGRESS_MIN (4 * 1024 * 1024)
#define MAX_CLUSTERS 64
#define NAME_MAX_LEN 256
#define DEFAULT_PORT 7222

static const char *prog = "quorfs";

/* ---- messages ---------------------------------------------------------------- */

/* The library's own codes beyond errno read as words too. */
static const char *error_text(int e) {
  switch (e) {
    case 0:
    case EIO:
      return strerror(EIO);
    case 136:
      return "Path has symlinks to another cluster";
    case 20020:
      return "No ticket to communicate with the server (make one with quorticket, or set "
             "QUOR_TICKETFILE_LOCATION)";
    case 20021:
      return "Invalid ticket used to communicate with the server (expired, or not for this cluster)";
    default:
      return strerror(e);
  }
}

static int fail_errno(const char *what, const char *path, int e) {
  fprintf(stderr, "%s: %s%s%s: %s\n", prog, what, path && *path ? " " : "", path ? path : "", error_text(e));
  return 1;
}

static int fail(const char *what, const char *path) { return fail_errno(what, path, errno); }

static const char usage_text[] =
    "usage: quorfs [-c CLUSTER] COMMAND ARGS...\n"
    "\n"
    "commands:\n"
    "  ls [-l] PATH          list a directory (names sorted; -l: type and mode, owner, group, size, date)\n"
    "  stat PATH             show a file's or directory's attributes\n"
    "  mkdir [-p] PATH       make a directory (-p: with its parents, no error if it exists)\n"
    "  put [-f] LOCAL PATH   copy a local file in (-f: overwrite an existing PATH)\n"
    "  get PATH LOCAL        copy a file out (LOCAL is replaced only once the whole file arrived)\n"
    "  cat PATH              write a file to standard output\n"
    "  rm [-r] PATH          remove a file or an empty directory (-r: a whole tree)\n"
    "  mv SRC DST            rename\n"
    "  chmod MODE PATH       set the permission bits (octal MODE)\n"
    "  df                    the cluster's capacity and use\n"
    "\n"
    "PATH is absolute (/a/b), relative to the working directory, or quorfs://CLUSTER/a/b.\n"
    "QUOR_HOME names the configuration directory (default /opt/quor): its cluster file\n"
    "conf/quor-clusters.conf lists the clusters, one per line, the first being the default;\n"
    "a test cluster writes one into its --home. -c CLUSTER picks another cluster of that file.\n";

static void usage(FILE *to) { fputs(usage_text, to); }

static int usage_error(const char *why) {
  fprintf(stderr, "%s: %s\n", prog, why);
  fprintf(stderr, "Try '%s --help'.\n", prog);
  return 2;
}

/* Standard output is checked at the end: a write error is a message and exit
   1; a reader that went away ends us the way it would have without the
   library ignoring SIGPIPE. */
static void die_on_epipe(int e) {
  if (e == EPIPE) {
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
    _exit(141);
  }
}

static int finish_stdout(int rc) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    int e = errno;
    die_on_epipe(e);
    fprintf(stderr, "%s: write error on standard output: %s\n", prog, strerror(e ? e : EIO));
    return 1;
  }
  return rc;
}

/* ---- the cluster file ---------------------------------------------------------- */

struct host_spec {
  char host[NAME_MAX_LEN];
  int port;
};

struct cluster {
  char name[NAME_MAX_LEN];
  struct host_spec hosts[12];
  int nhosts;
};

static struct cluster clusters[MAX_CLUSTERS];
static int nclusters;
static char conf_path[4096];

static int parse_port(const char *s, int *port) {
  char *end = NULL;
  long v;
  errno = 0;
  v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end || v < 1 || v > 65535) return -1;
  *port = (int)v;
  return 0;
}

static int resolvable(const char *host) {
  struct addrinfo hints, *res = NULL;
  int rc;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  rc = getaddrinfo(host, NULL, &hints, &res);
  if (res) freeaddrinfo(res);
  return rc == 0;
}

/* Reads the cluster file the way the library does (space-separated: a name,
   options with '=', up to 12 host[:port]), checking what the library would
   skip silently. 0, or 1 after a message. */
static int read_cluster_file(void) {
  const char *home = getenv("QUOR_HOME");
  char line[4096];
  int lineno = 0;
  FILE *fp;
  if (!home || !*home) home = "/opt/quor";
  snprintf(conf_path, sizeof conf_path, "%s%sconf/quor-clusters.conf", home,
           home[strlen(home) - 1] == '/' ? "" : "/");
  fp = fopen(conf_path, "r");
  if (!fp) {
    int e = errno;
    if (e == ENOENT) {
      fprintf(stderr,
              "%s: no cluster configuration: %s not found.\n"
              "Set QUOR_HOME to the directory holding conf/quor-clusters.conf (QUOR_HOME is %s%s);\n"
              "for a local test cluster, the --home of quor-testcluster.\n",
              prog, conf_path, getenv("QUOR_HOME") && *getenv("QUOR_HOME") ? "" : "not set, default ",
              home);
    } else {
      fprintf(stderr, "%s: cannot read the cluster file %s: %s\n", prog, conf_path, strerror(e));
    }
    return 1;
  }
  while (fgets(line, sizeof line, fp)) {
    char *p = line, *save = NULL, *tok;
    size_t len = strlen(line);
    struct cluster *c;
    ++lineno;
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    else if (!feof(fp)) {
      fprintf(stderr, "%s: %s:%d: line too long\n", prog, conf_path, lineno);
      fclose(fp);
      return 1;
    }
    while (*p == ' ') ++p;
    if (*p == '#' || *p == '\0') continue;
    if (nclusters == MAX_CLUSTERS) break;
    c = &clusters[nclusters];
    memset(c, 0, sizeof *c);
    tok = strtok_r(p, " ", &save);
    if (!tok || strlen(tok) >= NAME_MAX_LEN) {
      fprintf(stderr, "%s: %s:%d: bad cluster name\n", prog, conf_path, lineno);
      fclose(fp);
      return 1;
    }
    strcpy(c->name, tok);
    while ((tok = strtok_r(NULL, " ", &save)) != NULL) {
      char *colon;
      struct host_spec *h;
      if (strchr(tok, '=')) continue; /* an option such as secure=true */
      if (c->nhosts == 12) continue;
      h = &c->hosts[c->nhosts];
      colon = strrchr(tok, ':');
      h->port = DEFAULT_PORT;
      if (colon) {
        *colon = '\0';
        if (parse_port(colon + 1, &h->port) != 0) {
          fprintf(stderr, "%s: %s:%d: cluster %s: bad port in %s:%s\n", prog, conf_path, lineno, c->name, tok,
                  colon + 1);
          fclose(fp);
          return 1;
        }
      }
      if (!*tok || strlen(tok) >= NAME_MAX_LEN) {
        fprintf(stderr, "%s: %s:%d: cluster %s: bad host\n", prog, conf_path, lineno, c->name);
        fclose(fp);
        return 1;
      }
      if (!resolvable(tok)) {
        fprintf(stderr, "%s: %s:%d: cluster %s: cannot resolve the host %s\n", prog, conf_path, lineno, c->name,
                tok);
        fclose(fp);
        return 1;
      }
      strcpy(h->host, tok);
      c->nhosts++;
    }
    if (c->nhosts == 0) {
      fprintf(stderr, "%s: %s:%d: cluster %s names no cluster-directory host (host[:port])\n", prog, conf_path,
              lineno, c->name);
      fclose(fp);
      return 1;
    }
    ++nclusters;
  }
  fclose(fp);
  if (nclusters == 0) {
    fprintf(stderr, "%s: %s lists no cluster\n", prog, conf_path);
    return 1;
  }
  return 0;
}

static const struct cluster *find_cluster(const char *name) {
  int i;
  for (i = 0; i < nclusters; ++i)
    if (strcasecmp(clusters[i].name, name) == 0) return &clusters[i];
  return NULL;
}

/* A URI authority "host[:port]" that is one of a cluster's directory hosts. */
static const struct cluster *find_cluster_by_host(const char *auth) {
  char host[NAME_MAX_LEN];
  const char *colon = strrchr(auth, ':');
  int port = DEFAULT_PORT, i, j;
  size_t n = colon ? (size_t)(colon - auth) : strlen(auth);
  if (n == 0 || n >= sizeof host) return NULL;
  memcpy(host, auth, n);
  host[n] = '\0';
  if (colon && parse_port(colon + 1, &port) != 0) return NULL;
  for (i = 0; i < nclusters; ++i)
    for (j = 0; j < clusters[i].nhosts; ++j)
      if (strcasecmp(clusters[i].hosts[j].host, host) == 0 && clusters[i].hosts[j].port == port) return &clusters[i];
  return NULL;
}

static int no_such_cluster(const char *name) {
  int i;
  fprintf(stderr, "%s: no cluster %s in the cluster file %s (it lists:", prog, name, conf_path);
  for (i = 0; i < nclusters; ++i) fprintf(stderr, " %s", clusters[i].name);
  fprintf(stderr, ")\n");
  return 1;
}

/* The cluster a path names (quorfs://CLUSTER/...) and the path the library
   gets. 0, or 1 after a message. */
static const struct cluster *chosen; /* NULL: not chosen yet */

static int path_arg(const char *arg, const char **path) {
  const struct cluster *c = NULL;
  *path = arg;
  if (strncasecmp(arg, "quorfs:", 7) != 0) return 0;
  arg += 7;
  if (strncmp(arg, "//", 2) == 0) {
    const char *auth = arg + 2, *slash = strchr(auth, '/');
    size_t n = slash ? (size_t)(slash - auth) : strlen(auth);
    char name[NAME_MAX_LEN];
    if (n >= sizeof name) return no_such_cluster(auth);
    memcpy(name, auth, n);
    name[n] = '\0';
    *path = slash ? slash : "/";
    if (n == 0) return 0; /* quorfs:///p: the connected cluster */
    c = find_cluster(name);
    if (!c) c = find_cluster_by_host(name);
    if (!c) return no_such_cluster(name);
    if (chosen && chosen != c) {
      fprintf(stderr, "%s: %s names cluster %s, but the command works on cluster %s\n", prog, name, c->name,
              chosen->name);
      return 1;
    }
    chosen = c;
    return 0;
  }
  *path = *arg ? arg : "/";
  return 0;
}

/* ---- output helpers -------------------------------------------------------------- */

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

static void format_time(tTime t, const char *fmt, char *out, size_t n) {
  struct tm tm;
  time_t tt = (time_t)t;
  if (!localtime_r(&tt, &tm) || strftime(out, n, fmt, &tm) == 0) snprintf(out, n, "%lld", (long long)t);
}

static void print_long(const hdfsFileInfo *f, int full) {
  char mode[11], when[32];
  mode_string(f, mode);
  format_time(f->mLastMod, "%Y-%m-%d %H:%M", when, sizeof when);
  printf("%s %3d %-8s %-8s %12lld %s %s\n", mode, f->mReplication, f->mOwner ? f->mOwner : "?",
         f->mGroup ? f->mGroup : "?", (long long)f->mSize, when, full ? f->mName : base_name(f->mName));
}

static void human(double bytes, char *out, size_t n) {
  static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  if (u == 0) snprintf(out, n, "%.0f %s", bytes, units[u]);
  else snprintf(out, n, "%.1f %s", bytes, units[u]);
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* A progress bar on standard error, only when it is a terminal and the
   transfer is large: done and total with units, the rate and the time left. */
struct progress {
  long long total;
  double start, last;
  int shown;
};

static void progress_start(struct progress *p, long long total) {
  p->total = total;
  p->start = p->last = now_seconds();
  p->shown = 0;
}

static void progress_update(struct progress *p, long long done) {
  int width = 30, filled, i;
  double t = now_seconds(), rate;
  char d[32], tot[32], r[32], left[32];
  if (p->total < PROGRESS_MIN || !isatty(STDERR_FILENO)) return;
  if (done < p->total && t - p->last < 0.1) return;
  p->last = t;
  rate = t > p->start ? (double)done / (t - p->start) : 0;
  filled = (int)(done * width / (p->total ? p->total : 1));
  human((double)done, d, sizeof d);
  human((double)p->total, tot, sizeof tot);
  human(rate, r, sizeof r);
  if (done >= p->total) {
    snprintf(left, sizeof left, "in %.1f s", t - p->start);
  } else if (rate > 0) {
    long s = (long)((double)(p->total - done) / rate + 0.5);
    snprintf(left, sizeof left, "%ld:%02ld left", s / 60, s % 60);
  } else {
    snprintf(left, sizeof left, "--:-- left");
  }
  fprintf(stderr, "\r[");
  for (i = 0; i < width; ++i) fputc(i < filled ? '#' : ' ', stderr);
  fprintf(stderr, "] %3d%% %s / %s  %s/s  %s   ", (int)(done * 100 / (p->total ? p->total : 1)), d, tot, r, left);
  if (done >= p->total) fputc('\n', stderr);
  p->shown = 1;
}

static void progress_end(struct progress *p) {
  if (p->shown) fputc('\n', stderr);
}

/* ---- commands ----------------------------------------------------------------------- */

static hdfsFileInfo *info_of(hdfsFS fs, const char *path) {
  hdfsFileInfo *f;
  errno = 0;
  f = hdfsGetPathInfo(fs, path);
  if (!f && errno == 0) errno = ENOENT;
  return f;
}

static int by_name(const void *a, const void *b) {
  const hdfsFileInfo *x = a, *y = b;
  return strcmp(base_name(x->mName), base_name(y->mName));
}

static int cmd_ls(hdfsFS fs, const char *path, int longForm) {
  hdfsFileInfo *info = info_of(fs, path), *list;
  int n = 0, i;
  if (!info) return fail("ls", path);
  if (info->mKind != kObjectKindDirectory) {
    if (longForm) print_long(info, 1);
    else printf("%s\n", info->mName);
    hdfsFreeFileInfo(info, 1);
    return finish_stdout(0);
  }
  hdfsFreeFileInfo(info, 1);
  errno = 0;
  list = hdfsListDirectory(fs, path, &n);
  if (!list && errno != 0) return fail("ls", path);
  if (list) qsort(list, (size_t)n, sizeof *list, by_name);
  for (i = 0; i < n; ++i) {
    if (longForm) print_long(&list[i], 0);
    else printf("%s\n", base_name(list[i].mName));
  }
  if (list) hdfsFreeFileInfo(list, n);
  return finish_stdout(0);
}

static int cmd_stat(hdfsFS fs, const char *path) {
  char mode[11], mod[64], acc[64];
  hdfsFileInfo *f = info_of(fs, path);
  if (!f) return fail("stat", path);
  mode_string(f, mode);
  format_time(f->mLastMod, "%Y-%m-%d %H:%M:%S %z", mod, sizeof mod);
  format_time(f->mLastAccess, "%Y-%m-%d %H:%M:%S %z", acc, sizeof acc);
  printf("  Path: %s\n  Type: %s\n  Size: %lld\n Block: %lld\n  Mode: %04o (%s)\n Owner: %s\n Group: %s\n"
         "Modify: %s\nAccess: %s\n",
         f->mName, f->mKind == kObjectKindDirectory ? "directory" : "file", (long long)f->mSize,
         (long long)f->mBlockSize, f->mPermissions & 07777, mode, f->mOwner ? f->mOwner : "?",
         f->mGroup ? f->mGroup : "?", mod, acc);
  hdfsFreeFileInfo(f, 1);
  return finish_stdout(0);
}

static int cmd_mkdir(hdfsFS fs, const char *path, int parents) {
  hdfsFileInfo *f = NULL;
  if (parents) {
    f = info_of(fs, path);
    if (f) {
      int isDir = f->mKind == kObjectKindDirectory;
      hdfsFreeFileInfo(f, 1);
      return isDir ? 0 : fail_errno("mkdir", path, EEXIST);
    }
  } else {
    /* Without -p the parent must exist and the directory must not. */
    char parent[4096];
    const char *s = strrchr(path, '/');
    if (hdfsExists(fs, path) == 0) return fail_errno("mkdir", path, EEXIST);
    if (s && s != path && (size_t)(s - path) < sizeof(parent)) {
      memcpy(parent, path, (size_t)(s - path));
      parent[s - path] = '\0';
      f = info_of(fs, parent);
      if (!f) return fail("mkdir", path);
      if (f->mKind != kObjectKindDirectory) {
        hdfsFreeFileInfo(f, 1);
        return fail_errno("mkdir", path, ENOTDIR);
      }
      hdfsFreeFileInfo(f, 1);
    }
  }
  if (hdfsCreateDirectory(fs, path) != 0) return fail("mkdir", path);
  return 0;
}

static int cmd_put(hdfsFS fs, const char *local, const char *path, int force) {
  struct stat st;
  struct progress pr;
  char *buf;
  long long done = 0;
  int rc = 0, fd;
  hdfsFile out;
  hdfsFileInfo *f;
  /* The source first: nothing is made on the cluster for a source we cannot read. */
  fd = open(local, O_RDONLY);
  if (fd < 0) return fail("put", local);
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return fail_errno("put", local, e);
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return fail_errno("put", local, EISDIR);
  }
  f = info_of(fs, path);
  if (f) {
    int isDir = f->mKind == kObjectKindDirectory;
    hdfsFreeFileInfo(f, 1);
    if (isDir || !force) {
      close(fd);
      if (isDir) return fail_errno("put", path, EISDIR);
      fprintf(stderr, "%s: put %s: File exists (put -f overwrites it)\n", prog, path);
      return 1;
    }
  } else if (errno != ENOENT) {
    close(fd);
    return fail("put", path);
  }
  buf = malloc(BUF_SIZE);
  if (!buf) {
    close(fd);
    return fail_errno("put", path, ENOMEM);
  }
  out = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  if (!out) {
    int e = errno;
    free(buf);
    close(fd);
    return fail_errno("put", path, e);
  }
  progress_start(&pr, (long long)st.st_size);
  while (rc == 0) {
    ssize_t n = read(fd, buf, BUF_SIZE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = fail("put", local);
      break;
    }
    if (n == 0) break;
    if (hdfsWrite(fs, out, buf, (tSize)n) != (tSize)n) {
      rc = fail("put", path);
      break;
    }
    done += (long long)n;
    progress_update(&pr, done);
  }
  if (rc != 0) progress_end(&pr);
  free(buf);
  close(fd);
  if (hdfsCloseFile(fs, out) != 0 && rc == 0) rc = fail("put", path);
  return rc;
}

/* Opens PATH for reading; a directory is EISDIR. *total gets its size. */
static hdfsFile open_for_copy(hdfsFS fs, const char *path, long long *total) {
  hdfsFileInfo *f = info_of(fs, path);
  if (!f) return NULL;
  if (f->mKind == kObjectKindDirectory) {
    hdfsFreeFileInfo(f, 1);
    errno = EISDIR;
    return NULL;
  }
  *total = f->mSize;
  hdfsFreeFileInfo(f, 1);
  return hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
}

/* Copies an open file to `fd`. 0, or 1 after a message. */
static int copy_out(hdfsFS fs, hdfsFile in, const char *path, int fd, const char *what, const char *outName,
                    long long total, int showProgress) {
  char *buf = malloc(BUF_SIZE);
  long long done = 0;
  int rc = 0;
  struct progress pr;
  if (!buf) return fail_errno(what, path, ENOMEM);
  progress_start(&pr, showProgress ? total : 0);
  while (rc == 0) {
    char *p = buf;
    tSize n = hdfsRead(fs, in, buf, BUF_SIZE);
    if (n < 0) {
      rc = fail(what, path);
      break;
    }
    if (n == 0) break;
    done += n;
    while (n > 0) {
      ssize_t w = write(fd, p, (size_t)n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        if (fd == STDOUT_FILENO) die_on_epipe(e);
        rc = fail_errno(what, outName, e);
        break;
      }
      p += w;
      n -= (tSize)w;
    }
    progress_update(&pr, done);
  }
  if (rc != 0) progress_end(&pr);
  free(buf);
  return rc;
}

static int cmd_cat(hdfsFS fs, const char *path) {
  long long total = 0;
  int rc;
  hdfsFile in;
  fflush(stdout);
  in = open_for_copy(fs, path, &total);
  if (!in) return fail("cat", path);
  rc = copy_out(fs, in, path, STDOUT_FILENO, "cat", "(standard output)", total, 0);
  hdfsCloseFile(fs, in);
  return rc;
}

/* Into a temporary file beside LOCAL, renamed over it only once the whole
   file arrived: a failed get leaves LOCAL as it was. */
static int cmd_get(hdfsFS fs, const char *path, const char *local) {
  struct stat st;
  long long total = 0;
  char *tmp;
  mode_t mask;
  int fd, rc;
  hdfsFile in;
  if (stat(local, &st) == 0 && S_ISDIR(st.st_mode)) return fail_errno("get", local, EISDIR);
  in = open_for_copy(fs, path, &total);
  if (!in) return fail("get", path);
  tmp = malloc(strlen(local) + 32);
  if (!tmp) {
    hdfsCloseFile(fs, in);
    return fail_errno("get", local, ENOMEM);
  }
  sprintf(tmp, "%s.quorfs-XXXXXX", local);
  fd = mkstemp(tmp);
  if (fd < 0) {
    int e = errno;
    hdfsCloseFile(fs, in);
    rc = fail_errno("get", local, e);
    free(tmp);
    return rc;
  }
  rc = copy_out(fs, in, path, fd, "get", local, total, 1);
  hdfsCloseFile(fs, in);
  mask = umask(0);
  umask(mask);
  if (rc == 0 && fchmod(fd, 0666 & ~mask) != 0) rc = fail("get", local);
  if (rc == 0 && fsync(fd) != 0) rc = fail("get", local);
  if (close(fd) != 0 && rc == 0) rc = fail("get", local);
  if (rc == 0 && rename(tmp, local) != 0) rc = fail("get", local);
  if (rc != 0) unlink(tmp);
  free(tmp);
  return rc;
}

static int cmd_mv(hdfsFS fs, const char *src, const char *dst) {
  int e;
  char *copy, *parent;
  if (hdfsRename(fs, src, dst) == 0) return 0;
  e = errno;
  if (e != ENOENT || hdfsExists(fs, src) != 0) return fail_errno("mv", src, e);
  /* The source is there: the destination's directory is what is missing. */
  copy = strdup(dst);
  parent = copy ? dirname(copy) : NULL;
  if (parent) {
    fprintf(stderr, "%s: mv %s: %s: the directory %s does not exist\n", prog, dst, strerror(ENOENT), parent);
  } else {
    fail_errno("mv", dst, e);
  }
  free(copy);
  return 1;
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
  return finish_stdout(0);
}

/* ---- command line -------------------------------------------------------------------- */

enum command { LS, STAT, MKDIR, PUT, GET, CAT, RM, MV, CHMOD, DF };

struct parsed {
  enum command cmd;
  int flag;              /* -l, -p, -f, -r */
  const char *args[2];   /* the operands, paths as the library gets them */
  const char *raw[2];    /* as given */
  long mode;
};

/* Checks the command and its operands before anything connects. */
static int parse_command(int argc, char **argv, struct parsed *p) {
  static const struct {
    const char *name;
    enum command cmd;
    const char *flag;
    int nargs;
  } table[] = {{"ls", LS, "-l", 1},     {"stat", STAT, NULL, 1}, {"mkdir", MKDIR, "-p", 1}, {"put", PUT, "-f", 2},
               {"get", GET, NULL, 2},   {"cat", CAT, NULL, 1},   {"rm", RM, "-r", 1},       {"mv", MV, NULL, 2},
               {"chmod", CHMOD, NULL, 2}, {"df", DF, NULL, 0}};
  const char *name = argv[0];
  size_t k;
  int i = 1, n = 0;
  char msg[256];
  for (k = 0; k < sizeof table / sizeof table[0]; ++k)
    if (strcmp(table[k].name, name) == 0) break;
  if (k == sizeof table / sizeof table[0]) {
    snprintf(msg, sizeof msg, "unknown command '%s'", name);
    return usage_error(msg);
  }
  memset(p, 0, sizeof *p);
  p->cmd = table[k].cmd;
  for (; i < argc; ++i) {
    if (table[k].flag && strcmp(argv[i], table[k].flag) == 0 && n == 0) {
      p->flag = 1;
      continue;
    }
    if (strcmp(argv[i], "--") == 0 && n == 0) {
      ++i;
      break;
    }
    if (argv[i][0] == '-' && argv[i][1] != '\0' && n == 0 && p->cmd != CHMOD) {
      snprintf(msg, sizeof msg, "%s: unknown option '%s'", name, argv[i]);
      return usage_error(msg);
    }
    break;
  }
  for (; i < argc; ++i) {
    if (n == table[k].nargs) {
      snprintf(msg, sizeof msg, "%s: too many operands", name);
      return usage_error(msg);
    }
    if (argv[i][0] == '\0') {
      snprintf(msg, sizeof msg, "%s: empty operand", name);
      return usage_error(msg);
    }
    p->raw[n] = p->args[n] = argv[i];
    ++n;
  }
  if (n < table[k].nargs) {
    snprintf(msg, sizeof msg, "%s: missing %s", name, table[k].nargs == 2 && n == 1 ? "second operand" : "operand");
    return usage_error(msg);
  }
  if (p->cmd == CHMOD) {
    char *end = NULL;
    p->mode = strtol(p->args[0], &end, 8);
    if (!end || *end || p->mode < 0 || p->mode > 07777) {
      snprintf(msg, sizeof msg, "chmod: bad mode '%s' (octal, such as 755)", p->args[0]);
      return usage_error(msg);
    }
  }
  return 0;
}

static int run(hdfsFS fs, const struct parsed *p) {
  switch (p->cmd) {
    case LS:
      return cmd_ls(fs, p->args[0], p->flag);
    case STAT:
      return cmd_stat(fs, p->args[0]);
    case MKDIR:
      return cmd_mkdir(fs, p->args[0], p->flag);
    case PUT:
      return cmd_put(fs, p->raw[0], p->args[1], p->flag);
    case GET:
      return cmd_get(fs, p->args[0], p->raw[1]);
    case CAT:
      return cmd_cat(fs, p->args[0]);
    case RM:
      return hdfsDelete(fs, p->args[0], p->flag) == 0 ? 0 : fail("rm", p->raw[0]);
    case MV:
      return cmd_mv(fs, p->args[0], p->args[1]);
    case CHMOD:
      return hdfsChmod(fs, p->args[1], (short)p->mode) == 0 ? 0 : fail("chmod", p->raw[1]);
    case DF:
      return cmd_df(fs);
  }
  return 2;
}

int main(int argc, char **argv) {
  const char *cluster = NULL;
  struct parsed p;
  hdfsFS fs;
  int i = 1, rc, k;
  if (argc < 2) {
    usage(stdout);
    return 2;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
    usage(stdout);
    return finish_stdout(0);
  }
  if (strcmp(argv[i], "-c") == 0) {
    if (i + 1 >= argc) return usage_error("-c needs a cluster name");
    cluster = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage_error("missing command");
  rc = parse_command(argc - i, argv + i, &p);
  if (rc != 0) return rc;

  if (read_cluster_file() != 0) return 1;
  if (cluster) {
    chosen = find_cluster(cluster);
    if (!chosen) return no_such_cluster(cluster);
  }
  /* Local operands stay as given; cluster paths may name their cluster. */
  for (k = 0; k < 2; ++k) {
    if (!p.args[k]) continue;
    if ((p.cmd == PUT && k == 0) || (p.cmd == GET && k == 1) || (p.cmd == CHMOD && k == 0)) continue;
    if (path_arg(p.raw[k], &p.args[k]) != 0) return 1;
  }

  if (chosen) {
    struct hdfsBuilder *b = hdfsNewBuilder();
    fs = NULL;
    if (b) {
      hdfsBuilderSetNameNode(b, chosen->name);
      fs = hdfsBuilderConnect(b);
      hdfsFreeBuilder(b);
    }
  } else {
    fs = hdfsConnect("default", 0);
  }
  if (!fs) {
    int e = errno;
    const struct cluster *c = chosen ? chosen : &clusters[0];
    fprintf(stderr, "%s: cannot connect to cluster %s (%s:%d): %s\n", prog, c->name, c->hosts[0].host,
            c->hosts[0].port, error_text(e));
    return 1;
  }
  return run(fs, &p);
}
