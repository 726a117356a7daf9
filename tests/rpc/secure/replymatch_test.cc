// Reply matching by connection: call ids, epochs and sequence numbers repeat
// across connections and processes, so a reply completes only a call that
// went out on the connection it arrived on, in that connection's present
// incarnation.
#include <gtest/gtest.h>

#include "fs/rpc/rpcthr.h"
#include "fs/rpc/rpcworkarea.h"
#include "tests/support/rpcthread.h"

namespace quor {
namespace fs {
namespace {

using testsupport::RunOnRpcThread;

TEST(ReplyMatching, OnlyTheCallsOwnConnectionInItsPresentIncarnationMatches) {
  ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  struct Case {
    const char *name;
    int arrivesOn;     // connection index the reply comes in on
    bool reconnected;  // that connection came up again since the call went out
    bool matches;
  } cases[] = {
      {"its own connection", 0, false, true},
      {"another connection of the binding", 1, false, false},
      {"its connection, come up again since", 0, true, false},
  };
  for (const Case &c : cases) {
    bool matched = false, stillWaiting = false;
    RunOnRpcThread([&] {
      // Addresses nothing answers on: the binding never connects.
      uint32_t ips[2] = {0x0a7f1101, 0x0a7f1102};
      RpcBinding *b = RpcBinding::GetBindingTo(2, ips, 9, uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey,
                                               false, false);
      b->epoch_ = ++RpcBindingEpoch;
      for (int i = 0; i < 2; ++i) b->peer(i)->myConnId_ = ++b->nextConnId_;
      RpcWorkArea w;
      w.callId = 77;
      w.callBinding = b;
      w.conn = b->peer(0);
      w.connId = b->peer(0)->myConnId_;
      b->AddToCallsTab(&w);
      RpcConnection *on = b->peer(c.arrivesOn);
      const uint32_t savedId = on->myConnId_;
      if (c.reconnected) on->myConnId_ = ++b->nextConnId_;
      matched = b->RetrieveCallWA(77, w.callEpoch, on) == &w;
      on->myConnId_ = savedId;
      // A call not matched waits on for its own reply.
      stillWaiting = !matched && b->RetrieveCallWA(77, w.callEpoch, b->peer(0)) == &w;
      return 0;
    });
    EXPECT_EQ(matched, c.matches) << c.name;
    if (!c.matches) {
      EXPECT_TRUE(stillWaiting) << c.name;
    }
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
