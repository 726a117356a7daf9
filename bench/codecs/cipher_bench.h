// Throughput of the library's AES-256-GCM over iovec arrays next to OpenSSL's
// EVP AES-256-GCM on the same buffers.
#pragma once

namespace quor {
namespace fs {

// Prints MB/s of plain text for each iovec shape, both ways, with the ratio
// library/OpenSSL; first checks that both produce the same bytes. Each
// measurement runs for `seconds`. Exits the process if the outputs differ.
void RunCipherBench(double seconds);

}  // namespace fs
}  // namespace quor
