// An RPC program for tests that answers every request with its own message,
// and a raw client that asks it once.
#pragma once

#include <cstdint>

#include "fs/rpc/rpcserver.h"

namespace quor {
namespace testsupport {

// Echoes a request's message (any procedure) as a raw reply. Runs on the RPC
// thread; each reply owns a copy of the message until its send completes.
// Export it like any program (the server then owns it).
class EchoProgram : public fs::RpcProgram {
 public:
  explicit EchoProgram(uint16_t program);
  void RequestArrived(fs::RpcBinding *b, fs::RpcCallContext *ctx, uint16_t proc, uint32_t len,
                      void *msg) override;
};

// One plain echo request to `program` (procedure 1) on a new connection from
// `from` to `to`:`port` (host order; `from` 0: the system's choice): 1 when
// the echo came back, 0 when the server hung up first, -1 when nothing
// came within 20 s. Any thread.
int AskEcho(uint32_t from, uint32_t to, uint16_t port, uint16_t program);

}  // namespace testsupport
}  // namespace quor
