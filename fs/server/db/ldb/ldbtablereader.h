// Reader of the spill key index (the table servers' side; the client only
// writes it). Every length is checked against the bytes given, so a damaged
// index gives EINVAL, never a read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quor {
namespace fs {

// Walks the entries of one block in order. Borrows the block's bytes.
class LDBBlockIterator {
 public:
  // 0, or EINVAL when the restart array does not fit the block.
  int Init(const char* data, size_t len);
  // 0 with the next entry (value points into the block), 1 after the last,
  // EINVAL when the entry is malformed.
  int Next(std::string* key, const char** value, size_t* valueLen);
  uint32_t NumRestarts() const { return nRestarts_; }

 private:
  const char* data_ = nullptr;
  size_t entriesEnd_ = 0;  // where the restart array starts
  size_t pos_ = 0;
  uint32_t nRestarts_ = 0;
  std::string lastKey_;
};

// Borrows the key index bytes: the index block followed by the data stream.
class LDBTableReader {
 public:
  // idxLen: the index block's length (the spill map entry's ldbIdxLength).
  // 0, or EINVAL when the index block is malformed.
  int Open(const char* keyIdx, size_t keyIdxLen, size_t idxLen);
  // 0 with the value of key copied out, ENOENT when absent, EINVAL when the
  // index is malformed.
  int Get(const char* key, size_t keyLen, std::string* value) const;
  // Calls fn for every row in key order; stops with EINVAL on damage, or
  // with fn's first non-zero result.
  int ForEach(const std::function<int(const std::string& key, const char* value,
                                      size_t valueLen)>& fn) const;

 private:
  int ForEachBlock(const std::function<int(const std::string& sep, const char* block,
                                           size_t blockLen)>& fn) const;

  const char* idx_ = nullptr;
  size_t idxLen_ = 0;
  const char* data_ = nullptr;
  size_t dataLen_ = 0;
};

}  // namespace fs
}  // namespace quor
