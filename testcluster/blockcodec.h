// The test cluster's own block checks: the 32-bit XOR checksum on the 4-byte
// grid and the decoders of the three block codecs. Kept apart from the
// client's codecs on purpose, so a fault in one is not mirrored by the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {
namespace testcluster {

constexpr uint32_t kBlockSize = 8192;

// XOR of the little-endian 32-bit words of `len` bytes laid at grid position
// `grid` (only grid mod 4 matters), zero-padded on both sides. 0 for len 0.
uint32_t XorCrc32(const uint8_t *p, size_t len, uint64_t grid);

// Inflates one compressed block of compressor type `type` (0 and 1 LZF, 2
// LZ4, 3 zlib) into `out`, which has room for kBlockSize bytes. 0 when the
// block inflates to exactly kBlockSize bytes; EINVAL for an unknown type;
// EBADE (52) for any malformed, short or long stream. Never writes beyond
// kBlockSize bytes of `out`.
int InflateBlock(uint32_t type, const uint8_t *in, size_t inLen, uint8_t *out);

// LZF alone: the number of bytes produced (at most `outCap`), or -1 for a
// malformed stream (a back reference before the output's start, input that
// ends inside a token, output that would pass `outCap`).
long LzfDecode(const uint8_t *in, size_t inLen, uint8_t *out, size_t outCap);

}  // namespace testcluster
}  // namespace quor
