// The inode table: bucket hashing, references and the LRU, the two-second
// attribute freshness, reuse, the reference limit, chunk counts, attribute
// conversion, and GetAttr through the table.
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/inode.h"

#include <gtest/gtest.h>

#include <vector>

#include "fs/common/clock.h"
#include "tests/client/clienttest.h"
#include "tests/client/fileclient/fakefs.h"

namespace quor {
namespace fs {
namespace {

using testing::Fid;

QuorClntFileAttr Attr(uint64_t size) {
  QuorClntFileAttr a;
  a.fileSize = size;
  a.valid = 1;
  return a;
}

// The RPC thread, started before the test installs its clock, may still be
// reading the clock it loaded when the test puts the real one back, so
// every fake clock lives for the rest of the process.
class ScopedClock {
 public:
  ScopedClock() : clock(*new FakeClock()) {
    static std::vector<FakeClock *> *kept = new std::vector<FakeClock *>;
    kept->push_back(&clock);
    Clock::Install(&clock);
  }
  ~ScopedClock() { Clock::Install(nullptr); }
  FakeClock &clock;
};

TEST(InodeHash, WrapsTheSumInUnsigned32Bits) {
  struct Case {
    uint32_t cid, cinum, uniq, bucket;
  } cases[] = {
      {0, 0, 0, 0},
      {1, 16, 2, 20},
      {0, 4097, 0, 0},
      // 2 * 0x80000000 wraps to 0, + 5 + 7 = 12.
      {0x80000000u, 5, 7, 12},
      // 0xffffffff + 1 + 2*0 wraps to 0.
      {0, 0xffffffffu, 1, 0},
      // 0xffffffff + 0 + 2 = 1 after the wrap.
      {1, 0xffffffffu, 0, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(InodeTab::HashFid(Fid(c.cid, c.cinum, c.uniq)), c.bucket) << c.cid << "." << c.cinum << "." << c.uniq;
}

TEST(InodeTable, AttributesStayFreshTwoSecondsThenTheInodeIsRecycled) {
  ScopedClock sc;
  InodeTab t;
  FidMsg f = Fid(5, 100, 7);
  QuorClntFileAttr a = Attr(42);
  t.CreateOrUpdate(f, &a, nullptr, false, true, false);
  QuorClntFileAttr out;
  sc.clock.AdvanceUs(2 * 1000000);
  ASSERT_TRUE(t.FillFattrFromInodeCache(f, &out));
  EXPECT_EQ(out.fileSize, 42u);
  sc.clock.AdvanceUs(1000000);
  EXPECT_FALSE(t.FillFattrFromInodeCache(f, &out));
  EXPECT_EQ(t.RefCount(f), -1);  // dropped from the hash
  // The dropped inode is the first one reused.
  t.CreateOrUpdate(Fid(5, 101, 7), &a, nullptr, false, true, false);
  EXPECT_EQ(t.numInodes(), 1);
}

TEST(InodeTable, OpenInodesServeAttributesHoweverOldAndClosingDropsThem) {
  ScopedClock sc;
  InodeTab t;
  FidMsg f = Fid(5, 100, 7);
  QuorClntFileAttr a = Attr(9);
  Inode *i = t.CreateOrUpdate(f, &a, nullptr, true, false, false);
  ASSERT_NE(i, nullptr);
  sc.clock.AdvanceUs(3600ull * 1000000);
  EXPECT_TRUE(t.FillFattrFromInodeCache(f, nullptr));
  // A second open shares the inode.
  EXPECT_EQ(t.CreateOrUpdate(f, nullptr, nullptr, true, false, false), i);
  EXPECT_EQ(t.RefCount(f), 2);
  EXPECT_TRUE(t.Release(i));
  EXPECT_TRUE(t.FillFattrFromInodeCache(f, nullptr));
  EXPECT_TRUE(t.Release(i));
  EXPECT_FALSE(t.FillFattrFromInodeCache(f, nullptr));
  // A further release is refused and changes nothing.
  EXPECT_FALSE(t.Release(i));
  EXPECT_FALSE(i->valid());
}

TEST(InodeTable, UpdateIfCreatedKeepsTheAttributesOfAnExistingInode) {
  InodeTab t;
  FidMsg f = Fid(3, 3, 3);
  QuorClntFileAttr first = Attr(1), second = Attr(2);
  Inode *i = t.CreateOrUpdate(f, &first, nullptr, true, false, false);
  t.CreateOrUpdate(f, &second, nullptr, true, false, true);
  EXPECT_EQ(i->fattr_.fileSize, 1u);
  t.CreateOrUpdate(f, &second, nullptr, true, false, false);
  EXPECT_EQ(i->fattr_.fileSize, 2u);
  t.Release(i);
  t.Release(i);
  t.Release(i);
}

TEST(InodeTable, ForcedInvalidationLeavesHoldersAWorkingUnhashedInode) {
  InodeTab t;
  FidMsg f = Fid(1, 2, 3);
  QuorClntFileAttr a = Attr(5);
  Inode *i = t.CreateOrUpdate(f, &a, nullptr, true, false, false);
  t.Invalidate(f, false);  // referenced: kept
  EXPECT_EQ(t.RefCount(f), 1);
  t.Invalidate(f, true);
  EXPECT_EQ(t.RefCount(f), -1);
  EXPECT_EQ(i->fattr_.fileSize, 5u);
  EXPECT_TRUE(t.Release(i));
  EXPECT_TRUE(i->inlru());
  // A new open of the fid gets a fresh inode (the old one may be reused).
  Inode *j = t.CreateOrUpdate(f, &a, nullptr, true, false, false);
  EXPECT_EQ(t.RefCount(f), 1);
  t.Release(j);
}

TEST(InodeTable, WithEveryInodeOpenANewFidStillGetsAnInode) {
  InodeTab t;
  std::vector<Inode *> open;
  for (int n = 0; n < InodeTab::LruSz; ++n) open.push_back(t.CreateOrUpdate(Fid(1, uint32_t(n), 1), nullptr, nullptr, true, false, false));
  EXPECT_EQ(t.numInodes(), InodeTab::LruSz);
  Inode *extra = t.CreateOrUpdate(Fid(2, 0, 1), nullptr, nullptr, true, false, false);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(t.numInodes(), InodeTab::LruSz + 1);
  for (Inode *i : open) EXPECT_EQ(t.RefCount(i->primaryFid_), 1);
  // Once the limit is reached, a cached inode is recycled rather than a new one made.
  t.Release(extra);
  for (Inode *i : open) t.Release(i);
  t.CreateOrUpdate(Fid(3, 0, 1), nullptr, nullptr, false, true, false);
  EXPECT_EQ(t.numInodes(), InodeTab::LruSz + 1);
}

TEST(InodeTable, TheReferenceCountNeverWraps) {
  InodeTab t;
  FidMsg f = Fid(8, 8, 8);
  Inode *i = nullptr;
  for (uint32_t n = 0; n < Inode::kMaxRef; ++n) i = t.CreateOrUpdate(f, nullptr, nullptr, true, false, false);
  EXPECT_EQ(t.RefCount(f), int(Inode::kMaxRef));
  EXPECT_EQ(t.CreateOrUpdate(f, nullptr, nullptr, true, false, false), nullptr);
  EXPECT_EQ(t.RefCount(f), int(Inode::kMaxRef));
  EXPECT_TRUE(i->valid());
  for (uint32_t n = 0; n < Inode::kMaxRef; ++n) ASSERT_TRUE(t.Release(i));
  EXPECT_EQ(t.RefCount(f), -1);
}

TEST(InodeChunks, CountsPiecesOfARange) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t chunkSize, fileSize, start, length;
    bool usePrimary;
    uint64_t want;
  } cases[] = {
      {256 * MiB, 256 * MiB, 0, 256 * MiB, true, 2},
      {256 * MiB, 256 * MiB, 0, 256 * MiB, false, 1},
      {0, 10 * MiB, 0, 10 * MiB, true, 1},
      {65536, 10 * MiB, 0, 256 * 1024, true, 4},  // no primary piece at 64 KiB chunks
      {256 * MiB, 600 * MiB, 0, 600 * MiB, false, 3},
      {256 * MiB, 600 * MiB, 65536, 1024, true, 1},  // starts past the first 64 KiB
      {256 * MiB, 600 * MiB, 100, 0, true, 1},       // empty range
      {256 * MiB, 1000, 0, 10 * MiB, false, 1},      // clamped to the file
      {256 * MiB, 0, 0, 100, false, 1},              // empty file
  };
  for (const Case &c : cases) {
    Inode i;
    i.fattr_.chunkSize = c.chunkSize;
    i.fattr_.fileSize = c.fileSize;
    EXPECT_EQ(i.NumChunks(c.start, c.length, c.usePrimary), c.want)
        << c.chunkSize << " " << c.fileSize << " " << c.start << " " << c.length;
  }
}

TEST(InodeAttributes, ConvertsOnlyWhatTheMessageCarries) {
  AttrMsg m;
  m.mutable_mtime()->set_sec(1);
  m.mutable_mtime()->set_husec(15);
  m.mutable_atime()->set_sec(4000000000u);
  m.mutable_atime()->set_husec(9999);
  m.set_type(FTDirectory);
  m.set_mode(0755);
  m.set_size(77);
  QuorClntFileAttr a;
  a.uid = 1234;  // not in the message: kept
  a.chunkSize = 99;
  GetAttrFromMsg(m, &a);
  EXPECT_EQ(a.mtime, 1001u);
  EXPECT_EQ(a.atime, 4000000000ull * 1000 + 999);
  EXPECT_EQ(a.fileType, FTDirectory);
  EXPECT_EQ(a.getUserPerm() & 7, 7);
  EXPECT_EQ(a.getOtherPerm() & 7, 5);
  EXPECT_EQ(a.fileSize, 77u);
  EXPECT_EQ(a.uid, 1234);
  EXPECT_EQ(a.chunkSize, 99u);
  EXPECT_TRUE(a.canCompress);
  EXPECT_EQ(a.valid, 1);
}

class GetAttrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing::MakeLocalClient("inodetest");
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override { QuorClient::PutClient(client_); }
  QuorClient *client_ = nullptr;
};

TEST_F(GetAttrTest, ServesFromTheTableWithinTwoSecondsThenAsksAgain) {
  ScopedClock sc;
  testing::Watchdog wd(120);
  int status = 0;
  testing::FakeFileServer fs([&](int proc, const google::protobuf::MessageLite &, google::protobuf::MessageLite *resp,
                                 uint16_t) {
    EXPECT_EQ(proc, GetattrProc);
    auto *r = testing::As<GetattrResponse>(resp);
    r->set_status(status);
    r->mutable_attr()->set_size(321);
    return 0;
  });
  FidMsg f = Fid(1, 50, 3);
  QuorClntFileAttr a;
  ASSERT_EQ(client_->GetAttr(f, &a, nullptr), 0);
  EXPECT_EQ(a.fileSize, 321u);
  EXPECT_EQ(a.valid, 1);
  sc.clock.AdvanceUs(2 * 1000000);
  QuorClntFileAttr b;
  ASSERT_EQ(client_->GetAttr(f, &b, nullptr), 0);
  EXPECT_EQ(fs.Calls(GetattrProc), 1);
  sc.clock.AdvanceUs(1000000);
  ASSERT_EQ(client_->GetAttr(f, &b, nullptr), 0);
  EXPECT_EQ(fs.Calls(GetattrProc), 2);
  // A failure leaves the caller's record as it was.
  sc.clock.AdvanceUs(10 * 1000000);
  status = ENOENT;
  QuorClntFileAttr c;
  c.fileSize = 5;
  EXPECT_EQ(client_->GetAttr(f, &c, nullptr), ENOENT);
  EXPECT_EQ(c.fileSize, 5u);
  EXPECT_EQ(c.valid, 0);
}

TEST_F(GetAttrTest, NoServerForTheContainerGivesUnreachableWithoutASend) {
  testing::FakeFileServer fs([&](int, const google::protobuf::MessageLite &, google::protobuf::MessageLite *, uint16_t) { return 0; });
  QuorClntFileAttr a;
  EXPECT_EQ(client_->GetAttr(Fid(777, 16, 2), &a, nullptr), kErrNoServer);
  EXPECT_EQ(fs.Calls(GetattrProc), 0);
}

TEST_F(GetAttrTest, ANamedUserTheCallerMayNotActForIsRefused) {
  testing::FakeFileServer fs([&](int, const google::protobuf::MessageLite &, google::protobuf::MessageLite *, uint16_t) { return 0; });
  testing::ScopedEnv noImpersonation("QUOR_IMPERSONATION_ENABLED", nullptr);
  client_->CheckImpersonation("root");
  ASSERT_FALSE(client_->impersonationEnabled());
  // "nobody" exists on Debian; the test process is not it.
  int uid = 0;
  if (GetUid("nobody", &uid) != 0 || uid_t(uid) == client_->clientUid) GTEST_SKIP() << "no other user";
  QuorClntFileAttr a;
  EXPECT_EQ(client_->GetAttr(Fid(1, 50, 3), &a, "nobody"), EPERM);
  EXPECT_EQ(fs.Calls(GetattrProc), 0);
  // The client's own user may be named.
  char *self = GetUserName(int(client_->clientUid));
  EXPECT_EQ(client_->GetAttr(Fid(1, 50, 3), &a, self), 0);
  delete[] self;
}

}  // namespace
}  // namespace fs
}  // namespace quor
