// The authentication program 4001 that every RPC server exports: it answers
// a secure connection's challenge, hands out the binding's session key and
// records the ticket the connection authenticated with.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcserver.h"

namespace quor {
namespace fs {

// One answer. Pooled ("SecureServerWA"); owned by the program from the
// request until its reply has been sent.
struct SecureServerWA {
  WADebugInfo dbgInfo = {};
  AuthenticationReq request;
  AuthenticationResp response;
  RpcWorkArea rpcWA;
  RpcBinding *r = nullptr;
  RpcCallContext *ctx = nullptr;
  SecureServerWA *next = nullptr;
};

// Ownership: made once by the RPC server and kept for the life of the
// process. Threading: its calls run on the RPC thread (queue 1). Failure:
// a request it cannot accept gets a reject reply of kind 3 (the caller
// closes with 20021); an unknown procedure a reject of kind 2.
class SecureServer : public RpcProgram {
 public:
  SecureServer();
  ~SecureServer() override {}

  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t procedureId, uint32_t hdrLen,
                      void *hdr) override;
  void RespondToChallenge(SecureServerWA *wa, uint32_t hdrLen, const void *hdr);
  static void ResponseToChallengeSent(void *arg, int err);
  // Creates the program's pool once (RPC thread).
  static void SlabInit();

  uid_t myUid_;
};

}  // namespace fs
}  // namespace quor
