// The per-queue buffers' flusher thread and log names.
#include "fs/common/gtraceflusher.h"

#include <pthread.h>

#include <cstdio>

#include "fs/common/clock.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {

// Runs a detached thread that dumps the trace buffers period after period, and builds the numbered
// log name of one buffer. StartGTraceFlusher hands the thread its arguments in a heap block;
// FlusherMain copies and frees that block, then stays in GTraceFlusherLoop until the flag is set.
struct FlusherArgs {
  GTrace *gt;
  const volatile bool *shutdown;
};

void *FlusherMain(void *p) {
  FlusherArgs args = *static_cast<FlusherArgs *>(p);
  delete static_cast<FlusherArgs *>(p);
  GTraceFlusherLoop(args.gt, args.shutdown);
  return nullptr;
}

}  // namespace

bool GTraceBufferLogName(const char *logFile, int index, std::string *name) {
  if (logFile == nullptr) return false;
  char buf[kGTraceMaxBufferLogName + 1];
  int n = snprintf(buf, sizeof(buf), "%s-%d", logFile, index);
  // snprintf returns the uncut length, so 256 characters or more are refused and `name` stays
  // untouched.
  if (n < 0 || static_cast<size_t>(n) > kGTraceMaxBufferLogName) return false;
  name->assign(buf, static_cast<size_t>(n));
  return true;
}

void GTraceFlusherLoop(GTrace *gt, const volatile bool *shutdown) {
  while (!*shutdown) {
    gt->DumpAll(true);
    Clock::Get().SleepUs(kGTraceFlushPeriodUs);
  }
}

bool StartGTraceFlusher(GTrace *gt, const volatile bool *shutdown) {
  auto *args = new FlusherArgs{gt, shutdown};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, FlusherMain, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the block over, so it is freed here.
    delete args;
    return false;
  }
  return true;
}

}  // namespace fs
}  // namespace quor
