// Regression tests for transport faults: calls that never time out on a
// connection that closes, served requests whose data read times out half
// way, data sent from a file that ends early, and same-process calls whose
// buffer lengths sum past 4 GiB. Every step that could hang runs under a
// watchdog, and after each fault the process still answers a fresh call.
// The process runs on a fake clock: time-outs come from ticks the test makes.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/fakeclock.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

using namespace testsupport;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kNeverTimeOut = 0x8000;

RpcBinding *BindTo(int n, const uint32_t *ips, uint16_t port) {
  return RpcBinding::GetBindingTo(n, ips, port, uint16_t(ListenPort.load()), 0, false, nullptr, ServerKey, false,
                                  false);
}

// A trace-level call answered by a RawServer that echoes the level: 0 when
// the answer matched, else the call's error (or -1 for a wrong answer).
int TraceCall(RpcBinding *b, uint16_t proc, int level) {
  RpcTraceRequest req;
  RpcTraceResponse resp;
  req.set_level(level);
  int r = RpcThr::SendRequest(b, TestProgramId, proc, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr);
  if (r == 0 && resp.level() != level) return -1;
  return r;
}

RawServer::Action EchoLevel(const RawFrame &req, std::vector<uint8_t> *reply) {
  RpcTraceRequest in;
  in.ParseFromArray(req.msg.data(), int(req.msg.size()));
  RpcTraceResponse out;
  out.set_status(0);
  out.set_level(in.level());
  std::string s = out.SerializeAsString();
  reply->assign(s.begin(), s.end());
  return RawServer::Reply;
}

// ---- calls that never time out ----------------------------------------------------------

TEST(TransportFaults, NeverTimedCallFailsWhenItsConnectionClosesWhileAnotherStaysUp) {
  StartRpcLayerOnFakeClock();
  // The peer hangs up on the never-timed call of level 7 instead of answering.
  std::vector<uint32_t> seconds = {0x7f000002};
  if (uint32_t host = HostAddress()) seconds.push_back(host);
  for (uint32_t second : seconds) {
    SCOPED_TRACE("addresses 127.0.0.1 and " + IpText(second));
    Watchdog dog(60, "never-timed call over 127.0.0.1 and " + IpText(second));
    RawServer peer([](const RawFrame &req, std::vector<uint8_t> *reply) {
      RpcTraceRequest in;
      in.ParseFromArray(req.msg.data(), int(req.msg.size()));
      if (req.hdr.donottimeout() && in.level() == 7) return RawServer::HangUp;
      return EchoLevel(req, reply);
    });
    uint32_t ips[2] = {kLoopback, second};
    RpcBinding *b = BindTo(2, ips, peer.port());
    ASSERT_EQ(b->numIps(), 2);
    // Calls go round robin; once both connections have answered, both are up.
    for (int i = 0; i < 1000 && peer.connectionsAnswered() < 2; ++i) ASSERT_EQ(TraceCall(b, 1, i), 0);
    ASSERT_EQ(peer.connectionsAnswered(), 2);
    int r = TraceCall(b, 1 | kNeverTimeOut, 7);
    EXPECT_EQ(peer.hangUps(), 1);
    // The hang-up is seen as a reset (event) or as the end of the stream (read).
    EXPECT_TRUE(r == ECONNRESET || r == 1) << r;
    // The other connection still carries calls, never-timed ones too.
    EXPECT_EQ(TraceCall(b, 1 | kNeverTimeOut, 8), 0);
    EXPECT_EQ(TraceCall(b, 1, 9), 0);
  }
}

// ---- a program of this process, driven by the test ------------------------------------

constexpr uint16_t kFaultProgramId = 4301;

std::vector<uint8_t> Pattern(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + salt);
  return v;
}

// Procedure 1 holds the call: it reads the call's data (if any) and waits for
// the test to answer or release it. Procedure 2 echoes the message at once.
// Procedure 3 answers with data sent from the file the test set up.
// Its calls run on the RPC thread; the test reads its state under mtx_.
class FaultProgram : public RpcProgram {
 public:
  enum Answer { Reply, Release };

  FaultProgram() : RpcProgram(kFaultProgramId, 0) {}
  static FaultProgram &Get() {
    static FaultProgram *p = [] {
      FaultProgram *f = new FaultProgram();
      Server()->ExportProgram(f, GlobalDispatch::CpuQ_Rpc);
      return f;
    }();
    return *p;
  }

  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t proc, uint32_t msgLen, void *msg) override {
    if (proc == 2) return Echo(r, ctx, msgLen, msg);
    if (proc == 3) {
      r->SendReply(ctx, &fileReplyMsg_, fileFd_, fileBase_, 1, &fileIov_, FileReplyDone, this, &fileWA_);
      return;
    }
    {
      std::lock_guard<std::mutex> g(mtx_);
      held_ = ctx;
      heldBinding_ = r;
      heldMsg_ = static_cast<uint8_t *>(msg);
      heldMsgLen_ = msgLen;
    }
    if (uint64_t dl = RpcBinding::GetGetdataLen(ctx)) {
      data_.assign(dl, 0);
      dataIov_ = {data_.data(), data_.size()};
      r->GetData(ctx, 1, &dataIov_, ReadDone, this, &readWA_);  // its time-out runs from now
    }
    std::lock_guard<std::mutex> g(mtx_);
    arrived_ = true;
    cv_.notify_all();
  }

  // Forgets the last held call (its answer must be complete).
  void Reset() {
    std::lock_guard<std::mutex> g(mtx_);
    arrived_ = readDone_ = answerDone_ = fileReplyDone_ = false;
    readErr_ = answerErr_ = fileReplyErr_ = -1;
    held_ = nullptr;
  }
  void WaitArrived() {
    std::unique_lock<std::mutex> g(mtx_);
    cv_.wait(g, [&] { return arrived_; });
  }
  bool ReadDoneYet() {
    std::lock_guard<std::mutex> g(mtx_);
    return readDone_;
  }
  int ReadErr() {
    std::lock_guard<std::mutex> g(mtx_);
    return readErr_;
  }
  RpcBinding *HeldBinding() {
    std::lock_guard<std::mutex> g(mtx_);
    return heldBinding_;
  }
  // Data bytes of the held call still to read or to throw away (RPC thread).
  uint64_t HeldDataLeft() {
    uint64_t left = 0;
    RunOnRpcThread([&] { left = held_->dataLen; });
    return left;
  }
  // Replies with the message the program was given (still the program's
  // until the reply), or releases the call; returns the completion's result.
  int AnswerHeld(Answer a) {
    RunOnRpcThread([&] {
      if (a == Reply) {
        heldBinding_->SendRawReply(held_, heldMsg_, heldMsgLen_, 0, nullptr, AnswerDone, this, &answerWA_);
      } else {
        heldBinding_->ReleaseResources(held_, AnswerDone, this, &answerWA_);
      }
    });
    std::unique_lock<std::mutex> g(mtx_);
    cv_.wait(g, [&] { return answerDone_; });
    return answerErr_;
  }

  // The file procedure 3 sends from, and the piece of its mapping.
  void SetFileReply(int fd, void *base, iovec piece) {
    fileFd_ = fd;
    fileBase_ = base;
    fileIov_ = piece;
  }
  int WaitFileReply() {
    std::unique_lock<std::mutex> g(mtx_);
    cv_.wait(g, [&] { return fileReplyDone_; });
    return fileReplyErr_;
  }

 private:
  struct EchoWA {
    RpcWorkArea wa;
    std::vector<uint8_t> msg;
  };
  static void Echo(RpcBinding *r, RpcCallContext *ctx, uint32_t msgLen, void *msg) {
    EchoWA *e = new EchoWA();
    e->msg.assign(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + msgLen);
    r->SendRawReply(ctx, e->msg.data(), uint32_t(e->msg.size()), 0, nullptr,
                    [](void *a, int) { delete static_cast<EchoWA *>(a); }, e, &e->wa);
  }
  static void ReadDone(void *arg, int err) {
    FaultProgram *p = static_cast<FaultProgram *>(arg);
    std::lock_guard<std::mutex> g(p->mtx_);
    p->readErr_ = err;
    p->readDone_ = true;
    p->cv_.notify_all();
  }
  static void AnswerDone(void *arg, int err) {
    FaultProgram *p = static_cast<FaultProgram *>(arg);
    std::lock_guard<std::mutex> g(p->mtx_);
    p->answerErr_ = err;
    p->answerDone_ = true;
    p->cv_.notify_all();
  }
  static void FileReplyDone(void *arg, int err) {
    FaultProgram *p = static_cast<FaultProgram *>(arg);
    std::lock_guard<std::mutex> g(p->mtx_);
    p->fileReplyErr_ = err;
    p->fileReplyDone_ = true;
    p->cv_.notify_all();
  }

  std::mutex mtx_;
  std::condition_variable cv_;
  bool arrived_ = false, readDone_ = false, answerDone_ = false, fileReplyDone_ = false;
  int readErr_ = -1, answerErr_ = -1, fileReplyErr_ = -1;
  RpcCallContext *held_ = nullptr;
  RpcBinding *heldBinding_ = nullptr;
  uint8_t *heldMsg_ = nullptr;
  uint32_t heldMsgLen_ = 0;
  std::vector<uint8_t> data_;
  iovec dataIov_ = {};
  RpcWorkArea readWA_, answerWA_, fileWA_;
  RpcTraceResponse fileReplyMsg_;
  int fileFd_ = -1;
  void *fileBase_ = nullptr;
  iovec fileIov_ = {};
};

// A raw client's call of procedure 2 on a fresh connection is echoed.
void ExpectFreshConnectionAnswered(uint32_t ip) {
  int c = ConnectTcp(ip, uint16_t(ListenPort.load()));
  ASSERT_GE(c, 0);
  std::vector<uint8_t> msg = {9, 8, 7};
  ASSERT_TRUE(WriteFully(c, PlainFrame(RequestHeader(kFaultProgramId, 2, 1, 99), msg)));
  RawFrame reply;
  ASSERT_TRUE(ReadPlainFrame(c, &reply));
  EXPECT_EQ(reply.hdr.callid(), 99u);
  EXPECT_EQ(reply.msg, msg);
  close(c);
}

std::vector<uint32_t> ClientAddresses() {
  std::vector<uint32_t> v = {kLoopback};
  if (uint32_t host = HostAddress()) v.push_back(host);
  return v;
}

// ---- data sent from a file that ends early --------------------------------------------------

// What a call or reply gets when its source file holds less than it sends.
constexpr int kSourceEndedEarly = EIO;

// A file of 4096 bytes under a 64 KiB read-only mapping: pieces of the
// mapping beyond the file's end have no data behind them.
struct ShortFile {
  static constexpr size_t kFileLen = 4096, kMapLen = 65536;
  int fd = -1;
  uint8_t *map = nullptr;
  ShortFile() {
    char path[] = "/tmp/rpcfaultsXXXXXX";
    fd = mkstemp(path);
    if (fd < 0) return;
    unlink(path);
    std::vector<uint8_t> content = Pattern(kFileLen, 3);
    if (write(fd, content.data(), kFileLen) != ssize_t(kFileLen)) return;
    void *m = mmap(nullptr, kMapLen, PROT_READ, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) map = static_cast<uint8_t *>(m);
  }
  ~ShortFile() {
    if (map) munmap(map, kMapLen);
    if (fd >= 0) close(fd);
  }
};

struct ShortPiece {
  const char *name;
  size_t offset, len;
};
const ShortPiece kShortPieces[] = {{"file ends inside the piece", 0, ShortFile::kMapLen},
                                   {"piece starts past the file's end", 8192, 4096}};

TEST(TransportFaults, CallWhoseSourceFileEndsEarlyFailsAndClosesItsConnection) {
  StartRpcLayerOnFakeClock();
  ShortFile file;
  ASSERT_NE(file.map, nullptr);
  RawServer peer(EchoLevel);
  uint32_t ip = kLoopback;
  RpcBinding *b = BindTo(1, &ip, peer.port());
  for (const ShortPiece &piece : kShortPieces) {
    SCOPED_TRACE(piece.name);
    Watchdog dog(60, std::string("call sent from a short file: ") + piece.name);
    struct Call {
      RpcWorkArea wa;
      RpcTraceRequest req;
      RpcTraceResponse resp;
      iovec in = {};
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      int err = -1;
    } call;
    call.req.set_level(5);
    call.in = {file.map + piece.offset, piece.len};
    RunOnRpcThread([&] {
      b->SendRequest(TestProgramId, 1, &call.req, file.fd, file.map, 1, &call.in, 30, &call.resp, nullptr,
                     [](void *a, int err) {
                       Call *c = static_cast<Call *>(a);
                       std::lock_guard<std::mutex> g(c->m);
                       c->err = err;
                       c->done = true;
                       c->cv.notify_one();
                     },
                     &call, &call.wa);
    });
    {
      std::unique_lock<std::mutex> g(call.m);
      call.cv.wait(g, [&] { return call.done; });
    }
    EXPECT_EQ(call.err, kSourceEndedEarly);
    // The binding connects anew and the next call is answered.
    EXPECT_EQ(TraceCall(b, 1, 6), 0);
  }
}

TEST(TransportFaults, ReplyWhoseSourceFileEndsEarlyFailsAndClosesItsConnection) {
  StartRpcLayerOnFakeClock();
  FaultProgram &prog = FaultProgram::Get();
  ShortFile file;
  ASSERT_NE(file.map, nullptr);
  for (uint32_t ip : ClientAddresses()) {
    for (const ShortPiece &piece : kShortPieces) {
      std::string name = IpText(ip) + ", " + piece.name;
      SCOPED_TRACE(name);
      Watchdog dog(60, "reply sent from a short file: " + name);
      prog.Reset();
      prog.SetFileReply(file.fd, file.map, {file.map + piece.offset, piece.len});
      int c = ConnectTcp(ip, uint16_t(ListenPort.load()));
      ASSERT_GE(c, 0);
      ASSERT_TRUE(WriteFully(c, PlainFrame(RequestHeader(kFaultProgramId, 3, 1, 1), {})));
      EXPECT_EQ(prog.WaitFileReply(), kSourceEndedEarly);
      // The client gets at most a piece of the frame, then the connection closes.
      EXPECT_TRUE(SeesHangUp(c));
      close(c);
      ExpectFreshConnectionAnswered(ip);
    }
  }
}

// ---- same-process calls whose buffer lengths sum past 4 GiB -------------------------------------

constexpr uint16_t kLocalProgramId = 4302;

// Records what a call brought and answers with an empty message, never
// reading the call's data.
class LocalRecorder : public RpcProgram {
 public:
  LocalRecorder() : RpcProgram(kLocalProgramId, 0) {}
  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t, uint32_t msgLen, void *) override {
    reached = true;
    lastMsgLen = msgLen;
    lastDataLen = RpcBinding::GetGetdataLen(ctx);
    static const uint8_t none = 0;
    r->SendRawReply(ctx, &none, 0, 0, nullptr, [](void *, int) {}, nullptr, &wa);
  }
  std::atomic<bool> reached{false};
  std::atomic<uint32_t> lastMsgLen{0};
  std::atomic<uint64_t> lastDataLen{0};
  RpcWorkArea wa;
};

void IgnoreBytes(int, uint8_t *, void *) {}

TEST(TransportFaults, SameProcessCallSumsItsBufferLengthsWithoutWrapping) {
  StartRpcLayerOnFakeClock();
  auto *prog = new LocalRecorder();  // programs live for the life of the process
  Server()->ExportProgram(prog, GlobalDispatch::CpuQ_Rpc);
  RpcBinding *local = RpcBinding::GetLocalBindingTo(prog);
  // Every vector points at this one buffer: a refused call copies nothing.
  static uint8_t small[1 << 20];
  struct Case {
    const char *name;
    bool withMessage;
    std::vector<uint64_t> lens;
    int expect;        // the call's result
    uint64_t length;   // message length (no message) or data length the program sees
  };
  const uint64_t MiB = 1 << 20;
  auto mibsThen = [&](size_t n, uint64_t last) {
    std::vector<uint64_t> v(n, MiB);
    v.push_back(last);
    return v;
  };
  const std::vector<Case> cases = {
      {"no message, lengths that wrap to 16", false, {0xfffffff0ull, 0x20}, ENOSYS, 0},
      {"no message, lengths that wrap to 0", false, {0x80000000ull, 0x80000000ull}, ENOSYS, 0},
      {"no message, lengths that wrap 64 bits to 16", false, {0x8000000000000000ull, 0x8000000000000010ull}, ENOSYS,
       0},
      {"no message, 16 MiB - 1", false, mibsThen(15, MiB - 1), 0, 16 * MiB - 1},
      {"no message, 16 MiB", false, mibsThen(15, MiB), ENOSYS, 0},
      {"message and data of 4 GiB + 16", true, {0xfffffff0ull, 0x20}, 0, 0x100000010ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(60, std::string("same-process call: ") + c.name);
    std::vector<iovec> v;
    for (uint64_t l : c.lens) v.push_back({small, size_t(l)});
    prog->reached = false;
    RpcTraceRequest req;
    req.set_level(1);
    int r = RpcThr::SendRequest(local, kLocalProgramId, 1, c.withMessage ? &req : nullptr, int(v.size()), v.data(),
                                nullptr, 0, nullptr, IgnoreBytes, nullptr);
    EXPECT_EQ(r, c.expect);
    EXPECT_EQ(prog->reached.load(), c.expect == 0);
    if (c.expect == 0) {
      EXPECT_EQ(c.withMessage ? prog->lastDataLen.load() : uint64_t(prog->lastMsgLen.load()), c.length);
    }
    // The next call is served.
    std::vector<uint8_t> bytes = {1, 2, 3};
    iovec one = {bytes.data(), bytes.size()};
    prog->reached = false;
    EXPECT_EQ(RpcThr::SendRequest(local, kLocalProgramId, 1, nullptr, 1, &one, nullptr, 0, nullptr, IgnoreBytes,
                                  nullptr),
              0);
    EXPECT_TRUE(prog->reached.load());
    EXPECT_EQ(prog->lastMsgLen.load(), 3u);
  }
}

// ---- a served request whose data read times out half way -------------------------------------

TEST(TransportFaults, DataReadThatTimesOutHalfWayLeavesTheContextToTheProgram) {
  StartRpcLayerOnFakeClock();
  FaultProgram &prog = FaultProgram::Get();
  const int savedTimeout = RpcBinding::timeoutSeconds_.load();
  RpcBinding::timeoutSeconds_.store(2);
  enum Order { AnswerFirst, RestOfDataFirst, HangUpWhileDiscarding };
  const char *orderNames[] = {"answer, then the rest of the data", "rest of the data, then the answer",
                              "client hangs up while the rest is discarded"};
  constexpr size_t kData = 10000, kSentFirst = 3000;
  for (uint32_t ip : ClientAddresses()) {
    for (Order order : {AnswerFirst, RestOfDataFirst, HangUpWhileDiscarding}) {
      for (FaultProgram::Answer answer : {FaultProgram::Reply, FaultProgram::Release}) {
        // A message in the inline area (header and message read together)
        // and one in a buffer of its own (read after the header).
        for (size_t msgLen : {100, 2000}) {
          std::string name = IpText(ip) + ", " + orderNames[order] + ", " +
                             (answer == FaultProgram::Reply ? "reply" : "release") + ", message " +
                             std::to_string(msgLen);
          SCOPED_TRACE(name);
          Watchdog dog(60, name);
          prog.Reset();
          int c = ConnectTcp(ip, uint16_t(ListenPort.load()));
          ASSERT_GE(c, 0);
          std::vector<uint8_t> msg = Pattern(msgLen, 1), data = Pattern(kData, 2);
          std::vector<uint8_t> frame = PlainFrame(RequestHeader(kFaultProgramId, 1, 1, 1), msg, data);
          size_t cut = frame.size() - kData + kSentFirst;
          std::vector<uint8_t> rest(frame.begin() + long(cut), frame.end());
          // The header, the message and part of the data; then the client stalls.
          ASSERT_TRUE(WriteFully(c, frame.data(), cut));
          prog.WaitArrived();
          for (int i = 0; i < 5 && !prog.ReadDoneYet(); ++i) TickCallTimer();
          ASSERT_EQ(prog.ReadErr(), ETIMEDOUT);
          std::vector<uint8_t> nextMsg = {1, 2, 3};
          std::vector<uint8_t> next = PlainFrame(RequestHeader(kFaultProgramId, 2, 2, 2), nextMsg);
          RawFrame reply;
          auto expectHeldReply = [&] {
            ASSERT_TRUE(ReadPlainFrame(c, &reply));
            EXPECT_EQ(reply.hdr.callid(), 1u);
            EXPECT_TRUE(reply.msg == msg) << "the held call's message changed before its reply";
          };
          auto expectNextReply = [&] {
            ASSERT_TRUE(ReadPlainFrame(c, &reply));
            EXPECT_EQ(reply.hdr.callid(), 2u);
            EXPECT_EQ(reply.msg, nextMsg);
          };
          switch (order) {
            case AnswerFirst:
              EXPECT_EQ(prog.AnswerHeld(answer), 0);
              if (answer == FaultProgram::Reply) expectHeldReply();
              // The rest is thrown away and the next frame is read normally.
              ASSERT_TRUE(WriteFully(c, rest));
              ASSERT_TRUE(WriteFully(c, next));
              expectNextReply();
              break;
            case RestOfDataFirst:
              ASSERT_TRUE(WriteFully(c, rest));
              ASSERT_TRUE(WriteFully(c, next));
              // Answered only once the discard has ended where the next frame starts.
              expectNextReply();
              EXPECT_EQ(prog.AnswerHeld(answer), 0);
              if (answer == FaultProgram::Reply) expectHeldReply();
              break;
            case HangUpWhileDiscarding: {
              RpcBinding *served = prog.HeldBinding();
              ASSERT_TRUE(WriteFully(c, rest.data(), 1000));
              while (prog.HeldDataLeft() != kData - kSentFirst - 1000) SyncWithRpcThread();
              close(c);
              c = -1;
              while (served->connectState() != RpcBinding::Unusable) SyncWithRpcThread();
              // The connection is gone: the answer finds the binding changed.
              EXPECT_EQ(prog.AnswerHeld(answer), ESTALE);
              break;
            }
          }
          if (c >= 0) close(c);
          ExpectFreshConnectionAnswered(ip);
        }
      }
    }
  }
  RpcBinding::timeoutSeconds_.store(savedTimeout);
}

// ---- a served request's data read in pieces ----------------------------------------------------

constexpr uint16_t kPieceProgramId = 4303;

// Reads a call's data with buffers of the size its message names (4 bytes,
// big-endian), one piece after the other, and answers with all it read as
// its message. Runs on the RPC thread.
class PieceReader : public RpcProgram {
 public:
  PieceReader() : RpcProgram(kPieceProgramId, 0) {}
  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t, uint32_t msgLen, void *msg) override {
    Call *c = new Call();
    c->r = r;
    c->ctx = ctx;
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    c->piece = msgLen >= 4 ? size_t(m[0]) << 24 | size_t(m[1]) << 16 | size_t(m[2]) << 8 | m[3] : 1;
    c->want = RpcBinding::GetGetdataLen(ctx);
    Next(c);
  }

 private:
  struct Call {
    RpcWorkArea wa;
    RpcBinding *r = nullptr;
    RpcCallContext *ctx = nullptr;
    size_t piece = 1;
    uint64_t want = 0;
    std::string got;
    iovec iov = {};
  };
  static void Next(Call *c) {
    if (c->got.size() >= c->want) return Answer(c, 0);
    size_t have = c->got.size();
    c->got.resize(have + c->piece);  // a buffer of a whole piece, though less may be left
    c->iov = {&c->got[have], c->piece};
    c->r->GetData(c->ctx, 1, &c->iov,
                  [](void *a, int err) {
                    Call *call = static_cast<Call *>(a);
                    if (err != 0) return Answer(call, err);
                    uint64_t left = RpcBinding::GetGetdataLen(call->ctx);
                    // What the buffer took: the data that was left before, less what is left now.
                    call->got.resize(size_t(call->want - left));
                    Next(call);
                  },
                  c, &c->wa);
  }
  static void Answer(Call *c, int err) {
    if (err) c->got = "error " + std::to_string(err);
    c->r->SendRawReply(c->ctx, reinterpret_cast<const uint8_t *>(c->got.data()), uint32_t(c->got.size()), 0, nullptr,
                       [](void *a, int) {
                         Call *call = static_cast<Call *>(a);
                         call->wa.FreeFrameBuffers();
                         delete call;
                       },
                       c, &c->wa);
  }
};

void TakeBytes(int len, uint8_t *bytes, void *arg) { static_cast<std::string *>(arg)->assign(reinterpret_cast<char *>(bytes), size_t(len)); }

// Pieces smaller than the data, of its size and larger; data read whole
// with its frame and data left on the socket, over loopback, the host's
// address and within the process: every byte arrives, in order.
TEST(TransportFaults, DataReadInPiecesTakesEveryByteInOrder) {
  StartRpcLayerOnFakeClock();
  static PieceReader *prog = [] {
    PieceReader *p = new PieceReader();  // programs live for the life of the process
    Server()->ExportProgram(p, GlobalDispatch::CpuQ_Rpc);
    return p;
  }();
  RpcBinding *local = RpcBinding::GetLocalBindingTo(prog);
  for (size_t dataLen : {size_t(1000), size_t(100000)}) {
    // Bytes that differ nearly everywhere, then a run of one byte.
    std::vector<uint8_t> mixed = Pattern(dataLen / 2, 7);
    std::string data = std::string(mixed.begin(), mixed.end()) + std::string(dataLen - dataLen / 2, 'z');
    for (size_t piece : {size_t(1), size_t(999), size_t(4096), dataLen, dataLen + 10}) {
      std::vector<uint8_t> msg = {uint8_t(piece >> 24), uint8_t(piece >> 16), uint8_t(piece >> 8), uint8_t(piece)};
      std::string name = std::to_string(dataLen) + " bytes in pieces of " + std::to_string(piece);
      SCOPED_TRACE(name);
      Watchdog dog(60, name);
      for (uint32_t ip : ClientAddresses()) {
        SCOPED_TRACE(IpText(ip));
        int c = ConnectTcp(ip, uint16_t(ListenPort.load()));
        ASSERT_GE(c, 0);
        std::vector<uint8_t> frame =
            PlainFrame(RequestHeader(kPieceProgramId, 1, 1, 5), msg, std::vector<uint8_t>(data.begin(), data.end()));
        // Half of it now, the rest once the first pieces may have been read.
        size_t half = frame.size() - dataLen / 2;
        ASSERT_TRUE(WriteFully(c, frame.data(), half));
        SyncWithRpcThread();
        ASSERT_TRUE(WriteFully(c, frame.data() + half, frame.size() - half));
        RawFrame reply;
        ASSERT_TRUE(ReadPlainFrame(c, &reply));
        EXPECT_EQ(reply.hdr.callid(), 5u);
        std::string backRaw(reply.msg.begin(), reply.msg.end());
        size_t at = 0;
        while (at < backRaw.size() && at < data.size() && backRaw[at] == data[at]) ++at;
        EXPECT_TRUE(backRaw == data) << "the data came back changed at " << at << " of " << backRaw.size() << ": "
                                     << backRaw.substr(0, 40);
        // The connection reads on after the call.
        std::vector<uint8_t> next = PlainFrame(RequestHeader(kPieceProgramId, 1, 2, 6), msg, {});
        ASSERT_TRUE(WriteFully(c, next));
        ASSERT_TRUE(ReadPlainFrame(c, &reply));
        EXPECT_EQ(reply.hdr.callid(), 6u);
        EXPECT_TRUE(reply.msg.empty());
        close(c);
      }
      SCOPED_TRACE("within the process");
      iovec in = {&data[0], data.size()};
      std::string back;
      EXPECT_EQ(RpcThr::SendRawRequest(local, kPieceProgramId, 1, msg.data(), uint32_t(msg.size()), 1, &in, 0,
                                       nullptr, TakeBytes, nullptr, &back),
                0);
      EXPECT_TRUE(back == data) << "the data came back changed";
    }
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
