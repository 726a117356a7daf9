// File I/O through the client against the in-process test cluster on
// loopback, each figure next to a plain loopback TCP stream of the same
// bytes (one sender thread, one receiver thread) measured in the same run.
//   bench_fileio [MiB per file, default 256] [--in-process] [--codec NAME] [--writers N]
// --codec limits the sequential cases to one codec (none, lzf, lz4, zlib),
// for profiling one path; --write-only skips every read (for counting the
// system calls of the write path); --writers sets the client's write-queue
// threads (default 8, as the C API's default).
// By default the cluster runs as a child process (quor-testcluster), so that
// client and servers each have their own RPC thread as on a real host;
// --in-process runs it in this process, sharing one RPC thread.
// Prints MB/s and the ratio to the TCP stream, latency percentiles of random
// reads, and file-server requests per operation from the cluster's counters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/benchcluster.h"
#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/fileattr.h"
#include "fs/proto/protowrap.h"

namespace {

// Measures a plain loopback TCP stream first, then starts a test cluster, connects one client and
// runs the file benchmarks against it, printing their throughput as a multiple of that stream.
// Bench owns the cluster and holds the client, and its Start must succeed before any other method
// is called. Each case creates its own files, resets the cluster's counters, times the transfer,
// and only then reads CPU use and request counts, so the figures cover that transfer alone. The
// cases run one after another because they share the cluster's counters, the process-wide
// configuredLocalIO switch and fileBytes_. The option variables here must be set before Start and
// the cases read them.
const char *onlyCodec = nullptr;  // --codec: the one codec of the sequential cases
bool writeOnly = false;           // --write-only
int writers = 8;                  // --writers

using namespace quor;
using namespace quor::fs;
using bench::Clock;
using bench::Seconds;

// BuildIov cuts its vectors at multiples of this in the file.
constexpr size_t kPage = 8192;
constexpr size_t kIoSize = 1 << 20;  // bytes per read or write call

// ---- the baseline: one TCP stream over loopback --------------------------------------

double TcpStreamMBps(size_t bytes) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0) return 0;
  // The socket was bound with port 0, so the kernel chose a port. getsockname writes it back into
  // `a`, which the connect below then uses.
  socklen_t l = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr *>(&a), &l);
  // The receiver stops at `bytes` or at end of stream, whichever comes first.
  std::thread rx([ls, bytes] {
    int c = accept(ls, nullptr, nullptr);
    std::vector<uint8_t> buf(kIoSize);
    size_t got = 0;
    while (got < bytes) {
      ssize_t r = read(c, buf.data(), buf.size());
      if (r <= 0) break;
      got += size_t(r);
    }
    close(c);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The clock starts before the connection is made and stops after the receiver has been joined,
  // so the time covers delivery to the reader and not just handing data to the kernel.
  auto t0 = Clock::now();
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 0;
  std::vector<uint8_t> buf(kIoSize, 0x5a);
  size_t sent = 0;
  while (sent < bytes) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the benchmark.
    ssize_t w = send(s, buf.data(), std::min(buf.size(), bytes - sent), MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += size_t(w);
  }
  // Sends end of stream, so the receiver leaves its loop even if sending broke off early; without
  // it the join could wait forever.
  shutdown(s, SHUT_WR);
  rx.join();
  auto t1 = Clock::now();
  close(s);
  close(ls);
  return double(bytes) / 1e6 / Seconds(t0, t1);
}

// ---- the client side -------------------------------------------------------------------

// Data that compresses to roughly half: runs of text with random bytes mixed in.
void FillData(std::vector<uint8_t> *d, uint64_t seed) {
  // The same seed gives the same bytes on every run. Each case passes its own seed, so the cases
  // do not write identical data.
  std::mt19937_64 r(seed);
  static const char kWords[] = "quor file data benchmark block of words that repeat ";
  // About one byte in four is random. The others are taken from the text by position, so the
  // phrase stays in step across the random bytes and repeats every sizeof kWords - 1 bytes, the
  // terminating zero left out.
  for (size_t i = 0; i < d->size(); ++i) {
    (*d)[i] = (r() & 3) == 0 ? uint8_t(r()) : uint8_t(kWords[i % (sizeof kWords - 1)]);
  }
}

// The vectors of one call: one per 8 KiB file page, none crossing a page edge.
int BuildIov(uint8_t *base, uint64_t off, size_t len, std::vector<iovec> *iov) {
  iov->clear();
  size_t done = 0;
  while (done < len) {
    // Only the file offset decides the cuts, not the alignment of `base`. With off 12288 and len
    // 16384 the first page has 4096 bytes left, so the vectors are 4096, 8192 and 4096 long. An
    // aligned 1 MiB call gives 128 vectors.
    size_t inPage = kPage - ((off + done) % kPage);
    size_t n = std::min(inPage, len - done);
    iov->push_back(iovec{base + done, n});
    done += n;
  }
  return int(iov->size());
}

// A name for --codec and the output, with the attribute values CreateFile sets for it.
struct Codec {
  const char *name;
  bool compress;
  uint8_t type;
};
// Entry 0 must stay the uncompressed one: the stream, parallel and random cases take kCodecs[0]
// for it. A --codec name not listed here matches nothing, so no sequential case runs.
const Codec kCodecs[] = {{"none", false, 0}, {"lzf", true, 1}, {"lz4", true, 2}, {"zlib", true, 3}};

// Driven by main's thread; only Writers and RandomReads start threads, and both join them before
// returning. Those threads share client_ and read fileBytes_ without a lock, so neither may change
// while they run.
class Bench {
 public:
  // Only chooses the kind of cluster; no server runs until Start.
  Bench(uint64_t fileBytes, bool inProcess) : fileBytes_(fileBytes) {
    cluster_ = bench::MakeCluster(inProcess, "bench_fileio");
  }

  // Returns 0 or an errno value, which main prints with strerror. ConnectClient reports failure
  // only as null, so that case becomes EIO.
  int Start() {
    int rc = cluster_->Start();
    if (rc != 0) return rc;
    QuorClientInitParams p;
    p.memPoolSize = 32768;  // 256 MiB of shared-memory pages
    p.numWriters = writers;
    p.aggregateWrites = true;
    client_ = bench::ConnectClient(*cluster_, &p);
    if (!client_) return EIO;
    // CreateFile uses this as the parent directory of every file.
    client_->GetRootFid(&root_);
    return 0;
  }

  // Creates the file with default attributes, then sets its compression in a second call, which
  // must happen before any data is written for the case to measure the intended codec. Returns
  // null if either step fails, and callers check for that.
  Inode *CreateFile(const std::string &name, const Codec &c) {
    QuorClntFileAttr a;
    a.mode = 0644;
    int err = 0;
    Inode *ino = client_->Create(root_, name.c_str(), &a, "/", &err, nullptr, nullptr);
    if (!ino) return nullptr;
    QuorClntFileAttr s;
    s.mask = 64 | 512;  // compression on or off, and the codec
    s.canCompress = c.compress;
    s.compressorType = c.compress ? c.type : 0;
    if (client_->SetAttr(ino->primaryFid_, &s) != 0) return nullptr;
    // Brings the attributes held in the open inode in line with what SetAttr was just given, since
    // the writes that follow go through this inode.
    ino->fattr_.canCompress = c.compress;
    ino->fattr_.compressorType = s.compressorType;
    return ino;
  }

  // Writes the file sequentially in 1 MiB calls and waits for its buffers.
  bool WriteFile(Inode *ino, const std::vector<uint8_t> &data) {
    std::vector<iovec> iov;
    for (uint64_t off = 0; off < fileBytes_; off += kIoSize) {
      size_t n = size_t(std::min<uint64_t>(kIoSize, fileBytes_ - off));
      // The data repeats when the file is longer than it: with 64 MiB of data, offset 65 MiB takes
      // its bytes from 1 MiB. The data sizes used are whole MiB and the offsets step by 1 MiB, so
      // a call never runs past the end of the vector.
      uint8_t *p = const_cast<uint8_t *>(data.data()) + (off % data.size());
      int niov = BuildIov(p, off, n, &iov);
      // A short count is treated as a failure, just like an error.
      if (client_->WriteBuffered(ino, off, int(n), niov, iov.data(), false, false, 0, false) != int(n)) return false;
    }
    // Buffered writes may return before their data has been sent, so the flush belongs to the
    // operation; callers stop their clock after it.
    return ino->FlushBuffers(client_, 0, true) == 0;
  }

  // Reads in order with one 1 MiB call outstanding at a time. Success depends on each call
  // returning its full length, not on the eof flag. With `check` set, the bytes are compared using
  // the same wrap-around rule as WriteFile.
  bool ReadFile(Inode *ino, const std::vector<uint8_t> &data, bool check) {
    std::vector<uint8_t> buf(kIoSize);
    std::vector<iovec> iov;
    SecondaryFid sfid;
    for (uint64_t off = 0; off < fileBytes_; off += kIoSize) {
      size_t n = size_t(std::min<uint64_t>(kIoSize, fileBytes_ - off));
      int niov = BuildIov(buf.data(), off, n, &iov);
      bool eof = false;
      uint64_t local = 0;
      int r = client_->ReadRPC(ino, off, uint32_t(n), off + n, niov, iov.data(), &eof, &sfid, &local, nullptr,
                               nullptr, 0, nullptr);
      if (r != int(n)) return false;
      if (check && memcmp(buf.data(), data.data() + (off % data.size()), n) != 0) return false;
    }
    return true;
  }

  // Runs each selected codec first with configuredLocalIO off and then on, with a new file for
  // every pair. `tcp` is the baseline in MB/s that the printed multiples divide by.
  void Sequential(double tcp) {
    std::vector<uint8_t> data(64u << 20);
    FillData(&data, 1);
    for (bool shm : {false, true}) {
      // This switch is global to the process, so it is set before the file is created and put back
      // to true once all pairs are done.
      configuredLocalIO.store(shm);
      for (const Codec &c : kCodecs) {
        if (onlyCodec && strcmp(onlyCodec, c.name) != 0) continue;
        std::string name = std::string("seq-") + c.name + (shm ? "-shm" : "-tcp");
        Inode *ino = CreateFile(name, c);
        if (!ino) {
          printf("%-28s create failed\n", name.c_str());
          continue;
        }
        // The reset comes after file creation, so the create and attribute requests stay out of
        // the counts.
        cluster_->ResetCounters();
        bench::CpuSpan wcpu(cluster_.get());
        auto t0 = Clock::now();
        bool ok = WriteFile(ino, data);
        auto t1 = Clock::now();
        // CPU use is read before the counters are asked for, so the work of answering those
        // queries is not charged to the transfer.
        std::string wms = wcpu.MsPerMiB(fileBytes_);
        uint64_t writes = cluster_->Calls(FileServerProgramId, {23, 123});
        std::string wbytes = cluster_->DataBytes();
        if (writeOnly) {
          // Rates use MB of 10^6 bytes, while request and CPU figures are per MiB of 2^20: a 256
          // MiB file counts as 268.4 MB.
          double mb = double(fileBytes_) / 1e6, mib = double(fileBytes_) / 1048576.0;
          printf("%-16s write %7.1f MB/s (%.2fx tcp) %5.1f req/MiB cpu %11s ms/MiB\n", name.c_str(),
                 ok ? mb / Seconds(t0, t1) : 0, ok ? mb / Seconds(t0, t1) / tcp : 0, writes / mib, wms.c_str());
          // This path leaves the loop early, so it releases the inode itself, as the end of the
          // loop body does.
          client_->inodeTab().Release(ino);
          continue;
        }
        // The first pass checks every byte; the timed pass does not.
        bool same = ok && ReadFile(ino, data, true);
        // Clears the requests of the checking pass; otherwise the read count would cover both
        // passes.
        cluster_->ResetCounters();
        bench::CpuSpan rcpu(cluster_.get());
        auto t2 = Clock::now();
        // Skipped when the write failed or the data differed. The read figures then print as 0 and
        // the last column names the first step that failed.
        bool rok = same && ReadFile(ino, data, false);
        auto t3 = Clock::now();
        std::string rms = rcpu.MsPerMiB(fileBytes_);
        uint64_t reads = cluster_->Calls(FileServerProgramId, {22, 122});
        std::string rbytes = cluster_->DataBytes();
        double mb = double(fileBytes_) / 1e6, mib = double(fileBytes_) / 1048576.0;
        printf("%-16s write %7.1f MB/s (%.2fx tcp) %5.1f req/MiB cpu %11s ms/MiB   read %7.1f MB/s (%.2fx tcp) "
               "%5.1f req/MiB cpu %11s ms/MiB %s\n",
               name.c_str(), ok ? mb / Seconds(t0, t1) : 0, ok ? mb / Seconds(t0, t1) / tcp : 0, writes / mib,
               wms.c_str(), rok ? mb / Seconds(t2, t3) : 0, rok ? mb / Seconds(t2, t3) / tcp : 0, reads / mib,
               rms.c_str(), !ok ? "WRITE FAILED" : !same ? "DATA DIFFERS" : rok ? "" : "READ FAILED");
        printf("%-16s   bytes moved: write %s; read %s\n", "", wbytes.c_str(), rbytes.c_str());
        client_->inodeTab().Release(ino);
      }
    }
    configuredLocalIO.store(true);
    printf("  cpu: client/cluster CPU ms per MiB moved (cluster '-' when it runs in this process, whose\n"
           "  figure then includes it); req/MiB: file-server write or read requests per MiB\n");
  }

  // Stream reads (the C API's read): 8 MiB calls through the stream, whose
  // 128 KiB requests go several at a time, next to the same requests sent
  // one after the other (what a stream read did before).
  void StreamReads(double tcp) {
    std::vector<uint8_t> data(64u << 20);
    FillData(&data, 4);
    // With 128 KiB requests, one such call covers 64 of them.
    const size_t kCall = 8u << 20;
    for (bool shm : {false, true}) {
      configuredLocalIO.store(shm);
      std::string name = std::string("stream-none") + (shm ? "-shm" : "-tcp");
      Inode *ino = CreateFile(name, kCodecs[0]);
      if (!ino || !WriteFile(ino, data)) {
        printf("%-16s set-up failed\n", name.c_str());
        continue;
      }
      std::vector<uint8_t> buf(kCall);
      // Both ways read the same file, the serial one first, each with fresh counters and its own
      // CPU span.
      for (bool inFlight : {false, true}) {
        cluster_->ResetCounters();
        bench::CpuSpan cpu(cluster_.get());
        bool ok = true;
        auto t0 = Clock::now();
        if (inFlight) {
          // The stream is created and destroyed inside the timed stretch, so its set-up and
          // teardown count in the figure.
          hdfsapi::InodePlus stream(client_, ino);
          for (uint64_t off = 0; off < fileBytes_ && ok; off += kCall) {
            size_t n = size_t(std::min<uint64_t>(kCall, fileBytes_ - off));
            ok = stream.read(buf.data(), off, tSize(n)) == tSize(n);
          }
        } else {
          std::vector<iovec> iov;
          SecondaryFid sfid;
          // Each request is sent after the previous one has returned, and all of them land at the
          // front of `buf`. The first short read ends the loop.
          for (uint64_t off = 0; off < fileBytes_ && ok; off += hdfsapi::kChunkBytes) {
            size_t n = size_t(std::min<uint64_t>(hdfsapi::kChunkBytes, fileBytes_ - off));
            int niov = BuildIov(buf.data(), off, n, &iov);
            bool eof = false;
            uint64_t local = 0;
            ok = client_->ReadRPC(ino, off, uint32_t(n), off + n, niov, iov.data(), &eof, &sfid, &local, nullptr,
                                  nullptr, 0, nullptr) == int(n);
          }
        }
        auto t1 = Clock::now();
        std::string ms = cpu.MsPerMiB(fileBytes_);
        uint64_t reads = cluster_->Calls(FileServerProgramId, {22, 122});
        double mb = double(fileBytes_) / 1e6, mib = double(fileBytes_) / 1048576.0;
        printf("%-16s read %s %7.1f MB/s (%.2fx tcp) %5.1f req/MiB cpu %11s ms/MiB%s\n", name.c_str(),
               inFlight ? "8 MiB calls, in flight " : "128 KiB calls, serial ", ok ? mb / Seconds(t0, t1) : 0,
               ok ? mb / Seconds(t0, t1) / tcp : 0, reads / mib, ms.c_str(), ok ? "" : "  READ FAILED");
      }
      client_->inodeTab().Release(ino);
    }
    configuredLocalIO.store(true);
  }

  void Writers(double tcp) {
    std::vector<uint8_t> data(16u << 20);
    FillData(&data, 2);
    // WriteFile takes its length from fileBytes_, so the member is changed for each round and put
    // back at the end.
    uint64_t saved = fileBytes_;
    double one = 0;  // MB/s of one writer
    for (int n : {1, 4, 16}) {
      // Splits the same total among the writers: 256 MiB becomes 1 x 256, 4 x 64 and 16 x 16 MiB.
      // Each file gets at least 1 MiB, so for small sizes the total grows with the number of
      // writers.
      fileBytes_ = std::max<uint64_t>(kIoSize, saved / uint64_t(n));
      std::vector<Inode *> files;
      // Files are created before the clock starts. A failed create leaves a null entry, which its
      // thread counts as a failure and the release loop skips.
      for (int i = 0; i < n; ++i) files.push_back(CreateFile("par-" + std::to_string(n) + "-" + std::to_string(i), kCodecs[0]));
      std::atomic<int> failed{0};
      cluster_->ResetCounters();
      bench::CpuSpan cpu(cluster_.get());
      auto t0 = Clock::now();
      std::vector<std::thread> ts;
      // Each thread writes its own inode; the client and the read-only data are shared.
      for (int i = 0; i < n; ++i)
        ts.emplace_back([&, i] {
          if (!files[i] || !WriteFile(files[i], data)) failed.fetch_add(1);
        });
      for (auto &t : ts) t.join();
      auto t1 = Clock::now();
      std::string ms = cpu.MsPerMiB(fileBytes_ * uint64_t(n));
      uint64_t writes = cluster_->Calls(FileServerProgramId, {23, 123});
      // The rate is the total of all writers over the wall time, so the slowest one sets the end.
      double mb = double(fileBytes_) * n / 1e6, mbps = mb / Seconds(t0, t1);
      // The later rounds are scaled by this figure, so 1 must stay first in the list.
      if (n == 1) one = mbps;
      printf("%2d writer(s), %4llu MiB each %8.1f MB/s (%.2fx tcp, %.2fx 1 writer) %5.1f req/MiB cpu %11s ms/MiB%s\n",
             n, (unsigned long long)(fileBytes_ >> 20), mbps, mbps / tcp, one > 0 ? mbps / one : 0.0,
             writes / (double(fileBytes_) * n / 1048576.0), ms.c_str(), failed ? "  FAILED" : "");
      for (Inode *f : files)
        if (f) client_->inodeTab().Release(f);
    }
    // RandomReads runs next and takes its file size from this member.
    fileBytes_ = saved;
  }

  void RandomReads() {
    std::vector<uint8_t> data(16u << 20);
    FillData(&data, 3);
    Inode *ino = CreateFile("random", kCodecs[0]);
    if (!ino || !WriteFile(ino, data)) {
      printf("random reads: set-up failed\n");
      return;
    }
    for (size_t size : {size_t(4096), size_t(65536)}) {
      // One vector per thread, so latencies are recorded without a lock and merged after the join.
      std::vector<std::vector<double>> lat(8);
      cluster_->ResetCounters();
      std::vector<std::thread> ts;
      std::atomic<int> failed{0};
      // Over the 8 threads this makes 32000 reads of 4 KiB or 8000 of 64 KiB.
      const int perThread = size == 4096 ? 4000 : 1000;
      auto t0 = Clock::now();
      for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
          // Fixed seeds, different for each thread: runs repeat the same offsets, but the threads
          // do not read in step.
          std::mt19937_64 r(uint64_t(t) + 10);
          std::vector<uint8_t> buf(size);
          std::vector<iovec> iov;
          for (int i = 0; i < perThread; ++i) {
            // Picks a multiple of the read size, so a 4 KiB read stays within one page and a 64
            // KiB read covers exactly 8. The divisor cannot be 0: the file has at least 1 MiB,
            // which gives 15 even for the larger size.
            uint64_t off = (r() % ((fileBytes_ - size) / size)) * size;
            int niov = BuildIov(buf.data(), off, size, &iov);
            bool eof = false;
            uint64_t local = 0;
            // Taken after the vectors are built, so the latency covers the ReadRPC call alone.
            auto a = Clock::now();
            int rc = client_->ReadRPC(ino, off, uint32_t(size), off + size, niov, iov.data(), &eof, nullptr, &local,
                                      nullptr, nullptr, 0, nullptr);
            // Failed reads are recorded as well, so they count in the percentiles and in ops/s;
            // the FAILED mark shows when that happened.
            lat[t].push_back(Seconds(a, Clock::now()) * 1e6);
            if (rc != int(size)) failed.fetch_add(1);
          }
        });
      for (auto &t : ts) t.join();
      auto t1 = Clock::now();
      std::vector<double> all;
      for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
      std::sort(all.begin(), all.end());
      double ops = double(all.size());
      uint64_t reqs = cluster_->Calls(FileServerProgramId, {22, 122});
      // Percentiles are picked by position in the sorted list: with 32000 reads p50 is entry 16000
      // and p99 entry 31680. The rate uses the wall time of all threads together.
      printf("random %5zu B reads, 8 threads  %8.0f ops/s  p50 %7.1f us  p99 %7.1f us  %4.2f req/op%s\n", size,
             ops / Seconds(t0, t1), all[all.size() / 2], all[all.size() * 99 / 100], double(reqs) / ops,
             failed ? "  FAILED" : "");
    }
    client_->inodeTab().Release(ino);
  }

 private:
  uint64_t fileBytes_;
  std::unique_ptr<bench::Cluster> cluster_;
  // Null until Start has connected.
  QuorClient *client_ = nullptr;
  FidMsg root_;
};

}  // namespace

int main(int argc, char **argv) {
  uint64_t mib = 256;
  bool inProcess = false;
  // --codec and --writers take the argument after them and are ignored when they come last.
  // Anything else counts as the file size if it parses to a number above 0; other words are
  // dropped silently.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--in-process") == 0) inProcess = true;
    else if (strcmp(argv[i], "--codec") == 0 && i + 1 < argc) onlyCodec = argv[++i];
    else if (strcmp(argv[i], "--write-only") == 0) writeOnly = true;
    else if (strcmp(argv[i], "--writers") == 0 && i + 1 < argc) writers = std::max(1, atoi(argv[++i]));
    else if (strtoull(argv[i], nullptr, 10) > 0) mib = strtoull(argv[i], nullptr, 10);
  }
  uint64_t bytes = mib << 20;
  // The best of three: other load on the host only ever slows the stream down.
  double tcp = 0;
  // Measured before the cluster is started, so no servers compete with the baseline for CPU.
  for (int i = 0; i < 3; ++i) tcp = std::max(tcp, TcpStreamMBps(bytes));
  printf("baseline: loopback TCP stream of %llu MiB, best of 3  %8.1f MB/s; %d write-queue threads\n",
         (unsigned long long)mib, tcp, writers);
  printf("cluster: %s\n", inProcess ? "in this process (one RPC thread for client and servers)"
                                     : "quor-testcluster child process");
  Bench b(bytes, inProcess);
  int rc = b.Start();
  if (rc != 0) {
    fprintf(stderr, "bench_fileio: the test cluster did not start: %s\n", strerror(rc));
    return 1;
  }
  b.Sequential(tcp);
  b.StreamReads(tcp);
  b.Writers(tcp);
  if (!writeOnly) b.RandomReads();
  // A single reading, taken while the cluster is still up. If it is far from the first baseline,
  // conditions on the host changed and the multiples above are less reliable.
  printf("baseline again: loopback TCP stream  %8.1f MB/s\n", TcpStreamMBps(bytes));
  return 0;
}
