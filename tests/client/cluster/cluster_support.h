// Client tests against the in-process test cluster: connecting a client to
// it, and a file-server request run through the client's reply policy.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/common/clusterconf.h"
#include "fs/proto/protowrap.h"
#include "fs/rpc/rpcthr.h"
#include "testcluster/testcluster.h"
#include "tests/client/clienttest.h"
#include "tests/support/files.h"

namespace quor {
namespace fs {
namespace testing {

using testcluster::ClusterOptions;
using testcluster::ServerRef;
using testcluster::TestCluster;

inline ServerRef Cldb(int i) { return ServerRef{ServerRef::Cldb, i}; }
inline ServerRef FileServer(int i) { return ServerRef{ServerRef::FileServer, i}; }

// The cluster's directory addresses as the client takes them (IPv4 << 32 |
// port), read back from the configuration file it wrote, which also records
// the cluster's options in the process security state.
inline std::vector<uint64_t> CldbAddresses(TestCluster &tc) {
  std::string conf = tc.Home() + "/conf/quor-clusters.conf";
  ClusterConfParser parser(conf.c_str());
  std::vector<uint64_t> out;
  ClusterConfEntry *e = parser.FindEntry(TestCluster::kClusterName);
  if (!e) return out;
  for (const CLDBHost *h : e->GetHosts())
    for (int i = 0; i < h->GetNumIps(); ++i) out.push_back(uint64_t(h->GetIp(i)) << 32 | uint16_t(h->GetPort()));
  return out;
}

// A client of the cluster as the Java side makes it (hard mount unless the
// test disabled it), or null.
inline QuorClient *Connect(TestCluster &tc) {
  std::vector<uint64_t> ips = CldbAddresses(tc);
  return QuorClient::GetClient(nullptr, TestCluster::kClusterName, ips.data(), int(ips.size()), 0, 0,
                               0, nullptr, nullptr, false, nullptr);
}

inline FidMsg RootFid(uint32_t cid) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(16);
  f.set_uniq(2);
  return f;
}

// The request loop of every file-server request, for GetattrProc: a binding
// from the container cache for each try, the reply through HandleRpcReply.
// Returns the loop's result; *sends counts the requests sent.
inline int GetattrThroughPolicy(QuorClient *c, const FidMsg &fid, int *sends, AttrMsg *attr = nullptr) {
  GetattrRequest req;
  *req.mutable_node() = fid;
  c->AddCredentials(req.mutable_creds(), nullptr, nullptr);
  int tries = 0;
  for (;;) {
    int slot = 0;
    RpcBinding *b = c->cidCache().GetBinding(fid.cid(), false, &slot);
    if (!b) return -2;
    GetattrResponse resp;
    int err = RpcThr::SendRequest(b, FileServerProgramId, GetattrProc, &req, 0, nullptr, &resp, 0,
                                  nullptr, nullptr, nullptr);
    ++*sends;
    int rc = c->HandleRpcReply(err, err == 0 ? resp.status() : 0, FileServerProgramId, GetattrProc, b,
                               slot, &fid, false, &tries);
    if (rc == 0 && attr) *attr = resp.attr();
    if (rc == 0 || tries >= c->TryLimit()) return rc;
  }
}

// The first IPv4 address of this machine that is not a loopback one, in
// dotted form; empty when there is none.
using testsupport::NonLoopbackAddress;

// The port of a binding's server, to tell which server a request went to.
inline uint16_t PortOf(RpcBinding *b) { return b ? b->port() : 0; }

}  // namespace testing
}  // namespace fs
}  // namespace quor
