#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "fs/common/buildversion.h"

TEST(BuildVersion, VersionTextShape) {
  std::string v = getQuorBuildVersion();
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+\.\d+\.GA)"))) << v;
  std::string id = getQuorBuildVersionId();
  EXPECT_EQ(id.rfind("$Id: quor-version: " + v + " ", 0), 0u) << id;
  EXPECT_TRUE(std::regex_search(id, std::regex(R"(:[0-9a-f]{12} \$$)"))) << id;
}
