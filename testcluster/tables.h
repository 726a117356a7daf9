// The test cluster's table server: program 35 served by the file servers
// that hold a table's containers, over tables made of sorted tablets
// {fid, [start, end)} and a schema whose version every change bumps, kept
// per table fid. A table is a node of the file servers' namespace (a
// key-value node of the table subtype, walked and listed like any other);
// of program 28 this service answers only the directory connect (104) that
// names a table created without a name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fs/proto/protowrap.h"
#include "testcluster/model.h"
#include "testcluster/namespace.h"
#include "testcluster/rowdecode.h"
#include "testcluster/services.h"
#include "testcluster/tablewire.h"

namespace quor {
namespace testcluster {

struct TabletRecord {
  Fid fid;
  std::string start;
  std::string end;                         // empty: no upper bound
  std::string armedSplitKey;               // the next split request splits here
  std::vector<std::string> partitionKeys;  // answered by procedure 107
  bool Holds(const std::string &key) const { return start <= key && (end.empty() || key < end); }
};

struct TableRecord {
  Fid fid;
  Fid parent;
  std::string name;  // empty until linked
  std::vector<TabletRecord> tablets;  // sorted by start key
  uint64_t version = 1;
  std::vector<fs::ColumnFamilyAttr> families;
  int32_t nextFamilyId = 1;
  fs::TableAttr attr;
  fs::TableAces aces;
  uint32_t mode = 0, uid = 0, gid = 0;
  // Stored rows: key -> family id -> cells in the order they were put.
  std::map<std::string, std::map<int, std::vector<StoredCell>>> rows;
  // Families the schema does not name keep every cell put (see
  // TableService::KeepEveryPut).
  bool keepEveryPut = false;
  // The versions per column family `id` keeps: its schema's maximum, or the
  // table's default of 1 where the schema leaves it unset or does not name
  // the family (a long run of puts then holds one cell, not every one); 0
  // (all) for a family the schema does not name while keepEveryPut is set.
  int MaxVersions(int id) const {
    for (const fs::ColumnFamilyAttr &f : families)
      if (f.schfamily().id() == id)
        return f.schfamily().maxversions() > 0 ? f.schfamily().maxversions() : kDefaultMaxVersions;
    return keepEveryPut ? 0 : kDefaultMaxVersions;
  }
  static constexpr int kDefaultMaxVersions = 1;
  // Applies a decoded family to row `key` and keeps what the schema keeps.
  void Apply(const std::string &key, int id, StoredFamily &&fam) {
    std::vector<StoredCell> &cells = rows[key][id];
    ApplyFamily(std::move(fam), &cells);
    KeepVersions(MaxVersions(id), &cells);
  }
};

// One request the table side received, for tests that check what was sent.
struct RecordedRequest {
  int fsIndex;
  uint32_t program;
  uint32_t proc;
  std::string bytes;  // the request message as received
  std::string data;   // the data behind the message (puts)
};

// Threading: every member may be called from any thread (one internal mutex,
// taken before the model's). Failure: int results are 0 or an errno (ENOENT
// unknown path, table or key; EEXIST; EINVAL).
class TableService {
 public:
  static constexpr int kMaxFamilies = 64;

  explicit TableService(Model *model) : model_(model) {}
  TableService(const TableService &) = delete;
  TableService &operator=(const TableService &) = delete;

  // Whether this service answers procedure `proc` of program 28 (only the
  // directory connect of a table).
  bool ServesFileServerCall(uint32_t proc, const void *msg, uint32_t len);
  // Answers a call of program 35 or 28 that came in on file server `fsIndex`.
  // `data` is what came behind the message (put rows), when anything did.
  ServiceReply Handle(int fsIndex, uint32_t program, uint32_t proc, const void *msg, uint32_t len,
                      const CallerIdentity &who, const std::string &data = std::string());
  // Handle in two steps, for a caller that notes requests in the order they
  // arrive and answers them later: Record notes one for Requests(), Serve
  // answers it without noting it.
  void Record(int fsIndex, uint32_t program, uint32_t proc, const void *msg, uint32_t len, const std::string &data);
  ServiceReply Serve(int fsIndex, uint32_t program, uint32_t proc, const void *msg, uint32_t len,
                     const CallerIdentity &who, const std::string &data);
  // Whether a call of program 35 procedure `proc` carries data behind its
  // message that the wire layer must take off the connection first.
  static bool TakesData(uint32_t proc);

  // ---- for tests ----
  // Directories of the namespace below the root volume's root ("/a/b"),
  // made as needed (ENOTDIR when something else is in the way).
  int MakeDirectory(const std::string &path, Fid *out = nullptr);
  // A node of another type (e.g. a regular file) at `path` in the namespace.
  int MakeNode(const std::string &path, fs::FileType type, fs::FileSubType subType, Fid *out = nullptr);
  bool GetTable(const Fid &table, TableRecord *out) const;
  bool FindTable(const std::string &path, TableRecord *out) const;
  // Splits the tablet holding `key` at `key` (new tablet in a new container).
  int SplitTablet(const Fid &table, const std::string &key);
  // Moves tablet `index` into a new container: the old fid answers 116.
  int MoveTablet(const Fid &table, int index, Fid *newFid = nullptr);
  int BumpSchemaVersion(const Fid &table);
  int ArmSplit(const Fid &tablet, const std::string &key);
  int SetPartitionKeys(const Fid &tablet, const std::vector<std::string> &keys);
  // The table's stored rows (a copy); empty for an unknown table.
  std::map<std::string, std::map<int, std::vector<StoredCell>>> Rows(const Fid &table) const;
  // Puts to `tablet` answer, one put per entry, these row statuses instead
  // of storing: a row is stored only where its entry is 0 (and it passes
  // the checks). The vector is sent as it is, so a script whose length
  // differs from the put's rows tests the client's count check.
  void ScriptRowStatuses(const Fid &tablet, const std::vector<std::vector<int>> &statuses);
  // Puts to `tablet` answer the whole-request status `status` `times` times.
  void ScriptPutStatus(const Fid &tablet, int status, int times);
  // After `rows` more rows were stored in the table, the tablet holding
  // `key` is split at `key` (once), as a split during a load would.
  void SplitAfterRows(const Fid &table, const std::string &key, uint64_t rows);
  // What the put checks refused so far (a row checksum, a length, a key
  // outside the addressed tablet, a bad cell encoding), one line each.
  std::vector<std::string> PutFaults() const;
  uint64_t StoredRows() const;
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Whether Record keeps requests for Requests() (on by default). A server
  // nobody asks for them stops it: the list holds every row put.
  void SetRecording(bool on);
  // On: families the schema does not name keep every cell put, in put
  // order, in every table (for tests that read back the whole history of
  // what was put). Off, the default: they keep the table's default of one
  // version, so a long run of puts holds one cell per column.
  void KeepEveryPut(bool on);
  // Row data of scan and get replies travels encrypted for tables whose
  // namespace node has wire security, once the cluster is secure.
  void SetSecure(bool secure);

  // ---- scans (tablescan.cc) ----
  // Scans of `tablet` answer the whole-request status `status` `times`
  // times (times < 0: every scan until scripted again; 0 clears).
  void ScriptScanStatus(const Fid &tablet, int status, int times);
  // Scans of `tablet` answer `reply` with `data` behind it, as they are,
  // `times` times (for replies a sound server would not send).
  void ScriptScanReply(const Fid &tablet, const fs::ScanResponse &reply, const std::string &data, int times);
  // ---- end of scans ----


  // ---- gets (tableget.cc) ----
  // Gets to `tablet` answer, one get per entry, these row statuses where
  // an entry is nonzero (a row so answered carries no data; a 0 entry
  // leaves the row's real answer). A row beyond the entry's length is not
  // answered and extra entries are answered as they are, so a script whose
  // length differs from the get's rows tests the client's count check.
  void ScriptGetRowStatuses(const Fid &tablet, const std::vector<std::vector<int>> &statuses);
  // Gets to `tablet` answer the whole-request status `status` `times` times.
  void ScriptGetStatus(const Fid &tablet, int status, int times);
  // Drops every get script of every tablet.
  void ClearGetScripts();
  // ---- end of gets ----


  // ---- single-row updates (tablerowops.cc) ----
  // Increments keep a counter as its newest value of 8 bytes, big-endian
  // two's complement; an absent cell counts as 0, a newest value of
  // another length is the cell's error 22.
  //
  // The next requests of procedure `proc` (IncrementProc, CheckAndPutProc
  // or AppendProc) to `tablet` answer, one request per entry, that
  // whole-request status without being served; then normal service.
  void ScriptRowOpStatus(const Fid &tablet, uint32_t proc, const std::vector<int> &statuses);
  // The next `times` appends with needResults are served but their replies
  // carry one new value fewer than the values sent.
  void ShortenAppendReplies(int times);
  // The next check-and-put to `tablet` is served as usual and then answers
  // `status` (keeping its executedPut).
  void ScriptCheckAndPutStatusAfterServing(const Fid &tablet, int status);
  // What the check-and-put checks refused so far (putCrc, family lengths,
  // cell encoding, a delete with cells), one line each.
  std::vector<std::string> RowOpFaults() const;
  // ---- end of single-row updates ----


  // ---- imports (tableimport.cc) ----
  // Bulk-load imports (106 segments, 108 buckets) read each spill file from
  // the file servers' data and check all of it; a spill is taken into the
  // table only when it is sound, its keys lie in the addressed tablet and no
  // script answers for it. A malformed spill is answered 22 and changes
  // nothing; keys outside the tablet 34; an unknown tablet 116 overall.
  struct ImportAnswer {
    int status = 0;
    bool hasSplitKey = false;
    std::string splitKey;
  };
  // The next spills imported into `tablet` get these answers, one per spill
  // in order (an answer of 0 imports the spill as usual).
  void ScriptImportAnswers(const Fid &tablet, const std::vector<ImportAnswer> &answers);
  // Every spill imported into `tablet` is answered `status` from now on
  // (0 ends it).
  void ScriptImportAlways(const Fid &tablet, int status);
  // The next `times` import requests to `tablet` answer the whole-request
  // status `status` (segment replies then carry no per-segment statuses).
  void ScriptImportStatus(const Fid &tablet, int status, int times);
  // What the import checks refused so far, one line each.
  std::vector<std::string> ImportFaults() const;
  // Spills taken into tables so far.
  uint64_t ImportedSpills() const;
  // ---- end of imports ----

 private:
  using FidKey = std::tuple<uint32_t, uint32_t, uint32_t>;
  static FidKey KeyOf(const Fid &f) { return FidKey(f.cid, f.cinum, f.uniq); }

  bool Holds(int fsIndex, uint32_t cid) const;
  uint32_t NewTabletCidLocked(uint32_t likeCid);
  TableRecord *TableLocked(const Fid &f);
  TableRecord *TableOfTabletLocked(const Fid &f, size_t *index);
  // The namespace node at `path` below the root volume's root; with
  // `create`, missing directories are made.
  int WalkLocked(const std::string &path, bool create, Node *out);

  ServiceReply HandleFileServer(int fsIndex, uint32_t proc, const void *msg, uint32_t len);
  ServiceReply HandleTable(int fsIndex, uint32_t proc, const void *msg, uint32_t len, const std::string &data,
                           const CallerIdentity &who);
  // A put worked out as far as it can be without the lock: the request,
  // the first fault of its data as a whole (empty: none) and each row's
  // fault (empty: none), key and decoded families.
  struct PreparedPut {
    bool parsed = false;
    fs::PutRequest req;
    std::string fault;
    struct Row {
      std::string why;
      std::string key;
      std::vector<std::pair<int, StoredFamily>> fams;
    };
    std::vector<Row> rows;
  };
  // Any thread, no lock: reads only its arguments.
  static void PreparePut(const void *msg, uint32_t len, const std::string &data, PreparedPut *out);
  // Answers and applies a prepared put; its families are taken over.
  ServiceReply HandlePutLocked(int fsIndex, PreparedPut *p);
  // Whether reply data of table `t` is to be encrypted.
  bool WireSecureLocked(const TableRecord &t) const;

  // ---- scans (tablescan.cc) ----
  ServiceReply HandleScanLocked(int fsIndex, const void *msg, uint32_t len);
  // ---- end of scans ----


  // ---- gets (tableget.cc) ----
  ServiceReply HandleGetLocked(int fsIndex, const void *msg, uint32_t len);
  // ---- end of gets ----


  // ---- single-row updates (tablerowops.cc) ----
  ServiceReply HandleIncrementLocked(int fsIndex, const void *msg, uint32_t len);
  ServiceReply HandleAppendLocked(int fsIndex, const void *msg, uint32_t len);
  ServiceReply HandleCheckAndPutLocked(int fsIndex, const void *msg, uint32_t len);
  // Takes the next scripted status of (tablet, proc) into *status. false
  // when none is scripted.
  bool TakeRowOpScriptLocked(const Fid &tablet, uint32_t proc, int *status);
  // The opening the three share: parses the request, finds its tablet,
  // answers a script, marks an old schema version, refuses a key outside
  // the tablet. true with *t set when the request is to be served; false
  // with *early the answer.
  template <typename Req, typename Resp>
  bool OpenRowOpLocked(int fsIndex, uint32_t proc, const void *msg, uint32_t len, Req *req,
                       std::unique_ptr<Resp> *resp, TableRecord **t, ServiceReply *early);
  // The version of the next update: the server's time in milliseconds, and
  // always above the last one handed out.
  int64_t NextRowOpVersionLocked();
  // ---- end of single-row updates ----


  // ---- imports (tableimport.cc) ----
  ServiceReply HandleImportLocked(int fsIndex, uint32_t proc, const void *msg, uint32_t len);
  // The status of one spill: scripted, or the checks' and then applied.
  int ImportSpillLocked(TableRecord *t, size_t tabletIndex, const Fid &file, const fs::SpillMapEntry *given,
                        const std::string &startKey, const std::string &endKey, ImportAnswer *answer);
  // The bytes of a file of the model up to its size (compressed pages
  // inflated). 0, ESTALE for an unknown fid, EIO for a page that does not
  // inflate.
  int FileBytesLocked(const Fid &fid, std::string *out) const;
  // ---- end of imports ----

  int SplitTabletLocked(TableRecord *t, const std::string &key);

  Model *model_;
  mutable std::mutex mu_;
  std::map<FidKey, TableRecord> tables_;
  // A leaf of its own: the RPC thread records while workers hold mu_.
  mutable std::mutex recMu_;
  bool recording_ = true;
  std::vector<RecordedRequest> requests_;
  std::map<FidKey, std::vector<std::vector<int>>> rowScripts_;
  std::map<FidKey, std::pair<int, int>> putStatusScripts_;  // status, times
  struct PendingSplit {
    Fid table;
    std::string key;
    uint64_t atRows;
  };
  std::vector<PendingSplit> pendingSplits_;
  std::vector<std::string> putFaults_;
  uint64_t storedRows_ = 0;
  bool secure_ = false;
  bool keepEveryPut_ = false;  // for tables made from now on

  // ---- scans' state (tablescan.cc) ----
  std::map<FidKey, std::pair<int, int>> scanStatusScripts_;  // status, times
  struct ScriptedScanReply {
    fs::ScanResponse reply;
    std::string data;
    int times = 0;
  };
  std::map<FidKey, ScriptedScanReply> scanReplyScripts_;

  // ---- end of scans' state ----


  // ---- gets' state (tableget.cc) ----
  std::map<FidKey, std::vector<std::vector<int>>> getRowScripts_;
  std::map<FidKey, std::pair<int, int>> getStatusScripts_;  // status, times
  // ---- end of gets' state ----


  // ---- single-row updates' state (tablerowops.cc) ----
  std::map<std::pair<FidKey, uint32_t>, std::vector<int>> rowOpScripts_;  // front first
  int shortAppendReplies_ = 0;
  std::map<FidKey, int> checkAndPutAfterServing_;
  std::vector<std::string> rowOpFaults_;
  int64_t lastRowOpVersion_ = 0;

  // ---- end of single-row updates' state ----


  // ---- imports' state (tableimport.cc) ----
  std::map<FidKey, std::vector<ImportAnswer>> importAnswers_;  // consumed from the front
  std::map<FidKey, int> importAlways_;
  std::map<FidKey, std::pair<int, int>> importStatusScripts_;  // status, times
  std::vector<std::string> importFaults_;
  uint64_t importedSpills_ = 0;

  // ---- end of imports' state ----
};

}  // namespace testcluster
}  // namespace quor
