/*
 * Decodes the key index in place, with LDBBlockIterator serving for both the index block and the
 * data blocks. ForEachBlock walks the index entries, checks each handle against the data stream
 * and passes the block to a callback; ForEach and Get are built on it. Open has to succeed first,
 * and the caller's bytes must stay alive while the reader is used.
 */
#include "fs/server/db/ldb/ldbtablereader.h"

#include <cerrno>

#include "fs/server/db/coding.h"
#include "fs/server/db/ldb/blockhandle.h"
#include "fs/server/db/ldb/ldbcomparator.h"

namespace quor {
namespace fs {

int LDBBlockIterator::Init(const char* data, size_t len) {
  if (len < 4) return EINVAL;
  uint32_t n = DecodeFixed32(data + len - 4);
  // Dividing the space avoids an overflowing product. An empty block of 8 bytes has n = 1, which
  // passes as 1 <= 4 / 4 and puts entriesEnd_ at 0.
  if (n == 0 || n > (len - 4) / 4) return EINVAL;
  data_ = data;
  entriesEnd_ = len - 4 - 4 * static_cast<size_t>(n);
  pos_ = 0;
  nRestarts_ = n;
  lastKey_.clear();
  return 0;
}

int LDBBlockIterator::Next(std::string* key, const char** value, size_t* valueLen) {
  if (pos_ >= entriesEnd_) return 1;
  const char* p = data_ + pos_;
  const char* limit = data_ + entriesEnd_;
  uint32_t shared, nonShared, vlen;
  if ((p = GetVarint32Ptr(p, limit, &shared)) == nullptr) return EINVAL;
  if ((p = GetVarint32Ptr(p, limit, &nonShared)) == nullptr) return EINVAL;
  if ((p = GetVarint32Ptr(p, limit, &vlen)) == nullptr) return EINVAL;
  size_t left = static_cast<size_t>(limit - p);
  // The value length is compared with what remains after the key, because the sum of two uint32_t
  // lengths could wrap.
  if (shared > lastKey_.size() || nonShared > left || vlen > left - nonShared) return EINVAL;
  // Keeping the shared prefix and appending the tail rebuilds the whole key, so entries must be
  // read in order from the first.
  lastKey_.resize(shared);
  lastKey_.append(p, nonShared);
  p += nonShared;
  *key = lastKey_;
  *value = p;
  *valueLen = vlen;
  pos_ = static_cast<size_t>(p + vlen - data_);
  return 0;
}

int LDBTableReader::Open(const char* keyIdx, size_t keyIdxLen, size_t idxLen) {
  if (idxLen > keyIdxLen) return EINVAL;
  LDBBlockIterator it;
  // Only the index block is checked here; data blocks are checked when they are visited.
  if (it.Init(keyIdx, idxLen) != 0) return EINVAL;
  idx_ = keyIdx;
  idxLen_ = idxLen;
  data_ = keyIdx + idxLen;
  dataLen_ = keyIdxLen - idxLen;
  return 0;
}

int LDBTableReader::ForEachBlock(
    const std::function<int(const std::string&, const char*, size_t)>& fn) const {
  LDBBlockIterator it;
  if (it.Init(idx_, idxLen_) != 0) return EINVAL;
  std::string sep;
  const char* v;
  size_t vlen;
  int rc;
  while ((rc = it.Next(&sep, &v, &vlen)) == 0) {
    BlockHandle h;
    if (vlen != BlockHandle::kEncodedLength || !h.DecodeFrom(v, vlen)) return EINVAL;
    // Testing the offset first keeps the subtraction from wrapping below zero.
    if (h.offset_ > dataLen_ || h.size_ > dataLen_ - h.offset_) return EINVAL;
    int r = fn(sep, data_ + h.offset_, h.size_);
    if (r != 0) return r;
  }
  // Next's 1 marks the normal end and becomes 0 for the caller.
  return rc == 1 ? 0 : rc;
}

int LDBTableReader::ForEach(
    const std::function<int(const std::string&, const char*, size_t)>& fn) const {
  return ForEachBlock([&fn](const std::string&, const char* block, size_t len) {
    LDBBlockIterator it;
    if (it.Init(block, len) != 0) return EINVAL;
    std::string key;
    const char* v;
    size_t vlen;
    int rc;
    while ((rc = it.Next(&key, &v, &vlen)) == 0) {
      int r = fn(key, v, vlen);
      if (r != 0) return r;
    }
    return rc == 1 ? 0 : rc;
  });
}

int LDBTableReader::Get(const char* key, size_t keyLen, std::string* value) const {
  // The first block whose separator is not below the key is the only one
  // that can hold it.
  const int kFound = -1;
  // Negative codes cannot be confused with the positive errno values that also come back through
  // ForEachBlock.
  const int kStop = -2;
  int rc = ForEachBlock([&](const std::string& sep, const char* block, size_t len) {
    if (Compare(sep.data(), sep.size(), key, keyLen) < 0) return 0;
    LDBBlockIterator it;
    if (it.Init(block, len) != 0) return EINVAL;
    std::string k;
    const char* v;
    size_t vlen;
    int r;
    while ((r = it.Next(&k, &v, &vlen)) == 0) {
      int c = Compare(k.data(), k.size(), key, keyLen);
      if (c == 0) {
        value->assign(v, vlen);
        return kFound;
      }
      if (c > 0) break;
    }
    // Here r is 0 after the break or 1 at the block's end; both mean the key is absent.
    return r == EINVAL ? EINVAL : kStop;
  });
  if (rc == kFound) return 0;
  // A result of 0 means that every separator was below the key.
  if (rc == 0 || rc == kStop) return ENOENT;
  return rc;
}

}  // namespace fs
}  // namespace quor
