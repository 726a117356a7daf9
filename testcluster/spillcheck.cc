/*
 * Checks a spill file held in memory against its layout and turns it into rows, stopping at the
 * first disagreement with a short text saying what is wrong. ReadSpillFile goes through header,
 * map entry, bloom filter, family regions and key index in that order, because the earlier stages
 * supply the offsets and limits the later ones use. ReadBlock unpacks one prefix-compressed block
 * and serves both the index block and the data blocks, while the row loop finds each value either
 * inside its key entry or in a family region. The bloom filter is probed last, once the keys are
 * known. No state is kept between calls.
 */
#include "testcluster/spillcheck.h"

#include <cstring>
#include <map>

#include "testcluster/rowdecode.h"

namespace quor {
namespace testcluster {

namespace {

constexpr uint32_t kHeaderBytes = 12;
constexpr uint8_t kMagic[4] = {0x53, 0x50, 0x49, 0x4C};  // "SPIL"
constexpr uint32_t kEntryRoom = 2016;
constexpr int kRestartEvery = 5;
constexpr uint64_t kBloomSeed = 0xdeadf00dULL;
// Tighter than the format itself: the 10-bit count in a key entry could go up to 1023.
constexpr uint32_t kMaxEntryValues = 64;
constexpr uint32_t kStreamedCid = 0xFFFFFFFFu;

// Built from single bytes, so host byte order and alignment do not matter. It checks no bounds:
// the caller must know that at + 4 lies within `b`.
uint32_t Le32(const std::string &b, size_t at) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(b.data()) + at;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A varint32 at *pos below `end`; false when it runs past `end` or over
// five bytes.
bool Varint(const std::string &b, size_t *pos, size_t end, uint32_t *out) {
  uint32_t v = 0;
  for (int shift = 0; shift <= 28; shift += 7) {
    if (*pos >= end) return false;
    uint8_t c = uint8_t(b[*pos]);
    ++*pos;
    // The fifth byte supplies bits 28 to 31, so only its low four bits may be set. The mask also
    // covers the continuation bit, which rules out a sixth byte.
    if (shift == 28 && (c & 0xF0) != 0) return false;
    // Low groups come first: the bytes AC 02 give 0x2C + (2 << 7) = 300.
    v |= uint32_t(c & 0x7F) << shift;
    if ((c & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

// In the index block the key is a separator and the value an 8-byte block handle; in a data block
// they are a row key and its key entry.
struct BlockEntry {
  std::string key;
  std::string value;
};

// One block of the key index at [at, at + size) of `b`: entries, restart
// offsets, restart count. Keys strictly increase and every fifth entry from
// the first stores its key whole and is a restart point.
std::string ReadBlock(const std::string &b, size_t at, size_t size, std::vector<BlockEntry> *out) {
  out->clear();
  // The last comparison catches a sum that wraps around.
  if (size < 4 || at + size > b.size() || at + size < at) return "block outside the key index";
  uint32_t nRestarts = Le32(b, at + size - 4);
  // Multiplied in 64 bits, since a large count times 4 would wrap in 32 and slip past the size
  // check.
  if (nRestarts == 0 || uint64_t(nRestarts) * 4 + 4 > size) return "bad restart count";
  const size_t entriesEnd = at + size - 4 - size_t(nRestarts) * 4;
  std::vector<uint32_t> restarts;
  for (uint32_t i = 0; i < nRestarts; ++i) restarts.push_back(Le32(b, entriesEnd + 4 * i));
  size_t pos = at;
  std::string last;
  size_t index = 0;
  while (pos < entriesEnd) {
    const size_t entryOff = pos - at;
    uint32_t shared, nonShared, vlen;
    if (!Varint(b, &pos, entriesEnd, &shared) || !Varint(b, &pos, entriesEnd, &nonShared) ||
        !Varint(b, &pos, entriesEnd, &vlen))
      return "truncated block entry";
    // `last` is empty for the first entry, so that one cannot share anything.
    if (shared > last.size()) return "shared prefix longer than the previous key";
    // Varint never moves `pos` past entriesEnd, so the subtraction cannot go below zero.
    if (uint64_t(nonShared) + vlen > entriesEnd - pos) return "block entry past its block";
    // Entries 0, 5 and 10 must match restarts 0, 1 and 2, whose offsets count from the start of
    // the block.
    if (index % kRestartEvery == 0) {
      if (shared != 0) return "restart entry shares a prefix";
      size_t r = index / kRestartEvery;
      if (r >= restarts.size() || restarts[r] != entryOff) return "restart offset does not match";
    }
    // After "row10", a shared length of 4 and the new bytes "2" give "row12".
    std::string key = last.substr(0, shared) + b.substr(pos, nonShared);
    pos += nonShared;
    if (index > 0 && !(last < key)) return "keys out of order in a block";
    out->push_back(BlockEntry{key, b.substr(pos, vlen)});
    pos += vlen;
    last = std::move(key);
    ++index;
  }
  // Rounds up: 11 entries need 3 restarts, and an empty block still carries one. The loop only
  // notices missing restarts; this also rejects surplus ones.
  size_t wantRestarts = index == 0 ? 1 : (index + kRestartEvery - 1) / kRestartEvery;
  if (nRestarts != wantRestarts) return "restart count does not match the entries";
  if (index == 0 && restarts[0] != 0) return "empty block with a restart past 0";
  return std::string();
}

// Where one family's values lie in the file. With `streamed` false the entry gave no region, and
// the family's values must all be inline.
struct FamilyRegion {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool streamed = false;
};

bool BloomHas(const std::string &bloom, uint32_t bitsPerKey, const std::string &key) {
  // The probe count follows from the bits per key: 10 gives 6.9, cut to 6, and 0 gives 0, raised
  // to 1.
  uint32_t k = uint32_t(double(bitsPerKey) * 0.69);
  if (k < 1) k = 1;
  if (k > 30) k = 30;
  const uint64_t bits = uint64_t(bloom.size()) * 8;
  if (bits == 0) return false;
  uint64_t h1 = SpillMurmur64A(key.data(), key.size(), kBloomSeed);
  uint8_t h1b[8];
  // The first hash is laid out low byte first before it is hashed again, so the second hash is the
  // same on every host.
  for (int i = 0; i < 8; ++i) h1b[i] = uint8_t(h1 >> (8 * i));
  uint64_t h2 = SpillMurmur64A(h1b, 8, kBloomSeed);
  for (uint32_t i = 0; i < k; ++i) {
    // Bit p is counted from the low end of byte p / 8: p = 19 tests mask 8 in byte 2. One clear
    // bit proves the key was never added.
    uint64_t p = (h1 + uint64_t(i) * h2) % bits;
    if ((uint8_t(bloom[size_t(p / 8)]) & (1u << (p % 8))) == 0) return false;
  }
  return true;
}

bool SameFid(const fs::FidMsg &a, const fs::FidMsg &b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

}  // namespace

uint64_t SpillMurmur64A(const void *data, size_t len, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  const int r = 47;
  uint64_t h = seed ^ (uint64_t(len) * m);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t blocks = len / 8;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k = 0;
    for (int j = 0; j < 8; ++j) k |= uint64_t(p[8 * i + j]) << (8 * j);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const uint8_t *tail = p + 8 * blocks;
  size_t rest = len & 7;
  if (rest) {
    // The leftover bytes fill the low end: with a length of 11, tail[0] to tail[2] go to bits 0 to
    // 23. A length divisible by 8 skips this step and its multiplication.
    for (size_t j = rest; j > 0; --j) h ^= uint64_t(tail[j - 1]) << (8 * (j - 1));
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

std::string ReadSpillFile(const std::string &file, const fs::SpillMapEntry *given, const std::set<int> &familyIds,
                          std::vector<SpillRow> *rows) {
  rows->clear();
  // ---- header
  if (file.size() < kHeaderBytes) return "file shorter than its header";
  if (memcmp(file.data(), kMagic, 4) != 0) return "bad header magic";
  const uint32_t keyIndexLength = Le32(file, 4);
  // Three fields share this word: the spill index in bits 0 to 7, the entry size in bits 8 to 23
  // and an unused top byte. 0x00012C00 means an entry of 300 bytes.
  const uint32_t word = Le32(file, 8);
  const uint32_t smeSize = (word >> 8) & 0xFFFF;
  if ((word & 0xFF) != 0) return "spill index is not 0";
  if ((word >> 24) != 0) return "unused header byte set";
  if (smeSize == 0 || smeSize > kEntryRoom) return "bad spill map entry size";
  // The entry follows the key index, so showing that the entry ends within the file also shows
  // that the whole key index does.
  const uint64_t smeAt = uint64_t(kHeaderBytes) + keyIndexLength;
  if (smeAt + smeSize > file.size()) return "spill map entry past the end of the file";

  // ---- spill map entry: the file's copy, and the one to go by
  fs::SpillMapEntry inFile;
  if (!inFile.ParseFromArray(file.data() + smeAt, int(smeSize))) return "spill map entry does not parse";
  const fs::SpillMapEntry &e = given ? *given : inFile;
  if (given) {
    // The request's entry is the file's, completed: what the file holds
    // must agree with it.
    if (!given->has_fid() || !inFile.has_fid() || !SameFid(given->fid(), inFile.fid()))
      return "entry fid differs from the file's";
    if (given->keyidxoffset() != inFile.keyidxoffset() || given->keyidxlength() != inFile.keyidxlength() ||
        given->ldbidxlength() != inFile.ldbidxlength() || given->keyidxfmtversion() != inFile.keyidxfmtversion() ||
        given->families_size() != inFile.families_size())
      return "entry differs from the file's";
    if (!given->has_smesize() || given->smesize() != smeSize) return "entry size differs from the header";
    if (given->bloom().size() == 0) return "entry without a bloom filter";
  } else {
    if (!inFile.has_fid() || inFile.fid().cid() != kStreamedCid) return "bucket entry fid is not the local container";
  }
  if (e.keyidxoffset() != kHeaderBytes) return "key index not right after the header";
  // The header's length has been held against the file size; equality carries that bound over to
  // the entry's field, which is used from here on.
  if (e.keyidxlength() != keyIndexLength) return "key index length differs from the header";
  if (e.ldbidxlength() == 0 || e.ldbidxlength() > e.keyidxlength()) return "bad index block length";
  if (e.keyidxfmtversion() != 2) return "key entry format is not 2";

  // ---- bloom filter
  std::string bloom;
  // The lowest offset a family region may have. For a bucket it moves past the bloom filter stored
  // in the file.
  uint64_t regionsFrom = smeAt + smeSize;
  if (given) {
    bloom = given->bloom();
  } else {
    if (!e.has_bloomoffset() || !e.has_bloomlength() || e.bloomlength() == 0) return "bucket without a bloom filter";
    if (uint64_t(uint32_t(e.bloomoffset())) != smeAt + smeSize) return "bloom filter not right after the entry";
    if (smeAt + smeSize + e.bloomlength() > file.size()) return "bloom filter past the end of the file";
    bloom = file.substr(size_t(smeAt + smeSize), e.bloomlength());
    regionsFrom += e.bloomlength();
  }
  // Bits per key may be 0: a full-mode spill of more than 8000 rows keeps
  // 8000 bits whatever its size, and readers still probe one bit a key.

  // ---- family regions
  std::map<int, FamilyRegion> families;
  for (const auto &f : e.families()) {
    if (!familyIds.count(f.id())) return "entry names a family the table does not have";
    if (families.count(f.id())) return "family listed twice";
    FamilyRegion r;
    // Offset and length come together or not at all; a family without them is still listed, but
    // holds inline values only.
    if (f.has_offset() || f.has_length()) {
      if (!f.has_offset() || !f.has_length()) return "family with half a region";
      r.offset = f.offset();
      r.length = f.length();
      r.streamed = true;
      if (r.offset < regionsFrom || r.offset + r.length > file.size()) return "family region outside the file";
    }
    if (f.has_timerange() && f.timerange().mints() > f.timerange().maxts()) return "family time range is empty";
    families[f.id()] = r;
  }

  // ---- key index: index block, then data blocks and the closing empty block
  const size_t idxAt = kHeaderBytes;
  std::vector<BlockEntry> index;
  std::string why = ReadBlock(file, idxAt, e.ldbidxlength(), &index);
  if (!why.empty()) return "index block: " + why;
  if (index.empty()) return "index block without entries";
  const size_t dataAt = idxAt + e.ldbidxlength();
  const size_t dataLen = e.keyidxlength() - e.ldbidxlength();
  size_t expect = 0;
  std::string prevKey;
  bool any = false;
  std::vector<BlockEntry> block;
  for (size_t i = 0; i < index.size(); ++i) {
    if (index[i].value.size() != 8) return "block handle is not 8 bytes";
    uint32_t off = Le32(index[i].value, 0), size = Le32(index[i].value, 4);
    // Each block must start where the one before it ended, so the blocks leave no gap and do not
    // overlap. Blocks of 100 and 60 bytes have the handles (0, 100) and (100, 60).
    if (off != expect || size == 0 || uint64_t(off) + size > dataLen) return "block handle outside the data stream";
    why = ReadBlock(file, dataAt + off, size, &block);
    if (!why.empty()) return "data block: " + why;
    if (block.empty()) return "empty data block";
    for (BlockEntry &be : block) {
      // ReadBlock orders keys within one block only; prevKey outlives the block and extends the
      // order over the whole file.
      if (any && !(prevKey < be.key)) return "row keys out of order";
      if (i > 0 && !(index[i - 1].key < be.key)) return "row key not above its block separator";
      prevKey = be.key;
      any = true;
      // ---- the row's key entry
      const std::string &v = be.value;
      if (v.size() < 4) return "key entry shorter than its header";
      uint32_t h = Le32(v, 0);
      // The low ten bits count the values and the next ten give the inline length: 0x1402 means 2
      // values and 5 inline bytes, so the entry is 4 + 24 + 5 = 33 bytes long.
      uint32_t nFam = h & 0x3FF, inlineLen = (h >> 10) & 0x3FF;
      if ((h >> 20) != 0) return "key entry unused bits set";
      if (nFam == 0 || nFam > kMaxEntryValues) return "key entry value count";
      if (v.size() != 4 + 12 * size_t(nFam) + inlineLen) return "key entry length";
      const size_t inlineAt = 4 + 12 * size_t(nFam);
      SpillRow row;
      row.key = be.key;
      for (uint32_t j = 0; j < nFam; ++j) {
        uint32_t idFlag = Le32(v, 4 + 12 * j), voff = Le32(v, 8 + 12 * j), vlen = Le32(v, 12 + 12 * j);
        int id = int(idFlag & 0x7FFFFFFF);
        auto fam = families.find(id);
        if (fam == families.end()) return "key entry names a family the entry does not list";
        std::string bytes;
        // The top bit of the id marks an inline value, whose offset counts from the end of the
        // value records. Otherwise the offset counts from the start of the family's region.
        if (idFlag & 0x80000000u) {
          if (uint64_t(voff) + vlen > inlineLen) return "inline value outside the inline bytes";
          bytes = v.substr(inlineAt + voff, vlen);
        } else {
          if (!fam->second.streamed || uint64_t(voff) + vlen > fam->second.length)
            return "value outside its family region";
          bytes = file.substr(size_t(fam->second.offset + voff), vlen);
        }
        StoredFamily decoded;
        std::string cellWhy;
        // Decoded here only to prove the encoding; the row keeps the encoded bytes.
        if (!DecodeFamily(bytes.data(), bytes.size(), &decoded, &cellWhy)) return "bad cell encoding: " + cellWhy;
        row.values.emplace_back(id, std::move(bytes));
      }
      rows->push_back(std::move(row));
    }
    if (!(block.back().key <= index[i].key)) return "separator below its block's last key";
    expect = off + size;
  }
  // `expect` never exceeds dataLen after the handle checks, so this cannot wrap.
  if (dataLen - expect != 8) return "data stream does not end with one empty block";
  // A block without entries: one restart at offset 0, then the count 1.
  static const char kEmptyBlock[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  if (memcmp(file.data() + dataAt + expect, kEmptyBlock, 8) != 0) return "bad closing empty block";
  // ImportSpillLocked takes the first and last row after a success, so success has to mean at
  // least one row.
  if (!any) return "spill without rows";

  // ---- every key must be in the bloom filter
  for (const SpillRow &r : *rows)
    if (!BloomHas(bloom, e.bloombitsperkey(), r.key)) return "row key missing from the bloom filter";
  if (e.has_usage() && e.usage().has_numrows() && e.usage().numrows() != int64_t(rows->size()))
    return "row count differs from the entry";
  return std::string();
}

}  // namespace testcluster
}  // namespace quor
