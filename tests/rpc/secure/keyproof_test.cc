// The comparison of secrets that a peer sends against the binding's own (the
// session key a further connection presents, the user key of a ticket): the
// right answer, and no early way out at the first differing byte.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fs/rpc/rpcauth.h"

namespace quor {
namespace fs {
namespace {

TEST(KeyProof, SecretBytesCompare) {
  struct Case {
    const char *name;
    std::string a, b;
    bool same;
  };
  const std::string k(32, 'k');
  const Case cases[] = {
      {"equal", k, k, true},
      {"first byte differs", k, "j" + k.substr(1), false},
      {"last byte differs", k, k.substr(0, 31) + "j", false},
      {"a prefix is not the key", k, k.substr(0, 31), false},
      {"longer is not the key", k, k + "k", false},
      {"empty against a key", "", k, false},
      {"both empty", "", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Key x, y;
    x.set_key(c.a);
    y.set_key(c.b);
    EXPECT_EQ(SameKeyBytes(x, y), c.same);
    EXPECT_EQ(SameKeyBytes(y, x), c.same);
  }
}

// The guarded half of `a` lies on a page that cannot be read: a comparison
// that goes on to the end touches it even though the first bytes differ.
TEST(KeyProofDeathTest, ComparisonReadsOnAfterTheFirstDifference) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t n = 64;
  void *m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  uint8_t *a = static_cast<uint8_t *>(m) + page - n / 2;
  std::memset(a, 'x', n);
  uint8_t b[n];
  std::memset(b, 'x', n);
  b[0] = 'y';
  ASSERT_EQ(mprotect(static_cast<uint8_t *>(m) + page, page, PROT_NONE), 0);
  // Within the readable half it simply answers.
  EXPECT_FALSE(SameSecretBytes(a, n / 2, b, n / 2));
  EXPECT_DEATH(SameSecretBytes(a, n, b, n), "");
  munmap(m, 2 * page);
}

}  // namespace
}  // namespace fs
}  // namespace quor
