#include "fs/common/xorcrc.h"

#include <cstring>

namespace quor {
namespace fs {

uint32_t XorCrc32::ComputeUnalign(const uint8_t *base, int off, int len) {
  if (len <= 0) return 0;
  const uint8_t *p = base + off;
  uint32_t pos = static_cast<uint32_t>(off) & 3u;
  uint32_t crc = 0;
  // Leading bytes up to the next grid boundary.
  while (len > 0 && (pos & 3u) != 0) {
    crc ^= ByteAt(*p++, pos++);
    --len;
  }
  // Whole words; two at a time through a 64-bit XOR, folded at the end.
  uint64_t wide = 0;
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
