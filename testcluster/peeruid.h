// The user owning the other end of a same-host TCP connection, as the
// kernel knows it: what the file server trusts before it touches a shared-
// memory segment a caller names.
#pragma once

#include <cstdint>

namespace quor {
namespace testcluster {

// The user owning the peer's end of loopback or same-host IPv4 connection
// `fd`; false when it cannot be told (not IPv4, the peer's socket is gone,
// or it is in a state that names no user). Asks the kernel for that one
// socket (sock_diag), so the cost does not grow with the sockets open on
// the host; only a kernel without that lookup has the whole TCP table read.
// Answers are remembered per socket and peer. Threading: any thread, but
// `fd` must be the caller's connection for the whole call.
bool PeerSocketUid(int fd, uint32_t *uid);

// How often PeerSocketUid read the whole TCP table. Any thread.
uint64_t PeerSocketTableReads();

}  // namespace testcluster
}  // namespace quor
