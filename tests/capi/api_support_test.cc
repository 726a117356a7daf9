// The support layer's pure pieces: cutting a chunk into 8 KiB-aligned
// vectors, and the path part of C API paths and URIs.
#include "fs/client/fileclient/cc/libhdfs/api_support.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quor {
namespace fs {
namespace hdfsapi {
namespace {

// Table-driven tests call the helpers directly, with no cluster or connection behind them. The
// first pins how a byte range is cut where file offsets reach multiples of 8192, and that the
// vectors follow one another in memory without gaps. The others follow a path string through its
// stages: dropping the scheme and host, finding the cluster name, choosing a connect target and
// resolving the final path. Rows that must be refused stand beside the accepted ones, since both
// outcomes are part of what callers rely on.
TEST(ApiSupport, FillIovCutsAtFileBoundaries) {
  // A read of 300000 bytes at offset 10000 goes out as chunks of 131072,
  // 131072 and 37856 bytes.
  struct Case {
    uint64_t off;
    int len;
    // Offset 10000 lies 1808 bytes into its block, so the first vector takes 8192 - 1808 = 6384
    // bytes. Fifteen full blocks follow, and the last 1808 bytes complete 131072.
    std::vector<size_t> lens;
  } cases[] = {
      {10000, 131072, {6384, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 1808}},
      {141072, 131072, {6384, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 1808}},
      {272144, 37856, {6384, 8192, 8192, 8192, 6896}},
      {0, 131072, {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192}},
      {8191, 2, {1, 1}},
      {5, 0, {}},
  };
  std::vector<uint8_t> buf(131072);
  for (const Case &c : cases) {
    // An unaligned chunk of 128 KiB touches 17 blocks, one more than an aligned one, so kMaxIov
    // must be at least 17 for these rows.
    iovec iov[kMaxIov];
    int n = fillIov(iov, kMaxIov, buf.data(), c.off, c.len);
    ASSERT_EQ(size_t(n), c.lens.size()) << c.off;
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(iov[i].iov_len, c.lens[size_t(i)]) << c.off << " vector " << i;
      EXPECT_EQ(iov[i].iov_base, buf.data() + at);
      at += iov[i].iov_len;
    }
  }
  // Never more vectors than given.
  iovec two[2];
  // 65536 bytes would take 8 vectors; the count stops at the 2 on offer.
  EXPECT_EQ(fillIov(two, 2, buf.data(), 0, 65536), 2);
}

TEST(ApiSupport, ParsePath) {
  // After "//" the host part is dropped up to the next slash, and without such a slash there is no
  // path. With no "//" the text after the colon is the path, which may be relative. The scheme
  // matches in either case of letters.
  struct Case {
    const char *in;
    const char *out;  // null: no path
  } cases[] = {
      {"/a/b", "/a/b"},          {"quorfs://h:7222/a/b", "/a/b"}, {"QUORFS://h/a", "/a"},
      {"quorfs://h:7222", nullptr}, {"quorfs:a/b", "a/b"},     {"quorfs:/x", "/x"},
      {"hdfs://x/y", nullptr},   {"a/b", "a/b"},                 {"quorfs:///quor/c1/a", "/quor/c1/a"},
  };
  for (const Case &c : cases) {
    const char *got = parsePath(c.in);
    if (!c.out) {
      EXPECT_EQ(got, nullptr) << c.in;
    } else {
      ASSERT_NE(got, nullptr) << c.in;
      EXPECT_STREQ(got, c.out) << c.in;
    }
  }
}

TEST(ApiSupport, ClusterNameOfAPath) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {{"/quor/c1/a/b", "c1"}, {"/quor//c2", "c2"}, {"/quor/", nullptr}};
  for (const Case &c : cases) {
    char *got = parseClusterName(c.in);
    if (!c.out) {
      EXPECT_EQ(got, nullptr) << c.in;
    } else {
      ASSERT_NE(got, nullptr) << c.in;
      EXPECT_STREQ(got, c.out) << c.in;
    }
    // The name is heap memory that the caller owns; free accepts the null of the last row.
    free(got);
  }
}

// What a connect by path or URI reaches, read without connecting.
TEST(ApiSupport, ConnectTargetOfAPathOrUri) {
  struct Case {
    const char *in;
    bool ok;
    const char *host;  // "" : by cluster path
    // A missing port and port 0 both become 7222. The port keeps 16 bits, so 65537 - 65536 leaves
    // 1.
    int port;
    const char *path;  // when by cluster path
  } cases[] = {
      {"/a/b", true, "", 0, "/a/b"},
      {"/quor/c1/a", true, "", 0, "/quor/c1/a"},
      {"quorfs:///quor/c1/a", true, "", 0, "/quor/c1/a"},
      {"quorfs://", true, "", 0, ""},
      {"quorfs://h:7000/a", true, "h", 7000, nullptr},
      {"QUORFS://h/a", true, "h", 7222, nullptr},
      {"quorfs://10.1.2.3:0/a", true, "10.1.2.3", 7222, nullptr},
      {"quorfs://h:65537/a", true, "h", 1, nullptr},  // the port's low 16 bits
      {"hdfs://h/a", false, "", 0, nullptr},
      {"quor://h/a", false, "", 0, nullptr},
      {"a/b", false, "", 0, nullptr},
      {"quorfs://h a/", false, "", 0, nullptr},
  };
  for (const Case &c : cases) {
    // The values "x" and 9 match no row, so an accepted target must have set both host and port,
    // also to "" and 0.
    std::string host = "x";
    tPort port = 9;
    const char *path = nullptr;
    ASSERT_EQ(ParseConnectTarget(c.in, &host, &port, &path), c.ok) << c.in;
    // After a refusal the outputs are not looked at, so nothing is promised about them here.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(int(port), c.port) << c.in;
    if (c.path) {
      ASSERT_NE(path, nullptr) << c.in;
      EXPECT_STREQ(path, c.path) << c.in;
    } else {
      EXPECT_EQ(path, nullptr) << c.in;
    }
  }
}

TEST(ApiSupport, ResolvePathRefusesOverlongPaths) {
  std::string out;
  // The slash and 4095 letters make 4096 characters, which is already too long.
  std::string longPath = "/" + std::string(4095, 'a');
  EXPECT_EQ(ResolvePath(longPath.c_str(), &out), ENAMETOOLONG);
  EXPECT_EQ(ResolvePath("/ok", &out), 0);
  EXPECT_EQ(out, "/ok");
}

}  // namespace
}  // namespace hdfsapi
}  // namespace fs
}  // namespace quor
