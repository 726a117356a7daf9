// Row keys, table set-up and the process's memory figures for bench_table.
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/table/tablebench.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/proto/protowrap.h"
#include "fs/server/db/stringref.h"

namespace quor {
namespace bench {

namespace {

// Supplies what the bench cases share: reproducible row keys with matching split points, table
// creation, and readings of the process's memory and CPU use. Mix scrambles a row index so that
// neighbouring indexes get unrelated prefixes, which RowKey reduces to 16 values and SplitKeys
// uses as tablet borders. CreateAndOpenTable gives a case its open table, and FindTable later
// finds the recorded ones again. CpuMeter takes its readings when it is built, and Share returns
// the use since then.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A "Vm...:" line of /proc/self/status in bytes, 0 when missing.
uint64_t StatusBytes(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = strlen(field);
  // The kernel gives these fields in kB, so a line with 2048 yields 2097152 bytes. The conversion
  // skips the blanks after the field name and stops at the unit.
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return strtoull(line.c_str() + n, nullptr, 10) * 1024;
  return 0;
}


}  // namespace

// The key is a prefix from 00 to 15, a dash and the low 48 bits of the index in hex; index 300
// ends in 00000000012c. It depends on the index alone, so the gets can rebuild the keys that the
// puts wrote.
std::string RowKey(uint64_t i) {
  char buf[32];
  snprintf(buf, sizeof buf, "%02u-%012" PRIx64, unsigned(Mix(i) % 16), uint64_t(i & 0xffffffffffffull));
  return std::string(buf, kRowKeyLength);
}

// Whole KiB only, rounded down: 65536 gives "64KiB" and 1536 would give "1KiB".
std::string SizeName(size_t bytes) {
  return bytes >= 1024 ? std::to_string(bytes / 1024) + "KiB" : std::to_string(bytes) + "B";
}

// 16 tablets need the 15 borders "01" to "15"; 1 tablet needs none. A border such as "01" sorts
// after every "00-" key and before every "01-" key, so each tablet gets one prefix. Higher counts
// also stop at "15", since no key has a larger prefix.
std::vector<std::string> SplitKeys(int tablets) {
  std::vector<std::string> keys;
  for (int i = 1; i < tablets && i < 16; ++i) {
    char buf[8];
    snprintf(buf, sizeof buf, "%02d", i);
    keys.push_back(buf);
  }
  return keys;
}

// Returns the open table, which the caller has to close, or null after printing which step failed.
// fidOut, when given, is set only on success.
fs::Inode *CreateAndOpenTable(TableBench *b, const std::string &path, int tablets, int *family, bool bulkLoadMode,
                              fs::FidMsg *fidOut) {
  fs::TableAttr attr;
  if (bulkLoadMode) attr.set_bulkload(true);
  fs::TableAces aces;
  fs::FidMsg fid;
  std::vector<std::string> splits = SplitKeys(tablets);
  std::vector<fs::StringRef> keys;
  for (const std::string &s : splits) keys.emplace_back(s.data(), s.size());
  int r = fs::apiCommonCreateTable(b->client, path.c_str(), &fid, nullptr, 0644, &attr, &aces,
                                   keys.empty() ? nullptr : keys.data(), uint32_t(keys.size()));
  if (r != 0) {
    printf("%s: create failed: %s (%d)\n", path.c_str(), strerror(r), r);
    return nullptr;
  }
  fs::ColumnFamilyAttr cf;
  r = fs::apiCommonCreateColumnFamily(b->client, &fid, "cf", &cf);
  if (r != 0) {
    printf("%s: family create failed: %s (%d)\n", path.c_str(), strerror(r), r);
    return nullptr;
  }
  fs::Inode *t = b->client->OpenTable(path.c_str(), nullptr, &r);
  if (!t) {
    printf("%s: open failed: %s (%d)\n", path.c_str(), strerror(r), r);
    return nullptr;
  }
  r = fs::apiCommonGetFamilyId(b->client, t, "cf", family);
  if (r != 0) {
    printf("%s: family look-up failed: %s (%d)\n", path.c_str(), strerror(r), r);
    // The table is already open at this point, so this failure has to close it; the earlier ones
    // have nothing to close.
    b->client->CloseTable(t);
    return nullptr;
  }
  if (fidOut) *fidOut = fid;
  return t;
}

// Prefers the table with the most rows, and the earlier one on a tie. The pointer leads into
// b->tables, so it does not survive a later push_back that reallocates.
const LoadedTable *FindTable(const TableBench *b, size_t rowSize, int tablets) {
  const LoadedTable *best = nullptr;
  for (const LoadedTable &t : b->tables)
    if (t.rowSize == rowSize && t.tablets == tablets && (!best || t.rows > best->rows)) best = &t;
  return best;
}

// Writing 5 to clear_refs resets VmHWM to the current resident set.
bool ResetPeakRss() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = fputs("5", f) >= 0;
  // fclose comes first in the condition, so the file is closed even when fputs failed. The write
  // is buffered, so the kernel's refusal may only appear here.
  return fclose(f) == 0 && ok;
}

CpuMeter::CpuMeter(Cluster *cluster)
    : cluster_(cluster), client0_(SelfCpuSeconds()), server0_(cluster->ServerCpuSeconds()) {}

CpuShare CpuMeter::Share(double wallSeconds) const {
  CpuShare s;
  if (wallSeconds <= 0) return s;
  s.client = (SelfCpuSeconds() - client0_) / wallSeconds;
  double server = cluster_->ServerCpuSeconds();
  // A negative reading means there is no server figure; s.server then keeps its default. Otherwise
  // 3 CPU seconds over 2 seconds of wall time give 1.5 cores.
  if (server0_ >= 0 && server >= 0) s.server = (server - server0_) / wallSeconds;
  return s;
}

std::string ServerCores(const CpuShare &s) {
  if (s.server < 0) return "-";
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f", s.server);
  return buf;
}

uint64_t PeakRssBytes() { return StatusBytes("VmHWM:"); }
uint64_t CurrentRssBytes() { return StatusBytes("VmRSS:"); }

}  // namespace bench
}  // namespace quor
