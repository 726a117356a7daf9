// The fault soak: C API threads and table-client threads run a random mix of
// work against a cluster of 3 cluster directories and 3 file servers while a
// fault thread drops, delays and rejects replies, closes connections,
// answers statuses 3, 19, 30, 34 and 116 and stops and restarts servers.
// A failed operation is fine; one that reported success must have done its
// work. After the faults stop, everything reported written is read back
// through the client and compared with the cluster's own store.
//
// QUOR_SOAK_SEED replays a run (the seed is printed at the start and with
// every finding); QUOR_SOAK_SECONDS sets how long the work runs (100).
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/table/rowupdates.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/server/db/arena.h"
#include "testcluster/testcluster.h"
#include "tests/client/clienttest.h"
#include "tests/client/cluster/cluster_support.h"
#include "tests/soak/soak_support.h"
#include "tests/support/sanitizers.h"

namespace quor {
namespace soak {
namespace {

using fs::CxxGet;
using fs::CxxPut;
using fs::CxxResult;
using fs::CxxScan;
using fs::Inode;
using fs::QuorClient;
using fs::Arena;
using fs::Scanner;
using fs::StringRef;
using testcluster::ClusterOptions;
using testcluster::ServerRef;
using testcluster::TestCluster;

constexpr int kCldbs = 3;
constexpr int kFileServers = 3;
constexpr int kFileThreads = 4;
constexpr int kTableThreads = 3;
constexpr int kTables = 2;
constexpr uint64_t kChunk = 65536;  // small chunks: many chunk edges
constexpr int kKeysPerThread = 300;
// A call without a reply times out after this many seconds, so dropped
// replies cost seconds rather than the default minute and a half.
constexpr int kCallTimeoutSeconds = 3;
// The longest reply delay the fault thread sets.
constexpr uint64_t kMaxDelayMs = 5000;
// What one call may take: its time-out, the call timer's tick, and the
// longest delay.
constexpr uint64_t kCallBoundMs = (uint64_t(kCallTimeoutSeconds) + 1) * 1000 + kMaxDelayMs;
// How long an operation may run before the watchdog calls it hung: one
// soft-mount request that fails as late as it can (3 tries, each asking
// the 3 cluster directories in turn and then its file server, every call
// running into its bound), and room for two more calls of the operation's
// other requests. Back-offs are shortened to almost nothing (ShortSleeper).
constexpr uint64_t kCallsPerTry = 3 + 1;
constexpr uint64_t kOpDeadlineMs = (3 * kCallsPerTry + 2) * kCallBoundMs;
// Under the sanitizers every operation runs several times slower while a
// fault costs the same seconds: faults come less often there, so work
// still gets done between them.
constexpr uint64_t kFaultSpacing = testsupport::kSanitized ? 4 : 1;

uint64_t EnvNumber(const char *name, uint64_t dflt) {
  const char *v = getenv(name);
  if (!v || !*v) return dflt;
  char *end = nullptr;
  unsigned long long n = strtoull(v, &end, 10);
  return end && *end == '\0' ? uint64_t(n) : dflt;
}

// Back-offs of the reply policy shortened a hundredfold, so a soft-mount
// retry schedule fits the run (what is retried is unchanged).
class ShortSleeper : public fs::ClientSleeper {
 public:
  void SleepSeconds(uint32_t seconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * uint64_t(seconds)));
  }
};

// Everything the threads share. Members are set up before the threads start
// and read-only after, except what is behind its own lock.
struct SoakRun {
  uint64_t seed = 0;
  uint64_t endMs = 0;
  std::atomic<bool> stop{false};
  TestCluster *tc = nullptr;
  hdfsFS fs = nullptr;
  QuorClient *client = nullptr;
  Inode *tables[kTables] = {};
  testcluster::Fid tableFids[kTables];
  Findings findings;
  bool Working() const { return !stop.load() && NowMs() < endMs; }
};

std::string Hex(const std::string &s, size_t at, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = at; i < s.size() && i < at + n; ++i) {
    snprintf(b, sizeof b, "%02x", unsigned(uint8_t(s[i])));
    out += b;
  }
  return out;
}

// Where `got` first differs from `want`, as text; empty when equal.
std::string Diff(const std::string &want, const std::string &got) {
  if (want == got) return "";
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  return "size " + std::to_string(got.size()) + " (want " + std::to_string(want.size()) + "), first difference at " +
         std::to_string(i) + ": got " + Hex(got, i, 8) + " want " + Hex(want, i, 8);
}

// ---- files through the C API -------------------------------------------------------

// One file a thread made. `exact` files hold `content` byte for byte; files
// whose write reported an error may hold any mix of `content` and zeros, up
// to its size (never other bytes). A file at one of two paths is a rename
// whose outcome is unknown: it is at exactly one of them.
struct FileRec {
  std::vector<std::string> paths;
  std::string content;
  bool exact = true;
  bool mayBeAbsent = false;
  bool mustBeAbsent = false;
  bool settled = true;  // a single known state: later operations may use it
  // A failed overwrite may also have left the file as it was.
  bool mayBeOld = false;
  std::string old;
  // Of a file that is not `exact`, the first `keep` bytes were reported
  // written before (a failed append keeps them) and must be there.
  size_t keep = 0;
};

class FileWorker {
 public:
  FileWorker(SoakRun *run, int index)
      : run_(run), rng_(DeriveSeed(run->seed, uint64_t(index))), log_("file thread " + std::to_string(index)),
        dir_("/soak/c" + std::to_string(index)) {}
  OpLog &log() { return log_; }
  const std::vector<FileRec> &files() const { return files_; }

  void Work() {
    while (run_->Working()) {
      uint64_t r = rng_.Range(0, 99);
      std::vector<size_t> settled;
      for (size_t i = 0; i < files_.size(); ++i)
        if (files_[i].settled && !files_[i].mustBeAbsent) settled.push_back(i);
      if (r < 26 || settled.empty()) {
        Create();
      } else {
        size_t pick = settled[rng_.Range(0, settled.size() - 1)];
        if (r < 30) Rewrite(pick, rng_.Chance(50));
        else if (r < 58) Read(pick);
        else if (r < 68) Rename(pick);
        else if (r < 78) Delete(pick);
        else if (r < 92) List();
        else Stat(pick);
      }
    }
  }

  // The check after the faults: through the client and in the store.
  void Check(TestCluster &tc) {
    for (const FileRec &f : files_) {
      int present = 0;
      for (const std::string &p : f.paths) {
        std::string viaClient;
        int err = ReadWhole(p, &viaClient, 3);
        std::string stored;
        uint64_t size = 0;
        int serr = tc.FileContents(p, &stored, &size);
        if ((err == ENOENT) != (serr == ENOENT)) {
          Finding("after the faults " + p + ": client says " + std::to_string(err) + ", store says " +
                  std::to_string(serr));
          continue;
        }
        if (serr == ENOENT) continue;
        ++present;
        if (err != 0 || serr != 0) {
          Finding("after the faults " + p + " does not read back: client error " + std::to_string(err) +
                  ", store error " + std::to_string(serr));
          continue;
        }
        if (viaClient != stored) Finding("after the faults " + p + ": client and store differ: " + Diff(stored, viaClient));
        std::string why = Mismatch(f, stored);
        if (!why.empty()) Finding("after the faults " + p + ": " + why);
      }
      if (f.mustBeAbsent && present != 0) Finding(f.paths[0] + " was reported removed but is there");
      if (!f.mustBeAbsent && present == 0 && !f.mayBeAbsent)
        Finding(Paths(f) + " was reported written but is not there");
      if (present > 1) Finding(Paths(f) + ": a renamed file is at both names");
    }
  }

  // With every server up and no fault left, a new soft-mount client finds
  // every file it can be sure of, looking the container up anew each time:
  // any failure is a finding.
  void CheckWithAFreshClient(hdfsFS fresh) {
    QuorClient *c = reinterpret_cast<QuorClient *>(fresh);
    for (const FileRec &f : files_) {
      if (!f.settled || f.mustBeAbsent || f.paths.size() != 1) continue;
      c->cidCache().RemoveEntryForCid(c->rootCid());
      errno = 0;
      hdfsFileInfo *info = hdfsGetPathInfo(fresh, f.paths[0].c_str());
      if (!info) {
        Finding("with every server up, a fresh client's stat of " + f.paths[0] + " fails with errno " +
                std::to_string(errno));
        continue;
      }
      hdfsFreeFileInfo(info, 1);
    }
  }

 private:
  void Finding(const std::string &what) {
    run_->findings.Add(log_.name(), what);
    log_.Note("FINDING " + what);
  }
  static std::string Paths(const FileRec &f) {
    std::string s;
    for (const std::string &p : f.paths) s += (s.empty() ? "" : " or ") + p;
    return s;
  }
  // Why `got` cannot be what `f` promises; empty when it can.
  static std::string Mismatch(const FileRec &f, const std::string &got) {
    if (f.mayBeOld && got == f.old) return "";
    if (f.exact) return Diff(f.content, got);
    if (got.size() < f.keep || got.compare(0, f.keep, f.content, 0, f.keep) != 0)
      return "lost bytes reported written before: " + Diff(f.content.substr(0, f.keep), got.substr(0, f.keep));
    if (got.size() > f.content.size())
      return "holds " + std::to_string(got.size()) + " bytes of a write of " + std::to_string(f.content.size());
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != f.content[i] && got[i] != 0)
        return "byte " + std::to_string(i) + " is " + Hex(got, i, 1) + ", neither written " + Hex(f.content, i, 1) +
               " nor 0";
    return "";
  }
  std::string NewPath() { return dir_ + "/f" + std::to_string(next_++); }

  uint64_t PickSize() {
    switch (rng_.Range(0, 5)) {
      case 0: return rng_.Range(0, 4096);
      case 1: return rng_.Range(0, 200000);
      case 2: {  // right at a chunk edge
        uint64_t edge = kChunk * rng_.Range(1, 5);
        return edge + rng_.Range(0, 16) - 8;
      }
      case 3: return kChunk * rng_.Range(1, 4);
      default: return rng_.Range(60000, 5 * kChunk + 5000);
    }
  }

  // Opens `path` for writing (flags O_WRONLY, with O_APPEND or not) and
  // writes `data` in random pieces, then closes. 0 or the first errno.
  int WriteStream(const std::string &path, int flags, const std::string &data) {
    int err = 0;
    hdfsFile h = hdfsOpenFile(run_->fs, path.c_str(), flags, 0, 0, tSize(kChunk));
    if (!h) err = ErrnoOf("open for writing");
    size_t at = 0;
    while (h && err == 0 && at < data.size()) {
      size_t n = std::min<size_t>(data.size() - at, size_t(rng_.Range(1, 100000)));
      tSize w = hdfsWrite(run_->fs, h, data.data() + at, tSize(n));
      if (w < 0) err = ErrnoOf("write");
      else if (size_t(w) != n) {
        Finding("hdfsWrite of " + std::to_string(n) + " returned " + std::to_string(w));
        err = EIO;
      }
      at += n;
    }
    if (h && err == 0 && rng_.Chance(20) && hdfsFlush(run_->fs, h) != 0) err = ErrnoOf("flush");
    if (h && hdfsCloseFile(run_->fs, h) != 0 && err == 0) err = ErrnoOf("close");
    return err;
  }

  void Create() {
    FileRec f;
    f.paths.push_back(NewPath());
    f.content = rng_.Bytes(size_t(PickSize()));
    log_.Begin("create " + f.paths[0] + " size " + std::to_string(f.content.size()));
    int err = WriteStream(f.paths[0], O_WRONLY, f.content);
    log_.End(err);
    CheckErrno("create of " + f.paths[0], err, false);
    if (err != 0) {
      f.exact = false;
      f.mayBeAbsent = true;
      f.settled = false;
    }
    files_.push_back(std::move(f));
  }

  // Appends to the file, or writes it anew from the start. A failed append
  // leaves the old bytes and part of the new; a failed overwrite the old
  // file or part of the new.
  void Rewrite(size_t i, bool append) {
    FileRec &f = files_[i];
    std::string data = rng_.Bytes(size_t(append ? rng_.Range(1, 2 * kChunk + 100) : PickSize()));
    log_.Begin(std::string(append ? "append " : "overwrite ") + f.paths[0] + " size " + std::to_string(data.size()) +
               " after " + std::to_string(f.content.size()));
    int err = WriteStream(f.paths[0], append ? O_WRONLY | O_APPEND : O_WRONLY, data);
    log_.End(err);
    CheckErrno(std::string(append ? "append to " : "overwrite of ") + f.paths[0], err, true, f.paths[0]);
    std::string old = f.content;
    f.content = append ? old + data : data;
    if (err != 0) {
      f.exact = false;
      f.settled = false;
      if (append) {
        f.keep = old.size();
      } else {
        f.mayBeOld = true;
        f.old = old;
      }
    }
  }

  // Errors that are false whatever the faults: EPERM (this user may do all
  // it does here, and no fault answers it), and ENOENT for a file that is
  // there and settled (`mustExist`; not for a rename or delete, whose retry
  // may meet its own first try's work).
  // `path`: what the operation named; the store is asked about it at once,
  // so a finding tells a client that took a present file for missing from
  // a cluster that really lacked it at that moment.
  void CheckErrno(const std::string &op, int err, bool mustExist, const std::string &path = std::string()) {
    if (err == EPERM) Finding(op + " failed with EPERM");
    if (err == ENOENT && mustExist) {
      std::string store;
      if (!path.empty()) {
        uint64_t size = 0;
        int serr = run_->tc->FileSize(path, &size);
        store = serr == 0 ? " (the store holds it then, " + std::to_string(size) + " bytes)"
                          : " (the store says " + std::to_string(serr) + " then)";
      }
      Finding(op + " failed with ENOENT, but the file is there" + store);
    }
  }

  // errno of a call that reported failure; a failure without one is a
  // finding of its own.
  int ErrnoOf(const char *what) {
    int e = errno;
    if (e == 0) {
      Finding(std::string(what) + " failed without an errno");
      return EIO;
    }
    log_.Note(std::string(what) + " failed with errno " + std::to_string(e));
    return e;
  }

  // Reads the whole file at `path` (tries: how often a failure is retried).
  // 0 and *out, or the errno.
  int ReadWhole(const std::string &path, std::string *out, int tries) {
    int err = 0;
    for (int t = 0; t < tries; ++t) {
      if (t > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      out->clear();
      errno = 0;
      hdfsFile h = hdfsOpenFile(run_->fs, path.c_str(), O_RDONLY, 0, 0, 0);
      if (!h) {
        err = ErrnoOf("open for reading");
        if (err == ENOENT) return err;
        continue;
      }
      err = 0;
      char buf[70000];
      for (;;) {
        tSize n = hdfsRead(run_->fs, h, buf, tSize(rng_.Range(1, sizeof buf)));
        if (n < 0) {
          err = ErrnoOf("read");
          break;
        }
        if (n == 0) break;
        out->append(buf, size_t(n));
      }
      hdfsCloseFile(run_->fs, h);
      if (err == 0) return 0;
    }
    return err;
  }

  void Read(size_t i) {
    FileRec &f = files_[i];
    const std::string &p = f.paths[0];
    if (rng_.Chance(30) && !f.content.empty()) {
      // A positioned read of a random range.
      uint64_t off = rng_.Range(0, f.content.size() - 1);
      uint64_t len = std::min<uint64_t>(rng_.Range(1, 3 * kChunk), f.content.size() - off);
      log_.Begin("pread " + p + " at " + std::to_string(off) + " len " + std::to_string(len));
      int err = 0;
      hdfsFile h = hdfsOpenFile(run_->fs, p.c_str(), O_RDONLY, 0, 0, 0);
      if (!h) err = ErrnoOf("open for reading");
      std::string got;
      if (h) {
        std::string buf(size_t(len), '\0');
        uint64_t done = 0;
        while (done < len) {
          tSize n = hdfsPread(run_->fs, h, tOffset(off + done), &buf[size_t(done)], tSize(len - done));
          if (n < 0) {
            err = ErrnoOf("pread");
            break;
          }
          if (n == 0) break;
          done += uint64_t(n);
        }
        got = buf.substr(0, size_t(done));
        hdfsCloseFile(run_->fs, h);
      }
      log_.End(err);
      CheckErrno("pread of " + p, err, true, p);
      if (err == 0) {
        std::string why = Diff(f.content.substr(size_t(off), size_t(len)), got);
        if (!why.empty()) Finding("pread of " + p + " at " + std::to_string(off) + " reported success: " + why);
      }
      return;
    }
    log_.Begin("read " + p);
    std::string got;
    int err = ReadWhole(p, &got, 1);
    log_.End(err);
    CheckErrno("read of " + p, err, true, p);
    if (err == 0) {
      std::string why = Diff(f.content, got);
      if (!why.empty()) Finding("read of " + p + " reported success: " + why);
    }
  }

  void Rename(size_t i) {
    FileRec &f = files_[i];
    std::string to = NewPath();
    log_.Begin("rename " + f.paths[0] + " " + to);
    int err = hdfsRename(run_->fs, f.paths[0].c_str(), to.c_str()) == 0 ? 0 : ErrnoOf("rename");
    log_.End(err);
    CheckErrno("rename of " + f.paths[0], err, false);
    if (err == 0) {
      f.paths[0] = to;
    } else {
      f.paths.push_back(to);
      f.settled = false;
    }
  }

  void Delete(size_t i) {
    FileRec &f = files_[i];
    log_.Begin("delete " + f.paths[0]);
    int err = hdfsDelete(run_->fs, f.paths[0].c_str(), 0) == 0 ? 0 : ErrnoOf("delete");
    log_.End(err);
    CheckErrno("delete of " + f.paths[0], err, false);
    if (err == 0) f.mustBeAbsent = true;
    else f.mayBeAbsent = true;
    f.settled = false;
  }

  void List() {
    log_.Begin("list " + dir_);
    int n = 0;
    errno = 0;
    hdfsFileInfo *info = hdfsListDirectory(run_->fs, dir_.c_str(), &n);
    int err = info || errno == 0 ? 0 : errno;
    log_.End(err);
    CheckErrno("list of " + dir_, err, true);
    if (err != 0) return;
    std::map<std::string, int64_t> seen;
    for (int k = 0; k < n; ++k) {
      std::string name = info[k].mName;
      size_t slash = name.rfind('/');
      seen[dir_ + "/" + (slash == std::string::npos ? name : name.substr(slash + 1))] = info[k].mSize;
    }
    if (info) hdfsFreeFileInfo(info, n);
    for (const FileRec &f : files_) {
      if (f.paths.size() != 1) continue;
      auto it = seen.find(f.paths[0]);
      if (f.mustBeAbsent && it != seen.end()) Finding("listing shows removed " + f.paths[0]);
      if (f.settled && !f.mustBeAbsent) {
        if (it == seen.end()) Finding("listing misses " + f.paths[0]);
        else if (uint64_t(it->second) != f.content.size())
          Finding("listing gives " + f.paths[0] + " size " + std::to_string(it->second) + ", written " +
                  std::to_string(f.content.size()));
      }
    }
  }

  void Stat(size_t i) {
    FileRec &f = files_[i];
    log_.Begin("stat " + f.paths[0]);
    errno = 0;
    hdfsFileInfo *info = hdfsGetPathInfo(run_->fs, f.paths[0].c_str());
    int err = info ? 0 : ErrnoOf("stat");
    log_.End(err);
    CheckErrno("stat of " + f.paths[0], err, true, f.paths[0]);
    if (!info) return;
    if (uint64_t(info->mSize) != f.content.size())
      Finding("stat gives " + f.paths[0] + " size " + std::to_string(info->mSize) + ", written " +
              std::to_string(f.content.size()));
    hdfsFreeFileInfo(info, 1);
  }

  SoakRun *run_;
  Rng rng_;
  OpLog log_;
  std::string dir_;
  uint64_t next_ = 0;
  std::vector<FileRec> files_;
};

// ---- rows through the table client ---------------------------------------------------

// What a key may hold: after a put that reported success exactly its value
// (cells carry increasing versions, so a later put wins); after failed puts
// any of the values tried since, or nothing when no put ever succeeded.
struct RowRec {
  std::vector<std::string> values;  // candidates, newest last
  bool definite = false;            // exactly values.back()
  bool everDefinite = false;
};

// A counter changed by increments: `base` plus any subset of the amounts
// of increments that reported an error (each applied at most once).
struct CounterRec {
  int64_t base = 0;
  std::vector<int64_t> unsure;
  std::set<int64_t> Possible() const {
    std::set<int64_t> out{base};
    for (int64_t a : unsure) {
      std::set<int64_t> more = out;
      for (int64_t v : out) more.insert(v + a);
      out.swap(more);
    }
    return out;
  }
};
// A cell grown by appends of unique tokens ("N;"): the tokens reported
// appended, then any of those whose append reported an error, in order.
struct AppendRec {
  std::vector<std::string> base;
  std::vector<std::string> unsure;
  static std::vector<std::string> Tokens(const std::string &v) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < v.size()) {
      size_t semi = v.find(';', at);
      if (semi == std::string::npos) {
        out.push_back(v.substr(at));  // malformed: cannot match any token
        break;
      }
      out.push_back(v.substr(at, semi - at + 1));
      at = semi + 1;
    }
    return out;
  }
  // Whether `got` can be what the cell holds (after `last` was appended,
  // when it is given).
  bool Fits(const std::vector<std::string> &got, const std::string *last) const {
    size_t n = got.size();
    if (last) {
      if (n == 0 || got[n - 1] != *last) return false;
      --n;
    }
    if (n < base.size() || !std::equal(base.begin(), base.end(), got.begin())) return false;
    size_t u = 0;
    for (size_t i = base.size(); i < n; ++i) {
      while (u < unsure.size() && unsure[u] != got[i]) ++u;
      if (u == unsure.size()) return false;
      ++u;
    }
    return true;
  }
};
constexpr int kAppendsPerThread = 6;
constexpr int kCountersPerThread = 8;
constexpr size_t kMaxUnsure = 10;

class TableWorker {
 public:
  TableWorker(SoakRun *run, int index)
      : run_(run), index_(index), rng_(DeriveSeed(run->seed, 100 + uint64_t(index))),
        log_("table thread " + std::to_string(index)), table_(index % kTables) {
    char p[16];
    snprintf(p, sizeof p, "r%d-", index);
    prefix_ = p;
  }
  OpLog &log() { return log_; }

  void Work() {
    while (run_->Working()) {
      uint64_t r = rng_.Range(0, 99);
      if (r < 40) Put();
      else if (r < 47) Increment();
      else if (r < 52) Append();
      else if (r < 75) Get();
      else Scan();
    }
  }

  void Check(TestCluster &tc) {
    // Through the client: every key of the thread by batched gets, and one scan.
    std::vector<std::string> keys;
    for (int k = 0; k < kKeysPerThread; ++k) keys.push_back(Key(k));
    int err = 0;
    for (int t = 0; t < 3; ++t) {
      err = GetKeys(keys, true);
      if (err == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (err != 0) Finding("after the faults the gets fail: " + std::to_string(err));
    for (int t = 0; t < 3; ++t) {
      err = ScanAll(true);
      if (err == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (err != 0) Finding("after the faults the scan fails: " + std::to_string(err));
    for (int n = 0; n < kCountersPerThread; ++n) {
      std::string key = CounterKey(n);
      auto it = counters_.find(key);
      if (it == counters_.end()) continue;
      CxxGet g(key);
      int gerr = fs::apiCommonGet({&g}, false, run_->tables[table_], run_->client);
      if (gerr != 0) {
        Finding("after the faults the get of counter " + key + " fails: " + std::to_string(gerr));
        continue;
      }
      std::set<int64_t> possible = it->second.Possible();
      int64_t v = 0;
      if (!g.found || g.cells.size() != 1 || !Counter(g.cells[0].value, &v)) {
        if (!(g.found == false && possible.count(0))) Finding("counter " + key + " reads back malformed");
      } else if (!possible.count(v)) {
        Finding("counter " + key + " holds " + std::to_string(v) + ", which no set of increments gives");
      }
      delete reinterpret_cast<Arena *>(g.allocator);
    }
    for (const auto &a : appends_) {
      CxxGet g(a.first);
      int gerr = fs::apiCommonGet({&g}, false, run_->tables[table_], run_->client);
      if (gerr != 0) {
        Finding("after the faults the get of appended " + a.first + " fails: " + std::to_string(gerr));
        continue;
      }
      std::string v = g.found && g.cells.size() == 1 ? g.cells[0].value : std::string();
      if (!a.second.Fits(AppendRec::Tokens(v), nullptr))
        Finding("appended cell " + a.first + " holds \"" + v.substr(0, 200) + "\", which no set of appends gives");
      delete reinterpret_cast<Arena *>(g.allocator);
    }
    // In the table server's store: the newest cell of column "c".
    auto rows = tc.tables().Rows(run_->tableFids[table_]);
    for (int k = 0; k < kKeysPerThread; ++k) {
      std::string key = Key(k);
      auto it = rows.find(key);
      const RowRec *rec = Find(key);
      if (it == rows.end()) {
        if (rec && rec->everDefinite) Finding("store lacks row " + key + " reported written");
        continue;
      }
      const testcluster::StoredCell *newest = nullptr;
      for (const auto &fam : it->second)
        for (const testcluster::StoredCell &c : fam.second)
          if (!newest || c.version > newest->version) newest = &c;
      std::string why = newest ? Mismatch(key, newest->value, true) : std::string("a row without cells");
      if (!why.empty()) Finding("store row " + key + ": " + why);
    }
  }

 private:
  void Finding(const std::string &what) {
    run_->findings.Add(log_.name(), what);
    log_.Note("FINDING " + what);
  }
  std::string CounterKey(int n) const {
    char b[32];
    snprintf(b, sizeof b, "c%d-%02d", index_, n);
    return b;
  }
  // A counter cell's 8 big-endian bytes.
  static bool Counter(const std::string &cell, int64_t *v) {
    if (cell.size() != 8) return false;
    uint64_t u = 0;
    for (char c : cell) u = u << 8 | uint8_t(c);
    *v = int64_t(u);
    return true;
  }

  void Append() {
    char key[32];
    snprintf(key, sizeof key, "a%d-%02d", index_, int(rng_.Range(0, kAppendsPerThread - 1)));
    AppendRec &rec = appends_[key];
    if (rec.unsure.size() >= kMaxUnsure) return;
    std::string token = std::to_string(++version_) + ";";
    CxxPut row(key);
    row.Add(1, "a", token);
    log_.Begin(std::string("append ") + key + " " + token);
    int err = fs::apiCommonAppend(&row, run_->tables[table_], run_->client, false, true);
    log_.End(err);
    if (err != 0) {
      rec.unsure.push_back(token);
      return;
    }
    std::string value = row.cells_.empty() ? std::string() : row.cells_[0].value;
    std::vector<std::string> now = AppendRec::Tokens(value);
    if (!rec.Fits(now, &token))
      Finding(std::string("append to ") + key + " reported success with \"" + value.substr(0, 200) +
              "\", which no set of earlier appends gives");
    rec.base = now;
    rec.unsure.clear();
  }

  void Increment() {
    std::string key = CounterKey(int(rng_.Range(0, kCountersPerThread - 1)));
    CounterRec &rec = counters_[key];
    if (rec.unsure.size() >= kMaxUnsure) return;
    int64_t amount = int64_t(rng_.Range(1, 1000000));
    fs::CxxIncrement inc(key);
    inc.Add(1, "n", amount);
    log_.Begin("increment " + key + " by " + std::to_string(amount));
    int err = fs::apiCommonIncrement(&inc, run_->tables[table_], run_->client, false);
    log_.End(err);
    if (err != 0) {
      rec.unsure.push_back(amount);
      return;
    }
    if (inc.newValues.size() != 1) {
      Finding("increment of " + key + " gave " + std::to_string(inc.newValues.size()) + " values");
      rec.unsure.push_back(amount);
      return;
    }
    int64_t now = inc.newValues[0];
    if (!rec.Possible().count(now - amount))
      Finding("increment of " + key + " by " + std::to_string(amount) + " reported success with " +
              std::to_string(now) + ", which no set of earlier increments gives");
    rec.base = now;
    rec.unsure.clear();
  }

  std::string Key(int k) const {
    char b[32];
    snprintf(b, sizeof b, "%s%04d", prefix_.c_str(), k);
    return b;
  }
  const RowRec *Find(const std::string &key) const {
    auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : &it->second;
  }
  // Why `value` (found or not) cannot be what `key` holds; empty when it can.
  std::string Mismatch(const std::string &key, const std::string &value, bool found) const {
    const RowRec *rec = Find(key);
    if (!found) return rec && rec->everDefinite ? "row reported written is missing" : "";
    if (!rec) return "row never written is there";
    if (rec->definite) {
      std::string d = Diff(rec->values.back(), value);
      return d.empty() ? "" : "holds another value than last written: " + d;
    }
    for (const std::string &v : rec->values)
      if (v == value) return "";
    return "holds a value never written (" + std::to_string(value.size()) + " bytes)";
  }

  void Put() {
    std::string key = Key(int(rng_.Range(0, kKeysPerThread - 1)));
    size_t len = size_t(rng_.Chance(5) ? rng_.Range(8000, 40000) : rng_.Range(1, 3000));
    std::string value = rng_.Bytes(len);
    CxxPut *row = new CxxPut(key);
    row->Add(1, "c", value, int64_t(++version_));
    log_.Begin("put " + key + " len " + std::to_string(len));
    // As a row mutation: the rows are the table client's after the call
    // whether it succeeded or not.
    int err = fs::apiCommonPutOrDelete({row}, run_->tables[table_], run_->client, true, true, true);
    log_.End(err);
    RowRec &rec = rows_[key];
    if (err == 0) {
      rec.values.assign(1, value);
      rec.definite = true;
      rec.everDefinite = true;
    } else {
      rec.values.push_back(value);
      rec.definite = false;
    }
  }

  // Gets `keys` and checks every answer. 0 or the call's error.
  int GetKeys(const std::vector<std::string> &keys, bool quiet) {
    std::vector<std::unique_ptr<CxxGet>> gets;
    std::vector<ApiCommonGet *> list;
    for (const std::string &k : keys) {
      gets.emplace_back(new CxxGet(k));
      list.push_back(gets.back().get());
    }
    if (!quiet) log_.Begin("get " + std::to_string(keys.size()) + " rows from " + keys[0]);
    int err = fs::apiCommonGet(list, false, run_->tables[table_], run_->client);
    if (!quiet) log_.End(err);
    if (err != 0) return err;
    for (size_t k = 0; k < gets.size(); ++k) {
      const CxxGet &g = *gets[k];
      std::string value;
      if (g.found && !g.cells.empty()) value = g.cells[0].value;
      if (g.found && g.cells.size() != 1)
        Finding("get of " + keys[k] + " gave " + std::to_string(g.cells.size()) + " cells");
      std::string why = Mismatch(keys[k], value, g.found);
      if (!why.empty()) Finding("get of " + keys[k] + " reported success: " + why);
    }
    delete reinterpret_cast<Arena *>(gets[0]->allocator);
    return 0;
  }

  void Get() {
    int n = int(rng_.Range(1, 20));
    int first = int(rng_.Range(0, kKeysPerThread - 1));
    std::vector<std::string> keys;
    for (int k = 0; k < n; ++k) keys.push_back(Key((first + k * int(rng_.Range(1, 3))) % kKeysPerThread));
    GetKeys(keys, false);
  }

  // Scans the thread's keys; with `all`, every row reported written must
  // be seen. 0 or the scan's error.
  int ScanAll(bool quiet) {
    std::string stop = prefix_;
    stop.back() = char(stop.back() + 1);
    CxxScan scan(prefix_, stop);
    if (!quiet) log_.Begin("scan " + prefix_);
    Scanner *scanner = fs::apiCommonGetScanner(&scan, run_->tables[table_], run_->client);
    int err = scanner ? 0 : EIO;
    std::set<std::string> seen;
    std::string last;
    while (scanner) {
      std::vector<CxxResult> results(size_t(rng_.Range(1, 64)));
      std::vector<ApiCommonResult *> slots;
      for (auto &r : results) slots.push_back(&r);
      int got = 0;
      err = fs::apiCommonScanNext(slots, run_->tables[table_], scanner, &got);
      for (int i = 0; i < got; ++i) {
        const CxxResult &r = results[size_t(i)];
        if (!last.empty() && r.key <= last) Finding("scan gave " + r.key + " after " + last);
        last = r.key;
        seen.insert(r.key);
        if (r.key.compare(0, prefix_.size(), prefix_) != 0) {
          Finding("scan of " + prefix_ + " gave " + r.key);
          continue;
        }
        std::string value = r.cells.empty() ? std::string() : r.cells[0].value;
        std::string why = Mismatch(r.key, value, true);
        if (!why.empty()) Finding("scan row " + r.key + ": " + why);
      }
      if (err != 0 || got == 0) break;
    }
    if (scanner) {
      scanner->Close();
      delete scanner;
    }
    if (!quiet) log_.End(err);
    if (err == 0)
      for (const auto &kv : rows_)
        if (kv.second.definite && !seen.count(kv.first)) Finding("a scan that ended well misses " + kv.first);
    return err;
  }

  void Scan() { ScanAll(false); }

  SoakRun *run_;
  int index_;
  Rng rng_;
  OpLog log_;
  int table_;
  std::string prefix_;
  uint64_t version_ = 0;
  std::map<std::string, RowRec> rows_;
  std::map<std::string, CounterRec> counters_;
  std::map<std::string, AppendRec> appends_;
};

// ---- faults ------------------------------------------------------------------------

class FaultThread {
 public:
  explicit FaultThread(SoakRun *run) : run_(run), rng_(DeriveSeed(run->seed, 999)), log_("fault thread") {}
  OpLog &log() { return log_; }

  void Work() {
    while (run_->Working()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kFaultSpacing * rng_.Range(10, 250)));
      RestartDue();
      uint64_t r = rng_.Range(0, 99);
      if (r < 12) StopOne();
      else if (r < 16) MoveMaster();
      else OneRule();
    }
    Clear();
  }

  // Every rule gone, every server up, the first directory the master.
  void Clear() {
    TestCluster &tc = *run_->tc;
    tc.faults().Clear();
    for (auto &d : down_) Restart(d.first);
    down_.clear();
    tc.SetMasterCldb(0);
    tc.ReleaseHeldReplies();
  }

  std::string Summary() const {
    std::string s = "faults:";
    for (const auto &k : counts_) s += " " + k.first + " " + std::to_string(k.second);
    return s;
  }

 private:
  ServerRef AnyServer() {
    if (rng_.Chance(30)) return ServerRef{ServerRef::Cldb, int(rng_.Range(0, kCldbs - 1))};
    return ServerRef{ServerRef::FileServer, int(rng_.Range(0, kFileServers - 1))};
  }
  uint32_t ProgramOf(ServerRef s) {
    if (s.kind == ServerRef::Cldb) return 2345;
    return rng_.Chance(35) ? 35 : 28;
  }
  void Count(const std::string &what, const std::string &detail) {
    counts_[what]++;
    log_.Note(what + " " + detail);
    if (verbose_) {
      time_t now = time(nullptr);
      struct tm tm;
      localtime_r(&now, &tm);
      fprintf(stderr, "soak fault %02d:%02d:%02d %s %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, what.c_str(),
              detail.c_str());
    }
  }
  // QUOR_SOAK_VERBOSE: every fault is printed as it is set, to line it up
  // with the client's trace.
  bool verbose_ = getenv("QUOR_SOAK_VERBOSE") != nullptr;

  void OneRule() {
    TestCluster &tc = *run_->tc;
    ServerRef s = AnyServer();
    uint32_t prog = ProgramOf(s);
    int count = int(rng_.Range(1, 4));
    std::string at = s.Name() + " program " + std::to_string(prog) + " x" + std::to_string(count);
    // Silent drops reach every procedure, the data calls through shared
    // memory too (their lost replies time out on the client).
    const int dropProc = -1;
    const std::string &dropAt = at;
    switch (rng_.Range(0, 7)) {
      case 0: tc.faults().DropReply(s, prog, dropProc, count); Count("drop", dropAt); break;
      case 1: {
        int ms = int(rng_.Range(20, kMaxDelayMs));
        tc.faults().DelayReply(s, prog, -1, ms, count);
        Count("delay", at + " " + std::to_string(ms) + " ms");
        break;
      }
      case 2: tc.faults().Reject(s, prog, -1, count); Count("reject", at); break;
      case 3: tc.faults().CloseConnection(s, prog, -1, count); Count("close", at); break;
      case 4: tc.faults().LoseReplyAfterApply(s, prog, dropProc, 1); Count("apply-then-drop", dropAt); break;
      case 5: tc.faults().CloseAfterApply(s, prog, -1, 1); Count("apply-then-close", at); break;
      default: {
        static const int kCldbStatuses[] = {3, 30};
        static const int kFsStatuses[] = {3, 19, 30, 116};
        static const int kTableStatuses[] = {19, 34, 116, 30};
        int st = s.kind == ServerRef::Cldb ? kCldbStatuses[rng_.Range(0, 1)]
                 : prog == 35              ? kTableStatuses[rng_.Range(0, 3)]
                                           : kFsStatuses[rng_.Range(0, 3)];
        tc.faults().AnswerStatus(s, prog, -1, st, count);
        Count("status " + std::to_string(st), at);
        break;
      }
    }
  }

  void StopOne() {
    TestCluster &tc = *run_->tc;
    bool cldb = rng_.Chance(40);
    for (auto &d : down_)
      if ((d.first.kind == ServerRef::Cldb) == cldb) return;  // one of a kind down at a time
    ServerRef s{cldb ? ServerRef::Cldb : ServerRef::FileServer, int(rng_.Range(0, (cldb ? kCldbs : kFileServers) - 1))};
    if (cldb && tc.MasterCldb() == s.index) {
      int next = (s.index + 1 + int(rng_.Range(0, 1))) % kCldbs;
      if (rng_.Chance(50)) {
        int calls = int(rng_.Range(1, 4));
        tc.PromoteCldb(next, calls);
        Count("promote", "cldb " + std::to_string(next) + " after " + std::to_string(calls) + " answers of 3");
      } else {
        tc.SetMasterCldb(next);
        Count("master", "cldb " + std::to_string(next));
      }
    }
    tc.StopServer(s);
    down_.push_back({s, NowMs() + rng_.Range(500, 5000)});
    Count("stop", s.Name());
  }

  void MoveMaster() {
    TestCluster &tc = *run_->tc;
    int next = int(rng_.Range(0, kCldbs - 1));
    for (auto &d : down_)
      if (d.first.kind == ServerRef::Cldb && d.first.index == next) return;
    tc.PromoteCldb(next, int(rng_.Range(0, 3)));
    Count("promote", "cldb " + std::to_string(next));
  }

  void RestartDue() {
    uint64_t now = NowMs();
    for (auto it = down_.begin(); it != down_.end();) {
      if (it->second <= now) {
        Restart(it->first);
        it = down_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void Restart(ServerRef s) {
    int err = run_->tc->RestartServer(s);
    Count("restart", s.Name() + " -> " + std::to_string(err));
    if (err != 0) run_->findings.Add(log_.name(), "restarting " + s.Name() + " failed: " + std::to_string(err));
  }

  SoakRun *run_;
  Rng rng_;
  OpLog log_;
  std::vector<std::pair<ServerRef, uint64_t>> down_;  // server, when to restart it
  std::map<std::string, int> counts_;
};

TEST(Soak, WhatIsReportedDoneSurvivesFaults) {
  SoakRun run;
  run.seed = EnvNumber("QUOR_SOAK_SEED", uint64_t(std::chrono::system_clock::now().time_since_epoch().count()));
  uint64_t seconds = EnvNumber("QUOR_SOAK_SECONDS", 100);
  fprintf(stderr, "soak seed: %llu (replay with QUOR_SOAK_SEED=%llu), %llu s of work\n",
          (unsigned long long)run.seed, (unsigned long long)run.seed, (unsigned long long)seconds);
  SCOPED_TRACE("soak seed " + std::to_string(run.seed));
  // Room for the work, one operation that runs up to its deadline, the
  // check afterwards and the set-up.
  fs::testing::Watchdog testDog(int(seconds + kOpDeadlineMs / 1000) + 240, "soak");

  fs::testing::TempDir home;
  ASSERT_FALSE(home.path().empty());
  ClusterOptions o;
  o.cldbs = kCldbs;
  o.fileservers = kFileServers;
  o.home = home.path();
  TestCluster tc(o);
  ASSERT_EQ(tc.Start(), 0);
  run.tc = &tc;
  ASSERT_EQ(tc.tables().MakeDirectory("/soaktables"), 0);
  fs::testing::ScopedEnv env("QUOR_HOME", tc.Home().c_str());
  static ShortSleeper *sleeper = new ShortSleeper();  // lives as long as the client's threads
  fs::ClientSleeper::Install(sleeper);

  run.fs = hdfsConnect("default", 0);
  ASSERT_NE(run.fs, nullptr) << errno;
  // The C API's handle is its client; the table threads share it.
  run.client = reinterpret_cast<QuorClient *>(run.fs);
  fs::RpcBinding::timeoutSeconds_.store(kCallTimeoutSeconds);
  ASSERT_EQ(hdfsCreateDirectory(run.fs, "/soak"), 0) << errno;
  for (int i = 0; i < kFileThreads; ++i)
    ASSERT_EQ(hdfsCreateDirectory(run.fs, ("/soak/c" + std::to_string(i)).c_str()), 0) << errno;
  for (int t = 0; t < kTables; ++t) {
    std::string path = "/soaktables/t" + std::to_string(t);
    std::vector<std::string> splitText = {"r0-0150", "r1-", "r1-0150", "r2-", "r2-0150"};
    std::vector<StringRef> splits;
    for (const std::string &s : splitText) splits.emplace_back(s.data(), s.size());
    fs::TableAttr attr;
    fs::TableAces aces;
    fs::FidMsg fid;
    ASSERT_EQ(fs::apiCommonCreateTable(run.client, path.c_str(), &fid, nullptr, 0644, &attr, &aces, splits.data(),
                                       uint32_t(splits.size())),
              0);
    run.tableFids[t] = testcluster::Fid{fid.cid(), fid.cinum(), fid.uniq()};
    int err = 0;
    run.tables[t] = run.client->OpenTable(path.c_str(), nullptr, &err);
    ASSERT_NE(run.tables[t], nullptr) << err;
  }

  std::vector<std::unique_ptr<FileWorker>> files;
  std::vector<std::unique_ptr<TableWorker>> tables;
  FaultThread faults(&run);
  std::vector<const OpLog *> logs;
  for (int i = 0; i < kFileThreads; ++i) {
    files.emplace_back(new FileWorker(&run, i));
    logs.push_back(&files.back()->log());
  }
  for (int i = 0; i < kTableThreads; ++i) {
    tables.emplace_back(new TableWorker(&run, i));
    logs.push_back(&tables.back()->log());
  }
  logs.push_back(&faults.log());
  {
    OpWatchdog dog(run.seed, kOpDeadlineMs, logs);
    run.endMs = NowMs() + seconds * 1000;
    std::vector<std::thread> threads;
    for (auto &w : files) threads.emplace_back([&w] { w->Work(); });
    for (auto &w : tables) threads.emplace_back([&w] { w->Work(); });
    std::thread faulter([&faults] { faults.Work(); });
    for (auto &t : threads) t.join();
    run.stop = true;
    faulter.join();
    faults.Clear();

    // After the faults: everything reported done is there.
    for (auto &w : files) {
      w->log().Begin("check");
      w->Check(tc);
      w->log().End(0);
    }
    for (auto &w : tables) {
      w->log().Begin("check");
      w->Check(tc);
      w->log().End(0);
    }
    // A new client of the soft kind the C API makes (its handle is the
    // client), with the directory list as the cluster hands it out.
    std::vector<uint64_t> ips = fs::testing::CldbAddresses(tc);
    fs::DisableHardMount(true);
    QuorClient *fresh = QuorClient::GetClient(nullptr, TestCluster::kClusterName, ips.data(), int(ips.size()), 0, 0,
                                              0, nullptr, nullptr, false, nullptr);
    if (!fresh) {
      run.findings.Add("check", "with every server up no new client is made");
    } else {
      for (auto &w : files) {
        w->log().Begin("check with a fresh client");
        w->CheckWithAFreshClient(reinterpret_cast<hdfsFS>(fresh));
        w->log().End(0);
      }
      QuorClient::PutClient(fresh);
    }
  }
  for (int t = 0; t < kTables; ++t) {
    // A close may report a background flush that failed under the faults
    // (stored until reported once); what matters is that no row reported
    // written was lost, checked above.
    int err = run.client->CloseTable(run.tables[t]);
    if (err != 0) fprintf(stderr, "closing table %d: %d\n", t, err);
  }
  for (const std::string &line : tc.tables().PutFaults()) run.findings.Add("table server", "refused a put: " + line);

  fprintf(stderr, "%s\n", faults.Summary().c_str());
  for (const OpLog *l : logs)
    if (l != &faults.log()) fprintf(stderr, "%s\n", l->Summary().c_str());
  std::vector<std::string> found = run.findings.List();
  if (!found.empty()) {
    for (const OpLog *l : logs) fprintf(stderr, "%s", l->Dump().c_str());
  }
  EXPECT_TRUE(found.empty()) << found.size() << " findings, seed " << run.seed << " (replay with QUOR_SOAK_SEED="
                             << run.seed << "); first: " << found[0];
}

}  // namespace
}  // namespace soak
}  // namespace quor
