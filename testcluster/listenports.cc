#include "testcluster/listenports.h"

#include <sys/random.h>

#include <cstdio>
#include <mutex>
#include <random>

namespace quor {
namespace testcluster {

namespace {
constexpr int kLowest = 10000;  // below lie the well-known and registered services

// Read once: the range does not change while tests run.
void EphemeralRange(int *low, int *high) {
  static int lo = 32768, hi = 60999;  // the kernel's default
  static std::once_flag once;
  std::call_once(once, [] {
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (!f) return;
    int a = 0, b = 0;
    if (fscanf(f, "%d %d", &a, &b) == 2 && a > 0 && a <= b && b <= 65535) {
      lo = a;
      hi = b;
    }
    fclose(f);
  });
  *low = lo;
  *high = hi;
}
}  // namespace

void ListenPortRanges(int ephemeralLow, int ephemeralHigh, int *low1, int *high1, int *low2, int *high2) {
  *low1 = kLowest;
  *high1 = ephemeralLow - 1;
  *low2 = ephemeralHigh + 1 > kLowest ? ephemeralHigh + 1 : kLowest;
  *high2 = 65535;
}

uint16_t PickListenPort() {
  int elo = 0, ehi = 0;
  EphemeralRange(&elo, &ehi);
  int l1, h1, l2, h2;
  ListenPortRanges(elo, ehi, &l1, &h1, &l2, &h2);
  int n1 = h1 >= l1 ? h1 - l1 + 1 : 0, n2 = h2 >= l2 ? h2 - l2 + 1 : 0;
  if (n1 + n2 == 0) return 0;
  // Seeded from the system so that parallel test processes spread out.
  static std::mutex mu;
  static std::minstd_rand rng([] {
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != ssize_t(sizeof seed)) seed = 0x5eed;
    return seed;
  }());
  std::lock_guard<std::mutex> g(mu);
  int k = std::uniform_int_distribution<int>(0, n1 + n2 - 1)(rng);
  return uint16_t(k < n1 ? l1 + k : l2 + (k - n1));
}

}  // namespace testcluster
}  // namespace quor
