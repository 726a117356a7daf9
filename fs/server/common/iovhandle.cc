// The iovec cursor: seeks, maps and copies over scattered buffers.
#include "fs/server/common/iovhandle.h"

#include <cerrno>
#include <cstring>

namespace quor {
namespace fs {

// Attaching reads nothing from the array; the lengths are first summed by the next call that asks
// Limit.
void IOVHandler::Init(struct iovec *iov, int niov, int totalLen) {
  iov_ = iov;
  niov_ = niov;
  totalLen_ = totalLen;
  curOff_ = curIdx_ = curoffInIov_ = 0;
  // The array may be the same one with other lengths: sum it afresh.
  checkedIov_ = nullptr;
  checkedNiov_ = -1;
}

// Returns the smaller of the stated and the real length: buffers of 4 and 6 bytes with totalLen_
// 20 give 10, so bytes 8 to 12 are refused.
int IOVHandler::Limit() {
  // The array's real length is summed once per array, so a stated total
  // beyond it is refused before anything is copied.
  if (checkedIov_ != iov_ || checkedNiov_ != niov_) {
    long sum = 0;
    for (int i = 0; i < niov_; i++) sum += static_cast<long>(iov_[i].iov_len);
    checkedIov_ = iov_;
    checkedNiov_ = niov_;
    arrayLen_ = sum;
    // A cursor into another array means nothing here.
    curOff_ = curIdx_ = curoffInIov_ = 0;
  }
  return arrayLen_ < totalLen_ ? static_cast<int>(arrayLen_) : totalLen_;
}

// Must run before the callers compare offset with curOff_, because Limit may put the cursor back
// to 0.
int IOVHandler::CheckRange(int offset, int byteCount) {
  if (offset < 0 || byteCount < 0 || totalLen_ < 0 || niov_ < 0) return EINVAL;
  // Added as long, so an offset near INT_MAX cannot wrap and pass. A range ending exactly at the
  // limit is accepted.
  if (static_cast<long>(offset) + byteCount > Limit()) return EINVAL;
  return 0;
}

// Moves within one iovec, so n must not exceed what is left there. With buffers of 4 and 6 bytes,
// 4 bytes from the start give index 1, inner offset 0. After the last byte curIdx_ can equal
// niov_, where no iovec may be read.
void IOVHandler::Advance(int n) {
  curOff_ += n;
  curoffInIov_ += n;
  if (curoffInIov_ >= static_cast<int>(iov_[curIdx_].iov_len)) {
    curIdx_++;
    curoffInIov_ = 0;
  }
}

// The loop does not test curIdx_ against niov_, so callers check offset against Limit first.
void IOVHandler::Walk(int offset) {
  curOff_ = curIdx_ = curoffInIov_ = 0;
  int left = offset;
  while (left > 0) {
    int rest = static_cast<int>(iov_[curIdx_].iov_len) - curoffInIov_;
    int step = rest < left ? rest : left;
    // An empty iovec gives step 0, yet Advance(0) still moves past it.
    Advance(step);
    left -= step;
  }
}

int IOVHandler::SeekToOffset(int offset) {
  if (offset < 0 || offset >= totalLen_ || offset >= Limit()) return EINVAL;
  Walk(offset);
  return 0;
}

int IOVHandler::Map(int offset, int byteCount, struct iovec *in_iov, int in_niov, int *retniov) {
  if (retniov != nullptr) *retniov = 0;
  int rc = CheckRange(offset, byteCount);
  if (rc != 0) return rc;
  if (offset != curOff_) Walk(offset);
  int used = 0;
  int left = byteCount;
  while (left > 0) {
    int rest = static_cast<int>(iov_[curIdx_].iov_len) - curoffInIov_;
    int n = rest < left ? rest : left;
    if (n > 0) {
      // Tested before Advance, so the cursor stays on the piece that did not fit and the caller
      // can continue from CurOff().
      if (used >= in_niov) {
        if (retniov != nullptr) *retniov = used;
        return E2BIG;
      }
      in_iov[used].iov_base = static_cast<char *>(iov_[curIdx_].iov_base) + curoffInIov_;
      in_iov[used].iov_len = static_cast<size_t>(n);
      used++;
    }
    Advance(n);
    left -= n;
  }
  if (retniov != nullptr) *retniov = used;
  return 0;
}

int IOVHandler::CopyOut(void *dst, int byteCount, int offset) {
  int rc = CheckRange(offset, byteCount);
  if (rc != 0) return rc;
  if (offset != curOff_) Walk(offset);
  char *out = static_cast<char *>(dst);
  int left = byteCount;
  while (left > 0) {
    int rest = static_cast<int>(iov_[curIdx_].iov_len) - curoffInIov_;
    int n = rest < left ? rest : left;
    // An empty iovec may have a null base, which memcpy must not get even for zero bytes.
    if (n > 0) memcpy(out, static_cast<char *>(iov_[curIdx_].iov_base) + curoffInIov_, static_cast<size_t>(n));
    out += n;
    Advance(n);
    left -= n;
  }
  return 0;
}

int IOVHandler::CopyIn(const void *src, int byteCount, int offset) {
  int rc = CheckRange(offset, byteCount);
  if (rc != 0) return rc;
  if (offset != curOff_) Walk(offset);
  const char *in = static_cast<const char *>(src);
  int left = byteCount;
  while (left > 0) {
    int rest = static_cast<int>(iov_[curIdx_].iov_len) - curoffInIov_;
    int n = rest < left ? rest : left;
    if (n > 0) memcpy(static_cast<char *>(iov_[curIdx_].iov_base) + curoffInIov_, in, static_cast<size_t>(n));
    in += n;
    Advance(n);
    left -= n;
  }
  return 0;
}

}  // namespace fs
}  // namespace quor
