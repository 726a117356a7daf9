// Trace control requests answered through a callback.
#include "fs/common/gtracelevel.h"

#include <cstdint>
#include <cstdio>

#include "fs/common/gtrace.h"
#include "fs/common/modules.h"

namespace quor {
namespace fs {

// Answers two trace control requests, reporting each outcome through an optional callback before
// returning.
void GTraceSetTraceLevel(int module, int level, GTraceStatusCallback callback, void *arg) {
  fprintf(stderr, "SetTrace(%d, %d)", module, level);
  // The cast turns a negative level into a huge value (-1 becomes 4294967295), so one comparison
  // rejects both ends.
  if (static_cast<unsigned>(level) > Level::Debug || module < 0 || module >= Module::Total) {
    if (callback != nullptr) callback(arg, -22);
    return;
  }
  // Raised only: moving the module to a lower level later does not clear it here.
  if (level == Level::Debug) GTraceSingleThread::debugTraceEnabled_ = true;
  ModuleInfo[module].level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
  if (callback != nullptr) callback(arg, 0);
}

void GTraceGetTracingInfo(void * /*arg*/, GTraceStatusCallback callback, void *callbackArg) {
  if (callback != nullptr) callback(callbackArg, 0);
}

}  // namespace fs
}  // namespace quor
