// Directory listing against a directory the test serves: paging by cookie,
// "." and "..", volume links with and without showVols, long names, what
// the caches learn, and the errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/readdir.h"
#include "tests/client/clienttest.h"
#include "tests/client/fileclient/fakefs.h"
#include "tests/client/tracecapture.h"

namespace quor {
namespace fs {
namespace {

using testing::FakeFileServer;
using testing::Fid;

struct Listed {
  std::vector<QuorClntFileAttr *> v;
  ~Listed() {
    for (QuorClntFileAttr *a : v) delete a;
  }
};

// A directory of `names` served in pages of at most `page` entries, the
// cookie of entry k being k + 1; "." and ".." come first.
class Directory {
 public:
  explicit Directory(std::vector<std::string> names, int page) : names_(std::move(names)), page_(page) {
    names_.insert(names_.begin(), {".", ".."});
  }
  int Serve(const ReaddirRequest &req, ReaddirResponse *resp) {
    cookies.push_back(req.cookie());
    EXPECT_TRUE(req.needrespattrschild());
    EXPECT_EQ(req.dircount(), 16384u);
    EXPECT_EQ(req.bytecount(), 1048576u);
    resp->set_status(0);
    size_t k = size_t(req.cookie());
    for (int n = 0; n < page_ && k < names_.size(); ++n, ++k) {
      ReaddirEnt *e = resp->add_ent();
      e->set_name(names_[k]);
      e->set_cookie(k + 1);
      *e->mutable_node() = Fid(1, uint32_t(1000 + k), 1);
      if (names_[k].rfind("vol:", 0) == 0) {
        e->mutable_attr()->set_type(FTVolLink);
        e->mutable_attr()->set_volname(names_[k].substr(4));
        e->mutable_attr()->mutable_vollinkattr()->set_type(VolLinkAttrTypeWritable);
      } else {
        e->mutable_attr()->set_type(FTRegular);
        e->mutable_attr()->set_size(k);
      }
    }
    resp->set_eod(k >= names_.size());
    return 0;
  }
  std::vector<uint64_t> cookies;

 private:
  std::vector<std::string> names_;
  int page_;
};

class ReaddirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DisableHardMount(true);
    client_ = testing::MakeLocalClient("readdirc");
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    QuorClient::PutClient(client_);
    DisableHardMount(false);
  }
  std::unique_ptr<FakeFileServer> Serve(Directory *d) {
    return std::unique_ptr<FakeFileServer>(new FakeFileServer(
        [d](int p, const google::protobuf::MessageLite &q, google::protobuf::MessageLite *r, uint16_t) {
          if (p == ReaddirProc) return d->Serve(testing::As<ReaddirRequest>(q), testing::As<ReaddirResponse>(r));
          if (p == GetattrProc) {  // a volume's root directory
            testing::As<GetattrResponse>(r)->set_status(0);
            testing::As<GetattrResponse>(r)->mutable_attr()->set_type(FTDirectory);
            return 0;
          }
          return 38;
        }));
  }
  testing::Watchdog wd_{120};
  testing::RecordingSleeper sleeper_;
  QuorClient *client_ = nullptr;
  FidMsg dir_ = Fid(1, 16, 2);
};

TEST_F(ReaddirTest, AnEmptyDirectoryGivesNoRecords) {
  Directory d({}, 100);
  auto fs = Serve(&d);
  Listed l;
  EXPECT_EQ(client_->ReaddirPlus(dir_, "/e", &l.v, false, false, false), 0);
  EXPECT_TRUE(l.v.empty());
}

TEST_F(ReaddirTest, FortyThousandEntriesPageByCookie) {
  std::vector<std::string> names;
  for (int k = 0; k < 40000; ++k) names.push_back("n" + std::to_string(k));
  Directory d(names, 16384);
  auto fs = Serve(&d);
  Listed l;
  ASSERT_EQ(client_->ReaddirPlus(dir_, "/big", &l.v, false, false, true), 0);
  ASSERT_EQ(l.v.size(), 40000u);
  for (size_t k = 0; k < l.v.size(); k += 9999) EXPECT_STREQ(l.v[k]->name, names[k].c_str());
  // Pages of 16384 over 40002 names (with "." and ".."): cookies 0, 16384, 32768.
  EXPECT_EQ(d.cookies, (std::vector<uint64_t>{0, 16384, 32768}));
  EXPECT_EQ(client_->fidCache().Size(), 0);  // dontCacheFids
}

TEST_F(ReaddirTest, VolumeLinksReadAsTheirVolumesRoot) {
  client_->cidCache().AddVolumeEntry("v2", 2);
  client_->cidCache().AddEntryForCid(2, 0x7f000001, 5660, "localhost", false);
  Directory d({"a", "vol:v2", "b"}, 100);
  auto fs = Serve(&d);
  for (bool showVols : {false, true}) {
    Listed l;
    ASSERT_EQ(client_->ReaddirPlus(dir_, "/m", &l.v, showVols, false, false), 0);
    ASSERT_EQ(l.v.size(), 3u) << showVols;
    QuorClntFileAttr *v = l.v[1];
    EXPECT_STREQ(v->name, "vol:v2");  // the link entry's own name
    EXPECT_EQ(v->fid.cid(), 2u);
    EXPECT_EQ(v->fid.cinum(), 16u);
    if (showVols) {
      EXPECT_EQ(v->fileType, FTVolLink);
      ASSERT_NE(v->volAttr, nullptr);
      EXPECT_EQ(v->volAttr->volName, "v2");
      EXPECT_EQ(v->volAttr->cinum, 1003u);  // the link entry's own fid
    } else {
      EXPECT_EQ(v->fileType, FTDirectory);
      EXPECT_EQ(v->volAttr, nullptr);
    }
  }
  // Entries other than volume links are cached under dirname/name.
  FidMsg f;
  EXPECT_TRUE(client_->fidCache().GetFidFromCache("/m/a", &f));
  EXPECT_FALSE(client_->fidCache().GetFidFromCache("/m/vol:v2", &f));
  EXPECT_TRUE(client_->inodeTab().FillFattrFromInodeCache(f, nullptr));
}

// A record keeps a whole name of up to 255 bytes (NAME_MAX); a longer one
// is not cut (the cut name would name another entry, or none) but left out,
// and the listing goes on past it.
TEST_F(ReaddirTest, NamesOf255BytesAreKeptLongerOnesAreLeftOut) {
  const std::string kept(255, 'q'), tooLong(256, 'q');
  Directory d({"a", kept, tooLong, "z"}, 100);
  auto fs = Serve(&d);
  Listed l;
  EXPECT_EQ(client_->ReaddirPlus(dir_, "/l", &l.v, false, false, false), 0);
  ASSERT_EQ(l.v.size(), 3u);
  EXPECT_EQ(std::string(l.v[1]->name), kept);
  EXPECT_EQ(std::string(l.v[2]->name), "z");
  FidMsg f;
  EXPECT_TRUE(client_->fidCache().GetFidFromCache(("/l/" + kept).c_str(), &f));
  EXPECT_FALSE(client_->fidCache().GetFidFromCache(("/l/" + tooLong).c_str(), &f));
  EXPECT_TRUE(client_->fidCache().GetFidFromCache("/l/z", &f));
}

TEST_F(ReaddirTest, ErrorsKeepWhatWasListedAndAnEmptyEndlessPageStops) {
  int calls = 0;
  FakeFileServer fs([&](int, const google::protobuf::MessageLite &, google::protobuf::MessageLite *r, uint16_t) {
    auto *resp = testing::As<ReaddirResponse>(r);
    if (++calls == 1) {
      resp->set_status(0);
      ReaddirEnt *e = resp->add_ent();
      e->set_name("first");
      e->set_cookie(5);
      return 0;
    }
    resp->set_status(calls == 2 ? EACCES : 0);  // then endless empty pages
    return 0;
  });
  Listed l;
  EXPECT_EQ(client_->ReaddirPlus(dir_, "/x", &l.v, false, false, false), EACCES);
  ASSERT_EQ(l.v.size(), 1u);
  EXPECT_STREQ(l.v[0]->name, "first");
  Listed m;
  calls = 2;
  EXPECT_EQ(client_->ReaddirPlus(dir_, "/x", &m.v, false, false, false), EIO);
  EXPECT_EQ(client_->ReaddirPlus(Fid(555, 16, 2), "/x", &m.v, false, false, false), kErrNoServer);
}

// The bound of a listing, worked out for directories of known and unknown
// size. A known size bounds the entries alone, so a real directory of 5
// million entries lists whole (it used to meet a byte cap of 2 GiB, counted
// at the record's 432 bytes and the name again, past about 4.8 million
// entries); a size that lies is still held to 16 Mi entries.
TEST(ListingBound, AKnownSizeBoundsTheEntriesAloneAndAnUnknownOneAlsoTheBytes) {
  QuorClntFileAttr plain;
  const uint64_t recordBytes = ListedRecordBytes(plain);
  EXPECT_EQ(recordBytes, sizeof(QuorClntFileAttr) + sizeof(void *));
  QuorClntFileAttr link;
  link.volAttr.reset(new QuorClntVolAttr());
  link.volAttr->volName = std::string(100, 'v');
  EXPECT_GE(ListedRecordBytes(link), recordBytes + sizeof(QuorClntVolAttr) + 100);

  struct Case {
    uint64_t dirSize;
    uint64_t maxEntries;
    uint64_t maxBytes;
  } cases[] = {
      {5000000, 10000000, 0},                  // the size and as many again
      {2, 2 + 65536, 0},                       // at least 65536 more
      {65536, 2 * 65536, 0},
      {10000000, uint64_t(1) << 24, 0},        // never beyond 16 Mi entries
      {uint64_t(1) << 40, uint64_t(1) << 24, 0},  // a size that lies
      {0, uint64_t(1) << 24, uint64_t(1) << 31},  // not known
  };
  for (const Case &c : cases) {
    ListingBound b = ListingBoundFor(c.dirSize);
    EXPECT_EQ(b.maxEntries, c.maxEntries) << c.dirSize;
    EXPECT_EQ(b.maxBytes, c.maxBytes) << c.dirSize;
  }
  // 5 million records fit the bound of their directory, with room to spare.
  ListingBound five = ListingBoundFor(5000000);
  EXPECT_LE(5000000u, five.maxEntries);
  EXPECT_GT(5000000 * recordBytes, kListingMaxBytes) << "more than an unknown size allows";
}

// A server that lists entries without end for a directory whose cached
// size is 2 stops at the bound that size gives, with EIO, and the trace
// says that the bound was met (and which).
TEST_F(ReaddirTest, AnEndlessListingStopsAtItsDirectorysBoundAndSaysSo) {
  QuorClntFileAttr dirAttr;
  dirAttr.fileType = FTDirectory;
  dirAttr.fileSize = 2;
  client_->inodeTab().CreateOrUpdate(dir_, &dirAttr, nullptr, false, true, false);
  uint64_t next = 1;
  FakeFileServer fs([&](int p, const google::protobuf::MessageLite &, google::protobuf::MessageLite *r, uint16_t) {
    if (p != ReaddirProc) return 38;
    auto *resp = testing::As<ReaddirResponse>(r);
    resp->set_status(0);
    for (int k = 0; k < 16384; ++k, ++next) {
      ReaddirEnt *e = resp->add_ent();
      e->set_name("e" + std::to_string(next));
      e->set_cookie(next);
    }
    resp->set_eod(false);
    return 0;
  });
  testing::TraceCapture trace;
  Listed l;
  EXPECT_EQ(client_->ReaddirPlus(dir_, "/endless", &l.v, false, false, true), EIO);
  EXPECT_EQ(l.v.size(), 2u + 65536u);
  EXPECT_TRUE(trace.Has("Readdir of /endless (1.16.2): the listing's bound of 65538 entries was met (directory "
                        "size 2), listing ended"))
      << trace.Text();
}

}  // namespace
}  // namespace fs
}  // namespace quor

