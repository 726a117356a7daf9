// Gets from a table with wire security on a secure test cluster: the
// server seals each reply's row data under a fresh key that the reply
// carries, the client opens it into the call's arena, and the cells come
// back as they were put (the puts themselves go out sealed). Its own
// program: a process runs secure clusters or plain ones, not both, and the
// secure cluster starts before anything else starts the RPC layer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The cluster helpers first: message headers before the RPC layer's.
#include "tests/client/cluster/cluster_support.h"
#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/server/db/arena.h"
#include "tests/client/datasecure/securedata.h"

namespace quor {
namespace fs {
namespace {

using testcluster::ClusterOptions;
using testcluster::TestCluster;

// Loopback, and the machine's network address (the transport's remote
// paths) when it has one.
class SecureGetTest : public ::testing::TestWithParam<bool> {};

TEST_P(SecureGetTest, RowDataTravelsSealedAndReadsBackAsPut) {
  // A secure cluster has to start the RPC layer of its process; ctest runs
  // each test in a process of its own.
  if (ListenPort.load() != 0) GTEST_SKIP() << "the RPC layer already runs in this process; run this test alone";
  std::string bind = "127.0.0.1";
  if (GetParam()) {
    bind = testing::NonLoopbackAddress();
    if (bind.empty()) GTEST_SKIP() << "no non-loopback address";
  }
  testing::Watchdog dog(120, "secure gets");
  ClusterOptions o;
  o.secure = true;
  o.fileservers = 1;
  o.bindAddress = bind;
  TestCluster tc(o);
  ASSERT_EQ(tc.Start(), 0);
  testing::UseSecureCluster(tc);
  ASSERT_EQ(tc.tables().MakeDirectory("/tables"), 0);
  DisableHardMount(true);
  QuorClient *client = testing::Connect(tc);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->securityEnabled());

  TableAttr attr;
  TableAces aces;
  FidMsg fid;
  ASSERT_EQ(apiCommonCreateTable(client, "/tables/t", &fid, nullptr, 0644, &attr, &aces, nullptr, 0), 0);
  testcluster::Node node;
  ASSERT_TRUE(tc.model().names().Get(fid.cid(), fid.cinum(), fid.uniq(), &node));
  testcluster::AttrChange wire;
  wire.setWireSecurity = true;
  wire.wireSecurityEnabled = true;
  ASSERT_EQ(tc.model().names().SetAttr(node, wire, &node), 0);
  int err = 0;
  Inode *t = client->OpenTable("/tables/t", nullptr, &err);
  ASSERT_NE(t, nullptr) << err;

  std::vector<std::string> keys;
  std::vector<ApiCommonPut *> rows;
  for (int i = 0; i < 150; i++) {
    keys.push_back("row" + std::to_string(1000 + i));
    CxxPut *row = new CxxPut(keys.back());
    row->Add(1, "c", "secret-" + keys.back(), 4).Add(2, "d", std::string(100, char('a' + i % 26)), 9);
    rows.push_back(row);
  }
  ASSERT_EQ(apiCommonPutOrDelete(rows, t, client, true, true, false), 0);
  EXPECT_TRUE(tc.tables().PutFaults().empty());

  // One request by hand: the reply carries the key, the iovec the plain
  // row data, and its families decode to what was put.
  TabletEntry tablet;
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client, StringRef(keys[0].data(), keys[0].size()), &tablet, false), 0);
  GetRequest req;
  req.add_keys()->set_key(keys[0]);
  req.add_keys()->set_key("missing");
  GetResponse resp;
  iovec iov = {nullptr, 0};
  Arena arena;
  ASSERT_EQ(client->DBGetRPC(t, &tablet.fid_, &req, &resp, &iov, &arena), 0);
  ASSERT_TRUE(resp.has_getkey());
  ASSERT_EQ(resp.rows_size(), 2);
  EXPECT_EQ(resp.rows(1).row_status(), 2);
  ASSERT_EQ(resp.rows(0).row_status(), 0);
  size_t plain = 0;
  for (const FamilyValueIndex &v : resp.rows(0).values()) plain += v.length();
  EXPECT_EQ(iov.iov_len, plain);
  EXPECT_EQ(resp.encryptedlength(), plain + 32);
  std::vector<CxxCell> cells;
  size_t off = resp.rows(0).offset();
  for (const FamilyValueIndex &v : resp.rows(0).values()) {
    ASSERT_EQ(DecodeCxxCells(v.id(), static_cast<const char *>(iov.iov_base) + off, v.length(), &cells), 0);
    off += v.length();
  }
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].value, "secret-" + keys[0]);

  // The whole call: two requests (100 and 50), every row as put.
  std::vector<std::unique_ptr<CxxGet>> gets;
  std::vector<ApiCommonGet *> list;
  for (const std::string &k : keys) {
    gets.emplace_back(new CxxGet(k));
    list.push_back(gets.back().get());
  }
  tc.tables().ClearRequests();
  ASSERT_EQ(apiCommonGet(list, false, t, client), 0);
  int getRequests = 0;
  for (const auto &r : tc.tables().Requests()) getRequests += r.program == DBServerProgramId && r.proc == GetProc;
  EXPECT_EQ(getRequests, 2);
  for (size_t i = 0; i < keys.size(); i++) {
    SCOPED_TRACE(keys[i]);
    ASSERT_TRUE(gets[i]->found);
    ASSERT_EQ(gets[i]->cells.size(), 2u);
    EXPECT_EQ(gets[i]->cells[0], (CxxCell{1, "c", 4, "secret-" + keys[i]}));
    EXPECT_EQ(gets[i]->cells[1], (CxxCell{2, "d", 9, std::string(100, char('a' + i % 26))}));
  }
  delete reinterpret_cast<Arena *>(gets[0]->allocator);
  client->CloseTable(t);
  QuorClient::PutClient(client);
}

INSTANTIATE_TEST_SUITE_P(Address, SecureGetTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Network" : "Loopback"; });

}  // namespace
}  // namespace fs
}  // namespace quor
