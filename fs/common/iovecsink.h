// A cipher-library sink that writes its output straight into a caller's
// iovec array, so encryption and decryption fill frames and pages in place.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include <crypto++/simple.h>

namespace quor {
namespace fs {

// Ownership: the vectors belong to the caller and must outlive the sink; the
// sink frees nothing. Threading: one thread at a time. Failure: never fails;
// bytes beyond the last vector are dropped, so callers size the vectors first.
class IOVecSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
 public:
  IOVecSink(iovec *iov, uint32_t iovLen) : IOVecSink(iov, iovLen, 0) {}
  // Starts writing `startOffset` bytes into the first vector (Encrypt puts the
  // IV there first).
  IOVecSink(iovec *iov, uint32_t iovLen, uint32_t startOffset)
      : iov_(iov), iovLen_(iovLen), currentIov_(0), offsetInIov_(startOffset), totalBytes_(0) {}
  IOVecSink(const IOVecSink &) = delete;
  IOVecSink &operator=(const IOVecSink &) = delete;
  ~IOVecSink() override = default;

  CryptoPP::byte *CreatePutSpace(size_t &size) override;
  size_t Put2(const CryptoPP::byte *begin, size_t length, int messageEnd, bool blocking) override;

  int32_t GetTotalBytes() const { return totalBytes_; }

 private:
  // Moves past full vectors; false when no space is left at all.
  bool SkipFull();

  iovec *iov_;
  uint32_t iovLen_;
  uint32_t currentIov_;
  uint32_t offsetInIov_;
  int32_t totalBytes_;
};

}  // namespace fs
}  // namespace quor
