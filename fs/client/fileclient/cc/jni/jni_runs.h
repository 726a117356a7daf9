// The pure arithmetic of the file-data natives: how Java pages are grouped
// into runs of I/O vectors, how a byte range of a file is cut into blocks
// for block locations, and the registry that tells a page this library
// handed out from anything else Java might pass. No JVM is needed here, so
// the rules can be tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor {
namespace fs {

class Inode;

constexpr int kJniPageSize = 8192;
constexpr int kMaxReadRunVectors = 64;
constexpr int kMaxWriteRunVectors = 16;

// What Java says about one page.
struct PageDesc {
  int64_t pageId = 0;
  int32_t validStart = 0;
  int32_t validLen = 0;
};

// True when the page's range lies inside the page and inside a buffer of
// `capacity` bytes, and its file offset fits 63 bits.
bool PageRangeValid(const PageDesc &p, int64_t capacity);

// One run: pages [first, first + count) of the array as one request.
struct PageRun {
  size_t first = 0;
  int count = 0;
  uint64_t offset = 0;  // file offset of the run's first byte
  uint64_t length = 0;  // sum of the pages' validLen
};

// Groups `pages` (all valid, none empty) into runs. Read runs: a page joins
// when it starts where the previous one ended and the previous one ended at
// its page's end (the read path wants one vector per file page), at most 64
// vectors. Write runs: the next pageId, starting at 0, after a page that
// ended at its page's end, at most 16 vectors.
std::vector<PageRun> BuildReadRuns(const PageDesc *pages, size_t n);
std::vector<PageRun> BuildWriteRuns(const PageDesc *pages, size_t n);

// One block of a block-location answer.
struct BlockCut {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t lookupOffset = 0;  // where its fid and servers are looked up
};

// The blocks of [start, start + len) of a file: in primary-fid mode the
// first 64 KiB are one block of the primary fid; otherwise a block ends at
// its chunk's end, and one that begins below 64 KiB is looked up at 65536 so
// that it carries the first chunk's own fid. Unchunked files, files of at
// most 64 KiB and non-regular files give one block of the whole range. The
// blocks cover the range up to the end of the file; the last one keeps the
// rest of `len` up to its seam. Requires start < fileSize for a chunked
// regular file of more than 64 KiB.
std::vector<BlockCut> CutBlocks(uint64_t fileSize, uint64_t chunkSize, bool regular, bool primaryMode,
                                uint64_t start, uint64_t len);
// The number of blocks CutBlocks gives.
uint64_t CountBlocks(uint64_t fileSize, uint64_t chunkSize, bool regular, bool primaryMode, uint64_t start,
                     uint64_t len);

// ---- live page registry ----
// Where a page handed to Java came from: the process page list, the shared
// pool, or the pool's read-ahead share. Threading: one leaf mutex.
enum class PageOrigin { kHeap, kPool, kPoolRA };
void RegisterPage(const void *page, PageOrigin origin);
// True with *origin when `page` is a live page of this library.
bool LookupPage(const void *page, PageOrigin *origin);
// Removes a live page; false (nothing changed) for any other address.
bool UnregisterPage(const void *page, PageOrigin *origin);

}  // namespace fs
}  // namespace quor
