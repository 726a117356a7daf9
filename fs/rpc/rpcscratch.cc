/*
 * Hands out byte buffers that carry their own way home: the bytes just in front of each hold a
 * pointer to its pooled record, or null when it came from new[]. AllocScratchSpace writes that
 * prefix and ReleaseScratchSpace reads it back to choose between the slab and delete[], so the
 * length need not be remembered. A caller must therefore release the exact pointer it was given.
 */
#include "fs/rpc/rpcscratch.h"

#include <cstring>
#include <new>

#include "fs/server/common/slab.h"

namespace quor {
namespace fs {

namespace {
Slab<ScratchSpace> *scratchSlab = nullptr;  // RPC thread

void SetOwner(uint8_t *area, ScratchSpace *owner) { std::memcpy(area, &owner, sizeof owner); }

ScratchSpace *OwnerOf(const uint8_t *buf) {
  ScratchSpace *owner;
  std::memcpy(&owner, buf - ScratchSpace::PrefixLen, sizeof owner);
  return owner;
}
}  // namespace

void ScratchSpaceSlabInit() {
  if (!scratchSlab) scratchSlab = new Slab<ScratchSpace>("ScratchSpace");
}

BaseSlab *ScratchSpacePool() { return scratchSlab; }

uint8_t *AllocScratchSpace(uint32_t len) {
  if (len > ScratchSpace::BufLen) {
    uint8_t *area = new (std::nothrow) uint8_t[size_t(ScratchSpace::PrefixLen) + len];
    if (!area) return nullptr;
    SetOwner(area, nullptr);
    return area + ScratchSpace::PrefixLen;
  }
  // Creates the pool on first use, so an earlier call to ScratchSpaceSlabInit is optional.
  ScratchSpaceSlabInit();
  ScratchSpace *s = scratchSlab->Alloc();
  if (!s) return nullptr;
  SetOwner(s->area, s);
  return s->area + ScratchSpace::PrefixLen;
}

void ReleaseScratchSpace(uint8_t *buf) {
  if (!buf) return;
  if (ScratchSpace *s = OwnerOf(buf)) {
    scratchSlab->Free(s);
  } else {
    delete[] (buf - ScratchSpace::PrefixLen);
  }
}

}  // namespace fs
}  // namespace quor
