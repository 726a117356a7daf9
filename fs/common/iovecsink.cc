/*
 * Copies cipher output into the caller's vectors through one cursor, a vector index plus an
 * offset, which SkipFull moves off full or empty vectors before either public method uses it.
 */
#include "fs/common/iovecsink.h"

#include <cstring>

namespace quor {
namespace fs {

bool IOVecSink::SkipFull() {
  while (currentIov_ < iovLen_ && offsetInIov_ >= iov_[currentIov_].iov_len) {
    ++currentIov_;
    offsetInIov_ = 0;
  }
  return currentIov_ < iovLen_;
}

CryptoPP::byte *IOVecSink::CreatePutSpace(size_t &size) {
  if (!SkipFull()) {
    size = 0;
    return nullptr;
  }
  size_t left = iov_[currentIov_].iov_len - offsetInIov_;
  // A space never spans two vectors: with 100 bytes left, asking for 300 gives 100, and so does
  // asking for 0. Only Put2 then advances the offset.
  if (size > left || size == 0) size = left;
  return static_cast<CryptoPP::byte *>(iov_[currentIov_].iov_base) + offsetInIov_;
}

size_t IOVecSink::Put2(const CryptoPP::byte *begin, size_t length, int messageEnd, bool blocking) {
  (void)messageEnd;
  (void)blocking;
  while (length > 0 && SkipFull()) {
    uint8_t *dst = static_cast<uint8_t *>(iov_[currentIov_].iov_base) + offsetInIov_;
    size_t n = iov_[currentIov_].iov_len - offsetInIov_;
    if (n > length) n = length;
    // The filter may hand back the space it got from CreatePutSpace.
    if (dst != begin) memmove(dst, begin, n);
    offsetInIov_ += uint32_t(n);
    totalBytes_ += int32_t(n);
    begin += n;
    length -= n;
  }
  return 0;
}

}  // namespace fs
}  // namespace quor
