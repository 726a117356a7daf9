/*
 * Groups file pages into I/O runs, cuts a byte range into location blocks, and keeps a table of
 * live pages. Both run builders share one greedy loop and differ in the rule for joining two
 * neighbours and in the vector limit. CutBlocks takes its loop count from CountBlocks, and both
 * get the first seam from BlockEnd, so a change to the seams must keep the two in step. The run
 * and block code keeps no state, while the page table is shared by the process and touched under
 * one mutex.
 */
#include "fs/client/fileclient/cc/jni/jni_runs.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace quor {
namespace fs {

namespace {
constexpr uint64_t kPrimaryBytes = 65536;

uint64_t PageOffset(const PageDesc &p) { return uint64_t(p.pageId) * kJniPageSize + uint64_t(p.validStart); }
bool EndsAtPageEnd(const PageDesc &p) { return p.validStart + p.validLen == kJniPageSize; }

template <typename Joins>
std::vector<PageRun> BuildRuns(const PageDesc *pages, size_t n, int maxVectors, Joins joins) {
  std::vector<PageRun> runs;
  for (size_t i = 0; i < n; ++i) {
    if (!runs.empty()) {
      PageRun &r = runs.back();
      // Page i - 1 is the last page of the open run, because every page either joined that run or
      // started it. A full run is closed even if the next page would join, so 65 contiguous read
      // pages give runs of 64 and 1.
      if (r.count < maxVectors && joins(pages[i - 1], pages[i])) {
        ++r.count;
        r.length += uint64_t(pages[i].validLen);
        continue;
      }
    }
    PageRun r;
    r.first = i;
    r.count = 1;
    r.offset = PageOffset(pages[i]);
    r.length = uint64_t(pages[i].validLen);
    runs.push_back(r);
  }
  return runs;
}
}  // namespace

bool PageRangeValid(const PageDesc &p, int64_t capacity) {
  // The bound leaves room for a whole page after the page's start, so PageOffset plus any valid
  // range stays within INT64_MAX.
  if (p.pageId < 0 || p.pageId > INT64_MAX / kJniPageSize - 1) return false;
  if (p.validStart < 0 || p.validLen < 0) return false;
  if (int64_t(p.validStart) + p.validLen > kJniPageSize) return false;
  return capacity >= 0 && int64_t(p.validStart) + p.validLen <= capacity;
}

std::vector<PageRun> BuildReadRuns(const PageDesc *pages, size_t n) {
  return BuildRuns(pages, n, kMaxReadRunVectors, [](const PageDesc &prev, const PageDesc &p) {
    return EndsAtPageEnd(prev) && PageOffset(p) == PageOffset(prev) + uint64_t(prev.validLen);
  });
}

std::vector<PageRun> BuildWriteRuns(const PageDesc *pages, size_t n) {
  return BuildRuns(pages, n, kMaxWriteRunVectors, [](const PageDesc &prev, const PageDesc &p) {
    return p.pageId == prev.pageId + 1 && p.validStart == 0 && EndsAtPageEnd(prev);
  });
}

namespace {
bool Unchunked(uint64_t fileSize, uint64_t chunkSize, bool regular) {
  return chunkSize == 0 || fileSize <= kPrimaryBytes || !regular;
}

// Where the block that begins at `off` ends (exclusive) and where it is
// looked up.
uint64_t BlockEnd(uint64_t chunkSize, bool primaryMode, uint64_t off, uint64_t *lookup) {
  if (off >= kPrimaryBytes) {
    *lookup = off;
    return off + (chunkSize - off % chunkSize);
  }
  if (primaryMode) {
    *lookup = off;
    return kPrimaryBytes;
  }
  *lookup = kPrimaryBytes;
  return off + (chunkSize - off % chunkSize);
}
}  // namespace

// With 64 MiB chunks and the whole of a 200 MiB file, the first block ends at 64 MiB and the count
// is 1 + (3 - 1 + 1) = 4. In primary mode it ends at 64 KiB, giving 1 + (3 - 0 + 1) = 5.
uint64_t CountBlocks(uint64_t fileSize, uint64_t chunkSize, bool regular, bool primaryMode, uint64_t start,
                     uint64_t len) {
  if (Unchunked(fileSize, chunkSize, regular) || len == 0 || start >= fileSize) return 1;
  // Comparing len with what is left of the file avoids overflow in start + len; the subtraction
  // cannot wrap because start < fileSize was tested above.
  uint64_t end = len > fileSize - start ? fileSize : start + len;
  uint64_t lookup;
  uint64_t firstEnd = BlockEnd(chunkSize, primaryMode, start, &lookup);
  if (end <= firstEnd) return 1;
  // Every later block ends at the next chunk edge (the one after the
  // primary's 64 KiB begins inside the first chunk): one per chunk touched.
  return 1 + ((end - 1) / chunkSize - firstEnd / chunkSize + 1);
}

std::vector<BlockCut> CutBlocks(uint64_t fileSize, uint64_t chunkSize, bool regular, bool primaryMode,
                                uint64_t start, uint64_t len) {
  uint64_t n = CountBlocks(fileSize, chunkSize, regular, primaryMode, start, len);
  std::vector<BlockCut> cuts;
  cuts.reserve(size_t(n));
  uint64_t off = start, remaining = len;
  for (uint64_t i = 0; i < n; ++i) {
    BlockCut b;
    b.offset = off;
    uint64_t want;
    if (Unchunked(fileSize, chunkSize, regular)) {
      want = remaining;
      b.lookupOffset = off;
    } else {
      want = BlockEnd(chunkSize, primaryMode, off, &b.lookupOffset) - off;
    }
    b.length = std::min(want, remaining);
    cuts.push_back(b);
    off += b.length;
    remaining -= b.length;
  }
  return cuts;
}

namespace {
std::mutex pageMtx;
std::unordered_map<const void *, PageOrigin> &Pages() {
  static auto *m = new std::unordered_map<const void *, PageOrigin>();  // never freed: pages outlive statics
  return *m;
}
}  // namespace

void RegisterPage(const void *page, PageOrigin origin) {
  std::lock_guard<std::mutex> g(pageMtx);
  Pages()[page] = origin;
}

bool LookupPage(const void *page, PageOrigin *origin) {
  std::lock_guard<std::mutex> g(pageMtx);
  auto it = Pages().find(page);
  if (it == Pages().end()) return false;
  if (origin) *origin = it->second;
  return true;
}

// Lookup and removal happen under one lock, so when two threads return the same page just one of
// them gets true.
bool UnregisterPage(const void *page, PageOrigin *origin) {
  std::lock_guard<std::mutex> g(pageMtx);
  auto it = Pages().find(page);
  if (it == Pages().end()) return false;
  if (origin) *origin = it->second;
  Pages().erase(it);
  return true;
}

}  // namespace fs
}  // namespace quor
