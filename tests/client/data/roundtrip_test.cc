// File data through the client both ways against the in-process test
// cluster: a large file written with WriteBuffered and read back with
// ReadRPC with each codec and none, over the connection and through shared
// memory, with data that mixes blocks that compress and blocks that do not;
// writers on separate files at once; and a reader that flushes and reads
// while a writer's buffers are in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/client/fileclient/cc/writebuf.h"
#include "testcluster/faults.h"
#include "tests/client/cluster/cluster_support.h"

namespace quor {
namespace fs {
namespace {

using testing::TestCluster;
using testing::Watchdog;

constexpr uint64_t kPage = 8192;
constexpr uint64_t kBigChunk = 64ull << 20;
constexpr uint64_t kBigFile = 256ull << 20;

// Whether page `p` holds bytes no codec shrinks: one page in every fourth
// 64 KiB cluster, at a place that moves from cluster to cluster (never the
// first), so clusters whose first blocks compress and a later one does not
// go out raw behind compressed ones.
bool NoisyPage(uint64_t p) {
  const uint64_t cluster = p / 8;
  return cluster % 4 == 1 && p % 8 == 1 + (cluster / 4) % 7;
}

// Page `p` of a file with seed `seed`: its index in the first eight bytes
// (a misplaced page shows), then runs of a few values that every codec
// shrinks, or noise for a noisy page.
void FillPage(uint8_t *out, uint64_t p, uint32_t seed) {
  if (NoisyPage(p)) {
    uint64_t x = p * 0x9e3779b97f4a7c15ull + seed + 1;
    for (uint64_t i = 0; i < kPage; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[i] = uint8_t(x >> 24);
    }
  } else {
    for (uint64_t i = 0; i < kPage; ++i) out[i] = uint8_t('a' + ((i / 64 + p + seed) % 5));
  }
  std::memcpy(out, &p, sizeof p);
  out[8] = uint8_t(seed);
}

// The expected bytes of [off, off + len) of such a file.
void Expected(uint64_t off, uint64_t len, uint32_t seed, uint8_t *out) {
  uint8_t page[kPage];
  while (len > 0) {
    uint64_t p = off / kPage, in = off % kPage;
    uint64_t n = std::min(len, kPage - in);
    FillPage(page, p, seed);
    std::memcpy(out, page + in, size_t(n));
    out += n;
    off += n;
    len -= n;
  }
}

class RoundTripTest : public testing::ClusterClientTest {
 protected:
  void SetUp() override {
    if (shmem.TotalPages() == 0) {
      ASSERT_EQ(shmem.Init(2560, 0), 0);
    }
    StartClusterAndClient(1);
    if (HasFatalFailure()) return;
    client_->GetRootFid(&root_);
    savedLocalIO_ = configuredLocalIO.load();
  }
  void TearDown() override {
    configuredLocalIO.store(savedLocalIO_);
    for (Inode *i : open_) client_->inodeTab().Release(i);
    StopClusterAndClient();
  }

  // A new file with chunk size `chunk`; `codec` 0: no compression.
  Inode *NewFile(const std::string &name, uint64_t chunk, uint8_t codec) {
    Inode *i = testing::CreateCodecFile(client_, root_, name, 0644, chunk, codec);
    if (!i) return nullptr;
    {
      std::lock_guard<std::mutex> l(openMtx_);
      open_.push_back(i);
    }
    return i;
  }

  // Writes [off, off + len) of the seeded file as the Java side does: 64 KiB
  // a call, one vector per 8 KiB page, from a scratch buffer reused for
  // every call (the client must have taken the bytes when the call returns).
  int WriteRange(Inode *i, uint64_t off, uint64_t len, uint32_t seed) {
    std::vector<uint8_t> scratch(65536);
    uint64_t end = off + len;
    while (off < end) {
      uint64_t n = std::min<uint64_t>(65536 - off % 65536, end - off);
      Expected(off, n, seed, scratch.data());
      std::vector<iovec> v;
      for (uint64_t k = 0; k < n;) {
        uint64_t l = std::min<uint64_t>(kPage - (off + k) % kPage, n - k);
        v.push_back(iovec{scratch.data() + k, size_t(l)});
        k += l;
      }
      int r = client_->WriteBuffered(i, off, int(n), int(v.size()), v.data(), false, false, 0, false);
      if (r != int(n)) return r < 0 ? r : -1;
      off += n;
    }
    return 0;
  }

  // Reads [off, off + len) in reads of at most `step` bytes and compares
  // with the seeded file. The number of bytes that matched before the first
  // difference or short read; *local gets the bytes that came through
  // shared memory.
  uint64_t ReadAndCompare(Inode *i, uint64_t off, uint64_t len, uint32_t seed, uint64_t step, uint64_t *local) {
    std::vector<uint8_t> got(step), want(step);
    uint64_t done = 0;
    while (done < len) {
      uint64_t n = std::min(step, len - done);
      std::vector<iovec> v;
      for (uint64_t k = 0; k < n;) {
        uint64_t l = std::min<uint64_t>(kPage - (off + done + k) % kPage, n - k);
        v.push_back(iovec{got.data() + k, size_t(l)});
        k += l;
      }
      bool eof = false;
      uint64_t l = 0;
      int r = client_->ReadRPC(i, off + done, uint32_t(n), off + done + n, int(v.size()), v.data(), &eof, nullptr,
                               &l, nullptr, nullptr, 0, nullptr);
      if (local) *local += l;
      if (r != int(n)) {
        ADD_FAILURE() << "read at " << off + done << " of " << n << " gave " << r;
        return done;
      }
      Expected(off + done, n, seed, want.data());
      if (std::memcmp(got.data(), want.data(), size_t(n)) != 0) {
        size_t at = size_t(std::mismatch(got.begin(), got.begin() + long(n), want.begin()).first - got.begin());
        ADD_FAILURE() << "first wrong byte at file offset " << off + done + at;
        return done + at;
      }
      done += n;
    }
    return done;
  }

  Watchdog dog_{280, "round trip through the client"};
  testing::RecordingSleeper sleeper_;
  FidMsg root_;
  std::mutex openMtx_;
  std::vector<Inode *> open_;
  bool savedLocalIO_ = true;
};

struct BigCase {
  const char *name;
  uint8_t codec;
  bool local;
};

void PrintTo(const BigCase &c, std::ostream *os) { *os << c.name; }

class BigFileTest : public RoundTripTest, public ::testing::WithParamInterface<BigCase> {};

// Four 64 MiB chunks, written and read back whole through the client on one
// path; the cluster's byte counters tell which path carried the data and
// that compressed blocks really travelled.
TEST_P(BigFileTest, ReadsBackIdentical) {
  const BigCase &c = GetParam();
  configuredLocalIO.store(c.local);
  Inode *i = NewFile(c.name, kBigChunk, c.codec);
  ASSERT_NE(i, nullptr);
  tc_->ResetDataBytes();
  ASSERT_EQ(WriteRange(i, 0, kBigFile, c.codec), 0);
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  EXPECT_EQ(i->fattr_.fileSize, kBigFile);
  testcluster::DataBytes w = tc_->DataBytesMoved();
  if (c.local) {
    EXPECT_EQ(w.writtenRemote, 0u);
    EXPECT_GT(w.writtenShm, 0u);
  } else {
    EXPECT_EQ(w.writtenShm, 0u);
  }
  const uint64_t written = w.writtenRemote + w.writtenShm;
  if (c.codec == 0) EXPECT_EQ(written, kBigFile);
  else EXPECT_LT(written, kBigFile / 2);

  tc_->ResetDataBytes();
  uint64_t local = 0;
  EXPECT_EQ(ReadAndCompare(i, 0, kBigFile, c.codec, 1 << 20, &local), kBigFile);
  testcluster::DataBytes r = tc_->DataBytesMoved();
  if (c.local) {
    EXPECT_EQ(r.readRemote, 0u);
    EXPECT_GT(r.readShm, 0u);
    EXPECT_GT(local, 0u);
  } else {
    EXPECT_EQ(r.readShm, 0u);
    EXPECT_EQ(local, 0u);
  }
  const uint64_t read = r.readRemote + r.readShm;
  if (c.codec == 0) EXPECT_GE(read, kBigFile);
  else EXPECT_LT(read, kBigFile / 2);
  // Across the chunk edges, unaligned.
  for (uint64_t edge = kBigChunk; edge < kBigFile; edge += kBigChunk)
    EXPECT_EQ(ReadAndCompare(i, edge - 5000, 12345, c.codec, 12345, nullptr), 12345u) << edge;
}

INSTANTIATE_TEST_SUITE_P(EachCodecAndPath, BigFileTest,
                         ::testing::Values(BigCase{"none_remote", 0, false}, BigCase{"none_shm", 0, true},
                                           BigCase{"lzf_remote", 1, false}, BigCase{"lzf_shm", 1, true},
                                           BigCase{"lz4_remote", 2, false}, BigCase{"lz4_shm", 2, true},
                                           BigCase{"zlib_remote", 3, false}, BigCase{"zlib_shm", 3, true}),
                         [](const ::testing::TestParamInfo<BigCase> &p) { return std::string(p.param.name); });

// Writers on separate files at once, each with its own codec; every file
// reads back whole and none took another's bytes.
TEST_F(RoundTripTest, ConcurrentWritersOnSeparateFiles) {
  constexpr int kWriters = 4;
  constexpr uint64_t kSize = 3 * (1 << 20) + 4321;
  for (bool local : {false, true}) {
    configuredLocalIO.store(local);
    std::vector<Inode *> files;
    for (int w = 0; w < kWriters; ++w) {
      files.push_back(NewFile("w" + std::to_string(w) + (local ? "l" : "r"), 1 << 20, uint8_t(w % 4)));
      ASSERT_NE(files.back(), nullptr);
    }
    std::vector<int> rc(kWriters, -1);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&, w] {
        int r = WriteRange(files[size_t(w)], 0, kSize, uint32_t(10 + w));
        if (r == 0) r = files[size_t(w)]->FlushBuffers(client_, 0, true);
        rc[size_t(w)] = r;
      });
    for (std::thread &t : threads) t.join();
    for (int w = 0; w < kWriters; ++w) {
      ASSERT_EQ(rc[size_t(w)], 0) << w << " local " << local;
      EXPECT_EQ(ReadAndCompare(files[size_t(w)], 0, kSize, uint32_t(10 + w), 1 << 20, nullptr), kSize)
          << w << " local " << local;
    }
  }
}

// A reader that flushes up to what it reads (as the bindings' read does)
// while a writer keeps adding: the size it sees never shrinks, and every
// byte below it reads back as written.
TEST_F(RoundTripTest, AReaderWhileBuffersAreInFlightSeesTheWrittenData) {
  constexpr uint64_t kSize = 6 * (1 << 20) + 777;
  Inode *i = NewFile("growing", 1 << 20, 2);
  ASSERT_NE(i, nullptr);
  std::atomic<bool> done{false};
  int writeRc = -1;
  std::thread writer([&] {
    uint64_t off = 0;
    writeRc = 0;
    while (off < kSize && writeRc == 0) {
      uint64_t n = std::min<uint64_t>(200000, kSize - off);
      writeRc = WriteRange(i, off, n, 5);
      if (writeRc == 0) client_->FlushBuffersNoWait(i);  // buffers go out in the background
      off += n;
    }
    done.store(true);
  });
  // Failures end the loop, never the test, while the writer still runs.
  uint64_t lastSize = 0;
  bool ok = true;
  for (int rounds = 0; ok && (!done.load() || rounds == 0) && rounds < 10000; ++rounds) {
    QuorClntFileAttr a;
    ok = client_->inodeTab().FillFattrFromInodeCache(i->primaryFid_, &a);
    EXPECT_TRUE(ok);
    uint64_t size = a.fileSize;
    EXPECT_GE(size, lastSize) << "the file size went down";
    lastSize = std::max(lastSize, size);
    if (ok && size > 0) {
      int rc = i->FlushBuffers(client_, size, true);
      EXPECT_EQ(rc, 0);
      uint64_t from = size > 300000 ? size - 300000 : 0;
      uint64_t got = ReadAndCompare(i, from, size - from, 5, 1 << 20, nullptr);
      EXPECT_EQ(got, size - from) << "size " << size;
      ok = rc == 0 && got == size - from;
    }
  }
  writer.join();
  ASSERT_EQ(writeRc, 0);
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  EXPECT_EQ(i->fattr_.fileSize, kSize);
  EXPECT_EQ(ReadAndCompare(i, 0, kSize, 5, 1 << 20, nullptr), kSize);
}

// The open buffer runs past the position a reader flushes to: it is sent
// all the same, so the read finds the bytes written before it.
TEST_F(RoundTripTest, AFlushBelowTheEndOfTheOpenBufferSendsIt) {
  Inode *i = NewFile("straddle", 1 << 20, 0);
  ASSERT_NE(i, nullptr);
  ASSERT_EQ(WriteRange(i, 0, 60000, 6), 0);
  ASSERT_NE(i->wbufCount_.load(), 0u);  // one open buffer, [0, 60000)
  ASSERT_EQ(i->FlushBuffers(client_, 30000, true), 0);
  EXPECT_EQ(ReadAndCompare(i, 0, 30000, 6, 30000, nullptr), 30000u);
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
}

// A write that fails on the server after the writer handed its buffers to
// the write queue: the closer's flush reports it, never success.
TEST_F(RoundTripTest, AWriteFailedInTheBackgroundSurfacesAtTheClose) {
  for (bool local : {false, true}) {
    configuredLocalIO.store(local);
    Inode *i = NewFile(local ? "bgfail_l" : "bgfail_r", 1 << 20, 0);
    ASSERT_NE(i, nullptr);
    tc_->faults().AnswerStatus(testing::FileServer(0), FileServerProgramId, FileWriteMCProc, EIO, -1);
    tc_->faults().AnswerStatus(testing::FileServer(0), FileServerProgramId, FileWriteProc, EIO, -1);
    ASSERT_EQ(WriteRange(i, 0, 60000, 3), 0);  // one open buffer: nothing sent yet
    EXPECT_EQ(client_->FlushBuffersNoWait(i), 0);
    EXPECT_EQ(i->FlushBuffers(client_, 0, true), -EIO) << "local " << local;
    EXPECT_EQ(i->FlushBuffers(client_, 0, true), -EIO) << "local " << local;
    tc_->faults().Clear();
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
