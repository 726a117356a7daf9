// Byte-level constants of the row/column cell encoding: the value types, the
// last-value flag and the default version. Shared by the encoder, the pull
// parser and the decoder; see rowcolencoder.h for the layout of an encoding.
#pragma once

#include <cstdint>

namespace quor {
namespace fs {

// Low 7 bits of a value's type byte. No other value is valid.
enum RowColValType : uint8_t {
  kRowColDeleteAll = 1,      // version, no payload
  kRowColMap = 4,            // no version, no payload: opens a row of columns
  kRowColExternalFile = 8,   // version, uint32 cid, cinum, uniq
  kRowColBinary8 = 16,       // version, uint8 length, bytes
  kRowColBinary16 = 17,      // version, uint16 length, bytes
  kRowColBinary32 = 18,      // version, uint32 length, bytes
  kRowColDeleteExact = 20,   // version, no payload
};

// Bit 7 of the type byte: last value of the current column (or, on the first
// item, the end of the lead-in before the first column).
constexpr uint8_t kRowColLastValueFlag = 0x80;
constexpr uint8_t kRowColTypeMask = 0x7f;

// Version written where the caller gave none (the server's default version).
constexpr int64_t kRowColDefaultVersion = INT64_MAX;

// Sizes of the fixed parts of an encoding.
constexpr size_t kRowColVersionSize = 8;
constexpr size_t kRowColNameLenSize = 2;
constexpr size_t kRowColExtFileSize = 12;
constexpr size_t kRowColMaxNameLen = 65535;

}  // namespace fs
}  // namespace quor
