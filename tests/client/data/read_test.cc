// The client's read path against the test cluster: files written with each
// codec read back over the connection and through shared memory, at
// unaligned offsets and across chunk edges; sparse files; the end of the
// file; a corrupted block; a stale chunk fid after a truncate; a refused
// newer read procedure; caller pool pages that start inside a page.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/client/data/datatest.h"
#include "tests/client/tracecapture.h"

namespace quor {
namespace fs {
namespace {

using testing::Compressible;
using testing::DataTest;
using testing::FileServer;
using testing::kPage;
using testing::Pattern;

constexpr uint64_t kChunk = 1 << 20;

void EnsurePool() {
  if (shmem.TotalPages() == 0) {
    ASSERT_EQ(shmem.Init(2560, 0), 0);
  }
}

class ReadTest : public DataTest {};

TEST_F(ReadTest, EveryCodecReadsBackOverTheConnectionAndThroughSharedMemory) {
  EnsurePool();
  const uint64_t size = 2 * kChunk + kChunk / 2 + 123;
  struct Range {
    uint64_t off;
    uint32_t len;
  } ranges[] = {
      {0, uint32_t(size)},                // everything, three chunks
      {100, 5000},                        // unaligned, inside a page
      {8190, 9000},                       // unaligned across pages
      {65000, 2000},                      // across the end of the first 64 KiB
      {kChunk - 3000, 10000},             // across a chunk edge
      {2 * kChunk + 8190, 20000},         // in the last chunk
      {size - 100, 1000},                 // past the end of the file
  };
  for (uint32_t codec : {0u, 1u, 2u, 3u}) {
    const std::string name = "f" + std::to_string(codec);
    const std::string bytes = codec == 0 ? Pattern(size, 7) : Compressible(size, codec);
    FidMsg f = NewFile(name, kChunk);
    ASSERT_EQ(RawWrite(f, kChunk, 0, bytes, codec), 0) << codec;
    Inode *in = OpenFile(name);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->fattr_.fileSize, size);
    for (bool local : {false, true}) {
      configuredLocalIO.store(local);
      tc_->ResetDataBytes();
      uint64_t localSum = 0;
      for (const Range &r : ranges) {
        std::string got;
        bool eof = false;
        uint64_t localBytes = 0;
        int n = Read(in, r.off, r.len, &got, &eof, &localBytes);
        uint64_t want = std::min<uint64_t>(r.len, size - r.off);
        ASSERT_EQ(n, int(want)) << "codec " << codec << " local " << local << " off " << r.off;
        EXPECT_TRUE(got == bytes.substr(r.off, want)) << "codec " << codec << " local " << local << " off " << r.off;
        EXPECT_EQ(eof, want < r.len) << r.off;
        localSum += localBytes;
      }
      testcluster::DataBytes moved = tc_->DataBytesMoved();
      if (local) {
        EXPECT_GT(moved.readShm, 0u) << codec;
        EXPECT_GT(localSum, 0u) << codec;
      } else {
        EXPECT_EQ(moved.readShm, 0u) << codec;
        EXPECT_EQ(localSum, 0u) << codec;
        EXPECT_GT(moved.readRemote, 0u) << codec;
      }
    }
  }
}

TEST_F(ReadTest, ASparseFileReadsZerosWithoutAskingForChunksWithoutData) {
  FidMsg f = NewFile("sparse", kChunk);
  const std::string tail = Pattern(100, 3);
  ASSERT_EQ(RawWrite(f, kChunk, 3 * kChunk + 5, tail), 0);
  Inode *in = OpenFile("sparse");
  ASSERT_NE(in, nullptr);
  const uint64_t size = 3 * kChunk + 105;
  ASSERT_EQ(in->fattr_.fileSize, size);
  tc_->ResetCounters();
  std::string got;
  ASSERT_EQ(Read(in, 0, uint32_t(size), &got), int(size));
  EXPECT_TRUE(got.substr(0, 3 * kChunk + 5) == std::string(3 * kChunk + 5, '\0'));
  EXPECT_TRUE(got.substr(3 * kChunk + 5) == tail);
  // The primary fid and chunk 3 hold data; chunks 0 to 2 have no fid.
  EXPECT_EQ(ReadCalls(), 2u);
}

// A file whose end lies in a chunk never written: the zeros stop at the
// end of the file, and the read says so.
TEST_F(ReadTest, ZerosOfAChunkNeverWrittenStopAtTheEndOfTheFile) {
  FidMsg f = NewFile("sparseend", kChunk);
  ASSERT_EQ(RawWrite(f, kChunk, 0, Pattern(100, 3)), 0);
  Inode *in = OpenFile("sparseend");
  ASSERT_NE(in, nullptr);
  in->fattr_.fileSize = kChunk + 100;  // grown, say, by a truncate: chunk 1 has no fid
  std::string got;
  bool eof = false;
  EXPECT_EQ(Read(in, kChunk, 3 * kPage, &got, &eof), 100);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(got == std::string(100, '\0'));
}

// A reply that delivers nothing where the file is known to hold bytes is
// not the end of the file on its word: the piece is asked for again, over
// the connection and through shared memory.
TEST_F(ReadTest, AnEmptyReplyBelowTheKnownSizeIsAskedAgain) {
  FidMsg f = NewFile("empty", kChunk);
  const std::string bytes = Pattern(4, 2);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("empty");
  ASSERT_NE(in, nullptr);
  for (bool local : {false, true}) {
    if (local) EnsurePool();
    configuredLocalIO.store(local);
    tc_->ResetCounters();
    auto empty = [](ReadFileResponse *r, std::string *data) {
      r->set_count(0);
      r->clear_blockinfo();
      r->set_isremote(true);
      data->clear();
    };
    tc_->faults().RewriteReplyAs<ReadFileResponse>(FileServer(0), FileServerProgramId, FileReadMCProc, empty, 1);
    std::string got;
    bool eof = false;
    EXPECT_EQ(Read(in, 0, 4096, &got, &eof), 4) << local;
    EXPECT_TRUE(got == bytes) << local;
    EXPECT_TRUE(eof);
    EXPECT_EQ(ReadCalls(), 2u) << local;
    // Empty again: the file may really have shrunk; the second word holds.
    tc_->faults().RewriteReplyAs<ReadFileResponse>(FileServer(0), FileServerProgramId, FileReadMCProc, empty, 2);
    tc_->ResetCounters();
    EXPECT_EQ(Read(in, 0, 4096, &got, &eof), 0) << local;
    EXPECT_TRUE(eof);
    EXPECT_EQ(ReadCalls(), 2u) << local;
    tc_->faults().Clear();
  }
}

TEST_F(ReadTest, AtTheEndOfTheFileNothingIsSent) {
  FidMsg f = NewFile("short", kChunk);
  ASSERT_EQ(RawWrite(f, kChunk, 0, Pattern(100, 1)), 0);
  Inode *in = OpenFile("short");
  ASSERT_NE(in, nullptr);
  tc_->ResetCounters();
  std::string got;
  bool eof = false;
  EXPECT_EQ(Read(in, 100, 10, &got, &eof), 0);
  EXPECT_TRUE(eof);
  EXPECT_EQ(Read(in, 5000, 10, &got, &eof), 0);
  EXPECT_EQ(ReadCalls(), 0u);
  // The client's size is old: the server's shorter answer ends the read.
  in->fattr_.fileSize = 1000;
  EXPECT_EQ(Read(in, 0, 1000, &got, &eof), 100);
  EXPECT_TRUE(eof);
  EXPECT_EQ(ReadCalls(), 1u);
}

TEST_F(ReadTest, OneCorruptedBlockIsSentAgainOnceThenTheReadFails) {
  FidMsg f = NewFile("crc", kChunk);
  const std::string bytes = Pattern(3 * kPage, 9);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("crc");
  ASSERT_NE(in, nullptr);
  for (bool local : {false, true}) {
    if (local) EnsurePool();
    configuredLocalIO.store(local);
    tc_->ResetCounters();
    tc_->faults().CorruptReadData(FileServer(0), 1);
    std::string got;
    ASSERT_EQ(Read(in, 10, 3 * kPage - 10, &got), int(3 * kPage - 10)) << local;
    EXPECT_TRUE(got == bytes.substr(10)) << local;
    EXPECT_EQ(ReadCalls(), 2u) << local;

    tc_->ResetCounters();
    tc_->faults().CorruptReadData(FileServer(0), 2);
    EXPECT_EQ(Read(in, 10, 3 * kPage - 10, &got), -5) << local;
    EXPECT_EQ(ReadCalls(), 2u) << local;
  }
  tc_->faults().Clear();
}

// What a read leaves in the trace: each piece's request with its file
// offset, the offset sent and the length, the reply with the same, and on
// a bad block the checksum computed here (the fault flips one byte by 0x5a,
// so computed and expected differ in exactly that byte) and the file line.
TEST_F(ReadTest, TheTraceNamesEachPieceAndTheChecksumComputed) {
  FidMsg f = NewFile("traced", kChunk);
  const std::string bytes = Pattern(2 * 65536, 4);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("traced");
  ASSERT_NE(in, nullptr);
  FidMsg chunk0;
  ASSERT_EQ(ChunkFid(f, 0, &chunk0), 0);
  auto fidText = [](const FidMsg &x) {
    return std::to_string(x.cid()) + "." + std::to_string(x.cinum()) + "." + std::to_string(x.uniq());
  };
  const std::string name = in->fattr_.name;
  for (bool local : {false, true}) {
    if (local) EnsurePool();
    configuredLocalIO.store(local);
    const std::string how = local ? "local" : "remote";
    testing::TraceCapture trace({int(Module::Client)});
    std::string got;
    // Two pieces: [100, 65536) of the primary fid, [65536, 70000) of chunk 0.
    ASSERT_EQ(Read(in, 100, 69900, &got), 69900) << how;
    const std::string p1 = name + " 100 len: 65436, ";
    const std::string p2 = name + " 65536 len: 4464, ";
    for (const std::string &want :
         {">ReadRPC: " + p1 + how + " read req for fid: " + fidText(f) + " off 100 len 65436",
          ">ReadRPC: " + p2 + how + " read req for fid: " + fidText(chunk0) + " off 65536 len 4464",
          "<ReadRPC: " + p1 + "resp for fid: " + fidText(f) + " off 100 len 65436, err: 0",
          "<ReadRPC: " + p2 + "resp for fid: " + fidText(chunk0) + " off 65536 len 4464, err: 0"})
      EXPECT_TRUE(trace.Has(want)) << want << "\n" << trace.Text();

    tc_->faults().CorruptReadData(FileServer(0), 1);
    ASSERT_EQ(Read(in, 70000, 5000, &got), 5000) << how;
    EXPECT_TRUE(got == bytes.substr(70000, 5000)) << how;
    tc_->faults().Clear();
    const std::string text = trace.Text();
    size_t at = text.find("*** Read: CRC FAILURE on block ");
    ASSERT_NE(at, std::string::npos) << text;
    unsigned block = 0, computed = 0, expected = 0;
    ASSERT_EQ(sscanf(text.c_str() + at, "*** Read: CRC FAILURE on block %u, bad crc %x, expect %x", &block, &computed,
                     &expected),
              3);
    uint32_t diff = computed ^ expected;
    int lanes = 0;
    for (int k = 0; k < 4; ++k) {
      uint32_t lane = (diff >> (8 * k)) & 0xff;
      if (lane == 0) continue;
      ++lanes;
      EXPECT_EQ(lane, 0x5au) << how;
    }
    EXPECT_EQ(lanes, 1) << how << " computed " << computed << " expected " << expected;
    const std::string fileLine = "***Read: File " + name + ", CRC FAILURE pfid " + fidText(f) +
                                 ", startOff 70000, len 5000, " + fidText(chunk0) + " off 70000 len 5000";
    EXPECT_TRUE(trace.Has(fileLine)) << fileLine << "\n" << text;
  }
}

// A server whose read reply counts bytes its blocks do not carry, or lays
// them outside their page pieces: the read is -5 and the caller's buffer
// stays as it was, over the connection and through shared memory. Block
// checksums are made to match, so only the fit of the reply refuses it.
TEST_F(ReadTest, AReplyWhoseBlocksDoNotCarryItsCountIsRefusedAndWritesNothing) {
  EnsurePool();
  const std::string bytes = Pattern(40000, 3);
  FidMsg f = NewFile("lies", kChunk, false);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("lies");
  ASSERT_NE(in, nullptr);
  const uint32_t len = 20000;  // one piece over pages of 8192, 8192 and 3616 bytes
  struct Lie {
    const char *what;
    uint32_t count;
    std::vector<uint32_t> lengths;
  } lies[] = {
      {"three 1-byte blocks", len, {1, 1, 1}},
      {"three empty blocks", len, {0, 0, 0}},
      {"no blocks", len, {}},
      {"a short last block", len, {8192, 8192, 100}},
      {"a short block before the last", 8192 + 100 + 3616, {8192, 100, 3616}},
      {"an empty first block", 8192 + 3616, {0, 8192, 3616}},
      {"blocks beyond the count", 100, {8192, 8192, 3616}},
  };
  for (bool local : {false, true}) {
    configuredLocalIO.store(local);
    for (const Lie &lie : lies) {
      tc_->faults().RewriteReplyAs<ReadFileResponse>(
          FileServer(0), FileServerProgramId, FileReadMCProc, [lie](ReadFileResponse *r, std::string *data) {
            // The blocks cut (or padded with zeros) to the lengths of the
            // lie, each with the checksum of what it now carries.
            std::string sent = *data, out;
            size_t at = 0;
            std::vector<uint32_t> had;
            for (const ReadResponseBlockInfo &b : r->blockinfo()) had.push_back(b.length());
            r->clear_blockinfo();
            for (size_t k = 0; k < lie.lengths.size(); ++k) {
              std::string block(lie.lengths[k], '\0');
              if (r->isremote() && k < had.size())
                block.replace(0, std::min<size_t>(block.size(), had[k]), sent, at,
                              std::min<size_t>(block.size(), had[k]));
              if (k < had.size()) at += had[k];
              ReadResponseBlockInfo *bi = r->add_blockinfo();
              bi->set_length(lie.lengths[k]);
              bi->set_iscompressed(false);
              bi->set_crc(XorCrc32::ComputeUnalign(reinterpret_cast<const uint8_t *>(block.data()), 0,
                                                   int(block.size())));
              if (r->isremote()) out += block;
            }
            r->set_count(lie.count);
            *data = out;
          });
      std::vector<uint8_t> buf(len, 0xee);
      std::vector<iovec> iov = testing::PageVectors(buf.data(), 0, len);
      bool eof = false;
      uint64_t localBytes = 0;
      int n = client_->ReadRPC(in, 0, len, len, int(iov.size()), iov.data(), &eof, nullptr, &localBytes, nullptr,
                               nullptr, 0, nullptr);
      EXPECT_EQ(n, -5) << lie.what << (local ? " (local)" : "");
      EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xee), long(len)) << lie.what << (local ? " (local)" : "");
      tc_->faults().Clear();
    }
    // The same file reads back whole without a rewrite.
    std::string got;
    ASSERT_EQ(Read(in, 0, len, &got), int(len)) << local;
    EXPECT_TRUE(got == bytes.substr(0, len)) << local;
  }
}

TEST_F(ReadTest, AStaleChunkFidAfterATruncateIsFetchedAgain) {
  FidMsg f = NewFile("trunc", kChunk);
  ASSERT_EQ(RawWrite(f, kChunk, 0, Pattern(2 * kChunk, 1)), 0);
  Inode *in = OpenFile("trunc");
  ASSERT_NE(in, nullptr);
  std::string got;
  ASSERT_EQ(Read(in, kChunk + 10, 100, &got), 100);
  // Another client truncates and writes again: chunk 1 gets a new fid.
  testcluster::Fid prim{f.cid(), f.cinum(), f.uniq()};
  tc_->model().data().Truncate(prim, kChunk, kChunk);
  const std::string fresh = Pattern(kChunk, 2);
  ASSERT_EQ(RawWrite(f, kChunk, kChunk, fresh), 0);
  tc_->ResetCounters();
  ASSERT_EQ(Read(in, kChunk + 10, 100, &got), 100);
  EXPECT_TRUE(got == fresh.substr(10, 100));
  EXPECT_EQ(tc_->TotalCalls(FileServerProgramId, GetFidMapProc), 1u);
  EXPECT_EQ(ReadCalls(), 2u) << "the stale try and the one after the refresh";
}

TEST_F(ReadTest, ARefusedNewerReadProcedureFallsBackToTheOlderOne) {
  FidMsg f = NewFile("mc", kChunk);
  const std::string bytes = Pattern(20000, 4);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("mc");
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(client_->useMCProc());
  tc_->faults().Reject(FileServer(0), FileServerProgramId, FileReadMCProc, -1);
  tc_->ResetCounters();
  std::string got;
  ASSERT_EQ(Read(in, 0, 20000, &got), 20000);
  EXPECT_TRUE(got == bytes);
  EXPECT_FALSE(client_->useMCProc());
  EXPECT_EQ(tc_->TotalCalls(FileServerProgramId, FileReadMCProc), 1u);
  EXPECT_EQ(tc_->TotalCalls(FileServerProgramId, FileReadProc), 1u);
  EXPECT_TRUE(sleeper_.Sleeps().empty()) << "the fall-back neither counts a try nor sleeps";
  ASSERT_EQ(Read(in, 0, 20000, &got), 20000);
  EXPECT_EQ(tc_->TotalCalls(FileServerProgramId, FileReadMCProc), 1u);
  tc_->faults().Clear();
}

TEST_F(ReadTest, ALocalReadAnsweredOverTheConnectionCountsNoLocalBytes) {
  EnsurePool();
  configuredLocalIO.store(true);
  FidMsg f = NewFile("rem", kChunk);
  const std::string bytes = Pattern(30000, 5);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("rem");
  ASSERT_NE(in, nullptr);
  tc_->faults().AnswerLocalReadsRemote(FileServer(0), 1);
  std::string got;
  uint64_t localBytes = 99;
  ASSERT_EQ(Read(in, 3, 29000, &got, nullptr, &localBytes), 29000);
  EXPECT_TRUE(got == bytes.substr(3, 29000));
  EXPECT_EQ(localBytes, 0u);
  ASSERT_EQ(Read(in, 3, 29000, &got, nullptr, &localBytes), 29000);
  EXPECT_EQ(localBytes, 29000u);
  tc_->faults().Clear();
}

// Caller buffers in the pool (a Java page buffer) of an uncompressed file:
// the server writes each page at its own position, so a buffer that starts
// where the read's in-page offset is not must not take the data in place.
TEST_F(ReadTest, CallerPoolPagesThatStartInsideAPageGetTheRightBytes) {
  EnsurePool();
  configuredLocalIO.store(true);
  FidMsg f = NewFile("pool", kChunk, false);
  const std::string bytes = Pattern(4 * kPage, 6);
  ASSERT_EQ(RawWrite(f, kChunk, 0, bytes), 0);
  Inode *in = OpenFile("pool");
  ASSERT_NE(in, nullptr);
  in->fattr_.canCompress = false;
  iovec pages[3];
  ASSERT_TRUE(shmem.AllocIov(pages, 3));
  uint8_t *p0 = static_cast<uint8_t *>(pages[0].iov_base);
  uint8_t *p1 = static_cast<uint8_t *>(pages[1].iov_base);
  struct Case {
    const char *what;
    uint32_t bufOff;  // where vector 0 starts in its pool page
  } cases[] = {{"buffer at the page start", 0}, {"buffer at the in-page offset", 100}, {"elsewhere", 40}};
  for (const Case &c : cases) {
    std::memset(p0, 0xee, kPage);
    std::memset(p1, 0xee, kPage);
    iovec v[2] = {{p0 + c.bufOff, kPage - 100}, {p1, 1908}};
    bool eof = false;
    uint64_t local = 0;
    ASSERT_EQ(client_->ReadRPC(in, 100, 10000, 0, 2, v, &eof, nullptr, &local, nullptr, nullptr, 0, nullptr), 10000)
        << c.what;
    EXPECT_EQ(std::memcmp(p0 + c.bufOff, bytes.data() + 100, kPage - 100), 0) << c.what;
    EXPECT_EQ(std::memcmp(p1, bytes.data() + kPage, 1908), 0) << c.what;
    EXPECT_EQ(local, 10000u) << c.what;
  }
  shmem.FreeIov(pages, 3);
}

TEST_F(ReadTest, AdviceGoesOncePerPieceWithDataAndFidMapsNameTheServers) {
  FidMsg f = NewFile("advise", kChunk);
  // Data in the primary fid, chunk 0 and chunk 2; chunk 1 has no fid.
  ASSERT_EQ(RawWrite(f, kChunk, 0, Pattern(kChunk, 1)), 0);
  ASSERT_EQ(RawWrite(f, kChunk, 2 * kChunk, Pattern(1000, 2)), 0);
  Inode *in = OpenFile("advise");
  ASSERT_NE(in, nullptr);
  struct Case {
    uint64_t start, length;
    uint64_t calls;
  } cases[] = {
      {0, 0, 3},                  // to the end: primary, chunk 0, chunk 2
      {100, 1000, 1},             // inside the first 64 KiB
      {kChunk + 5, 1000, 0},      // a chunk without data
      {kChunk - 10, kChunk, 1},   // chunk 0's end and chunk 1
      {3 * kChunk, 0, 0},         // beyond the end of the file
  };
  for (const Case &c : cases) {
    tc_->ResetDataBytes();
    EXPECT_EQ(client_->AdviseFile(in, ADVISE_FILE_DONTNEED, c.start, c.length), 0);
    EXPECT_EQ(tc_->DataBytesMoved().adviceCalls, c.calls) << c.start;
  }

  std::vector<char *> hosts;
  std::vector<unsigned short> ports;
  const char *master = nullptr;
  unsigned short masterPort = 0;
  FidMsg fid;
  ASSERT_EQ(client_->GetFidMap(in, 2 * kChunk + 3, &hosts, &ports, &master, &masterPort, &fid), 0);
  EXPECT_NE(fid.cid(), 0u);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0], tc_->Port(FileServer(0)));
  for (char *h : hosts) free(h);
  hosts.clear();
  ports.clear();
  ASSERT_EQ(client_->GetFidMap(in, kChunk + 3, &hosts, &ports, &master, &masterPort, &fid), 0);
  EXPECT_EQ(fid.cid(), 0u);
  EXPECT_TRUE(hosts.empty());
}

}  // namespace
}  // namespace fs
}  // namespace quor
