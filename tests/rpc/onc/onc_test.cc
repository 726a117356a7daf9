// ONC records on connections accepted through the ONC listen port: RFC 5531
// call records dispatched to exported programs and answered with the
// program's own framed reply, the records the reader refuses, the NFS
// version 3 write whose data is read on demand, the subnets ONC peers may
// come from, and the ordinary port left as it was. Peers are raw sockets.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fs/rpc/rpcframe.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/echoprogram.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/stdio.h"

namespace quor {
namespace fs {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kOncProgram = 200001;  // answers every procedure
constexpr uint32_t kNfsProgram = 100003;
constexpr uint16_t kPlainEcho = 4913;

using testsupport::ConnectTcp;
using testsupport::HostAddress;
using testsupport::IpText;
using testsupport::ReadFully;
using testsupport::SeesHangUp;
using testsupport::WriteFully;

using Bytes = std::vector<uint8_t>;

// What one served ONC call looked like to its program.
struct Seen {
  uint16_t procedureId = 0;
  bool anon = false, onc = false;
  Bytes msg, data;
};

// Answers each call with an accepted reply (RFC 5531) to its xid whose two
// result words are the procedure and the message length the program got.
// A call with data (an NFS write) has its data read first; the reply then
// goes out over `vectors` vectors of its bytes. Runs on the RPC thread.
class OncProgram : public RpcProgram {
 public:
  explicit OncProgram(uint32_t prog) : RpcProgram(prog, GlobalDispatch::CpuQ_Rpc) {}

  void RequestArrived(RpcBinding *b, RpcCallContext *ctx, uint16_t proc, uint32_t len, void *msg) override {
    Pending *p = new Pending();
    p->b = b;
    p->ctx = ctx;
    p->self = this;
    p->seen.procedureId = proc;
    p->seen.anon = b->anon();
    p->seen.onc = b->isONC_;
    p->seen.msg.assign(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + len);
    uint64_t more = RpcBinding::GetGetdataLen(ctx);
    if (more > 0) {
      p->seen.data.resize(size_t(more));
      p->dataIov = {p->seen.data.data(), p->seen.data.size()};
      b->GetData(ctx, 1, &p->dataIov, DataRead, p, &p->wa);
      return;
    }
    Reply(p);
  }

  void SetVectors(int n) {
    std::lock_guard<std::mutex> g(mu_);
    vectors_ = n;
  }
  std::vector<Seen> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // The result of the oldest reply completion not taken yet, waited for
  // (at most 20 s); -1 when none came.
  int TakeSentErr() {
    std::unique_lock<std::mutex> g(mu_);
    if (!sentCv_.wait_for(g, std::chrono::seconds(20), [this] { return !sentErrs_.empty(); })) return -1;
    int e = sentErrs_.front();
    sentErrs_.erase(sentErrs_.begin());
    return e;
  }

 private:
  struct Pending {
    RpcWorkArea wa;
    RpcBinding *b = nullptr;
    RpcCallContext *ctx = nullptr;
    Seen seen;
    iovec dataIov = {};
    Bytes reply;
    std::vector<iovec> iov;
    OncProgram *self = nullptr;
  };
  static void PutBe32(Bytes *b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b->push_back(uint8_t(v >> s));
  }
  void Reply(Pending *p) {
    const Bytes &m = p->seen.msg;
    Bytes &r = p->reply;
    PutBe32(&r, 0x80000000u | 32);
    r.insert(r.end(), m.begin(), m.begin() + 4);  // xid
    PutBe32(&r, 1);                                // REPLY
    PutBe32(&r, 0);                                // MSG_ACCEPTED
    PutBe32(&r, 0);                                // verifier AUTH_NONE
    PutBe32(&r, 0);
    PutBe32(&r, 0);  // SUCCESS
    PutBe32(&r, p->seen.procedureId);
    PutBe32(&r, uint32_t(m.size()));
    int n;
    {
      std::lock_guard<std::mutex> g(mu_);
      n = vectors_;
      calls_.push_back(p->seen);
    }
    // The reply's bytes cut into n vectors (the last takes the rest).
    size_t piece = r.size() / size_t(n);
    for (int i = 0; i < n; ++i) {
      size_t off = size_t(i) * piece;
      p->iov.push_back({r.data() + off, i + 1 == n ? r.size() - off : piece});
    }
    p->b->SendONCReply(p->ctx, -1, nullptr, int(p->iov.size()), p->iov.data(), Sent, p, &p->wa);
  }
  static void DataRead(void *arg, int) {
    Pending *p = static_cast<Pending *>(arg);
    p->self->Reply(p);
  }
  static void Sent(void *arg, int err) {
    Pending *p = static_cast<Pending *>(arg);
    {
      std::lock_guard<std::mutex> g(p->self->mu_);
      p->self->sentErrs_.push_back(err);
    }
    p->self->sentCv_.notify_all();
    p->wa.FreeFrameBuffers();
    delete p;
  }

  std::mutex mu_;
  int vectors_ = 1;
  std::vector<int> sentErrs_;
  std::condition_variable sentCv_;
  std::vector<Seen> calls_;
};

struct Layer {
  uint16_t port = 0, oncPort = 0;
  OncProgram *onc = nullptr, *nfs = nullptr;
};

// The RPC layer with its ONC port open and the test's programs exported;
// made once per process (programs and listen ports live as long as it).
const Layer &TheLayer() {
  static Layer layer = [] {
    Layer l;
    l.port = uint16_t(RpcThr::Initialize(0, nullptr, 0));
    l.onc = new OncProgram(kOncProgram);
    l.nfs = new OncProgram(kNfsProgram);
    Server()->ExportProgram(l.onc, GlobalDispatch::CpuQ_Rpc);
    Server()->ExportProgram(l.nfs, GlobalDispatch::CpuQ_Rpc);
    Server()->ExportProgram(new testsupport::EchoProgram(kPlainEcho), GlobalDispatch::CpuQ_Rpc);
    int p = testsupport::RunOnRpcThread([] { return Server()->Listen(0, true, 0); });
    l.oncPort = p > 0 ? uint16_t(p) : 0;
    return l;
  }();
  return layer;
}

// A call record as RFC 5531 lays it out: record mark (last fragment), xid,
// CALL, RPC version, program, version, procedure, AUTH_NONE credentials and
// verifier, then `body` bytes of arguments.
Bytes CallRecord(uint32_t xid, uint32_t msgType, uint32_t rpcVers, uint32_t prog, uint32_t vers, uint32_t proc,
                 const Bytes &body = {}) {
  Bytes r;
  auto put = [&r](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) r.push_back(uint8_t(v >> s));
  };
  put(0x80000000u | uint32_t(40 + body.size()));
  for (uint32_t w : {xid, msgType, rpcVers, prog, vers, proc, 0u, 0u, 0u, 0u}) put(w);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// Reads one record (mark and body) of the peer within the test's bound.
bool ReadRecord(int fd, Bytes *rec) {
  uint8_t mark[4];
  if (!ReadFully(fd, mark, 4)) return false;
  uint32_t len = rpcframe::GetBe32(mark) & 0x7fffffffu;
  rec->assign(mark, mark + 4);
  rec->resize(4 + len);
  return ReadFully(fd, rec->data() + 4, len);
}

TEST(OncRecords, ACallIsDispatchedAndAnsweredWithTheProgramsOwnRecord) {
  const Layer &l = TheLayer();
  ASSERT_GT(l.oncPort, 0);
  // The record worked out by hand: mark 0x80000028, xid 01020304, CALL,
  // version 2, program 200001 (0x30d41), version 1, procedure 5, AUTH_NONE.
  const Bytes call = {0x80, 0x00, 0x00, 0x28, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0x03, 0x0d, 0x41,
                      0,    0,    0,    1,    0,    0,    0,    5,    0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,
                      0,    0,    0,    0};
  ASSERT_EQ(call, CallRecord(0x01020304, 0, 2, kOncProgram, 1, 5));
  // Its answer: mark 0x80000020, the xid, REPLY, MSG_ACCEPTED, a null
  // verifier, SUCCESS, then procedure 5 and the 40 bytes the program got.
  const Bytes expect = {0x80, 0x00, 0x00, 0x20,  // mark: last fragment, 32 bytes
                        0x01, 0x02, 0x03, 0x04,  // xid
                        0x00, 0x00, 0x00, 0x01,  // REPLY
                        0x00, 0x00, 0x00, 0x00,  // MSG_ACCEPTED
                        0x00, 0x00, 0x00, 0x00,  // verifier AUTH_NONE
                        0x00, 0x00, 0x00, 0x00,  // of length 0
                        0x00, 0x00, 0x00, 0x00,  // SUCCESS
                        0x00, 0x00, 0x00, 0x05,  // procedure
                        0x00, 0x00, 0x00, 0x28};  // message length
  // One vector, as many as fit inline, and more than that.
  for (int vectors : {1, 33, 34}) {
    SCOPED_TRACE(vectors);
    l.onc->SetVectors(vectors);
    size_t before = l.onc->Calls().size();
    int fd = ConnectTcp(kLoopback, l.oncPort);
    ASSERT_GE(fd, 0);
    // Two records on one connection: each is read and answered in turn.
    Bytes two = call;
    two.insert(two.end(), call.begin(), call.end());
    ASSERT_TRUE(WriteFully(fd, two));
    for (int i = 0; i < 2; ++i) {
      Bytes got;
      ASSERT_TRUE(ReadRecord(fd, &got));
      EXPECT_EQ(got, expect);
    }
    close(fd);
    std::vector<Seen> calls = l.onc->Calls();
    ASSERT_EQ(calls.size(), before + 2);
    const Seen &s = calls.back();
    EXPECT_EQ(s.procedureId, 5);
    EXPECT_TRUE(s.anon);
    EXPECT_TRUE(s.onc);  // the binding is marked an ONC one
    EXPECT_EQ(s.msg, Bytes(call.begin() + 4, call.end()));
    EXPECT_TRUE(s.data.empty());
    EXPECT_EQ(l.onc->TakeSentErr(), 0);
    EXPECT_EQ(l.onc->TakeSentErr(), 0);
  }
  l.onc->SetVectors(1);
}

TEST(OncRecords, AnNfsWriteLongerThanOneReadHasItsRestReadAsData) {
  const Layer &l = TheLayer();
  ASSERT_GT(l.oncPort, 0);
  Bytes body(2960);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 1);
  Bytes write = CallRecord(0x0a0b0c0d, 0, 2, kNfsProgram, 3, 7, body);  // 3000 bytes after the mark
  Bytes next = CallRecord(0x0a0b0c0e, 0, 2, kNfsProgram, 3, 1);
  int fd = ConnectTcp(kLoopback, l.oncPort);
  ASSERT_GE(fd, 0);
  Bytes both = write;
  both.insert(both.end(), next.begin(), next.end());
  ASSERT_TRUE(WriteFully(fd, both));
  // The program got the first 1536 bytes as the message (1536 = 0x600).
  const Bytes expectWrite = {0x80, 0x00, 0x00, 0x20, 0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x00, 0x00, 0x01,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x06, 0x00};
  const Bytes expectNext = {0x80, 0x00, 0x00, 0x20, 0x0a, 0x0b, 0x0c, 0x0e, 0x00, 0x00, 0x00, 0x01,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x28};
  Bytes got;
  ASSERT_TRUE(ReadRecord(fd, &got));
  EXPECT_EQ(got, expectWrite);
  ASSERT_TRUE(ReadRecord(fd, &got));
  EXPECT_EQ(got, expectNext);  // the stream stayed in step after the data
  close(fd);
  std::vector<Seen> calls = l.nfs->Calls();
  ASSERT_GE(calls.size(), 2u);
  const Seen &w = calls[calls.size() - 2];
  Bytes whole = w.msg;
  whole.insert(whole.end(), w.data.begin(), w.data.end());
  EXPECT_EQ(w.msg.size(), 1536u);
  EXPECT_EQ(whole, Bytes(write.begin() + 4, write.end()));
}

TEST(OncRecords, RecordsTheReaderRefusesCloseTheConnection) {
  const Layer &l = TheLayer();
  ASSERT_GT(l.oncPort, 0);
  struct Case {
    const char *name;
    Bytes record;
    std::string text;  // printed by the reader as it closes (with 7, 29, 38, 38, 7)
  };
  Bytes mark131584 = {0x80, 0x02, 0x02, 0x00};
  Bytes short23 = {0x80, 0, 0, 23};
  short23.resize(4 + 23);
  Bytes big(1960);
  const std::vector<Case> cases = {
      {"record over 131571 bytes", mark131584, "*****ONC: total Len too long, 131584\n"},
      {"record of 23 bytes", short23, "*****ONC: total Len too short, 23\n"},
      {"a reply, not a call", CallRecord(9, 1, 2, kOncProgram, 1, 5),
       "***ONC bad call, len 40, msgtype 1, rpcvers 2, prog 200001, proc 5\n"},
      {"RPC version 3", CallRecord(9, 0, 3, kOncProgram, 1, 5),
       "***ONC bad call, len 40, msgtype 0, rpcvers 3, prog 200001, proc 5\n"},
      {"a program nobody exports", CallRecord(9, 0, 2, 200002, 1, 5),
       "***ONC prog not found, len 40, msgtype 0, rpcvers 2, prog 200002, proc 5\n"},
      {"2000 bytes to another program", CallRecord(9, 0, 2, kOncProgram, 1, 5, big),
       "***ONC: no support for >1k packets, except NFSv3 write\n"},
      {"2000 bytes of another NFS procedure", CallRecord(9, 0, 2, kNfsProgram, 3, 6, big),
       "***ONC: no support for >1k packets, except NFSv3 write\n"},
      {"2000 bytes of an NFS version 2 write", CallRecord(9, 0, 2, kNfsProgram, 2, 7, big),
       "***ONC: no support for >1k packets, except NFSv3 write\n"},
  };
  int oldTrace = Server()->trace();
  Server()->SetTrace(1);  // every refusal prints, whatever came before
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = l.onc->Calls().size() + l.nfs->Calls().size();
    bool hungUp = false;
    std::string text = testsupport::CapturedStderr([&] {
      int fd = ConnectTcp(kLoopback, l.oncPort);
      if (fd < 0) return;
      WriteFully(fd, c.record);
      hungUp = SeesHangUp(fd);
      close(fd);
    });
    EXPECT_TRUE(hungUp);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(l.onc->Calls().size() + l.nfs->Calls().size(), before);
  }
  Server()->SetTrace(oldTrace);
}

TEST(OncRecords, APlainConnectionOnTheOrdinaryPortIsUnchanged) {
  const Layer &l = TheLayer();
  ASSERT_GT(l.oncPort, 0);
  int fd = ConnectTcp(kLoopback, l.port);
  ASSERT_GE(fd, 0);
  const Bytes msg = {1, 2, 3, 4, 5};
  ASSERT_TRUE(WriteFully(fd, testsupport::PlainFrame(testsupport::RequestHeader(kPlainEcho, 1, 1, 7), msg)));
  testsupport::RawFrame f;
  ASSERT_TRUE(testsupport::ReadPlainFrame(fd, &f));
  EXPECT_EQ(f.msg, msg);
  EXPECT_EQ(f.hdr.callid(), 7u);
  // An ONC record there is just a bad frame.
  ASSERT_TRUE(WriteFully(fd, CallRecord(9, 0, 2, kOncProgram, 1, 5)));
  EXPECT_TRUE(SeesHangUp(fd));
  close(fd);
}

TEST(OncRecords, OncPeersComeOnlyFromTheAcceptSubnets) {
  const Layer &l = TheLayer();
  ASSERT_GT(l.oncPort, 0);
  uint32_t host = HostAddress();
  std::string hostNet = host ? IpText(host) + "/32" : "";
  struct Case {
    const char *subnets;  // null: loopback only
    uint32_t from;
    bool served;
  };
  std::vector<Case> cases = {
      {"10.250.0.0/16", kLoopback, false},
      {nullptr, kLoopback, true},
  };
  if (host) {
    cases.push_back({hostNet.c_str(), host, true});
    cases.push_back({hostNet.c_str(), kLoopback, false});
    cases.push_back({nullptr, host, false});
  }
  int oldTrace = Server()->trace();
  Server()->SetTrace(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.subnets ? c.subnets : "(none)") + " from " + IpText(c.from));
    int done = -1;
    Server()->AcceptONCRequestsOnlyFrom(
        c.subnets, [](void *arg, int err) { *static_cast<int *>(arg) = err; }, &done, nullptr);
    EXPECT_EQ(done, 0);
    bool answered = false, hungUp = false;
    std::string text = testsupport::CapturedStderr([&] {
      int fd = ConnectTcp(c.from, l.oncPort, c.from);
      if (fd < 0) return;
      Bytes got;
      if (WriteFully(fd, CallRecord(0x55, 0, 2, kOncProgram, 1, 2)) && (c.served ? ReadRecord(fd, &got) : false))
        answered = got.size() == 36;
      if (!c.served) hungUp = SeesHangUp(fd);
      close(fd);
    });
    if (c.served) {
      EXPECT_TRUE(answered);
    } else {
      EXPECT_TRUE(hungUp);
      char want[64];
      snprintf(want, sizeof want, "Closing ONC request from unmatched ip %x\n", c.from);
      EXPECT_NE(text.find(want), std::string::npos) << text;
    }
  }
  Server()->SetTrace(oldTrace);
  // Every peer again (a first prefix of 0 is no list).
  Server()->AcceptONCRequestsOnlyFrom("0.0.0.0/0", nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace fs
}  // namespace quor
