// Helpers of the test-cluster tests: a raw caller over the library's RPC
// client side, a watchdog that fails a hung test, and the address of a
// non-loopback interface.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ftw.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Message headers before the RPC layer's (its Server() hides a message class).
#include "fs/proto/protowrap.h"
#include "fs/rpc/rpcthr.h"
#include "testcluster/testcluster.h"
#include "tests/support/files.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace testcluster {
namespace test {

constexpr uint32_t kLoopback = 0x7f000001;

// A binding of this process to ip:port; a cluster name makes it a binding of
// that cluster (secure when the cluster is), with tickets of `keyType`.
inline fs::RpcBinding *BindTo(uint32_t ip, uint16_t port, const char *cluster = nullptr,
                              int keyType = fs::ServerKey, bool secure = false) {
  return fs::RpcBinding::GetBindingTo(1, &ip, port, uint16_t(fs::ListenPort.load()), 0, false, cluster, keyType,
                                      false, secure);
}

// One call; the transport's result (0 when a reply was parsed into `resp`).
inline int Call(fs::RpcBinding *b, uint32_t program, uint32_t proc, const google::protobuf::MessageLite &req,
                google::protobuf::MessageLite *resp) {
  return fs::RpcThr::SendRequest(b, uint16_t(program), uint16_t(proc), &req, 0, nullptr, resp, 0, nullptr, nullptr,
                                 nullptr);
}

using Watchdog = testsupport::Watchdog;

// A fresh directory under $TMPDIR (or /tmp), removed with what it holds.
class TempDir {
 public:
  TempDir() {
    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/qtc-test-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty())
      nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
             remove(p);
             return 0;
           }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A model file id in its message form.
inline void ToMsg(const Fid &f, fs::FidMsg *m) {
  m->set_cid(f.cid);
  m->set_cinum(f.cinum);
  m->set_uniq(f.uniq);
}

// The same, returned: for model file ids and nodes alike.
template <class ModelFid>
fs::FidMsg ToMsg(const ModelFid &f) {
  fs::FidMsg m;
  m.set_cid(f.cid);
  m.set_cinum(f.cinum);
  m.set_uniq(f.uniq);
  return m;
}

inline ServerRef FsRef(int i) { return {ServerRef::FileServer, i}; }

// A fixture base for the table procedures: a cluster of `fileservers` file
// servers with table "/d/t", made through the procedures over the wire to
// file server 0. A failure is fatal to the test. Threading: the test thread.
class TableClusterTest : public ::testing::Test {
 protected:
  // Starts the cluster and makes directory "/d" (dir_) and table "/d/t"
  // (table_) whose first tablet (tablet_) ends at `endKey`; a non-empty
  // `secondStart` adds the tablet that starts there after the first.
  void StartWithTable(int fileservers, const std::string &endKey, const std::string &secondStart = "") {
    ClusterOptions o;
    o.fileservers = fileservers;
    tc_.reset(new TestCluster(o));
    ASSERT_EQ(tc_->Start(), 0);
    ASSERT_EQ(tc_->tables().MakeDirectory("/d", &dir_), 0);
    fs::TableCreateRequest req;
    fs::TableCreateResponse resp;
    ToMsg(dir_, req.mutable_parent());
    req.set_name("t");
    req.set_endkeyforinitialtablet(endKey);
    ASSERT_EQ(Call(To(0), fs::DBServerProgramId, fs::TableCreateProc, req, &resp), 0);
    ASSERT_EQ(resp.status(), 0);
    table_ = Fid{resp.child().cid(), resp.child().cinum(), resp.child().uniq()};
    tablet_ = Fid{resp.tablet().cid(), resp.tablet().cinum(), resp.tablet().uniq()};
    if (secondStart.empty()) return;
    fs::TabletCraftRequest craft;
    fs::TabletCraftResponse cresp;
    craft.mutable_table()->CopyFrom(resp.child());
    craft.set_startkey(secondStart);
    craft.set_prevcid(resp.tablet().cid());
    ASSERT_EQ(Call(To(0), fs::DBServerProgramId, fs::TabletCraftProc, craft, &cresp), 0);
    ASSERT_EQ(cresp.status(), 0);
  }
  // Sets the table's node to ask for wire security, as a volume with it
  // would (the row data is sealed once the cluster is secure).
  void AskWireSecurity() {
    Node n;
    ASSERT_TRUE(tc_->model().names().Get(table_.cid, table_.cinum, table_.uniq, &n));
    AttrChange wire;
    wire.setWireSecurity = true;
    wire.wireSecurityEnabled = true;
    ASSERT_EQ(tc_->model().names().SetAttr(n, wire, &n), 0);
  }
  // A binding to file server `fs`.
  fs::RpcBinding *To(int fs = 0) { return BindTo(kLoopback, tc_->Port(FsRef(fs))); }
  // Adds family `name` to the table's schema over the wire, keeping
  // `maxVersions` versions (0: left unset); its id, or -1 (a test failure).
  // Families get ids 1, 2, ... in the order they are made.
  int CreateFamily(const std::string &name, int maxVersions) {
    fs::ColumnFamilyCreateRequest req;
    fs::ColumnFamilyCreateResponse resp;
    ToMsg(table_, req.mutable_table());
    req.mutable_schfamily()->set_name(name);
    if (maxVersions > 0) req.mutable_schfamily()->set_maxversions(maxVersions);
    EXPECT_EQ(Call(To(0), fs::DBServerProgramId, fs::ColumnFamilyCreateProc, req, &resp), 0);
    EXPECT_EQ(resp.status(), 0);
    TableRecord rec;
    EXPECT_TRUE(tc_->tables().GetTable(table_, &rec));
    for (const fs::ColumnFamilyAttr &f : rec.families)
      if (f.schfamily().name() == name) return int(f.schfamily().id());
    ADD_FAILURE() << "no family " << name;
    return -1;
  }
  // Families 1 to `n` in the schema, each keeping up to `maxVersions`: for
  // tests that store several versions of a cell.
  void CreateFamilies(int n, int maxVersions) {
    for (int i = 1; i <= n; i++) ASSERT_EQ(CreateFamily("f" + std::to_string(i), maxVersions), i);
  }

  std::unique_ptr<TestCluster> tc_;
  Fid dir_, table_, tablet_;
};

// The status of a cluster-info request to a directory server over `b`
// (-1 when the call failed; its error in *err).
inline int ClusterInfoStatus(fs::RpcBinding *b, int *err) {
  fs::cldb::ClusterInfoRequest req;
  fs::cldb::ClusterInfoResponse resp;
  *err = Call(b, fs::CldbProgramId, fs::cldb::ClusterInfoProc, req, &resp);
  return *err == 0 ? resp.status() : -1;
}

// The first IPv4 address of an interface that is up and not loopback, host
// order; 0 when there is none.
inline uint32_t NonLoopbackAddress() { return testsupport::NonLoopbackIp(); }

}  // namespace test
}  // namespace testcluster
}  // namespace quor
