#include "fs/common/buildversion.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// "major.minor.patch.build.GA" and
// "$Id: quor-version: <version> <build>:<12 hex digits> $", where <build> is
// the version's fourth number.
void ExpectWellFormed(const std::string &version, const std::string &id) {
  std::smatch v;
  ASSERT_TRUE(std::regex_match(version, v, std::regex(R"((\d+)\.(\d+)\.(\d+)\.(\d+)\.GA)")))
      << version;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(id, m, std::regex(R"(\$Id: quor-version: (\S+) (\d+):([0-9a-f]{12}) \$)")))
      << id;
  EXPECT_EQ(m[1].str(), version);
  EXPECT_EQ(m[2].str(), v[4].str()) << "build number differs between the two strings";
}

TEST(BuildVersion, StringsAreWellFormedAndAgree) {
  ExpectWellFormed(getQuorBuildVersion(), getQuorBuildVersionId());
  // Constant text: the same storage on every call.
  EXPECT_EQ(getQuorBuildVersion(), getQuorBuildVersion());
  EXPECT_EQ(getQuorBuildVersionId(), getQuorBuildVersionId());
}

TEST(BuildVersion, SharedLibraryExportsBothFunctions) {
  const std::string path = std::string(QUOR_BIN_DIR) + "/../lib/libquorclient.so";
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << "build the quorclient target first: " << dlerror();
  typedef const char *VersionFunc();
  auto *version = reinterpret_cast<VersionFunc *>(dlsym(lib, "getQuorBuildVersion"));
  auto *id = reinterpret_cast<VersionFunc *>(dlsym(lib, "getQuorBuildVersionId"));
  ASSERT_NE(version, nullptr);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(version(), getQuorBuildVersion());
  EXPECT_STREQ(id(), getQuorBuildVersionId());
  ExpectWellFormed(version(), id());
  // Not closed: the library, like any loaded into a JVM, stays for the life
  // of the process (its process-wide buffers are never freed).
}

}  // namespace
