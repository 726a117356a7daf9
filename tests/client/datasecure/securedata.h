// What the secure file-data tests share: a process set up as a client of the
// secure test cluster, and a file with wire security in its root directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testcluster/testcluster.h"

namespace quor {
namespace fs {
namespace testing {

// Points the process's key-file key, user ticket and home at the cluster.
inline void UseSecureCluster(testcluster::TestCluster &tc) {
  setenv("QUOR_KEYFILE_KEY_FILE", tc.KeyFileKeyPath().c_str(), 1);
  setenv("QUOR_TICKETFILE_LOCATION", tc.UserTicketPath().c_str(), 1);
  setenv("QUOR_HOME", tc.Home().c_str(), 1);
}

// A secure cluster of one file server.
inline testcluster::ClusterOptions SecureClusterOptions() {
  testcluster::ClusterOptions o;
  o.secure = true;
  o.fileservers = 1;
  return o;
}

// Starts `tc`, then points the process at it as UseSecureCluster does.
inline ::testing::AssertionResult StartSecureCluster(testcluster::TestCluster &tc) {
  if (int err = tc.Start()) return ::testing::AssertionFailure() << "cluster start: " << err;
  UseSecureCluster(tc);
  return ::testing::AssertionSuccess();
}

// A regular file `name` in the root volume's root, owned by the process user,
// with wire security on; *file gets its node.
inline ::testing::AssertionResult MakeWireSecureFile(testcluster::TestCluster &tc, const char *name,
                                                     testcluster::Node *file) {
  testcluster::VolumeEntry root;
  if (!tc.model().GetVolume(testcluster::kRootVolumeName, &root))
    return ::testing::AssertionFailure() << "no root volume";
  testcluster::Node dir;
  if (!tc.model().names().Get(root.rootCid, testcluster::kRootCinum, testcluster::kRootUniq, &dir))
    return ::testing::AssertionFailure() << "no root directory";
  testcluster::NewNode n;
  n.uid = uint32_t(getuid());
  n.gid = uint32_t(getgid());
  if (int err = tc.model().names().Create(dir, name, n, file))
    return ::testing::AssertionFailure() << "create: " << err;
  testcluster::AttrChange wire;
  wire.setWireSecurity = true;
  wire.wireSecurityEnabled = true;
  if (int err = tc.model().names().SetAttr(*file, wire, file))
    return ::testing::AssertionFailure() << "setattr: " << err;
  return ::testing::AssertionSuccess();
}

}  // namespace testing
}  // namespace fs
}  // namespace quor
