// Append-only byte stream kept in equal heap chunks, handed out as an iovec
// array so spill file regions are written without ever being made contiguous.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace quor {
namespace fs {

// Owns its chunks and, past 32 chunks, a heap descriptor array; both are
// freed by ReleaseMem and the destructor. Every chunk before the last is
// full. Not thread-safe. Running out of memory aborts the process, as the
// heap does elsewhere in the library.
class FixedIOVWriter {
 public:
  static constexpr int kNumInlineVecs = 32;
  static constexpr size_t kDefaultChunkSize = 8192;

  explicit FixedIOVWriter(size_t allocSz = kDefaultChunkSize) { Init(allocSz); }
  ~FixedIOVWriter() { ReleaseMem(); }
  FixedIOVWriter(const FixedIOVWriter&) = delete;
  FixedIOVWriter& operator=(const FixedIOVWriter&) = delete;

  // Empties the writer (freeing what it held) and sets the chunk size.
  void Init(size_t allocSz);
  // Appends n bytes.
  void CopyIn(const void* data, size_t n);
  // Total bytes appended.
  size_t CurrentOffset() const {
    return curIdx_ < 0 ? 0 : static_cast<size_t>(curIdx_) * allocSz_ + curVec_->iov_len;
  }
  // The stream in order; valid until the next CopyIn or ReleaseMem.
  const struct iovec* vecs() const { return vecs_; }
  int NVecsUsed() const { return curIdx_ + 1; }
  int MaxNVecs() const { return maxNVecs_; }
  size_t ChunkSize() const { return allocSz_; }
  // Frees every chunk and the heap descriptor array; the writer is empty
  // again with the same chunk size.
  void ReleaseMem();

 private:
  void AddChunk();

  size_t allocSz_ = kDefaultChunkSize;
  struct iovec inlineVecs_[kNumInlineVecs];
  struct iovec* vecs_ = inlineVecs_;
  int maxNVecs_ = kNumInlineVecs;
  int curIdx_ = -1;
  struct iovec* curVec_ = nullptr;
};

}  // namespace fs
}  // namespace quor
