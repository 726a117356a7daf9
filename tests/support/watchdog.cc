/*
 * A thread waits on a condition variable until the destructor sets the flag under the mutex, or
 * ends the process when the bound runs out first.
 */
#include "tests/support/watchdog.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace quor {
namespace testsupport {

Watchdog::Watchdog(int seconds, std::string what) {
  thread_ = std::thread([this, seconds, what] {
    std::unique_lock<std::mutex> g(m_);
    if (!cv_.wait_for(g, std::chrono::seconds(seconds), [this] { return done_; })) {
      fprintf(stderr, "watchdog: %s did not finish within %d s\n", what.c_str(), seconds);
      fflush(stderr);
      // _exit runs no destructors or exit handlers, which could block on whatever hangs.
      _exit(3);
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> g(m_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace testsupport
}  // namespace quor
