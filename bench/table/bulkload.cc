// Bulk loads: rows of 100 B and 1 KiB in strictly increasing key order
// through the bulk loader, in full mode (a table with the bulk-load
// attribute: spills gathered per tablet and imported as segments) and in
// incremental mode (a table whose tablet has partitions: one spill and one
// bucket import a partition). The time runs from Init to the end of
// FinishBulkLoad and includes encoding each row as a caller would; a scan
// afterwards checks that the table holds every row, once and in order.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/table/tablebench.h"
#include "fs/client/fileclient/cc/bulkload/bulkloader.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace bench {

namespace {

// Partitions of the incremental table's one tablet.
constexpr int kPartitions = 16;
constexpr int kResultsPerNext = 100;

// "bl-" and 12 hex digits of i: increasing with i, kRowKeyLength bytes.
std::string BulkKey(uint64_t i) {
  char buf[32];
  snprintf(buf, sizeof buf, "bl-%012" PRIx64, uint64_t(i & 0xffffffffffffull));
  return std::string(buf, kRowKeyLength);
}

std::string Value(size_t n, uint64_t seed) {
  std::mt19937_64 r(seed);
  std::string v(n, '\0');
  for (char &c : v) c = char('a' + r() % 26);
  return v;
}

// The encoder's output: the row's family data, in family order. ParseRow
// takes each family's length from the count of bytes the sink has seen.
struct Sink {
  std::string *bytes;
  size_t counter;
};
void AppendBytes(void *arg, const char *bytes, size_t n) {
  Sink *s = static_cast<Sink *>(arg);
  s->bytes->append(bytes, n);
  s->counter += n;
}

// Encodes one row as a bulk-load row into `bytes`, which `row`'s family
// data then points into: `bytes` must not change while `row` is used.
// 0 or ParseRow's error.
int EncodeRow(const std::string &key, int family, const std::string &value, std::string *bytes, fs::BulkLoadRow *row) {
  bytes->clear();
  fs::CxxPut put(key);
  put.Add(family, kQualifier, value, kCellVersion);
  fs::RowColEncoder enc;
  Sink sink{bytes, 0};
  enc.Init(AppendBytes, &sink);
  *row = fs::BulkLoadRow();
  int r = fs::ParseRow(&put, nullptr, row, &enc, 0, &sink.counter);
  if (r != 0) return r;
  size_t off = 0;
  for (int i = 0; i < row->nFam; ++i) {
    row->famInfos[i].data = fs::StringRef(bytes->data() + off, size_t(row->famInfos[i].len));
    off += size_t(row->famInfos[i].len);
  }
  row->key = fs::StringRef(key.data(), key.size());
  return 0;
}

struct ScanCount {
  int rc = 0;
  uint64_t rows = 0, cells = 0, disorder = 0, wrongKeys = 0, wrongSizes = 0;
};

// Scans the whole table and checks each row against BulkKey(n) for the
// n-th row and one cell of `valueSize` bytes.
ScanCount CountRows(TableBench *b, fs::Inode *t, size_t valueSize) {
  ScanCount c;
  std::vector<std::unique_ptr<fs::CxxResult>> owned;
  std::vector<ApiCommonResult *> results;
  for (int i = 0; i < kResultsPerNext; ++i) {
    owned.emplace_back(new fs::CxxResult());
    results.push_back(owned.back().get());
  }
  fs::CxxScan scan("", "");
  fs::Scanner *scanner = fs::apiCommonGetScanner(&scan, t, b->client);
  if (!scanner) {
    c.rc = -1;
    return c;
  }
  std::string prev;
  for (;;) {
    int got = 0;
    c.rc = fs::apiCommonScanNext(results, t, scanner, &got);
    if (c.rc != 0 || got <= 0) break;
    for (int i = 0; i < got; ++i) {
      const fs::CxxResult *r = owned[size_t(i)].get();
      if (c.rows > 0 && r->key <= prev) ++c.disorder;
      if (r->key != BulkKey(c.rows)) ++c.wrongKeys;
      c.cells += r->cells.size();
      if (r->cells.size() != 1 || r->cells[0].value.size() != valueSize) ++c.wrongSizes;
      prev = r->key;
      ++c.rows;
    }
  }
  scanner->Close();
  delete scanner;
  return c;
}

struct BulkCase {
  size_t rowSize;
  bool full;
};

void RunBulkCase(TableBench *b, const BulkCase &c) {
  const char *mode = c.full ? "full" : "incr";
  std::string name = "bulk " + SizeName(c.rowSize) + " " + mode;
  std::string path = "/bulk-" + SizeName(c.rowSize) + "-" + mode;
  uint64_t rows = std::max<uint64_t>(b->settings.bytesPerPutCase / c.rowSize, 64);
  int family = 0;
  fs::FidMsg fid;
  fs::Inode *t = CreateAndOpenTable(b, path, 1, &family, c.full, &fid);
  if (!t) return;
  if (!c.full) {
    std::vector<std::string> starts;
    for (int k = 1; k < kPartitions; ++k) starts.push_back(BulkKey(rows * uint64_t(k) / kPartitions));
    int r = b->cluster->SetPartitionKeys(fid, starts);
    if (r != 0) {
      printf("%-22s partitions not set: %s (%d)\n", name.c_str(), strerror(r), r);
      b->client->CloseTable(t);
      return;
    }
  }
  const std::string value = Value(c.rowSize - kRowKeyLength - strlen(kQualifier), c.rowSize);

  b->cluster->ResetCounters();
  CpuMeter cpu(b->cluster);
  std::string bytes;
  fs::BulkLoadRow row;
  int appendErr = 0;
  uint64_t appended = 0;
  uint32_t workers = 0;
  auto t0 = Clock::now();
  auto t1 = t0;
  int err = 0;
  {
    fs::BulkLoader loader;
    int initErr = loader.Init(b->client, t);
    if (initErr == 0) {
      workers = loader.numWorkerThreads();
      for (uint64_t i = 0; i < rows && appendErr == 0; ++i) {
        std::string key = BulkKey(i);
        appendErr = EncodeRow(key, family, value, &bytes, &row);
        if (appendErr == 0) appendErr = loader.AppendRow(row);
        if (appendErr == 0) ++appended;
      }
      err = loader.FinishBulkLoad();
    }
    t1 = Clock::now();
    if (initErr) err = initErr;
  }
  double secs = Seconds(t0, t1);
  CpuShare share = cpu.Share(secs);
  uint64_t imports = b->cluster->Calls(fs::DBServerProgramId, {fs::ImportSegmentProc, fs::ImportBucketProc});

  ScanCount sc;
  bool loaded = err == 0 && appendErr == 0;
  if (loaded) sc = CountRows(b, t, value.size());
  b->client->CloseTable(t);
  bool ok = loaded && sc.rc == 0 && sc.rows == rows && sc.cells == rows && sc.disorder == 0 &&
            sc.wrongKeys == 0 && sc.wrongSizes == 0;
  double mbps = double(rows) * double(c.rowSize) / 1e6 / secs;
  double echo = b->echo.oneWayMBps1;
  printf("%-22s %8llu %9.0f %7.1f %6.2f %7u %8.0f %7.2f %6.2f %6s %s\n", name.c_str(), (unsigned long long)rows,
         double(rows) / secs, mbps, echo > 0 ? mbps / echo : 0.0, workers,
         imports ? double(rows) / double(imports) : 0.0, share.client * secs * 1e6 / double(rows), share.client,
         ServerCores(share).c_str(), ok ? "" : "FAILED");
  if (!loaded)
    printf("  load: Init or FinishBulkLoad %s (%d), append %d after %llu of %llu rows\n", strerror(err), err,
           appendErr, (unsigned long long)appended, (unsigned long long)rows);
  else if (!ok)
    printf("  scan: result %d, %llu of %llu rows, %llu cells, %llu out of order, %llu wrong keys, %llu wrong values\n",
           sc.rc, (unsigned long long)sc.rows, (unsigned long long)rows, (unsigned long long)sc.cells,
           (unsigned long long)sc.disorder, (unsigned long long)sc.wrongKeys, (unsigned long long)sc.wrongSizes);
  fflush(stdout);
}

}  // namespace

void RunBulkLoads(TableBench *b) {
  printf("\nbulk loads (rows in increasing key order, Init to FinishBulkLoad, encoding included; %llu MiB a case;\n"
         "one tablet; incremental: %d partitions)\n",
         (unsigned long long)(b->settings.bytesPerPutCase >> 20), kPartitions);
  printf("%-22s %8s %9s %7s %6s %7s %8s %7s %6s %6s\n", "case", "rows", "rows/s", "MB/s", "x echo", "workers",
         "rows/imp", "us/row", "cpu", "srv");
  for (size_t rowSize : {size_t(100), size_t(1024)})
    for (bool full : {true, false}) {
      if (!full && !b->settings.inProcess) {
        printf("%-22s needs --in-process (the quor-testcluster child cannot set partition keys)\n",
               ("bulk " + SizeName(rowSize) + " incr").c_str());
        continue;
      }
      RunBulkCase(b, BulkCase{rowSize, full});
    }
  printf("  rows/s and MB/s (row bytes) to the end of FinishBulkLoad; x echo: over the echo's one-way MB/s\n"
         "  from 1 thread; workers: the loader's worker threads; rows/imp: rows a segment or bucket import\n"
         "  request; us/row: this process's CPU time a row; cpu, srv: cores busy here and in the servers.\n"
         "  The loader leaves the per-call RPC time-out at 300 s for the rest of the run.%s\n",
         b->settings.inProcess ? "\n  In-process cluster: cpu includes the servers." : "");
}

}  // namespace bench
}  // namespace quor
