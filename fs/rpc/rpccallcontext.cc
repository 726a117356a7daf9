/*
 * Recycles per-call RPC contexts through a linked free list instead of deleting them. Allocate
 * pops a context, or creates one when the list is empty, and resets it; Free wipes and releases
 * what the call held, then pushes it back. One mutex guards the list head and both counters.
 */
#include "fs/rpc/rpccallcontext.h"

#include <cstdio>
#include <cstdlib>

#include "fs/common/secretwipe.h"
#include "fs/rpc/rpcbinding.h"

namespace quor {
namespace fs {

namespace {

// Session keys a peer sent in a header must not stay in a pooled context.
void WipeHeaderKeys(RpcHeader *h) {
  if (h->has_sessionkey()) WipeSecret(h->mutable_sessionkey());
  if (h->has_nextsessionkey()) WipeSecret(h->mutable_nextsessionkey());
}

}  // namespace

std::mutex RpcCallContext::availMutex;
RpcCallContext *RpcCallContext::avail = nullptr;
// Length of the free list; allocCount_ counts contexts created and is not lowered here.
int RpcCallContext::availCount_ = 0;
int RpcCallContext::allocCount_ = 0;

void RpcCallContext::Reset() {
  state = Init;
  sock = -1;
  bytesRecd = 0;
  totalLen = 0;
  program = nullptr;
  // Must precede Clear, after which the has_ checks would skip the keys.
  WipeHeaderKeys(&hdr);
  hdr.Clear();
  hdrXor = msgXor = 0;
  hdrLen = ticketLen = 0;
  dataLen = 0;
  procedureId = 0;
  myConnId = connId = callId = msgLen = decryptedMsgLen = 0;
  sequenceNo = 0;
  bindingEpoch = peerEpoch = 0;
  // Only repoints: a heap buffer must already have been released by Free.
  msg = tmpArea;
  decryptedMsg = nullptr;
  conn = nullptr;
  localWA = nullptr;
  next = nullptr;
  mustFreeMsg = mustFreeDecryptedMsg = doNotTimeout = false;
  isFree = isAuthRequest = authnFailure = msgEncrypted = false;
  validCreds = allowImpersonation = knowsSessionKey = isSecure = programHolds = false;
  ticket = nullptr;
  heldBinding = nullptr;
  creds.Clear();
  keyType = 1;
  inlineData = nullptr;
  readStage = Init;
  peerDataDeadlineMs = 0;
}

RpcCallContext *RpcCallContext::Allocate() {
  RpcCallContext *c = nullptr;
  {
    std::lock_guard<std::mutex> g(availMutex);
    if (avail) {
      c = avail;
      avail = c->next;
      --availCount_;
    } else {
      ++allocCount_;
    }
  }
  if (!c) c = new RpcCallContext();
  // Needs no lock, as the context has left the list. This also clears isFree, so the next Free
  // passes its check.
  c->Reset();
  return c;
}

int RpcCallContext::InUse() {
  std::lock_guard<std::mutex> g(availMutex);
  // With 5 created and 2 on the list, 3 are in use.
  return allocCount_ - availCount_;
}

void RpcCallContext::Free() {
  if (isFree) {
    // An internal invariant: every context is freed exactly once.
    std::fprintf(stderr, "RpcCallContext::Free: context %p freed twice\n", static_cast<void *>(this));
    std::abort();
  }
  isFree = true;
  // A decrypted message has a buffer of its own (a plain one only points
  // into the frame, which may be gone by now).
  if (decryptedMsg && (mustFreeDecryptedMsg || decryptedMsg == tmpArea2)) WipeBytes(decryptedMsg, decryptedMsgLen);
  WipeHeaderKeys(&hdr);
  if (mustFreeMsg) delete[] msg;
  if (mustFreeDecryptedMsg) delete[] decryptedMsg;
  mustFreeMsg = mustFreeDecryptedMsg = false;
  msg = tmpArea;
  decryptedMsg = nullptr;
  WipingDelete<Ticket>()(ticket);
  ticket = nullptr;
  if (RpcBinding *b = heldBinding) {
    // Detached first, and called before availMutex is taken, so the binding's code never runs
    // under the pool lock.
    heldBinding = nullptr;
    b->ServedCallReleased();
  }
  std::lock_guard<std::mutex> g(availMutex);
  next = avail;
  // Once the lock drops, another thread may reuse this context, so the caller must not touch it
  // again.
  avail = this;
  ++availCount_;
}

// Allocates nothing: it falls back to the built-in buffer and discards the bytes received so far.
void RpcCallContext::ReallocMsgSpace() {
  if (mustFreeMsg) delete[] msg;
  mustFreeMsg = false;
  msg = tmpArea;
  bytesRecd = 0;
}

}  // namespace fs
}  // namespace quor
