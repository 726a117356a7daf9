// Fuzzes the client's handling of table-server replies: a batched get (rows,
// per-row statuses, row data in cells), a scan (batches of rows, the end of
// a tablet, the filter handed back), a put (per-row statuses) and the tablet
// lookup that fills the tablet cache. The real table client makes the
// call; the file server's fault layer answers it with the input (see
// clientfuzz.h). The table's caches are reset after each input, so the next
// one starts from what the server says truthfully.
//
// Byte 0: operation (low 2 bits: get, scan, put, tablet lookup) and variant.
// With bit 7 set a get or a put goes to a second table of four tablets: a
// get of one row per tablet with one tablet failing as the input's first
// byte picks (the rest answered truthfully), or puts with two rows of one
// key whose first reply is the input. What such a call returns is checked:
// the failing tablet's status, the other rows found with their values, and
// the last row of a key as the value stored last.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/tabletentry.h"
#include "fs/server/db/arena.h"
#include "fuzz/clientfuzz.h"

namespace {

using quor::fs::DBServerProgramId;
using quor::fuzz::FileServer0;
using quor::fuzz::FuzzCluster;
using quor::fuzz::ReplyInput;

[[noreturn]] void Wrong(const std::string &what) {
  fprintf(stderr, "db_reply: %s\n", what.c_str());
  abort();
}

// /tables/four: tablets [, b) [b, c) [c, d) [d, ), rows a, b, c and d
// (value "v-" + key, family "c" keeping one version), made on first use.
struct FourTablets {
  quor::fs::Inode *table = nullptr;
  quor::fs::FidMsg fid;
  int family = 0;
  std::vector<quor::testcluster::Fid> tablets;
  static FourTablets &Get(FuzzCluster &fc) {
    static FourTablets *t = Make(fc);
    return *t;
  }

 private:
  static FourTablets *Make(FuzzCluster &fc) {
    FourTablets *t = new FourTablets();
    quor::fs::TableAttr attr;
    quor::fs::TableAces aces;
    std::vector<quor::fs::StringRef> splits = {quor::fs::StringRef("b", 1), quor::fs::StringRef("c", 1),
                                               quor::fs::StringRef("d", 1)};
    if (quor::fs::apiCommonCreateTable(fc.client(), "/tables/four", &t->fid, nullptr, 0644, &attr, &aces,
                                       splits.data(), uint32_t(splits.size())) != 0)
      Wrong("four-tablet table");
    quor::fs::ColumnFamilyAttr cf;
    if (quor::fs::apiCommonCreateColumnFamily(fc.client(), &t->fid, "c", &cf) != 0) Wrong("family");
    int err = 0;
    t->table = fc.client()->OpenTable("/tables/four", nullptr, &err);
    if (!t->table || quor::fs::apiCommonGetFamilyId(fc.client(), t->table, "c", &t->family) != 0)
      Wrong("four-tablet open");
    std::vector<::ApiCommonPut *> rows;
    for (const char *k : {"a", "b", "c", "d"}) {
      quor::fs::CxxPut *row = new quor::fs::CxxPut(k);
      row->Add(t->family, "c", std::string("v-") + k, 1);
      rows.push_back(row);
    }
    if (quor::fs::apiCommonPutOrDelete(rows, t->table, fc.client(), true, true, false) != 0) Wrong("four rows");
    quor::testcluster::TableRecord rec;
    if (!fc.cluster().tables().GetTable(quor::testcluster::Fid{t->fid.cid(), t->fid.cinum(), t->fid.uniq()}, &rec) ||
        rec.tablets.size() != 4)
      Wrong("four tablets");
    for (const auto &tab : rec.tablets) t->tablets.push_back(tab.fid);
    return t;
  }
};

void GetWithAFailingTablet(FuzzCluster &fc, const ReplyInput &in) {
  FourTablets &four = FourTablets::Get(fc);
  static const int kStatuses[] = {5, 22, 95};
  const uint8_t pick = in.msg.empty() ? 0 : uint8_t(in.msg[0]);
  const int failing = (in.op >> 2) % 4;
  const int status = kStatuses[pick % 3];
  fc.cluster().tables().ScriptGetStatus(four.tablets[size_t(failing)], status, 1);
  std::vector<std::unique_ptr<quor::fs::CxxGet>> gets;
  std::vector<::ApiCommonGet *> list;
  std::vector<std::string> keys;
  // The caller's order from the byte: the failing request need not be first.
  for (int i = 0; i < 4; ++i) {
    keys.emplace_back(1, char('a' + (i + (pick >> 2)) % 4));
    gets.emplace_back(new quor::fs::CxxGet(keys.back()));
    list.push_back(gets.back().get());
  }
  int rc = quor::fs::apiCommonGet(list, false, four.table, fc.client());
  fc.cluster().tables().ClearGetScripts();
  if (rc != status) Wrong("a get with one failing tablet returned " + std::to_string(rc));
  for (size_t i = 0; i < gets.size(); ++i) {
    const quor::fs::CxxGet &g = *gets[i];
    const bool onFailing = keys[i] == std::string(1, char('a' + failing));
    if (g.found == onFailing) Wrong("row " + keys[i] + (onFailing ? " found" : " not found"));
    if (!onFailing && (g.cells.size() != 1 || g.cells[0].value != "v-" + keys[i]))
      Wrong("row " + keys[i] + " read wrong");
  }
  // The failed call destroyed its arena: nothing to free.
}

void PutsSharingAKey(FuzzCluster &fc, const ReplyInput &in) {
  FourTablets &four = FourTablets::Get(fc);
  static unsigned serial = 0;
  const std::string tag = "p" + std::to_string(++serial);
  FuzzCluster::Rewrite r(FileServer0(), DBServerProgramId, quor::fs::PutProc, in, 1);
  std::vector<::ApiCommonPut *> rows;
  // Two rows of "e" (the last tablet) around one of "b5" (another tablet).
  for (const char *k : {"e", "b5", "e"}) {
    quor::fs::CxxPut *row = new quor::fs::CxxPut(k);
    row->Add(four.family, "c", tag + "-" + std::to_string(rows.size()), 2);
    rows.push_back(row);
  }
  int rc = quor::fs::apiCommonPutOrDelete(rows, four.table, fc.client(), true, true, false);
  if (rc == 0) {
    auto stored = fc.cluster().tables().Rows(
        quor::testcluster::Fid{four.fid.cid(), four.fid.cinum(), four.fid.uniq()});
    const auto &cells = stored["e"][four.family];
    if (cells.empty() || cells.back().value != tag + "-2")
      Wrong("the last row of a key was not the one stored last: " +
            (cells.empty() ? std::string("nothing") : cells.back().value));
  }
  (void)quor::fs::TableOf(four.table)->check_and_clear_periodic_flush();
}

void Get(FuzzCluster &fc, const ReplyInput &in) {
  std::vector<std::unique_ptr<quor::fs::CxxGet>> gets;
  std::vector<::ApiCommonGet *> list;
  const int n = 1 + (in.op >> 2) % 4;
  for (int i = 0; i < n; ++i) {
    gets.emplace_back(new quor::fs::CxxGet(std::string(1, char('a' + i))));
    list.push_back(gets.back().get());
  }
  FuzzCluster::Rewrite r(FileServer0(), DBServerProgramId, quor::fs::GetProc, in, 8);
  int rc = quor::fs::apiCommonGet(list, false, fc.table(), fc.client());
  // A successful call leaves the arena to the caller.
  if (rc == 0 && gets[0]->allocator != 0) delete reinterpret_cast<quor::fs::Arena *>(gets[0]->allocator);
}

void Scan(FuzzCluster &fc, const ReplyInput &in) {
  FuzzCluster::Rewrite r(FileServer0(), DBServerProgramId, quor::fs::ScanProc, in, 8);
  quor::fs::CxxScan scan((in.op & 4) ? "b" : "", "");
  std::unique_ptr<quor::fs::Scanner> s(quor::fs::apiCommonGetScanner(&scan, fc.table(), fc.client()));
  if (!s) return;
  for (int step = 0; step < 4; ++step) {
    std::vector<quor::fs::CxxResult> res(size_t(1 + (in.op >> 3) % 8));
    std::vector<::ApiCommonResult *> ptrs;
    for (quor::fs::CxxResult &x : res) ptrs.push_back(&x);
    int got = 0;
    if (quor::fs::apiCommonScanNext(ptrs, fc.table(), s.get(), &got) != 0 || got == 0) break;
  }
  s->Close();
}

// A put row that tells the input what became of it: a row the table client
// admitted belongs to its put buffer (which deletes it), one it refused or
// never reached stays the caller's.
struct RowFate {
  bool acquired = false, released = false, deleted = false;
};
class FuzzPut : public quor::fs::CxxPut {
 public:
  FuzzPut(std::string key, RowFate *fate) : CxxPut(std::move(key)), fate_(fate) {}
  ~FuzzPut() override { fate_->deleted = true; }
  void acquireGlobalReference() override { fate_->acquired = true; }
  void releaseInternalReference() override { fate_->released = true; }

 private:
  RowFate *fate_;
};

void Put(FuzzCluster &fc, const ReplyInput &in) {
  FuzzCluster::Rewrite r(FileServer0(), DBServerProgramId, quor::fs::PutProc, in, 8);
  std::vector<::ApiCommonPut *> rows;
  const int n = 1 + (in.op >> 2) % 4;
  // Outlives the rows: a put buffer deletes its rows when it is reused.
  static std::vector<std::unique_ptr<RowFate>> fates;
  const size_t first = fates.size();
  for (int i = 0; i < n; ++i) {
    fates.emplace_back(new RowFate());
    FuzzPut *row = new FuzzPut(std::string(1, char('a' + i)), fates.back().get());
    row->Add(1, "c", "fuzz", 2);
    rows.push_back(row);
  }
  (void)::quor::fs::apiCommonPutOrDelete(rows, fc.table(), fc.client(), true, true, false);
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowFate &f = *fates[first + i];
    if (!f.deleted && (!f.acquired || f.released)) delete rows[i];
  }
  // Fates of rows still held by put buffers stay; the rest go.
  fates.erase(std::remove_if(fates.begin(), fates.end(),
                             [](const std::unique_ptr<RowFate> &f) { return f->deleted; }),
              fates.end());
}

void TabletLookup(FuzzCluster &fc, const ReplyInput &in) {
  FuzzCluster::Rewrite r(FileServer0(), DBServerProgramId, quor::fs::TabletLookupProc, in, 8);
  const std::string key((in.op >> 2) % 3, 'k');
  quor::fs::TabletEntry entry;
  (void)fc.client()->LookupTabletRPC(fc.table(), quor::fs::StringRef(key.data(), key.size()), &entry,
                                     (in.op & 0x40) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quor::fuzz::UsePlainSchedule(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReplyInput in;
  if (!quor::fuzz::SplitReply(data, size, &in)) return 0;
  FuzzCluster &fc = FuzzCluster::Get();
  const bool four = (in.op & 0x80) != 0;
  switch (in.op & 3) {
    case 0: four ? GetWithAFailingTablet(fc, in) : Get(fc, in); break;
    case 1: Scan(fc, in); break;
    case 2: four ? PutsSharingAKey(fc, in) : Put(fc, in); break;
    default: TabletLookup(fc, in); break;
  }
  if (quor::fs::TableSide *t = quor::fs::TableOf(fc.table())) t->ResetTable();
  if (four) quor::fs::TableOf(FourTablets::Get(fc).table)->ResetTable();
  return 0;
}
