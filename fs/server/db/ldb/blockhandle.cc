/*
 * Converts a block's place in the data stream to and from its fixed 8-byte form, refusing a zero
 * size or a short buffer.
 */
#include "fs/server/db/ldb/blockhandle.h"

#include "fs/server/db/coding.h"
#include "fs/server/db/dbcheck.h"

namespace quor {
namespace fs {

void BlockHandle::EncodeTo(std::string* dst) const {
  QUOR_DB_CHECK(size_ > 0);
  PutFixed32(dst, offset_);
  PutFixed32(dst, size_);
}

bool BlockHandle::DecodeFrom(const char* p, size_t len) {
  if (len < kEncodedLength) return false;
  offset_ = DecodeFixed32(p);
  size_ = DecodeFixed32(p + 4);
  return true;
}

}  // namespace fs
}  // namespace quor
