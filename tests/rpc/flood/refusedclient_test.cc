// What a client is told when a server refuses its connection (closes it
// unanswered, as a server past its limits does): the server-key retrieval of
// a secure client ends with the connection's reset, not with 30, which
// means "no master" and reads "Read-only file system".
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "baseutils/src/cc/securityhelper.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/rawpeer.h"

namespace quor {
namespace fs {
namespace {

using testsupport::RawFrame;
using testsupport::RawServer;

struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int status = -99;
};

void OnDone(void *arg, int status) {
  Done *d = static_cast<Done *>(arg);
  std::lock_guard<std::mutex> g(d->m);
  d->status = status;
  d->done = true;
  d->cv.notify_one();
}

// One retrieval over bindings to 127.0.0.1 at `ports`, in order; what it
// ended with (-99 when it did not end within 60 s).
int Retrieve(const std::vector<uint16_t> &ports) {
  ServerKeyReqToCLDBWA wa;
  for (uint16_t p : ports) {
    uint32_t ip = 0x7f000001;
    wa.bindings.push_back(
        RpcBinding::GetBindingTo(1, &ip, p, uint16_t(ListenPort.load()), 0, false, nullptr, CldbKey, true, false));
  }
  wa.numOfBindings = int(ports.size());
  wa.cb = OnDone;
  Done d;
  wa.cbarg = &d;
  wa.srcCpuQid = GlobalDispatch::CpuQ_Rpc;
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, ServerKeyRetriever::GetAndInstallServerKeyInRpc, &wa, 0, 0,
                       &wa.gwa);
  std::unique_lock<std::mutex> g(d.m);
  d.cv.wait_for(g, std::chrono::seconds(60), [&] { return d.done; });
  return d.done ? d.status : -99;
}

TEST(RefusedClient, ServerKeyRetrievalEndsWithTheResetNotNoMaster) {
  ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  RawServer refuses([](const RawFrame &, std::vector<uint8_t> *) { return RawServer::HangUp; });
  RawServer notMaster([](const RawFrame &, std::vector<uint8_t> *reply) {
    *reply = {0x08, 30};  // status 30
    return RawServer::Reply;
  });
  struct Case {
    const char *name;
    std::vector<uint16_t> ports;
    int want;
  };
  const Case cases[] = {
      {"the only server refuses", {refuses.port()}, ECONNRESET},
      {"the only server is not the master", {notMaster.port()}, 30},
      {"not the master, then one that refuses", {notMaster.port(), refuses.port()}, ECONNRESET},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Retrieve(c.ports), c.want);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
