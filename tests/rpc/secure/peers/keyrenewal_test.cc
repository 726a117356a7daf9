// Session-key renewal between this process (the client) and `rpcpeer serve
// --secure`, for several renewal settings of the two sides: whenever the
// answering side's renewal comes, every binding rotates, call after call.
#include <gtest/gtest.h>

#include <string>

#include "fs/proto/common.pb.h"
#include "tests/rpc/secure/peers/peers_support.h"

namespace quor {
namespace fs {
namespace peertest {
namespace {

TEST(KeyRenewal, EveryBindingRotatesWhenTheAnsweringSideIsDue) {
  PeerKeys();
  struct Case {
    const char *name;
    int clientSecs;  // this process's renewal setting
    int serverSecs;  // the peer's
  };
  const Case cases[] = {
      {"both sides due at every frame", 0, 0},
      {"client due every second", 1, 0},
      {"only the answering side due", RpcBinding::SessionKeyRenewalTimeSecs, 0},
  };
  // Each binding is a lottery where a side keeps a key it never offers:
  // with several bindings, one of them would show it.
  const int kBindings = 6, kCalls = 12;
  const int saved = RpcBinding::SessionKeyRenewalSecs();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RpcBinding::SetSessionKeyRenewalSecs(c.clientSecs);
    SecurePeer peer;
    ASSERT_TRUE(peer.Start({"--key-renewal", std::to_string(c.serverSecs)}));
    for (int i = 0; i < kBindings; ++i) {
      // A binding (and a session) of its own for each loopback address.
      RpcBinding *b = VictimBinding(0x7f000002 + uint32_t(i), peer.port);
      for (int j = 0; j < kCalls; ++j) ASSERT_EQ(Echo(b, size_t(30 + j), uint8_t(j)), 0) << "binding " << i;
      uint32_t keyNum = RunOnRpcThread([b] { return b->keyNum_; });
      // Every answer offers a key and every offer is taken.
      EXPECT_GE(keyNum, uint32_t(kCalls - 1)) << "binding " << i;
    }
  }
  RpcBinding::SetSessionKeyRenewalSecs(saved);
}

}  // namespace
}  // namespace peertest
}  // namespace fs
}  // namespace quor
