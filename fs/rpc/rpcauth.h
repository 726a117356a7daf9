// The client side of authenticating a secure binding's connection with the
// peer's program 4001, and the binding's session keys: rotation, renewal
// offers, parking keys of a binding whose last connection closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/secretwipe.h"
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

// The keys of a binding whose last connection closed, kept a while for
// frames still under way. Pooled ("SessionKeyHolder") on the RPC thread; in
// the class-wide parked list from parking until the call timer frees it.
struct SessionKeyHolder {
  KeyPtr k1, k2, k3;  // the binding's current, unused and previous keys
  uint64_t curTime = 0;  // the call-timer tick when parked
  SessionKeyHolder *next = nullptr;
};

// RPC thread, once (RpcBinding::RpcSlabInit calls it): makes the pools
// "AuthenticationWA" and "SessionKeyHolder" on the calling thread's queue;
// nothing when they exist.
void AuthenticationSlabInit();

// What the answer to an authentication request decides: 0, 22 (status,
// challenge answer or session key missing), the answer's status, or 13 (a
// wrong challenge answer).
int GetAuthenticationMessageError(const AuthenticationWA *wa);

// Whether two secrets are the same bytes: false at once when the lengths
// differ, else in time that depends on the length only (what a peer sent is
// never compared byte by byte up to its first difference).
bool SameSecretBytes(const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen);
bool SameKeyBytes(const Key &a, const Key &b);

}  // namespace fs
}  // namespace quor
