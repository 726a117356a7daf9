// Encoded put buffers over the wire: what PreparePutRequest makes passes
// the table server's own checks (row checksums, payload lengths, cell
// decoding, keys in the addressed tablet) and is stored as sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "tests/client/table/table_support.h"

namespace quor {
namespace fs {
namespace {

using testing::TableClusterTest;
using testing::Watchdog;

class PutWireTest : public TableClusterTest {};

TEST_F(PutWireTest, EncodedRowsPassTheServersChecksAndAreStoredAsSent) {
  Watchdog dog(120, "put over the wire");
  Start();
  FidMsg fid;
  std::vector<std::string> splits = {"m"};
  ASSERT_EQ(Create("t", &splits, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  TabletEntry e;
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef("a"), &e, false), 0);

  DbClntPutBuffer *b = DbClntPutBuffer::AllocatePutBuffer();
  b->pbRef_ = 1;
  // Keys out of order, a value that crosses a page, a whole-row delete of a
  // key never written, and one key ("n") beyond the tablet's end.
  struct In {
    const char *key;
    char type;
    size_t valueLen;
  } in[] = {{"c", kRowPut, 10}, {"a", kRowPut, 9000}, {"b", kRowDeleteRow, 0}, {"n", kRowPut, 3}};
  for (const In &r : in) {
    CxxPut *row = new CxxPut(r.key, r.type, 5);
    if (r.type == kRowPut) row->Add(1, "col", std::string(r.valueLen, r.key[0]), 7).Add(1, "col", "old", 3);
    b->AddRow(row, RowSizeEstimate(row));
  }
  PutRequest req;
  PutResponse resp;
  ASSERT_EQ(b->PreparePutRequest(&req, nullptr), 0);
  ASSERT_EQ(client_->DBPutRPC(t, &e.fid_, &req, &resp, b->nsiov_, b->sendIov_), 0);
  EXPECT_EQ(resp.status(), 0);
  // Sorted: a, b, c, n; only "n" lies outside the tablet.
  EXPECT_EQ(std::vector<int>(resp.row_status().begin(), resp.row_status().end()), (std::vector<int>{0, 0, 0, 34}));
  EXPECT_TRUE(tc_->tables().PutFaults().empty());
  auto rows = tc_->tables().Rows(ToFid(fid));
  ASSERT_EQ(rows.size(), 3u);
  for (const char *k : {"a", "c"}) {
    SCOPED_TRACE(k);
    const auto &cells = rows[k][1];
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0].column, "col");
    EXPECT_EQ(cells[0].version, 7);
    EXPECT_EQ(cells[0].value, std::string(k[0] == 'a' ? 9000 : 10, k[0]));
    EXPECT_EQ(cells[1].version, 3);
    EXPECT_EQ(cells[1].value, "old");
  }
  EXPECT_TRUE(rows["b"].empty());
  b->Reset();
  b->Free();
}

}  // namespace
}  // namespace fs
}  // namespace quor
