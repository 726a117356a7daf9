// Trace levels and the 52 trace modules: each module has a name, a built-in
// level and the level in force, which every trace call reads to decide
// whether to record an entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace quor {
namespace fs {

// Trace levels; a lower number is more severe. An entry is recorded when its
// level is at most its module's level in force. "DEFAULT" (5) keeps every
// entry.
namespace Level {
enum : uint8_t { Fatal = 0, Err = 1, Warn = 2, Info = 3, Debug = 4, Total = 5 };
constexpr uint8_t Default = 5;
}  // namespace Level

// The level names, indexed by level: "FATAL", "ERROR", "WARN", "INFO", "DEBUG".
extern const char *const LevelInfo[Level::Total];

// Module ids (u8). Scoped because several names (Client, Table, Inode, ...)
// are also class names.
namespace Module {
enum : uint8_t {
  Global = 0,
  RPC = 1,
  MessageQueue = 2,
  CacheMgr = 3,
  IOMgr = 4,
  Transaction = 5,
  Log = 6,
  Cleaner = 7,
  Allocator = 8,
  BTreeMgr = 9,
  BTree = 10,
  BTreeDelete = 11,
  BTreeOwnership = 12,
  QuorServerFile = 13,
  QuorServerDir = 14,
  Container = 15,
  Snapshot = 16,
  Util = 17,
  Replication = 18,
  PunchHole = 19,
  KvStore = 20,
  Truncate = 21,
  Orphanage = 22,
  FileServer = 23,
  Defer = 24,
  ServerCommand = 25,
  Write = 26,
  DB = 27,
  DBRpc = 28,
  HighLatency = 29,
  DBLocks = 30,
  DBMemIndex = 31,
  DBPermission = 32,
  NFSD = 33,
  Cidcache = 34,
  Client = 35,
  Fidcache = 36,
  Fidmap = 37,
  Inode = 38,
  JniCommon = 39,
  Shmem = 40,
  Table = 41,
  FSCommon = 42,
  LibHdfsApi = 43,
  LibHdfsApiSupport = 44,
  LibHdfsFCClusterConf = 45,
  FSCK = 46,
  FsckInf = 47,
  Hoststats = 48,
  Tabletcache = 49,
  BulkLoadClient = 50,
  ApiCommon = 51,
  Total = 52,
};
}  // namespace Module

// Identifier printers: print the identifier part of a trace line. The stream
// form writes to `out`; the buffer form writes at most `room` bytes (always
// terminated when room > 0) and returns the characters it wrote.
typedef void (*PrintIDFunc)(FILE *out, uint64_t id);
typedef int (*PrintIDBufFunc)(char *buf, int room, uint64_t id);

// Client modules: "Thread: %ld " with the identifier as a signed number.
void FCPrintID(FILE *out, uint64_t id);
int FCPrintIDBuf(char *buf, int room, uint64_t id);
// NFS module: "%d.%d.%d.%d[%#lx] ": the four top bytes, then the low 32 bits.
void NFSPrintID(FILE *out, uint64_t id);
int NFSPrintIDBuf(char *buf, int room, uint64_t id);
// Server modules: "%u.%u.%u.%u:%u " (low 32 bits as IPv4, bits 32-47 as the
// port) only when the two top bits are 01; nothing otherwise.
void QSRVPrintID(FILE *out, uint64_t id);
int QSRVPrintIDBuf(char *buf, int room, uint64_t id);

// One row of the module table.
struct moduleInfo {
  const char *name;
  uint8_t defaultLevel;
  // Read without a lock by every trace call and written without one by level
  // changes: relaxed atomic loads and stores, so a change takes effect for
  // later reads and no thread ever sees a torn value.
  std::atomic<uint8_t> level;
  PrintIDFunc printID;
  PrintIDBufFunc printIDBuf;
};

// The module table, indexed by module id. Process-wide; only `level` changes.
extern moduleInfo ModuleInfo[Module::Total];

// True when an entry of `level` of `module` would be recorded. Callers test
// this before building costly arguments.
inline bool TraceEnabled(uint8_t module, uint8_t level) {
  return module < Module::Total && ModuleInfo[module].level.load(std::memory_order_relaxed) >= level;
}

// The level for a level name, matched without regard to case: "FATAL" 0 ..
// "DEBUG" 4 and "DEFAULT" 5. -1 for a null or unknown name.
int LevelFromName(const char *name);

// The module id for a module name (as printed, case ignored); -1 when none.
int ModuleFromName(const char *name);

// Sets the level in force of one module: 0, or 22 (EINVAL) for a module
// outside 0..51 or a level above 5; nothing changes on failure.
int SetModuleLevel(int module, int level);

// Sets a module's level by names: `moduleName` as printed ("Client", "RPC";
// case ignored) and `levelName` as for LevelFromName. 0, or 22 when either
// name is unknown (nothing changes then).
int SetModuleLevelByName(const char *moduleName, const char *levelName);

// Puts every module back to its start level (the built-in one, except
// Hoststats which starts at ERROR). For tests and a trace reset.
void ResetModuleLevels();

}  // namespace fs
}  // namespace quor
