// The chunk fid map against a file server the test answers: one fid request
// per four chunks, one request for concurrent readers, failed fetches,
// clears, and the reads that need no data request (chunks without data,
// ranges past the end of the file).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/client/clienttest.h"
#include "tests/client/fileclient/fakefs.h"

namespace quor {
namespace fs {
namespace {

using testing::As;
using testing::FakeFileServer;
using testing::Fid;

constexpr uint64_t kChunk = 65536;

// Chunk c of the file has the fid (1, 1000 + c, 7); `withoutData` chunks
// are left out of the reply (the server knows no fid for them).
class FidmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing::MakeLocalClient("fidmapc");
    ASSERT_NE(client_, nullptr);
    inode_ = MakeInode(Fid(1, 300, 9), kChunk, 64 * kChunk);
  }
  void TearDown() override {
    for (Inode *i : inodes_) client_->inodeTab().Release(i);
    QuorClient::PutClient(client_);
  }
  Inode *MakeInode(const FidMsg &fid, uint64_t chunkSize, uint64_t size) {
    QuorClntFileAttr a;
    a.chunkSize = chunkSize;
    a.fileSize = size;
    a.fid.CopyFrom(fid);
    strcpy(a.name, "/f");
    Inode *i = client_->inodeTab().CreateOrUpdate(fid, &a, nullptr, true, false, true);
    EXPECT_NE(i, nullptr);
    inodes_.push_back(i);
    return i;
  }
  int Handle(int proc, const google::protobuf::MessageLite &q, google::protobuf::MessageLite *r) {
    if (proc != GetFidMapProc) return 38;
    const auto &req = As<GetFidMapRequest>(q);
    auto *resp = As<GetFidMapResponse>(r);
    {
      std::unique_lock<std::mutex> g(m_);
      requests_.push_back(req);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(g, [this] { return !hold_; });
      if (failNext_ != 0) {
        resp->set_status(failNext_);
        failNext_ = 0;
        return 0;
      }
    }
    resp->set_status(0);
    for (uint32_t i = 0; i < req.nchunks() + extraFids_; ++i) {
      uint64_t c = req.chunkindex() + i;
      if (c >= fidsGiven_) break;
      resp->add_fid()->CopyFrom(Fid(1, uint32_t(1000 + c), 7));
    }
    return 0;
  }
  int Sent() {
    std::lock_guard<std::mutex> g(m_);
    return int(requests_.size());
  }
  FidMsg FidAt(Inode *inode, uint64_t off, SecondaryFid *sfid = nullptr, int *err = nullptr) {
    FidMsg f;
    int e = client_->fidmap().GetFidForOffset(client_, inode, off, false, &f, sfid);
    if (err) *err = e;
    else EXPECT_EQ(e, 0);
    return f;
  }

  testing::Watchdog wd_{120};
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false, entered_ = false;
  int failNext_ = 0;
  uint32_t extraFids_ = 0;
  uint64_t fidsGiven_ = ~0ull;  // chunks from this one on have no fid
  std::vector<GetFidMapRequest> requests_;
  FakeFileServer fs_{[this](int p, const google::protobuf::MessageLite &q, google::protobuf::MessageLite *r,
                            uint16_t) { return Handle(p, q, r); }};
  QuorClient *client_ = nullptr;
  Inode *inode_ = nullptr;
  std::vector<Inode *> inodes_;
};

TEST_F(FidmapTest, OffsetsOfThePrimaryFidAndOfChunks) {
  Inode *noChunks = MakeInode(Fid(1, 301, 9), 0, 10 * kChunk);
  struct Case {
    Inode *inode;
    uint64_t off;
    uint32_t cinum;  // expected fid's cinum
    int requests;    // requests sent so far
  } cases[] = {
      {inode_, 0, 300, 0},
      {inode_, 65535, 300, 0},
      {noChunks, 9 * kChunk, 301, 0},  // chunk size 0: everything is the primary fid
      {inode_, 65536, 1001, 1},        // chunk 1, fetched with chunks 0..3
      {inode_, 3 * kChunk + 5, 1003, 1},
      {inode_, 4 * kChunk, 1004, 2},
  };
  for (const Case &c : cases) {
    FidMsg f = FidAt(c.inode, c.off);
    EXPECT_EQ(f.cinum(), c.cinum) << c.off;
    EXPECT_EQ(Sent(), c.requests) << c.off;
  }
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].chunkindex(), 0u);
  EXPECT_EQ(requests_[0].nchunks(), 4u);
  EXPECT_EQ(requests_[0].primaryfid().cinum(), 300u);
  EXPECT_TRUE(requests_[0].has_creds());
  EXPECT_EQ(requests_[1].chunkindex(), 4u);
}

TEST_F(FidmapTest, OneRequestPerFourChunks) {
  for (uint64_t c = 4; c < 8; ++c) EXPECT_EQ(FidAt(inode_, c * kChunk).cinum(), 1000 + c);
  EXPECT_EQ(Sent(), 1);
  EXPECT_EQ(FidAt(inode_, 8 * kChunk).cinum(), 1008u);
  EXPECT_EQ(Sent(), 2);
  EXPECT_EQ(requests_[1].chunkindex(), 8u);
}

TEST_F(FidmapTest, TwoReadersOfOneChunkSendOneRequest) {
  {
    std::lock_guard<std::mutex> g(m_);
    hold_ = true;
  }
  FidMsg a, b;
  std::thread first([&] { a = FidAt(inode_, 5 * kChunk); });
  {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return entered_; });
  }
  std::thread second([&] { b = FidAt(inode_, 5 * kChunk + 100); });
  // Give the second reader the chance to queue behind the fill; whether it
  // does or arrives after it, it must not send a request of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> g(m_);
    hold_ = false;
    cv_.notify_all();
  }
  first.join();
  second.join();
  EXPECT_EQ(Sent(), 1);
  EXPECT_EQ(a.cinum(), 1005u);
  EXPECT_EQ(b.cinum(), 1005u);
}

TEST_F(FidmapTest, AFailedFetchLeavesNoEntry) {
  failNext_ = 13;
  int err = 0;
  FidAt(inode_, 6 * kChunk, nullptr, &err);
  EXPECT_EQ(err, 13);
  EXPECT_EQ(FidAt(inode_, 6 * kChunk).cinum(), 1006u);
  EXPECT_EQ(Sent(), 2);
}

TEST_F(FidmapTest, ClearEntryForOffsetDropsOneChunkAndTheRefetchReplacesTheMask) {
  for (uint64_t c = 4; c < 8; ++c) FidAt(inode_, c * kChunk);
  ASSERT_EQ(Sent(), 1);
  client_->fidmap().ClearEntryForOffset(inode_, 6 * kChunk + 17);
  EXPECT_EQ(FidAt(inode_, 5 * kChunk).cinum(), 1005u);
  EXPECT_EQ(Sent(), 1);
  fidsGiven_ = 7;  // the refetch knows chunks 4..6 only
  EXPECT_EQ(FidAt(inode_, 6 * kChunk).cinum(), 1006u);
  EXPECT_EQ(Sent(), 2);
  EXPECT_EQ(requests_[1].chunkindex(), 4u);
  // Chunk 7 lost its valid bit with the new mask: it is asked for again and
  // then reads as a chunk without data.
  FidMsg f7 = FidAt(inode_, 7 * kChunk);
  EXPECT_EQ(Sent(), 3);
  EXPECT_EQ(f7.cid(), 0u);
  // Offsets below 64 KiB and files without chunks have nothing to clear.
  client_->fidmap().ClearEntryForOffset(inode_, 100);
  EXPECT_EQ(FidAt(inode_, 4 * kChunk).cinum(), 1004u);
  EXPECT_EQ(Sent(), 3);
}

TEST_F(FidmapTest, ClearAllEntriesForFidForgetsEveryChunkOfThatFileOnly) {
  Inode *other = MakeInode(Fid(1, 302, 9), kChunk, 64 * kChunk);
  FidAt(inode_, 4 * kChunk);
  FidAt(other, 4 * kChunk);
  ASSERT_EQ(Sent(), 2);
  client_->fidmap().ClearAllEntriesForFid(inode_->primaryFid_);
  FidAt(other, 5 * kChunk);
  EXPECT_EQ(Sent(), 2);
  FidAt(inode_, 5 * kChunk);
  EXPECT_EQ(Sent(), 3);
}

TEST_F(FidmapTest, TheSecondaryFidSparesTheLookupWithinOneChunk) {
  SecondaryFid s;
  EXPECT_EQ(FidAt(inode_, 9 * kChunk, &s).cinum(), 1009u);
  EXPECT_EQ(s.chunkIdx, 9u);
  EXPECT_EQ(s.cinum, 1009u);
  client_->fidmap().ClearAllEntriesForFid(inode_->primaryFid_);
  EXPECT_EQ(FidAt(inode_, 9 * kChunk + 4000, &s).cinum(), 1009u);
  EXPECT_EQ(Sent(), 1);
}

TEST_F(FidmapTest, AReplyWithTooManyFidsFillsFourSlots) {
  extraFids_ = 6;
  uint32_t bitmap = 0;
  FidMsg fids[4];
  ASSERT_EQ(client_->FetchFidsForChunks(inode_, 8, 4, fids, &bitmap), 0);
  EXPECT_EQ(bitmap, 0xfu);
  EXPECT_EQ(fids[3].cinum(), 1011u);
  fidsGiven_ = 10;
  bitmap = 0;
  FidMsg two[4];
  ASSERT_EQ(client_->FetchFidsForChunks(inode_, 8, 4, two, &bitmap), 0);
  EXPECT_EQ(bitmap, 0x3u);
}

TEST_F(FidmapTest, GetFidMapOfAChunkWithoutDataLeavesTheHostListsEmpty) {
  fidsGiven_ = 0;
  std::vector<char *> hosts;
  std::vector<unsigned short> ports;
  const char *master = nullptr;
  unsigned short masterPort = 0;
  FidMsg f;
  EXPECT_EQ(client_->GetFidMap(inode_, 5 * kChunk, &hosts, &ports, &master, &masterPort, &f), 0);
  EXPECT_EQ(f.cid(), 0u);
  EXPECT_TRUE(hosts.empty());
  EXPECT_TRUE(ports.empty());
}

// Reads that the chunk fid map answers alone: no data request goes out.
TEST_F(FidmapTest, ReadsWithoutADataRequest) {
  fidsGiven_ = 0;  // no chunk has data
  std::vector<uint8_t> buf(3 * 8192, 0xee);
  struct Case {
    uint64_t off;
    uint32_t len;
    int result;
    bool eof;
  } cases[] = {
      {2 * kChunk + 100, 20000, 20000, false},  // a chunk without data reads as zeros
      {64 * kChunk, 100, 0, true},               // at the end of the file
      {70 * kChunk, 100, 0, true},               // beyond it
      {64 * kChunk - 50, 100, 50, true},         // the last bytes, clamped to the size
  };
  for (const Case &c : cases) {
    std::fill(buf.begin(), buf.end(), 0xee);
    std::vector<iovec> iov;
    uint64_t o = c.off, left = c.len;
    uint8_t *p = buf.data();
    while (left > 0) {
      size_t n = std::min<uint64_t>(left, 8192 - o % 8192);
      iov.push_back({p, n});
      p += n;
      o += n;
      left -= n;
    }
    bool eof = false;
    uint64_t local = 99;
    int r = client_->ReadRPC(inode_, c.off, c.len, 0, int(iov.size()), iov.data(), &eof, nullptr, &local, nullptr,
                             nullptr, 0, nullptr);
    EXPECT_EQ(r, c.result) << c.off;
    EXPECT_EQ(eof, c.eof) << c.off;
    EXPECT_EQ(local, 0u);
    for (int i = 0; i < c.result; ++i) ASSERT_EQ(buf[size_t(i)], 0) << c.off << " byte " << i;
    if (c.result < int(buf.size())) {
      EXPECT_EQ(buf[size_t(c.result)], 0xee) << c.off;
    }
  }
}

TEST_F(FidmapTest, AFailedFidFetchEndsTheReadWithTheNegatedError) {
  failNext_ = 13;
  uint8_t b[100];
  iovec v{b, sizeof b};
  bool eof = false;
  uint64_t local = 0;
  EXPECT_EQ(client_->ReadRPC(inode_, 5 * kChunk, 100, 0, 1, &v, &eof, nullptr, &local, nullptr, nullptr, 0, nullptr),
            -13);
}

}  // namespace
}  // namespace fs
}  // namespace quor
