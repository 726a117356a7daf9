#include "fs/common/lz4compressor.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec_inputs.h"
#include "fs/common/xorcrc.h"

namespace quor {
namespace fs {
namespace {

std::vector<uint8_t> RawLz4(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(LZ4_compressBound(static_cast<int>(in.size())));
  int n = LZ4_compress_default(reinterpret_cast<const char *>(in.data()),
                               reinterpret_cast<char *>(out.data()), static_cast<int>(in.size()),
                               static_cast<int>(out.size()));
  out.resize(n > 0 ? n : 0);
  return out;
}

// A block of k noise bytes then zeros, whose compressed size grows with k.
std::vector<uint8_t> NoiseThenZeros(size_t k) {
  std::vector<uint8_t> v = testing::Random(8192, 11);
  std::fill(v.begin() + k, v.end(), 0);
  return v;
}

TEST(LZ4Compressor, StateFitsTheInstalledLibrary) {
  EXPECT_LE(static_cast<size_t>(LZ4_sizeofState()), sizeof(LZ4ScratchMem::scratch));
}

TEST(LZ4Compressor, KeepsExactlyUpToSevenEighths) {
  // Find blocks whose library compression is 7168 and 7169 bytes; the codec
  // keeps the first (with the library's very bytes) and refuses the second.
  CompressorScratchMem *scratch = CreateCompressScratchMem();
  bool sawAt = false, sawAbove = false;
  for (size_t k = 7000; k < 7300 && !(sawAt && sawAbove); ++k) {
    std::vector<uint8_t> in = NoiseThenZeros(k);
    std::vector<uint8_t> raw = RawLz4(in);
    if (raw.size() != 7168 && raw.size() != 7169) continue;
    std::vector<uint8_t> out(8192);
    iovec ov{out.data(), out.size()};
    uint16_t len = 0;
    uint32_t crc = 0;
    int rc = lz4Compressor.Compress(in.data(), 8192, &ov, 1, &len, &crc, scratch);
    if (raw.size() == 7168) {
      sawAt = true;
      ASSERT_EQ(rc, 0) << k;
      ASSERT_EQ(len, 7168);
      EXPECT_EQ(0, memcmp(out.data(), raw.data(), 7168));
      EXPECT_EQ(crc, XorCrc32::ComputeUnalign(raw.data(), 0, 7168));
    } else {
      sawAbove = true;
      EXPECT_EQ(rc, -7) << k;
    }
  }
  EXPECT_TRUE(sawAt);
  EXPECT_TRUE(sawAbove);
}

TEST(LZ4Compressor, CorruptOrTruncatedInputIsError52) {
  std::vector<uint8_t> in = testing::Text(8192);
  std::vector<uint8_t> comp = RawLz4(in);
  ASSERT_FALSE(comp.empty());
  // Decodes to 16384 bytes: more than a block.
  std::vector<uint8_t> twoBlocks = RawLz4(testing::Zeros(16384));
  std::vector<uint8_t> truncated(comp.begin(), comp.begin() + comp.size() / 2);
  std::vector<uint8_t> garbage = testing::Random(3000, 5);
  std::vector<uint8_t> badOffset = {0x1f, 'a', 0xff, 0xff, 0x0f};  // match 65535 back
  std::vector<uint8_t> shortBlock = RawLz4(testing::Text(100));     // fewer than asked
  const struct {
    const char *name;
    const std::vector<uint8_t> *data;
  } cases[] = {{"truncated", &truncated},
               {"garbage", &garbage},
               {"bad_offset", &badOffset},
               {"too_long", &twoBlocks},
               {"short", &shortBlock}};
  CompressorScratchMem *scratch = CreateCompressScratchMem();
  for (const auto &c : cases) {
    // Exactly a block of room: a sanitizer catches any write past it.
    std::unique_ptr<uint8_t[]> out(new uint8_t[8192]);
    iovec iv{const_cast<uint8_t *>(c.data->data()), c.data->size()};
    EXPECT_EQ(lz4Compressor.Decompress(&iv, 1, out.get(), 8192, scratch), 52) << c.name;
  }
  // The intact block still decodes, also from two gathered vectors.
  std::unique_ptr<uint8_t[]> out(new uint8_t[8192]);
  size_t cut = 1000;
  iovec two[2] = {{comp.data(), cut}, {comp.data() + cut, comp.size() - cut}};
  ASSERT_EQ(lz4Compressor.Decompress(two, 2, out.get(), 8192, scratch), 8192);
  EXPECT_EQ(0, memcmp(out.get(), in.data(), 8192));
}

}  // namespace
}  // namespace fs
}  // namespace quor
