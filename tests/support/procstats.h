// What a test can read about a process from /proc: its resident memory, the
// CPU time it has used and the descriptors it holds. Each reads the files
// afresh; safe from any thread.
#pragma once

#include <sys/types.h>

namespace quor {
namespace testsupport {

// Resident size of this process in KiB; 0 when it cannot be read.
long ResidentKiB();
// CPU time (user and system) process `pid` has used, in seconds; -1 when it
// cannot be read.
double CpuSeconds(pid_t pid);
// Descriptors process `pid` holds open; -1 when they cannot be listed.
int OpenDescriptors(pid_t pid);

}  // namespace testsupport
}  // namespace quor
