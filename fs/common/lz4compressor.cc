#include "fs/common/lz4compressor.h"

#include <lz4.h>

#include <cerrno>

#include "fs/common/xorcrc.h"

namespace quor {
namespace fs {

LZ4Compressor lz4Compressor;

namespace {
// Input longer than this is taken from the first vector alone.
constexpr size_t kSingleVecMin = 7168;
}  // namespace

int LZ4Compressor::Compress(const uint8_t *inBuf, unsigned int inLen, iovec *ovec, int nvec,
                            uint16_t *retLen, uint32_t *crc, CompressorScratchMem *scratch) {
  if (inBuf == nullptr || inLen == 0 || inLen > LZ4_MAX_INPUT_SIZE || scratch == nullptr) {
    return -E2BIG;
  }
  LZ4ScratchMem &mem = scratch->lz4;
  // The state size belongs to the installed library, not to this build.
  if (static_cast<size_t>(LZ4_sizeofState()) > sizeof(mem.scratch)) return -E2BIG;
  // A result above the threshold is refused anyway; the library stops
  // early when the output would not fit.
  unsigned int cap = CompressThreshold(inLen);
  if (cap > sizeof(mem.ioBuf)) cap = sizeof(mem.ioBuf);
  int n = LZ4_compress_fast_extState(mem.scratch, reinterpret_cast<const char *>(inBuf),
                                     reinterpret_cast<char *>(mem.ioBuf),
                                     static_cast<int>(inLen), static_cast<int>(cap), 1);
  if (n <= 0 || static_cast<unsigned int>(n) > CompressThreshold(inLen)) return -E2BIG;
  if (!CopyToIovec(mem.ioBuf, static_cast<unsigned int>(n), ovec, nvec)) return -E2BIG;
  if (retLen != nullptr) *retLen = static_cast<uint16_t>(n);
  if (crc != nullptr) *crc = XorCrc32::ComputeUnalign(mem.ioBuf, 0, n);
  return 0;
}

int LZ4Compressor::Decompress(const iovec *ivec, int nvec, uint8_t *outBuf, int outLen,
                              CompressorScratchMem *scratch) {
  if (ivec == nullptr || nvec < 1 || outBuf == nullptr || scratch == nullptr) return EBADE;
  const char *src;
  size_t srcLen;
  if (nvec == 1 || ivec[0].iov_len > kSingleVecMin) {
    src = static_cast<const char *>(ivec[0].iov_base);
    srcLen = ivec[0].iov_len;
  } else {
    LZ4ScratchMem &mem = scratch->lz4;
    srcLen = GatherIovec(ivec, nvec, mem.ioBuf, CompressChunkSize);
    src = reinterpret_cast<const char *>(mem.ioBuf);
  }
  if (src == nullptr || srcLen == 0 || srcLen > LZ4_MAX_INPUT_SIZE) return EBADE;
  int n = LZ4_decompress_safe(src, reinterpret_cast<char *>(outBuf), static_cast<int>(srcLen),
                              CompressChunkSize);
  if (n < 0 || n < outLen) return EBADE;
  return outLen;
}

}  // namespace fs
}  // namespace quor
