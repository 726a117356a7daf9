// Opening files by path, below a directory fid and by a known fid, against
// a namespace the test serves: what each costs, types refused, access, the
// stale-entry retry and the trail path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "fs/client/fileclient/cc/clienterror.h"
#include "tests/client/clienttest.h"
#include "tests/client/fileclient/fakens.h"

namespace quor {
namespace fs {
namespace {

using testing::FakeFileServer;
using testing::FakeNamespace;

// Opens files through a client whose walk and attribute requests are answered in process from a
// small namespace that starts out as /d/f. SetUp makes the client before it adds the directory and
// the file, and TearDown gives the client back while the server and namespace members still exist.
// The tests weigh the inode or error that comes back against the number of requests counted by fs_
// and the walks recorded in ns_, which shows whether the path cache was used. An inode that was
// opened holds a reference, so tests hand it to Close.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing::MakeLocalClient("openc");
    ASSERT_NE(client_, nullptr);
    dir_ = ns_.Dir(root_, "d");
    file_ = ns_.Put(dir_, "f", FTRegular);
  }
  void TearDown() override { QuorClient::PutClient(client_); }
  // Accepts null, so a loop can call it after a refused open too. The release itself must succeed,
  // which catches an open that returned an inode without holding a reference on it.
  void Close(Inode *i) {
    if (i) {
      EXPECT_TRUE(client_->inodeTab().Release(i));
    }
  }
  testing::Watchdog wd_{120};
  // Declared before fs_ because the server's handler reads ns_ and getattrStatus_. Members are
  // destroyed in reverse order, so the server goes first and its handler never sees a destroyed
  // namespace.
  FakeNamespace ns_;
  int getattrStatus_ = 0;  // non-zero: GetattrProc answers this
  FakeFileServer fs_{[this](int p, const google::protobuf::MessageLite &q, google::protobuf::MessageLite *r,
                            uint16_t) {
    if (p == GetattrProc && getattrStatus_ != 0) {
      testing::As<GetattrResponse>(r)->set_status(getattrStatus_);
      return 0;
    }
    return ns_.Handle(p, q, r);
  }};
  QuorClient *client_ = nullptr;
  FidMsg root_ = FakeNamespace::Root(1);
  FidMsg dir_, file_;
};

TEST_F(OpenTest, ACachedPathCostsNoWalkAndACachedParentWalksOnlyTheLastName) {
  int ret = 0;
  Inode *a = client_->Open("/d/f", &ret, true, nullptr, READ_ACCESS_CHECK);
  ASSERT_NE(a, nullptr) << ret;
  EXPECT_STREQ(a->fattr_.name, "/d/f");
  Close(a);
  EXPECT_EQ(fs_.Calls(PathWalkPlusProc), 1);
  Inode *b = client_->Open("/d/f", &ret, true, nullptr, READ_ACCESS_CHECK);
  ASSERT_NE(b, nullptr);
  Close(b);
  // Still one walk, so the second open took the fid from the path cache.
  EXPECT_EQ(fs_.Calls(PathWalkPlusProc), 1);

  FidMsg g = ns_.Put(dir_, "g", FTRegular);
  FidMsg pd;
  // Looking up /d puts the parent in the path cache, and clearing the recorded walks afterwards
  // leaves just those made by the open of /d/g.
  ASSERT_EQ(client_->LookupFid("/d", nullptr, nullptr, &pd, true, nullptr, nullptr, nullptr), 0);
  ns_.walks.clear();
  Inode *c = client_->Open("/d/g", &ret, true, nullptr, READ_ACCESS_CHECK);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(ns_.walks.size(), 1u);
  // With /d cached the request carries "g" alone, not "d" and "g".
  EXPECT_EQ(ns_.walks[0].pathcomponents_size(), 1);
  EXPECT_EQ(ns_.walks[0].pathcomponents(0), "g");
  FidMsg cached;
  EXPECT_TRUE(client_->fidCache().GetFidFromCache("/d/g", &cached));
  EXPECT_EQ(cached.cinum(), g.cinum());
  Close(c);
}

TEST_F(OpenTest, TypesThatDoNotOpen) {
  ns_.Put(root_, "l", FTSymlink, "/d/f");
  struct Case {
    const char *path;
    bool failIfNotRegular;
    int ret;  // 0: opens
  } cases[] = {
      {"/d", true, EINVAL},
      {"/d", false, 0},
      {"/l", true, 0},  // followed to the file
  };
  for (const Case &c : cases) {
    int ret = 0;
    Inode *i = client_->Open(c.path, &ret, c.failIfNotRegular, nullptr, NO_ACCESS_CHECK);
    // The error code is compared for refusals only; for an open that works the inode is the
    // result.
    if (c.ret == 0) {
      EXPECT_NE(i, nullptr) << c.path;
    } else {
      EXPECT_EQ(i, nullptr) << c.path;
      EXPECT_EQ(ret, c.ret) << c.path;
    }
    Close(i);
  }
}

TEST_F(OpenTest, ALinkIntoAnotherClusterGives136AndTheTrailPath) {
  ns_.Put(dir_, "x", FTSymlink, "/quor/other/data");
  int ret = 0;
  char *trail = nullptr;
  EXPECT_EQ(client_->Open("/d/x", &ret, true, &trail, READ_ACCESS_CHECK), nullptr);
  EXPECT_EQ(ret, kErrCrossClusterSymlink);
  ASSERT_NE(trail, nullptr);
  EXPECT_STREQ(trail, "/quor/other/data");
  // The trail path belongs to the caller and is released with free, not delete[].
  free(trail);
}

TEST_F(OpenTest, AStaleCachedFidIsDroppedAndThePathWalkedAgain) {
  // A cached path whose fid the server no longer knows.
  FidMsg gone = testing::Fid(1, 9999, 9);
  // Planted by hand: inode number 9999 was never added to the namespace, so the attribute request
  // for this fid fails.
  client_->fidCache().CreateFidCacheEntry("/d/f", gone);
  int ret = 0;
  Inode *i = client_->Open("/d/f", &ret, true, nullptr, READ_ACCESS_CHECK);
  ASSERT_NE(i, nullptr) << ret;
  EXPECT_EQ(i->primaryFid_.cinum(), file_.cinum());
  // One attribute request for the stale fid and one walk for the retry. The walk brings the
  // attributes of the new fid with it, so no second attribute request follows.
  EXPECT_EQ(fs_.Calls(GetattrProc), 1);
  EXPECT_EQ(fs_.Calls(PathWalkPlusProc), 1);
  FidMsg cached;
  ASSERT_TRUE(client_->fidCache().GetFidFromCache("/d/f", &cached));
  EXPECT_EQ(cached.cinum(), file_.cinum());
  Close(i);
  // When the server fails every request, the error comes back.
  client_->fidCache().CreateFidCacheEntry("/d/f", gone);
  getattrStatus_ = ESTALE;
  // Both sources fail here, the attribute request for the cached fid and the walk that replaces
  // it, so the retry has nothing to succeed with and must end with the error.
  FakeFileServer failing([](int p, const google::protobuf::MessageLite &, google::protobuf::MessageLite *r, uint16_t) {
    if (p == GetattrProc) testing::As<GetattrResponse>(r)->set_status(ESTALE);
    if (p == PathWalkPlusProc) testing::As<PathWalkPlusResponse>(r)->set_status(ESTALE);
    return 0;
  });
  EXPECT_EQ(client_->Open("/d/f", &ret, true, nullptr, READ_ACCESS_CHECK), nullptr);
  EXPECT_EQ(ret, ESTALE);
}

TEST_F(OpenTest, AccessIsCheckedForEveryIdentityAlsoOnCachedPathsAndByFid) {
  // The file is 0700, owned by the client's user.
  ns_.Put(dir_, "private", FTRegular);
  FakeFileServer owned([this](int p, const google::protobuf::MessageLite &q, google::protobuf::MessageLite *r,
                              uint16_t) {
    int rc = ns_.Handle(p, q, r);
    auto fix = [&](AttrMsg *a) {
      // Only regular files are changed. The directories keep the namespace's own attributes, so a
      // refusal comes from the file's mode.
      if (a->type() == FTRegular) {
        a->set_mode(0700);
        a->set_uid(client_->clientUid);
        a->set_gid(client_->clientGid);
      }
    };
    if (p == PathWalkPlusProc)
      for (auto &res : *testing::As<PathWalkPlusResponse>(r)->mutable_presult()) fix(res.mutable_attr());
    if (p == GetattrProc) fix(testing::As<GetattrResponse>(r)->mutable_attr());
    return rc;
  });
  int ret = 0;
  // The owner's open has to work first: it leaves the path in the cache and yields the fid that
  // the last case below opens directly.
  Inode *mine = client_->Open("/d/private", &ret, true, nullptr, READ_ACCESS_CHECK);
  ASSERT_NE(mine, nullptr);
  FidMsg fid = mine->primaryFid_;
  Close(mine);
  gid_t g = 4343;
  // Mode 0700 gives no access to the group or to others, so a user who is neither the owner nor in
  // the owner's group is refused.
  client_->SetThreadLocalUserInfo(4343, &g, 1);
  struct Case {
    const char *what;
    std::function<Inode *()> open;
  } cases[] = {
      {"Open", [&] { return client_->Open("/d/private", &ret, true, nullptr, READ_ACCESS_CHECK); }},
      {"OpenFid", [&] { return client_->OpenFid(dir_, "private", nullptr, 0, &ret); }},
      {"OpenFidWithParams", [&] { return client_->OpenFidWithParams(fid, nullptr, 0, 0, 0, &ret); }},
  };
  for (const Case &c : cases) {
    // Reset so that EACCES left by one case cannot satisfy the next.
    ret = 0;
    Inode *i = c.open();
    EXPECT_EQ(i, nullptr) << c.what;
    EXPECT_EQ(ret, EACCES) << c.what;
    Close(i);
  }
  // The identity belongs to the thread, and later tests run on the same one, so the default must
  // be put back.
  client_->SetThreadLocalDefaultUserInfo();
}

TEST_F(OpenTest, OpenFidOpensOnlyRegularFilesAndLeavesThePathCacheAlone) {
  ns_.Put(dir_, "ln", FTSymlink, "/d/f");
  int ret = 0;
  // Open would follow this link to /d/f; OpenFid judges the link itself and refuses it.
  EXPECT_EQ(client_->OpenFid(dir_, "ln", nullptr, 0, &ret), nullptr);
  EXPECT_EQ(ret, EINVAL);
  Inode *i = client_->OpenFid(dir_, "f", nullptr, 0, &ret);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->primaryFid_.cinum(), file_.cinum());
  EXPECT_EQ(client_->fidCache().Size(), 0);
  Close(i);
}

TEST_F(OpenTest, OpenFidWithParamsWithoutACheckSendsNothing) {
  int ret = 0;
  FidMsg f = testing::Fid(1, 5000, 1);
  // The chunk size, 1 << 28 or 256 MiB, and the file size go straight into the inode. The fid is
  // not in the namespace, so the values cannot have come from the server.
  Inode *i = client_->OpenFidWithParams(f, nullptr, 0, 1 << 28, 12345, &ret, NO_ACCESS_CHECK);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->fattr_.chunkSize, uint64_t(1) << 28);
  EXPECT_EQ(i->fattr_.fileSize, 12345u);
  EXPECT_EQ(fs_.Calls(GetattrProc) + fs_.Calls(PathWalkPlusProc), 0);
  Close(i);
}

TEST_F(OpenTest, APathTooLongForTheWalkGives22) {
  // The slash and 4095 letters make 4096 characters.
  std::string p = "/" + std::string(4095, 'x');
  int ret = 0;
  EXPECT_EQ(client_->Open(p.c_str(), &ret, true, nullptr, READ_ACCESS_CHECK), nullptr);
  EXPECT_EQ(ret, EINVAL);
}

}  // namespace
}  // namespace fs
}  // namespace quor
