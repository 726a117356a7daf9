// Identity of the client's requests: access tests, credentials from the
// thread's acting identity, saving and restoring it, the default group list,
// impersonation through the proxy-user directory (decided per client), and
// secure clients without a usable ticket.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/security.h"
#include "tests/client/clienttest.h"
#include "tests/support/rawpeer.h"

namespace quor {
namespace fs {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The order of the gids is kept, so comparing the result with a vector checks which group comes
// first as well as which groups are there. A message without gids gives an empty vector.
std::vector<uint32_t> Gids(const CredentialsMsg &c) { return {c.gids().begin(), c.gids().end()}; }

// Each test gets its own reference to a local client and sets the identity of the thread it runs
// on through ActAs.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing::MakeLocalClient("identity");
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    // This goes through client_, so it has to happen before PutClient gives the reference up.
    client_->RestoreThreadLocalUserInfo(nullptr);
    QuorClient::PutClient(client_);
  }
  // The order of the groups matters: the first one becomes the gid of the attributes
  // AddCredentials fills, 7 for {7, 8}. An empty list is allowed and leaves that gid unset.
  void ActAs(uid_t uid, std::vector<gid_t> groups) {
    client_->SetThreadLocalUserInfo(uid, groups.data(), int(groups.size()));
  }
  QuorClient *client_ = nullptr;
};

// One class of bits is picked, owner before group before other, and no other class is consulted
// after that. With mode 0060, file group 7 and acting groups {3}, the class is other, whose bits
// are 0, so the group's read bit does not help.
TEST_F(IdentityTest, AccessUsesTheOwnerGroupOrOtherBitsOfTheActingIdentityOnly) {
  struct Case {
    // Permission bits in octal. The row with 07000 sets only the bits above the nine permission
    // bits, which must not count as execute permission.
    int mode;
    int fileUid, fileGid;
    uid_t actUid;
    std::vector<gid_t> actGroups;
    AccessCheckType type;
    // The result is the granted bit itself, 4 for read, 2 for write and 1 for execute, or 0 when
    // refused. NO_ACCESS_CHECK gives 1 even for mode 0000.
    int expected;
  } cases[] = {
      {0400, 500, 9, 500, {9}, READ_ACCESS_CHECK, 4},
      {0400, 500, 9, 500, {9}, WRITE_ACCESS_CHECK, 0},
      // The owner gets only the owner bits, even where group and other allow more.
      {0077, 500, 9, 500, {9}, READ_ACCESS_CHECK, 0},
      {0040, 500, 7, 600, {3, 7}, READ_ACCESS_CHECK, 4},
      {0040, 500, 7, 600, {3, 7}, WRITE_ACCESS_CHECK, 0},
      {0004, 500, 7, 600, {3}, READ_ACCESS_CHECK, 4},
      {0060, 500, 7, 600, {3}, READ_ACCESS_CHECK, 0},
      {0100, 500, 7, 500, {}, EXECUTE_ACCESS_CHECK, 1},
      {0200, 500, 7, 500, {}, WRITE_ACCESS_CHECK, 2},
      // uid 0 has no rights beyond the bits.
      {0000, 500, 7, 0, {0}, READ_ACCESS_CHECK, 0},
      {0007, 500, 7, 0, {0}, READ_ACCESS_CHECK, 4},
      {0000, 500, 7, 600, {}, NO_ACCESS_CHECK, 1},
      {07000, 500, 7, 500, {}, EXECUTE_ACCESS_CHECK, 0},
  };
  for (const Case &c : cases) {
    ActAs(c.actUid, c.actGroups);
    QuorClntFileAttr fa;
    fa.mode = c.mode;
    fa.uid = c.fileUid;
    fa.gid = c.fileGid;
    EXPECT_EQ(client_->CheckUserAccess(&fa, c.type), c.expected)
        << std::oct << c.mode << std::dec << " uid " << c.actUid << " type " << c.type;
  }
}

TEST_F(IdentityTest, AThreadWithoutIdentityIsCheckedAsTheClientsDefaultIdentity) {
  client_->RestoreThreadLocalUserInfo(nullptr);
  QuorClntFileAttr fa;
  // Group and other have no bits in 0600, so the answer depends on the uid alone, and it does not
  // matter whether the client's groups include 12345.
  fa.mode = 0600;
  fa.uid = int(client_->clientUid);
  fa.gid = 12345;
  EXPECT_EQ(client_->CheckUserAccess(&fa, WRITE_ACCESS_CHECK), 2);
  // One above the default uid is enough to lose the owner bits: the same write check goes from 2
  // to 0.
  fa.uid = int(client_->clientUid) + 1;
  EXPECT_EQ(client_->CheckUserAccess(&fa, WRITE_ACCESS_CHECK), 0);
}

TEST_F(IdentityTest, CredentialsCarryTheActingUserExceptWhenItIsTheDefaultOne) {
  // Acting as another user: that user and its own groups.
  ActAs(500, {7, 8});
  CredentialsMsg c;
  SetattrMsg sa;
  ASSERT_EQ(client_->AddCredentials(&c, nullptr, &sa), 0);
  EXPECT_EQ(c.uid(), 500u);
  EXPECT_EQ(Gids(c), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(sa.uid(), 500u);
  EXPECT_EQ(sa.gid(), 7u);
  EXPECT_FALSE(c.has_isroot());
  EXPECT_FALSE(c.has_username());
  // Acting as the default uid: the client's groups, not the thread's list.
  ActAs(client_->clientUid, {999});
  // The messages still hold the values for uid 500. Comparing whole lists shows that the groups
  // are replaced and that neither {7, 8} nor the thread's 999 gets in.
  ASSERT_EQ(client_->AddCredentials(&c, nullptr, &sa), 0);
  EXPECT_EQ(c.uid(), client_->clientUid);
  EXPECT_EQ(Gids(c), client_->clientGids);
  EXPECT_EQ(sa.gid(), client_->clientGid);
  // No identity of its own: the default.
  client_->RestoreThreadLocalUserInfo(nullptr);
  ASSERT_EQ(client_->AddCredentials(&c, nullptr, nullptr), 0);
  EXPECT_EQ(c.uid(), client_->clientUid);
  EXPECT_EQ(Gids(c), client_->clientGids);
  // Acting as a user without groups: no group in the attributes.
  ActAs(600, {});
  // The earlier message already carries a gid from the calls above, so has_gid can only tell
  // something about this call on a new message.
  SetattrMsg sa2;
  ASSERT_EQ(client_->AddCredentials(&c, nullptr, &sa2), 0);
  EXPECT_EQ(c.gids_size(), 0);
  EXPECT_FALSE(sa2.has_gid());
}

TEST_F(IdentityTest, CredentialsOfANamedUserComeFromTheUserDatabase) {
  CredentialsMsg c;
  SetattrMsg sa;
  ASSERT_EQ(client_->AddCredentials(&c, "root", &sa), 0);
  EXPECT_EQ(c.uid(), 0u);
  ASSERT_GE(c.gids_size(), 1);
  // On input n is the room in the list, on output the number of groups found. More than 64 groups
  // make getgrouplist return -1, which stops the test before the resize.
  int n = 64;
  std::vector<gid_t> want(64);
  ASSERT_GE(getgrouplist("root", 0, want.data(), &n), 0);
  want.resize(size_t(n));
  EXPECT_EQ(Gids(c), std::vector<uint32_t>(want.begin(), want.end()));
  EXPECT_EQ(sa.uid(), 0u);
  EXPECT_EQ(sa.gid(), 0u);
  // An unknown user leaves the credentials empty, so they are never sent.
  c.set_uid(77);
  // The uid 77 and root's groups are in the message at this point, so the checks below prove that
  // a failed lookup clears old contents and does not merely add nothing.
  EXPECT_EQ(client_->AddCredentials(&c, "no-such-user-quor", nullptr), -1);
  EXPECT_FALSE(c.has_uid());
  EXPECT_EQ(c.gids_size(), 0);
}

TEST_F(IdentityTest, ASavedIdentityIsPutBackAndRestoringNothingGoesBackToTheDefault) {
  EXPECT_EQ(client_->SaveThreadLocalUserInfo(700), nullptr) << "no identity to save";
  ActAs(500, {7, 8});
  void *saved = client_->SaveThreadLocalUserInfo(700);
  ASSERT_NE(saved, nullptr);
  ActAs(700, {70});
  // Restoring must replace both parts of the identity of uid 700. The exact comparison with {7, 8}
  // would fail if group 70 stayed in the list.
  client_->RestoreThreadLocalUserInfo(saved);
  CredentialsMsg c;
  client_->AddCredentials(&c, nullptr, nullptr);
  EXPECT_EQ(c.uid(), 500u);
  EXPECT_EQ(Gids(c), (std::vector<uint32_t>{7, 8}));
  client_->RestoreThreadLocalUserInfo(nullptr);
  client_->AddCredentials(&c, nullptr, nullptr);
  EXPECT_EQ(c.uid(), client_->clientUid);
}

TEST_F(IdentityTest, IdentitiesBelongToTheirThreads) {
  ActAs(500, {7});
  // The new thread starts without an identity, although its parent acts as 500, and so must report
  // the client's default uid.
  uint32_t otherThreadUid = 1;
  std::thread t([&] {
    CredentialsMsg c;
    client_->AddCredentials(&c, nullptr, nullptr);
    otherThreadUid = c.uid();
  });
  // The join also orders the thread's write of otherThreadUid before the read below.
  t.join();
  EXPECT_EQ(otherThreadUid, client_->clientUid);
}

TEST(DefaultIdentity, TheEffectiveGroupLeadsTheGroupListWhenItWasMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the process groups";
  // Changing the groups affects the whole process and would carry over into later tests, so it is
  // done in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    gid_t groups[] = {10, 20};
    // The exit status is the child's only report: 2 when the groups could not be set, 1 when the
    // client's list is wrong, 0 when it is right. Using _exit keeps the child from running the
    // exit handlers it inherited from the test program.
    if (setgroups(2, groups) != 0 || setegid(30) != 0) _exit(2);
    QuorClient c(nullptr);
    // The effective group 30 is not among {10, 20}, so it is added in first place, the former
    // first group 10 ends up last, and the count grows from 2 to 3.
    bool ok = c.clientGids == std::vector<uint32_t>{30, 20, 10} && c.numGroups == 3 &&
              c.clientEgid == 30;
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(NameLookups, UnknownIdsGiveTheirNumberAndUnknownNamesGive22) {
  char *n = GetUserName(0);
  EXPECT_STREQ(n, "root");
  // The caller owns the returned array and frees it with delete[], also when it holds only the
  // number as text.
  delete[] n;
  n = GetUserName(47114711);
  EXPECT_STREQ(n, "47114711");
  delete[] n;
  n = GetGroupName(47114711);
  EXPECT_STREQ(n, "47114711");
  delete[] n;
  int id = -1;
  EXPECT_EQ(GetUid("root", &id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(GetUid("no-such-user-quor", &id), EINVAL);
  EXPECT_EQ(GetGid("no-such-group-quor", &id, false), EINVAL);
}

// ---- impersonation --------------------------------------------------------------------

enum class Proxy { None, Proper, Mode0775, DirSymlink, EntryMissing, EntrySymlink };

// Builds QUOR_HOME/conf/proxy as the row asks, with an entry for "root".
void MakeProxyDir(const std::string &home, Proxy kind) {
  std::string conf = home + "/conf";
  // The conf directory is made for Proxy::None too, so that row differs from the proper one only
  // by the absent proxy directory.
  mkdir(conf.c_str(), 0755);
  std::string proxy = conf + "/proxy";
  if (kind == Proxy::None) return;
  // For DirSymlink the directory behind the link has the proper mode and entry, so the link itself
  // is the only reason left for refusing it.
  std::string real = kind == Proxy::DirSymlink ? home + "/realproxy" : proxy;
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  // The umask takes bits away from the mode given to mkdir: with umask 022, 0775 would turn into
  // 0755 and the row would test nothing. chmod sets the mode exactly.
  ASSERT_EQ(chmod(real.c_str(), kind == Proxy::Mode0775 ? 0775 : 0755), 0);
  if (kind == Proxy::DirSymlink) {
    ASSERT_EQ(symlink(real.c_str(), proxy.c_str()), 0);
  }
  std::string entry = real + "/root";
  if (kind == Proxy::EntrySymlink) {
    // The link points to an existing regular file, so a refusal cannot come from a dangling link.
    std::string target = home + "/target";
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(symlink(target.c_str(), entry.c_str()), 0);
  } else if (kind != Proxy::EntryMissing) {
    FILE *f = fopen(entry.c_str(), "w");  // an empty regular file is enough
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
}

TEST(Impersonation, TheProxyUserDirectoryMustBeARootOwned0755DirectoryWithAnEntryForTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "the proxy-user directory must be owned by root";
  SetClusterConfParsingDone();
  struct Case {
    const char *env;  // null: unset
    Proxy proxy;
    // The two results differ because impersonation can be off in two ways. If it was not asked
    // for, another uid still passes; if it was asked for but the directory fails the test, another
    // uid is refused.
    bool enabled;
    bool otherUserValid;
  } cases[] = {
      {nullptr, Proxy::Proper, false, true},  // disabled: no check, the process user is used
      {"", Proxy::Proper, true, true},        // an empty value counts as set
      {"1", Proxy::Proper, true, true},
      {"1", Proxy::EntryMissing, false, false},
      {"1", Proxy::Mode0775, false, false},
      {"1", Proxy::DirSymlink, false, false},
      {"1", Proxy::EntrySymlink, false, false},
      {"1", Proxy::None, false, false},
  };
  for (const Case &c : cases) {
    // A new home for each row keeps one row's directories out of the next.
    TempDir home;
    MakeProxyDir(home.path(), c.proxy);
    ScopedEnv h("QUOR_HOME", home.path().c_str());
    ScopedEnv e("QUOR_IMPERSONATION_ENABLED", c.env);
    // Both variables are set before the client is built, and as locals are destroyed in reverse
    // order, they and the directory outlast it.
    QuorClient client("impersonation");
    EXPECT_EQ(client.impersonationEnabled(), c.enabled) << int(c.proxy) << " env " << (c.env ? c.env : "unset");
    // Adding 4242 gives a uid other than the default one, which would pass without regard to the
    // directory.
    EXPECT_EQ(client.UserValidForOperation(client.clientUid + 4242, "someone"), c.otherUserValid)
        << int(c.proxy);
    EXPECT_TRUE(client.UserValidForOperation(client.clientUid, nullptr)) << "the default uid is always valid";
  }
}

TicketAndKey MakeTicket(uint32_t uid, std::vector<uint32_t> gids) {
  Key serverKey;
  Security::GenerateRandomKey(&serverKey);
  TicketAndKey tk;
  // EXPECT is used because ASSERT can only return from a void function. On failure the test is
  // marked as failed and still gets the ticket message back.
  EXPECT_EQ(Security::GenerateTicketAndKeyUsingServerKey(ServerKey, &serverKey, "tester", 6, uid,
                                                         gids.data(), uint32_t(gids.size()),
                                                         Security::MAX_EXPIRY_TIME, 0, false, &tk),
            0);
  return tk;
}

// The option is kept in the process-wide Security instance under the cluster name and is not reset
// here, so each test uses names of its own. It has to be set before the client for that cluster is
// built.
void MakeSecure(const char *cluster) {
  ASSERT_EQ(Security::GetSecurityInstance()->SetClusterOption(cluster, "secure", "true"), 0);
}

// A secure client's tickets let it act for others; that must not open
// impersonation for the other clients of the process.
TEST(Impersonation, ASecureClientDoesNotEnableImpersonationForOtherClients) {
  TempDir home;  // no proxy-user directory: plain clients may not impersonate
  ScopedEnv h("QUOR_HOME", home.path().c_str());
  ScopedEnv e("QUOR_IMPERSONATION_ENABLED", "1");
  SetClusterConfParsingDone();
  // One plain client is built before the secure one and another after it. The first would show a
  // setting changed behind its back, the second one inherited from the secure client.
  QuorClient before("plain-before");
  ASSERT_FALSE(before.impersonationEnabled());

  MakeSecure("secure-impersonating");
  TicketAndKey tk = MakeTicket(1234, {55, 66});
  // The ticket has to be in place before the constructor runs, since the checks below expect the
  // default uid and groups to be the ticket's without any call to Init.
  ASSERT_EQ(Security::GetSecurityInstance()->SetTicketAndKey(ServerKey, "secure-impersonating", &tk), 0);
  QuorClient secure("secure-impersonating");
  EXPECT_TRUE(secure.impersonationEnabled());
  EXPECT_TRUE(secure.UserValidForOperation(4242, "someone"));
  EXPECT_EQ(secure.clientUid, 1234u) << "the default identity is the ticket's";
  EXPECT_EQ(secure.clientGids, (std::vector<uint32_t>{55, 66}));
  EXPECT_EQ(secure.clientGid, 55u);

  // The same object is asked a second time, now that a secure client exists.
  EXPECT_FALSE(before.impersonationEnabled());
  EXPECT_FALSE(before.UserValidForOperation(before.clientUid + 4242, "someone"));
  QuorClient after("plain-after");
  EXPECT_FALSE(after.impersonationEnabled());
  EXPECT_FALSE(after.UserValidForOperation(after.clientUid + 4242, "someone"));
}

// A listening socket that records whether anybody connected.
class SilentListener {
 public:
  SilentListener() { fd_ = testsupport::ListenTcp(INADDR_LOOPBACK, &port_, 4); }
  ~SilentListener() { close(fd_); }
  // The address goes in the upper 32 bits and the port in the lower ones: loopback with port 8080
  // (0x1f90) gives 0x7f00000100001f90.
  uint64_t Address() const { return uint64_t(0x7f000001) << 32 | port_; }
  // The kernel completes connections to a listening socket without accept, and a waiting one makes
  // the socket readable. The timeout of 0 makes this a look at the present state, and nothing is
  // taken from the queue.
  bool SomebodyConnected() {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Without a usable ticket a secure client fails with the ticket error before
// it sends anything; it never goes on as uid 0.
TEST(SecureIdentity, WithoutAUsableTicketInitFailsWithTheTicketErrorAndSendsNothing) {
  TempDir home;  // no server ticket file either
  ScopedEnv h("QUOR_HOME", home.path().c_str());
  // The path lies in the new, empty directory, so a ticket file belonging to the user who runs the
  // tests is not picked up.
  ScopedEnv t("QUOR_TICKETFILE_LOCATION", (home.path() + "/no-ticket").c_str());
  SetClusterConfParsingDone();
  MakeSecure("secure-no-ticket");
  MakeSecure("secure-no-uid");
  // This ticket has sealed contents and a user key but no uid, so it is found and then rejected,
  // which gives a different error from having no ticket.
  TicketAndKey noUid;
  noUid.set_encryptedticket("sealed");
  noUid.mutable_userkey()->set_key(std::string(32, 'k'));
  ASSERT_EQ(Security::GetSecurityInstance()->SetTicketAndKey(ServerKey, "secure-no-uid", &noUid), 0);
  struct Case {
    const char *cluster;
    int error;
  } cases[] = {{"secure-no-ticket", kErrNoTicket}, {"secure-no-uid", kErrInvalidTicket}};
  for (const Case &c : cases) {
    // Each row has its own listener, so a connection can be blamed on the right cluster.
    SilentListener cldb;
    uint64_t ip = cldb.Address();
    QuorClient client(c.cluster);
    EXPECT_TRUE(client.securityEnabled());
    EXPECT_EQ(client.Init(&ip, 1, 0, 0, 0, nullptr, nullptr, false), c.error) << c.cluster;
    // GetClient has no error code to return, so the same failure shows as a null client.
    EXPECT_EQ(QuorClient::GetClient(nullptr, c.cluster, &ip, 1, 0, 0, 0, nullptr, nullptr, false,
                                    nullptr),
              nullptr)
        << c.cluster;
    // Checked after both attempts, so one look covers Init and GetClient.
    EXPECT_FALSE(cldb.SomebodyConnected()) << c.cluster << ": nothing may be sent without a ticket";
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
