// Table-client tests against the in-process test cluster: a cluster with a
// directory for tables, a connected client, and helpers to create and open
// tables and to count what reached the servers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/server/db/stringref.h"
#include "tests/client/cluster/cluster_support.h"

namespace quor {
namespace fs {
namespace testing {

class TableClusterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Inode *t : open_) client_->CloseTable(t);
    if (client_) QuorClient::PutClient(client_);
    DisableHardMount(false);
  }
  // A cluster of `fileservers` servers with the directory /tables, and a
  // client in soft-mount mode (hard mode retries without end).
  void Start(int fileservers = 1, const std::string &bindAddress = "127.0.0.1") {
    ClusterOptions o;
    o.fileservers = fileservers;
    o.bindAddress = bindAddress;
    tc_.reset(new TestCluster(o));
    ASSERT_EQ(tc_->Start(), 0);
    ASSERT_EQ(tc_->tables().MakeDirectory("/tables"), 0);
    // The tests read back every value they put, in order.
    tc_->tables().KeepEveryPut(true);
    DisableHardMount(true);
    client_ = Connect(*tc_);
    ASSERT_NE(client_, nullptr);
  }
  // Creates /tables/NAME (split keys when `splits` is not null); 0 or the error.
  int Create(const std::string &name, const std::vector<std::string> *splits = nullptr, FidMsg *fid = nullptr) {
    TableAttr attr;
    TableAces aces;
    FidMsg f;
    std::vector<StringRef> keys;
    if (splits)
      for (const std::string &s : *splits) keys.emplace_back(s.data(), s.size());
    std::string path = "/tables/" + name;
    int r = apiCommonCreateTable(client_, path.c_str(), fid ? fid : &f, nullptr, 0644, &attr, &aces,
                                 splits ? (keys.empty() ? &dummyKey_ : keys.data()) : nullptr,
                                 uint32_t(keys.size()));
    return r;
  }
  // Creates table `name` split at `splits` and opens it; the open table,
  // or null after a failed check.
  Inode *CreateAndOpen(const std::string &name, const std::vector<std::string> &splits, FidMsg *fid) {
    int r = Create(name, &splits, fid);
    EXPECT_EQ(r, 0) << "create " << name;
    if (r != 0) return nullptr;
    Inode *t = Open(name);
    EXPECT_NE(t, nullptr) << "open " << name;
    return t;
  }
  Inode *Open(const std::string &name, int *err = nullptr) {
    int e = 0;
    Inode *t = client_->OpenTable(("/tables/" + name).c_str(), nullptr, &e);
    if (err) *err = e;
    if (t) open_.push_back(t);
    return t;
  }
  // CloseTable's result.
  int Close(Inode *t) {
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (*it == t) {
        open_.erase(it);
        break;
      }
    return client_->CloseTable(t);
  }
  // Calls of program 35 procedure `proc` summed over all file servers.
  uint64_t Calls35(uint32_t proc) { return tc_->TotalCalls(DBServerProgramId, proc); }
  uint64_t Calls28(uint32_t proc) { return tc_->TotalCalls(FileServerProgramId, proc); }
  std::vector<testcluster::RecordedRequest> Sent(uint32_t program, uint32_t proc) {
    std::vector<testcluster::RecordedRequest> out;
    for (const auto &r : tc_->tables().Requests())
      if (r.program == program && r.proc == proc) out.push_back(r);
    return out;
  }
  // The requests of `proc` sent since the last ClearRequests, in order, each
  // parsed as a `Req` (a failed check for one that does not parse).
  template <class Req>
  std::vector<Req> SentAs(uint32_t program, uint32_t proc) {
    std::vector<Req> out;
    for (const auto &r : Sent(program, proc)) {
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(r.bytes));
    }
    return out;
  }
  static testcluster::Fid ToFid(const FidMsg &m) { return testcluster::Fid{m.cid(), m.cinum(), m.uniq()}; }
  static FidMsg ToMsg(const testcluster::Fid &f) { return FidOf(f); }

  std::unique_ptr<TestCluster> tc_;
  QuorClient *client_ = nullptr;
  std::vector<Inode *> open_;
  StringRef dummyKey_;
};

}  // namespace testing
}  // namespace fs
}  // namespace quor
