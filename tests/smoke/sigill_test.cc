// Loading the shared library leaves the process's SIGILL handler exactly as
// it was: handler, flags and mask. A JVM that loads the library relies on its
// own SA_SIGINFO handler staying in place.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace {

void HostHandler(int, siginfo_t *, void *) {}

TEST(LibraryLoad, LeavesTheHostsSigillHandlerAsItWas) {
  struct sigaction host = {};
  host.sa_sigaction = HostHandler;
  host.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&host.sa_mask);
  sigaddset(&host.sa_mask, SIGUSR1);
  sigaddset(&host.sa_mask, SIGTERM);
  struct sigaction before = {};
  ASSERT_EQ(sigaction(SIGILL, &host, &before), 0);

  // Each test runs in a process of its own, so this load runs the library's
  // static initialisers (the CPU feature probes among them) now.
  const std::string path = std::string(QUOR_BIN_DIR) + "/../lib/libquorclient.so";
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << "build the quorclient target first: " << dlerror();

  struct sigaction now = {};
  ASSERT_EQ(sigaction(SIGILL, nullptr, &now), 0);
  EXPECT_EQ(now.sa_sigaction, &HostHandler);
  const int kFlags = SA_SIGINFO | SA_RESTART | SA_ONSTACK | SA_NODEFER | SA_RESETHAND;
  EXPECT_EQ(now.sa_flags & kFlags, host.sa_flags);
  EXPECT_TRUE(sigismember(&now.sa_mask, SIGUSR1));
  EXPECT_TRUE(sigismember(&now.sa_mask, SIGTERM));
  EXPECT_FALSE(sigismember(&now.sa_mask, SIGHUP));
  sigaction(SIGILL, &before, nullptr);
  // Not closed: a loaded library stays for the life of the process.
}

}  // namespace
