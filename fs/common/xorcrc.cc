#include "fs/common/xorcrc.h"

#include <cstring>

namespace quor {
namespace fs {

uint32_t XorCrc32::ComputeUnalign(const uint8_t *base, int off, int len) {
  if (len <= 0) return 0;
  return ComputeAt(base + off, static_cast<size_t>(len), static_cast<uint64_t>(off));
}

uint32_t XorCrc32::ComputeAt(const uint8_t *p, size_t len, uint64_t streamPos) {
  uint32_t pos = static_cast<uint32_t>(streamPos & 3u);
  uint32_t crc = 0;
  // Leading bytes up to the next grid boundary.
  while (len > 0 && (pos & 3u) != 0) {
    crc ^= ByteAt(*p++, pos++);
    --len;
  }
  // Whole words; eight at a time through four 64-bit lanes, then two at a
  // time, folded at the end.
  uint64_t wide = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0;
  while (len >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    w0 ^= w[0];
    w1 ^= w[1];
    w2 ^= w[2];
    w3 ^= w[3];
    p += 32;
    len -= 32;
  }
  wide = w0 ^ w1 ^ w2 ^ w3;
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    wide ^= w;
    p += 8;
    len -= 8;
  }
  // The grid is little-endian words; a host of the other order would need a swap.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");
  crc ^= static_cast<uint32_t>(wide) ^ static_cast<uint32_t>(wide >> 32);
  for (uint32_t i = 0; len > 0; ++i, --len) crc ^= ByteAt(*p++, i);
  return crc;
}

}  // namespace fs
}  // namespace quor
