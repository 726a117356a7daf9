// quor-testcluster as a child process, the way a test or the demo runs it:
// its start-up line, the files it writes (read back with the library's own
// readers), its control commands, how it ends, and a secure cluster that
// answers only callers with a ticket and hands the server key only to the
// holder of the server ticket.
#include "tests/testcluster/clustertest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/common/clusterconf.h"
#include "fs/common/security.h"
#include "tests/support/clusterprocess.h"

namespace quor {
namespace testcluster {
namespace {

namespace cldb = fs::cldb;
using test::BindTo;
using test::Call;
using test::ClusterInfoStatus;
using test::TempDir;
using test::kLoopback;
using test::NonLoopbackAddress;
using test::Watchdog;
using testsupport::ClusterProcess;

// The ports of the cluster line of the configuration file, read with the
// library's reader.
std::vector<uint16_t> CldbPorts(const std::string &home, bool *secure) {
  fs::ClusterConfParser p((home + "/conf/quor-clusters.conf").c_str());
  std::vector<uint16_t> ports;
  const char *def = p.GetDefaultClusterName();
  EXPECT_NE(def, nullptr);
  if (!def || std::string(def) != "testcluster") return ports;
  fs::ClusterConfEntry *e = p.FindEntry("testcluster");
  if (!e) return ports;
  for (fs::CLDBHost *h : e->GetHosts()) {
    EXPECT_EQ(h->GetNumIps(), 1);
    EXPECT_EQ(h->GetIp(0), kLoopback);
    ports.push_back(uint16_t(h->GetPort()));
  }
  *secure = fs::Security::GetSecurityInstance()->GetClusterOptions()->IsSecurityEnabled("testcluster");
  return ports;
}

TEST(QuorTestCluster, StartsWritesItsFilesTakesCommandsAndEndsWithItsInput) {
  Watchdog dog(120);
  ASSERT_GT(fs::RpcThr::Initialize(0, nullptr, 0), 0);
  TempDir dir;
  const std::string &home = dir.path();
  ASSERT_FALSE(home.empty());
  ClusterProcess p;
  std::string first;
  ASSERT_TRUE(p.Start({"--home", home, "--cldbs", "3", "--fileservers", "2"}, &first));
  EXPECT_EQ(first, "cluster ready");

  bool secure = true;
  std::vector<uint16_t> ports = CldbPorts(home, &secure);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_FALSE(secure);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
  EXPECT_NE(access((home + "/conf/quorticket").c_str(), F_OK), 0);

  TiXmlDocument doc((home + "/hadoop/hadoop-0.20.2/conf/core-site.xml").c_str());
  ASSERT_TRUE(doc.LoadFile());
  TiXmlElement *prop = doc.RootElement() ? doc.RootElement()->FirstChildElement("property") : nullptr;
  ASSERT_NE(prop, nullptr);
  ASSERT_NE(prop->FirstChildElement("name"), nullptr);
  EXPECT_STREQ(prop->FirstChildElement("name")->GetText(), "fs.default.name");
  EXPECT_STREQ(prop->FirstChildElement("value")->GetText(), "quorfs:///");

  int err = 0;
  EXPECT_EQ(ClusterInfoStatus(BindTo(kLoopback, ports[0]), &err), 0);
  EXPECT_EQ(ClusterInfoStatus(BindTo(kLoopback, ports[2]), &err), 30);
  std::vector<std::string> counters = p.Command("counters");
  EXPECT_EQ(counters, (std::vector<std::string>{"cldb 0 2345 61 1", "cldb 2 2345 61 1", "ok"}));

  std::vector<std::string> portLines = p.Command("ports");
  ASSERT_EQ(portLines.size(), 6u);
  EXPECT_EQ(portLines[1], "cldb 1 127.0.0.1:" + std::to_string(ports[1]));

  EXPECT_EQ(p.Command("master 2"), std::vector<std::string>{"ok"});
  EXPECT_EQ(ClusterInfoStatus(BindTo(kLoopback, ports[2]), &err), 0);
  EXPECT_EQ(p.Command("fault status 17 cldb 2 2345 61"), std::vector<std::string>{"ok"});
  EXPECT_EQ(ClusterInfoStatus(BindTo(kLoopback, ports[2]), &err), 17);
  EXPECT_EQ(p.Command("stop cldb 2"), std::vector<std::string>{"ok"});
  ClusterInfoStatus(BindTo(kLoopback, ports[2]), &err);
  EXPECT_NE(err, 0);
  EXPECT_EQ(p.Command("restart cldb 2"), std::vector<std::string>{"ok"});
  int st = ClusterInfoStatus(BindTo(kLoopback, ports[2]), &err);
  if (err != 0) st = ClusterInfoStatus(BindTo(kLoopback, ports[2]), &err);
  EXPECT_EQ(st, 0);

  // The data commands.
  using Lines = std::vector<std::string>;
  EXPECT_EQ(p.Command("databytes"), (Lines{"written-remote 0 written-shm 0 read-remote 0 read-shm 0", "ok"}));
  EXPECT_EQ(p.Command("corrupt fs 1 2"), Lines{"ok"});
  EXPECT_EQ(p.Command("remoteread fs 0"), Lines{"ok"});
  for (const char *bad : {"corrupt cldb 0", "corrupt fs 2", "remoteread fs 0 0", "filesize /no/such/file", "filesize"})
    EXPECT_EQ(p.Command(bad).back().substr(0, 6), "error ") << bad;

  struct Bad {
    const char *cmd;
    const char *answer;
  };
  const Bad bad[] = {
      {"stop cldb 3", "error no such server cldb 3"},
      {"restart disk 0", "error unknown server kind disk"},
      {"master x", "error usage: master N"},
      {"fault explode cldb 0 2345 61", "error unknown fault explode"},
      {"fault drop cldb 0 2345", "error bad program or procedure"},
      {"fault drop cldb 0 2345 61 0", "error bad count"},
      {"counters now", "error usage: counters"},
      {"launch", "error unknown command launch"},
  };
  for (const Bad &b : bad) EXPECT_EQ(p.Command(b.cmd), std::vector<std::string>{b.answer}) << b.cmd;

  p.CloseInput();
  EXPECT_EQ(p.Wait(30), 0);
  // The home was the caller's: its files stay.
  EXPECT_EQ(access((home + "/conf/quor-clusters.conf").c_str(), R_OK), 0);
}

// `quorfs ARGS...` as a short client process of the cluster in `home`,
// with a page pool of its own; its exit status (-1 when it hung).
int RunQuorfs(const std::string &home, const std::vector<std::string> &args) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QUOR_HOME", home.c_str(), 1);
    setenv("QUOR_CLIENT_SHMEM", "2560", 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    alarm(60);
    std::string bin = std::string(QUOR_BIN_DIR) + "/quorfs";
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("quorfs"));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// "segments N bytes B" of the cluster: N.
int AttachedSegments(ClusterProcess &p, uint64_t *bytes) {
  std::vector<std::string> l = p.Command("segments");
  int n = -1;
  unsigned long long b = 0;
  if (l.size() == 2 && l[1] == "ok" && sscanf(l[0].c_str(), "segments %d bytes %llu", &n, &b) == 2) {
    *bytes = b;
    return n;
  }
  return -1;
}

// Each client process brings a 20 MiB page pool that the file server
// attaches when the client first names it; once the client is gone the
// server lets go of it, so a cluster that outlives many short clients does
// not hold their memory.
TEST(QuorTestCluster, ShortClientsLeaveNoSharedMemoryAttached) {
  Watchdog dog(280);
  TempDir dir;
  const std::string &home = dir.path();
  ASSERT_FALSE(home.empty());
  ClusterProcess p;
  std::string first;
  ASSERT_TRUE(p.Start({"--home", home}, &first));
  ASSERT_EQ(first, "cluster ready");
  std::string local = home + "/local.bin";
  {
    FILE *f = fopen(local.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 50000; ++i) fputc('a' + i % 23, f);
    fclose(f);
  }
  ASSERT_EQ(RunQuorfs(home, {"mkdir", "/shm"}), 0);
  constexpr int kClients = 200;
  uint64_t bytes = 0;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(RunQuorfs(home, {"put", local, "/shm/f" + std::to_string(i)}), 0) << "client " << i;
    if (i % 20 != 19) continue;
    // Only clients still running keep a segment: none at this moment.
    int n = AttachedSegments(p, &bytes);
    ASSERT_EQ(n, 0) << "after " << i + 1 << " clients: " << bytes << " bytes of their pools still attached";
    ASSERT_EQ(bytes, 0u);
  }
  std::vector<std::string> moved = p.Command("databytes");
  ASSERT_EQ(moved.size(), 2u);
  unsigned long long remote = 0, shm = 0;
  ASSERT_EQ(sscanf(moved[0].c_str(), "written-remote %llu written-shm %llu", &remote, &shm), 2);
  EXPECT_GE(shm, uint64_t(kClients) * 50000) << "the writes went through shared memory";
  p.CloseInput();
  EXPECT_EQ(p.Wait(30), 0);
}

TEST(QuorTestCluster, EndsWithStatusZeroOnSigterm) {
  Watchdog dog(60);
  TempDir dir;
  const std::string &home = dir.path();
  ClusterProcess p;
  std::string first;
  ASSERT_TRUE(p.Start({"--home", home}, &first));
  EXPECT_EQ(first, "cluster ready");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30), 0);
}

// Without --control, as a user starts it in the background: standard input
// is never read (an empty one does not stop it, a command is not answered),
// only a signal ends it.
TEST(QuorTestCluster, WithoutControlIgnoresStandardInputAndRunsUntilASignal) {
  Watchdog dog(60);
  TempDir dir;
  ClusterProcess p;
  p.NoControl();
  std::string first;
  ASSERT_TRUE(p.Start({"--home", dir.path()}, &first));
  EXPECT_EQ(first, "cluster ready");
  std::string line;
  ASSERT_TRUE(p.ReadLine(&line));
  EXPECT_NE(line.find("QUOR_HOME=" + dir.path()), std::string::npos) << line;
  // The cluster keeps no reader of its standard input: the write may meet a
  // closed pipe, which is as good.
  signal(SIGPIPE, SIG_IGN);
  std::string cmd = "counters\n";
  (void)!write(p.Input(), cmd.data(), cmd.size());
  p.CloseInput();
  EXPECT_TRUE(p.ReadFor(500).empty()) << "a command was answered";
  EXPECT_EQ(p.Wait(1), -1) << "the end of standard input stopped it";
  bool secure = true;
  EXPECT_EQ(CldbPorts(dir.path(), &secure).size(), 1u);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(30), 0);
}

// A home that a running cluster holds is refused, naming the running one,
// and its configuration is left as it was; a home that cannot be made is
// named in the error.
TEST(QuorTestCluster, RefusesAHomeInUseAndNamesAnUnusableHome) {
  Watchdog dog(60);
  TempDir dir;
  ClusterProcess running;
  std::string first;
  ASSERT_TRUE(running.Start({"--home", dir.path()}, &first));
  ASSERT_EQ(first, "cluster ready");
  std::string conf = dir.path() + "/conf/quor-clusters.conf";
  struct stat before;
  ASSERT_EQ(stat(conf.c_str(), &before), 0);

  ClusterProcess second;
  second.MergeStderr();
  std::string err;
  second.Start({"--home", dir.path()}, &err);
  EXPECT_EQ(second.Wait(30), 1);
  EXPECT_NE(err.find("in use by a running cluster (pid " + std::to_string(running.Pid()) + ")"), std::string::npos)
      << err;
  struct stat after;
  ASSERT_EQ(stat(conf.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);

  std::string file = dir.path() + "/plainfile";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ClusterProcess bad;
  bad.MergeStderr();
  bad.Start({"--home", file + "/home"}, &err);
  EXPECT_EQ(bad.Wait(30), 1);
  EXPECT_NE(err.find(file + "/home"), std::string::npos) << err;

  running.CloseInput();
  EXPECT_EQ(running.Wait(30), 0);
  // Once it ended, the home is free again.
  ClusterProcess again;
  ASSERT_TRUE(again.Start({"--home", dir.path()}, &first));
  EXPECT_EQ(first, "cluster ready");
}

TEST(QuorTestCluster, RefusesBadArgumentsWithUsage) {
  Watchdog dog(60);
  TempDir dir;
  const std::string &home = dir.path();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--home"},
      {"--home", home, "--cldbs", "0"},
      {"--home", home, "--cldbs", "13"},
      {"--home", home, "--fileservers", "two"},
      {"--home", home, "--colour"},
      {"--cldbs", "2"},
  };
  for (const auto &args : cases) {
    ClusterProcess p;
    std::string first;
    EXPECT_FALSE(p.Start(args, &first) && first == "cluster ready");
    EXPECT_EQ(p.Wait(30), 2);
  }
}

// ---- a secure cluster -------------------------------------------------------------------------

TEST(QuorTestCluster, SecureClusterAnswersOnlyTicketsAndGivesTheServerKeyOnlyForTheServerTicket) {
  Watchdog dog(120);
  TempDir dir;
  const std::string &home = dir.path();
  ClusterProcess p;
  std::string first;
  // All interfaces, to be reached through the non-loopback address as well.
  ASSERT_TRUE(p.Start({"--home", home, "--secure", "--cldbs", "3", "--bind", "0.0.0.0"}, &first));
  ASSERT_EQ(first, "cluster ready");
  for (const char *f : {"/conf/quorkeyfilekey", "/conf/quorserverticket", "/conf/quorticket"}) {
    struct stat st;
    ASSERT_EQ(stat((home + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // This process is a client of the cluster, with the files it wrote.
  setenv("QUOR_KEYFILE_KEY_FILE", (home + "/conf/quorkeyfilekey").c_str(), 1);
  setenv("QUOR_TICKETFILE_LOCATION", (home + "/conf/quorticket").c_str(), 1);
  ASSERT_GT(fs::RpcThr::Initialize(0, nullptr, 0), 0);
  bool secure = false;
  std::vector<uint16_t> ports = CldbPorts(home, &secure);
  ASSERT_EQ(ports.size(), 3u);
  ASSERT_TRUE(secure);
  fs::Security *sec = fs::Security::GetSecurityInstance();
  fs::TicketAndKey userTicket;
  ASSERT_EQ(sec->GetTicketAndKeyForCluster(fs::ServerKey, "testcluster", &userTicket), 0);
  EXPECT_EQ(userTicket.usercreds().uid(), uint32_t(getuid()));
  uint32_t eth = NonLoopbackAddress();

  // Plain callers: the frames never reach a program (nothing is counted).
  int err = 0;
  ClusterInfoStatus(BindTo(kLoopback, ports[2]), &err);
  EXPECT_NE(err, 0);
  if (eth) {
    ClusterInfoStatus(BindTo(eth, ports[2]), &err);
    EXPECT_NE(err, 0);
  }
  EXPECT_EQ(p.Command("counters"), std::vector<std::string>{"ok"});

  // With the user ticket: answered, over loopback and the other address.
  auto userBinding = [&](uint32_t ip, uint16_t port) {
    return BindTo(ip, port, "testcluster", fs::ServerKey, true);
  };
  EXPECT_EQ(ClusterInfoStatus(userBinding(kLoopback, ports[0]), &err), 0);
  if (eth) {
    EXPECT_EQ(ClusterInfoStatus(userBinding(eth, ports[0]), &err), 0);
  } else {
    fprintf(stderr, "no non-loopback address: the secure path was tried over loopback only\n");
  }
  // ... but the server key is not for a user ticket, whatever the request claims.
  cldb::GetServerKeyRequest keyReq;
  keyReq.set_sendblacklistinfo(true);
  *keyReq.mutable_creds() = userTicket.usercreds();
  cldb::GetServerKeyResponse keyResp;
  ASSERT_EQ(Call(userBinding(kLoopback, ports[0]), fs::CldbProgramId, cldb::GetServerKeyProc, keyReq, &keyResp), 0);
  EXPECT_EQ(keyResp.status(), EPERM);
  EXPECT_FALSE(keyResp.has_serverkey());

  // With the server ticket (key type CldbKey) at the new master: the key,
  // which opens the user ticket.
  ASSERT_EQ(sec->AddNewQuorServerTicketEntries((home + "/conf/quorserverticket").c_str()), 0);
  fs::TicketAndKey serverTicket;
  ASSERT_EQ(sec->GetTicketAndKeyForCluster(fs::CldbKey, "testcluster", &serverTicket), 0);
  EXPECT_EQ(p.Command("master 1"), std::vector<std::string>{"ok"});
  *keyReq.mutable_creds() = serverTicket.usercreds();
  keyResp.Clear();
  fs::RpcBinding *cldbKeyBinding = BindTo(kLoopback, ports[1], "testcluster", fs::CldbKey, true);
  ASSERT_EQ(Call(cldbKeyBinding, fs::CldbProgramId, cldb::GetServerKeyProc, keyReq, &keyResp), 0);
  ASSERT_EQ(keyResp.status(), 0);
  ASSERT_EQ(keyResp.serverkey().key().size(), 32u);
  fs::Security opener;
  ASSERT_EQ(opener.SetKey(fs::ServerKey, &keyResp.serverkey()), 0);
  fs::Ticket opened;
  const std::string &sealed = userTicket.encryptedticket();
  ASSERT_EQ(opener.DecryptTicket(reinterpret_cast<const uint8_t *>(sealed.data()), int(sealed.size()), &opened), 0);
  EXPECT_EQ(opened.usercreds().uid(), userTicket.usercreds().uid());

  p.CloseInput();
  EXPECT_EQ(p.Wait(30), 0);
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
