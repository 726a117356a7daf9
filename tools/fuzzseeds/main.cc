// fuzzseeds: writes the seed corpora of the fuzz targets from real traffic of
// the test cluster. The client makes its ordinary calls (reads, listings,
// walks, attributes, container and volume lookups, gets, scans, puts, a bulk
// load) while the fault layer records every reply; the replies, the
// cluster's own files and the spill it received become seeds in each
// target's input form, under OUTDIR/NAME/.
//
//   fuzzseeds OUTDIR           the plain cluster's targets
//   fuzzseeds --secure OUTDIR  the secure cluster's (a process runs one kind)
//
// Seeds are small (larger replies are left out) and a handful per target.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/bulkload/bulkloader.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/client/fileclient/cc/table/tabletentry.h"
#include "fs/common/credentials.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/common/security.h"
#include "fs/server/db/arena.h"
#include "fs/server/db/spillreader.h"
#include "fuzz/clientfuzz.h"

namespace {

using quor::fs::FidMsg;
using quor::fs::QuorClient;
using quor::fuzz::FuzzCluster;
using quor::testcluster::TestCluster;
using quor::fuzz::JoinReply;
using quor::testcluster::Faults;
using Recorded = std::vector<Faults::RecordedReply>;

// The limit is on the finished seed, op byte and length fields included; one of exactly 32768
// bytes is still written.
constexpr size_t kMaxSeedBytes = 32768;
constexpr int kMaxSeedsPerKind = 3;

// Set once in main before the first seed is written; Seed builds each path from it.
std::string outDir;

// Reads the whole file unchanged, NUL bytes included. A file that cannot be opened gives an empty
// string rather than an error.
std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes OUTDIR/target/NAME-N unless that kind of seed has its handful or
// the bytes are there already. Dies on a write error.
void Seed(const std::string &target, const std::string &name, const std::string &bytes) {
  // Static, so the count runs over the whole process: two recordings that use the same target and
  // name share one limit of three.
  static std::map<std::string, std::set<std::string>> written;
  std::set<std::string> &have = written[target + "/" + name];
  // A rejected seed is dropped silently. Duplicates do not use up a place, so the caller can offer
  // every reply it has and the first three distinct ones are kept.
  if (bytes.size() > kMaxSeedBytes || have.size() >= size_t(kMaxSeedsPerKind) || have.count(bytes)) return;
  std::string dir = outDir + "/" + target;
  // The result is ignored because the directory exists from the second seed on; if it could not be
  // made, opening the file below fails and ends the run.
  mkdir(dir.c_str(), 0755);
  // The number of seeds kept so far is the suffix: the first is NAME-0, the third NAME-2.
  std::string path = dir + "/" + name + "-" + std::to_string(have.size());
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f) {
    fprintf(stderr, "fuzzseeds: cannot write %s\n", path.c_str());
    exit(1);
  }
  have.insert(bytes);
}

// Runs `work` between the start and stop of recording, so replies to set-up calls made earlier
// stay out. The work's own results are not looked at: a failed call can still leave a reply worth
// keeping.
Recorded Record(FuzzCluster &fc, const std::function<void()> &work) {
  fc.cluster().faults().StartRecording(256);
  work();
  return fc.cluster().faults().StopRecording();
}

// Every recorded reply of (program, proc) as a seed of `target` with op byte `op`.
void Replies(const Recorded &r, uint32_t program, uint32_t proc, const std::string &target, const std::string &name,
             uint8_t op) {
  // Replies are offered in recorded order, so when more than three differ the earliest are the
  // ones written.
  for (const Faults::RecordedReply &x : r)
    if (x.program == program && x.procedure == proc) Seed(target, name, JoinReply(op, x.msg, x.data));
}

// Makes file reads in eight variants, then a listing, path walks and attribute calls. Each
// recording is filtered by procedure, so other calls the client makes on the way do no harm.
void FileServerSeeds(FuzzCluster &fc) {
  QuorClient *c = fc.client();
  for (int local = 0; local < 2; ++local) {
    for (uint8_t v : {0, 2, 4, 8}) {
      // The variant is a bit set: 1 local I/O, 2 an offset just before a page end, 4 three pages
      // instead of one, 8 a read by directory and name. The loops give 0, 2, 4, 8 and then 1, 3,
      // 5, 9.
      uint8_t variant = uint8_t(v | local);
      Recorded r = Record(fc, [&] {
        // A process-wide switch, so it is set again for each read; after the loops it stays on for
        // the calls that follow.
        quor::fs::configuredLocalIO.store(local != 0);
        const uint64_t off = (variant & 2) ? 8192 - 100 : 0;
        const uint32_t len = (variant & 4) ? 3 * 8192 : 8192;
        std::vector<uint8_t> buf(len);
        std::vector<iovec> iov;
        for (uint64_t k = 0; k < len;) {
          // Cuts the buffer where the file offset meets an 8192-byte page boundary. With offset
          // 8092 and length 8192 the pieces are 100 and 8092 bytes; with offset 0 and length 24576
          // they are three of 8192.
          uint64_t n = std::min<uint64_t>(8192 - (off + k) % 8192, len - k);
          iov.push_back({buf.data() + k, size_t(n)});
          k += n;
        }
        bool eof = false;
        uint64_t l = 0;
        if (variant & 8) {
          // This form passes no inode: it names the file by its parent and the path without the
          // leading slash. An inode handed back through `made` is released at once, as nothing
          // here uses it further.
          FidMsg dir = fc.root();
          quor::fs::Inode *made = nullptr;
          c->ReadRPC(nullptr, off, len, off + len, int(iov.size()), iov.data(), &eof, nullptr, &l, &dir,
                     FuzzCluster::kFile + 1, 0, &made);
          if (made) c->inodeTab().Release(made);
        } else {
          c->ReadRPC(fc.file(), off, len, off + len, int(iov.size()), iov.data(), &eof, nullptr, &l, nullptr, nullptr,
                     0, nullptr);
        }
      });
      // The low two bits hold the kind of reply (0 read, 1 list, 2 walk, 3 attributes) and the
      // variant sits above them. Variant 9 gives 36, which still fits the byte.
      uint8_t op = uint8_t(0 | variant << 2);
      // A read can be answered through either procedure, so both are collected under one name and
      // share its limit.
      Replies(r, quor::fs::FileServerProgramId, quor::fs::FileReadProc, "fs_reply", local ? "read-shm" : "read", op);
      Replies(r, quor::fs::FileServerProgramId, quor::fs::FileReadMCProc, "fs_reply", local ? "read-shm" : "read", op);
    }
  }
  Recorded r = Record(fc, [&] {
    std::vector<quor::fs::QuorClntFileAttr *> out;
    c->ReaddirPlus(fc.dir(), FuzzCluster::kDir, &out, false, false, false);
    // The listing fills the vector with heap objects that are freed here.
    for (auto *a : out) delete a;
    for (const char *p : {"/fuzzdir/a", "/fuzzdir", "/vol2/edge"}) {
      // A cached path could be answered without a request, leaving no reply to record. Dropping it
      // again after the lookup keeps it from serving a later one.
      c->DeletePathFromCache(p);
      FidMsg fid;
      quor::fs::QuorClntFileAttr attr;
      c->LookupFid(p, nullptr, nullptr, &fid, true, nullptr, &attr, nullptr);
      c->DeletePathFromCache(p);
    }
    quor::fs::QuorClntFileAttr attr;
    // The cached attributes are invalidated for the same reason: GetAttr should have to ask the
    // server.
    c->inodeTab().Invalidate(fc.dir(), true);
    c->GetAttr(fc.dir(), &attr, nullptr);
    c->inodeTab().Invalidate(fc.file()->primaryFid_, false);
    c->GetAttr(fc.root(), &attr, nullptr);
  });
  Replies(r, quor::fs::FileServerProgramId, quor::fs::ReaddirProc, "fs_reply", "list", 1 | 4);
  Replies(r, quor::fs::FileServerProgramId, quor::fs::PathWalkPlusProc, "fs_reply", "walk", 2 | 64);
  Replies(r, quor::fs::FileServerProgramId, quor::fs::GetattrProc, "fs_reply", "attr", 3);
}

// Records container, volume and mount point lookups. The cache is the client's own, so entries are
// removed right before each container or volume lookup to make it go out to the cluster.
void CldbSeeds(FuzzCluster &fc) {
  quor::fs::CidCache &cache = fc.client()->cidCache();
  const uint32_t root = fc.client()->rootCid();
  Recorded r = Record(fc, [&] {
    cache.RemoveEntryForCid(root);
    int slot = 0;
    cache.GetBinding(root, false, &slot);
    // Removed a second time because the first GetBinding may have filled the entry; the second
    // call passes the other value of the flag.
    cache.RemoveEntryForCid(root);
    cache.GetBinding(root, true, &slot);
    for (const char *vol : {quor::testcluster::kRootVolumeName, TestCluster::kSecondVolume}) {
      cache.RemoveVolume(vol);
      uint32_t cid = 0;
      cache.GetCidForVolume(vol, quor::fs::VolLinkAttrTypeWritable, &cid, nullptr, false, false);
    }
    for (uint32_t id = 1; id < 4; ++id) {
      FidMsg mnt;
      bool isRoot = false;
      cache.GetVolumeMountPoint(id, &mnt, &isRoot);
    }
  });
  Replies(r, quor::fs::CldbProgramId, quor::fs::cldb::ContainerLookupProc, "cldb_reply", "container", 0);
  Replies(r, quor::fs::CldbProgramId, quor::fs::cldb::ContainerRootLookupProc, "cldb_reply", "volume", 2);
  Replies(r, quor::fs::CldbProgramId, quor::fs::cldb::VolumePropertiesLookupProc, "cldb_reply", "mount", 3);
}

// Runs a get, a scan and a put on the shared table inside one recording, then sorts the replies by
// procedure.
void TableSeeds(FuzzCluster &fc) {
  Recorded r = Record(fc, [&] {
    // Tablet lookups are wanted as seeds too, so what the client holds for the table is reset
    // before the first get.
    if (quor::fs::TableSide *t = quor::fs::TableOf(fc.table())) t->ResetTable();
    std::vector<std::unique_ptr<quor::fs::CxxGet>> gets;
    // These pointers are borrowed from `gets`, which has to outlive the call and the reading of
    // its results.
    std::vector<::ApiCommonGet *> list;
    for (const char *k : {"a", "b", "c"}) {
      gets.emplace_back(new quor::fs::CxxGet(k));
      list.push_back(gets.back().get());
    }
    // The arena hangs off the first get and is deleted through that one alone; on failure nothing
    // is deleted.
    if (quor::fs::apiCommonGet(list, false, fc.table(), fc.client()) == 0 && gets[0]->allocator)
      delete reinterpret_cast<quor::fs::Arena *>(gets[0]->allocator);
    quor::fs::CxxScan scan("", "");
    std::unique_ptr<quor::fs::Scanner> s(quor::fs::apiCommonGetScanner(&scan, fc.table(), fc.client()));
    if (s) {
      // `ptrs` points into this vector, so it must not grow after the loop below. One batch of up
      // to eight rows is enough for a seed.
      std::vector<quor::fs::CxxResult> res(8);
      std::vector<::ApiCommonResult *> ptrs;
      for (auto &x : res) ptrs.push_back(&x);
      int got = 0;
      quor::fs::apiCommonScanNext(ptrs, fc.table(), s.get(), &got);
      s->Close();
    }
    std::vector<::ApiCommonPut *> rows;
    for (const char *k : {"a", "d"}) {
      auto *row = new quor::fs::CxxPut(k);
      row->Add(1, "c", "seed", 3);
      rows.push_back(row);
    }
    quor::fs::apiCommonPutOrDelete(rows, fc.table(), fc.client(), true, true, false);
  });
  // The shifts bind tighter than the or, so the op bytes are 8, 57, 6 and 3. Their low two bits
  // are 0 to 3, one per kind of reply, with flags above.
  Replies(r, quor::fs::DBServerProgramId, quor::fs::GetProc, "db_reply", "get", uint8_t(0 | 2 << 2));
  Replies(r, quor::fs::DBServerProgramId, quor::fs::ScanProc, "db_reply", "scan", uint8_t(1 | 7 << 3));
  Replies(r, quor::fs::DBServerProgramId, quor::fs::PutProc, "db_reply", "put", uint8_t(2 | 1 << 2));
  Replies(r, quor::fs::DBServerProgramId, quor::fs::TabletLookupProc, "db_reply", "tablet", 3);
}

// Where the row encoder's output goes. The counter is the one ParseRow is given as well, so it has
// to advance by exactly the bytes appended.
struct Sink {
  std::string *out;
  size_t *counter;
};
void SinkBytes(void *arg, const char *b, size_t n) {
  Sink *s = static_cast<Sink *>(arg);
  s->out->append(b, n);
  *s->counter += n;
}

// An incremental bulk load of a few rows; its spill files as the cluster
// received them, with the hole before the family data cut out.
void SpillSeeds(FuzzCluster &fc) {
  TestCluster &tc = fc.cluster();
  // Forgets earlier requests, so that the search at the end finds just the imports of this load.
  tc.tables().ClearRequests();
  quor::fs::TableAttr attr;
  quor::fs::TableAces aces;
  FidMsg fid;
  quor::fs::ColumnFamilyAttr family;
  int err = 0;
  quor::fs::Inode *table = nullptr;
  // The steps run left to right and stop at the first failure: the family needs the table's fid,
  // and the table is opened only once the family exists.
  if (quor::fs::apiCommonCreateTable(fc.client(), "/tables/bulk", &fid, nullptr, 0644, &attr, &aces, nullptr, 0) !=
          0 ||
      quor::fs::apiCommonCreateColumnFamily(fc.client(), &fid, "f", &family) != 0 ||
      !(table = fc.client()->OpenTable("/tables/bulk", nullptr, &err))) {
    fprintf(stderr, "fuzzseeds: bulk-load table\n");
    exit(1);
  }
  // An incremental load writes one spill per partition bucket of a tablet.
  quor::testcluster::TableRecord rec;
  // The rows below, "ba", "bb" and "bc", all sort between the two keys and so belong to the same
  // bucket.
  if (!tc.tables().GetTable(quor::testcluster::Fid{fid.cid(), fid.cinum(), fid.uniq()}, &rec) ||
      rec.tablets.empty() || tc.tables().SetPartitionKeys(rec.tablets[0].fid, {"b", "c"}) != 0) {
    fprintf(stderr, "fuzzseeds: bulk-load partitions\n");
    exit(1);
  }
  int familyId = 0;
  if (quor::fs::apiCommonGetFamilyId(fc.client(), table, "f", &familyId) != 0) {
    fprintf(stderr, "fuzzseeds: bulk-load family\n");
    exit(1);
  }
  quor::fs::BulkLoader bl;
  if (bl.Init(fc.client(), table) != 0) {
    fprintf(stderr, "fuzzseeds: bulk load init failed\n");
    exit(1);
  }
  for (const char *k : {"ba", "bb", "bc"}) {
    quor::fs::CxxPut put(k);
    put.Add(familyId, "q", std::string("spill-") + k, 7);
    // Buffer and counter are fresh for each row, so family offsets start at 0.
    std::string bytes;
    size_t counter = 0;
    Sink sink{&bytes, &counter};
    quor::fs::RowColEncoder enc;
    enc.Init(SinkBytes, &sink);
    quor::fs::BulkLoadRow row;
    if (int err = quor::fs::ParseRow(&put, nullptr, &row, &enc, 0, &counter)) {
      fprintf(stderr, "fuzzseeds: bulk-load row: %d\n", err);
      exit(1);
    }
    // The families lie back to back in `bytes`; two of 20 and 30 bytes would start at 0 and 20.
    // The pointers are set only after ParseRow is done, because appending can move the string's
    // storage.
    size_t off = 0;
    for (int i = 0; i < row.nFam; ++i) {
      row.famInfos[i].data = quor::fs::StringRef(bytes.data() + off, size_t(row.famInfos[i].len));
      off += size_t(row.famInfos[i].len);
    }
    // The row refers to `key` and `bytes` without owning them; both must stay alive and unchanged
    // until AppendRow returns.
    std::string key = k;
    row.key = quor::fs::StringRef(key.data(), key.size());
    if (int err = bl.AppendRow(row)) {
      fprintf(stderr, "fuzzseeds: bulk-load append: %d (families %d, first id %d, table family %d)\n", err, row.nFam, row.nFam > 0 ? row.famInfos[0].id : -1, familyId);
      exit(1);
    }
  }
  if (bl.FinishBulkLoad() != 0) {
    fprintf(stderr, "fuzzseeds: bulk load failed\n");
    exit(1);
  }
  // Each import request names the fid of a spill; the file is then fetched from the cluster by
  // that fid. Requests that do not parse or whose file cannot be had are passed over.
  for (const auto &req : tc.tables().Requests()) {
    if (req.program != quor::fs::DBServerProgramId || req.proc != quor::fs::ImportBucketProc) continue;
    quor::fs::ImportBucketRequest ib;
    if (!ib.ParseFromString(req.bytes)) continue;
    quor::testcluster::Fid f{ib.bucketfid().cid(), ib.bucketfid().cinum(), ib.bucketfid().uniq()};
    std::string file;
    uint64_t size = 0;
    if (tc.FileContentsOf(f, &file, &size) != 0) continue;
    // The longest run of zeros becomes the hole.
    size_t best = 0, bestAt = 0;
    // Bytes 5 0 0 7 0 0 0 9 give a hole of 3 at offset 4. On a tie the earlier run stays, and a
    // file without zeros gives offset and length 0, so nothing is cut.
    for (size_t i = 0; i < file.size();) {
      if (file[i] != '\0') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < file.size() && file[j] == '\0') ++j;
      if (j - i > best) {
        best = j - i;
        bestAt = i;
      }
      i = j;
    }
    // Writes the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
    auto le32 = [](uint32_t v) {
      std::string s(4, '\0');
      for (int k = 0; k < 4; ++k) s[size_t(k)] = char(v >> (8 * k));
      return s;
    };
    std::string packed = file.substr(0, bestAt) + file.substr(bestAt + best);
    // Tag 0, hole offset, hole length, then the file without the hole; putting the zeros back at
    // that offset restores it. Since the size limit sees the packed form, a large file that is
    // mostly hole can still be a seed.
    Seed("spill_files", "spill", std::string(1, '\0') + le32(uint32_t(bestAt)) + le32(uint32_t(best)) + packed);
    // Its key index alone, as the spill map entry places it.
    quor::fs::SpillFileReader reader;
    if (reader.Open(file.data(), file.size()) == 0) {
      const quor::fs::SpillMapEntry &e = reader.Entry();
      // The sum is made in 64 bits so that offset plus length cannot wrap at 32 bits; an index
      // ending exactly at the end of the file is accepted.
      if (e.keyidxoffset() + uint64_t(e.keyidxlength()) <= file.size()) {
        std::string idx = file.substr(size_t(e.keyidxoffset()), size_t(e.keyidxlength()));
        // Tag 1 uses the same three-field header: the index length from the map entry, two zero
        // fields, then the index bytes.
        Seed("spill_files", "index",
             std::string(1, '\1') + le32(uint32_t(e.ldbidxlength())) + le32(0) + le32(0) + idx);
      }
    }
  }
}

void FileSeeds(FuzzCluster &fc) {
  TestCluster &tc = fc.cluster();
  std::string settings = ReadFile(tc.CoreSitePath());
  std::string clusters = ReadFile(tc.ClusterConfPath());
  // Two bytes, low one first, tell where the settings end and the cluster file begins: 300 bytes
  // give 2C 01. Settings too long for two bytes would exceed the seed limit anyway.
  std::string head(2, '\0');
  head[0] = char(settings.size() & 0xff);
  head[1] = char(settings.size() >> 8);
  Seed("conf_files", "home", head + settings + clusters);
  // A settings length of 0 makes all that follows the cluster file.
  Seed("conf_files", "clusters", std::string(2, '\0') + clusters);
  // Paths and URIs of the files the other seeds were read from.
  for (const std::string &hp : tc.CldbHostPorts()) {
    Seed("capi_path", "uri", "quorfs://" + hp + FuzzCluster::kFile);
  }
  for (const std::string &p : {std::string(FuzzCluster::kFile), std::string(FuzzCluster::kDir) + "/a",
                               std::string("/quor/") + TestCluster::kClusterName + FuzzCluster::kDir,
                               std::string("quorfs://") + FuzzCluster::kDir, std::string("quorfs:") + FuzzCluster::kFile,
                               std::string("fuzzdir/$USERNAME/a")})
    Seed("capi_path", "path", p);
}

// All five steps share one cluster and client, so cache changes and the local I/O switch carry
// over from one to the next.
void PlainSeeds() {
  FuzzCluster &fc = FuzzCluster::Get();
  FileServerSeeds(fc);
  CldbSeeds(fc);
  TableSeeds(fc);
  SpillSeeds(fc);
  FileSeeds(fc);
}

// ---- the secure cluster -------------------------------------------------------------------------

void SecureSeeds() {
  quor::testcluster::ClusterOptions o;
  o.fileservers = 1;
  o.secure = true;
  TestCluster tc(o);
  if (tc.Start() != 0) exit(1);
  // The environment has to name this cluster's files before the parser and the client are made,
  // and the paths are asked for only after a successful start.
  setenv("QUOR_KEYFILE_KEY_FILE", tc.KeyFileKeyPath().c_str(), 1);
  setenv("QUOR_TICKETFILE_LOCATION", tc.UserTicketPath().c_str(), 1);
  setenv("QUOR_HOME", tc.Home().c_str(), 1);
  quor::fs::DisableHardMount(true);
  quor::fs::ClusterConfParser parser(tc.ClusterConfPath().c_str());
  std::vector<uint64_t> ips;
  quor::fs::ClusterConfEntry *e = parser.FindEntry(TestCluster::kClusterName);
  if (!e) exit(1);
  // Each address goes in the upper 32 bits and its port in the low 16: 0x7F000001 with port 5000
  // is 0x7F00000100001388. The cast to 16 bits keeps the port out of the address half.
  for (const quor::fs::CLDBHost *h : e->GetHosts())
    for (int i = 0; i < h->GetNumIps(); ++i) ips.push_back(uint64_t(h->GetIp(i)) << 32 | uint16_t(h->GetPort()));
  // Recording starts before the client exists, so attribute replies during its set-up count as
  // well.
  tc.faults().StartRecording(256);
  QuorClient *c = QuorClient::GetClient(nullptr, TestCluster::kClusterName, ips.data(), int(ips.size()), 0, 0, 0,
                                        nullptr, nullptr, false, nullptr);
  if (!c) exit(1);
  FidMsg root;
  c->GetRootFid(&root);
  quor::fs::QuorClntFileAttr attr;
  c->GetAttr(root, &attr, nullptr);
  FidMsg other = root;
  // A second fid, different from the root's, to get a reply about another object; the call's
  // result does not matter.
  other.set_cinum(root.cinum() + 1000);
  c->GetAttr(other, &attr, nullptr);
  Recorded r = tc.faults().StopRecording();
  for (const Faults::RecordedReply &x : r) {
    if (x.program != quor::fs::FileServerProgramId || x.procedure != quor::fs::GetattrProc) continue;
    std::string in(1, '\1');  // sealed under the session key, the real header
    in += std::string(2, '\0');
    // The message length, low byte first, stands before the message.
    in.push_back(char(x.msg.size() & 0xff));
    in.push_back(char(x.msg.size() >> 8));
    in += x.msg;
    Seed("secure_frame", "attr", in);
  }

  // Ticket and key files: the cluster's own files as they are, and their
  // records opened (the target seals records under its own key-file key).
  for (const std::string &path : {tc.UserTicketPath(), tc.ServerTicketPath()}) {
    Seed("ticket_files", "file", std::string(1, '\0') + ReadFile(path));
    quor::fs::TicketAndKeyStore store;
    store.SetTicketAndKeyFile(quor::fs::Security::GetSecurityInstance(), path.c_str(), false);
    std::string records;
    // Tries up to eight entries per key type; the first one that cannot be read ends that type and
    // the loop goes on with the next.
    for (int t = 0; t < quor::fs::kNumKeySlots; ++t) {
      for (int i = 0; i < 8; ++i) {
        char name[256];
        quor::fs::TicketAndKey tk;
        if (store.GetTicketAndKeyEntry(quor::fs::ServerKeyType(t), i, name, int(sizeof name), &tk) != 0) break;
        std::string rec = tk.SerializeAsString();
        // One record is a name length byte, the name, a two-byte length and the serialized ticket.
        // The name buffer of 256 holds at most 255 characters and the NUL, so one byte is enough
        // for the length.
        records.push_back(char(strlen(name)));
        records += name;
        records.push_back(char(rec.size() & 0xff));
        records.push_back(char(rec.size() >> 8));
        records += rec;
      }
    }
    // The first byte tells the forms of this target apart: 0 a whole file, 2 opened records, 3 a
    // server key, 4 the key-file key.
    if (!records.empty()) Seed("ticket_files", "records", std::string(1, '\2') + records);
  }
  quor::fs::Key serverKey;
  if (quor::fs::Security::GetSecurityInstance()->GetKey(quor::fs::ServerKey, &serverKey) == 0) {
    std::string rec = serverKey.SerializeAsString();
    std::string in(1, '\3');
    in.push_back(char(rec.size() & 0xff));
    in.push_back(char(rec.size() >> 8));
    in += rec;
    Seed("ticket_files", "key", in);
  }
  Seed("ticket_files", "keyfilekey", std::string(1, '\4') + ReadFile(tc.KeyFileKeyPath()));
}

}  // namespace

// Exit status 0 means done or help shown, 1 a failure while working, 2 bad arguments.
int main(int argc, char **argv) {
  static const char usage[] =
      "usage: fuzzseeds [--secure] OUTDIR\n"
      "  writes the fuzz targets' seed corpora, from a test cluster's real traffic, under OUTDIR/NAME/\n"
      "  (--secure: the secure cluster's targets)\n";
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(usage, stdout);
    // Output is buffered, so a write error may show only at the flush.
    return fflush(stdout) == 0 ? 0 : 1;
  }
  bool secure = argc == 3 && strcmp(argv[1], "--secure") == 0;
  // An OUTDIR that looks like an option is a mistyped option, not a directory to make.
  if ((argc != 2 && !secure) || argv[argc - 1][0] == '-' || argv[argc - 1][0] == '\0') {
    // Without arguments the last entry would be the program's own name, hence the check on argc.
    if (argc >= 2 && argv[argc - 1][0] == '-') fprintf(stderr, "fuzzseeds: unknown option %s\n", argv[argc - 1]);
    fputs(usage, stderr);
    return 2;
  }
  outDir = argv[argc - 1];
  // An existing directory is fine, so the result is ignored; parent directories are not created.
  mkdir(outDir.c_str(), 0755);
  if (secure)
    SecureSeeds();
  else
    PlainSeeds();
  // _exit skips the flushing of stdio buffers and static destructors, so the buffers are flushed
  // here. The seed files are already closed, each at the end of its Seed call.
  fflush(nullptr);
  _exit(0);  // the client library's threads run for the life of the process
}
