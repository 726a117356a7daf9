// The test cluster's table server importing spill files over the wire: a
// sound spill (made by the library's spill writer and stored as a file of
// the model) is taken into the table, in a segment and in a bucket import;
// a spill damaged in any of its parts, or described wrongly by the request,
// is answered 22 and changes nothing; keys outside the tablet get 34, an
// unknown tablet 116; scripted answers come back per segment.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/server/db/spill.h"
#include "fs/server/db/spillwriter.h"
#include "testcluster/blockcodec.h"
#include "testcluster/spillcheck.h"
#include "testcluster/testcluster.h"
#include "tests/testcluster/clustertest.h"

namespace quor {
namespace testcluster {
namespace test {
namespace {

constexpr uint32_t kDb = fs::DBServerProgramId;

// Families without compression: the spill needs only their record.
class PlainSchema : public fs::TableSchemaBase {
 public:
  const fs::SchemaFamily *FindFamily(int id) override {
    fam_.set_id(id);
    return &fam_;
  }

 private:
  fs::SchemaFamily fam_;
};

std::string Key(int i) {
  char b[8];
  snprintf(b, sizeof b, "k%02d", i);
  return b;
}

void Collect(void *arg, const char *b, size_t n) { static_cast<std::string *>(arg)->append(b, n); }

// One family encoding: column "q", version 7, value `v`.
std::string Cells(const std::string &v) {
  std::string out;
  fs::RowColEncoder enc;
  enc.Init(Collect, &out);
  EXPECT_EQ(enc.PutColumn("q", 1), 0);
  EXPECT_EQ(enc.PutValue(7, true), 0);
  EXPECT_EQ(enc.PutBinary(v.data(), v.size()), 0);
  return out;
}

// A spill of rows k0..k{n-1} (family 1: a 100-byte value in the family's
// stream; family 2: a short inline one) written whole into `file` for the
// fid `fid`; `entry` gets the completed spill map entry as a segment import
// sends it.
struct BuiltSpill {
  std::string file;
  fs::SpillMapEntry entry;
  uint64_t ldbIdxLength = 0;
  uint64_t keyIdxLength = 0;
};
void BuildSpill(const Fid &fid, bool incremental, int n, BuiltSpill *out) {
  PlainSchema schema;
  const int ids[] = {1, 2};
  fs::Spill spill(ids, 2, &schema, true);
  fs::FamilyInfoBuilder ranges;
  ranges.AddFamily(1);
  ranges.AddFamily(2);
  for (int i = 0; i < n; ++i) {
    std::string key = Key(i);
    spill.StartRow(key.data(), key.size());
    std::string a = Cells(std::string(100, char('a' + i))), b = Cells("s" + std::to_string(i));
    ASSERT_EQ(spill.AddData(1, a.data(), a.size()), 0);
    ASSERT_EQ(spill.AddData(2, b.data(), b.size()), 0);
    spill.FinishRow(fs::SpillRowMeta());
    ranges.Widen(1, 7, 7);
    ranges.Widen(2, 7, 7);
  }
  auto w = std::make_unique<fs::SpillWriter>();
  bool create = false;
  w->Init(&spill, true, nullptr, 0, nullptr, 0, 0, &ranges, false, false, incremental, &create);
  fs::FidMsg f;
  ToMsg(fid, &f);
  ASSERT_EQ(w->UpdateSpillFid(f), 0);
  out->file.clear();
  for (;;) {
    fs::SpillWriteRegion r;
    ASSERT_EQ(w->GetNextWriteRegion(&r), 0);
    if (r.len > 0) {
      if (out->file.size() < r.offset + r.len) out->file.resize(size_t(r.offset + r.len), '\0');
      size_t at = size_t(r.offset);
      uint32_t left = r.len;
      for (int i = 0; i < r.numIov && left > 0; ++i) {
        size_t take = std::min<size_t>(r.iovs[i].iov_len, left);
        memcpy(&out->file[at], r.iovs[i].iov_base, take);
        at += take;
        left -= uint32_t(take);
      }
    }
    if (r.needFlush) w->AddSpillUsageNumBlocks(0, 1);
    if (r.writeDone) break;
  }
  out->entry = w->GetSpillMapEntry();
  out->entry.set_smesize(w->GetSpillHeaderSmeSize());
  out->ldbIdxLength = out->entry.ldbidxlength();
  out->keyIdxLength = out->entry.keyidxlength();
}

class TableImportTest : public TableClusterTest {
 protected:
  void SetUp() override {
    StartWithTable(1, "m");
    if (HasFatalFailure()) return;
    for (const char *name : {"f", "g"}) {
      fs::ColumnFamilyCreateRequest cf;
      fs::ColumnFamilyCreateResponse cresp;
      ToMsg(table_, cf.mutable_table());
      cf.mutable_schfamily()->set_name(name);
      ASSERT_EQ(Call(To(), kDb, fs::ColumnFamilyCreateProc, cf, &cresp), 0);
      ASSERT_EQ(cresp.status(), 0);
    }
  }
  // A dangling file in the tablet's container holding `bytes`.
  Fid StoreFile(const std::string &bytes) {
    Node parent, made;
    EXPECT_TRUE(tc_->model().names().Get(table_.cid, table_.cinum, table_.uniq, &parent));
    NewNode nn;
    nn.chunkSize = 0;
    EXPECT_EQ(tc_->model().names().CreateDangling(tablet_.cid, &parent, nn, &made), 0);
    Fid f{made.cid, made.cinum, made.uniq};
    PutBytes(f, bytes);
    return f;
  }
  void PutBytes(const Fid &f, const std::string &bytes) {
    for (size_t off = 0; off < bytes.size(); off += kBlockSize) {
      StoredBlock b;
      b.bytes = bytes.substr(off, kBlockSize);
      b.bytes.resize(kBlockSize, '\0');
      tc_->model().data().PutBlock(f, off / kBlockSize, b);
    }
    Node after;
    EXPECT_EQ(tc_->model().names().GrowSize(f.cid, f.cinum, f.uniq, bytes.size(), &after), 0);
  }
  // A sound full-load spill of `n` rows, stored; *entry the request's entry.
  Fid SoundSpill(int n, BuiltSpill *s) {
    Fid f = StoreFile(std::string());
    BuildSpill(f, false, n, s);
    PutBytes(f, s->file);
    return f;
  }
  int ImportSegment(const Fid &tablet, const fs::SpillMapEntry &entry, const std::string &start, const std::string &end,
                    fs::ImportSegmentResponse *resp) {
    fs::ImportSegmentRequest req;
    ToMsg(tablet, req.mutable_tablet());
    fs::ImportSegment *seg = req.add_segments();
    *seg->mutable_smentry() = entry;
    seg->set_startkey(start);
    seg->set_endkey(end);
    seg->set_isfirstsegment(true);
    int e = Call(To(), kDb, fs::ImportSegmentProc, req, resp);
    return e ? -e : resp->status();
  }
};

// A sound spill is imported whole: every row with both families' cells.
TEST_F(TableImportTest, SoundSpillIsTakenIntoTheTable) {
  Watchdog dog(60);
  BuiltSpill s;
  SoundSpill(12, &s);
  fs::ImportSegmentResponse resp;
  ASSERT_EQ(ImportSegment(tablet_, s.entry, "k00", "k11", &resp), 0);
  ASSERT_EQ(resp.segments_size(), 1);
  EXPECT_EQ(resp.segments(0).status(), 0);
  EXPECT_TRUE(tc_->tables().ImportFaults().empty());
  auto rows = tc_->tables().Rows(table_);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.at("k03").at(1).at(0).value, std::string(100, 'd'));
  EXPECT_EQ(rows.at("k03").at(2).at(0).value, "s3");
  EXPECT_EQ(rows.at("k03").at(2).at(0).version, 7);
  EXPECT_EQ(tc_->tables().ImportedSpills(), 1u);
}

// Damage to any part of the file, or a request that describes it wrongly:
// refused with 22, nothing stored, one refusal recorded.
TEST_F(TableImportTest, MalformedSpillIsRefusedAndChangesNothing) {
  Watchdog dog(120);
  struct Case {
    const char *name;
    std::function<void(BuiltSpill *)> damage;
    std::string start = "k00", end = "k09";
  };
  const size_t kData = 12;  // the index block starts here
  std::vector<Case> cases = {
      {"magic", [](BuiltSpill *s) { s->file[0] = 'X'; }},
      {"key index length", [](BuiltSpill *s) { s->file[4] = char(s->file[4] + 1); }},
      {"entry size in the header", [](BuiltSpill *s) { s->file[9] = char(s->file[9] + 1); }},
      {"unused header byte", [](BuiltSpill *s) { s->file[11] = 1; }},
      {"index block restart count",
       [=](BuiltSpill *s) { s->file[size_t(kData + s->ldbIdxLength - 4)] = 0; }},
      {"closing empty block",
       [=](BuiltSpill *s) { s->file[size_t(kData + s->keyIdxLength - 4)] = 2; }},
      {"first key entry header",
       [=](BuiltSpill *s) {
         // The first data block's first entry: shared 0, key length 3, value
         // length, "k00", then its key entry; its unused header bits set.
         s->file[size_t(kData + s->ldbIdxLength + 3 + 3 + 3)] = 0x10;
       }},
      {"cell encoding in the family stream", [](BuiltSpill *s) { s->file[524288] = 0x00; }},
      {"family region past the file",
       [](BuiltSpill *s) { s->entry.mutable_families(0)->set_offset(uint32_t(s->file.size())); }},
      {"bloom filter", [](BuiltSpill *s) { s->entry.set_bloom(std::string(1000, '\0')); }},
      {"entry size", [](BuiltSpill *s) { s->entry.set_smesize(s->entry.smesize() + 1); }},
      {"entry key index length", [](BuiltSpill *s) { s->entry.set_keyidxlength(s->entry.keyidxlength() + 8); }},
      {"entry of another file", [](BuiltSpill *s) { s->entry.mutable_fid()->set_uniq(s->entry.fid().uniq() + 99); }},
      {"unknown family", [](BuiltSpill *s) { s->entry.mutable_families(1)->set_id(9); }},
      {"start key", [](BuiltSpill *) {}, "k01", "k09"},
      {"end key", [](BuiltSpill *) {}, "k00", "k08"},
  };
  // What each damage is refused for (a header length that no longer points
  // at the entry shows as an entry that does not parse).
  const std::map<std::string, std::string> kReason = {
      {"magic", "magic"},
      {"key index length", "entry does not parse"},
      {"entry size in the header", "entry does not parse"},
      {"unused header byte", "unused header byte"},
      {"index block restart count", "restart count"},
      {"closing empty block", "closing empty block"},
      {"first key entry header", "key entry unused bits"},
      {"cell encoding in the family stream", "cell encoding"},
      {"family region past the file", "region outside the file"},
      {"bloom filter", "bloom filter"},
      {"entry size", "entry size differs"},
      {"entry key index length", "entry differs"},
      {"entry of another file", "unreadable"},
      {"unknown family", "family the table does not have"},
      {"start key", "start or end key"},
      {"end key", "start or end key"},
  };
  size_t faults = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BuiltSpill s;
    Fid f = SoundSpill(10, &s);
    c.damage(&s);
    PutBytes(f, s.file);
    fs::ImportSegmentResponse resp;
    ASSERT_EQ(ImportSegment(tablet_, s.entry, c.start, c.end, &resp), 0);
    ASSERT_EQ(resp.segments_size(), 1);
    EXPECT_EQ(resp.segments(0).status(), EINVAL);
    EXPECT_TRUE(tc_->tables().Rows(table_).empty());
    auto why = tc_->tables().ImportFaults();
    EXPECT_EQ(why.size(), ++faults);
    ASSERT_FALSE(why.empty());
    EXPECT_NE(why.back().find(kReason.at(c.name)), std::string::npos) << why.back();
  }
  EXPECT_EQ(tc_->tables().ImportedSpills(), 0u);
}

// Keys outside the addressed tablet get 34, an unknown tablet 116 for the
// whole request; scripted answers come back per segment with their split
// key, and a scripted whole-request status is answered as it is.
TEST_F(TableImportTest, StatusesAndScripts) {
  Watchdog dog(60);
  BuiltSpill s;
  SoundSpill(3, &s);
  fs::ImportSegmentResponse resp;
  // The tablet ends at "m": keys "k..." lie in it; a tablet starting at
  // "m" does not hold them.
  TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(table_, &rec));
  ASSERT_EQ(tc_->tables().SplitTablet(table_, "k01"), 0);
  ASSERT_TRUE(tc_->tables().GetTable(table_, &rec));
  ASSERT_EQ(ImportSegment(rec.tablets[0].fid, s.entry, "k00", "k02", &resp), 0);
  EXPECT_EQ(resp.segments(0).status(), 34);
  EXPECT_EQ(ImportSegment(Fid{tablet_.cid, tablet_.cinum, tablet_.uniq + 1000}, s.entry, "k00", "k02", &resp), ESTALE);

  TableService::ImportAnswer a;
  a.status = 77;
  a.hasSplitKey = true;
  a.splitKey = "k01";
  tc_->tables().ScriptImportAnswers(rec.tablets[0].fid, {a});
  ASSERT_EQ(ImportSegment(rec.tablets[0].fid, s.entry, "k00", "k02", &resp), 0);
  EXPECT_EQ(resp.segments(0).status(), 77);
  EXPECT_EQ(resp.segments(0).splitkey(), "k01");
  tc_->tables().ScriptImportStatus(rec.tablets[0].fid, 95, 1);
  EXPECT_EQ(ImportSegment(rec.tablets[0].fid, s.entry, "k00", "k02", &resp), 95);
  EXPECT_TRUE(tc_->tables().Rows(table_).empty());
}

// A bucket import reads the entry and the bloom filter from the file; a
// bloom filter damaged in the file is refused.
TEST_F(TableImportTest, BucketImportReadsEntryAndBloomFromTheFile) {
  Watchdog dog(60);
  for (bool damage : {true, false}) {
    SCOPED_TRACE(damage ? "damaged bloom" : "sound");
    Fid f = StoreFile(std::string());
    BuiltSpill s;
    BuildSpill(f, true, 5, &s);
    ASSERT_EQ(s.entry.fid().cid(), 0xFFFFFFFFu);
    if (damage) memset(&s.file[size_t(s.entry.bloomoffset())], 0, s.entry.bloomlength());
    PutBytes(f, s.file);
    fs::ImportBucketRequest req;
    fs::ImportBucketResponse resp;
    ToMsg(tablet_, req.mutable_tablet());
    ToMsg(f, req.mutable_bucketfid());
    req.set_startkey("k00");
    req.set_endkey("k04");
    ASSERT_EQ(Call(To(), kDb, fs::ImportBucketProc, req, &resp), 0);
    EXPECT_EQ(resp.status(), damage ? EINVAL : 0);
    EXPECT_EQ(tc_->tables().Rows(table_).size(), damage ? 0u : 5u);
  }
}

}  // namespace
}  // namespace test
}  // namespace testcluster
}  // namespace quor
