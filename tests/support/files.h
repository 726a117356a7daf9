// Small file and address helpers of tests that look at what a run left
// behind: a whole file read into memory, every regular file below a
// directory, and the machine's first non-loopback IPv4 address (loopback is
// not another host, so binding and security paths are tried there too).
// All are safe to call from any thread; none keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor {
namespace testsupport {

// The bytes of `path`; empty when it cannot be read.
std::string ReadFile(const std::string &path);

// Every regular file below `dir` (symbolic links are not followed),
// appended to `files`. A directory that cannot be read adds nothing.
void ListFiles(const std::string &dir, std::vector<std::string> *files);

// The first IPv4 address of an interface that is up and not loopback, host
// order; 0 when there is none.
uint32_t NonLoopbackIp();
// The same address in dotted form; empty when there is none.
std::string NonLoopbackAddress();

}  // namespace testsupport
}  // namespace quor
