// The start-up parameters read from the Java side, and the process-wide
// settings that the one-time set-up applies.
#include "fs/client/fileclient/cc/clientparams.h"

#include <cstring>
#include <mutex>

#include "baseutils/src/cc/jniutil.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

// Holds the process-wide client settings with their built-in defaults, and turns a Java start-up
// object into a plain C++ record. The record's constructor resolves the Java field ids, keeps them
// in a mutex-guarded cache shared by later calls, and copies the field values into its members; no
// process-wide setting changes at that point. ApplyTableTunables is the separate step that
// replaces table and bulk-load defaults with the positive values it is given. It takes no lock
// itself, so the set-up calls it with the client-initialisation mutex held.
std::atomic<bool> configuredLocalIO{true};
bool aggregateWrites = true;
// 1024 bytes remains the starting size when sysconf reports no usable value during set-up; the
// same holds for the group buffer.
std::atomic<int32_t> UserBufferSize{1024};
std::atomic<int32_t> GroupBufferSize{1024};
// Stays null until the set-up runs with a JNIEnv, so a process that uses only the C API never
// fills it there.
JavaVM *jvm = nullptr;
int32_t TabletLRUlimit = 513;
// 33554432 bytes is 32 MiB. The matching parameter is given in MiB and converted before it is
// stored here.
uint64_t PUT_BUFFER_MEMORY_THRESHOLD = 33554432;
int32_t PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = 3;
int64_t TARGET_PUTBUFFER_SIZE = 131072;
// The default is 128 MiB written out in bytes, the same unit that ApplyTableTunables stores.
int64_t BLQueueSizeMB = 134217728;
int32_t BLflags = 0;
int32_t slowOpsTraceThreshold = 0;
int32_t prefixLen = 0;
int32_t uriLen = 0;
uint64_t ReadaheadClientId = 0;
uint64_t ScanaheadClientId = 0;

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_CLIENT_CC;
constexpr int kTabletEntriesPerKB = 8;
constexpr int64_t kMiB = 1048576;
}  // namespace

// Each value is judged on its own, so one that is refused or not positive leaves its default in
// place without affecting the others.
void ApplyTableTunables(int tabletLruLimitKB, int dbPutThresholdMB, int dbPutThresholdSec,
                        int dbPutBufSize, int blQueueSizeMB, int blFlags) {
  if (tabletLruLimitKB > 0) {
    // The product is formed in 64 bits so that a large KB value is caught by the range test and
    // not wrapped. For example, 1024 KB gives 8192 entries and is taken, 64 KB gives 512 and is
    // ignored because it does not exceed the default of 513, and 300000000 KB gives 2400000000,
    // which does not fit the 32-bit setting.
    int64_t limit = int64_t(tabletLruLimitKB) * kTabletEntriesPerKB;
    if (limit > 513 && limit <= INT32_MAX) {
      TabletLRUlimit = int32_t(limit);
      GTRACE_DEBUG(kFile, Module::Client, "Configuring tablet lru limit to %d", TabletLRUlimit);
    } else {
      GTRACE_DEBUG(kFile, Module::Client, "Ingnoring config for tablet lru limit as %d", limit);
    }
  }
  // Both factors are widened before multiplying: 4096 MiB becomes 4294967296 bytes, which a 32-bit
  // product could not hold.
  if (dbPutThresholdMB > 0) PUT_BUFFER_MEMORY_THRESHOLD = uint64_t(dbPutThresholdMB) * uint64_t(kMiB);
  if (dbPutThresholdSec > 0) PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = dbPutThresholdSec;
  if (dbPutBufSize > 0) TARGET_PUTBUFFER_SIZE = dbPutBufSize;
  GTRACE_DEBUG(kFile, Module::Client,
               "PutBuffer memory threshold = %llu MB, flush interval = %lld secs, bufferSize =  %lld "
               "bytes",
               PUT_BUFFER_MEMORY_THRESHOLD, PUT_BUFFER_PERIODIC_FLUSH_INTERVAL, TARGET_PUTBUFFER_SIZE);
  // 64-bit, so a queue of 2048 MiB or more does not wrap into a negative or
  // tiny byte count.
  if (blQueueSizeMB > 0) BLQueueSizeMB = int64_t(blQueueSizeMB) * kMiB;
  // A value of 0 means "not given", so flags can be set through this call but not cleared.
  if (blFlags > 0) BLflags = blFlags;
  GTRACE_DEBUG(kFile, Module::Client, "BulkLoader queueSz= %lldMB flags=%lld", BLQueueSizeMB, BLflags);
}

// ---- the Java start-up object ---------------------------------------------------------

namespace {

struct JavaFieldIds {
  bool looked = false;
  bool ok = false;
  jfieldID allTrace, aggregateWrites, dbPutBufSize, dbPutThresholdMB, dbPutThresholdSec,
      disableLocalIO, memPoolSize, numWriters, tabletLruLimitKB, readBuffering, rpcTimeout,
      slowOpsThreshold, spoofedGid, spoofedGroup, spoofedUid, spoofedUser, blQueueSizeMB, blFlags;
};

// Guards javaIds, including the writes LookupIds makes while it is still filling the record.
std::mutex javaIdsMtx;
JavaFieldIds javaIds;

// Stores the id in `out`, or null on failure. `first` selects only the wording of the trace, not
// the lookup itself.
bool LookupField(JNIEnv *env, jclass cls, const char *name, const char *sig, jfieldID *out,
                 bool first) {
  *out = env->GetFieldID(cls, name, sig);
  if (*out) return true;
  // A failed GetFieldID leaves a Java exception pending. It must be cleared here, because most JNI
  // calls are not allowed while one is pending and the caller carries on in native code.
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (first)
    GTRACE_ERROR(kFile, Module::JniCommon,
                 "QuorClientInitParams: Unable to get the allTrace fieldID from Java");
  else
    GTRACE_ERROR(kFile, Module::JniCommon, "QuorClientInitParams: Unable to get %s fieldID from Java",
                 name);
  return false;
}

// Looks the field ids up once per process, in the order of the record
// (spoofedGid before spoofedGroup), stopping at the first missing one.
bool LookupIds(JNIEnv *env, jclass cls, JavaFieldIds *ids) {
  // JNI type signatures: this one is a Java String, "Z" a boolean and "I" an int. A field with the
  // right name but another type fails the lookup just like a missing one.
  const char *S = "Ljava/lang/String;";
  return LookupField(env, cls, "allTrace", S, &ids->allTrace, true) &&
         LookupField(env, cls, "aggregateWrites", "Z", &ids->aggregateWrites, false) &&
         LookupField(env, cls, "dbPutBufSize", "I", &ids->dbPutBufSize, false) &&
         LookupField(env, cls, "dbPutThresholdMB", "I", &ids->dbPutThresholdMB, false) &&
         LookupField(env, cls, "dbPutThresholdSec", "I", &ids->dbPutThresholdSec, false) &&
         LookupField(env, cls, "disableLocalIO", "Z", &ids->disableLocalIO, false) &&
         LookupField(env, cls, "memPoolSize", "I", &ids->memPoolSize, false) &&
         LookupField(env, cls, "numWriters", "I", &ids->numWriters, false) &&
         LookupField(env, cls, "tabletLruLimitKB", "I", &ids->tabletLruLimitKB, false) &&
         LookupField(env, cls, "readBuffering", "Z", &ids->readBuffering, false) &&
         LookupField(env, cls, "rpcTimeout", "I", &ids->rpcTimeout, false) &&
         LookupField(env, cls, "slowOpsThreshold", "I", &ids->slowOpsThreshold, false) &&
         LookupField(env, cls, "spoofedGid", "I", &ids->spoofedGid, false) &&
         LookupField(env, cls, "spoofedGroup", S, &ids->spoofedGroup, false) &&
         LookupField(env, cls, "spoofedUid", "I", &ids->spoofedUid, false) &&
         LookupField(env, cls, "spoofedUser", S, &ids->spoofedUser, false) &&
         LookupField(env, cls, "blQueueSizeMB", "I", &ids->blQueueSizeMB, false) &&
         LookupField(env, cls, "blFlags", "I", &ids->blFlags, false);
}

// Returns a private copy that outlives the Java string. A null field and a string whose characters
// cannot be obtained both give null, so the caller cannot tell them apart.
std::unique_ptr<char[]> CopyJavaString(JNIEnv *env, jobject obj, jfieldID id) {
  jstring s = static_cast<jstring>(env->GetObjectField(obj, id));
  if (!s) return nullptr;
  int len = 0;
  const char *chars = GetString(env, s, &len);
  std::unique_ptr<char[]> copy;
  if (chars) {
    copy.reset(new char[size_t(len) + 1]);
    // The extra byte carries the terminating zero along: a text of length 5 copies 6 bytes. The
    // copy has to be finished before ReleaseString, after which `chars` may no longer be used.
    memcpy(copy.get(), chars, size_t(len) + 1);
    ReleaseString(env, s, chars);
  }
  // Reached on the failure path as well, so the local reference does not pile up on a native
  // thread that stays attached to the VM.
  env->DeleteLocalRef(s);
  return copy;
}

}  // namespace

// Inside this body the name aggregateWrites means the member, which hides the process-wide
// variable of the same name; that variable is changed only by the set-up.
QuorClientInitParams::QuorClientInitParams(JNIEnv *env, jobject obj) {
  if (!env || !obj) return;
  jclass cls = env->GetObjectClass(obj);
  if (!cls) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    GTRACE_ERROR(kFile, Module::JniCommon,
                 "QuorClientInitParams: Unable to get the QuorClientInitParams class from Java");
    return;
  }
  // Works on a local copy of the ids, so the lock is held for the lookup and not for the field
  // reads and string copies below.
  JavaFieldIds ids;
  {
    std::lock_guard<std::mutex> g(javaIdsMtx);
    // The cached ids belong to the class of the first object looked up successfully. Later objects
    // must be of that class or a subclass, since the ids are reused without looking at `cls`
    // again.
    if (!javaIds.looked) {
      javaIds.ok = LookupIds(env, cls, &javaIds);
      javaIds.looked = javaIds.ok;  // a failed lookup is tried again next time
    }
    ids = javaIds;
  }
  env->DeleteLocalRef(cls);
  // With an incomplete set no field is read at all, so the record is either fully read or left at
  // its defaults, never filled up to the missing field.
  if (!ids.ok) return;
  allTrace = CopyJavaString(env, obj, ids.allTrace);
  aggregateWrites = env->GetBooleanField(obj, ids.aggregateWrites);
  dbPutBufSize = env->GetIntField(obj, ids.dbPutBufSize);
  dbPutThresholdMB = env->GetIntField(obj, ids.dbPutThresholdMB);
  dbPutThresholdSec = env->GetIntField(obj, ids.dbPutThresholdSec);
  disableLocalIO = env->GetBooleanField(obj, ids.disableLocalIO);
  memPoolSize = env->GetIntField(obj, ids.memPoolSize);
  numWriters = env->GetIntField(obj, ids.numWriters);
  tabletLruLimitKB = env->GetIntField(obj, ids.tabletLruLimitKB);
  readBuffering = env->GetBooleanField(obj, ids.readBuffering);
  rpcTimeout = env->GetIntField(obj, ids.rpcTimeout);
  slowOpsThreshold = env->GetIntField(obj, ids.slowOpsThreshold);
  spoofedGid = env->GetIntField(obj, ids.spoofedGid);
  spoofedGroup = CopyJavaString(env, obj, ids.spoofedGroup);
  spoofedUid = env->GetIntField(obj, ids.spoofedUid);
  spoofedUser = CopyJavaString(env, obj, ids.spoofedUser);
  blQueueSizeMB = env->GetIntField(obj, ids.blQueueSizeMB);
  blFlags = env->GetIntField(obj, ids.blFlags);
}

}  // namespace fs
}  // namespace quor
