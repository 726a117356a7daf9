// Listening ports of the test cluster's servers: chosen outside the range
// the kernel hands out to outgoing connections, so that a server stopped
// and restarted on its port never finds it taken by a client socket of this
// or another process (its bind would fail with EADDRINUSE).
#pragma once

#include <cstdint>

namespace quor {
namespace testcluster {

// A random port below or above the kernel's ephemeral range
// (net.ipv4.ip_local_port_range) and not below 10000; 0 when there is no
// such port (then the system picks one). The caller binds it and asks
// again when it is taken. Threading: any thread.
uint16_t PickListenPort();

// The ports PickListenPort chooses from, [low1, high1] and [low2, high2]
// (an empty range has low > high), for the given ephemeral range.
void ListenPortRanges(int ephemeralLow, int ephemeralHigh, int *low1, int *high1, int *low2, int *high2);

}  // namespace testcluster
}  // namespace quor
