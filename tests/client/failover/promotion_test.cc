// A soft-mounted client (the C API's kind) against a cluster directory in
// promotion, and threads that wait behind other threads' failing container
// lookups. Everything waits on the program's fake clock: back-off sleeps
// move it, and the test moves it for the call time-outs, so a bound of
// half a minute costs no real time and does not depend on machine speed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/backoff.h"
#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/clientsetup.h"
#include "fs/common/clock.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/client/cluster/cluster_support.h"
#include "tests/client/failover/lostreply_support.h"
#include "tests/support/fakeclock.h"

namespace quor {
namespace fs {
namespace {

using testing::Cldb;
using testing::ClusterOptions;
using testing::Connect;
using testing::TestCluster;
using testing::WaitFor;

// The fake clock in seconds (from whole microseconds: differences of it
// are exact to the microsecond).
double FakeSeconds() { return double(Clock::Get().MonotonicUs() / 1000) / 1000; }
double Elapsed(double from) { return std::round((FakeSeconds() - from) * 1000) / 1000; }

class SoftWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ProcessFakeClock();
    savedTimeout_ = RpcBinding::timeoutSeconds_.load();
    // As a C program after hdfsSetRpcTimeout(30): 9-second calls, and a
    // soft bound of 3 * 9 + 2 seconds. Set as the caller's value, so the
    // process's first client set-up keeps it (a plain SetRpcTimeout gave
    // way to the default of 99-second calls when this test ran alone).
    ASSERT_EQ(RpcTimeoutSetup::Process().ApplyCaller(30), 0);
    ASSERT_EQ(SoftBoundSeconds(), 29u);
    DisableHardMount(true);
  }
  void TearDown() override {
    EXPECT_EQ(SoftBoundSeconds(), 29u) << "the client set-up replaced the caller's time-out";
    if (client_) QuorClient::PutClient(client_);
    tc_.reset();
    RpcBinding::timeoutSeconds_.store(savedTimeout_);
    DisableHardMount(false);
  }
  void StartCluster(int cldbs) {
    if (client_) QuorClient::PutClient(client_);
    client_ = nullptr;
    ClusterOptions o;
    o.cldbs = cldbs;
    tc_.reset(new TestCluster(o));
    ASSERT_EQ(tc_->Start(), 0);
  }

  testing::Watchdog dog_{240, "soft waits"};
  std::unique_ptr<TestCluster> tc_;
  QuorClient *client_ = nullptr;
  int savedTimeout_ = 0;
};

// A directory that answers "becoming master" (3) a few times is asked
// again until it is master, wherever it sits in the list and however many
// directories there are: the others' "not the master" (30) does not end the
// set-up. It used to end after the round with 30 (three directories) or
// after three tries with 3 (one).
TEST_F(SoftWaitTest, ASoftSetUpRidesThroughAShortPromotion) {
  for (int cldbs : {1, 3}) {
    for (int promoted = 0; promoted < cldbs; ++promoted) {
      for (int answers : {1, 2, 3, 5}) {
        SCOPED_TRACE(::testing::Message() << cldbs << " directories, " << promoted << " promoted after "
                                          << answers << " answers of 3");
        StartCluster(cldbs);
        tc_->PromoteCldb(promoted, answers);
        client_ = Connect(*tc_);
        ASSERT_NE(client_, nullptr) << "errno " << errno;
        EXPECT_FALSE(client_->cidCache().hardMount());
        EXPECT_EQ(tc_->Calls(Cldb(promoted), CldbProgramId, cldb::ContainerRootLookupProc), uint64_t(answers) + 1);
      }
    }
  }
}

// A promotion that never ends: the set-up keeps asking for the soft bound,
// a second apart, and then fails with EAGAIN (a condition that passes),
// not with 30 ("not the master") or 3.
TEST_F(SoftWaitTest, ASoftSetUpGivesUpOnAPromotionThatNeverEndsWithEagainAfterTheBound) {
  for (int cldbs : {1, 3}) {
    for (int stuck = 0; stuck < cldbs; ++stuck) {
      SCOPED_TRACE(::testing::Message() << cldbs << " directories, " << stuck << " stuck in promotion");
      StartCluster(cldbs);
      tc_->PromoteCldb(stuck, 1 << 30);
      const double start = FakeSeconds();
      errno = 0;
      QuorClient *c = Connect(*tc_);
      const double took = Elapsed(start);
      EXPECT_EQ(c, nullptr);
      if (c) QuorClient::PutClient(c);
      EXPECT_EQ(errno, EAGAIN);
      EXPECT_GE(took, double(SoftBoundSeconds()));
      EXPECT_LE(took, double(SoftBoundSeconds()) + 2) << "a second's back-off past the bound at most";
      EXPECT_GT(tc_->Calls(Cldb(stuck), CldbProgramId, cldb::ContainerRootLookupProc), uint64_t(SoftBoundSeconds()) / 2);
    }
  }
}

// The same for a container lookup after the set-up: a short promotion is
// ridden through; one that never ends fails the lookup after the soft bound,
// and the caller is told EAGAIN, not that no server could be found. It
// used to fail at the first answer of 3.
TEST_F(SoftWaitTest, ASoftContainerLookupWaitsForAPromotionWithinTheSoftBound) {
  for (int cldbs : {1, 3}) {
    for (int promoted = 0; promoted < cldbs; ++promoted) {
      SCOPED_TRACE(::testing::Message() << cldbs << " directories, " << promoted << " promoted");
      StartCluster(cldbs);
      client_ = Connect(*tc_);
      ASSERT_NE(client_, nullptr);
      const uint32_t root = client_->rootCid();
      CidCache &cache = client_->cidCache();
      int slot = 0;

      cache.RemoveEntryForCid(root);
      tc_->PromoteCldb(promoted, 3);
      int err = 0;
      EXPECT_NE(cache.GetBinding(root, false, &slot, nullptr, &err), nullptr) << err;

      cache.RemoveEntryForCid(root);
      tc_->PromoteCldb(promoted, 1 << 30);
      const double start = FakeSeconds();
      err = kErrNoServer;
      EXPECT_EQ(cache.GetBinding(root, false, &slot, nullptr, &err), nullptr);
      const double took = Elapsed(start);
      EXPECT_EQ(err, EAGAIN);
      EXPECT_GE(took, double(SoftBoundSeconds()));
      EXPECT_LE(took, double(SoftBoundSeconds()) + 2);
      EXPECT_FALSE(cache.hardMount());
      tc_->SetMasterCldb(promoted);
    }
  }
}

// A directory that keeps saying "becoming master" does not hide the one
// that is master: the others are asked meanwhile.
TEST_F(SoftWaitTest, ADirectoryStuckBecomingMasterDoesNotHideTheMaster) {
  StartCluster(3);
  tc_->SetMasterCldb(1);
  for (int proc : {int(cldb::ContainerRootLookupProc), int(cldb::ContainerLookupProc)})
    tc_->faults().AnswerStatus(Cldb(0), CldbProgramId, proc, ESRCH, -1);
  const double start = FakeSeconds();
  client_ = Connect(*tc_);
  ASSERT_NE(client_, nullptr) << "errno " << errno;
  for (int i = 0; i < 3; ++i) {
    client_->cidCache().RemoveEntryForCid(client_->rootCid());
    int slot = 0;
    EXPECT_NE(client_->cidCache().GetBinding(client_->rootCid(), false, &slot), nullptr) << "lookup " << i;
  }
  EXPECT_LE(Elapsed(start), 4.0) << "a second's back-off for each answer of 3 at most";
  tc_->faults().Clear();
}

// Eight threads need one container whose lookups all go unanswered. Each
// failed lookup takes its 9-second call and a tick; a waiter then makes a
// lookup of its own (no failure is handed to it), but only while it has
// waited less than a soft bound. So every thread fails within one bound and
// one more lookup, and there are as many lookups as fit in the bound. (They
// used to fail one after another, the k-th after k lookups: 80 s for the
// last.)
TEST_F(SoftWaitTest, ThreadsBehindFailingLookupsOfOneContainerFailWithinTheSoftBound) {
  StartCluster(1);
  client_ = Connect(*tc_);
  ASSERT_NE(client_, nullptr);
  const uint32_t root = client_->rootCid();
  CidCache &cache = client_->cidCache();
  cache.RemoveEntryForCid(root);
  tc_->ResetCounters();
  tc_->faults().DropReply(Cldb(0), CldbProgramId, cldb::ContainerLookupProc, -1);
  auto lookups = [&] { return tc_->Calls(Cldb(0), CldbProgramId, cldb::ContainerLookupProc); };

  constexpr int kThreads = 8;
  std::atomic<int> finished{0};
  std::vector<double> took(kThreads, -1);
  std::vector<int> bound(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const double start = FakeSeconds();
      int slot = 0;
      int err = kErrNoServer;
      bound[size_t(i)] = cache.GetBinding(root, false, &slot, nullptr, &err) != nullptr ? -1 : err;
      took[size_t(i)] = Elapsed(start);
      ++finished;
    });
  }
  // The clock moves only while one lookup is in flight and every other
  // unfinished thread waits for it; each batch of ticks times that lookup out
  // at its last tick.
  constexpr int kTicksPerLookup = 10;
  uint64_t seen = 0;
  bool settled = true;
  for (int round = 0; round < kThreads + 1 && finished.load() < kThreads; ++round) {
    settled = WaitFor([&] {
      int done = finished.load();
      return done == kThreads || (lookups() == seen + 1 && cache.NumWaiters(root) == kThreads - done - 1);
    });
    if (!settled || finished.load() == kThreads) break;
    seen = lookups();
    for (int t = 0; t < kTicksPerLookup; ++t) testsupport::TickCallTimer();
  }
  if (!settled || !WaitFor([&] { return finished.load() == kThreads; })) {
    tc_->faults().Clear();
    tc_->StopServer(Cldb(0));  // ends any lookup still out, so the threads can be joined
    for (std::thread &t : threads) t.join();
    FAIL() << "the threads did not settle: " << finished.load() << " finished, " << lookups() << " lookups";
  }
  for (std::thread &t : threads) t.join();
  tc_->faults().Clear();

  const double lookupSeconds = kTicksPerLookup * 1.001;
  const double limit = SoftBoundSeconds() + lookupSeconds + 1;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(bound[size_t(i)], kErrNoServer) << "thread " << i;
    EXPECT_LE(took[size_t(i)], limit) << "thread " << i;
  }
  EXPECT_EQ(lookups(), uint64_t(SoftBoundSeconds() / lookupSeconds) + 1);
}

}  // namespace
}  // namespace fs
}  // namespace quor
