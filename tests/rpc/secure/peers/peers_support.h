// What the peer tests share: keys and tickets (this process's user is the
// victim, another uid the attacker), a `rpcpeer serve --secure` child, and a
// raw TCP socket that sends frames made by hand and reads what comes back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/childprocess.h"
#include "tests/support/rpcthread.h"

namespace quor {
namespace fs {
namespace peertest {

using Bytes = std::vector<uint8_t>;

// The cluster whose ticket this process holds; secure for this process and
// for the peers it starts.
constexpr const char *kCluster = "peers.test";
constexpr uint32_t kAttackerUid = 4243;

struct Keys {
  std::string dir;         // removed when the process ends
  std::string serverKey;   // the server key file of the peers
  std::string ticketFile;  // this user's ticket for kCluster
  // Another user's ticket and user key, sealed with the same server key.
  TicketAndKey attacker;
};

// Made once per process: keys, tickets, the security settings, and this
// process's RPC layer (a plain process, client of secure peers).
Keys &PeerKeys();

// The process's non-loopback addresses in the order it advertises them;
// 0 when it has none.
int LocalAddresses(uint32_t ips[5]);

// A `rpcpeer serve --secure` child serving the echo program; its standard
// error goes to a file. Ends when destroyed.
struct SecurePeer {
  testsupport::PipedChild child;
  uint16_t port = 0;

  bool Start(const std::vector<std::string> &extra);
  std::string Stderr() const { return child.Stderr(); }
};

// This process's secure binding (its own ticket) to ip:port.
RpcBinding *VictimBinding(uint32_t ip, uint16_t port);

// One echo call of `n` marked bytes; 0 only when they come back unchanged.
int Echo(RpcBinding *b, size_t n, uint8_t salt);

// Runs `f` on the RPC thread, which owns binding state, and waits.
using testsupport::RunOnRpcThread;

// Shortens the per-call time-out while it lives, so that a call sent into
// the wrong socket fails within seconds instead of hanging the test.
class ShortCallTimeout {
 public:
  explicit ShortCallTimeout(int seconds);
  ~ShortCallTimeout();

 private:
  int saved_;
};

// A raw TCP connection, bound to a local address of choice.
class RawSocket {
 public:
  RawSocket() = default;
  RawSocket(const RawSocket &) = delete;
  RawSocket &operator=(const RawSocket &) = delete;
  ~RawSocket();

  bool Connect(uint32_t from, uint32_t to, uint16_t port);
  bool Send(const Bytes &bytes);
  enum class Got { Frame, End, Nothing };
  // Waits at most `seconds` for one whole frame (a 15- or 11-byte prefix)
  // or the end of the stream; Nothing when neither came in time.
  Got ReadFrame(bool securePrefix, Bytes *frame, int seconds);
  // Bytes that have arrived and not been read, without waiting.
  size_t Waiting();
  uint16_t LocalPort() const { return localPort_; }
  void Close();

 private:
  int fd_ = -1;
  uint16_t localPort_ = 0;
  Bytes buffered_;
};

// A header that claims `n` addresses and `port` as the sender's.
RpcHeader ClaimingHeader(bool request, uint32_t programId, uint32_t procedureId, const uint32_t *ips, int n,
                         uint16_t port);
// Lays out one frame: a 15-byte prefix when `securePrefix`; header and
// message encrypted under the user key of `seal`, whose ticket travels with
// the frame, when `seal` is given, else plain with their check bytes.
Bytes MakeFrame(bool securePrefix, const RpcHeader &hdr, const Bytes &msg, const TicketAndKey *seal);
// Opens a frame with a secure prefix under `key`: false unless header and
// message both decrypt and the header parses.
bool OpenFrame(const Bytes &frame, const Key &key, RpcHeader *hdr, Bytes *msg);

}  // namespace peertest
}  // namespace fs
}  // namespace quor
