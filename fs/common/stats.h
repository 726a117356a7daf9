// The process's statistics block and the System V shared-memory segment
// operations that can publish such a block to other processes. The RPC layer
// counts into a process-local block; nothing in the library makes a segment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {
namespace fs {

// Counters of the RPC transport. Each is changed by the RPC thread, except
// `pokes`, which is changed under the RPC server's poke mutex.
struct RpcStats {
  uint64_t callsRecd;
  uint64_t bytesRecd;
  uint64_t callsMade;
  uint64_t bytesSent;
  uint64_t localCallsRecd;
  uint64_t pokes;
  uint64_t falsePokes;
};

// A group that only the servers sharing this code count into.
struct ServerGroupStats {};

// The statistics block, at most MaxStatsSize bytes.
struct Stats {
  static constexpr size_t MaxStatsSize = 4096;

  ServerGroupStats cpu;
  ServerGroupStats disk;
  ServerGroupStats mem;
  ServerGroupStats netw;
  ServerGroupStats localdisk;
  ServerGroupStats fs;
  ServerGroupStats cache;
  ServerGroupStats cleaner;
  RpcStats rpc;
  ServerGroupStats io;
  ServerGroupStats log;
  ServerGroupStats btree;
  ServerGroupStats tt;
  ServerGroupStats resync;
  ServerGroupStats load;
  ServerGroupStats fsadd;
  ServerGroupStats db;

  // Creates (or reuses) the segment for `key` and attaches it; the address
  // or null. The segment is made readable and writable by its owner only;
  // an existing one is reused only when it is this user's and owner-only.
  // A segment that does not fit is replaced only when this process made it;
  // one made by another process is never removed. Failures are printed to
  // standard output. Any thread.
  static void *CreateShm(int key, size_t size);
  // Attaches the existing segment for `key`; the address or null (a missing
  // segment is printed to standard output). Any thread.
  static void *AttachShm(int key, size_t size);
};

static_assert(sizeof(Stats) <= Stats::MaxStatsSize, "statistics block too big");

// The block the RPC layer counts into (process-local, zeroed at load).
extern Stats *serverStats;

}  // namespace fs
}  // namespace quor
