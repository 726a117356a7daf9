// The client's one-time process set-up, in its steps: starting the RPC
// layer with the client ids, applying the start-up parameters, and the
// rules of the RPC time-out. QuorClient::GetClient runs them; they are
// separate so that each rule can be driven on its own.
#pragma once

#include <jni.h>

#include <atomic>

namespace quor {
namespace fs {

// Starts the RPC layer (a port the system picks, no worker threads), forms
// the read-ahead and scan-ahead client ids and sets the default time-out.
// 0, or the RPC layer's negative error (written to standard error).
int common_init();

// Applies the start-up parameters in their fixed order (page pool, time-out,
// lookup buffers, local-I/O and aggregation switches, Java VM, writer
// threads, table tunables, container-cache expiry, slow-operation
// threshold). 0, or the page pool's error (the rest is applied regardless).
// REQUIRES: clientInitMutex held.
int hadoop_common_init(JNIEnv *env, int memPoolSize, const char *trace, bool disableLocalIO,
                       bool jaggregateWrites, int numWriterThreads, int tabletLruLimitKB,
                       int rpcTimeout, int dbPutThresholdMB, int dbPutThresholdSec,
                       int dbPutBufSize, int slowOpsThreshold, int blQueueSizeMB, int blFlags);

// The overall RPC time-outs SetRpcTimeout takes, in seconds: 30 to 904
// (three tries of at most 300 seconds each). The settings file and the
// start-up parameters take the same range; 300 is the default.
constexpr int kMinRpcTimeoutSeconds = 30;
constexpr int kMaxRpcTimeoutSeconds = 904;
constexpr int kDefaultRpcTimeoutSeconds = 300;
inline bool RpcTimeoutAccepted(int seconds) {
  return seconds >= kMinRpcTimeoutSeconds && seconds <= kMaxRpcTimeoutSeconds;
}

// The overall RPC time-out of the set-up: a value the caller set (the C
// API's hdfsSetRpcTimeout) stays in force, also when it came before the
// set-up; else a configured value that SetRpcTimeout accepts lasts (a
// refused one is traced at WARN); otherwise the default of 300 seconds
// applies when the RPC layer starts. One object serves the process; tests make their own.
// Threading: the set-up steps run under clientInitMutex; ApplyCaller may
// come from any thread.
class RpcTimeoutSetup {
 public:
  // A caller's time-out: SetRpcTimeout's result; an accepted value is kept
  // by the later set-up steps.
  int ApplyCaller(int seconds);
  // The start-up parameter (0: none), unless the caller set one.
  void ApplyConfigured(int rpcTimeout);
  // The default, unless a configured or a caller's value was accepted.
  void ApplyDefault();
  bool configured() const { return configured_.load(); }

  static RpcTimeoutSetup &Process();

 private:
  std::atomic<bool> configured_{false};
  std::atomic<bool> callerSet_{false};
};

// Starts the write-queue flusher threads so that `numThreads` of them run
// (at least one), adding to those already started. REQUIRES: clientInitMutex.
void StartWriteFlushers(int numThreads);
// How many flusher threads the set-up has started.
int WriteFlushersStarted();

}  // namespace fs
}  // namespace quor
