// Process-wide globals of the security state: the one mutex that guards keys,
// tickets and cluster options, and the level that gates security diagnostics.
#pragma once

#include <cstdarg>
#include <mutex>

#include "fs/common/export.h"

// Diagnostics of the security code go to standard error when this is at least
// 0 (errors), above 0 (information) or above 1 (debugging). Set by the host
// program; 0 unless it does.
extern "C" {
QUOR_EXPORT extern int security_logLevel;
}

namespace quor {
namespace fs {

// Guards the key and ticket stores, the cluster options and the creation of
// the security object. Lock order: the RPC layer's binding table mutex
// (wkBindingMtx) is taken BEFORE this one; nothing calls into the RPC layer
// while holding it. Never held during encryption or decryption.
extern std::mutex security_mtx;

enum SecLogLevel { kSecError = 0, kSecInfo = 1, kSecDebug = 2 };

// Writes a diagnostic to standard error when `security_logLevel` >= `level`.
// Never pass key or ticket material.
void SecLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace fs
}  // namespace quor
