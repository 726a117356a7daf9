// Servers a caller names for one request (an open by fid with addresses):
// one that does not answer, or answers that it lacks the container, is
// tried once and passed over, and the container cache then serves the
// request; the caller's servers never enter the cache. On a hard-mounted
// client (this one) the request loop used to retry such a server for ever.
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/client/clienttest.h"
#include "tests/client/fileclient/fakefs.h"

namespace quor {
namespace fs {
namespace {

using testing::As;
using testing::FakeFileServer;
using testing::Fid;

constexpr uint16_t kDeadPort = 5999;  // the caller's server
constexpr uint16_t kCachePort = 5660;  // the client's bound file server

struct Case {
  const char *what;
  int transportErr;  // of the caller's server; 0: it answers `status`
  int status;
};

TEST(CallerServers, OneThatFailsIsPassedOverForTheCache) {
  const Case cases[] = {
      {"no answer", ETIMEDOUT, 0},
      {"connection refused", ECONNREFUSED, 0},
      {"container not on the node", 0, ENODEV},
      {"no master", 0, ESRCH},
  };
  for (const Case &tc : cases) {
    QuorClient *client = testing::MakeLocalClient("callersrv");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->cidCache().hardMount());
    int deadCalls = 0, cacheCalls = 0;
    FakeFileServer fs([&](int proc, const google::protobuf::MessageLite &, google::protobuf::MessageLite *r,
                          uint16_t port) {
      if (proc != GetattrProc) return 38;
      auto *resp = As<GetattrResponse>(r);
      if (port == kDeadPort) {
        // Bounds the old endless retry: a final answer after a few tries.
        if (++deadCalls > 3) {
          resp->set_status(EPERM);
          return 0;
        }
        resp->set_status(tc.status);
        return tc.transportErr;
      }
      if (port == kCachePort) ++cacheCalls;
      resp->set_status(0);
      return 0;
    });
    uint64_t named[] = {uint64_t(0x7f000001) << 32 | kDeadPort};
    CallerServers callers;
    ASSERT_EQ(client->AddIpsToCache(1, named, 1, &callers), 1);
    GetattrRequest req;
    *req.mutable_node() = Fid(1, 16, 2);
    GetattrResponse resp;
    int rc = FsCall(client, GetattrProc, "GetattrProc", req, &resp, Fid(1, 16, 2), false, &callers);
    EXPECT_EQ(rc, 0) << tc.what;
    EXPECT_EQ(deadCalls, 1) << tc.what << ": the caller's server is tried once";
    EXPECT_EQ(cacheCalls, 1) << tc.what << ": then the cache's server answers";
    std::vector<uint64_t> cached;
    client->cidCache().GetIpPortsForCid(1, &cached);
    for (uint64_t s : cached) EXPECT_NE(s & 0xffff, kDeadPort) << tc.what << ": the caller's server is not cached";
    QuorClient::PutClient(client);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
