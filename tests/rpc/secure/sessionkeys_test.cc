// Session-key bookkeeping of a binding, the client's reading of an
// authentication answer, and the replay check, on objects of their own
// (no peer involved).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>

#include "fs/rpc/globaldispatch.h"
#include "fs/rpc/rpcauth.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcframe.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/rpcthread.h"

namespace quor {
namespace fs {
namespace {

Key K(const std::string &bytes) {
  Key k;
  k.set_key(bytes);
  return k;
}

TEST(SessionKeys, KeyOrderLongerThenUnsignedBytes) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"ab", "abc", -1},                  // the longer key is greater
      {"\xff\xff", "\x01\x01\x01", -1},   // whatever its bytes
      {"\x80", "\x7f", 1},                // bytes compare unsigned
      {"a\x01z", "a\x02\x01", -1},        // the first difference decides
      {"same", "same", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(RpcBinding::CompareKeys(K(c.a), K(c.b)), c.want);
    EXPECT_EQ(RpcBinding::CompareKeys(K(c.b), K(c.a)), -c.want);
  }
}

TEST(SessionKeys, AuthenticationAnswerDecides) {
  struct Case {
    const char *name;
    uint64_t challenge;
    bool hasStatus;
    int status;
    bool hasAnswer;
    uint64_t answer;
    bool hasKey;
    int want;
    size_t keyLen = 32;
  };
  const Case cases[] = {
      {"good", 41, true, 0, true, 42, true, 0},
      {"empty session key", 41, true, 0, true, 42, true, EINVAL, 0},
      {"31-byte session key", 41, true, 0, true, 42, true, EINVAL, 31},
      {"33-byte session key", 41, true, 0, true, 42, true, EINVAL, 33},
      {"challenge wraps", UINT64_MAX, true, 0, true, 0, true, 0},
      {"no status", 41, false, 0, true, 42, true, EINVAL},
      {"status not 0", 41, true, 13, true, 42, true, 13},
      {"no answer", 41, true, 0, false, 0, true, EINVAL},
      {"no session key", 41, true, 0, true, 42, false, EINVAL},
      {"wrong answer", 41, true, 0, true, 41, true, EACCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AuthenticationWA wa;
    wa.request.set_challenge(c.challenge);
    if (c.hasStatus) wa.response.set_status(c.status);
    if (c.hasAnswer) wa.response.set_challengeresponse(c.answer);
    if (c.hasKey) *wa.response.mutable_sessionkey() = K(std::string(c.keyLen, 's'));
    EXPECT_EQ(GetAuthenticationMessageError(&wa), c.want);
  }
}

// Runs `f` on the RPC thread (started when it is not running yet) and waits.
// Key rotation and header checks read the loop's clock era and binding
// state, which only the RPC thread may touch.
template <typename F>
void OnRpcThread(F f) {
  ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  testsupport::RunOnRpcThread(f);
}

// A binding that never connects: its key fields are the test's.
RpcBinding *FreshBinding() {
  static uint32_t ip = 0x0a0b0c00;
  ++ip;
  return RpcBinding::GetBindingTo(1, &ip, 7001, 0, 0, false, nullptr, 1, false, false);
}

TEST(SessionKeys, RotationKeepsThePreviousKey) {
  OnRpcThread([&] {
    RpcBinding *b = FreshBinding();
    b->ChangeSessionKey();  // nothing without a next key
    EXPECT_EQ(b->keyNum_, 0u);
    b->sessionKey_.reset(new Key(K("k0")));
    b->unusedSessionKey_.reset(new Key(K("lost")));
    b->nextSessionKey_.reset(new Key(K("k1")));
    b->ChangeSessionKey();
    EXPECT_EQ(b->keyNum_, 1u);
    ASSERT_TRUE(b->sessionKey_ && b->prevSessionKey_);
    EXPECT_EQ(b->sessionKey_->key(), "k1");
    EXPECT_EQ(b->prevSessionKey_->key(), "k0");
    EXPECT_FALSE(b->nextSessionKey_);
    EXPECT_FALSE(b->unusedSessionKey_);
    EXPECT_EQ(b->renewalEra_, RpcBinding::RpcStartEra() + uint64_t(RpcBinding::SessionKeyRenewalSecs()));
  });
}

TEST(SessionKeys, OffersOfTheNextKey) {
  OnRpcThread([&] {
    struct Case {
      const char *name;
      uint32_t ownKeyNum;
      const char *ownNext;  // null: no candidate of its own
      std::string offered;
      uint32_t offeredKeyNum;
      bool rotates;
    };
    const std::string a(32, 'a'), bb(32, 'b'), z(32, 'z');
    const Case cases[] = {
        {"taken without a candidate", 4, nullptr, bb, 4, true},
        {"higher key number taken", 4, nullptr, bb, 9, true},
        {"older key number ignored", 4, nullptr, bb, 3, false},
        {"greater candidate replaced", 0, "z", bb, 0, true},
        {"smaller candidate kept, offer ignored", 0, "a", bb, 0, false},
        {"equal candidate kept", 0, "b", bb, 0, false},
        // Keys of another length would break every later frame.
        {"empty offer refused", 0, nullptr, "", 0, false},
        {"31-byte offer refused", 0, nullptr, std::string(31, 'b'), 0, false},
        {"33-byte offer refused", 0, nullptr, std::string(33, 'b'), 0, false},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      RpcBinding *b = FreshBinding();
      b->sessionKey_.reset(new Key(K("cur")));
      b->keyNum_ = c.ownKeyNum;
      if (c.ownNext) b->nextSessionKey_.reset(new Key(K(std::string(32, c.ownNext[0]))));
      b->TakeSessionKeyOffer(K(c.offered), c.offeredKeyNum);
      if (c.rotates) {
        EXPECT_EQ(b->sessionKey_->key(), c.offered);
        EXPECT_EQ(b->prevSessionKey_->key(), "cur");
        EXPECT_EQ(b->keyNum_, c.ownKeyNum + 1);
      } else {
        EXPECT_EQ(b->sessionKey_->key(), "cur");
        EXPECT_EQ(b->keyNum_, c.ownKeyNum);
        if (!c.ownNext) {
          EXPECT_FALSE(b->nextSessionKey_);
        }
      }
    }
  });
}

TEST(SessionKeys, ReplayCheckOnEncryptedRequests) {
  OnRpcThread([&] {
    RpcServer *srv = Server();
    if (!srv) srv = new RpcServer(false, nullptr);  // kept for the process
    RpcBinding *b = FreshBinding();
    RpcConnection *c0 = b->peer(0);
    struct Step {
      uint32_t connid;
      uint64_t seq;
      bool replay;
    };
    struct Case {
      const char *name;
      std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"sequence must grow", {{7, 5, false}, {7, 6, false}, {7, 6, true}}},
        {"unsigned compare", {{7, UINT64_MAX, false}, {7, 0, true}}},
        {"connection id is fixed", {{7, 1, false}, {8, 2, true}}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      c0->knowPeerId_ = false;
      c0->lastSeenSequence_ = 0;
      for (const Step &s : c.steps) {
        RpcCallContext *ctx = RpcCallContext::Allocate();
        ctx->msgEncrypted = true;
        ctx->conn = c0;
        ctx->hdr.set_request(true);
        ctx->hdr.set_connid(s.connid);
        ctx->hdr.set_sequence(s.seq);
        EXPECT_EQ(srv->IsReplayAttack(ctx), s.replay) << s.seq;
        ctx->Free();
      }
    }
    // A request without a connection id is refused; plain ones are not checked.
    RpcCallContext *ctx = RpcCallContext::Allocate();
    ctx->conn = c0;
    ctx->hdr.set_request(true);
    ctx->msgEncrypted = true;
    EXPECT_TRUE(srv->IsReplayAttack(ctx));
    ctx->msgEncrypted = false;
    EXPECT_FALSE(srv->IsReplayAttack(ctx));
    ctx->Free();
  });
}

// An encrypted frame without a ticket: which of the binding's keys open it.
TEST(SessionKeys, HeaderDecryptsWithTheBindingKeys) {
  OnRpcThread([&] {
    RpcServer *srv = Server();
    if (!srv) srv = new RpcServer(false, nullptr);  // kept for the process
    RpcHeader h;
    h.set_version(1);
    h.set_epoch(9);
    h.set_program_proc(667u << 16 | 1);
    h.set_sequence(1);
    h.set_callid(1);
    h.set_request(true);
    std::string plain = h.SerializeAsString();
    struct Case {
      const char *name;
      std::string sealKey;
      bool ok;
      const char *currentAfter;
      uint32_t keyNumAfter;
    };
    const std::string prev(32, 'p'), cur(32, 'c'), next(32, 'n'), other(32, 'o');
    const Case cases[] = {
        {"current key", cur, true, "c", 5},
        {"next key rotates", next, true, "n", 6},
        // Sent just before the peer moved on, while this side holds a next key.
        {"previous key still opens", prev, true, "c", 5},
        {"no key of the binding", other, false, "c", 5},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      RpcBinding *b = FreshBinding();
      b->prevSessionKey_.reset(new Key(K(prev)));
      b->sessionKey_.reset(new Key(K(cur)));
      b->nextSessionKey_.reset(new Key(K(next)));
      b->keyNum_ = 5;
      RpcCallContext *ctx = RpcCallContext::Allocate();
      ctx->msgEncrypted = true;
      ctx->conn = b->peer(0);
      ctx->hdrLen = uint32_t(plain.size() + 32);
      ASSERT_EQ(EncryptFramePart(K(c.sealKey), reinterpret_cast<const uint8_t *>(plain.data()), plain.size(),
                                 ctx->tmpArea, ctx->hdrLen),
                0);
      EXPECT_EQ(srv->ValidateRpcHeader(ctx, -1), c.ok);
      EXPECT_FALSE(ctx->authnFailure);  // a session frame never asks for a reject
      if (c.ok) {
        EXPECT_EQ(ctx->hdr.epoch(), 9u);
      }
      EXPECT_EQ(b->sessionKey_->key(), std::string(32, c.currentAfter[0]));
      EXPECT_EQ(b->keyNum_, c.keyNumAfter);
      ctx->Free();
    }
  });
}

// A context goes back to its pool without the plain message or the header's
// keys in it.
TEST(SessionKeys, PooledContextKeepsNoSecrets) {
  RpcCallContext *ctx = RpcCallContext::Allocate();
  std::memset(ctx->tmpArea2, 'm', 40);
  ctx->msg = ctx->tmpArea;
  ctx->decryptedMsg = ctx->tmpArea2;
  ctx->decryptedMsgLen = 40;
  ctx->hdr.mutable_sessionkey()->set_key(std::string(32, 'k'));
  ctx->hdr.mutable_nextsessionkey()->set_key(std::string(32, 'n'));
  const char *k = ctx->hdr.sessionkey().key().data();
  const char *n = ctx->hdr.nextsessionkey().key().data();
  ctx->Free();  // pooled, never freed: its memory can still be looked at
  for (int i = 0; i < 40; ++i) ASSERT_EQ(0, ctx->tmpArea2[i]) << i;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(0, k[i]) << i;
    ASSERT_EQ(0, n[i]) << i;
  }
  EXPECT_EQ(ctx, RpcCallContext::Allocate());  // the pool hands it out again
  ctx->Free();
}

// A frame whose ticket cannot be opened is refused as an authentication
// failure (answered with a reject), not as a broken frame.
TEST(SessionKeys, UnopenableTicketIsAnAuthenticationFailure) {
  OnRpcThread([&] {
    RpcServer *srv = Server();
    if (!srv) srv = new RpcServer(false, nullptr);
    RpcCallContext *ctx = RpcCallContext::Allocate();
    ctx->msgEncrypted = true;
    ctx->ticketLen = 40;
    ctx->hdrLen = 60;
    std::memset(ctx->tmpArea, 0x5a, 100);
    EXPECT_FALSE(srv->ValidateRpcHeader(ctx, -1));
    EXPECT_TRUE(ctx->authnFailure);
    ctx->Free();
  });
}

}  // namespace
}  // namespace fs
}  // namespace quor
