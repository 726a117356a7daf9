// A reply whose data is longer than its caller's buffers (a server that
// lies about a count, or a caller that asked for less). The caller reads a
// reply's data once: whatever the path the reply took (a frame read whole,
// data read off the socket, a call within the process), the call ends, the
// stream stays in step for the next call, the server's reply is done and
// the call's context goes back to the pool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

constexpr uint16_t kDataProgram = 4322;
constexpr uint16_t kDataProc = 1;

uint8_t Pattern(size_t i) { return uint8_t(i * 7 + (i >> 9)); }

// Answers with as many bytes of data as the request's level says; counts
// the replies whose sending ended (RPC thread only).
class DataProgram : public RpcProgram {
 public:
  DataProgram() : RpcProgram(kDataProgram, 0), data_(1 << 20) {
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = Pattern(i);
  }
  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t, uint32_t msgLen, void *msg) override {
    RpcTraceRequest req;
    req.ParseFromArray(msg, int(msgLen));
    Reply *p = new Reply;
    p->resp.set_status(0);
    p->resp.set_level(req.level());
    p->data = {data_.data(), size_t(req.level())};
    ++started;
    r->SendReply(ctx, &p->resp, -1, nullptr, p->data.iov_len ? 1 : 0, &p->data, Sent, p, &p->wa);
  }
  int started = 0;
  static int ended;

 private:
  struct Reply {
    RpcWorkArea wa;
    RpcTraceResponse resp;
    iovec data = {};
  };
  static void Sent(void *arg, int) {
    Reply *p = static_cast<Reply *>(arg);
    ++ended;
    p->wa.FreeFrameBuffers();
    delete p;
  }
  std::vector<uint8_t> data_;
};
int DataProgram::ended = 0;

DataProgram *Program() {
  static DataProgram *p = [] {
    DataProgram *r = new DataProgram();
    Server()->ExportProgram(r, GlobalDispatch::CpuQ_Rpc);
    return r;
  }();
  return p;
}

// Runs `ready` on the RPC thread until it holds (false after a minute).
bool Reaches(const std::function<bool()> &ready) {
  return testsupport::Eventually([&] { return testsupport::RunOnRpcThread(ready); }, 60);
}

int Call(RpcBinding *b, int len, std::vector<uint8_t> *into) {
  RpcTraceRequest req;
  RpcTraceResponse resp;
  req.set_level(len);
  iovec iov = {into->data(), into->size()};
  return RpcThr::SendRequest(b, kDataProgram, kDataProc, &req, 0, nullptr, &resp, into->empty() ? 0 : 1,
                             into->empty() ? nullptr : &iov, nullptr, nullptr);
}

struct Path {
  const char *name;
  bool self;      // a call within the process (no socket)
  bool fromHost;  // over the host's own non-loopback address
};

class ReplyData : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
    dog_.reset(new testsupport::Watchdog(120, "a reply with more data than its buffers"));
    Program();
    uint32_t ip = 0x7f000001;
    if (GetParam().fromHost) {
      ip = testsupport::HostAddress();
      if (!ip) GTEST_SKIP() << "no address besides loopback";
    }
    if (GetParam().self) {
      const uint32_t *ips = Server()->LocalIps();
      int n = 0;
      while (n < 5 && ips[n]) ++n;
      b_ = RpcBinding::GetBindingTo(n, ips, 0, uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey, false,
                                    false);
      ASSERT_EQ(b_->connectState(), RpcBinding::Local);
    } else {
      // A listen port of the server's own, so the calls go over a socket.
      int p = testsupport::RunOnRpcThread([] { return Server()->ListenOn(0, false); });
      ASSERT_GT(p, 0);
      b_ = RpcBinding::GetBindingTo(1, &ip, uint16_t(p), uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey,
                                    false, false);
    }
    std::vector<uint8_t> none;
    ASSERT_EQ(Call(b_, 0, &none), 0);  // the connection is up
  }

  std::unique_ptr<testsupport::Watchdog> dog_;
  RpcBinding *b_ = nullptr;
};

TEST_P(ReplyData, DataPastTheBuffersEndsTheCallAndGivesEverythingBack) {
  // Data of a frame read whole, and data read off the socket in several
  // reads; buffers of a few bytes and of most of the data.
  const struct {
    int len;
    size_t room;
  } cases[] = {{100, 40}, {100, 99}, {300000, 65536}, {300000, 299999}, {1 << 20, 4096}};
  for (const auto &c : cases) {
    SCOPED_TRACE("data " + std::to_string(c.len) + ", buffers " + std::to_string(c.room));
    int inUse = testsupport::RunOnRpcThread([] { return RpcCallContext::InUse(); });
    int ended = testsupport::RunOnRpcThread([] { return DataProgram::ended; });
    std::vector<uint8_t> got(c.room, 0xee);
    int err = Call(b_, c.len, &got);
    // Either what the buffers hold (a reply's rest is dropped) or a refusal
    // with the connection closed; never a hang.
    EXPECT_TRUE(err == 0 || err == EINVAL) << err;
    if (err == 0) {
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != Pattern(i)) {
          ADD_FAILURE() << "byte " << i << " of the reply";
          break;
        }
      }
    }
    // The next call is answered whole: the stream is in step.
    std::vector<uint8_t> all(size_t(c.len));
    ASSERT_EQ(Call(b_, c.len, &all), 0);
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] != Pattern(i)) {
        ADD_FAILURE() << "byte " << i << " of the next reply";
        break;
      }
    }
    // Both replies are done on the server's side, and every context of the
    // two calls is back in the pool.
    EXPECT_TRUE(Reaches([ended] { return DataProgram::ended == ended + 2; })) << "a reply never ended";
    EXPECT_TRUE(Reaches([inUse] { return RpcCallContext::InUse() <= inUse; }))
        << testsupport::RunOnRpcThread([] { return RpcCallContext::InUse(); }) - inUse << " contexts kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplyData,
                         ::testing::Values(Path{"WithinTheProcess", true, false}, Path{"OverLoopback", false, false},
                                           Path{"FromTheHostAddress", false, true}),
                         [](const ::testing::TestParamInfo<Path> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace fs
}  // namespace quor
