// The C API against the test cluster: the C checks of capi_checks.c, driven
// from here; the cluster and the fixture files are C++.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include <gtest/gtest.h>

#include "fs/rpc/rpcbinding.h"
#include "fs/common/fileids.h"
#include "tests/capi/capi_checks.h"
#include "tests/client/clienttest.h"
#include "tests/client/tracecapture.h"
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

// Per-test directories, removed when the test program ends.
std::vector<std::string> *gTempDirs = new std::vector<std::string>();
struct RemoveTempDirs {
  ~RemoveTempDirs() {
    std::error_code ec;
    for (const std::string &d : *gTempDirs) std::filesystem::remove_all(d, ec);
  }
} gRemoveTempDirs;

std::string TempDir() {
  char tmpl[] = "/tmp/capi_test_XXXXXX";
  char *d = mkdtemp(tmpl);
  if (d) gTempDirs->push_back(d);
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

// A failed path lookup says why in errno: a missing path, and a lookup the
// file servers refuse (errno was 0 before).
TEST_F(CApiTest, PathInfoFailuresSetErrno) {
  Node root = Root(*tc_);
  Node capi;
  ASSERT_EQ(tc_->model().names().Lookup(root, "capi", &capi), 0);
  Make(*tc_, capi, "refused", NodeType::Regular);
  errno = 0;
  EXPECT_EQ(hdfsGetPathInfo(fs_, "/capi/missing"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  for (int i = 0; i < 2; ++i) tc_->faults().Reject({testcluster::ServerRef::FileServer, i}, 28, -1, -1);
  errno = 0;
  EXPECT_EQ(hdfsGetPathInfo(fs_, "/capi/refused"), nullptr);
  EXPECT_NE(errno, 0);
  tc_->faults().Clear();
  hdfsFileInfo *info = hdfsGetPathInfo(fs_, "/capi/refused");
  ASSERT_NE(info, nullptr) << errno;
  hdfsFreeFileInfo(info, 1);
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

// A write the servers refuse is reported by hdfsFlush and hdfsCloseFile,
// never a close that says 0 over lost data.
TEST_F(CApiTest, FailedWriteReachesFlushAndClose) {
  hdfsFile probe = hdfsOpenFile(fs_, "/capi/probe", O_WRONLY, 0, 0, 0);
  ASSERT_NE(probe, nullptr) << errno;
  tSize w = hdfsWrite(fs_, probe, "x", 1);
  int werr = errno;
  EXPECT_EQ(hdfsCloseFile(fs_, probe), w < 0 ? -1 : 0);
  if (w < 0 && werr == ENOSYS) GTEST_SKIP() << "the client's data path is not in this build";
  for (int i = 0; i < 2; ++i) {
    for (int proc : {5, 23, 123}) {
      tc_->faults().AnswerStatus({testcluster::ServerRef::FileServer, i}, 28, proc, ENOSPC, -1);
    }
  }
  hdfsFile f = hdfsOpenFile(fs_, "/capi/refused", O_WRONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr) << errno;
  std::string data(100000, 'd');
  hdfsWrite(fs_, f, data.data(), tSize(data.size()));
  errno = 0;
  EXPECT_EQ(hdfsFlush(fs_, f), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(hdfsCloseFile(fs_, f), -1);
  EXPECT_EQ(errno, ENOSPC);
}

// Connects (which replace the configuration and reset the working
// directory) and working-directory changes from several threads at once.
TEST_F(CApiTest, ConcurrentConnectsAndWorkingDirectories) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        if (hdfsConnect("default", 0) != fs_) ++bad;
        std::string wd = "/capi/t" + std::to_string(t);
        if (hdfsSetWorkingDirectory(fs_, wd.c_str()) != 0) ++bad;
        char buf[256];
        if (!hdfsGetWorkingDirectory(fs_, buf, sizeof(buf)) || buf[0] != '/') ++bad;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Every failure of every function sets errno, including the existence test
// of a path that leads nowhere (errno was 0).
TEST_F(CApiTest, EveryFailureSetsErrno) {
  Node root = Root(*tc_);
  Node capi;
  ASSERT_EQ(tc_->model().names().Lookup(root, "capi", &capi), 0);
  Make(*tc_, capi, "f", NodeType::Regular);
  EXPECT_PASSES(capi_check_failures_set_errno(fs_, "/capi/f", "/capi"));
}

// A connect that cannot read its configuration says why.
TEST_F(CApiTest, AFailedConnectSetsErrno) {
  std::string empty = TempDir();
  setenv("QUOR_HOME", empty.c_str(), 1);
  fs::testing::TraceCapture trace;
  errno = 0;
  EXPECT_EQ(hdfsConnect("default", 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(trace.Has(empty + "/conf/quor-clusters.conf")) << trace.Text();
  setenv("QUOR_HOME", tc_->Home().c_str(), 1);
}

// The entry points' traces name the file they are written by.
TEST_F(CApiTest, EntryPointTracesNameTheirOwnFile) {
  const std::string root = std::string(QUOR_SOURCE_DIR) + "/";
  const std::string printed = fs::FileIdName(fs::FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_CC);
  fs::testing::TraceCapture trace;
  EXPECT_EQ(hdfsDisconnect(nullptr), -1);
  EXPECT_TRUE(trace.Has(printed + ":")) << trace.Text();
  EXPECT_TRUE(std::filesystem::exists(root + printed)) << root + printed;
}

// Names of up to 255 bytes are made, listed and removed through the C API;
// longer ones are refused with ENAMETOOLONG; and an entry another client
// made with a longer name leaves the rest of its directory listable.
TEST_F(CApiTest, NamesUpToNameMaxAndLongerOnesMadeElsewhere) {
  const std::string n255(255, 'd'), n256(256, 'd');
  const std::string dir = "/capi/" + n255;
  ASSERT_EQ(hdfsCreateDirectory(fs_, dir.c_str()), 0) << errno;
  const std::string file = dir + "/" + std::string(255, 'f');
  hdfsFile w = hdfsOpenFile(fs_, file.c_str(), O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr) << errno;
  EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
  Node root = Root(*tc_), capi, d;
  ASSERT_EQ(tc_->model().names().Lookup(root, "capi", &capi), 0);
  ASSERT_EQ(tc_->model().names().Lookup(capi, n255, &d), 0);
  Make(*tc_, d, std::string(300, 'x'), NodeType::Regular);  // by another client
  int n = -1;
  hdfsFileInfo *info = hdfsListDirectory(fs_, dir.c_str(), &n);
  ASSERT_NE(info, nullptr) << errno;
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(info[0].mName), file);
  hdfsFreeFileInfo(info, n);
  info = hdfsListDirectory(fs_, "/capi", &n);
  ASSERT_NE(info, nullptr) << errno;
  bool found = false;
  for (int k = 0; k < n; ++k) found = found || std::string(info[k].mName) == dir;
  EXPECT_TRUE(found);
  hdfsFreeFileInfo(info, n);

  struct Refused {
    const char *what;
    std::function<bool()> run;  // true when it failed
  } refused[] = {
      {"mkdir", [&] { return hdfsCreateDirectory(fs_, ("/capi/" + n256).c_str()) == -1; }},
      {"mkdir below", [&] { return hdfsCreateDirectory(fs_, ("/capi/" + n256 + "/x").c_str()) == -1; }},
      {"create", [&] { return hdfsOpenFile(fs_, ("/capi/" + n256).c_str(), O_WRONLY, 0, 0, 0) == nullptr; }},
      {"rename", [&] { return hdfsRename(fs_, file.c_str(), ("/capi/" + n256).c_str()) == -1; }},
  };
  for (const Refused &r : refused) {
    errno = 0;
    EXPECT_TRUE(r.run()) << r.what;
    EXPECT_EQ(errno, ENAMETOOLONG) << r.what;
    Node none;
    EXPECT_EQ(tc_->model().names().Lookup(capi, n256, &none), ENOENT) << r.what;
  }
  // A recursive delete removes the long entry too, by its whole name.
  EXPECT_EQ(hdfsDelete(fs_, dir.c_str(), 1), 0) << errno;
  Node gone;
  EXPECT_EQ(tc_->model().names().Lookup(capi, n255, &gone), ENOENT);
}

// Both paths of a rename are parsed as every other call's: a "quorfs://"
// text is a URI whose host must name this cluster, never a relative path.
TEST_F(CApiTest, RenameParsesBothPathsLikeEveryOtherCall) {
  Node root = Root(*tc_), capi;
  ASSERT_EQ(tc_->model().names().Lookup(root, "capi", &capi), 0);
  Make(*tc_, capi, "ra", NodeType::Regular);
  ASSERT_EQ(hdfsSetWorkingDirectory(fs_, "/capi"), 0);
  struct Case {
    std::string from, to;
    int err;  // 0: renamed
  } cases[] = {
      {"quorfs://evil.example:1/capi/ra", "/capi/rb", EINVAL},
      {"/capi/ra", "quorfs://evil.example:1/capi/rb", EINVAL},
      {"http://x/capi/ra", "/capi/rb", EINVAL},
      {"quorfs:///capi/ra", "quorfs:///capi/rb", 0},
      {"quorfs://default/capi/rb", "quorfs:/capi/ra", 0},
      {"quorfs:ra", "rb", 0},
      {"/capi/rb", "ra", 0},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(hdfsRename(fs_, c.from.c_str(), c.to.c_str()), c.err == 0 ? 0 : -1) << c.from << " " << c.to;
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err) << c.from << " " << c.to;
    }
    Node ra, rb;
    bool atA = tc_->model().names().Lookup(capi, "ra", &ra) == 0;
    bool atB = tc_->model().names().Lookup(capi, "rb", &rb) == 0;
    EXPECT_NE(atA, atB) << c.from << " " << c.to;
  }
  Node ra, odd;
  EXPECT_EQ(tc_->model().names().Lookup(capi, "ra", &ra), 0);
  EXPECT_EQ(tc_->model().names().Lookup(capi, "quorfs:", &odd), ENOENT);
  EXPECT_EQ(tc_->model().names().Lookup(Root(*tc_), "quorfs:", &odd), ENOENT);
}

// O_RDWR opens nothing: no truncation of an existing file, no new file.
TEST_F(CApiTest, ReadWriteOpensAreRefusedAndTouchNothing) {
  hdfsFile f = hdfsOpenFile(fs_, "/capi/data", O_WRONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr) << errno;
  tSize w = hdfsWrite(fs_, f, "hello", 5);
  int werr = errno;
  hdfsCloseFile(fs_, f);
  if (w < 0 && werr == ENOSYS) GTEST_SKIP() << "the client's data path is not in this build";
  ASSERT_EQ(w, 5);
  EXPECT_PASSES(capi_check_rdwr_refused(fs_, "/capi/data", "/capi/absent"));
}

// A URI's host and port must name the connected cluster (the cluster file
// lists it as "testcluster 127.0.0.1:PORT"); a bare URI always does.
TEST_F(CApiTest, AUriNamesOnlyTheConnectedCluster) {
  Node root = Root(*tc_);
  Node capi;
  ASSERT_EQ(tc_->model().names().Lookup(root, "capi", &capi), 0);
  Make(*tc_, capi, "f", NodeType::Regular);
  std::string hp = tc_->CldbHostPorts()[0];
  std::string port = hp.substr(hp.find(':') + 1);
  int otherPort = atoi(port.c_str()) == 65535 ? 65534 : atoi(port.c_str()) + 1;
  struct Case {
    std::string uri;
    bool accepted;
  } cases[] = {
      {"quorfs:///capi/f", true},
      {"quorfs:/capi/f", true},
      {"QUORFS:///capi/f", true},
      {"quorfs://default/capi/f", true},
      {"quorfs://testcluster/capi/f", true},
      {"quorfs://" + hp + "/capi/f", true},
      {"quorfs://127.0.0.1/capi/f", true},
      {"quorfs://127.0.0.1:/capi/f", true},
      {"quorfs://evil.example:1/capi/f", false},
      {"quorfs://evil.example/capi/f", false},
      {"quorfs://127.0.0.1:99999999999/capi/f", false},
      {"quorfs://127.0.0.1:65536/capi/f", false},
      {"quorfs://127.0.0.1:" + std::to_string(otherPort) + "/capi/f", false},
      {"quorfs://127.0.0.2:" + port + "/capi/f", false},
      {"quorfs://127.0.0.1:x/capi/f", false},
      {"quorfs://root@" + hp + "/capi/f", false},
      {"quorfs://:" + port + "/capi/f", false},
      {"quorfs://testcluster:" + port + "/capi/f", false},
      {"quorfs://default:7222/capi/f", false},
  };
  ASSERT_EQ(hdfsSetWorkingDirectory(fs_, "/capi"), 0);
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(hdfsExists(fs_, c.uri.c_str()), c.accepted ? 0 : -1) << c.uri;
    if (!c.accepted) {
      EXPECT_EQ(errno, EINVAL) << c.uri;
    }
    std::string dir = c.uri.substr(0, c.uri.size() - 2);  // .../capi
    errno = 0;
    EXPECT_EQ(hdfsSetWorkingDirectory(fs_, dir.c_str()), c.accepted ? 0 : -1) << dir;
    char wd[256];
    ASSERT_NE(hdfsGetWorkingDirectory(fs_, wd, sizeof(wd)), nullptr);
    EXPECT_STREQ(wd, "/capi") << dir;
    hdfsFile w = hdfsOpenFile(fs_, (c.uri + "new").c_str(), O_WRONLY, 0, 0, 0);
    if (w) hdfsCloseFile(fs_, w);
    EXPECT_EQ(w != nullptr, c.accepted) << c.uri;
    EXPECT_EQ(hdfsDelete(fs_, "/capi/fnew", 0), c.accepted ? 0 : -1) << c.uri;
  }
  errno = 0;
  EXPECT_EQ(hdfsSetWorkingDirectory(fs_, "quorfs://evil.example:1/x"), -1);
  EXPECT_EQ(errno, EINVAL);
}

// URIs a caller builds from its own settings name the cluster they connect
// to: here fs.default.name quorfs://127.0.0.1:PORT/, whose entry is named
// "127.0.0.1:PORT", beside the cluster file's "testcluster" on that address.
TEST_F(CApiTest, AUriFromTheSettingsNamesItsCluster) {
  std::string hp = tc_->CldbHostPorts()[0];
  std::string home = TempDir();
  ASSERT_EQ(testcluster::MakeDirs(home + "/conf", 0700), 0);
  ASSERT_EQ(testcluster::MakeDirs(home + "/hadoop/hadoop-0.20.2/conf", 0700), 0);
  ASSERT_EQ(testcluster::ReplaceFile(testcluster::HomeLayout::ClusterConf(home), "testcluster " + hp + "\n", 0644),
            0);
  std::string site = "<?xml version=\"1.0\"?>\n<configuration>\n  <property>\n    <name>fs.default.name</name>\n"
                     "    <value>quorfs://" + hp + "/</value>\n  </property>\n</configuration>\n";
  ASSERT_EQ(testcluster::ReplaceFile(testcluster::HomeLayout::CoreSite(home), site, 0644), 0);
  setenv("QUOR_HOME", home.c_str(), 1);
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr) << errno;
  for (const std::string &uri : {"quorfs://" + hp + "/capi", std::string("quorfs://default/capi"),
                                 std::string("quorfs://testcluster/capi"), std::string("quorfs://127.0.0.1/capi")}) {
    EXPECT_EQ(hdfsExists(fs, uri.c_str()), 0) << uri << " errno " << errno;
  }
  errno = 0;
  EXPECT_EQ(hdfsExists(fs, "quorfs://127.0.0.1:1/capi"), -1);
  EXPECT_EQ(errno, EINVAL);
  setenv("QUOR_HOME", tc_->Home().c_str(), 1);
}

// A time-out set before the first connect is not undone by that connect's
// set-up (which applied its default of 300 s, 99 s a call, before).
TEST(CApiProcess, ATimeOutSetBeforeTheFirstConnectStays) {
  Watchdog watchdog(120);
  ClusterOptions o;
  o.home = TempDir();
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  setenv("QUOR_HOME", c.Home().c_str(), 1);
  ASSERT_EQ(hdfsSetRpcTimeout(30), 0);
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr) << errno;
  EXPECT_EQ(fs::RpcBinding::timeoutSeconds_.load(), 9);
  EXPECT_EQ(hdfsSetRpcTimeout(300), 0);
  EXPECT_EQ(fs::RpcBinding::timeoutSeconds_.load(), 99);
}

// The same calls against a cluster on the machine's non-loopback address,
// reached by a connect that names that address as its host.
TEST(CApiClusters, ClusterOnANonLoopbackAddress) {
  Watchdog watchdog(120);
  std::string addr;
  ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs *i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, buf, sizeof(buf));
      addr = buf;
      break;
    }
    freeifaddrs(ifs);
  }
  if (addr.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  ClusterOptions o;
  o.home = TempDir();
  o.bindAddress = addr;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  setenv("QUOR_HOME", c.Home().c_str(), 1);
  std::string hp = c.CldbHostPorts()[0];
  ASSERT_EQ(hp.compare(0, addr.size(), addr), 0) << hp;
  tPort port = tPort(atoi(hp.c_str() + addr.size() + 1));
  hdfsFS byHost = hdfsConnect(addr.c_str(), port);
  ASSERT_NE(byHost, nullptr) << errno;
  EXPECT_EQ(hdfsConnect("default", 0), byHost);
  EXPECT_EQ(hdfsCreateDirectory(byHost, "/remote/dir"), 0) << errno;
  EXPECT_EQ(hdfsExists(byHost, "/remote/dir"), 0);
  EXPECT_EQ(hdfsDelete(byHost, "/remote", 1), 0) << errno;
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
