// The authentication request of a secure binding's connection, on a socket
// of the test's own: the line it is traced with, and what is left behind
// when the connection closes while the request is still being written.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>

#include "fs/rpc/rpcthr.h"
#include "tests/support/rpcthread.h"
#include "tests/support/stdio.h"

namespace quor {
namespace fs {
namespace {

using testsupport::RunOnRpcThread;

// RPC thread: a secure binding to `n` addresses (port `port`) with a
// ticket of its own (never opened by anyone), its first connection put on
// socket `sock` and authenticating, as when its connect has just completed.
// The binding is Authenticating; authentication has not started.
RpcBinding *AuthenticatingBinding(int n, const uint32_t *ips, uint16_t port, int sock) {
  uint16_t lp = uint16_t(ListenPort.load());
  RpcBinding *b = RpcBinding::GetBindingTo(n, ips, port, lp, 0, false, nullptr, ServerKey, false, true);
  b->ticketAndKeyToUse_.reset(new TicketAndKey());
  b->ticketAndKeyToUse_->mutable_userkey()->set_key(std::string(32, 'u'));
  b->ticketAndKeyToUse_->set_encryptedticket(std::string(40, 't'));
  RpcConnection *c = b->peer(0);
  c->sock_ = sock;
  c->srcPort_ = lp;
  c->myConnId_ = ++b->nextConnId_;
  c->connectState_ = RpcBinding::Authenticating;
  RpcBinding::AddConnectionToSocketTab(c);
  Server()->AddSocketToConnect(sock, lp);
  b->epoch_ = ++RpcBindingEpoch;
  b->connectState_ = RpcBinding::Authenticating;
  return b;
}

TEST(AuthenticationRequest, CutOffByACloseItLeavesTheCallsTable) {
  ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  struct Seen {
    bool halfSent = false;
    bool stillInTable = false;
  };
  Seen seen = RunOnRpcThread([] {
    Seen s;
    // A socket whose buffer is full: the request cannot leave.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return s;
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char junk[4096] = {};
    while (write(sv[0], junk, sizeof junk) > 0) {
    }
    // Two addresses: while the second is still connecting, closing the
    // first leaves the binding up, so nothing sweeps its calls.
    uint32_t ips[2] = {0x0a7f0001, 0x0a7f0002};
    RpcBinding *b = AuthenticatingBinding(2, ips, 7, sv[0]);
    RpcConnection *c = b->peer(0);
    b->peer(1)->connectState_ = RpcBinding::Connecting;
    b->StartAuthentication(c);
    RpcWorkArea *w = c->xmitQ_;
    s.halfSent = w != nullptr && w->isAuthRequest_;
    uint32_t callId = w ? w->callId : 0, callEpoch = w ? w->callEpoch : 0;
    c->CloseConnection(ECONNRESET);
    // The work area goes back to its pool with the completion; it must not
    // stay linked where the next call's record would be linked again.
    s.stillInTable = b->RetrieveCallWA(callId, callEpoch) != nullptr;
    b->peer(1)->connectState_ = RpcBinding::Disconnect;
    b->CloseBinding(0);
    close(sv[1]);
    return s;
  });
  ASSERT_TRUE(seen.halfSent) << "the request was not caught on its way";
  EXPECT_FALSE(seen.stillInTable);
}

TEST(AuthenticationRequest, GoesOutTracedWithItsConnectionProgramAndProcedure) {
  ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  const int oldTrace = Server()->trace();
  bool sent = false;
  std::string text = testsupport::CapturedStderr([&] {
    sent = RunOnRpcThread([&] {
      Server()->SetTrace(1);
      // On a socket with room: the request leaves at once.
      uint32_t ip = 0x0a7f0003;
      RpcBinding *b = AuthenticatingBinding(1, &ip, 8, sv[0]);
      RpcConnection *c = b->peer(0);
      b->StartAuthentication(c);
      Server()->SetTrace(oldTrace);
      bool out = c->xmitQ_ == nullptr || c->xmitQ_->isAuthRequest_;
      c->CloseConnection(ECONNRESET);
      return out;
    });
  });
  close(sv[1]);
  EXPECT_TRUE(sent);
  EXPECT_NE(text.find(">>> xmit to 10.127.0.3:8, 4001.1\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace fs
}  // namespace quor
