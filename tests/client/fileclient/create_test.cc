// Creating files and directories against a namespace the test serves:
// create with its lost-reply check and container size, dangling files,
// mkdir over what is already there, and mkdir of a whole path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client/clienttest.h"
#include "tests/client/fileclient/fakens.h"

namespace quor {
namespace fs {
namespace {

using testing::FakeFileServer;
using testing::FakeNamespace;
using testing::Same;

class CreateTest : public testing::FakeNamespaceTest {
 protected:
  CreateTest() : FakeNamespaceTest("createc") {}
};

TEST_F(CreateTest, AnExistingFileOfAnotherCreateGives17WithItsInode) {
  QuorClntFileAttr want;
  want.mode = 0644;
  int err = -1;
  QuorClntFileAttr got;
  Inode *i = client_->Create(root_, "new", &want, "/new", &err, &got, nullptr);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(err, 0);
  FidMsg cached;
  EXPECT_TRUE(client_->fidCache().GetFidFromCache("/new", &cached));
  client_->inodeTab().Release(i);
  // Someone else's file of the same name: 17 with its inode.
  ns_.Put(root_, "theirs", FTRegular);
  i = client_->Create(root_, "theirs", &want, nullptr, &err, &got, nullptr);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(err, EEXIST);
  client_->inodeTab().Release(i);
}

TEST_F(CreateTest, ArgumentsAndSizes) {
  QuorClntFileAttr a;
  int err = -1;
  uint64_t size = 0;
  QuorClntFileAttr got;
  Inode *i = client_->Create(root_, "sized", &a, nullptr, &err, &got, &size);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(size, 24576u);  // 3 blocks of 8 KiB
  client_->inodeTab().Release(i);
  a.keytype = 1;
  EXPECT_EQ(client_->Create(root_, "kv", &a, nullptr, &err, &got, nullptr), nullptr);
  EXPECT_EQ(err, EINVAL);
  CredentialsMsg noGroups;
  noGroups.set_uid(1);
  FidMsg out;
  EXPECT_EQ(client_->CreateDanglingWithTimeout(1, nullptr, FTRegular, FSTInval, noGroups, &out), EINVAL);
  EXPECT_EQ(client_->CreateDanglingWithTimeout(1, nullptr, FTDirectory, FSTInval, noGroups, &out), EINVAL);
  EXPECT_EQ(fs_.Calls(CreateDanglingWithTimeoutProc), 0);
}

TEST_F(CreateTest, MkdirOverWhatIsAlreadyThere) {
  client_->cidCache().AddVolumeEntry("v2", 2);
  FidMsg d = ns_.Dir(root_, "d");
  FidMsg inner = ns_.Dir(root_, "inner");
  FidMsg innerD = ns_.Dir(root_, "b");  // a relative target resolves from root_ (the link's own directory)
  ns_.Put(root_, "ldir", FTSymlink, "b");
  ns_.Put(root_, "lfile", FTSymlink, "f");
  ns_.Put(root_, "f", FTRegular);
  ns_.Put(root_, "v", FTVolLink, "v2");
  (void)inner;
  struct Case {
    const char *name;
    int rc;
    FidMsg fid;  // expected when has_cid
  } cases[] = {
      {"d", EEXIST, d},
      {"ldir", 0, innerD},
      {"lfile", EEXIST, FidMsg()},
      {"v", 0, FakeNamespace::Root(2)},
      {"f", EEXIST, FidMsg()},
  };
  for (const Case &c : cases) {
    FidMsg got;
    EXPECT_EQ(client_->Mkdir(root_, c.name, 0, 0755, &got, false, 0, nullptr, nullptr), c.rc) << c.name;
    if (c.fid.has_cid()) {
      EXPECT_TRUE(Same(got, c.fid)) << c.name;
    } else {
      EXPECT_FALSE(got.has_cid()) << c.name;
    }
  }
}

TEST_F(CreateTest, MkdirOverALinkResolvesFromTheParentNotBelowTheLink) {
  // /p/l -> x, where /p/x is a directory; below the link there is nothing.
  FidMsg p = ns_.Dir(root_, "p");
  FidMsg x = ns_.Dir(p, "x");
  ns_.Put(p, "l", FTSymlink, "x");
  FidMsg got;
  ASSERT_EQ(client_->Mkdir(p, "l", 0, 0755, &got, false, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(Same(got, x));
}

TEST_F(CreateTest, MkdirsMakesEachMissingDirectoryOnceInOrder) {
  ns_.Dir(root_, "a");
  FidMsg fid;
  EXPECT_EQ(client_->TraverseAndCreateDirs("/a/b/c", "x", nullptr, 0, 0755, &fid, false, 0, false, nullptr), ENOENT);
  EXPECT_TRUE(ns_.mkdirs.empty());
  ASSERT_EQ(client_->TraverseAndCreateDirs("/a/b/c", "x", nullptr, 0, 0755, &fid, false, 0, true, nullptr), 0);
  EXPECT_EQ(ns_.mkdirs, (std::vector<std::string>{"b", "c", "x"}));
  FidMsg cached;
  ASSERT_TRUE(client_->fidCache().GetFidFromCache("/a/b/c/x", &cached));
  EXPECT_TRUE(Same(cached, fid));
  ASSERT_TRUE(client_->fidCache().GetFidFromCache("/a/b/c", &cached));
  // Again: the parent is cached and the child exists.
  ns_.mkdirs.clear();
  FidMsg again;
  ASSERT_EQ(client_->TraverseAndCreateDirs("/a/b/c", "x", nullptr, 0, 0755, &again, false, 0, true, nullptr), 0);
  EXPECT_TRUE(Same(again, fid));
  EXPECT_EQ(ns_.mkdirs, (std::vector<std::string>{"x"}));
}

// A file where the directory asked for would be is EEXIST (as mkdir says),
// with the parent found by a walk or in the path cache; a file on the way
// to it is ENOTDIR.
TEST_F(CreateTest, MkdirsOverAFileIsEEXISTAndThroughAFileENOTDIR) {
  FidMsg a = ns_.Dir(root_, "a");
  ns_.Put(a, "file", FTRegular);
  struct Case {
    const char *parent;
    const char *child;
    bool parentCached;
    int err;  // ENOTDIR also allows ENOENT (the walk may stop at the file)
  } cases[] = {
      {"/a", "file", false, EEXIST},     // the child is a file
      {"/a", "file", true, EEXIST},
      {"/a/file", "x", false, ENOTDIR},  // the parent is a file
      {"/a/file/y", "x", false, ENOTDIR},  // a file on the way
  };
  for (const Case &c : cases) {
    FidMsg fid;
    client_->fidCache().PurgeFidCacheEntries(1, std::vector<const char *>{""}.data());
    if (c.parentCached) client_->fidCache().CreateFidCacheEntry(c.parent, a);
    int rc = client_->TraverseAndCreateDirs(c.parent, c.child, nullptr, 0, 0755, &fid, false, 0, true, nullptr);
    if (c.err == ENOTDIR && rc == ENOENT) rc = ENOTDIR;
    EXPECT_EQ(rc, c.err) << c.parent << " " << c.child;
    FidMsg cached;
    EXPECT_FALSE(client_->fidCache().GetFidFromCache((std::string(c.parent) + "/" + c.child).c_str(), &cached));
  }
  std::string longParent(4096, 'p');
  FidMsg fid;
  EXPECT_EQ(client_->TraverseAndCreateDirs(longParent.c_str(), nullptr, nullptr, 0, 0755, &fid, false, 0, true, nullptr),
            EINVAL);
}

}  // namespace
}  // namespace fs
}  // namespace quor
