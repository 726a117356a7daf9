// The write path against the in-process test cluster, whose file server
// checks every block it is sent on its own: writes with each codec and with
// none, the 123-to-23 fallback, a server error that surfaces at the flush,
// permission denied after one try, and set-uid bits cleared before the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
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

using testing::FileServer;
using testing::RecordingSleeper;
using testing::TestCluster;
using testing::Watchdog;

constexpr uint32_t kFsProg = FileServerProgramId;
constexpr uint64_t kChunk = 1 << 20;

// Runs of a few byte values: every codec shrinks a page of it.
std::vector<uint8_t> Compressible(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t('a' + (i / 64 + i / 8192) % 5);
  return d;
}

// As Compressible, but one page in every fourth 64 KiB cluster (never its
// first) is noise no codec shrinks: such clusters go out raw behind blocks
// that were compressed.
std::vector<uint8_t> Mixed(size_t n) {
  std::vector<uint8_t> d = Compressible(n);
  uint64_t x = 88172645463325252ull;
  for (size_t c = 0; c * 65536 < n; ++c) {
    if (c % 4 != 1) continue;
    const size_t page = c * 8 + 1 + (c / 4) % 7;
    for (size_t i = page * 8192; i < (page + 1) * 8192 && i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      d[i] = uint8_t(x >> 24);
    }
  }
  return d;
}

class WriteClusterTest : public testing::ClusterClientTest {
 protected:
  void SetUp() override {
    StartClusterAndClient(1);
    if (HasFatalFailure()) return;
    client_->GetRootFid(&root_);
    savedAggregate_ = aggregateWrites;
    aggregateWrites = true;
  }
  void TearDown() override {
    aggregateWrites = savedAggregate_;
    for (Inode *i : open_) client_->inodeTab().Release(i);
    StopClusterAndClient();
  }
  // A new file of chunk size kChunk; `codec` 0: no compression.
  Inode *NewFile(const std::string &name, int mode, uint8_t codec) {
    Inode *i = testing::CreateCodecFile(client_, root_, name, mode, kChunk, codec);
    if (i) open_.push_back(i);
    return i;
  }
  // Writes as the Java side does: 8 KiB pages, 64 KiB a call.
  int Write(Inode *i, uint64_t off, std::vector<uint8_t> &d) {
    size_t at = 0;
    while (at < d.size()) {
      size_t n = std::min<size_t>(65536 - (off + at) % 65536, d.size() - at);
      std::vector<iovec> v;
      for (size_t k = 0; k < n;) {
        size_t l = std::min<size_t>(8192 - (off + at + k) % 8192, n - k);
        v.push_back(iovec{d.data() + at + k, l});
        k += l;
      }
      int r = client_->WriteBuffered(i, off + at, int(n), int(v.size()), v.data(), false, false, 0, false);
      if (r < 0) return r;
      at += n;
    }
    return int(at);
  }
  std::string Contents(const std::string &path) {
    std::string bytes;
    uint64_t size = 0;
    EXPECT_EQ(tc_->FileContents(path, &bytes, &size), 0) << path;
    return bytes.substr(0, size);
  }
  uint64_t Calls(int proc) { return tc_->TotalCalls(kFsProg, uint32_t(proc)); }

  Watchdog dog_{240, "writes against the cluster"};
  RecordingSleeper sleeper_;
  FidMsg root_;
  std::vector<Inode *> open_;
  bool savedAggregate_ = true;
};

TEST_F(WriteClusterTest, EachCodecAndNoneIsAcceptedAndStoredWhole) {
  struct Case {
    const char *name;
    uint8_t codec;
  } cases[] = {{"none", 0}, {"lzf", 1}, {"lz4", 2}, {"zlib", 3}};
  // Across chunk edges, with an odd tail.
  std::vector<uint8_t> d = Mixed(3 * kChunk + 12345);
  for (const Case &c : cases) {
    Inode *i = NewFile(c.name, 0644, c.codec);
    ASSERT_NE(i, nullptr);
    tc_->ResetDataBytes();
    ASSERT_EQ(Write(i, 0, d), int(d.size())) << c.name;
    EXPECT_EQ(i->fattr_.fileSize, d.size());
    ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0) << c.name;
    std::string got = Contents(std::string("/") + c.name);
    ASSERT_EQ(got.size(), d.size()) << c.name;
    EXPECT_TRUE(got == std::string(d.begin(), d.end())) << c.name;
    testcluster::DataBytes moved = tc_->DataBytesMoved();
    uint64_t sent = moved.writtenRemote + moved.writtenShm;
    if (c.codec == 0) EXPECT_EQ(sent, d.size()) << c.name;
    else EXPECT_LT(sent, d.size() / 2) << c.name;  // the blocks went compressed
  }
}

TEST_F(WriteClusterTest, TheSharedMemoryPathMovesNoDataOverTheConnection) {
  // The page pool is made once per process; a test program may have made it.
  if (shmem.GetShmid() < 0 && shmem.Init(2560, 0) != 0) GTEST_SKIP() << "no shared-memory segment";
  if (!configuredLocalIO.load()) GTEST_SKIP() << "local transfers are off in this process";
  std::vector<uint8_t> d = Mixed(kChunk + 5000);
  for (uint8_t codec : {uint8_t(0), uint8_t(2)}) {
    std::string name = "shm" + std::to_string(codec);
    Inode *i = NewFile(name, 0644, codec);
    ASSERT_NE(i, nullptr);
    tc_->ResetDataBytes();
    ASSERT_EQ(Write(i, 0, d), int(d.size()));
    ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
    testcluster::DataBytes moved = tc_->DataBytesMoved();
    EXPECT_EQ(moved.writtenRemote, 0u) << int(codec);
    EXPECT_GT(moved.writtenShm, 0u) << int(codec);
    EXPECT_TRUE(Contents("/" + name) == std::string(d.begin(), d.end())) << int(codec);
  }
}

TEST_F(WriteClusterTest, ARefusedMultiCodecWriteFallsBackTo23) {
  Inode *i = NewFile("fallback", 0644, 1);
  ASSERT_NE(i, nullptr);
  tc_->faults().Reject(FileServer(0), kFsProg, FileWriteMCProc, -1);
  std::vector<uint8_t> d = Compressible(256 * 1024);
  ASSERT_EQ(Write(i, 0, d), int(d.size()));
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  EXPECT_GE(Calls(FileWriteProc), 1u);
  EXPECT_TRUE(Contents("/fallback") == std::string(d.begin(), d.end()));
  tc_->faults().Clear();
}

TEST_F(WriteClusterTest, AServerErrorSurfacesAtTheFlushAndStaysLatched) {
  struct Case {
    const char *name;
    int status;
    int count;
    uint64_t maxSends;
  } cases[] = {{"eio", EIO, 1, 1}, {"eacces", EACCES, -1, 1}};
  for (const Case &c : cases) {
    Inode *i = NewFile(c.name, 0644, 0);
    ASSERT_NE(i, nullptr);
    tc_->ResetCounters();
    tc_->faults().AnswerStatus(FileServer(0), kFsProg, FileWriteMCProc, c.status, c.count);
    tc_->faults().AnswerStatus(FileServer(0), kFsProg, FileWriteProc, c.status, c.count);
    std::vector<uint8_t> d = Compressible(8192);
    ASSERT_EQ(Write(i, 0, d), 8192);  // buffered: nothing sent yet
    EXPECT_EQ(i->FlushBuffers(client_, 0, true), -c.status) << c.name;
    EXPECT_LE(Calls(FileWriteMCProc) + Calls(FileWriteProc), c.maxSends) << c.name;
    // Never success after lost data, and the next writer is told too.
    EXPECT_EQ(i->FlushBuffers(client_, 0, true), -c.status) << c.name;
    EXPECT_EQ(Write(i, 8192, d), -c.status) << c.name;
    tc_->faults().Clear();
  }
}

// QuorClient::Close sends and waits for the buffered writes, gives the
// reference back, and reports a write that failed, also one that failed in
// the background before the close.
TEST_F(WriteClusterTest, CloseSendsTheWritesAndReportsOneThatFailed) {
  struct Case {
    const char *name;
    int status;        // 0: the servers take the writes
    bool sentEarlier;  // handed to the write queue before the close
  } cases[] = {{"closeok", 0, false}, {"closefail", EACCES, false}, {"closebg", EACCES, true}};
  for (const Case &c : cases) {
    // A refused write stays buffered (inside one 64 KiB cluster) until sent.
    std::vector<uint8_t> d = Compressible(c.status == 0 ? 100000 : 8192);
    Inode *i = NewFile(c.name, 0644, 0);
    ASSERT_NE(i, nullptr);
    open_.pop_back();  // the close gives the reference back
    if (c.status != 0) {
      tc_->faults().AnswerStatus(FileServer(0), kFsProg, FileWriteMCProc, c.status, -1);
      tc_->faults().AnswerStatus(FileServer(0), kFsProg, FileWriteProc, c.status, -1);
    }
    ASSERT_EQ(Write(i, 0, d), int(d.size())) << c.name;
    if (c.sentEarlier) {
      EXPECT_EQ(client_->FlushBuffersNoWait(i), 0);
      while (i->wbufErr_.load() == 0 && i->wbufCount_.load() != 0) std::this_thread::yield();
    }
    uint32_t refs = i->ref();
    EXPECT_EQ(client_->Close(i), -c.status) << c.name;
    EXPECT_EQ(i->ref(), refs - 1) << c.name;
    tc_->faults().Clear();
    if (c.status == 0) {
      EXPECT_TRUE(Contents(std::string("/") + c.name) == std::string(d.begin(), d.end()));
    }
  }
}

TEST_F(WriteClusterTest, AListingDuringBufferedWritesKeepsTheSizeSoReadsSeeTheData) {
  Inode *i = NewFile("grow", 0644, 2);
  ASSERT_NE(i, nullptr);
  std::vector<uint8_t> d = Compressible(100000);
  ASSERT_EQ(Write(i, 0, d), int(d.size()));
  ASSERT_NE(i->wbufCount_.load(), 0u);  // the last buffer is still open
  // The server has not seen all of it: a listing reports a smaller size.
  std::vector<QuorClntFileAttr *> listed;
  ASSERT_EQ(client_->ReaddirPlus(root_, "/", &listed, false, false, false), 0);
  bool found = false;
  for (QuorClntFileAttr *a : listed) {
    if (std::string(a->name) == "grow") {
      found = true;
      EXPECT_LT(a->fileSize, d.size());
    }
    delete a;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(i->fattr_.fileSize, d.size());
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  // A read of the whole file gives back every byte written.
  std::vector<uint8_t> back(d.size() + 8192, 0xee);
  std::vector<iovec> v;
  for (size_t at = 0; at < back.size(); at += 8192) v.push_back(iovec{back.data() + at, 8192});
  bool eof = false;
  uint64_t local = 0;
  int n = client_->ReadRPC(i, 0, uint32_t(back.size()), 0, int(v.size()), v.data(), &eof, nullptr, &local, nullptr,
                           nullptr, 0, nullptr);
  ASSERT_EQ(n, int(d.size()));
  EXPECT_TRUE(std::equal(d.begin(), d.end(), back.begin()));
}

TEST_F(WriteClusterTest, SetUidBitsAreClearedBeforeTheData) {
  Inode *i = NewFile("suid", 04755, 0);
  ASSERT_NE(i, nullptr);
  tc_->ResetCounters();
  std::vector<uint8_t> d = Compressible(100);
  ASSERT_EQ(Write(i, 0, d), 100);
  EXPECT_EQ(Calls(SetattrSUProc) + Calls(SetattrProc), 1u);
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  QuorClntFileAttr a;
  client_->inodeTab().Invalidate(i->primaryFid_, false);
  ASSERT_EQ(client_->GetAttr(i->primaryFid_, &a, nullptr), 0);
  EXPECT_EQ(a.mode & 07777, 0755);
  EXPECT_EQ(a.fileSize, 100u);
  // A second write finds the bits gone and sends no set-attributes.
  ASSERT_EQ(Write(i, 100, d), 100);
  EXPECT_EQ(Calls(SetattrSUProc) + Calls(SetattrProc), 1u);
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
}

}  // namespace
}  // namespace fs
}  // namespace quor
