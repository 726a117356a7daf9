// Fuzzes the block decoders with arbitrary input, and checks that every
// block the encoders produce decodes back to its input.
#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/common/compressor.h"

using quor::fs::Compressor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const uint32_t type = data[0] % 4;
  const int outLen = 1 + ((data[1] << 8 | data[2]) % 8192);
  data += 3;
  size -= 3;

  // Arbitrary bytes as a compressed block: the decoder must stay inside the
  // 8 KiB it is given whatever it reads.
  if (size > 0) {
    std::vector<uint8_t> in(data, data + size);  // exact size, so overreads show
    std::vector<uint8_t> out(8192);
    iovec iv{in.data(), in.size()};
    // Success is exactly outLen; errors are codec-specific codes.
    (void)Compressor::Decompress(type, &iv, 1, out.data(), outLen, nullptr);
  }

  // Round trip of the bytes themselves (one block at most).
  size_t plainLen = size > 8192 ? 8192 : size;
  if (plainLen == 0) return 0;
  std::vector<uint8_t> plain(data, data + plainLen);
  std::vector<uint8_t> packed(8192 + 512);
  iovec ov{packed.data(), packed.size()};
  uint16_t packedLen = 0;
  uint32_t crc = 0;
  int rc = Compressor::Compress(type, plain.data(), unsigned(plainLen), &ov, 1, &packedLen,
                                &crc, nullptr);
  if (rc != 0) return 0;  // not worth compressing: sent raw
  std::vector<uint8_t> packedExact(packed.begin(), packed.begin() + packedLen);
  iovec iv{packedExact.data(), packedExact.size()};
  std::vector<uint8_t> back(8192);
  rc = Compressor::Decompress(type, &iv, 1, back.data(), int(plainLen), nullptr);
  if (rc != int(plainLen) || memcmp(back.data(), plain.data(), plainLen) != 0) abort();
  return 0;
}
