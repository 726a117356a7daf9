/*
 * Makes repeatable test bytes from a seed, and finds a volume's root node by looking up the volume
 * first and then its root container.
 */
#include "tests/support/testdata.h"

namespace quor {
namespace testsupport {

std::string Pattern(size_t n, uint32_t seed, uint32_t start) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + start;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the lowest bits of such a sequence repeat after very few steps.
    s[i] = char(x >> 16);
  }
  return s;
}

bool VolumeRootNode(testcluster::TestCluster &tc, const std::string &volume, testcluster::Node *root) {
  testcluster::VolumeEntry v;
  return tc.model().GetVolume(volume, &v) &&
         tc.model().names().Get(v.rootCid, testcluster::kRootCinum, testcluster::kRootUniq, root);
}

}  // namespace testsupport
}  // namespace quor
