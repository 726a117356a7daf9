// The RPC layer started with worker threads: the calls of a program exported
// through the thread bridge are taken from its queue by the workers, each
// call by exactly one of them, and answered from there. This program starts
// the layer itself, with its workers, before anything else can.
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpcthr.h"
#include "tests/support/rawpeer.h"
#include "tests/support/rpcthread.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kWorkerProgram = 4916;
constexpr int kWorkers = 4;

// Answers each call with its own message, from the thread that took it,
// and notes which thread took which call.
class WorkerProgram : public RpcProgram {
 public:
  WorkerProgram() : RpcProgram(kWorkerProgram, 0) {}
  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t, uint32_t msgLen, void *msg) override {
    std::vector<uint8_t> copy(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + msgLen);
    {
      std::lock_guard<std::mutex> g(m_);
      ++served_[std::string(copy.begin(), copy.end())];
      threads_.insert(pthread_self());
    }
    iovec v = {copy.data(), copy.size()};
    RpcThr::SendReply(r, ctx, nullptr, 1, &v);
  }
  std::map<std::string, int> Served() {
    std::lock_guard<std::mutex> g(m_);
    return served_;
  }
  std::set<pthread_t> Threads() {
    std::lock_guard<std::mutex> g(m_);
    return threads_;
  }

 private:
  std::mutex m_;
  std::map<std::string, int> served_;
  std::set<pthread_t> threads_;
};

WorkerProgram *Program() {
  static WorkerProgram *p = [] {
    if (RpcThr::Initialize(0, nullptr, kWorkers) <= 0) return static_cast<WorkerProgram *>(nullptr);
    WorkerProgram *w = new WorkerProgram();
    RpcThr::ExportProgram(w);
    return w;
  }();
  return p;
}

void TakeReply(int len, uint8_t *bytes, void *arg) {
  static_cast<std::string *>(arg)->assign(reinterpret_cast<char *>(bytes), size_t(len));
}

TEST(WorkerThreads, CallsFromManyThreadsRunOnceEachOnAWorkerAndAreAnswered) {
  testsupport::Watchdog dog(120, "calls served by worker threads");
  WorkerProgram *prog = Program();
  ASSERT_NE(prog, nullptr);
  const uint16_t port = uint16_t(ListenPort.load());
  const pthread_t rpcThread = testsupport::RunOnRpcThread([] { return pthread_self(); });
  std::vector<uint32_t> addresses = {kLoopback};
  if (uint32_t host = testsupport::HostAddress()) addresses.push_back(host);
  constexpr int kCallers = 12, kCalls = 40;
  std::map<std::string, int> expected;
  std::vector<std::thread> callers;
  std::vector<int> wrong(kCallers, 0);
  std::set<pthread_t> callerThreads;
  std::mutex callerMtx;
  for (int t = 0; t < kCallers; ++t) {
    uint32_t ip = addresses[size_t(t) % addresses.size()];
    for (int i = 0; i < kCalls; ++i) expected["caller " + std::to_string(t) + " call " + std::to_string(i)] = 1;
    callers.emplace_back([&, t, ip] {
      {
        std::lock_guard<std::mutex> g(callerMtx);
        callerThreads.insert(pthread_self());
      }
      // A binding of each caller's own (its own port number, so none is shared).
      RpcBinding *b = RpcBinding::GetBindingTo(1, &ip, port, port, 0, false, nullptr, ServerKey, false, false);
      for (int i = 0; i < kCalls; ++i) {
        std::string msg = "caller " + std::to_string(t) + " call " + std::to_string(i), back;
        int e = RpcThr::SendRawRequest(b, kWorkerProgram, 1, reinterpret_cast<const uint8_t *>(msg.data()),
                                       uint32_t(msg.size()), 0, nullptr, 0, nullptr, TakeReply, nullptr, &back);
        if (e != 0 || back != msg) ++wrong[size_t(t)];
      }
    });
  }
  for (std::thread &c : callers) c.join();
  for (int t = 0; t < kCallers; ++t) EXPECT_EQ(wrong[size_t(t)], 0) << "caller " << t;
  // Each call ran exactly once.
  EXPECT_EQ(prog->Served(), expected);
  // ... on the workers: neither on the RPC thread nor on a caller, and on
  // no more threads than there are workers.
  std::set<pthread_t> ran = prog->Threads();
  EXPECT_GE(ran.size(), 1u);
  EXPECT_LE(ran.size(), size_t(kWorkers));
  for (pthread_t th : ran) {
    EXPECT_FALSE(pthread_equal(th, rpcThread));
    for (pthread_t c : callerThreads) EXPECT_FALSE(pthread_equal(th, c));
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
