/*
 * Packs or unpacks one block per call, with zlib drawing its working memory from a fixed arena in
 * the caller's scratch. A call rewinds the arena, sets up a stream whose callbacks point at that
 * scratch, runs zlib once with Z_FINISH and ends the stream. The scratch's ioBuf holds compressed
 * bytes in both directions: the output of Compress before it is scattered, and the gathered input
 * of Decompress.
 */
#include "fs/common/zlibcompressor.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "fs/common/xorcrc.h"

namespace quor {
namespace fs {

ZLIBCompressor zlibCompressor;

namespace {

constexpr size_t kSingleVecMin = 7168;
constexpr size_t kAllocAlign = 16;

void ResetArena(ZLIBScratchMem &mem) {
  mem.mi.scratch_ = mem.scratch;
  mem.mi.curr_ = mem.scratch;
  mem.mi.numAllocs_ = 0;
  mem.mi.numFrees_ = 0;
  mem.mi.len_ = kZlibArenaSize;
  mem.mi.left_ = kZlibArenaSize;
}

void SetupStream(z_stream &zs, CompressorScratchMem *scratch) {
  std::memset(&zs, 0, sizeof(zs));
  zs.zalloc = ZLIBCompressor::AllocFunc;
  zs.zfree = ZLIBCompressor::FreeFunc;
  zs.opaque = scratch;
}

}  // namespace

// A bump allocator: space is reclaimed only by the next ResetArena. A request for 100 bytes
// becomes (100 + 15) & ~15 = 112. The product is taken in 64 bits, so two 32-bit factors cannot
// overflow it.
void *ZLIBCompressor::AllocFunc(void *opaque, unsigned int items, unsigned int size) {
  MemInfo &mi = static_cast<CompressorScratchMem *>(opaque)->zlib.mi;
  unsigned long long want = static_cast<unsigned long long>(items) * size;
  // Round up so every block zlib gets is suitably aligned.
  want = (want + kAllocAlign - 1) & ~static_cast<unsigned long long>(kAllocAlign - 1);
  if (mi.left_ < 0 || want > static_cast<unsigned long long>(mi.left_)) return Z_NULL;
  void *p = mi.curr_;
  mi.curr_ += want;
  mi.left_ -= static_cast<int>(want);
  ++mi.numAllocs_;
  return p;
}

void ZLIBCompressor::FreeFunc(void *opaque, void * /*address*/) {
  ++static_cast<CompressorScratchMem *>(opaque)->zlib.mi.numFrees_;
}

int ZLIBCompressor::Compress(const uint8_t *inBuf, unsigned int inLen, iovec *ovec, int nvec,
                             uint16_t *retLen, uint32_t *crc, CompressorScratchMem *scratch) {
  if (inBuf == nullptr || inLen == 0 || scratch == nullptr) return -E2BIG;
  ZLIBScratchMem &mem = scratch->zlib;
  ResetArena(mem);
  z_stream zs;
  SetupStream(zs, scratch);
  int rc = deflateInit2(&zs, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return rc;
  zs.next_in = const_cast<Bytef *>(inBuf);
  zs.avail_in = inLen;
  zs.next_out = mem.ioBuf;
  zs.avail_out = sizeof(mem.ioBuf);
  rc = deflate(&zs, Z_FINISH);
  // Z_OK here means the output room ran out before the stream ended; it becomes Z_BUF_ERROR
  // because 0 would read as success.
  if (rc != Z_STREAM_END) {
    deflateEnd(&zs);
    return rc == Z_OK ? Z_BUF_ERROR : rc;
  }
  unsigned int n = static_cast<unsigned int>(zs.total_out);
  rc = deflateEnd(&zs);
  if (rc != Z_OK) return rc;
  if (n > CompressThreshold(inLen)) return -E2BIG;
  zlibDeflateCount.fetch_add(1, std::memory_order_relaxed);
  if (!CopyToIovec(mem.ioBuf, n, ovec, nvec)) return -E2BIG;
  if (retLen != nullptr) *retLen = static_cast<uint16_t>(n);
  if (crc != nullptr) *crc = XorCrc32::ComputeUnalign(mem.ioBuf, 0, static_cast<int>(n));
  return 0;
}

int ZLIBCompressor::Decompress(const iovec *ivec, int nvec, uint8_t *outBuf, int outLen,
                               CompressorScratchMem *scratch) {
  if (ivec == nullptr || nvec < 1 || outBuf == nullptr || scratch == nullptr) return Z_DATA_ERROR;
  ZLIBScratchMem &mem = scratch->zlib;
  const Bytef *src;
  size_t srcLen;
  // A single vector is inflated in place, without a copy. So is a first vector above
  // kSingleVecMin, and then the later vectors are not read.
  if (nvec == 1 || ivec[0].iov_len > kSingleVecMin) {
    src = static_cast<const Bytef *>(ivec[0].iov_base);
    srcLen = ivec[0].iov_len;
  } else {
    srcLen = GatherIovec(ivec, nvec, mem.ioBuf, CompressChunkSize);
    src = mem.ioBuf;
  }
  if (src == nullptr || srcLen > 0xffffffffu) return Z_DATA_ERROR;
  ResetArena(mem);
  z_stream zs;
  SetupStream(zs, scratch);
  zs.next_in = const_cast<Bytef *>(src);
  zs.avail_in = static_cast<uInt>(srcLen);
  int rc = inflateInit(&zs);
  if (rc != Z_OK) return rc;
  zs.next_out = outBuf;
  // zlib is offered a whole chunk whatever outLen says, so outBuf must have room for
  // CompressChunkSize bytes.
  zs.avail_out = CompressChunkSize;
  rc = inflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    // Input used up without a stream end means truncated data; with input left, Z_BUF_ERROR means
    // the output filled up and is returned as it is.
    bool inputUsed = zs.avail_in == 0;
    inflateEnd(&zs);
    if (rc == Z_NEED_DICT || (rc == Z_BUF_ERROR && inputUsed)) return Z_DATA_ERROR;
    // A stream that did not end is never success.
    return rc == Z_OK ? Z_BUF_ERROR : rc;
  }
  long long n = static_cast<long long>(zs.total_out);
  rc = inflateEnd(&zs);
  if (rc != Z_OK) return rc;
  if (n < outLen) return EBADE;
  zlibInflateCount.fetch_add(1, std::memory_order_relaxed);
  return outLen;
}

}  // namespace fs
}  // namespace quor
