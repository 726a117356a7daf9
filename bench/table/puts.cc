// Put cases: rows of 100 B, 1 KiB and 64 KiB from 1 and 8 threads into
// tables of 1 and 16 tablets, each row admitted with apiCommonPutOrDelete
// (one CxxPut a call, as a Java put of one row) and the table closed, which
// sends and waits for what is still buffered. The time runs from the first
// put to the end of the close.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/table/tablebench.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/client/fileclient/cc/writequeue.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace bench {

namespace {

// Rows/s of the 1-thread case of each (row size, tablets), for the ratio of
// the many-thread case. Main thread only.
std::map<std::pair<size_t, int>, double> oneThreadRowsPerSec;

// The table's buffered and in-flight put bytes at their highest, sampled
// every millisecond under the table's flush-wait lock (the client keeps no
// high-water mark of its own).
class BufferedBytesSampler {
 public:
  // The thread starts inside the constructor. Members are initialised in the order of their
  // declaration, so thread_ has to stay the last one: stop_ and peak_ must hold their start values
  // before the lambda reads them.
  explicit BufferedBytesSampler(fs::TableSide *side)
      : side_(side), thread_([this] {
          while (!stop_.load()) {
            uint64_t held;
            {
              // Both counters are read under one hold of the lock, so the sum belongs to a single
              // moment. The lock is released before the sleep, so the sampler does not hold up the
              // put path for the whole millisecond.
              std::lock_guard<std::mutex> g(side_->flushWaitLock()->m);
              held = side_->flushedPutBytes_ + side_->unflushedPutBytes_;
            }
            // Only this thread writes peak_, so a separate load and store cannot lose a higher
            // value.
            if (held > peak_.load()) peak_.store(held);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~BufferedBytesSampler() { Stop(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call after an explicit Stop just returns the peak again.
  uint64_t Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  fs::TableSide *side_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

// The same seed gives the same bytes. Each byte is one of the 26 lower-case letters, so the value
// is text without zero bytes.
std::string Value(size_t n, uint64_t seed) {
  std::mt19937_64 r(seed);
  std::string v(n, '\0');
  for (char &c : v) c = char('a' + r() % 26);
  return v;
}

struct PutCase {
  size_t rowSize;
  int threads;
  int tablets;
};

// Runs one case from table creation to the printed line. Meters and sampler start before the first
// put and are read after the close, so the flush counts in full. A table that cannot be created
// ends the case early, with the reason already printed by CreateAndOpenTable.
void RunPutCase(TableBench *b, const PutCase &c) {
  std::string name = "put " + SizeName(c.rowSize) + " x" + std::to_string(c.threads) + "thr " +
                     std::to_string(c.tablets) + "tab";
  std::string path = "/put-" + SizeName(c.rowSize) + "-" + std::to_string(c.threads) + "thr-" +
                     std::to_string(c.tablets) + "tab";
  int family = 0;
  fs::Inode *t = CreateAndOpenTable(b, path, c.tablets, &family);
  if (!t) return;
  // At least 64 rows are written however small the setting. 16 MiB gives 167772 rows of 100 B or
  // 256 of 64 KiB; 1 MiB would give only 16 rows of 64 KiB, so 64 are put and the case writes 4
  // MiB.
  uint64_t rows = std::max<uint64_t>(b->settings.bytesPerPutCase / c.rowSize, 64);
  // Key, qualifier and value together make up rowSize. GetBatches derives the value length it
  // expects with the same subtraction, so the two have to change together.
  const std::string value = Value(c.rowSize - kRowKeyLength - strlen(kQualifier), c.rowSize);

  b->cluster->ResetCounters();
  // If the reset fails, the peak still covers everything the process did earlier, and the printed
  // figure gets a "*".
  bool peakReset = ResetPeakRss();
  uint64_t rssBefore = CurrentRssBytes();
  CpuMeter cpu(b->cluster);
  CpuSpan span(b->cluster);
  BufferedBytesSampler sampler(fs::TableOf(t));
  std::atomic<long> errors{0};
  std::atomic<int> firstError{0};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int th = 0; th < c.threads; ++th)
    pool.emplace_back([&, th] {
      std::vector<ApiCommonPut *> one(1);
      // The threads share out the indexes by stride: with 8 threads, thread 3 puts rows 3, 11, 19
      // and so on. Each index is put exactly once, without any shared counter.
      for (uint64_t i = uint64_t(th); i < rows; i += uint64_t(c.threads)) {
        fs::CxxPut *row = new fs::CxxPut(RowKey(i));
        row->Add(family, kQualifier, value, kCellVersion);
        one[0] = row;
        int r = fs::apiCommonPutOrDelete(one, t, b->client, false, false, false);
        if (r != 0) {
          delete row;  // a refused row stays the caller's
          // A failed exchange overwrites its expected value, so zero is made afresh for each
          // error. The exchange succeeds only while firstError is still 0, which keeps the first
          // code stored.
          int zero = 0;
          firstError.compare_exchange_strong(zero, r);
          errors.fetch_add(1);
        }
      }
    });
  // No put may still be running when the table is closed, so all threads are joined first. This is
  // also where the admit/s time ends.
  for (auto &th : pool) th.join();
  auto tAdmitted = Clock::now();
  int closeErr = b->client->CloseTable(t);
  auto tClosed = Clock::now();
  uint64_t bufferedPeak = sampler.Stop();
  uint64_t peak = PeakRssBytes();
  double secs = Seconds(t0, tClosed);
  CpuShare share = cpu.Share(secs);
  uint64_t requests = b->cluster->Calls(fs::DBServerProgramId, {fs::PutProc});

  // Counts the nominal row size, not the encoded bytes sent, so MB/s and the per-MiB figures are
  // about row data.
  uint64_t caseBytes = rows * uint64_t(c.rowSize);
  std::string ms = span.MsPerMiB(caseBytes);
  double mbps = double(caseBytes) / 1e6 / secs;
  double echo = b->echo.oneWayMBpsMany, echo1 = b->echo.oneWayMBps1;
  double rowsPerSec = double(rows) / secs;
  // The lookup inserts 0 when no 1-thread case was stored, for instance because its table could
  // not be created; the ratio then prints as 0. The reference also lets a 1-thread case store its
  // own rate, so its ratio is 1.
  double &one = oneThreadRowsPerSec[{c.rowSize, c.tablets}];
  if (c.threads == 1) one = rowsPerSec;
  printf("%-22s %7llu %9.0f %9.0f %7.1f %6.2f %6.2f %6.2f %8.1f %7.1f %11s %6.0f %7.1f %7.1f%s %6.1f %6.2f %6.2f %6s ",
         name.c_str(), (unsigned long long)rows, rowsPerSec, double(rows) / Seconds(t0, tAdmitted), mbps,
         echo > 0 ? mbps / echo : 0.0, echo1 > 0 ? mbps / echo1 : 0.0, one > 0 ? rowsPerSec / one : 0.0,
         requests ? double(rows) / double(requests) : 0.0, double(requests) / (double(caseBytes) / 1048576.0),
         ms.c_str(), Seconds(tAdmitted, tClosed) * 1e3,
         double(bufferedPeak) / 1048576.0, double(peak) / 1048576.0, peakReset ? " " : "*",
         peak > rssBefore ? double(peak - rssBefore) / 1048576.0 : 0.0, share.client * secs * 1e6 / double(rows),
         share.client, ServerCores(share).c_str());
  if (errors.load() || closeErr)
    printf("FAILED: %ld puts refused (first %d), close %d", errors.load(), firstError.load(), closeErr);
  printf("\n");
  fflush(stdout);
  // Only a case without a refused put or close error is recorded. The scans compare their row
  // count with rows, and the gets draw keys below it, so a partly filled table would show up there
  // as failures.
  if (errors.load() == 0 && closeErr == 0) b->tables.push_back(LoadedTable{path, c.rowSize, c.tablets, rows, family});
}

}  // namespace

void RunPuts(TableBench *b) {
  printf("\nputs (one row a call, then close; %llu MiB a case; %d write-queue threads send the buffers;\n"
         "put-buffer memory limit %llu MiB)\n",
         (unsigned long long)(b->settings.bytesPerPutCase >> 20), b->settings.writers,
         (unsigned long long)(fs::PUT_BUFFER_MEMORY_THRESHOLD >> 20));
  printf("%-22s %7s %9s %9s %7s %6s %6s %6s %8s %7s %11s %6s %7s %8s %6s %6s %6s %6s\n", "case", "rows", "rows/s",
         "admit/s", "MB/s", "x echo", "x ech1", "x 1thr", "rows/req", "req/MiB", "cpu ms/MiB", "close", "buf", "rss",
         "+rss", "us/row", "cpu", "srv");
  // The thread count is the innermost loop and 1 comes first, because the 8-thread case divides by
  // the rate that the 1-thread case of the same size and tablet count has stored.
  for (size_t rowSize : {size_t(100), size_t(1024), size_t(65536)})
    for (int tablets : {1, 16})
      for (int threads : {1, 8}) RunPutCase(b, PutCase{rowSize, threads, tablets});
  printf("  rows/s and MB/s to the end of the close; admit/s: rows admitted a second until the last put\n"
         "  returned; x echo: MB/s of row bytes over the echo's one-way MB/s from as many threads as the\n"
         "  write queue has (they send the puts, whatever the number of callers); x ech1: over the echo's\n"
         "  from 1 thread; x 1thr: rows/s over the same case's from 1 thread; req/MiB: put requests per\n"
         "  MiB of rows; cpu ms/MiB: client/servers CPU ms per MiB of rows; close: ms in the\n"
         "  closing flush; buf: MiB the table held buffered and in flight at the peak (sampled); rss: this\n"
         "  process's peak resident MiB in the case, +rss over its size at the start (* peak since the\n"
         "  process started); us/row: this process's CPU time a row; cpu, srv: cores busy in this\n"
         "  process and in the servers' process.%s\n",
         b->settings.inProcess ? "\n  In-process cluster: rss and cpu include the servers." : "");
}

}  // namespace bench
}  // namespace quor
