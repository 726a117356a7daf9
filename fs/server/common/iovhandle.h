// IOVHandler: a cursor over an array of iovecs that lets a caller treat the
// scattered buffers as one byte range: map a sub-range as iovecs, copy a
// sub-range out to or in from a flat buffer.
#pragma once

#include <sys/uio.h>

namespace quor {
namespace fs {

// Ownership: owns nothing; the iovec array and its buffers must outlive it.
// Threading: one thread. The cursor remembers its place, so consecutive
// ranges cost one walk over the array in all.
// Failure: a range outside [0, totalLen_) or an array shorter than totalLen_
// gives 22 (EINVAL) and changes nothing; Map gives 7 (E2BIG) when the output
// array is too small.
class IOVHandler {
 public:
  IOVHandler() = default;
  IOVHandler(struct iovec *iov, int niov, int totalLen) { Init(iov, niov, totalLen); }
  // Attaches the handler to an array and puts the cursor at offset 0.
  void Init(struct iovec *iov, int niov, int totalLen);

  // Puts the cursor at `offset` (below totalLen_). 0 or 22.
  int SeekToOffset(int offset);
  // Describes [offset, offset + byteCount) as iovecs into the array, in
  // order, in `in_iov` (room `in_niov`); *retniov gets the count. 0, 7 when
  // in_iov is too small (in_niov entries written, cursor at the piece that did
  // not fit), or 22 for a range outside the array.
  int Map(int offset, int byteCount, struct iovec *in_iov, int in_niov, int *retniov);
  // Copies [offset, offset + byteCount) into `dst`. 0 or 22.
  int CopyOut(void *dst, int byteCount, int offset);
  // Copies `byteCount` bytes of `src` into the range at `offset`. 0 or 22.
  int CopyIn(const void *src, int byteCount, int offset);

  int CurOff() const { return curOff_; }
  int CurIdx() const { return curIdx_; }
  int CurOffInIov() const { return curoffInIov_; }

  struct iovec *iov_ = nullptr;
  int niov_ = 0;
  int totalLen_ = 0;

 private:
  int Limit();
  int CheckRange(int offset, int byteCount);
  void Walk(int offset);
  void Advance(int n);

  const struct iovec *checkedIov_ = nullptr;
  int checkedNiov_ = -1;
  long arrayLen_ = 0;

  int curOff_ = 0;
  int curIdx_ = 0;
  int curoffInIov_ = 0;
};

}  // namespace fs
}  // namespace quor
