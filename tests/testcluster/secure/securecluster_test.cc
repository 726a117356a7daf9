// A secure test cluster inside the test process: every server authenticates
// connections with program 4001; a caller with the user ticket it wrote is
// answered, a plain caller is refused, the server key goes only to the holder
// of the server ticket, and the process cannot run a plain cluster besides.
#include "tests/testcluster/clustertest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fs/common/credentials.h"
#include "fs/common/security.h"
#include "testcluster/testcluster.h"

namespace quor {
namespace testcluster {
namespace {

namespace cldb = fs::cldb;
using test::BindTo;
using test::Call;
using test::ClusterInfoStatus;
using test::kLoopback;
using test::NonLoopbackAddress;
using test::Watchdog;

TEST(SecureTestCluster, AnswersTicketsRefusesPlainCallersAndKeepsTheServerKeyForTheServerTicket) {
  Watchdog dog(120);
  ClusterOptions o;
  o.secure = true;
  o.cldbs = 2;
  o.fileservers = 2;
  o.bindAddress = "0.0.0.0";
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  setenv("QUOR_KEYFILE_KEY_FILE", c.KeyFileKeyPath().c_str(), 1);
  setenv("QUOR_TICKETFILE_LOCATION", c.UserTicketPath().c_str(), 1);
  ServerRef cldb0{ServerRef::Cldb, 0}, cldb1{ServerRef::Cldb, 1}, fs0{ServerRef::FileServer, 0},
      fs1{ServerRef::FileServer, 1};

  // A caller of a cluster that is not secure sends plain frames: refused before
  // any program sees them. (A binding is per address and port, whatever its
  // cluster: these servers are not used with tickets below.)
  int err = 0;
  fs::GetRootRequest gr;
  VolumeEntry root;
  ASSERT_TRUE(c.model().GetVolume(kRootVolumeName, &root));
  gr.set_cid(root.rootCid);
  fs::GetRootResponse grr;
  EXPECT_NE(Call(BindTo(kLoopback, c.Port(fs1), "plaincluster"), fs::FileServerProgramId, fs::GetRootProc, gr, &grr),
            0);
  uint32_t eth = NonLoopbackAddress();
  if (eth) {
    EXPECT_NE(Call(BindTo(eth, c.Port(fs1), "plaincluster"), fs::FileServerProgramId, fs::GetRootProc, gr, &grr), 0);
  }
  EXPECT_EQ(c.Calls(fs1, fs::FileServerProgramId, fs::GetRootProc), 0u);

  // The user ticket (loaded from the file the cluster wrote) is answered, the
  // call runs with the ticket's identity.
  fs::RpcBinding *user = BindTo(kLoopback, c.Port(cldb0), TestCluster::kClusterName, fs::ServerKey, true);
  EXPECT_EQ(ClusterInfoStatus(user, &err), 0);
  EXPECT_EQ(err, 0);
  grr.Clear();
  ASSERT_EQ(Call(BindTo(kLoopback, c.Port(fs0), TestCluster::kClusterName, fs::ServerKey, true),
                 fs::FileServerProgramId, fs::GetRootProc, gr, &grr),
            0);
  EXPECT_EQ(grr.status(), 0);

  // The user ticket does not get the server key.
  cldb::GetServerKeyRequest kr;
  cldb::GetServerKeyResponse kresp;
  ASSERT_EQ(Call(user, fs::CldbProgramId, cldb::GetServerKeyProc, kr, &kresp), 0);
  EXPECT_EQ(kresp.status(), EPERM);

  // The server ticket does, with the blacklist when asked for it; from a
  // non-master it is 30 like everything else.
  c.model().AddBlacklisted(4711, 123456);
  fs::Security *sec = fs::Security::GetSecurityInstance();
  ASSERT_EQ(sec->AddNewQuorServerTicketEntries(c.ServerTicketPath().c_str()), 0);
  fs::RpcBinding *server = BindTo(kLoopback, c.Port(cldb1), TestCluster::kClusterName, fs::CldbKey, true);
  kr.set_sendblacklistinfo(true);
  kresp.Clear();
  ASSERT_EQ(Call(server, fs::CldbProgramId, cldb::GetServerKeyProc, kr, &kresp), 0);
  EXPECT_EQ(kresp.status(), 30);
  c.SetMasterCldb(1);
  kresp.Clear();
  ASSERT_EQ(Call(server, fs::CldbProgramId, cldb::GetServerKeyProc, kr, &kresp), 0);
  ASSERT_EQ(kresp.status(), 0);
  fs::Key installed;
  ASSERT_EQ(sec->GetKey(fs::ServerKey, &installed), 0);
  EXPECT_EQ(kresp.serverkey().key(), installed.key());
  ASSERT_EQ(kresp.blacklistedaes_size(), 1);
  EXPECT_EQ(kresp.blacklistedaes(0).id(), 4711u);
  EXPECT_EQ(kresp.blacklistedaes(0).blacklisttime(), 123456u);

  // One process, one mode: a plain cluster cannot start beside it.
  TestCluster plain(ClusterOptions{});
  EXPECT_EQ(plain.Start(), EBUSY);
}

// A ticket that may not act for others (another user's, sealed with the
// server key) decides whose calls its connection makes: a request that
// names another uid and group still makes an entry of the ticket's user,
// and a change of owner to someone else is refused. Over loopback and over
// the host's own address.
TEST(SecureTestCluster, CallsOfAnOrdinaryTicketRunAsItsUserWhateverTheyClaim) {
  Watchdog dog(120);
  ClusterOptions o;
  o.secure = true;
  o.bindAddress = "0.0.0.0";
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  constexpr uint32_t kTicketUid = 48611, kClaimed = 4242;
  std::string ticket;
  ASSERT_EQ(c.WriteUserTicketFor("other-ticket", 3600, kTicketUid, &ticket), 0);
  setenv("QUOR_KEYFILE_KEY_FILE", c.KeyFileKeyPath().c_str(), 1);
  setenv("QUOR_TICKETFILE_LOCATION", ticket.c_str(), 1);
  ServerRef fs0{ServerRef::FileServer, 0};
  VolumeEntry root;
  ASSERT_TRUE(c.model().GetVolume(kRootVolumeName, &root));
  fs::GetRootRequest gr;
  gr.set_cid(root.rootCid);
  std::vector<std::pair<const char *, uint32_t>> via = {{"loopback", kLoopback}};
  if (uint32_t eth = NonLoopbackAddress()) via.push_back({"host address", eth});
  for (const auto &v : via) {
    SCOPED_TRACE(v.first);
    fs::RpcBinding *b = BindTo(v.second, c.Port(fs0), TestCluster::kClusterName, fs::ServerKey, true);
    fs::GetRootResponse grr;
    ASSERT_EQ(Call(b, fs::FileServerProgramId, fs::GetRootProc, gr, &grr), 0);
    ASSERT_EQ(grr.status(), 0);

    fs::MkdirRequest mk;
    *mk.mutable_parent() = grr.fid();
    mk.set_name(std::string("claimed-") + v.first);
    mk.mutable_creds()->set_uid(kClaimed);
    mk.mutable_creds()->add_gids(kClaimed);
    mk.mutable_sattr()->set_uid(kClaimed);
    mk.mutable_sattr()->set_gid(kClaimed);
    mk.mutable_sattr()->set_mode(0755);
    fs::MkdirResponse mkr;
    ASSERT_EQ(Call(b, fs::FileServerProgramId, fs::MkdirProc, mk, &mkr), 0);
    ASSERT_EQ(mkr.status(), 0);
    Node made;
    ASSERT_TRUE(c.model().names().Get(mkr.child().cid(), mkr.child().cinum(), mkr.child().uniq(), &made));
    EXPECT_EQ(made.uid, kTicketUid) << "the entry belongs to whom the request claimed";
    EXPECT_EQ(made.gid, kTicketUid) << "the entry has a group the ticket does not hold";

    struct Change {
      const char *name;
      bool setUid;
      uint32_t uid;
      bool setGid;
      uint32_t gid;
      int status;
    };
    const Change changes[] = {
        {"owner to another user", true, kClaimed, false, 0, EPERM},
        {"group to one not the ticket's", false, 0, true, kClaimed, EPERM},
        {"owner and group to the ticket's own", true, kTicketUid, true, kTicketUid, 0},
    };
    for (const Change &ch : changes) {
      SCOPED_TRACE(ch.name);
      fs::SetattrRequest sa;
      *sa.mutable_node() = mkr.child();
      sa.mutable_creds()->set_uid(kClaimed);
      if (ch.setUid) sa.mutable_sattr()->set_uid(ch.uid);
      if (ch.setGid) sa.mutable_sattr()->set_gid(ch.gid);
      fs::SetattrResponse sar;
      ASSERT_EQ(Call(b, fs::FileServerProgramId, fs::SetattrProc, sa, &sar), 0);
      EXPECT_EQ(sar.status(), ch.status);
      ASSERT_TRUE(c.model().names().Get(mkr.child().cid(), mkr.child().cinum(), mkr.child().uniq(), &made));
      EXPECT_EQ(made.uid, kTicketUid);
      EXPECT_EQ(made.gid, kTicketUid);
    }
  }
}

TEST(SecureTestCluster, WritesNoSecretsThroughAConfDirectoryThatIsALink) {
  Watchdog dog(60);
  test::TempDir home;
  ASSERT_FALSE(home.path().empty());
  std::string elsewhere = home.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (home.path() + "/conf").c_str()), 0);
  ClusterOptions o;
  o.secure = true;
  o.home = home.path();
  TestCluster c(o);
  EXPECT_EQ(c.Start(), ENOTDIR);
  EXPECT_FALSE(c.started());
  for (const char *f : {"/quorkeyfilekey", "/quorticket", "/quorserverticket", "/quor-clusters.conf"})
    EXPECT_NE(access((elsewhere + f).c_str(), F_OK), 0) << f;
}

// The helpers of an end-to-end run: user ticket files with a chosen expiry,
// the blacklist, the addresses the directory hands out and wire security.
TEST(SecureTestCluster, WritesUserTicketsBlacklistsAdvertisesAndTurnsOnWireSecurity) {
  Watchdog dog(60);
  ClusterOptions o;
  o.secure = true;
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  setenv("QUOR_KEYFILE_KEY_FILE", c.KeyFileKeyPath().c_str(), 1);
  fs::Security *sec = fs::Security::GetSecurityInstance();

  // A ticket file holds one line for the cluster; its ticket opens with the
  // server key, expired or external as asked.
  struct Case {
    const char *name;
    int64_t expiry;
    bool external;
    int open;  // what opening the sealed ticket gives
  };
  const Case cases[] = {{"t-expired", -100, false, 62}, {"t-plain", 3600, false, 0}, {"t-external", 3600, true, 0}};
  fs::TicketAndKey external;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string path;
    ASSERT_EQ(c.WriteUserTicket(k.name, k.expiry, k.external, &path), 0);
    EXPECT_EQ(path, c.Home() + "/conf/" + k.name);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::TicketAndKeyStore store;
    ASSERT_EQ(store.SetTicketAndKeyFile(sec, path.c_str()), 0);
    fs::TicketAndKey t;
    ASSERT_EQ(store.GetTicketAndKeyForCluster(fs::ServerKey, TestCluster::kClusterName, &t), 0);
    EXPECT_EQ(t.usercreds().uid(), uint32_t(getuid()));
    fs::Ticket opened;
    EXPECT_EQ(sec->DecryptTicketAwait(reinterpret_cast<const uint8_t *>(t.encryptedticket().data()),
                                      int(t.encryptedticket().size()), &opened),
              k.open);
    if (k.open == 0) {
      EXPECT_EQ(opened.isexternal(), k.external);
    }
    if (k.external) external = t;
  }
  for (const char *bad : {"", ".hidden", "../x", "a/b"}) {
    EXPECT_EQ(c.WriteUserTicket(bad, 60, false, nullptr), EINVAL) << bad;
  }

  // Blacklisting the user refuses its external ticket from then on.
  ASSERT_EQ(c.BlacklistUser(uint32_t(getuid())), 0);
  fs::Ticket opened;
  EXPECT_EQ(sec->DecryptTicketAwait(reinterpret_cast<const uint8_t *>(external.encryptedticket().data()),
                                    int(external.encryptedticket().size()), &opened),
            128);
  ASSERT_EQ(c.model().Blacklist().size(), 1u);
  EXPECT_EQ(c.model().Blacklist()[0].uid, uint32_t(getuid()));

  // The directory hands out the advertised ports; the servers keep theirs.
  ServerRef cldb0{ServerRef::Cldb, 0}, fs0{ServerRef::FileServer, 0};
  uint16_t realFs = c.Port(fs0);
  EXPECT_EQ(c.AdvertisePort(fs0, 1234), 0);
  EXPECT_EQ(c.AdvertisePort(cldb0, 4321), 0);
  EXPECT_EQ(c.AdvertisePort({ServerRef::Cldb, 1}, 1), EINVAL);
  EXPECT_EQ(c.AdvertisePort({ServerRef::FileServer, 3}, 1), EINVAL);
  FileServerEntry e;
  ASSERT_TRUE(c.model().GetFileServer(0, &e));
  EXPECT_EQ(e.port, 1234);
  EXPECT_EQ(c.model().CldbAddresses()[0].second, 4321);
  EXPECT_EQ(c.Port(fs0), realFs);

  // Wire security on the root's tree.
  EXPECT_EQ(c.SetWireSecurity("/nowhere"), ENOENT);
  ASSERT_EQ(c.SetWireSecurity("/"), 0);
  Fid rootFid;
  ASSERT_EQ(c.ResolvePath("/", &rootFid), 0);
  Node root;
  ASSERT_TRUE(c.model().names().Get(rootFid.cid, rootFid.cinum, rootFid.uniq, &root));
  EXPECT_TRUE(root.wireSecurityEnabled);
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
