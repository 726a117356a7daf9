// The Compression worker: jobs done inline, checksum checks before
// decompression, and jobs on the background threads with their callbacks
// coming back to the submitter's queue.
#include "fs/common/compression.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/common/security.h"
#include "fs/common/xorcrc.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {
namespace {

// Records one callback and lets a test wait for it (bounded).
struct Done {
  // Guards the fields below, which the callback may write from another thread. The starting error
  // and queue id are values that no job here is expected to give.
  std::mutex m;
  std::condition_variable cv;
  bool called = false;
  int err = -1000;
  unsigned qid = 999;
  std::thread::id thread;

  static void Cb(void *arg, int err) {
    Done *d = static_cast<Done *>(arg);
    // The lock is held through the notify as well. A waiter can return only after taking the
    // mutex, so it can't destroy this object while the callback is still using the condition
    // variable.
    std::lock_guard<std::mutex> g(d->m);
    d->called = true;
    d->err = err;
    d->qid = GlobalDispatch::GetMyCpuQid();
    d->thread = std::this_thread::get_id();
    d->cv.notify_all();
  }
  // Returns false if 30 seconds pass without a callback, so a lost one fails the test instead of
  // hanging it.
  bool Wait() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [this] { return called; });
  }
};

TEST(CompressionInline, BlocksRoundTripOnTheCallersThreadWithTheirChecksums) {
  Compression c;
  // Zero threads: every job runs inside the call that submits it, so the results can be checked
  // without waiting.
  ASSERT_EQ(c.Initialize(0), 0);
  std::vector<uint8_t> block(8192, 0);
  for (uint32_t type : {1u, 2u, 3u}) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> out(8192);
    iovec ov = {out.data(), out.size()};
    CompressionWA wa;
    Done d;
    c.Compress(&wa, type, block.data(), int(block.size()), &ov, 1, Done::Cb, &d);
    ASSERT_TRUE(d.called) << "done before the call returned";
    EXPECT_EQ(d.thread, std::this_thread::get_id());
    ASSERT_EQ(d.err, 0);
    ASSERT_GT(wa.retlen, 0);
    // 7168 is seven eighths of the 8192-byte block, the largest compressed form that is kept.
    ASSERT_LE(wa.retlen, 7168);
    // The checksum covers the compressed bytes, not the original block, which lets it be checked
    // before decompression.
    EXPECT_EQ(wa.crcOut, XorCrc32::ComputeUnalign(out.data(), 0, wa.retlen));

    // Split over two vectors at an odd length: the second continues the grid.
    int first = wa.retlen / 2 + 1;
    iovec in[2] = {{out.data(), size_t(first)}, {out.data() + first, size_t(wa.retlen - first)}};
    // The fill value differs from the block's zeros, so output that was never written can't pass
    // for a correct result.
    std::vector<uint8_t> back(8192, 0xee);
    CompressionWA dwa;
    Done dd;
    c.DecompressAndVerifyCRC(&dwa, type, in, 2, wa.crcOut, back.data(), 8192, Done::Cb, &dd);
    ASSERT_TRUE(dd.called);
    EXPECT_EQ(dd.err, 0);
    EXPECT_EQ(back, block);

    std::fill(back.begin(), back.end(), 0xee);
    CompressionWA bad;
    Done bd;
    // One flipped bit in the expected checksum is enough for the refusal, and the output must
    // still hold the fill value afterwards.
    c.DecompressAndVerifyCRC(&bad, type, in, 2, wa.crcOut ^ 1, back.data(), 8192, Done::Cb, &bd);
    ASSERT_TRUE(bd.called);
    EXPECT_EQ(bd.err, EBADE) << "a checksum mismatch fails before decompressing";
    EXPECT_EQ(back, std::vector<uint8_t>(8192, 0xee));
  }
}

// A refused job still calls back, and the code it passes is also left in the work area.
TEST(CompressionInline, CodesOfRefusedJobs) {
  Compression c;
  std::vector<uint8_t> random(8192);
  uint32_t x = 12345;
  for (auto &b : random) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
  std::vector<uint8_t> out(8192);
  iovec ov = {out.data(), out.size()};
  struct Case {
    const char *what;
    bool compress;
    uint32_t type;
    int err;
  } cases[] = {
      {"random bytes are not worth compressing", true, 2, -7},
      {"unknown type, compressing", true, 4, -EINVAL},
      {"unknown type, decompressing", false, 31, -EINVAL},
      {"a malformed LZF stream's negative code turns positive", false, 1, 7},
  };
  for (const Case &k : cases) {
    CompressionWA wa;
    Done d;
    if (k.compress) {
      c.Compress(&wa, k.type, random.data(), 8192, &ov, 1, Done::Cb, &d);
    } else {
      uint8_t stream[4] = {0xe0, 0xff, 0x00, 0x00};  // a back reference first
      iovec in = {stream, sizeof(stream)};
      c.Decompress(&wa, k.type, &in, 1, out.data(), 8192, Done::Cb, &d);
    }
    ASSERT_TRUE(d.called) << k.what;
    EXPECT_EQ(d.err, k.err) << k.what;
    EXPECT_EQ(wa.err, k.err) << k.what;
  }
}

// Work above 16 KiB goes to the background threads in turn; a submitter
// that serves no queue hears back on the worker's thread.
TEST(CompressionThreads, LargeJobsRunOnTheCompressionQueuesInTurn) {
  Compression c;
  // Returns the number of threads granted: 7 is cut to 3. The second call then brings it down to
  // 2, which the alternation of two queues below relies on.
  ASSERT_EQ(c.Initialize(7), 3) << "at most three threads";
  ASSERT_EQ(c.Initialize(2), 2);
  struct Job {
    std::atomic<unsigned> ranOn{0};
    static int Run(void *arg) {
      static_cast<Job *>(arg)->ranOn = GlobalDispatch::GetMyCpuQid();
      return 17;
    }
  };
  std::vector<unsigned> queues;
  for (int i = 0; i < 4; i++) {
    Job job;
    CompressionWA wa;
    Done d;
    // The size argument, not the job itself, decides where the work runs: 65536 is above the
    // limit. The job, work area and record live on this stack frame, so the wait has to finish
    // before the next round.
    c.RunWorker(&wa, Job::Run, &job, 65536, Done::Cb, &d);
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(d.err, 17);
    EXPECT_NE(d.thread, std::this_thread::get_id());
    EXPECT_EQ(d.qid, job.ranOn.load()) << "called on the worker: the test thread serves no queue";
    queues.push_back(job.ranOn.load());
  }
  // Two threads serve queues 16 and 15, and successive jobs alternate between them, beginning with
  // 16.
  EXPECT_EQ(queues, (std::vector<unsigned>{16, 15, 16, 15}));

  // A small job stays on the caller's thread even with threads running.
  Job small;
  CompressionWA wa;
  Done d;
  // Exactly 16384 bytes still counts as small. The callback has to have come by the time the call
  // returns, so there is no wait here.
  c.RunWorker(&wa, Job::Run, &small, 16384, Done::Cb, &d);
  ASSERT_TRUE(d.called);
  EXPECT_EQ(small.ranOn.load(), 0u);
}

// A submitter that serves a queue gets its callback posted back to it.
TEST(CompressionThreads, TheCallbackComesBackToTheSubmittersQueue) {
  Compression c;
  ASSERT_EQ(c.Initialize(1), 1);
  Key key;
  key.set_key(std::string(32, 'k'));
  std::vector<uint8_t> plain(100000);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i * 7);
  // The sealed form is 32 bytes longer than the plain one, 100032 for 100000, and the output
  // buffer needs room for it.
  std::vector<uint8_t> cipher(plain.size() + 32), back(plain.size());
  Done enc, dec;
  std::thread submitter([&] {
    // Has to be set before the job is submitted, since it names the queue to which the callback is
    // posted.
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_DBMain);
    CompressionCipherJob job;
    job.encrypt = true;
    job.key = &key;
    job.inBuf = plain.data();
    job.inLen = int(plain.size());
    job.outBuf = cipher.data();
    job.outLen = int(cipher.size());
    CompressionWA wa;
    c.EncryptDecryptCommon(&wa, &job, Done::Cb, &enc);
    // Serve our own queue until the callback arrives (bounded).
    for (int i = 0; i < 30000; i++) {
      // This thread has to run the callback itself, so blocking in Wait() would never see it.
      // Dispatch(false) returns false when there was nothing to do, and the sleep then keeps the
      // loop from spinning; 30000 rounds of 1 ms give about 30 seconds.
      if (!g_Dispatch.Dispatch(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> g(enc.m);
      if (enc.called) break;
    }
    EXPECT_EQ(job.resultLen, int(cipher.size()));

    // Sealing used flat buffers; opening takes the same bytes as two vectors of 40000 and 60032,
    // so the cipher has to carry its state across the split.
    iovec in[2] = {{cipher.data(), 40000}, {cipher.data() + 40000, cipher.size() - 40000}};
    iovec out = {back.data(), back.size()};
    CompressionCipherJob djob;
    djob.encrypt = false;
    djob.key = &key;
    djob.inIov = in;
    djob.nInIov = 2;
    djob.outIov = &out;
    djob.nOutIov = 1;
    CompressionWA dwa;
    c.EncryptDecryptCommon(&dwa, &djob, Done::Cb, &dec);
    for (int i = 0; i < 30000; i++) {
      if (!g_Dispatch.Dispatch(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> g(dec.m);
      if (dec.called) break;
    }
    EXPECT_EQ(djob.resultLen, int(plain.size()));
    GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0));
  });
  // After the join nothing else touches the records, so they are read without their mutex.
  submitter.join();
  ASSERT_TRUE(enc.called);
  EXPECT_EQ(enc.err, 0);
  EXPECT_EQ(enc.qid, unsigned(GlobalDispatch::CpuQ_DBMain));
  ASSERT_TRUE(dec.called);
  EXPECT_EQ(dec.err, 0);
  EXPECT_EQ(dec.qid, unsigned(GlobalDispatch::CpuQ_DBMain));
  EXPECT_EQ(back, plain);
}

}  // namespace
}  // namespace fs
}  // namespace quor
