// The client's start-up parameters (QuorClientInitParams, handed over by the
// Java side or filled by the C API from its settings file) and the
// process-wide settings that the one-time set-up applies from them.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace quor {
namespace fs {

// Ownership: owns its strings. The client's set-up reads a record and does
// not keep it; the caller frees it afterwards. Empty values (0, false, null)
// apply nothing.
struct QuorClientInitParams {
  std::unique_ptr<char[]> allTrace;  // trace level name of the client modules
  bool aggregateWrites = false;
  int32_t dbPutBufSize = 0;        // bytes
  int32_t dbPutThresholdMB = 0;    // MiB
  int32_t dbPutThresholdSec = 0;   // seconds
  bool disableLocalIO = false;
  int32_t memPoolSize = 0;         // 8 KiB pages
  int32_t numWriters = 0;
  int32_t tabletLruLimitKB = 0;
  bool readBuffering = false;      // carried for the caller
  int32_t rpcTimeout = 0;          // seconds
  int32_t slowOpsThreshold = 0;    // milliseconds
  std::unique_ptr<char[]> spoofedGroup;  // carried for the caller
  int32_t spoofedGid = 0;
  int32_t spoofedUid = 0;
  std::unique_ptr<char[]> spoofedUser;
  int32_t blQueueSizeMB = 0;       // MiB
  int32_t blFlags = 0;

  QuorClientInitParams() = default;
  // Reads the fields of the Java start-up object `obj`. A missing class or
  // field is traced and leaves every member empty. The field ids are looked
  // up once per process. Call on a thread attached to the VM.
  QuorClientInitParams(JNIEnv *env, jobject obj);
  QuorClientInitParams(const QuorClientInitParams &) = delete;
  QuorClientInitParams &operator=(const QuorClientInitParams &) = delete;
};

// ---- process-wide settings -------------------------------------------------------
// Written by the one-time set-up under the client-initialisation mutex and read
// without a lock afterwards; the atomics are also written later (see each).

// Local transfers through shared memory are allowed. Only ever goes from true
// to false: by the parameters, or by any client whose default uid is not the
// process's real uid.
extern std::atomic<bool> configuredLocalIO;
extern bool aggregateWrites;
// Starting buffer sizes of user and group lookups (bytes); they only grow.
extern std::atomic<int32_t> UserBufferSize;
extern std::atomic<int32_t> GroupBufferSize;
extern JavaVM *jvm;
// Table client and bulk loader tunables (read by them at each use).
extern int32_t TabletLRUlimit;                      // tablet cache entries
extern uint64_t PUT_BUFFER_MEMORY_THRESHOLD;        // bytes
extern int32_t PUT_BUFFER_PERIODIC_FLUSH_INTERVAL;  // seconds
extern int64_t TARGET_PUTBUFFER_SIZE;               // bytes
// Bulk-load queue size in bytes despite its name; 64-bit so that any MiB
// count of the parameters fits.
extern int64_t BLQueueSizeMB;
extern int32_t BLflags;
extern int32_t slowOpsTraceThreshold;  // milliseconds, 0: off
// Lengths of "/quor/" and "quorfs://", set by every client constructor.
extern int32_t prefixLen;
extern int32_t uriLen;
// Read-ahead and scan-ahead ids of this process (address << 32 | pid ...).
extern uint64_t ReadaheadClientId;
extern uint64_t ScanaheadClientId;

// Applies the table and bulk-load tunables of the parameters (tablet cache
// limit, put-buffer size, threshold and period, bulk-load queue size and
// flags); values of 0 or less apply nothing.
void ApplyTableTunables(int tabletLruLimitKB, int dbPutThresholdMB, int dbPutThresholdSec,
                        int dbPutBufSize, int blQueueSizeMB, int blFlags);

}  // namespace fs
}  // namespace quor
