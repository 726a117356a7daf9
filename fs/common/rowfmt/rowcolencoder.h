// Encoder of the row/column cell encoding: the cells of one column family of
// one row as one byte string (little-endian, no padding, no overall length).
// The encoding reads: 0x84 (map header) or a row delete (0x81 + int64
// version), then per column a uint16 name length, the name and its values;
// every value is a type byte, an int64 version and the type's payload, and
// the last value of a column carries bit 7 in its type byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/rowfmt/rowcoltypes.h"

namespace quor {
namespace fs {

// Receives every piece of output in order; must append it and cannot refuse.
typedef void (*PrinterCB)(void* arg, const char* bytes, size_t count);

// Writes one encoding at a time through the caller's callback; owns nothing
// and keeps no buffer. Not thread-safe: one caller at a time.
// Every operation returns 0 when done and -1 when refused; a refused call
// writes nothing, except PutColumn with a too-long first name (the map header
// has already gone out).
class RowColEncoder {
 public:
  enum State {
    kInit = 0,           // nothing written since the last reset
    kWritingFields = 1,  // between columns: map header, row delete or last value
    kWritingValues = 2,  // a column was written; its values follow
  };

  RowColEncoder() = default;

  // Keeps the callback and its argument and begins a fresh encoding.
  void Init(PrinterCB printCB, void* printCBArg);
  // Begins the next encoding; the version in force is kept.
  void Reset();

  // Deletes the whole row (for the family) at version; only as the first item.
  // Afterwards columns may follow (without a map header) or the encoding ends.
  int BuildRowDelete(int64_t version);
  // Starts a column; in kInit the map header is written first.
  int PutColumn(const char* name, size_t len);
  // Sets the version and last-value flag of the following values.
  int PutValue(int64_t version, bool isLast);
  int PutDelete();
  int PutDeleteExact();
  int PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq);
  int PutBinary(const char* bytes, size_t len);
  // Writes a value's type byte and version (the start of every value).
  int StartValue(RowColValType type);

  State GetState() const { return state_; }

 private:
  void Emit(const char* bytes, size_t count);
  void EmitVersion();
  // Ends a value: after the last one of a column, columns may follow.
  void EndValue();
  int PutMarker(RowColValType type);

  PrinterCB printCB_ = nullptr;
  void* printCBArg_ = nullptr;
  State state_ = kInit;
  int64_t version_ = kRowColDefaultVersion;
  bool isLastValue_ = false;
};

}  // namespace fs
}  // namespace quor
