// The client side of authenticating a secure binding's connection with the
// peer's program 4001, and the binding's session keys: rotation, renewal
// offers, parking keys of a binding whose last connection closed.
#pragma once

#include <cstdint>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcworkarea.h"

namespace quor {
namespace fs {

class RpcBinding;
struct RpcConnection;

// One authentication exchange. Pooled ("AuthenticationWA") on the RPC thread;
// owned by the transport from StartAuthentication until its completion.
struct AuthenticationWA {
  RpcBinding *binding = nullptr;
  RpcConnection *conn = nullptr;  // the connection being authenticated
  uint32_t epoch = 0;             // the binding's epoch when it started
  uint32_t connId = 0;            // the connection's id then
  AuthenticationReq request;
  AuthenticationResp response;
  RpcWorkArea rpcWA;
  AuthenticationWA *next = nullptr;
};

// What the answer to an authentication request decides: 0, 22 (status,
// challenge answer or session key missing), the answer's status, or 13 (a
// wrong challenge answer).
int GetAuthenticationMessageError(const AuthenticationWA *wa);

}  // namespace fs
}  // namespace quor
