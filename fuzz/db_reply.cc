// Fuzzes the client's handling of table-server replies: a batched get (rows,
// per-row statuses, row data in cells), a scan (batches of rows, the end of
// a tablet, the filter handed back), a put (per-row statuses) and the tablet
// lookup that fills the tablet cache. The real table client makes the
// call; the file server's fault layer answers it with the input (see
// clientfuzz.h). The table's caches are reset after each input, so the next
// one starts from what the server says truthfully.
//
// Byte 0: operation (low 2 bits: get, scan, put, tablet lookup) and variant.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/tabletentry.h"
#include "fs/server/db/arena.h"
#include "fuzz/clientfuzz.h"

namespace {

using quor::fs::DBServerProgramId;
using quor::fuzz::FileServer0;
using quor::fuzz::FuzzCluster;
using quor::fuzz::ReplyInput;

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
  switch (in.op & 3) {
    case 0: Get(fc, in); break;
    case 1: Scan(fc, in); break;
    case 2: Put(fc, in); break;
    default: TabletLookup(fc, in); break;
  }
  if (quor::fs::TableSide *t = quor::fs::TableOf(fc.table())) t->ResetTable();
  return 0;
}
