// More than one request of one caller's read on the wire at once: the parts
// of a large read (stream reads of many 128 KiB requests, the page runs of a
// Java read) run on the caller's thread and on a few helper threads, so one
// part's server time, receive and checksums overlap the others'. The parts
// stay the requests they were; only when they are sent changes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

// At most this many parts of one read are in flight: the caller plus three
// helpers. All replies of a process are received by its one RPC thread, so
// past a few the receive and copy, not the wait, bound a read; each piece
// of a local read also holds its staging pool pages while it is out, and
// the server answers one connection's calls in turn. A part that itself
// spans two fids (a stream request across a chunk edge) reads its pieces
// the same way, so a stream read may have a few more out at the edges.
constexpr int kReadsInFlight = 4;

// Calls part(i) for every i in [0, n), in order of claim (ascending), with at
// most `maxInFlight` calls running at once: the calling thread runs parts
// itself and threads of the process-wide fetch pool (fetchpool.h) run the
// others. part(i)
// returns false when the parts after i are not wanted (an error, the end of
// the file): parts above i not yet claimed when that result is in are
// skipped, those already running finish. Returns only after every started part returned,
// so nothing a part touches (the caller's buffers, the inode) is used after
// the call. With n <= 1 or maxInFlight <= 1 everything runs on the caller.
// Threading: any thread except the RPC thread; part(i) runs on any thread,
// concurrently with other parts, and must not throw. Helpers that cannot be
// started leave more parts to the caller; no failure is reported.
void RunReadParts(int n, int maxInFlight, const std::function<bool(int)> &part);

// The acting identity and the caller-named servers of the calling thread,
// taken so that a part run on a helper thread sends the credentials and
// uses the servers the caller's own requests would.
// Threading: made on the caller's thread; Apply on any thread, at once.
class ReadCallerContext {
 public:
  explicit ReadCallerContext(QuorClient *client);
  // Runs fn with this context installed on the current thread (directly on
  // the caller's own thread).
  void Run(const std::function<void()> &fn) const;

 private:
  QuorClient *client_;
  uint64_t callerThread_;
  uint32_t uid_ = 0;
  std::vector<gid_t> gids_;
  const CallerServers *callers_;
};

}  // namespace fs
}  // namespace quor
