// Accepted sockets that have not brought a whole first frame yet. Each one
// counts against its peer's limits on incoming connections from its accept
// on, until its first frame gives it a binding (which counts from then on)
// or it closes, so that connections that never send meet the same limits as
// those that do. The RPC thread closes one that stays silent too long, and
// gives the oldest up when room is needed (RpcServer does the closing).
//
// Threading: any thread; the accept thread admits, the RPC thread takes
// sockets out (bound, closed, given up). One mutex guards the table; lock
// order: RpcBinding::wkBindingMtx before it. Nothing here touches a socket.
#pragma once

#include <cstdint>
#include <vector>

namespace quor {
namespace fs {

class AcceptedSockets {
 public:
  // What was known of a socket at its accept. The number alone is not the
  // socket: once closed it may name another, so a closer checks the rest.
  struct Entry {
    int sock = -1;
    uint32_t peerIp = 0;  // host order
    uint16_t peerPort = 0;
    uint16_t localPort = 0;
    uint64_t acceptedMs = 0;  // monotonic milliseconds (the Clock seam)
    uint64_t serial = 0;      // accept order, from 1
    // The accepting thread has handed the socket over (it is watched):
    // only then may another thread close it.
    bool watched = false;
  };

  // Records a socket just accepted (replacing what an earlier socket of
  // that number left) and returns its serial. It counts from now on, but is
  // given to nobody to close (Oldest, AcceptedBy) before MarkWatched.
  static uint64_t Admit(int sock, uint32_t peerIp, uint16_t peerPort, uint16_t localPort, uint64_t nowMs);
  // The accepting thread is done with the socket of `serial`.
  static void MarkWatched(int sock, uint64_t serial);
  // The socket got its binding or is closing: it leaves the table and the
  // counts. Nothing when it is not there. Call it before the socket closes.
  static void Leave(int sock);
  // Leaves only when the entry is still the one of `serial`.
  static void LeaveIfStill(int sock, uint64_t serial);
  static bool Lookup(int sock, Entry *out);

  // Sockets in the table: from `peerIp`, and in all.
  static int CountFor(uint32_t peerIp);
  static int Count();
  // The watched socket accepted longest ago (from `peerIp` only when
  // perPeer), other than `except`, for which `take` (when given) holds; false when
  // there is none. `take` is asked of the kOldestTried oldest only, so
  // that a call costs the same however many sockets wait; it runs under
  // the table's lock and must not call in here.
  static constexpr int kOldestTried = 16;
  static bool Oldest(uint32_t peerIp, bool perPeer, int except, Entry *out, bool (*take)(const Entry &) = nullptr);
  // Every watched socket accepted at or before `cutoffMs`, oldest first.
  static std::vector<Entry> AcceptedBy(uint64_t cutoffMs);

  // Sockets admitted past the limits, for the RPC thread to make room for
  // (or refuse). Queue returns true when the caller must post the work
  // (nothing was queued before); Take empties the queue.
  static bool QueueOverLimit(int sock, uint64_t serial);
  static std::vector<Entry> TakeOverLimit();
};

}  // namespace fs
}  // namespace quor
