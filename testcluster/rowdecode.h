// The test cluster's own reader of the row/column cell encoding, written
// apart from the client's encoder and decoder so that the server checks
// what the client sends instead of agreeing with it by construction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor {
namespace testcluster {

// One value of one column as stored by the table server.
struct StoredCell {
  std::string column;
  int64_t version = 0;
  uint8_t type = 0;   // 1 delete all, 8 external file, 16/17/18 binary, 20 delete exact
  std::string value;  // binary payload (prefix removed) or the 12 fid bytes
  bool operator==(const StoredCell &o) const {
    return column == o.column && version == o.version && type == o.type && value == o.value;
  }
};

// One family's encoding, decoded.
struct StoredFamily {
  bool rowDelete = false;  // the lead-in was a row delete
  int64_t rowDeleteVersion = 0;
  std::vector<StoredCell> cells;
};

// Decodes one family's encoding. false (with *why set) when the bytes do
// not follow the format: unknown type, missing lead-in, truncated item,
// bytes after the end, a column with no value.
bool DecodeFamily(const char *data, size_t len, StoredFamily *out, std::string *why);

// Writes a family back in the same format (binary values with the
// narrowest length prefix), for replies that carry row data.
std::string EncodeFamily(const StoredFamily &fam);

}  // namespace testcluster
}  // namespace quor
