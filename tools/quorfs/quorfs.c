/* quorfs: a small file-system command over the public C API (hdfs.h only).
 *
 *   quorfs [-c CLUSTER] [-t SECONDS] COMMAND ARGS...   (quorfs --help lists the commands)
 *
 * The cluster is the default one (the first usable line) of the cluster file
 * $QUOR_HOME/conf/quor-clusters.conf unless -c names another. Before it
 * connects, quorfs checks its arguments and reads the cluster file itself the
 * way the library reads it, so that a missing or malformed configuration is
 * reported with the file and the line, never answered by some other cluster.
 * The library's own trace of a run goes to a scratch file, never onto the
 * terminal, and is added to quorfs.log beside the cluster file when quorfs
 * ends; a failed command shows the run's last lines. Exits 0 on success, 1 with a message on
 * failure, 2 on usage; SIGINT and SIGTERM remove the temporaries of a copy,
 * print "interrupted" and end the process by that signal (status 130, 143). */
#define _GNU_SOURCE /* O_PATH */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <netdb.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

#define BUF_SIZE (1024 * 1024)
#define PROGRESS_MIN (4 * 1024 * 1024)
#define MAX_CLUSTERS 64
#define NAME_MAX_LEN 256
#define DEFAULT_PORT 7222
#define MAX_SPECS 12 /* host specs of a line the library takes */
#define MAX_ITEMS 5  /* addresses of one spec */
#define DEFAULT_TIMEOUT 30
#define MIN_TIMEOUT 30
#define MAX_TIMEOUT 904
#define PUT_FLUSH_EVERY (16LL * 1024 * 1024) /* a put's data not yet seen sent, at most */
#define TRACE_LOG_NAME "quorfs.log"
#define TRACE_LOG_LIMIT (4L * 1024 * 1024) /* a longer log starts over */
#define TRACE_TAIL_LINES 3

static const char *prog = "quorfs";

/* quorfs's own messages go to the standard error it was started with; once
   the cluster file was read, descriptor 2 itself belongs to the library's
   trace (see start_trace_capture). */
static FILE *err;
static int err_fd = STDERR_FILENO;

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

static int no_answer(int e);
static void await_bound(void);

static int fail_errno(const char *what, const char *path, int e) {
  if (no_answer(e)) await_bound(); /* its message is the bound's */
  fprintf(err, "%s: %s%s%s: %s\n", prog, what, path && *path ? " " : "", path ? path : "", error_text(e));
  return 1;
}

static int fail(const char *what, const char *path) { return fail_errno(what, path, errno); }

static const char usage_text[] =
    "usage: quorfs [-c CLUSTER] [-t SECONDS] COMMAND ARGS...\n"
    "\n"
    "commands:\n"
    "  ls [-l] PATH          list a directory (names sorted; -l: type and mode, owner, group, size, date)\n"
    "  stat PATH             show a file's or directory's attributes\n"
    "  mkdir [-p] PATH       make a directory (-p: with its parents, no error if it exists)\n"
    "  put [-f] LOCAL PATH   copy a local file in (-f: replace an existing PATH); the copy is written as\n"
    "                        PATH.quorfs-XXXXXX and renamed to PATH only once it is whole; missing\n"
    "                        directories above PATH are made (the C API's hdfsOpenFile makes them)\n"
    "  get PATH LOCAL        copy a file out; a new LOCAL, or a plain file with one link, is written as\n"
    "                        LOCAL.quorfs-XXXXXX and renamed over it once whole (its mode and owner kept);\n"
    "                        a device, FIFO, symbolic link or file with other links is written into, as cp does\n"
    "                        (interrupted, such a file is left partial, as cp leaves it); in a directory\n"
    "                        others can write, a link (of get or put) or FIFO is used only when it is yours\n"
    "                        or the directory owner's; a dangling link is refused\n"
    "  cat PATH              write a file to standard output\n"
    "  rm [-r] PATH          remove a file or an empty directory (-r: a whole tree)\n"
    "  mv SRC DST            rename\n"
    "  chmod MODE PATH       set the permission bits (octal MODE)\n"
    "  df                    the cluster's capacity and use\n"
    "\n"
    "options:\n"
    "  -c CLUSTER            a cluster of the cluster file other than the default\n"
    "  -t SECONDS            give up on a cluster that does not answer for SECONDS, 30 to 904 (default 30):\n"
    "                        a connect, and a put, get or cat from the last data that moved, ends SECONDS\n"
    "                        after (a remote temporary then goes if the cluster takes that within 2 s);\n"
    "                        each call of the library waits a third of SECONDS, so another server can still\n"
    "                        answer in time, and the other commands end when those calls do (set with\n"
    "                        hdfsSetRpcTimeout, so fs.quor.rpc.timeout does not apply)\n"
    "\n"
    "PATH is absolute (/a/b), relative to the working directory, or quorfs://CLUSTER/a/b.\n"
    "QUOR_HOME names the configuration directory (default /opt/quor): its cluster file\n"
    "conf/quor-clusters.conf lists the clusters, one per line, the first usable one being the\n"
    "default; a test cluster writes one into its --home. The library's trace of a run is added\n"
    "to conf/quorfs.log beside it when quorfs ends (kept nowhere when that cannot be written); a\n"
    "failed command shows this run's last lines. SIGINT (Ctrl-C) or SIGTERM during put or get removes the temporary\n"
    "copy, prints \"interrupted\" and ends quorfs (status 130, 143); while a put waits for a silent\n"
    "cluster to remove its copy, a second one ends quorfs at once and leaves the copy there.\n"
    "fs.quor.trace (DEBUG, INFO, ...) in the settings file hadoop/hadoop-0.20.2/conf/core-site.xml\n"
    "traces more; quorfs names a settings file the library would ignore, and values it would drop.\n";

static void usage(FILE *to) { fputs(usage_text, to); }

static int usage_error(const char *why) {
  fprintf(err, "%s: %s\n", prog, why);
  fprintf(err, "Try '%s --help'.\n", prog);
  return 2;
}

static void keep_trace(void);

/* Standard output is checked at the end: a write error is a message and exit
   1; a reader that went away ends us the way it would have without the
   library ignoring SIGPIPE. */
static void die_on_epipe(int e) {
  if (e == EPIPE) {
    keep_trace();
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
    _exit(141);
  }
}

static int finish_stdout(int rc) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    int e = errno;
    die_on_epipe(e);
    fprintf(err, "%s: write error on standard output: %s\n", prog, strerror(e ? e : EIO));
    return 1;
  }
  return rc;
}

/* ---- interruption -------------------------------------------------------------- */

/* SIGINT and SIGTERM are blocked in every thread from the first line of
   main, before the library starts a thread of its own (its threads inherit
   the mask), and one thread of ours takes them with sigwait: no library
   thread can end the process past the clean-up. What a signal has to undo: a
   local temporary goes at once; a remote one only through the main thread
   (the library call it is in must return first), which looks at
   interrupted() between library calls. A second signal ends quorfs at once.
   pending_mu guards every pending_* field and `caught` (and err_fd and the
   trace's descriptors while they are set); the main thread holds it while
   it makes, registers or renames a temporary, so a signal meets either the
   temporary registered or none. */
enum pending { NOTHING, LOCAL_TEMP, REMOTE_TEMP, IN_PLACE };
static pthread_mutex_t pending_mu = PTHREAD_MUTEX_INITIALIZER;
static enum pending pending_kind = NOTHING;
static int caught;
static char local_temp[4096];
static char waiting_message[4096 + 256]; /* REMOTE_TEMP: the first signal's words */
static char left_message[4096 + 256];    /* REMOTE_TEMP: a second signal's; IN_PLACE: the signal's */
static sigset_t stop_signals;            /* those of SIGINT and SIGTERM not ignored */

static void say(const char *text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(err_fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    text += w;
    n -= (size_t)w;
  }
}

/* Ends the process by `sig`, as if it had not been caught, after this run's
   trace was kept. */
static void die_by(int sig) {
  struct sigaction sa;
  sigset_t set;
  keep_trace();
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, NULL);
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, NULL);
  raise(sig);
  _exit(128 + sig);
}

static int interrupted(void) {
  int c;
  pthread_mutex_lock(&pending_mu);
  c = caught;
  pthread_mutex_unlock(&pending_mu);
  return c;
}

/* Sets what a signal has to undo. REQUIRES: pending_mu held. */
static void set_pending(enum pending kind) { pending_kind = kind; }

static void *signal_main(void *arg) {
  (void)arg;
  for (;;) {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) != 0) continue;
    pthread_mutex_lock(&pending_mu);
    if (pending_kind == REMOTE_TEMP && !caught) {
      caught = sig;
      say(waiting_message);
      pthread_mutex_unlock(&pending_mu);
      continue;
    }
    if (pending_kind == LOCAL_TEMP) unlink(local_temp);
    say(pending_kind == REMOTE_TEMP || pending_kind == IN_PLACE ? left_message : "quorfs: interrupted\n");
    die_by(sig); /* with pending_mu held: the main thread changes nothing more */
  }
  return NULL;
}

/* First thing in main: a signal the shell had us ignore (a background job)
   stays ignored; the others are held for signal_main. */
static void block_stop_signals(void) {
  static const int sigs[] = {SIGINT, SIGTERM};
  size_t k;
  sigemptyset(&stop_signals);
  for (k = 0; k < sizeof sigs / sizeof sigs[0]; ++k) {
    struct sigaction old;
    if (sigaction(sigs[k], NULL, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&stop_signals, sigs[k]);
  }
  pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);
}

/* Before the first library call (and any wait). Without the thread the
   signals stay blocked and quorfs runs to its end. */
static void start_signal_thread(void) {
  pthread_t t;
  pthread_attr_t attr;
  if (sigismember(&stop_signals, SIGINT) != 1 && sigismember(&stop_signals, SIGTERM) != 1) return;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&t, &attr, signal_main, NULL) != 0)
    fprintf(err, "%s: cannot start the signal thread: SIGINT and SIGTERM wait for the command's end\n", prog);
  pthread_attr_destroy(&attr);
}

/* ---- the library's trace ------------------------------------------------------- */

/* The library's trace of this run goes to a scratch file of its own (gone
   when quorfs is), so that a failed command shows only its own lines; when
   quorfs ends, however it ends, the run's lines are added whole to
   quorfs.log beside the cluster file, under a lock, so that runs at the same
   time never mix their lines there either. */
static char conf_path[4096];
static char trace_path[4096]; /* the kept log; empty: none could be used */
static int log_fd = -1;       /* conf/quorfs.log, appended to at the end */
static int trace_fd = -1;     /* this run's own lines: the library's descriptor 2 */
static off_t trace_start;     /* where the library's lines begin in trace_fd */
static int trace_kept; /* set once, atomically */

/* quorfs.log beside the cluster file, when it is a regular file of ours. */
static int open_trace_log(void) {
  const char *slash = strrchr(conf_path, '/');
  struct stat st;
  int fd = -1;
  if (slash && (size_t)snprintf(trace_path, sizeof trace_path, "%.*s/%s", (int)(slash - conf_path), conf_path,
                                TRACE_LOG_NAME) < sizeof trace_path) {
    fd = open(trace_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) trace_path[0] = '\0';
  return fd;
}

static int open_scratch(void) {
  const char *tmpdir = getenv("TMPDIR");
  char scratch[4096];
  int fd;
  if (!tmpdir || !*tmpdir) tmpdir = "/tmp";
  if ((size_t)snprintf(scratch, sizeof scratch, "%s/quorfs-trace-XXXXXX", tmpdir) >= sizeof scratch) return -1;
  fd = mkstemp(scratch);
  if (fd >= 0) {
    unlink(scratch);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
}

/* Adds this run's lines to quorfs.log, once, after those the library still
   holds in its buffer of stderr (`flush`; without it only async-signal-safe
   calls are made, for a crash's handler). */
static void keep_lines(int flush) {
  static char buf[65536];
  struct stat st;
  off_t off = 0;
  if (trace_fd < 0 || log_fd < 0) return;
  if (flush) fflush(stderr);
  if (__sync_lock_test_and_set(&trace_kept, 1)) return;
  if (flock(log_fd, LOCK_EX) != 0) return;
  if (fstat(log_fd, &st) == 0 && st.st_size > TRACE_LOG_LIMIT) (void)!ftruncate(log_fd, 0);
  for (;;) {
    ssize_t n = pread(trace_fd, buf, sizeof buf, off), w = 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    while (w < n) {
      ssize_t k = write(log_fd, buf + w, (size_t)(n - w));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      w += k;
    }
    if (w < n) break;
    off += n;
  }
  flock(log_fd, LOCK_UN);
}

static void keep_trace(void) { keep_lines(1); }

/* A crash in the library keeps its last words in quorfs.log as well. */
static void on_crash(int sig) {
  keep_lines(0);
  raise(sig); /* the handler was reset: the default action */
}

static void keep_trace_on_crash(void) {
  static const int sigs[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  size_t k;
  for (k = 0; k < sizeof sigs / sizeof sigs[0]; ++k) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_crash;
    sa.sa_flags = (int)(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&sa.sa_mask);
    sigaction(sigs[k], &sa, NULL);
  }
}

/* Keeps our standard error for quorfs's messages and hands descriptor 2 to
   the library's trace, after a line that names this run and its time-out
   (`timeout` seconds). Without a scratch file (none can be made)
   everything stays as it was. */
static void start_trace_capture(int argc, char **argv, int timeout) {
  char when[64];
  time_t now = time(NULL);
  struct tm tm;
  FILE *f;
  int saved, fd, k;
  saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return;
  fd = open_scratch();
  if (fd < 0 || !(f = fdopen(saved, "w"))) {
    if (fd >= 0) close(fd);
    close(saved);
    return;
  }
  setvbuf(f, NULL, _IONBF, 0);
  if (!localtime_r(&now, &tm) || strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm) == 0) when[0] = '\0';
  dprintf(fd, "== quorfs pid %ld %s (time-out %d s):", (long)getpid(), when, timeout);
  for (k = 0; k < argc; ++k) dprintf(fd, " %s", argv[k]);
  dprintf(fd, "\n");
  fflush(stderr);
  if (dup2(fd, STDERR_FILENO) < 0) {
    fclose(f);
    close(fd);
    return;
  }
  pthread_mutex_lock(&pending_mu); /* the signal thread writes to err_fd and keeps the trace */
  err = f;
  err_fd = saved;
  trace_fd = fd;
  trace_start = lseek(fd, 0, SEEK_END);
  log_fd = open_trace_log();
  pthread_mutex_unlock(&pending_mu);
  keep_trace_on_crash();
  atexit(keep_trace);
}

/* After a failure: the last few lines the library traced in this run. */
static void show_trace_tail(void) {
  char buf[16384], *lines[TRACE_TAIL_LINES], *p;
  off_t end, from;
  ssize_t n;
  int count = 0, i;
  if (trace_fd < 0) return;
  fflush(stderr);
  end = lseek(trace_fd, 0, SEEK_END);
  if (end <= trace_start) return;
  from = end - trace_start > (off_t)sizeof buf - 1 ? end - ((off_t)sizeof buf - 1) : trace_start;
  n = pread(trace_fd, buf, (size_t)(end - from), from);
  if (n <= 0) return;
  buf[n] = '\0';
  /* Newest first, skipping empty lines and a cut first line. */
  p = buf + n;
  while (count < TRACE_TAIL_LINES && p > buf) {
    char *e = p, *s;
    while (e > buf && e[-1] == '\n') *--e = '\0';
    if (e == buf) break;
    s = e;
    while (s > buf && s[-1] != '\n') --s;
    if (s == buf && from > trace_start) break;
    lines[count++] = s;
    p = s;
  }
  if (count == 0) return;
  fprintf(err, "%s: the library's last trace lines (%s):\n", prog,
          trace_path[0] ? trace_path : "the whole trace was not kept");
  for (i = count - 1; i >= 0; --i) fprintf(err, "  %.400s\n", lines[i]);
}
/* ---- the cluster file ---------------------------------------------------------- */

/* One host spec: up to 5 items [name,]address[:port] separated by ';'; the
   last port given is the whole spec's. */
struct host_spec {
  char names[MAX_ITEMS][NAME_MAX_LEN]; /* an item's display name, or "" */
  char hosts[MAX_ITEMS][NAME_MAX_LEN];
  int nitems;
  int port;
};

struct cluster {
  char name[NAME_MAX_LEN];
  struct host_spec specs[MAX_SPECS];
  int nspecs;
  int lineno; /* its line of the cluster file */
};

static struct cluster clusters[MAX_CLUSTERS];
static int nclusters;

/* The library keeps each cluster's options for the life of the process, from
   every line read (a refused line too), and no option may change once set. */
enum option_type { OPT_BOOL, OPT_PORT, OPT_TEXT };
static const struct {
  const char *name;
  enum option_type type;
} option_keys[] = {{"secure", OPT_BOOL},
                   {"cldbHttpsPort", OPT_PORT},
                   {"kerberosEnable", OPT_BOOL},
                   {"disableReplayDetection", OPT_BOOL},
                   {"cldbPrincipal", OPT_TEXT}};
#define NUM_OPTION_KEYS (sizeof option_keys / sizeof option_keys[0])

struct option_rec {
  char *cluster;
  size_t key;
  char *value;
};
static struct option_rec option_recs[MAX_CLUSTERS * NUM_OPTION_KEYS];
static size_t noption_recs;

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

/* An option word key=value of `cluster`, judged as the library judges it:
   0 when taken (and kept; *added tells whether the cluster had no value for
   it yet), else -1 with the reason in `why`. */
static int take_option(const char *cluster, const char *word, char *why, size_t n, int *added) {
  const char *eq = strchr(word, '='), *value = eq + 1;
  size_t k, r;
  for (k = 0; k < NUM_OPTION_KEYS; ++k)
    if (strlen(option_keys[k].name) == (size_t)(eq - word) && strncasecmp(option_keys[k].name, word, (size_t)(eq - word)) == 0)
      break;
  if (k == NUM_OPTION_KEYS) {
    snprintf(why, n, "no such option");
    return -1;
  }
  for (r = 0; r < noption_recs; ++r) {
    if (option_recs[r].key != k || strcmp(option_recs[r].cluster, cluster) != 0) continue;
    *added = 0;
    if (strcasecmp(option_recs[r].value, value) == 0) return 0;
    snprintf(why, n, "%s is already %s for this cluster", option_keys[k].name, option_recs[r].value);
    return -1;
  }
  if (option_keys[k].type == OPT_BOOL && strcasecmp(value, "true") != 0 && strcasecmp(value, "false") != 0) {
    snprintf(why, n, "true or false");
    return -1;
  }
  if (option_keys[k].type == OPT_PORT) {
    char *end = NULL;
    long v;
    errno = 0;
    v = strtol(value, &end, 10);
    if (end == value || errno == ERANGE || v < 0 || v > 65535) {
      snprintf(why, n, "a port number");
      return -1;
    }
  }
  *added = 1;
  if (noption_recs < sizeof option_recs / sizeof option_recs[0]) {
    struct option_rec *o = &option_recs[noption_recs];
    o->cluster = strdup(cluster);
    o->value = strdup(value);
    o->key = k;
    if (o->cluster && o->value) ++noption_recs;
  }
  return 0;
}

/* Adds " word" to the text in `buf`, cut with "..." when it does not fit. */
static void append_word(char *buf, size_t n, const char *word) {
  size_t len = strlen(buf);
  if (len + 4 >= n || (len > 3 && strcmp(buf + len - 3, "...") == 0)) return;
  if ((size_t)snprintf(buf + len, n - len, "%s%s", len ? " " : "", word) >= n - len) strcpy(buf + n - 4, "...");
}

/* One host spec word into `h`. 0, or 1 after a message. */
static int parse_spec(char *word, struct host_spec *h, int lineno, const char *cluster) {
  char *save = NULL, *item;
  memset(h, 0, sizeof *h);
  h->port = DEFAULT_PORT;
  for (item = strtok_r(word, ";", &save); item && h->nitems < MAX_ITEMS; item = strtok_r(NULL, ";", &save)) {
    char *comma = strchr(item, ','), *addr = item, *colon;
    const char *name = "";
    if (comma) {
      *comma = '\0';
      name = item;
      addr = comma + 1;
    }
    colon = strchr(addr, ':');
    if (colon) {
      *colon = '\0';
      if (parse_port(colon + 1, &h->port) != 0) {
        fprintf(err, "%s: %s:%d: cluster %s: bad port in %s:%s\n", prog, conf_path, lineno, cluster, addr, colon + 1);
        return 1;
      }
    }
    if (!*addr || strlen(addr) >= NAME_MAX_LEN || strlen(name) >= NAME_MAX_LEN) {
      fprintf(err, "%s: %s:%d: cluster %s: bad host\n", prog, conf_path, lineno, cluster);
      return 1;
    }
    if (!resolvable(addr)) {
      fprintf(err, "%s: %s:%d: cluster %s: cannot resolve the host %s\n", prog, conf_path, lineno, cluster, addr);
      return 1;
    }
    strcpy(h->names[h->nitems], name);
    strcpy(h->hosts[h->nitems], addr);
    h->nitems++;
  }
  return 0;
}

/* Reads the cluster file the way the library does (space-separated: a name,
   options with '=', host specs of which the first 12 count), checking what
   the library would skip silently. A line with a refused option is dropped
   by the library, so it is reported and dropped here too. 0, or 1 after a
   message. */
static int read_cluster_file(void) {
  const char *home = getenv("QUOR_HOME");
  char line[4096], added[1024], ignored[1024];
  const struct cluster *prev;
  int lineno = 0, nignored, k;
  FILE *fp;
  if (!home || !*home) home = "/opt/quor";
  snprintf(conf_path, sizeof conf_path, "%s%sconf/quor-clusters.conf", home,
           home[strlen(home) - 1] == '/' ? "" : "/");
  fp = fopen(conf_path, "r");
  if (!fp) {
    int e = errno;
    if (e == ENOENT) {
      fprintf(err,
              "%s: no cluster configuration: %s not found.\n"
              "Set QUOR_HOME to the directory holding conf/quor-clusters.conf (QUOR_HOME is %s%s);\n"
              "for a local test cluster, the --home of quor-testcluster.\n",
              prog, conf_path, getenv("QUOR_HOME") && *getenv("QUOR_HOME") ? "" : "not set, default ",
              home);
    } else {
      fprintf(err, "%s: cannot read the cluster file %s: %s\n", prog, conf_path, strerror(e));
    }
    return 1;
  }
  while (fgets(line, sizeof line, fp)) {
    char *p = line, *save = NULL, *tok;
    size_t len = strlen(line);
    struct cluster *c;
    int dropped = 0;
    ++lineno;
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    else if (!feof(fp)) {
      fprintf(err, "%s: %s:%d: line too long\n", prog, conf_path, lineno);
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
      fprintf(err, "%s: %s:%d: bad cluster name\n", prog, conf_path, lineno);
      fclose(fp);
      return 1;
    }
    strcpy(c->name, tok);
    added[0] = ignored[0] = '\0';
    nignored = 0;
    while (!dropped && (tok = strtok_r(NULL, " ", &save)) != NULL) {
      if (strchr(tok, '=')) {
        char why[NAME_MAX_LEN + 64];
        int add = 0;
        if (take_option(c->name, tok, why, sizeof why, &add) != 0) {
          fprintf(err, "%s: %s:%d: cluster %s: the option %s is refused (%s): the line is dropped\n", prog,
                  conf_path, lineno, c->name, tok, why);
          dropped = 1;
        } else if (add) {
          append_word(added, sizeof added, tok);
        }
        continue;
      }
      if (c->nspecs == MAX_SPECS) {
        append_word(ignored, sizeof ignored, tok);
        ++nignored;
        continue;
      }
      if (parse_spec(tok, &c->specs[c->nspecs], lineno, c->name) != 0) {
        fclose(fp);
        return 1;
      }
      if (c->specs[c->nspecs].nitems > 0) c->nspecs++;
    }
    if (dropped) continue;
    if (c->nspecs == 0) {
      fprintf(err, "%s: %s:%d: cluster %s names no cluster-directory host (host[:port])\n", prog, conf_path,
              lineno, c->name);
      fclose(fp);
      return 1;
    }
    if (nignored > 0)
      fprintf(err, "%s: %s:%d: cluster %s: only the first %d host specs are used; ignored: %s\n", prog, conf_path,
              lineno, c->name, MAX_SPECS, ignored);
    for (prev = NULL, k = 0; k < nclusters && !prev; ++k)
      if (strcasecmp(clusters[k].name, c->name) == 0) prev = &clusters[k];
    if (prev) {
      /* The library keeps the first line's hosts and this line's options. */
      fprintf(err, "%s: %s:%d: cluster %s is already defined on line %d: the hosts of this line are ignored", prog,
              conf_path, lineno, c->name, prev->lineno);
      if (added[0] && strcmp(prev->name, c->name) == 0)
        fprintf(err, ", but its options %s apply to that cluster", added);
      else if (added[0])
        fprintf(err, "; its options %s are kept for the name %s only, not for %s", added, c->name, prev->name);
      fprintf(err, "\n");
      continue;
    }
    c->lineno = lineno;
    ++nclusters;
  }
  fclose(fp);
  if (nclusters == 0) {
    fprintf(err, "%s: %s lists no usable cluster\n", prog, conf_path);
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

/* A URI authority "host[:port]" that names one of a cluster's directory
   addresses (by host or display name). */
static const struct cluster *find_cluster_by_host(const char *auth) {
  char host[NAME_MAX_LEN];
  const char *colon = strrchr(auth, ':');
  int port = DEFAULT_PORT, i, j, k;
  size_t n = colon ? (size_t)(colon - auth) : strlen(auth);
  if (n == 0 || n >= sizeof host) return NULL;
  memcpy(host, auth, n);
  host[n] = '\0';
  if (colon && parse_port(colon + 1, &port) != 0) return NULL;
  for (i = 0; i < nclusters; ++i)
    for (j = 0; j < clusters[i].nspecs; ++j) {
      const struct host_spec *h = &clusters[i].specs[j];
      if (h->port != port) continue;
      for (k = 0; k < h->nitems; ++k)
        if (strcasecmp(h->hosts[k], host) == 0 || (h->names[k][0] && strcasecmp(h->names[k], host) == 0))
          return &clusters[i];
    }
  return NULL;
}

static int no_such_cluster(const char *name) {
  int i;
  fprintf(err, "%s: no cluster %s in the cluster file %s (it lists:", prog, name, conf_path);
  for (i = 0; i < nclusters; ++i) fprintf(err, " %s", clusters[i].name);
  fprintf(err, ")\n");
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
      fprintf(err, "%s: %s names cluster %s, but the command works on cluster %s\n", prog, name, c->name,
              chosen->name);
      return 1;
    }
    chosen = c;
    return 0;
  }
  *path = *arg ? arg : "/";
  return 0;
}

/* ---- the settings file ----------------------------------------------------------- */

/* The library reads $QUOR_HOME/hadoop/hadoop-0.20.2/conf/core-site.xml and
   says nothing when it is not XML (all of it is ignored) or when it drops a
   value it does not take. quorfs reads it first, as the library's XML reader
   does, and names both. */
#define SETTINGS_LIMIT (4L * 1024 * 1024)

struct xml {
  const char *p, *end;
  int line;
  const char *why; /* the first fault, NULL while well-formed */
  int whyLine;
  const char *path;
  /* The property being read (a child of the root element): the text of
     the first child of its first `name` and `value` elements. */
  int propLine, seenName, seenValue, role, awaiting, hasKey, hasValue;
  char key[256], value[1024];
};
enum { ROLE_NONE, ROLE_NAME, ROLE_VALUE };

static int xml_fault(struct xml *x, const char *why) {
  if (!x->why) {
    x->why = why;
    x->whyLine = x->line;
  }
  return -1;
}

static void xml_adv(struct xml *x, size_t n) {
  for (; n > 0 && x->p < x->end; --n, ++x->p)
    if (*x->p == '\n') ++x->line;
}

static int xml_at(const struct xml *x, const char *s) {
  size_t n = strlen(s);
  return (size_t)(x->end - x->p) >= n && memcmp(x->p, s, n) == 0;
}

static void xml_ws(struct xml *x) {
  while (x->p < x->end && (*x->p == ' ' || *x->p == '\t' || *x->p == '\n' || *x->p == '\r')) xml_adv(x, 1);
}

/* Past the next `s`; -1 at the end of the text. */
static int xml_past(struct xml *x, const char *s) {
  while (x->p < x->end && !xml_at(x, s)) xml_adv(x, 1);
  if (x->p >= x->end) return -1;
  xml_adv(x, strlen(s));
  return 0;
}

static int xml_name_start(int c) { return isalpha(c) || c == '_' || (c & 0x80); }
static int xml_name_char(int c) { return isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':' || (c & 0x80); }

/* A name into `out` (cut to fit); its length, 0 when none starts here. */
static size_t xml_name(struct xml *x, char *out, size_t n) {
  size_t len = 0;
  out[0] = '\0';
  if (x->p >= x->end || !xml_name_start((unsigned char)*x->p)) return 0;
  while (x->p < x->end && xml_name_char((unsigned char)*x->p)) {
    if (len + 1 < n) out[len] = *x->p;
    ++len;
    xml_adv(x, 1);
  }
  out[len < n ? len : n - 1] = '\0';
  return len;
}

/* Text as the reader keeps it: blanks at the ends dropped, runs of them
   made one, the five named entities decoded. */
static void xml_text(const char *s, size_t len, char *out, size_t n) {
  static const struct {
    const char *ent;
    char c;
  } ents[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  size_t i = 0, o = 0, k;
  int blank = 0;
  while (i < len && isspace((unsigned char)s[i])) ++i;
  while (i < len && o + 1 < n) {
    if (isspace((unsigned char)s[i])) {
      blank = 1;
      ++i;
      continue;
    }
    if (blank && o + 1 < n) out[o++] = ' ';
    blank = 0;
    for (k = 0; k < sizeof ents / sizeof ents[0]; ++k)
      if (len - i >= strlen(ents[k].ent) && memcmp(s + i, ents[k].ent, strlen(ents[k].ent)) == 0) break;
    if (k < sizeof ents / sizeof ents[0]) {
      out[o++] = ents[k].c;
      i += strlen(ents[k].ent);
    } else {
      out[o++] = s[i++];
    }
  }
  out[o] = '\0';
}

static void check_setting(const struct xml *x);

/* The first child node of a property's name or value element. */
static void xml_child(struct xml *x, int depth, const char *text, size_t len) {
  if (depth != 4 || !x->awaiting) return;
  x->awaiting = 0;
  if (x->role == ROLE_NAME) {
    xml_text(text, len, x->key, sizeof x->key);
    x->hasKey = 1;
  } else if (x->role == ROLE_VALUE) {
    xml_text(text, len, x->value, sizeof x->value);
    x->hasValue = x->value[0] != '\0';
  }
}

static int xml_node(struct xml *x, int depth);

/* After an attribute's name: "= value", quoted or not. */
static int xml_attr_value(struct xml *x) {
  xml_ws(x);
  if (x->p >= x->end || *x->p != '=') return xml_fault(x, "an attribute without a value");
  xml_adv(x, 1);
  xml_ws(x);
  if (x->p < x->end && (*x->p == '"' || *x->p == '\'')) {
    char q[2] = {*x->p, '\0'};
    xml_adv(x, 1);
    if (xml_past(x, q) != 0) return xml_fault(x, "an attribute value that does not end");
  } else {
    while (x->p < x->end && !isspace((unsigned char)*x->p) && *x->p != '/' && *x->p != '>') {
      if (*x->p == '"' || *x->p == '\'') return xml_fault(x, "a bad attribute value");
      xml_adv(x, 1);
    }
  }
  return 0;
}

/* At "<?xml": its version, encoding and standalone attributes are read as
   attributes, anything else is passed over, up to the '>'. */
static int xml_declaration(struct xml *x) {
  static const char *const names[] = {"version", "encoding", "standalone"};
  char attr[64];
  size_t k;
  xml_adv(x, 5);
  for (;;) {
    xml_ws(x);
    if (x->p >= x->end) return 0;
    if (*x->p == '>') {
      xml_adv(x, 1);
      return 0;
    }
    for (k = 0; k < sizeof names / sizeof names[0]; ++k)
      if ((size_t)(x->end - x->p) >= strlen(names[k]) && strncasecmp(x->p, names[k], strlen(names[k])) == 0) break;
    if (k < sizeof names / sizeof names[0]) {
      xml_name(x, attr, sizeof attr);
      if (xml_attr_value(x) != 0) return -1;
    } else {
      while (x->p < x->end && *x->p != '>' && !isspace((unsigned char)*x->p)) xml_adv(x, 1);
    }
  }
}

/* At the '<' of an element of `depth` (the root is 1). */
static int xml_element(struct xml *x, int depth) {
  char name[128], attrs[16][64], attr[64];
  int nattrs = 0, k, line = x->line;
  xml_adv(x, 1);
  xml_name(x, name, sizeof name);
  xml_child(x, depth, name, strlen(name));
  if (depth == 2) {
    x->propLine = line;
    x->seenName = x->seenValue = x->hasKey = x->hasValue = 0;
  } else if (depth == 3) {
    x->role = ROLE_NONE;
    if (strcmp(name, "name") == 0 && !x->seenName) x->role = ROLE_NAME, x->seenName = 1;
    if (strcmp(name, "value") == 0 && !x->seenValue) x->role = ROLE_VALUE, x->seenValue = 1;
    x->awaiting = x->role != ROLE_NONE;
  }
  for (;;) {
    xml_ws(x);
    if (x->p >= x->end) return xml_fault(x, "a tag that does not end");
    if (*x->p == '/') {
      xml_adv(x, 1);
      if (x->p >= x->end || *x->p != '>') return xml_fault(x, "'/' not followed by '>' in a tag");
      xml_adv(x, 1);
      goto done;
    }
    if (*x->p == '>') {
      xml_adv(x, 1);
      break;
    }
    if (xml_name(x, attr, sizeof attr) == 0) return xml_fault(x, "a bad attribute");
    for (k = 0; k < nattrs; ++k)
      if (strcmp(attrs[k], attr) == 0) return xml_fault(x, "an attribute given twice");
    if (nattrs < 16) strcpy(attrs[nattrs++], attr);
    if (xml_attr_value(x) != 0) return -1;
  }
  for (;;) {
    const char *from;
    xml_ws(x);
    from = x->p;
    while (x->p < x->end && *x->p != '<') xml_adv(x, 1);
    if (x->p > from) xml_child(x, depth + 1, from, (size_t)(x->p - from));
    if (x->p >= x->end) {
      static char why[192];
      snprintf(why, sizeof why, "the element <%s> of line %d is not closed", name, line);
      return xml_fault(x, why);
    }
    if (xml_at(x, "</")) break;
    if (xml_node(x, depth + 1) != 0) return -1;
  }
  {
    char endName[128];
    xml_adv(x, 2);
    xml_name(x, endName, sizeof endName);
    xml_ws(x);
    if (strcmp(endName, name) != 0 || x->p >= x->end || *x->p != '>') {
      static char why[320];
      snprintf(why, sizeof why, "</%s> where the element <%s> of line %d ends", endName, name, line);
      return xml_fault(x, why);
    }
    xml_adv(x, 1);
  }
done:
  if (depth == 3) x->role = ROLE_NONE;
  if (depth == 2 && x->hasKey && x->key[0]) check_setting(x);
  return 0;
}

/* At a '<' of `depth`: a declaration, comment, CDATA section, other
   markup, or an element. */
static int xml_node(struct xml *x, int depth) {
  if (xml_at(x, "<!--")) {
    const char *from = x->p + 4;
    xml_adv(x, 4);
    if (xml_past(x, "-->") == 0) xml_child(x, depth, from, (size_t)(x->p - 3 - from));
    return 0; /* one that does not end takes the rest: an element around it is not closed */
  }
  if (xml_at(x, "<![CDATA[")) {
    const char *from = x->p + 9;
    xml_adv(x, 9);
    if (xml_past(x, "]]>") == 0) xml_child(x, depth, from, (size_t)(x->p - 3 - from));
    return 0;
  }
  if ((size_t)(x->end - x->p) >= 5 && strncasecmp(x->p, "<?xml", 5) == 0) return xml_declaration(x);
  if (x->p + 1 < x->end && xml_name_start((unsigned char)x->p[1])) return xml_element(x, depth);
  xml_past(x, ">");
  return 0;
}

/* 0 when `text` is well-formed as the library's reader takes it (x->why
   names the fault otherwise); each property is checked on the way. */
static int xml_document(struct xml *x) {
  int any = 0, elements = 0;
  if (xml_at(x, "\xef\xbb\xbf")) xml_adv(x, 3);
  for (;;) {
    xml_ws(x);
    if (x->p >= x->end || *x->p != '<') break; /* text after the nodes ends the reading */
    if (x->p + 1 < x->end && xml_name_start((unsigned char)x->p[1])) ++elements;
    if (xml_node(x, 1) != 0) return -1;
    any = 1;
  }
  if (!any) return xml_fault(x, "no element in it");
  if (!elements) return xml_fault(x, "no root element");
  return 0;
}

static int setting_number(const char *v, long long *n) {
  *n = v ? strtoll(v, NULL, 10) : 0;
  return v != NULL;
}

/* A setting of the library's table whose value it would not take. */
static void check_setting(const struct xml *x) {
  static const char *const positive[] = {"fs.quor.threads", "fs.quor.shmpool.size", "fs.quor.block.size",
                                         "dfs.block.size", "fs.quor.slowops.threshold"};
  static const char *const boolean[] = {"fs.quor.disable.namecache", "fs.quor.aggregate.writes",
                                        "fs.quor.io.remoteonly", "fs.quor.readbuffering"};
  static const char *const levels[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "DEFAULT"};
  const char *key = x->key, *value = x->hasValue ? x->value : NULL, *why = NULL;
  long long n;
  size_t k;
  if (strcasecmp(key, "fs.quor.rpc.timeout") == 0) {
    setting_number(value, &n);
    if (n < MIN_TIMEOUT || n > MAX_TIMEOUT) why = "the library takes 30 to 904 seconds; quorfs's own time-out is -t";
  } else if (strcasecmp(key, "dfs.umaskmode") == 0 || strcasecmp(key, "dfs.umask") == 0) {
    const char *v = value;
    while (v && (*v == ' ' || *v == '\t')) ++v;
    if (!v || strtoll(v, NULL, *v == '0' ? 8 : 10) <= 0) why = "a mask above 0, such as 022";
  } else if (strcasecmp(key, "fs.quor.trace") == 0) {
    for (k = 0; value && k < sizeof levels / sizeof levels[0]; ++k)
      if (strcasecmp(value, levels[k]) == 0) break;
    if (!value || k == sizeof levels / sizeof levels[0]) why = "a level: FATAL, ERROR, WARN, INFO or DEBUG";
  } else {
    for (k = 0; k < sizeof positive / sizeof positive[0]; ++k)
      if (strcasecmp(key, positive[k]) == 0 && (k > 0 || value) && (!setting_number(value, &n) || n <= 0))
        why = "a number above 0";
    for (k = 0; k < sizeof boolean / sizeof boolean[0]; ++k)
      if (strcasecmp(key, boolean[k]) == 0 && (!value || (strcasecmp(value, "true") != 0 && strcasecmp(value, "false") != 0)))
        why = "true or false";
  }
  if (why)
    fprintf(err, "%s: %s:%d: the setting %s %s%s%s is refused (%s): the library goes on without it\n", prog, x->path,
            x->propLine, key, value ? "'" : "(no value)", value ? value : "", value ? "'" : "", why);
}

/* Names a settings file the library would ignore, and the values in it
   that it would drop. Never fails: the library goes on without them. */
static void check_settings_file(void) {
  const char *home = getenv("QUOR_HOME");
  char path[4096];
  struct xml x;
  struct stat st;
  char *text;
  ssize_t n;
  int fd;
  if (!home || !*home) home = "/opt/quor";
  if ((size_t)snprintf(path, sizeof path, "%s%shadoop/hadoop-0.20.2/conf/core-site.xml", home,
                       home[strlen(home) - 1] == '/' ? "" : "/") >= sizeof path)
    return;
  fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      fprintf(err, "%s: cannot read the settings file %s: %s: the library goes on without it\n", prog, path,
              strerror(errno));
    return;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > SETTINGS_LIMIT ||
      !(text = malloc((size_t)st.st_size + 1))) {
    close(fd);
    return;
  }
  n = read(fd, text, (size_t)st.st_size);
  close(fd);
  if (n >= 0) {
    memset(&x, 0, sizeof x);
    x.p = text;
    x.end = text + n;
    x.line = 1;
    x.path = path;
    if (xml_document(&x) != 0)
      fprintf(err, "%s: %s:%d: not well-formed XML (%s): the library ignores the whole settings file\n", prog, path,
              x.whyLine, x.why);
  }
  free(text);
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
  if (p->total < PROGRESS_MIN || !isatty(err_fd)) return;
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
  fprintf(err, "\r[");
  for (i = 0; i < width; ++i) fputc(i < filled ? '#' : ' ', err);
  fprintf(err, "] %3d%% %s / %s  %s/s  %s   ", (int)(done * 100 / (p->total ? p->total : 1)), d, tot, r, left);
  if (done >= p->total) fputc('\n', err);
  p->shown = 1;
}

static void progress_end(struct progress *p) {
  if (p->shown) fputc('\n', err);
}

/* ---- the wait bound (-t) ---------------------------------------------------------- */

/* quorfs gives up on a cluster that does not answer `wait_seconds` after the
   start of the connect and then after the last progress of a copy, whatever
   the library's own tries and back-offs would still wait (it gives each call
   a third of the time, and a fill or a retry may add calls). A watchdog
   thread, which takes no signal, ends the command then: the message, the
   local temporary removed, the remote one removed when the cluster still
   answers that within a moment (else named), the trace's last lines, exit 1.
   A library call that fails for silence meanwhile is not the end: a connect
   or a read is made again, any other failure waits for the bound. */
#define WAIT_CLEANUP_SECONDS 2
static int wait_seconds = DEFAULT_TIMEOUT;
static hdfsFS wait_fs; /* the connected cluster, for the clean-up */
static pthread_mutex_t wait_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wait_cv;
static int wait_started, wait_armed, wait_removed; /* under wait_mu, as are the three below */
static double wait_deadline;                       /* now_seconds() */
static char wait_what[4200];                       /* "get PATH", "cannot connect to ..." */
static char wait_temp[4200];                       /* the put's remote temporary */

static struct timespec wait_when(double t) {
  struct timespec ts;
  ts.tv_sec = (time_t)t;
  ts.tv_nsec = (long)((t - (double)ts.tv_sec) * 1e9);
  return ts;
}

static void *wait_remove_temp(void *unused) {
  int ok = hdfsDelete(wait_fs, wait_temp, 0) == 0;
  (void)unused;
  pthread_mutex_lock(&wait_mu);
  wait_removed = ok ? 1 : -1;
  pthread_cond_broadcast(&wait_cv);
  pthread_mutex_unlock(&wait_mu);
  return NULL;
}

/* `left` without its "interrupted; ": what the watchdog leaves behind. */
static void say_left(const char *left) {
  const char *rest = strstr(left, "interrupted; ");
  if (rest) fprintf(err, "%s: %s", prog, rest + strlen("interrupted; "));
}

static void *wait_watch(void *unused) {
  struct timespec ts;
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&wait_mu);
    while (!(wait_armed && now_seconds() >= wait_deadline)) {
      if (!wait_armed) {
        pthread_cond_wait(&wait_cv, &wait_mu);
        continue;
      }
      ts = wait_when(wait_deadline);
      pthread_cond_timedwait(&wait_cv, &wait_mu, &ts);
    }
    pthread_mutex_unlock(&wait_mu);
    /* pending_mu first (the lock order of the main thread), held to the end
       as the signal thread holds it: the main thread changes nothing more. */
    pthread_mutex_lock(&pending_mu);
    pthread_mutex_lock(&wait_mu);
    if (wait_armed && now_seconds() >= wait_deadline) break;
    pthread_mutex_unlock(&wait_mu); /* progress, or the end, came meanwhile */
    pthread_mutex_unlock(&pending_mu);
  }
  fprintf(err, "%s: %s: the cluster did not answer in %d s\n", prog, wait_what, wait_seconds);
  if (pending_kind == LOCAL_TEMP) unlink(local_temp);
  if (pending_kind == IN_PLACE) say_left(left_message);
  if (pending_kind == REMOTE_TEMP && wait_temp[0] && wait_fs) {
    pthread_t t;
    double until = now_seconds() + WAIT_CLEANUP_SECONDS;
    if (pthread_create(&t, NULL, wait_remove_temp, NULL) == 0) {
      pthread_detach(t);
      ts = wait_when(until);
      while (wait_removed == 0 && pthread_cond_timedwait(&wait_cv, &wait_mu, &ts) == 0) {
      }
    }
    if (wait_removed != 1) fprintf(err, "%s: the partial copy %s is left on the cluster\n", prog, wait_temp);
  }
  show_trace_tail();
  if (caught) die_by(caught); /* an interrupted put that waited for its clean-up */
  keep_trace();
  _exit(1);
  return NULL;
}

/* Arms the bound from now for `what` (the start of its message). */
static void wait_bound(const char *what) {
  pthread_mutex_lock(&wait_mu);
  if (!wait_started) {
    pthread_condattr_t ca;
    pthread_t t;
    sigset_t all, old;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&wait_cv, &ca);
    pthread_condattr_destroy(&ca);
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    wait_started = pthread_create(&t, NULL, wait_watch, NULL) == 0;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (wait_started) pthread_detach(t);
  }
  snprintf(wait_what, sizeof wait_what, "%s", what);
  wait_temp[0] = '\0';
  wait_deadline = now_seconds() + wait_seconds;
  wait_armed = 1;
  pthread_cond_broadcast(&wait_cv);
  pthread_mutex_unlock(&wait_mu);
}

/* The cluster answered: the bound runs from now. */
static void wait_progress(void) {
  pthread_mutex_lock(&wait_mu);
  wait_deadline = now_seconds() + wait_seconds;
  pthread_mutex_unlock(&wait_mu);
}

static void wait_unbound(void) {
  pthread_mutex_lock(&wait_mu);
  wait_armed = 0;
  pthread_mutex_unlock(&wait_mu);
}

static void wait_note_temp(const char *remote) {
  pthread_mutex_lock(&wait_mu);
  snprintf(wait_temp, sizeof wait_temp, "%s", remote);
  pthread_mutex_unlock(&wait_mu);
}

/* An error of a cluster that did not answer, whose servers could not be
   reached, or that asked to try again (the library's soft tries ran out)
   while the bound runs: the bound, not this error, ends the wait. */
static int no_answer(int e) {
  int armed;
  pthread_mutex_lock(&wait_mu);
  armed = wait_started && wait_armed;
  pthread_mutex_unlock(&wait_mu);
  return armed && (e == ETIMEDOUT || e == EHOSTUNREACH || e == EAGAIN);
}

/* Until the bound ends the command, or a signal asks the caller to. Not
   with pending_mu held (the watchdog needs it): then at once. */
static void await_bound(void) {
  if (pthread_mutex_trylock(&pending_mu) != 0) return;
  pthread_mutex_unlock(&pending_mu);
  while (!interrupted()) sleep(1);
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

/* Six letters or digits, from /dev/urandom when it can be read. */
static void random_suffix(char out[7]) {
  static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6];
  size_t got = 0, i;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, r, sizeof r);
    got = n > 0 ? (size_t)n : 0;
    close(fd);
  }
  if (got < sizeof r) {
    struct timespec ts;
    unsigned long v;
    clock_gettime(CLOCK_REALTIME, &ts);
    v = (unsigned long)ts.tv_nsec ^ ((unsigned long)getpid() << 16) ^ (unsigned long)ts.tv_sec;
    for (i = got; i < sizeof r; ++i) r[i] = (unsigned char)(v >> (i * 5));
  }
  for (i = 0; i < sizeof r; ++i) out[i] = set[r[i] % (sizeof set - 1)];
  out[6] = '\0';
}

/* A remote name beside PATH that is not taken: PATH.quorfs-XXXXXX (a new
   string), or NULL with errno. */
static char *remote_temp_name(hdfsFS fs, const char *path) {
  size_t n = strlen(path) + 16;
  char *t = malloc(n), sfx[7];
  int tries;
  if (!t) {
    errno = ENOMEM;
    return NULL;
  }
  for (tries = 0; tries < 10; ++tries) {
    random_suffix(sfx);
    snprintf(t, n, "%s.quorfs-%s", path, sfx);
    if (hdfsExists(fs, t) != 0) return t;
  }
  free(t);
  errno = EEXIST;
  return NULL;
}

/* After SIGINT or SIGTERM during a put: the remote temporary goes, then we
   end by that signal. */
static void interrupted_put(hdfsFS fs, const char *tmp) {
  int sig = interrupted();
  if (hdfsDelete(fs, tmp, 0) != 0) {
    int e = errno;
    fprintf(err, "%s: interrupted; the partial copy %s could not be removed: %s\n", prog, tmp, error_text(e));
  } else {
    fprintf(err, "%s: interrupted\n", prog);
  }
  die_by(sig);
}

/* ---- LOCAL of a get or put ------------------------------------------------------- */

/* What a get writes or a put reads, found without following LOCAL blindly. */
struct local_target {
  enum { TO_NEW, TO_REPLACE, TO_INTO } how;
  int dirfd;          /* TO_REPLACE, TO_INTO: the directory of `name` (the caller closes it) */
  char name[4096];    /* TO_REPLACE, TO_INTO: the entry used, in dirfd */
  int objfd;          /* TO_INTO through a link of /proc: an O_PATH descriptor of the object, else -1 */
  struct stat st;     /* TO_REPLACE, TO_INTO: what is written */
};

static const char *user_name(uid_t uid, char *buf, size_t n) {
  struct passwd *pw = getpwuid(uid);
  if (pw && pw->pw_name) snprintf(buf, n, "%s", pw->pw_name);
  else snprintf(buf, n, "%lu", (unsigned long)uid);
  return buf;
}

/* "a/b/c" -> "a/b" and "c"; "c" -> "." and "c"; "/c" -> "/" and "c". 0, or
   -1 when a part does not fit. */
static int split_path(const char *path, char *dir, size_t dn, char *base, size_t bn) {
  const char *slash = strrchr(path, '/');
  size_t n = slash ? (size_t)(slash - path) : 0;
  if (!slash) return snprintf(dir, dn, ".") >= (int)dn || (size_t)snprintf(base, bn, "%s", path) >= bn ? -1 : 0;
  if (n == 0) n = 1; /* the root */
  if (n >= dn || (size_t)snprintf(base, bn, "%s", slash + 1) >= bn) return -1;
  memcpy(dir, path, n);
  dir[n] = '\0';
  return 0;
}

/* The rule of the kernel's protected_symlinks and protected_fifos, in every
   directory others can write (sticky or not): a link there is followed, a
   FIFO there written into, only when it is the caller's own or the
   directory owner's. Planted by anyone else, it would send the file wherever
   the caller may write, or to whoever reads the FIFO. 0 when allowed, else
   1 after a message. */
static int refuse_planted(const char *what, const char *local, const char *shown, const char *dirShown,
                          const struct stat *obj, int dirfd) {
  struct stat d;
  char owner[64], dirOwner[64];
  int link = S_ISLNK(obj->st_mode);
  if (fstat(dirfd, &d) != 0) return fail(what, local);
  if (!(d.st_mode & (S_IWGRP | S_IWOTH)) || obj->st_uid == geteuid() || obj->st_uid == d.st_uid) return 0;
  fprintf(err,
          "%s: %s %s: refusing to %s %s %s of user %s: the directory %s is writable by others and belongs to %s; "
          "a %s there is %s only when it is yours or the directory owner's\n",
          prog, what, local, link ? "follow" : "write into", link ? "the symbolic link" : "the FIFO", shown,
          user_name(obj->st_uid, owner, sizeof owner), dirShown, user_name(d.st_uid, dirOwner, sizeof dirOwner),
          link ? "link" : "FIFO", link ? "followed" : "written into");
  return 1;
}

/* Looks at LOCAL without following it: nothing there (TO_NEW), a plain file
   of one link (TO_REPLACE), or something used in place (TO_INTO: a device,
   a FIFO, a file with other links, or what a chain of symbolic links leads
   to, each link checked by refuse_planted on the object itself, through
   O_PATH descriptors, so that the check and the use cannot be raced). For
   a get (`what`), a FIFO is checked too, and a dangling link is refused as
   cp refuses it; for a put it is a missing file. 0, or 1 after a message. */
static int resolve_local(const char *what, const char *local, struct local_target *t) {
  int get = strcmp(what, "get") == 0;
  char dir[4096], base[4096], shown[4096], dirShown[4096];
  int dirfd, hops;
  memset(t, 0, sizeof *t);
  t->dirfd = t->objfd = -1;
  if (split_path(local, dir, sizeof dir, base, sizeof base) != 0) return fail_errno(what, local, ENAMETOOLONG);
  if (!base[0]) return fail_errno(what, local, ENOTDIR); /* "x/" naming no directory */
  dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return fail(what, local);
  snprintf(shown, sizeof shown, "%s", local);
  snprintf(dirShown, sizeof dirShown, "%s", dir);
  for (hops = 0;; ++hops) {
    struct stat st;
    struct statfs fsst;
    char target[4096], tdir[4096], tbase[4096];
    ssize_t n;
    int pfd = openat(dirfd, base, O_PATH | O_NOFOLLOW | O_CLOEXEC), next;
    if (pfd < 0) {
      int e = errno;
      close(dirfd);
      if (e == ENOENT && hops == 0) {
        t->how = TO_NEW;
        return 0;
      }
      if (e == ENOENT && get) {
        fprintf(err, "%s: get %s: not writing through dangling symlink\n", prog, local);
        return 1;
      }
      return fail_errno(what, local, e);
    }
    if (fstat(pfd, &st) != 0) {
      int e = errno;
      close(pfd);
      close(dirfd);
      return fail_errno(what, local, e);
    }
    if (!S_ISLNK(st.st_mode)) {
      close(pfd);
      if (S_ISDIR(st.st_mode) ||
          (get && S_ISFIFO(st.st_mode) && refuse_planted(what, local, shown, dirShown, &st, dirfd))) {
        close(dirfd);
        return S_ISDIR(st.st_mode) ? fail_errno(what, local, EISDIR) : 1;
      }
      t->st = st;
      t->how = hops == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 ? TO_REPLACE : TO_INTO;
      t->dirfd = dirfd;
      snprintf(t->name, sizeof t->name, "%s", base);
      return 0;
    }
    if (hops == 40 || refuse_planted(what, local, shown, dirShown, &st, dirfd)) {
      close(pfd);
      close(dirfd);
      return hops == 40 ? fail_errno(what, local, ELOOP) : 1;
    }
    if (fstatfs(dirfd, &fsst) == 0 && fsst.f_type == PROC_SUPER_MAGIC) {
      /* /dev/stdout's /proc/self/fd/1: a link whose text names no path (a
         pipe); the kernel follows it, and the object is opened again
         through it. Nobody plants links in /proc. */
      close(pfd);
      t->objfd = openat(dirfd, base, O_PATH | O_CLOEXEC);
      if (t->objfd < 0 || fstat(t->objfd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int e = t->objfd < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : errno;
        if (t->objfd >= 0) close(t->objfd);
        close(dirfd);
        if (e == ENOENT && get) {
          fprintf(err, "%s: get %s: not writing through dangling symlink\n", prog, local);
          return 1;
        }
        return fail_errno(what, local, e);
      }
      t->st = st;
      t->how = TO_INTO;
      t->dirfd = dirfd;
      return 0;
    }
    n = readlinkat(pfd, "", target, sizeof target);
    close(pfd);
    if (n <= 0 || (size_t)n >= sizeof target ||
        split_path((target[n] = '\0', target), tdir, sizeof tdir, tbase, sizeof tbase) != 0) {
      close(dirfd);
      return fail_errno(what, local, n < 0 ? errno : ENAMETOOLONG);
    }
    if (!tbase[0]) {
      close(dirfd);
      return fail_errno(what, local, EISDIR); /* a link to "d/" */
    }
    next = openat(dirfd, tdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dirfd);
    if (next < 0) {
      if (errno == ENOENT && get) {
        fprintf(err, "%s: get %s: not writing through dangling symlink\n", prog, local);
        return 1;
      }
      return fail(what, local);
    }
    dirfd = next;
    memcpy(base, tbase, sizeof base);
    memcpy(shown, target, sizeof shown);
    memcpy(dirShown, tdir, sizeof dirShown);
  }
}

/* Opens what resolve_local found, and only that, for writing (a get: a
   regular file is emptied once it is known to be the same one) or for
   reading (a put). The descriptor, or -1 after a message. */
static int open_resolved(const char *what, const char *local, struct local_target *t) {
  struct stat now;
  char again[64];
  int get = strcmp(what, "get") == 0, fd, flags = (get ? O_WRONLY : O_RDONLY) | O_NOCTTY | O_CLOEXEC;
  if (t->objfd >= 0) {
    snprintf(again, sizeof again, "/proc/self/fd/%d", t->objfd);
    fd = open(again, flags);
  } else {
    fd = openat(t->dirfd, t->name, flags | O_NOFOLLOW);
  }
  if (fd < 0) {
    fail(what, local);
    return -1;
  }
  if (fstat(fd, &now) != 0 || now.st_dev != t->st.st_dev || now.st_ino != t->st.st_ino) {
    close(fd);
    fprintf(err, "%s: %s %s: it was replaced while quorfs opened it; nothing was %s\n", prog, what, local,
            get ? "written" : "read");
    return -1;
  }
  if (get && S_ISREG(now.st_mode) && ftruncate(fd, 0) != 0) {
    int e = errno;
    close(fd);
    fail_errno(what, local, e);
    return -1;
  }
  return fd;
}

static void close_resolved(struct local_target *t) {
  if (t->dirfd >= 0) close(t->dirfd);
  if (t->objfd >= 0) close(t->objfd);
  t->dirfd = t->objfd = -1;
}

/* ---- put and get ------------------------------------------------------------------ */

/* Into PATH.quorfs-XXXXXX, renamed to PATH only once the whole file is
   written and closed: a failed or interrupted put leaves PATH as it was
   (with -f, the old file is replaced only by the rename). */
static int cmd_put(hdfsFS fs, const char *local, const char *path, int force) {
  struct local_target src;
  struct stat st;
  struct progress pr;
  char *buf, *tmp;
  long long done = 0;
  int rc = 0, fd, keepMode = -1, closed, k;
  hdfsFile out;
  hdfsFileInfo *f;
  /* The source first: nothing is made on the cluster for a source we cannot
     read, or reach only through a link another user planted. */
  if (resolve_local("put", local, &src) != 0) return 1;
  if (src.how == TO_NEW) return fail_errno("put", local, ENOENT);
  fd = open_resolved("put", local, &src);
  close_resolved(&src);
  if (fd < 0) return 1;
  st = src.st;
  f = info_of(fs, path);
  if (f) {
    int isDir = f->mKind == kObjectKindDirectory;
    keepMode = f->mPermissions & 07777;
    hdfsFreeFileInfo(f, 1);
    if (isDir || !force) {
      close(fd);
      if (isDir) return fail_errno("put", path, EISDIR);
      fprintf(err, "%s: put %s: File exists (put -f overwrites it)\n", prog, path);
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
  tmp = remote_temp_name(fs, path);
  if (!tmp) {
    int e = errno;
    free(buf);
    close(fd);
    return fail_errno("put", path, e);
  }
  pthread_mutex_lock(&pending_mu);
  snprintf(waiting_message, sizeof waiting_message,
           "%s: interrupted; waiting for the cluster to remove the partial copy %s (interrupt again to end at once and "
           "leave it there)\n",
           prog, tmp);
  snprintf(left_message, sizeof left_message, "%s: interrupted; the partial copy %s is left on the cluster\n", prog,
           tmp);
  set_pending(REMOTE_TEMP);
  pthread_mutex_unlock(&pending_mu);
  wait_note_temp(tmp);
  out = hdfsOpenFile(fs, tmp, O_WRONLY, 0, 0, 0);
  if (!out) {
    int e = errno, sig;
    pthread_mutex_lock(&pending_mu);
    set_pending(NOTHING);
    sig = caught;
    pthread_mutex_unlock(&pending_mu);
    if (sig) {
      fprintf(err, "%s: interrupted\n", prog);
      die_by(sig);
    }
    free(tmp);
    free(buf);
    close(fd);
    return fail_errno("put", path, e);
  }
  progress_start(&pr, (long long)st.st_size);
  while (rc == 0 && !interrupted()) {
    ssize_t n = read(fd, buf, BUF_SIZE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = fail("put", local);
      break;
    }
    if (n == 0) break;
    if (hdfsWrite(fs, out, buf, (tSize)n) != (tSize)n) {
      if (!interrupted()) rc = fail("put", path);
      break;
    }
    done += (long long)n;
    /* Written data is sent behind our back; a flush now and then shows it
       went, so the close never waits long for what the bound cannot see. */
    if (done / PUT_FLUSH_EVERY != (done - n) / PUT_FLUSH_EVERY && hdfsFlush(fs, out) != 0) {
      if (!interrupted()) rc = fail("put", path);
      break;
    }
    wait_progress();
    progress_update(&pr, done);
  }
  if (rc != 0 || interrupted()) progress_end(&pr);
  free(buf);
  close(fd);
  closed = hdfsCloseFile(fs, out) == 0;
  if (closed) wait_progress();
  if (interrupted()) interrupted_put(fs, tmp);
  if (rc == 0 && !closed) rc = fail("put", path);
  /* An -f keeps the mode of the file it replaces. */
  if (rc == 0 && keepMode >= 0 && hdfsChmod(fs, tmp, (short)keepMode) != 0) rc = fail("put", path);
  if (rc == 0 && !force && hdfsExists(fs, path) == 0) {
    fprintf(err, "%s: put %s: File exists (put -f overwrites it)\n", prog, path);
    rc = 1;
  }
  if (interrupted()) interrupted_put(fs, tmp);
  if (rc == 0 && hdfsRename(fs, tmp, path) != 0) rc = fail("put", path);
  if (rc != 0 && hdfsDelete(fs, tmp, 0) != 0) {
    int e = errno;
    fprintf(err, "%s: put %s: the partial copy %s could not be removed: %s\n", prog, path, tmp, error_text(e));
  }
  pthread_mutex_lock(&pending_mu);
  set_pending(NOTHING);
  k = caught;
  pthread_mutex_unlock(&pending_mu);
  if (k) {
    /* The signal came during the rename or the removal. */
    if (rc == 0) fprintf(err, "%s: interrupted; %s was already complete\n", prog, path);
    else fprintf(err, "%s: interrupted\n", prog);
    die_by(k);
  }
  free(tmp);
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
    if (n < 0 && no_answer(errno)) {
      sleep(1); /* and again, until the bound ends it */
      continue;
    }
    if (n < 0) {
      rc = fail(what, path);
      break;
    }
    wait_progress();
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

/* get into LOCAL itself, as cp does: for a device, a FIFO, a symbolic
   link's target or a file with other links, whose nature must survive. An
   interrupted get leaves such a regular file partial, as cp would. A write
   error (a full device) is the command's error. */
static int get_into(hdfsFS fs, hdfsFile in, const char *path, const char *local, long long total,
                    struct local_target *t) {
  struct stat st;
  int rc, fd = open_resolved("get", local, t);
  if (fd < 0) {
    hdfsCloseFile(fs, in);
    return 1;
  }
  if (S_ISREG(t->st.st_mode)) {
    pthread_mutex_lock(&pending_mu);
    snprintf(left_message, sizeof left_message,
             "%s: interrupted; %s is left partial: it is written in place (a link's target or a file with other "
             "links), as cp does\n",
             prog, local);
    set_pending(IN_PLACE);
    pthread_mutex_unlock(&pending_mu);
  }
  rc = copy_out(fs, in, path, fd, "get", local, total, 1);
  hdfsCloseFile(fs, in);
  if (rc == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fsync(fd) != 0) rc = fail("get", local);
  if (close(fd) != 0 && rc == 0) rc = fail("get", local);
  pthread_mutex_lock(&pending_mu);
  set_pending(NOTHING);
  pthread_mutex_unlock(&pending_mu);
  return rc;
}

/* A new LOCAL, or a regular file with one link, is written beside it and
   renamed over it only once the whole file arrived: a failed get leaves
   LOCAL as it was. The replaced file's mode and owner are kept where we may
   set them. Anything else is written into (get_into), after the remote file
   was found and opened. */
static int cmd_get(hdfsFS fs, const char *path, const char *local) {
  struct stat st;
  struct local_target t;
  long long total = 0;
  int fd, rc, keepOwner = 0;
  mode_t mode;
  hdfsFile in;
  if (stat(local, &st) == 0 && S_ISDIR(st.st_mode)) return fail_errno("get", local, EISDIR);
  if (resolve_local("get", local, &t) != 0) return 1;
  in = open_for_copy(fs, path, &total);
  if (!in) {
    int e = errno;
    close_resolved(&t);
    return fail_errno("get", path, e);
  }
  if (t.how == TO_INTO) {
    rc = get_into(fs, in, path, local, total, &t);
    close_resolved(&t);
    return rc;
  }
  close_resolved(&t); /* a new or plain LOCAL is written beside it and renamed */
  if (t.how == TO_NEW) {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  } else {
    st = t.st;
    mode = st.st_mode & 07777;
    keepOwner = st.st_uid != geteuid() || st.st_gid != getegid();
  }
  pthread_mutex_lock(&pending_mu);
  if ((size_t)snprintf(local_temp, sizeof local_temp, "%s.quorfs-XXXXXX", local) >= sizeof local_temp) {
    pthread_mutex_unlock(&pending_mu);
    hdfsCloseFile(fs, in);
    return fail_errno("get", local, ENAMETOOLONG);
  }
  fd = mkstemp(local_temp);
  if (fd >= 0) set_pending(LOCAL_TEMP);
  pthread_mutex_unlock(&pending_mu);
  if (fd < 0) {
    int e = errno;
    hdfsCloseFile(fs, in);
    return fail_errno("get", local, e);
  }
  rc = copy_out(fs, in, path, fd, "get", local, total, 1);
  hdfsCloseFile(fs, in);
  if (rc == 0 && keepOwner && fchown(fd, st.st_uid, st.st_gid) != 0) (void)!fchown(fd, (uid_t)-1, st.st_gid);
  if (rc == 0 && fchmod(fd, mode) != 0) rc = fail("get", local);
  if (rc == 0 && fsync(fd) != 0) rc = fail("get", local);
  if (close(fd) != 0 && rc == 0) rc = fail("get", local);
  pthread_mutex_lock(&pending_mu);
  if (rc == 0 && rename(local_temp, local) != 0) rc = fail("get", local);
  if (rc != 0) unlink(local_temp);
  set_pending(NOTHING);
  pthread_mutex_unlock(&pending_mu);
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
    fprintf(err, "%s: mv %s: %s: the directory %s does not exist\n", prog, dst, strerror(ENOENT), parent);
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

/* Whether `path` (absolute, or relative to the working directory) comes
   to the root directory, "." and ".." taken as usual. */
static int names_root(hdfsFS fs, const char *path) {
  char wd[4096];
  int depth = 0, pass;
  for (pass = path[0] == '/' ? 1 : 0; pass < 2; ++pass) {
    const char *s = pass == 0 ? wd : path;
    if (pass == 0 && !hdfsGetWorkingDirectory(fs, wd, sizeof wd)) return 0;
    while (*s) {
      size_t n;
      while (*s == '/') ++s;
      n = strcspn(s, "/");
      if (n == 2 && s[0] == '.' && s[1] == '.') depth = depth > 0 ? depth - 1 : 0;
      else if (n > 0 && !(n == 1 && s[0] == '.')) ++depth;
      s += n;
    }
  }
  return depth == 0;
}

static int refuse_root(const char *what, const char *arg, const char *done) {
  fprintf(err, "%s: %s %s: the root directory cannot be %s\n", prog, what, arg, done);
  return 1;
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
      if (names_root(fs, p->args[0])) return refuse_root("rm", p->raw[0], "removed");
      return hdfsDelete(fs, p->args[0], p->flag) == 0 ? 0 : fail("rm", p->raw[0]);
    case MV:
      if (names_root(fs, p->args[0])) return refuse_root("mv", p->raw[0], "moved");
      return cmd_mv(fs, p->args[0], p->args[1]);
    case CHMOD:
      return hdfsChmod(fs, p->args[1], (short)p->mode) == 0 ? 0 : fail("chmod", p->raw[1]);
    case DF:
      return cmd_df(fs);
  }
  return 2;
}

static hdfsFS connect_cluster(void) {
  hdfsFS fs = NULL;
  if (chosen) {
    struct hdfsBuilder *b = hdfsNewBuilder();
    if (b) {
      hdfsBuilderSetNameNode(b, chosen->name);
      fs = hdfsBuilderConnect(b);
      hdfsFreeBuilder(b);
    }
  } else {
    fs = hdfsConnect("default", 0);
  }
  return fs;
}

int main(int argc, char **argv) {
  const char *cluster = NULL;
  struct parsed p;
  hdfsFS fs;
  int i = 1, rc, k, timeout = DEFAULT_TIMEOUT;
  err = stderr;
  block_stop_signals();
  if (argc < 2) {
    usage(stdout);
    return 2;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
    usage(stdout);
    return finish_stdout(0);
  }
  while (i < argc && (strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "-t") == 0)) {
    if (i + 1 >= argc) return usage_error(argv[i][1] == 'c' ? "-c needs a cluster name" : "-t needs a number of seconds");
    if (argv[i][1] == 'c') {
      cluster = argv[i + 1];
    } else {
      char *end = NULL;
      long v;
      errno = 0;
      v = strtol(argv[i + 1], &end, 10);
      if (errno != 0 || end == argv[i + 1] || *end || v < MIN_TIMEOUT || v > MAX_TIMEOUT)
        return usage_error("-t: the seconds are 30 to 904");
      timeout = (int)v;
    }
    wait_seconds = timeout;
    i += 2;
  }
  if (i >= argc) return usage_error("missing command");
  rc = parse_command(argc - i, argv + i, &p);
  if (rc != 0) return rc;

  /* From here a signal is taken (name look-ups of the cluster file may wait). */
  start_signal_thread();
  if (read_cluster_file() != 0) return 1;
  check_settings_file();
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

  start_trace_capture(argc, argv, timeout);
  /* A cluster that does not answer ends the command after about `timeout`
     seconds, not the library's default of five minutes. */
  if (hdfsSetRpcTimeout(timeout) != 0) {
    rc = fail_errno("cannot set the time-out", "", errno);
    show_trace_tail();
    return rc;
  }
  {
    const struct cluster *c = chosen ? chosen : &clusters[0];
    char what[4096];
    snprintf(what, sizeof what, "cannot connect to cluster %s (%s:%d)", c->name, c->specs[0].hosts[0],
             c->specs[0].port);
    /* A connect that met silence is made again until the bound ends it:
       one try waits only a third of it. */
    wait_bound(what);
    for (;;) {
      double began = now_seconds();
      fs = connect_cluster();
      if (fs || !no_answer(errno)) break;
      if (now_seconds() - began < 1) sleep(1);
    }
    if (!fs) {
      int e = errno;
      wait_unbound();
      fprintf(err, "%s: %s: %s\n", prog, what, error_text(e));
      show_trace_tail();
      return 1;
    }
    wait_unbound();
    wait_fs = fs;
  }
  if (p.cmd == PUT || p.cmd == GET || p.cmd == CAT) {
    char what[4200];
    snprintf(what, sizeof what, "%s %s", p.cmd == PUT ? "put" : p.cmd == GET ? "get" : "cat",
             p.cmd == PUT ? p.args[1] : p.args[0]);
    wait_bound(what);
  }
  rc = run(fs, &p);
  wait_unbound();
  if (rc == 1) show_trace_tail();
  return rc;
}
