/*
 * Holds the security lock and prints diagnostics that pass the level gate.
 */
#include "fs/common/securityglobals.h"

#include <cstdio>

extern "C" {
QUOR_EXPORT int security_logLevel = 0;
}

namespace quor {
namespace fs {

std::mutex security_mtx;

void SecLog(int level, const char *fmt, ...) {
  // At the default 0, kSecError prints and kSecInfo returns here.
  if (security_logLevel < level) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

}  // namespace fs
}  // namespace quor
