// Shared by the fuzz targets that put a server's reply in front of the real
// client: one test cluster in this process (one cluster directory, one file
// server, a file, a directory and a table), one soft-mounted client of it,
// and the fault layer's rewrite that answers one procedure with the fuzz
// input while the rest of the cluster answers truthfully.
//
// An input is one reply: byte 0 picks the operation (and its variant), bytes
// 1-2 (little-endian) the length of the reply message that follows, and the
// rest is the data sent after the message. The seed tool writes replies
// recorded from the test cluster in this form.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/inode.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/common/clock.h"
#include "fs/common/clusterconf.h"
#include "fs/common/modules.h"
#include "fs/server/db/stringref.h"
#include "fuzz/scratchdir.h"
#include "testcluster/testcluster.h"

#include <google/protobuf/stubs/logging.h>

namespace quor {
namespace fuzz {

using fs::FidMsg;
using fs::Inode;
using fs::QuorClient;
using testcluster::ServerRef;
using testcluster::TestCluster;

struct ReplyInput {
  uint8_t op = 0;
  std::string msg;
  std::string data;
};

// The form every reply-fuzz input and seed has.
inline std::string JoinReply(uint8_t op, const std::string &msg, const std::string &data) {
  size_t n = msg.size() > 0xffff ? 0xffff : msg.size();
  std::string out;
  out.push_back(char(op));
  out.push_back(char(n & 0xff));
  out.push_back(char(n >> 8));
  out.append(msg, 0, n);
  out.append(data);
  return out;
}

inline bool SplitReply(const uint8_t *p, size_t size, ReplyInput *in) {
  if (size < 3) return false;
  in->op = p[0];
  size_t n = size_t(p[1]) | size_t(p[2]) << 8;
  p += 3;
  size -= 3;
  if (n > size) n = size;
  in->msg.assign(reinterpret_cast<const char *>(p), n);
  in->data.assign(reinterpret_cast<const char *>(p + n), size - n);
  return true;
}

// The process's clock with the client's back-offs skipped: they cost no
// real time, and the monotonic clock moves on by them as if they had been
// slept, so a bound the client measures across its back-offs (the soft
// bound) ends after the tries it allows instead of after as many real
// seconds of asking. The wall clock, on which the RPC layer times its
// calls, stays the real one.
class SkippedSleepClock : public fs::Clock {
 public:
  explicit SkippedSleepClock(fs::Clock *real) : real_(real) {}
  uint64_t MonotonicUs() override { return real_->MonotonicUs() + skippedUs_.load(std::memory_order_acquire); }
  uint64_t WallUs() override { return real_->WallUs(); }
  void SleepUs(uint64_t us) override { real_->SleepUs(us); }
  void Skip(uint64_t us) { skippedUs_.fetch_add(us, std::memory_order_acq_rel); }

 private:
  fs::Clock *real_;
  std::atomic<uint64_t> skippedUs_{0};
};

// Back-offs of the retry policy: skipped on `clock`.
class NoSleep : public fs::ClientSleeper {
 public:
  explicit NoSleep(SkippedSleepClock *clock) : clock_(clock) {}
  void SleepSeconds(uint32_t seconds) override { clock_->Skip(uint64_t(seconds) * 1000000); }

 private:
  SkippedSleepClock *clock_;
};

// The cluster, its client and what the operations work on. Made once per
// process and never freed (the client library keeps its own state for the
// life of the process too). Threading: the fuzzing thread only.
class FuzzCluster {
 public:
  static constexpr const char *kFile = "/fuzzfile";
  static constexpr const char *kDir = "/fuzzdir";
  static constexpr const char *kTable = "/tables/t";
  static constexpr uint32_t kFileSize = 3 * 8192 + 100;

  static FuzzCluster &Get() {
    static FuzzCluster *c = new FuzzCluster();
    return *c;
  }

  QuorClient *client() const { return client_; }
  TestCluster &cluster() { return *tc_; }
  Inode *file() const { return file_; }
  Inode *table() const { return table_; }
  const FidMsg &root() const { return root_; }
  const FidMsg &dir() const { return dir_; }

  // While it lives, server `s` answers procedure `proc` of `program` with
  // the input (at most `count` times, -1: every time); everything else is
  // answered truthfully.
  class Rewrite {
   public:
    Rewrite(ServerRef s, uint32_t program, uint32_t proc, const ReplyInput &in, int count = -1)
        : tc_(FuzzCluster::Get().cluster()) {
      tc_.faults().RewriteReply(s, program, int(proc), in.msg, in.data, count);
    }
    Rewrite(const Rewrite &) = delete;
    Rewrite &operator=(const Rewrite &) = delete;
    ~Rewrite() { tc_.faults().Clear(); }

   private:
    TestCluster &tc_;
  };

 private:
  FuzzCluster() {
    // Lying replies make the client trace errors and protobuf log parse
    // failures; the fuzzer's output stays readable.
    for (int m = 0; m < 52; ++m) fs::SetModuleLevel(m, 0);
    google::protobuf::SetLogHandler(nullptr);
    // Both before the cluster's and the client's threads start; never freed.
    SkippedSleepClock *clock = new SkippedSleepClock(&fs::Clock::Get());
    fs::Clock::Install(clock);
    fs::ClientSleeper::Install(new NoSleep(clock));
    if (fs::shmem.TotalPages() == 0 && fs::shmem.Init(2560, 0) != 0) Fail("shared memory");
    testcluster::ClusterOptions o;
    o.fileservers = 1;
    tc_ = new TestCluster(o);
    if (tc_->Start() != 0) Fail("cluster start");
    RemoveAtExit(tc_->Home());  // the cluster itself lives until the process ends
    if (tc_->tables().MakeDirectory("/tables") != 0) Fail("tables directory");
    fs::DisableHardMount(true);  // a failing read in hard mode is retried without end
    std::vector<uint64_t> ips = CldbAddresses();
    client_ = QuorClient::GetClient(nullptr, TestCluster::kClusterName, ips.data(), int(ips.size()), 0, 0, 0,
                                    nullptr, nullptr, false, nullptr);
    if (!client_) Fail("client");
    client_->GetRootFid(&root_);
    MakeFile();
    MakeDir();
    MakeTable();
  }

  [[noreturn]] static void Fail(const char *what) {
    fprintf(stderr, "fuzz set-up failed: %s\n", what);
    abort();
  }

  std::vector<uint64_t> CldbAddresses() {
    fs::ClusterConfParser parser(tc_->ClusterConfPath().c_str());
    std::vector<uint64_t> out;
    fs::ClusterConfEntry *e = parser.FindEntry(TestCluster::kClusterName);
    if (!e) Fail("cluster entry");
    for (const fs::CLDBHost *h : e->GetHosts())
      for (int i = 0; i < h->GetNumIps(); ++i)
        out.push_back(uint64_t(h->GetIp(i)) << 32 | uint16_t(h->GetPort()));
    return out;
  }

  // Three compressible pages and a bit, written through the client.
  void MakeFile() {
    fs::QuorClntFileAttr a;
    a.mode = 0644;
    int err = -1;
    fs::QuorClntFileAttr got;
    file_ = client_->Create(root_, kFile + 1, &a, nullptr, &err, &got, nullptr);
    if (!file_) Fail("file");
    std::string bytes(kFileSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i / 64 + i / 8192) % 5);
    std::vector<iovec> v;
    for (size_t off = 0; off < bytes.size(); off += 8192)
      v.push_back({&bytes[off], std::min<size_t>(8192, bytes.size() - off)});
    if (client_->WriteBuffered(file_, 0, int(bytes.size()), int(v.size()), v.data(), false, false, 0, false) !=
            int(bytes.size()) ||
        file_->FlushBuffers(client_, 0, true) != 0)
      Fail("file write");
  }

  void MakeDir() {
    if (client_->Mkdir(root_, kDir + 1, 0, 0755, &dir_, false, 0, nullptr, nullptr) != 0) Fail("directory");
    for (const char *name : {"a", "b", "c"}) {
      fs::QuorClntFileAttr a;
      a.mode = 0644;
      int err = -1;
      fs::QuorClntFileAttr got;
      Inode *i = client_->Create(dir_, name, &a, nullptr, &err, &got, nullptr);
      if (!i) Fail("directory entry");
      client_->inodeTab().Release(i);
    }
  }

  void MakeTable() {
    fs::TableAttr attr;
    fs::TableAces aces;
    FidMsg fid;
    if (fs::apiCommonCreateTable(client_, kTable, &fid, nullptr, 0644, &attr, &aces, nullptr, 0) != 0)
      Fail("table");
    int err = 0;
    table_ = client_->OpenTable(kTable, nullptr, &err);
    if (!table_) Fail("table open");
    std::vector<::ApiCommonPut *> rows;
    for (const char *k : {"a", "b", "c"}) {
      fs::CxxPut *row = new fs::CxxPut(k);
      row->Add(1, "c", std::string("v-") + k, 1);
      rows.push_back(row);
    }
    if (fs::apiCommonPutOrDelete(rows, table_, client_, true, true, false) != 0) Fail("table rows");
  }

  TestCluster *tc_ = nullptr;
  QuorClient *client_ = nullptr;
  Inode *file_ = nullptr;
  Inode *table_ = nullptr;
  FidMsg root_, dir_;
};

// For LLVMFuzzerInitialize: the entropic schedule updates its feature
// frequencies on every run, which costs more than the run itself when each
// run covers as much of the library as these do (the cluster's threads
// count too), so the targets over the cluster use the plain schedule.
inline void UsePlainSchedule(int *argc, char ***argv) {
  static std::vector<char *> args;
  args.assign(*argv, *argv + *argc);
  static char flag[] = "-entropic=0";
  args.push_back(flag);
  args.push_back(nullptr);
  *argc = int(args.size() - 1);
  *argv = args.data();
}

inline ServerRef FileServer0() { return ServerRef{ServerRef::FileServer, 0}; }
inline ServerRef Cldb0() { return ServerRef{ServerRef::Cldb, 0}; }

}  // namespace fuzz
}  // namespace quor
