/*
 * Decodes compressed blocks and leaves the grid checksum to the shared XOR routine. InflateBlock
 * picks the decoder by type: LZF is decoded by hand in LzfDecode, LZ4 and zlib by their libraries.
 * No state is kept between calls.
 */
#include "testcluster/blockcodec.h"

#include <lz4.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "fs/common/xorcrc.h"

namespace quor {
namespace testcluster {

uint32_t XorCrc32(const uint8_t *p, size_t len, uint64_t grid) { return fs::XorCrc32::ComputeAt(p, len, grid); }

long LzfDecode(const uint8_t *in, size_t inLen, uint8_t *out, size_t outCap) {
  size_t ip = 0, op = 0;
  while (ip < inLen) {
    unsigned c = in[ip++];
    if (c < 32) {
      size_t run = c + 1;
      if (ip + run > inLen || op + run > outCap) return -1;
      std::memcpy(out + op, in + ip, run);
      ip += run;
      op += run;
      continue;
    }
    // A back reference: the top three bits hold the length, where 7 means another byte extends it,
    // and the low five bits are the high part of the distance. Bytes 0x20 0x00 give len 1 + 2 = 3
    // and back 1, so the last output byte is repeated three times.
    size_t len = c >> 5;
    if (len == 7) {
      if (ip >= inLen) return -1;
      len += in[ip++];
    }
    if (ip >= inLen) return -1;
    size_t back = ((size_t(c) & 31) << 8) + in[ip++] + 1;
    len += 2;
    if (back > op || op + len > outCap) return -1;
    for (size_t i = 0; i < len; ++i, ++op) out[op] = out[op - back];  // overlaps repeat the pattern
  }
  return long(op);
}

int InflateBlock(uint32_t type, const uint8_t *in, size_t inLen, uint8_t *out) {
  if (inLen == 0) return EBADE;
  switch (type) {
    case 0:
    case 1:
      return LzfDecode(in, inLen, out, kBlockSize) == long(kBlockSize) ? 0 : EBADE;
    case 2: {
      // Keeps inLen within int for the cast below.
      if (inLen > size_t(LZ4_MAX_INPUT_SIZE)) return EBADE;
      int n = LZ4_decompress_safe(reinterpret_cast<const char *>(in), reinterpret_cast<char *>(out), int(inLen),
                                  int(kBlockSize));
      return n == int(kBlockSize) ? 0 : EBADE;
    }
    case 3: {
      z_stream z = {};
      if (inflateInit(&z) != Z_OK) return EBADE;
      z.next_in = const_cast<Bytef *>(in);
      z.avail_in = uInt(inLen);
      z.next_out = out;
      z.avail_out = kBlockSize;
      int rc = inflate(&z, Z_FINISH);
      // The avail_in test rejects bytes left over after the stream's end, which inflate does not
      // report as an error.
      bool ok = rc == Z_STREAM_END && z.total_out == kBlockSize && z.avail_in == 0;
      inflateEnd(&z);
      return ok ? 0 : EBADE;
    }
    default:
      return EINVAL;
  }
}

}  // namespace testcluster
}  // namespace quor
