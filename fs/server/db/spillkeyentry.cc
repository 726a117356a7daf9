/*
 * Packs a row's key entry into binary words and unpacks either format into the same descriptor, so
 * code reading the descriptor need not know how the entry was stored. Encoding covers the header
 * and values; the caller appends the inline bytes. Parsing checks the value count before filling
 * the fixed array, then that inlined values lie within the inline bytes.
 */
#include "fs/server/db/spillkeyentry.h"

#include <cerrno>

#include "fs/common/gtrace.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/server/db/coding.h"

namespace quor {
namespace fs {

namespace {

constexpr uint32_t kTenBits = 0x3ff;

// Values in a stream are skipped, as stream lengths are not known here. The subtraction avoids a
// 32-bit sum that could wrap: with 10 inline bytes, offset 8 leaves 2, so length 3 fails.
bool InlineValuesFit(const SpillKeyEntryDesc& desc) {
  for (uint32_t i = 0; i < desc.nFam; i++) {
    const SpillKeyEntryDesc::FamilyValue& v = desc.values[i];
    if (v.Inlined() && (v.offset > desc.inlineBufLen || v.length > desc.inlineBufLen - v.offset)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void SpillKeyEntryDesc::EncodeHeaderAndValues(char* dst) const {
  // The limits of 64 values and 160 inline bytes both fit in ten bits; 2 values with 10 inline
  // bytes give 2 + 10 * 1024 = 10242.
  EncodeFixed32(dst, (nFam & kTenBits) | (inlineBufLen & kTenBits) << 10);
  dst += kHeaderSize;
  for (uint32_t i = 0; i < nFam; i++) {
    EncodeFixed32(dst, values[i].idAndFlag);
    EncodeFixed32(dst + 4, values[i].offset);
    EncodeFixed32(dst + 8, values[i].length);
    dst += kValueSize;
  }
}

int ParseKeyEntry(int fmtVersion, const char* data, size_t len, SpillKeyEntryDesc* desc,
                  std::string* inlineBuf) {
  if (fmtVersion == 0) {
    SpillKeyEntry msg;
    if (len > INT32_MAX || !msg.ParseFromArray(data, static_cast<int>(len))) {
      GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB, "Invalid key entry");
      return EINVAL;
    }
    if (msg.values_size() > SpillKeyEntryDesc::kMaxValues) return EINVAL;
    desc->nFam = static_cast<uint32_t>(msg.values_size());
    desc->inlineBufLen = static_cast<uint32_t>(msg.inlinevalue().size());
    for (int i = 0; i < msg.values_size(); i++) {
      const SpillKeyEntry_FamilyValue& fv = msg.values(i);
      // Bit 31 of the message id is cleared so that the inlined field alone decides the flag.
      desc->values[i].idAndFlag = (static_cast<uint32_t>(fv.id()) & ~SpillKeyEntryDesc::kInlinedFlag) |
                                  (fv.inlined() ? SpillKeyEntryDesc::kInlinedFlag : 0);
      desc->values[i].offset = fv.offset();
      desc->values[i].length = fv.length();
    }
    inlineBuf->assign(msg.inlinevalue());
    return InlineValuesFit(*desc) ? 0 : EINVAL;
  }
  if (fmtVersion != 1 && fmtVersion != 2) {
    GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB, "Invalid fmtversion %d", fmtVersion);
    return EINVAL;
  }
  // The smallest binary entry holds one value.
  if (len < SpillKeyEntryDesc::kHeaderSize + SpillKeyEntryDesc::kValueSize) {
    GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB, "Invalid Key entry of sz %d",
                 static_cast<int>(len));
    return EINVAL;
  }
  uint32_t header = DecodeFixed32(data);
  desc->nFam = header & kTenBits;
  desc->inlineBufLen = (header >> 10) & kTenBits;
  // Ten bits can hold up to 1023, more than the value array takes. The exact size match keeps the
  // reads below within data: 2 values and 10 inline bytes need 38 bytes.
  if (desc->nFam > SpillKeyEntryDesc::kMaxValues || len != desc->EncodedSize()) {
    GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB, "Invalid Key entry sz %d found, expectedSz %d",
                 static_cast<int>(len), static_cast<int>(desc->EncodedSize()));
    return EINVAL;
  }
  const char* p = data + SpillKeyEntryDesc::kHeaderSize;
  for (uint32_t i = 0; i < desc->nFam; i++) {
    desc->values[i].idAndFlag = DecodeFixed32(p);
    desc->values[i].offset = DecodeFixed32(p + 4);
    desc->values[i].length = DecodeFixed32(p + 8);
    p += SpillKeyEntryDesc::kValueSize;
  }
  inlineBuf->assign(p, desc->inlineBufLen);
  return InlineValuesFit(*desc) ? 0 : EINVAL;
}

}  // namespace fs
}  // namespace quor
