// Client tests against the in-process test cluster: connecting a client to
// it, and a file-server request run through the client's reply policy.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/common/clusterconf.h"
#include "fs/proto/protowrap.h"
#include "fs/rpc/rpcthr.h"
#include "testcluster/testcluster.h"
#include "tests/client/clienttest.h"
#include "tests/support/files.h"
#include "tests/support/testdata.h"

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

// A fixture base: an in-process cluster and a client connected to it.
// StartClusterAndClient makes both (a failure is fatal to the test);
// StopClusterAndClient releases the client and stops the cluster. TearDown
// calls it; a subclass that overrides TearDown calls it last.
class ClusterClientTest : public ::testing::Test {
 protected:
  void StartClusterAndClient(int fileservers) {
    ClusterOptions o;
    o.fileservers = fileservers;
    tc_.reset(new TestCluster(o));
    ASSERT_EQ(tc_->Start(), 0);
    client_ = Connect(*tc_);
    ASSERT_NE(client_, nullptr);
  }
  void StopClusterAndClient() {
    if (client_) QuorClient::PutClient(client_);
    client_ = nullptr;
    tc_.reset();
  }
  void TearDown() override { StopClusterAndClient(); }

  std::unique_ptr<TestCluster> tc_;
  QuorClient *client_ = nullptr;
};

// The root directory of `volume` in the cluster's model (a failed check
// when there is none).
inline testcluster::Node VolumeRoot(TestCluster &tc, const char *volume) {
  testcluster::Node n;
  EXPECT_TRUE(testsupport::VolumeRootNode(tc, volume, &n)) << volume;
  return n;
}

// The file id of a node (or a file id) of the model, as the client names it.
template <class ModelFid>
FidMsg FidOf(const ModelFid &n) {
  FidMsg f;
  f.set_cid(n.cid);
  f.set_cinum(n.cinum);
  f.set_uniq(n.uniq);
  return f;
}

// Creates file `name` in `dir` through the client with `mode` and chunk size
// `chunkSize`, then sets its compression: `codec` 0 none, else that codec.
// The open inode (the caller releases it), or null after a failed check.
inline Inode *CreateCodecFile(QuorClient *c, const FidMsg &dir, const std::string &name, int mode,
                              uint64_t chunkSize, uint8_t codec) {
  QuorClntFileAttr a;
  a.mode = mode;
  a.mask = 128;  // chunk size
  a.chunkSize = chunkSize;
  int err = -1;
  QuorClntFileAttr got;
  Inode *i = c->Create(dir, name.c_str(), &a, nullptr, &err, &got, nullptr);
  EXPECT_NE(i, nullptr) << err;
  if (!i) return nullptr;
  QuorClntFileAttr z;
  z.mask = 64 | 512;  // compression on or off, and the codec
  z.canCompress = codec != 0;
  z.compressorType = codec != 0 ? codec : 1;
  EXPECT_EQ(c->SetAttr(i->primaryFid_, &z), 0);
  return i;
}

// Holds the reply of the next call of `proc` on whichever of `servers` gets
// it (the container's master may move after a server restarts), runs
// `whileHeld` (may be empty; the call's first try has taken effect by
// then), and loses the reply by stopping and restarting that server. The
// work runs on a thread of its own, joined when this is destroyed; the
// waiting is a bounded poll, not a pass condition.
class LoseReplyAfter {
 public:
  LoseReplyAfter(TestCluster &tc, std::vector<int> servers, int proc, std::function<void()> whileHeld = {}) {
    for (int s : servers) tc.faults().HoldReply(FileServer(s), FileServerProgramId, proc, 1);
    thread_ = std::thread([&tc, servers, proc, whileHeld] {
      for (int round = 0; round < 6000; ++round) {
        for (int s : servers) {
          if (tc.HeldReplies() == 0) continue;
          if (tc.Calls(FileServer(s), FileServerProgramId, uint32_t(proc)) == 0) continue;
          tc.faults().Clear();
          if (whileHeld) whileHeld();
          tc.StopServer(FileServer(s));
          EXPECT_EQ(tc.RestartServer(FileServer(s)), 0);
          return;
        }
        tc.WaitForCalls(FileServer(servers[0]), FileServerProgramId, uint32_t(proc), 1, 10);
      }
      ADD_FAILURE() << "the call never arrived";
    });
  }
  ~LoseReplyAfter() { thread_.join(); }
  LoseReplyAfter(const LoseReplyAfter &) = delete;
  LoseReplyAfter &operator=(const LoseReplyAfter &) = delete;

 private:
  std::thread thread_;
};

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
