// LZF block codec of file data, the system's own implementation of the LZF
// format: literal runs of 1..32 bytes and back references of 3..264 bytes
// up to 8192 bytes back. The checksum of the output is built while encoding.
#pragma once

#include "fs/common/compressor.h"

namespace quor {
namespace fs {

// Stateless; safe from any thread, each with its own scratch memory.
class LZF : public BaseCompressor {
 public:
  // Output goes into at most 2 vectors, limited in total to the keep
  // threshold (inLen - inLen / 8). 0 with *retLen/*crc set; -7 when the
  // result does not fit, or the input or the first output vector is empty,
  // or the input exceeds 65536 bytes (positions are 16-bit). Uses
  // scratch->lzfHash.
  int Compress(const uint8_t *inBuf, unsigned int inLen, iovec *ovec, int nvec,
               uint16_t *retLen, uint32_t *crc, CompressorScratchMem *scratch) override;
  // Input: 1 or 2 vectors read as one stream, 1..8191 bytes in total.
  // Writes at most min(outLen + 264, 8192) bytes into outBuf. Returns
  // outLen when at least outLen bytes came out; -7 for a malformed stream
  // (reference before the start, input ending inside a token, nothing
  // produced) or a bad input shape or an outLen below 1; -52 when fewer than outLen came out.
  // Needs no scratch memory.
  int Decompress(const iovec *ivec, int nvec, uint8_t *outBuf, int outLen,
                 CompressorScratchMem *scratch) override;
};

extern LZF lzfCompressor;

}  // namespace fs
}  // namespace quor
