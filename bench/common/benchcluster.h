// The test cluster a benchmark runs against: in this process, or a
// quor-testcluster child driven through its standard input (the default,
// so that client and servers each have their own RPC thread as on a real
// host), and a client connected to it.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/common/clusterconf.h"
#include "testcluster/testcluster.h"
#include "tests/support/clusterprocess.h"

namespace quor {
namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Not thread-safe: one benchmark thread drives it. Start once; the
// destructor stops the servers (and the child, whose home it removes).
class Cluster {
 public:
  virtual ~Cluster() = default;
  // 0 once every server answers, or an errno.
  virtual int Start() = 0;
  virtual std::string Home() const = 0;
  virtual void ResetCounters() = 0;
  // Requests of `program` with one of the procedures, over all servers.
  virtual uint64_t Calls(uint32_t program, std::initializer_list<uint32_t> procs) = 0;
  // The file servers' count of data bytes moved over the connection and
  // through shared memory, as text.
  virtual std::string DataBytes() = 0;
  // CPU seconds (user + system) the servers' process used so far; -1 when
  // they share this process.
  virtual double ServerCpuSeconds() { return -1; }
  // Gives every tablet of the table `table` the partition start keys
  // `keys`, which an incremental bulk load needs. 0, ENOENT for an unknown
  // table, or ENOTSUP where the cluster cannot (the child process has no
  // command for it).
  virtual int SetPartitionKeys(const fs::FidMsg &table, const std::vector<std::string> &keys) {
    (void)table;
    (void)keys;
    return ENOTSUP;
  }
};

// CPU seconds (user + system) of process `pid` from /proc, -1 when unknown.
inline double ProcessCpuSeconds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // Fields after the command name, which may hold blanks: it ends at the last ')'.
  const char *p = strrchr(buf, ')');
  if (!p) return -1;
  std::istringstream in(p + 1);
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds (user + system) of this process so far.
inline double SelfCpuSeconds() {
  rusage u;
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU used by the client (this process) and by the servers over a stretch,
// so that a figure shows which side bounds it. With the cluster in this
// process the client's share includes the servers' and theirs is unknown.
class CpuSpan {
 public:
  explicit CpuSpan(Cluster *cluster) : cluster_(cluster) { Restart(); }
  void Restart() {
    client0_ = SelfCpuSeconds();
    server0_ = cluster_->ServerCpuSeconds();
  }
  // CPU seconds since the start: this process, and the servers (-1 unknown).
  double Client() const { return SelfCpuSeconds() - client0_; }
  double Server() const {
    double s = cluster_->ServerCpuSeconds();
    return s >= 0 && server0_ >= 0 ? s - server0_ : -1;
  }
  // "C.CC/S.SS": client and server CPU ms per MiB of `bytes` ("-" unknown).
  std::string MsPerMiB(uint64_t bytes) const {
    char buf[64];
    double mib = double(bytes) / 1048576.0, s = Server();
    if (mib <= 0) return "-";
    if (s < 0)
      snprintf(buf, sizeof buf, "%.2f/-", Client() * 1e3 / mib);
    else
      snprintf(buf, sizeof buf, "%.2f/%.2f", Client() * 1e3 / mib, s * 1e3 / mib);
    return buf;
  }

 private:
  Cluster *cluster_;
  double client0_ = 0, server0_ = -1;
};

class InProcessCluster : public Cluster {
 public:
  int Start() override {
    testcluster::ClusterOptions o;
    o.cldbs = 1;
    o.fileservers = 1;
    tc_.reset(new testcluster::TestCluster(o));
    return tc_->Start();
  }
  std::string Home() const override { return tc_->Home(); }
  void ResetCounters() override {
    tc_->ResetCounters();
    tc_->ResetDataBytes();
  }
  std::string DataBytes() override {
    testcluster::DataBytes d = tc_->DataBytesMoved();
    return "written-remote " + std::to_string(d.writtenRemote) + " written-shm " + std::to_string(d.writtenShm) +
           " read-remote " + std::to_string(d.readRemote) + " read-shm " + std::to_string(d.readShm);
  }
  uint64_t Calls(uint32_t program, std::initializer_list<uint32_t> procs) override {
    uint64_t n = 0;
    for (uint32_t p : procs) n += tc_->TotalCalls(program, p);
    return n;
  }
  int SetPartitionKeys(const fs::FidMsg &table, const std::vector<std::string> &keys) override {
    testcluster::TableRecord rec;
    if (!tc_->tables().GetTable(testcluster::Fid{table.cid(), table.cinum(), table.uniq()}, &rec)) return ENOENT;
    for (const testcluster::TabletRecord &t : rec.tablets) {
      int r = tc_->tables().SetPartitionKeys(t.fid, keys);
      if (r != 0) return r;
    }
    return 0;
  }

 private:
  std::unique_ptr<testcluster::TestCluster> tc_;
};

class ChildCluster : public Cluster {
 public:
  // `tag` names the child's temporary home (/tmp/TAG.XXXXXX).
  explicit ChildCluster(std::string tag) : tag_(std::move(tag)) {}
  ~ChildCluster() override {
    process_.Stop(30);
    if (!home_.empty()) {
      std::string cmd = "rm -rf '" + home_ + "'";
      (void)!system(cmd.c_str());
    }
  }
  int Start() override {
    std::string tmpl = "/tmp/" + tag_ + ".XXXXXX";
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back('\0');
    if (!mkdtemp(path.data())) return errno;
    home_ = path.data();
    return process_.StartReady({"--home", home_}) ? 0 : EIO;
  }
  std::string Home() const override { return home_; }
  double ServerCpuSeconds() override { return process_.Pid() > 0 ? ProcessCpuSeconds(process_.Pid()) : -1; }
  void ResetCounters() override { process_.Answer("reset"); }
  std::string DataBytes() override {
    bool ok = false;
    std::vector<std::string> l = process_.Answer("databytes", &ok);
    return ok && !l.empty() ? l[0] : "";
  }
  uint64_t Calls(uint32_t program, std::initializer_list<uint32_t> procs) override {
    uint64_t n = 0;
    for (const std::string &l : process_.Answer("counters")) {
      std::istringstream in(l);
      std::string kind;  // "cldb N" or "fs N", then program, procedure, calls
      int index = 0;
      uint32_t prog = 0, proc = 0;
      uint64_t calls = 0;
      if (!(in >> kind >> index >> prog >> proc >> calls) || prog != program) continue;
      for (uint32_t p : procs)
        if (p == proc) n += calls;
    }
    return n;
  }

 private:
  std::string tag_;
  std::string home_;
  testsupport::ClusterProcess process_;
};

inline std::unique_ptr<Cluster> MakeCluster(bool inProcess, const std::string &tag) {
  if (inProcess) return std::unique_ptr<Cluster>(new InProcessCluster());
  return std::unique_ptr<Cluster>(new ChildCluster(tag));
}

// Points QUOR_HOME at the started cluster and connects a client with the
// start-up parameters `p` (the first client of the process applies them).
// Reading the cluster file also records the cluster's options, as a client
// process does before it connects. The client or null.
inline fs::QuorClient *ConnectClient(const Cluster &cluster, fs::QuorClientInitParams *p) {
  setenv("QUOR_HOME", cluster.Home().c_str(), 1);
  std::string conf = cluster.Home() + "/conf/quor-clusters.conf";
  fs::ClusterConfParser parser(conf.c_str());
  fs::ClusterConfEntry *e = parser.FindEntry(testcluster::TestCluster::kClusterName);
  if (!e) return nullptr;
  std::vector<uint64_t> ips;
  for (const fs::CLDBHost *h : e->GetHosts())
    for (int i = 0; i < h->GetNumIps(); ++i) ips.push_back(uint64_t(h->GetIp(i)) << 32 | uint16_t(h->GetPort()));
  return fs::QuorClient::GetClient(nullptr, testcluster::TestCluster::kClusterName, ips.data(), int(ips.size()), 0, 0,
                                   0, nullptr, nullptr, false, p);
}

}  // namespace bench
}  // namespace quor
