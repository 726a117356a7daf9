// zlib block codec of file data: deflate and inflate streams of the zlib
// library whose memory comes from an arena in the thread's scratch memory,
// so a block never allocates from the heap.
#pragma once

#include "fs/common/compressor.h"

namespace quor {
namespace fs {

// Stateless; safe from any thread, each with its own scratch memory.
class ZLIBCompressor : public BaseCompressor {
 public:
  // Deflate with level 6, window bits 13, memory level 6. 0 with
  // *retLen/*crc set; a zlib code from stream set-up, compression or
  // stream end; -5 when compression did not finish; -7 when the result is
  // above the keep threshold or does not fit the output vectors.
  int Compress(const uint8_t *inBuf, unsigned int inLen, iovec *ovec, int nvec,
               uint16_t *retLen, uint32_t *crc, CompressorScratchMem *scratch) override;
  // Inflates into at most 8192 bytes of outBuf. outLen on success; a zlib
  // code from set-up or end; -3 when the stream is damaged, needs a
  // dictionary or ends early; 52 when fewer than outLen bytes came out.
  int Decompress(const iovec *ivec, int nvec, uint8_t *outBuf, int outLen,
                 CompressorScratchMem *scratch) override;

  // zlib's allocation functions over the arena in `opaque` (a
  // CompressorScratchMem). AllocFunc gives null once the arena is
  // exhausted; FreeFunc only counts.
  static void *AllocFunc(void *opaque, unsigned int items, unsigned int size);
  static void FreeFunc(void *opaque, void *address);
};

extern ZLIBCompressor zlibCompressor;

}  // namespace fs
}  // namespace quor
