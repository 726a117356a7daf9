// The one-time process set-up: the time-out rules, the page-pool settings
// from the environment, the table tunables, the trace levels and the
// write-queue flusher that every process gets.
#include "fs/client/fileclient/cc/clientsetup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/client/fileclient/cc/writequeue.h"
#include "fs/common/modules.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/client/clienttest.h"
#include "tests/client/tracecapture.h"

namespace quor {
namespace fs {
namespace {

using testing::ScopedEnv;
using testing::TraceCapture;
using testing::Watchdog;

constexpr int kSentinel = 7;

TEST(RpcTimeout, OverallTimeOutCoversThreeTriesOfAPerCallTimeOut) {
  struct Case {
    int seconds;
    int result;
    int perCall;       // kSentinel: unchanged
    bool setsEinval;
  } cases[] = {
      {30, 0, 9, false},     {31, 0, 9, false},     {60, 0, 19, false},
      {300, 0, 99, false},   {904, 0, 300, false},  {905, -1, kSentinel, false},
      {100000, -1, kSentinel, false}, {29, -1, kSentinel, true}, {0, -1, kSentinel, true},
      {-40, -1, kSentinel, true},
  };
  for (const Case &c : cases) {
    RpcBinding::timeoutSeconds_.store(kSentinel);
    errno = 0;
    EXPECT_EQ(SetRpcTimeout(c.seconds), c.result) << c.seconds;
    EXPECT_EQ(RpcBinding::timeoutSeconds_.load(), c.perCall) << c.seconds;
    EXPECT_EQ(errno, c.setsEinval ? EINVAL : 0) << c.seconds;
  }
}

// The configured time-out takes what hdfsSetRpcTimeout takes, 30 seconds
// included; a refused value is traced at WARN with the parameter's name.
TEST(RpcTimeout, AConfiguredTimeOutOf30To904SecondsLastsOtherwiseTheDefaultApplies) {
  struct Case {
    int configured;
    int perCall;
    bool warns;
  } cases[] = {{60, 19, false},  {31, 9, false},   {904, 300, false}, {30, 9, false},  {0, 99, false},
               {-1, 99, true},   {29, 99, true},   {1000, 99, true},  {905, 99, true}};
  for (const Case &c : cases) {
    TraceCapture trace({Module::Client});
    RpcTimeoutSetup setup;
    RpcBinding::timeoutSeconds_.store(kSentinel);
    setup.ApplyConfigured(c.configured);
    setup.ApplyDefault();
    EXPECT_EQ(RpcBinding::timeoutSeconds_.load(), c.perCall) << c.configured;
    EXPECT_EQ(trace.Has("WARN Client"), c.warns) << c.configured;
    EXPECT_EQ(trace.Has("rpcTimeout " + std::to_string(c.configured) + " seconds refused"), c.warns)
        << c.configured;
  }
}

// A time-out the caller set (hdfsSetRpcTimeout before the first connect)
// outlasts the set-up: neither the settings file's value nor the default
// replaces it. A refused one changes nothing.
TEST(RpcTimeout, ACallersTimeOutOutlastsTheSetUp) {
  struct Case {
    int caller;
    int callerResult;
    int configured;
    int perCall;
  } cases[] = {{30, 0, 0, 9}, {30, 0, 60, 9}, {904, 0, 0, 300}, {60, 0, 904, 19},
               {29, -1, 60, 19}, {905, -1, 0, 99}, {29, -1, 0, 99}};
  for (const Case &c : cases) {
    RpcTimeoutSetup setup;
    RpcBinding::timeoutSeconds_.store(kSentinel);
    EXPECT_EQ(setup.ApplyCaller(c.caller), c.callerResult) << c.caller;
    setup.ApplyConfigured(c.configured);
    setup.ApplyDefault();
    EXPECT_EQ(RpcBinding::timeoutSeconds_.load(), c.perCall) << c.caller << " " << c.configured;
  }
}

TEST(PagePoolSettings, EnvironmentReplacesThePoolSizeAndSetsTheReadAheadShare) {
  struct Case {
    int defSize;
    const char *shmem;   // null: unset
    const char *rashare;
    int finalSize;
    int raSize;
  } cases[] = {
      {0, nullptr, nullptr, 0, 0},      {2560, nullptr, "10", 2560, 256},
      {0, "2560", nullptr, 2560, 0},    {0, "2559", nullptr, 0, 0},
      {4000, "2559", nullptr, 4000, 0}, {2560, nullptr, "101", 2560, 0},
      {2560, nullptr, "-1", 2560, 0},   {3000, nullptr, "100", 3000, 3000},
      {2560, nullptr, "0", 2560, 0},    {0, "5000", "50", 5000, 2500},
  };
  for (const Case &c : cases) {
    ScopedEnv s("QUOR_CLIENT_SHMEM", c.shmem);
    ScopedEnv r("QUOR_CLIENT_RASHARE", c.rashare);
    int finalSize = -1, raSize = -1;
    getEnvShMemVariables(c.defSize, &finalSize, &raSize);
    EXPECT_EQ(finalSize, c.finalSize) << c.defSize << " " << (c.shmem ? c.shmem : "-");
    EXPECT_EQ(raSize, c.raSize) << c.defSize << " " << (c.rashare ? c.rashare : "-");
  }
}

TEST(TableTunables, ParametersAreAppliedIn64BitsAndTheTabletLimitOnlyAbove513) {
  struct Case {
    int tabletKB, putMB, putSec, putBuf, blMB, blFlags;
    int32_t tabletLimit;
    uint64_t putThreshold;
    int64_t blQueueBytes;
  } cases[] = {
      {64, 0, 0, 0, 0, 0, 513, 33554432, 134217728},
      {65, 0, 0, 0, 0, 0, 520, 33554432, 134217728},
      {0, 4096, 0, 0, 0, 0, 513, 4294967296ull, 134217728},
      // A bulk-load queue of 2048 MiB or more no longer wraps in 32 bits.
      {0, 0, 0, 0, 2047, 0, 513, 33554432, 2146435072ll},
      {0, 0, 0, 0, 2048, 0, 513, 33554432, 2147483648ll},
      {0, 0, 0, 0, 4096, 0, 513, 33554432, 4294967296ll},
      {0, 0, 0, 0, -5, 0, 513, 33554432, 134217728},
  };
  for (const Case &c : cases) {
    TabletLRUlimit = 513;
    PUT_BUFFER_MEMORY_THRESHOLD = 33554432;
    BLQueueSizeMB = 134217728;
    ApplyTableTunables(c.tabletKB, c.putMB, c.putSec, c.putBuf, c.blMB, c.blFlags);
    EXPECT_EQ(TabletLRUlimit, c.tabletLimit) << c.tabletKB;
    EXPECT_EQ(PUT_BUFFER_MEMORY_THRESHOLD, c.putThreshold) << c.putMB;
    EXPECT_EQ(BLQueueSizeMB, c.blQueueBytes) << c.blMB;
  }
}

TEST(Tracing, LevelNamesMatchWithoutCaseAndOtherNamesChangeNothing) {
  struct Case {
    const char *name;
    int level;  // -1: unchanged
  } cases[] = {{"debug", 4}, {"Default", 5}, {"ERROR", 1}, {"warn", 2}, {"FATAL", 0},
               {"INFO", 3},  {"TRACE", -1},  {"", -1},     {nullptr, -1}};
  for (const Case &c : cases) {
    SetModuleLevel(Module::Cidcache, 1);
    SetModuleLevel(Module::ApiCommon, 1);
    SetModuleLevel(Module::RPC, 1);
    QuorClient::SetTracing(c.name);
    int want = c.level < 0 ? 1 : c.level;
    EXPECT_EQ(ModuleInfo[Module::Cidcache].level, want) << (c.name ? c.name : "null");
    EXPECT_EQ(ModuleInfo[Module::ApiCommon].level, want) << (c.name ? c.name : "null");
    EXPECT_EQ(ModuleInfo[Module::RPC].level, 1) << "not a client module";
  }
  ResetModuleLevels();
}

// Prepends whole path components from the end of a buffer.
TEST(Prepend, CopiesBeforeTheEndOrGivesNullWithoutCopyingPastTheSentinel) {
  char buf[12];
  memset(buf, '.', sizeof buf);
  char *end = buf + sizeof buf - 1;
  *end = '\0';
  char *p = prepend(end, "/b", buf);
  ASSERT_NE(p, nullptr);
  p = prepend(p, "/a", buf);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "/a/b");
  char *q = prepend(p, "/toolongname", buf);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(std::string(buf, 7), ".......") << "nothing copied before the sentinel";
  EXPECT_NE(prepend(p, "/123456", buf), nullptr) << "exactly at the sentinel fits";
}

// Lives on the test's stack: the queue is done with it only once it has
// handed it back (Free), so that is what the test waits for.
class CountingBuffer final : public WriteBuffer {
 public:
  int FlushWrite(JNIEnv **) override {
    std::lock_guard<std::mutex> g(m_);
    flushed_ = true;
    return 0;
  }
  void Free() override {
    std::lock_guard<std::mutex> g(m_);
    handedBack_ = true;
    c_.notify_all();
  }
  bool WaitFlushed() {
    std::unique_lock<std::mutex> g(m_);
    return c_.wait_for(g, std::chrono::seconds(60), [this] { return handedBack_; }) && flushed_;
  }

 private:
  std::mutex m_;
  std::condition_variable c_;
  bool flushed_ = false;
  bool handedBack_ = false;
};

// A process whose clients bring no parameters, or ask for no writer
// threads, still sends what is queued for background flushing.
TEST(WriteFlushers, EveryProcessGetsAFlusherWithoutParametersOrWithZeroWriters) {
  Watchdog dog(120, "write flusher");
  QuorClientInitParams zeroWriters;
  zeroWriters.numWriters = 0;
  for (QuorClientInitParams *params : {static_cast<QuorClientInitParams *>(nullptr), &zeroWriters}) {
    SetClusterConfParsingDone();
    QuorClient *c = QuorClient::GetClient(nullptr, "flushers", nullptr, 0, 1, 0x7f000001, 5660,
                                          "localhost", nullptr, false, params);
    ASSERT_NE(c, nullptr);
    EXPECT_GE(WriteFlushersStarted(), 1);
    CountingBuffer b;
    g_WriteQueue.Enq(&b);
    EXPECT_TRUE(b.WaitFlushed()) << (params ? "zero writers" : "no parameters");
    QuorClient::PutClient(c);
  }
}

// A first client without parameters starts the write queue before any page
// pool exists; the pool made later (by the parameters of a later client, or
// directly) still sets each file's share of it: 2560 pages give 142
// unfinished buffers per file, not the no-pool 500.
TEST(WriteFlushers, ThePerFileBufferLimitFollowsAPoolMadeAfterTheQueueStarted) {
  Watchdog dog(120, "buffer limit");
  ScopedEnv noEnvPool("QUOR_CLIENT_SHMEM", nullptr);
  SetClusterConfParsingDone();
  QuorClient *first = QuorClient::GetClient(nullptr, "limits", nullptr, 0, 1, 0x7f000001, 5660, "localhost",
                                            nullptr, false, nullptr);
  ASSERT_NE(first, nullptr);
  if (shmem.TotalPages() == 0) {
    QuorClientInitParams withPool;
    withPool.memPoolSize = 2560;
    withPool.numWriters = 1;
    QuorClient *second = QuorClient::GetClient(nullptr, "limits", nullptr, 0, 1, 0x7f000001, 5660, "localhost",
                                               nullptr, false, &withPool);
    ASSERT_NE(second, nullptr);
    QuorClient::PutClient(second);
    // An earlier client of this process applied its parameters already.
    if (shmem.TotalPages() == 0 && shmem.Init(2560, 0) != 0) {
      GTEST_SKIP() << "no shared-memory segment";
    }
  }
  if (shmem.TotalPages() == 2560) {
    EXPECT_EQ(NumWBufToWaitBehind.load(), 142);
  }
  EXPECT_EQ(NumWBufToWaitBehind.load(), WBufLimitForPool(shmem.TotalPages()));
  QuorClient::PutClient(first);
}

TEST(ProcedureSwitch, OlderReadAndWriteProceduresAreUsedFor8193CallsAfterARejection) {
  QuorClient *c = testing::MakeLocalClient("procswitch");
  ASSERT_NE(c, nullptr);
  FidMsg fid;
  fid.set_cid(1);
  int tries = 0;
  EXPECT_EQ(c->HandleRpcReply(ENOSYS, 0, FileServerProgramId, FileReadMCProc, nullptr, 0, &fid,
                              false, &tries),
            EAGAIN);
  EXPECT_EQ(tries, 0) << "a rejected newer procedure is not a counted try";
  ASSERT_FALSE(c->useMCProc());
  for (int i = 0; i < 8192; ++i) c->CheckIfNewRpcsEnabled();
  EXPECT_FALSE(c->useMCProc()) << "still off after 8192 calls with the older procedure";
  c->CheckIfNewRpcsEnabled();
  EXPECT_TRUE(c->useMCProc()) << "the 8193rd call turns the newer procedure on again";
  // Calls made while the newer pair is on are not counted towards the next switch.
  for (int i = 0; i < 3 * 8192; ++i) c->CheckIfNewRpcsEnabled();
  ASSERT_EQ(c->HandleRpcReply(ENOSYS, 0, FileServerProgramId, FileWriteMCProc, nullptr, 0, &fid,
                              true, &tries),
            EAGAIN);
  ASSERT_FALSE(c->useMCProc());
  for (int i = 0; i < 8192; ++i) c->CheckIfNewRpcsEnabled();
  EXPECT_FALSE(c->useMCProc()) << "a second rejection starts a fresh count";
  c->CheckIfNewRpcsEnabled();
  EXPECT_TRUE(c->useMCProc());
  QuorClient::PutClient(c);
}

TEST(ProcedureSwitch, OlderMkdirAndSetattrProceduresStayForTheClientsLife) {
  QuorClient *c = testing::MakeLocalClient("procswitch-su");
  ASSERT_NE(c, nullptr);
  FidMsg fid;
  fid.set_cid(1);
  int tries = 0;
  ASSERT_EQ(c->HandleRpcReply(ENOSYS, 0, FileServerProgramId, SetattrSUProc, nullptr, 0, &fid,
                              true, &tries),
            EAGAIN);
  ASSERT_EQ(c->HandleRpcReply(ENOSYS, 0, FileServerProgramId, FileReadMCProc, nullptr, 0, &fid,
                              false, &tries),
            EAGAIN);
  EXPECT_EQ(tries, 0);
  for (int i = 0; i <= 8192; ++i) c->CheckIfNewRpcsEnabled();
  EXPECT_TRUE(c->useMCProc()) << "reads and writes come back";
  EXPECT_FALSE(c->useSUProc()) << "mkdir and setattr do not";
  QuorClient::PutClient(c);
}

}  // namespace
}  // namespace fs
}  // namespace quor
