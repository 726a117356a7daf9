// The table client end to end against the test cluster: a million rows put
// from four threads over eight tablets, the table closed, then every row
// read back by one scan and by batched gets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/table/cxxrecords.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/server/db/arena.h"
#include "tests/client/table/table_support.h"
#include "tests/support/sanitizers.h"

namespace quor {
namespace fs {
namespace {

using testing::TableClusterTest;
using testing::Watchdog;

constexpr int kThreads = 4;
// A million rows; a quarter of them under the sanitizers, whose findings do
// not grow with the count but whose time and memory do.
constexpr int kPerThread = testsupport::kSanitized ? 62500 : 250000;
constexpr int kPerCall = 100;

// Row i of thread th: its key spreads the rows over the eight tablets.
std::string Key(int th, int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "k%d-%d-%06d", i % 8, th, i);
  return buf;
}
std::string Value(const std::string &key) { return "value of " + key; }

class TableEndToEndTest : public TableClusterTest {};

TEST_F(TableEndToEndTest, AMillionRowsPutFromFourThreadsReadBackByScanAndGets) {
  Watchdog dog(600, "a million rows");
  Start();
  FidMsg fid;
  Inode *t = CreateAndOpen("t", {"k1", "k2", "k3", "k4", "k5", "k6", "k7"}, &fid);
  ASSERT_NE(t, nullptr);

  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++)
    threads.emplace_back([&, th] {
      std::vector<ApiCommonPut *> rows;
      for (int i = 0; i < kPerThread; i++) {
        std::string key = Key(th, i);
        CxxPut *row = new CxxPut(key);
        row->Add(1, "c", Value(key), 1);
        rows.push_back(row);
        if (rows.size() == size_t(kPerCall) || i + 1 == kPerThread) {
          if (apiCommonPutOrDelete(rows, t, client_, false, false, false) != 0) errors++;
          rows.clear();
        }
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(Close(t), 0);
  EXPECT_TRUE(tc_->tables().PutFaults().empty());
  ASSERT_EQ(tc_->tables().StoredRows(), uint64_t(kThreads) * kPerThread);
  tc_->tables().ClearRequests();  // the recorded puts hold every row again

  t = Open("t");
  ASSERT_NE(t, nullptr);

  // One scan over the whole table, in steps of 4096 rows.
  CxxScan scan("", "");
  Scanner *scanner = apiCommonGetScanner(&scan, t, client_);
  ASSERT_NE(scanner, nullptr);
  std::vector<CxxResult> results(4096);
  std::vector<ApiCommonResult *> slots;
  for (auto &r : results) slots.push_back(&r);
  uint64_t seen = 0, wrong = 0, unordered = 0;
  std::string last;
  for (;;) {
    int got = 0;
    ASSERT_EQ(apiCommonScanNext(slots, t, scanner, &got), 0);
    if (got == 0) break;
    for (int i = 0; i < got; i++) {
      const CxxResult &r = results[size_t(i)];
      if (!last.empty() && r.key <= last) unordered++;
      last = r.key;
      if (r.cells.size() != 1 || r.cells[0].qualifier != "c" || r.cells[0].value != Value(r.key)) wrong++;
      seen++;
    }
  }
  scanner->Close();
  delete scanner;
  EXPECT_EQ(seen, uint64_t(kThreads) * kPerThread);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(unordered, 0u);

  // Batched gets of every row, 1000 keys per call, from the four threads
  // again.
  std::atomic<uint64_t> found{0}, getWrong{0}, getErrors{0};
  threads.clear();
  for (int th = 0; th < kThreads; th++)
    threads.emplace_back([&, th] {
      // The keys of one call lie in one tablet, in key order, so they go
      // out in requests of 100 rows.
      for (int g = 0; g < 8; g++)
        for (int base = g; base < kPerThread; base += 8 * 1000) {
          std::vector<std::unique_ptr<CxxGet>> gets;
          std::vector<ApiCommonGet *> list;
          std::vector<std::string> keys;
          for (int i = base; i < base + 8 * 1000 && i < kPerThread; i += 8) {
            keys.push_back(Key(th, i));
            gets.emplace_back(new CxxGet(keys.back()));
            list.push_back(gets.back().get());
          }
          if (apiCommonGet(list, false, t, client_) != 0) {
            getErrors++;
            continue;
          }
          for (size_t k = 0; k < gets.size(); k++) {
            const CxxGet &got = *gets[k];
            if (got.found && got.cells.size() == 1 && got.cells[0].value == Value(keys[k]))
              found++;
            else
              getWrong++;
          }
          delete reinterpret_cast<Arena *>(gets[0]->allocator);
        }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(getErrors.load(), 0u);
  EXPECT_EQ(getWrong.load(), 0u);
  EXPECT_EQ(found.load(), uint64_t(kThreads) * kPerThread);
}

// Cells put without a version are stamped by the server and so read back
// through gets and scans like any other.
TEST_F(TableEndToEndTest, CellsPutWithoutAVersionReadBack) {
  Watchdog dog(60, "default version");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  CxxPut *row = new CxxPut("r");
  row->Add(1, "c", "unversioned");
  ASSERT_EQ(apiCommonPutOrDelete({row}, t, client_, true, true, false), 0);

  CxxGet get("r");
  ASSERT_EQ(apiCommonGet({&get}, false, t, client_), 0);
  EXPECT_TRUE(get.found);
  ASSERT_EQ(get.cells.size(), 1u);
  EXPECT_EQ(get.cells[0].value, "unversioned");
  EXPECT_LT(get.cells[0].version, kRowColDefaultVersion);
  delete reinterpret_cast<Arena *>(get.allocator);

  CxxScan scan("", "");
  Scanner *scanner = apiCommonGetScanner(&scan, t, client_);
  ASSERT_NE(scanner, nullptr);
  CxxResult result;
  int got = 0;
  EXPECT_EQ(apiCommonScanNext({&result}, t, scanner, &got), 0);
  scanner->Close();
  delete scanner;
  ASSERT_EQ(got, 1);
  ASSERT_EQ(result.cells.size(), 1u);
  EXPECT_EQ(result.cells[0].value, "unversioned");
}

}  // namespace
}  // namespace fs
}  // namespace quor
