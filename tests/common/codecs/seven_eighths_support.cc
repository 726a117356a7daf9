/*
 * Searches for 8192-byte blocks whose reference compression lands on either side of the 7/8 limit,
 * then checks that a codec accepts the one and refuses the other. The caller supplies the
 * reference as a function, which must use the codec's own settings because accepted output is
 * compared byte for byte.
 */
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "codec_inputs.h"
#include "fs/common/compressor.h"
#include "fs/common/xorcrc.h"

namespace quor {
namespace fs {
namespace testing {

std::vector<uint8_t> NoiseThenZeros(size_t k) {
  std::vector<uint8_t> v = Random(8192, 11);
  std::fill(v.begin() + k, v.end(), 0);
  return v;
}

void ExpectKeepsUpToSevenEighths(
    BaseCompressor &codec, size_t from, size_t to,
    const std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> &raw) {
  CompressorScratchMem *scratch = CreateCompressScratchMem();
  bool sawAt = false, sawAbove = false;
  for (size_t k = from; k < to && !(sawAt && sawAbove); ++k) {
    std::vector<uint8_t> in = NoiseThenZeros(k);
    std::vector<uint8_t> lib = raw(in);
    // The limit is 8192 - 8192/8 = 7168, so only sizes 7168 and 7169 tell an exact bound from one
    // off by a byte.
    if (lib.size() != 7168 && lib.size() != 7169) continue;
    std::vector<uint8_t> out(8192);
    iovec ov{out.data(), out.size()};
    uint16_t len = 0;
    uint32_t crc = 0;
    int rc = codec.Compress(in.data(), 8192, &ov, 1, &len, &crc, scratch);
    if (lib.size() == 7168) {
      sawAt = true;
      ASSERT_EQ(rc, 0) << k;
      ASSERT_EQ(len, 7168);
      EXPECT_EQ(0, memcmp(out.data(), lib.data(), 7168));
      EXPECT_EQ(crc, XorCrc32::ComputeUnalign(lib.data(), 0, 7168));
    } else {
      sawAbove = true;
      EXPECT_EQ(rc, -7) << k;
    }
  }
  // Without these, a range that never hits both sizes would pass having tested nothing.
  EXPECT_TRUE(sawAt);
  EXPECT_TRUE(sawAbove);
}

}  // namespace testing
}  // namespace fs
}  // namespace quor
