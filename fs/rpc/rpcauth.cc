// Authentication of secure connections and the session keys of a binding.
// Everything here runs on the RPC thread (queue 1).
#include "fs/rpc/rpcauth.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <crypto++/misc.h>

#include "fs/common/secretwipe.h"
#include "fs/common/security.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/secureserver.h"
#include "fs/server/common/slab.h"

namespace quor {
namespace fs {

// Expands to four arguments for %d.%d.%d.%d, highest byte first: 0x7F000001 prints as 127.0.0.1.
// The argument is evaluated four times, so it must have no side effects.
#define IPQ(ip) int((ip) >> 24), int(((ip) >> 16) & 0xff), int(((ip) >> 8) & 0xff), int((ip)&0xff)

namespace {

std::atomic<int> renewalSecs{RpcBinding::SessionKeyRenewalTimeSecs};
// Made by RpcBinding::RpcSlabInit when the RPC thread starts; RPC thread.
Slab<AuthenticationWA> *authSlab = nullptr;
Slab<SessionKeyHolder> *keyHolderSlab = nullptr;

// Parked keys, oldest first (RPC thread).
SessionKeyHolder *skhHead_ = nullptr, *skhTail_ = nullptr;
constexpr uint64_t kParkTicks = 900;

// The answer holds the session key: it must not stay in the pool.
void FreeAuthWA(AuthenticationWA *a) {
  WipeSecret(&a->response);
  authSlab->Free(a);
}

}  // namespace

// May be called repeatedly: a pool that exists is kept, along with the records in it.
void AuthenticationSlabInit() {
  if (!authSlab) authSlab = new Slab<AuthenticationWA>("AuthenticationWA");
  if (!keyHolderSlab) keyHolderSlab = new Slab<SessionKeyHolder>("SessionKeyHolder");
}

// Negative values become 0. A change applies from the next key installed, because renewalEra_ is
// computed at that moment and not updated here.
void RpcBinding::SetSessionKeyRenewalSecs(int secs) { renewalSecs.store(secs < 0 ? 0 : secs); }
int RpcBinding::SessionKeyRenewalSecs() { return renewalSecs.load(); }

// A total order in which a shorter key is smaller and equal lengths are decided by the first
// differing byte. The bytes are compared unsigned, so that 0x80 sorts above 0x7F even where char
// is signed.
int RpcBinding::CompareKeys(const Key &a, const Key &b) {
  const std::string &x = a.key(), &y = b.key();
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  for (size_t i = 0; i < x.size(); ++i) {
    uint8_t p = uint8_t(x[i]), q = uint8_t(y[i]);
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// The pointer leads into ticketAndKeyToUse_, so it must not be used after that object is replaced
// or freed. Null means there is no ticket.
const Key *RpcBinding::GetUserKey() {
  if (!ticketAndKeyToUse_) return nullptr;
  return ticketAndKeyToUse_->mutable_userkey();
}

// Moves each key one place along: the current one becomes the previous and the next one becomes
// current, with the older previous key dropped. Without a next key nothing changes, not even the
// key number.
void RpcBinding::ChangeSessionKey() {
  if (!nextSessionKey_) return;
  unusedSessionKey_.reset();
  prevSessionKey_ = std::move(sessionKey_);
  sessionKey_ = std::move(nextSessionKey_);
  ++keyNum_;
  // The renewal time counts from this change: at era 5000 with 3600 seconds set, it becomes 8600.
  renewalEra_ = rpcStartEra_ + uint64_t(SessionKeyRenewalSecs());
}

void RpcBinding::TakeSessionKeyOffer(const Key &offered, uint32_t offeredKeyNum) {
  if (offered.key().size() != size_t(Security::KeySizeInBytes)) {
    if (RpcTrace() > 1) {
      uint64_t peer = GetPeer();
      fprintf(stderr, "Ignoring a session key of %zu bytes offered by %d.%d.%d.%d:%d\n", offered.key().size(),
              IPQ(uint32_t(peer >> 32)), int(peer & 0xffff));
    }
    return;
  }
  // An offer made for an older key number is out of date. Accepting an offer numbered 5 while
  // keyNum_ is 5 raises keyNum_ to 6, so a repeat of that offer is dropped here.
  if (offeredKeyNum < keyNum_) return;
  // When a next key is already waiting, the smaller of the two wins and a tie keeps the waiting
  // one. If the waiting key starts with 0x10, an offer of equal length starting with 0x20 is
  // ignored, and one starting with 0x05 replaces it.
  if (nextSessionKey_ && CompareKeys(*nextSessionKey_, offered) <= 0) return;
  nextSessionKey_.reset(new Key(offered));
  if (RpcTrace() > 2) {
    uint64_t peer = GetPeer();
    fprintf(stderr, "Got new session key, changing session key for %d.%d.%d.%d:%d\n", IPQ(uint32_t(peer >> 32)),
            int(peer & 0xffff));
  }
  ChangeSessionKey();
}

// Takes the keys away from the binding but keeps them alive in a queue until FreeParkedSessionKeys
// finds them old enough. The moves leave the binding's three pointers null, so a second call
// returns at once.
void RpcBinding::ParkSessionKeys() {
  if (!sessionKey_ && !unusedSessionKey_ && !prevSessionKey_) return;
  RpcSlabInit();
  SessionKeyHolder *h = keyHolderSlab->Alloc();
  if (!h) {
    // No memory for the holder: the keys go now, not later.
    sessionKey_.reset();
    unusedSessionKey_.reset();
    prevSessionKey_.reset();
    return;
  }
  h->next = nullptr;
  h->k1 = std::move(sessionKey_);
  h->k2 = std::move(unusedSessionKey_);
  h->k3 = std::move(prevSessionKey_);
  // Records join at the tail stamped with the current era, which keeps the list in age order for
  // the release loop.
  h->curTime = rpcStartEra_;
  if (skhTail_) {
    skhTail_->next = h;
  } else {
    skhHead_ = h;
  }
  skhTail_ = h;
}

void RpcBinding::FreeParkedSessionKeys(uint64_t now) {
  // Stops at the first record that is still young, since those behind it were parked no earlier.
  // The comparison is strict: keys parked at 1000 are released once now reaches 1901.
  while (skhHead_ && skhHead_->curTime + kParkTicks < now) {
    SessionKeyHolder *h = skhHead_;
    skhHead_ = h->next;
    if (!skhHead_) skhTail_ = nullptr;
    // The keys are wiped and freed now; the record goes back to the pool.
    h->k1.reset();
    h->k2.reset();
    h->k3.reset();
    h->next = nullptr;
    keyHolderSlab->Free(h);
  }
}

bool SameSecretBytes(const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen) {
  // The lengths are no secret (keys have a fixed size); the bytes are all
  // looked at, whatever the first difference.
  if (aLen != bLen) return false;
  // VerifyBufsEqual takes the same time wherever the buffers differ, unlike CompareKeys, which
  // stops at the first difference. Two empty buffers count as equal.
  return aLen == 0 || CryptoPP::VerifyBufsEqual(a, b, aLen);
}

bool SameKeyBytes(const Key &a, const Key &b) {
  const std::string &x = a.key(), &y = b.key();
  return SameSecretBytes(reinterpret_cast<const uint8_t *>(x.data()), x.size(),
                         reinterpret_cast<const uint8_t *>(y.data()), y.size());
}

// Gives 0 only for a complete, matching answer. The status is tested before the other fields
// because a refusal is reported with the peer's own error, whether or not they are present.
int GetAuthenticationMessageError(const AuthenticationWA *wa) {
  const AuthenticationResp &r = wa->response;
  if (!r.has_status()) return EINVAL;
  if (r.status() != 0) return r.status();
  if (!r.has_challengeresponse() || !r.has_sessionkey()) return EINVAL;
  // A key of another length would break every later frame of the binding.
  if (r.sessionkey().key().size() != size_t(Security::KeySizeInBytes)) return EINVAL;
  // The answer has to be this request's challenge plus one, so 41 must come back as 42; an answer
  // to another challenge gives EACCES.
  if (r.challengeresponse() != wa->request.challenge() + 1) return EACCES;
  return 0;
}

void RpcBinding::StartAuthentication(RpcConnection *conn) {
  RpcSlabInit();
  AuthenticationWA *a = authSlab->Alloc();
  a->binding = this;
  a->conn = conn;
  // The epoch and the connection id are noted now so that ConnectionAuthenticated can tell whether
  // the binding or the connection has moved on while the call was under way.
  a->epoch = epoch_;
  a->connId = conn->myConnId_;
  a->request.Clear();
  a->response.Clear();
  a->request.set_challenge(Security::GenerateRandomNumber());
  RpcWorkArea *w = &a->rpcWA;
  w->FreeFrameBuffers();
  w->programId = SecureServerProgramId;
  w->procedureId = 1;
  w->requestMsg = &a->request;
  w->replyMsg = &a->response;
  w->hasRawMsg = false;
  w->rawReply = false;
  w->envCB = nullptr;
  w->iovSetupCB = nullptr;
  w->iovlen = 0;
  w->iov = nullptr;
  w->sendfileFd_ = -1;
  w->sendfileBaseAddr_ = nullptr;
  w->encryptMsg_ = true;
  w->isAuthRequest_ = true;
  w->timeoutSeconds_ = uint32_t(timeoutSeconds_.load());
  w->relCB_ = nullptr;
  w->doneCB_ = ConnectionAuthenticated;
  w->cbarg_ = a;
  w->srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
  // Sent on this very connection, because it is the one being authenticated. From here the work
  // area belongs to the call until ConnectionAuthenticated frees it.
  NewCallOnConnection(w, conn);
}

void RpcBinding::ConnectionAuthenticated(void *arg, int err) {
  AuthenticationWA *a = static_cast<AuthenticationWA *>(arg);
  RpcBinding *b = a->binding;
  RpcConnection *conn = a->conn;
  // A late answer must not touch the binding's keys or close its connections, so it is dropped
  // when the epoch changed, when the connection was replaced while the binding is connected, or
  // when the connection is already up.
  bool stale = b->epoch_ != a->epoch || (conn->myConnId_ != a->connId && b->connectState_ == Connected) ||
               conn->connectState_ == Connected;
  if (stale) {
    a->rpcWA.FreeFrameBuffers();
    FreeAuthWA(a);
    return;
  }
  int trace = RpcTrace();
  bool decided = err == 0;
  // A call that went through can still carry a refusal or a malformed answer, so err is replaced
  // by the verdict on its contents.
  if (err == 0) err = GetAuthenticationMessageError(a);
  uint64_t peer = b->GetPeer();
  if (err == 0) {
    const Key &got = a->response.sessionkey();
    if (!b->sessionKey_) {
      b->sessionKey_.reset(new Key(got));
      b->renewalEra_ = rpcStartEra_ + uint64_t(SessionKeyRenewalSecs());
    } else if (CompareKeys(*b->sessionKey_, got) > 0) {
      b->unusedSessionKey_ = std::move(b->sessionKey_);
      b->sessionKey_.reset(new Key(got));
    }
    if (trace)
      fprintf(stderr, "Authentication complete for %d.%d.%d.%d:%d\n", IPQ(uint32_t(peer >> 32)), int(peer & 0xffff));
    a->rpcWA.FreeFrameBuffers();
    // The key was copied above, because freeing the work area wipes the response that got refers
    // to. After this line only the local b may be used.
    FreeAuthWA(a);
    b->MarkAuthenticated();
    return;
  }
  if (decided && trace > 1)
    fprintf(stderr, "Authentication to %d.%d.%d.%d:%d failed with %d\n", IPQ(uint32_t(peer >> 32)),
            int(peer & 0xffff), err);
  if (trace)
    fprintf(stderr, "Authentication to %d.%d.%d.%d:%d failed with %d\n", IPQ(uint32_t(peer >> 32)),
            int(peer & 0xffff), err);
  a->rpcWA.FreeFrameBuffers();
  FreeAuthWA(a);
  // The failure applies to the whole binding: each of its addresses still authenticating is closed
  // with the same error, while those in other states are left alone.
  for (int i = 0; i < b->numIps_.load(); ++i)
    if (b->peer_[i].connectState_ == Authenticating) b->peer_[i].CloseConnection(err);
}

}  // namespace fs
}  // namespace quor
