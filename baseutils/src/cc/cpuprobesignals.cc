// Keeps the host process's SIGILL handler intact while the library loads.
//
// Crypto++'s CPU feature probe runs from a static initialiser (priority 260)
// and puts the previous SIGILL handler back with signal(), which drops its
// flags and mask. Inside a JVM that turns the VM's SA_SIGINFO handler into
// one called with the wrong arguments. The handler is saved before that
// probe and put back, exactly as it was, right after it.
#include <signal.h>

namespace {

struct sigaction savedSigill;
bool sigillSaved = false;

__attribute__((constructor(200))) void SaveSigillBeforeCpuProbe() {
  sigillSaved = sigaction(SIGILL, nullptr, &savedSigill) == 0;
}

__attribute__((constructor(300))) void RestoreSigillAfterCpuProbe() {
  if (sigillSaved) sigaction(SIGILL, &savedSigill, nullptr);
}

}  // namespace
