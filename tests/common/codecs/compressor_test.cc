#include "fs/common/compressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec_inputs.h"
#include "fs/common/xorcrc.h"

namespace quor {
namespace fs {
namespace {

using testing::RoundTripCase;

TEST(CompressionType, NamesAndComparisons) {
  const struct {
    uint8_t code;
    const char *name;
  } names[] = {{0, "default"}, {1, "lzf"}, {2, "lz4"}, {3, "zlib"},
               {4, "unknown"}, {31, "unknown"}, {255, "unknown"}};
  for (const auto &n : names) EXPECT_STREQ(CompressionName(n.code), n.name) << int(n.code);

  // 0 compares as 1, everything else as its unsigned value.
  EXPECT_TRUE(CompressionType::Equal(0, 1));
  EXPECT_TRUE(CompressionType::Equal(1, 0));
  EXPECT_FALSE(CompressionType::Equal(0, 2));
  EXPECT_TRUE(CompressionType::GreaterThan(2, 0));
  EXPECT_FALSE(CompressionType::GreaterThan(1, 0));
  EXPECT_TRUE(CompressionType::GreaterThanEqual(0, 1));
  EXPECT_TRUE(CompressionType::LessThanEqual(0, 1));
  EXPECT_TRUE(CompressionType::LessThanEqual(3, 31));
  EXPECT_FALSE(CompressionType::LessThanEqual(31, 3));
}

TEST(Compressor, UnknownTypeOrEmptyInputDoesNoWork) {
  std::vector<uint8_t> in = testing::Zeros(8192);
  std::vector<uint8_t> out(8192, 0x5a);
  iovec ov{out.data(), out.size()};
  uint16_t len = 77;
  uint32_t crc = 88;
  for (uint32_t type : {4u, 5u, 31u, 0xffffffffu}) {
    EXPECT_EQ(Compressor::Compress(type, in.data(), 8192, &ov, 1, &len, &crc, nullptr), -22);
    iovec iv{in.data(), 100};
    EXPECT_EQ(Compressor::Decompress(type, &iv, 1, out.data(), 8192, nullptr), -22);
  }
  for (uint32_t type : {0u, 1u, 2u, 3u}) {
    iovec empty{in.data(), 0};
    EXPECT_EQ(Compressor::Decompress(type, &empty, 1, out.data(), 8192, nullptr), -22) << type;
    EXPECT_EQ(Compressor::Decompress(type, nullptr, 0, out.data(), 8192, nullptr), -22) << type;
  }
  EXPECT_EQ(len, 77);
  EXPECT_EQ(crc, 88u);
  EXPECT_EQ(out, std::vector<uint8_t>(8192, 0x5a));
}

// Every codec over the table of inputs: what is kept is at most 7/8 of the
// input, carries the checksum of its bytes and decodes back to the input;
// what is not kept gives -7 and leaves retLen/crc alone.
TEST(Compressor, RoundTripEveryCodec) {
  for (uint32_t type : {0u, 1u, 2u, 3u}) {
    for (const RoundTripCase &c : testing::RoundTripCases()) {
      SCOPED_TRACE(std::string(CompressionName(static_cast<uint8_t>(type))) + "/" + c.name);
      unsigned int inLen = static_cast<unsigned int>(c.data.size());
      std::vector<uint8_t> comp(16384, 0);
      iovec ov{comp.data(), comp.size()};
      uint16_t len = 0xffff;
      uint32_t crc = 0xdeadbeef;
      int rc = Compressor::Compress(type, c.data.data(), inLen, &ov, 1, &len, &crc, nullptr);
      if (!c.compressible) {
        EXPECT_EQ(rc, -7);
        EXPECT_EQ(len, 0xffff);
        EXPECT_EQ(crc, 0xdeadbeefu);
        continue;
      }
      ASSERT_EQ(rc, 0);
      EXPECT_LE(len, inLen - inLen / 8);
      EXPECT_EQ(crc, XorCrc32::ComputeUnalign(comp.data(), 0, len));
      // Decoders may use up to a whole block of room.
      std::vector<uint8_t> back(8192, 0xcc);
      iovec iv{comp.data(), len};
      ASSERT_EQ(Compressor::Decompress(type, &iv, 1, back.data(), static_cast<int>(inLen),
                                       nullptr),
                static_cast<int>(inLen));
      EXPECT_EQ(0, std::memcmp(back.data(), c.data.data(), inLen));
      // Split in two vectors anywhere, the input decodes the same.
      for (uint16_t cut : {uint16_t(1), uint16_t(len / 2), uint16_t(len - 1)}) {
        if (cut == 0 || cut >= len) continue;
        std::vector<uint8_t> a(comp.begin(), comp.begin() + cut);
        std::vector<uint8_t> b(comp.begin() + cut, comp.begin() + len);
        iovec two[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
        std::fill(back.begin(), back.end(), 0xcc);
        ASSERT_EQ(Compressor::Decompress(type, two, 2, back.data(), static_cast<int>(inLen),
                                         nullptr),
                  static_cast<int>(inLen))
            << "cut " << cut;
        EXPECT_EQ(0, std::memcmp(back.data(), c.data.data(), inLen)) << "cut " << cut;
      }
    }
  }
}

TEST(Compressor, ZerosCompressFarBelowThreshold) {
  std::vector<uint8_t> in = testing::Zeros(8192);
  for (uint32_t type : {1u, 2u, 3u}) {
    std::vector<uint8_t> comp(8192);
    iovec ov{comp.data(), comp.size()};
    uint16_t len = 0;
    ASSERT_EQ(Compressor::Compress(type, in.data(), 8192, &ov, 1, &len, nullptr, nullptr), 0);
    EXPECT_LT(len, 1024) << type;
  }
}

TEST(Compressor, OutputVectorsTooSmallIsRefused) {
  // The compressed form of a text block fits 16 KiB but not 40 bytes.
  std::vector<uint8_t> in = testing::Text(8192);
  for (uint32_t type : {1u, 2u, 3u}) {
    std::vector<uint8_t> small(40, 0);
    iovec ov{small.data(), small.size()};
    EXPECT_EQ(Compressor::Compress(type, in.data(), 8192, &ov, 1, nullptr, nullptr, nullptr), -7)
        << type;
  }
}

TEST(CompressScratchMem, OnePerThreadAndReused) {
  CompressorScratchMem *mine = CreateCompressScratchMem();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(CreateCompressScratchMem(), mine);
  CompressorScratchMem *other = nullptr;
  std::thread t([&] {
    other = CreateCompressScratchMem();
    // The thread compresses with its own memory; it is freed when it ends.
    std::vector<uint8_t> in = testing::Text(8192), out(8192);
    iovec ov{out.data(), out.size()};
    EXPECT_EQ(Compressor::Compress(3, in.data(), 8192, &ov, 1, nullptr, nullptr, nullptr), 0);
  });
  t.join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, mine);
  // The union is as large as its largest member, the zlib arena.
  EXPECT_GE(sizeof(CompressorScratchMem), 80928u);
}

}  // namespace
}  // namespace fs
}  // namespace quor
