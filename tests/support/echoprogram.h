// An RPC program for tests that answers every request with its own message.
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

}  // namespace testsupport
}  // namespace quor
