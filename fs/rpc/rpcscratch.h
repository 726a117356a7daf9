// Scratch buffers of the RPC thread: short-lived byte areas taken and given
// back around one piece of work, from a pool of 2,048-byte records, so that
// the common small request costs no allocation.
#pragma once

#include <cstdint>

namespace quor {
namespace fs {

class BaseSlab;

// One pooled scratch record; callers see only its buffer.
struct ScratchSpace {
  static constexpr uint32_t BufLen = 2048;
  // In front of every buffer handed out: the record it belongs to (null for
  // a buffer allocated for a larger request).
  static constexpr uint32_t PrefixLen = 16;

  ScratchSpace *next = nullptr;  // the pool's free list
  alignas(16) uint8_t area[PrefixLen + BufLen];
};

// RPC thread (one thread at a time: the pool takes no lock). Makes the
// "ScratchSpace" pool; nothing when it exists.
void ScratchSpaceSlabInit();
// RPC thread. A buffer of at least `len` bytes: a pooled 2,048-byte one
// for up to 2,048 bytes, else one of exactly `len` bytes. Null only when
// memory fails. The buffer is the caller's until ReleaseScratchSpace.
uint8_t *AllocScratchSpace(uint32_t len);
// RPC thread. Gives back a buffer from AllocScratchSpace: a pooled one goes
// back to the pool, a larger one is freed. Null does nothing.
void ReleaseScratchSpace(uint8_t *buf);
// The pool (null before ScratchSpaceSlabInit); for reports and tests.
BaseSlab *ScratchSpacePool();

}  // namespace fs
}  // namespace quor
