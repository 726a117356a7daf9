// The reply policy of file-server requests in hard-mount mode (a client bound
// to one file server is always in it): what each outcome drops from the
// container cache, how the try counter moves, and which sleeps it takes.
// Soft mode and failure reports need a cluster directory: see the cluster
// tests.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/client/clienttest.h"

namespace quor {
namespace fs {
namespace {

using testing::RecordingSleeper;

// The same container id goes into the cached entry and into the fid of the failed request, so a
// drop made for the fid shows up in that entry's server count.
constexpr uint32_t kCid = 3000;
constexpr uint32_t kIpA = 0x0a000101, kIpB = 0x0a000102;

class HardReplyPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing::MakeLocalClient("replypolicy");
    ASSERT_NE(client_, nullptr);
    // The expected values below hold in hard-mount mode only. A fatal failure here keeps the test
    // body from running.
    ASSERT_TRUE(client_->cidCache().hardMount());
    fid_.set_cid(kCid);
    fid_.set_cinum(16);
    fid_.set_uniq(2);
  }
  void TearDown() override { QuorClient::PutClient(client_); }
  // Caches the container with servers A (master) and B; returns A's binding
  // and slot.
  RpcBinding *Fill(int *slot) {
    // Adding both servers again undoes whatever an earlier call dropped, so each call of Fill
    // starts from two cached servers.
    std::vector<uint32_t> ips = {kIpA, kIpB};
    std::vector<uint16_t> ports = {5660, 5660};
    client_->cidCache().AddEntriesForCid(kCid, 2, ips.data(), ports.data(), false);
    return client_->cidCache().GetBinding(kCid, false, slot);
  }
  QuorClient *client_ = nullptr;
  FidMsg fid_;
};

TEST_F(HardReplyPolicy, EachReplyStatusHasItsResultCounterCacheEffectAndSleep) {
  // At most one of err (the call itself failed) and status (the server's answer) is nonzero in a
  // row. Outcomes that end the request put the counter at 10, while a retry leaves it at 9 or
  // below. Where the back-off applies, the sleep equals the counter after the call: 4 tries before
  // give 5 after and a sleep of 5 seconds, and 9 stays 9 and sleeps 9.
  struct Case {
    const char *what;
    int err, status;
    bool isUpdate;
    int triesBefore;
    int result;
    int triesAfter;
    // Of the two servers filled in, 2 means nothing was dropped, 1 that only the server in the
    // given slot went, and 0 that the whole entry did.
    int serversLeft;
    std::vector<uint32_t> sleeps;
  } cases[] = {
      {"success", 0, 0, false, 0, 0, 0, 2, {}},
      {"unknown status ends at once", 0, ENOENT, false, 0, ENOENT, 10, 2, {}},
      {"negative status ends at once", 0, -5, true, 1, -5, 10, 2, {}},
      {"no master: entry dropped, regular back-off", 0, ESRCH, false, 0, ESRCH, 1, 0, {1}},
      {"no master, fourth try", 0, ESRCH, true, 3, ESRCH, 4, 0, {4}},
      {"container not on node, first try: no sleep", 0, ENODEV, false, 0, EAGAIN, 1, 1, {}},
      {"container not on node, later try: one second", 0, ENODEV, false, 1, EAGAIN, 2, 1, {1}},
      {"server asks for a retry on a read: server dropped", 0, 119, false, 0, EAGAIN, 1, 1, {1}},
      {"server asks for a retry on an update: server kept", 0, 119, true, 2, EAGAIN, 3, 2, {3}},
      {"read times out: server dropped", ETIMEDOUT, 0, false, 0, EAGAIN, 1, 1, {1}},
      {"read times out at the hard limit: counter stays", ETIMEDOUT, 0, false, 9, EAGAIN, 9, 1, {9}},
      {"ticket errors are transport errors for a read", 20020, 0, false, 4, EAGAIN, 5, 1, {5}},
      {"a rejected older procedure is a plain failure", ENOSYS, 0, false, 0, EAGAIN, 1, 1, {1}},
  };
  for (const Case &c : cases) {
    int slot = 0;
    RpcBinding *b = Fill(&slot);
    ASSERT_NE(b, nullptr);
    // Made anew for each case, so the sleeps compared below are those of this one call.
    RecordingSleeper sleeper;
    int tries = c.triesBefore;
    EXPECT_EQ(client_->HandleRpcReply(c.err, c.status, FileServerProgramId, GetattrProc, b, slot, &fid_,
                                      c.isUpdate, &tries),
              c.result)
        << c.what;
    EXPECT_EQ(tries, c.triesAfter) << c.what;
    EXPECT_EQ(client_->cidCache().NumFileServers(kCid), c.serversLeft) << c.what;
    EXPECT_EQ(sleeper.Sleeps(), c.sleeps) << c.what;
  }
}

TEST_F(HardReplyPolicy, ARejectedNewerProcedureSwitchesToTheOlderOneWithoutATryOrSleep) {
  struct Case {
    int proc;
    bool mcOff, suOff;
  } cases[] = {{FileReadMCProc, true, false}, {FileWriteMCProc, true, false},
               {MkdirSUProc, false, true},    {SetattrSUProc, false, true}};
  for (const Case &c : cases) {
    // The switch to the older procedure stays with the client, so each case needs its own: on a
    // shared one the first case would leave useMCProc() false for the Mkdir case, which expects it
    // true.
    QuorClient *fresh = testing::MakeLocalClient("procs");
    ASSERT_NE(fresh, nullptr);
    int slot = 0;
    std::vector<uint32_t> ips = {kIpA};
    std::vector<uint16_t> ports = {5660};
    RpcBinding *b = fresh->cidCache().AddEntriesForCid(kCid, 1, ips.data(), ports.data(), false);
    // The binding comes from AddEntriesForCid; this call is made only for the slot.
    fresh->cidCache().GetBinding(kCid, false, &slot);
    RecordingSleeper sleeper;
    int tries = 0;
    // The same ENOSYS for GetattrProc in the table above costs a try, a server and a second of
    // sleep; here EAGAIN comes back with all three untouched.
    EXPECT_EQ(fresh->HandleRpcReply(ENOSYS, 0, FileServerProgramId, c.proc, b, slot, &fid_,
                                    c.proc == FileWriteMCProc || c.proc == MkdirSUProc, &tries),
              EAGAIN);
    EXPECT_EQ(tries, 0) << c.proc;
    EXPECT_EQ(fresh->useMCProc(), !c.mcOff) << c.proc;
    EXPECT_EQ(fresh->useSUProc(), !c.suOff) << c.proc;
    EXPECT_EQ(fresh->cidCache().NumFileServers(kCid), 1) << "the server stays";
    EXPECT_TRUE(sleeper.Sleeps().empty());
    // TearDown releases only client_, so this one is released here.
    QuorClient::PutClient(fresh);
  }
}

// A read that keeps failing in hard-mount mode sleeps 1, 2, ... 9 seconds and
// then 9 seconds before every further try, and never ends by itself.
TEST_F(HardReplyPolicy, AFailingReadBacksOffUpToNineSecondsAndGoesOnForEver) {
  // The sleeper and the counter live outside the loop, so both build up over the 14 calls as they
  // would within one request.
  RecordingSleeper sleeper;
  int tries = 0;
  for (int i = 0; i < 14; ++i) {
    int slot = 0;
    // Each timed-out read drops a server, so the entry is filled again before the next try.
    RpcBinding *b = Fill(&slot);
    int rc = client_->HandleRpcReply(ETIMEDOUT, 0, FileServerProgramId, FileReadProc, b, slot, &fid_,
                                     false, &tries);
    ASSERT_NE(rc, 0);
    ASSERT_LT(tries, client_->TryLimit()) << "the request loop would go on";
  }
  // Call 9 raises the counter from 8 to 9 and sleeps 9; calls 10 to 14 find it at 9, leave it
  // there and sleep 9 each.
  EXPECT_EQ(sleeper.Sleeps(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9}));
}

}  // namespace
}  // namespace fs
}  // namespace quor
