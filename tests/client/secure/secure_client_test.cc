// A secure client against `quor-testcluster --secure` in a child process (the
// security state is the process's, so the cluster must not share it): the
// server key fetched with the server ticket, the next requests encrypted,
// the key never leaving memory, and no client without any ticket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "baseutils/src/cc/securityhelper.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/clusterconf.h"
#include "fs/common/gtrace.h"
#include "fs/common/security.h"
#include "fs/common/securityglobals.h"
#include "fs/proto/protowrap.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "tests/client/clienttest.h"
#include "tests/client/secure/secure_support.h"
#include "tests/client/tracecapture.h"
#include "tests/support/files.h"
#include "tests/support/secretforms.h"

namespace quor {
namespace fs {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

using securetest::ClientOfHome;
using securetest::ConfAddresses;
using securetest::ParentDeadline;
using securetest::ReadFile;
using securetest::RunClientInChild;
using securetest::SyncWithRpcThread;
using testsupport::Base64;
using testsupport::Hex;
using testsupport::ListFiles;
using testsupport::NonLoopbackAddress;

// Standard error of this process into a file while it lives.
class CaptureStderr {
 public:
  explicit CaptureStderr(const std::string &path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CaptureStderr() { Stop(); }
  void Stop() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Each test runs against a cluster on loopback and, when the machine has
// one, on its network address (which takes the transport's remote paths).
class SecureClientTest : public securetest::SecureClusterFixture<::testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    std::string bind;
    if (GetParam()) {
      bind = NonLoopbackAddress();
      if (bind.empty()) GTEST_SKIP() << "no non-loopback address";
    }
    StartCluster(bind);
  }
};

// A process with the cluster's server ticket and no ticket of its own gets
// the server key from the cluster directory and makes its own ticket; its
// requests then go out encrypted and are answered. The key stays in memory.
TEST_P(SecureClientTest, FetchesTheServerKeyWithTheServerTicketAndItsNextRequestIsEncrypted) {
  ParentDeadline dog(180, "server key");
  bool ok = RunClientInChild([&] {
  ClientOfHome setup(home_.path());
  const std::string &cluster = setup.cluster;
  std::vector<uint64_t> &ips = setup.ips;
  const TempDir &elsewhere = setup.elsewhere;
  ASSERT_FALSE(ips.empty());
  ASSERT_TRUE(Security::GetSecurityInstance()->GetClusterOptions()->IsSecurityEnabled(cluster.c_str()));
  std::vector<std::string> filesBefore;
  ListFiles(home_.path(), &filesBefore);

  // Everything the client and the security code can say, captured.
  std::string errPath = elsewhere.path() + "/stderr";
  security_logLevel = 5;
  QuorClient::SetTracing("DEBUG");
  QuorClient *c = nullptr;
  {
    CaptureStderr capture(errPath);
    c = QuorClient::GetClient(nullptr, cluster.c_str(), ips.data(), int(ips.size()), 0, 0, 0, nullptr,
                              nullptr, false, nullptr);
  }
  security_logLevel = 0;
  ResetModuleLevels();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->securityEnabled());
  EXPECT_GE(cluster_->Calls(CldbProgramId, cldb::GetServerKeyProc), 1u);
  EXPECT_GE(cluster_->Calls(CldbProgramId, cldb::ContainerRootLookupProc), 1u)
      << "the root lookup after the key went out encrypted and was answered";

  TicketAndKey own;
  ASSERT_EQ(Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ServerKey, cluster.c_str(), &own), 0)
      << "the process made its own ticket";
  Key serverKey;
  ASSERT_EQ(Security::GetSecurityInstance()->GetKey(ServerKey, &serverKey), 0) << "default cluster";
  ASSERT_EQ(serverKey.key().size(), 32u);

  // A file server accepts the ticket made with the fetched key.
  int slot = 0;
  RpcBinding *fs = c->cidCache().GetBinding(c->rootCid(), false, &slot);
  ASSERT_NE(fs, nullptr);
  EXPECT_TRUE(fs->secure());
  GetRootRequest req;
  req.set_cid(c->rootCid());
  c->AddCredentials(req.mutable_creds(), nullptr, nullptr);
  GetRootResponse resp;
  EXPECT_EQ(RpcThr::SendRequest(fs, FileServerProgramId, GetRootProc, &req, 0, nullptr, &resp, 0,
                                nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(resp.status(), 0);
  EXPECT_EQ(c->clientUid, own.usercreds().uid()) << "the default identity is the new ticket's";

  // The key was never printed, traced or written.
  const std::string &k = serverKey.key();
  std::vector<std::string> forms = {k, Hex(k), Base64(k)};
  std::string err = ReadFile(errPath);
  EXPECT_NE(err.find("Received the server key from cldb."), std::string::npos)
      << "the capture holds the retrieval's own diagnostics";
  for (const std::string &f : forms) EXPECT_EQ(err.find(f), std::string::npos) << "standard error";
  std::vector<std::string> filesAfter;
  ListFiles(home_.path(), &filesAfter);
  ListFiles(elsewhere.path(), &filesAfter);
  for (const std::string &file : filesAfter) {
    if (file == errPath) continue;
    std::string text = ReadFile(file);
    for (const std::string &f : forms) EXPECT_EQ(text.find(f), std::string::npos) << file;
  }
  struct stat st;
  EXPECT_NE(stat((elsewhere.path() + "/none").c_str(), &st), 0) << "no ticket file was written";
  QuorClient::PutClient(c);
  });
  EXPECT_TRUE(ok) << "the client's checks failed (see above)";
}

// Neither a ticket of its own nor the server ticket: the client fails with
// the ticket error and the cluster sees no request.
TEST_P(SecureClientTest, AClientWithoutAnyTicketFailsWithTheTicketError) {
  ParentDeadline dog(180, "no ticket");
  bool ok = RunClientInChild([&] {
  TempDir bare;  // only the cluster file: no server ticket here
  ASSERT_EQ(mkdir((bare.path() + "/conf").c_str(), 0755), 0);
  std::string conf = ReadFile(home_.path() + "/conf/quor-clusters.conf");
  {
    std::ofstream f(bare.path() + "/conf/quor-clusters.conf");
    f << conf;
  }
  ScopedEnv home("QUOR_HOME", bare.path().c_str());
  ScopedEnv noUserTicket("QUOR_TICKETFILE_LOCATION", (bare.path() + "/none").c_str());
  std::string cluster;
  std::vector<uint64_t> ips = ConfAddresses(bare.path(), &cluster);
  ASSERT_FALSE(ips.empty());
  uint64_t before = cluster_->Calls(CldbProgramId, cldb::ContainerRootLookupProc) +
                    cluster_->Calls(CldbProgramId, cldb::GetServerKeyProc);
  testing::TraceCapture trace;
  QuorClient c(cluster.c_str());
  ASSERT_TRUE(c.securityEnabled());
  EXPECT_EQ(c.Init(ips.data(), int(ips.size()), 0, 0, 0, nullptr, nullptr, false), kErrNoTicket);
  // The error in its own words, then which ticket file and why.
  EXPECT_TRUE(trace.Has("ERROR Client fs/client/fileclient/cc/client.cc"));
  EXPECT_TRUE(trace.Has("Failed to get ticket Info No ticket to communicate with the server(20020)\n"))
      << trace.Text();
  EXPECT_TRUE(trace.Has("the ticket file " + bare.path() + "/none does not exist, and no server ticket stands in"))
      << trace.Text();
  EXPECT_EQ(QuorClient::GetClient(nullptr, cluster.c_str(), ips.data(), int(ips.size()), 0, 0, 0,
                                  nullptr, nullptr, false, nullptr),
            nullptr);
  EXPECT_EQ(cluster_->Calls(CldbProgramId, cldb::ContainerRootLookupProc) +
                cluster_->Calls(CldbProgramId, cldb::GetServerKeyProc),
            before);
  });
  EXPECT_TRUE(ok) << "the client's checks failed (see above)";
}

// What the cluster directory answers to the server-key request decides the
// result; an answer without a usable key installs nothing.
TEST_P(SecureClientTest, ServerKeyAnswersThatGiveNoKeyFailInitAndInstallNothing) {
  ParentDeadline dog(240, "server key answers");
  struct Case {
    const char *fault;
    int result;
  } cases[] = {
      {"fault status 1 cldb 0 2345 190 -1", EPERM},   // the credentials lack the right
      {"fault status 17 cldb 0 2345 190 -1", EEXIST},  // any other status ends it
      {"fault status 30 cldb 0 2345 190 -1", 30},      // no master among the servers
      {"fault status 0 cldb 0 2345 190 -1", EINVAL},   // success, but no key in it
  };
  for (const Case &c : cases) {
    ASSERT_EQ(cluster_->Command("clear").size(), 0u);
    ASSERT_EQ(cluster_->Command(c.fault).size(), 0u);
    bool ok = RunClientInChild([&] {
      ClientOfHome setup(home_.path());
      const std::string &cluster = setup.cluster;
      std::vector<uint64_t> &ips = setup.ips;
      ASSERT_EQ(ips.size(), 1u);
      ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);  // as GetClient does before Init
      QuorClient client(cluster.c_str());
      EXPECT_EQ(client.Init(ips.data(), 1, 0, 0, 0, nullptr, nullptr, false), c.result) << c.fault;
      TicketAndKey tk;
      EXPECT_NE(Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ServerKey, cluster.c_str(), &tk), 0)
          << c.fault << ": no ticket was made";
      Key k;
      EXPECT_NE(Security::GetSecurityInstance()->GetKey(ServerKey, &k), 0) << c.fault << ": no key was stored";
    });
    EXPECT_TRUE(ok) << c.fault;
  }
}

TEST_P(SecureClientTest, ServerKeyRetrievalGivesUpOnACldbThatStaysBecomingMaster) {
  ParentDeadline dog(240, "becoming master");
  ASSERT_EQ(cluster_->Command("fault status 3 cldb 0 2345 190 -1").size(), 0u);
  bool ok = RunClientInChild([&] {
    FakeClock *clock = new FakeClock();  // the RPC threads use it for the rest of the process
    Clock::Install(clock);
    ClientOfHome setup(home_.path());
    const std::string &cluster = setup.cluster;
    std::vector<uint64_t> &ips = setup.ips;
    ASSERT_EQ(ips.size(), 1u);
    ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
    std::atomic<bool> done{false};
    QuorClient *c = reinterpret_cast<QuorClient *>(1);
    std::thread t([&] {
      c = QuorClient::GetClient(nullptr, cluster.c_str(), ips.data(), 1, 0, 0, 0, nullptr, nullptr,
                                false, nullptr);
      done.store(true);
    });
    // The clock moves only while the retrieval waits between tries: moved
    // while a try is still being connected and sent, it would time that try
    // out instead (which happened under load). Each round asks the cluster
    // for its count, which also gives replies real time to arrive.
    auto tries = [&] { return cluster_->Calls(CldbProgramId, cldb::GetServerKeyProc); };
    for (int i = 0; i < 3000 && !done.load() && tries() == 0; ++i) SyncWithRpcThread();
    uint64_t seen = tries();
    int steps = 0;
    while (!done.load() && steps < 1000) {
      uint64_t now = tries();
      if (now == seen) clock->AdvanceMs(1000);
      seen = now;
      SyncWithRpcThread();
      SyncWithRpcThread();
      ++steps;
    }
    if (!done.load()) {
      ADD_FAILURE() << "the retrieval is still waiting after " << steps << " steps";
      fflush(stdout);
      _exit(1);
    }
    t.join();
    EXPECT_EQ(c, nullptr) << "no server key, no client";
    EXPECT_EQ(cluster_->Calls(CldbProgramId, cldb::GetServerKeyProc),
              uint64_t(1 + ServerKeyRetriever::MAX_BECOMING_MASTER_WAITS))
        << "asked once and again after each of the bounded waits";
    EXPECT_EQ(cluster_->Calls(CldbProgramId, cldb::ContainerRootLookupProc), 0u);
  });
  EXPECT_TRUE(ok) << "the client's checks failed (see above)";
}

INSTANTIATE_TEST_SUITE_P(Address, SecureClientTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "NonLoopback" : "Loopback"; });

}  // namespace
}  // namespace fs
}  // namespace quor
