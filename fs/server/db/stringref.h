// StringRef: the non-owning byte range used as the key everywhere in the
// table code. Bytes compare as unsigned values; on an equal prefix the shorter
// range is the smaller, so the empty range sorts first.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace quor {
namespace fs {

class Arena;

// Ownership: refers to bytes it does not own (except copies made by CopyMem
// without an arena, which the caller frees with FreeHeapCopy). Cheap to copy.
// Threading: plain value, no locking.
class StringRef {
 public:
  StringRef() : data_(nullptr), size_(0) {}
  StringRef(const char *data, size_t size) : data_(data), size_(size) {}
  // A terminated C string (null gives the empty range).
  explicit StringRef(const char *cstr) : data_(cstr), size_(cstr ? strlen(cstr) : 0) {}
  explicit StringRef(const std::string &s) : data_(s.data()), size_(s.size()) {}

  const char *data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string ToString() const { return size_ ? std::string(data_, size_) : std::string(); }
  void Clear() {
    data_ = nullptr;
    size_ = 0;
  }

  // <0, 0 or >0 as this range sorts before, with or after `other`.
  int Compare(const StringRef &other) const {
    size_t n = size_ < other.size_ ? size_ : other.size_;
    int r = n ? memcmp(data_, other.data_, n) : 0;  // memcmp compares unsigned bytes
    if (r != 0) return r;
    return size_ < other.size_ ? -1 : (size_ > other.size_ ? 1 : 0);
  }
  bool operator==(const StringRef &o) const { return Compare(o) == 0; }
  bool operator!=(const StringRef &o) const { return Compare(o) != 0; }
  bool operator<(const StringRef &o) const { return Compare(o) < 0; }

  // Makes this range a copy of `src`: an empty `src` gives the empty range
  // and allocates nothing; otherwise the bytes are copied into `arena`
  // (unaligned) or, with a null arena, into a new heap array that the caller
  // owns and frees with FreeHeapCopy.
  void CopyMem(const StringRef &src, Arena *arena);
  // Frees a heap copy made by CopyMem without an arena and empties the range.
  void FreeHeapCopy();

 private:
  const char *data_;
  size_t size_;
};

}  // namespace fs
}  // namespace quor
