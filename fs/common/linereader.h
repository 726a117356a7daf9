// Reads one text line with a length limit, telling an over-long line apart
// from a short one, so file parsers can refuse it whole instead of splitting.
#pragma once

#include <cstddef>
#include <cstdio>

namespace quor {
namespace fs {

enum class LineResult { kLine, kTooLong, kEof };

// Reads the next line of `fp` into `buf` (room for `limit` characters plus the
// NUL, so `buf` holds limit + 1 bytes); the newline is kept when it fits. A line of more than `limit` characters (newline not counted) is
// consumed to its end and answers kTooLong with `buf` holding its start.
// Threading: one thread per FILE at a time.
LineResult ReadLimitedLine(FILE *fp, char *buf, size_t limit);

// Removes one trailing '\n' in place.
void StripNewline(char *line);

}  // namespace fs
}  // namespace quor
