// A watchdog for tests that could hang: a thread that ends the test program
// with a message when the test has not finished within its bound. A hung RPC
// thread cannot be stopped and would block every later test, so a hang is
// turned into a failure instead. The bound is far above what any test needs
// and is never what a test checks.
#pragma once

#include <chrono>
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

// Waits until `pred` holds, looking every millisecond, for at most
// `seconds` of real time: for a state another thread reaches in its own
// time (an accept, a close). True when it held. The bound only ends a wait
// that would never end; it is never what a test checks. Any thread.
template <class F>
bool Eventually(F pred, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
}  // namespace quor
