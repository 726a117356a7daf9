// XorCrc32: the 32-bit block checksum of file data. Bytes are laid on a 4-byte
// grid (zero padding in front and behind) and the little-endian words XORed,
// so a checksum can be built from pieces and while bytes are being produced.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {
namespace fs {

// Stateless; safe from any thread.
class XorCrc32 {
 public:
  // Checksum of the `len` bytes at `base + off`, laid at grid position `off`
  // (only off mod 4 matters for the padding). 0 for len <= 0.
  static uint32_t ComputeUnalign(const uint8_t *base, int off, int len);

  // Checksum of the `len` bytes at `p`, the first of them at stream position
  // `pos` (only pos mod 4 matters). The one routine every block and row
  // checksum goes through: a word at a time.
  static uint32_t ComputeAt(const uint8_t *p, size_t len, uint64_t pos);

  // Contribution of one byte at stream position `pos`.
  static inline uint32_t ByteAt(uint8_t b, uint32_t pos) {
    return static_cast<uint32_t>(b) << ((pos & 3u) * 8u);
  }
};

}  // namespace fs
}  // namespace quor
