// LZ4 block codec of file data: a thin wrapper over the LZ4 library's block
// format, working in the thread's scratch memory. LZ4 blocks are full blocks.
#pragma once

#include "fs/common/compressor.h"

namespace quor {
namespace fs {

// Stateless; safe from any thread, each with its own scratch memory.
class LZ4Compressor : public BaseCompressor {
 public:
  // 0 with *retLen/*crc set; -7 when the result is above the keep
  // threshold or does not fit the output vectors (or the library's state
  // does not fit the scratch area).
  int Compress(const uint8_t *inBuf, unsigned int inLen, iovec *ovec, int nvec,
               uint16_t *retLen, uint32_t *crc, CompressorScratchMem *scratch) override;
  // Decodes into at most 8192 bytes of outBuf, never reading past the
  // input. outLen on success; 52 when the library reports damage or fewer
  // than outLen bytes came out.
  int Decompress(const iovec *ivec, int nvec, uint8_t *outBuf, int outLen,
                 CompressorScratchMem *scratch) override;
};

extern LZ4Compressor lz4Compressor;

}  // namespace fs
}  // namespace quor
