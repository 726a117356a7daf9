// Batched gets of random rows of the 1 KiB tables the put cases left, on
// one thread, each row decoded into a CxxGet: latency a call next to the
// RPC echo's round trip of the same run, and the get requests a call took
// (a call sends one request per run of consecutive rows in one tablet, one
// request after the other).
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/table/tablebench.h"
#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/proto/protowrap.h"
#include "fs/server/db/arena.h"

namespace quor {
namespace bench {

namespace {

// Times batched gets of randomly chosen existing rows and prints one line of figures per case.
// RunGets takes its tables from b->tables through FindTable, so the put cases have to run first,
// and a tablet count without a recorded table is skipped. For each case GetBatches opens the
// table, resets the cluster's counters, makes its calls one after the other and reads the counters
// back before it closes the table. Only apiCommonGet lies inside a latency sample; building keys
// and checking rows count towards the wall and CPU figures.
void GetBatches(TableBench *b, const LoadedTable &lt, int batch, bool sorted) {
  std::string name = "get " + std::to_string(batch) + (sorted ? " sorted " : " random ") +
                     std::to_string(lt.tablets) + "tab";
  int err = 0;
  fs::Inode *t = b->client->OpenTable(lt.path.c_str(), nullptr, &err);
  if (!t) {
    printf("%-22s open failed: %d\n", name.c_str(), err);
    return;
  }
  // Large batches make fewer calls: 100 calls of 100 keys ask for 10000 rows, 400 calls of 10 keys
  // for 4000.
  const int calls = batch >= 100 ? 100 : 400;
  // The seed depends only on the batch size and tablet count, so the sorted and the random case of
  // 100 draw the same keys for each call and differ only in their order.
  std::mt19937_64 rnd(uint64_t(batch) * 31 + uint64_t(lt.tablets));
  std::vector<double> lat;
  long missing = 0, failed = 0;
  int firstErr = 0;
  const size_t valueBytes = lt.rowSize - kRowKeyLength - strlen(kQualifier);
  b->cluster->ResetCounters();
  CpuMeter cpu(b->cluster);
  CpuSpan span(b->cluster);
  auto t0 = Clock::now();
  for (int c = 0; c < calls; ++c) {
    std::vector<std::string> keys;
    // RunPutCase wrote the indexes 0 to rows - 1, so the remainder always names a row that was
    // put. One batch may hold the same key twice.
    for (int i = 0; i < batch; ++i) keys.push_back(RowKey(rnd() % lt.rows));
    if (sorted) std::sort(keys.begin(), keys.end());
    std::vector<std::unique_ptr<fs::CxxGet>> owned;
    std::vector<ApiCommonGet *> gets;
    for (const std::string &k : keys) {
      owned.emplace_back(new fs::CxxGet(k));
      gets.push_back(owned.back().get());
    }
    auto a = Clock::now();
    int rc = fs::apiCommonGet(gets, false, t, b->client);
    lat.push_back(Seconds(a, Clock::now()) * 1e6);
    if (rc != 0) {
      if (!firstErr) firstErr = rc;
      ++failed;
      // The failed call's latency is already in lat, but its rows are not checked, so missing
      // counts only rows of calls that succeeded.
      continue;
    }
    // The arena of the call is the caller's after success.
    delete reinterpret_cast<fs::Arena *>(owned[0]->allocator);
    for (const auto &g : owned)
      if (!g->found || g->cells.size() != 1 || g->cells[0].value.size() != valueBytes) ++missing;
  }
  double secs = Seconds(t0, Clock::now());
  std::string ms = span.MsPerMiB(uint64_t(calls) * uint64_t(batch) * lt.rowSize);
  CpuShare share = cpu.Share(secs);
  uint64_t requests = b->cluster->Calls(fs::DBServerProgramId, {fs::GetProc});
  b->client->CloseTable(t);
  std::sort(lat.begin(), lat.end());
  // With 400 samples p99 is the sorted entry 396; with 100 samples it is entry 99, the slowest
  // call.
  double p50 = lat[lat.size() / 2], p99 = lat[lat.size() * 99 / 100];
  double rt = b->echo.roundTripUs;
  double rows = double(calls) * batch;
  double mib = rows * double(lt.rowSize) / 1048576.0;
  printf("%-22s %6d %9.1f %9.1f %7.1f %8.1f %7.1f %11s %9.0f %7.2f %6.2f %6s ", name.c_str(), calls, p50, p99,
         rt > 0 ? p50 / rt : 0.0, double(requests) / calls, double(requests) / mib, ms.c_str(), rows / (std::accumulate(lat.begin(), lat.end(), 0.0) / 1e6),
         share.client * secs * 1e6 / rows, share.client, ServerCores(share).c_str());
  if (failed || missing) printf("FAILED: %ld calls (first %d), %ld rows missing or wrong", failed, firstErr, missing);
  printf("\n");
  fflush(stdout);
}

}  // namespace

void RunGets(TableBench *b) {
  printf("\nbatched gets of 1 KiB rows, 1 thread, decoded into CxxGet objects\n");
  printf("%-22s %6s %9s %9s %7s %8s %7s %11s %9s %7s %6s %6s\n", "case", "calls", "p50 us", "p99 us", "x echo",
         "req/call", "req/MiB", "cpu ms/MiB", "rows/s", "us/row", "cpu", "srv");
  for (int tablets : {1, 16}) {
    const LoadedTable *lt = FindTable(b, 1024, tablets);
    if (!lt) continue;
    for (int batch : {1, 10, 100}) GetBatches(b, *lt, batch, false);
    GetBatches(b, *lt, 100, true);
  }
  printf("  x echo: p50 over the echo's 64 B round trip; req/call: get requests sent per call; req/MiB\n"
         "  and cpu ms/MiB (client/servers) per MiB of rows got; rows/s\n"
         "  while in calls; us/row: this process's CPU time a row; cpu, srv: cores busy here and in the servers.\n");
}

}  // namespace bench
}  // namespace quor
