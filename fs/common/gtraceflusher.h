// Support for one trace buffer per CPU queue: the log-file name of each
// buffer and the flusher that prints every buffer once a minute.
#pragma once

#include <cstdint>
#include <string>

namespace quor {
namespace fs {

class GTrace;

constexpr uint64_t kGTraceFlushPeriodUs = 60ull * 1000 * 1000;
constexpr size_t kGTraceMaxBufferLogName = 255;

// The log file of buffer `index`: "%s-%d" of (`logFile`, index). False when
// `logFile` is null or the name would be longer than 255 characters (a
// shortened name would point at some other file).
bool GTraceBufferLogName(const char *logFile, int index, std::string *name);

// Until `*shutdown` is set: prints every buffer of `gt` (Dump with its
// mutex), then sleeps one period on the process clock. The flag is read once
// per pass, so the loop ends within a period of it being set.
// Threading: any thread; `gt` and the flag must outlive the loop.
void GTraceFlusherLoop(GTrace *gt, const volatile bool *shutdown);

// Runs GTraceFlusherLoop on a new detached thread. False when the thread
// cannot be started (nothing runs then).
bool StartGTraceFlusher(GTrace *gt, const volatile bool *shutdown);

}  // namespace fs
}  // namespace quor
