// Test data and model look-ups shared by the data-path tests of the client
// and of the test cluster: bytes that differ at nearly every position (so a
// misplaced byte shows), and the root directory of a volume in the test
// cluster's model. Pure functions or reads of the model; safe from any
// thread the model allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "testcluster/testcluster.h"

namespace quor {
namespace testsupport {

// `n` bytes of a linear congruential sequence; `seed` and `start` pick it.
std::string Pattern(size_t n, uint32_t seed, uint32_t start = 1);

// The root directory of `volume` in the model of `tc`, in `*root`; false
// when the volume or its root is not there.
bool VolumeRootNode(testcluster::TestCluster &tc, const std::string &volume, testcluster::Node *root);

}  // namespace testsupport
}  // namespace quor
