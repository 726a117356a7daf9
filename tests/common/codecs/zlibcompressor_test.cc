/*
 * Tests the zlib codec against plain zlib streams made by a local deflate helper, which serves
 * both as the reference for the size limit and as the source of damaged input. The other tests
 * look at the arena bookkeeping in the scratch memory, which the codec's streams and the direct
 * allocator calls share.
 */
#include "fs/common/zlibcompressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec_inputs.h"
#include "fs/common/xorcrc.h"

namespace quor {
namespace fs {
namespace {

// The library's own deflate with the codec's settings, for comparison.
std::vector<uint8_t> RawDeflate(const std::vector<uint8_t> &in) {
  z_stream zs{};
  // Window bits 13 give an 8 KiB window, as large as one 8192-byte block. These settings must
  // match the codec's, since the threshold test compares the output bytes.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY), Z_OK);
  // With deflateBound bytes of room, a single Z_FINISH call can reach Z_STREAM_END.
  std::vector<uint8_t> out(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<Bytef *>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}


TEST(ZLIBCompressor, KeepsExactlyUpToSevenEighths) {
  testing::ExpectKeepsUpToSevenEighths(zlibCompressor, 6900, 7300, RawDeflate);
}

TEST(ZLIBCompressor, StreamsStayInTheirArenaAndFreeEverything) {
  CompressorScratchMem *scratch = CreateCompressScratchMem();
  // The counters may already be above zero from earlier work, so only their growth is checked at
  // the end.
  uint64_t deflates = zlibDeflateCount.load();
  uint64_t inflates = zlibInflateCount.load();
  for (const testing::RoundTripCase &c : testing::RoundTripCases()) {
    std::vector<uint8_t> out(16384);
    iovec ov{out.data(), out.size()};
    uint16_t len = 0;
    int rc = zlibCompressor.Compress(c.data.data(), static_cast<unsigned int>(c.data.size()), &ov,
                                     1, &len, nullptr, scratch);
    ASSERT_EQ(rc, c.compressible ? 0 : -7) << c.name;
    // A reference, so the check after Decompress below sees the updated counts. Equal allocs and
    // frees must also hold when Compress gives up with -7.
    const MemInfo &mi = scratch->zlib.mi;
    EXPECT_EQ(mi.numAllocs_, mi.numFrees_) << c.name;
    EXPECT_GE(mi.left_, 0) << c.name;
    EXPECT_LE(mi.curr_, mi.scratch_ + mi.len_) << c.name;
    if (rc != 0) continue;
    std::vector<uint8_t> back(8192);
    iovec iv{out.data(), len};
    ASSERT_EQ(zlibCompressor.Decompress(&iv, 1, back.data(), static_cast<int>(c.data.size()),
                                        scratch),
              static_cast<int>(c.data.size()));
    EXPECT_EQ(mi.numAllocs_, mi.numFrees_) << c.name;
  }
  EXPECT_GT(zlibDeflateCount.load(), deflates);
  EXPECT_GT(zlibInflateCount.load(), inflates);
}

TEST(ZLIBCompressor, AllocatorRefusesPastItsArena) {
  CompressorScratchMem *scratch = CreateCompressScratchMem();
  MemInfo &mi = scratch->zlib.mi;
  // Sets up by hand an arena of only 100 bytes at the start of the scratch buffer, so that the
  // limits are reached with small requests.
  mi.scratch_ = mi.curr_ = scratch->zlib.scratch;
  mi.len_ = mi.left_ = 100;
  mi.numAllocs_ = mi.numFrees_ = 0;
  EXPECT_EQ(ZLIBCompressor::AllocFunc(scratch, 1, 101), nullptr);
  void *a = ZLIBCompressor::AllocFunc(scratch, 6, 10);  // 60, rounded to 64
  EXPECT_EQ(a, scratch->zlib.scratch);
  EXPECT_EQ(ZLIBCompressor::AllocFunc(scratch, 1, 64), nullptr);  // 36 left
  EXPECT_NE(ZLIBCompressor::AllocFunc(scratch, 2, 16), nullptr);  // 32
  // items x size beyond 32 bits must not wrap into a small request
  EXPECT_EQ(ZLIBCompressor::AllocFunc(scratch, 0x10000u, 0x10000u), nullptr);
  // Only the 64- and 32-byte grants count; the three refused requests leave the counter alone.
  EXPECT_EQ(mi.numAllocs_, 2);
  ZLIBCompressor::FreeFunc(scratch, a);
  EXPECT_EQ(mi.numFrees_, 1);
}

TEST(ZLIBCompressor, CorruptOrTruncatedInput) {
  std::vector<uint8_t> in = testing::Text(8192);
  std::vector<uint8_t> comp = RawDeflate(in);
  std::vector<uint8_t> truncated(comp.begin(), comp.begin() + comp.size() / 2);
  std::vector<uint8_t> badHeader(comp);
  // The low four bits of the first byte name the method, 8 for deflate; flipping them gives 7,
  // which inflate rejects.
  badHeader[0] ^= 0xff;
  std::vector<uint8_t> badBody(comp);
  // Starts at byte 10, past the two-byte zlib header, so the damage falls in the compressed data.
  for (size_t i = 10; i < 40; ++i) badBody[i] ^= 0x5a;
  std::vector<uint8_t> tooLong = RawDeflate(testing::Zeros(20000));
  std::vector<uint8_t> shortBlock = RawDeflate(testing::Text(100));
  const struct {
    const char *name;
    const std::vector<uint8_t> *data;
    int want;
  } cases[] = {
      {"truncated", &truncated, Z_DATA_ERROR},  // ends early with all input used
      {"bad_header", &badHeader, Z_DATA_ERROR},
      {"too_long", &tooLong, Z_BUF_ERROR},  // output full, input left
      {"short", &shortBlock, 52},
  };
  CompressorScratchMem *scratch = CreateCompressScratchMem();
  for (const auto &c : cases) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[8192]);
    iovec iv{const_cast<uint8_t *>(c.data->data()), c.data->size()};
    EXPECT_EQ(zlibCompressor.Decompress(&iv, 1, out.get(), 8192, scratch), c.want) << c.name;
  }
  // A damaged body is never success, whatever zlib makes of it.
  std::unique_ptr<uint8_t[]> out(new uint8_t[8192]);
  iovec iv{badBody.data(), badBody.size()};
  // Only the full length 8192 means success here, so any other result is accepted.
  EXPECT_NE(zlibCompressor.Decompress(&iv, 1, out.get(), 8192, scratch), 8192);
}

}  // namespace
}  // namespace fs
}  // namespace quor
