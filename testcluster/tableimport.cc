// The test cluster's table server: bulk-load imports of spill files (106,
// segments of one tablet; 108, one sorted bucket), with scripted answers
// per spill and per request for tests.
#include <algorithm>
#include <cerrno>

#include "testcluster/blockcodec.h"
#include "testcluster/spillcheck.h"
#include "testcluster/tables.h"
#include "testcluster/tablewire.h"

namespace quor {
namespace testcluster {

namespace {
constexpr uint64_t kPrimaryBytes = 65536;  // the primary fid holds file offsets below this
}  // namespace

// Rebuilds a file's content block by block. The buffer starts as zeros, so a chunk without a
// container or a block that was never stored reads as zeros and is no error. Returns ESTALE for an
// unknown or non-regular file and EIO when a block does not inflate.
int TableService::FileBytesLocked(const Fid &fid, std::string *out) const {
  Node n;
  if (!model_->names().Get(fid.cid, fid.cinum, fid.uniq, &n) || n.type != NodeType::Regular) return ESTALE;
  out->assign(size_t(n.size), '\0');
  for (uint64_t off = 0; off < n.size; off += kBlockSize) {
    Fid f = fid;
    uint64_t fidOff = off;
    // Later offsets live in chunk fids and count from the start of their chunk. With chunks of
    // 1048576 bytes, offset 1114112 is in chunk 1 at 65536, while offset 65536 is in chunk 0 at
    // that same offset.
    if (n.chunkSize != 0 && off >= kPrimaryBytes) {
      f = model_->data().ChunkFid(fid, off / n.chunkSize);
      fidOff = off % n.chunkSize;
      if (f.cid == 0) continue;
    }
    StoredBlock b;
    if (!model_->data().GetBlock(f, fidOff / kBlockSize, &b)) continue;
    std::string raw;
    if (b.compressed) {
      raw.assign(kBlockSize, '\0');
      if (InflateBlock(b.compressorType, reinterpret_cast<const uint8_t *>(b.bytes.data()), b.bytes.size(),
                       reinterpret_cast<uint8_t *>(&raw[0])) != 0)
        return EIO;
    } else {
      raw = std::move(b.bytes);
    }
    // The last block counts only up to the file size.
    size_t take = size_t(std::min<uint64_t>(kBlockSize, n.size - off));
    out->replace(size_t(off), take, raw, 0, std::min(take, raw.size()));
  }
  return 0;
}

// Answers one spill, from a script or by really importing it. The returned status equals
// answer->status, and 0 means the rows were applied.
int TableService::ImportSpillLocked(TableRecord *t, size_t tabletIndex, const Fid &file,
                                    const fs::SpillMapEntry *given, const std::string &startKey,
                                    const std::string &endKey, ImportAnswer *answer) {
  const FidKey tk = KeyOf(t->tablets[tabletIndex].fid);
  *answer = ImportAnswer();
  // A standing status wins over queued answers and leaves them in the queue; the file is not read.
  auto always = importAlways_.find(tk);
  if (always != importAlways_.end()) {
    answer->status = always->second;
    return answer->status;
  }
  auto scripted = importAnswers_.find(tk);
  if (scripted != importAnswers_.end() && !scripted->second.empty()) {
    *answer = scripted->second.front();
    scripted->second.erase(scripted->second.begin());
    if (scripted->second.empty()) importAnswers_.erase(scripted);
    // A queued answer with status 0 does not end here: the spill is imported for real and the
    // answer's split key is kept for the reply.
    if (answer->status != 0) return answer->status;
  }
  std::string bytes;
  int err = FileBytesLocked(file, &bytes);
  if (err != 0) {
    // The reason is kept for ImportFaults, since the sender sees only EINVAL.
    importFaults_.push_back("spill file unreadable");
    answer->status = EINVAL;
    return EINVAL;
  }
  std::set<int> ids;
  for (const auto &f : t->families) ids.insert(int(f.schfamily().id()));
  std::vector<SpillRow> rows;
  std::string why = ReadSpillFile(bytes, given, ids, &rows);
  // The first test must come first: rows may be empty unless ReadSpillFile succeeded.
  if (why.empty() && (rows.front().key != startKey || rows.back().key != endKey))
    why = "start or end key differs from the spill's";
  if (!why.empty()) {
    importFaults_.push_back(why);
    answer->status = EINVAL;
    return EINVAL;
  }
  const TabletRecord &tablet = t->tablets[tabletIndex];
  // All keys are checked before any row is applied, so a spill reaching outside the tablet changes
  // nothing. This case is not recorded as a fault.
  for (const SpillRow &r : rows)
    if (!tablet.Holds(r.key)) {
      answer->status = 34;
      return 34;
    }
  // Sound and in place: every value is applied, in key entry order.
  for (const SpillRow &r : rows) {
    t->rows[r.key];  // present even without values
    for (const auto &v : r.values) {
      StoredFamily fam;
      std::string cellWhy;
      // ReadSpillFile has already decoded these same bytes without error, so the result is not
      // looked at again.
      DecodeFamily(v.second.data(), v.second.size(), &fam, &cellWhy);
      t->Apply(r.key, v.first, std::move(fam));
    }
    // Counts rows as they arrive: a key imported by two spills counts twice.
    storedRows_++;
  }
  importedSpills_++;
  return 0;
}

// Any proc other than ImportSegmentProc is handled as a bucket import. Both kinds look up the
// tablet and check its container before a scripted request status is used up.
ServiceReply TableService::HandleImportLocked(int fsIndex, uint32_t proc, const void *msg, uint32_t len) {
  if (proc == fs::ImportSegmentProc) {
    fs::ImportSegmentRequest req;
    auto resp = std::make_unique<fs::ImportSegmentResponse>();
    if (!ParseTableMsg(&req, msg, len)) return ServiceReply::StatusOnly(EINVAL);
    size_t idx = 0;
    TableRecord *t = TableOfTabletLocked(FidFromMsg(req.tablet()), &idx);
    if (!t) return ServiceReply::StatusOnly(ESTALE);
    if (!Holds(fsIndex, req.tablet().cid())) return ServiceReply::StatusOnly(ENODEV);
    auto ps = importStatusScripts_.find(KeyOf(FidFromMsg(req.tablet())));
    if (ps != importStatusScripts_.end() && ps->second.second > 0) {
      int st = ps->second.first;
      // With a count of 2, two requests get the status and the third is served normally.
      if (--ps->second.second == 0) importStatusScripts_.erase(ps);
      return ServiceReply::StatusOnly(st);
    }
    resp->set_status(0);
    // Segments are answered one by one, in request order. A failed one neither stops the rest nor
    // undoes earlier ones, and the reply's own status stays 0.
    for (const fs::ImportSegment &seg : req.segments()) {
      fs::ImportSegmentStatus *out = resp->add_segments();
      ImportAnswer a;
      if (!seg.has_smentry() || !seg.smentry().has_fid()) {
        importFaults_.push_back("segment without a spill map entry");
        a.status = EINVAL;
      } else {
        ImportSpillLocked(t, idx, FidFromMsg(seg.smentry().fid()), &seg.smentry(), seg.startkey(), seg.endkey(), &a);
      }
      out->set_status(a.status);
      if (a.hasSplitKey) out->set_splitkey(a.splitKey);
    }
    return TableReply(std::move(resp));
  }
  fs::ImportBucketRequest req;
  auto resp = std::make_unique<fs::ImportBucketResponse>();
  if (!ParseTableMsg(&req, msg, len)) return ServiceReply::StatusOnly(EINVAL);
  size_t idx = 0;
  TableRecord *t = TableOfTabletLocked(FidFromMsg(req.tablet()), &idx);
  if (!t) return ServiceReply::StatusOnly(ESTALE);
  if (!Holds(fsIndex, req.tablet().cid())) return ServiceReply::StatusOnly(ENODEV);
  auto ps = importStatusScripts_.find(KeyOf(FidFromMsg(req.tablet())));
  if (ps != importStatusScripts_.end() && ps->second.second > 0) {
    int st = ps->second.first;
    if (--ps->second.second == 0) importStatusScripts_.erase(ps);
    return ServiceReply::StatusOnly(st);
  }
  ImportAnswer a;
  if (!req.has_bucketfid()) {
    importFaults_.push_back("bucket import without a file");
    a.status = EINVAL;
  } else {
    // The null entry makes ReadSpillFile take the map entry and bloom filter from the file.
    ImportSpillLocked(t, idx, FidFromMsg(req.bucketfid()), nullptr, req.startkey(), req.endkey(), &a);
  }
  // A bucket is a single spill, so its answer becomes the status of the whole reply.
  resp->set_status(a.status);
  if (a.hasSplitKey) resp->set_splitkey(a.splitKey);
  return TableReply(std::move(resp));
}

// ---- for tests ----

void TableService::ScriptImportAnswers(const Fid &tablet, const std::vector<ImportAnswer> &answers) {
  std::lock_guard<std::mutex> g(mu_);
  auto &q = importAnswers_[KeyOf(tablet)];
  // Adds to the answers still waiting; one is used up per spill, not per request.
  q.insert(q.end(), answers.begin(), answers.end());
}

void TableService::ScriptImportAlways(const Fid &tablet, int status) {
  std::lock_guard<std::mutex> g(mu_);
  // Status 0 lifts the standing answer, so that queued answers and real imports work again.
  if (status == 0)
    importAlways_.erase(KeyOf(tablet));
  else
    importAlways_[KeyOf(tablet)] = status;
}

void TableService::ScriptImportStatus(const Fid &tablet, int status, int times) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces an earlier script for the tablet, including what was left of its count.
  importStatusScripts_[KeyOf(tablet)] = std::make_pair(status, times);
}

std::vector<std::string> TableService::ImportFaults() const {
  std::lock_guard<std::mutex> g(mu_);
  // Returns a copy made under the lock, so the caller can read it while requests go on.
  return importFaults_;
}

uint64_t TableService::ImportedSpills() const {
  std::lock_guard<std::mutex> g(mu_);
  return importedSpills_;
}

}  // namespace testcluster
}  // namespace quor
