// A watchdog for tests that could hang: a thread that ends the test program
// with a message when the test has not finished within its bound. A hung RPC
// thread cannot be stopped and would block every later test, so a hang is
// turned into a failure instead. The bound is far above what any test needs
// and is never what a test checks.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quor {
namespace testsupport {

// Armed from construction to destruction; when still armed after `seconds`
// of real time it prints "watchdog: <what> did not finish within N s" and
// ends the process with exit status 3. Create and destroy on one thread.
class Watchdog {
 public:
  explicit Watchdog(int seconds, std::string what = "the test");
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace testsupport
}  // namespace quor
