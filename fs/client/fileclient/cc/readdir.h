// The bound of one directory listing: a server whose pages keep moving
// forward must not keep the caller listing (and allocating) for ever, and a
// real directory of millions of entries must still list.
#pragma once

#include <cstdint>

#include "fs/client/fileclient/cc/fileattr.h"

namespace quor {
namespace fs {

// Entries a listing may hold beyond a known directory size, at least, for
// entries made while it runs (the size itself is the other half of the room).
constexpr uint64_t kListingSlack = 65536;
// Whatever the size says (a server may lie about it too).
constexpr uint64_t kListingMaxEntries = uint64_t(1) << 24;
// The bytes a listing of a directory of unknown size may hold.
constexpr uint64_t kListingMaxBytes = uint64_t(1) << 31;

struct ListingBound {
  uint64_t maxEntries = kListingMaxEntries;
  uint64_t maxBytes = 0;  // 0: no byte bound (the entries bound what is held)
};

// The bound of a listing of a directory of `dirSize` entries (its cached
// size; 0 when not known). A known size bounds the listing to that many and
// as many again (at least kListingSlack more), never beyond
// kListingMaxEntries; an unknown one to kListingMaxEntries and
// kListingMaxBytes of what the listing holds.
ListingBound ListingBoundFor(uint64_t dirSize);

// The bytes the caller's list holds for one record handed to it: the
// record, its pointer in the list, and its volume-link details.
uint64_t ListedRecordBytes(const QuorClntFileAttr &rec);

}  // namespace fs
}  // namespace quor
