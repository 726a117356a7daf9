// The server-key machinery's other entry points against `quor-testcluster
// --secure` in a child process: the asynchronous retrieval and its
// callback, the ticket for another cluster (procedure 192), the utility-key
// ticket, adding server-ticket entries without replacing held ones, and a
// blacklist carried in the server-key reply closing the connections of the
// users it names. Each client runs in a fresh child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baseutils/src/cc/securityhelper.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/security.h"
#include "fs/proto/protowrap.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "tests/client/clienttest.h"
#include "tests/client/secure/secure_support.h"

namespace quor {
namespace fs {
namespace {

using securetest::ClientOfHome;
using securetest::ConfAddresses;
using securetest::ParentDeadline;
using securetest::ReadFile;
using securetest::RunClientInChild;
using testing::ScopedEnv;
using testing::TempDir;

// The end of one asynchronous retrieval.
struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool onRpcThread = false;
  int status = -99;
};

void OnDone(void *arg, int status) {
  Done *d = static_cast<Done *>(arg);
  std::lock_guard<std::mutex> g(d->m);
  d->status = status;
  d->onRpcThread = OnRpcThread();
  d->done = true;
  d->cv.notify_one();
}

// A watchdog for the child, not a measurement.
bool Wait(Done *d) {
  std::unique_lock<std::mutex> g(d->m);
  return d->cv.wait_for(g, std::chrono::seconds(60), [&] { return d->done; });
}

RpcBinding *BindingTo(uint64_t addr, const char *cluster, ServerKeyType keyType) {
  uint32_t ip = uint32_t(addr >> 32);
  return RpcBinding::GetBindingTo(1, &ip, uint16_t(addr & 0xffff), uint16_t(ListenPort.load()), 0, false, cluster,
                                  keyType, true, false);
}

// An address of this host where nobody listens.
uint64_t DeadAddress() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    ADD_FAILURE() << "no free port";
  close(fd);
  return uint64_t(INADDR_LOOPBACK) << 32 | ntohs(a.sin_port);
}

class ServerKeyEntryPointsTest : public securetest::SecureClusterFixture<::testing::Test> {
 protected:
  void SetUp() override { StartCluster(); }
  uint64_t Calls(int proc) { return cluster_->Calls(CldbProgramId, proc); }
};

// The asynchronous form: nothing to fetch calls back at once, before the
// call returns; a retrieval calls back once on the RPC thread, after the
// first server (down) was passed over for the next, and frees its messages
// and bindings; once the ticket is held, nothing is sent.
TEST_F(ServerKeyEntryPointsTest, TheAsynchronousRetrievalCallsBackOnTheRpcThread) {
  ParentDeadline dog(180, "asynchronous retrieval");
  bool ok = RunClientInChild([&] {
    ClientOfHome setup(home_.path());
    const std::string &cluster = setup.cluster;
    std::vector<uint64_t> &ips = setup.ips;
    ASSERT_EQ(ips.size(), 1u);
    ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);

    Done notSecure;
    ServerKeyReqToCLDBWA wa0;
    SecurityHelper::PopulateQuorServerKey(nullptr, 0, "nosuchcluster", OnDone, &notSecure, &wa0);
    EXPECT_TRUE(notSecure.done) << "called back before returning";
    EXPECT_EQ(notSecure.status, 0);
    EXPECT_FALSE(notSecure.onRpcThread);

    // Bindings find their ticket when made: the server ticket file first.
    ASSERT_EQ(SecurityHelper::LoadQuorServerTicketEntries(), 0);
    RpcBinding *bindings[2] = {BindingTo(DeadAddress(), cluster.c_str(), CldbKey),
                               BindingTo(ips[0], cluster.c_str(), CldbKey)};
    uint64_t before = Calls(cldb::GetServerKeyProc);
    Done d;
    ServerKeyReqToCLDBWA wa;
    SecurityHelper::PopulateQuorServerKey(bindings, 2, cluster.c_str(), OnDone, &d, &wa);
    ASSERT_TRUE(Wait(&d));
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(d.onRpcThread) << "queue 1 runs the callback on the RPC thread";
    EXPECT_EQ(Calls(cldb::GetServerKeyProc) - before, 1u);
    EXPECT_EQ(wa.curBindingIndex, 1) << "the first server failed, the second answered";
    EXPECT_EQ(wa.keyReq, nullptr);
    EXPECT_EQ(wa.keyResp, nullptr);
    EXPECT_TRUE(wa.bindings.empty());
    EXPECT_TRUE(wa.clusterName.empty());

    TicketAndKey own, server;
    ASSERT_EQ(Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ServerKey, cluster.c_str(), &own), 0);
    ASSERT_EQ(Security::GetSecurityInstance()->GetTicketAndKeyForCluster(CldbKey, cluster.c_str(), &server), 0);
    EXPECT_EQ(own.usercreds().uid(), server.usercreds().uid()) << "made for the server ticket's credentials";

    Done again;
    SecurityHelper::PopulateQuorServerKey(bindings, 2, cluster.c_str(), OnDone, &again, &wa);
    EXPECT_TRUE(again.done);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(Calls(cldb::GetServerKeyProc) - before, 1u) << "a held ticket sends nothing";
  });
  EXPECT_TRUE(ok) << "the client's checks failed (see above)";
}

// A ticket for another cluster, asked of this cluster's directory with the
// server ticket: installed under the target's name for the identity that
// authenticated; a key type outside the enumeration ends with 22 before
// anything is sent; the directory's statuses end the retrieval as they do
// for the server key.
TEST_F(ServerKeyEntryPointsTest, ATicketForAnotherClusterComesFromProcedure192) {
  ParentDeadline dog(180, "ticket for another cluster");
  bool ok = RunClientInChild([&] {
    ClientOfHome setup(home_.path());
    const std::string &cluster = setup.cluster;
    std::vector<uint64_t> &ips = setup.ips;
    ASSERT_EQ(ips.size(), 1u);
    ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
    // The entry point reads the current cluster's server ticket from the
    // security state; its caller loads the file.
    ASSERT_EQ(SecurityHelper::LoadQuorServerTicketEntries(), 0);
    TicketAndKey server;
    ASSERT_EQ(Security::GetSecurityInstance()->GetTicketAndKeyForCluster(CldbKey, cluster.c_str(), &server), 0);
    RpcBinding *b = BindingTo(ips[0], cluster.c_str(), CldbKey);

    struct Case {
      const char *target;
      int keyType;
      const char *fault;  // a cluster command first, or null
      int result;
      uint64_t sends;
    } cases[] = {
        {"other1", ServerKey, nullptr, 0, 1},
        {"other2", 99, nullptr, EINVAL, 0},
        {"other3", ServerKey, "fault status 17 cldb 0 2345 192 1", EEXIST, 1},
        {"other4", ServerKey, "fault status 1 cldb 0 2345 192 1", EPERM, 1},
        {"other5", ServerKey, "fault status 30 cldb 0 2345 192 1", 30, 1},
    };
    for (const Case &c : cases) {
      if (c.fault) {
        ASSERT_TRUE(cluster_->Command(c.fault).empty()) << c.fault;
      }
      uint64_t before = Calls(cldb::GetServerTicketProc);
      Done d;
      ServerKeyReqToCLDBWA wa;
      SecurityHelper::PopulateQuorServerTicket(&b, 1, cluster.c_str(), c.target, c.keyType, OnDone, &d, &wa);
      ASSERT_TRUE(Wait(&d)) << c.target;
      EXPECT_EQ(d.status, c.result) << c.target;
      EXPECT_EQ(Calls(cldb::GetServerTicketProc) - before, c.sends) << c.target;
      TicketAndKey got;
      int have = Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ServerKey, c.target, &got);
      EXPECT_EQ(have == 0, c.result == 0) << c.target;
      if (have == 0) {
        EXPECT_EQ(got.usercreds().uid(), server.usercreds().uid()) << c.target;
        EXPECT_EQ(got.userkey().key().size(), 32u) << c.target;
      }
      ASSERT_TRUE(cluster_->Command("clear").empty());
    }
    uint64_t before = Calls(cldb::GetServerTicketProc);
    // Held already, or asked of a cluster that is not secure: 0 at once.
    for (const char *cur : {cluster.c_str(), "nosuchcluster"}) {
      Done d;
      ServerKeyReqToCLDBWA wa;
      SecurityHelper::PopulateQuorServerTicket(&b, 1, cur, cur == cluster.c_str() ? "other1" : "other6", ServerKey,
                                               OnDone, &d, &wa);
      EXPECT_TRUE(d.done) << cur;
      EXPECT_EQ(d.status, 0) << cur;
    }
    TicketAndKey none;
    EXPECT_NE(Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ServerKey, "other6", &none), 0);
    EXPECT_EQ(Calls(cldb::GetServerTicketProc), before);
  });
  EXPECT_TRUE(ok) << "the client's checks failed (see above)";
}

// The utility-key ticket is derived from the default cluster's server
// ticket: its user key becomes the utility key, and the ticket is made for
// that ticket's credentials. An unreadable ticket file gives -1.
TEST_F(ServerKeyEntryPointsTest, TheUtilityKeyTicketComesFromTheServerTicket) {
  ParentDeadline dog(120, "utility-key ticket");
  bool ok = RunClientInChild([&] {
    ClientOfHome setup(home_.path());
    const std::string &cluster = setup.cluster;
    const TempDir &elsewhere = setup.elsewhere;
    Security *sec = Security::GetSecurityInstance();
    EXPECT_EQ(SecurityHelper::PopulateQsrvUtilsTicket((elsewhere.path() + "/missing").c_str()), -1);
    TicketAndKey util;
    EXPECT_NE(sec->GetTicketAndKeyForCluster(QsrvUtilKey, cluster.c_str(), &util), 0);

    ASSERT_EQ(SecurityHelper::PopulateQsrvUtilsTicket(), 0);
    TicketAndKey server;
    ASSERT_EQ(sec->GetTicketAndKeyForCluster(CldbKey, cluster.c_str(), &server), 0);
    ASSERT_EQ(sec->GetTicketAndKeyForCluster(QsrvUtilKey, cluster.c_str(), &util), 0);
    EXPECT_EQ(util.usercreds().uid(), server.usercreds().uid());
    ASSERT_EQ(util.usercreds().gids_size(), server.usercreds().gids_size());
    for (int i = 0; i < util.usercreds().gids_size(); ++i)
      EXPECT_EQ(util.usercreds().gids(i), server.usercreds().gids(i));
    Key k;
    ASSERT_EQ(sec->GetKey(QsrvUtilKey, &k), 0);
    EXPECT_EQ(k.key(), server.userkey().key()) << "the server ticket's user key is the utility key";
    EXPECT_NE(util.userkey().key(), server.userkey().key()) << "the new ticket has a key of its own";
  });
  EXPECT_TRUE(ok) << "the client's checks failed (see above)";
}

// Adding server-ticket entries keeps the tickets the process holds and adds
// the clusters it has none for.
TEST_F(ServerKeyEntryPointsTest, AddingServerTicketEntriesKeepsTheHeldOnes) {
  ParentDeadline dog(120, "adding entries");
  TempDir other;
  ASSERT_EQ(mkdir((other.path() + "/conf").c_str(), 0700), 0);
  {
    std::ofstream f(other.path() + "/conf/quor-clusters.conf");
    f << ReadFile(home_.path() + "/conf/quor-clusters.conf");
  }
  std::string line = ReadFile(home_.path() + "/conf/quorserverticket");
  size_t gap = line.find_first_of(" \t");
  ASSERT_NE(gap, std::string::npos);
  std::string encoded = line.substr(gap);
  while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) encoded.pop_back();
  {
    std::ofstream f(other.path() + "/conf/quorserverticket");
    f << line.substr(0, gap) << encoded << "\n# another cluster, same ticket\nothercluster" << encoded << "\n";
  }
  ASSERT_EQ(chmod((other.path() + "/conf/quorserverticket").c_str(), 0600), 0);
  bool ok = RunClientInChild([&] {
    ScopedEnv home("QUOR_HOME", other.path().c_str());
    ScopedEnv noUserTicket("QUOR_TICKETFILE_LOCATION", (other.path() + "/none").c_str());
    std::string cluster;
    ConfAddresses(other.path(), &cluster);
    Security *sec = Security::GetSecurityInstance();
    Key someKey;
    someKey.set_key(std::string(32, 'k'));
    uint32_t gid = 777;
    TicketAndKey held;
    ASSERT_EQ(Security::GenerateTicketAndKeyUsingServerKey(CldbKey, &someKey, nullptr, 0, 777, &gid, 1,
                                                           Security::MAX_EXPIRY_TIME, 0, false, &held),
              0);
    ASSERT_EQ(sec->SetTicketAndKey(CldbKey, cluster.c_str(), &held), 0);

    ASSERT_EQ(SecurityHelper::AddNewQuorServerTicketEntries(), 0);
    TicketAndKey mine, added;
    ASSERT_EQ(sec->GetTicketAndKeyForCluster(CldbKey, cluster.c_str(), &mine), 0);
    EXPECT_EQ(mine.usercreds().uid(), 777u) << "the held ticket stays";
    EXPECT_EQ(mine.userkey().key(), held.userkey().key());
    ASSERT_EQ(sec->GetTicketAndKeyForCluster(CldbKey, "othercluster", &added), 0) << "the new cluster is added";
    EXPECT_NE(added.usercreds().uid(), 777u);
    EXPECT_NE(added.userkey().key(), held.userkey().key());
  });
  EXPECT_TRUE(ok) << "the client's checks failed (see above)";
}

// The directory lists a user as blacklisted with the server key: the
// retrieval hands the list to the RPC layer, which blacklists the user's
// external tickets (and closes the connections that came with one). The
// cluster itself is told only to list the user. Two retrievals: the first
// gets a reply without a list, the second, for another cluster name served
// by the same directory, brings the list.
TEST_F(ServerKeyEntryPointsTest, ABlacklistInTheServerKeyReplyReachesTheProcessBlacklist) {
  ParentDeadline dog(180, "blacklist in the reply");
  std::vector<std::string> made = cluster_->Command("userticket bl.ticket 3600 external");
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(made[0].rfind("error", 0), std::string::npos) << made[0];
  TempDir elsewhere;
  // The user's ticket under another cluster name ("loop", this process
  // itself), so that the process still fetches the test cluster's key.
  std::string text = ReadFile(made[0]);
  size_t gap = text.find_first_of(" \t");
  ASSERT_NE(gap, std::string::npos);
  std::string loopTicket = elsewhere.path() + "/loopticket";
  {
    std::ofstream f(loopTicket);
    f << "loop" << text.substr(gap);
  }
  ASSERT_EQ(chmod(loopTicket.c_str(), 0600), 0);
  // A home whose server ticket file also serves a second cluster name.
  ASSERT_EQ(mkdir((elsewhere.path() + "/conf").c_str(), 0700), 0);
  {
    std::ofstream f(elsewhere.path() + "/conf/quor-clusters.conf");
    f << ReadFile(home_.path() + "/conf/quor-clusters.conf");
  }
  std::string line = ReadFile(home_.path() + "/conf/quorserverticket");
  size_t g2 = line.find_first_of(" \t");
  ASSERT_NE(g2, std::string::npos);
  {
    std::ofstream f(elsewhere.path() + "/conf/quorserverticket");
    f << line << (line.empty() || line.back() == '\n' ? "" : "\n") << "second" << line.substr(g2);
  }
  ASSERT_EQ(chmod((elsewhere.path() + "/conf/quorserverticket").c_str(), 0600), 0);
  bool ok = RunClientInChild([&] {
    ScopedEnv home("QUOR_HOME", elsewhere.path().c_str());
    ScopedEnv userTicket("QUOR_TICKETFILE_LOCATION", loopTicket.c_str());
    std::string cluster;
    std::vector<uint64_t> ips = ConfAddresses(elsewhere.path(), &cluster);
    ASSERT_EQ(ips.size(), 1u);
    ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
    Security *sec = Security::GetSecurityInstance();
    for (const char *name : {"loop", "second"})
      ASSERT_EQ(sec->GetClusterOptions()->SetClusterOption(name, "secure", "true"), 0) << name;
    TicketAndKey user;
    ASSERT_EQ(sec->GetTicketAndKeyForCluster(ServerKey, "loop", &user), 0) << "the user ticket file loads";
    uint32_t uid = user.usercreds().uid();
    ASSERT_EQ(SecurityHelper::PopulateServerTicketAndKey(ips.data(), 1, cluster.c_str()), 0);

    Ticket asTicket;
    asTicket.mutable_usercreds()->set_uid(uid);
    asTicket.set_isexternal(true);
    asTicket.set_creationtimesec(user.creationtimesec());
    EXPECT_FALSE(sec->IsTicketBlacklisted(&asTicket)) << "a reply without a list changes nothing";

    ASSERT_TRUE(cluster_->Command("blacklist " + std::to_string(uid) + " listonly").empty());
    RpcBinding *dir = BindingTo(ips[0], "second", CldbKey);
    ASSERT_EQ(SecurityHelper::PopulateQuorServerKeyAwait(&dir, 1, "second"), 0);
    EXPECT_TRUE(sec->IsTicketBlacklisted(&asTicket)) << "the reply's list reached the blacklist";
    TicketAndKey second;
    EXPECT_EQ(sec->GetTicketAndKeyForCluster(ServerKey, "second", &second), 0);
    asTicket.set_isexternal(false);
    EXPECT_FALSE(sec->IsTicketBlacklisted(&asTicket)) << "only external tickets are refused";
  });
  EXPECT_TRUE(ok) << "the client's checks failed (see above)";
}

}  // namespace
}  // namespace fs
}  // namespace quor
