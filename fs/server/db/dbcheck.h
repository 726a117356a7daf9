// Internal invariant checks of the table byte-format writers: a violated
// order, state or size requirement means a bug in the caller, and writing on
// would corrupt a file the table servers read, so the process stops.
#pragma once

#include <cstdio>
#include <cstdlib>

#define QUOR_DB_CHECK(cond)                                                         \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: internal error: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
