// Units of the transport that need no sockets: the call time wheel, the
// admin program's paging, subnet lists.
#include <gtest/gtest.h>

#include <vector>

#include "fs/rpc/rpcadminserver.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpctimewheel.h"

namespace quor {
namespace fs {
namespace {

TEST(CallTimeWheel, ExpiresEachCallAtItsOwnTick) {
  // Calls are (start era, time-out); the wheel is ticked era by era and the
  // tick at which each one expires is recorded.
  struct Call {
    uint64_t start, timeout, expectTick;
  };
  const std::vector<Call> calls = {
      {0, 0, 0},
      {0, 1, 1},
      {0, 300, 300},
      {1, 299, 300},
      {5, 300, 305},
      // Same slot as the 300-second call just before it, added after it: it
      // must not wait a whole turn behind it (regression: head-only scan).
      {5, 0, 5},
      {5, 2, 7},
  };
  CallTimeWheel wheel;
  std::vector<RpcWorkArea> was(calls.size());
  std::vector<int64_t> firedAt(calls.size(), -1);
  size_t next = 0;
  for (uint64_t era = 0; era <= 600; ++era) {
    while (next < calls.size() && calls[next].start <= era) {
      wheel.Insert(&was[next], calls[next].start + calls[next].timeout);
      ++next;
    }
    wheel.Expire(era, [&](RpcWorkArea *w) { firedAt[size_t(w - was.data())] = int64_t(era); });
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(firedAt[i], int64_t(calls[i].expectTick));
    EXPECT_FALSE(was[i].wasRemembered_);
  }
}

TEST(CallTimeWheel, RemovedCallNeverExpiresAndRemovalDuringExpiry) {
  CallTimeWheel wheel;
  RpcWorkArea a, b, c;
  wheel.Insert(&a, 3);
  wheel.Insert(&b, 3);
  wheel.Insert(&c, 3);
  wheel.Remove(&b);
  wheel.Remove(&b);  // a second removal is harmless
  std::vector<RpcWorkArea *> fired;
  // Expiring a takes c out as well (a binding that fails all its calls).
  wheel.Expire(3, [&](RpcWorkArea *w) {
    fired.push_back(w);
    wheel.Remove(&c);
  });
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], &a);
  wheel.Expire(303, [&](RpcWorkArea *w) { fired.push_back(w); });
  EXPECT_EQ(fired.size(), 1u);
}

TEST(RpcAdminServer, PagesOfConnections) {
  QueryBindingsResponse snapshot;
  for (int i = 0; i < 2500; ++i) snapshot.add_connections()->set_sock(i);
  struct Case {
    int start;
    int expectCount;
    bool expectMore;
    int expectNext;  // start of the answer when hasMore
    int firstSock;
  };
  const Case cases[] = {
      {0, 1000, true, 1000, 0},
      {1000, 1000, true, 2000, 1000},
      {2000, 500, false, 0, 2000},
      {3000, 0, false, 0, -1},
      {-5, 1000, true, 1000, 0},  // never reaches outside the snapshot
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.start);
    QueryBindingsResponse page;
    RpcAdminServer::CopyNumConnections(&page, &snapshot, c.start, MAX_CONNECTIONS_IN_PROTOBUF);
    EXPECT_EQ(page.connections_size(), c.expectCount);
    EXPECT_EQ(page.hasmore(), c.expectMore);
    if (c.expectMore) {
      EXPECT_EQ(page.start(), c.expectNext);
    }
    if (c.firstSock >= 0) {
      EXPECT_EQ(page.connections(0).sock(), c.firstSock);
    }
  }
}

TEST(RpcServerSubnets, ParseAndMatch) {
  struct Case {
    const char *text;
    uint32_t ip;
    bool expect;
  };
  const Case cases[] = {
      {"10.0.0.0/8,192.168.1.0/24", 0x0a010203, true},
      {"10.0.0.0/8,192.168.1.0/24", 0xc0a80105, true},
      {"10.0.0.0/8,192.168.1.0/24", 0xc0a80205, false},
      {"10.1/16", 0x0a01ff01, true},  // missing parts count as zero bytes
      {"10.1/16", 0x0a02ff01, false},
      {"0.0.0.0/0", 0x01020304, true},  // prefix 0 ends the list: all allowed
      // A mask length of 33 ends the list there: only the first entry counts.
      {"10.0.0.0/8,192.168.1.0/33", 0xc0a80105, false},
      {"10.0.0.0/8,192.168.1.0/33", 0x0a000001, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t prefix[4] = {};
    uint8_t shift[4] = {};
    RpcServer::ExtractSubnets(c.text, prefix, shift, 4);
    EXPECT_EQ(RpcServer::IpInGivenSubnets(c.ip, prefix, shift, 4), c.expect);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
