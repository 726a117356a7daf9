// Run-time control of the trace facility that reports through a callback:
// setting one module's level, and the (empty) tracing-information request.
#pragma once

namespace quor {
namespace fs {

// Receives the outcome of a trace control request: 0 or a negated errno.
typedef void (*GTraceStatusCallback)(void *arg, int status);

// Writes "SetTrace(%d, %d)" (no newline) to standard error, then sets the
// level in force of `module` (0..51) to `level` (0..4, DEBUG also raising
// GTraceSingleThread::debugTraceEnabled_) and calls callback(arg, 0); a
// module or level out of range changes nothing and calls callback(arg, -22).
// Thread-safe in the way level changes are: a single byte is written.
void GTraceSetTraceLevel(int module, int level, GTraceStatusCallback callback, void *arg);

// Calls callback(callbackArg, 0) and reports nothing else; `arg` is unused.
void GTraceGetTracingInfo(void *arg, GTraceStatusCallback callback, void *callbackArg);

}  // namespace fs
}  // namespace quor
