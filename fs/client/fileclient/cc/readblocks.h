// The block-level steps of a file read: cutting a range into pieces (one
// per fid), checking that a reply's block records fit what was asked, the
// block checksums, and moving staged blocks into the caller's vectors with
// decompression. No state, no locks: any thread.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

constexpr uint32_t kReadPageSize = 8192;
constexpr uint64_t kPrimaryFidSpan = 65536;  // the first 64 KiB live in the primary fid

// One part of a read that lies in one fid.
struct ReadPiece {
  uint64_t off = 0;      // file offset
  uint32_t len = 0;      // lenToRead
  uint64_t sendOff = 0;  // offset sent to the server (within the chunk for chunk fids)
  int numIov = 0;        // 8 KiB file pages the piece spans
};

// The number of 8 KiB file pages [off, off + len) touches (0 for len 0).
int ReadPages(uint64_t off, uint64_t len);
// The piece starting at `off` with `remaining` bytes still asked for.
ReadPiece NextReadPiece(uint64_t off, uint64_t remaining, uint64_t chunkSize);

// Whether a reply's count and block records fit the piece: count at most
// lenToRead, no more records than vectors, lengths of at most 8192 that fit
// their caller vector, compressed blocks only for whole pages (a caller
// vector of 8192 bytes, standing for 8192 bytes), every block but the last
// filling its caller vector, an empty block only in a reply of count 0,
// and the blocks carrying exactly `count` bytes. 0, or -5.
int CheckReadReplyBlocks(const ReadFileResponse &resp, uint32_t lenToRead, int numIov,
                         const iovec *callerIov);

// The first block whose checksum does not match, or -1; `computed`, when
// given, receives that block's checksum as computed here. Block k's bytes
// lie at data[k].iov_base, plus `inPageOff` for block 0 when `inPlace` (the
// server wrote them at their page position through shared memory).
int FirstBadReadBlock(const ReadFileResponse &resp, const iovec *data, int numIov, uint32_t inPageOff,
                      bool inPlace, uint32_t *computed = nullptr);

// Copies (or decompresses) every block from the staged vectors into the
// caller vectors, never writing past a caller vector's length. A compressed
// block must inflate to a whole page. 0, or -5 when a block does not
// decompress to 8192 bytes. `inPlace` as for FirstBadReadBlock.
int MoveReadBlocks(const ReadFileResponse &resp, const iovec *staged, iovec *callerIov, int numIov,
                   uint32_t inPageOff, bool inPlace);

}  // namespace fs
}  // namespace quor
