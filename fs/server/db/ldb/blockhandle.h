// Place of one key index data block in the data stream, as stored in the
// index block: offset then size, each a little-endian uint32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quor {
namespace fs {

struct BlockHandle {
  static constexpr size_t kEncodedLength = 8;

  uint32_t offset_ = 0;  // from the start of the data stream
  uint32_t size_ = 0;    // including the restart array and its count

  // Appends the 8 bytes; requires size_ > 0.
  void EncodeTo(std::string* dst) const;
  // Reads 8 bytes; false when fewer are given.
  bool DecodeFrom(const char* p, size_t len);
};

}  // namespace fs
}  // namespace quor
