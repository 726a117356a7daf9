// Cells encoded per second on one thread: the cell encoder alone
// (RowColEncoder into a reused buffer, as the put flush feeds its pages),
// and a CxxPut's encodeRow in the put form (with its family index), next
// to memcpy of the same encoded bytes in the same pieces.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/table/tablebench.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace bench {

namespace {

constexpr size_t kSinkBytes = 1 << 20;
constexpr double kMinSeconds = 0.25;
constexpr uint64_t kRowsPerRound = 4096;

// The encoder's output: appended into a 1 MiB buffer that starts over
// when the next row might not fit.
struct Sink {
  std::vector<char> buf = std::vector<char>(kSinkBytes);
  size_t off = 0;
  size_t total = 0;  // every byte written; also the records' *counter
  void StartRow(size_t maxRow) {
    if (off + maxRow > buf.size()) off = 0;
  }
};

void Append(void *arg, const char *bytes, size_t n) {
  Sink *s = static_cast<Sink *>(arg);
  memcpy(s->buf.data() + s->off, bytes, n);
  s->off += n;
  s->total += n;
}

struct Shape {
  const char *name;
  int columns;
  size_t valueBytes;
};

struct Rate {
  double cellsPerSec = 0;
  double mbPerSec = 0;
  size_t bytesPerRow = 0;
};

// Runs rounds of `encodeRow(sink)` until kMinSeconds passed.
template <class Fn>
Rate Measure(int cellsPerRow, Fn encodeRow) {
  Sink sink;
  uint64_t rows = 0;
  auto t0 = Clock::now();
  double secs = 0;
  do {
    for (uint64_t i = 0; i < kRowsPerRound; ++i) encodeRow(&sink);
    rows += kRowsPerRound;
    secs = Seconds(t0, Clock::now());
  } while (secs < kMinSeconds);
  Rate r;
  r.cellsPerSec = double(rows) * cellsPerRow / secs;
  r.mbPerSec = double(sink.total) / 1e6 / secs;
  r.bytesPerRow = size_t(sink.total / rows);
  return r;
}

}  // namespace

void RunCellEncoding(TableBench *b) {
  const Shape shapes[] = {
      {"1 cell of 84 B", 1, 84},
      {"10 cells of 16 B", 10, 16},
      {"1 cell of 1 KiB", 1, 1024},
  };
  printf("\ncell encoding, 1 thread (memcpy: the same encoded bytes copied in the same pieces)\n");
  printf("%-34s %12s %9s %9s %8s %8s\n", "case", "cells/s", "MB/s", "memcpy", "x memcpy", "x echo");
  double echo = b->echo.oneWayMBps1;
  for (const Shape &s : shapes) {
    std::vector<std::string> names;
    for (int c = 0; c < s.columns; ++c) names.push_back("q" + std::to_string(c));
    const std::string value(s.valueBytes, 'v');
    const size_t maxRow = size_t(s.columns) * (s.valueBytes + 64) + 64;

    fs::RowColEncoder enc;
    Rate raw = Measure(s.columns, [&](Sink *sink) {
      sink->StartRow(maxRow);
      enc.Init(Append, sink);
      for (const std::string &n : names) {
        enc.PutColumn(n.data(), n.size());
        enc.PutValue(fs::kRowColDefaultVersion, true);
        enc.PutBinary(value.data(), value.size());
      }
    });

    fs::CxxPut row(RowKey(1));
    for (const std::string &n : names) row.Add(1, n, value);
    fs::CompressedRow crow;
    Rate record = Measure(s.columns, [&](Sink *sink) {
      sink->StartRow(maxRow);
      enc.Init(Append, sink);
      crow.Clear();
      row.encodeRow(&crow, nullptr, &enc, 0, &sink->total);
    });

    // The copy baseline: the raw encoding's bytes a row, one memcpy a row.
    std::vector<char> src(std::max<size_t>(raw.bytesPerRow, 1), 'x');
    Rate copy = Measure(s.columns, [&](Sink *sink) {
      sink->StartRow(maxRow);
      Append(sink, src.data(), src.size());
    });

    for (int k = 0; k < 2; ++k) {
      const Rate &r = k == 0 ? raw : record;
      std::string name = std::string(s.name) + (k == 0 ? ", encoder" : ", CxxPut::encodeRow");
      printf("%-34s %12.0f %9.1f %9.1f %8.2f %8.2f\n", name.c_str(), r.cellsPerSec, r.mbPerSec, copy.mbPerSec,
             copy.mbPerSec > 0 ? r.mbPerSec / copy.mbPerSec : 0.0, echo > 0 ? r.mbPerSec / echo : 0.0);
    }
  }
  printf("  x echo: encoded MB/s over the echo's one-way MB/s from 1 thread.\n");
}

}  // namespace bench
}  // namespace quor
