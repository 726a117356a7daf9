// The test cluster's file data over the real transport, with a raw caller
// that builds the data requests by hand: writes and reads over the
// connection and through a shared-memory segment, compressed blocks, the
// checks that refuse a bad write whole, chunk fids and truncation, and the
// data faults.
#include "tests/testcluster/clustertest.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <atomic>
#include <algorithm>
#include <vector>

#include "testcluster/blockcodec.h"
#include "testcluster/testcluster.h"
#include "tests/support/testdata.h"

namespace quor {
namespace testcluster {
namespace {

using test::BindTo;
using test::Call;
using test::kLoopback;
using test::ToMsg;
using test::Watchdog;

constexpr uint32_t kFsProg = fs::FileServerProgramId;
constexpr uint64_t kChunk = 1 << 20;
const ServerRef kFs0{ServerRef::FileServer, 0};

const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Bytes that differ at every position, so a misplaced byte shows.
using testsupport::Pattern;

// A compressible page: runs of a few byte values.
std::string Compressible(uint32_t seed) {
  std::string s(kBlockSize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + ((i / 64 + seed) % 5));
  return s;
}

Fid FromMsg(const fs::FidMsg &m) { return Fid{m.cid(), m.cinum(), m.uniq()}; }

void SetCreds(fs::CredentialsMsg *c) {
  c->set_uid(uint32_t(getuid()));
  c->add_gids(uint32_t(getgid()));
}

// One block of a write as the caller sends it.
struct Block {
  std::string bytes;
  bool compressed = false;
  uint32_t crc = 0;
};

Block Raw(const std::string &bytes, uint64_t fidOff) { return {bytes, false, XorCrc32(U8(bytes), bytes.size(), fidOff)}; }
Block Packed(const std::string &bytes) { return {bytes, true, XorCrc32(U8(bytes), bytes.size(), 0)}; }

std::string Lz4(const std::string &page) {
  std::string out(size_t(LZ4_compressBound(int(page.size()))), '\0');
  int n = LZ4_compress_default(page.data(), &out[0], int(page.size()), int(out.size()));
  out.resize(size_t(n));
  return out;
}

std::string Zlib(const std::string &page) {
  uLongf n = compressBound(uLong(page.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef *>(&out[0]), &n, U8(page), uLong(page.size()), 6);
  out.resize(n);
  return out;
}

// 8192 bytes of 'A' in LZF, by hand: a literal of one byte, 31 back
// references of 264 bytes one byte back (control E0, length byte FF, offset
// byte 00), and one of 7 bytes (control A0, offset byte 00).
std::string LzfAllA() {
  std::string s = {0x00, 'A'};
  for (int i = 0; i < 31; ++i) s += std::string{char(0xE0), char(0xFF), 0x00};
  s += std::string{char(0xA0), 0x00};
  return s;
}

class FileDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions o;
    o.fileservers = 2;
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_EQ(cluster_->Start(), 0);
    ASSERT_TRUE(testsupport::VolumeRootNode(*cluster_, kRootVolumeName, &rootDir_));
    b_ = BindTo(kLoopback, cluster_->Port(kFs0));
  }

  Fid NewFile(const std::string &name, uint64_t chunkSize = kChunk) {
    NewNode n;
    n.chunkSize = chunkSize;
    n.uid = uint32_t(getuid());
    Node out;
    EXPECT_EQ(cluster_->model().names().Create(rootDir_, name, n, &out), 0);
    return Fid{out.cid, out.cinum, out.uniq};
  }

  int Write(const Fid &fid, uint64_t off, const std::vector<Block> &blocks, uint32_t proc = fs::FileWriteProc,
            uint32_t type = 1, fs::WriteFileResponse *respOut = nullptr, int64_t count = -1) {
    fs::WriteFileRequest req;
    *req.mutable_fid() = ToMsg(fid);
    req.set_offset(off);
    req.set_isremote(true);
    req.set_needrespattrs(true);
    req.set_compressortype(type);
    SetCreds(req.mutable_creds());
    std::string data;
    uint64_t covered = 0;
    for (const Block &b : blocks) {
      fs::WriteRequestBlockInfo *bi = req.add_blockinfo();
      bi->set_length(uint32_t(b.bytes.size()));
      bi->set_iscompressed(b.compressed);
      bi->set_crc(b.crc);
      data += b.bytes;
      covered += b.compressed ? kBlockSize : b.bytes.size();
    }
    req.set_count(uint32_t(count >= 0 ? uint64_t(count) : covered));
    iovec iov = {&data[0], data.size()};
    fs::WriteFileResponse resp;
    int err = fs::RpcThr::SendRequest(b_, uint16_t(kFsProg), uint16_t(proc), &req, data.empty() ? 0 : 1,
                                      data.empty() ? nullptr : &iov, &resp, 0, nullptr, nullptr, nullptr);
    if (respOut) *respOut = resp;
    return err != 0 ? -err : resp.status();
  }

  // A read over the connection; `data` gets the bytes after the reply.
  int Read(const Fid &fid, uint64_t off, uint32_t count, fs::ReadFileResponse *resp, std::string *data,
           uint32_t proc = fs::FileReadProc, uint32_t maxType = 3) {
    fs::ReadFileRequest req;
    *req.mutable_fid() = ToMsg(fid);
    req.set_offset(off);
    req.set_count(count);
    req.set_isremote(true);
    if (proc == fs::FileReadMCProc) req.set_maxcompressortype(maxType);
    SetCreds(req.mutable_creds());
    std::string buf(count + 2 * kBlockSize + 64, '\0');
    iovec iov = {&buf[0], buf.size()};
    resp->Clear();
    int err = fs::RpcThr::SendRequest(b_, uint16_t(kFsProg), uint16_t(proc), &req, 0, nullptr, resp, 1, &iov,
                                      nullptr, nullptr);
    if (err != 0) return -err;
    size_t n = resp->has_encryptedlength() ? resp->encryptedlength() : 0;
    if (!resp->has_encryptedlength())
      for (const fs::ReadResponseBlockInfo &bi : resp->blockinfo()) n += bi.length();
    data->assign(buf, 0, n);
    return resp->status();
  }

  // The plain bytes of an uncompressed reply, every block's checksum checked
  // on the grid a reader uses.
  std::string CheckedPlain(uint64_t off, const fs::ReadFileResponse &resp, const std::string &data) {
    std::string out;
    size_t at = 0;
    for (int k = 0; k < resp.blockinfo_size(); ++k) {
      const fs::ReadResponseBlockInfo &bi = resp.blockinfo(k);
      EXPECT_FALSE(bi.iscompressed()) << "block " << k;
      std::string b = data.substr(at, bi.length());
      at += bi.length();
      EXPECT_EQ(XorCrc32(U8(b), b.size(), k == 0 ? off % kBlockSize : 0), bi.crc()) << "block " << k;
      out += b;
    }
    EXPECT_EQ(at, data.size());
    return out;
  }

  Fid Allocate(const Fid &primary, uint64_t chunk, fs::AllocateFidResponse *respOut = nullptr) {
    fs::AllocateFidRequest req;
    *req.mutable_primaryfid() = ToMsg(primary);
    req.set_chunkindex(chunk);
    SetCreds(req.mutable_creds());
    fs::AllocateFidResponse resp;
    EXPECT_EQ(Call(b_, kFsProg, fs::AllocateFidProc, req, &resp), 0);
    EXPECT_EQ(resp.status(), 0);
    if (respOut) *respOut = resp;
    return FromMsg(resp.fid());
  }

  std::string Contents(const std::string &name, uint64_t *size = nullptr) {
    std::string bytes;
    uint64_t sz = 0;
    EXPECT_EQ(cluster_->FileContents(name, &bytes, &sz), 0);
    if (size) *size = sz;
    return bytes;
  }

  std::unique_ptr<TestCluster> cluster_;
  Node rootDir_;
  fs::RpcBinding *b_ = nullptr;
};

TEST(TestClusterBlockCodec, ChecksumsOnTheGridAndHandMadeLzf) {
  // Worked out by hand: 01 02 03 04 | 05 00 00 00 gives 04 02 03 04; at grid
  // 2 the words 00 00 01 02 | 03 04 05 00 give 03 04 04 02; three bytes at
  // grid 1 fill one word from its second byte.
  const uint8_t five[] = {1, 2, 3, 4, 5};
  const uint8_t three[] = {0xa1, 0xb2, 0xc3};
  struct Case {
    const uint8_t *p;
    size_t len;
    uint64_t grid;
    uint32_t crc;
  } cases[] = {
      {five, 5, 0, 0x04030204u}, {five, 5, 2, 0x02040403u}, {five, 5, 8194, 0x02040403u},
      {three, 3, 1, 0xc3b2a100u}, {five, 0, 3, 0u},
  };
  for (const Case &k : cases) EXPECT_EQ(XorCrc32(k.p, k.len, k.grid), k.crc) << k.len << "@" << k.grid;

  std::vector<uint8_t> out(kBlockSize);
  std::string a = LzfAllA();
  ASSERT_EQ(InflateBlock(1, U8(a), a.size(), out.data()), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string(kBlockSize, 'A'));
  // Malformed: a first token that refers back, a stream one byte short, a
  // stream one token long (8456 bytes would come out), a short page.
  const std::string bad[] = {std::string{char(0x20), 0x00}, a.substr(0, a.size() - 1),
                             a + std::string{char(0xE0), char(0xFF), 0x00}, std::string{0x00, 'A'}};
  for (const std::string &s : bad) EXPECT_EQ(InflateBlock(1, U8(s), s.size(), out.data()), EBADE) << s.size();
  EXPECT_EQ(InflateBlock(4, U8(a), a.size(), out.data()), EINVAL);
}

TEST_F(FileDataTest, RawWritesReadBackOverTheConnection) {
  Watchdog dog(60);
  Fid f = NewFile("raw");
  std::string p0 = Pattern(kBlockSize, 1), p1 = Pattern(kBlockSize, 2), tail = Pattern(100, 3);
  fs::WriteFileResponse wr;
  ASSERT_EQ(Write(f, 0, {Raw(p0, 0), Raw(p1, 8192), Raw(tail, 16384)}, fs::FileWriteProc, 1, &wr), 0);
  EXPECT_EQ(wr.count(), 16484u);
  ASSERT_TRUE(wr.has_postopattr());
  EXPECT_EQ(wr.postopattr().size(), 16484u);
  // A partial page merges into what the page holds; a gap reads as zeros.
  std::string mid = Pattern(10, 4);
  ASSERT_EQ(Write(f, 8195, {Raw(mid, 8195)}), 0);
  ASSERT_EQ(Write(f, 40000, {Raw(tail, 40000)}), 0);
  std::string want = p0 + p1 + tail;
  want.replace(8195, 10, mid);
  want.resize(40000, '\0');
  want += tail;
  EXPECT_EQ(Contents("raw"), want);

  struct Case {
    uint64_t off;
    uint32_t count;
    uint32_t got;  // the reply's count: stops at the file size
  } cases[] = {{0, 16484, 16484}, {5, 20000, 20000}, {8190, 8200, 8200}, {39990, 1000, 110}, {40100, 10, 0},
               {90000, 10, 0}};
  for (const Case &k : cases) {
    fs::ReadFileResponse resp;
    std::string data;
    ASSERT_EQ(Read(f, k.off, k.count, &resp, &data), 0) << k.off;
    EXPECT_EQ(resp.count(), k.got) << k.off;
    EXPECT_TRUE(resp.isremote());
    EXPECT_EQ(CheckedPlain(k.off, resp, data), want.substr(size_t(std::min<uint64_t>(k.off, want.size())), k.got))
        << k.off;
    EXPECT_EQ(resp.eof(), k.off + k.got >= want.size()) << k.off;
  }
  DataBytes moved = cluster_->DataBytesMoved();
  EXPECT_EQ(moved.writtenShm, 0u);
  EXPECT_EQ(moved.writtenRemote, 16484u + 10 + 100);
}

TEST_F(FileDataTest, CompressedBlocksRoundTripAndGoOutCompressedOnlyWhereTheReaderTakesThem) {
  Watchdog dog(60);
  Fid f = NewFile("packed");
  Fid c0 = Allocate(f, 0);
  ASSERT_NE(c0.cid, 0u);
  const std::string lz = Compressible(1), zl = Compressible(2);
  // LZ4 at chunk offset 65536, zlib after it, LZF (by hand) after that.
  ASSERT_EQ(Write(c0, 65536, {Packed(Lz4(lz))}, fs::FileWriteMCProc, 2), 0);
  ASSERT_EQ(Write(c0, 73728, {Packed(Zlib(zl))}, fs::FileWriteMCProc, 3), 0);
  ASSERT_EQ(Write(c0, 81920, {Packed(LzfAllA())}, fs::FileWriteProc, 1), 0);
  uint64_t size = 0;
  std::string all = Contents("packed", &size);
  ASSERT_EQ(size, 90112u);
  EXPECT_EQ(all.substr(65536), lz + zl + std::string(kBlockSize, 'A'));
  // Compressed blocks are kept as they came.
  EXPECT_EQ(cluster_->model().data().StoredBytes(), Lz4(lz).size() + Zlib(zl).size() + LzfAllA().size());

  struct Case {
    const char *what;
    uint32_t proc;
    uint32_t maxType;
    uint64_t off;
    uint32_t count;
    std::vector<int> compressedType;  // per block: its type, or -1 raw
  } cases[] = {
      {"122 up to zlib: all three compressed", fs::FileReadMCProc, 3, 65536, 24576, {2, 3, 1}},
      {"122 up to LZ4: zlib inflated", fs::FileReadMCProc, 2, 65536, 24576, {2, -1, 1}},
      {"22: only LZF compressed", fs::FileReadProc, 0, 65536, 24576, {-1, -1, 1}},
      {"pages not covered whole go raw", fs::FileReadMCProc, 3, 65537, 16382, {-1, -1}},
      {"a page covered whole after a partial one", fs::FileReadMCProc, 3, 65537, 16383, {-1, 3}},
  };
  for (const Case &k : cases) {
    fs::ReadFileResponse resp;
    std::string data;
    ASSERT_EQ(Read(c0, k.off, k.count, &resp, &data, k.proc, k.maxType), 0) << k.what;
    ASSERT_EQ(resp.blockinfo_size(), int(k.compressedType.size())) << k.what;
    std::string plain;
    size_t at = 0;
    for (int i = 0; i < resp.blockinfo_size(); ++i) {
      const fs::ReadResponseBlockInfo &bi = resp.blockinfo(i);
      std::string b = data.substr(at, bi.length());
      at += bi.length();
      EXPECT_EQ(bi.iscompressed(), k.compressedType[size_t(i)] >= 0) << k.what << " block " << i;
      if (bi.iscompressed()) {
        EXPECT_EQ(int(bi.compressortype()), k.compressedType[size_t(i)]) << k.what;
        EXPECT_EQ(XorCrc32(U8(b), b.size(), 0), bi.crc()) << k.what;
        std::string page(kBlockSize, '\0');
        ASSERT_EQ(InflateBlock(bi.compressortype(), U8(b), b.size(), reinterpret_cast<uint8_t *>(&page[0])), 0);
        plain += page;
      } else {
        EXPECT_EQ(XorCrc32(U8(b), b.size(), i == 0 ? k.off % kBlockSize : 0), bi.crc()) << k.what;
        plain += b;
      }
    }
    EXPECT_EQ(plain, all.substr(size_t(k.off), k.count)) << k.what;
  }
}

TEST_F(FileDataTest, ABadBlockRefusesTheWholeWrite) {
  Watchdog dog(60);
  Fid f = NewFile("checked");
  Fid c0 = Allocate(f, 0);
  std::string before = Pattern(3 * kBlockSize, 9);
  ASSERT_EQ(Write(c0, 65536, {Raw(before.substr(0, 8192), 65536), Raw(before.substr(8192, 8192), 73728),
                              Raw(before.substr(16384), 81920)}),
            0);
  std::string good = Pattern(kBlockSize, 10);
  Block wrongCrc = Raw(Pattern(kBlockSize, 11), 73728);
  wrongCrc.crc ^= 1;
  Block crcOffGrid = Raw(Pattern(100, 12), 0);  // the checksum at grid 0, the block at 73729
  std::string shortLzf = {0x00, 'A', char(0xE0), char(0xFF), 0x00};  // 265 bytes, not 8192
  struct Case {
    const char *what;
    std::vector<Block> blocks;
    uint64_t off;
    uint32_t proc, type;
    int64_t count;
    int status;
  } cases[] = {
      {"a wrong checksum in the second block", {Raw(good, 65536), wrongCrc}, 65536, fs::FileWriteProc, 1, -1,
       EBADE},
      {"a checksum on the wrong grid", {crcOffGrid}, 73729, fs::FileWriteProc, 1, -1, EBADE},
      {"an LZF block that inflates short", {Raw(good, 65536), Packed(shortLzf)}, 65536, fs::FileWriteProc, 1, -1,
       EBADE},
      {"LZ4 bytes sent as zlib", {Packed(Lz4(Compressible(3)))}, 65536, fs::FileWriteMCProc, 3, -1, EBADE},
      {"a compressed block off its page", {Raw(Pattern(8, 13), 65536), Packed(Lz4(Compressible(3)))}, 65536,
       fs::FileWriteMCProc, 2, -1, EBADE},
      {"a raw block across a page edge", {Raw(Pattern(200, 14), 73700)}, 73700, fs::FileWriteProc, 1, -1, EBADE},
      {"a count the blocks do not make", {Raw(good, 65536)}, 65536, fs::FileWriteProc, 1, 4096, EINVAL},
      {"a 23 that names zlib", {Packed(Zlib(Compressible(4)))}, 65536, fs::FileWriteProc, 3, -1, EINVAL},
      {"past the end of the chunk", {Raw(good, kChunk)}, kChunk, fs::FileWriteProc, 1, -1, EINVAL},
      {"an offset that wraps around", {Raw(Pattern(200, 16), 0)}, UINT64_MAX - 99, fs::FileWriteProc, 1, -1, EINVAL},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(Write(c0, k.off, k.blocks, k.proc, k.type, nullptr, k.count), k.status) << k.what;
    uint64_t size = 0;
    std::string now = Contents("checked", &size);
    EXPECT_EQ(size, 65536u + before.size()) << k.what;
    EXPECT_EQ(now.substr(65536), before) << k.what;
  }

  // Data the blocks do not account for, sent raw after the message.
  fs::WriteFileRequest req;
  *req.mutable_fid() = ToMsg(c0);
  req.set_offset(65536);
  req.set_count(100);
  req.set_isremote(true);
  std::string d = Pattern(150, 15);
  fs::WriteRequestBlockInfo *bi = req.add_blockinfo();
  bi->set_length(100);
  bi->set_crc(XorCrc32(U8(d), 100, 65536));
  iovec iov = {&d[0], d.size()};
  fs::WriteFileResponse resp;
  ASSERT_EQ(fs::RpcThr::SendRequest(b_, uint16_t(kFsProg), fs::FileWriteProc, &req, 1, &iov, &resp, 0, nullptr,
                                    nullptr, nullptr),
            0);
  EXPECT_EQ(resp.status(), EBADE);
  EXPECT_EQ(Contents("checked").substr(65536), before);
}

TEST_F(FileDataTest, ChunkFidsLiveInASecondContainerAndATruncateRetiresThem) {
  Watchdog dog(60);
  Fid f = NewFile("chunks");
  auto fidMap = [&](uint64_t from, uint32_t n, fs::GetFidMapResponse *resp) {
    fs::GetFidMapRequest req;
    *req.mutable_primaryfid() = ToMsg(f);
    req.set_chunkindex(from);
    req.set_nchunks(n);
    SetCreds(req.mutable_creds());
    resp->Clear();
    EXPECT_EQ(Call(b_, kFsProg, fs::GetFidMapProc, req, resp), 0);
  };
  fs::GetFidMapResponse m;
  fidMap(0, 4, &m);
  ASSERT_EQ(m.status(), 0);
  ASSERT_EQ(m.fid_size(), 4);
  for (const fs::FidMsg &x : m.fid()) EXPECT_EQ(x.cid(), 0u);
  EXPECT_TRUE(m.eof());

  fs::AllocateFidResponse ar;
  Fid c2 = Allocate(f, 2, &ar);
  EXPECT_NE(c2.cid, 0u);
  EXPECT_NE(c2.cid, f.cid);
  ASSERT_TRUE(ar.has_cinfo());
  EXPECT_EQ(uint32_t(ar.cinfo().containerid()), c2.cid);
  ContainerEntry ce;
  ASSERT_TRUE(cluster_->model().GetContainer(c2.cid, &ce));
  EXPECT_EQ(ce.master, 0);
  EXPECT_TRUE(Allocate(f, 2) == c2);  // a chunk keeps its fid
  Fid c1 = Allocate(f, 1);
  EXPECT_FALSE(c1 == c2);
  EXPECT_EQ(c1.cid, c2.cid);

  std::string page = Pattern(kBlockSize, 20);
  ASSERT_EQ(Write(c2, 0, {Raw(page, 0)}), 0);
  fidMap(0, 4, &m);
  ASSERT_EQ(m.fid_size(), 4);
  EXPECT_EQ(m.fid(0).cid(), 0u);
  EXPECT_TRUE(FromMsg(m.fid(1)) == c1);
  EXPECT_TRUE(FromMsg(m.fid(2)) == c2);
  EXPECT_EQ(m.fid(3).cid(), 0u);
  EXPECT_TRUE(m.eof());
  fidMap(0, 2, &m);
  EXPECT_FALSE(m.eof());
  uint64_t size = 0;
  std::string all = Contents("chunks", &size);
  EXPECT_EQ(size, 2 * kChunk + kBlockSize);
  EXPECT_EQ(all.substr(2 * kChunk), page);
  EXPECT_EQ(all.substr(0, 2 * kChunk), std::string(2 * kChunk, '\0'));  // chunks never written read as zeros

  // Truncate to 0: the old chunk fids answer 116 on every procedure.
  fs::SetattrRequest sr;
  *sr.mutable_node() = ToMsg(f);
  sr.mutable_sattr()->set_size(0);
  SetCreds(sr.mutable_creds());
  fs::SetattrResponse srr;
  ASSERT_EQ(Call(b_, kFsProg, fs::SetattrProc, sr, &srr), 0);
  ASSERT_EQ(srr.status(), 0);
  fs::ReadFileResponse rr;
  std::string data;
  EXPECT_EQ(Read(c2, 0, 100, &rr, &data), ESTALE);
  EXPECT_EQ(Read(c2, 0, 100, &rr, &data, fs::FileReadMCProc), ESTALE);
  EXPECT_EQ(Write(c2, 0, {Raw(page, 0)}), ESTALE);
  EXPECT_EQ(Write(c1, 0, {Raw(page, 0)}, fs::FileWriteMCProc), ESTALE);
  fs::GetFidMapRequest asPrimary;
  *asPrimary.mutable_primaryfid() = ToMsg(c2);
  asPrimary.set_nchunks(1);
  fs::GetFidMapResponse apr;
  ASSERT_EQ(Call(b_, kFsProg, fs::GetFidMapProc, asPrimary, &apr), 0);
  EXPECT_EQ(apr.status(), ESTALE);
  fidMap(0, 4, &m);
  for (const fs::FidMsg &x : m.fid()) EXPECT_EQ(x.cid(), 0u);
  Fid again = Allocate(f, 2);
  EXPECT_NE(again.cid, 0u);
  EXPECT_FALSE(again == c2);
  EXPECT_EQ(Read(again, 0, 100, &rr, &data), 0);
  EXPECT_EQ(rr.count(), 0u);

  // Removing the file retires its chunks as well.
  ASSERT_EQ(Write(again, 0, {Raw(page, 0)}), 0);
  fs::UnlinkRequest ur;
  *ur.mutable_parent() = ToMsg(Fid{rootDir_.cid, rootDir_.cinum, rootDir_.uniq});
  ur.set_name("chunks");
  fs::UnlinkResponse urr;
  ASSERT_EQ(Call(b_, kFsProg, fs::UnlinkProc, ur, &urr), 0);
  ASSERT_EQ(urr.status(), 0);
  EXPECT_EQ(Read(again, 0, 100, &rr, &data), ESTALE);
  EXPECT_EQ(cluster_->model().data().StoredBytes(), 0u);
}

// `quorfs put -f` writes a new file and renames it over the old one: the
// replaced file's data (its chunks too) goes, so overwriting one file again
// and again holds one file's bytes, not every version's.
TEST_F(FileDataTest, AFileReplacedByRenameLetsGoOfItsData) {
  Watchdog dog(60);
  const fs::FidMsg root = ToMsg(Fid{rootDir_.cid, rootDir_.cinum, rootDir_.uniq});
  auto rename = [&](const std::string &from, const std::string &to) {
    fs::RenameRequest req;
    *req.mutable_srcparent() = root;
    *req.mutable_dstparent() = root;
    req.set_srcname(from);
    req.set_dstname(to);
    SetCreds(req.mutable_creds());
    fs::RenameResponse resp;
    int err = Call(b_, kFsProg, fs::RenameProc, req, &resp);
    return err != 0 ? -err : resp.status();
  };
  // One version: an incompressible page in the primary fid and a compressed
  // one in its first chunk.
  struct Version {
    Fid primary, chunk;
    std::string head, packed;
  };
  auto write = [&](const std::string &name, uint32_t seed) {
    Version v;
    v.primary = NewFile(name);
    v.chunk = Allocate(v.primary, 0);
    v.head = Pattern(kBlockSize, seed);
    v.packed = Compressible(seed);
    EXPECT_EQ(Write(v.primary, 0, {Raw(v.head, 0)}), 0);
    EXPECT_EQ(Write(v.chunk, 65536, {Packed(Lz4(v.packed))}, fs::FileWriteMCProc, 2), 0);
    return v;
  };
  Version last = write("target", 1);
  const uint64_t oneVersion = cluster_->model().data().StoredBytes();
  ASSERT_EQ(oneVersion, kBlockSize + Lz4(last.packed).size());
  for (uint32_t i = 2; i < 40; ++i) {
    Version next = write("target.tmp", i);
    ASSERT_EQ(rename("target.tmp", "target"), 0) << i;
    fs::ReadFileResponse rr;
    std::string data;
    EXPECT_EQ(Read(last.chunk, 65536, 100, &rr, &data), ESTALE) << i;  // the replaced file's chunk is gone
    last = next;
    ASSERT_EQ(cluster_->model().data().StoredBytes(), kBlockSize + Lz4(last.packed).size()) << i;
  }
  EXPECT_EQ(Contents("target"), last.head + std::string(65536 - kBlockSize, '\0') + last.packed);
  // A rename onto itself, onto a new name and of a directory over an empty
  // one keep every byte.
  const uint64_t kept = cluster_->model().data().StoredBytes();
  EXPECT_EQ(rename("target", "target"), 0);
  EXPECT_EQ(rename("target", "moved"), 0);
  Node d;
  NewNode dir;
  dir.type = NodeType::Directory;
  ASSERT_EQ(cluster_->model().names().Create(rootDir_, "d1", dir, &d), 0);
  ASSERT_EQ(cluster_->model().names().Create(rootDir_, "d2", dir, &d), 0);
  EXPECT_EQ(rename("d1", "d2"), 0);
  EXPECT_EQ(cluster_->model().data().StoredBytes(), kept);
  EXPECT_EQ(Contents("moved"), last.head + std::string(65536 - kBlockSize, '\0') + last.packed);
}

TEST_F(FileDataTest, ShrinkingAFileZeroesWhatAWriteBeyondItUncovers) {
  Watchdog dog(60);
  Fid f = NewFile("shrink");
  Fid c0 = Allocate(f, 0), c1 = Allocate(f, 1);
  std::string head = Pattern(kBlockSize, 50);
  ASSERT_EQ(Write(f, 0, {Raw(head, 0)}), 0);
  ASSERT_EQ(Write(c0, 65536, {Packed(Lz4(Compressible(5)))}, fs::FileWriteMCProc, 2), 0);
  ASSERT_EQ(Write(c1, 0, {Raw(head, 0)}), 0);
  fs::SetattrRequest sr;
  *sr.mutable_node() = ToMsg(f);
  sr.mutable_sattr()->set_size(65536 + 100);  // inside the compressed page of chunk 0
  fs::SetattrResponse srr;
  ASSERT_EQ(Call(b_, kFsProg, fs::SetattrProc, sr, &srr), 0);
  ASSERT_EQ(srr.status(), 0);
  fs::ReadFileResponse rr;
  std::string data;
  EXPECT_EQ(Read(c1, 0, 10, &rr, &data), ESTALE);  // chunk 1 lies past the new end
  // Writing further on makes the file longer again: what the cut removed
  // reads as zeros, not as the old bytes.
  std::string later = Pattern(10, 51);
  ASSERT_EQ(Write(c0, 65536 + 5000, {Raw(later, 65536 + 5000)}), 0);
  std::string want = head + std::string(65536 - kBlockSize, '\0') + Compressible(5).substr(0, 100) +
                     std::string(4900, '\0') + later;
  EXPECT_EQ(Contents("shrink"), want);
}

// A System V segment of this process, like the client's page pool.
class Segment {
 public:
  explicit Segment(int pages) : size_(size_t(pages) * kBlockSize) {
    id_ = shmget(IPC_PRIVATE, size_, IPC_CREAT | 0600);
    if (id_ >= 0) {
      void *p = shmat(id_, nullptr, 0);
      base_ = p == reinterpret_cast<void *>(-1) ? nullptr : static_cast<uint8_t *>(p);
      shmctl(id_, IPC_RMID, nullptr);  // gone with the last detach
    }
  }
  ~Segment() {
    if (base_) shmdt(base_);
  }
  int id() const { return id_; }
  uint8_t *page(int i) const { return base_ + size_t(i) * kBlockSize; }
  bool ok() const { return base_ != nullptr; }

 private:
  size_t size_;
  int id_ = -1;
  uint8_t *base_ = nullptr;
};

TEST_F(FileDataTest, LocalTransfersUseTheCallersSegment) {
  Watchdog dog(60);
  Segment seg(16);
  ASSERT_TRUE(seg.ok());
  Fid f = NewFile("local");
  Fid c0 = Allocate(f, 0);
  std::string want = Pattern(3 * kBlockSize, 30);
  // A local write: every block's bytes at its segment pieces, one block split
  // over two pieces.
  std::memcpy(seg.page(4), want.data(), kBlockSize);
  std::memcpy(seg.page(9), want.data() + kBlockSize, 5000);
  std::memcpy(seg.page(2) + 100, want.data() + kBlockSize + 5000, kBlockSize - 5000);
  std::memcpy(seg.page(12), want.data() + 2 * kBlockSize, kBlockSize);
  fs::WriteFileRequest wr;
  *wr.mutable_fid() = ToMsg(c0);
  wr.set_offset(65536);
  wr.set_count(uint32_t(want.size()));
  wr.set_isremote(false);
  wr.set_shmsegid(seg.id());
  SetCreds(wr.mutable_creds());
  struct Piece {
    int page;
    uint32_t at, len;
  };
  const std::vector<std::vector<Piece>> pieces = {{{4, 0, 8192}}, {{9, 0, 5000}, {2, 100, 3192}}, {{12, 0, 8192}}};
  for (size_t k = 0; k < pieces.size(); ++k) {
    fs::WriteRequestBlockInfo *bi = wr.add_blockinfo();
    bi->set_length(kBlockSize);
    bi->set_crc(XorCrc32(U8(want) + k * kBlockSize, kBlockSize, 0));
    for (const Piece &p : pieces[k]) {
      fs::ShmIovec *v = bi->add_shmiov();
      v->set_base(uint32_t(p.page * kBlockSize + p.at));
      v->set_len(p.len);
    }
  }
  fs::WriteFileResponse wresp;
  ASSERT_EQ(Call(b_, kFsProg, fs::FileWriteProc | 0x8000, wr, &wresp), 0);
  ASSERT_EQ(wresp.status(), 0);
  EXPECT_EQ(Contents("local").substr(65536), want);

  // A local read at an unaligned offset: block 0 lands at its own position
  // within its page, the others at their pages' starts.
  std::memset(seg.page(0), 0xee, 16 * kBlockSize);
  fs::ReadFileRequest rr;
  *rr.mutable_fid() = ToMsg(c0);
  rr.set_offset(65536 + 100);
  rr.set_count(20000);
  rr.set_isremote(false);
  rr.set_shmsegid(seg.id());
  for (int idx : {7, 3, 11}) rr.add_shmindex(idx);
  SetCreds(rr.mutable_creds());
  cluster_->ResetDataBytes();
  fs::ReadFileResponse resp;
  ASSERT_EQ(Call(b_, kFsProg, fs::FileReadProc | 0x8000, rr, &resp), 0);
  ASSERT_EQ(resp.status(), 0);
  EXPECT_FALSE(resp.isremote());
  EXPECT_EQ(resp.count(), 20000u);
  ASSERT_EQ(resp.blockinfo_size(), 3);
  const uint32_t lens[] = {8092, 8192, 20000 - 8092 - 8192};
  const uint32_t at[] = {100, 0, 0};
  const int pages[] = {7, 3, 11};
  size_t fileAt = 100;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(resp.blockinfo(k).length(), lens[k]);
    std::string got(reinterpret_cast<const char *>(seg.page(pages[k]) + at[k]), lens[k]);
    EXPECT_EQ(got, want.substr(fileAt, lens[k])) << k;
    EXPECT_EQ(XorCrc32(U8(got), got.size(), at[k]), resp.blockinfo(k).crc()) << k;
    fileAt += lens[k];
  }
  EXPECT_EQ(seg.page(7)[99], 0xee);  // nothing before block 0's position
  EXPECT_EQ(cluster_->DataBytesMoved().readShm, 20000u);
  EXPECT_EQ(cluster_->DataBytesMoved().readRemote, 0u);

  // A page outside the segment refuses the read and writes nothing.
  std::memset(seg.page(0), 0xee, 16 * kBlockSize);
  rr.clear_shmindex();
  for (int idx : {7, 3, 16}) rr.add_shmindex(idx);
  ASSERT_EQ(Call(b_, kFsProg, fs::FileReadProc | 0x8000, rr, &resp), 0);
  EXPECT_EQ(resp.status(), EINVAL);
  EXPECT_EQ(seg.page(7)[100], 0xee);

  // The fault answers a local read over the connection.
  cluster_->faults().AnswerLocalReadsRemote(kFs0, 1);
  rr.clear_shmindex();
  for (int idx : {7, 3, 11}) rr.add_shmindex(idx);
  std::string buf(3 * kBlockSize, '\0');
  iovec iov = {&buf[0], buf.size()};
  ASSERT_EQ(fs::RpcThr::SendRequest(b_, uint16_t(kFsProg), fs::FileReadProc | 0x8000, &rr, 0, nullptr, &resp, 1, &iov,
                                    nullptr, nullptr),
            0);
  EXPECT_EQ(resp.status(), 0);
  EXPECT_TRUE(resp.isremote());
  EXPECT_EQ(buf.substr(0, 20000), want.substr(100, 20000));
  EXPECT_EQ(seg.page(7)[100], 0xee);

  // Credentials that name another user (impersonation) do not matter: the
  // segment belongs to the user of the caller's process.
  rr.mutable_creds()->set_uid(uint32_t(getuid()) + 1);
  ASSERT_EQ(Call(b_, kFsProg, fs::FileReadProc | 0x8000, rr, &resp), 0);
  EXPECT_EQ(resp.status(), 0);

  // A segment id that is no segment is refused.
  rr.set_shmsegid(-5);
  ASSERT_EQ(Call(b_, kFsProg, fs::FileReadProc | 0x8000, rr, &resp), 0);
  EXPECT_EQ(resp.status(), EPERM);
}

TEST_F(FileDataTest, ASegmentOfAnotherUserIsNeitherReadNorWritten) {
  Watchdog dog(60);
  if (getuid() != 0) GTEST_SKIP() << "giving a segment to another user needs root";
  Segment victim(4);
  ASSERT_TRUE(victim.ok());
  shmid_ds ds = {};
  ASSERT_EQ(shmctl(victim.id(), IPC_STAT, &ds), 0);
  ds.shm_perm.uid = 4242;  // another user's segment, as an attacker names it
  ASSERT_EQ(shmctl(victim.id(), IPC_SET, &ds), 0);
  Fid f = NewFile("attacked");
  std::string secret = Pattern(kBlockSize, 70), mine = Pattern(kBlockSize, 71);
  std::memcpy(victim.page(0), secret.data(), kBlockSize);
  ASSERT_EQ(Write(f, 0, {Raw(mine, 0)}), 0);
  for (uint32_t claimed : {uint32_t(getuid()), 4242u}) {
    SCOPED_TRACE(claimed);
    fs::ReadFileRequest rr;
    *rr.mutable_fid() = ToMsg(f);
    rr.set_count(kBlockSize);
    rr.set_isremote(false);
    rr.set_shmsegid(victim.id());
    rr.add_shmindex(0);
    rr.mutable_creds()->set_uid(claimed);
    fs::ReadFileResponse resp;
    ASSERT_EQ(Call(b_, kFsProg, fs::FileReadProc | 0x8000, rr, &resp), 0);
    EXPECT_EQ(resp.status(), EPERM);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(victim.page(0)), kBlockSize), secret);
    fs::WriteFileRequest wr;
    *wr.mutable_fid() = ToMsg(f);
    wr.set_count(kBlockSize);
    wr.set_isremote(false);
    wr.set_shmsegid(victim.id());
    wr.mutable_creds()->set_uid(claimed);
    fs::WriteRequestBlockInfo *bi = wr.add_blockinfo();
    bi->set_length(kBlockSize);
    bi->set_crc(XorCrc32(U8(secret), kBlockSize, 0));
    fs::ShmIovec *v = bi->add_shmiov();
    v->set_base(0);
    v->set_len(kBlockSize);
    fs::WriteFileResponse wresp;
    ASSERT_EQ(Call(b_, kFsProg, fs::FileWriteProc | 0x8000, wr, &wresp), 0);
    EXPECT_EQ(wresp.status(), EPERM);
    EXPECT_EQ(Contents("attacked"), mine);
  }
}

TEST(TestClusterFileDataAddress, ALocalTransferOverTheHostsOwnAddressIsLocal) {
  Watchdog dog(60);
  uint32_t eth = test::NonLoopbackAddress();
  if (!eth) GTEST_SKIP() << "no non-loopback address";
  ClusterOptions o;
  o.fileservers = 1;
  o.bindAddress = "0.0.0.0";
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  VolumeEntry root;
  ASSERT_TRUE(c.model().GetVolume(kRootVolumeName, &root));
  Node dir, file;
  ASSERT_TRUE(c.model().names().Get(root.rootCid, kRootCinum, kRootUniq, &dir));
  ASSERT_EQ(c.model().names().Create(dir, "f", NewNode(), &file), 0);
  fs::RpcBinding *b = BindTo(eth, c.Port(kFs0));
  Segment seg(2);
  ASSERT_TRUE(seg.ok());
  std::string want = Pattern(5000, 60);
  std::memcpy(seg.page(1), want.data(), want.size());
  fs::WriteFileRequest wr;
  *wr.mutable_fid() = ToMsg(Fid{file.cid, file.cinum, file.uniq});
  wr.set_count(5000);
  wr.set_isremote(false);
  wr.set_shmsegid(seg.id());
  SetCreds(wr.mutable_creds());
  fs::WriteRequestBlockInfo *bi = wr.add_blockinfo();
  bi->set_length(5000);
  bi->set_crc(XorCrc32(U8(want), want.size(), 0));
  fs::ShmIovec *v = bi->add_shmiov();
  v->set_base(kBlockSize);
  v->set_len(5000);
  fs::WriteFileResponse resp;
  ASSERT_EQ(Call(b, kFsProg, fs::FileWriteProc | 0x8000, wr, &resp), 0);
  EXPECT_EQ(resp.status(), 0);
  std::string got;
  uint64_t size = 0;
  ASSERT_EQ(c.FileContents("f", &got, &size), 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.DataBytesMoved().writtenShm, 5000u);
}

TEST_F(FileDataTest, FaultsCorruptReadRepliesAndTheOtherRulesApplyToDataCalls) {
  Watchdog dog(60);
  Fid f = NewFile("faulty");
  std::string want = Pattern(3 * kBlockSize, 40);
  ASSERT_EQ(Write(f, 0, {Raw(want.substr(0, 8192), 0), Raw(want.substr(8192, 8192), 8192),
                         Raw(want.substr(16384), 16384)}),
            0);
  cluster_->faults().CorruptReadData(kFs0, 1);
  auto crcOk = [&](const fs::ReadFileResponse &resp, const std::string &data) {
    size_t at = 0;
    bool ok = true;
    for (int k = 0; k < resp.blockinfo_size(); ++k) {
      ok = ok && XorCrc32(U8(data) + at, resp.blockinfo(k).length(), 0) == resp.blockinfo(k).crc();
      at += resp.blockinfo(k).length();
    }
    return ok;
  };
  fs::ReadFileResponse resp;
  std::string data;
  ASSERT_EQ(Read(f, 0, 24576, &resp, &data), 0);
  EXPECT_FALSE(crcOk(resp, data));
  EXPECT_NE(data, want);
  ASSERT_EQ(Read(f, 0, 24576, &resp, &data), 0);
  EXPECT_TRUE(crcOk(resp, data));
  EXPECT_EQ(data, want);

  // The scripted rules and the counters cover the data procedures.
  cluster_->ResetCounters();
  cluster_->faults().AnswerStatus(kFs0, kFsProg, fs::FileWriteProc, EIO, 1);
  EXPECT_EQ(Write(f, 0, {Raw(Pattern(100, 41), 0)}), EIO);
  EXPECT_EQ(Contents("faulty"), want);  // its data was not applied
  cluster_->faults().Reject(kFs0, kFsProg, fs::FileReadMCProc, 1);
  EXPECT_EQ(Read(f, 0, 100, &resp, &data, fs::FileReadMCProc), -ENOSYS);
  EXPECT_EQ(Write(f, 0, {Raw(want.substr(0, 100), 0)}), 0);  // the connection is still in step
  EXPECT_EQ(cluster_->Calls(kFs0, kFsProg, fs::FileWriteProc), 2u);
  EXPECT_EQ(cluster_->Calls(kFs0, kFsProg, fs::FileReadMCProc), 1u);

  fs::AdviseFileRequest ar;
  *ar.mutable_fid() = ToMsg(f);
  ar.set_type(fs::ADVISE_FILE_DONTNEED);
  ar.set_count(100);
  fs::AdviseFileResponse aresp;
  ASSERT_EQ(Call(b_, kFsProg, fs::AdviseFileProc, ar, &aresp), 0);
  EXPECT_EQ(aresp.status(), 0);
  EXPECT_EQ(cluster_->DataBytesMoved().adviceCalls, 1u);
}

// Callers on several threads at once, each on its own file and all on one
// shared file whose pages they split between them: every byte lands where it
// was written, as when the calls came one by one.
TEST_F(FileDataTest, CallersOnSeveralThreadsAtOnceStoreExactlyTheirBytes) {
  Watchdog dog(120);
  constexpr int kThreads = 4;
  constexpr size_t kPiece = 1000;  // pieces that straddle pages and merge into them
  constexpr int kPieces = 96;
  // Without chunks: every offset is in the file's own fid.
  Fid shared = NewFile("shared", 0);
  std::vector<Fid> own;
  for (int t = 0; t < kThreads; ++t) own.push_back(NewFile("own" + std::to_string(t), 0));
  const std::string ownWant[kThreads] = {Pattern(kPiece * kPieces, 11), Pattern(kPiece * kPieces, 12),
                                         Pattern(kPiece * kPieces, 13), Pattern(kPiece * kPieces, 14)};
  const std::string sharedWant = Pattern(kPiece * kPieces * kThreads, 99);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPieces; ++k) {
        // Its own file in order, piece by piece.
        uint64_t off = uint64_t(k) * kPiece;
        std::vector<Block> blocks;
        for (uint64_t at = off; at < off + kPiece;) {
          uint64_t end = std::min<uint64_t>(off + kPiece, (at / kBlockSize + 1) * kBlockSize);
          blocks.push_back(Raw(ownWant[t].substr(size_t(at), size_t(end - at)), at));
          at = end;
        }
        if (Write(own[size_t(t)], off, blocks) != 0) failures++;
        // The shared file: piece k*kThreads+t, so neighbours on a page come
        // from other threads.
        uint64_t soff = (uint64_t(k) * kThreads + uint64_t(t)) * kPiece;
        blocks.clear();
        for (uint64_t at = soff; at < soff + kPiece;) {
          uint64_t end = std::min<uint64_t>(soff + kPiece, (at / kBlockSize + 1) * kBlockSize);
          blocks.push_back(Raw(sharedWant.substr(size_t(at), size_t(end - at)), at));
          at = end;
        }
        if (Write(shared, soff, blocks) != 0) failures++;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got;
  uint64_t size = 0;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(cluster_->FileContentsOf(own[size_t(t)], &got, &size), 0);
    EXPECT_EQ(size, ownWant[t].size()) << t;
    EXPECT_TRUE(got.substr(0, size_t(size)) == ownWant[t]) << "file " << t;
  }
  ASSERT_EQ(cluster_->FileContentsOf(shared, &got, &size), 0);
  EXPECT_EQ(size, sharedWant.size());
  EXPECT_TRUE(got.substr(0, size_t(size)) == sharedWant);
  // And over the wire, as a reader sees it.
  fs::ReadFileResponse resp;
  std::string data;
  ASSERT_EQ(Read(own[0], 0, uint32_t(ownWant[0].size()), &resp, &data), 0);
  EXPECT_TRUE(CheckedPlain(0, resp, data) == ownWant[0]);
}

// Stopping a server and shutting the cluster down while callers keep writing
// from several threads: every call ends (answered, or failed with its
// connection), a restarted server answers again, and nothing the workers
// hold outlives the cluster (the sanitizer builds check the last part).
TEST_F(FileDataTest, StopAndShutdownWhileCallersWriteFromSeveralThreads) {
  Watchdog dog(120);
  constexpr int kThreads = 4;
  std::vector<Fid> files;
  for (int t = 0; t < kThreads; ++t) files.push_back(NewFile("busy" + std::to_string(t), 0));
  const std::string page = Pattern(kBlockSize, 5);
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> answered{0};
    std::atomic<int> live{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        struct Leave {
          std::atomic<int> &n;
          ~Leave() { n--; }
        } leave{live};
        for (uint64_t k = 0; !quit.load(); ++k) {
          uint64_t off = (k % 64) * kBlockSize;
          std::vector<Block> blocks;
          for (int i = 0; i < 4; ++i) blocks.push_back(Raw(page, off + uint64_t(i) * kBlockSize));
          if (Write(files[size_t(t)], off, blocks) != 0) return;  // the server went away under it
          answered++;
        }
      });
    }
    // Let the workers get busy: wait for answers, not for time.
    while (answered.load() < 200 && live.load() == kThreads) std::this_thread::yield();
    EXPECT_EQ(live.load(), kThreads) << "a write failed before the server went away";
    if (round == 0) {
      cluster_->StopServer(kFs0);
      quit = true;
      for (std::thread &th : threads) th.join();
      ASSERT_EQ(cluster_->RestartServer(kFs0), 0);
      fs::RpcBinding *again = BindTo(kLoopback, cluster_->Port(kFs0));
      std::swap(again, b_);
      int rc = -1;
      for (int tries = 0; tries < 50 && rc != 0; ++tries) rc = Write(files[0], 0, {Raw(page, 0)});
      EXPECT_EQ(rc, 0);
      std::string got;
      uint64_t size = 0;
      ASSERT_EQ(cluster_->FileContentsOf(files[0], &got, &size), 0);
      EXPECT_TRUE(got.substr(0, kBlockSize) == page);
    } else {
      cluster_.reset();  // shuts down with calls in flight
      quit = true;
      for (std::thread &th : threads) th.join();
    }
  }
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
