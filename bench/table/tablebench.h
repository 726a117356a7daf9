// What the parts of bench_table share: the run's settings and baselines,
// the row keys and tables the put cases leave behind for the reads, and
// the figures' formatting. Everything runs on the benchmark's main thread
// unless a part says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/common/benchcluster.h"

namespace quor {
namespace fs {
class FidMsg;
class Inode;
class QuorClient;
}  // namespace fs

namespace bench {

// The RPC echo of the same run (an rpcpeer child on loopback, through this
// process's RPC layer).
struct EchoBaseline {
  double roundTripUs = 0;  // 64 B message, no data, 1 thread
  double roundTripCores = 0;  // this process's cores busy meanwhile
  size_t dataBytes = 0;    // data part of the throughput cases (the put buffer target)
  double oneWayMBps1 = 0;     // request data per second (it comes back too), 1 thread
  int manyThreads = 8;        // as many as the write-queue threads
  double oneWayMBpsMany = 0;  // the same from manyThreads threads
};

struct RunSettings {
  uint64_t bytesPerPutCase = 16ull << 20;
  bool inProcess = false;
  bool putsOnly = false;  // --puts-only: skip the scan, get, encoding and bulk-load cases
  int writers = 8;  // write-queue threads that send the put buffers
  // The put-buffer memory limit; below the bytes of a case, so that a case
  // runs mostly in the steady state where admission waits for the servers.
  int putMemoryMB = 4;
};

// A table that a put case filled and closed.
struct LoadedTable {
  std::string path;
  size_t rowSize = 0;
  int tablets = 0;
  uint64_t rows = 0;  // keys RowKey(0 .. rows - 1)
  int family = 0;
};

// Not thread-safe: the main thread's state.
struct TableBench {
  RunSettings settings;
  Cluster *cluster = nullptr;
  fs::QuorClient *client = nullptr;
  EchoBaseline echo;
  std::vector<LoadedTable> tables;
};

// Keys spread evenly over 16 prefixes "00".."15" in an order unrelated to i,
// so that every thread feeds every tablet: "PP-" and 12 hex digits of i.
constexpr size_t kRowKeyLength = 15;
std::string RowKey(uint64_t i);
// The split keys of `tablets` tablets (1 or 16) over those prefixes.
std::vector<std::string> SplitKeys(int tablets);
// "100B", "64KiB".
std::string SizeName(size_t bytes);
// Column qualifier of every row; a row's value fills it up to its size.
constexpr const char *kQualifier = "c";
// Every cell's version. Given explicitly: the test cluster keeps a cell put
// with the default version as it came, and reads never select it.
constexpr int64_t kCellVersion = 1;

// Creates the table at `path` with `tablets` tablets and the family "cf",
// and opens it: the open table (close with CloseTable), or null with the
// failure printed. `bulkLoadMode` sets the table's bulk-load attribute (a
// full bulk load needs it); `fid`, when given, receives the table's fid.
fs::Inode *CreateAndOpenTable(TableBench *b, const std::string &path, int tablets, int *family,
                              bool bulkLoadMode = false, fs::FidMsg *fid = nullptr);

// The process's peak resident set since the last ResetPeakRss, in bytes
// (0 when /proc cannot tell); ResetPeakRss false when the kernel cannot
// reset it (the peak then runs from the start of the process).
bool ResetPeakRss();
uint64_t PeakRssBytes();
uint64_t CurrentRssBytes();

// Cores busy over a stretch of wall time: this process (getrusage) and
// the servers' process (-1 when they run in this one).
struct CpuShare {
  double client = 0;
  double server = -1;
};
class CpuMeter {
 public:
  explicit CpuMeter(Cluster *cluster);
  CpuShare Share(double wallSeconds) const;

 private:
  Cluster *cluster_;
  double client0_, server0_;
};

// "1.23", or "-" when the servers' share is unknown.
std::string ServerCores(const CpuShare &s);

// The largest table the put cases left with rows of `rowSize` in
// `tablets` tablets, or null.
const LoadedTable *FindTable(const TableBench *b, size_t rowSize, int tablets);

void RunPuts(TableBench *b);
void RunCellEncoding(TableBench *b);
void RunScans(TableBench *b);
void RunGets(TableBench *b);
void RunBulkLoads(TableBench *b);

}  // namespace bench
}  // namespace quor
