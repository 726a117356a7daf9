// Key entry of a spill row: where each column family value of the row lies,
// inline in the entry or at an offset of the family's data stream. Format 2
// is binary (little-endian words): a header word {bits 0-9 nFam, bits 10-19
// inlineBufLen}, nFam × {id | inlined << 31, offset, length}, then the inline
// bytes. Format 0 is the serialized SpillKeyEntry message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quor {
namespace fs {

struct SpillKeyEntryDesc {
  static constexpr int kMaxValues = 64;
  static constexpr uint32_t kMaxInlineBytes = 160;
  static constexpr size_t kHeaderSize = 4;
  static constexpr size_t kValueSize = 12;
  static constexpr uint32_t kInlinedFlag = 0x80000000u;
  // Header word and values, as held in memory: 772 bytes on the wire.
  static constexpr size_t kMaxDescSize = kHeaderSize + kValueSize * kMaxValues;

  struct FamilyValue {
    uint32_t idAndFlag;  // bits 0-30 family id, bit 31 inlined
    uint32_t offset;     // in the inline bytes, or in the family's stream
    uint32_t length;
    int Id() const { return static_cast<int>(idAndFlag & ~kInlinedFlag); }
    bool Inlined() const { return (idAndFlag & kInlinedFlag) != 0; }
  };

  uint32_t nFam = 0;
  uint32_t inlineBufLen = 0;
  FamilyValue values[kMaxValues];

  size_t EncodedSize() const { return kHeaderSize + kValueSize * nFam + inlineBufLen; }
  // Writes header and values (EncodedSize() − inlineBufLen bytes) to dst.
  void EncodeHeaderAndValues(char* dst) const;
};

// Reads a key entry of the given format version (0, 1 or 2) into desc, with
// its inline bytes copied to *inlineBuf. 0, or EINVAL for an unknown version,
// a message that does not parse, a binary entry of the wrong size, more than
// 64 values or an inline value outside the inline bytes. desc is unspecified
// on failure.
int ParseKeyEntry(int fmtVersion, const char* data, size_t len, SpillKeyEntryDesc* desc,
                  std::string* inlineBuf);

}  // namespace fs
}  // namespace quor
