// The module table, the level names, the identifier printers and level
// changes by name.
#include "fs/common/modules.h"

#include <strings.h>

#include <cinttypes>

namespace quor {
namespace fs {

// Indexed by level number, so the order must follow the Level values; LevelFromName returns the
// matching index as the level. Level::Default has no text here and is handled apart.
const char *const LevelInfo[Level::Total] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};

void FCPrintID(FILE *out, uint64_t id) { fprintf(out, "Thread: %ld ", static_cast<long>(id)); }

// Returns the characters actually stored, not snprintf's would-be length, so a caller can advance
// by the result without passing the terminating NUL. With room 8 and id 12, the full text has 11
// characters, 7 are kept and 7 is returned.
int FCPrintIDBuf(char *buf, int room, uint64_t id) {
  if (room <= 0) return 0;
  int n = snprintf(buf, static_cast<size_t>(room), "Thread: %ld ", static_cast<long>(id));
  return n < room ? n : room - 1;
}

void NFSPrintID(FILE *out, uint64_t id) {
  fprintf(out, "%d.%d.%d.%d[%#lx] ", static_cast<int>((id >> 56) & 0xff),
          static_cast<int>((id >> 48) & 0xff), static_cast<int>((id >> 40) & 0xff),
          static_cast<int>((id >> 32) & 0xff), static_cast<unsigned long>(id & 0xffffffffu));
}

// Gives the same text as NFSPrintID, so a format change belongs in both. The longest text has 28
// characters, so a room of 29 never cuts it.
int NFSPrintIDBuf(char *buf, int room, uint64_t id) {
  if (room <= 0) return 0;
  int n = snprintf(buf, static_cast<size_t>(room), "%d.%d.%d.%d[%#lx] ",
                   static_cast<int>((id >> 56) & 0xff), static_cast<int>((id >> 48) & 0xff),
                   static_cast<int>((id >> 40) & 0xff), static_cast<int>((id >> 32) & 0xff),
                   static_cast<unsigned long>(id & 0xffffffffu));
  return n < room ? n : room - 1;
}

namespace {
// Server identifiers carry a peer (IPv4 and port) when their top bits are 01.
bool IsPeerId(uint64_t id) { return (id >> 62) == 1; }
}  // namespace

void QSRVPrintID(FILE *out, uint64_t id) {
  if (!IsPeerId(id)) return;
  fprintf(out, "%u.%u.%u.%u:%u ", static_cast<unsigned>((id >> 24) & 0xff),
          static_cast<unsigned>((id >> 16) & 0xff), static_cast<unsigned>((id >> 8) & 0xff),
          static_cast<unsigned>(id & 0xff), static_cast<unsigned>((id >> 32) & 0xffff));
}

int QSRVPrintIDBuf(char *buf, int room, uint64_t id) {
  if (room <= 0) return 0;
  if (!IsPeerId(id)) {
    buf[0] = '\0';
    return 0;
  }
  int n = snprintf(buf, static_cast<size_t>(room), "%u.%u.%u.%u:%u ",
                   static_cast<unsigned>((id >> 24) & 0xff),
                   static_cast<unsigned>((id >> 16) & 0xff),
                   static_cast<unsigned>((id >> 8) & 0xff), static_cast<unsigned>(id & 0xff),
                   static_cast<unsigned>((id >> 32) & 0xffff));
  return n < room ? n : room - 1;
}

// The single level fills both level fields of a row, so a module whose starting level differs from
// its default needs a written-out row, as Hoststats has.
#define QSRV_MODULE(name, lvl) {name, lvl, lvl, QSRVPrintID, QSRVPrintIDBuf}
#define FC_MODULE(name, lvl) {name, lvl, lvl, FCPrintID, FCPrintIDBuf}

// A row's position is its module number: ModuleFromName returns the index and SetModuleLevel
// stores through it. Inserting or moving a row renumbers those after it, so the Module values must
// change in step.
moduleInfo ModuleInfo[Module::Total] = {
    QSRV_MODULE("Global", Level::Info),            // 0
    QSRV_MODULE("RPC", Level::Err),                // 1
    QSRV_MODULE("MessageQueue", Level::Err),       // 2
    QSRV_MODULE("CacheMgr", Level::Info),          // 3
    QSRV_MODULE("IOMgr", Level::Info),             // 4
    QSRV_MODULE("Transaction", Level::Err),        // 5
    QSRV_MODULE("Log", Level::Err),                // 6
    QSRV_MODULE("Cleaner", Level::Info),           // 7
    QSRV_MODULE("Allocator", Level::Err),          // 8
    QSRV_MODULE("BTreeMgr", Level::Err),           // 9
    QSRV_MODULE("BTree", Level::Err),              // 10
    QSRV_MODULE("BTreeDelete", Level::Err),        // 11
    QSRV_MODULE("BTreeOwnership", Level::Info),    // 12
    QSRV_MODULE("QuorServerFile", Level::Err),     // 13
    QSRV_MODULE("QuorServerDir", Level::Info),     // 14
    QSRV_MODULE("Container", Level::Info),         // 15
    QSRV_MODULE("Snapshot", Level::Info),          // 16
    QSRV_MODULE("Util", Level::Err),               // 17
    QSRV_MODULE("Replication", Level::Info),       // 18
    QSRV_MODULE("PunchHole", Level::Err),          // 19
    QSRV_MODULE("KvStore", Level::Info),           // 20
    QSRV_MODULE("Truncate", Level::Err),           // 21
    QSRV_MODULE("Orphanage", Level::Info),         // 22
    QSRV_MODULE("FileServer", Level::Info),        // 23
    QSRV_MODULE("Defer", Level::Err),              // 24
    QSRV_MODULE("ServerCommand", Level::Info),     // 25
    QSRV_MODULE("Write", Level::Err),              // 26
    QSRV_MODULE("DB", Level::Info),                // 27
    QSRV_MODULE("DBRpc", Level::Info),             // 28
    QSRV_MODULE("HighLatency", Level::Info),       // 29
    QSRV_MODULE("DBLocks", Level::Err),            // 30
    QSRV_MODULE("DBMemIndex", Level::Err),         // 31
    QSRV_MODULE("DBPermission", Level::Info),      // 32
    {"NFSD", Level::Info, Level::Info, NFSPrintID, NFSPrintIDBuf},  // 33
    FC_MODULE("Cidcache", Level::Err),             // 34
    FC_MODULE("Client", Level::Err),               // 35
    FC_MODULE("Fidcache", Level::Err),             // 36
    FC_MODULE("Fidmap", Level::Err),               // 37
    FC_MODULE("Inode", Level::Err),                // 38
    FC_MODULE("JniCommon", Level::Err),            // 39
    FC_MODULE("Shmem", Level::Err),                // 40
    FC_MODULE("Table", Level::Err),                // 41
    FC_MODULE("FSCommon", Level::Err),             // 42
    FC_MODULE("LibHdfsApi", Level::Err),           // 43
    FC_MODULE("LibHdfsApiSupport", Level::Err),    // 44
    FC_MODULE("LibHdfsFCClusterConf", Level::Err), // 45
    QSRV_MODULE("FSCK", Level::Info),              // 46
    QSRV_MODULE("FsckInf", Level::Info),           // 47
    // Hoststats is built with INFO but starts at ERROR.
    {"Hoststats", Level::Info, Level::Err, FCPrintID, FCPrintIDBuf},  // 48
    FC_MODULE("Tabletcache", Level::Err),          // 49
    FC_MODULE("BulkLoadClient", Level::Info),      // 50
    FC_MODULE("ApiCommon", Level::Err),            // 51
};

#undef QSRV_MODULE
#undef FC_MODULE

int LevelFromName(const char *name) {
  if (name == nullptr) return -1;
  if (strcasecmp(name, "DEFAULT") == 0) return Level::Default;
  for (int i = 0; i < Level::Total; i++) {
    if (strcasecmp(name, LevelInfo[i]) == 0) return i;
  }
  return -1;
}

int ModuleFromName(const char *name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < Module::Total; i++) {
    if (strcasecmp(name, ModuleInfo[i].name) == 0) return i;
  }
  return -1;
}

int SetModuleLevel(int module, int level) {
  // Level::Default itself passes this check and is stored as it is, not translated to the module's
  // default level.
  if (module < 0 || module >= Module::Total || level < 0 || level > Level::Default) return 22;
  // The level publishes no other data, so relaxed order is enough; another thread may go on seeing
  // the old level for a moment.
  ModuleInfo[module].level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
  return 0;
}

int SetModuleLevelByName(const char *moduleName, const char *levelName) {
  int module = ModuleFromName(moduleName);
  int level = LevelFromName(levelName);
  // Both lookups give -1 for a null or unknown name, and both results are checked before the
  // store, so a bad pair changes nothing.
  if (module < 0 || level < 0) return 22;
  return SetModuleLevel(module, level);
}

void ResetModuleLevels() {
  for (int i = 0; i < Module::Total; i++) ModuleInfo[i].level = ModuleInfo[i].defaultLevel;
  // Must come after the loop, which gives Hoststats its default level like the rest; its starting
  // level is ERROR instead.
  ModuleInfo[Module::Hoststats].level = Level::Err;
}

}  // namespace fs
}  // namespace quor
