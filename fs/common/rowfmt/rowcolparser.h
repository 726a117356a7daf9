// Pull parser of the row/column cell encoding (see rowcolencoder.h): walks an
// encoding one item (column or value) at a time, handing out pointers into
// the caller's buffer. It never reads past the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/rowfmt/rowcoltypes.h"

namespace quor {
namespace fs {

// Parser state, owned by the caller (usually on the stack); nothing in it is
// owned. Not thread-safe: one caller at a time.
struct RowColParseCtx {
  enum State {
    kInit = 0,        // nothing read yet
    kFoundField = 1,  // a column was just read: `field` describes it
    kFoundValue = 2,  // a value was just read: `value` describes it
    kFinished = 3,    // the encoding ended properly after a last value
  };

  struct Field {
    const char* name;
    size_t nameLen;
  };

  struct Value {
    bool isLast;
    RowColValType type;
    int64_t version;   // 0 for the map header
    const char* data;  // payload; for binary types the length prefix
    size_t binOffset;  // size of the length prefix (1 for non-binary types)
    size_t dataLen;    // payload size including the length prefix
  };

  // Starts a parse over len bytes; values stored with kRowColDefaultVersion
  // are reported with defaultV.
  void Init(const char* b, size_t len, int64_t defaultVersion = kRowColDefaultVersion) {
    state = kInit;
    buf = b;
    bufLeft = len;
    defaultV = defaultVersion;
  }

  // Bytes and length of a binary value (prefix removed); valid after a value
  // of type 16, 17 or 18.
  const char* BinaryData() const { return value.data + value.binOffset; }
  size_t BinaryLen() const { return value.dataLen - value.binOffset; }

  State state;
  const char* buf;
  size_t bufLeft;
  int64_t defaultV;
  union {
    Field field;
    Value value;
  };
};

// Reads the next item. Returns 0 with `state` and the union describing it (or
// with `state` = kFinished at a proper end), and -1 when the rest is
// malformed or the parse already finished; on -1 the context is left as it
// was. Consumes exactly the bytes of the item it reports.
int RowColParseNext(RowColParseCtx* ctx);

}  // namespace fs
}  // namespace quor
