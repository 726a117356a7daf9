// The C API against the test cluster: the C checks of capi_checks.c, driven
// from here; the cluster and the fixture files are C++.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/capi/capi_checks.h"
#include "tests/client/clienttest.h"
#include "testcluster/homefiles.h"
#include "testcluster/testcluster.h"

namespace quor {
namespace {

using testcluster::ClusterOptions;
using testcluster::Node;
using testcluster::NewNode;
using testcluster::NodeType;
using testcluster::TestCluster;
using fs::testing::Watchdog;

std::string TempDir() {
  char tmpl[] = "/tmp/capi_test_XXXXXX";
  char *d = mkdtemp(tmpl);
  return d ? d : "";
}

Node Root(TestCluster &c) {
  testcluster::VolumeEntry v;
  EXPECT_TRUE(c.model().GetVolume("quor.cluster.root", &v));
  Node n;
  EXPECT_TRUE(c.model().names().Get(v.rootCid, 16, 2, &n));
  return n;
}

Node Make(TestCluster &c, const Node &parent, const std::string &name, NodeType type, const std::string &target = "") {
  NewNode n;
  n.type = type;
  n.mode = 0777;
  n.target = target;
  Node out;
  EXPECT_EQ(c.model().names().Create(parent, name, n, &out), 0) << name;
  return out;
}

class CApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions o;
    o.fileservers = 2;
    o.home = TempDir();
    ASSERT_FALSE(o.home.empty());
    tc_.reset(new TestCluster(o));
    ASSERT_EQ(tc_->Start(), 0);
    setenv("QUOR_HOME", tc_->Home().c_str(), 1);
    fs_ = hdfsConnect("default", 0);
    ASSERT_NE(fs_, nullptr) << errno;
    base_ = "/capi";
    ASSERT_EQ(hdfsCreateDirectory(fs_, base_.c_str()), 0) << errno;
  }
  void TearDown() override {
    tc_.reset();
  }

  Watchdog watchdog_{120};
  std::unique_ptr<TestCluster> tc_;
  hdfsFS fs_ = nullptr;
  std::string base_;
};

#define EXPECT_PASSES(check)                  \
  do {                                        \
    const char *why_ = (check);               \
    EXPECT_EQ(why_, nullptr) << why_;         \
  } while (0)

TEST_F(CApiTest, EveryFunctionChecksItsArguments) {
  Node root = Root(*tc_);
  Node capi;
  ASSERT_EQ(tc_->model().names().Lookup(root, "capi", &capi), 0);
  Make(*tc_, capi, "f", NodeType::Regular);
  EXPECT_PASSES(capi_check_arguments(fs_, "/capi/f", "/capi"));
}

TEST_F(CApiTest, TypicalProgramNamespace) { EXPECT_PASSES(capi_check_namespace(fs_, base_.c_str())); }

TEST_F(CApiTest, RelativePathsFollowTheWorkingDirectory) { EXPECT_PASSES(capi_check_relative(fs_, base_.c_str())); }

TEST_F(CApiTest, ListingsEmptyAndFailed) { EXPECT_PASSES(capi_check_listings(fs_, base_.c_str())); }

// The file size of a stream as an int never wraps to a negative count.
TEST_F(CApiTest, AvailableOfAHugeFileIsNotNegative) {
  Node root = Root(*tc_);
  Node capi;
  ASSERT_EQ(tc_->model().names().Lookup(root, "capi", &capi), 0);
  Node big = Make(*tc_, capi, "big", NodeType::Regular);
  testcluster::AttrChange ch;
  ch.setSize = true;
  ch.size = 5ull << 30;
  Node after;
  ASSERT_EQ(tc_->model().names().SetAttr(big, ch, &after), 0);
  hdfsFile f = hdfsOpenFile(fs_, "/capi/big", O_RDONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr) << errno;
  EXPECT_EQ(hdfsAvailable(fs_, f), INT_MAX);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
}

// Connects read the configuration anew but share the client of a cluster
// they reach the same way, and old handles keep working.
TEST_F(CApiTest, ConnectsShareTheirCluster) {
  hdfsFS again = hdfsConnect("default", 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, fs_);
  EXPECT_EQ(hdfsDisconnect(fs_), 0);
  EXPECT_EQ(hdfsExists(fs_, "/capi"), 0);
  struct hdfsBuilder *b = hdfsNewBuilder();
  ASSERT_NE(b, nullptr);
  hdfsBuilderSetNameNode(b, "testcluster");
  hdfsBuilderSetUserName(b, "root");
  EXPECT_EQ(hdfsBuilderConfSetStr(b, "k", "v"), 0);
  hdfsFS named = hdfsBuilderConnect(b);
  hdfsFreeBuilder(b);
  EXPECT_EQ(named, fs_);
  // A user name changes nothing: same client, same identity.
  EXPECT_EQ(hdfsConnectAsUser("default", 0, "root"), fs_);
}

// Streams across 128 KiB piece edges, once the client moves file data.
TEST_F(CApiTest, StreamsAcrossPieceEdges) {
  hdfsFile probe = hdfsOpenFile(fs_, "/capi/probe", O_WRONLY, 0, 0, 0);
  ASSERT_NE(probe, nullptr) << errno;
  tSize w = hdfsWrite(fs_, probe, "x", 1);
  int werr = errno;
  hdfsCloseFile(fs_, probe);
  if (w < 0 && werr == ENOSYS) GTEST_SKIP() << "the client's data path is not in this build";
  struct Case {
    int size, piece;
  } cases[] = {{300000, 300000}, {262144 + 17, 8191}, {131072, 131072}, {1 << 20, 65536 + 1}};
  for (const Case &c : cases) {
    std::string p = "/capi/s" + std::to_string(c.size) + "_" + std::to_string(c.piece);
    EXPECT_PASSES(capi_check_stream(fs_, p.c_str(), c.size, c.piece));
  }
}

// Two clusters of one cluster file: a link into the other is followed; a
// link to a cluster the file does not name, to a host, or back and forth
// for ever is not.
TEST(CApiClusters, PathsIntoAnotherCluster) {
  Watchdog watchdog(120);
  ClusterOptions o1, o2;
  o1.home = TempDir();
  o2.home = TempDir();
  TestCluster c1(o1), c2(o2);
  ASSERT_EQ(c1.Start(), 0);
  ASSERT_EQ(c2.Start(), 0);
  std::string home = TempDir();
  ASSERT_EQ(testcluster::MakeDirs(home + "/conf", 0700), 0);
  ASSERT_EQ(testcluster::MakeDirs(home + "/hadoop/hadoop-0.20.2/conf", 0700), 0);
  std::string conf = "c1 " + c1.CldbHostPorts()[0] + "\n" + "c2 " + c2.CldbHostPorts()[0] + "\n";
  ASSERT_EQ(testcluster::ReplaceFile(testcluster::HomeLayout::ClusterConf(home), conf, 0644), 0);
  ASSERT_EQ(testcluster::ReplaceFile(testcluster::HomeLayout::CoreSite(home), testcluster::CoreSiteXml(), 0644), 0);
  setenv("QUOR_HOME", home.c_str(), 1);

  Node r1 = Root(c1), r2 = Root(c2);
  Node shared = Make(c2, r2, "shared", NodeType::Directory);
  Make(c2, shared, "inside", NodeType::Directory);
  Make(c1, r1, "far", NodeType::Symlink, "/quor/c2/shared");
  Make(c1, r1, "unknown", NodeType::Symlink, "/quor/nosuch/x");
  Make(c1, r1, "host", NodeType::Symlink, "quorfs://10.255.255.1:7222/x");
  Make(c1, r1, "loop", NodeType::Symlink, "/quor/c2/back");
  Make(c2, r2, "back", NodeType::Symlink, "/quor/c1/loop");

  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr);
  hdfsFileInfo *info = hdfsGetPathInfo(fs, "/far/inside");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mKind, kObjectKindDirectory);
  hdfsFreeFileInfo(info, 1);
  int n = -1;
  info = hdfsListDirectory(fs, "/far", &n);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(info[0].mName, "/far/inside");
  hdfsFreeFileInfo(info, n);
  EXPECT_EQ(hdfsCreateDirectory(fs, "/far/made"), 0) << errno;
  Node made;
  EXPECT_EQ(c2.model().names().Lookup(shared, "made", &made), 0);

  struct Case {
    const char *path;
    int err;
  } cases[] = {{"/unknown/a", 136}, {"/host/a", 136}, {"/loop/a", ELOOP}};
  for (const Case &c : cases) {
    errno = 0;
    n = -1;
    EXPECT_EQ(hdfsListDirectory(fs, c.path, &n), nullptr) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    EXPECT_EQ(hdfsCreateDirectory(fs, c.path), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
}

}  // namespace
}  // namespace quor
