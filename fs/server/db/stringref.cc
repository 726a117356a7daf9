// Copies of byte ranges into an arena or onto the heap.
#include "fs/server/db/stringref.h"

#include "fs/server/db/arena.h"

namespace quor {
namespace fs {

void StringRef::CopyMem(const StringRef &src, Arena *arena) {
  if (src.size_ == 0) {
    Clear();
    return;
  }
  char *mem = arena != nullptr ? arena->Allocate(src.size_) : new char[src.size_];
  memcpy(mem, src.data_, src.size_);
  data_ = mem;
  size_ = src.size_;
}

void StringRef::FreeHeapCopy() {
  delete[] data_;
  Clear();
}

}  // namespace fs
}  // namespace quor
