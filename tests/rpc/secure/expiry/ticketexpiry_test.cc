// This process as a member of a secure cluster, called by `rpcpeer call
// --secure`: calls run with the identity of the ticket their connection
// authenticated with, and a ticket that expires while its connection is up
// is refused at the next call and again when it is presented anew. The
// process's wall clock is moved instead of waiting.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "fs/common/security.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/childprocess.h"

namespace quor {
namespace fs {
namespace {

std::string Bin(const char *name) { return testsupport::ToolPath(name); }

// Real time shifted by a settable number of seconds.
class ShiftedClock : public Clock {
 public:
  uint64_t MonotonicUs() override { return real_->MonotonicUs(); }
  uint64_t WallUs() override { return real_->WallUs() + shiftUs_.load(); }
  void SleepUs(uint64_t us) override { real_->SleepUs(us); }
  int CondTimedWaitWallUs(pthread_cond_t *cond, pthread_mutex_t *mtx, uint64_t deadlineWallUs) override {
    uint64_t s = shiftUs_.load();
    return real_->CondTimedWaitWallUs(cond, mtx, deadlineWallUs > s ? deadlineWallUs - s : 0);
  }
  void ShiftSeconds(uint64_t s) { shiftUs_ += s * 1000000; }
  Clock *real_ = &Clock::Get();

 private:
  std::atomic<uint64_t> shiftUs_{0};
};

ShiftedClock *g_clock = nullptr;

// Echoes the message; after `expireAfter` calls it moves the clock 1000 s on.
class EchoProgram : public RpcProgram {
 public:
  EchoProgram() : RpcProgram(TestProgramId, 0) {}
  struct Seen {
    bool validCreds;
    uint32_t uid;
    bool allowImpersonation;
  };
  struct ReplyWA {
    RpcWorkArea wa;
    std::vector<uint8_t> msg;
  };
  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t, uint32_t msgLen, void *msg) override {
    {
      std::lock_guard<std::mutex> g(mtx_);
      seen_.push_back({ctx->validCreds, ctx->creds.uid(), ctx->allowImpersonation});
      if (int(seen_.size()) == expireAfter_) g_clock->ShiftSeconds(1000);
    }
    ReplyWA *w = new ReplyWA();
    w->wa.encryptMsg_ = true;
    w->msg.assign(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + msgLen);
    r->SendRawReply(ctx, w->msg.data(), uint32_t(w->msg.size()), 0, nullptr,
                    [](void *a, int) {
                      ReplyWA *x = static_cast<ReplyWA *>(a);
                      x->wa.FreeFrameBuffers();
                      delete x;
                    },
                    w, &w->wa);
  }
  std::vector<Seen> SeenCalls() {
    std::lock_guard<std::mutex> g(mtx_);
    return seen_;
  }
  int expireAfter_ = 2;

 private:
  std::mutex mtx_;
  std::vector<Seen> seen_;
};

int RunCapture(const std::vector<std::string> &args, std::string *out) { return testsupport::RunTool(args, out); }

TEST(TicketExpiry, ExpiredTicketIsRefusedWhenACallRunsOnIt) {
  char tmpl[] = "/tmp/securerpc_expiry_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string kfk = dir + "/keyfilekey", key = dir + "/server.key", tickets = dir + "/tickets";
  {
    std::ofstream f(kfk);
    f << "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100\n";
  }
  chmod(kfk.c_str(), 0600);
  setenv("QUOR_KEYFILE_KEY_FILE", kfk.c_str(), 1);
  std::string ignored;
  ASSERT_EQ(RunCapture({Bin("quorticket"), "genkey", "--out", key}, &ignored), 0) << ignored;
  ASSERT_EQ(RunCapture({Bin("quorticket"), "create", "--cluster", "srv.test", "--user", "me", "--uid",
                        std::to_string(getuid()), "--gids", std::to_string(getgid()), "--server-key-file", key,
                        "--expiry", "100", "--out", tickets},
                       &ignored),
            0)
      << ignored;

  g_clock = new ShiftedClock();
  Clock::Install(g_clock);
  Security *sec = Security::GetSecurityInstance();
  ASSERT_EQ(sec->SetKeyFile(ServerKey, key.c_str()), 0);
  ASSERT_EQ(sec->SetClusterOption("srv.test", "secure", "true"), 0);
  int port = RpcThr::Initialize(0, "srv.test", 0);
  ASSERT_GT(port, 0);
  EchoProgram *prog = new EchoProgram();  // served for the life of the process
  Server()->ExportProgram(prog, GlobalDispatch::CpuQ_Rpc);

  std::string out;
  int rc = RunCapture({Bin("rpcpeer"), "call", "--to", "127.0.0.1:" + std::to_string(port), "--calls", "5",
                       "--message", "10", "--secure", "--ticket-file", tickets, "--cluster", "srv.test"},
                      &out);
  EXPECT_EQ(rc, 1) << out;
  // Two calls ran before the ticket expired; the third found it expired on
  // its connection, and presenting it again is refused.
  EXPECT_NE(out.find("calls 5 ok 2 failed 3"), std::string::npos) << out;
  EXPECT_NE(out.find("error 20021"), std::string::npos) << out;
  std::vector<EchoProgram::Seen> seen = prog->SeenCalls();
  ASSERT_EQ(seen.size(), 2u);
  for (const EchoProgram::Seen &s : seen) {
    // The caller's identity is its ticket's; its uid is this process's,
    // which lets it act for others.
    EXPECT_TRUE(s.validCreds);
    EXPECT_EQ(s.uid, uint32_t(getuid()));
    EXPECT_TRUE(s.allowImpersonation);
  }
  for (const char *f : {"keyfilekey", "server.key", "tickets"}) unlink((dir + "/" + f).c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace fs
}  // namespace quor
