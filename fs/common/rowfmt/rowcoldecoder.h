// Decoder of the row/column cell encoding (see rowcolencoder.h): drives the
// pull parser over a whole encoding and reports each column and value through
// a caller's table of callbacks. Pointers handed out point into the caller's
// buffer; nothing is copied or allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {
namespace fs {

class RowColDecoder {
 public:
  // Caller-owned and read-only while decoding. A null member means that such
  // items are ignored: for a value whose own callback is null nothing at all
  // is called (not even StartValue).
  struct TokenCallbacks {
    void (*StartColumn)(void* arg, const char* name, size_t nameLen);
    // Before each value other than the map header, ahead of its own callback.
    void (*StartValue)(void* arg, int64_t version, bool isLast);
    void (*GetDelete)(void* arg);  // type 1, also the row delete
    void (*GetExtFile)(void* arg, uint32_t cid, uint32_t cinum, uint32_t uniq);
    void (*GetBinary)(void* arg, const char* bytes, size_t len);  // prefix removed
    void (*GetDeleteExact)(void* arg, int64_t version);
  };

  RowColDecoder() = default;
  explicit RowColDecoder(const TokenCallbacks* cbs) : cbs_(cbs) {}

  // Keeps the table pointer; the table must outlive every Decode.
  void Init(const TokenCallbacks* cbs) { cbs_ = cbs; }

  // Walks one encoding of len bytes, calling the callbacks with arg; versions
  // pass through unchanged. Returns 0 when the encoding ended properly, -1
  // when it is malformed (callbacks for the items before the fault stay made).
  // Safe to call concurrently on different buffers.
  int Decode(const char* buf, size_t len, void* arg) const;

 private:
  const TokenCallbacks* cbs_ = nullptr;
};

}  // namespace fs
}  // namespace quor
