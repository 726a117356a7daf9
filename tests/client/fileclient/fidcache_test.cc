#include "fs/client/fileclient/cc/fidcache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/common/clock.h"
#include "tests/client/clienttest.h"
#include "tests/support/fid.h"

namespace quor {
namespace fs {
namespace {

using testsupport::Fid;

class RecordingClient : public FidCacheClient {
 public:
  void InvalidateInode(const FidMsg &fid) override { invalidated.push_back(fid.cinum()); }
  std::vector<uint32_t> invalidated;
};

class FidCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::Install(&clock_);
    cache_.Init(&client_, false);
  }
  void TearDown() override { Clock::Install(nullptr); }
  void AdvanceSeconds(int s) { clock_.AdvanceUs(uint64_t(s) * 1000000); }
  bool Has(const char *path, uint32_t *cinum = nullptr) {
    FidMsg f;
    bool hit = cache_.GetFidFromCache(path, &f);
    if (hit && cinum != nullptr) *cinum = f.cinum();
    return hit;
  }

  FakeClock clock_;
  RecordingClient client_;
  FidCache cache_;
};

TEST_F(FidCacheTest, EntriesExpireThreeSecondsAfterLastUse) {
  cache_.CreateFidCacheEntry("/used", Fid(1, 10, 1));
  cache_.CreateFidCacheEntry("/unused", Fid(1, 11, 1));
  AdvanceSeconds(2);
  EXPECT_TRUE(Has("/used"));  // t+2: the hit restarts its time
  AdvanceSeconds(1);
  EXPECT_FALSE(Has("/unused"));  // t+3: stale, and removed by the lookup
  EXPECT_EQ(cache_.Size(), 1);
  AdvanceSeconds(1);
  EXPECT_TRUE(Has("/used"));  // t+4, two seconds after its last use
  AdvanceSeconds(3);
  EXPECT_FALSE(Has("/used"));
  EXPECT_EQ(cache_.Size(), 0);

  // A recycled entry is fresh for 3 seconds like a new one.
  cache_.CreateFidCacheEntry("/again", Fid(1, 12, 1));
  AdvanceSeconds(2);
  EXPECT_TRUE(Has("/again"));
}

TEST_F(FidCacheTest, RecachingRefreshesOrReplaces) {
  uint32_t cinum = 0;
  cache_.CreateFidCacheEntry("/p", Fid(2, 20, 5));
  AdvanceSeconds(2);
  cache_.CreateFidCacheEntry("/p", Fid(2, 20, 5));  // same fid: refreshed only
  EXPECT_EQ(cache_.Size(), 1);
  AdvanceSeconds(2);
  EXPECT_TRUE(Has("/p", &cinum));
  EXPECT_EQ(cinum, 20u);

  // Same cid and cinum but another uniq is another file: replaced.
  cache_.CreateFidCacheEntry("/p", Fid(2, 21, 6));
  EXPECT_EQ(cache_.Size(), 1);
  EXPECT_TRUE(Has("/p", &cinum));
  EXPECT_EQ(cinum, 21u);

  // Deleting: a fresh entry gives true and its fid; a stale one false.
  FidMsg out;
  EXPECT_TRUE(cache_.DeleteFidCacheEntry("/p", &out));
  EXPECT_EQ(out.cinum(), 21u);
  EXPECT_FALSE(cache_.DeleteFidCacheEntry("/p", &out));
  cache_.CreateFidCacheEntry("/q", Fid(3, 30, 1));
  AdvanceSeconds(3);
  out.Clear();
  EXPECT_FALSE(cache_.DeleteFidCacheEntry("/q", &out));
  EXPECT_FALSE(out.has_cinum());
  EXPECT_EQ(cache_.Size(), 0);
}

TEST_F(FidCacheTest, EvictsLeastRecentlyUsedBeyond512) {
  for (int i = 0; i < 513; ++i) {
    std::string p = "/dir/file" + std::to_string(i);
    cache_.CreateFidCacheEntry(p.c_str(), Fid(1, i, 1));
    if (i == 1) {
      EXPECT_TRUE(Has("/dir/file0"));  // file0 used: file1 is older now
    }
  }
  EXPECT_EQ(cache_.Size(), 512);
  EXPECT_TRUE(Has("/dir/file0"));
  EXPECT_FALSE(Has("/dir/file1"));
  EXPECT_TRUE(Has("/dir/file512"));
}

TEST_F(FidCacheTest, PurgeByPlainPrefixInvalidatesInodes) {
  const char *paths[] = {"/a/b", "/a/b/c", "/a/bc", "/a/c", "/x"};
  for (uint32_t i = 0; i < 5; ++i) cache_.CreateFidCacheEntry(paths[i], Fid(1, 100 + i, 1));
  AdvanceSeconds(5);  // stale entries are purged too
  const char *gone[] = {"/a/b", "/nothing"};
  cache_.PurgeFidCacheEntries(2, gone);
  std::vector<uint32_t> inv = client_.invalidated;
  std::sort(inv.begin(), inv.end());
  EXPECT_EQ(inv, (std::vector<uint32_t>{100, 101, 102}));
  EXPECT_EQ(cache_.Size(), 2);

  const char *all[] = {""};
  cache_.PurgeFidCacheEntries(1, all);
  EXPECT_EQ(cache_.Size(), 0);
  EXPECT_EQ(client_.invalidated.size(), 5u);
}

TEST(FidCache, SwitchedOffCachesNothing) {
  FidCache cache;
  cache.Init(nullptr, true);
  cache.CreateFidCacheEntry("/p", Fid(1, 1, 1));
  FidMsg f;
  EXPECT_FALSE(cache.GetFidFromCache("/p", &f));
  EXPECT_FALSE(cache.DeleteFidCacheEntry("/p", &f));
  const char *all[] = {""};
  cache.PurgeFidCacheEntries(1, all);
  EXPECT_EQ(cache.Size(), 0);
}

// A purge after a rename or remove drops the inodes of closed files only: an
// open file keeps its one inode (its buffers, size and latched error), so
// the next open of its fid shares it. Dropping a path from the cache still
// forces the inode out.
TEST(FidCachePurge, OpenFilesKeepTheirInodeAndDroppingAPathForcesItOut) {
  QuorClient *c = testing::MakeLocalClient("purgec");
  ASSERT_NE(c, nullptr);
  InodeTab &itab = c->inodeTab();
  const FidMsg open = Fid(2, 100, 1), closed = Fid(2, 101, 1);
  QuorClntFileAttr a;
  a.fileSize = 7;
  Inode *in = itab.CreateOrUpdate(open, &a, nullptr, true, true, false);
  itab.CreateOrUpdate(closed, &a, nullptr, false, true, false);
  c->fidCache().CreateFidCacheEntry("/d/open", open);
  c->fidCache().CreateFidCacheEntry("/d/closed", closed);

  const char *purged[] = {"/d"};
  c->fidCache().PurgeFidCacheEntries(1, purged);
  EXPECT_EQ(c->fidCache().Size(), 0);
  EXPECT_FALSE(itab.FillFattrFromInodeCache(closed, nullptr));
  Inode *again = itab.CreateOrUpdate(open, nullptr, nullptr, true, false, true);
  EXPECT_EQ(again, in) << "a second inode for an open file";
  EXPECT_TRUE(in->valid());

  c->fidCache().CreateFidCacheEntry("/d/open", open);
  c->DeletePathFromCache("/d/open");
  EXPECT_FALSE(in->valid());
  Inode *fresh = itab.CreateOrUpdate(open, nullptr, nullptr, true, false, true);
  EXPECT_NE(fresh, in);

  itab.Release(fresh);
  itab.Release(again);
  itab.Release(in);
  QuorClient::PutClient(c);
}

}  // namespace
}  // namespace fs
}  // namespace quor
