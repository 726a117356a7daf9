// One piece of a spill file to write: its file offset and bytes, the padding
// left unwritten after it, and how the file client should treat it.
#pragma once

#include <sys/uio.h>

#include <cstdint>

namespace quor {
namespace fs {

// Compressor type of pieces written uncompressed (with markCompressFailed).
// Every uncompressed piece carries the same type, so neighbouring pieces
// gather into one write.
constexpr uint8_t kSpillPlainCompressorType = 0;

// Plain data; the iovecs point into memory owned by whoever produced the
// region and stay valid until that producer moves on or frees it.
struct SpillWriteRegion {
  uint64_t offset = 0;  // file offset
  uint32_t len = 0;     // 0: the region carries only flags
  uint32_t padLen = 0;  // bytes up to the next 64 KiB boundary, not written
  const struct iovec* iovs = nullptr;
  int numIov = 0;
  uint8_t canCompress : 1;         // the file client may compress the piece
  uint8_t markCompressFailed : 1;  // written uncompressed
  uint8_t needFlush : 1;           // write out everything gathered so far
  uint8_t writeDone : 1;           // the file is complete
  uint8_t compressorType = kSpillPlainCompressorType;  // a FileCompressionType value

  SpillWriteRegion() : canCompress(0), markCompressFailed(0), needFlush(0), writeDone(0) {}

  void Clear() { *this = SpillWriteRegion(); }
};

}  // namespace fs
}  // namespace quor
