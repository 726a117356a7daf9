#include "fs/common/lzf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_inputs.h"
#include "fs/common/xorcrc.h"

#ifdef QUOR_HAVE_LIBLZF
#if __has_include(<lzf.h>)
#include <lzf.h>
#else
#include <liblzf/lzf.h>
#endif
#endif

namespace quor {
namespace fs {
namespace {

int Decode(const std::vector<uint8_t> &in, uint8_t *out, int outLen) {
  iovec iv{const_cast<uint8_t *>(in.data()), in.size()};
  return lzfCompressor.Decompress(&iv, 1, out, outLen, nullptr);
}

std::vector<uint8_t> Bytes(const char *s) { return std::vector<uint8_t>(s, s + strlen(s)); }

TEST(LzfDecompress, HandBuiltStreams) {
  const struct {
    const char *name;
    std::vector<uint8_t> stream;
    std::string want;
  } cases[] = {
      // 02: literal run of 3 ("abc"); 60 02: L = 3 -> 5 bytes, offset 2+1 = 3
      {"literal_then_ref", {0x02, 'a', 'b', 'c', 0x60, 0x02}, "abcabcab"},
      // 00 'x'; 20 00: L = 1 -> 3 bytes at distance 1 (overlapping: repeats x)
      {"overlap_repeat", {0x00, 'x', 0x20, 0x00}, "xxxx"},
      // e0 04 00: L = 7 + 4 = 11 -> 13 bytes at distance 1; then 01: two literals
      {"long_ref", {0x00, 'a', 0xe0, 0x04, 0x00, 0x01, 'b', 'c'}, "a" + std::string(13, 'a') + "bc"},
      // 1f: 32 literals, the longest run
      {"max_literal", [] {
         std::vector<uint8_t> v{0x1f};
         for (int i = 0; i < 32; ++i) v.push_back(static_cast<uint8_t>('A' + i % 26));
         return v;
       }(),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF"},
      // 01 'p' 'q'; 40 01: L = 2 -> 4 bytes at distance 2 -> pqpq
      {"ref_distance2", {0x01, 'p', 'q', 0x40, 0x01}, "pqpqpq"},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> out(8192, 0);
    int n = static_cast<int>(c.want.size());
    ASSERT_EQ(Decode(c.stream, out.data(), n), n) << c.name;
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.want) << c.name;
  }
}

TEST(LzfDecompress, MalformedOrBadShapeIsAnErrorAndStaysInBounds) {
  const struct {
    const char *name;
    std::vector<uint8_t> stream;
    int outLen;
    int want;
  } cases[] = {
      {"first_token_is_ref", {0x20, 0x00}, 8192, -7},
      {"ref_before_start", {0x01, 'a', 'b', 0x20, 0x05}, 8192, -7},
      {"literal_cut_short", {0x05, 'a', 'b'}, 8192, -7},
      {"ref_missing_offset", {0x00, 'a', 0x20}, 8192, -7},
      {"long_ref_missing_length", {0x00, 'a', 0xe0}, 8192, -7},
      {"long_ref_missing_offset", {0x00, 'a', 0xe0, 0x04}, 8192, -7},
      // well formed but short of what the caller expects
      {"short_output", {0x02, 'a', 'b', 'c'}, 8192, -52},
      // a caller length below 1 leaves nothing to produce
      {"zero_length", {0x00, 'a'}, 0, -7},
  };
  for (const auto &c : cases) {
    // Exactly the room the contract allows, so a sanitizer catches overruns.
    int room = std::min(std::max(c.outLen + 264, 0), 8192);
    std::unique_ptr<uint8_t[]> out(new uint8_t[room > 0 ? room : 1]);
    EXPECT_EQ(Decode(c.stream, out.get(), c.outLen), c.want) << c.name;
  }
  std::vector<uint8_t> out(8192);
  iovec three[3] = {{out.data(), 1}, {out.data(), 1}, {out.data(), 1}};
  EXPECT_EQ(lzfCompressor.Decompress(three, 3, out.data(), 8192, nullptr), -7);
  // Lengths whose sum wraps around must not pass for a short input.
  iovec wrap[2] = {{out.data(), 16}, {out.data(), SIZE_MAX - 8}};
  EXPECT_EQ(lzfCompressor.Decompress(wrap, 2, out.data(), 8192, nullptr), -7);
  std::vector<uint8_t> big(8192, 0);
  EXPECT_EQ(Decode(big, out.data(), 8192), -7);
  std::vector<uint8_t> empty;
  EXPECT_EQ(Decode(empty, out.data(), 8192), -7);
}

// A short block is the peer's (or a file's) doing: the host program's
// standard output never hears of it.
TEST(LzfDecompress, ShortBlockWritesNothingToStandardOutput) {
  fflush(stdout);
  char path[] = "/tmp/lzf-stdout-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, 1), 1);
  uint8_t out[8192 + 264];
  int r = Decode({0x02, 'a', 'b', 'c'}, out, 8192);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(r, -52);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0) << "the decoder wrote to standard output";
  close(fd);
}

TEST(LzfDecompress, StopsAtCallerLengthPlusOneToken) {
  // 8192 zeros, and a caller that wants 10 bytes with room for 10 + 264:
  // the decoder delivers 10 and never writes beyond the room.
  std::vector<uint8_t> zeros = testing::Zeros(8192), comp(8192);
  iovec ov{comp.data(), comp.size()};
  uint16_t len = 0;
  ASSERT_EQ(lzfCompressor.Compress(zeros.data(), 8192, &ov, 1, &len, nullptr,
                                   CreateCompressScratchMem()),
            0);
  comp.resize(len);
  std::unique_ptr<uint8_t[]> out(new uint8_t[10 + 264]);
  EXPECT_EQ(Decode(comp, out.get(), 10), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0);
}

TEST(LzfDecompress, LiteralRunSplitAcrossVectors) {
  const std::vector<uint8_t> stream = {0x07, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x60, 0x07};
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    std::vector<uint8_t> a(stream.begin(), stream.begin() + cut), b(stream.begin() + cut, stream.end());
    iovec two[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    std::vector<uint8_t> out(8192, 0);
    ASSERT_EQ(lzfCompressor.Decompress(two, 2, out.data(), 13, nullptr), 13) << cut;
    EXPECT_EQ(std::string(out.begin(), out.begin() + 13), "abcdefghabcde") << cut;
  }
}

TEST(LzfCompress, GoldenBytesAndChecksum) {
  // 16 x 'a': literal 'a' (00 61); a match at distance 1 of 13 bytes, the
  // longest that stays out of the last 2 input bytes (L = 11: e0 04 00);
  // then the last 2 bytes as literals (01 61 61).
  // Checksum: words 00 61 e0 04 ^ 00 01 61 61 = 00 60 81 65 -> 0x65816000.
  std::vector<uint8_t> in(16, 'a');
  std::vector<uint8_t> out(64, 0xee);
  iovec ov{out.data(), out.size()};
  uint16_t len = 0;
  uint32_t crc = 0;
  ASSERT_EQ(lzfCompressor.Compress(in.data(), 16, &ov, 1, &len, &crc, CreateCompressScratchMem()),
            0);
  const std::vector<uint8_t> want = {0x00, 0x61, 0xe0, 0x04, 0x00, 0x01, 0x61, 0x61};
  ASSERT_EQ(len, want.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + len), want);
  EXPECT_EQ(crc, 0x65816000u);

  // No repeat at all: one run of 4 literals (03 77 78 79 7a) is longer than
  // 4 - 4/8 = 4 bytes, so it is not kept.
  std::vector<uint8_t> four = Bytes("wxyz");
  EXPECT_EQ(lzfCompressor.Compress(four.data(), 4, &ov, 1, &len, &crc, CreateCompressScratchMem()),
            -7);
}

TEST(LzfCompress, TwoOutputVectorsAndThresholdLimit) {
  std::vector<uint8_t> in = testing::Text(8192);
  CompressorScratchMem *scratch = CreateCompressScratchMem();
  std::vector<uint8_t> flat(8192);
  iovec one{flat.data(), flat.size()};
  uint16_t flatLen = 0;
  uint32_t flatCrc = 0;
  ASSERT_EQ(lzfCompressor.Compress(in.data(), 8192, &one, 1, &flatLen, &flatCrc, scratch), 0);
  for (size_t first : {size_t(1), size_t(100), size_t(flatLen - 1)}) {
    // The second vector is much larger than needed; a third is ignored.
    std::vector<uint8_t> a(first, 0), b(8192, 0), c(16, 0x77);
    iovec ov[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    uint16_t len = 0;
    uint32_t crc = 0;
    ASSERT_EQ(lzfCompressor.Compress(in.data(), 8192, ov, 3, &len, &crc, scratch), 0) << first;
    EXPECT_EQ(len, flatLen);
    EXPECT_EQ(crc, flatCrc);
    std::vector<uint8_t> joined(a);
    joined.insert(joined.end(), b.begin(), b.begin() + (len - first));
    EXPECT_EQ(0, memcmp(joined.data(), flat.data(), len)) << first;
    EXPECT_EQ(c, std::vector<uint8_t>(16, 0x77));
  }
  // Vectors much larger than the threshold are never written past it:
  // random input gives -7 and the bytes after 7168 stay untouched.
  std::vector<uint8_t> rnd = testing::Random(8192), big(9000, 0x33);
  iovec ov{big.data(), big.size()};
  EXPECT_EQ(lzfCompressor.Compress(rnd.data(), 8192, &ov, 1, nullptr, nullptr, scratch), -7);
  for (size_t i = 7168; i < big.size(); ++i) ASSERT_EQ(big[i], 0x33) << i;
  // Empty input or empty first vector.
  iovec none{big.data(), 0};
  EXPECT_EQ(lzfCompressor.Compress(in.data(), 8192, &none, 1, nullptr, nullptr, scratch), -7);
  EXPECT_EQ(lzfCompressor.Compress(in.data(), 0, &ov, 1, nullptr, nullptr, scratch), -7);
}

// The checksum Compress returns is that of the bytes it wrote, laid on the
// 4-byte grid byte by byte (the second vector continuing the first), for
// output lengths of every residue and first vectors ending at every one.
TEST(LzfCompress, ChecksumMatchesTheOutputOverLengthsAndSplits) {
  auto byteWise = [](const std::vector<uint8_t> &out, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc ^= uint32_t(out[i]) << ((i & 3) * 8);
    return crc;
  };
  CompressorScratchMem *scratch = CreateCompressScratchMem();
  std::vector<uint8_t> text = testing::Text(8192), mixed = testing::Mixed(8192);
  int checked = 0;
  for (const std::vector<uint8_t> *src : {&text, &mixed}) {
    for (unsigned len : {16u, 37u, 100u, 1001u, 4096u, 4099u, 8190u, 8192u}) {
      for (size_t first : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(63), size_t(8192)}) {
        std::vector<uint8_t> a(first, 0), b(8192, 0);
        iovec ov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
        uint16_t outLen = 0;
        uint32_t crc = 0;
        if (lzfCompressor.Compress(src->data(), len, ov, 2, &outLen, &crc, scratch) != 0) continue;
        std::vector<uint8_t> joined(a.begin(), a.begin() + std::min<size_t>(first, outLen));
        if (outLen > first) joined.insert(joined.end(), b.begin(), b.begin() + (outLen - first));
        EXPECT_EQ(crc, byteWise(joined, outLen)) << len << " " << first;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0);  // the table is not all incompressible
}

#ifdef QUOR_HAVE_LIBLZF
// The format is shared with the LZF library: each side reads the other's
// output, for every input of the table.
TEST(LzfCompress, InteroperatesWithLibLzf) {
  CompressorScratchMem *scratch = CreateCompressScratchMem();
  for (const testing::RoundTripCase &c : testing::RoundTripCases()) {
    unsigned int n = static_cast<unsigned int>(c.data.size());
    std::vector<uint8_t> ours(8192);
    iovec ov{ours.data(), ours.size()};
    uint16_t len = 0;
    if (lzfCompressor.Compress(c.data.data(), n, &ov, 1, &len, nullptr, scratch) == 0) {
      std::vector<uint8_t> back(n + 1);
      EXPECT_EQ(lzf_decompress(ours.data(), len, back.data(), n + 1), n) << c.name;
      EXPECT_EQ(0, memcmp(back.data(), c.data.data(), n)) << c.name;
    }
    std::vector<uint8_t> theirs(n + n / 16 + 64);
    unsigned int tlen = lzf_compress(c.data.data(), n, theirs.data(),
                                     static_cast<unsigned int>(theirs.size()));
    if (tlen == 0 || tlen >= 8192) continue;
    std::vector<uint8_t> back(8192, 0);
    iovec iv{theirs.data(), tlen};
    EXPECT_EQ(lzfCompressor.Decompress(&iv, 1, back.data(), static_cast<int>(n), nullptr),
              static_cast<int>(n))
        << c.name;
    EXPECT_EQ(0, memcmp(back.data(), c.data.data(), n)) << c.name;
  }
}
#endif

}  // namespace
}  // namespace fs
}  // namespace quor
