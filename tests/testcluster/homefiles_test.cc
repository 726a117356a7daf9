// The bytes the test cluster writes: its status-only replies, the cluster
// line, the key-file key setting and the key-file coding (read back with the
// library's decoder), and file replacement that does not follow links.
#include "testcluster/homefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fs/common/security.h"
#include "tests/testcluster/clustertest.h"
#include "testcluster/services.h"

namespace quor {
namespace testcluster {
namespace {

// Compares the bytes the cluster's helpers produce with literals, and the files they leave with
// what was asked for. Replies are turned into hex first, so a mismatch prints readably; text is
// compared as it stands. The key-file coding has no literal to meet and goes round through the
// library's decoder instead. File cases work inside a temporary directory, where contents are read
// back by path, which follows links, so the kind of a file is asked for separately with lstat.
std::string Hex(const std::string &s) {
  static const char h[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a byte such as 0xb5 in a signed char would be negative and index before the
  // table; here it gives "b5".
  for (unsigned char c : s) {
    out.push_back(h[c >> 4]);
    out.push_back(h[c & 15]);
  }
  return out;
}

// Gives an empty string both for an empty file and for one that cannot be opened, so compare it
// with text that is not empty.
std::string ReadAll(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(TestClusterBytes, StatusOnlyRepliesAreField1AsAVarint) {
  // Tag 0x08 (field 1, varint); an int32 is sign-extended to 64 bits first.
  struct Case {
    int status;
    const char *hex;
  };
  // 127 and 128 stand on either side of the step from one varint byte to two. 20021 splits into
  // the groups 0x35, 0x1c and 1, lowest first, and the continuation bit on the first two makes
  // them b5 9c 01. A negative status takes ten bytes.
  const Case cases[] = {
      {0, "0800"},
      {3, "0803"},
      {30, "081e"},
      {127, "087f"},
      {128, "088001"},
      {300, "08ac02"},
      {20021, "08b59c01"},
      {-1, "08ffffffffffffffffff01"},
      {-2147483647 - 1, "0880808080f8ffffffff01"},
  };
  for (const Case &k : cases) {
    ServiceReply r = ServiceReply::StatusOnly(k.status);
    EXPECT_EQ(r.kind, ServiceReply::Raw);
    // The parse below would accept a longer varint of the same value; this comparison does not.
    EXPECT_EQ(Hex(r.raw), k.hex) << k.status;
    // What a caller reads from it.
    fs::cldb::ClusterInfoResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(r.raw));
    EXPECT_EQ(parsed.status(), k.status);
  }
}

TEST(TestClusterBytes, ClusterLineKeyTextAndSettings) {
  // Addresses are numbers with the first octet on top: 0x0a0b0c0d prints as 10.11.12.13. The
  // secure setting appears only when it is on.
  EXPECT_EQ(ClusterConfLine("testcluster", false, {{0x7f000001, 7222}}), "testcluster 127.0.0.1:7222\n");
  EXPECT_EQ(ClusterConfLine("testcluster", true, {{0x7f000001, 40001}, {0x0a0b0c0d, 1}}),
            "testcluster secure=true 127.0.0.1:40001 10.11.12.13:1\n");
  uint8_t key[32];
  // Runs from 0x01 to 0xf9 without overflowing a byte; the first two show that a leading zero
  // digit is kept.
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 8 + 1);
  EXPECT_EQ(KeyFileKeyText(key), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9\n");
  std::string xml = CoreSiteXml();
  EXPECT_NE(xml.find("<name>fs.default.name</name>"), std::string::npos);
  EXPECT_NE(xml.find("<value>quorfs:///</value>"), std::string::npos);
}

TEST(TestClusterBytes, KeyFileCodingDecodesWithTheLibrary) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  uint8_t key[32];
  fs::Security::GenerateRandomBlock(key, 32);
  std::string keyPath = dir.path() + "/quorkeyfilekey";
  ASSERT_EQ(ReplaceFile(keyPath, KeyFileKeyText(key), 0600), 0);
  // The decoder takes no key argument and finds the key through this variable, so it must be set
  // before the first decode.
  setenv("QUOR_KEYFILE_KEY_FILE", keyPath.c_str(), 1);
  for (size_t len : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(100), size_t(1000)}) {
    std::string record(len, '\0');
    for (size_t i = 0; i < len; ++i) record[i] = char(i * 7 + 3);
    std::string text;
    ASSERT_EQ(EncodeForKeyFile(key, record, &text), 0);
    EXPECT_EQ(text.find_first_of("\n\r "), std::string::npos);
    // Longer than the record on purpose: the true length has to come from n.
    std::vector<uint8_t> out(len + 64);
    int n = -1;
    ASSERT_EQ(fs::Security::DecodeDataFromKeyFile(reinterpret_cast<const uint8_t *>(text.data()), int(text.size()),
                                                  out.data(), int(out.size()), &n),
              0)
        << len;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), size_t(n)), record);
  }
  // Under another key it does not open.
  uint8_t other[32];
  fs::Security::GenerateRandomBlock(other, 32);
  std::string text;
  // Encoding takes its key as an argument while decoding still uses the key file written above, so
  // the two differ here.
  ASSERT_EQ(EncodeForKeyFile(other, "secret", &text), 0);
  std::vector<uint8_t> out(64);
  int n = 0;
  EXPECT_NE(fs::Security::DecodeDataFromKeyFile(reinterpret_cast<const uint8_t *>(text.data()), int(text.size()),
                                                out.data(), int(out.size()), &n),
            0);
}

TEST(TestClusterFiles, ReplacingAFileNeverWritesThroughALinkAndSecretsNeedAPrivateDirectory) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string victim = dir.path() + "/victim";
  ASSERT_EQ(ReplaceFile(victim, "precious\n", 0644), 0);
  std::string link = dir.path() + "/quorticket";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(ReplaceFile(link, "ticket\n", 0600), 0);
  EXPECT_EQ(ReadAll(victim), "precious\n");
  struct stat st;
  // lstat, since stat would follow a link left in place and report the victim, which is a regular
  // file too.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(link), "ticket\n");

  ASSERT_EQ(MakeDirs(dir.path() + "/a/b/c", 0755), 0);
  EXPECT_EQ(CheckPrivateDir(dir.path() + "/a/b/c"), 0);
  // The link leads to a directory, yet the answer is ENOTDIR: the last component itself must be a
  // directory, not a link to one.
  ASSERT_EQ(symlink((dir.path() + "/a").c_str(), (dir.path() + "/conf").c_str()), 0);
  EXPECT_EQ(CheckPrivateDir(dir.path() + "/conf"), ENOTDIR);
  // Set by chmod because the umask could take bits away from a mode given at creation.
  ASSERT_EQ(chmod((dir.path() + "/a/b").c_str(), 0777), 0);
  EXPECT_EQ(CheckPrivateDir(dir.path() + "/a/b"), EACCES);
  EXPECT_EQ(MakeDirs(victim + "/x", 0755), ENOTDIR);
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
