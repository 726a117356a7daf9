// The one-time process set-up of the client, the factory GetClient, the
// RPC time-out and the trace set-up of the client modules.
#include "fs/client/fileclient/cc/clientsetup.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/client/fileclient/cc/writequeue.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"

namespace quor {
namespace fs {

// Brings the process to a state where clients can be created, then creates and initialises them.
// The first GetClient call applies the parameters, starts RPC, makes sure a write flusher exists
// and only then publishes clientInit; later calls pass on a lock-free check. Parameters that
// arrive first with a later client are still applied, once. This mutex serialises those steps, the
// flusher count and the trace set-up. It is not recursive, so code running under it must not call
// InitTracing or WriteFlushersStarted, which lock it themselves.
std::mutex clientInitMutex;

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_CLIENT_CC;
// Counted in pages of 8 KiB: 2560 pages are 20 MiB.
constexpr int kMinPoolPages = 2560;

// Each flag is set to true only after its step has run, so a thread that sees true without the
// lock also sees the results of that step.
std::atomic<bool> clientInit{false};
std::atomic<bool> paramsApplied{false};
std::atomic<bool> tracingInit{false};
int writeFlushers = 0;  // under clientInitMutex

const uint8_t kClientModules[] = {Module::Cidcache,   Module::Client,      Module::Fidcache,
                                  Module::Fidmap,     Module::Inode,       Module::JniCommon,
                                  Module::Shmem,      Module::Table,       Module::FSCommon,
                                  Module::LibHdfsApi, Module::LibHdfsApiSupport,
                                  Module::LibHdfsFCClusterConf, Module::Tabletcache,
                                  Module::ApiCommon};

// Applies the parameters once per process. REQUIRES: clientInitMutex held.
void ApplyParams(JNIEnv *env, QuorClientInitParams *p) {
  // Callers test paramsApplied before locking; testing again here stops two threads that both saw
  // false from applying their parameters one after the other.
  if (!p || paramsApplied.load()) return;
  // The trace level comes first so that the messages of the set-up below already follow it.
  // hadoop_common_init receives the same name but does not use it.
  QuorClient::SetTracing(p->allTrace.get());
  hadoop_common_init(env, p->memPoolSize, p->allTrace.get(), p->disableLocalIO, p->aggregateWrites,
                     p->numWriters, p->tabletLruLimitKB, p->rpcTimeout, p->dbPutThresholdMB,
                     p->dbPutThresholdSec, p->dbPutBufSize, p->slowOpsThreshold, p->blQueueSizeMB,
                     p->blFlags);
  paramsApplied.store(true);
}
}  // namespace

// ---- time-out ----------------------------------------------------------------------------

int SetRpcTimeout(int seconds) {
  GTRACE_DEBUG(kFile, Module::Client, " -- Enter SetRpcTimeout -- %lld seconds", seconds);
  if (seconds < kMinRpcTimeoutSeconds) {
    GTRACE_ERROR(kFile, Module::Client, "seconds should be either 0 or >= %lld", kMinRpcTimeoutSeconds);
    errno = EINVAL;
    return -1;
  }
  // Converts the overall time-out into the per-call one that RpcBinding uses, rounding down: 30
  // seconds give 28 / 3 = 9, and 904 give 902 / 3 = 300. The stored value is therefore not the
  // number passed in.
  int perCall = (seconds - 2) / 3;
  int ret = -1;
  if (perCall <= RpcBinding::MaxTimeout) {
    RpcBinding::timeoutSeconds_.store(perCall);
    ret = 0;
  }
  GTRACE_DEBUG(kFile, Module::Client, " -- Exit SetRpcTimeout -- %lld seconds, ret = %lld", seconds, ret);
  return ret;
}

// The single instance for the process; construction of a function-local static is thread-safe in
// C++.
RpcTimeoutSetup &RpcTimeoutSetup::Process() {
  static RpcTimeoutSetup process;
  return process;
}

// Only an accepted value marks the time-out as chosen by the caller, so a refused one does not
// block the configured value or the default.
int RpcTimeoutSetup::ApplyCaller(int seconds) {
  int rc = SetRpcTimeout(seconds);
  if (rc == 0) callerSet_.store(true);
  return rc;
}

// An explicit caller choice outranks the configuration. A configured value can still replace the
// default later, when the first client came without parameters and a later one brings them,
// because only callerSet_ is tested here.
void RpcTimeoutSetup::ApplyConfigured(int rpcTimeout) {
  if (callerSet_.load() || rpcTimeout == 0) return;
  if (!RpcTimeoutAccepted(rpcTimeout)) {
    GTRACE_WARN(kFile, Module::Client,
                "rpcTimeout %lld seconds refused (30 to 904 are taken); the time-out stays %lld seconds",
                rpcTimeout, kDefaultRpcTimeoutSeconds);
    return;
  }
  if (SetRpcTimeout(rpcTimeout) == 0) configured_.store(true);
}

// Must run after the parameters have been applied; GetClient keeps that order by calling
// ApplyParams before common_init. Otherwise the default would be set first and then replaced.
void RpcTimeoutSetup::ApplyDefault() {
  if (!configured_.load() && !callerSet_.load()) SetRpcTimeout(kDefaultRpcTimeoutSeconds);
}

// ---- writer threads ------------------------------------------------------------------------

void StartWriteFlushers(int numThreads) {
  // Requires clientInitMutex, since writeFlushers is a plain int. The number of threads only
  // grows: with 1 running, a request for 4 adds 3, while a request for 1 with 4 running does
  // nothing. The count is built from what the queue returns, so if Init reports 0 the next call
  // tries Init again.
  if (numThreads < 1) numThreads = 1;
  if (writeFlushers == 0) {
    writeFlushers = g_WriteQueue.Init(numThreads);
  } else if (numThreads > writeFlushers) {
    writeFlushers += g_WriteQueue.AddThreads(numThreads - writeFlushers);
  }
}

int WriteFlushersStarted() {
  std::lock_guard<std::mutex> g(clientInitMutex);
  return writeFlushers;
}

// ---- the set-up --------------------------------------------------------------------------

void getEnvShMemVariables(int defSize, int *finalSize, int *raSize) {
  // The environment takes precedence over the size passed in. A value that is not a number parses
  // as 0, falls below the minimum and leaves defSize in force.
  int size = defSize;
  if (const char *s = getenv("QUOR_CLIENT_SHMEM")) {
    long v = strtol(s, nullptr, 10);
    if (v >= kMinPoolPages && v <= INT32_MAX) {
      size = int(v);
    } else {
      GTRACE_ERROR(kFile, Module::Client, "Minimum value for QUOR_CLIENT_SHMEM is 2560 pages (i.e, 20 MB)");
    }
  }
  // Percentage of the pool given to read-ahead, 0 unless a valid value is set. With 4000 pages and
  // a share of 25, raSize becomes 1000; the fraction of a page is cut off.
  unsigned share = 0;
  if (const char *s = getenv("QUOR_CLIENT_RASHARE")) {
    long v = strtol(s, nullptr, 10);
    if (v < 0 || v > 100) {
      GTRACE_ERROR(kFile, Module::Client,
                   "Invalid value for env variable QUOR_CLIENT_RASHARE, value should be between 0 to "
                   "100 percentage");
    } else {
      share = unsigned(v);
    }
  }
  *finalSize = size;
  *raSize = int(float(size) * (float(share) / 100.0f));
}

int hadoop_common_init(JNIEnv *env, int memPoolSize, const char * /*trace*/, bool disableLocalIO,
                       bool jaggregateWrites, int numWriterThreads, int tabletLruLimitKB,
                       int rpcTimeout, int dbPutThresholdMB, int dbPutThresholdSec,
                       int dbPutBufSize, int slowOpsThreshold, int blQueueSizeMB, int blFlags) {
  int result = 0;
  // 0 means no pool was requested and stays 0, while any other value below the minimum, negative
  // ones included, is raised to 2560. QUOR_CLIENT_SHMEM can still ask for a pool when the
  // parameter is 0.
  int pool = memPoolSize >= kMinPoolPages ? memPoolSize : (memPoolSize != 0 ? kMinPoolPages : 0);
  int size = 0, raSize = 0;
  getEnvShMemVariables(pool, &size, &raSize);
  GTRACE_DEBUG(kFile, Module::Client, "shmemsize: %d raSize: %d", size, raSize);
  if (size > 0) {
    int rc = shmem.Init(size, raSize);
    if (rc != 0) {
      fprintf(stderr, "shmem init of %d pages failed, error: %s(%d)\n", size, STRERROR(rc), rc);
      // The failure is remembered for the return value but does not end the set-up; the remaining
      // settings and the flusher threads do not depend on the pool here.
      result = rc;
    }
  }
  RpcTimeoutSetup::Process().ApplyConfigured(rpcTimeout);
  long pw = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, in which case the built-in starting size
  // is kept.
  if (pw > 0 && pw <= INT32_MAX) {
    UserBufferSize.store(int32_t(pw));
    GTRACE_DEBUG(kFile, Module::Client, "User buffersize = %lld", pw);
  } else {
    GTRACE_DEBUG(kFile, Module::Client, "Failed to get User buffersize, using default");
  }
  long gr = sysconf(_SC_GETGR_R_SIZE_MAX);
  if (gr > 0 && gr <= INT32_MAX) {
    GroupBufferSize.store(int32_t(gr));
    GTRACE_DEBUG(kFile, Module::Client, "Group buffersize = %lld", gr);
  } else {
    GTRACE_DEBUG(kFile, Module::Client, "Failed to get Group buffersize, using default");
  }
  // Only ever switches local transfers off. Storing the negated flag would turn them back on after
  // a client had disabled them.
  if (disableLocalIO) configuredLocalIO.store(false);
  // Unlike the tunables, this is stored unconditionally, so a record left at its defaults turns
  // write aggregation off.
  aggregateWrites = jaggregateWrites;
  if (env) {
    JavaVM *vm = nullptr;
    if (env->GetJavaVM(&vm) == 0) jvm = vm;
  }
  StartWriteFlushers(numWriterThreads);
  ApplyTableTunables(tabletLruLimitKB, dbPutThresholdMB, dbPutThresholdSec, dbPutBufSize,
                     blQueueSizeMB, blFlags);
  if (const char *e = getenv("QUOR_CIDCACHE_EXPIRE_SECS")) {
    long v = strtol(e, nullptr, 10);
    // Zero, negative, unparsable or too large values are all passed on as 0, while the trace shows
    // the number as parsed.
    SetExpireCidCacheInSecs(v > 0 && v <= long(UINT32_MAX) ? uint32_t(v) : 0);
    GTRACE_DEBUG(kFile, Module::Client, "CidCache expiry = %lld", v);
  }
  if (slowOpsThreshold > 0) slowOpsTraceThreshold = slowOpsThreshold;
  return result;
}

// Returns 0 or a negative code. On failure GetClient leaves clientInit false, so the next call
// tries RPC again; parameters already applied are not applied a second time.
int common_init() {
  int port = RpcThr::Initialize(0, nullptr, 0);
  if (port <= 0) {
    // A port of 0 carries no error code of its own, so it is reported as -EAGAIN to keep the
    // result non-zero.
    int code = port < 0 ? port : -EAGAIN;
    fprintf(stderr, "Failed to initialize Rpc, error %s(%d)\n", STRERROR(code), code);
    return code;
  }
  uint32_t addr = 0;
  if (RpcThr::GetLocalIpAddresses(&addr, 1) < 1) addr = 0;
  uint32_t pid = uint32_t(getpid());
  // The address fills the upper 32 bits and the pid the lower. The scan-ahead id shifts the pid by
  // 16 bits, so the two normally differ: pid 0x1234 gives the low halves 0x00001234 and
  // 0x12340000. Without a local address the upper half is 0.
  ReadaheadClientId = uint64_t(addr) << 32 | pid;
  ScanaheadClientId = uint64_t(addr) << 32 | uint32_t(pid << 16);
  RpcTimeoutSetup::Process().ApplyDefault();
  return 0;
}

// The caller owns the returned client and hands it back through PutClient. A null result means
// that either the process set-up or this client's own initialisation failed.
QuorClient *QuorClient::GetClient(JNIEnv *env, const char *clusterName, uint64_t *ips, int numIps,
                                  uint32_t rootCid, uint32_t fsIpAddr, uint32_t fsPort,
                                  const char *fsHostname, jstring authority, bool dontCache,
                                  QuorClientInitParams *params) {
  if (!clientInit.load()) {
    std::lock_guard<std::mutex> g(clientInitMutex);
    // Checked again under the lock, because another thread may have finished the set-up while this
    // one was waiting.
    if (!clientInit.load()) {
      ApplyParams(env, params);
      if (common_init() != 0) return nullptr;
      // Without parameters the process still gets one flusher, so that
      // buffered writes are always sent.
      StartWriteFlushers(1);
      clientInit.store(true);
    }
  }
  // Covers parameters that first appear after the process was set up without any.
  // StartWriteFlushers then adds only the missing threads.
  if (params && !paramsApplied.load()) {
    std::lock_guard<std::mutex> g(clientInitMutex);
    ApplyParams(env, params);
  }
  QuorClient *c = new (std::nothrow) QuorClient(clusterName);
  if (!c) {
    GTRACE_ERROR(kFile, Module::Client, "Failed to allocate client for cluster %s", clusterName);
    return nullptr;
  }
  int rc = c->Init(ips, numIps, rootCid, fsIpAddr, fsPort, fsHostname, authority, dontCache);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Client, "Failed to initialize client for cluster %s, error %s(%lld)",
                 clusterName ? clusterName : "(no-name)", STRERROR(rc), rc);
    delete c;
    // Callers that report through errno (the C API) pass on why, not
    // whatever an earlier call left there.
    errno = rc < 0 ? -rc : rc;
    return nullptr;
  }
  return c;
}

// Accepts null, since deleting a null pointer does nothing.
void QuorClient::PutClient(QuorClient *client) { delete client; }

// ---- tracing -----------------------------------------------------------------------------

int QuorClient::InitTracing() {
  // Threads racing here initialise the buffers once. A failure leaves the flag false, so a later
  // call tries again.
  if (tracingInit.load()) return 0;
  std::lock_guard<std::mutex> g(clientInitMutex);
  if (tracingInit.load()) return 0;
  int rc = GT.Initialize(kGTraceDefaultBufSize, kBuffered, true, nullptr, 1024, 1);
  if (rc != 0) {
    fprintf(stderr, "Failed to initialize trace buffer, error: %s(%d)\n", STRERROR(rc), rc);
    return rc;
  }
  GTraceSingleThread::Header h;
  h.program = "fileclient";
  h.pid = uint32_t(getpid());
  uint64_t now = Clock::Get().WallUs();
  // Splits microseconds into whole seconds and the rest: 5250000 becomes 5 s and 250000 us.
  h.startTime.sec = now / 1000000;
  h.startTime.usec = now % 1000000;
  for (int i = 0; i < GT.ThrCount(); ++i)
    if (GTraceSingleThread *b = GT.Buffer(i)) b->SetHeader(&h);
  tracingInit.store(true);
  return 0;
}

// A null or unknown level name changes nothing, neither the module levels nor the trace mode.
void QuorClient::SetTracing(const char *trace) {
  if (!trace) return;
  int level = LevelFromName(trace);
  if (level < 0) return;
  for (uint8_t m : kClientModules) SetModuleLevel(m, level);
  GT.SetModeAll(kContinuous);
}

// ---- small helpers -------------------------------------------------------------------------

void GetTime(uint32_t *sec, uint32_t *husec) {
  // The second result counts units of 100 microseconds, from 0 to 9999: 1234567 us gives 1 and
  // 2345.
  uint64_t us = Clock::Get().WallUs();
  *sec = uint32_t(us / 1000000);
  *husec = uint32_t((us % 1000000) / 100);
}

// Writes `src` directly in front of `dest` and returns the new start, so passing that result to
// the next call builds a text from its end backwards. No terminator is written; the text relies on
// what already stands at `dest`.
char *prepend(char *dest, const char *src, const char *sentinel) {
  size_t n = strlen(src);
  // `sentinel` is the lowest address that may be written. With 10 bytes of room a text of 4 starts
  // at offset 6, and one of 11 gives null with the buffer untouched. The pointer order is tested
  // first, because a negative distance would turn into a huge size_t.
  if (dest < sentinel || size_t(dest - sentinel) < n) return nullptr;
  char *start = dest - n;
  memcpy(start, src, n);
  return start;
}

}  // namespace fs
}  // namespace quor
