#include "fs/client/fileclient/cc/writequeue.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quor {
namespace fs {
namespace {

// Lets a test hold flushes back and count what went through.
class Gate {
 public:
  void Open(int n) {
    std::lock_guard<std::mutex> g(m_);
    permits_ += n;
    c_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> g(m_);
    ++waiting_;
    c_.notify_all();
    c_.wait(g, [this] { return permits_ > 0; });
    --permits_;
    --waiting_;
  }
  // Waits for a state the test drives to; the bound only keeps a broken
  // build from hanging, it is not what the test checks.
  template <typename Pred>
  bool Await(Pred pred) {
    std::unique_lock<std::mutex> g(m_);
    return c_.wait_for(g, std::chrono::seconds(60), [&] { return pred(); });
  }
  void Record(int id) {
    std::lock_guard<std::mutex> g(m_);
    flushed_.push_back(id);
    c_.notify_all();
  }
  void RecordFree() {
    std::lock_guard<std::mutex> g(m_);
    ++freed_;
    c_.notify_all();
  }
  int waiting_ = 0;
  int permits_ = 0;
  int freed_ = 0;
  std::vector<int> flushed_;
  std::mutex m_;
  std::condition_variable c_;
};

class TestBuffer final : public WriteBuffer {
 public:
  TestBuffer(Gate *gate, int id, bool hold) : gate_(gate), id_(id), hold_(hold) {}
  int FlushWrite(JNIEnv **env) override {
    sawEnvSlot_ = env != nullptr && *env == nullptr;
    if (hold_) gate_->Pass();
    gate_->Record(id_);
    return 0;
  }
  void Free() override { gate_->RecordFree(); }
  bool sawEnvSlot_ = false;

 private:
  Gate *gate_;
  int id_;
  bool hold_;
};

// Flusher threads live for the process, so their queues must too.
WriteQueue *NewQueue(int threads, int *started) {
  static std::vector<WriteQueue *> *queues = new std::vector<WriteQueue *>;
  queues->push_back(new WriteQueue);
  *started = queues->back()->Init(threads);
  return queues->back();
}

TEST(WriteQueue, WriterWaitsAboveHighWaterUntilAFlusherTakesOne) {
  Gate gate;
  int started = 0;
  WriteQueue *q = NewQueue(1, &started);
  ASSERT_EQ(started, 1);
  std::vector<std::unique_ptr<TestBuffer>> bufs;
  for (int i = 0; i < 1002; ++i) bufs.emplace_back(new TestBuffer(&gate, i, true));

  // The one flusher takes buffer 0 and is held inside its flush.
  EXPECT_FALSE(q->Enq(bufs[0].get()));
  ASSERT_TRUE(gate.Await([&] { return gate.waiting_ == 1; }));
  // 1000 more are queued without complaint; the 1001st in the queue tips it.
  for (int i = 1; i <= 1000; ++i) ASSERT_FALSE(q->Enq(bufs[i].get())) << i;
  EXPECT_TRUE(q->Enq(bufs[1001].get()));
  EXPECT_EQ(q->NumQueued(), 1001);

  std::atomic<bool> returned{false};
  std::thread writer([&] {
    q->Wait();
    returned = true;
  });
  while (q->QFullWaiters() != 1) sched_yield();
  EXPECT_FALSE(returned.load());

  // Buffer 0 finishes; the flusher takes buffer 1, leaving 1000: the writer
  // is released.
  gate.Open(1);
  writer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(q->NumQueued(), 1000);

  gate.Open(1001);
  ASSERT_TRUE(gate.Await([&] { return gate.freed_ == 1002; }));
  // One flusher sends in arrival order, each buffer flushed before freed.
  std::vector<int> want(1002);
  for (int i = 0; i < 1002; ++i) want[i] = i;
  EXPECT_EQ(gate.flushed_, want);
  EXPECT_TRUE(bufs[0]->sawEnvSlot_);
  EXPECT_EQ(q->NumQueued(), 0);
}

TEST(WriteQueue, ZeroThreadsStillSends) {
  Gate gate;
  int started = 0;
  WriteQueue *q = NewQueue(0, &started);
  EXPECT_EQ(started, 1);
  TestBuffer a(&gate, 7, false), b(&gate, 8, false);
  q->Enq(&a);
  q->Enq(&b);
  ASSERT_TRUE(gate.Await([&] { return gate.freed_ == 2; }));
  EXPECT_EQ(gate.flushed_, (std::vector<int>{7, 8}));
}

TEST(WriteQueue, SeveralFlushersShareTheQueue) {
  Gate gate;
  int started = 0;
  WriteQueue *q = NewQueue(3, &started);
  ASSERT_EQ(started, 3);
  std::vector<std::unique_ptr<TestBuffer>> bufs;
  for (int i = 0; i < 3; ++i) bufs.emplace_back(new TestBuffer(&gate, i, true));
  for (auto &b : bufs) q->Enq(b.get());
  // All three are in flight at once, one per flusher.
  ASSERT_TRUE(gate.Await([&] { return gate.waiting_ == 3; }));
  gate.Open(3);
  ASSERT_TRUE(gate.Await([&] { return gate.freed_ == 3; }));
}

TEST(FlushWaitLocks, PickedByFidSum) {
  auto fid = [](uint32_t cid, uint32_t cinum, uint32_t uniq) {
    FidMsg f;
    f.set_cid(cid);
    f.set_cinum(cinum);
    f.set_uniq(uniq);
    return f;
  };
  const struct {
    uint32_t cid, cinum, uniq;
    int fwl, tbl;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {1, 2, 3, 21, 0},            // 16 + 3 + 2 = 21; 21 = 3 * 7
      {2049, 16, 65536, 75, 0},    // 32784 + 65536 + 16 = 98336 = 97 * 1013 + 75 = 7 * 14048
      {0x10000000u, 5, 1, 6, 6},   // cid * 16 wraps to 0: 0 + 1 + 5 = 6
      {0xffffffffu, 0, 0, 19, 2},  // cid * 16 wraps to 4294967280 = 97 * 44278013 + 19
  };
  for (const auto &c : cases) {
    FidMsg f = fid(c.cid, c.cinum, c.uniq);
    EXPECT_EQ(GetFWLock(f), &fwlTab[c.fwl]) << c.cid;
    EXPECT_EQ(GetTBLock(f), &tableLocks[c.tbl]) << c.cid;
  }
  // 16 * 1 + 1 + 0 = 17 and 0 + 114 + 0 = 114 = 17 + 97 share a lock.
  EXPECT_EQ(GetFWLock(fid(1, 0, 1)), GetFWLock(fid(0, 114, 0)));
  EXPECT_NE(GetFWLock(fid(1, 0, 1)), GetFWLock(fid(0, 115, 0)));
}

TEST(WriteQueue, PerFileBufferLimitFromPoolSize) {
  const struct {
    int pages, limit;
  } cases[] = {{2560, 142}, {18000, 500}, {0, 500}, {17, 500}, {8999, 499}, {9000, 500},
               {9018, 500}};
  for (const auto &c : cases) EXPECT_EQ(WBufLimitForPool(c.pages), c.limit) << c.pages;
}

}  // namespace
}  // namespace fs
}  // namespace quor
