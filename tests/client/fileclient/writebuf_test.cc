// Write buffers and write requests against a file server the test answers:
// cutting writes into pieces and clusters, the flush decision, compression
// of full aligned blocks, the flush list and its waiters, the latched error,
// the 16-page bound, buffers per identity, the set-uid clearing, the size
// of a file with unflushed writes, encryption, the 123-to-23 fallback and
// the checksum check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "fs/client/fileclient/cc/writebuf.h"
#include "fs/client/fileclient/cc/clientsetup.h"
#include "fs/common/compressor.h"
#include "fs/common/security.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "tests/client/clienttest.h"
#include "tests/client/fileclient/fakefs.h"

namespace quor {
namespace fs {
namespace {

using testing::As;
using testing::FakeFileServer;
using testing::Fid;

constexpr uint32_t kCid = 2, kChunkCid = 3;

uint64_t Key(const FidMsg &f) { return uint64_t(f.cid()) << 40 | uint64_t(f.cinum()) << 20 | f.uniq(); }

// One write request as the server saw it, with its data decoded.
struct SeenWrite {
  int proc;
  WriteFileRequest req;
  std::vector<uint8_t> wire;  // the bytes that travelled
};

// Decodes and checks every block of the write requests it is sent, keeping
// the data per fid; `status` decides each reply (0 by default).
class FakeWriteServer : public WriteTransport {
 public:
  FakeWriteServer() { WriteTransport::Install(this); }
  ~FakeWriteServer() override { WriteTransport::Install(nullptr); }

  int Send(RpcBinding *, int proc, const WriteFileRequest &req, int niov, iovec *iov,
           WriteFileResponse *resp) override {
    if (park.load()) Park();
    int rc = Answer(proc, req, niov, iov, resp);
    {
      std::lock_guard<std::mutex> g(pm_);
      ++landed_;
    }
    pcv_.notify_all();
    return rc;
  }

  // With `park` set every request waits in Send until ReleaseNewest lets it
  // go, so that a test decides the order in which in-flight requests land.
  std::atomic<bool> park{false};
  // Parked requests, and whether the thread `writer` is one of them.
  size_t Parked(std::thread::id writer, bool *writerParked) {
    std::lock_guard<std::mutex> g(pm_);
    *writerParked = false;
    for (ParkedCall *p : parked_) *writerParked = *writerParked || p->thread == writer;
    return parked_.size();
  }
  // Lets the newest parked request land and waits until it has.
  void ReleaseNewest() {
    std::unique_lock<std::mutex> g(pm_);
    if (parked_.empty()) return;
    uint64_t before = landed_;
    parked_.back()->go = true;
    parked_.pop_back();
    pcv_.notify_all();
    pcv_.wait(g, [&] { return landed_ > before; });
  }

 private:
  struct ParkedCall {
    std::thread::id thread;
    bool go = false;
  };
  void Park() {
    ParkedCall me{std::this_thread::get_id()};
    std::unique_lock<std::mutex> g(pm_);
    parked_.push_back(&me);
    pcv_.wait(g, [&] { return me.go; });
  }

  int Answer(int proc, const WriteFileRequest &req, int niov, iovec *iov, WriteFileResponse *resp) {
    SeenWrite w{proc, req, {}};
    for (int i = 0; i < niov; ++i) {
      const uint8_t *p = static_cast<const uint8_t *>(iov[i].iov_base);
      w.wire.insert(w.wire.end(), p, p + iov[i].iov_len);
    }
    int tr = 0, st = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      seen_.push_back(w);
      if (reply) std::tie(tr, st) = reply(int(seen_.size()), w);
    }
    if (tr != 0) return tr;
    if (st == 0) st = Apply(w);
    resp->set_status(st);
    if (st == 0) {
      AttrMsg *a = resp->mutable_postopattr();
      a->set_size(12345);  // the fid's size: never the file's
      a->set_mode(0644);
    }
    return 0;
  }

 public:
  // Transport result and status for the n-th request (1-based).
  std::function<std::pair<int, int>(int n, const SeenWrite &)> reply;

  std::vector<SeenWrite> Seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  std::vector<uint8_t> Data(const FidMsg &f) {
    std::lock_guard<std::mutex> g(m_);
    return data_[Key(f)];
  }
  int badBlocks = 0;

 private:
  int Apply(const SeenWrite &w) {
    std::vector<uint8_t> plain = w.wire;
    if (w.req.has_encryptedlength()) {
      plain.assign(w.wire.size(), 0);
      int n = 0;
      if (Security::Decrypt(reinterpret_cast<const uint8_t *>(w.req.datakey().key().data()),
                            int(w.req.datakey().key().size()), w.wire.data(), int(w.wire.size()), plain.data(),
                            int(plain.size()), &n) != 0)
        return 22;
      plain.resize(size_t(n));
    }
    std::lock_guard<std::mutex> g(m_);
    std::vector<uint8_t> &file = data_[Key(w.req.fid())];
    uint64_t pos = w.req.offset();
    size_t at = 0;
    for (const WriteRequestBlockInfo &bi : w.req.blockinfo()) {
      if (at + bi.length() > plain.size()) return 22;
      const uint8_t *b = plain.data() + at;
      at += bi.length();
      std::vector<uint8_t> out;
      if (bi.iscompressed()) {
        if (XorCrcAtGrid(b, bi.length(), 0) != bi.crc()) return ++badBlocks, 52;
        out.resize(8192);
        iovec in{const_cast<uint8_t *>(b), bi.length()};
        if (Compressor::Decompress(w.req.compressortype(), &in, 1, out.data(), 8192, nullptr) != 8192) return 22;
      } else {
        if (XorCrcAtGrid(b, bi.length(), pos) != bi.crc()) return ++badBlocks, 52;
        out.assign(b, b + bi.length());
      }
      if (file.size() < pos + out.size()) file.resize(pos + out.size());
      memcpy(file.data() + pos, out.data(), out.size());
      pos += out.size();
    }
    return pos - w.req.offset() == w.req.count() ? 0 : 22;
  }

  std::mutex m_;
  std::vector<SeenWrite> seen_;
  std::map<uint64_t, std::vector<uint8_t>> data_;
  std::mutex pm_;  // parking; never held with m_
  std::condition_variable pcv_;
  std::vector<ParkedCall *> parked_;
  uint64_t landed_ = 0;
};

// The caller's vectors of a write at `off`: cut at 8 KiB boundaries of the
// file, as the bindings pass them.
std::vector<iovec> Vecs(uint64_t off, std::vector<uint8_t> &data) {
  std::vector<iovec> v;
  size_t at = 0;
  while (at < data.size()) {
    size_t l = 8192 - (off + at) % 8192;
    if (l > data.size() - at) l = data.size() - at;
    v.push_back(iovec{data.data() + at, l});
    at += l;
  }
  return v;
}

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<uint8_t> d(n);
  for (auto &b : d) b = uint8_t(r());
  return d;
}
std::vector<uint8_t> Text(size_t n) {
  std::vector<uint8_t> d(n);
  const char *s = "the quick brown fox jumps over the lazy dog ";
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(s[i % 44]);
  return d;
}

class WriteBufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing::MakeLocalClient("wbufc");
    ASSERT_NE(client_, nullptr);
    client_->cidCache().AddEntryForCid(kCid, 0x7f000001, 5660, "localhost", false);
    client_->cidCache().AddEntryForCid(kChunkCid, 0x7f000001, 5661, "localhost", false);
    savedAggregate_ = aggregateWrites;
  }
  void TearDown() override {
    aggregateWrites = savedAggregate_;
    for (Inode *i : open_) client_->inodeTab().Release(i);
    QuorClient::PutClient(client_);
  }
  Inode *File(uint32_t cinum, uint64_t chunkSize, int mode = 0644, uint8_t ctype = 0, bool canCompress = true) {
    QuorClntFileAttr a;
    a.chunkSize = chunkSize;
    a.mode = mode;
    a.canCompress = canCompress;
    a.compressorType = ctype;
    a.valid = 1;
    Inode *i = client_->inodeTab().CreateOrUpdate(Fid(kCid, cinum, 1), &a, nullptr, true, true, false);
    open_.push_back(i);
    return i;
  }
  int Write(Inode *i, uint64_t off, std::vector<uint8_t> &d) {
    std::vector<iovec> v = Vecs(off, d);
    return client_->WriteBuffered(i, off, int(d.size()), int(v.size()), v.data(), false, false, 0, false);
  }
  int FsHandle(int proc, const google::protobuf::MessageLite &q, google::protobuf::MessageLite *r) {
    if (proc == AllocateFidProc) {
      const auto &req = As<AllocateFidRequest>(q);
      auto *resp = As<AllocateFidResponse>(r);
      ++allocs_;
      resp->set_status(0);
      *resp->mutable_fid() = Fid(kChunkCid, uint32_t(100 + req.chunkindex()), uint32_t(allocs_.load()));
      return 0;
    }
    if (proc == SetattrSUProc || proc == SetattrProc) {
      const auto &req = As<SetattrRequest>(q);
      setattrModes_.push_back(int(req.sattr().mode()));
      auto *resp = As<SetattrResponse>(r);
      resp->set_status(setattrStatus_);
      resp->mutable_attr()->set_mode(req.sattr().mode());
      return 0;
    }
    return 38;
  }

  testing::Watchdog wd_{120};
  testing::RecordingSleeper sleeper_;
  FakeFileServer fs_{[this](int p, const google::protobuf::MessageLite &q, google::protobuf::MessageLite *r,
                            uint16_t) { return FsHandle(p, q, r); }};
  FakeWriteServer ws_;
  QuorClient *client_ = nullptr;
  std::vector<Inode *> open_;
  std::atomic<int> allocs_{0};
  std::vector<int> setattrModes_;
  int setattrStatus_ = 0;
  bool savedAggregate_ = true;
};

TEST_F(WriteBufTest, WritesAreCutIntoPiecesAndClusters) {
  struct Case {
    uint64_t off;
    size_t len;
    // fid (0: primary, else chunk cid), offset within the fid, count
    std::vector<std::tuple<uint32_t, uint64_t, uint32_t>> requests;
  } cases[] = {
      {0, 200 * 1024, {{0, 0, 65536}, {kChunkCid, 65536, 131072}, {kChunkCid, 196608, 8192}}},
      {60000, 10000, {{0, 60000, 5536}, {kChunkCid, 65536, 4464}}},
  };
  aggregateWrites = false;  // every write call's last cluster goes at once
  uint32_t cinum = 10;
  for (const Case &c : cases) {
    Inode *i = File(cinum++, 256ull << 20, 0644, 0, false);
    size_t before = ws_.Seen().size();
    std::vector<uint8_t> d = Random(c.len, 7);
    ASSERT_EQ(Write(i, c.off, d), int(c.len));
    EXPECT_EQ(i->fattr_.fileSize, c.off + c.len);  // known before any flush
    ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
    std::vector<SeenWrite> seen = ws_.Seen();
    ASSERT_EQ(seen.size() - before, c.requests.size()) << c.off;
    // Queued buffers go out from several flushers in any order.
    std::sort(seen.begin() + long(before), seen.end(), [](const SeenWrite &a, const SeenWrite &b) {
      return std::make_pair(a.req.fid().cid(), a.req.offset()) < std::make_pair(b.req.fid().cid(), b.req.offset());
    });
    for (size_t k = 0; k < c.requests.size(); ++k) {
      const WriteFileRequest &r = seen[before + k].req;
      uint32_t cid = std::get<0>(c.requests[k]);
      EXPECT_EQ(r.fid().cid(), cid == 0 ? kCid : cid) << c.off << " " << k;
      EXPECT_EQ(r.offset(), std::get<1>(c.requests[k])) << c.off << " " << k;
      EXPECT_EQ(r.count(), std::get<2>(c.requests[k])) << c.off << " " << k;
      EXPECT_TRUE(r.needrespattrs() && r.checkpermsforowner() && r.isremote());
    }
    // What the server put together is what was written.
    std::vector<uint8_t> prim = ws_.Data(i->primaryFid_);
    ASSERT_GE(prim.size(), size_t(c.off < 65536 ? 65536 > c.off + c.len ? c.off + c.len : 65536 : 0));
    EXPECT_EQ(0, memcmp(prim.data() + c.off, d.data(), std::min<size_t>(c.len, 65536 - c.off)));
  }
  EXPECT_EQ(allocs_.load(), 2);  // chunk 0 of each file, once
}

TEST_F(WriteBufTest, FlushRequiredReasons) {
  Inode *i = File(20, 0);
  std::vector<uint8_t> blk = Random(8192, 3), small = Random(100, 4);
  iovec one{blk.data(), 8192}, tiny{small.data(), 100};
  FidMsg f = i->primaryFid_, other = Fid(kCid, 99, 1);
  QuorClntWriteBuffer *b = QuorClntWriteBuffer::Allocate();
  EXPECT_FALSE(b->FlushRequired(client_, i, 0, f, 1, &one, 0, 8192));  // empty
  client_->AddCredentials(&b->creds_, nullptr, nullptr);
  ASSERT_EQ(b->AddCluster(client_, i, 65536, f, 1, &one, 65536, 8192, 0, true, false, 1, false), 1 - aggregateWrites);
  struct Case {
    const char *what;
    FidMsg fid;
    uint64_t off;
    iovec *v;
    uint32_t len;
    bool want;
  } cases[] = {
      {"same fid, contiguous, aligned", f, 73728, &one, 8192, false},
      {"another fid", other, 73728, &one, 8192, true},
      {"not contiguous", f, 81920, &one, 8192, true},
  };
  for (const Case &c : cases) EXPECT_EQ(b->FlushRequired(client_, i, c.off, c.fid, 1, c.v, c.off, c.len), c.want) << c.what;
  // Contiguous but not aligned: after a piece of 100 bytes.
  ASSERT_GE(b->AddCluster(client_, i, 73728, f, 1, &tiny, 73728, 100, 0, true, false, 1, false), 0);
  EXPECT_TRUE(b->FlushRequired(client_, i, 73828, f, 1, &tiny, 73828, 100));
  b->Reset();

  // More than 64 KiB on the wire.
  for (int k = 0; k < 9; ++k)
    ASSERT_GE(b->AddCluster(client_, i, 65536 + 8192 * k, f, 1, &one, 65536 + 8192 * k, 8192, 1, true, false, 1, false), 0);
  EXPECT_EQ(b->wirelen(), 9 * 8192);
  EXPECT_TRUE(b->FlushRequired(client_, i, 65536 + 9 * 8192, f, 1, &one, 65536 + 9 * 8192, 8192));
  b->Reset();

  // 512 KiB of data: compressible clusters that take little room.
  std::vector<uint8_t> zeros(65536, 0);
  std::vector<iovec> zv = Vecs(0, zeros);
  uint64_t off = 65536;
  for (int k = 0; k < 8; ++k, off += 65536)
    ASSERT_GE(b->AddCluster(client_, i, off, f, 8, zv.data(), off, 65536, 1, true, true, 1, false), 0);
  EXPECT_LE(b->wirelen(), 65536);
  EXPECT_EQ(b->request().count(), 524288u);
  EXPECT_TRUE(b->FlushRequired(client_, i, off, f, 1, &one, off, 8192));
  b->Reset();

  // Another identity.
  ASSERT_GE(b->AddCluster(client_, i, 65536, f, 1, &one, 65536, 8192, 1, true, false, 1, false), 0);
  client_->AddCredentials(&b->creds_, nullptr, nullptr);
  EXPECT_FALSE(b->FlushRequired(client_, i, 73728, f, 1, &one, 73728, 8192));
  gid_t g = 777;
  client_->SetThreadLocalUserInfo(4321, &g, 1);
  EXPECT_TRUE(b->FlushRequired(client_, i, 73728, f, 1, &one, 73728, 8192));
  client_->SetThreadLocalDefaultUserInfo();
  b->Reset();
  b->Free();
}

TEST_F(WriteBufTest, ABufferNeverNeedsMoreThanItsPages) {
  // Clusters alternating small compressed output and raw blocks, then a raw
  // 64 KiB cluster: the wire length stays under 64 KiB while the pages run out.
  Inode *i = File(21, 0);
  FidMsg f = i->primaryFid_;
  std::vector<uint8_t> zeros(8192, 0), noise = Random(8192, 5), big = Random(65536, 6);
  iovec z{zeros.data(), 8192}, n{noise.data(), 8192};
  QuorClntWriteBuffer *b = QuorClntWriteBuffer::Allocate();
  client_->AddCredentials(&b->creds_, nullptr, nullptr);
  uint64_t off = 65536;
  for (int k = 0; k < 7; ++k) {
    ASSERT_FALSE(b->FlushRequired(client_, i, off, f, 1, &z, off, 8192));
    ASSERT_GE(b->AddCluster(client_, i, off, f, 1, &z, off, 8192, 1, true, true, 1, false), 0);
    off += 8192;
    ASSERT_FALSE(b->FlushRequired(client_, i, off, f, 1, &n, off, 8192));
    ASSERT_GE(b->AddCluster(client_, i, off, f, 1, &n, off, 8192, 1, true, false, 1, false), 0);
    off += 8192;
  }
  ASSERT_LE(b->wirelen(), 65536);
  EXPECT_EQ(b->pagesInUse(), 14);
  std::vector<iovec> bv = Vecs(0, big);
  EXPECT_TRUE(b->FlushRequired(client_, i, off, f, 8, bv.data(), off, 65536));
  // Forced in anyway, it is refused and nothing is laid.
  EXPECT_EQ(b->AddCluster(client_, i, off, f, 8, bv.data(), off, 65536, 0, true, false, 1, false), -E2BIG);
  EXPECT_EQ(b->pagesInUse(), 14);
  b->Reset();
  b->Free();

  // Through the write path: the same pattern arrives whole.
  aggregateWrites = true;
  std::vector<uint8_t> all;
  for (int k = 0; k < 7; ++k) {
    all.insert(all.end(), zeros.begin(), zeros.end());
    all.insert(all.end(), noise.begin(), noise.end());
  }
  std::vector<uint8_t> head(65536, 1);
  ASSERT_EQ(Write(i, 0, head), 65536);
  std::vector<uint8_t> piece;
  for (size_t at = 0; at < all.size(); at += 8192) {
    piece.assign(all.begin() + long(at), all.begin() + long(at + 8192));
    ASSERT_EQ(Write(i, 65536 + at, piece), 8192);
  }
  ASSERT_EQ(Write(i, 65536 + all.size(), big), 65536);
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  std::vector<uint8_t> got = ws_.Data(f);
  ASSERT_EQ(got.size(), 65536 + all.size() + big.size());
  EXPECT_EQ(0, memcmp(got.data() + 65536, all.data(), all.size()));
  EXPECT_EQ(0, memcmp(got.data() + 65536 + all.size(), big.data(), big.size()));
}

TEST_F(WriteBufTest, OnlyFullAlignedBlocksBeyondTheFirst64KiBAreCompressed) {
  aggregateWrites = false;
  for (uint8_t codec : {uint8_t(1), uint8_t(2), uint8_t(3)}) {
    Inode *i = File(30 + codec, 0, 0644, codec, true);
    std::vector<uint8_t> d = Text(256 * 1024 + 5000);
    ASSERT_EQ(Write(i, 0, d), int(d.size()));
    ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
    EXPECT_EQ(ws_.Data(i->primaryFid_), d) << int(codec);
    size_t compressed = 0;
    for (const SeenWrite &w : ws_.Seen()) {
      if (Key(w.req.fid()) != Key(i->primaryFid_)) continue;
      EXPECT_EQ(w.proc, FileWriteMCProc);
      EXPECT_EQ(w.req.compressortype(), codec);
      uint64_t pos = w.req.offset();
      for (const WriteRequestBlockInfo &bi : w.req.blockinfo()) {
        bool full = pos >= 65536 && pos % 8192 == 0 && pos + 8192 <= d.size();
        EXPECT_EQ(bi.iscompressed(), full) << int(codec) << " at " << pos;
        compressed += bi.iscompressed();
        pos += bi.iscompressed() ? 8192 : bi.length();
      }
    }
    EXPECT_EQ(compressed, 24u) << int(codec);  // [64 KiB, 256 KiB)
  }
  // A file that may not compress sends everything raw.
  Inode *raw = File(39, 0, 0644, 1, false);
  std::vector<uint8_t> d = Text(131072);
  ASSERT_EQ(Write(raw, 0, d), int(d.size()));
  ASSERT_EQ(raw->FlushBuffers(client_, 0, true), 0);
  EXPECT_EQ(ws_.Data(raw->primaryFid_), d);
  for (const SeenWrite &w : ws_.Seen()) {
    if (Key(w.req.fid()) != Key(raw->primaryFid_)) continue;
    for (const WriteRequestBlockInfo &bi : w.req.blockinfo()) EXPECT_FALSE(bi.iscompressed());
  }
}

// A cluster whose first blocks compress and a later one does not goes out
// raw again; the vector its first compressed block extended (the previous
// cluster's last compressed block) must shrink back with it, or every byte
// behind it travels shifted and the server finds bad checksums.
TEST_F(WriteBufTest, AClusterRestartedRawAfterCompressedBlocksArrivesWhole) {
  aggregateWrites = true;
  struct Case {
    const char *name;
    const char *blocks;  // per 8 KiB block past the raw first 64 KiB: c compresses, r does not
  } cases[] = {
      {"third block of the second cluster", "cccccccc" "ccrccccc"},
      {"second block of the second cluster", "cccccccc" "crcccccc"},
      {"last block of the second cluster", "cccccccc" "cccccccr"},
      {"two restarts in a row", "cccccccc" "crcccccc" "cccccccc" "ccccccrc"},
      {"restart after a raw cluster", "cccrcccc" "cccccccc" "ccrccccc"},
  };
  uint32_t cinum = 60;
  for (const Case &c : cases) {
    for (uint8_t codec : {uint8_t(1), uint8_t(2), uint8_t(3)}) {
      Inode *i = File(cinum++, 0, 0644, codec, true);
      std::vector<uint8_t> all = Text(65536);
      for (size_t k = 0; c.blocks[k]; ++k) {
        std::vector<uint8_t> b = c.blocks[k] == 'c' ? Text(8192) : Random(8192, uint32_t(k));
        all.insert(all.end(), b.begin(), b.end());
      }
      ws_.badBlocks = 0;
      // 64 KiB a call, gathered into one buffer.
      std::vector<uint8_t> part;
      for (size_t at = 0; at < all.size(); at += 65536) {
        part.assign(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + 65536)));
        ASSERT_EQ(Write(i, at, part), int(part.size())) << c.name;
      }
      ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0) << c.name << " codec " << int(codec);
      EXPECT_EQ(ws_.badBlocks, 0) << c.name << " codec " << int(codec);
      EXPECT_TRUE(ws_.Data(i->primaryFid_) == all) << c.name << " codec " << int(codec);
      // Each request's wire length is exactly what its blocks say.
      for (const SeenWrite &w : ws_.Seen()) {
        if (Key(w.req.fid()) != Key(i->primaryFid_)) continue;
        uint64_t sum = 0;
        for (const WriteRequestBlockInfo &bi : w.req.blockinfo()) sum += bi.length();
        EXPECT_EQ(sum, w.wire.size()) << c.name << " codec " << int(codec);
      }
    }
  }
}

TEST_F(WriteBufTest, FlushListOrderAndWaiters) {
  Inode *i = File(40, 0);
  FidMsg f = i->primaryFid_;
  std::vector<uint8_t> blk = Random(8192, 9);
  iovec one{blk.data(), 8192};
  QuorClntWriteBuffer *b[3];
  for (int k = 0; k < 3; ++k) {
    b[k] = QuorClntWriteBuffer::Allocate();
    b[k]->inode_ = i;
    uint64_t off = 65536 * uint64_t(k + 1);
    ASSERT_GE(b[k]->AddCluster(client_, i, off, f, 1, &one, off, 8192, 0, true, false, 1, false), 0);
  }
  FlushWaitLock *l = GetFWLock(f);
  {
    std::lock_guard<std::mutex> g(l->m);
    for (int k : {1, 2, 0}) i->AddBufferToFlushList(b[k]);
    EXPECT_EQ(i->wMin_, b[0]);
    EXPECT_EQ(i->wMax_, b[2]);
    EXPECT_EQ(b[0]->wNext_, b[1]);
    EXPECT_EQ(b[1]->wNext_, b[2]);
    EXPECT_EQ(b[2]->wPrev_, b[1]);
    i->wbufCount_ = 3;
  }
  std::atomic<bool> done{false};
  std::thread closer([&] {
    EXPECT_EQ(i->FlushBuffers(client_, 0, true), 0);
    done = true;
  });
  auto attached = [&](QuorClntWriteBuffer *x) {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(l->m);
        if (x->waiters_) return;
      }
      std::this_thread::yield();
    }
  };
  attached(b[2]);  // the closer waits on the highest buffer
  i->MarkBufferClean(b[0]);
  EXPECT_EQ(i->wMin_, b[1]);  // the middle one is now the lowest
  i->MarkBufferClean(b[2]);
  {
    std::lock_guard<std::mutex> g(l->m);
    EXPECT_NE(b[1]->waiters_, nullptr);  // handed down: it waits for the lower one too
    EXPECT_EQ(i->wMax_, b[1]);
  }
  EXPECT_FALSE(done.load());
  i->MarkBufferClean(b[1]);
  closer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(i->wMin_, nullptr);
  EXPECT_EQ(i->wMax_, nullptr);
  for (QuorClntWriteBuffer *x : b) {
    x->Reset();
    x->Free();
  }
}

// Overlapping and out-of-order writes land in write order, also when the
// buffers they overlap are still in flight on other flushers: every request
// is parked at the server and released newest first once nothing else can
// move, so a buffer sent before the one it overlaps had finished would be
// overwritten by the older data.
TEST_F(WriteBufTest, OverlappingWritesLandInWriteOrder) {
  StartWriteFlushers(4);
  struct W {
    uint64_t off;
    size_t len;
  };
  const std::vector<std::vector<W>> patterns = {
      {{0, 65536}, {65536, 65536}, {131072, 65536}},                       // sequential, disjoint
      {{0, 131072}, {0, 131072}, {0, 131072}},                              // the same range again and again
      {{196608, 65536}, {131072, 65536}, {65536, 65536}, {0, 65536}},       // backwards
      {{0, 100000}, {50000, 100000}, {24676, 5000}, {149999, 2}},           // unaligned overlaps
      {{0, 8192}, {262144, 8192}, {4096, 8192}, {258048, 8192}, {0, 300000}},  // interleaved, then all of it
      {{65536, 8192}, {0, 200000}, {70000, 10}, {8192, 8192}, {131072, 65536}},
  };
  uint32_t cinum = 300;
  for (bool aggregate : {true, false}) {
    aggregateWrites = aggregate;
    for (size_t pi = 0; pi < patterns.size(); ++pi) {
      SCOPED_TRACE(::testing::Message() << "pattern " << pi << " aggregate " << aggregate);
      Inode *i = File(cinum++, 0);
      std::vector<uint8_t> model;
      std::vector<std::vector<uint8_t>> data;
      for (size_t k = 0; k < patterns[pi].size(); ++k) {
        const W &w = patterns[pi][k];
        data.push_back(Random(w.len, uint32_t(pi * 100 + k + 1)));
        if (model.size() < w.off + w.len) model.resize(w.off + w.len);
        memcpy(model.data() + w.off, data.back().data(), w.len);
      }
      ws_.park = true;
      std::atomic<bool> done{false};
      std::atomic<int> flushRc{-1};
      std::thread::id writerId;
      std::mutex idMtx;
      idMtx.lock();
      std::thread writer([&] {
        {
          std::lock_guard<std::mutex> g(idMtx);  // writerId is set
        }
        for (size_t k = 0; k < patterns[pi].size(); ++k)
          EXPECT_EQ(Write(i, patterns[pi][k].off, data[k]), int(data[k].size()));
        flushRc = i->FlushBuffers(client_, 0, true);
        done = true;
      });
      writerId = writer.get_id();
      idMtx.unlock();
      FlushWaitLock *l = GetFWLock(i->primaryFid_);
      for (;;) {
        bool writerDone = done.load();
        bool writerParked = false;
        size_t parked = ws_.Parked(writerId, &writerParked);
        size_t listed = 0;
        bool waiting = false;
        {
          std::lock_guard<std::mutex> g(l->m);
          listed = i->flushIndex_.size();
          for (QuorClntWriteBuffer *b = i->wMin_; b; b = b->wNext_) waiting = waiting || b->waiters_ != nullptr;
        }
        if (writerDone && parked == 0) break;
        // Move on only when neither the writer nor a flusher can: the writer
        // waits (or is done) and every listed buffer is parked or queued
        // behind busy flushers.
        int queued = g_WriteQueue.NumQueued(), idle = g_WriteQueue.ThreadsAvailable();
        bool writerStuck = writerDone || waiting || writerParked;
        bool flushersStuck = parked + size_t(queued) == listed && (queued == 0 || idle == 0);
        if (writerStuck && flushersStuck && parked > 0) ws_.ReleaseNewest();
        else std::this_thread::yield();
      }
      writer.join();
      ws_.park = false;
      EXPECT_EQ(flushRc.load(), 0);
      std::vector<uint8_t> got = ws_.Data(i->primaryFid_);
      got.resize(std::max(got.size(), model.size()));
      EXPECT_TRUE(got == model);
    }
  }
}

// A close's flush that races a writer returns only once every write that
// had returned before it began is on the server, and loses nothing.
TEST_F(WriteBufTest, AFlushRacingAWriterCoversEveryEarlierWrite) {
  StartWriteFlushers(4);
  aggregateWrites = true;
  Inode *i = File(400, 0);
  constexpr int kWrites = 150;
  constexpr size_t kLen = 20000;  // unaligned: many buffers start mid-page
  std::vector<std::vector<uint8_t>> data;
  for (int k = 0; k < kWrites; ++k) data.push_back(Random(kLen, uint32_t(1000 + k)));
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int k = 0; k < kWrites; ++k) {
      EXPECT_EQ(Write(i, uint64_t(k) * kLen, data[k]), int(kLen));
      written = k + 1;
    }
  });
  int checks = 0;
  while (written.load() < kWrites) {
    int before = written.load();
    ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
    std::vector<uint8_t> got = ws_.Data(i->primaryFid_);
    ASSERT_GE(got.size(), size_t(before) * kLen);
    for (int k = 0; k < before; ++k)
      ASSERT_EQ(memcmp(got.data() + size_t(k) * kLen, data[k].data(), kLen), 0) << "write " << k;
    ++checks;
  }
  writer.join();
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  std::vector<uint8_t> got = ws_.Data(i->primaryFid_);
  ASSERT_EQ(got.size(), size_t(kWrites) * kLen);
  for (int k = 0; k < kWrites; ++k) EXPECT_EQ(memcmp(got.data() + size_t(k) * kLen, data[k].data(), kLen), 0);
  EXPECT_EQ(i->wbufCount_.load(), 0u);
  {
    std::lock_guard<std::mutex> g(GetFWLock(i->primaryFid_)->m);
    EXPECT_TRUE(i->flushIndex_.empty());
  }
  (void)checks;
}

TEST_F(WriteBufTest, ABackgroundFailureIsLatchedAndReportedByFlush) {
  aggregateWrites = true;
  ws_.reply = [](int, const SeenWrite &) { return std::make_pair(0, EIO); };
  Inode *i = File(50, 0);
  std::vector<uint8_t> d = Random(8192, 11);
  ASSERT_EQ(Write(i, 0, d), 8192);  // buffered: the failure comes at the flush
  EXPECT_EQ(i->FlushBuffers(client_, 0, true), -EIO);
  EXPECT_EQ(i->wbufErr_.load(), -EIO);
  // Nothing to send any more, and still not success.
  EXPECT_EQ(i->FlushBuffers(client_, 0, true), -EIO);
  size_t sent = ws_.Seen().size();
  EXPECT_EQ(Write(i, 8192, d), -EIO);  // the next writer gets it, nothing buffered
  EXPECT_EQ(i->FlushBuffers(client_, 0, true), -EIO);
  EXPECT_EQ(ws_.Seen().size(), sent);
}

TEST_F(WriteBufTest, PermissionDeniedEndsAfterOneTry) {
  ws_.reply = [](int, const SeenWrite &) { return std::make_pair(0, EACCES); };
  Inode *i = File(51, 0);
  std::vector<uint8_t> d = Random(8192, 12);
  aggregateWrites = true;
  ASSERT_EQ(Write(i, 0, d), 8192);
  EXPECT_EQ(i->FlushBuffers(client_, 0, true), -EACCES);
  EXPECT_EQ(ws_.Seen().size(), 1u);
}

TEST_F(WriteBufTest, EachIdentityHasBuffersOfItsOwn) {
  aggregateWrites = true;
  Inode *i = File(52, 0);
  std::vector<uint8_t> a = Random(8192, 13), b = Random(8192, 14);
  ASSERT_EQ(Write(i, 0, a), 8192);
  gid_t g = 777;
  client_->SetThreadLocalUserInfo(4321, &g, 1);
  ASSERT_EQ(Write(i, 8192, b), 8192);  // contiguous and aligned, but another user
  client_->SetThreadLocalDefaultUserInfo();
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  std::vector<SeenWrite> seen = ws_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // Both were queued: the flushers may send them in either order.
  if (seen[0].req.offset() > seen[1].req.offset()) std::swap(seen[0], seen[1]);
  EXPECT_EQ(seen[0].req.offset(), 0u);
  EXPECT_EQ(seen[0].req.creds().uid(), client_->clientUid);
  EXPECT_EQ(seen[1].req.offset(), 8192u);
  EXPECT_EQ(seen[1].req.creds().uid(), 4321u);
  ASSERT_EQ(seen[1].req.creds().gids_size(), 1);
  EXPECT_EQ(seen[1].req.creds().gids(0), 777u);
}

TEST_F(WriteBufTest, SetUidBitsAreClearedFirstAndAFailureStopsTheWrite) {
  aggregateWrites = false;
  std::vector<uint8_t> d = Random(100, 15);
  Inode *plain = File(60, 0, 0644);
  ASSERT_EQ(Write(plain, 0, d), 100);
  EXPECT_TRUE(setattrModes_.empty());
  Inode *suid = File(61, 0, 04755);
  ASSERT_EQ(Write(suid, 0, d), 100);
  ASSERT_EQ(setattrModes_.size(), 1u);
  EXPECT_EQ(setattrModes_[0], 0755);
  // After the flush: until then a flusher may be storing the write reply's
  // attributes.
  ASSERT_EQ(suid->FlushBuffers(client_, 0, true), 0);
  EXPECT_EQ(suid->fattr_.mode & 0xc00, 0);

  setattrStatus_ = EPERM;
  Inode *sgid = File(62, 0, 02755);
  EXPECT_EQ(Write(sgid, 0, d), -EPERM);
  // No data went out with the bit set. Counted by fid: the first file's
  // write may still be landing.
  size_t sgidSends = 0;
  for (const SeenWrite &w : ws_.Seen()) sgidSends += Key(w.req.fid()) == Key(sgid->primaryFid_) ? 1 : 0;
  EXPECT_EQ(sgidSends, 0u);
  EXPECT_EQ(sgid->fattr_.fileSize, 0u);
}

// A client destroyed while a flusher still sends a buffer of one of its
// files waits for that send, which touches the file's inode and the client
// to the end, and sends a buffer still open: nothing written is lost and
// no flusher touches freed state.
TEST_F(WriteBufTest, DestroyingAClientWaitsForTheBuffersOfItsFiles) {
  Inode *i = File(80, 0);
  const FidMsg pfid = i->primaryFid_;
  std::vector<uint8_t> sent = Random(100, 17), open = Random(100, 18);
  ws_.park = true;
  aggregateWrites = false;
  ASSERT_EQ(Write(i, 0, sent), 100);  // queued: a flusher takes it and parks at the server
  aggregateWrites = true;
  ASSERT_EQ(Write(i, 8192, open), 100);  // stays open
  bool writerParked = false;
  while (ws_.Parked(std::thread::id(), &writerParked) == 0) std::this_thread::yield();
  // The file's last reference goes without a close, then the client.
  for (Inode *o : open_) client_->inodeTab().Release(o);
  open_.clear();
  QuorClient *client = client_;
  client_ = nullptr;
  std::atomic<bool> destroyed{false};
  std::thread closer([&] {
    QuorClient::PutClient(client);
    destroyed = true;
  });
  std::vector<uint8_t> landed;
  bool openLanded = false;
  for (;;) {
    if (destroyed.load()) {
      landed = ws_.Data(pfid);  // what had reached the server when the destruction ended
      break;
    }
    // The open buffer's send parks beside the flusher's and goes first;
    // then the flusher's, which the destruction must wait for.
    size_t parked = ws_.Parked(std::thread::id(), &writerParked);
    if (parked == 2 || (parked == 1 && openLanded)) {
      ws_.ReleaseNewest();
      openLanded = true;
    } else {
      std::this_thread::yield();
    }
  }
  ws_.park = false;
  while (ws_.Parked(std::thread::id(), &writerParked) > 0) ws_.ReleaseNewest();
  closer.join();
  ASSERT_EQ(landed.size(), 8192u + 100u);
  EXPECT_EQ(memcmp(landed.data(), sent.data(), 100), 0);
  EXPECT_EQ(memcmp(landed.data() + 8192, open.data(), 100), 0);
}

TEST_F(WriteBufTest, BufferedWritesKeepTheSizeTheyRaised) {
  aggregateWrites = true;
  Inode *i = File(70, 0);
  std::vector<uint8_t> d = Random(8192 * 3, 16);
  ASSERT_EQ(Write(i, 0, d), int(d.size()));
  ASSERT_EQ(i->fattr_.fileSize, d.size());
  // A re-walk, listing or stale reply from before the data reached the server.
  AttrMsg stale;
  stale.set_size(0);
  stale.set_mode(0644);
  client_->inodeTab().CreateOrUpdate(i->primaryFid_, nullptr, &stale, false, true, false);
  EXPECT_EQ(i->fattr_.fileSize, d.size());
  QuorClntFileAttr listed;
  listed.fileSize = 10;
  client_->inodeTab().CreateOrUpdate(i->primaryFid_, &listed, nullptr, false, true, false);
  EXPECT_EQ(i->fattr_.fileSize, d.size());
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  // The write reply's attributes are the fid's: its size is not taken.
  EXPECT_EQ(i->fattr_.fileSize, d.size());
  // With nothing in flight, the server's size is the truth again.
  stale.set_size(5);
  client_->inodeTab().CreateOrUpdate(i->primaryFid_, nullptr, &stale, false, true, false);
  EXPECT_EQ(i->fattr_.fileSize, 5u);
}

TEST_F(WriteBufTest, ARefusedMultiCodecWriteFallsBackOrFails) {
  aggregateWrites = false;
  // 38 to every 123: the server knows only the older procedure.
  ws_.reply = [](int, const SeenWrite &w) {
    return std::make_pair(w.proc == FileWriteMCProc ? ENOSYS : 0, 0);
  };
  struct Case {
    uint8_t codec;
    bool canCompress;
    int want;
    uint8_t sentAs;
  } cases[] = {
      {1, true, 0, 1},          // LZF data goes as 23
      {2, false, 0, 1},         // LZ4 file, nothing compressed: raw data goes as 23
      {3, true, -ENOSYS, 0},    // zlib blocks cannot go as 23: fails, not sent for ever
  };
  uint32_t cinum = 80;
  for (const Case &c : cases) {
    // Each case starts with the newer procedures on (a refusal turns them off).
    for (int k = 0; k < 1000000 && !client_->useMCProc(); ++k) client_->CheckIfNewRpcsEnabled();
    ASSERT_TRUE(client_->useMCProc());
    Inode *i = File(cinum++, 0, 0644, c.codec, c.canCompress);
    // Beyond the first 64 KiB, so that the first request carries
    // compressed blocks where the file allows them.
    std::vector<uint8_t> d = Text(65536);
    size_t before = ws_.Seen().size();
    int w = Write(i, 65536, d);
    // A queued buffer may fail before the write call returns: it then
    // reports the latched error itself.
    if (c.want == 0 || w != c.want) {
      ASSERT_EQ(w, int(d.size())) << int(c.codec);
    }
    EXPECT_EQ(i->FlushBuffers(client_, 0, true), c.want) << int(c.codec);
    std::vector<SeenWrite> seen = ws_.Seen();
    EXPECT_LE(seen.size() - before, 6u) << int(c.codec);
    if (c.want == 0) {
      std::vector<uint8_t> got = ws_.Data(i->primaryFid_);
      ASSERT_EQ(got.size(), 131072u);
      EXPECT_TRUE(std::equal(d.begin(), d.end(), got.begin() + 65536)) << int(c.codec);
      EXPECT_EQ(seen.back().proc, FileWriteProc);
      EXPECT_EQ(seen.back().req.compressortype(), c.sentAs);
    }
  }
}

TEST_F(WriteBufTest, AStaleChunkFidIsFetchedAgainOnce) {
  aggregateWrites = false;
  Inode *i = File(90, 1ull << 20);
  ws_.reply = [](int n, const SeenWrite &) { return std::make_pair(0, n == 1 ? ESTALE : 0); };
  std::vector<uint8_t> d = Random(8192, 17);
  ASSERT_EQ(Write(i, 65536, d), 8192);
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  std::vector<SeenWrite> seen = ws_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(allocs_.load(), 2);
  EXPECT_NE(seen[0].req.fid().uniq(), seen[1].req.fid().uniq());
  EXPECT_EQ(ws_.Data(seen[1].req.fid()).size(), 65536u + 8192u);
}

TEST_F(WriteBufTest, EncryptedSendsCarryTheirKeyAndNoPlainText) {
  aggregateWrites = false;
  client_->setDataSecurityOn(true);
  QuorClntFileAttr a;
  a.mode = 0644;
  a.wireSecurityEnabled = true;
  a.canCompress = false;
  a.valid = 1;
  Inode *i = client_->inodeTab().CreateOrUpdate(Fid(kCid, 95, 1), &a, nullptr, true, true, false);
  open_.push_back(i);
  // The first try is answered "retry"; the second must carry the same bytes
  // and key.
  ws_.reply = [](int n, const SeenWrite &) { return std::make_pair(0, n == 1 ? 119 : 0); };
  std::vector<uint8_t> d = Text(20000);
  ASSERT_EQ(Write(i, 0, d), int(d.size()));
  ASSERT_EQ(i->FlushBuffers(client_, 0, true), 0);
  client_->setDataSecurityOn(false);
  std::vector<SeenWrite> seen = ws_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const SeenWrite &w : seen) {
    EXPECT_EQ(w.req.encryptedlength(), 20000u + 32u);
    EXPECT_EQ(w.wire.size(), 20000u + 32u);
    EXPECT_EQ(w.req.datakey().key().size(), 32u);
    EXPECT_EQ(std::search(w.wire.begin(), w.wire.end(), d.begin(), d.begin() + 64), w.wire.end());
  }
  EXPECT_EQ(seen[0].wire, seen[1].wire);
  EXPECT_EQ(seen[0].req.datakey().key(), seen[1].req.datakey().key());
  EXPECT_EQ(ws_.Data(i->primaryFid_), d);
}

TEST_F(WriteBufTest, AllocateFidRepliesAndTheChecksumCheck) {
  Inode *i = File(96, 1ull << 20);
  FidMsg nf;
  ASSERT_EQ(client_->AllocateFid(i, 3, &nf), 0);
  EXPECT_EQ(nf.cid(), kChunkCid);
  EXPECT_EQ(nf.cinum(), 103u);

  // Bytes 01 02 | 03 04 05 at file offset 2 lie on grid positions 2..6:
  // 01<<16 ^ 02<<24 ^ 03 ^ 04<<8 ^ 05<<16 = 0x02040403.
  uint8_t p1[] = {1, 2}, p2[] = {3, 4, 5};
  iovec v[] = {{p1, 2}, {p2, 3}};
  WriteFileRequest r;
  r.set_offset(2);
  r.set_count(5);
  WriteRequestBlockInfo *bi = r.add_blockinfo();
  bi->set_length(5);
  bi->set_crc(0x02040403u);
  EXPECT_TRUE(client_->VerifyCRCWriteReq(&r, 2, v));
  bi->set_crc(0x02040404u);
  EXPECT_FALSE(client_->VerifyCRCWriteReq(&r, 2, v));
}

TEST(WriteBufCrc, GridPositionRotatesTheChecksum) {
  // A byte at grid position g counts shifted by 8 * (g mod 4).
  uint8_t b = 0xab;
  struct {
    uint64_t grid;
    uint32_t want;
  } cases[] = {{0, 0xabu}, {1, 0xab00u}, {2, 0xab0000u}, {3, 0xab000000u}, {4, 0xabu}, {65539, 0xab000000u}};
  for (auto &c : cases) EXPECT_EQ(XorCrcAtGrid(&b, 1, c.grid), c.want) << c.grid;
}

}  // namespace
}  // namespace fs
}  // namespace quor
