// The write entry point over records: skipped rows, a refused row in the
// middle, row mutations over the limit or refused, and the range test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "tests/client/table/table_support.h"

namespace quor {
namespace fs {
namespace {

using testing::TableClusterTest;
using testing::Watchdog;

// A row whose stated size and deletion the test controls.
struct SizedPut : CxxPut {
  SizedPut(std::string key, int *deleted, int rowSize = -1, char type = kRowPut)
      : CxxPut(std::move(key), type), deleted_(deleted), rowSize_(rowSize) {}
  ~SizedPut() override {
    if (deleted_) ++*deleted_;
  }
  int getRowSize() override { return rowSize_ >= 0 ? rowSize_ : CxxPut::getRowSize(); }
  int *deleted_;
  int rowSize_;
};

TEST(InRange, HalfOpenWithEmptyBounds) {
  struct Case {
    const char *start, *end, *key;
    bool want;
  } cases[] = {
      {"", "", "anything", true}, {"", "", "", true},   {"b", "", "a", false}, {"b", "", "b", true},
      {"", "m", "m", false},      {"", "m", "l", true}, {"", "mm", "m", true}, {"b", "d", "c", true},
      {"b", "d", "d", false},     {"b\xff", "", "b\x7f", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(InRange(StringRef(c.start), StringRef(c.end), StringRef(c.key)), c.want)
        << c.start << " " << c.end << " " << c.key;
}

class TableOpsTest : public TableClusterTest {};

TEST_F(TableOpsTest, RowsAreAdmittedUntilOneIsRefusedAndTheFilledBuffersAreFlushed) {
  Watchdog dog(120, "put or delete");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(apiCommonPutOrDelete({}, t, client_, true, true, false), 0);
  EXPECT_EQ(apiCommonPutOrDelete({}, t, client_, true, true, true), 0);

  int deleted = 0;
  SizedPut *empty = new SizedPut("e", &deleted);  // no cells, not a delete: skipped
  SizedPut *del = new SizedPut("d", &deleted, -1, kRowDeleteRow);  // no cells, sent
  SizedPut *r1 = new SizedPut("a", &deleted);
  r1->Add(1, "c", "1");
  SizedPut *big = new SizedPut("b", &deleted, INT32_MAX);  // refused with 7
  big->Add(1, "c", "2");
  SizedPut *after = new SizedPut("c", &deleted);
  after->Add(1, "c", "3");
  std::vector<ApiCommonPut *> rows = {empty, del, r1, big, after};
  EXPECT_EQ(apiCommonPutOrDelete(rows, t, client_, true, true, false), 7);
  EXPECT_EQ(empty->globalAcquires, 0);
  EXPECT_EQ(big->internalReleases, 1);
  EXPECT_EQ(after->globalAcquires, 0);  // not looked at
  auto stored = tc_->tables().Rows(ToFid(fid));
  EXPECT_EQ(stored.count("a"), 1u);  // flushed and waited for
  EXPECT_EQ(stored.count("d"), 1u);
  EXPECT_EQ(deleted, 2);  // the admitted rows, deleted with their buffer
  delete empty;
  delete big;
  delete after;
}

TEST_F(TableOpsTest, ARowMutationOverTheLimitOrRefusedDeletesTheRowsItTook) {
  Watchdog dog(120, "row mutations");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  int deleted = 0;
  // Over the limit: 2147483000 + 700 > 2147483646. Nothing is admitted.
  SizedPut *a = new SizedPut("k", &deleted, 2147483000, kRowDeleteRow);
  SizedPut *b = new SizedPut("k", &deleted, 700, kRowDeleteRow);
  EXPECT_EQ(apiCommonPutOrDelete({a, b}, t, client_, true, true, true), 7);
  EXPECT_EQ(deleted, 1);  // the row collected so far; the one over the limit stays the caller's
  delete b;
  deleted = 0;

  // Refused for a stored background error: the rows taken are deleted, not
  // left behind.
  TableOf(t)->set_periodic_flush_failed(EIO);
  SizedPut *m1 = new SizedPut("k", &deleted);
  m1->Add(1, "c", "1");
  SizedPut *m2 = new SizedPut("k", &deleted);
  m2->Add(1, "c", "2");
  EXPECT_EQ(apiCommonPutOrDelete({m1, m2}, t, client_, true, true, true), 5);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(TableOf(t)->unflushedPutBytes_, 0u);

  // And one that goes through.
  SizedPut *ok1 = new SizedPut("k", nullptr);
  ok1->Add(1, "c", "x");
  SizedPut *ok2 = new SizedPut("k", nullptr);
  ok2->Add(1, "d", "y");
  EXPECT_EQ(apiCommonPutOrDelete({ok1, ok2}, t, client_, true, true, true), 0);
  auto stored = tc_->tables().Rows(ToFid(fid));
  EXPECT_EQ(stored["k"][1].size(), 2u);
}

}  // namespace
}  // namespace fs
}  // namespace quor
