// The path walk against a namespace the test serves: components sent,
// symbolic links inside and out of the cluster, relative links, the link
// limits, volume links, container edges, the path cache and Readlink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/clienterror.h"
#include "tests/client/clienttest.h"
#include "tests/client/fileclient/fakens.h"

namespace quor {
namespace fs {
namespace {

using testing::FakeFileServer;
using testing::FakeNamespace;
using testing::Same;

// Looks up paths through a client whose walk requests are answered from a namespace each test
// builds, then checks the fid returned, the requests sent and what the path cache holds
// afterwards. One lookup may take several walks: where the server stops at a link or a container
// edge, the client sends another request with the remaining names and a new parent. The namespace
// records these requests in order and fs_ counts them, while Components turns one into a list of
// names to compare. A cached path sends nothing, so tests that need a fresh walk of a known path
// purge the cache first.
std::vector<std::string> Components(const PathWalkPlusRequest &r) {
  return std::vector<std::string>(r.pathcomponents().begin(), r.pathcomponents().end());
}

class PathWalkTest : public testing::FakeNamespaceTest {
 protected:
  PathWalkTest() : FakeNamespaceTest("walkc") {}
  void SetUp() override {
    FakeNamespaceTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the next lines could use a client that was never made.
    if (HasFatalFailure()) return;
    // Container 3 lives on the same (never contacted) server as 2.
    client_->cidCache().AddEntryForCid(3, 0x7f000001, 5660, "localhost", false);
  }
  // By default a final link is followed and the walk starts at the root. A trail path that comes
  // back must be freed by the caller.
  int Lookup(const std::string &path, FidMsg *fid, bool resolveLast = true, QuorClntFileAttr *fattr = nullptr,
             char **trail = nullptr, const FidMsg *startFid = nullptr) {
    return client_->LookupFid(path.c_str(), nullptr, trail, fid, resolveLast, startFid, fattr, nullptr);
  }
};

TEST_F(PathWalkTest, SplitsThePathIntoComponents) {
  FidMsg d = ns_.Dir(root_, "a");
  ns_.Put(d, "b", FTRegular);
  struct Case {
    const char *path;
    std::vector<std::string> sent;
  } cases[] = {
      {"/", {"."}},
      {"", {"."}},
      {"/a//b/", {"a", "b"}},
      {"a/b", {"a", "b"}},
      {"//a/./b", {"a", ".", "b"}},
  };
  for (const Case &c : cases) {
    ns_.walks.clear();
    // Several cases name the same object, such as "/a//b/" and "a/b". Without the purge a path
    // cached by one case could answer a later one, and no walk would be recorded.
    client_->fidCache().PurgeFidCacheEntries(1, std::vector<const char *>{""}.data());
    FidMsg f;
    ASSERT_EQ(Lookup(c.path, &f), 0) << c.path;
    ASSERT_EQ(ns_.walks.size(), 1u) << c.path;
    // Empty names between slashes are dropped but "." is sent as it stands, so "//a/./b" gives a,
    // ., b. A path without names sends a single ".", which keeps the request from being empty.
    EXPECT_EQ(Components(ns_.walks[0]), c.sent) << c.path;
    EXPECT_TRUE(Same(ns_.walks[0].parent(), root_));
  }
}

TEST_F(PathWalkTest, CachesTheWalkedPathWithoutItsTrailingSlash) {
  FidMsg d = ns_.Dir(root_, "dir");
  FidMsg f;
  ASSERT_EQ(Lookup("/dir/", &f), 0);
  EXPECT_TRUE(Same(f, d));
  FidMsg cached;
  EXPECT_TRUE(client_->fidCache().GetFidFromCache("/dir", &cached));
  // A second lookup costs no request.
  ASSERT_EQ(Lookup("/dir", &f), 0);
  // One walk for both lookups: "/dir/" was stored as "/dir", the key that the second lookup uses.
  EXPECT_EQ(fs_.Calls(PathWalkPlusProc), 1);
}

TEST_F(PathWalkTest, AWalkBelowAStartFidNeitherReadsNorFeedsThePathCache) {
  FidMsg d = ns_.Dir(root_, "d");
  FidMsg x = ns_.Put(d, "x", FTRegular);
  client_->fidCache().CreateFidCacheEntry("x", root_);  // would be wrong if used
  FidMsg f;
  ASSERT_EQ(Lookup("x", &f, true, nullptr, nullptr, &d), 0);
  EXPECT_TRUE(Same(f, x));
  // Just the planted entry is there; the walk below d added none, since "x" relative to d would
  // mean something else from the root.
  EXPECT_EQ(client_->fidCache().Size(), 1);
}

TEST_F(PathWalkTest, ALastSymlinkIsReturnedItselfUnlessResolved) {
  FidMsg target = ns_.Put(root_, "t", FTRegular);
  FidMsg link = ns_.Put(root_, "l", FTSymlink, "/t");
  FidMsg f;
  QuorClntFileAttr a;
  ASSERT_EQ(Lookup("/l", &f, false, &a), 0);
  EXPECT_TRUE(Same(f, link));
  EXPECT_EQ(a.fileType, FTSymlink);
  FidMsg cached;
  // Had the link's own fid been cached under "/l", the resolving lookup that follows could have
  // returned the link instead of its target.
  EXPECT_FALSE(client_->fidCache().GetFidFromCache("/l", &cached));
  ASSERT_EQ(Lookup("/l", &f, true), 0);
  EXPECT_TRUE(Same(f, target));
}

TEST_F(PathWalkTest, LinkTargetsInsideAndOutsideTheCluster) {
  FidMsg x = ns_.Dir(root_, "x");
  FidMsg y = ns_.Put(x, "y", FTRegular);
  FidMsg d = ns_.Dir(root_, "d");
  // The client's own cluster is walkc, so this target is followed inside it: /d/own/y goes on as
  // /x/y from the root.
  ns_.Put(d, "own", FTSymlink, "/quor/walkc/x");
  ns_.Put(d, "ownroot", FTSymlink, "/quor/walkc");
  ns_.Put(d, "other", FTSymlink, "/quor/elsewhere/x");
  ns_.Put(d, "prefix", FTSymlink, "/quor/walkcX/x");  // another cluster whose name starts like ours
  // A target in URI form counts as outside the cluster, and the names left over are appended to it
  // unchanged.
  ns_.Put(d, "uri", FTSymlink, "quorfs://host:7222/x");
  struct Case {
    const char *path;
    int rc;
    FidMsg want;
    const char *trail;
  } cases[] = {
      {"/d/own/y", 0, y, nullptr},
      {"/d/ownroot/x/y", 0, y, nullptr},
      {"/d/other/y/z", kErrCrossClusterSymlink, FidMsg(), "/quor/elsewhere/x/y/z"},
      {"/d/prefix/y", kErrCrossClusterSymlink, FidMsg(), "/quor/walkcX/x/y"},
      {"/d/uri/y", kErrCrossClusterSymlink, FidMsg(), "quorfs://host:7222/x/y"},
  };
  for (const Case &c : cases) {
    FidMsg f;
    char *trail = nullptr;
    EXPECT_EQ(Lookup(c.path, &f, true, nullptr, &trail), c.rc) << c.path;
    if (c.rc == 0) {
      EXPECT_TRUE(Same(f, c.want)) << c.path;
    }
    if (c.trail) {
      ASSERT_NE(trail, nullptr) << c.path;
      EXPECT_STREQ(trail, c.trail);
    } else {
      // A lookup that succeeds leaves the trail pointer null, and free accepts null, so both kinds
      // of case share the cleanup.
      EXPECT_EQ(trail, nullptr);
    }
    free(trail);
    // Without a place for the trail path only the code comes back.
    if (c.rc == kErrCrossClusterSymlink) {
      EXPECT_EQ(Lookup(c.path, &f, true, nullptr, nullptr), c.rc);
    }
  }
}

TEST_F(PathWalkTest, ARelativeLinkResolvesFromItsOwnDirectory) {
  // /d/l -> b, with /d/b/c and a decoy /b/c at the root.
  FidMsg d = ns_.Dir(root_, "d");
  FidMsg db = ns_.Dir(d, "b");
  FidMsg want = ns_.Put(db, "c", FTRegular);
  // A link target wrongly resolved from the root would find this directory and return the decoy's
  // fid without any error.
  FidMsg rb = ns_.Dir(root_, "b");
  ns_.Put(rb, "c", FTRegular);
  ns_.Put(d, "l", FTSymlink, "b");
  FidMsg f;
  ASSERT_EQ(Lookup("/d/l/c", &f), 0);
  EXPECT_TRUE(Same(f, want));
  // The first walk stops at l. The second starts at d, the directory that holds the link, with the
  // target b placed before the remaining name c.
  ASSERT_EQ(ns_.walks.size(), 2u);
  EXPECT_TRUE(Same(ns_.walks[1].parent(), d));
  EXPECT_EQ(Components(ns_.walks[1]), (std::vector<std::string>{"b", "c"}));
  // Cached under the rewritten path, which names the same object.
  FidMsg cached;
  EXPECT_TRUE(client_->fidCache().GetFidFromCache("/d/b/c", &cached));
  EXPECT_TRUE(Same(cached, want));
}

TEST_F(PathWalkTest, ThirtyOneLinksResolveAndTheThirtySecondGives40) {
  // l0 -> l1 -> ... -> l{n-1} -> /file
  FidMsg file = ns_.Put(root_, "file", FTRegular);
  // Makes n links in a row. With n = 31, a0 to a29 each point to the next one and a30 points to
  // /file, so reaching the file follows 31 links.
  auto chain = [&](const std::string &prefix, int n) {
    for (int k = 0; k < n; ++k) {
      std::string target = k + 1 < n ? "/" + prefix + std::to_string(k + 1) : "/file";
      ns_.Put(root_, prefix + std::to_string(k), FTSymlink, target);
    }
  };
  chain("a", 31);
  chain("b", 32);
  FidMsg f;
  ASSERT_EQ(Lookup("/a0", &f), 0);
  EXPECT_TRUE(Same(f, file));
  EXPECT_EQ(Lookup("/b0", &f), ELOOP);
}

TEST_F(PathWalkTest, TheThirtySecondLinkCountsAlsoWhenItIsLastAndNotResolved) {
  // /c0/X: c0 -> /c1 -> ... -> /D (n links), and D/X is itself a link.
  auto build = [&](const std::string &p, int n) {
    FidMsg d = ns_.Dir(root_, p + "D");
    // The target does not exist, which does not matter because the lookups below ask for X itself
    // and do not follow it.
    FidMsg x = ns_.Put(d, "X", FTSymlink, "/nowhere");
    for (int k = 0; k < n; ++k)
      ns_.Put(root_, p + std::to_string(k), FTSymlink, k + 1 < n ? "/" + p + std::to_string(k + 1) : "/" + p + "D");
    return x;
  };
  FidMsg x30 = build("c", 30);  // X is the 31st link
  build("e", 31);               // X is the 32nd
  FidMsg f;
  // 30 links lead to the directory and X is the 31st, still within the limit.
  ASSERT_EQ(Lookup("/c0/X", &f, false), 0);
  EXPECT_TRUE(Same(f, x30));
  // 31 links are followed and X makes 32. It counts even though it would be returned and not
  // followed.
  EXPECT_EQ(Lookup("/e0/X", &f, false), ELOOP);
}

TEST_F(PathWalkTest, CrossesVolumeLinksAndContainerEdges) {
  // /v is a volume link to volume "vol2" (root container 2); /v/e/f lies in
  // container 3 reached over a container edge.
  client_->cidCache().AddVolumeEntry("vol2", 2);
  ns_.Put(root_, "v", FTVolLink, "vol2");
  FidMsg vroot = FakeNamespace::Root(2);
  ns_.Add(vroot);
  // The directory is placed in container 3 while its parent is in container 2, so a walk in
  // container 2 has to stop at it.
  FidMsg e = ns_.Dir(vroot, "e", 3);
  FidMsg f3 = ns_.Put(e, "f", FTRegular);
  FidMsg f;
  ASSERT_EQ(Lookup("/v/e/f", &f), 0);
  EXPECT_TRUE(Same(f, f3));
  // The walks are the one that meets v, then e and f from the volume's root, then f again from e
  // in container 3.
  ASSERT_EQ(ns_.walks.size(), 3u);
  EXPECT_TRUE(Same(ns_.walks[1].parent(), vroot));
  EXPECT_EQ(Components(ns_.walks[1]), (std::vector<std::string>{"e", "f"}));
  EXPECT_TRUE(Same(ns_.walks[2].parent(), e));
  EXPECT_EQ(Components(ns_.walks[2]), (std::vector<std::string>{"f"}));

  // Ending at the link: the volume root's attributes with the link's details.
  QuorClntFileAttr a;
  ns_.walks.clear();
  client_->fidCache().PurgeFidCacheEntries(1, std::vector<const char *>{""}.data());
  ASSERT_EQ(Lookup("/v", &f, true, &a), 0);
  EXPECT_TRUE(Same(f, vroot));
  ASSERT_NE(a.volAttr, nullptr);
  EXPECT_EQ(a.volAttr->volName, "vol2");
  EXPECT_EQ(a.volAttr->volLinkAttrType, VolLinkAttrTypeWritable);
  ASSERT_EQ(ns_.walks.size(), 2u);
  // No name is left after the link, so the second walk asks for "." to fetch the attributes of the
  // volume's root.
  EXPECT_EQ(Components(ns_.walks[1]), (std::vector<std::string>{"."}));
}

TEST_F(PathWalkTest, BadRepliesAndPathsGiveTheirErrors) {
  FidMsg f;
  std::string longPath(4096, 'a');
  EXPECT_EQ(Lookup(longPath, &f), EINVAL);
  // The 4096 characters are refused before any request is sent.
  EXPECT_EQ(fs_.Calls(PathWalkPlusProc), 0);
  EXPECT_EQ(Lookup("/missing", &f), ENOENT);
  // A container without any known server.
  FidMsg elsewhere = FakeNamespace::Root(999);
  EXPECT_EQ(Lookup("x", &f, true, nullptr, nullptr, &elsewhere), kErrNoServer);
}

TEST_F(PathWalkTest, UnknownWalkStatusesAndEmptyRepliesGive22) {
  for (int status : {0, 5}) {  // 0: a reply without results
    FakeFileServer bad([&](int, const google::protobuf::MessageLite &, google::protobuf::MessageLite *r, uint16_t) {
      auto *resp = testing::As<PathWalkPlusResponse>(r);
      resp->set_status(0);
      // With 5 a result is present, so the refusal must come from the walk status. With 0 the
      // reply reports success but holds no result to return.
      if (status != 0) {
        resp->set_pstatus(PathWalkStatus(status));
        resp->add_presult()->mutable_node()->set_cid(1);
      }
      return 0;
    });
    FidMsg f;
    // Each round looks up its own path, /x0 and then /x5, so the rounds share no cache entry.
    EXPECT_EQ(Lookup("/x" + std::to_string(status), &f), EINVAL) << status;
  }
}

TEST_F(PathWalkTest, AnotherIdentityDoesNotUseTheDefaultIdentitysPathCache) {
  FidMsg d = ns_.Dir(root_, "p");
  FidMsg f;
  ASSERT_EQ(Lookup("/p", &f), 0);
  ASSERT_EQ(fs_.Calls(PathWalkPlusProc), 1);
  gid_t g = 4242;
  client_->SetThreadLocalUserInfo(4242, &g, 1);
  ASSERT_EQ(Lookup("/p", &f), 0);
  EXPECT_EQ(fs_.Calls(PathWalkPlusProc), 2);  // walked for its own access check
  client_->SetThreadLocalDefaultUserInfo();
  ASSERT_EQ(Lookup("/p", &f), 0);
  // The count stays at 2: the default identity's cache entry survived the other identity's walk
  // and serves this lookup.
  EXPECT_EQ(fs_.Calls(PathWalkPlusProc), 2);
  EXPECT_TRUE(Same(f, d));
}

TEST_F(PathWalkTest, ReadlinkCopiesAtMostTheBuffer) {
  FidMsg l = ns_.Put(root_, "l", FTSymlink, "/abcdef");
  char buf[5] = "zzzz";
  ASSERT_EQ(client_->Readlink(l, buf, sizeof buf), 0);
  // Five bytes hold four characters of "/abcdef" and the terminating null.
  EXPECT_STREQ(buf, "/abc");
  char keep[8] = "keep";
  // The root is a directory and not a link, and the error leaves the caller's buffer as it was.
  EXPECT_EQ(client_->Readlink(root_, keep, sizeof keep), EINVAL);
  EXPECT_STREQ(keep, "keep");
}

}  // namespace
}  // namespace fs
}  // namespace quor
