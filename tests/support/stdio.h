// Whole contents of C streams in tests: what a tool printed through a pipe,
// or what the code under test wrote to a temporary file. The caller owns the
// stream; these only read it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace quor {
namespace testsupport {

// Everything left to read in `f` (a file or a pipe), up to its end.
std::string RestOf(FILE *f);

// Flushes `f`, then everything in it from its start; the stream is left at
// its end, so later writes append. `f` must be seekable.
std::string WholeStream(FILE *f);

// What this process wrote to standard error (from any thread) while `f`
// ran, as text; standard error is back as it was afterwards.
std::string CapturedStderr(const std::function<void()> &f);

}  // namespace testsupport
}  // namespace quor
