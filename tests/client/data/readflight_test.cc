// Stream reads with several requests in flight against the test cluster:
// every byte and every request as a one-at-a-time read gives them, over the
// connection and through shared memory; a piece that fails (a status, a
// lying reply) ends the read with the first error in file order and the
// stream goes no further; a failure ahead of held pieces ends the read once
// they are in;
// pieces run on helper threads send the caller's identity.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/client/fileclient/cc/readflight.h"
#include "tests/client/data/datatest.h"

namespace quor {
namespace fs {
namespace {

using hdfsapi::InodePlus;
using hdfsapi::kChunkBytes;
using testing::DataTest;
using testing::FileServer;
using testing::kPage;
using testing::Pattern;

constexpr uint64_t kChunk = 1 << 20;
constexpr uint64_t kSize = 2 * kChunk + 5000;  // 17 stream requests' worth

class ReadFlightTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (shmem.TotalPages() == 0) {
      ASSERT_EQ(shmem.Init(2560, 0), 0);
    }
    bytes_ = Pattern(kSize, 11);
    FidMsg f = NewFile("big", kChunk, false);
    ASSERT_EQ(RawWrite(f, kChunk, 0, bytes_), 0);
    in_ = OpenFile("big");
    ASSERT_NE(in_, nullptr);
  }

  // The checksum the server sends for the first block of the stream request
  // at file offset `off` (a page start): it tells a rewrite which piece a
  // reply belongs to, over the connection and through shared memory alike.
  uint32_t FirstBlockCrc(uint64_t off) const {
    return XorCrc32::ComputeAt(reinterpret_cast<const uint8_t *>(bytes_.data()) + off,
                               std::min<uint64_t>(kPage, bytes_.size() - off), 0);
  }

  // Makes the reply of the request at file offset `statusAt` say `status`
  // (no data), and the one at `lieAt` lie about its count (-1: none). One
  // rewrite for both: the first matching rule takes every reply.
  void FailPieces(int64_t statusAt, int status, int64_t lieAt) {
    const uint32_t statusCrc = statusAt < 0 ? 0 : FirstBlockCrc(uint64_t(statusAt));
    const uint32_t lieCrc = lieAt < 0 ? 0 : FirstBlockCrc(uint64_t(lieAt));
    tc_->faults().RewriteReplyAs<ReadFileResponse>(
        FileServer(0), FileServerProgramId, FileReadMCProc,
        [=](ReadFileResponse *r, std::string *data) {
          if (r->blockinfo_size() == 0) return;
          const uint32_t crc = r->blockinfo(0).crc();
          if (lieAt >= 0 && crc == lieCrc) {
            r->set_count(r->count() + 1);
          } else if (statusAt >= 0 && crc == statusCrc) {
            r->Clear();
            r->set_status(status);
            data->clear();
          }
        },
        -1);
  }

  std::string bytes_;
  Inode *in_ = nullptr;
};

TEST_F(ReadFlightTest, AStreamReadKeepsFourRequestsInFlightAndReadsEveryByte) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "shared memory" : "connection");
    configuredLocalIO.store(local);
    tc_->ResetCounters();
    tc_->ResetDataBytes();
    // The first four requests wait at the server: a read that sent one at a
    // time would never get a second one there.
    tc_->faults().HoldReply(FileServer(0), FileServerProgramId, FileReadMCProc, 4);
    InodePlus stream(client_, in_);
    std::vector<uint8_t> buf(kSize + 1, 0xee);
    tSize got = 0;
    std::thread reader([&] { got = stream.read(buf.data(), 0, tSize(kSize)); });
    EXPECT_TRUE(tc_->WaitForCalls(FileServer(0), FileServerProgramId, FileReadMCProc, 4, 60000));
    int released = 0;
    while (released < 4) {
      released += tc_->ReleaseHeldReplies();
      std::this_thread::yield();
    }
    reader.join();
    ASSERT_EQ(got, tSize(kSize));
    EXPECT_TRUE(std::memcmp(buf.data(), bytes_.data(), kSize) == 0);
    EXPECT_EQ(buf[kSize], 0xee);
    EXPECT_EQ(stream.curPos_, kSize);
    // The requests are those of one at a time: the first 64 KiB apart,
    // then one per 128 KiB.
    EXPECT_EQ(ReadCalls(), 18u);
    testcluster::DataBytes moved = tc_->DataBytesMoved();
    if (local) {
      EXPECT_EQ(stream.localBytesRead_, kSize);
      EXPECT_GT(moved.readShm, 0u);
    } else {
      EXPECT_EQ(stream.localBytesRead_, 0u);
      EXPECT_EQ(moved.readShm, 0u);
    }
    tc_->faults().Clear();
  }
}

TEST_F(ReadFlightTest, AFailedPieceEndsTheReadWithTheFirstErrorInFileOrder) {
  const struct Case {
    const char *what;
    int statusPiece;  // piece answering EACCES, or -1
    int liePiece;     // piece whose reply lies about its count, or -1
    int wantErrno;
  } cases[] = {
      {"a status", 5, -1, EACCES},
      {"a lying reply", -1, 2, EIO},
      {"a status before a lie", 3, 9, EACCES},
      {"a lie before a status", 9, 3, EIO},
      {"the last piece", 16, -1, EACCES},
  };
  for (bool local : {false, true}) {
    configuredLocalIO.store(local);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (local ? " (shared memory)" : ""));
      FailPieces(c.statusPiece < 0 ? -1 : int64_t(c.statusPiece) * kChunkBytes, EACCES,
                 c.liePiece < 0 ? -1 : int64_t(c.liePiece) * kChunkBytes);
      const int first = c.statusPiece < 0 ? c.liePiece
                        : c.liePiece < 0  ? c.statusPiece
                                          : std::min(c.statusPiece, c.liePiece);
      InodePlus stream(client_, in_);
      std::vector<uint8_t> buf(kSize + 1, 0xee);
      errno = 0;
      EXPECT_EQ(stream.read(buf.data(), 0, tSize(kSize)), -1);
      EXPECT_EQ(errno, c.wantErrno);
      // Nothing from the failed piece on counts as read.
      EXPECT_EQ(stream.curPos_, uint64_t(first) * kChunkBytes);
      EXPECT_EQ(stream.totalBytesRead_, 0u);
      EXPECT_TRUE(std::memcmp(buf.data(), bytes_.data(), size_t(first) * kChunkBytes) == 0);
      EXPECT_EQ(buf[kSize], 0xee);
      tc_->faults().Clear();
    }
  }
  // The file reads back whole once the server stops lying.
  InodePlus stream(client_, in_);
  std::vector<uint8_t> buf(kSize);
  ASSERT_EQ(stream.read(buf.data(), 0, tSize(kSize)), tSize(kSize));
  EXPECT_TRUE(std::memcmp(buf.data(), bytes_.data(), kSize) == 0);
}

TEST_F(ReadFlightTest, AFailureAheadOfHeldPiecesEndsTheReadOnceTheyAreIn) {
  configuredLocalIO.store(false);
  tc_->ResetCounters();
  // The first piece fails, and so does every request past the first four,
  // so what the helpers may claim before the first failure is in is
  // bounded by the read itself, not by how soon the caller's thread runs:
  // each helper freed by a held piece takes one more request at most.
  std::vector<uint32_t> failing = {FirstBlockCrc(0)};
  for (uint64_t off = 4 * kChunkBytes; off < kSize; off += kChunkBytes) failing.push_back(FirstBlockCrc(off));
  for (uint64_t off : {uint64_t(65536), uint64_t(kChunkBytes), uint64_t(2 * kChunkBytes), uint64_t(3 * kChunkBytes)})
    ASSERT_EQ(std::count(failing.begin(), failing.end(), FirstBlockCrc(off)), 0) << off;
  tc_->faults().RewriteReplyAs<ReadFileResponse>(
      FileServer(0), FileServerProgramId, FileReadMCProc,
      [failing](ReadFileResponse *r, std::string *data) {
        if (r->blockinfo_size() == 0) return;
        if (std::find(failing.begin(), failing.end(), r->blockinfo(0).crc()) == failing.end()) return;
        r->Clear();
        r->set_status(EACCES);
        data->clear();
      },
      -1);
  tc_->faults().HoldReply(FileServer(0), FileServerProgramId, FileReadMCProc, 4);
  auto stream = std::make_unique<InodePlus>(client_, in_);
  std::vector<uint8_t> buf(kSize, 0xee);
  tSize got = 0;
  int err = 0;
  std::thread reader([&] {
    got = stream->read(buf.data(), 0, tSize(kSize));
    err = errno;
  });
  ASSERT_TRUE(tc_->WaitForCalls(FileServer(0), FileServerProgramId, FileReadMCProc, 4, 60000));
  int released = 0;
  while (released < 4) {
    released += tc_->ReleaseHeldReplies();
    std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(err, EACCES);
  EXPECT_EQ(stream->curPos_, 0u);
  EXPECT_EQ(stream->totalBytesRead_, 0u);
  // The pieces out with the failed one came back before the read did, so
  // the buffer and the stream can go at once.
  EXPECT_EQ(tc_->HeldReplies(), 0);
  stream.reset();
  buf.clear();
  buf.shrink_to_fit();
  // The two pieces of the first request and the next three, and one more
  // for each of the three helpers: the stream went no further.
  EXPECT_LE(ReadCalls(), 8u);
  tc_->faults().Clear();
}

TEST_F(ReadFlightTest, AReadPastTheEndStopsThereAndTheNextOneSeesTheEnd) {
  for (bool local : {false, true}) {
    configuredLocalIO.store(local);
    InodePlus stream(client_, in_);
    const uint64_t len = kSize + 3 * kChunkBytes + 100;
    std::vector<uint8_t> buf(len, 0xee);
    ASSERT_EQ(stream.read(buf.data(), 0, tSize(len)), tSize(kSize)) << local;
    EXPECT_TRUE(std::memcmp(buf.data(), bytes_.data(), kSize) == 0) << local;
    EXPECT_EQ(stream.curPos_, kSize) << local;
    // From an unaligned offset near the end, crossing a request edge.
    const uint64_t at = kSize - kChunkBytes - 777;
    ASSERT_EQ(stream.read(buf.data(), at, tSize(2 * kChunkBytes)), tSize(kSize - at)) << local;
    EXPECT_TRUE(std::memcmp(buf.data(), bytes_.data() + at, kSize - at) == 0) << local;
    EXPECT_EQ(stream.read(buf.data(), kSize, 1000), 0) << local;
  }
}

// One ReadRPC over several fids: the first 64 KiB, then each chunk.
TEST_F(ReadFlightTest, TheFidPiecesOfOneReadGoTogetherAndTheFirstFailureInFileOrderCounts) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "shared memory" : "connection");
    configuredLocalIO.store(local);
    tc_->ResetCounters();
    tc_->faults().HoldReply(FileServer(0), FileServerProgramId, FileReadMCProc, 4);
    std::string got;
    bool eof = true;
    int n = 0;
    std::thread reader([&] { n = Read(in_, 0, uint32_t(kSize), &got, &eof); });
    EXPECT_TRUE(tc_->WaitForCalls(FileServer(0), FileServerProgramId, FileReadMCProc, 4, 60000))
        << ReadCalls() << " reads, " << tc_->HeldReplies() << " held";
    int released = 0;
    while (released < 4) {
      released += tc_->ReleaseHeldReplies();
      std::this_thread::yield();
    }
    reader.join();
    ASSERT_EQ(n, int(kSize));
    EXPECT_FALSE(eof);
    EXPECT_TRUE(got == bytes_);
    EXPECT_EQ(ReadCalls(), 4u);
    tc_->faults().Clear();

    const struct {
      int64_t statusAt, lieAt;
      int want;
    } cases[] = {
        {int64_t(kChunk), -1, -EACCES},
        {int64_t(2 * kChunk), 65536, -5},
        {65536, int64_t(2 * kChunk), -EACCES},
        {-1, 0, -5},
    };
    for (const auto &c : cases) {
      FailPieces(c.statusAt, EACCES, c.lieAt);
      EXPECT_EQ(Read(in_, 0, uint32_t(kSize), &got), c.want) << c.statusAt << " " << c.lieAt;
      tc_->faults().Clear();
    }
    // Past the end: the pieces beyond it answer nothing and end the read.
    ASSERT_EQ(Read(in_, kChunk - 10, uint32_t(3 * kChunk), &got, &eof), int(kSize - kChunk + 10));
    EXPECT_TRUE(eof);
    EXPECT_TRUE(got == bytes_.substr(kChunk - 10));
  }
}

TEST_F(ReadFlightTest, PiecesOnHelperThreadsActAsTheCaller) {
  const gid_t groups[] = {4242, 4343};
  client_->SetThreadLocalUserInfo(31337, groups, 2);
  ReadCallerContext caller(client_);
  client_->RestoreThreadLocalUserInfo(nullptr);
  CredentialsMsg inPart, after;
  std::thread helper([&] {
    caller.Run([&] { client_->AddCredentials(&inPart, nullptr, nullptr); });
    client_->AddCredentials(&after, nullptr, nullptr);
  });
  helper.join();
  EXPECT_EQ(inPart.uid(), 31337u);
  ASSERT_EQ(inPart.gids_size(), 2);
  EXPECT_EQ(inPart.gids(0), 4242u);
  EXPECT_EQ(inPart.gids(1), 4343u);
  // The helper is nobody in particular once the part is done.
  EXPECT_EQ(after.uid(), uint32_t(client_->clientUid));
}

}  // namespace
}  // namespace fs
}  // namespace quor
