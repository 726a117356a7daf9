// Full scans of the tables the put cases left, on one thread, each row
// decoded into a CxxResult (rows/s, MB/s of decoded bytes), next to the
// RPC echo of the same run: the scanner fetches one batch at a time.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/table/tablebench.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace bench {

namespace {

// Reads whole tables back through a scanner, measures the rate and checks the contents on the way.
// RunScans goes through the row sizes and tablet counts of the put cases and calls ScanTable for
// each table that FindTable knows, so it needs the puts to have run. ScanTable fetches up to this
// many rows a call into one reused set of result objects until a call fails or returns no rows.
// The row, cell and order counts gathered in that loop decide whether the line ends in FAILED.
constexpr int kResultsPerNext = 100;

void ScanTable(TableBench *b, const LoadedTable &lt) {
  std::string name = "scan " + SizeName(lt.rowSize) + " " + std::to_string(lt.tablets) + "tab";
  int err = 0;
  fs::Inode *t = b->client->OpenTable(lt.path.c_str(), nullptr, &err);
  if (!t) {
    printf("%-22s open failed: %d\n", name.c_str(), err);
    return;
  }
  b->cluster->ResetCounters();
  std::vector<std::unique_ptr<fs::CxxResult>> owned;
  std::vector<ApiCommonResult *> results;
  // results[i] and owned[i] are the same object: the API fills it through the base pointer, and
  // the loop below reads the decoded fields through the CxxResult.
  for (int i = 0; i < kResultsPerNext; ++i) {
    owned.emplace_back(new fs::CxxResult());
    results.push_back(owned.back().get());
  }
  fs::CxxScan scan("", "");
  uint64_t rows = 0, bytes = 0, cells = 0, disorder = 0;
  std::string prev;
  int rc = 0;
  CpuMeter cpu(b->cluster);
  CpuSpan span(b->cluster);
  auto t0 = Clock::now();
  fs::Scanner *scanner = fs::apiCommonGetScanner(&scan, t, b->client);
  if (!scanner) {
    // No error code comes back with a null scanner, so -1 stands in for one and the case is
    // reported as failed.
    rc = -1;
  } else {
    for (;;) {
      int got = 0;
      rc = fs::apiCommonScanNext(results, t, scanner, &got);
      if (rc != 0 || got <= 0) break;
      for (int i = 0; i < got; ++i) {
        fs::CxxResult *r = owned[size_t(i)].get();
        bytes += r->key.size();
        for (const fs::CxxCell &c : r->cells) bytes += c.qualifier.size() + c.value.size();
        cells += r->cells.size();
        // prev outlives the batch, so the order is also checked across calls. Keys must strictly
        // rise, so a repeated key counts as disorder too; only the very first row has nothing to
        // compare with.
        if (rows + uint64_t(i) > 0 && r->key <= prev) ++disorder;
        prev = r->key;
      }
      // Added after the loop, so that rows + i above is the row's index in the whole scan: 100 for
      // the first row of a second call after a full one.
      rows += uint64_t(got);
    }
    // The scanner is closed and deleted while its table is still open; CloseTable comes later,
    // after the request count has been read.
    scanner->Close();
    delete scanner;
  }
  auto t1 = Clock::now();
  std::string ms = span.MsPerMiB(bytes);
  double secs = Seconds(t0, t1);
  CpuShare share = cpu.Share(secs);
  uint64_t requests = b->cluster->Calls(fs::DBServerProgramId, {fs::ScanProc});
  b->client->CloseTable(t);
  double mbps = double(bytes) / 1e6 / secs;
  double echo = b->echo.oneWayMBps1;
  printf("%-22s %8llu %9.0f %8.1f %7.2f %8.1f %7.1f %11s %7.2f %6.2f %6s %s\n", name.c_str(),
         (unsigned long long)rows, double(rows) / secs, mbps, echo > 0 ? mbps / echo : 0.0,
         requests ? double(rows) / double(requests) : 0.0, bytes ? double(requests) / (double(bytes) / 1048576.0) : 0.0,
         ms.c_str(),
         rows ? share.client * secs * 1e6 / double(rows) : 0.0, share.client, ServerCores(share).c_str(),
         rc != 0 || rows != lt.rows || cells != lt.rows || disorder ? "FAILED" : "");
  // The put cases write one cell a row, so the cell count has to equal the row count as well.
  if (rc != 0 || rows != lt.rows || cells != lt.rows || disorder)
    printf("  scan: result %d, %llu of %llu rows, %llu cells, %llu out of order\n", rc, (unsigned long long)rows,
           (unsigned long long)lt.rows, (unsigned long long)cells, (unsigned long long)disorder);
  fflush(stdout);
}

}  // namespace

void RunScans(TableBench *b) {
  printf("\nscans of whole tables, 1 thread, decoded into CxxResult rows (%d a call)\n", kResultsPerNext);
  printf("%-22s %8s %9s %8s %7s %8s %7s %11s %7s %6s %6s\n", "case", "rows", "rows/s", "MB/s", "x echo",
         "rows/req", "req/MiB", "cpu ms/MiB", "us/row", "cpu", "srv");
  for (size_t rowSize : {size_t(100), size_t(1024), size_t(65536)})
    for (int tablets : {1, 16})
      if (const LoadedTable *lt = FindTable(b, rowSize, tablets)) ScanTable(b, *lt);
  printf("  MB/s: key, qualifier and value bytes decoded; x echo: over the echo's one-way MB/s from 1\n"
         "  thread; req/MiB: scan requests per MiB decoded; cpu ms/MiB: client/servers CPU ms per MiB;\n"
         "  us/row: this process's CPU time a row; cpu, srv: cores busy here and in the servers.\n");
}

}  // namespace bench
}  // namespace quor
