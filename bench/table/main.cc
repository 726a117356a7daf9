// The table client against the test cluster on loopback, in one run: puts
// of 100 B, 1 KiB and 64 KiB rows from 1 and 8 threads into 1 and 16
// tablets (rows/s, MB/s, peak memory), whole-table scans with decoding
// (rows/s), batched gets (latency a call), cells encoded per second and
// bulk loads of 100 B and 1 KiB rows in full and incremental mode (rows/s,
// MB/s; incremental only with --in-process),
// each next to a baseline of the same run as a ratio: the RPC echo through
// this process's RPC layer (an rpcpeer child), so that the figures read as
// a share of what the transport carries, and memcpy for the encoder.
//   bench_table [MiB per put case, default 16] [--in-process] [--writers N] [--put-memory-mb N] [--puts-only]
// --writers: write-queue threads (default 8, as the C API's default);
// --put-memory-mb: the put-buffer memory limit (default 4; 0 keeps the
// client's own default of 32).
// By default the cluster runs as a quor-testcluster child process, so that
// client and servers each have their own RPC thread as on a real host and
// the peak memory is the client's own; --in-process runs it in this process.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/common/benchcluster.h"
#include "bench/common/rpcecho.h"
#include "bench/table/tablebench.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientparams.h"

namespace {

using namespace quor;
using namespace quor::bench;

// The echo is the best of a few short runs: other load on the host only
// ever slows it down.
constexpr double kEchoSeconds = 0.4;
constexpr int kEchoRuns = 3;

RunResult BestEcho(int threads, fs::RpcBinding *binding, size_t msg, size_t data, long *failures) {
  RunResult best{0, 0, 0};
  for (int i = 0; i < kEchoRuns; ++i) {
    RunResult r = Run(threads, kEchoSeconds, msg + data, RpcEchoOp{binding, msg, data});
    *failures += r.failures;
    if (r.opsPerSec > best.opsPerSec) best = r;
  }
  return best;
}

// The echo of a 64 B message for the round trip, and of the put buffer's
// target size as data, from 1 thread and from as many threads as the
// write queue has, for the throughput.
EchoBaseline MeasureEcho(Cluster *cluster, fs::RpcBinding *binding, int manyThreads) {
  EchoBaseline e;
  e.manyThreads = manyThreads;
  long failures = 0;
  e.dataBytes = size_t(fs::TARGET_PUTBUFFER_SIZE);
  CpuMeter cpu(cluster);
  auto t0 = Clock::now();
  RunResult rt = BestEcho(1, binding, 64, 0, &failures);
  e.roundTripCores = cpu.Share(Seconds(t0, Clock::now())).client;
  e.roundTripUs = rt.opsPerSec > 0 ? 1e6 / rt.opsPerSec : 0;
  e.oneWayMBps1 = BestEcho(1, binding, 16, e.dataBytes, &failures).mbPerSec / 2;
  e.oneWayMBpsMany = BestEcho(manyThreads, binding, 16, e.dataBytes, &failures).mbPerSec / 2;
  if (failures) printf("echo: %ld requests failed\n", failures);
  return e;
}

void PrintEcho(const char *what, const EchoBaseline &e) {
  printf("%s: RPC echo round trip (64 B) %.1f us (%.2f cores busy here); %zu KiB data one way: %.1f MB/s\n"
         "  from 1 thread, %.1f MB/s from %d\n",
         what, e.roundTripUs, e.roundTripCores, e.dataBytes >> 10, e.oneWayMBps1, e.oneWayMBpsMany, e.manyThreads);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  RunSettings settings;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--in-process") == 0) {
      settings.inProcess = true;
    } else if (strcmp(argv[i], "--writers") == 0 && i + 1 < argc) {
      settings.writers = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--puts-only") == 0) {
      settings.putsOnly = true;
    } else if (strcmp(argv[i], "--put-memory-mb") == 0 && i + 1 < argc) {
      settings.putMemoryMB = atoi(argv[++i]);
    } else if (strtoull(argv[i], nullptr, 10) > 0) {
      settings.bytesPerPutCase = strtoull(argv[i], nullptr, 10) << 20;
    } else {
      fprintf(stderr, "usage: bench_table [MiB per put case] [--in-process] [--writers N] [--put-memory-mb N] [--puts-only]\n");
      return 2;
    }
  }
  if (settings.writers < 1) settings.writers = 1;

  std::unique_ptr<Cluster> cluster = MakeCluster(settings.inProcess, "bench_table");
  int rc = cluster->Start();
  if (rc != 0) {
    fprintf(stderr, "bench_table: the test cluster did not start: %s\n", strerror(rc));
    return 1;
  }
  fs::QuorClientInitParams p;
  p.numWriters = settings.writers;
  if (settings.putMemoryMB > 0) p.dbPutThresholdMB = settings.putMemoryMB;
  fs::QuorClient *client = ConnectClient(*cluster, &p);
  if (!client) {
    fprintf(stderr, "bench_table: no client for the test cluster\n");
    return 1;
  }
  uint16_t peerPort = 0;
  pid_t peer = StartRpcPeer(&peerPort);
  fs::RpcBinding *echoBinding = EchoBinding(peerPort);
  if (!echoBinding) {
    fprintf(stderr, "bench_table: rpcpeer did not start\n");
    return 1;
  }

  TableBench b;
  b.settings = settings;
  b.cluster = cluster.get();
  b.client = client;
  printf("cluster: %s\n", settings.inProcess ? "in this process (one RPC thread for client and servers)"
                                              : "quor-testcluster child process");
  b.echo = MeasureEcho(cluster.get(), echoBinding, settings.writers);
  PrintEcho("baseline", b.echo);

  RunPuts(&b);
  if (!settings.putsOnly) {
    RunScans(&b);
    RunGets(&b);
    RunCellEncoding(&b);
    RunBulkLoads(&b);
  }

  PrintEcho("baseline again", MeasureEcho(cluster.get(), echoBinding, settings.writers));
  fs::QuorClient::PutClient(client);
  if (peer > 0) {
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
  }
  return 0;
}
