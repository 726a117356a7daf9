// Printing trace entries from raw buffer bytes: reading an entry header
// with every offset checked, expanding a format against the entry's slots
// with each conversion checked, and printing a ring newest-first into memory.
#pragma once

#include <cstdint>
#include <string>

#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

// One entry header as read back from buffer bytes. The format is kept as the
// number it was recorded as: bytes from a file are never made into a pointer.
struct GTraceStoredEntry {
  uint8_t level = 0;
  uint8_t module = 0;
  uint8_t length = 0;
  uint8_t type = 0;
  uint16_t fileId = 0;
  uint16_t lineNo = 0;
  uint32_t nextEntry = 0;
  uint32_t prevEntry = 0;
  uint64_t sec = 0;
  uint64_t usec = 0;
  uint64_t userDefID = 0;
  uint64_t fmtAddr = 0;
};

// Reads the entry at `off` of a buffer of `size` bytes. False when the
// header or its `length` slots do not lie wholly inside the buffer, or when
// `length` is above 32; `*e` is then unspecified. Pure function.
bool GTraceReadEntry(const uint8_t *buf, uint32_t size, uint32_t off, GTraceStoredEntry *e);

// Appends the message of an entry: `fmt` applied to the arguments that
// `type` and `length` lay out in `slots` (`length` 8-byte slots). Type 0
// appends `fmt` unchanged. Every conversion is matched with its argument
// before anything is formatted: numbers take d i u o x X c p (any integer
// length modifier), strings take s; %n, floating point, '*' and positional
// arguments are refused, and so are widths or precisions above 1024.
// Returns false, appending nothing, for a type/length the layout does not
// allow (the line keeps no message) and true otherwise; a format that does
// not fit its arguments is appended unexpanded and gives true with
// `*fitted` (when given) false. Never reads outside `slots`.
bool GTraceAppendMessage(std::string *out, const char *fmt, uint8_t type, uint8_t length,
                         const uint8_t *slots, bool *fitted = nullptr);

// The time text of a trace line, "%04u-%02u-%02u %02u:%02u:%02u,%04lu" in
// local time, the fraction being tenths of a millisecond. Keeps the last text
// so that a run of entries of one time stamp formats it once.
// REQUIRES: external synchronization.
// Appends printf output to *out.
void GTraceAppendf(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes the time text of (sec, frac) into out (24 characters and a NUL).
void FormatGTraceTime(uint64_t sec, uint64_t frac, char (&out)[25]);

class GTraceTimeText {
 public:
  const char *Text(uint64_t sec, uint64_t usec);

 private:
  uint64_t sec_ = ~0ull;
  uint64_t frac_ = ~0ull;
  char text_[25] = {0};
};

// Appends one line in full form: time, level, `custmsg` when non-empty (else
// the module's name), file:line, the module's identifier, `message`,
// newline. Unknown levels, modules and files print as "UNKNOWN", "Unknown"
// and the file table's "Unknown".
void GTraceAppendFullLine(std::string *out, const GTraceStoredEntry &e, const char *custmsg,
                          const std::string &message, GTraceTimeText *time);

// Appends the header line, formatting `header.startTime`.
void GTraceAppendHeaderLine(std::string *out, const GTraceSingleThread::Header &header,
                            GTraceTimeText *time);

// The used part of one ring as Print walks it: `prev` is the newest entry,
// `current` the end of the used part; `lastEntry` is nonzero only for a
// buffer loaded from a file, where entries of the previous round survive at
// and above `current`.
struct GTraceRingView {
  const uint8_t *data = nullptr;  // null: an empty ring
  uint32_t size = 0;
  uint32_t current = 0;
  uint32_t prev = 0;
  uint32_t lastEntry = 0;
};

// Prints into `buffer` (room `length`) the header line (when `header` is
// given) and then the entries of `ring` newest first, then those of `old`
// (the ring a resize replaced; may be null), each in full form. Formats are
// read at their recorded addresses, so the rings must be this process's own.
// A line that does not fit is cut, and the buffer is always terminated when
// `length` > 0. Returns `length` when the buffer was filled, else the number
// of characters written (0 for `length` <= 0). A link that does not step
// back, or leads outside the ring, ends that ring's walk.
// REQUIRES: the caller holds the buffer's mutex (the rings must not change).
int GTracePrint(const GTraceSingleThread::Header *header, const GTraceRingView &ring,
                const GTraceRingView *old, char *buffer, int length);

}  // namespace fs
}  // namespace quor
