// The admin program's listing of bindings, asked by a peer on loopback:
// pages served from a snapshot that lives two seconds, and the listing of
// one host's bindings. The process runs on a fake clock, so the snapshot's
// life ends when the test moves the clock, never by waiting.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/fakeclock.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

using namespace testsupport;

constexpr uint32_t kLoopback = 0x7f000001;

// One raw connection to this process's admin program from 127.0.0.1.
class AdminClient {
 public:
  AdminClient() : fd_(ConnectTcp(kLoopback, uint16_t(ListenPort.load()))) {}
  ~AdminClient() {
    if (fd_ >= 0) close(fd_);
  }
  AdminClient(const AdminClient &) = delete;
  AdminClient &operator=(const AdminClient &) = delete;
  bool ok() const { return fd_ >= 0; }

  // A listing (start < 0: no start field, a new listing); status -1 when
  // no answer came.
  QueryBindingsResponse Query(uint32_t host, int start) {
    QueryBindingsRequest q;
    if (host) q.set_host(int32_t(host));
    if (start >= 0) q.set_start(start);
    std::string m = q.SerializeAsString();
    ++seq_;
    QueryBindingsResponse r;
    r.set_status(-1);
    RawFrame f;
    if (WriteFully(fd_, PlainFrame(RequestHeader(RpcAdminServerProgramId, QueryBindingProc, seq_, uint32_t(seq_)),
                                   std::vector<uint8_t>(m.begin(), m.end()))) &&
        ReadPlainFrame(fd_, &f))
      r.ParseFromArray(f.msg.data(), int(f.msg.size()));
    return r;
  }

 private:
  int fd_;
  uint64_t seq_ = 0;
};

// Moves the clock past any snapshot's life and lets the loop drop it.
void DropSnapshot() {
  ProcessFakeClock().AdvanceMs(2001);
  SyncWithRpcThread();
  SyncWithRpcThread();
}

void SetPageSize(int n) {
  RunOnRpcThread([n] { MAX_CONNECTIONS_IN_PROTOBUF = n; });
}

// A connection as the listing names it.
std::string Key(const RpcConnectionInfo &c) {
  return std::to_string(c.binding()) + "/" + std::to_string(c.ip()) + "/" + std::to_string(c.sock());
}

TEST(AdminListing, PagesComeFromASnapshotThatLivesTwoSeconds) {
  StartRpcLayerOnFakeClock();
  Watchdog dog(60, "the admin listing's pages");
  DropSnapshot();
  AdminClient admin;
  ASSERT_TRUE(admin.ok());
  // The snapshot as one page, for comparison.
  QueryBindingsResponse whole = admin.Query(0, -1);
  ASSERT_EQ(whole.status(), 0);
  ASSERT_FALSE(whole.hasmore());
  const int total = whole.connections_size();
  // The binding to this process itself, and this connection.
  ASSERT_GE(total, 2);
  DropSnapshot();
  SetPageSize(1);
  QueryBindingsResponse first = admin.Query(0, -1);
  ASSERT_EQ(first.status(), 0);
  ASSERT_EQ(first.connections_size(), 1);
  EXPECT_TRUE(first.hasmore());
  EXPECT_EQ(first.start(), 1);
  // One listing at a time while the snapshot lives.
  EXPECT_EQ(admin.Query(0, -1).status(), EAGAIN);
  // Paged through in the snapshot's first 1.999 s: the same connections.
  std::vector<std::string> paged = {Key(first.connections(0))};
  for (int start = first.start(); start > 0;) {
    ProcessFakeClock().AdvanceMs(1999 / total);
    SyncWithRpcThread();
    QueryBindingsResponse page = admin.Query(0, start);
    ASSERT_EQ(page.status(), 0) << "page " << start;
    ASSERT_EQ(page.connections_size(), 1);
    paged.push_back(Key(page.connections(0)));
    start = page.hasmore() ? page.start() : 0;
  }
  std::vector<std::string> expected;
  for (const RpcConnectionInfo &c : whole.connections()) expected.push_back(Key(c));
  EXPECT_EQ(paged, expected);
  // Past the page count: nothing, and no more.
  QueryBindingsResponse past = admin.Query(0, total + 3);
  EXPECT_EQ(past.status(), 0);
  EXPECT_EQ(past.connections_size(), 0);
  EXPECT_FALSE(past.hasmore());
  // Two seconds after it was made the snapshot is gone: a later page is
  // answered 22, and a new listing may be made.
  ProcessFakeClock().AdvanceMs(2001);
  SyncWithRpcThread();
  SyncWithRpcThread();
  EXPECT_EQ(admin.Query(0, 1).status(), EINVAL);
  EXPECT_EQ(admin.Query(0, -1).status(), 0);
  SetPageSize(1000);
  DropSnapshot();
}

TEST(AdminListing, AHostListsEveryConnectionOfTheBindingsThatReachIt) {
  StartRpcLayerOnFakeClock();
  Watchdog dog(60, "the admin listing of one host");
  DropSnapshot();
  // A binding of this process over two addresses of a peer, both connected.
  RawServer peer([](const RawFrame &req, std::vector<uint8_t> *reply) {
    *reply = req.msg;
    return RawServer::Reply;
  });
  const uint32_t a = 0x7f000002, b = 0x7f000003;
  uint32_t ips[2] = {a, b};
  RpcBinding *two =
      RpcBinding::GetBindingTo(2, ips, peer.port(), uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey, false,
                               false);
  for (int i = 0; i < 100 && peer.connectionsAnswered() < 2; ++i) {
    uint8_t msg[4] = {1, 2, 3, uint8_t(i)};
    std::vector<uint8_t> back;
    ASSERT_EQ(RpcThr::SendRawRequest(two, TestProgramId, 1, msg, 4, 0, nullptr, 0, nullptr,
                                     [](int, uint8_t *, void *) {}, nullptr, nullptr),
              0);
  }
  ASSERT_EQ(peer.connectionsAnswered(), 2);
  const uint64_t twoId = uint64_t(reinterpret_cast<uintptr_t>(two));
  AdminClient admin;
  ASSERT_TRUE(admin.ok());
  struct Case {
    const char *name;
    uint32_t host;
    bool listsTwo;  // the listing holds both connections of `two`
  } cases[] = {
      {"the first address", a, true},
      {"the second address", b, true},
      {"an address no binding has", 0x7f000009, false},
      {"every host", 0, true},
      {"this process's own address", kLoopback, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QueryBindingsResponse r = admin.Query(c.host, -1);
    ASSERT_EQ(r.status(), 0);
    std::multiset<uint32_t> ofTwo;
    for (const RpcConnectionInfo &ci : r.connections()) {
      if (ci.binding() == twoId) {
        ofTwo.insert(uint32_t(ci.ip()));
        EXPECT_EQ(ci.port(), peer.port());
        EXPECT_EQ(ci.state(), RpcBinding::Connected);
        EXPECT_TRUE(ci.wkconnection());
        EXPECT_FALSE(ci.anon());
      }
    }
    if (c.listsTwo) {
      EXPECT_EQ(ofTwo, (std::multiset<uint32_t>{a, b}));
    } else {
      EXPECT_TRUE(ofTwo.empty());
    }
    if (c.host) {
      // Every binding listed has a connection to the host.
      std::map<uint64_t, bool> reaches;
      for (const RpcConnectionInfo &ci : r.connections()) reaches[ci.binding()] |= uint32_t(ci.ip()) == c.host;
      for (const auto &e : reaches) EXPECT_TRUE(e.second) << "binding " << e.first;
    }
    // This process's own binding and this connection are 127.0.0.1's.
    if (c.host == kLoopback) {
      EXPECT_GE(r.connections_size(), 2);
    }
    DropSnapshot();
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
