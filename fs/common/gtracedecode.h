// Offline decoding of a saved trace buffer: the raw entries are read from a
// file, their format addresses are matched against a table of format texts
// read from a second file, and the entries are printed in full form.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quor {
namespace fs {

// Decodes one saved buffer. The buffer file only ever supplies data: a
// format text comes from the format table alone (a recorded address is a
// number to look up, never read through), every conversion of a text is
// checked against the entry's arguments, and every offset and link is
// checked against the bytes read before it is followed.
// Threading: one thread at a time (no locking). Copying is disallowed.
class GTraceDecoder {
 public:
  // Messages and decoded lines go to `out` (not owned; standard output when
  // null), which must outlive the decoder.
  explicit GTraceDecoder(FILE *out = nullptr);
  GTraceDecoder(const GTraceDecoder &) = delete;
  GTraceDecoder &operator=(const GTraceDecoder &) = delete;

  // Reads `fileSize` raw bytes of a saved buffer from `file` and adopts them
  // with the given offsets (`current` the end of the used part, `prev` the
  // newest entry, `next` and `lastEntry` of the round before). Returns 0;
  // 22 for a missing file name, `fileSize` 0, a file that cannot be opened,
  // a short read or an offset beyond the bytes read; 12 when the memory
  // cannot be allocated. On failure the decoder holds no buffer.
  int SetBuffer(const char *file, uint32_t fileSize, uint32_t current, uint32_t next,
                uint32_t prev, uint32_t lastEntry);

  // Reads `lines` lines of the format file ("%p" address, a blank, the text;
  // an empty line is a record without a text) and prints every entry from
  // offset 0 below `current` in full form. An address without a record
  // prints "No fmt string found for %p", the whole table, and ends the dump
  // (returning 0). Returns 22 when no buffer is set, the format file cannot
  // be read or holds fewer lines, a line is not "address text", or the
  // entries are corrupt (a header or its slots outside the used part, or a
  // link that does not lead to the next entry); nothing is printed then but
  // the error message.
  int Dump(const char *formatFile, uint32_t lines);

 private:
  // One record of the format table: the address a format had when the
  // buffer was recorded, and its text.
  struct fmt {
    uint64_t key = 0;
    bool hasText = false;
    std::string val;  // at most 255 characters
  };

  int LoadFormats(const char *formatFile, uint32_t lines);
  const fmt *LookupFmtStr(uint64_t key);
  bool CheckEntries(uint32_t *badOffset) const;
  void PrintFormatTable();

  FILE *out_;
  std::vector<uint8_t> buffer_;
  bool loaded_ = false;
  uint32_t current_ = 0;
  uint32_t next_ = 0;
  uint32_t prev_ = 0;
  uint32_t lastEntry_ = 0;
  std::vector<fmt> formats_;
  uint32_t lookupIndex_ = 0;  // where the last lookup succeeded
};

}  // namespace fs
}  // namespace quor
