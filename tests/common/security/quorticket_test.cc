// The quorticket tool: the files it writes load into the security object and
// open under the server key; it prints ticket contents but never a key.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "fs/common/security.h"
#include "security_test_support.h"
#include "tests/support/stdio.h"

namespace quor {
namespace fs {
namespace {

// Runs the built quorticket program as a child process and judges it by exit status, standard
// output and the files it leaves. Each test first sets up a KeyFileKeyDir, whose environment
// setting the child inherits, then makes a server key with genkey for create to seal tickets
// under. One test opens the result through Security in this process, checking tool and library
// against each other; the other two centre on refusals and on the disk staying as it was.
struct ToolRun {
  int status;
  std::string out;
};

// Runs the tool with `args` (already quoted), capturing standard output.
ToolRun Tool(const std::string &args) {
  // The shell splits this line, so an argument with a blank needs its own quotes. Error text is
  // dropped, which leaves the status as the sign of a refusal.
  std::string cmd = std::string(QUOR_BIN_DIR) + "/quorticket " + args + " 2>/dev/null";
  ToolRun r{-1, ""};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  r.out = testsupport::RestOf(p);
  // Output is read before the close, since closing the pipe on a tool that still writes could kill
  // it. A tool ended by a signal gives -1, which lies outside the exit codes 0 to 255.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(QuorTicketToolTest, MakesTicketsTheLibraryOpens) {
  testing::KeyFileKeyDir dir;
  std::string key = dir.Path("server.key"), tickets = dir.Path("tickets");
  ASSERT_EQ(0, Tool("genkey --out " + key).status);
  EXPECT_NE(0, Tool("genkey --out " + key).status);  // never replaces a key
  ASSERT_EQ(0, Tool("create --cluster alpha --user ann --uid 1000 --gids 5,6 --server-key-file " +
                    key + " --out " + tickets + " --expiry 600")
                   .status);
  ASSERT_EQ(0, Tool("create --cluster beta --user bob --uid 7 --gids 9 --server-key-file " + key +
                    " --out " + tickets)
                   .status);

  Security sec;
  ASSERT_EQ(0, sec.SetKeyFile(ServerKey, key.c_str()));
  setenv("QUOR_TICKETFILE_LOCATION", tickets.c_str(), 1);
  TicketAndKey tk;
  ASSERT_EQ(0, sec.GetTicketAndKeyForCluster(ServerKey, "alpha", &tk));
  unsetenv("QUOR_TICKETFILE_LOCATION");
  EXPECT_EQ(1000u, tk.usercreds().uid());
  EXPECT_EQ("ann", tk.usercreds().username());
  uint64_t now = Clock::Get().WallUs() / 1000000;
  // The clock is read after create ran, so the expiry is at most now + 600; the second check asks
  // only that it has not passed. A ticket made at 1000 and checked at 1003 gives 1600 <= 1603 and
  // 2200 >= 1603.
  EXPECT_LE(tk.expirytime(), now + 600);
  EXPECT_GE(tk.expirytime() + 600, now + 600);
  Ticket t;
  const std::string &s = tk.encryptedticket();
  // Opening the sealed part takes the server key loaded above. The user key inside must equal the
  // one beside it in tk.
  ASSERT_EQ(0, sec.DecryptTicket(reinterpret_cast<const uint8_t *>(s.data()), int(s.size()), &t));
  ASSERT_EQ(2, t.usercreds().gids_size());
  EXPECT_EQ(5u, t.usercreds().gids(0));
  EXPECT_EQ(tk.userkey().key(), t.userkey().key());

  ToolRun p = Tool("print " + tickets);
  ASSERT_EQ(0, p.status);
  std::string want0 = "cluster=alpha user=ann uid=1000 gids=5,6 expiry=" +
                      std::to_string(tk.expirytime()) + " keytype=ServerKey\n";
  EXPECT_EQ(0u, p.out.find(want0)) << p.out;
  EXPECT_NE(std::string::npos, p.out.find("cluster=beta user=bob uid=7 gids=9 expiry="));
  // No key material: neither the coded lines nor the user key in any form.
  std::string file = testing::ReadFile(tickets);
  // The coded part of the first record starts after the file's first blank; 40 characters are
  // enough to recognise it in the output.
  std::string coded = file.substr(file.find(' ') + 1, 40);
  EXPECT_EQ(std::string::npos, p.out.find(coded));
  const std::string &uk = tk.userkey().key();
  EXPECT_EQ(std::string::npos, p.out.find(testing::Hex(std::vector<uint8_t>(uk.begin(), uk.end()))));
  EXPECT_EQ(std::string::npos, p.out.find(uk));
}

// create writes a new ticket file 0600, adds to a ticket file of the
// caller's with mode 0600, and refuses any other existing file (a world-
// readable one, a link, a file that holds no tickets), leaving it as it was.
TEST(QuorTicketToolTest, WritesOnlyNewOrOwnPrivateTicketFiles) {
  testing::KeyFileKeyDir dir;
  std::string key = dir.Path("server.key");
  ASSERT_EQ(0, Tool("genkey --out " + key).status);
  auto create = [&](const std::string &cluster, const std::string &out) {
    return Tool("create --cluster " + cluster + " --user u --uid 1 --gids 1 --server-key-file " + key +
                " --out " + out)
        .status;
  };
  // lstat looks at a link itself, so on Linux a link reads as 0777 whatever its target's mode. A
  // missing path gives -1.
  auto mode = [](const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  auto put = [](const std::string &path, const std::string &text, mode_t m) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    chmod(path.c_str(), m);
  };

  std::string fresh = dir.Path("fresh");
  ASSERT_EQ(0, create("alpha", fresh));
  EXPECT_EQ(mode(fresh), 0600);
  ASSERT_EQ(0, create("beta", fresh));  // its own ticket file: added to
  EXPECT_EQ(mode(fresh), 0600);
  ToolRun p = Tool("print " + fresh);
  EXPECT_NE(std::string::npos, p.out.find("cluster=alpha")) << p.out;
  EXPECT_NE(std::string::npos, p.out.find("cluster=beta")) << p.out;

  std::string open644 = dir.Path("open644"), notickets = dir.Path("notes"), target = dir.Path("target"),
              link = dir.Path("link");
  put(open644, "", 0644);
  put(notickets, "just some text\n", 0600);
  put(target, "", 0600);
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  std::string copied = dir.Path("copied");
  // The content is that of a good ticket file, so the mode alone is left as a ground for refusal.
  put(copied, testing::ReadFile(fresh), 0644);  // tickets, but readable by all
  struct Case {
    const char *what;
    std::string path;
    int mode;
  } cases[] = {{"an empty file of mode 0644", open644, 0644},
               {"a file that holds no tickets", notickets, 0600},
               {"a symbolic link", link, 0777},
               {"a ticket file of mode 0644", copied, 0644}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // For the link this reads the target, so a write that followed the link would show. The mode
    // check catches a link replaced by a plain file.
    std::string before = testing::ReadFile(c.path);
    EXPECT_NE(0, create("gamma", c.path));
    EXPECT_EQ(testing::ReadFile(c.path), before);
    EXPECT_EQ(mode(c.path), c.mode);
  }
  EXPECT_EQ("", testing::ReadFile(target));
}

TEST(QuorTicketToolTest, RefusesBadInput) {
  testing::KeyFileKeyDir dir;
  std::string key = dir.Path("server.key");
  ASSERT_EQ(0, Tool("genkey --out " + key).status);
  // Good values shared by the create cases, so that each fails for its own reason. The case
  // without a server key spells its options out because it needs another key path.
  std::string base = " --user u --server-key-file " + key + " --out " + dir.Path("t");
  struct Case {
    const char *what;
    std::string args;
  };
  // 4294967296 is 2^32, one more than 32 bits can hold; 12x ends in a non-digit and 1,,2 has an
  // empty entry. The quotes round 'a b' are for the shell, so the blank reaches the tool inside
  // one argument.
  const Case cases[] = {
      {"no command", ""},
      {"unknown command", "sign x"},
      {"missing --gids", "create --cluster c --uid 1" + base},
      {"bad uid", "create --cluster c --uid 12x --gids 1" + base},
      {"uid too big", "create --cluster c --uid 4294967296 --gids 1" + base},
      {"bad gids", "create --cluster c --uid 1 --gids 1,,2" + base},
      {"bad expiry", "create --cluster c --uid 1 --gids 1 --expiry -5" + base},
      {"cluster name with a blank", "create --cluster 'a b' --uid 1 --gids 1" + base},
      {"unknown option", "create --cluster c --uid 1 --gids 1 --colour red" + base},
      {"no server key", "create --cluster c --uid 1 --gids 1 --user u --server-key-file " +
                            dir.Path("none") + " --out " + dir.Path("t")},
      {"print a missing file", "print " + dir.Path("none")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(0, Tool(c.args).status);
  }
  EXPECT_EQ("", testing::ReadFile(dir.Path("t")));  // nothing was written

  // Without the key-file key setting nothing can be made or read.
  setenv("QUOR_KEYFILE_KEY_FILE", dir.Path("missing").c_str(), 1);
  // The server key made above still exists, so for create only the setting differs from a good
  // call. The destructor of dir restores the variable.
  EXPECT_NE(0, Tool("genkey --out " + dir.Path("k2")).status);
  EXPECT_NE(0, Tool("create --cluster c --uid 1 --gids 1" + base).status);
}

}  // namespace
}  // namespace fs
}  // namespace quor
