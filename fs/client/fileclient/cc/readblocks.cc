// Read pieces and the checks and moves of a read reply's blocks.
#include "fs/client/fileclient/cc/readblocks.h"

#include <cstring>

#include "fs/common/compressor.h"
#include "fs/common/xorcrc.h"

namespace quor {
namespace fs {

int ReadPages(uint64_t off, uint64_t len) {
  if (len == 0) return 0;
  // Subtracts page indexes of the first and last byte, so a short range across a boundary counts
  // both pages: off 8191, len 2 gives 8192/8192 - 8191/8192 + 1 = 2.
  return int(((off + len - 1) / kReadPageSize - off / kReadPageSize)) + 1;
}

ReadPiece NextReadPiece(uint64_t off, uint64_t remaining, uint64_t chunkSize) {
  ReadPiece p;
  p.off = off;
  uint64_t len;
  if (chunkSize == 0) {
    len = remaining;
    p.sendOff = off;
  } else if (off >= kPrimaryFidSpan) {
    uint64_t inChunk = off % chunkSize;
    // Stops at the chunk's end. With chunkSize 65536, off 70000 and remaining 100000, inChunk is
    // 4464 and len 61072, so the next piece starts at 131072.
    len = inChunk + remaining <= chunkSize ? remaining : chunkSize - inChunk;
    p.sendOff = inChunk;
  } else {
    // The branch has off below kPrimaryFidSpan, so the subtraction cannot wrap; off 60000 with
    // 10000 remaining gives 5536.
    len = remaining < kPrimaryFidSpan - off ? remaining : kPrimaryFidSpan - off;
    p.sendOff = off;
  }
  p.len = uint32_t(len);
  // Pages are counted from the file offset, not sendOff.
  p.numIov = ReadPages(off, p.len);
  return p;
}

int CheckReadReplyBlocks(const ReadFileResponse &resp, uint32_t lenToRead, int numIov,
                         const iovec *callerIov) {
  if (resp.count() > lenToRead) return -5;
  const int n = resp.blockinfo_size();
  if (n > numIov) return -5;
  // The bytes a reply counts are exactly the bytes its blocks carry, laid
  // page piece after page piece; otherwise the caller would be handed bytes
  // that never arrived, or bytes at the wrong place.
  uint64_t carried = 0;
  for (int k = 0; k < n; ++k) {
    const ReadResponseBlockInfo &b = resp.blockinfo(k);
    const size_t piece = callerIov[k].iov_len;
    if (b.length() > kReadPageSize) return -5;
    uint64_t bytes;
    if (b.iscompressed()) {
      // Only a whole page travels compressed; it inflates to that page.
      if (b.length() == 0 || piece != kReadPageSize) return -5;
      bytes = kReadPageSize;
    } else {
      if (b.length() > piece) return -5;
      bytes = b.length();
    }
    // A count of 0 admits only empty blocks; a compressed one stands for 8192 bytes and is refused
    // here.
    if (resp.count() == 0) {
      if (bytes != 0) return -5;
      continue;
    }
    if (bytes == 0) return -5;
    // Only the last block may be short. For count 10000 over two 8192-byte vectors, the blocks
    // must stand for 8192 and 1808 bytes.
    if (k + 1 < n && bytes != piece) return -5;
    carried += bytes;
  }
  if (carried != resp.count()) return -5;
  return 0;
}

int FirstBadReadBlock(const ReadFileResponse &resp, const iovec *data, int numIov, uint32_t inPageOff,
                      bool inPlace, uint32_t *computed) {
  const int n = resp.blockinfo_size() < numIov ? resp.blockinfo_size() : numIov;
  for (int k = 0; k < n; ++k) {
    const ReadResponseBlockInfo &b = resp.blockinfo(k);
    const uint8_t *base = static_cast<const uint8_t *>(data[k].iov_base);
    int at = (k == 0 && inPlace) ? int(inPageOff) : 0;
    // `at` is where the bytes lie in memory, `grid` the position given to the checksum. An
    // uncompressed first block keeps its page offset in `grid` even when staged from the vector's
    // start.
    int grid = (k == 0 && !b.iscompressed()) ? int(inPageOff) : 0;
    uint32_t crc = XorCrc32::ComputeAt(base + at, b.length(), uint64_t(grid));
    if (crc != b.crc()) {
      // Written only on a mismatch; a return of -1 leaves it untouched.
      if (computed) *computed = crc;
      return k;
    }
  }
  return -1;
}

int MoveReadBlocks(const ReadFileResponse &resp, const iovec *staged, iovec *callerIov, int numIov,
                   uint32_t inPageOff, bool inPlace) {
  const int n = resp.blockinfo_size() < numIov ? resp.blockinfo_size() : numIov;
  // A failure at block k returns with the earlier blocks already written to the caller's vectors.
  for (int k = 0; k < n; ++k) {
    const ReadResponseBlockInfo &b = resp.blockinfo(k);
    const uint8_t *src = static_cast<const uint8_t *>(staged[k].iov_base);
    if (k == 0 && inPlace) src += inPageOff;
    uint8_t *dst = static_cast<uint8_t *>(callerIov[k].iov_base);
    if (b.iscompressed()) {
      // Decompress is told it has a whole page of room at dst, so a shorter vector must be refused
      // first.
      if (callerIov[k].iov_len < kReadPageSize) return -5;
      iovec in{const_cast<uint8_t *>(src), b.length()};
      uint32_t type = b.has_compressortype() ? b.compressortype() : 1;
      int r = Compressor::Decompress(type, &in, 1, dst, int(kReadPageSize), nullptr);
      if (r != int(kReadPageSize)) return -5;
    } else {
      size_t len = b.length() < callerIov[k].iov_len ? b.length() : callerIov[k].iov_len;
      // memmove stays correct if the staged and caller ranges overlap.
      std::memmove(dst, src, len);
    }
  }
  return 0;
}

}  // namespace fs
}  // namespace quor
