// The whole secure path end to end: `quor-testcluster --secure` as a child
// process, with relays in front of its cluster directory and its file server
// (the client's cluster file and the directory's answers name the relays),
// reached through the C API and `quorfs`. Every frame that passes must be the
// encrypted form, the user's ticket file decides who the client is, the
// server key is fetched only by a process that has no ticket of its own, an
// expired ticket and a blacklisted user are refused, and no secret reaches a
// trace, a log or an error text. Each case runs on loopback and, when the
// machine has one, on its network address.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/common/security.h"
#include "fs/common/securityglobals.h"
#include "fs/proto/protowrap.h"
#include "tests/secure_e2e/e2e.h"
#include "tests/support/files.h"

namespace quor {
namespace e2e {
namespace {

using testsupport::ListFiles;

constexpr int kCldbProgram = 2345;
constexpr int kGetServerKeyProc = 190;
constexpr int kContainerRootLookupProc = 5;
constexpr int kErrNoTicket = 20020;
constexpr int kErrInvalidTicket = 20021;
constexpr int kErrPeerClosed = ECONNRESET;  // a connection closed by the peer
constexpr int kChunk = 1 << 20;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s) c = char(gen() & 0xff);
  return s;
}

std::string Join(const std::vector<std::string> &v) {
  std::string out;
  for (const std::string &s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Standard error of a child into `path` from here on.
void StderrTo(const std::string &path) {
  fflush(stderr);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    dup2(fd, 2);
    close(fd);
  }
}

class SecureEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    addr_ = "127.0.0.1";
    if (GetParam()) {
      addr_ = NonLoopbackAddress();
      if (addr_.empty()) GTEST_SKIP() << "no non-loopback address";
    }
    ASSERT_FALSE(root_.path().empty());
    clusterHome_ = root_.path() + "/cluster";
    clientHome_ = root_.path() + "/client";
    ASSERT_EQ(mkdir(clusterHome_.c_str(), 0700), 0);
    cluster_.reset(new ClusterChild(clusterHome_, GetParam() ? addr_ : "", root_.path() + "/cluster.stderr"));
    ASSERT_TRUE(cluster_->ready()) << "quor-testcluster --secure did not start";

    cldbRelay_.reset(new Relay(addr_, cluster_->Address("cldb 0")));
    fsRelay_.reset(new Relay(addr_, cluster_->Address("fs 0")));
    ASSERT_NE(cldbRelay_->port(), 0);
    ASSERT_NE(fsRelay_->port(), 0);
    bool ok = false;
    // The cluster directory names the relays, so that every connection goes
    // through one.
    cluster_->Command("advertise fs 0 " + std::to_string(fsRelay_->port()), &ok);
    ASSERT_TRUE(ok);
    cluster_->Command("advertise cldb 0 " + std::to_string(cldbRelay_->port()), &ok);
    ASSERT_TRUE(ok);
    // As on a cluster whose volumes have wire security: file and row data
    // travel encrypted too.
    cluster_->Command("wiresecure /", &ok);
    ASSERT_TRUE(ok);

    // The client's own installation directory: the cluster reached through
    // the relay, the client's trace raised to its most detailed level, and
    // file data over the connection (not through shared memory with the
    // server on this host), so that it passes the relay too.
    ASSERT_EQ(mkdir(clientHome_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((clientHome_ + "/conf").c_str(), 0700), 0);
    ASSERT_EQ(system(("mkdir -p '" + clientHome_ + "/hadoop/hadoop-0.20.2/conf'").c_str()), 0);
    ASSERT_TRUE(WriteFile(clientHome_ + "/conf/quor-clusters.conf",
                          "testcluster secure=true " + addr_ + ":" + std::to_string(cldbRelay_->port()) + "\n",
                          0644));
    ASSERT_TRUE(WriteFile(clientHome_ + "/hadoop/hadoop-0.20.2/conf/core-site.xml",
                          "<?xml version=\"1.0\"?>\n<configuration>\n"
                          "<property><name>fs.default.name</name><value>quorfs:///</value></property>\n"
                          "<property><name>fs.quor.trace</name><value>DEBUG</value></property>\n"
                          "<property><name>fs.quor.io.remoteonly</name><value>true</value></property>\n"
                          "</configuration>\n",
                          0644));

    // What must never show: the key-file key, the tickets and their keys.
    keyFileKeyText_ = ReadFile(KeyFileKeyPath());
    std::string kfk = KeyFileKeyBytes(keyFileKeyText_);
    ASSERT_EQ(kfk.size(), 32u);
    AddSecret("key-file key", kfk);
    AddSecret("key-file key text", keyFileKeyText_.substr(0, 64));
    AddTicketFileSecrets("user ticket", clusterHome_ + "/conf/quorticket", &userKey_);
    std::string serverTicketKey;
    AddTicketFileSecrets("server ticket", clusterHome_ + "/conf/quorserverticket", &serverTicketKey);
    ASSERT_EQ(userKey_.size(), 32u);
  }

  std::string KeyFileKeyPath() const { return clusterHome_ + "/conf/quorkeyfilekey"; }
  std::string UserTicketPath() const { return clusterHome_ + "/conf/quorticket"; }

  void AddSecret(const std::string &name, const std::string &secret) {
    for (const SecretForm &f : FormsOf(name, secret)) secrets_.push_back(f);
  }

  // The encoded line, the sealed ticket and the user key of a ticket file.
  void AddTicketFileSecrets(const std::string &name, const std::string &path, std::string *userKey) {
    std::string text = ReadFile(path);
    std::string line = text.substr(0, text.find('\n'));
    std::string encoded = line.substr(line.find(' ') + 1);
    secrets_.push_back({name + " file text", encoded.substr(0, 48)});
    fs::TicketAndKey t;
    ASSERT_TRUE(t.ParseFromString(DecodeKeyFileLine(keyFileKeyText_, text))) << name;
    AddSecret(name + " user key", t.userkey().key());
    AddSecret(name + " sealed ticket", t.encryptedticket());
    *userKey = t.userkey().key();
  }

  // Environment of a client: the client's home, the key-file key, the
  // user's ticket file (`ticketFile`, empty: unset) and the RPC trace.
  void ClientEnv(const std::string &ticketFile) const {
    setenv("QUOR_HOME", clientHome_.c_str(), 1);
    setenv("QUOR_KEYFILE_KEY_FILE", KeyFileKeyPath().c_str(), 1);
    setenv("QUOR_RPCTRACE", "5", 1);
    if (ticketFile.empty()) unsetenv("QUOR_TICKETFILE_LOCATION");
    else setenv("QUOR_TICKETFILE_LOCATION", ticketFile.c_str(), 1);
  }

  // Checks every frame the relays recorded: the encrypted form always, and
  // with `openWithUserKey` also that each opens with the user key of the
  // ticket file or a session key handed out under it. Returns the session
  // keys seen.
  std::vector<std::string> CheckRelayedFrames(bool openWithUserKey, int *frames) {
    std::vector<std::string> keys;
    if (openWithUserKey) keys.push_back(userKey_);
    std::vector<std::string> sessionKeys;
    *frames = 0;
    for (Relay *r : {cldbRelay_.get(), fsRelay_.get()}) {
      for (const Relay::Stream &s : r->Streams()) {
        // The answers first: they carry the session keys that open the
        // requests after the first.
        FrameReport replies = ReadSecureFrames(s.toClient, false, openWithUserKey ? &keys : nullptr);
        FrameReport requests = ReadSecureFrames(s.toServer, true, openWithUserKey ? &keys : nullptr);
        for (const FrameReport *rep : {&replies, &requests}) {
          EXPECT_TRUE(rep->problems.empty()) << Join(rep->problems);
          if (openWithUserKey) {
            EXPECT_EQ(rep->opened, rep->frames);
          }
          *frames += rep->frames;
          for (const std::string &k : rep->sessionKeys) sessionKeys.push_back(k);
        }
        if (requests.frames > 0) {
          EXPECT_GE(requests.withTicket, 1) << "a connection's first request carries the ticket";
        }
      }
    }
    return sessionKeys;
  }

  // No secret in the given files nor in any other file the run left (traces,
  // logs, error texts, outputs); only the ticket and key files themselves
  // hold secrets. Also no sanitizer report in them.
  void ExpectNoSecretsIn(const std::vector<std::string> &named) {
    std::vector<std::string> files = named;
    ListFiles(root_.path(), &files);
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    for (const std::string &f : files) {
      if (f.rfind(clusterHome_ + "/conf/", 0) == 0 || f == clientHome_ + "/conf/quorserverticket") continue;
      std::string text = ReadFile(f);
      std::vector<std::string> found = FindSecrets(text, secrets_);
      EXPECT_TRUE(found.empty()) << f << " holds " << Join(found);
      // The children's own error output is here too: a sanitizer report in
      // a client or the cluster fails the run.
      EXPECT_EQ(text.find("AddressSanitizer"), std::string::npos) << f;
      EXPECT_EQ(text.find("runtime error:"), std::string::npos) << f;
    }
  }

  // RunInChild with the relays parked across the fork.
  bool Child(const std::function<void()> &body, const std::function<void()> &meanwhile = {}) {
    cldbRelay_->Hold();
    fsRelay_->Hold();
    return RunInChild(240, body, [&] {
      cldbRelay_->Release();
      fsRelay_->Release();
      if (meanwhile) meanwhile();
    });
  }

  // quorfs ARGS... in a child with the client environment; its exit status,
  // its output and its error text in `out`/`err` files under the root.
  int Quorfs(const std::vector<std::string> &args, const std::string &ticketFile, const std::string &tag) {
    std::string bin = std::string(QUOR_BIN_DIR) + "/quorfs";
    std::string outPath = root_.path() + "/quorfs." + tag + ".out", errPath = root_.path() + "/quorfs." + tag + ".err";
    cldbRelay_->Hold();
    fsRelay_->Hold();
    pid_t pid = fork();
    if (pid == 0) {
      ClientEnv(ticketFile);
      int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      alarm(120);
      std::vector<std::string> a = {bin};
      a.insert(a.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (std::string &s : a) argv.push_back(&s[0]);
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    cldbRelay_->Release();
    fsRelay_->Release();
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    outputs_.push_back(outPath);
    outputs_.push_back(errPath);
    int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (status != 0) {
      // The end of its error output, for the report of a failing check.
      std::string err = ReadFile(errPath);
      printf("quorfs %s: status %d: ...%s\n", tag.c_str(), status, err.substr(err.size() > 400 ? err.size() - 400 : 0).c_str());
    }
    return status;
  }

  Watchdog dog_{280};  // first: it guards the set-up too
  TempDir root_;
  std::string addr_, clusterHome_, clientHome_, keyFileKeyText_, userKey_;
  std::unique_ptr<ClusterChild> cluster_;
  std::unique_ptr<Relay> cldbRelay_, fsRelay_;
  std::vector<SecretForm> secrets_;
  std::vector<std::string> outputs_;
};

// The C API with the user's ticket file: a directory, a file of several
// chunks written and read back byte for byte, a listing, a rename and a
// removal, all over encrypted frames, with no server-key retrieval and no
// secret in the traces.
TEST_P(SecureEndToEnd, CApiRunsEncryptedWithTheUserTicketAndLeaksNothing) {
  const std::string dir = "/e2e-capi-dir-7f3a", file = dir + "/payload-c41d.bin", moved = dir + "/moved-9be2.bin";
  const std::string data = RandomBytes(5 * kChunk + 12345, 22);
  std::string errPath = root_.path() + "/capi.stderr", textsPath = root_.path() + "/capi.errors";
  cluster_->Command("reset");
  bool ok = Child([&] {
    StderrTo(errPath);
    ClientEnv(UserTicketPath());
    security_logLevel = 2;
    std::string texts;
    auto fail = [&](const char *what) {
      int e = errno;
      texts += std::string(what) + ": " + strerror(e) + "\n";
      WriteFile(textsPath, texts, 0600);
      return e;
    };
    hdfsFS fs = hdfsConnect("default", 0);
    ASSERT_NE(fs, nullptr) << fail("connect");
    ASSERT_EQ(hdfsCreateDirectory(fs, dir.c_str()), 0) << fail("mkdir");
    hdfsFile f = hdfsOpenFile(fs, file.c_str(), O_WRONLY, 0, 0, kChunk);
    ASSERT_NE(f, nullptr) << fail("create");
    // Uneven pieces so that writes straddle the chunk edges.
    for (size_t off = 0; off < data.size();) {
      size_t n = std::min<size_t>(data.size() - off, 300007);
      ASSERT_EQ(hdfsWrite(fs, f, data.data() + off, tSize(n)), tSize(n)) << fail("write");
      off += n;
    }
    ASSERT_EQ(hdfsCloseFile(fs, f), 0) << fail("close");

    hdfsFileInfo *info = hdfsGetPathInfo(fs, file.c_str());
    ASSERT_NE(info, nullptr) << fail("stat");
    EXPECT_EQ(info->mSize, tOffset(data.size()));
    EXPECT_EQ(info->mBlockSize, tOffset(kChunk));
    hdfsFreeFileInfo(info, 1);

    f = hdfsOpenFile(fs, file.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr) << fail("open");
    std::string back(data.size(), '\0');
    size_t got = 0;
    while (got < back.size()) {
      tSize n = hdfsRead(fs, f, &back[got], tSize(std::min<size_t>(back.size() - got, 1 << 20)));
      ASSERT_GT(n, 0) << fail("read");
      got += size_t(n);
    }
    EXPECT_TRUE(back == data) << "the file reads back changed";
    // A read straddling a chunk edge.
    std::string edge(4096, '\0');
    ASSERT_EQ(hdfsPread(fs, f, 3 * kChunk - 2048, &edge[0], 4096), 4096) << fail("pread");
    EXPECT_EQ(edge, data.substr(3 * kChunk - 2048, 4096));
    ASSERT_EQ(hdfsCloseFile(fs, f), 0);

    int n = 0;
    hdfsFileInfo *list = hdfsListDirectory(fs, dir.c_str(), &n);
    ASSERT_EQ(n, 1) << fail("list");
    EXPECT_NE(std::string(list[0].mName).find("payload-c41d.bin"), std::string::npos);
    hdfsFreeFileInfo(list, n);
    ASSERT_EQ(hdfsRename(fs, file.c_str(), moved.c_str()), 0) << fail("rename");
    EXPECT_NE(hdfsExists(fs, file.c_str()), 0);
    EXPECT_EQ(hdfsExists(fs, moved.c_str()), 0);
    ASSERT_EQ(hdfsDelete(fs, dir.c_str(), 1), 0) << fail("delete");
    EXPECT_NE(hdfsExists(fs, dir.c_str()), 0);
    // A failure's text, too, must hold nothing secret.
    EXPECT_EQ(hdfsOpenFile(fs, (dir + "/none").c_str(), O_RDONLY, 0, 0, 0), nullptr);
    fail("open of a removed file");
  });
  EXPECT_TRUE(ok) << "the client's checks failed (see above)";

  // The ticket file was used: the client never asked for the server key
  // (while the counters did see its lookups).
  EXPECT_EQ(cluster_->Calls(kCldbProgram, kGetServerKeyProc), 0u);
  EXPECT_GT(cluster_->Calls(kCldbProgram, kContainerRootLookupProc), 0u);

  int frames = 0;
  std::vector<std::string> sessionKeys = CheckRelayedFrames(true, &frames);
  EXPECT_GT(frames, 20);
  EXPECT_FALSE(sessionKeys.empty()) << "no authentication passed the relays";
  for (const std::string &k : sessionKeys) AddSecret("session key", k);

  // Neither the file's bytes nor the names travel in the clear.
  std::string wire = cldbRelay_->AllBytes() + fsRelay_->AllBytes();
  EXPECT_GT(wire.size(), data.size());
  for (size_t off : {size_t(0), size_t(kChunk - 20), size_t(2 * kChunk + 777), data.size() - 40})
    EXPECT_EQ(wire.find(data.substr(off, 32)), std::string::npos) << "file bytes at " << off << " on the wire";
  for (const char *name : {"e2e-capi-dir-7f3a", "payload-c41d", "moved-9be2"})
    EXPECT_EQ(wire.find(name), std::string::npos) << name << " on the wire";

  // Every connection the client opened went to a relay.
  std::string trace = ReadFile(errPath);
  int connects = 0;
  for (size_t at = trace.find("Connect to peer "); at != std::string::npos;
       at = trace.find("Connect to peer ", at + 1)) {
    unsigned ip = 0, port = 0;
    ASSERT_EQ(sscanf(trace.c_str() + at, "Connect to peer %x %u", &ip, &port), 2);
    EXPECT_TRUE(port == cldbRelay_->port() || port == fsRelay_->port()) << "a connection past the relays, port " << port;
    ++connects;
  }
  EXPECT_GE(connects, 2);

  // The traces were on (so the check below looks at something) and hold
  // no secret; nor do the cluster's or the error texts.
  EXPECT_NE(trace.find("Authentication complete for"), std::string::npos) << "the RPC trace was not on";
  EXPECT_NE(ReadFile(textsPath).find("open of a removed file"), std::string::npos);
  ExpectNoSecretsIn({errPath, textsPath, root_.path() + "/cluster.stderr"});
}

// quorfs, the way the demo uses it, against the same secure cluster.
TEST_P(SecureEndToEnd, QuorfsCommandsRunEncryptedAndLeakNothing) {
  const std::string local = root_.path() + "/big.bin", back = root_.path() + "/back.bin";
  const std::string data = RandomBytes(3 * kChunk + 4321, 7);
  ASSERT_TRUE(WriteFile(local, data, 0600));
  const std::string t = UserTicketPath();
  EXPECT_EQ(Quorfs({"mkdir", "-p", "/e2e-tool-5d21/data"}, t, "mkdir"), 0);
  EXPECT_EQ(Quorfs({"put", local, "/e2e-tool-5d21/data/big.bin"}, t, "put"), 0);
  EXPECT_EQ(Quorfs({"ls", "/e2e-tool-5d21/data"}, t, "ls"), 0);
  EXPECT_NE(ReadFile(root_.path() + "/quorfs.ls.out").find("big.bin"), std::string::npos);
  EXPECT_EQ(Quorfs({"get", "/e2e-tool-5d21/data/big.bin", back}, t, "get"), 0);
  EXPECT_TRUE(ReadFile(back) == data) << "quorfs get gave other bytes";
  EXPECT_EQ(Quorfs({"mv", "/e2e-tool-5d21/data/big.bin", "/e2e-tool-5d21/data/old.bin"}, t, "mv"), 0);
  EXPECT_EQ(Quorfs({"stat", "/e2e-tool-5d21/data/old.bin"}, t, "stat"), 0);
  EXPECT_EQ(Quorfs({"rm", "-r", "/e2e-tool-5d21"}, t, "rm"), 0);
  EXPECT_NE(Quorfs({"stat", "/e2e-tool-5d21"}, t, "gone"), 0);
  EXPECT_EQ(cluster_->Calls(kCldbProgram, kGetServerKeyProc), 0u);

  int frames = 0;
  for (const std::string &k : CheckRelayedFrames(true, &frames)) AddSecret("session key", k);
  EXPECT_GT(frames, 20);
  std::string wire = cldbRelay_->AllBytes() + fsRelay_->AllBytes();
  EXPECT_EQ(wire.find(data.substr(kChunk, 32)), std::string::npos);
  EXPECT_EQ(wire.find("e2e-tool-5d21"), std::string::npos);
  std::vector<std::string> files = outputs_;
  files.push_back(root_.path() + "/cluster.stderr");
  ExpectNoSecretsIn(files);
}

// Which ticket a client holds decides whether it may work at all: with none
// it fails before it sends anything; with only the cluster's server ticket
// it fetches the server key from the cluster directory; an expired ticket
// and a blacklisted user are refused by the servers.
TEST_P(SecureEndToEnd, TicketsDecideWhoIsServed) {
  struct Case {
    const char *name;
    bool serverTicketInHome;  // the client's home holds the cluster's server ticket file
    const char *ticket;       // "user", "missing", "expired", "external"
    bool blacklistFirst;      // the user is blacklisted before the client starts
    int connectErrno;         // 0: hdfsConnect succeeds
    int mkdirErrno;           // 0: a directory can be made
    bool fetchesServerKey;
  };
  const Case cases[] = {
      {"no ticket at all", false, "missing", false, kErrNoTicket, 0, false},
      {"only the server ticket", true, "missing", false, 0, 0, true},
      {"an expired ticket", false, "expired", false, kErrInvalidTicket, 0, false},
      {"an external user's ticket", false, "external", false, 0, 0, false},
      {"a blacklisted user's ticket", false, "external", true, kErrInvalidTicket, 0, false},
  };
  std::string expired, external;
  bool ok = false;
  std::vector<std::string> lines = cluster_->Command("userticket expired-ticket -3600", &ok);
  ASSERT_TRUE(ok && lines.size() == 1) << Join(lines);
  expired = lines[0];
  lines = cluster_->Command("userticket external-ticket 3600 external", &ok);
  ASSERT_TRUE(ok && lines.size() == 1) << Join(lines);
  external = lines[0];
  std::string unused;
  AddTicketFileSecrets("expired ticket", expired, &unused);
  AddTicketFileSecrets("external ticket", external, &unused);

  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string serverTicket = clientHome_ + "/conf/quorserverticket";
    if (c.serverTicketInHome) {
      ASSERT_TRUE(WriteFile(serverTicket, ReadFile(clusterHome_ + "/conf/quorserverticket"), 0600));
    } else {
      unlink(serverTicket.c_str());
    }
    if (c.blacklistFirst) {
      cluster_->Command("blacklist " + std::to_string(getuid()), &ok);
      ASSERT_TRUE(ok);
    }
    std::string ticket = std::string(c.ticket) == "user"      ? UserTicketPath()
                         : std::string(c.ticket) == "expired" ? expired
                         : std::string(c.ticket) == "external" ? external
                                                              : root_.path() + "/no-such-ticket";
    cluster_->Command("reset");
    std::string errPath = root_.path() + "/tickets." + std::to_string(i) + ".stderr";
    std::string textsPath = root_.path() + "/tickets." + std::to_string(i) + ".errors";
    std::string keysPath = root_.path() + "/tickets." + std::to_string(i) + ".keys";
    ++i;
    bool childOk = Child([&] {
      StderrTo(errPath);
      ClientEnv(ticket);
      security_logLevel = 2;
      std::string texts;
      errno = 0;
      hdfsFS fs = hdfsConnect("default", 0);
      int err = fs ? 0 : errno;
      texts += std::string("connect: ") + strerror(err) + "\n";
      EXPECT_EQ(err, c.connectErrno);
      if (fs) {
        std::string dir = "/e2e-tickets-" + std::to_string(i);
        errno = 0;
        int r = hdfsCreateDirectory(fs, dir.c_str());
        err = r == 0 ? 0 : errno;
        texts += std::string("mkdir: ") + strerror(err) + "\n";
        EXPECT_EQ(err, c.mkdirErrno);
      }
      WriteFile(textsPath, texts, 0600);
      // A key this process fetched is a secret too: hand it to the checks.
      fs::Key k;
      if (c.fetchesServerKey && fs::Security::GetSecurityInstance()->GetKey(fs::ServerKey, &k) == 0)
        WriteFile(keysPath, k.key(), 0600);
    });
    EXPECT_TRUE(childOk) << "the client's checks failed (see above)";
    EXPECT_EQ(cluster_->Calls(kCldbProgram, kGetServerKeyProc) > 0, c.fetchesServerKey);
    if (c.fetchesServerKey) {
      std::string serverKey = ReadFile(keysPath);
      EXPECT_EQ(serverKey.size(), 32u) << "no server key installed";
      AddSecret("server key", serverKey);
      unlink(keysPath.c_str());
    }
    outputs_.push_back(errPath);
    outputs_.push_back(textsPath);
  }

  // Whatever passed was encrypted (the servers refuse tickets with an
  // unencrypted reject reply, which is not counted here).
  int frames = 0;
  for (Relay *r : {cldbRelay_.get(), fsRelay_.get()}) {
    for (const Relay::Stream &s : r->Streams()) {
      FrameReport requests = ReadSecureFrames(s.toServer, true, nullptr);
      EXPECT_TRUE(requests.problems.empty()) << Join(requests.problems);
      frames += requests.frames;
    }
  }
  EXPECT_GT(frames, 0);
  std::vector<std::string> files = outputs_;
  files.push_back(root_.path() + "/cluster.stderr");
  ExpectNoSecretsIn(files);
}

// A user blacklisted while its client is connected: the servers close its
// connections, and its next requests are refused with the ticket error.
TEST_P(SecureEndToEnd, ABlacklistedUserIsCutOffWhileConnected) {
  bool ok = false;
  std::vector<std::string> lines = cluster_->Command("userticket external-ticket 3600 external", &ok);
  ASSERT_TRUE(ok && lines.size() == 1) << Join(lines);
  const std::string ticket = lines[0];
  std::string unused;
  AddTicketFileSecrets("external ticket", ticket, &unused);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  std::string errPath = root_.path() + "/blacklist.stderr", textsPath = root_.path() + "/blacklist.errors";
  // Blacklist once the child has worked, then let it go on; a child that
  // does not get that far is waited for a bounded time only.
  auto blacklistMeanwhile = [&] {
    pollfd p = {ready[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 180000) == 1 && read(ready[0], &c, 1) == 1)
      cluster_->Command("blacklist " + std::to_string(getuid()), &ok);
    if (write(go[1], "g", 1) != 1) ok = false;
  };
  bool childOk = Child([&] {
    StderrTo(errPath);
    ClientEnv(ticket);
    security_logLevel = 2;
    hdfsFS fs = hdfsConnect("default", 0);
    ASSERT_NE(fs, nullptr) << errno;
    EXPECT_EQ(hdfsCreateDirectory(fs, "/e2e-before-blacklist"), 0) << errno;
    char c = 'r';
    ASSERT_EQ(write(ready[1], &c, 1), 1);
    ASSERT_EQ(read(go[0], &c, 1), 1);
    // A request that meets the closing connection ends with the code of a
    // connection the peer closed (ECONNRESET), one that connects anew with the
    // refused ticket (20021); later ones fail too (the client has dropped
    // the server it could not reach).
    errno = 0;
    int r = hdfsCreateDirectory(fs, "/e2e-after-blacklist");
    int first = errno;
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(first == kErrPeerClosed || first == kErrInvalidTicket) << first;
    errno = 0;
    r = hdfsCreateDirectory(fs, "/e2e-after-blacklist");
    int second = errno;
    EXPECT_EQ(r, -1);
    EXPECT_NE(second, 0);
    WriteFile(textsPath, std::string("mkdir after the blacklist: ") + strerror(first) + ", then " + strerror(second) + "\n",
              0600);
  }, blacklistMeanwhile);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  EXPECT_TRUE(ok) << "the cluster did not blacklist";
  EXPECT_TRUE(childOk) << "the client's checks failed (see above)";
  bool before = false, after = false;
  lines = cluster_->Command("filesize /e2e-before-blacklist", &before);
  lines = cluster_->Command("filesize /e2e-after-blacklist", &after);
  EXPECT_TRUE(before) << "the first directory was made";
  EXPECT_FALSE(after) << "nothing was made after the blacklist";
  ExpectNoSecretsIn({errPath, textsPath, root_.path() + "/cluster.stderr"});
}

// Once the servers refuse the user's ticket, a request whose container has
// to be looked up again fails with the ticket error, not with "no server"
// (113): a caller must tell a refused user from a cluster it cannot reach.
TEST_P(SecureEndToEnd, AContainerLookupRefusedForTheTicketFailsTheRequestWithTheTicketError) {
  bool ok = false;
  std::vector<std::string> lines = cluster_->Command("userticket external-ticket 3600 external", &ok);
  ASSERT_TRUE(ok && lines.size() == 1) << Join(lines);
  const std::string ticket = lines[0];
  std::string unused;
  AddTicketFileSecrets("external ticket", ticket, &unused);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  auto blacklistMeanwhile = [&] {
    pollfd p = {ready[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 180000) == 1 && read(ready[0], &c, 1) == 1)
      cluster_->Command("blacklist " + std::to_string(getuid()), &ok);
    if (write(go[1], "g", 1) != 1) ok = false;
  };
  bool childOk = Child([&] {
    StderrTo(root_.path() + "/lookup-refused.stderr");
    ClientEnv(ticket);
    hdfsFS fs = hdfsConnect("default", 0);
    ASSERT_NE(fs, nullptr) << errno;
    fs::QuorClient *client = reinterpret_cast<fs::QuorClient *>(fs);
    fs::FidMsg root;
    client->GetRootFid(&root);
    fs::QuorClntFileAttr attr;
    ASSERT_EQ(client->GetAttr(root, &attr, nullptr), 0);
    char c = 'r';
    ASSERT_EQ(write(ready[1], &c, 1), 1);
    ASSERT_EQ(read(go[0], &c, 1), 1);
    // The first call may meet the connection the directory closed; the
    // next one connects anew and is refused.
    uint32_t cid = root.cid();
    int err = 0;
    for (int i = 0; i < 3 && err != kErrInvalidTicket; ++i) {
      fs::cldb::ContainerLookupResponse r;
      err = client->cidCache().getContainerInfo(&cid, 1, &r);
    }
    ASSERT_EQ(err, kErrInvalidTicket);
    client->cidCache().RemoveEntryForCid(cid);
    fs::FidMsg unseen = root;  // not in the inode table: the request must go out
    unseen.set_cinum(root.cinum() + 1000);
    EXPECT_EQ(client->GetAttr(unseen, &attr, nullptr), kErrInvalidTicket);
  }, blacklistMeanwhile);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  EXPECT_TRUE(ok) << "the cluster did not blacklist";
  EXPECT_TRUE(childOk) << "the client's checks failed (see above)";
}

INSTANTIATE_TEST_SUITE_P(Address, SecureEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Network" : "Loopback"; });

}  // namespace
}  // namespace e2e
}  // namespace quor
