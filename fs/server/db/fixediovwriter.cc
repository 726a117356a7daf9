/*
 * Appends bytes to a growing list of equal-sized heap chunks described by iovecs. CopyIn opens a
 * chunk only when bytes remain to be stored, so none is left empty at the end. Init sets the chunk
 * size and must precede writing.
 */
#include "fs/server/db/fixediovwriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quor {
namespace fs {

namespace {

void* AllocOrDie(size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr) {
    std::fprintf(stderr, "FixedIOVWriter: out of memory allocating %zu bytes\n", n);
    std::abort();
  }
  return p;
}

}  // namespace

void FixedIOVWriter::Init(size_t allocSz) {
  if (curIdx_ >= 0 || vecs_ != inlineVecs_) ReleaseMem();
  allocSz_ = allocSz;
  vecs_ = inlineVecs_;
  maxNVecs_ = kNumInlineVecs;
  curIdx_ = -1;
  curVec_ = nullptr;
}

void FixedIOVWriter::AddChunk() {
  int next = curIdx_ + 1;
  if (next == maxNVecs_) {
    struct iovec* grown =
        static_cast<struct iovec*>(AllocOrDie(sizeof(struct iovec) * maxNVecs_ * 2));
    std::memcpy(grown, vecs_, sizeof(struct iovec) * maxNVecs_);
    // The first array is the inline one, which must not be freed.
    if (vecs_ != inlineVecs_) std::free(vecs_);
    vecs_ = grown;
    maxNVecs_ *= 2;
  }
  vecs_[next].iov_base = AllocOrDie(allocSz_);
  vecs_[next].iov_len = 0;
  curIdx_ = next;
  // Set anew each time, since growth moves the iovecs.
  curVec_ = &vecs_[next];
}

// With chunks of 4 bytes, writing 10 fills 4, 4 and 2. allocSz_ must be above zero for the loop to
// progress.
void FixedIOVWriter::CopyIn(const void* data, size_t n) {
  const char* src = static_cast<const char*>(data);
  while (n > 0) {
    if (curVec_ == nullptr || curVec_->iov_len == allocSz_) AddChunk();
    size_t room = allocSz_ - curVec_->iov_len;
    size_t take = room < n ? room : n;
    std::memcpy(static_cast<char*>(curVec_->iov_base) + curVec_->iov_len, src, take);
    curVec_->iov_len += take;
    src += take;
    n -= take;
  }
}

// Resetting curIdx_ to -1 makes a second call free nothing.
void FixedIOVWriter::ReleaseMem() {
  for (int i = 0; i <= curIdx_; i++) std::free(vecs_[i].iov_base);
  if (vecs_ != inlineVecs_) std::free(vecs_);
  vecs_ = inlineVecs_;
  maxNVecs_ = kNumInlineVecs;
  curIdx_ = -1;
  curVec_ = nullptr;
}

}  // namespace fs
}  // namespace quor
