// The cluster configuration file: which lines become entries, with which
// hosts, addresses and ports, as one table of files.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/clusterconf.h"
#include "fs/common/security.h"
#include "security_test_support.h"

namespace quor {
namespace fs {
namespace {

// A plain copy of what a parsed host holds, so that whole files can be compared with ==. Order
// counts, both for the hosts of an entry and for the addresses of a host.
struct Host {
  std::string name;  // display or host name, "" when none
  std::vector<uint32_t> ips;
  int port;
  bool operator==(const Host &o) const {
    return name == o.name && ips == o.ips && port == o.port;
  }
};
struct Entry {
  std::string cluster;
  std::vector<Host> hosts;
  bool operator==(const Entry &o) const { return cluster == o.cluster && hosts == o.hosts; }
};

// Googletest uses this to print entries when a comparison fails. Addresses appear in hex, and the
// switch back to decimal keeps the next host's port readable.
std::ostream &operator<<(std::ostream &os, const Entry &e) {
  os << e.cluster << " [";
  for (const Host &h : e.hosts) {
    os << " {" << h.name << ":" << h.port;
    for (uint32_t ip : h.ips) os << " " << std::hex << ip << std::dec;
    os << "}";
  }
  return os << " ]";
}

// Takes everything by value, so the result stays usable after the parser that produced the entry
// is gone. A host without a name gives a null pointer, which becomes the empty string.
Entry Copy(const ClusterConfEntry *e) {
  Entry out{e->GetClusterName(), {}};
  for (const CLDBHost *h : e->GetHosts()) {
    Host host{h->GetHost() ? h->GetHost() : "", {}, h->GetPort()};
    for (int i = 0; i < h->GetNumIps(); ++i) host.ips.push_back(h->GetIp(i));
    out.hosts.push_back(host);
  }
  return out;
}

// A refused line does not end the loop: GetNextEntry() moves on to the next acceptable line and
// returns null only when none is left.
std::vector<Entry> ReadAll(const std::string &path) {
  ClusterConfParser parser(path.c_str());
  std::vector<Entry> all;
  while (ClusterConfEntry *e = parser.GetNextEntry()) all.push_back(Copy(e));
  return all;
}

// The first part goes into the top byte, so Ip(10, 0, 0, 1) is 0x0a000001, the same form that
// ConvertIP() produces.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Options found on these lines go into a table shared by the whole process, where a value once set
// is not overridden. The clusters given a secure option here therefore need names that no other
// test in the process sets.
TEST(ClusterConfTest, AcceptedAndRefusedLines) {
  testing::KeyFileKeyDir dir;
  std::string seven = "c17 ";
  std::vector<uint32_t> firstFive;
  // Semicolons join addresses into one host, while blanks separate hosts. This line thus describes
  // a single host with seven addresses, of which the first five are expected.
  for (int i = 1; i <= 7; ++i) {
    seven += (i > 1 ? ";" : "") + std::string("10.7.0.") + std::to_string(i);
    if (i <= 5) firstFive.push_back(Ip(10, 7, 0, uint32_t(i)));
  }
  std::string fourteen = "c18";
  std::vector<Host> firstTwelve;
  for (int i = 1; i <= 14; ++i) {
    // The third spec has no usable address and does not count.
    std::string spec = i == 3 ? "0.0.0.0" : "10.8.0." + std::to_string(i);
    fourteen += " " + spec;
    if (i != 3 && firstTwelve.size() < 12) {
      firstTwelve.push_back(Host{"", {Ip(10, 8, 0, uint32_t(i))}, 7222});
    }
  }
  // Longer than the line buffer: refused whole, its tail is no cluster.
  std::string longLine = "c19 10.9.0.1" + std::string(4095 - 12, ' ') + "bogus 10.9.0.2";
  struct Case {
    const char *what;
    std::string content;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {"comments, blank lines, ports",
       "# clusters\n\nc1 10.0.0.1\nc2 10.0.0.2:7000\n",
       {{"c1", {{"", {Ip(10, 0, 0, 1)}, 7222}}}, {"c2", {{"", {Ip(10, 0, 0, 2)}, 7000}}}}},
      {"last line without newline", "c3 10.0.0.3", {{"c3", {{"", {Ip(10, 0, 0, 3)}, 7222}}}}},
      {"refused option drops the line",
       "cc4 secure=maybe 10.0.0.4\ncc5 10.0.0.5 secure=true\n",
       {{"cc5", {{"", {Ip(10, 0, 0, 5)}, 7222}}}}},
      {"options only", "cc6 secure=true\n", {}},
      {"rejected line leaves nothing behind",
       "c7 10.0.0.7 bogus=1\nc8 10.0.0.8\n",
       {{"c8", {{"", {Ip(10, 0, 0, 8)}, 7222}}}}},
      {"display name, two items, one port",
       "c9 a,10.0.0.9:8000;10.0.0.10\n",
       {{"c9", {{"a", {Ip(10, 0, 0, 9), Ip(10, 0, 0, 10)}, 8000}}}}},
      {"the last port given wins", "c9b 10.0.0.1:9000;10.0.0.2:9001\n",
       {{"c9b", {{"", {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)}, 9001}}}}},
      {"tab is part of a token", "c10\t10.0.0.11\n", {}},
      {"several blanks", "c11   10.0.0.12    10.0.0.13 \n",
       {{"c11", {{"", {Ip(10, 0, 0, 12)}, 7222}, {"", {Ip(10, 0, 0, 13)}, 7222}}}}},
      {"address parts over 255 or trailing text",
       "c12 10.0.0.256\nc13 10.0.0.1x\nc14 0.0.0.0\nc15 300.1.1.1;10.0.0.14\n",
       {{"c15", {{"", {Ip(10, 0, 0, 14)}, 7222}}}}},
      {"host names resolve", "c16 localhost:7001\n",
       {{"c16", {{"localhost", {Ip(127, 0, 0, 1)}, 7001}}}}},
      {"seven items give five", seven + "\n", {{"c17", {{"", firstFive, 7222}}}}},
      {"at most twelve specs", fourteen + "\n", {{"c18", firstTwelve}}},
      {"over-long line", longLine + "\nc20 10.9.0.3\n",
       {{"c20", {{"", {Ip(10, 9, 0, 3)}, 7222}}}}},
      {"ports above 65535 are refused",
       "c23 10.0.0.23:65536\nc24 10.0.0.24:65535;10.0.0.25:99999999999999999999\n",
       {{"c24", {{"", {Ip(10, 0, 0, 24)}, 65535}}}}},
      {"carriage return stays in the token", "c21 10.0.0.21\r\nc22 10.0.0.22\n",
       {{"c22", {{"", {Ip(10, 0, 0, 22)}, 7222}}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case overwrites the same file, and ReadAll() opens it with a new parser, so no reading
    // position carries over from the case before.
    testing::WriteFile(dir.Path("clusters.conf"), c.content);
    EXPECT_EQ(c.want, ReadAll(dir.Path("clusters.conf")));
  }
  // Entries carry no options, so these are checked in the process-wide table, after all the files
  // have been read.
  QuorClusterOptions *o = Security::GetSecurityInstance()->GetClusterOptions();
  EXPECT_TRUE(o->IsSecurityEnabled("cc5"));
  EXPECT_TRUE(o->IsSecurityEnabled("cc6"));  // the option stays although the line did not
  EXPECT_FALSE(o->IsSecurityEnabled("cc4"));
}

TEST(ClusterConfTest, LookupsRewind) {
  testing::KeyFileKeyDir dir;
  // The first line has no usable address, so it is not an entry and cannot become the default
  // cluster. That falls to the line after it.
  testing::WriteFile(dir.Path("c.conf"), "bad 0.0.0.0\nfirst 10.1.0.1\nsecond 10.1.0.2:7000\n");
  ClusterConfParser parser(dir.Path("c.conf").c_str());
  // Lookup ignores case, but the entry keeps the spelling used in the file.
  ClusterConfEntry *e = parser.FindEntry("SECOND");
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("second", e->GetClusterName());
  EXPECT_EQ(7000, e->GetHosts().at(0)->GetPort());
  // A successful lookup leaves the reading position just behind the line it found. Here that was
  // the last line, so nothing follows.
  EXPECT_EQ(nullptr, parser.GetNextEntry());
  EXPECT_STREQ("first", parser.GetDefaultClusterName());
  EXPECT_EQ(nullptr, parser.FindEntry("third"));
  // The failed lookup has read to the end of the file, so getting the first entry again depends on
  // the parser starting over.
  EXPECT_STREQ("first", parser.GetDefaultClusterName());
}

// How often `needle` occurs in `hay`.
size_t Count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches would be counted
  // as well.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// A later line for a cluster already defined: its hosts are ignored and its
// options kept (as before), and the file says so once, with both lines and
// the options the later line adds; the file's other messages are said once
// per reading too, however many lookups read the lines again.
TEST(ClusterConfTest, ClusterDefinedAgainIsSaidOnce) {
  testing::KeyFileKeyDir dir;
  std::string path = dir.Path("again.conf");
  testing::WriteFile(path,
                     "dup1 10.2.0.1\n"
                     "other1 10.2.0.9 10.2.0.256\n"
                     "dup1 secure=true 10.2.0.2 cldbHttpsPort=8443\n"
                     "dup2 secure=true 10.2.0.3\n"
                     "dup2 secure=TRUE 10.2.0.4\n"
                     "DUP2 10.2.0.5\n");
  ::testing::internal::CaptureStderr();
  {
    // The parser lives in an inner block so that it is destroyed before the captured text is
    // fetched, and anything it says up to then is counted.
    ClusterConfParser parser(path.c_str());
    std::vector<Entry> all;
    while (ClusterConfEntry *e = parser.GetNextEntry()) all.push_back(Copy(e));
    ASSERT_EQ(6u, all.size());  // the later lines are still entries of their own
    // Of several lines for one cluster, the lookup returns the first, whereas reading entry by
    // entry returned them all.
    ClusterConfEntry *e = parser.FindEntry("DUP1");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ((Entry{"dup1", {{"", {Ip(10, 2, 0, 1)}, 7222}}}), Copy(e));  // the first line's hosts
    EXPECT_STREQ("dup1", parser.GetDefaultClusterName());
    EXPECT_EQ(nullptr, parser.FindEntry("none"));  // reads every line again
    EXPECT_NE(nullptr, parser.FindEntry("dup2"));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  QuorClusterOptions *o = Security::GetSecurityInstance()->GetClusterOptions();
  EXPECT_TRUE(o->IsSecurityEnabled("dup1"));  // kept, as the file has always been read
  EXPECT_EQ(8443, o->GetCldbHttpsPort("dup1"));
  // The message lists the options in the order of the line and leaves out the address standing
  // between them.
  EXPECT_EQ(1u, Count(err, "Ignoring the hosts of line 3 of " + path +
                               ": cluster dup1 is already defined on line 1; the options secure=true "
                               "cldbHttpsPort=8443 of line 3 are kept for cluster dup1\n"))
      << err;
  // The same options again add nothing; a name that differs only in case is
  // the same cluster for lookups.
  EXPECT_EQ(1u, Count(err, "Ignoring the hosts of line 5 of " + path +
                               ": cluster dup2 is already defined on line 4\n"))
      << err;
  EXPECT_EQ(1u, Count(err, "Ignoring the hosts of line 6 of " + path +
                               ": cluster DUP2 is already defined on line 4\n"))
      << err;
  EXPECT_EQ(1u, Count(err, "Ignoring bad CLDB address 10.2.0.256\n")) << err;
  // Four line ends are the three messages about repeated clusters plus the one about the bad
  // address.
  EXPECT_EQ(4u, Count(err, "\n")) << err;  // nothing else
}

TEST(ClusterConfTest, MissingFileAndDefaultPath) {
  // The directory name is 300 characters, beyond the 255 that Linux file systems commonly allow,
  // so opening the file fails. The path must still appear uncut in DefaultPath() and in the error
  // message.
  std::string home(300, 'h');
  home = "/" + home;
  const char *old = getenv("QUOR_HOME");
  // The value is copied before setenv() runs, since that call may invalidate the string getenv()
  // returned. Afterwards the old pointer is only tested for null.
  std::string saved = old ? old : "";
  setenv("QUOR_HOME", home.c_str(), 1);
  EXPECT_EQ(home + "/conf/quor-clusters.conf", ClusterConfParser::DefaultPath());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    // A null path selects the default path, as the error text checked below confirms. When the
    // file cannot be opened, the object can still be queried and answers null.
    ClusterConfParser parser(nullptr);
    EXPECT_EQ(nullptr, parser.GetDefaultClusterName());
    EXPECT_EQ(nullptr, parser.GetNextEntry());
    EXPECT_EQ(nullptr, parser.FindEntry("x"));
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("", out);  // messages go to standard error only
  EXPECT_NE(std::string::npos, err.find("error opening " + home + "/conf/quor-clusters.conf"));
  unsetenv("QUOR_HOME");
  EXPECT_EQ("/opt/quor/conf/quor-clusters.conf", ClusterConfParser::DefaultPath());
  // If the variable was not set at the start, the unsetenv() above has already restored that
  // state.
  if (old) setenv("QUOR_HOME", saved.c_str(), 1);
}

TEST(ClusterConfTest, ConvertIP) {
  struct Case {
    const char *text;
    bool ok;
    uint32_t ip;
  };
  const Case cases[] = {
      {"10.0.0.1", true, 0x0a000001},
      {"255.255.255.255", true, 0xffffffff},
      {"001.002.003.004", true, 0x01020304},
      {"0.0.0.0", true, 0},
      {"256.0.0.1", false, 0},
      {"10.0.0.1x", false, 0},
      {"10.0.0.1 ", false, 0},
      {"10.0.0", false, 0},
      {"1.2.3.4.5", false, 0},
      {"-1.0.0.0", false, 0},
      {" 1.2.3.4", false, 0},
      {"1..2.3", false, 0},
      {"1000.0.0.1", false, 0},
      {"", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The starting value 99 shows that the output is written even on refusal, when it becomes 0.
    // Only the return value tells a refused text from a valid 0.0.0.0.
    uint32_t ip = 99;
    EXPECT_EQ(c.ok, ConvertIP(c.text, &ip));
    EXPECT_EQ(c.ip, ip);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
