// Test data that differs at nearly every position, so a misplaced, lost or
// repeated byte shows, and that no run of it appears by chance elsewhere.
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quor {
namespace testsupport {

// `n` bytes from a linear congruential sequence started at
// seed * 2654435761 + salt: the same (n, seed, salt) always gives the same
// bytes, and different seeds or salts give unrelated ones.
std::string ScatteredBytes(size_t n, uint32_t seed, uint32_t salt = 1);

}  // namespace testsupport
}  // namespace quor
