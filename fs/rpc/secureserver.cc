// The program ids come before the RPC server header, whose Server() would
// hide the schema's message of that name.
#include "fs/proto/common.pb.h"
#include "fs/rpc/secureserver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fs/common/secretwipe.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcauth.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/server/common/slab.h"

namespace quor {
namespace fs {

#define IPQ(ip) int((ip) >> 24), int(((ip) >> 16) & 0xff), int(((ip) >> 8) & 0xff), int((ip)&0xff)

namespace {
Slab<SecureServerWA> *secureSlab = nullptr;  // RPC thread

// One identity: the same uid and the same user key.
bool SameIdentity(const Ticket *a, const Ticket &b) {
  return a && a->has_usercreds() && b.has_usercreds() && a->usercreds().uid() == b.usercreds().uid() &&
         SameKeyBytes(a->userkey(), b.userkey());
}
}  // namespace

SecureServer::SecureServer() : RpcProgram(SecureServerProgramId, 0), myUid_(getuid()) {}

void SecureServer::SlabInit() {
  if (!secureSlab) secureSlab = new Slab<SecureServerWA>("SecureServerWA");
}

void SecureServer::RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t procedureId, uint32_t hdrLen,
                                  void *hdr) {
  if (procedureId != 1) {
    r->RejectCall(ctx, 2, true);
    return;
  }
  SlabInit();
  SecureServerWA *wa = secureSlab->Alloc();
  wa->r = r;
  wa->ctx = ctx;
  wa->request.Clear();
  wa->response.Clear();
  RespondToChallenge(wa, hdrLen, hdr);
}

void SecureServer::RespondToChallenge(SecureServerWA *wa, uint32_t hdrLen, const void *hdr) {
  RpcBinding *r = wa->r;
  RpcCallContext *ctx = wa->ctx;
  int trace = RpcTrace();
  bool refuse = false;
  if (!wa->request.ParseFromArray(hdr, int(hdrLen))) {
    if (trace) fprintf(stderr, "SecureServer: Unable to parse authentication request\n");
    refuse = true;
  } else if (!wa->request.has_challenge()) {
    if (trace) fprintf(stderr, "SecureServer: Missing challenge in authentication request\n");
    refuse = true;
  } else if (!ctx->ticket) {
    // Only a frame that carries the ticket can authenticate.
    if (trace) fprintf(stderr, "SecureServer: Missing ticket in authentication request\n");
    refuse = true;
  } else if (Security::GetSecurityInstance()->IsTicketBlacklisted(ctx->ticket)) {
    uint64_t peer = r->GetPeer();
    if (RpcPeerNoteAllowed())
      fprintf(stderr, "SecureServer: Ticket from %d.%d.%d.%d:%d for %u has been blacklisted\n",
            IPQ(uint32_t(peer >> 32)), int(peer & 0xffff), ctx->ticket->usercreds().uid());
    refuse = true;
  } else if (Security::IsTicketExpired(ctx->ticket)) {
    // An expired ticket is refused when it is presented.
    if (trace) fprintf(stderr, "SecureServer: Ticket for %u has expired\n", ctx->ticket->usercreds().uid());
    refuse = true;
  }
  if (refuse) {
    wa->response.set_status(EINVAL);
    r->RejectAuthentication(ctx);
    secureSlab->Free(wa);
    return;
  }
  const Ticket &t = *ctx->ticket;
  if (r->sessionKey_ && !SameIdentity(r->ticketObtained_.get(), t)) {
    // The binding's session belongs to another identity; it goes to no one
    // else. A connection that has not proved that session (it joined by
    // what it claims) gets a binding and a session of its own; any other is
    // refused.
    RpcConnection *c = ctx->conn;
    bool movable = r->anon_ && c && c->binding_ == r && c->sock_ >= 0 && c->myConnId_ == ctx->myConnId &&
                   c->connectState_ == RpcBinding::Authenticating && !c->xmitQ_ && !c->readDataMode_;
    if (movable) {
      c = RpcBinding::GiveOwnBinding(c);
      r = c->binding_;
      wa->r = r;
      ctx->conn = c;
      ctx->myConnId = c->myConnId_;
      ctx->bindingEpoch = r->epoch_;
    } else {
      if (trace) {
        uint64_t peer = r->GetPeer();
        fprintf(stderr, "SecureServer: Ticket for %u does not own the session of %d.%d.%d.%d:%d\n",
                t.usercreds().uid(), IPQ(uint32_t(peer >> 32)), int(peer & 0xffff));
      }
      wa->response.set_status(EINVAL);
      r->RejectAuthentication(ctx);
      secureSlab->Free(wa);
      return;
    }
  }
  wa->response.set_status(0);
  wa->response.set_challengeresponse(wa->request.challenge() + 1);
  bool impersonate = t.usercreds().uid() == uint32_t(myUid_) || ctx->keyType == ClusterKey;
  r->ticketObtained_.reset(new Ticket(t));
  if (impersonate) r->allowImpersonation_ = true;
  if (RpcConnection *c = ctx->conn) {
    // The connection's own identity: calls on it run as this ticket's user.
    c->ticket_.reset(new Ticket(t));
    c->allowImpersonation_ = impersonate;
  }
  if (r->sessionKey_) {
    *wa->response.mutable_sessionkey() = *r->sessionKey_;
  } else {
    r->sessionKey_.reset(new Key());
    Security::GenerateRandomKey(r->sessionKey_.get());
    r->renewalEra_ = RpcBinding::RpcStartEra() + uint64_t(RpcBinding::SessionKeyRenewalSecs());
    *wa->response.mutable_sessionkey() = *r->sessionKey_;
  }
  wa->rpcWA.FreeFrameBuffers();
  wa->rpcWA.encryptMsg_ = true;
  r->SendReply(ctx, &wa->response, -1, nullptr, 0, nullptr, ResponseToChallengeSent, wa, &wa->rpcWA);
}

void SecureServer::ResponseToChallengeSent(void *arg, int) {
  SecureServerWA *wa = static_cast<SecureServerWA *>(arg);
  wa->rpcWA.FreeFrameBuffers();
  WipeSecret(&wa->response);
  secureSlab->Free(wa);
}

}  // namespace fs
}  // namespace quor
