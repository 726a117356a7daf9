/*
 * Turns one encoded row into calls on the caller's table. Decode keeps the parser context on its
 * own stack and asks the pull parser for one item per turn, so the object itself holds just the
 * table pointer. The loop ends when the parser reports a proper end or refuses the bytes.
 */
#include "fs/common/rowfmt/rowcoldecoder.h"

#include "fs/common/rowfmt/rowcolparser.h"

namespace quor {
namespace fs {

namespace {

// The casts to uint8_t come first because char may be signed: a byte 0xff would otherwise widen to
// 0xffffffff and swamp the higher bytes.
uint32_t LoadLE32(const char* p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24;
}

}  // namespace

int RowColDecoder::Decode(const char* buf, size_t len, void* arg) const {
  static const TokenCallbacks kNoCallbacks = {};
  const TokenCallbacks* cbs = cbs_ ? cbs_ : &kNoCallbacks;
  RowColParseCtx ctx;
  ctx.Init(buf, len);
  for (;;) {
    if (RowColParseNext(&ctx) != 0) return -1;
    switch (ctx.state) {
      case RowColParseCtx::kFinished:
        return 0;
      case RowColParseCtx::kFoundField:
        if (cbs->StartColumn) cbs->StartColumn(arg, ctx.field.name, ctx.field.nameLen);
        break;
      case RowColParseCtx::kFoundValue: {
        const RowColParseCtx::Value& v = ctx.value;
        bool wanted;
        switch (v.type) {
          case kRowColDeleteAll: wanted = cbs->GetDelete != nullptr; break;
          case kRowColExternalFile: wanted = cbs->GetExtFile != nullptr; break;
          case kRowColBinary8:
          case kRowColBinary16:
          case kRowColBinary32: wanted = cbs->GetBinary != nullptr; break;
          case kRowColDeleteExact: wanted = cbs->GetDeleteExact != nullptr; break;
          default: wanted = false; break;  // the map header reports nothing
        }
        // Leaves only the state switch; the loop goes on, as the parser has already moved past
        // this value.
        if (!wanted) break;
        if (cbs->StartValue) cbs->StartValue(arg, v.version, v.isLast);
        switch (v.type) {
          case kRowColDeleteAll: cbs->GetDelete(arg); break;
          case kRowColExternalFile:
            // The parser reports this type only when 12 payload bytes are present, so the loads at
            // offsets 0, 4 and 8 stay inside the buffer.
            cbs->GetExtFile(arg, LoadLE32(v.data), LoadLE32(v.data + 4), LoadLE32(v.data + 8));
            break;
          case kRowColDeleteExact: cbs->GetDeleteExact(arg, v.version); break;
          default: cbs->GetBinary(arg, ctx.BinaryData(), ctx.BinaryLen()); break;
        }
        break;
      }
      default:
        return -1;
    }
  }
}

}  // namespace fs
}  // namespace quor
