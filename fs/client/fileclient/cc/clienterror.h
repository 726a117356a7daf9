// Error codes of the file-system client and their texts: the system's own
// codes beyond errno, and STRERROR, the one text function every trace and
// message of the client uses.
#pragma once

#include <cerrno>

namespace quor {
namespace fs {

constexpr int kErrCrossClusterSymlink = 136;  // "Path has symlinks to another cluster"
constexpr int kErrNoTicket = 20020;           // no ticket for a secure cluster
constexpr int kErrInvalidTicket = 20021;      // the server refused the ticket
// No server of a container could be found or reached (the cluster directory
// is down, has no master, or lists no server). Distinct from ENOENT, so that
// a caller never takes an unreachable file for a missing one; the request
// loops return it (the read and write paths negated, as their other errors).
constexpr int kErrNoServer = EHOSTUNREACH;

// The text of `err`: "Success" for 0; a negative code reads as its absolute
// value; 116, 136, 20020 and 20021 have the system's own texts, every other
// code the C library's. The result is a constant string: never freed, safe
// to use from any thread.
const char *STRERROR(int err);

}  // namespace fs
}  // namespace quor
