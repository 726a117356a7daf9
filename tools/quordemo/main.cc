// quordemo: a short tour of what the library can do so far.
#include <cstdio>

#include "fs/common/buildversion.h"

int main() {
  std::printf("quor client library %s\n", getQuorBuildVersion());
  std::printf("%s\n", getQuorBuildVersionId());
  return 0;
}
