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


TEST(LZ4Compressor, StateFitsTheInstalledLibrary) {
  EXPECT_LE(static_cast<size_t>(LZ4_sizeofState()), sizeof(LZ4ScratchMem::scratch));
}

TEST(LZ4Compressor, KeepsExactlyUpToSevenEighths) {
  // Blocks whose library compression is 7168 and 7169 bytes: the codec keeps
  // the first (with the library's very bytes) and refuses the second.
  testing::ExpectKeepsUpToSevenEighths(lz4Compressor, 7000, 7300, RawLz4);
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
