// Outgoing sockets: the local port is chosen when the socket connects, for
// its destination, not taken for the socket alone by the bind before it, so
// that many short connections do not run out of ephemeral ports.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/rpc/rpcbinding.h"
#include "tests/support/rawpeer.h"

namespace quor {
namespace fs {
namespace {

TEST(OutgoingSocket, PortIsChosenAtConnectNotAtBind) {
  constexpr uint32_t kLoopback = 0x7f000001;
  uint16_t port = 0;
  int listener = testsupport::ListenTcp(kLoopback, &port);
  ASSERT_GE(listener, 0);
  for (bool dontBlock : {false, true}) {
    SCOPED_TRACE(dontBlock ? "non-blocking" : "blocking");
    int s = -1;
    ASSERT_EQ(RpcBinding::ConnectTo(kLoopback, port, &s, dontBlock), 0);
    int noPort = 0;
    socklen_t len = sizeof noPort;
    ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, &len), 0);
    EXPECT_EQ(noPort, 1);
    close(s);
  }
  close(listener);
}

}  // namespace
}  // namespace fs
}  // namespace quor
